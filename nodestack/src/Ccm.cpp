// The stack frame: start-up and shut-down in order, the process thread that runs every protocol
// module from one wait on 23 timers and events, the CAN event handling and the callbacks into the
// application.
#include "Ccm.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "Cdrv.h"
#include "Lss.h"

namespace kinetra::nodestack {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kHandleCount = 23;
constexpr int kStopHandle = 17;
constexpr int kReceiveHandle = 22;
constexpr std::uint32_t kFirstDue = 50;  // 5 ms
constexpr std::uint8_t kBadNodeId = 0xFF;
constexpr std::uint32_t kSdoServerTimeout = 5000;
constexpr std::uint32_t kSdoClientTimeout = 5000;
constexpr std::uint32_t kLssTimeout = 100;  // 10 ms, unless the module configuration sets one
constexpr std::uint32_t kLssStep = 10;
constexpr std::uint8_t kMaxMapping = 8;
constexpr std::uint8_t kReceiveBudget = 5;
// Frames handed on per step, and steps, of the take-in before the modules run (a bound for a
// flood of frames, well above what the receive queues and the bridge hold).
constexpr std::uint32_t kTakeInFrames = 64;
constexpr int kTakeInSteps = 4;

// Handles that are timers; the rest are events.
constexpr std::array<bool, kHandleCount> kIsTimer = {true,  true,  true,  true,  true,  false, true,  false,
                                                     true,  false, true,  false, true,  false, false, true,
                                                     false, false, false, false, false, false, false};
// Wake flag of each handle (the stop handle has none).
constexpr std::array<std::uint32_t, kHandleCount> kWakeFlag = {
    0x800,  0x1000,  0x2,    0x4,     0x8,     0x10, 0x20,   0x40,     0x200,   0x400,    0x80, 0x100,
    0x4000, 0x10000, 0x8000, 0x40000, 0x20000, 0,    0x2000, 0x100000, 0x80000, 0x200000, 0x1};

// Timer handles by module.
constexpr int kTimerSdos = 0;
constexpr int kTimerSdoc = 1;
constexpr int kTimerLss = 3;
constexpr int kTimerNmtm = 4;
constexpr int kTimerHbc = 8;
constexpr int kTimerHbp = 10;
constexpr int kTimerPdoAsync = 12;
constexpr int kTimerSync = 15;
constexpr int kEventNmtState = 19;

// Emergency codes and error-register bits of the CAN event handling.
constexpr std::uint16_t kEmcyCanOverrun = 0x8110;
constexpr std::uint16_t kEmcyCanWarning = 0x8120;
constexpr std::uint16_t kEmcyBusOffLeft = 0x8140;
constexpr std::uint16_t kEmcyPdoLength = 0x8210;

struct Timing {
    std::uint32_t last = 0;
    std::uint32_t next = kCcmNotDue;
};

struct Frame {
    std::mutex lifecycle;  // start and shut-down
    std::atomic<bool> running{false};
    CcmInitRecord record{};
    CcmModuleParams params{};
    std::array<std::unique_ptr<platform::Waitable>, kHandleCount> handles;
    std::atomic<bool> handlesMade{false};
    std::thread processThread;
    std::atomic<std::thread::id> processThreadId{};
    std::atomic<CcmErrorCallback> errorCallback{nullptr};
    std::atomic<CcmAppEventCallback> appEvent{nullptr};
    std::atomic<CcmNmtEventCallback> nmtEvent{nullptr};
    const CcmModules* modules = nullptr;
    // Under the process lock:
    std::uint8_t* errorRegister = nullptr;
    bool busOffSeen = false;
    std::array<bool, 512> pdoLengthError{};
    std::uint16_t pdoLengthErrors = 0;
    std::array<std::uint8_t, 128> lostNodes{};  // heartbeat relay
    std::uint8_t lostNodeCount = 0;
    Timing lss, nmtm, hbc, hbp, sdos, sdoc, sync, pdoAsync;
    bool modulesRunning = false;  // the process thread runs them
};

// Set while a thread other than the process thread handles received frames: a callback raised
// there must not shut the stack down either (that would wait for the thread itself).
thread_local bool handlingHere = false;

std::atomic<bool> frameMade{false};

Frame& F() {
    static Frame& frame = []() -> Frame& {
        frameMade.store(true);
        return Persistent<Frame>();
    }();
    return frame;
}

const CcmModules& M() {
    return F().modules != nullptr ? *F().modules : CcmStackModules();
}

std::atomic<std::uint32_t (*)()> clockOverride{nullptr};

platform::WaitableTimer& Timer(int index) {
    return static_cast<platform::WaitableTimer&>(*F().handles[index]);
}

platform::Event& EventHandle(int index) {
    return static_cast<platform::Event&>(*F().handles[index]);
}

// Cancels every timer and clears every event.
void ClearHandles() {
    for (int i = 0; i < kHandleCount; ++i) {
        if (kIsTimer[i]) {
            Timer(i).Cancel();
        } else {
            EventHandle(i).Reset();
        }
    }
}

// The handles are made on the first start and kept for the life of the process, so that an export
// that signals one while the stack stops never meets a closed handle. Each start clears them.
bool PrepareHandles() {
    Frame& f = F();
    try {
        for (int i = 0; i < kHandleCount; ++i) {
            if (!f.handles[i]) {
                if (kIsTimer[i]) {
                    f.handles[i] = std::make_unique<platform::WaitableTimer>();
                } else {
                    f.handles[i] = std::make_unique<platform::Event>();
                }
            }
        }
    } catch (const std::system_error&) {
        return false;
    }
    f.handlesMade.store(true);
    ClearHandles();
    return true;
}

// Fires a timer once after `due` units of 0.1 ms; a due time of none leaves it cancelled.
void Arm(int timer, std::uint32_t due) {
    if (due != kCcmNotDue) {
        Timer(timer).Set(microseconds(static_cast<std::int64_t>(due) * 100));
    }
}

int InitModule(const CcmModule& module) {
    return module.AddInstance != nullptr ? module.AddInstance(&F().params) : CCM_OK;
}

void DeleteModule(const CcmModule& module) {
    if (module.DeleteInstance != nullptr) {
        module.DeleteInstance();
    }
}

void PassNmtEvent(const CcmModule& module, int event, int& last) {
    if (module.NmtEvent != nullptr) {
        if (const int result = module.NmtEvent(event); result != CCM_OK) {
            last = result;
        }
    }
}

void SendEmergency(std::uint16_t code, std::uint8_t errorRegister, std::uint32_t info = 0) {
    if (M().EmcpSendEmergency != nullptr) {
        M().EmcpSendEmergency(code, errorRegister, info);
    }
}

std::uint8_t ErrorRegister() {
    return F().errorRegister != nullptr ? *F().errorRegister : 0;
}

// A module run from its timer: cancel, note the time, run, re-arm with its next-due time.
void RunTimed(int timer, Timing& timing, int (*process)(std::uint32_t*)) {
    if (process == nullptr) {
        return;
    }
    Timer(timer).Cancel();
    timing.last = CcmGetTime();
    timing.next = kCcmNotDue;
    process(&timing.next);
    Arm(timer, timing.next);
}

void RunSync() {
    if (M().PdoProcessSync == nullptr) {
        return;
    }
    Timing& t = F().sync;
    t.last = CcmGetTime();
    std::uint32_t next = t.next;
    M().PdoProcessSync(&next);
    if (next == t.next) {
        return;
    }
    t.next = next;
    Timer(kTimerSync).Cancel();
    if (next != kCcmNotDue) {
        Timer(kTimerSync).Set(microseconds(static_cast<std::int64_t>(next) * 100), milliseconds(next / 10));
    }
}

// Takes in the frames received so far, so that the modules judge their time-outs after them: those
// the receive thread queued before it woke this thread, and those the bridge holds that the
// receive thread has not read yet (a loaded machine runs either late, and this thread may wake
// for a time-out first). Their status bits are left to the receive turn.
void TakeInReceived() {
    CobTakeReceived(kTakeInFrames);
    for (int step = 0; step < kTakeInSteps && CdrvReadReceived(); ++step) {
        CobTakeReceived(kTakeInFrames);
    }
}

// One wake of the process thread, under the process lock.
void RunSteps(std::uint32_t flags) {
    const CcmModules& m = M();
    Frame& f = F();
    if ((flags & 0x1) != 0) {
        CobProcessRecvQueue(kReceiveBudget);
    }
    TakeInReceived();
    if ((flags & 0x200005) != 0) {
        RunTimed(kTimerLss, f.lss, m.lssm.Process);
    }
    if ((flags & 0x19) != 0 && f.record.nmtMaster == 1) {
        RunTimed(kTimerNmtm, f.nmtm, m.nmtm.Process);
    }
    if ((flags & 0x601) != 0) {
        RunTimed(kTimerHbc, f.hbc, m.hbc.Process);
    }
    if ((flags & 0x181) != 0) {
        RunTimed(kTimerHbp, f.hbp, m.hbp.Process);
    }
    if ((flags & 0x100801) != 0) {
        RunTimed(kTimerSdos, f.sdos, m.sdos.Process);
    }
    if ((flags & 0x103001) != 0) {
        std::lock_guard sdoc(SdocProcessLock());
        RunTimed(kTimerSdoc, f.sdoc, m.sdoc.Process);
    }
    if ((flags & 0x1C0001) != 0) {
        RunSync();
    }
    bool asyncDue = (flags & 0x12C001) != 0;
    if ((flags & 0x10000) != 0 && m.PdoProcessCheckVar != nullptr) {
        std::lock_guard pdo(PdoProcessLock());
        asyncDue = m.PdoProcessCheckVar() != 0 || asyncDue;
    }
    if (asyncDue) {
        std::lock_guard pdo(PdoProcessLock());
        RunTimed(kTimerPdoAsync, f.pdoAsync, m.pdo.Process);
    }
}

void ProcessThread() {
    Frame& f = F();
    // Known before any callback runs here, so a shut-down asked from one is recognised.
    f.processThreadId.store(std::this_thread::get_id());
    std::array<platform::Waitable*, kHandleCount> handles{};
    for (int i = 0; i < kHandleCount; ++i) {
        handles[i] = f.handles[i].get();
    }
    {
        std::lock_guard lock(CcmProcessLock());
        f.sdoc = Timing{CcmGetTime(), kFirstDue};
        Arm(kTimerSdoc, kFirstDue);
    }
    int initResult = CCM_OK;
    if (M().NmtExecCommand != nullptr) {
        std::lock_guard lock(CcmProcessLock());
        initResult = M().NmtExecCommand(0);
    }
    {
        // From here transfers may start, and received frames be handled, on other threads too.
        std::lock_guard lock(CcmProcessLock());
        f.modulesRunning = true;
    }
    if (const CcmAppEventCallback app = f.appEvent.load(); app != nullptr) {
        if (initResult != CCM_OK) {
            app(CCM_SOURCE_NMT_INIT_FAILED, initResult, 0, 0, 0);
        }
        app(CCM_SOURCE_STARTED, 0, 0, 0, 0);
    }
    for (const int timer :
         {kTimerSdos, kTimerLss, kTimerNmtm, kTimerHbc, kTimerHbp, kTimerPdoAsync, kTimerSync}) {
        Arm(timer, kFirstDue);
    }
    for (;;) {
        const int woken = platform::WaitForAny(handles, -1);
        int flag = CcmHandleFlag(woken);
        if (flag < 0) {
            return;
        }
        if (flag == 0) {
            continue;
        }
        std::lock_guard lock(CcmProcessLock());
        if (!f.modulesRunning) {
            // Shutting down: the stop handle comes after the timers in the wait, so a module that is
            // due again at once on every turn would hold it off for ever.
            return;
        }
        // A thread that runs late (a loaded machine) finds a module's time-out and received frames
        // signalled together, and the timers come first in the list: the receive turn is taken in
        // the same turn (its CAN status too), before the time-out is judged.
        if (woken != kReceiveHandle && EventHandle(kReceiveHandle).Consume()) {
            flag |= static_cast<int>(kWakeFlag[kReceiveHandle]);
        }
        RunSteps(static_cast<std::uint32_t>(flag));
    }
}

// Module parameters the stack writes itself, before the driver starts.
void WriteDriverFields() {
    const CcmInitRecord& r = F().record;
    CdrvParams& d = F().params.driver;
    d.bitTimingIndex = r.bitTimingIndex;
    d.btrTable = r.btrTable;
    d.btrValue = r.btrValue;
    d.driverParam35 = r.driverParam35;
    d.driverParam39 = r.driverParam39;
    d.boardType = r.boardType;
    d.priority = r.priority;
    d.device = r.device;
    d.driverParam9 = r.driverParam9;
    d.driverParam11 = r.driverParam11;
    d.driverParam12 = r.driverParam12;
    d.driverParam17 = r.driverParam17;
    d.driverParam19 = r.driverParam19;
    d.driverParam23 = r.driverParam23;
    d.driverParam27 = r.driverParam27;
    d.driverParam16 = r.driverParam16;
    d.channel = r.channel;
    d.driverParam72 = r.driverParam72;
}

// Start-up after the driver layer: COB layer, dictionary and every protocol module in order.
int StartModules() {
    Frame& f = F();
    const CcmModules& m = M();
    CcmModuleParams& p = f.params;
    p.cob.canEvent = &CcmCanEvent;
    CobAddInstance(&p.cob);
    if (const int result = InitModule(m.obd); result != CCM_OK) {
        return result;
    }
    f.errorRegister = nullptr;
    if (m.ObdGetEntry != nullptr) {
        void* value = nullptr;
        if (const int result = m.ObdGetEntry(0x1001, 0, &value); result != CCM_OK) {
            return result;
        }
        f.errorRegister = static_cast<std::uint8_t*>(value);
    }
    if (f.record.nodeId == kBadNodeId) {
        return CCM_ERR_NODE_ID;
    }
    if (p.lssTimeout == 0) {
        p.lssTimeout = kLssTimeout;
    }
    p.lssStep = kLssStep;
    p.lssEvent = reinterpret_cast<std::uintptr_t>(&CcmLssmEvent);
    if (const int result = InitModule(m.lssm); result != CCM_OK) {
        return result;
    }
    f.lss = Timing{};
    p.nmtNodeId = f.record.nodeId;
    p.nmtStateChanged = &CcmNmtStateChanged;
    p.nmtCanEvent = &CcmCanEvent;
    if (const int result = InitModule(m.nmt); result != CCM_OK) {
        return result;
    }
    if (f.record.nmtMaster != 1) {
        return CCM_ERR_NMT_MASTER_FLAG;
    }
    p.nmtmEvent = 0;
    p.hbcEvent = 0;
    p.hbpNodeId = f.record.nodeId;
    p.emccEvent = 0;
    p.emcpReserved = 0;
    p.sdosTimeout = kSdoServerTimeout;
    p.sdocTimeout = kSdoClientTimeout;
    p.pdoEvent = &CcmCanEvent;
    p.pdoMaxMapping = kMaxMapping;
    for (const CcmModule* module : {&m.nmtm, &m.hbc, &m.hbp, &m.emcp, &m.emcc, &m.sdos, &m.sdoc, &m.pdo}) {
        if (const int result = InitModule(*module); result != CCM_OK) {
            return result;
        }
    }
    f.nmtm = f.hbc = f.hbp = f.sdos = f.sdoc = f.sync = f.pdoAsync = Timing{};
    f.pdoLengthError.fill(false);
    f.pdoLengthErrors = 0;
    return CCM_OK;
}

// Tear-down of a start that failed after the driver layer opened.
void AbortStart(bool driverOpen) {
    if (driverOpen) {
        CdrvDeleteInstance();
    }
    ClearHandles();
}

int Start(const CcmInitRecord& record) {
    Frame& f = F();
    f.record = record;
    f.busOffSeen = false;
    f.appEvent.store(record.appEvent);
    f.nmtEvent.store(record.nmtEvent);
    // The block is cleared first, so nothing of an earlier run's tables survives into this one.
    f.params = CcmModuleParams{};
    if (record.moduleConfig != nullptr) {
        record.moduleConfig(&f.params);
    }
    WriteDriverFields();
    if (!PrepareHandles()) {
        return CCM_ERR_DRIVER_START;
    }
    f.params.driver.receiveEvent = &EventHandle(kReceiveHandle);
    if (const int result = CdrvAddInstance(&f.params.driver); result != CCM_OK) {
        AbortStart(false);
        return result;
    }
    if (const int result = StartModules(); result != CCM_OK) {
        AbortStart(true);
        return result;
    }
    try {
        f.processThread =
            platform::StartThread("CcmProcess", CcmThreadPriority(record.priority), ProcessThread);
    } catch (const std::system_error&) {
        AbortStart(true);
        return CCM_ERR_DRIVER_START;
    }
    return CCM_OK;
}

void Stop() {
    Frame& f = F();
    const CcmModules& m = M();
    {
        std::lock_guard lock(CcmProcessLock());
        f.modulesRunning = false;
    }
    EventHandle(kStopHandle).Set();
    f.processThread.join();
    f.processThreadId.store(std::thread::id{});
    std::lock_guard lock(CcmProcessLock());
    for (const CcmModule* module :
         {&m.pdo, &m.sdos, &m.sdoc, &m.emcc, &m.emcp, &m.hbc, &m.nmtm, &m.nmt, &m.lssm}) {
        DeleteModule(*module);
    }
    CdrvDeleteInstance();
    ClearHandles();
    f.appEvent.store(nullptr);
    f.nmtEvent.store(nullptr);
}

// Shuts a stack that still runs down when the library is unloaded or the process exits.
struct UnloadGuard {
    ~UnloadGuard() {
        if (frameMade.load()) {
            CcmShutDownCANopen();
            Frame& f = F();
            f.handlesMade.store(false);
            for (auto& handle : f.handles) {
                handle.reset();
            }
        }
        CdrvReleaseBridge();
    }
};
UnloadGuard unloadGuard;

}  // namespace

