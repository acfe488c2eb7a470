// CAN driver layer: opens the bridge, reads frames into two receive queues, keeps the CAN status
// word and sends frames straight through the bridge.
//
// The bridge's driver event (frames or a condition arrived) reads the frames at once, on the
// bridge's thread, hands them to their COBs there when the process lock is free and wakes the
// process thread. The layer's receive thread takes over where that
// cannot be done or finish: while the bridge is being closed or opened again (which waits for the
// bridge's thread), when a receive queue is full, or when frames remain after the frame limit of
// one pass. Until the bridge has signalled once (a bridge without a receive thread of its own) the
// receive thread polls in 1 ms slices; after that it wakes on its own only to poll the bridge
// status, or at once when a pass stopped at its frame limit, or after 1 ms when a receive queue
// was full. The process thread, before its modules judge their time-outs, reads what the bridge
// holds into the queues itself (CdrvReadReceived), so that a frame received while the receive
// thread ran late counts all the same.
//
// A controller restart that failed (the adapter cannot go on bus while its bus is away) leaves the
// controller off the bus: the layer reports it bus-off until a restart works, and the receive
// thread's status polls wake the process thread for another restart every kRestartRetryMs. A
// restart that works reads the bridge status at once.
//
// Sending: a frame is handed to the bridge at once, or dropped while the controller is off the bus
// (a restart owed, or bus-off in the bridge status, which is read again before a frame is dropped
// for it: a controller back on the bus sends the next frame), as the bus would: an adapter keeps
// what it is given for when its bus is back, and a frame of a transfer that has failed meanwhile
// must not reach the bus then. A service that waits for an answer times out as one nobody
// answers. What was handed over before the bus-off was seen is dropped below by the controller
// restart that follows (a stop drops what waits to be sent); sends and restarts take turns, so no
// frame is handed over in the middle of one.
#include "Cdrv.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Ccm.h"
#include "kinetra/platform/platform.h"

namespace kinetra::nodestack {
namespace {

constexpr int kFramesPerWake = 10;
constexpr int kReceiveSliceMs = 1;
// The status poll of a receive thread that the bridge wakes.
constexpr int kSignalledStatusPollMs = 100;
// How often a controller that could not be restarted is tried again.
constexpr auto kRestartRetry = std::chrono::milliseconds(100);

// Why a pass of the receive thread stopped reading.
enum class PassEnd { kBridgeEmpty, kFrameLimit, kQueueFull };

// A receive queue or transmit ring over application slots. A receive queue is written under the
// read lock (by the receive thread, the bridge's driver event or the process thread) and read
// under the process lock; count is the field both sides change.
struct Queue {
    CdrvFrame* slots = nullptr;
    std::uint32_t size = 0;
    std::uint32_t readIndex = 0;
    std::uint32_t writeIndex = 0;
    std::atomic<std::uint32_t> count{0};

    void Reset() {
        readIndex = 0;
        writeIndex = 0;
        count.store(0);
    }
    void Attach(CdrvFrame* s, std::uint32_t n) {
        slots = s;
        size = s == nullptr ? 0 : n;
        Reset();
    }
};

// One identifier bit map of 2048 bits.
class IdMap {
  public:
    void Clear() {
        for (auto& byte : bytes_) {
            byte.store(0, std::memory_order_relaxed);
        }
    }
    void Set(std::uint32_t id, bool on) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << ((id & 0x7FFu) >> 8));
        if (on) {
            bytes_[id & 0xFFu].fetch_or(bit, std::memory_order_relaxed);
        } else {
            bytes_[id & 0xFFu].fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_relaxed);
        }
    }
    bool Test(std::uint32_t id) const {
        return (bytes_[id & 0xFFu].load(std::memory_order_relaxed) & (1u << ((id & 0x7FFu) >> 8))) != 0;
    }

  private:
    std::array<std::atomic<std::uint8_t>, 256> bytes_{};
};

struct Driver {
    // Locks, taken in this order where more than one is needed. sendLock: one send to the bridge,
    // or one controller restart, at a time. The poll lock holds the bridge's status call and
    // lastBridgeStatus; the status lock only the status word, so that a slow status call holds up
    // no reader of the word.
    std::mutex sendLock;
    std::mutex readLock;
    std::mutex secondLock;
    std::mutex pollLock;
    std::mutex statusLock;

