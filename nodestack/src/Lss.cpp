// The LSS master (CiA 305 layer setting services): mode switches, node id and bit timing, their
// activation with the master following, storing, inquiries and identification. Requests come from
// application threads; sequences, answer time-outs and the activation's delays run on the process
// thread. Every module export takes the process lock, so the state below is only touched under it;
// the blocking wrappers hand over through atomics and wake on a condition the event callback
// signals, so that a call returns as soon as its answer (or its time-out) is in.
#include "Lss.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Ccm.h"
#include "Cdrv.h"

namespace kinetra::nodestack {
namespace {

constexpr std::uint32_t kReceiveId = 0x7E4;
constexpr std::uint32_t kTransmitId = 0x7E5;
constexpr std::uint8_t kReceiveType = COB_TYPE_RECEIVE | COB_OPTION_QUEUE_A;
constexpr std::uint8_t kTransmitType = COB_TYPE_SEND | COB_OPTION_QUEUE_A;
constexpr std::uint32_t kDefaultTimeout = 100;  // 10 ms
constexpr std::uint32_t kDefaultStep = 10;      // 1 ms

// Command specifiers.
constexpr std::uint8_t kSwitchGlobal = 0x04;
constexpr std::uint8_t kConfigureNodeId = 0x11;
constexpr std::uint8_t kConfigureBitTiming = 0x13;
constexpr std::uint8_t kActivateBitTiming = 0x15;
constexpr std::uint8_t kStoreConfiguration = 0x17;
constexpr std::uint8_t kSelectiveFirst = 0x40;  // 0x40-0x43
constexpr std::uint8_t kSelectiveAnswer = 0x44;
constexpr std::uint8_t kIdentifyFirst = 0x46;  // 0x46-0x4B
constexpr std::uint8_t kIdentifyNonCfg = 0x4C;
constexpr std::uint8_t kIdentifyAnswer = 0x4F;
constexpr std::uint8_t kNonCfgAnswer = 0x50;
constexpr std::uint8_t kInquireFirst = 0x5A;  // 0x5A-0x5E
constexpr std::uint8_t kInquireNodeId = 0x5E;

// The pending-work word: the frames of the two sequences and the awaited answer.
constexpr std::uint16_t kSelectiveFrames = 0x000F;
constexpr std::uint16_t kIdentifyFrames = 0x03F0;
constexpr std::uint16_t kSequenceFrames = kSelectiveFrames | kIdentifyFrames;
constexpr std::uint16_t kLastSelective = 0x0008;
constexpr std::uint16_t kLastIdentify = 0x0200;
constexpr std::uint16_t kAnswerAwaited = 0x8000;

struct Module {
    std::uint32_t timeout = kDefaultTimeout;
    std::uint32_t step = kDefaultStep;
    LssmEventCallback event = nullptr;
    std::uint16_t receiveHandle = COB_NO_HANDLE;
    std::uint16_t transmitHandle = COB_NO_HANDLE;
    std::uint8_t* receiveData = nullptr;
    const std::uint8_t* receiveLength = nullptr;
    std::uint8_t* transmitData = nullptr;
    std::uint32_t mode = LSS_MODE_WAITING;
    std::uint16_t pending = 0;
    std::uint8_t expected = 0;    // the specifier of the awaited answer
    std::uint32_t lastFrame = 0;  // the frame whose answer is awaited, or the activation frame
    std::uint32_t lastStep = 0;
    std::uint32_t interval = kDefaultStep;
    LssIdentity identity{};
    LssIdentifyRange range{};
    LssBitTiming bitTiming{};
    std::uint32_t value = 0;
    LssConfigAnswer answer{};
};

Module& L() {
    return Persistent<Module>();
}

// What the event callback hands to the blocking calls. The result word is written under `lock`
// and `changed` is signalled with it, so a waiter cannot miss it between its look and its wait.
struct Handover {
    std::atomic<std::uint32_t> result{0};
    std::atomic<std::uint8_t> errorCode{0};
    std::atomic<std::uint32_t> value{0};
    std::atomic<int> switchResult{CCM_OK};
    std::mutex lock;
    std::condition_variable changed;
};

Handover& H() {
    return Persistent<Handover>();
}

void PutU32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t U32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void Raise(std::uint32_t event, void* data) {
    if (const LssmEventCallback callback = L().event; callback != nullptr) {
        callback(event, data);
    }
}

// Sends one frame: specifier, then `bytes` from byte 1, zeros after.
int Send(std::uint8_t specifier, const std::uint8_t* bytes = nullptr, std::size_t count = 0) {
    Module& l = L();
    if (l.transmitHandle == COB_NO_HANDLE || l.transmitData == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    std::memset(l.transmitData, 0, 8);
    l.transmitData[0] = specifier;
    if (count != 0) {
        std::memcpy(l.transmitData + 1, bytes, count);
    }
    return CobSend(l.transmitHandle, 1);
}

int SendU32(std::uint8_t specifier, std::uint32_t value) {
    std::uint8_t bytes[4];
    PutU32(bytes, value);
    return Send(specifier, bytes, sizeof bytes);
}

// Lets the process thread look at the new work at once.
void Wake() {
    CcmSendThreadEvent(CCM_FLAG_LSS_EVENT);
}

// A single-frame service with an answer: the answer is marked awaited before the frame goes out,
// so an answer that comes back at once is taken; a refused send takes the mark back.
int SendAwaited(std::uint8_t specifier, const std::uint8_t* bytes = nullptr, std::size_t count = 0) {
    Module& l = L();
    l.lastFrame = CcmGetTime();
    l.expected = specifier == kIdentifyNonCfg ? kNonCfgAnswer : specifier;
    l.pending = kAnswerAwaited;
    if (const int result = Send(specifier, bytes, count); result != CCM_OK) {
        l.pending = 0;
        return result;
    }
    Wake();
    return CCM_OK;
}

// Queues the frames of a sequence; the first goes out one step interval from now.
void Queue(std::uint16_t frames) {
    Module& l = L();
    l.interval = l.step;
    l.lastStep = CcmGetTime();
    l.pending = frames;
    Wake();
}

bool Configuring(const Module& l) {
    return l.mode == LSS_MODE_CONFIGURATION;
}

// The frame of the lowest pending bit of a sequence: bits 0-3 the selective switch's identity (0x40-0x43),
// bits 4-9 the identify request's range (0x46-0x4B).
int SendSequenceFrame(std::uint16_t bit) {
    const Module& l = L();
    const std::uint32_t values[] = {
        l.identity.vendorId, l.identity.productCode, l.identity.revisionNumber, l.identity.serialNumber,
        l.range.vendorId,    l.range.productCode,    l.range.revisionLow,       l.range.revisionHigh,
        l.range.serialLow,   l.range.serialHigh};
    const int n = std::min(std::countr_zero(bit), 9);
    const int specifier = n < 4 ? kSelectiveFirst + n : kIdentifyFirst + (n - 4);
    return SendU32(static_cast<std::uint8_t>(specifier), values[n]);
}

// The next frame of a queued sequence, one step interval after the last.
int RunSequence(std::uint32_t now, std::uint32_t& due) {
    Module& l = L();
    const std::uint32_t since = now - l.lastStep;
    if (since < l.interval) {
        due = l.interval - since;
        return CCM_OK;
    }
    const unsigned frames = l.pending & kSequenceFrames;
    const auto bit = static_cast<std::uint16_t>(frames & (~frames + 1u));  // the lowest
    due = l.interval;
    if (const int result = SendSequenceFrame(bit); result != CCM_OK) {
        return result;
    }
    l.pending = static_cast<std::uint16_t>(l.pending & ~bit);
    if (bit == kLastSelective || bit == kLastIdentify) {
        l.pending |= kAnswerAwaited;
        l.expected = bit == kLastSelective ? kSelectiveAnswer : kIdentifyAnswer;
        l.lastFrame = now;
    }
    l.lastStep = now;
    return CCM_OK;
}

// One of the activation's two switch delays.
void RunDelay(std::uint32_t now, std::uint32_t& due) {
    Module& l = L();
    const std::uint32_t since = now - l.lastFrame;
    if (since < l.interval) {
        due = l.interval - since;
        return;
    }
    if (l.mode == LSS_MODE_FIRST_DELAY) {
        l.lastFrame += l.interval;
        l.mode = LSS_MODE_SECOND_DELAY;
        due = l.interval - std::min(l.interval, now - l.lastFrame);
        Raise(LSS_EVENT_FIRST_DELAY, &l.bitTiming);
    } else {
        l.mode = LSS_MODE_CONFIGURATION;
        l.interval = l.step;
        Raise(LSS_EVENT_SECOND_DELAY, nullptr);
    }
}

// The answer on 0x7E4 (process thread).
int Receive(std::uintptr_t, std::uint32_t) {
    std::lock_guard lock(CcmProcessLock());
    Module& l = L();
    // An LSS frame has 8 bytes; a shorter one would leave bytes of an earlier frame in the data.
    if ((l.pending & kAnswerAwaited) == 0 || l.receiveData == nullptr || l.receiveLength == nullptr ||
        *l.receiveLength < 8) {
        return CCM_OK;
    }
    const std::uint8_t* d = l.receiveData;
    const std::uint8_t specifier = d[0];
    // Only the answer of the service that waits: a late answer of an earlier service (a second
    // slave, a slave slower than the time-out) is not taken for it.
    if (specifier != l.expected) {
        return CCM_OK;
    }
    l.pending = static_cast<std::uint16_t>(l.pending & ~kAnswerAwaited);
    switch (specifier) {
        case kConfigureNodeId:
        case kConfigureBitTiming:
        case kStoreConfiguration:
            l.answer = LssConfigAnswer{d[1], d[2]};
            Raise(LSS_EVENT_CONFIG_ANSWER, &l.answer);
            break;
        case kSelectiveAnswer:
            l.mode = LSS_MODE_CONFIGURATION;
            Raise(LSS_EVENT_SELECTED, nullptr);
            break;
        case kIdentifyAnswer:
        case kNonCfgAnswer:
            Raise(LSS_EVENT_IDENTIFIED, nullptr);
            break;
        default:  // an inquiry
            l.value = specifier == kInquireNodeId ? d[1] : U32(d + 1);
            Raise(LSS_EVENT_INQUIRED, &l.value);
            break;
    }
    return CCM_OK;
}

void FreeCobs() {
    Module& l = L();
    for (std::uint16_t* handle : {&l.receiveHandle, &l.transmitHandle}) {
        if (*handle != COB_NO_HANDLE) {
            CobUndefine(*handle);
        }
        *handle = COB_NO_HANDLE;
    }
    l.receiveData = nullptr;
    l.receiveLength = nullptr;
    l.transmitData = nullptr;
}

int DefineCob(std::uint32_t id, std::uint8_t type, CobParam& param) {
    param = CobParam{};
    param.cobId = id;
    param.type = type;
    param.length = 8;
    param.handle = COB_NO_HANDLE;
    if (type == kReceiveType) {
        param.callback = &Receive;
    }
    return CobDefine(&param);
}

// Starts a service: clears the handover and runs `request` under the process lock.
template <typename Request>
int Start(Request request) {
    {
        Handover& h = H();
        std::lock_guard lock(h.lock);
        h.result.store(0);
    }
    return request();
}

// Waits for the event that ends the service started last. The process thread reports within the
// answer time-out after the sequence and the activation's delays; should it never report (a
// stopped stack, a stalled process thread) the wait still ends, as a missing answer.
int WaitResult(std::uint16_t delayMs = 0) {
    Handover& h = H();
    std::uint32_t timeout = 0;
    std::uint32_t step = 0;
    {
        std::lock_guard lock(CcmProcessLock());
        timeout = L().timeout;
        step = L().step;
    }
    constexpr auto kMargin = std::chrono::milliseconds(1000);
    const auto bound = std::chrono::microseconds(static_cast<std::int64_t>(timeout) * 100 +
                                                 static_cast<std::int64_t>(step) * 100 * 6) +
                       std::chrono::milliseconds(2 * static_cast<std::int64_t>(delayMs)) + kMargin;
    Wake();
    std::uint32_t word = 0;
    {
        std::unique_lock lock(h.lock);
        if (!h.changed.wait_for(lock, bound, [&h] { return h.result.load() != 0; })) {
            return LSS_ERR_NO_ANSWER;
        }
        word = h.result.load();
    }
    if (word == LSS_EVENT_CONFIG_ANSWER) {
        return h.errorCode.load() != 0 ? LSS_ERR_SLAVE_ERROR : CCM_OK;
    }
    return word == LSS_EVENT_NO_ANSWER ? LSS_ERR_NO_ANSWER : CCM_OK;
}

template <typename Request>
int StartAndWait(Request request, std::uint16_t delayMs = 0) {
    if (const int result = Start(request); result != CCM_OK) {
        return result;
    }
    return WaitResult(delayMs);
}

}  // namespace

int LssmStart(CcmModuleParams* params) {
    const LssmParams lss{params->lssTimeout, params->lssStep,
                         reinterpret_cast<LssmEventCallback>(params->lssEvent)};
    return LssmAddInstance(&lss);
}

int CcmLssmEvent(std::uint32_t event, void* data) {
    Handover& h = H();
    switch (event) {
        case LSS_EVENT_ACTIVATE_SENT:
            return CCM_OK;
        case LSS_EVENT_FIRST_DELAY: {
            // The master follows on the index alone, as if the table selector were the standard one.
            const auto* timing = static_cast<const LssBitTiming*>(data);
            const std::uint16_t* table = nullptr;
            std::uint16_t value = 0;
            CdrvCurrentBitTiming(&table, &value);
            h.switchResult.store(timing != nullptr ? CdrvSetBaudrate(table, value, timing->tableIndex)
                                                   : CCM_ERR_NO_BTR);
            return CCM_OK;
        }
        case LSS_EVENT_CONFIG_ANSWER:
            if (data != nullptr) {
                h.errorCode.store(static_cast<const LssConfigAnswer*>(data)->errorCode);
            }
            break;
        case LSS_EVENT_INQUIRED:
            if (data != nullptr) {
                h.value.store(*static_cast<const std::uint32_t*>(data));
            }
            break;
        default:
            break;
    }
    {
        std::lock_guard lock(h.lock);
        h.result.store(event);
    }
    h.changed.notify_all();
    return CCM_OK;
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int LssmInit(const LssmParams* params) {
    return params != nullptr ? LssmAddInstance(params) : CCM_OK;
}

int LssmAddInstance(const LssmParams* params) {
    if (params == nullptr) {
        return LSS_ERR_BAD_MODE;
    }
    std::lock_guard lock(CcmProcessLock());
    Module& l = L();
    FreeCobs();
    l.timeout = params->timeout != 0 ? params->timeout : kDefaultTimeout;
    l.step = params->step != 0 ? params->step : kDefaultStep;
    l.event = params->event;
    l.mode = LSS_MODE_WAITING;
    l.pending = 0;
    l.interval = l.step;
    l.lastStep = l.lastFrame = CcmGetTime();
    CobParam receive{};
    if (const int result = DefineCob(kReceiveId, kReceiveType, receive); result != CCM_OK) {
        return result;
    }
    l.receiveHandle = receive.handle;
    l.receiveData = receive.data;
    l.receiveLength = receive.lengthPtr;
    CobParam transmit{};
    if (const int result = DefineCob(kTransmitId, kTransmitType, transmit); result != CCM_OK) {
        FreeCobs();
        return result;
    }
    l.transmitHandle = transmit.handle;
    l.transmitData = transmit.data;
    return CCM_OK;
}

int LssmDeleteInstance() {
    std::lock_guard lock(CcmProcessLock());
    FreeCobs();
    L().pending = 0;
    L().mode = LSS_MODE_WAITING;
    return CCM_OK;
}

int LssmSwitchModeGlobal(std::uint8_t mode) {
    std::lock_guard lock(CcmProcessLock());
    Module& l = L();
    if (mode != LSS_MODE_WAITING && mode != LSS_MODE_CONFIGURATION) {
        return LSS_ERR_BAD_MODE;
    }
    if (l.mode != (mode == LSS_MODE_CONFIGURATION ? LSS_MODE_WAITING : LSS_MODE_CONFIGURATION)) {
        return LSS_ERR_WRONG_MODE;
    }
    if (l.pending != 0) {
        return LSS_ERR_PENDING;
    }
    if (const int result = Send(kSwitchGlobal, &mode, 1); result != CCM_OK) {
        return result;
    }
    l.mode = mode;
    return CCM_OK;
}

int LssmSwitchModeSelective(const LssIdentity* identity) {
    std::lock_guard lock(CcmProcessLock());
    Module& l = L();
    if (identity == nullptr) {
        return LSS_ERR_BAD_MODE;
    }
    if (l.mode != LSS_MODE_WAITING) {
        return LSS_ERR_WRONG_MODE;
    }
    if (l.pending != 0) {
        return LSS_ERR_PENDING;
    }
    l.identity = *identity;
    Queue(kSelectiveFrames);
    return CCM_OK;
}

namespace {

// The checks of the services that need configuration mode and nothing pending.
int CheckConfiguring() {
    const Module& l = L();
    if (!Configuring(l)) {
        return LSS_ERR_WRONG_MODE;
    }
    return l.pending != 0 ? LSS_ERR_PENDING : CCM_OK;
}

// A single-frame service of configuration mode with an answer.
int AwaitedInConfiguration(std::uint8_t specifier, const std::uint8_t* bytes = nullptr,
                           std::size_t count = 0) {
    std::lock_guard lock(CcmProcessLock());
    if (const int result = CheckConfiguring(); result != CCM_OK) {
        return result;
    }
    return SendAwaited(specifier, bytes, count);
}

}  // namespace

int LssmConfigureNodeId(std::uint8_t nodeId) {
    return AwaitedInConfiguration(kConfigureNodeId, &nodeId, 1);
}

int LssmConfigureBitTiming(const LssBitTiming* bitTiming) {
    std::lock_guard lock(CcmProcessLock());
    if (bitTiming == nullptr || bitTiming->tableIndex >= CDRV_BTR_TABLE_SIZE) {
        return CCM_ERR_NO_BTR;
    }
    if (const int result = CheckConfiguring(); result != CCM_OK) {
        return result;
    }
    L().bitTiming = *bitTiming;  // kept for the activation
    const std::uint8_t bytes[2] = {bitTiming->tableSelector, bitTiming->tableIndex};
    return AwaitedInConfiguration(kConfigureBitTiming, bytes, sizeof bytes);
}

int LssmActivateBitTiming(std::uint16_t delayMs) {
    std::lock_guard lock(CcmProcessLock());
    if (const int result = CheckConfiguring(); result != CCM_OK) {
        return result;
    }
    Module& l = L();
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(delayMs),
                                   static_cast<std::uint8_t>(delayMs >> 8)};
    if (const int result = Send(kActivateBitTiming, bytes, sizeof bytes); result != CCM_OK) {
        return result;
    }
    l.lastFrame = CcmGetTime();
    l.interval = static_cast<std::uint32_t>(delayMs) * 10;
    l.mode = LSS_MODE_FIRST_DELAY;
    Raise(LSS_EVENT_ACTIVATE_SENT, nullptr);
    Wake();
    return CCM_OK;
}

int LssmStoreConfiguration() {
    return AwaitedInConfiguration(kStoreConfiguration);
}

int LssmInquireIdentity(std::uint8_t selector) {
    std::lock_guard lock(CcmProcessLock());
    if (const int result = CheckConfiguring(); result != CCM_OK) {
        return result;
    }
    if (selector > LSS_INQUIRE_NODE_ID) {
        return LSS_ERR_SELECTOR;
    }
    return SendAwaited(static_cast<std::uint8_t>(kInquireFirst + selector));
}

namespace {

int CheckIdentify() {
    const Module& l = L();
    if (l.mode != LSS_MODE_WAITING && l.mode != LSS_MODE_CONFIGURATION) {
        return LSS_ERR_WRONG_MODE;
    }
    return l.pending != 0 ? LSS_ERR_PENDING : CCM_OK;
}

}  // namespace

int LssmIdentifyRemoteSlave(const LssIdentifyRange* range) {
    std::lock_guard lock(CcmProcessLock());
    if (range == nullptr) {
        return LSS_ERR_BAD_MODE;
    }
    if (const int result = CheckIdentify(); result != CCM_OK) {
        return result;
    }
    Module& l = L();
    l.range = *range;
    Queue(kIdentifyFrames);
    return CCM_OK;
}

int LssmIdentifyNonCfgSlave() {
    std::lock_guard lock(CcmProcessLock());
    if (const int result = CheckIdentify(); result != CCM_OK) {
        return result;
    }
    return SendAwaited(kIdentifyNonCfg);
}

int LssmProcess(std::uint32_t* nextDue) {
    std::lock_guard lock(CcmProcessLock());
    Module& l = L();
    const std::uint32_t now = CcmGetTime();
    std::uint32_t due = kCcmNotDue;
    int result = CCM_OK;
    if (l.mode == LSS_MODE_WAITING || l.mode == LSS_MODE_CONFIGURATION) {
        if ((l.pending & kSequenceFrames) != 0) {
            result = RunSequence(now, due);
        }
    } else {
        RunDelay(now, due);
    }
    if ((l.pending & kAnswerAwaited) != 0) {
        const std::uint32_t since = now - l.lastFrame;
        if (since >= l.timeout) {
            l.pending = static_cast<std::uint16_t>(l.pending & ~kAnswerAwaited);
            Raise(LSS_EVENT_NO_ANSWER, nullptr);
        } else {
            due = std::min(due, l.timeout - since);
        }
    }
    if (nextDue != nullptr) {
        *nextDue = std::min(*nextDue, due);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Blocking calls

int CcmLssmSwitchMode(std::uint32_t mode, const LssIdentity* identity) {
    if (mode == LSS_MODE_SELECTIVE) {
        return StartAndWait([&] { return LssmSwitchModeSelective(identity); });
    }
    if (mode > 0xFF) {
        return LSS_ERR_BAD_MODE;
    }
    return Start([&] { return LssmSwitchModeGlobal(static_cast<std::uint8_t>(mode)); });
}

int CcmLssmConfigureNodeId(std::uint8_t nodeId) {
    if (nodeId == LSS_NODE_UNCHANGED) {
        return CCM_OK;
    }
    return StartAndWait([&] { return LssmConfigureNodeId(nodeId); });
}

int CcmLssmConfigureBitTiming(const LssBitTiming* bitTiming) {
    if (bitTiming == nullptr) {
        return CCM_OK;
    }
    return StartAndWait([&] { return LssmConfigureBitTiming(bitTiming); });
}

int CcmLssmActivateBitTiming(std::uint16_t delayMs) {
    H().switchResult.store(CCM_OK);
    if (const int result = StartAndWait([&] { return LssmActivateBitTiming(delayMs); }, delayMs);
        result != CCM_OK) {
        return result;
    }
    // The slaves switched; the master could not follow: said, not swallowed.
    return H().switchResult.load();
}

int CcmLssmStore() {
    return StartAndWait([] { return LssmStoreConfiguration(); });
}

int CcmLssmInquireIdentity(std::uint8_t flags, LssIdentity* identity, std::uint8_t* nodeId) {
    // An inquiry without a place for its answer is refused before anything is sent.
    if (((flags & (LSS_FLAG_VENDOR | LSS_FLAG_PRODUCT | LSS_FLAG_REVISION | LSS_FLAG_SERIAL)) != 0 &&
         identity == nullptr) ||
        ((flags & LSS_FLAG_NODE_ID) != 0 && nodeId == nullptr)) {
        return LSS_ERR_SELECTOR;
    }
    for (std::uint8_t selector = LSS_INQUIRE_VENDOR; selector <= LSS_INQUIRE_NODE_ID; ++selector) {
        if ((flags & (1u << selector)) == 0) {
            continue;
        }
        if (const int result = StartAndWait([&] { return LssmInquireIdentity(selector); });
            result != CCM_OK) {
            return result;
        }
        const std::uint32_t value = H().value.load();
        switch (selector) {
            case LSS_INQUIRE_VENDOR:
                if (identity != nullptr)
                    identity->vendorId = value;
                break;
            case LSS_INQUIRE_PRODUCT:
                if (identity != nullptr)
                    identity->productCode = value;
                break;
            case LSS_INQUIRE_REVISION:
                if (identity != nullptr)
                    identity->revisionNumber = value;
                break;
            case LSS_INQUIRE_SERIAL:
                if (identity != nullptr)
                    identity->serialNumber = value;
                break;
            default:
                if (nodeId != nullptr)
                    *nodeId = static_cast<std::uint8_t>(value);
                break;
        }
    }
    return CCM_OK;
}

int CcmLssmIdentifySlave(const LssIdentifyRange* range) {
    if (range != nullptr) {
        return StartAndWait([&] { return LssmIdentifyRemoteSlave(range); });
    }
    return StartAndWait([] { return LssmIdentifyNonCfgSlave(); });
}

int CcmLssmConfigureSlave(std::uint8_t nodeId, const LssBitTiming* bitTiming, std::uint16_t delayMs,
                          std::uint8_t store) {
    if (const int result = CcmLssmConfigureNodeId(nodeId); result != CCM_OK) {
        return result;
    }
    if (bitTiming != nullptr) {
        if (const int result = CcmLssmConfigureBitTiming(bitTiming); result != CCM_OK) {
            return result;
        }
        if (const int result = CcmLssmActivateBitTiming(delayMs); result != CCM_OK) {
            return result;
        }
    }
    return store != 0 ? CcmLssmStore() : CCM_OK;
}