std::recursive_mutex& CcmProcessLock() {
    return Persistent<std::recursive_mutex, 0>();
}

std::recursive_mutex& SdocProcessLock() {
    return Persistent<std::recursive_mutex, 1>();
}

std::recursive_mutex& PdoProcessLock() {
    return Persistent<std::recursive_mutex, 2>();
}

bool CcmProcessReceivedHere() {
    std::unique_lock lock(CcmProcessLock(), std::try_to_lock);
    if (!lock.owns_lock() || !F().modulesRunning) {
        return false;
    }
    handlingHere = true;
    CobProcessRecvQueue(kReceiveBudget);
    handlingHere = false;
    return true;
}

std::unique_lock<std::recursive_mutex> CcmLockWhileRunning() {
    std::unique_lock lock(CcmProcessLock());
    if (!F().modulesRunning) {
        lock.unlock();
    }
    return lock;
}

void CcmSdocDueIn(std::uint32_t due) {
    Timing& t = F().sdoc;
    const std::uint32_t now = CcmGetTime();
    if (t.next != kCcmNotDue &&
        static_cast<std::int32_t>(t.last + t.next - now) <= static_cast<std::int32_t>(due)) {
        return;  // due earlier already
    }
    Timer(kTimerSdoc).Cancel();
    t.last = now;
    t.next = due;
    Arm(kTimerSdoc, due);
}