    CdrvParams params{};
    CdrvInitRecord initRecord{};
    std::atomic<int> device{-1};
    std::atomic<bool> open{false};
    std::atomic<bool> failed{false};  // a send failed: every later call answers 31 until the next start
    std::atomic<bool> firstFrameSeen{false};
    // The last controller restart failed: the controller is off the bus until one works.
    std::atomic<bool> restartOwed{false};
    // The bridge status last read says bus-off (a restart owed included): a frame reads the status
    // again, and is dropped while it still says so.
    std::atomic<bool> busOff{false};
    std::atomic<std::chrono::steady_clock::rep> lastRestart{0};  // steady clock of the last try
    std::uint16_t statusWord = 0;  // under statusLock
    int lastBridgeStatus = 0;      // under pollLock

    Queue queueA, queueB, ring1, ring2;
    IdMap filter, queueAMap;
    CdrvFrame directSlot{};  // the frame handed out when there is no receive thread

    const CdrvBridge* bridge = nullptr;
    const CdrvBridge* chosenBridge = nullptr;
    std::atomic<bool> withThread{false};
    std::thread receiveThread;
    std::unique_ptr<platform::Event> stopEvent;
    // The bridge's driver event may come on the bridge's thread at any time: the wake event is
    // made and dropped, and the process event let go, under eventLock, which the driver event
    // holds while it signals either.
    std::mutex eventLock;
    std::unique_ptr<platform::Event> wakeEvent;
    std::atomic<bool> bridgeSignals{false};  // a driver event came since the start
    std::atomic<platform::Event*> processEvent{nullptr};
};

Driver& D() {
    return Persistent<Driver>();
}

// libcanbridge.so beside this library, its seven functions bound once.
struct BoundBridge {
    std::mutex lock;
    platform::Library* library = nullptr;
    CdrvBridge table{};
};

const CdrvBridge* LoadedBridge() {
    BoundBridge& bound = Persistent<BoundBridge>();
    std::lock_guard guard(bound.lock);
    if (bound.library != nullptr) {
        return &bound.table;
    }
    auto candidate = std::make_unique<platform::Library>();
    if (!candidate->Open("Canbridge", reinterpret_cast<const void*>(&LoadedBridge))) {
        return nullptr;
    }
    CdrvBridge table{};
    table.GetVersion = reinterpret_cast<int (*)()>(candidate->Symbol("CDrv_GetVersion"));
    table.InitializeEx =
        reinterpret_cast<int (*)(int*, CdrvInitRecord*)>(candidate->Symbol("CDrv_InitializeEx"));
    table.ShutDownEx = reinterpret_cast<int (*)(int)>(candidate->Symbol("CDrv_ShutDownEx"));
    table.ReinitCANControllerEx =
        reinterpret_cast<int (*)(int)>(candidate->Symbol("CDrv_ReinitCANControllerEx"));
    table.WriteEx = reinterpret_cast<int (*)(int, const CdrvMessage*)>(candidate->Symbol("CDrv_WriteEx"));
    table.ReadEx = reinterpret_cast<int (*)(int, CdrvMessage*)>(candidate->Symbol("CDrv_ReadEx"));
    table.StatusEx = reinterpret_cast<int (*)(int)>(candidate->Symbol("CDrv_StatusEx"));
    if (table.GetVersion == nullptr || table.InitializeEx == nullptr || table.ShutDownEx == nullptr ||
        table.ReinitCANControllerEx == nullptr || table.WriteEx == nullptr || table.ReadEx == nullptr ||
        table.StatusEx == nullptr) {
        return nullptr;
    }
    bound.table = table;
    bound.library = candidate.release();  // stays loaded until the stack's library goes
    return &bound.table;
}

void SignalProcess() {
    if (platform::Event* event = D().processEvent.load(); event != nullptr) {
        event->Set();
    }
}

// Bits of a read (first frame, a full queue) into the CAN status word.
void AddToStatus(std::uint16_t bits) {
    if (bits != 0) {
        std::lock_guard status(D().statusLock);
        D().statusWord |= bits;
    }
}

