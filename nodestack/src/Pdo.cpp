#include "Pdo.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Nmt.h"

namespace kinetra::nodestack {
namespace {

constexpr std::uint16_t kRpdoFirst = 0x1400;
constexpr std::uint16_t kRpdoLast = 0x15FF;
constexpr std::uint16_t kTpdoFirst = 0x1800;
constexpr std::uint16_t kTpdoLast = 0x19FF;
constexpr std::uint16_t kMappingBit = 0x200;
constexpr std::uint32_t kCobIdInvalid = 0x80000000u;
constexpr std::uint32_t kCobIdNoRtr = 0x40000000u;
constexpr std::uint32_t kSyncProducer = 0x40000000u;
constexpr std::uint32_t kIdentifier = 0x7FF;
constexpr std::uint8_t kMaxEntries = 8;
constexpr std::uint32_t kMaxBits = 64;
constexpr std::uint8_t kLengthError = 0x40;
constexpr std::uint8_t kSyncProducerType = COB_TYPE_SEND | COB_OPTION_QUEUE_A;
constexpr std::uint8_t kSyncConsumerType = COB_TYPE_RECEIVE | COB_OPTION_QUEUE_A;
constexpr std::uint8_t kNoClass = 0xFF;

// Transmission classes.
constexpr std::uint8_t kSyncAcyclic = 0;
constexpr std::uint8_t kSyncCyclic = 1;
constexpr std::uint8_t kSyncRtr = 2;
constexpr std::uint8_t kAsyncRtr = 3;
constexpr std::uint8_t kEventManufacturer = 4;
constexpr std::uint8_t kEventProfile = 5;

struct Module {
    PdoRecord* rpdo = nullptr;
    std::uint16_t rpdoCount = 0;
    PdoRecord* tpdo = nullptr;
    std::uint16_t tpdoCount = 0;
    CcmCanEventCallback event = nullptr;
    bool reconfiguring = false;
    PdoEventRecord report{};
    std::uint8_t scratch[8]{};
    // SYNC
    CobParam sync{};
    std::uint32_t* syncId = nullptr;
    std::uint32_t* syncCycle = nullptr;
    std::uint32_t* syncWindow = nullptr;
    std::uint32_t cycle = 0;   // 0.1 ms
    std::uint32_t window = 0;  // 0.1 ms
    std::uint32_t lastSync = 0;
    PdoSyncCallback syncCallback = nullptr;
};

// Every path that changes PDO records holds both locks, the process lock first.
using Locks = CcmModuleLock;

Module& P() {
    return Persistent<Module>();
}

const CcmModules& Od() {
    return CcmActiveModules();
}

bool Operational() {
    return NmtState() == NMT_STATE_OPERATIONAL;
}

bool IsTpdo(const PdoRecord& pdo) {
    return pdo.communicationIndex >= kTpdoFirst;
}

bool Valid(const PdoRecord& pdo) {
    return (pdo.flags & PDO_FLAG_VALID) != 0;
}

std::uint8_t ClassOf(std::uint8_t type) {
    if (type == 0) {
        return kSyncAcyclic;
    }
    if (type <= 240) {
        return kSyncCyclic;
    }
    switch (type) {
        case 252:
            return kSyncRtr;
        case 253:
            return kAsyncRtr;
        case 254:
            return kEventManufacturer;
        case 255:
            return kEventProfile;
        default:
            return kNoClass;
    }
}

std::uint8_t CobTypeOf(const PdoRecord& pdo) {
    const bool noRtr = (pdo.cobId & kCobIdNoRtr) != 0;
    if (pdo.communicationIndex >= kRpdoFirst && pdo.communicationIndex <= kRpdoLast) {
        return noRtr ? COB_TYPE_RECEIVE : COB_TYPE_RECEIVE_RTR;
    }
    if (pdo.communicationIndex >= kTpdoFirst && pdo.communicationIndex <= kTpdoLast) {
        if (pdo.transmissionClass == kSyncRtr || pdo.transmissionClass == kAsyncRtr) {
            return COB_TYPE_RTR_ANSWER;
        }
        return noRtr ? COB_TYPE_SEND : COB_TYPE_RTR_ANSWER_SEND;
    }
    return COB_TYPE_RECEIVE;
}

int Report(const PdoRecord& pdo, int code, std::uint32_t mapping = 0, std::uint8_t error = 0) {
    Module& m = P();
    m.report = {pdo.communicationIndex, static_cast<std::uint16_t>(mapping >> 16),
                static_cast<std::uint8_t>(mapping >> 8), error};
    return m.event != nullptr ? m.event(&m.report, code) : CCM_OK;
}

PdoRecord* Find(std::uint16_t index) {
    Module& m = P();
    const auto wanted = static_cast<std::uint16_t>(index & ~kMappingBit);
    for (auto [table, count] : {std::pair{m.rpdo, m.rpdoCount}, std::pair{m.tpdo, m.tpdoCount}}) {
        for (std::uint16_t i = 0; table != nullptr && i < count; ++i) {
            if (table[i].communicationIndex == wanted && wanted != 0) {
                return &table[i];
            }
        }
    }
    return nullptr;
}

template <typename Fn>
void ForEach(PdoRecord* table, std::uint16_t count, Fn fn) {
    for (std::uint16_t i = 0; table != nullptr && i < count; ++i) {
        fn(table[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Mapping

struct Mapped {
    std::uint8_t type = 0;
    std::uint8_t bytes = 0;
    ObdVarRecord* variable = nullptr;  // null: the stack's scratch value
};

std::uint8_t DummyType(std::uint32_t value) {
    const std::uint32_t index = value >> 16;
    return ((value >> 8) & 0xFF) == 0 && index >= 2 && index <= 7 ? static_cast<std::uint8_t>(index) : 0;
}

std::uint32_t DummyBits(std::uint8_t type) {
    return type == 2 || type == 5 ? 8 : type == 3 || type == 6 ? 16 : 32;
}

// Checks one mapping value; on success `entry` is its dictionary entry (null for a dummy).
int CheckMapping(const PdoRecord& pdo, std::uint32_t value, const ObdSubEntry** entry) {
    *entry = nullptr;
    const std::uint32_t bits = value & 0xFF;
    if (bits == 0 || bits % 8 != 0) {
        return PDO_ERR_MAPPING_ENTRY;
    }
    if (const std::uint8_t dummy = DummyType(value); dummy != 0 && !IsTpdo(pdo)) {
        return bits == DummyBits(dummy) ? CCM_OK : PDO_ERR_MAPPING_ENTRY;
    }
    const CcmModules& od = Od();
    if (od.ObdLookUp == nullptr || od.ObdGetObjectSize == nullptr) {
        return PDO_ERR_MAPPING_ENTRY;
    }
    const ObdSubEntry* found = nullptr;
    std::uint8_t subindex = 0;
    if (od.ObdLookUp(static_cast<std::uint16_t>(value >> 16), static_cast<std::uint8_t>(value >> 8), nullptr,
                     &found, &subindex) != CCM_OK ||
        found == nullptr) {
        return PDO_ERR_MAPPING_ENTRY;
    }
    const std::uint8_t needed = OBD_MAPPABLE | OBD_VAR | (IsTpdo(pdo) ? 0 : OBD_WRITE);
    if ((found->flags & needed) != needed || od.ObdGetObjectSize(found, subindex) != bits / 8) {
        return PDO_ERR_MAPPING_ENTRY;
    }
    *entry = found;
    return CCM_OK;
}

bool Resolve(const PdoMappingEntry& map, Mapped& out) {
    out.bytes = static_cast<std::uint8_t>((map.value & 0xFF) / 8);
    if (map.entry == nullptr) {
        out.type = DummyType(map.value);
        out.variable = nullptr;
        return out.type != 0;
    }
    out.type = map.entry->type;
    const CcmModules& od = Od();
    out.variable = od.ObdGetVarEntryMapp != nullptr ? od.ObdGetVarEntryMapp(map.entry, map.value) : nullptr;
    return out.variable != nullptr && out.variable->data != nullptr;
}

// Packs every mapped variable into the COB data; with callbacks, calls each variable's callback.
void Pack(PdoRecord& pdo, bool callbacks) {
    if (pdo.cob.data == nullptr) {
        return;
    }
    std::uint32_t offset = 0;
    for (std::uint8_t i = 0; i < std::min(pdo.mappingCount, kMaxEntries); ++i) {
        const PdoMappingEntry& map = pdo.mapping[i];
        Mapped mapped;
        if (offset + (map.value & 0xFF) / 8 > 8 || !Resolve(map, mapped) || mapped.variable == nullptr ||
            Od().ObdGetNumObjectData == nullptr ||
            Od().ObdGetNumObjectData(pdo.cob.data + offset, mapped.variable->data, mapped.type) != CCM_OK) {
            Report(pdo, CCM_EVENT_PDO_PACK, map.value);
        } else if (callbacks && mapped.variable->callback != nullptr) {
            mapped.variable->callback(mapped.variable->argument);
        }
        offset += (map.value & 0xFF) / 8;
    }
}

// Unpacks a received RPDO into its variables. A frame shorter than the mapping is reported and
// never unpacked; false: nothing was processed.
bool Unpack(PdoRecord& pdo, bool callbacks) {
    if (pdo.cob.data == nullptr || pdo.cob.lengthPtr == nullptr) {
        return false;
    }
    const std::uint8_t received = *pdo.cob.lengthPtr;
    if (pdo.cob.length > received) {
        if ((pdo.flags & PDO_FLAG_LENGTH_ERROR) == 0) {
            pdo.flags |= PDO_FLAG_LENGTH_ERROR;
            Report(pdo, CCM_EVENT_PDO_LENGTH, 0, kLengthError);
        }
        pdo.flags &= static_cast<std::uint8_t>(~PDO_FLAG_CALLBACKS_DUE);
        return false;
    }
    if ((pdo.flags & PDO_FLAG_LENGTH_ERROR) != 0) {
        pdo.flags &= static_cast<std::uint8_t>(~PDO_FLAG_LENGTH_ERROR);
        if (Report(pdo, CCM_EVENT_PDO_LENGTH, 0, 0) != CCM_OK) {
            pdo.flags &= static_cast<std::uint8_t>(~PDO_FLAG_CALLBACKS_DUE);
            return false;
        }
    }
    if (pdo.transmissionClass == kSyncRtr || pdo.transmissionClass == kAsyncRtr) {
        return false;
    }
    std::uint32_t offset = 0;
    for (std::uint8_t i = 0; i < std::min(pdo.mappingCount, kMaxEntries); ++i) {
        const PdoMappingEntry& map = pdo.mapping[i];
        Mapped mapped;
        const bool resolved = offset + (map.value & 0xFF) / 8 <= 8 && Resolve(map, mapped);
        void* target = resolved && mapped.variable != nullptr ? mapped.variable->data : P().scratch;
        if (!resolved || Od().ObdSetNumObjectData == nullptr ||
            Od().ObdSetNumObjectData(target, pdo.cob.data + offset, mapped.type) != CCM_OK) {
            Report(pdo, CCM_EVENT_PDO_UNPACK, map.value);
        } else if (callbacks && mapped.variable != nullptr && mapped.variable->callback != nullptr) {
            mapped.variable->callback(mapped.variable->argument);
        }
        offset += (map.value & 0xFF) / 8;
    }
    return true;
}

void CallBack(PdoRecord& pdo) {
    const bool due = (pdo.flags & PDO_FLAG_CALLBACKS_DUE) != 0;
    pdo.flags &= static_cast<std::uint8_t>(~PDO_FLAG_CALLBACKS_DUE);
    if (due && pdo.callback != nullptr) {
        pdo.callback(pdo.communicationIndex);
    }
}

// The send step of a TPDO: sends what was requested, then the PDO callback if it was due.
void SendStep(PdoRecord& pdo, std::uint32_t sendNow, std::uint32_t now) {
    if ((pdo.flags & PDO_FLAG_SEND_REQUESTED) != 0) {
        Pack(pdo, (pdo.flags & PDO_FLAG_CALLBACKS_DUE) != 0);
        pdo.lastTransfer = now;
        const int result = CobSend(pdo.cob.handle, sendNow);
        if (result == CCM_OK) {
            pdo.flags &= static_cast<std::uint8_t>(~(PDO_FLAG_CHANGED | PDO_FLAG_SEND_REQUESTED));
        } else {
            Report(pdo, CCM_EVENT_PDO_SEND, 0, static_cast<std::uint8_t>(result));
        }
        if (pdo.cob.data != nullptr) {
            std::memcpy(pdo.lastSent, pdo.cob.data, sizeof pdo.lastSent);
        }
    }
    CallBack(pdo);
}

// ---------------------------------------------------------------------------------------------
// Reception, SYNC

int Received(std::uintptr_t argument, std::uint32_t flag) {
    Locks lock(PdoProcessLock());
    auto& pdo = *reinterpret_cast<PdoRecord*>(argument);
    if (!Operational() || !Valid(pdo)) {
        return CCM_OK;
    }
    const std::uint32_t now = CcmGetTime();
    if (pdo.eventTime != 0 && pdo.lastTransfer != 0 && now - pdo.lastTransfer > pdo.eventTime &&
        Report(pdo, CCM_EVENT_PDO_EVENT_TIMER) != CCM_OK) {
        return CCM_OK;
    }
    pdo.lastTransfer = now;
    if (flag == 0) {
        pdo.flags |= PDO_FLAG_RECEIVED;
        if (pdo.transmissionClass == kSyncAcyclic || pdo.transmissionClass == kSyncCyclic) {
            Unpack(pdo, false);
        } else if (pdo.transmissionClass == kEventManufacturer || pdo.transmissionClass == kEventProfile) {
            pdo.flags |= PDO_FLAG_CALLBACKS_DUE;
            Unpack(pdo, true);
        }
    } else {
        pdo.flags |= PDO_FLAG_CALLBACKS_DUE;
        Pack(pdo, true);
    }
    CallBack(pdo);
    return CCM_OK;
}

bool WindowClosed(const PdoRecord& pdo, std::uint32_t start) {
    const Module& m = P();
    if (m.window != 0 && CcmGetTime() - start >= m.window) {
        Report(pdo, CCM_EVENT_SYNC_WINDOW);
        return true;
    }
    return false;
}

void SyncHandler() {
    Module& m = P();
    if (!Operational()) {
        return;
    }
    if (m.syncCallback != nullptr) {
        m.syncCallback();
    }
    const std::uint32_t start = CcmGetTime();
    for (std::uint16_t i = 0; m.tpdo != nullptr && i < m.tpdoCount; ++i) {
        PdoRecord& pdo = m.tpdo[i];
        if (WindowClosed(pdo, start)) {
            break;
        }
        if (!Valid(pdo)) {
            continue;
        }
        constexpr auto kDue = static_cast<std::uint8_t>(PDO_FLAG_SEND_REQUESTED | PDO_FLAG_CALLBACKS_DUE);
        switch (pdo.transmissionClass) {
            case kSyncAcyclic:
                if ((pdo.flags & PDO_FLAG_CHANGED) != 0) {
                    pdo.flags |= kDue;
                }
                break;
            case kSyncCyclic:
                if (--pdo.syncCountdown == 0) {
                    pdo.syncCountdown = pdo.transmissionType;
                    pdo.flags |= kDue;
                }
                break;
            case kSyncRtr:
                pdo.flags |= kDue;
                break;
            default:
                continue;  // the asynchronous pass keeps the event-driven timing
        }
        SendStep(pdo, 0, CcmGetTime());
    }
    for (std::uint16_t i = 0; m.rpdo != nullptr && i < m.rpdoCount; ++i) {
        PdoRecord& pdo = m.rpdo[i];
        if (WindowClosed(pdo, start)) {
            return;
        }
        if (Valid(pdo) && (pdo.transmissionClass == kSyncAcyclic || pdo.transmissionClass == kSyncCyclic) &&
            (pdo.flags & PDO_FLAG_RECEIVED) != 0) {
            pdo.flags |= PDO_FLAG_CALLBACKS_DUE;
            if (Unpack(pdo, true)) {
                CallBack(pdo);
            }
            pdo.flags &= static_cast<std::uint8_t>(~(PDO_FLAG_RECEIVED | PDO_FLAG_CALLBACKS_DUE));
        }
    }
}

int SyncReceived(std::uintptr_t, std::uint32_t) {
    Locks lock(PdoProcessLock());
    SyncHandler();
    return CCM_OK;
}

// One SYNC as producer (or the handler alone without a 0x1005 entry).
int ProduceSync() {
    Module& m = P();
    if (NmtState() == NMT_STATE_STOPPED) {
        return CCM_OK;
    }
    if (m.syncId == nullptr) {
        SyncHandler();
        return CCM_OK;
    }
    if ((m.sync.type & 0x0F) != COB_TYPE_SEND || m.sync.handle == COB_NO_HANDLE) {
        return CCM_OK;
    }
    const int result = CobSend(m.sync.handle, 0);
    SyncHandler();
    return result;
}

int PrepareSync(std::uint32_t value) {
    Module& m = P();
    if ((value & kSyncProducer) != 0) {
        m.sync.type = kSyncProducerType;
        m.sync.callback = nullptr;
    } else {
        m.sync.type = kSyncConsumerType;
        m.sync.callback = &SyncReceived;
    }
    m.sync.length = 0;
    m.lastSync = CcmGetTime();
    const int result = CobCheck(value & 0x3FFFFFFFu, &m.sync);
    return result == COB_ERR_ID_NOT_VALID ? CCM_OK : result;
}

int DefineSync(std::uint32_t value) {
    Module& m = P();
    CcmFreeCob(m.sync);
    m.sync.cobId = value & kIdentifier;
    return CobDefine(&m.sync);
}

// ---------------------------------------------------------------------------------------------
// Configuration

// Rebuilds a PDO after its COB-ID or transmission type changed; invalid with COB-ID bit 31.
int Rebuild(PdoRecord& pdo) {
    CcmFreeCob(pdo.cob);
    pdo.transmissionClass = ClassOf(pdo.transmissionType);
    pdo.flags &= static_cast<std::uint8_t>(~PDO_FLAG_VALID);
    if ((pdo.cobId & kCobIdInvalid) != 0) {
        return CCM_OK;
    }
    pdo.cob.cobId = pdo.cobId & kIdentifier;
    pdo.cob.type = CobTypeOf(pdo);
    pdo.cob.callback = &Received;
    pdo.cob.argument = reinterpret_cast<std::uintptr_t>(&pdo);
    if (pdo.transmissionClass == kSyncCyclic) {
        pdo.syncCountdown = pdo.transmissionType;
    }
    pdo.lastTransfer = 0;
    if (const int result = CobDefine(&pdo.cob); result != CCM_OK) {
        return result;
    }
    pdo.flags |= PDO_FLAG_VALID;
    return CCM_OK;
}

int Refuse(ObdCallbackParam& param, std::uint32_t abort, int code) {
    param.abortCode = abort;
    return code;
}

int CheckCommu(PdoRecord& pdo, ObdCallbackParam& param) {
    switch (param.subindex) {
        case 1: {
            std::uint32_t value = 0;
            std::memcpy(&value, param.data, sizeof value);
            if ((value & kCobIdInvalid) == 0) {
                const int result = CobCheck(value & 0x7FFFFFFFu, &pdo.cob);
                if (result == COB_ERR_ID_NOT_USABLE || result == COB_ERR_ID_USED) {
                    return Refuse(param, kAbortIncompatible, result);
                }
            }
            return CCM_OK;
        }
        case 2: {
            const std::uint8_t type = *static_cast<const std::uint8_t*>(param.data);
            return ClassOf(type) == kNoClass ? Refuse(param, kAbortValueRange, OBD_ERR_TRANSMISSION_TYPE) : CCM_OK;
        }
        case 3:
            return Valid(pdo) ? Refuse(param, kAbortNotWritable, OBD_ERR_READ_ONLY) : CCM_OK;
        default:
            return CCM_OK;
    }
}

int ApplyCommu(PdoRecord& pdo, std::uint8_t subindex) {
    if (subindex == 5) {
        pdo.eventTime = static_cast<std::uint32_t>(pdo.eventTimer) * 10;
        return CCM_OK;
    }
    if (subindex != 1 && subindex != 2) {
        return CCM_OK;
    }
    const int result = Rebuild(pdo);
    if (result != CCM_OK) {
        CcmFreeCob(pdo.cob);
        pdo.flags &= static_cast<std::uint8_t>(~PDO_FLAG_VALID);
    } else if (!Operational() && pdo.cob.handle != COB_NO_HANDLE) {
        CobClearRtr(pdo.cob.handle);
    }
    return result;
}

int CheckMapp(PdoRecord& pdo, ObdCallbackParam& param) {
    if (!P().reconfiguring && Valid(pdo)) {
        return Refuse(param, kAbortNotWritable, OBD_ERR_READ_ONLY);
    }
    if (param.subindex == 0) {
        const std::uint8_t count = *static_cast<const std::uint8_t*>(param.data);
        if (count > kMaxEntries) {
            return Refuse(param, kAbortMappingLength, PDO_ERR_MAPPING_SIZE);
        }
        std::uint32_t bits = 0;
        for (std::uint8_t i = 0; i < count; ++i) {
            const std::uint32_t value = pdo.mapping[i].value;
            if (value == 0) {
                return Refuse(param, kAbortValueRange, PDO_ERR_MAPPING_ENTRY);
            }
            const ObdSubEntry* entry = nullptr;
            if (const int result = CheckMapping(pdo, value, &entry); result != CCM_OK) {
                return Refuse(param, kAbortValueRange, result);
            }
            bits += value & 0xFF;
        }
        return bits > kMaxBits ? Refuse(param, kAbortMappingLength, PDO_ERR_MAPPING_SIZE) : CCM_OK;
    }
    if (param.subindex > kMaxEntries) {
        return CCM_OK;
    }
    if (pdo.mappingCount != 0) {
        return Refuse(param, kAbortUnsupportedAccess, OBD_ERR_NO_WRITE);
    }
    std::uint32_t value = 0;
    std::memcpy(&value, param.data, sizeof value);
    const ObdSubEntry* entry = nullptr;
    if (value != 0 && CheckMapping(pdo, value, &entry) != CCM_OK) {
        return Refuse(param, kAbortNotMappable, OBD_ERR_NO_WRITE);
    }
    return CCM_OK;
}

int ApplyMapp(PdoRecord& pdo) {
    if (pdo.mappingCount == 0) {
        return CCM_OK;
    }
    pdo.flags &= static_cast<std::uint8_t>(~(PDO_FLAG_CHANGED | PDO_FLAG_RECEIVED));
    std::uint32_t bits = 0;
    int last = CCM_OK;
    for (std::uint8_t i = 0; i < std::min(pdo.mappingCount, kMaxEntries); ++i) {
        PdoMappingEntry& map = pdo.mapping[i];
        if (const int result = CheckMapping(pdo, map.value, &map.entry); result != CCM_OK) {
            P().report = {pdo.communicationIndex, static_cast<std::uint16_t>(map.value >> 16),
                          static_cast<std::uint8_t>(map.value >> 8), static_cast<std::uint8_t>(result)};
            if (P().event != nullptr) {
                P().event(&P().report, CCM_EVENT_PDO_MAPPING);
            }
            last = result;
        }
        bits += map.value & 0xFF;
    }
    pdo.cob.length = static_cast<std::uint8_t>(std::min<std::uint32_t>(bits / 8, 8));
    if (pdo.cob.handle != COB_NO_HANDLE) {
        CobSetParam(&pdo.cob);
    }
    return last;
}

void ResetRecord(PdoRecord& pdo) {
    CcmFreeCob(pdo.cob);
    pdo.flags = 0;
    pdo.lastTransfer = 0;
    pdo.cob.callback = &Received;
    pdo.cob.argument = reinterpret_cast<std::uintptr_t>(&pdo);
    pdo.cob.type = CobTypeOf(pdo);
}

// Re-applies a PDO's stored parameters after a reset of communication.
int Reapply(PdoRecord& pdo) {
    ObdCallbackParam param{pdo.communicationIndex, 1, OBD_EVENT_CHECK_WRITE, &pdo.cobId, 0};
    if (const int result = CheckCommu(pdo, param); result != CCM_OK) {
        return result;
    }
    if (const int result = ApplyCommu(pdo, 1); result != CCM_OK) {
        return result;
    }
    ObdCallbackParam mapping{static_cast<std::uint16_t>(pdo.communicationIndex | kMappingBit), 0,
                             OBD_EVENT_CHECK_WRITE, &pdo.mappingCount, 0};
    if (const int result = CheckMapp(pdo, mapping); result != CCM_OK) {
        return result;
    }
    if (const int result = ApplyMapp(pdo); result != CCM_OK) {
        return result;
    }
    std::memset(pdo.lastSent, 0, sizeof pdo.lastSent);
    pdo.eventTime = static_cast<std::uint32_t>(pdo.eventTimer) * 10;
    return CCM_OK;
}

int ApplySyncValues() {
    Module& m = P();
    if (m.syncId != nullptr) {
        if (const int result = PrepareSync(*m.syncId); result != CCM_OK) {
            return result;
        }
        if (const int result = DefineSync(*m.syncId); result != CCM_OK) {
            return result;
        }
    }
    m.window = m.syncWindow != nullptr ? *m.syncWindow / 100 : 0;
    m.cycle = m.syncCycle != nullptr ? *m.syncCycle / 100 : 0;
    m.lastSync = CcmGetTime();
    return CCM_OK;
}

// The object callback of a PDO's communication or mapping entries: the look-up, the check
// before a write and the application after it.
int ObjectCallback(ObdCallbackParam* param, int (*check)(PdoRecord&, ObdCallbackParam&),
                   int (*apply)(PdoRecord&, const ObdCallbackParam&)) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    Locks lock(PdoProcessLock());
    PdoRecord* pdo = Find(param->index);
    if (pdo == nullptr) {
        return param->event == OBD_EVENT_LOOKUP ? OBD_ERR_INDEX : CCM_OK;
    }
    if (param->event == OBD_EVENT_CHECK_WRITE) {
        return check(*pdo, *param);
    }
    return param->event == OBD_EVENT_AFTER_WRITE ? apply(*pdo, *param) : CCM_OK;
}

int Bind(void* record, std::uint16_t index) {
    auto& pdo = *static_cast<PdoRecord*>(record);
    pdo.communicationIndex = index;
    ResetRecord(pdo);
    return CCM_OK;
}

std::uint32_t* ValueOf(std::uint16_t index) {
    void* value = nullptr;
    const CcmModules& od = Od();
    if (od.ObdGetEntry == nullptr || od.ObdGetEntry(index, 0, &value) != CCM_OK) {
        return nullptr;
    }
    return static_cast<std::uint32_t*>(value);
}

// Module entries for the frame.
int PdoFromModuleParams(CcmModuleParams* params) {
    const PdoParams pdo{static_cast<PdoRecord*>(params->rpdoTable), params->rpdoCount,
                        static_cast<PdoRecord*>(params->tpdoTable), params->tpdoCount,
                        params->pdoEvent, params->pdoMaxMapping};
    return PdoAddInstance(&pdo);
}

int CheckVarDue() {
    std::uint8_t due = 0;
    PdoProcessCheckVar(0, &due);
    return due;
}

void SyncRelay() {
    CcmRaiseAppEvent(CCM_SOURCE_SYNC, 0, 0, 0, 0);
}

int WriteU32(std::uint16_t index, std::uint32_t value) {
    const CcmModules& od = Od();
    return od.ObdWriteEntry != nullptr ? od.ObdWriteEntry(index, 0, &value, sizeof value) : OBD_ERR_INDEX;
}

}  // namespace

void PdoFillModules(CcmModules& modules) {
    modules.pdo = {&PdoFromModuleParams, &PdoProcessAsync, &PdoNmtEvent, &PdoDeleteInstance};
    modules.PdoProcessSync = &PdoProcessSync;
    modules.PdoProcessCheckVar = &CheckVarDue;
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int PdoInit(const PdoParams* params) {
    return params == nullptr ? CCM_OK : PdoAddInstance(params);
}

int PdoAddInstance(const PdoParams* params) {
    if (params == nullptr) {
        return PDO_ERR_MAX_MAPPING;  // no largest mapping count of 8
    }
    if (params->maxMapping != kMaxEntries) {
        return PDO_ERR_MAX_MAPPING;
    }
    Locks lock(PdoProcessLock());
    Module& m = P();
    m = Module{};
    m.sync.handle = COB_NO_HANDLE;
    m.rpdo = params->rpdo;
    m.rpdoCount = params->rpdo != nullptr ? params->rpdoCount : 0;
    m.tpdo = params->tpdo;
    m.tpdoCount = params->tpdo != nullptr ? params->tpdoCount : 0;
    m.event = params->event;
    // Records the dictionary does not bind stay unused; none holds a COB from an earlier run.
    const auto unbind = [](PdoRecord& pdo) {
        pdo.communicationIndex = 0;
        pdo.flags = 0;
        pdo.cob = CobParam{};
        pdo.cob.handle = COB_NO_HANDLE;
    };
    ForEach(m.rpdo, m.rpdoCount, unbind);
    ForEach(m.tpdo, m.tpdoCount, unbind);
    if (const auto bind = Od().ObdInitModuleTab; bind != nullptr) {
        const ObdModuleTab rpdos{kRpdoFirst, sizeof(PdoRecord), &Bind, m.rpdo, kRpdoLast, m.rpdoCount};
        const ObdModuleTab tpdos{kTpdoFirst, sizeof(PdoRecord), &Bind, m.tpdo, kTpdoLast, m.tpdoCount};
        if (m.rpdoCount != 0) {
            bind(&rpdos);
        }
        if (m.tpdoCount != 0) {
            bind(&tpdos);
        }
    }
    m.syncId = ValueOf(0x1005);
    m.syncCycle = ValueOf(0x1006);
    m.syncWindow = ValueOf(0x1007);
    return ApplySyncValues();
}

int PdoDeleteInstance() {
    Locks lock(PdoProcessLock());
    Module& m = P();
    ForEach(m.rpdo, m.rpdoCount, [](PdoRecord& pdo) { CcmFreeCob(pdo.cob); });
    ForEach(m.tpdo, m.tpdoCount, [](PdoRecord& pdo) { CcmFreeCob(pdo.cob); });
    CcmFreeCob(m.sync);
    return CCM_OK;
}

int PdoNmtEvent(int event) {
    Locks lock(PdoProcessLock());
    Module& m = P();
    m.reconfiguring = true;
    int result = CCM_OK;
    if (event == NMT_EVENT_RESET_COMM_DOWN) {
        CcmFreeCob(m.sync);
    } else if (event == NMT_EVENT_RESET_COMM_UP) {
        result = ApplySyncValues();
    }
    if (event == NMT_EVENT_OPERATIONAL) {
        const std::uint32_t now = CcmGetTime();
        ForEach(m.tpdo, m.tpdoCount, [now](PdoRecord& pdo) {
            if (Valid(pdo) && pdo.transmissionType >= 252) {
                pdo.flags |= PDO_FLAG_SEND_REQUESTED;
                SendStep(pdo, 1, now);
            }
        });
    }
    for (auto [table, count] : {std::pair{m.rpdo, m.rpdoCount}, std::pair{m.tpdo, m.tpdoCount}}) {
        for (std::uint16_t i = 0; table != nullptr && i < count && result == CCM_OK; ++i) {
            PdoRecord& pdo = table[i];
            switch (event) {
                case NMT_EVENT_INIT:
                    pdo.callback = nullptr;
                    pdo.cob.length = 0;
                    break;
                case NMT_EVENT_RESET_COMM_DOWN:
                    ResetRecord(pdo);
                    break;
                case NMT_EVENT_RESET_COMM_UP:
                    result = Reapply(pdo);
                    break;
                case NMT_EVENT_PRE_OPERATIONAL:
                case NMT_EVENT_STOPPED:
                    if (IsTpdo(pdo) && Valid(pdo) && (pdo.cob.type & 0x0F) != COB_TYPE_SEND) {
                        CobClearRtr(pdo.cob.handle);
                    }
                    break;
                default:
                    break;
            }
        }
    }
    m.reconfiguring = false;
    return result;
}

int PdoDefineCallback(std::uint16_t index, PdoCallback callback) {
    Locks lock(PdoProcessLock());
    PdoRecord* pdo = Find(index);
    if (pdo == nullptr) {
        return PDO_ERR_NOT_FOUND;
    }
    pdo->callback = callback;
    return CCM_OK;
}

int PdoSend(std::uint16_t index) {
    Locks lock(PdoProcessLock());
    if (!Operational()) {
        return CCM_OK;
    }
    PdoRecord* pdo = Find(index);
    if (pdo == nullptr) {
        return PDO_ERR_NOT_FOUND;
    }
    if (!Valid(*pdo)) {
        return CCM_OK;
    }
    if (!IsTpdo(*pdo)) {
        return CobSend(pdo->cob.handle, 0);
    }
    pdo->flags |= PDO_FLAG_SEND_REQUESTED;
    if (pdo->transmissionClass != kSyncRtr && pdo->transmissionClass != kAsyncRtr) {
        pdo->flags |= PDO_FLAG_CALLBACKS_DUE;
    }
    SendStep(*pdo, 1, CcmGetTime());
    return CCM_OK;
}

int PdoSignalDynPdo(std::uint16_t index) {
    // The PDO lock only: the application may hold it around its variable changes.
    std::lock_guard lock(PdoProcessLock());
    if (!Operational()) {
        return CCM_OK;
    }
    PdoRecord* pdo = Find(index);
    if (pdo == nullptr || !IsTpdo(*pdo)) {
        return PDO_ERR_NOT_FOUND;
    }
    if (!Valid(*pdo)) {
        return CCM_OK;
    }
    switch (pdo->transmissionClass) {
        case kSyncAcyclic:
        case kEventManufacturer:
        case kEventProfile:
            pdo->flags |= PDO_FLAG_CHANGED | PDO_FLAG_SEND_REQUESTED | PDO_FLAG_CALLBACKS_DUE;
            break;
        case kAsyncRtr:
            pdo->flags |= PDO_FLAG_CHANGED | PDO_FLAG_SEND_REQUESTED;
            break;
        default:
            break;
    }
    return CCM_OK;
}

int PdoSignalVar(const void* variable) {
    if (variable == nullptr) {
        return PDO_ERR_NO_VARIABLE;  // no TPDO maps a variable there
    }
    // The PDO lock only: the application may hold it around its variable changes.
    std::lock_guard lock(PdoProcessLock());
    if (!Operational()) {
        return CCM_OK;
    }
    Module& m = P();
    bool marked = false;
    ForEach(m.tpdo, m.tpdoCount, [&](PdoRecord& pdo) {
        if (!Valid(pdo) || (pdo.flags & PDO_FLAG_CHANGED) != 0 || pdo.transmissionClass == kSyncCyclic ||
            pdo.transmissionClass == kSyncRtr) {
            return;
        }
        for (std::uint8_t i = 0; i < std::min(pdo.mappingCount, kMaxEntries); ++i) {
            Mapped mapped;
            if (Resolve(pdo.mapping[i], mapped) && mapped.variable != nullptr && mapped.variable->data == variable) {
                pdo.flags |= PDO_FLAG_CHANGED;
                marked = true;
                return;
            }
        }
    });
    return marked ? CCM_OK : PDO_ERR_NO_VARIABLE;
}

int PdoProcessCheckVar(std::uint32_t, std::uint8_t* asyncDue) {
    Locks lock(PdoProcessLock());
    std::uint8_t due = 0;
    if (Operational()) {
        Module& m = P();
        ForEach(m.tpdo, m.tpdoCount, [&](PdoRecord& pdo) {
            if (!Valid(pdo)) {
                return;
            }
            if ((pdo.flags & PDO_FLAG_CHANGED) != 0) {
                due = 1;
                return;
            }
            if (pdo.transmissionClass == kSyncCyclic || pdo.transmissionClass == kSyncRtr ||
                pdo.cob.data == nullptr) {
                return;
            }
            Pack(pdo, false);
            if (std::memcmp(pdo.cob.data, pdo.lastSent, std::min<std::size_t>(pdo.cob.length, 8)) != 0) {
                pdo.flags |= PDO_FLAG_CHANGED;
                if (pdo.transmissionClass != kSyncAcyclic) {
                    due = 1;
                }
            }
        });
    }
    if (asyncDue != nullptr) {
        *asyncDue = due;
    }
    return CCM_OK;
}

int PdoProcessAsync(std::uint32_t* nextDue) {
    Locks lock(PdoProcessLock());
    if (!Operational()) {
        return CCM_OK;
    }
    Module& m = P();
    const std::uint32_t now = CcmGetTime();
    std::uint32_t next = nextDue != nullptr ? *nextDue : kCcmNotDue;
    constexpr auto kDue = static_cast<std::uint8_t>(PDO_FLAG_SEND_REQUESTED | PDO_FLAG_CALLBACKS_DUE);
    ForEach(m.tpdo, m.tpdoCount, [&](PdoRecord& pdo) {
        if (!Valid(pdo)) {
            return;
        }
        if (pdo.transmissionClass == kAsyncRtr) {
            if ((pdo.flags & PDO_FLAG_CHANGED) != 0) {
                pdo.flags |= PDO_FLAG_SEND_REQUESTED;
            }
        } else if (pdo.transmissionClass == kEventManufacturer || pdo.transmissionClass == kEventProfile) {
            const std::uint32_t since = now - pdo.lastTransfer;
            if (pdo.eventTime != 0) {
                if (since >= pdo.eventTime) {
                    pdo.flags |= kDue;
                    next = std::min(next, pdo.eventTime);
                } else {
                    next = std::min(next, pdo.eventTime - since);
                }
            }
            if ((pdo.flags & PDO_FLAG_CHANGED) != 0) {
                if (pdo.inhibitTime == 0 || since >= pdo.inhibitTime) {
                    pdo.flags |= kDue;
                    if (pdo.inhibitTime != 0) {
                        next = std::min<std::uint32_t>(next, pdo.inhibitTime);
                    }
                } else {
                    next = std::min<std::uint32_t>(next, pdo.inhibitTime - since);
                }
            }
        } else {
            return;
        }
        pdo.passTime = now;
        SendStep(pdo, 0, now);
    });
    if (nextDue != nullptr) {
        *nextDue = next;
    }
    return CCM_OK;
}

int PdoProcessSync(std::uint32_t* nextDue) {
    Locks lock(PdoProcessLock());
    Module& m = P();
    if (m.cycle == 0) {
        if (nextDue != nullptr) {
            *nextDue = kCcmNotDue;
        }
        return CCM_OK;
    }
    const std::uint32_t now = CcmGetTime();
    const std::uint32_t since = now - m.lastSync;
    if (since < m.cycle) {
        if (nextDue != nullptr) {
            *nextDue = m.cycle - since;
        }
        return CCM_OK;
    }
    m.lastSync = now;
    const int result = ProduceSync();
    if (nextDue != nullptr) {
        *nextDue = m.cycle;
    }
    return result;
}

int PdoSendSync() {
    Locks lock(PdoProcessLock());
    return ProduceSync();
}

int PdoSetSyncCallback(PdoSyncCallback callback) {
    Locks lock(PdoProcessLock());
    P().syncCallback = callback;
    return CCM_OK;
}

int PdoCbConfigCommu(ObdCallbackParam* param) {
    return ObjectCallback(param, &CheckCommu, [](PdoRecord& pdo, const ObdCallbackParam& p) {
        return ApplyCommu(pdo, p.subindex);
    });
}

int PdoCbConfigMapp(ObdCallbackParam* param) {
    return ObjectCallback(param, &CheckMapp, [](PdoRecord& pdo, const ObdCallbackParam& p) {
        return p.subindex == 0 ? ApplyMapp(pdo) : CCM_OK;
    });
}

int PdoCbCfgSyncId(ObdCallbackParam* param) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    if (param->data == nullptr) {
        return CCM_OK;
    }
    Locks lock(PdoProcessLock());
    std::uint32_t value = 0;
    std::memcpy(&value, param->data, sizeof value);
    if (param->event == OBD_EVENT_CHECK_WRITE) {
        if (const int result = PrepareSync(value); result != CCM_OK) {
            return Refuse(*param, kAbortValueRange, result);
        }
    } else if (param->event == OBD_EVENT_AFTER_WRITE) {
        return DefineSync(value);
    }
    return CCM_OK;
}

int PdoCbCfgSyncCycle(ObdCallbackParam* param) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    if (param->data == nullptr || param->event != OBD_EVENT_AFTER_WRITE) {
        return CCM_OK;
    }
    Locks lock(PdoProcessLock());
    std::uint32_t value = 0;
    std::memcpy(&value, param->data, sizeof value);
    P().cycle = value / 100;
    P().lastSync = CcmGetTime();
    return CCM_OK;
}

int PdoCbCfgSyncWindow(ObdCallbackParam* param) {
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
    if (param->data == nullptr || param->event != OBD_EVENT_AFTER_WRITE) {
        return CCM_OK;
    }
    Locks lock(PdoProcessLock());
    std::uint32_t value = 0;
    std::memcpy(&value, param->data, sizeof value);
    P().window = value / 100;
    return CCM_OK;
}

// ---------------------------------------------------------------------------------------------
// Application layer

int CcmDefinePdoTab(const PdoTabEntry* entries, std::uint16_t count) {
    int result = CCM_OK;
    const CcmModules& od = Od();
    if (entries == nullptr && count != 0) {
        result = PDO_ERR_NOT_FOUND;
    }
    // A table that cannot be applied whole is refused before anything is written.
    for (std::uint16_t i = 0; result == CCM_OK && i < count; ++i) {
        if ((entries[i].flags & PDO_TAB_MAPPING) == PDO_TAB_MAPPING && entries[i].mappingCount > kMaxEntries) {
            result = PDO_ERR_MAPPING_SIZE;
        }
    }
    if (result == CCM_OK && count != 0 && (od.ObdWriteEntry == nullptr || od.ObdReadEntry == nullptr)) {
        result = OBD_ERR_INDEX;
    }
    Locks lock(PdoProcessLock());
    for (std::uint16_t i = 0; result == CCM_OK && i < count; ++i) {
        const PdoTabEntry& e = entries[i];
        const std::uint16_t index = e.communicationIndex;
        const auto write = [&](std::uint16_t at, std::uint8_t sub, const void* data, std::uint32_t size) {
            if (result == CCM_OK) {
                result = od.ObdWriteEntry(at, sub, data, size);
            }
        };
        if ((e.flags & PDO_TAB_COB_ID) != 0) {
            std::uint32_t cobId = 0;
            std::uint32_t size = sizeof cobId;
            result = od.ObdReadEntry(index, 1, &cobId, &size);
            if (result == CCM_OK && (cobId & kCobIdInvalid) == 0) {
                cobId |= kCobIdInvalid;
                write(index, 1, &cobId, sizeof cobId);
            }
        }
        if ((e.flags & PDO_TAB_TRANSMISSION_TYPE) != 0) {
            write(index, 2, &e.transmissionType, sizeof e.transmissionType);
        }
        if ((e.flags & PDO_TAB_INHIBIT_TIME) != 0) {
            write(index, 3, &e.inhibitTime, sizeof e.inhibitTime);
        }
        if ((e.flags & PDO_TAB_EVENT_TIMER) != 0) {
            write(index, 5, &e.eventTimer, sizeof e.eventTimer);
        }
        if ((e.flags & PDO_TAB_MAPPING) == PDO_TAB_MAPPING) {
            const auto mappingIndex = static_cast<std::uint16_t>(index | kMappingBit);
            const std::uint8_t zero = 0;
            write(mappingIndex, 0, &zero, sizeof zero);
            for (std::uint8_t n = 0; n < e.mappingCount; ++n) {
                write(mappingIndex, static_cast<std::uint8_t>(n + 1), &e.mapping[n], sizeof e.mapping[n]);
            }
            write(mappingIndex, 0, &e.mappingCount, sizeof e.mappingCount);
        }
        if ((e.flags & PDO_TAB_COB_ID) != 0) {
            write(index, 1, &e.cobId, sizeof e.cobId);
        }
        if (result == CCM_OK && (e.flags & PDO_TAB_CALLBACK) != 0) {
            result = PdoDefineCallback(index, e.callback);
        }
    }
    CcmSendThreadEvent(CCM_FLAG_PDO_CONFIG);
    return result;
}

int CcmSignalCheckVar() {
    CcmSendThreadEvent(CCM_FLAG_PDO_CHECK);
    return CCM_OK;
}

int CcmSignalVar(const void* variable) {
    const int result = PdoSignalVar(variable);
    CcmSendThreadEvent(CCM_FLAG_PDO_VAR);
    return result;
}

int CcmSendPdo(std::uint16_t index) {
    return PdoSend(index);
}

int CcmInitSyncConsumer() {
    return PdoSetSyncCallback(&SyncRelay);
}

int CcmConfigSyncConsumer(std::uint32_t cobId, std::uint32_t windowMicros) {
    if (const int result = WriteU32(0x1005, cobId & ~kSyncProducer); result != CCM_OK) {
        return result;
    }
    return WriteU32(0x1007, windowMicros);
}

int CcmConfigSyncProducer(std::uint32_t cobId, std::uint32_t cycleMicros) {
    int result = WriteU32(0x1005, cobId | kSyncProducer);
    if (result == CCM_OK) {
        result = WriteU32(0x1006, cycleMicros);
    }
    CcmSendThreadEvent(CCM_FLAG_SYNC_CONFIG);
    return result;
}
