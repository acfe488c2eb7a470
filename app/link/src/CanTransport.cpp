// The CAN transport over Nodestack: start-up, connect, SDO transfers and node commands.
#include "kinetra/link/CanTransport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/MasterDictionary.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kFlagClear = 0;
constexpr std::uint8_t kFlagSet = 1;
constexpr std::uint8_t kConnectedMark = 1;

// Start-up record values that only reach the CAN driver layer.
constexpr std::uint16_t kStartBtrValue = 18;
constexpr std::uint32_t kStartDriverParam = 0xFFFFFFFF;
constexpr std::uint8_t kNormalPriority = 0;

// Table memory the stack gets from the module configuration beside the master's dictionary, which
// brings the module tables its objects point into.
constexpr std::uint32_t kQueueSlots = 10;
constexpr std::uint32_t kCobEntries = 130;

// Application event sources and events the transport acts on.
constexpr int kSourceHeartbeat = 258;
constexpr int kEventHeartbeatLost = 65;

// Registers of the drive the transport writes.
constexpr std::uint16_t kProducerHeartbeatIndex = 0x1017;
constexpr std::uint16_t kStoreIndex = 0x1010;
constexpr std::uint16_t kRestoreIndex = 0x1011;
constexpr std::uint8_t kStoreAllSub = 1;
constexpr std::uint16_t kTpdoFirst = 0x1800;
constexpr std::uint16_t kTpdoMappingOffset = 0x200;
constexpr std::uint8_t kPdoCobIdSub = 1;
constexpr std::uint8_t kPdoTypeSub = 2;
constexpr std::uint8_t kPdoInhibitSub = 3;
constexpr std::uint8_t kPdoEventTimerSub = 5;
constexpr std::uint32_t kPdoInvalid = 0x80000000u;
constexpr std::uint32_t kPdoNoRtr = 0x40000000u;
constexpr std::uint32_t kCobIdMask = 0x1FFFFFFFu;
constexpr std::uint32_t kTpdoCobBase = 0x180;
constexpr std::uint32_t kStatuswordMapping = 0x60410010;  // 0x6041:0, 16 bits
constexpr std::uint8_t kAsynchronous = 0xFF;
constexpr int kMaxMapping = 8;

// The master's statusword array 0x5041 and its first receive PDO.
constexpr std::uint16_t kStatuswordArrayIndex = 0x5041;
constexpr std::uint16_t kMasterRpdo = 0x1400;

constexpr std::uint32_t kSdoServerToClient = 0x580;
constexpr std::uint32_t kSdoClientToServer = 0x600;

// The SDO transfer's bound beyond its time-outs: a segmented transfer waits at most one time-out
// per frame; the margin covers the stack's own scheduling.
constexpr int kSdoBoundMarginMs = 1000;
constexpr std::uint32_t kSdoSegmentBytes = 7;
constexpr std::uint32_t kTimeUnitsPerMs = 10;
// A confirmed LSS service is asked at least this often, and again until kLssAnswerWindow has
// passed, before its silence is believed: the drive that answers it is known to be there, so only
// a loaded machine makes it miss the stack's short answer time-out. A late answer is taken only by
// an ask that waits when it comes, so the window outlasts an answer held back by the busy spells of
// a loaded machine (hundreds of milliseconds) with room for many asks after it; a drive that is
// truly gone costs it once.
constexpr int kLssAttempts = 5;
constexpr auto kLssAnswerWindow = std::chrono::milliseconds(2000);
// A selection asked again waits first a random pause up to this long, longer than the part of an
// idle machine's round in which the master sends rather than waits (see RunLssSequence).
constexpr std::int64_t kLssPauseMaxUs = 5000;

// --- state -----------------------------------------------------------------------------------

std::atomic<std::uint8_t> sdoNodeId{0};
std::atomic<std::uint8_t> stackStarted{kFlagClear};
std::atomic<std::uint8_t> masterReady{kFlagClear};
std::atomic<std::uint8_t> bootUpSeen{kFlagClear};
// Set by a bus-off report or a failed CAN driver of the running stack (see CanBusFailed).
std::atomic<std::uint8_t> busFailed{kFlagClear};
// The bus is off now (CanBusOff), and how often it went off since the start: a transfer that a
// bus-off overtook asked no drive.
std::atomic<bool> busOff{false};
std::atomic<std::uint32_t> busOffCount{0};
// The node whose boot-up a wait looks for (0: none).
std::atomic<std::uint8_t> bootUpNode{0};
// The statusword each node last sent; the stack writes entry n for 0x5041:n.
std::array<std::uint16_t, kMaxNodeId + 1> receivedStatusword{};