// Status of the bridge folded into the CAN status word; under the poll lock.
void PollStatus() {
    Driver& d = D();
    if (d.failed.load() || !d.open.load()) {
        return;
    }
    int status = d.bridge->StatusEx(d.device.load()) & 0xFF;
    if (d.restartOwed.load()) {
        status |= CDRV_BRIDGE_STATUS_BUS_OFF;  // not restarted: still off the bus
    }
    if (status == d.lastBridgeStatus) {
        return;
    }
    std::lock_guard lock(d.statusLock);
    const int appeared = status & ~d.lastBridgeStatus;
    const int gone = d.lastBridgeStatus & ~status;
    std::uint16_t word = d.statusWord;
    if ((appeared & CDRV_BRIDGE_STATUS_04) != 0) {
        word |= CAN_STATUS_BIT04_SET;
    }
    if ((gone & CDRV_BRIDGE_STATUS_04) != 0) {
        word |= CAN_STATUS_BIT04_LEFT;
    }
    if ((appeared & CDRV_BRIDGE_STATUS_WARNING) != 0) {
        word |= CAN_STATUS_WARNING;
    }
    if ((gone & CDRV_BRIDGE_STATUS_WARNING) != 0) {
        word |= CAN_STATUS_WARNING_LEFT;
    }
    if ((status & CDRV_BRIDGE_STATUS_BUS_OFF) != 0) {
        word |= CAN_STATUS_BUS_OFF;
    } else if ((gone & CDRV_BRIDGE_STATUS_BUS_OFF) != 0) {
        word = static_cast<std::uint16_t>((word & ~CAN_STATUS_BUS_OFF) | CAN_STATUS_BUS_OFF_LEFT);
    }
    if ((appeared & CDRV_BRIDGE_STATUS_ERRORS) != 0) {
        word |= CAN_STATUS_OVERRUN;
    }
    d.lastBridgeStatus = status;
    d.busOff.store((status & CDRV_BRIDGE_STATUS_BUS_OFF) != 0);
    d.statusWord = word;
    SignalProcess();
}

// Reads the bridge status into the CAN status word now; takes the poll lock.
void ReadStatusNow() {
    std::lock_guard poll(D().pollLock);
    PollStatus();
}

// Whether the controller is off the bus, so that a frame is dropped: a restart owed, or bus-off in
// the bridge status. A bus-off last read is read again first: a controller back on the bus (its
// restart worked, or its adapter rejoined by itself) sends the next frame at once rather than
// after the next status poll. Under the send lock.
bool OffTheBus() {
    const Driver& d = D();
    if (d.restartOwed.load()) {
        return true;
    }
    if (!d.busOff.load()) {
        return false;
    }
    ReadStatusNow();
    return d.busOff.load() || d.restartOwed.load();
}

// One frame from the bridge; false when it has none. The message is cleared before every read and
// a length above 8 is bounded to the 8 data bytes that exist. Under the read lock.
bool ReadBridge(CdrvMessage& message) {
    std::memset(&message, 0, sizeof message);
    if (D().bridge->ReadEx(D().device.load(), &message) != CDRV_BRIDGE_OK) {
        return false;
    }
    message.length = std::min<std::uint8_t>(message.length, 8);
    return true;
}

// Whether a read frame is kept: 29-bit frames and identifiers outside the filter are dropped.
bool Accepted(const CdrvMessage& message) {
    return (message.flags & CDRV_MESSAGE_EXTENDED) == 0 && D().filter.Test(message.identifier);
}

void ToFrame(const CdrvMessage& message, CdrvFrame& frame) {
    frame = CdrvFrame{};
    frame.id = message.identifier;
    frame.length = message.length;
    if ((message.flags & CDRV_MESSAGE_REMOTE) != 0) {
        frame.kind = CDRV_KIND_REMOTE;
    } else {
        frame.kind = CDRV_KIND_DATA;
        std::memcpy(frame.data, message.data, sizeof frame.data);
    }
}

// A read frame while the first-frame flag is clear: answers 0x8000 once.
std::uint16_t FirstFrameBit() {
    return D().firstFrameSeen.exchange(true) ? 0 : CAN_STATUS_FIRST_FRAME;
}

