// The CANopen master stack as the bus may treat it: frames of any identifier (11 bit, and 29-bit
// ones of other protocols on the bus), length 0..8 and content arrive, handled at once on the
// calling thread as the bridge's receive thread hands them on, while the stack runs its SDO client
// (expedited and segmented transfers in both directions to several nodes), its SDO server, LSS
// master services waiting for answers, NMT commands and guarding, heartbeat and emergency
// consumers and PDOs mapped to the master's dictionary; the stack clock moves only when the input
// says, and the modules' steps run then on the calling thread too. A fresh stack per input over a
// scripted bridge; every frame it writes must be a valid frame, every SDO transfer must end with a
// sound result, and the stack must shut down cleanly.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Ccm.h"
#include "Cdrv.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "kinetra/link/MasterDictionary.h"
#include "kinetra/nodestack/nodestack.h"

namespace {

using kinetra::fuzz::Input;
using namespace kinetra::nodestack;

constexpr std::uint8_t kMaster = 127;
constexpr std::uint8_t kNodes = 4;  // SDO clients, slaves and consumers for nodes 1..4
constexpr std::uint32_t kBoardType = 18;
constexpr std::uint16_t kBtrTable[CDRV_BTR_TABLE_SIZE] = {0x1400, 0x1600, 0x3A00, 0x3A01, 0x3A03,
                                                          0x1C04, 0x1C09, 0x1C18, 0x1C31};
constexpr std::uint32_t kSdoBufferLimit = 300;

// --- the bridge: frames the input delivers, checks on what the stack writes -------------------

std::mutex bridgeLock;
std::deque<CdrvMessage> incoming;
CdrvDriverEventFn driverEvent = nullptr;
constexpr int kBridgeHandle = 3;

int BridgeVersion() {
    return 1;
}
int BridgeInitialize(int* handle, CdrvInitRecord* record) {
    std::lock_guard lock(bridgeLock);
    driverEvent = record->driverEvent;
    *handle = kBridgeHandle;
    return 0;
}
int BridgeShutDown(int) {
    std::lock_guard lock(bridgeLock);
    driverEvent = nullptr;
    incoming.clear();
    return 0;
}
int BridgeReinit(int) {
    return 0;
}
int BridgeWrite(int, const CdrvMessage* message) {
    FUZZ_CHECK(message->length <= 8);
    FUZZ_CHECK((message->flags & CDRV_MESSAGE_EXTENDED) != 0 ? message->identifier <= 0x1FFFFFFF
                                                             : message->identifier <= 0x7FF);
    return 0;
}
int BridgeRead(int, CdrvMessage* message) {
    std::lock_guard lock(bridgeLock);
    if (incoming.empty()) {
        return 0x20;  // no frame
    }
    *message = incoming.front();
    incoming.pop_front();
    return 0;
}
int BridgeStatus(int) {
    return 0;
}
const CdrvBridge kBridge{&BridgeVersion, &BridgeInitialize, &BridgeShutDown, &BridgeReinit,
                         &BridgeWrite,   &BridgeRead,       &BridgeStatus};

void RaiseDriverEvent(int event) {
    CdrvDriverEventFn callback = nullptr;
    {
        std::lock_guard lock(bridgeLock);
        callback = driverEvent;
    }
    if (callback != nullptr) {
        callback(kBridgeHandle, event, 0, 0);
    }
}

// --- the stack's clock, tables and callbacks ---------------------------------------------------

std::atomic<std::uint32_t> stackNow{1000};
std::uint32_t StackClock() {
    return stackNow.load();
}

struct Tables {
    std::array<CdrvFrame, 40> frames{};
    std::array<CobEntry, 260> cobs{};
    std::array<std::uint8_t*, 4> errorHistory{};
    std::array<SdosServer, 1> servers{};
    std::array<NmtmSlave, kNodes> slaves{};
    std::array<HbcRecord, kNodes> consumers{};
    std::array<EmccRecord, kNodes> producers{};
};
Tables& StackTables() {
    static Tables* const tables = new Tables;  // the stack may use it until the process ends
    return *tables;
}

int ModuleConfig(CcmModuleParams* params) {
    *params = CcmModuleParams{};
    Tables& t = StackTables();
    params->driver.queueA = t.frames.data();
    params->driver.queueASlots = 10;
    params->driver.ring1 = t.frames.data() + 10;
    params->driver.ring1Slots = 10;
    params->driver.queueB = t.frames.data() + 20;
    params->driver.queueBSlots = 10;
    params->driver.ring2 = t.frames.data() + 30;
    params->driver.ring2Slots = 10;
    params->cob.receive = t.cobs.data();
    params->cob.receiveCount = 130;
    params->cob.transmit = t.cobs.data() + 130;
    params->cob.transmitCount = 130;
    kinetra::link::ConfigureMasterDictionary(params);
    params->lssTimeout = 500;
    params->emcpErrorHistory = t.errorHistory.data();
    params->emcpErrorHistoryDepth = static_cast<std::uint8_t>(t.errorHistory.size());
    params->sdosTable = t.servers.data();
    params->sdosCount = static_cast<std::uint8_t>(t.servers.size());
    params->nmtmSlaveTable = t.slaves.data();
    params->nmtmSlaveCount = kNodes;
    params->hbcTable = t.consumers.data();
    params->hbcCount = kNodes;
    params->emccTable = t.producers.data();
    params->emccCount = kNodes;
    return 0;
}

void NmtEvent(int event) {
    if (event == NMT_EVENT_INIT) {
        CcmInitNmtm();
    }
}

std::atomic<int> starts{0};
int AppEvent(int source, int, std::uintptr_t, int, int) {
    if (source == CCM_SOURCE_STARTED) {
        starts.fetch_add(1);
    }
    return 0;
}

std::array<std::uint16_t, kNodes + 1> statuswords{};
int StatuswordSeen(std::uint32_t node) {
    FUZZ_CHECK(node >= 1 && node <= kNodes);
    return 0;
}

// --- SDO transfers ------------------------------------------------------------------------------

// Each transfer's buffer has exactly its length, so that the sanitizer sees any byte beyond; the
// buffers live until the stack has shut down.
std::vector<std::unique_ptr<std::uint8_t[]>> sdoBuffers;

void TransferEnded(const SdocCompletion* completion) {
    FUZZ_CHECK(completion != nullptr);
    FUZZ_CHECK(completion->state == SDO_DONE || completion->state == SDO_ABORTED_BY_CLIENT ||
               completion->state == SDO_ABORTED_BY_SERVER);
    FUZZ_CHECK(completion->state != SDO_DONE || completion->abortCode == 0);
}

// --- the input ----------------------------------------------------------------------------------

std::uint8_t NodeOf(std::uint8_t byte) {
    return static_cast<std::uint8_t>(1 + byte % kNodes);
}

// Identifiers the master listens on or talks to, so that short inputs reach every service.
std::uint32_t ServiceId(std::uint8_t byte) {
    constexpr std::uint32_t kBases[] = {0x000, 0x080, 0x080, 0x180, 0x200, 0x280,
                                        0x580, 0x600, 0x700, 0x7E4, 0x7E5, 0x100};
    const std::uint32_t base = kBases[(byte >> 3) % std::size(kBases)];
    if (base == 0x000 || base == 0x7E4 || base == 0x7E5 || base == 0x100) {
        return base;
    }
    if (base == 0x600 && (byte & 0x04) != 0) {
        return 0x600 + kMaster;  // the master's own SDO server
    }
    return base + NodeOf(byte);
}

CdrvMessage ReadFrame(Input& in) {
    const std::uint8_t head = in.Byte();
    CdrvMessage message{};
    message.identifier =
        (head & 0x80) != 0 ? ServiceId(head) : ((static_cast<std::uint32_t>(head & 0x07) << 8) | in.Byte());
    const std::uint8_t shape = in.Byte();
    message.flags = (shape & 0x80) != 0 ? CDRV_MESSAGE_REMOTE : 0;
    if ((shape & 0x20) != 0) {
        // A 29-bit frame, as the drives' register protocol puts on the same bus.
        message.flags |= CDRV_MESSAGE_EXTENDED;
        message.identifier = in.Word() & 0x1FFFFFFF;
    }
    message.length = (shape & 0x40) != 0 ? static_cast<std::uint8_t>((shape & 0x0F) % 9) : 8;
    if ((message.flags & CDRV_MESSAGE_REMOTE) == 0) {
        for (std::uint8_t i = 0; i < message.length; ++i) {
            message.data[i] = in.Byte();
        }
    }
    return message;
}

void Deliver(Input& in, int count) {
    {
        std::lock_guard lock(bridgeLock);
        for (int i = 0; i < count; ++i) {
            incoming.push_back(ReadFrame(in));
        }
    }
    RaiseDriverEvent(CDRV_EVENT_RECEIVED);
}

// Time passes on the stack clock and every module takes its step on this thread.
void Advance(std::uint32_t units) {
    stackNow.fetch_add(units);
    auto lock = CcmLockWhileRunning();
    if (!lock.owns_lock()) {
        return;
    }
    const CcmModules& m = CcmActiveModules();
    for (const CcmModule* module :
         {&m.lssm, &m.nmt, &m.nmtm, &m.hbc, &m.hbp, &m.emcp, &m.emcc, &m.sdos, &m.sdoc, &m.pdo}) {
        if (module->Process != nullptr) {
            std::uint32_t next = kCcmNotDue;
            module->Process(&next);
        }
    }
}

void StartTransfer(Input& in) {
    const std::uint8_t how = in.Byte();
    const std::uint8_t node = NodeOf(how);
    SdoTransfer transfer{};
    transfer.client = static_cast<std::uint16_t>(0x1280 + node);
    transfer.index = (how & 0x10) != 0 ? in.Half() : 0x2000;
    transfer.subindex = in.Byte();
    transfer.direction = (how & 0x20) != 0 ? SDO_UPLOAD : SDO_DOWNLOAD;
    transfer.length = in.Half() % kSdoBufferLimit;
    sdoBuffers.push_back(std::make_unique<std::uint8_t[]>(transfer.length));
    transfer.buffer = sdoBuffers.back().get();
    transfer.timeout = (how & 0x40) != 0 ? in.Byte() * 10U : 0;
    transfer.callback = (how & 0x80) != 0 ? &TransferEnded : nullptr;
    if (transfer.direction == SDO_DOWNLOAD) {
        for (std::uint32_t i = 0; i < transfer.length && i < 16; ++i) {
            sdoBuffers.back()[i] = in.Byte();
        }
    }
    CcmSdocStartTransfer(&transfer);
}

void CheckTransfers() {
    for (std::uint8_t node = 1; node <= kNodes; ++node) {
        std::uint32_t state = 0;
        std::uint32_t abortCode = 0;
        if (CcmSdocGetState(static_cast<std::uint16_t>(0x1280 + node), &state, &abortCode) == CCM_OK) {
            FUZZ_CHECK(state <= SDO_DONE);
        }
    }
}

void LssService(Input& in) {
    const std::uint8_t what = in.Byte();
    switch (what % 9) {
        case 0:
            LssmSwitchModeGlobal(static_cast<std::uint8_t>((what >> 4) & 1));
            break;
        case 1: {
            const LssIdentity identity{in.Word(), in.Word(), in.Word(), in.Word()};
            LssmSwitchModeSelective(&identity);
            break;
        }
        case 2:
            LssmConfigureNodeId(in.Byte());
            break;
        case 3: {
            const LssBitTiming timing{in.Byte(), in.Byte()};
            LssmConfigureBitTiming(&timing);
            break;
        }
        case 4:
            LssmStoreConfiguration();
            break;
        case 5:
            LssmInquireIdentity(in.Byte() % 6);
            break;
        case 6: {
            const LssIdentifyRange range{in.Word(), in.Word(), in.Word(), in.Word(), in.Word(), in.Word()};
            LssmIdentifyRemoteSlave(&range);
            break;
        }
        case 7:
            LssmIdentifyNonCfgSlave();
            break;
        default:
            LssmActivateBitTiming(static_cast<std::uint16_t>(in.Byte() % 4));
            break;
    }
}

// The master's objects a configuration touches.
constexpr std::uint16_t kObjects[] = {0x1005, 0x1006, 0x1007, 0x1010, 0x1011, 0x1014, 0x1016, 0x1017,
                                      0x1200, 0x1281, 0x1282, 0x1400, 0x1401, 0x1402, 0x1403, 0x1600,
                                      0x1601, 0x1602, 0x1603, 0x1800, 0x1801, 0x1802, 0x1803, 0x1A00,
                                      0x1A01, 0x1A02, 0x1A03, 0x5040, 0x5041, 0x607A};

// A PDO mapping entry: mostly one of the master's mappable objects, with any subindex and length.
std::uint32_t Mapping(Input& in) {
    const std::uint8_t pick = in.Byte();
    constexpr std::uint16_t kMappable[] = {0x5040, 0x5041, 0x607A};
    if (pick >= 3 * std::size(kMappable)) {
        return in.Word();
    }
    return (static_cast<std::uint32_t>(kMappable[pick % std::size(kMappable)]) << 16) |
           (static_cast<std::uint32_t>(in.Byte()) << 8) | in.Byte();
}

void Configure(Input& in) {
    const std::uint8_t what = in.Byte();
    const std::uint8_t node = NodeOf(what >> 4);
    switch (what % 8) {
        case 0:
            CcmSendNmtCommand(static_cast<std::uint8_t>(in.Byte() % 2 == 0 ? 0 : node), in.Byte());
            break;
        case 1: {
            const NmtmLgm lgm{static_cast<std::uint16_t>(in.Byte() * 10U),
                              static_cast<std::uint8_t>(in.Byte() % 4)};
            CcmConfigLgm(node, &lgm);
            break;
        }
        case 2: {
            // The node's heartbeat consumed as the application does it, or 0x1016 written directly.
            if ((what & 0x08) != 0) {
                const HbcProducerEntry consumer{static_cast<std::uint16_t>(in.Byte() * 4U), node, node};
                CcmHbcDefineProducerTab(&consumer, 1);
            } else {
                const std::uint32_t value = (static_cast<std::uint32_t>(node) << 16) | in.Byte();
                CcmWriteObject(0x1016, node, &value, sizeof value);
            }
            break;
        }
        case 3:
            CcmEmccDefineProducerTab(&node, 1);
            break;
        case 4: {
            // An RPDO or TPDO of the master mapped to the node's statusword.
            PdoTabEntry entry{};
            entry.flags = PDO_TAB_COB_ID | PDO_TAB_TRANSMISSION_TYPE | PDO_TAB_MAPPING | PDO_TAB_EVENT_TIMER |
                          PDO_TAB_INHIBIT_TIME;
            const std::uint8_t pdo = in.Byte();
            entry.communicationIndex =
                static_cast<std::uint16_t>(((pdo & 0x80) != 0 ? 0x1800 : 0x1400) + pdo % 4);
            entry.cobId = (pdo & 0x40) != 0 ? in.Word() : 0x180 + node;
            entry.transmissionType = in.Byte();
            entry.inhibitTime = in.Byte();
            entry.eventTimer = in.Byte();
            entry.mappingCount = static_cast<std::uint8_t>(in.Byte() % 9);
            for (std::uint8_t i = 0; i < entry.mappingCount; ++i) {
                entry.mapping[i] = (i == 0 && (pdo & 0x20) == 0) ? (0x50410010U | (node << 8)) : Mapping(in);
            }
            CcmDefinePdoTab(&entry, 1);
            break;
        }
        case 5:
            CcmSendPdo(static_cast<std::uint16_t>(0x1800 + in.Byte() % 4));
            break;
        case 6:
            CcmSdocAbort(static_cast<std::uint16_t>(0x1280 + node), in.Word());
            break;
        default: {
            // A local write as the application makes it, mostly to the communication objects.
            std::uint8_t value[8];
            const std::uint8_t pick = in.Byte();
            const std::uint16_t index = pick < std::size(kObjects) ? kObjects[pick] : in.Half();
            const std::uint8_t subindex = in.Byte();
            const std::uint32_t size = 1 + in.Byte() % 8;
            for (std::uint8_t& byte : value) {
                byte = in.Byte();
            }
            CcmWriteObject(index, subindex, value, size);
            break;
        }
    }
}

bool Start() {
    static const bool once = [] {
        CdrvUseBridge(&kBridge);
        CcmUseClock(&StackClock);
        return true;
    }();
    (void)once;
    CcmInitRecord record{};
    record.nodeId = kMaster;
    record.bitTimingIndex = 0;
    record.btrTable = kBtrTable;
    record.boardType = kBoardType;
    record.nmtEvent = &NmtEvent;
    record.moduleConfig = &ModuleConfig;
    record.nmtMaster = 1;
    record.appEvent = &AppEvent;
    const int before = starts.load();
    if (CcmInitCANopen(&record, 1) != CCM_OK) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (starts.load() == before) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::yield();
    }
    for (std::uint8_t node = 1; node <= kNodes; ++node) {
        const SdocClientEntry entry{
            SDOC_SET_RECEIVE_ID | SDOC_SET_TRANSMIT_ID | SDOC_SET_NODE_ID | SDOC_SET_TIMEOUT,
            1000,
            static_cast<std::uint16_t>(0x1280 + node),
            0x580U + node,
            0x600U + node,
            node};
        FUZZ_CHECK(CcmSdocDefineClientTab(&entry, 1) == CCM_OK);
        // As the application connects a node: a slave of the NMT master, its statusword bound.
        FUZZ_CHECK(CcmDefineSlaveTab(&node, 1) == CCM_OK);
        const VarTabEntry statusword{VAR_TAKE_SIZE | VAR_TAKE_DATA | VAR_TAKE_CALLBACK | VAR_TAKE_ARGUMENT,
                                     0x5041,
                                     node,
                                     sizeof(std::uint16_t),
                                     &statuswords[node],
                                     &StatuswordSeen,
                                     node};
        FUZZ_CHECK(CcmDefineVarTab(&statusword, 1) == CCM_OK);
    }
    FUZZ_CHECK(CcmInitHbc() == CCM_OK);
    FUZZ_CHECK(CcmInitEmcc() == CCM_OK);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(Start());
    Input in(data, size);
    int steps = 0;
    while (!in.Empty() && ++steps < 256) {
        const std::uint8_t op = in.Byte();
        switch (op % 8) {
            case 0:
            case 1:
            case 2:
                Deliver(in, 1 + (op >> 3) % 4);
                break;
            case 3:
                StartTransfer(in);
                break;
            case 4:
                Advance(static_cast<std::uint32_t>(in.Byte()) * 10U * ((op >> 3) % 8 + 1));
                break;
            case 5:
                LssService(in);
                break;
            case 6:
                Configure(in);
                break;
            default:
                RaiseDriverEvent(CDRV_EVENT_CONDITION);
                break;
        }
        CheckTransfers();
    }
    FUZZ_CHECK(CcmShutDownCANopen() == CCM_OK);
    sdoBuffers.clear();
    return 0;
}