// The start-up record of the last start (the stack copies it).
CcmInitRecord startRecord{};

// Table memory handed to the stack, valid for the life of the process.
struct StackTables {
    std::array<CdrvFrame, 4 * kQueueSlots> frames{};
    std::array<CobEntry, 2 * kCobEntries> cobs{};
};

StackTables& Tables() {
    static StackTables* const tables = new StackTables;  // the stack may use it until the process ends
    return *tables;
}

// --- SDO transfer completion -----------------------------------------------------------------

// Clients whose transfer runs; the stack's completion callback clears the mark and wakes the
// waiting caller.
std::mutex completionMutex;
std::condition_variable completionWake;
std::array<bool, kinetra::link::kMasterSdoClients> transferRunning{};
// The bytes each client's last transfer moved, noted by the completion callback.
std::array<std::uint32_t, kinetra::link::kMasterSdoClients> transferred{};

int ClientSlot(std::uint16_t client) {
    const int slot = client - kCanSdoClientBase;
    return slot >= 0 && slot < kinetra::link::kMasterSdoClients ? slot : -1;
}

void TransferEnded(const SdocCompletion* completion) {
    const int slot = completion != nullptr ? ClientSlot(completion->client) : -1;
    if (slot < 0) {
        return;
    }
    {
        std::lock_guard lock(completionMutex);
        transferRunning[static_cast<std::size_t>(slot)] = false;
        // The client record still holds the count while the callback runs.
        transferred[static_cast<std::size_t>(slot)] = kinetra::link::MasterSdoClient(slot).done;
    }
    completionWake.notify_all();
}

// --- helpers ---------------------------------------------------------------------------------

std::uint16_t ClientOf(std::uint8_t nodeId) {
    return static_cast<std::uint16_t>(kCanSdoClientBase + nodeId);
}