// Whether a controller that could not be restarted is due for another try: the process thread
// restarts it when it handles the bus-off the status word still carries.
bool RestartDue() {
    const Driver& d = D();
    if (!d.restartOwed.load()) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return now - d.lastRestart.load() >= std::chrono::steady_clock::duration(kRestartRetry).count();
}

// Up to `limit` accepted frames from the bridge into the queues; the status bits of the reads in
// `local`. Takes the read lock frame by frame unless the caller holds it: a frame another thread
// reads is in its queue once the read lock is free.
PassEnd ReadIntoQueues(bool readLockHeld, std::uint32_t limit, std::uint16_t& local) {
    Driver& d = D();
    PassEnd end = PassEnd::kBridgeEmpty;
    for (std::uint32_t taken = 0; d.open.load();) {
        if (taken == limit) {
            end = PassEnd::kFrameLimit;
            break;
        }
        std::unique_lock read(d.readLock, std::defer_lock);
        if (!readLockHeld) {
            read.lock();
        }
        CdrvMessage message;
        if (!ReadBridge(message)) {
            break;
        }
        local |= FirstFrameBit();
        if (!Accepted(message)) {
            continue;
        }
        const bool toA = d.queueAMap.Test(message.identifier);
        Queue& queue = toA ? d.queueA : d.queueB;
        if (queue.count.load() >= queue.size) {
            local |= toA ? CAN_STATUS_QUEUE_A_FULL : CAN_STATUS_QUEUE_B_FULL;
            end = PassEnd::kQueueFull;
            break;
        }
        ToFrame(message, queue.slots[queue.writeIndex]);
        queue.writeIndex = (queue.writeIndex + 1) % queue.size;
        queue.count.fetch_add(1);
        ++taken;
    }
    return end;
}

// One pass of the receive thread (or of the bridge's driver event): up to 10 accepted frames into
// the queues and a status poll. Takes the read lock frame by frame unless the caller holds it.
// Wakes the process thread when there is work for it, or with `wake` given leaves that to the
// caller and tells it whether to.
PassEnd ReceivePass(bool readLockHeld, bool* wake = nullptr) {
    Driver& d = D();
    std::uint16_t local = 0;
    const PassEnd end = ReadIntoQueues(readLockHeld, kFramesPerWake, local);
    // The status goes into the word before the process thread is woken, so the wake sees it.
    AddToStatus(local);
    ReadStatusNow();
    const bool work = d.queueA.count.load() != 0 || d.queueB.count.load() != 0 || local != 0 || RestartDue();
    if (wake != nullptr) {
        *wake = work;
    } else if (work) {
        SignalProcess();
    }
    return end;
}

// How long the receive thread waits for a wake after a pass that ended so.
int WaitAfter(PassEnd end) {
    switch (end) {
        case PassEnd::kFrameLimit:
            return 0;  // the bridge may hold more: read on once the stop event is checked
        case PassEnd::kQueueFull:
            return kReceiveSliceMs;  // the process thread frees slots without waking this thread
        case PassEnd::kBridgeEmpty:
            break;
    }
    return D().bridgeSignals.load() ? kSignalledStatusPollMs : kReceiveSliceMs;
}

void ReceiveThread(platform::Event* stopEvent, platform::Event* wakeEvent) {
    std::array<platform::Waitable*, 2> handles{stopEvent, wakeEvent};
    PassEnd end = PassEnd::kBridgeEmpty;
    for (;;) {
        if (platform::WaitForAny(handles, WaitAfter(end)) == 0) {
            return;
        }
        end = ReceivePass(false);
    }
}

void MakeEvents() {
    Driver& d = D();
    d.stopEvent = std::make_unique<platform::Event>();
    auto wake = std::make_unique<platform::Event>();
    std::lock_guard guard(d.eventLock);
    d.wakeEvent = std::move(wake);
}

void DropEvents() {
    Driver& d = D();
    d.stopEvent.reset();
    std::lock_guard guard(d.eventLock);
    d.wakeEvent.reset();
}

void StopReceiveThread() {
    Driver& d = D();
    if (d.receiveThread.joinable()) {
        d.stopEvent->Set();
        d.receiveThread.join();
    }
    d.withThread.store(false);
    DropEvents();
}