std::uint32_t CcmGetTime() {
    if (const auto clock = clockOverride.load(); clock != nullptr) {
        return clock();
    }
    return static_cast<std::uint32_t>(platform::SteadyMicros() / 100);
}

platform::ThreadPriority CcmThreadPriority(std::uint8_t priority) {
    switch (priority) {
        case 1:
            return platform::ThreadPriority::Highest;
        case 2:
            return platform::ThreadPriority::TimeCritical;
        default:
            return platform::ThreadPriority::Normal;
    }
}

int CcmHandleFlag(int waitResult) {
    if (waitResult == kStopHandle) {
        return -1;
    }
    if (waitResult < 0 || waitResult >= kHandleCount) {
        return 0;
    }
    return static_cast<int>(kWakeFlag[waitResult]);
}

void CcmUseModules(const CcmModules* modules) {
    F().modules = modules;
}

const CcmModules& CcmActiveModules() {
    return M();
}

void CcmUseClock(std::uint32_t (*clock)()) {
    clockOverride.store(clock);
}

int CcmRaiseAppEvent(int source, int event, std::uintptr_t info, int a, int b) {
    const CcmAppEventCallback app = F().appEvent.load();
    return app != nullptr ? app(source, event, info, a, b) : CCM_OK;
}

int CcmNmtStateChanged(int event) {
    Frame& f = F();
    const CcmModules& m = M();
    int last = CCM_OK;
    if (event == 2 || event == 4) {
        std::uint8_t parts = kObdPartManufacturer | kObdPartProfile;
        if (event == 4) {
            f.lostNodes.fill(0);
            f.lostNodeCount = 0;
            parts = kObdPartCommunication;
        }
        if (const int result = CdrvReset(CDRV_RESET_RING_1 | CDRV_RESET_RING_2 | CDRV_RESET_CONTROLLER);
            result != CCM_OK) {
            last = result;
        }
        if (m.ObdAccessOdPart != nullptr) {
            if (const int result = m.ObdAccessOdPart(parts, kObdLoadDefaults); result != CCM_OK) {
                last = result;
            }
        }
    }
    for (const CcmModule* module : {&m.sdos, &m.hbc, &m.hbp, &m.pdo, &m.emcp, &m.sdoc}) {
        PassNmtEvent(*module, event, last);
    }
    if (const CcmNmtEventCallback callback = f.nmtEvent.load(); callback != nullptr) {
        callback(event);
    }
    if (f.handlesMade.load()) {
        EventHandle(kEventNmtState).Set();
    }
    return last;
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int CcmInitCANopen(const CcmInitRecord* record, std::uint32_t) {
    if (record == nullptr) {
        return CCM_ERR_DRIVER_START;
    }
    Frame& f = F();
    std::lock_guard lifecycle(f.lifecycle);
    if (f.running.load()) {
        return CCM_ERR_RUNNING;
    }
    const int result = Start(*record);
    f.running.store(result == CCM_OK);
    return result;
}

int CcmShutDownCANopen() {
    Frame& f = F();
    // A callback on the process thread, or where received frames are handled, cannot wait for its
    // own thread to end.
    if (f.processThreadId.load() == std::this_thread::get_id() || handlingHere) {
        return CCM_OK;
    }
    std::lock_guard lifecycle(f.lifecycle);
    if (f.running.load()) {
        Stop();
        f.running.store(false);
    }
    return CCM_OK;
}

int CcmConnectToNet() {
    return M().NmtExecCommand != nullptr ? M().NmtExecCommand(0) : CCM_OK;
}

int CcmSendThreadEvent(std::uint32_t mask) {
    Frame& f = F();
    if (!f.handlesMade.load()) {
        return CCM_OK;
    }
    const std::pair<std::uint32_t, int> kSignals[] = {
        {CCM_FLAG_NMTM_EVENT, 5},  {CCM_FLAG_HBP_EVENT, 11},   {CCM_FLAG_HBC_EVENT, 9},
        {CCM_FLAG_SDOC_EVENT, 18}, {CCM_FLAG_PDO_VAR, 14},     {CCM_FLAG_PDO_CHECK, 13},
        {CCM_FLAG_PDO_CONFIG, 16}, {CCM_FLAG_SYNC_CONFIG, 20}, {CCM_FLAG_SYNC_TIMER, 20}};
    for (const auto& [bit, handle] : kSignals) {
        if ((mask & bit) != 0) {
            EventHandle(handle).Set();
        }
    }
    if ((mask & CCM_FLAG_APP_EVENT) != 0) {
        if (const CcmAppEventCallback app = f.appEvent.load(); app != nullptr) {
            app(CCM_SOURCE_STARTED, 0, 0, 0, 0);
        }
    }
    if ((mask & CCM_FLAG_LSS_EVENT) != 0) {
        EventHandle(21).Set();
    }
    return CCM_OK;
}

CcmErrorCallback CcmRegisterErrorCallback(CcmErrorCallback callback) {
    F().errorCallback.store(callback);
    return callback;
}

void CcmEnterCriticalSectionCcmProcess() {
    CcmProcessLock().lock();
}
void CcmLeaveCriticalSectionCcmProcess() {
    CcmProcessLock().unlock();
}
// A module's bracket holds the process lock too, taken first as everywhere in the stack: the
// exports called inside it (CcmSendPdo, CcmSdocStartTransfer, ...) then never wait for the process
// lock while holding the module's, which the process thread takes after it.
void CcmEnterCriticalSectionSdocProcess() {
    CcmProcessLock().lock();
    SdocProcessLock().lock();
}
void CcmLeaveCriticalSectionSdocProcess() {
    SdocProcessLock().unlock();
    CcmProcessLock().unlock();
}
void CcmEnterCriticalSectionPdoProcess() {
    CcmProcessLock().lock();
    PdoProcessLock().lock();
}
void CcmLeaveCriticalSectionPdoProcess() {
    PdoProcessLock().unlock();
    CcmProcessLock().unlock();
}

int CopGetStackVersion() {
    return COP_STACK_VERSION;
}

int CcmCanEvent(void* info, int code) {
    Frame& f = F();
    int result = CCM_OK;
    if (const CcmErrorCallback error = f.errorCallback.load(); error != nullptr) {
        result = error(info, code);
        if (result != CCM_ERROR_CALLBACK_CONTINUE) {
            return result;
        }
    }
    std::lock_guard lock(CcmProcessLock());
    const std::uint8_t r = ErrorRegister();
    const auto withCommunication = static_cast<std::uint8_t>(r | kErrGeneric | kErrCommunication);
    if (code == CCM_EVENT_CAN_STATUS && info != nullptr) {
        auto* record = static_cast<std::uint16_t*>(info);
        std::uint16_t s = *record;
        // A bus-off the application has not been told of yet. The word may carry bus-off-left too
        // (the bus came back and went off again before this report): the bus is off now, and the
        // report keeps saying so.
        const bool newBusOff = (s & CAN_STATUS_BUS_OFF) != 0 && !f.busOffSeen;
        if ((s & CAN_STATUS_BUS_OFF) != 0) {
            if (f.busOffSeen) {
                s &= 0x7FE0;
            }
            f.busOffSeen = true;
            CdrvReset(CDRV_RESET_CONTROLLER);
        }
        if ((s & (CAN_STATUS_QUEUE_A_FULL | CAN_STATUS_QUEUE_B_FULL | CAN_STATUS_OVERRUN)) != 0) {
            SendEmergency(kEmcyCanOverrun, withCommunication);
        }
        if ((s & CAN_STATUS_WARNING) != 0) {
            SendEmergency(kEmcyCanWarning, withCommunication);
        }
        if ((s & CAN_STATUS_BUS_OFF_LEFT) != 0 && (s & CAN_STATUS_FIRST_FRAME) == 0) {
            s &= 0xBFE0;
            if (newBusOff) {
                s |= CAN_STATUS_BUS_OFF;
            }
        }
        if ((s & CAN_STATUS_WARNING_LEFT) != 0) {
            const auto left = static_cast<std::uint8_t>(r & ~kErrCommunication);
            SendEmergency(0, left == kErrGeneric ? 0 : left);
        }
        CdrvResetStatus(s);
        if ((s & CAN_STATUS_BUS_OFF_LEFT) != 0 && (s & CAN_STATUS_FIRST_FRAME) != 0) {
            f.busOffSeen = false;
            SendEmergency(kEmcyBusOffLeft, withCommunication);
        }
        if (s == 0) {
            return result;
        }
        *record = s;
    } else if (code == CCM_EVENT_PDO_LENGTH && info != nullptr) {
        const auto* pdo = static_cast<const PdoEventRecord*>(info);
        const std::uint16_t slot = pdo->communicationIndex & 0x1FF;
        if (pdo->error != 0) {
            if (!f.pdoLengthError[slot]) {
                f.pdoLengthError[slot] = true;
                if (f.pdoLengthErrors++ == 0) {
                    SendEmergency(kEmcyPdoLength, static_cast<std::uint8_t>(r | kErrGeneric),
                                  pdo->communicationIndex);
                }
            }
        } else if (f.pdoLengthError[slot]) {
            f.pdoLengthError[slot] = false;
            if (--f.pdoLengthErrors == 0) {
                SendEmergency(0, r == kErrGeneric ? 0 : r);
            }
        }
    }
    if (const CcmAppEventCallback app = f.appEvent.load(); app != nullptr) {
        return app(CCM_SOURCE_CAN, code, reinterpret_cast<std::uintptr_t>(info), 0, 0);
    }
    return result;
}
