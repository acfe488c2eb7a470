// The heartbeat consumer: watches the heartbeats of the nodes configured in 0x1016 and reports when
// a node's heartbeat starts, is lost or changes state. The frame's relay turns the reports into
// application events and, while a node is lost, into the master's emergency 0x8130.
// The heartbeat producer: sends the master's NMT state on its error-control COB every 0x1017 ms
// while heartbeat is the master's error-control protocol.
#include "Hb.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Ccm.h"
#include "Emcy.h"
#include "Nmt.h"

namespace kinetra::nodestack {
namespace {

constexpr std::uint16_t kConsumerIndex = 0x1016;
constexpr std::uint32_t kHeartbeatBase = 0x700;
constexpr std::uint8_t kBootUp = 0;
constexpr std::uint16_t kEmcyHeartbeat = 0x8130;
constexpr int kAppSourceHeartbeat = 258;
constexpr std::size_t kLostSlots = 126;

constexpr std::uint16_t kProducerIndex = 0x1017;

struct Consumer {
    std::atomic<HbcEventCallback> callback{nullptr};
    HbcRecord* records = nullptr;
    std::uint8_t count = 0;
    // The relay's nodes whose heartbeat is lost.
    std::uint8_t lost[kLostSlots]{};
    std::size_t lostCount = 0;
    std::atomic<HbcEventCallback> application{nullptr};
};

Consumer& H() {
    return Persistent<Consumer>();
}

void Report(std::uint8_t nodeId, std::uint32_t event) {
    if (const HbcEventCallback callback = H().callback.load(); callback != nullptr) {
        callback(nodeId, event);
    }
}

HbcRecord* Watching(std::uint8_t nodeId, const HbcRecord* except = nullptr) {
    Consumer& h = H();
    for (std::uint8_t i = 0; h.records != nullptr && i < h.count; ++i) {
        if (&h.records[i] != except && h.records[i].nodeId == nodeId) {
            return &h.records[i];
        }
    }
    return nullptr;
}

int Watches(std::uint8_t nodeId) {
    return nodeId != 0 && Watching(nodeId) != nullptr ? 1 : 0;
}

// The record's 0x700 + n COB is shared with the NMT master guarding the same node: the COB stays
// defined while the master still watches the node.
void FreeCob(HbcRecord& r) {
    if (r.cob.handle != COB_NO_HANDLE) {
        NmtShareErrCtrlCob(kNmtSideHeartbeat, r.cob, true);
    }
    CobResetParam(&r.cob);
}

int Receive(std::uint8_t nodeId, const std::uint8_t* data, std::uint8_t length) {
    HbcRecord* r = Watching(nodeId);
    // A heartbeat carries the state in its one data byte; a frame without it says nothing.
    if (r == nullptr || r->configuration == nullptr || *r->configuration == 0 || data == nullptr || length == 0) {
        return CCM_OK;
    }
    r->lastHeartbeat = CcmGetTime();
    const std::uint8_t state = data[0];
    if (state == kBootUp) {
        r->waiting = 1;
        return CCM_OK;
    }
    const std::uint8_t previous = r->lastState;
    r->lastState = state;
    if (r->waiting != 0) {
        r->waiting = 0;
        Report(r->nodeId, HBC_EVENT_STARTED);
    } else if (state != previous) {
        Report(r->nodeId, HBC_EVENT_STATE_CHANGED);
    }
    return CCM_OK;
}

// Checks a 0x1016 value for record `r`.
int Check(const HbcRecord& r, std::uint32_t value, std::uint32_t& abortCode) {
    if (value == 0) {
        return CCM_OK;
    }
    const auto nodeId = static_cast<std::uint8_t>(value >> 16);
    if ((value & 0xFFFF) == 0 || nodeId == 0 || (value >> 16) > kMaxNodeId) {
        abortCode = kAbortParameter;
        return HBC_ERR_ENTRY;
    }
    if (Watching(nodeId, &r) != nullptr) {
        abortCode = kAbortParameter;
        return HBC_ERR_WATCHED;
    }
    CobParam cob = r.cob;
    cob.cobId = kHeartbeatBase + nodeId;
    // An identifier in use by another COB (the NMT master guarding the node) is shared.
    if (const int result = CobCheck(cob.cobId, &cob); result != CCM_OK && result != COB_ERR_ID_USED) {
        abortCode = kAbortParameter;
        return result;
    }
    return CCM_OK;
}

int Apply(HbcRecord& r, std::uint32_t value) {
    r.nodeId = static_cast<std::uint8_t>(value >> 16);
    r.timeout = (value & 0xFFFF) * 10;
    r.lastHeartbeat = CcmGetTime();
    r.waiting = 1;
    FreeCob(r);
    if (value == 0 || r.nodeId == 0) {
        r.nodeId = 0;
        r.timeout = 0;
        return CCM_OK;
    }
    r.cob.cobId = kHeartbeatBase + r.nodeId;
    r.cob.type = COB_TYPE_RECEIVE;
    r.cob.length = 1;
    NmtInstallErrCtrlSide(kNmtSideHeartbeat, &Receive, &Watches);
    if (const int result = NmtShareErrCtrlCob(kNmtSideHeartbeat, r.cob, false); result != CCM_OK) {
        CobResetParam(&r.cob);
        return result;
    }
    return CCM_OK;
}

int LookUpConfigurations() {
    Consumer& h = H();
    int last = CCM_OK;
    for (std::uint8_t i = 0; h.records != nullptr && i < h.count; ++i) {
        HbcRecord& r = h.records[i];
        r.configuration = nullptr;
        const ObdSubEntry* entry = nullptr;
        std::uint8_t accessed = 0;
        if (const int result =
                ObdGetEntry(kConsumerIndex, static_cast<std::uint8_t>(i + 1), nullptr, &entry, &accessed);
            result != CCM_OK) {
            last = result;
            continue;
        }
        r.configuration = static_cast<std::uint32_t*>(ObdGetObjectDataPtr(entry, accessed));
    }
    return last;
}

std::uint8_t ErrorRegister() {
    const ObdSubEntry* entry = nullptr;
    std::uint8_t accessed = 0;
    if (ObdGetEntry(0x1001, 0, nullptr, &entry, &accessed) != CCM_OK) {
        return 0;
    }
    const auto* value = static_cast<const std::uint8_t*>(ObdGetObjectDataPtr(entry, accessed));
    return value != nullptr ? *value : 0;
}

void Relay(std::uint32_t nodeId, std::uint32_t event) {
    Consumer& h = H();
    const auto node = static_cast<std::uint8_t>(nodeId);
    std::uint8_t* const end = h.lost + h.lostCount;
    std::uint8_t* const found = std::find(h.lost, end, node);
    if (event == HBC_EVENT_LOST && found == end && h.lostCount < kLostSlots) {
        h.lost[h.lostCount++] = node;
        if (h.lostCount == 1) {
            const EmcyRecord emcy{
                kEmcyHeartbeat,
                static_cast<std::uint8_t>(ErrorRegister() | kErrGeneric | kErrCommunication),
                {node, 0, 0, 0, 0},
                node};
            EmcpSendEmergency(&emcy);
        }
    } else if (event == HBC_EVENT_STARTED && found != end) {
        std::copy(found + 1, end, found);
        if (--h.lostCount == 0) {
            const auto left = static_cast<std::uint8_t>(ErrorRegister() & ~kErrCommunication);
            const EmcyRecord emcy{0, left == kErrGeneric ? std::uint8_t{0} : left, {}, 0};
            EmcpSendEmergency(&emcy);
        }
    }
    CcmRaiseAppEvent(kAppSourceHeartbeat, static_cast<int>(event), nodeId, 0, 0);
}

void ClearRelay() {
    H().lostCount = 0;
}

struct Producer {
    std::uint8_t nodeId = 0;
    const std::uint16_t* time = nullptr;  // the value of 0x1017, ms
    std::uint32_t period = 0;             // 0.1 ms
    std::uint32_t lastHeartbeat = 0;
};

Producer& P() {
    return Persistent<Producer>();
}

// Heartbeat from now on, the first one a period from now.
int StartHeartbeat(std::uint16_t ms) {
    Producer& p = P();
    p.period = static_cast<std::uint32_t>(ms) * 10;
    p.lastHeartbeat = CcmGetTime();
    if (NmtGetActiveErrorProtocoll() == NMT_PROTOCOL_HEARTBEAT) {
        return CCM_OK;
    }
    return NmtSetActiveErrorProtocoll(NMT_PROTOCOL_HEARTBEAT);
}

}  // namespace

int HbcStart(CcmModuleParams* params) {
    const HbcParams hbc{reinterpret_cast<HbcEventCallback>(params->hbcEvent),
                        static_cast<HbcRecord*>(params->hbcTable), params->hbcCount};
    return HbcAddInstance(&hbc);
}

int HbpStart(CcmModuleParams* params) {
    return HbpAddInstance(&params->hbpNodeId);
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int HbcInit(const HbcParams* params) {
    return params != nullptr ? HbcAddInstance(params) : CCM_OK;
}

int HbcAddInstance(const HbcParams* params) {
    if (params == nullptr) {
        return HBC_ERR_ENTRY;
    }
    std::lock_guard lock(CcmProcessLock());
    Consumer& h = H();
    h.callback.store(params->callback);
    h.records = params->records;
    h.count = params->records != nullptr ? params->count : 0;
    for (std::uint8_t i = 0; i < h.count; ++i) {
        HbcRecord& r = h.records[i];
        r = HbcRecord{};
        r.waiting = 1;
        r.cob.type = COB_TYPE_RECEIVE;
        r.cob.length = 1;
        r.cob.handle = COB_NO_HANDLE;
    }
    LookUpConfigurations();
    return CCM_OK;
}

int HbcDeleteInstance() {
    std::lock_guard lock(CcmProcessLock());
    Consumer& h = H();
    h.callback.store(nullptr);
    for (std::uint8_t i = 0; h.records != nullptr && i < h.count; ++i) {
        FreeCob(h.records[i]);
    }
    h.records = nullptr;
    h.count = 0;
    return CCM_OK;
}

int HbcNmtEvent(int event) {
    std::lock_guard lock(CcmProcessLock());
    Consumer& h = H();
    switch (event) {
        case NMT_EVENT_INIT:
            return LookUpConfigurations();
        case NMT_EVENT_RESET_COMM_DOWN:
            for (std::uint8_t i = 0; h.records != nullptr && i < h.count; ++i) {
                HbcRecord& r = h.records[i];
                FreeCob(r);
                r.waiting = 1;
                r.lastHeartbeat = 0;
                r.timeout = 0;
                r.nodeId = 0;
            }
            return CCM_OK;
        case NMT_EVENT_RESET_COMM_UP:
            ClearRelay();
            for (std::uint8_t i = 0; h.records != nullptr && i < h.count; ++i) {
                HbcRecord& r = h.records[i];
                const std::uint32_t value = r.configuration != nullptr ? *r.configuration : 0;
                std::uint32_t abortCode = 0;
                if (const int result = Check(r, value, abortCode); result != CCM_OK) {
                    return result;
                }
                if (const int result = Apply(r, value); result != CCM_OK) {
                    return result;
                }
            }
            return CCM_OK;
        default:
            return CCM_OK;
    }
}

int HbcProcess(std::uint32_t* nextDue) {
    std::lock_guard lock(CcmProcessLock());
    Consumer& h = H();
    for (std::uint8_t i = 0; h.records != nullptr && i < h.count; ++i) {
        HbcRecord& r = h.records[i];
        if (r.nodeId == 0 || r.timeout == 0 || r.waiting != 0) {
            continue;
        }
        const std::uint32_t since = CcmGetTime() - r.lastHeartbeat;
        std::uint32_t due = r.timeout;
        if (since < r.timeout) {
            due = r.timeout - since;
        } else {
            r.waiting = 1;
            Report(r.nodeId, HBC_EVENT_LOST);
        }
        if (nextDue != nullptr) {
            *nextDue = std::min(*nextDue, due);
        }
    }
    return CCM_OK;
}

int HbcGetNodeState(std::uint8_t nodeId, std::uint8_t* state) {
    std::lock_guard lock(CcmProcessLock());
    const HbcRecord* r = nodeId != 0 ? Watching(nodeId) : nullptr;
    if (r == nullptr) {
        return HBC_ERR_NOT_WATCHED;
    }
    if (state != nullptr) {
        *state = r->lastState;
    }
    return CCM_OK;
}

int HbcCbConfigHeartbeat(ObdCallbackParam* param) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    if (param->subindex == 0 ||
        (param->event != OBD_EVENT_CHECK_WRITE && param->event != OBD_EVENT_AFTER_WRITE)) {
        return CCM_OK;
    }
    std::lock_guard lock(CcmProcessLock());
    Consumer& h = H();
    if (h.records == nullptr || param->subindex > h.count) {
        param->abortCode = SDO_ABORT_GENERAL;
        return OBD_ERR_NO_WRITE;
    }
    HbcRecord& r = h.records[param->subindex - 1];
    std::uint32_t value = 0;
    if (param->data != nullptr) {
        std::memcpy(&value, param->data, sizeof value);
    }
    if (param->event == OBD_EVENT_CHECK_WRITE) {
        return Check(r, value, param->abortCode);
    }
    return Apply(r, value);
}

int HbcSetEventCallback(HbcEventCallback callback) {
    H().callback.store(callback);
    return CCM_OK;
}

int CcmInitHbc() {
    std::lock_guard lock(CcmProcessLock());
    ClearRelay();
    return HbcSetEventCallback(&Relay);
}

int CcmInitHbcEx(HbcEventCallback callback) {
    std::lock_guard lock(CcmProcessLock());
    ClearRelay();
    return HbcSetEventCallback(callback);
}

int CcmHbcDefineProducerTab(const HbcProducerEntry* entries, std::uint8_t count) {
    if (entries == nullptr) {
        return count == 0 ? CCM_OK : HBC_ERR_ENTRY;
    }
    for (std::uint8_t i = 0; i < count; ++i) {
        const std::uint32_t value = static_cast<std::uint32_t>(entries[i].nodeId) << 16 | entries[i].time;
        if (const int result = CcmWriteObject(kConsumerIndex, entries[i].subindex, &value, sizeof value);
            result != CCM_OK) {
            return result;
        }
    }
    return CCM_OK;
}

// ---------------------------------------------------------------------------------------------
// Heartbeat producer

int HbpInit(const std::uint8_t* nodeId) {
    return nodeId != nullptr ? HbpAddInstance(nodeId) : CCM_OK;
}

int HbpAddInstance(const std::uint8_t* nodeId) {
    if (nodeId == nullptr) {
        return CCM_ERR_NODE_ID;
    }
    std::lock_guard lock(CcmProcessLock());
    Producer& p = P();
    p = Producer{};
    p.nodeId = *nodeId;
    const ObdSubEntry* entry = nullptr;
    std::uint8_t accessed = 0;
    if (const int result = ObdGetEntry(kProducerIndex, 0, nullptr, &entry, &accessed); result != CCM_OK) {
        return result;
    }
    p.time = static_cast<const std::uint16_t*>(ObdGetObjectDataPtr(entry, accessed));
    return CCM_OK;
}

int HbpDeleteInstance() {
    return CCM_OK;
}

int HbpNmtEvent(int event) {
    if (event != NMT_EVENT_INIT_DONE) {
        return CCM_OK;
    }
    std::lock_guard lock(CcmProcessLock());
    const Producer& p = P();
    const int protocol = NmtGetActiveErrorProtocoll();
    if (p.time == nullptr || *p.time == 0 || protocol == NMT_PROTOCOL_GUARDING_ONLY ||
        protocol == NMT_PROTOCOL_HEARTBEAT) {
        return CCM_OK;
    }
    return StartHeartbeat(*p.time);
}

int HbpCbConfigHeartbeat(ObdCallbackParam* param) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    if (param->event != OBD_EVENT_CHECK_WRITE && param->event != OBD_EVENT_AFTER_WRITE) {
        return CCM_OK;
    }
    std::uint16_t ms = 0;
    if (param->data != nullptr) {
        std::memcpy(&ms, param->data, sizeof ms);
    }
    std::lock_guard lock(CcmProcessLock());
    const int protocol = NmtGetActiveErrorProtocoll();
    if (param->event == OBD_EVENT_CHECK_WRITE) {
        if (ms != 0 && protocol == NMT_PROTOCOL_GUARDING_ONLY) {
            param->abortCode = kAbortNoAccess;
            return HBP_ERR_GUARDING;
        }
        return CCM_OK;
    }
    int result = CCM_OK;
    if (ms == 0) {
        P().period = 0;
        if (protocol == NMT_PROTOCOL_HEARTBEAT) {
            result = NmtSetActiveErrorProtocoll(NMT_PROTOCOL_GUARDING);
        }
    } else {
        result = StartHeartbeat(ms);
    }
    // The process thread re-plans its producer step, also when the write came over the bus.
    CcmSendThreadEvent(CCM_FLAG_HBP_EVENT);
    return result;
}

int HbpProcess(std::uint32_t* nextDue) {
    std::lock_guard lock(CcmProcessLock());
    Producer& p = P();
    // Without a period (heartbeat switched on through the NMT module alone) nothing is due.
    if (NmtGetActiveErrorProtocoll() != NMT_PROTOCOL_HEARTBEAT || p.period == 0) {
        return CCM_OK;
    }
    const std::uint32_t now = CcmGetTime();
    const std::uint32_t since = now - p.lastHeartbeat;
    std::uint32_t due = p.period - since;
    int result = CCM_OK;
    if (since >= p.period) {
        p.lastHeartbeat = now;
        due = p.period;
        result = NmtUpdateErrCtrlData(0);
    }
    if (nextDue != nullptr) {
        *nextDue = std::min(*nextDue, due);
    }
    return result;
}

int CcmConfigHbp(std::uint16_t ms) {
    const int result = CcmWriteObject(kProducerIndex, 0, &ms, sizeof ms);
    CcmSendThreadEvent(CCM_FLAG_HBP_EVENT);
    return result;
}