// An SDO download of a little-endian value of `bytes` bytes to node n.
std::int32_t WriteValue(std::uint8_t nodeId, std::uint16_t index, std::uint8_t subindex, std::uint32_t value,
                        std::uint32_t bytes, std::uint32_t timeout = kCanSdoTimeout) {
    std::uint8_t data[4] = {};
    for (std::uint32_t i = 0; i < bytes && i < sizeof data; ++i) {
        data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return RunSdoTransfer(ClientOf(nodeId), SDO_DOWNLOAD, index, subindex, data, bytes, timeout);
}

// Waits until flag is set or ms have passed, looking every pollMs; true when set. A flag set
// exactly at the deadline counts.
bool WaitForFlag(const std::atomic<std::uint8_t>& flag, int ms, int pollMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (flag.load() == kFlagClear) {
        if (Clock::now() > deadline) {
            return flag.load() != kFlagClear;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// Sends an NMT command to target and waits for the boot-up of node awaited.
std::int32_t ResetAndAwaitBootUp(std::uint8_t target, std::uint8_t command, std::uint8_t awaited,
                                 std::int32_t refused) {
    bootUpSeen = kFlagClear;
    bootUpNode = awaited;
    if (CcmSendNmtCommand(target, command) != CCM_OK) {
        bootUpNode = 0;
        return refused;
    }
    const bool seen = WaitForFlag(bootUpSeen, kCanBootUpWaitMs, 1);
    bootUpNode = 0;
    return seen ? kCanOk : kCanNoBootUp;
}

// A register transfer's result from its SDO transfer's.
std::int32_t RegisterResult(std::int32_t transfer) {
    if (transfer == kSdoBusOff) {
        return kCanBusOff;
    }
    return transfer < 0 ? kCanFailed : kCanOk;
}

// The identity of a CanNodeMap record.
LssIdentity IdentityOf(const NodeInfo& info) {
    return {info.vendorId, info.productCode, info.revision, info.serialNumber};
}

// The connect after the NMT reset communication, which goes to resetTarget (the node's id before a
// node-id change, else the node itself).
std::int32_t ConnectNode(std::uint8_t n, std::int32_t heartbeat, std::uint8_t resetTarget) {
    if (n < kMinNodeId || n > kMaxNodeId) {
        return kCanFailed;
    }
    const std::uint8_t slave = n;
    if (const int result = CcmDefineSlaveTab(&slave, 1);
        result != CCM_OK && result != NMTM_ERR_SLAVE_PRESENT) {
        return kCanFailed;
    }
    const VarTabEntry variable{VAR_TAKE_SIZE | VAR_TAKE_DATA | VAR_TAKE_CALLBACK | VAR_TAKE_ARGUMENT,
                               kStatuswordArrayIndex,
                               n,
                               sizeof(std::uint16_t),
                               &receivedStatusword[n],
                               &CanStatuswordCallback,
                               n};
    if (CcmDefineVarTab(&variable, 1) != CCM_OK) {
        return kCanFailed;
    }
    PdoTabEntry pdo{};
    pdo.flags = PDO_TAB_COB_ID | PDO_TAB_TRANSMISSION_TYPE | PDO_TAB_INHIBIT_TIME | PDO_TAB_EVENT_TIMER |
                PDO_TAB_MAPPING | PDO_TAB_CALLBACK;
    pdo.communicationIndex = kMasterRpdo;
    pdo.cobId = kPdoNoRtr + kTpdoCobBase + n;
    pdo.transmissionType = kAsynchronous;
    pdo.mappingCount = 1;
    pdo.mapping[0] = (static_cast<std::uint32_t>(kStatuswordArrayIndex) << 16) |
                     (static_cast<std::uint32_t>(n) << 8) | 16u;
    if (CcmDefinePdoTab(&pdo, 1) != CCM_OK) {
        return kCanFailed;
    }
    if (const std::int32_t reset =
            ResetAndAwaitBootUp(resetTarget, NMT_CMD_RESET_COMMUNICATION, n, kCanFailed);
        reset != kCanOk) {
        return reset;
    }
    if (DefineSdoClient(n, ClientOf(n), kCanSdoTimeout) != kCanOk) {
        return kCanFailed;
    }
    if (heartbeat != 0) {
        if (CcmInitHbc() != CCM_OK) {
            return kCanConnectLater;
        }
        const HbcProducerEntry consumer{kCanConsumerHeartbeatMs, n, n};
        if (WriteValue(n, kProducerHeartbeatIndex, 0, kCanProducerHeartbeatMs, 2) != kCanOk ||
            CcmHbcDefineProducerTab(&consumer, 1) != CCM_OK) {
            return kCanConnectLater;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kCanHeartbeatSettleMs));
    }
    for (std::uint16_t tpdo = kTpdoFirst + 1; tpdo <= kTpdoFirst + 3; ++tpdo) {
        if (DisableTpdo(n, tpdo) != kCanOk) {
            return kCanConnectLater;
        }
    }
    const std::uint32_t mapping = kStatuswordMapping;
    if (ConfigureTpdo(n, kTpdoFirst, kTpdoCobBase + n, kAsynchronous, &mapping, 1, 0, 0) != kCanOk) {
        return kCanConnectLater;
    }
    CcmSendNmtCommand(0, NMT_CMD_START);
    std::this_thread::sleep_for(std::chrono::milliseconds(kCanStartedSettleMs));
    if (NodeInfo* record = CanNodeMap.FindNode(n)) {
        record->connected = kConnectedMark;
    }
    sdoNodeId = n;
    return kCanOk;
}

// An LSS sequence: all slaves waiting, the one selected (selected() judges the answer), the
// service (0 is success), all waiting again (0 is success).
// The stack waits only its short LSS answer time-out; an answer that comes later is lost, so a
// confirmed service without answer is asked again (the services are idempotent), at most
// kLssAttempts times and for kLssAnswerWindow.
template <class Step>
int Asked(Step step) {
    return AskUntil(
        step, [](int result) { return result != LSS_ERR_NO_ANSWER; }, kLssAttempts, kLssAnswerWindow);
}

// A selection asked again waits first a random pause (up to kLssPauseMaxUs). The master takes a
// selection answer only while it waits for one, not while it sends the switches and the selection's
// four frames (a third of a round on an idle machine); a slave that answers a fixed time late
// answers at the same point of every round when the rounds keep one length, so when that point falls
// outside the wait, no answer of the whole window is taken.
template <class Selected, class Service>
std::int32_t RunLssSequence(const LssIdentity& identity, Selected selected, Service service) {
    const auto start = std::chrono::steady_clock::now();
    std::minstd_rand pauses(static_cast<std::uint32_t>(start.time_since_epoch().count()));
    for (int attempt = 1;; ++attempt) {
        const int waiting = CcmLssmSwitchMode(LSS_MODE_WAITING, nullptr);
        if (waiting != CCM_OK && waiting != LSS_ERR_WRONG_MODE) {
            return kLssFailed;
        }
        const int selection = CcmLssmSwitchMode(LSS_MODE_SELECTIVE, &identity);
        if (selection == LSS_ERR_NO_ANSWER && AskAgain(attempt, kLssAttempts, start, kLssAnswerWindow)) {
            // A slave whose answer came late is selected already and would not answer a second
            // selection, while the master, which took no answer, is still waiting and would send
            // no switch to waiting: through configuration mode, all slaves go back to waiting.
            CcmLssmSwitchMode(LSS_MODE_CONFIGURATION, nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<std::int64_t>(0, kLssPauseMaxUs)(pauses)));
            continue;
        }
        if (!selected(selection) || Asked(service) != CCM_OK) {
            CcmLssmSwitchMode(LSS_MODE_WAITING, nullptr);
            return kLssFailed;
        }
        return CcmLssmSwitchMode(LSS_MODE_WAITING, nullptr) == CCM_OK ? kCanOk : kLssFailed;
    }
}

bool OnlyOk(int result) {
    return result == CCM_OK;
}

// Whether a node answers an SDO read of its device type at nodeId, with the value or an abort. Only
// silence says no, and only silence for longer than any answer of a drive that is there can take:
// the probe is asked twice, each ask waiting kNodeProbeTimeout (not the client's short time-out), so
// a drive whose answer a loaded machine delays past one ask answers the next (taking silence for a
// free id would put a second drive onto it). True too when the probe cannot be asked (its client
// cannot be set up), so that nothing is moved onto an id that may be taken.
bool NodeAnswers(std::uint8_t nodeId) {
    constexpr int kAsks = 2;
    constexpr std::uint32_t kNodeProbeTimeout = 500 * kTimeUnitsPerMs;
    if (DefineSdoClient(nodeId, ClientOf(nodeId), kCanSdoTimeout) != kCanOk) {
        return true;
    }
    for (int ask = 0; ask < kAsks; ++ask) {
        std::uint32_t deviceType = 0;
        if (RunSdoTransfer(ClientOf(nodeId), SDO_UPLOAD, kDeviceTypeIndex, kDeviceTypeSubindex, &deviceType,
                           sizeof deviceType, kNodeProbeTimeout) != kSdoAbortedByMaster) {
            return true;
        }
    }
    return false;
}

// The identity of the connected node's record; false when it has none.
bool ConnectedIdentity(LssIdentity& identity) {
    const NodeInfo* record = CanNodeMap.FindNode(sdoNodeId.load());
    if (record == nullptr) {
        return false;
    }
    identity = IdentityOf(*record);
    return true;
}

std::int32_t StackVersion() {
    return CopGetStackVersion();
}

const CanTransport kCanTransport = {
    .getStackVersion = StackVersion,
    .open = CanOpen,
    .close = CanClose,
    .connectNode = CanConnectNode,
    .disconnectNode = CanDisconnectNode,
    .readRegister = CanReadRegister,
    .writeRegister = CanWriteRegister,
    .sdoScan = CanSdoScan,
    .lssScan = CanLssScan,
    .changeNodeId = CanChangeNodeId,
    .changeBitRate = CanChangeBitRate,
    .lssStore = CanLssStore,
    .storeParameters = CanStoreParameters,
    .restoreDefaults = CanRestoreDefaults,
    .resetNode = CanResetNode,
};

}  // namespace

bool InstallCanTransport() {
    return LinkInstallCanTransport(&kCanTransport);
}

std::uint8_t CanSdoNodeId() {
    return sdoNodeId.load();
}

void CanSelectNode(std::uint8_t nodeId) {
    sdoNodeId = nodeId;
}

bool CanBusFailed() {
    return busFailed.load() != kFlagClear;
}

bool CanBusOff() {
    return busOff.load();
}

const CcmInitRecord& CanLastStartRecord() {
    return startRecord;
}

bool AskAgain(int asked, int asks, std::chrono::steady_clock::time_point start,
              std::chrono::milliseconds window) {
    return asked < asks || std::chrono::steady_clock::now() - start < window;
}

// --- stack -----------------------------------------------------------------------------------

int ConfigureStackModules(CcmModuleParams* params) {
    if (params == nullptr) {
        return 0;
    }
    *params = CcmModuleParams{};
    StackTables& t = Tables();
    CdrvFrame* frames = t.frames.data();
    params->driver.queueA = frames;
    params->driver.queueASlots = kQueueSlots;
    params->driver.ring1 = frames + kQueueSlots;
    params->driver.ring1Slots = kQueueSlots;
    params->driver.queueB = frames + 2 * kQueueSlots;
    params->driver.queueBSlots = kQueueSlots;
    params->driver.ring2 = frames + 3 * kQueueSlots;
    params->driver.ring2Slots = kQueueSlots;
    params->cob.receive = t.cobs.data();
    params->cob.receiveCount = kCobEntries;
    params->cob.transmit = t.cobs.data() + kCobEntries;
    params->cob.transmitCount = kCobEntries;
    // The dictionary's own module tables (SDO server, error history, heartbeat and emergency
    // consumers, NMT slaves): the records its objects show are the ones the stack works in.
    kinetra::link::ConfigureMasterDictionary(params);
    return 0;
}

void CanNmtCallback(int event) {
    if (event == NMT_EVENT_INIT) {
        masterReady = kFlagClear;
        CcmInitNmtm();
    } else if (event == NMT_EVENT_PRE_OPERATIONAL) {
        masterReady = kFlagSet;
    }
}

int CanEventCallback(int source, int event, std::uintptr_t info, int /*a*/, int /*b*/) {
    if (source == CCM_SOURCE_STARTED) {
        stackStarted = kFlagSet;
    } else if (source == CCM_SOURCE_NMTM && event == static_cast<int>(NMTM_EVENT_BOOTUP)) {
        if (info == bootUpNode.load()) {
            bootUpSeen = kFlagSet;
        }
    } else if (source == CCM_SOURCE_CAN) {
        // The stack reports a bus-off once each time the controller goes off, and its recovery
        // once (bus-off left and a frame received since); a failed driver refuses every frame from
        // then on.
        const std::uint16_t status = event == CCM_EVENT_CAN_STATUS && info != 0
                                         ? *reinterpret_cast<const std::uint16_t*>(info)
                                         : std::uint16_t{0};
        constexpr std::uint16_t kRecovered = CAN_STATUS_BUS_OFF_LEFT | CAN_STATUS_FIRST_FRAME;
        if ((status & CAN_STATUS_BUS_OFF) != 0 || event == CCM_EVENT_DRIVER_FAILED) {
            busFailed = kFlagSet;
        }
        if ((status & CAN_STATUS_BUS_OFF) != 0) {
            if (!busOff.exchange(true)) {
                ++busOffCount;
                LinkPostToNotifyWindow(WM_LINK_BUSSTATE, static_cast<WParam>(kTransportCan), kLinkBusOff);
            }
        } else if ((status & kRecovered) == kRecovered && busOff.exchange(false)) {
            LinkPostToNotifyWindow(WM_LINK_BUSSTATE, static_cast<WParam>(kTransportCan), kLinkBusBack);
        }
    } else if (source == kSourceHeartbeat && event == kEventHeartbeatLost) {
        LinkPostToNotifyWindow(WM_LINK_CONNECTION, static_cast<WParam>(kTransportCan),
                               static_cast<LParam>(CurrentNodeId.load()));
    }
    return 0;
}

int CanStatuswordCallback(std::uint32_t nodeId) {
    if (nodeId < kMinNodeId || nodeId > kMaxNodeId || CurrentTransport.load() != kTransportCan ||
        CurrentNodeId.load() != nodeId) {
        return 0;
    }
    const auto node = static_cast<std::uint8_t>(nodeId);
    LinkPostToNotifyWindow(WM_LINK_STATUSWORD, static_cast<WParam>(kTransportCan),
                           LinkStatuswordParam(receivedStatusword[node], node));
    return 0;
}

std::int32_t CanOpen(std::int32_t boardType, std::int32_t device, std::int32_t channel,
                     std::int32_t bitTimingIndex) {
    startRecord = CcmInitRecord{};
    startRecord.nodeId = kCanMasterNodeId;
    startRecord.bitTimingIndex = static_cast<std::uint32_t>(bitTimingIndex);
    startRecord.btrTable = kCanBtrTable;
    startRecord.btrValue = kStartBtrValue;
    startRecord.driverParam35 = kStartDriverParam;
    startRecord.boardType = static_cast<std::uint32_t>(boardType);
    startRecord.priority = kNormalPriority;
    startRecord.device = static_cast<std::uint8_t>(device);
    startRecord.channel = static_cast<std::uint8_t>(channel);
    startRecord.nmtEvent = &CanNmtCallback;
    startRecord.moduleConfig = &ConfigureStackModules;
    startRecord.nmtMaster = 1;
    startRecord.appEvent = &CanEventCallback;
    // The waits below must see this start, not the flags of the one before.
    stackStarted = kFlagClear;
    masterReady = kFlagClear;
    busFailed = kFlagClear;
    busOff = false;
    if (CcmInitCANopen(&startRecord, 1) != CCM_OK) {
        return kCanFailed;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCanStartWaitBoundMs);
    const auto left = [&deadline] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    if (!WaitForFlag(stackStarted, left(), kCanStartWaitPollMs) ||
        !WaitForFlag(masterReady, left(), kCanStartWaitPollMs)) {
        CcmShutDownCANopen();
        return kCanFailed;
    }
    return kCanOk;
}

std::int32_t CanClose() {
    return CcmShutDownCANopen() == CCM_OK ? kCanOk : kCanFailed;
}

// --- node ------------------------------------------------------------------------------------

std::int32_t CanConnectNode(std::uint8_t nodeId, std::int32_t heartbeat) {
    return ConnectNode(nodeId, heartbeat, nodeId);
}

std::int32_t CanDisconnectNode() {
    std::int32_t result = kCanOk;
    const std::uint8_t node = sdoNodeId.load();
    if (WriteValue(node, kProducerHeartbeatIndex, 0, 0, 2) != kCanOk) {
        result = kCanHeartbeatOffFailed;
    }
    if (NodeInfo* record = CanNodeMap.FindNode(CurrentNodeId.load())) {
        record->connected = 0;
    }
    CcmRemoveSlave(&node);
    return result;
}

namespace {

// One SDO transfer, waited for to its end (RunSdoTransfer); `moved` (may be null) receives the
// bytes it moved, which the completion callback noted.
std::int32_t CountedTransfer(std::uint16_t client, std::uint32_t direction, std::uint16_t index,
                             std::uint8_t subindex, void* buffer, std::uint32_t length, std::uint32_t timeout,
                             std::uint32_t* moved) {
    const int slot = ClientSlot(client);
    if (slot < 0) {
        return kCanFailed;
    }
    {
        std::lock_guard lock(completionMutex);
        transferRunning[static_cast<std::size_t>(slot)] = true;
        transferred[static_cast<std::size_t>(slot)] = 0;
    }
    const SdoTransfer transfer{client, index, subindex, buffer, length, timeout, direction, &TransferEnded};
    const std::uint32_t busOffsBefore = busOffCount.load();
    if (CcmSdocStartTransfer(&transfer) != CCM_OK) {
        std::lock_guard lock(completionMutex);
        transferRunning[static_cast<std::size_t>(slot)] = false;
        return kCanFailed;
    }
    // Each frame of the transfer waits at most the time-out (the client's own when 0), and so does
    // the probe the stack's client sends first when an answer about the object is still owed.
    const std::uint32_t frameMs = (timeout != 0 ? timeout : kCanSdoTimeout * 50) / kTimeUnitsPerMs;
    const std::uint32_t frames = 3 + length / kSdoSegmentBytes;
    const auto bound =
        std::chrono::milliseconds(static_cast<std::int64_t>(frameMs) * frames + kSdoBoundMarginMs);
    bool ended = false;
    {
        std::unique_lock lock(completionMutex);
        ended = completionWake.wait_for(lock, bound,
                                        [slot] { return !transferRunning[static_cast<std::size_t>(slot)]; });
        transferRunning[static_cast<std::size_t>(slot)] = false;
        if (moved != nullptr) {
            *moved = transferred[static_cast<std::size_t>(slot)];
        }
    }
    std::uint32_t state = SDO_BUSY;
    std::uint32_t abortCode = 0;
    if (CcmSdocGetState(client, &state, &abortCode) != CCM_OK) {
        CcmSdocAbort(client, SDO_ABORT_GENERAL);
        return kSdoStateFailed;
    }
    if (!ended || state == SDO_BUSY) {
        CcmSdocAbort(client, SDO_ABORT_TIMEOUT);
        CcmSdocGetState(client, &state, &abortCode);  // takes the abort's report
        return kSdoOtherState;
    }
    if (state == SDO_DONE) {
        return kCanOk;
    }
    CcmSdocAbort(client, SDO_ABORT_GENERAL);  // nothing to end unless the client still runs
    switch (state) {
        case SDO_ABORTED_BY_CLIENT:
            // Not the drive's silence when its request never reached the bus.
            if (abortCode == SDO_ABORT_SEND || busOff.load() || busOffCount.load() != busOffsBefore) {
                return kSdoBusOff;
            }
            return kSdoAbortedByMaster;
        case SDO_ABORTED_BY_SERVER:
            return kSdoAbortedByDrive;
        default:
            return kSdoOtherState;
    }
}

// An upload of a value `width` bytes wide. Only a whole value counts: an answer of fewer bytes (a
// drive that sent a shorter value than the register holds) fails the read. The caller's buffer is
// written only on success, so a failed read leaves it as it was.
std::int32_t ReadWhole(std::uint16_t client, std::uint16_t index, std::uint8_t subindex, void* buffer,
                       std::uint32_t width, std::uint32_t timeout) {
    constexpr std::uint32_t kSmall = 8;
    std::array<std::uint8_t, kSmall> small{};
    std::vector<std::uint8_t> large;
    std::uint8_t* value = small.data();
    if (width > kSmall) {
        large.resize(width);
        value = large.data();
    }
    std::uint32_t moved = 0;
    if (const std::int32_t result =
            CountedTransfer(client, SDO_UPLOAD, index, subindex, value, width, timeout, &moved);
        result != kCanOk) {
        return result;
    }
    if (moved != width) {
        return kSdoShortValue;
    }
    std::memcpy(buffer, value, width);
    return kCanOk;
}

}  // namespace

std::int32_t CanReadRegister(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
                             std::uint32_t timeout) {
    if (buffer == nullptr || size < 1) {
        return kCanFailed;
    }
    return RegisterResult(ReadWhole(ClientOf(sdoNodeId.load()), index, subindex, buffer,
                                    static_cast<std::uint32_t>(size), timeout));
}

std::int32_t CanReadText(std::uint16_t index, std::uint8_t subindex, char* buffer, std::int32_t size,
                         std::uint32_t timeout) {
    if (buffer == nullptr || size < 1) {
        return kCanFailed;
    }
    return RegisterResult(RunSdoTransfer(ClientOf(sdoNodeId.load()), SDO_UPLOAD, index, subindex, buffer,
                                         static_cast<std::uint32_t>(size), timeout));
}

std::int32_t CanWriteRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                              std::int32_t size, std::uint32_t timeout) {
    if (buffer == nullptr || size < 1) {
        return kCanFailed;
    }
    // The stack reads a download's buffer only.
    return RegisterResult(RunSdoTransfer(ClientOf(sdoNodeId.load()), SDO_DOWNLOAD, index, subindex,
                                         const_cast<void*>(buffer), static_cast<std::uint32_t>(size),
                                         timeout));
}

