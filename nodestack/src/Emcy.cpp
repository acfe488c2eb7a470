// Emergencies: the producer sends the master's own emergencies on the COB-ID of 0x1014, keeps the
// error register 0x1001 and the pre-defined error field 0x1003; the consumer receives the
// emergencies of a list of producer nodes and hands them to an event callback.
#include "Emcy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Ccm.h"

namespace kinetra::nodestack {
namespace {

constexpr std::uint32_t kCobIdMask = 0x7FF;
constexpr std::uint32_t kEmergencyBase = 0x80;

struct Producer {
    bool started = false;
    std::uint32_t* emergencyId = nullptr;   // 0x1014
    std::uint8_t* errorRegister = nullptr;  // 0x1001
    std::uint8_t* historyCount = nullptr;   // 0x1003 sub 0
    std::uint8_t** history = nullptr;       // 0x1003 sub 1..n
    std::uint8_t depth = 0;
    std::uint16_t handle = COB_NO_HANDLE;
    std::uint8_t* data = nullptr;
};

struct Consumer {
    std::atomic<EmccEventCallback> callback{nullptr};
    EmccRecord* records = nullptr;
    std::uint8_t count = 0;
    std::uint8_t received[10]{};  // the 8 data bytes and a u16 0
};

Producer& P() {
    return Persistent<Producer>();
}

Consumer& C() {
    return Persistent<Consumer>();
}

template <typename T>
int Value(std::uint16_t index, std::uint8_t subindex, T*& value) {
    const ObdSubEntry* entry = nullptr;
    std::uint8_t accessed = 0;
    if (const int result = ObdGetEntry(index, subindex, nullptr, &entry, &accessed); result != CCM_OK) {
        return OBD_ERR_INDEX;
    }
    value = static_cast<T*>(ObdGetObjectDataPtr(entry, accessed));
    return value != nullptr ? CCM_OK : OBD_ERR_INDEX;
}

void FreeEmergencyCob() {
    Producer& p = P();
    if (p.handle != COB_NO_HANDLE) {
        CobUndefine(p.handle);
    }
    p.handle = COB_NO_HANDLE;
    p.data = nullptr;
}

CobParam EmergencyCob(std::uint32_t cobId) {
    CobParam param{};
    param.cobId = cobId & kCobIdMask;
    param.type = COB_TYPE_SEND;
    param.length = 8;
    param.handle = P().handle;
    return param;
}

int DefineEmergencyCob(std::uint32_t cobId) {
    FreeEmergencyCob();
    if ((cobId & kCobIdNotValid) != 0) {
        return CCM_OK;
    }
    CobParam param = EmergencyCob(cobId);
    param.handle = COB_NO_HANDLE;
    if (const int result = CobDefine(&param); result != CCM_OK) {
        return result;
    }
    P().handle = param.handle;
    P().data = param.data;
    return CCM_OK;
}

void PutHistory(std::uint8_t* slot, std::uint32_t value) {
    std::memcpy(slot, &value, sizeof value);
}

void PushHistory(std::uint16_t code, std::uint16_t info) {
    Producer& p = P();
    if (p.historyCount == nullptr || p.history == nullptr || p.depth == 0) {
        return;
    }
    if (*p.historyCount < p.depth) {
        ++*p.historyCount;
    }
    for (std::uint8_t i = static_cast<std::uint8_t>(p.depth - 1); i > 0; --i) {
        std::memmove(p.history[i], p.history[i - 1], sizeof(std::uint32_t));
    }
    PutHistory(p.history[0], static_cast<std::uint32_t>(info) << 16 | code);
}

int Receive(std::uintptr_t argument, std::uint32_t) {
    auto* record = reinterpret_cast<EmccRecord*>(argument);
    Consumer& c = C();
    if (record->nodeId == 0 || record->cob.data == nullptr) {
        return CCM_OK;
    }
    std::memcpy(c.received, record->cob.data, 8);
    // Bytes beyond a short frame's length are not left over from an earlier one.
    const std::uint8_t length =
        record->cob.lengthPtr != nullptr ? std::min<std::uint8_t>(*record->cob.lengthPtr, 8) : 8;
    std::memset(c.received + length, 0, sizeof c.received - length);
    if (const EmccEventCallback callback = c.callback.load(); callback != nullptr) {
        callback(record->nodeId, c.received);
    }
    return CCM_OK;
}

// The bytes' address needs the callback's pointer-wide argument; the node id goes beside it.
void Relay(std::uint32_t nodeId, const std::uint8_t* data) {
    CcmRaiseAppEvent(CCM_SOURCE_EMCC, static_cast<int>(nodeId), reinterpret_cast<std::uintptr_t>(data), 0, 0);
}

EmccRecord* FindProducer(std::uint8_t nodeId) {
    Consumer& c = C();
    for (std::uint8_t i = 0; c.records != nullptr && i < c.count; ++i) {
        if (c.records[i].nodeId == nodeId) {
            return &c.records[i];
        }
    }
    return nullptr;
}

}  // namespace

int EmcpStart(CcmModuleParams* params) {
    // An application without an error history has no emergency producer.
    if (params->emcpErrorHistory == nullptr || params->emcpErrorHistoryDepth == 0) {
        P() = Producer{};
        return CCM_OK;
    }
    const EmcpParams emcp{params->emcpErrorHistory, params->emcpErrorHistoryDepth};
    return EmcpAddInstance(&emcp);
}

int EmcpFrameEmergency(std::uint16_t code, std::uint8_t errorRegister, std::uint32_t info) {
    const EmcyRecord record{code, errorRegister, {}, static_cast<std::uint16_t>(info)};
    return EmcpSendEmergency(&record);
}

int EmccStart(CcmModuleParams* params) {
    const EmccParams emcc{reinterpret_cast<EmccEventCallback>(params->emccEvent),
                          static_cast<EmccRecord*>(params->emccTable), params->emccCount};
    return EmccAddInstance(&emcc);
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int EmcpInit(const EmcpParams* params) {
    return params != nullptr ? EmcpAddInstance(params) : CCM_OK;
}

int EmcpAddInstance(const EmcpParams* params) {
    if (params == nullptr) {
        return OBD_ERR_INDEX;  // no error history
    }
    std::lock_guard lock(CcmProcessLock());
    Producer& p = P();
    p = Producer{};
    Producer next;
    if (const int result = Value(0x1014, 0, next.emergencyId); result != CCM_OK) {
        return result;
    }
    if (const int result = Value(0x1001, 0, next.errorRegister); result != CCM_OK) {
        return result;
    }
    if (const int result = Value(0x1003, 0, next.historyCount); result != CCM_OK) {
        return result;
    }
    if (params->history == nullptr || params->count == 0) {
        return OBD_ERR_INDEX;
    }
    for (std::uint8_t i = 0; i < params->count; ++i) {
        if (const int result = Value(0x1003, static_cast<std::uint8_t>(i + 1), params->history[i]);
            result != CCM_OK) {
            return result;
        }
    }
    next.history = params->history;
    next.depth = params->count;
    next.started = true;
    p = next;
    return CCM_OK;
}

int EmcpDeleteInstance() {
    std::lock_guard lock(CcmProcessLock());
    FreeEmergencyCob();
    P().started = false;
    return CCM_OK;
}

int EmcpNmtEvent(int event) {
    std::lock_guard lock(CcmProcessLock());
    Producer& p = P();
    if (!p.started) {
        return CCM_OK;
    }
    if (event == NMT_EVENT_RESET_COMM_DOWN) {
        FreeEmergencyCob();
    } else if (event == NMT_EVENT_RESET_COMM_UP) {
        return DefineEmergencyCob(*p.emergencyId);
    }
    return CCM_OK;
}

int EmcpSendEmergency(const EmcyRecord* record) {
    if (record == nullptr) {
        return OBD_ERR_INDEX;
    }
    std::lock_guard lock(CcmProcessLock());
    Producer& p = P();
    if (!p.started) {
        return CCM_OK;
    }
    // The error register holds the master's state whether or not a frame goes out.
    *p.errorRegister = record->errorRegister;
    int result = CCM_OK;
    if (ObdGetNodeState() != NMT_STATE_STOPPED && p.handle != COB_NO_HANDLE && p.data != nullptr) {
        p.data[0] = static_cast<std::uint8_t>(record->errorCode);
        p.data[1] = static_cast<std::uint8_t>(record->errorCode >> 8);
        p.data[2] = record->errorRegister;
        std::memcpy(p.data + 3, record->manufacturer, sizeof record->manufacturer);
        result = CobSend(p.handle, 1);
    }
    if (record->errorCode != 0) {
        PushHistory(record->errorCode, record->additionalInfo);
    }
    return result;
}

int EmcpCbConfigEmergencyId(ObdCallbackParam* param) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    std::lock_guard lock(CcmProcessLock());
    std::uint32_t value = 0;
    if (param->data != nullptr) {
        std::memcpy(&value, param->data, sizeof value);
    }
    if (param->event == OBD_EVENT_CHECK_WRITE) {
        if ((value & kCobIdNotValid) == 0) {
            const CobParam cob = EmergencyCob(value);
            if (const int result = CobCheck(value, &cob); result != CCM_OK) {
                param->abortCode = kAbortParameter;
                return result;
            }
        }
        FreeEmergencyCob();
        return CCM_OK;
    }
    if (param->event == OBD_EVENT_AFTER_WRITE && (value & kCobIdNotValid) == 0) {
        if (const int result = DefineEmergencyCob(value); result != CCM_OK) {
            param->abortCode = kAbortParameter;
            return result;
        }
    }
    return CCM_OK;
}

int EmcpCbPreDefinedErrorField(ObdCallbackParam* param) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    if (param->event != OBD_EVENT_CHECK_WRITE) {
        return CCM_OK;
    }
    if (param->subindex != 0) {
        param->abortCode = kAbortReadOnly;
        return OBD_ERR_READ_ONLY;
    }
    if (param->data == nullptr || *static_cast<const std::uint8_t*>(param->data) != 0) {
        param->abortCode = kAbortValue;
        return OBD_ERR_NO_WRITE;
    }
    std::lock_guard lock(CcmProcessLock());
    Producer& p = P();
    for (std::uint8_t i = 0; p.history != nullptr && i < p.depth; ++i) {
        PutHistory(p.history[i], 0);
    }
    return CCM_OK;
}