int MapInitializeResult(int result) {
    switch (result) {
        case CDRV_BRIDGE_OK:
            return CCM_OK;
        case CDRV_BRIDGE_0X100:
            return CCM_ERR_BRIDGE_0X100;
        case CDRV_BRIDGE_REFUSED:
            return CCM_ERR_BRIDGE_REFUSED;
        case CDRV_BRIDGE_NOT_LOADABLE:
            return CCM_ERR_BRIDGE_NOT_LOADABLE;
        default:
            return CCM_ERR_DRIVER_START;
    }
}

// The BTR word of a bit-timing index, or false for an index outside the table or a rate the board
// cannot do.
bool LookUpBtr(const std::uint16_t* table, std::uint32_t index, std::uint16_t& btr) {
    if (table == nullptr || index >= CDRV_BTR_TABLE_SIZE || table[index] == 0xFFFF) {
        return false;
    }
    btr = table[index];
    return true;
}

void SetBitTiming(CdrvInitRecord& record, std::uint32_t index, std::uint16_t btr) {
    record.bitTimingIndex = static_cast<std::uint8_t>(index);
    record.btr0 = static_cast<std::uint8_t>(btr & 0xFF);
    record.btr1 = static_cast<std::uint8_t>(btr >> 8);
}

void FillInitRecord(const CdrvParams& p, std::uint16_t btr) {
    CdrvInitRecord& r = D().initRecord;
    r = CdrvInitRecord{};
    r.size = sizeof(CdrvInitRecord);
    r.boardType = p.boardType;
    r.device = p.device;
    r.driverParam9 = p.driverParam9;
    r.driverParam11 = p.driverParam11;
    r.driverParam12 = p.driverParam12;
    r.driverParam16 = p.driverParam16;
    r.driverParam17 = p.driverParam17;
    r.driverParam19 = p.driverParam19;
    r.driverParam23 = p.driverParam23;
    r.driverParam27 = p.driverParam27;
    SetBitTiming(r, p.bitTimingIndex, btr);
    r.fixed26 = 26;
    r.driverParam35 = p.driverParam35;
    r.driverParam39 = p.driverParam39;
    r.idMask = 0x7FF;
    r.driverEvent = &CdrvDriverEvent;
    r.channel = p.channel;
    r.driverParam72 = p.driverParam72;
}

void ResetQueues(std::uint8_t bits) {
    Driver& d = D();
    if ((bits & CDRV_RESET_RING_1) != 0) {
        d.ring1.Reset();
    }
    if ((bits & CDRV_RESET_RING_2) != 0) {
        d.ring2.Reset();
    }
    if ((bits & CDRV_RESET_QUEUE_A) != 0) {
        d.queueA.Reset();
    }
    if ((bits & CDRV_RESET_QUEUE_B) != 0) {
        d.queueB.Reset();
    }
}

}  // namespace

void CdrvReleaseBridge() {
    BoundBridge& bound = Persistent<BoundBridge>();
    std::lock_guard guard(bound.lock);
    delete bound.library;
    bound.library = nullptr;
    D().bridge = nullptr;
}

void CdrvUseBridge(const CdrvBridge* bridge) {
    D().chosenBridge = bridge;
}

bool CdrvHasReceiveThread() {
    return D().withThread.load();
}