std::int32_t DefineSdoClient(std::uint8_t nodeId, std::uint16_t clientIndex, std::uint32_t timeout) {
    const SdocClientEntry entry{
        SDOC_SET_RECEIVE_ID | SDOC_SET_TRANSMIT_ID | SDOC_SET_NODE_ID | SDOC_SET_TIMEOUT,
        timeout,
        clientIndex,
        kSdoServerToClient + nodeId,
        kSdoClientToServer + nodeId,
        nodeId};
    return CcmSdocDefineClientTab(&entry, 1) == CCM_OK ? kCanOk : kCanFailed;
}

std::int32_t RunSdoTransfer(std::uint16_t client, std::uint32_t direction, std::uint16_t index,
                            std::uint8_t subindex, void* buffer, std::uint32_t length,
                            std::uint32_t timeout) {
    return CountedTransfer(client, direction, index, subindex, buffer, length, timeout, nullptr);
}

std::int32_t ConfigureTpdo(std::uint8_t nodeId, std::uint16_t communicationIndex, std::uint32_t cobId,
                           std::uint8_t transmissionType, const std::uint32_t* mapping, int count,
                           std::uint16_t inhibitTime, std::uint16_t eventTimer) {
    if (count > kMaxMapping || count < 0 || (count > 0 && mapping == nullptr)) {
        return kTpdoTooManyEntries;
    }
    const auto c = communicationIndex;
    const auto m = static_cast<std::uint16_t>(communicationIndex + kTpdoMappingOffset);
    struct Write {
        std::uint16_t index;
        std::uint8_t subindex;
        std::uint32_t value;
        std::uint32_t bytes;
    };
    std::array<Write, 7 + kMaxMapping> writes{};
    int n = 0;
    writes[n++] = {c, kPdoCobIdSub, (cobId & kCobIdMask) | kPdoInvalid, 4};
    writes[n++] = {c, kPdoTypeSub, transmissionType, 1};
    writes[n++] = {c, kPdoInhibitSub, inhibitTime, 2};
    writes[n++] = {c, kPdoEventTimerSub, eventTimer, 2};
    writes[n++] = {m, 0, 0, 1};
    for (int i = 0; i < count; ++i) {
        writes[n++] = {m, static_cast<std::uint8_t>(i + 1), mapping[i], 4};
    }
    writes[n++] = {m, 0, static_cast<std::uint32_t>(count), 1};
    writes[n++] = {c, kPdoCobIdSub, cobId & ~kPdoInvalid, 4};
    for (int i = 0; i < n; ++i) {
        const Write& w = writes[static_cast<std::size_t>(i)];
        if (WriteValue(nodeId, w.index, w.subindex, w.value, w.bytes) != kCanOk) {
            return kCanFailed;
        }
    }
    return kCanOk;
}