int EmccInit(const EmccParams* params) {
    return params != nullptr ? EmccAddInstance(params) : CCM_OK;
}

int EmccAddInstance(const EmccParams* params) {
    if (params == nullptr) {
        return EMCC_ERR_NODE_ID;
    }
    std::lock_guard lock(CcmProcessLock());
    Consumer& c = C();
    c.callback.store(params->callback);
    c.records = params->records;
    c.count = params->records != nullptr ? params->count : 0;
    for (std::uint8_t i = 0; i < c.count; ++i) {
        EmccRecord& r = c.records[i];
        r = EmccRecord{};
        r.cob.type = COB_TYPE_RECEIVE;
        r.cob.length = 8;
        r.cob.callback = &Receive;
        r.cob.argument = reinterpret_cast<std::uintptr_t>(&r);
        r.cob.handle = COB_NO_HANDLE;
    }
    return CCM_OK;
}

int EmccDeleteInstance() {
    std::lock_guard lock(CcmProcessLock());
    Consumer& c = C();
    for (std::uint8_t i = 0; c.records != nullptr && i < c.count; ++i) {
        EmccRecord& r = c.records[i];
        if (r.cob.handle != COB_NO_HANDLE) {
            CobUndefine(r.cob.handle);
            r.cob.handle = COB_NO_HANDLE;
        }
        r.nodeId = 0;
    }
    c.records = nullptr;
    c.count = 0;
    return CCM_OK;
}