int CdrvDriverEvent(int device, int event, int, int) {
    Driver& d = D();
    if (event != CDRV_EVENT_RECEIVED && event != CDRV_EVENT_CONDITION) {
        return 0;
    }
    {
        std::lock_guard guard(d.eventLock);
        if (device < 0 || device != d.device.load()) {
            return 0;
        }
        d.bridgeSignals.store(true);
        if (!d.withThread.load() || !d.wakeEvent) {
            SignalProcess();
            return 0;
        }
    }
    // The read lock is held while the bridge is closed or opened again, which waits for the
    // bridge's thread that is calling here: then, as for what one pass leaves, the receive thread
    // reads.
    bool done = false;
    bool work = false;
    {
        std::unique_lock read(d.readLock, std::try_to_lock);
        done = read.owns_lock() && ReceivePass(true, &work) == PassEnd::kBridgeEmpty;
    }
    if (work) {
        // The frames go to their COBs here, which spares the hand-off to the process thread (an
        // SDO answer wakes the waiting caller from here); the process thread then runs its
        // modules' steps of a receive wake as ever, and takes the frames when that cannot be done.
        CcmProcessReceivedHere();
        std::lock_guard guard(d.eventLock);  // the process event is let go under it
        SignalProcess();
    }
    if (!done) {
        std::lock_guard guard(d.eventLock);
        if (d.wakeEvent) {
            d.wakeEvent->Set();
        }
    }
    return 0;
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;
namespace platform = kinetra::platform;

int CdrvInit(const CdrvParams* params) {
    return params == nullptr ? CCM_OK : CdrvAddInstance(params);
}

int CdrvAddInstance(const CdrvParams* params) {
    if (params == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    Driver& d = D();
    if (d.open.load()) {
        return CCM_ERR_DRIVER_START;
    }
    d.params = *params;
    {
        std::scoped_lock status(d.pollLock, d.statusLock);
        d.statusWord = 0;
        d.lastBridgeStatus = 0;
    }
    d.firstFrameSeen.store(false);
    d.bridgeSignals.store(false);
    // A new start: a driver that failed before, or a controller not restarted, is tried afresh.
    d.failed.store(false);
    d.restartOwed.store(false);
    d.busOff.store(false);
    d.processEvent.store(static_cast<platform::Event*>(params->receiveEvent));
    d.queueA.Attach(params->queueA, params->queueASlots);
    d.queueB.Attach(params->queueB, params->queueBSlots);
    d.ring1.Attach(params->ring1, params->ring1Slots);
    d.ring2.Attach(params->ring2, params->ring2Slots);
    d.filter.Clear();
    d.queueAMap.Clear();

    std::uint16_t btr = 0;
    if (!LookUpBtr(params->btrTable, params->bitTimingIndex, btr)) {
        return CCM_ERR_NO_BTR;
    }
    FillInitRecord(*params, btr);
    d.bridge = d.chosenBridge != nullptr ? d.chosenBridge : LoadedBridge();
    if (d.bridge == nullptr) {
        return CCM_ERR_BRIDGE_NOT_LOADABLE;
    }
    if (params->channel != 0 && (d.bridge->GetVersion() & 0xFF) < 4) {
        return CCM_ERR_CHANNEL_VERSION;
    }
    int handle = -1;
    const int opened = MapInitializeResult(d.bridge->InitializeEx(&handle, &d.initRecord));
    if (opened != CCM_OK) {
        return opened;
    }
    d.device.store(handle);
    d.open.store(true);
    if (params->boardType == CDRV_BOARD_NO_THREAD) {
        return CCM_OK;
    }
    try {
        MakeEvents();
        d.withThread.store(true);
        d.receiveThread = platform::StartThread(
            "CdrvReceive", CcmThreadPriority(params->priority),
            [stop = d.stopEvent.get(), wake = d.wakeEvent.get()] { ReceiveThread(stop, wake); });
    } catch (const std::system_error&) {
        d.withThread.store(false);
        DropEvents();
        std::scoped_lock all(d.readLock, d.secondLock, d.statusLock);
        d.bridge->ShutDownEx(d.device.load());
        d.device.store(-1);
        d.open.store(false);
        return CCM_ERR_DRIVER_START;
    }
    return CCM_OK;
}

int CdrvDeleteInstance() {
    Driver& d = D();
    StopReceiveThread();
    int result = CCM_OK;
    {
        std::scoped_lock all(d.readLock, d.secondLock, d.statusLock);
        if (d.open.load()) {
            // A failed driver is reported, but its bridge is closed all the same: left open, its
            // adapter would stay on the bus until the next start.
            const bool closed = d.bridge->ShutDownEx(d.device.load()) == CDRV_BRIDGE_OK;
            if (d.failed.load()) {
                result = CCM_ERR_DRIVER_FAILED;
            } else if (!closed) {
                result = CCM_ERR_DRIVER_SHUTDOWN;
            }
        }
        d.device.store(-1);
        d.open.store(false);
    }
    // A driver event that is under way still signals the process event: it is let go only after.
    std::lock_guard guard(d.eventLock);
    d.processEvent.store(nullptr);
    return result;
}

int CdrvSetBaudrate(const std::uint16_t* btrTable, std::uint16_t value, std::uint8_t index) {
    if (btrTable == nullptr) {
        return CCM_ERR_NO_BTR;
    }
    Driver& d = D();
    d.params.btrTable = btrTable;
    d.params.btrValue = value;
    d.params.bitTimingIndex = index;
    std::uint16_t btr = 0;
    if (!LookUpBtr(btrTable, index, btr)) {
        return CCM_ERR_NO_BTR;
    }
    std::scoped_lock all(d.readLock, d.secondLock, d.pollLock, d.statusLock);
    if (d.bridge == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    if (d.open.load()) {
        d.bridge->ShutDownEx(d.device.load());
        d.open.store(false);
    }
    SetBitTiming(d.initRecord, index, btr);
    int handle = -1;
    if (d.bridge->InitializeEx(&handle, &d.initRecord) != CDRV_BRIDGE_OK) {
        d.device.store(-1);
        return CCM_ERR_DRIVER_START;
    }
    d.device.store(handle);
    d.lastBridgeStatus = 0;
    d.busOff.store(false);
    d.open.store(true);
    // The bridge's driver events for frames that came before the new handle was known were not
    // taken: the receive thread looks once now.
    std::lock_guard guard(d.eventLock);
    if (d.wakeEvent) {
        d.wakeEvent->Set();
    }
    return CCM_OK;
}

int CdrvReset(std::uint8_t bits) {
    Driver& d = D();
    // A restart waits for a send under way, and none starts until it is done: what it drops
    // below is all that was handed over before it.
    std::unique_lock send(d.sendLock, std::defer_lock);
    if ((bits & CDRV_RESET_CONTROLLER) != 0) {
        send.lock();
    }
    {
        std::scoped_lock all(d.readLock, d.secondLock, d.statusLock);
        if (d.failed.load()) {
            return CCM_ERR_DRIVER_FAILED;
        }
        if ((bits & CDRV_RESET_CONTROLLER) != 0) {
            // A restarted controller starts with nothing to send: the transmit rings go with it.
            bits |= CDRV_RESET_RING_1 | CDRV_RESET_RING_2;
        }
        ResetQueues(bits);
        if ((bits & CDRV_RESET_CONTROLLER) == 0) {
            return CCM_OK;
        }
        d.lastRestart.store(std::chrono::steady_clock::now().time_since_epoch().count());
        if (!d.open.load() || d.bridge->ReinitCANControllerEx(d.device.load()) != CDRV_BRIDGE_OK) {
            d.restartOwed.store(d.open.load());
            return CCM_ERR_DRIVER_START;
        }
        d.restartOwed.store(false);
        d.firstFrameSeen.store(false);
    }
    // The restart worked: the status is read at once, before any send, so that a controller back on
    // the bus is no longer taken for bus-off (frames dropped, and every report of the bus-off still
    // in the word restarting it again) until the next status poll.
    ReadStatusNow();
    return CCM_OK;
}

int CdrvDefineCanId(const CdrvFrame* frame) {
    if (frame == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    const std::uint8_t low = frame->kind & 3u;
    if (low >= 1) {
        D().filter.Set(frame->id, true);
    }
    if ((frame->kind & CDRV_KIND_QUEUE_A) != 0) {
        D().queueAMap.Set(frame->id, true);
    }
    return CCM_OK;
}

int CdrvUndefineCanId(const CdrvFrame* frame) {
    if (frame == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    D().filter.Set(frame->id, false);
    D().queueAMap.Set(frame->id, false);
    return CCM_OK;
}

int CdrvWriteMsg(const CdrvFrame* frame) {
    if (frame == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    Driver& d = D();
    if ((frame->kind & COB_OPTION_FIRST_FRAME) != 0) {
        d.firstFrameSeen.store(false);
    }
    std::lock_guard send(d.sendLock);
    if (d.failed.load() || !d.open.load()) {
        return CCM_ERR_DRIVER_FAILED;
    }
    if (OffTheBus()) {
        return CCM_OK;  // off the bus: lost, as on the bus, rather than sent whenever it is back
    }
    CdrvMessage message{};
    message.identifier = frame->id;
    message.length = std::min<std::uint8_t>(frame->length, 8);
    if ((frame->kind & 3u) == 2u) {
        message.flags = CDRV_MESSAGE_REMOTE;
    } else {
        std::memcpy(message.data, frame->data, sizeof message.data);
    }
    const int result = d.bridge->WriteEx(d.device.load(), &message);
    if (result == CDRV_BRIDGE_OK) {
        return CCM_OK;
    }
    if (result == CDRV_BRIDGE_BUSY) {
        return CCM_ERR_DRIVER_BUSY;
    }
    d.failed.store(true);
    return CCM_ERR_DRIVER_FAILED;
}

int CdrvReadMsg(CdrvFrame** frame) {
    if (frame == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    Driver& d = D();
    if (d.withThread.load()) {
        if (d.queueA.count.load() != 0) {
            *frame = &d.queueA.slots[d.queueA.readIndex];
            (*frame)->kind |= CDRV_KIND_QUEUE_A;
            return CCM_MESSAGE_QUEUE_A;
        }
        if (d.queueB.count.load() != 0) {
            *frame = &d.queueB.slots[d.queueB.readIndex];
            return CCM_MESSAGE_QUEUE_B;
        }
        return CCM_NO_MESSAGE;
    }
    if (d.failed.load()) {
        return CCM_ERR_DRIVER_FAILED;
    }
    for (;;) {
        CdrvMessage message;
        {
            std::lock_guard read(d.readLock);
            if (!d.open.load() || !ReadBridge(message)) {
                return CCM_NO_MESSAGE;
            }
        }
        if (const std::uint16_t first = FirstFrameBit(); first != 0) {
            std::lock_guard status(d.statusLock);
            d.statusWord |= first;
            SignalProcess();
        }
        if (!Accepted(message)) {
            continue;
        }
        ToFrame(message, d.directSlot);
        *frame = &d.directSlot;
        if (d.queueAMap.Test(message.identifier)) {
            d.directSlot.kind |= CDRV_KIND_QUEUE_A;
            return CCM_MESSAGE_QUEUE_A;
        }
        return CCM_MESSAGE_QUEUE_B;
    }
}

int CdrvReleaseMsg(const CdrvFrame* frame) {
    if (frame == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    Driver& d = D();
    if (!d.withThread.load() || frame == &d.directSlot) {
        return CCM_OK;
    }
    Queue& queue = (frame->kind & CDRV_KIND_QUEUE_A) != 0 ? d.queueA : d.queueB;
    std::lock_guard read(d.readLock);
    if (queue.count.load() == 0) {
        return CCM_OK;
    }
    queue.readIndex = (queue.readIndex + 1) % queue.size;
    queue.count.fetch_sub(1);
    return CCM_OK;
}

int CdrvGetStatus(std::uint16_t* status) {
    if (status == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    std::lock_guard guard(D().statusLock);
    *status = D().statusWord;
    return CCM_OK;
}

int CdrvResetStatus(std::uint16_t bits) {
    std::lock_guard guard(D().statusLock);
    D().statusWord = static_cast<std::uint16_t>(D().statusWord & ~(bits & ~CAN_STATUS_BUS_OFF));
    return CCM_OK;
}

int CdrvClearRtr(std::uintptr_t) {
    return CCM_OK;
}

int CdrvGetDiagnostic(std::uintptr_t) {
    return CCM_OK;
}

int CdrvUpdateMsg(std::uintptr_t) {
    return CCM_OK;
}

namespace kinetra::nodestack {

// Without a receive thread the process thread polls the bridge status itself.
void CdrvPollStatusDirect() {
    if (!D().withThread.load()) {
        ReadStatusNow();
    }
}

bool CdrvReadReceived() {
    Driver& d = D();
    if (!d.withThread.load()) {
        return false;
    }
    const std::uint32_t before = d.queueA.count.load() + d.queueB.count.load();
    std::uint16_t local = 0;
    ReadIntoQueues(false, d.queueA.size + d.queueB.size, local);
    if (local != 0) {
        // The first frame or a full queue: reported on the process thread's next receive turn.
        AddToStatus(local);
        SignalProcess();
    }
    return d.queueA.count.load() + d.queueB.count.load() > before;
}

void CdrvCurrentBitTiming(const std::uint16_t** btrTable, std::uint16_t* value) {
    *btrTable = D().params.btrTable;
    *value = D().params.btrValue;
}

}  // namespace kinetra::nodestack