std::int32_t DisableTpdo(std::uint8_t nodeId, std::uint16_t communicationIndex) {
    std::uint8_t data[4] = {};
    if (ReadWhole(ClientOf(nodeId), communicationIndex, kPdoCobIdSub, data, sizeof data, kCanSdoTimeout) !=
        kCanOk) {
        return kCanFailed;
    }
    data[3] |= 0x80;  // bit 31: not valid
    return RunSdoTransfer(ClientOf(nodeId), SDO_DOWNLOAD, communicationIndex, kPdoCobIdSub, data, sizeof data,
                          kCanSdoTimeout) == kCanOk
               ? kCanOk
               : kCanFailed;
}

// --- node commands ---------------------------------------------------------------------------

std::int32_t CanStoreParameters() {
    return WriteValue(sdoNodeId.load(), kStoreIndex, kStoreAllSub, kCanSaveSignature, 4, kCanStoreTimeout);
}

std::int32_t CanRestoreDefaults() {
    return WriteValue(sdoNodeId.load(), kRestoreIndex, kStoreAllSub, kCanLoadSignature, 4, kCanStoreTimeout);
}

std::int32_t CanResetNode() {
    const std::uint8_t node = sdoNodeId.load();
    return ResetAndAwaitBootUp(node, NMT_CMD_RESET_NODE, node, kCanFailed);
}