int EmccNmtEvent(int) {
    return CCM_OK;
}

int EmccSetEventCallback(EmccEventCallback callback) {
    C().callback.store(callback);
    return CCM_OK;
}

int EmccAddProducerNode(std::uint8_t nodeId) {
    if (nodeId == 0) {
        return CCM_OK;
    }
    if (nodeId > kMaxNodeId) {
        return EMCC_ERR_NODE_ID;
    }
    std::lock_guard lock(CcmProcessLock());
    if (FindProducer(nodeId) != nullptr) {
        return EMCC_ERR_LISTED;
    }
    EmccRecord* r = FindProducer(0);
    if (r == nullptr) {
        return EMCC_ERR_TABLE_FULL;
    }
    r->cob.cobId = kEmergencyBase + nodeId;
    r->cob.handle = COB_NO_HANDLE;
    if (const int result = CobDefine(&r->cob); result != CCM_OK) {
        r->cob.handle = COB_NO_HANDLE;
        return result;
    }
    r->nodeId = nodeId;
    return CCM_OK;
}

int EmccDeleteProducerNode(std::uint8_t nodeId) {
    if (nodeId == 0) {
        return CCM_OK;
    }
    if (nodeId > kMaxNodeId) {
        return EMCC_ERR_NODE_ID;
    }
    std::lock_guard lock(CcmProcessLock());
    EmccRecord* r = FindProducer(nodeId);
    if (r == nullptr) {
        return EMCC_ERR_NOT_LISTED;
    }
    r->nodeId = 0;
    if (r->cob.handle != COB_NO_HANDLE) {
        CobUndefine(r->cob.handle);
    }
    r->cob.handle = COB_NO_HANDLE;
    r->cob.data = nullptr;
    r->cob.lengthPtr = nullptr;
    return CCM_OK;
}

int CcmInitEmcc() {
    return EmccSetEventCallback(&Relay);
}

int CcmEmccDefineProducerTab(const std::uint8_t* nodes, std::uint8_t count) {
    if (nodes == nullptr) {
        return count == 0 ? CCM_OK : EMCC_ERR_NODE_ID;
    }
    for (std::uint8_t i = 0; i < count; ++i) {
        if (const int result = EmccAddProducerNode(nodes[i]); result != CCM_OK) {
            return result;
        }
    }
    return CCM_OK;
}