std::int32_t CanChangeNodeId(std::uint8_t newNodeId) {
    const std::uint8_t oldNodeId = sdoNodeId.load();
    if (newNodeId == oldNodeId) {
        return kCanOk;
    }
    LssIdentity identity{};
    if (newNodeId < kMinNodeId || newNodeId > kMaxNodeId || !ConnectedIdentity(identity)) {
        return kCanFailed;
    }
    // Two drives at one id would both take its SDO and PDO traffic: an id some node answers at
    // (listed by the last scan or not) is refused before the drive is told.
    if (NodeAnswers(newNodeId)) {
        return kCanFailed;
    }
    if (LssConfigureNodeId(identity, newNodeId) < 0) {
        return kCanFailed;
    }
    CcmRemoveSlave(&oldNodeId);
    // The record moves whole (the same drive keeps its identity and device type) and keeps its
    // address, so the connected drive's record follows it.
    CanNodeMap.MoveNode(oldNodeId, newNodeId);
    CanNodeMap.FindOrAddNode(newNodeId).connected = kConnectedMark;
    // The drive takes its new id at the reset communication, which it hears on the old one.
    return ConnectNode(newNodeId, 0, oldNodeId) < 0 ? kCanReconnectFailed : kCanOk;
}

std::int32_t CanChangeBitRate(std::int32_t bitTimingIndex) {
    LssIdentity identity{};
    if (!ConnectedIdentity(identity) || bitTimingIndex < 0 ||
        bitTimingIndex >= static_cast<std::int32_t>(CDRV_BTR_TABLE_SIZE)) {
        return kLssFailed;
    }
    const LssBitTiming timing{0, static_cast<std::uint8_t>(bitTimingIndex)};
    return RunLssSequence(
        identity,
        [](int result) {
            return result != LSS_ERR_BAD_MODE && result != LSS_ERR_WRONG_MODE && result != LSS_ERR_PENDING &&
                   result != LSS_ERR_NO_ANSWER;
        },
        [&timing] { return CcmLssmConfigureBitTiming(&timing); });
}

std::int32_t CanLssStore() {
    LssIdentity identity{};
    if (!ConnectedIdentity(identity)) {
        return kCanFailed;
    }
    return LssStoreConfiguration(identity) < 0 ? kCanFailed : kCanOk;
}

std::int32_t LssConfigureNodeId(const LssIdentity& identity, std::uint8_t newNodeId) {
    return RunLssSequence(identity, OnlyOk, [newNodeId] { return CcmLssmConfigureNodeId(newNodeId); });
}

std::int32_t LssStoreConfiguration(const LssIdentity& identity) {
    return RunLssSequence(identity, OnlyOk, [] { return CcmLssmStore(); });
}

std::int32_t LssInquireNodeId(const LssIdentity* identity, std::uint8_t* nodeId) {
    if (identity == nullptr || nodeId == nullptr) {
        return kCanFailed;
    }
    return RunLssSequence(
        *identity, [](int result) { return result == CCM_OK || result == LSS_ERR_NO_ANSWER; },
        [nodeId] {
            LssIdentity inquired{};
            return CcmLssmInquireIdentity(LSS_FLAG_NODE_ID, &inquired, nodeId);
        });
}
