// CAN object table: every identifier a module sends or receives is a COB in one of two application
// tables; modules define COBs, send them by handle and get a callback when a frame of theirs
// arrives. The tables are changed under the process lock, so any thread may call these functions.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "Ccm.h"
#include "Cdrv.h"

namespace kinetra::nodestack {
namespace {

constexpr std::uint32_t kMaxEntries = 0x7FFF;  // the 15-bit index of a handle
constexpr std::uint32_t kCobIdFlags = 0xC0000000u;
constexpr std::uint32_t kCobIdExtendedBits = 0x3FFFF800u;
constexpr std::uint8_t kTypeMask = 0x0F;
constexpr std::uint8_t kRemoteAnswerKind = 0x03;

struct Tables {
    CobTables tables{};
    std::uint16_t status = 0;  // the status record reported as event 37
};

Tables& T() {
    return Persistent<Tables>();
}

std::uint8_t TypeOf(std::uint8_t typeByte) {
    return typeByte & kTypeMask;
}

// The table a COB type lives in: 0 receive, 1 transmit, -1 refused.
int TableOf(std::uint8_t typeByte) {
    switch (TypeOf(typeByte)) {
        case COB_TYPE_RECEIVE:
        case COB_TYPE_RECEIVE_RTR:
            return 0;
        case COB_TYPE_SEND:
        case COB_TYPE_RTR_ANSWER:
        case COB_TYPE_RTR_ANSWER_SEND:
        case COB_TYPE_DEFINED_ONLY:
            return 1;
        default:
            return -1;
    }
}

CobEntry* TableBase(int table) {
    return table == 0 ? T().tables.receive : T().tables.transmit;
}

std::uint32_t TableSize(int table) {
    const std::uint32_t count = table == 0 ? T().tables.receiveCount : T().tables.transmitCount;
    return TableBase(table) == nullptr ? 0 : std::min(count, kMaxEntries);
}

std::uint16_t HandleOf(int table, std::uint32_t index) {
    return static_cast<std::uint16_t>(index | (table == 1 ? COB_TRANSMIT_HANDLE : 0));
}

// The in-use entry of a handle, or null.
CobEntry* EntryOf(std::uint16_t handle) {
    if (handle == COB_NO_HANDLE) {
        return nullptr;
    }
    const int table = (handle & COB_TRANSMIT_HANDLE) != 0 ? 1 : 0;
    const std::uint32_t index = handle & ~COB_TRANSMIT_HANDLE;
    if (index >= TableSize(table)) {
        return nullptr;
    }
    CobEntry* entry = &TableBase(table)[index];
    return entry->inUse != 0 ? entry : nullptr;
}

// The in-use entry with this identifier in a table; its index in `index`.
CobEntry* FindId(int table, std::uint32_t id, std::uint32_t& index) {
    CobEntry* base = TableBase(table);
    for (std::uint32_t i = 0; i < TableSize(table); ++i) {
        if (base[i].inUse != 0 && base[i].frame.id == id) {
            index = i;
            return &base[i];
        }
    }
    return nullptr;
}

std::uint8_t RemoteAnswerKind(std::uint8_t typeByte) {
    return static_cast<std::uint8_t>((typeByte & 0xF3u) | kRemoteAnswerKind);
}

// Re-arms a remote answer: the block is lifted and the frame kind made an answer again.
void Rearm(CobEntry& entry) {
    entry.type = static_cast<std::uint8_t>(entry.type & ~COB_OPTION_RTR_BLOCKED);
    entry.frame.kind = RemoteAnswerKind(entry.type);
}

int Report(void* record, int code) {
    const CcmCanEventCallback callback = T().tables.canEvent;
    return callback != nullptr ? callback(record, code) : code;
}

int SendFrame(CobEntry& entry, const CdrvFrame& frame) {
    const int result = CdrvWriteMsg(&frame);
    if (result == CCM_ERR_DRIVER_FAILED) {
        Report(&entry.frame, CCM_EVENT_DRIVER_FAILED);
    }
    return result;
}

void ReportStatus() {
    std::uint16_t status = 0;
    CdrvGetStatus(&status);
    if (status != 0) {
        T().status = status;
        Report(&T().status, CCM_EVENT_CAN_STATUS);
    }
}

}  // namespace
}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int CobInit(const CobTables* tables) {
    return tables == nullptr ? CCM_OK : CobAddInstance(tables);
}

int CobAddInstance(const CobTables* tables) {
    if (tables == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    std::lock_guard lock(CcmProcessLock());
    T().tables = *tables;
    for (int table = 0; table < 2; ++table) {
        for (std::uint32_t i = 0; i < TableSize(table); ++i) {
            TableBase(table)[i] = CobEntry{};
        }
    }
    return CCM_OK;
}

int CobDeleteInstance() {
    return CCM_OK;
}

int CobCheck(std::uint32_t cobId, const CobParam* param) {
    if (param == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    if ((cobId & kCobIdNotValid) != 0) {
        return COB_ERR_ID_NOT_VALID;
    }
    const std::uint32_t id = cobId & ~kCobIdFlags;
    if ((id & kCobIdExtendedBits) != 0 || id == 0) {
        return COB_ERR_ID_NOT_USABLE;
    }
    const int table = TableOf(param->type);
    if (table < 0) {
        return COB_ERR_TYPE;
    }
    std::lock_guard lock(CcmProcessLock());
    std::uint32_t index = 0;
    if (FindId(table, id, index) != nullptr && HandleOf(table, index) != param->handle) {
        return COB_ERR_ID_USED;
    }
    return CCM_OK;
}

int CobDefine(CobParam* param) {
    if (param == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    const int table = TableOf(param->type);
    if (table < 0) {
        return COB_ERR_TYPE;
    }
    const std::uint32_t id = param->cobId & ~kCobIdFlags;
    std::lock_guard lock(CcmProcessLock());
    std::uint32_t index = 0;
    CobEntry* entry = FindId(table, id, index);
    if (entry != nullptr && HandleOf(table, index) != param->handle) {
        return COB_ERR_ID_USED;
    }
    if (entry == nullptr) {
        CobEntry* base = TableBase(table);
        const std::uint32_t size = TableSize(table);
        for (index = 0; index < size && base[index].inUse != 0; ++index) {
        }
        if (index == size) {
            return COB_ERR_TABLE_FULL;
        }
        entry = &base[index];
        *entry = CobEntry{};
        entry->inUse = 1;
        entry->type = param->type;
        entry->frame.id = id;
        entry->frame.kind =
            TypeOf(param->type) == COB_TYPE_RTR_ANSWER_SEND ? RemoteAnswerKind(param->type) : param->type;
        entry->frame.length = std::min<std::uint8_t>(param->length, 8);
        entry->callback = param->callback;
        entry->argument = param->argument;
        CdrvDefineCanId(&entry->frame);
    }
    param->handle = HandleOf(table, index);
    param->data = entry->frame.data;
    param->lengthPtr = &entry->frame.length;
    return CCM_OK;
}

int CobUndefine(std::uint16_t handle) {
    std::lock_guard lock(CcmProcessLock());
    CobEntry* entry = EntryOf(handle);
    if (entry != nullptr) {
        CdrvUndefineCanId(&entry->frame);
        *entry = CobEntry{};
    }
    return CCM_OK;
}

int CobSetParam(const CobParam* param) {
    if (param == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    if (param->handle == COB_NO_HANDLE) {
        return CCM_OK;
    }
    std::lock_guard lock(CcmProcessLock());
    CobEntry* entry = EntryOf(param->handle);
    if (entry == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    entry->frame.length = std::min<std::uint8_t>(param->length, 8);
    entry->callback = param->callback;
    entry->argument = param->argument;
    return CCM_OK;
}

int CobResetParam(CobParam* param) {
    if (param == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    param->handle = COB_NO_HANDLE;
    param->data = nullptr;
    param->lengthPtr = nullptr;
    return CCM_OK;
}

int CobClearRtr(std::uint16_t handle) {
    std::lock_guard lock(CcmProcessLock());
    CobEntry* entry = EntryOf(handle);
    if (entry == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    const std::uint8_t type = TypeOf(entry->type);
    if (type == COB_TYPE_RTR_ANSWER || type == COB_TYPE_RTR_ANSWER_SEND ||
        type == COB_TYPE_RTR_ANSWER_LATER) {
        entry->type |= COB_OPTION_RTR_BLOCKED;
    }
    return CCM_OK;
}

int CobSend(std::uint16_t handle, std::uint32_t sendNow) {
    std::lock_guard lock(CcmProcessLock());
    CobEntry* entry = EntryOf(handle);
    if (entry == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    switch (TypeOf(entry->type)) {
        case COB_TYPE_SEND:
            return SendFrame(*entry, entry->frame);
        case COB_TYPE_RECEIVE_RTR:
            entry->frame.kind = entry->type;
            return SendFrame(*entry, entry->frame);
        case COB_TYPE_RTR_ANSWER:
            Rearm(*entry);
            return CCM_OK;
        case COB_TYPE_RTR_ANSWER_SEND:
            Rearm(*entry);
            return SendFrame(*entry, entry->frame);
        case COB_TYPE_RTR_ANSWER_LATER:
            Rearm(*entry);
            return sendNow != 0 ? SendFrame(*entry, entry->frame) : CCM_OK;
        default:
            return COB_ERR_TYPE;
    }
}

namespace kinetra::nodestack {
namespace {

// Hands received frames to their COBs: those of queue A and up to `budgetB` of queue B, at most
// `limit` in all. A failed read is reported only with `reportFailure`.
int HandOnFrames(std::uint32_t budgetB, std::uint32_t limit, bool reportFailure) {
    for (std::uint32_t handed = 0; handed < limit; ++handed) {
        CdrvFrame* frame = nullptr;
        const int read = CdrvReadMsg(&frame);
        if (read == CCM_NO_MESSAGE) {
            return CCM_OK;
        }
        if (read != CCM_MESSAGE_QUEUE_A && read != CCM_MESSAGE_QUEUE_B) {
            if (reportFailure) {
                Report(nullptr, read);
            }
            return read;
        }
        const int result = CobProcessMsg(frame);
        if (result != CCM_OK) {
            return result;
        }
        if (read == CCM_MESSAGE_QUEUE_B) {
            if (budgetB <= 1) {
                return CCM_OK;
            }
            --budgetB;
        }
    }
    return CCM_OK;
}

}  // namespace

int CobTakeReceived(std::uint32_t limit) {
    std::lock_guard lock(CcmProcessLock());
    return HandOnFrames(limit, limit, false);
}

}  // namespace kinetra::nodestack

int CobProcessRecvQueue(std::uint8_t budget) {
    std::lock_guard lock(CcmProcessLock());
    CdrvPollStatusDirect();
    ReportStatus();
    return HandOnFrames(std::max<std::uint32_t>(budget, 1), 0xFFFFFFFFu, true);
}

int CobProcessMsg(CdrvFrame* frame) {
    if (frame == nullptr) {
        return COB_ERR_TYPE;
    }
    std::lock_guard lock(CcmProcessLock());
    const std::uint8_t low = frame->kind & 3u;
    if (low != CDRV_KIND_DATA && (low & 2u) == 0) {
        CdrvReleaseMsg(frame);
        return COB_ERR_TYPE;
    }
    const bool data = low == CDRV_KIND_DATA;
    std::uint32_t index = 0;
    CobEntry* entry = FindId(data ? 0 : 1, frame->id, index);
    if (entry == nullptr) {
        CdrvReleaseMsg(frame);
        return CCM_OK;
    }
    int result = CCM_OK;
    switch (TypeOf(entry->type)) {
        case COB_TYPE_RECEIVE:
        case COB_TYPE_RECEIVE_RTR:
            if (data) {
                std::memcpy(entry->frame.data, frame->data, sizeof entry->frame.data);
                entry->frame.length = std::min<std::uint8_t>(frame->length, 8);
                if (entry->callback != nullptr) {
                    entry->callback(entry->argument, 0);
                }
            }
            break;
        case COB_TYPE_RTR_ANSWER:
        case COB_TYPE_RTR_ANSWER_SEND:
        case COB_TYPE_RTR_ANSWER_LATER:
            if ((entry->type & COB_OPTION_RTR_BLOCKED) == 0) {
                CdrvFrame answer = entry->frame;
                if (frame->length != 0) {
                    answer.length = std::min<std::uint8_t>(frame->length, 8);
                }
                result = SendFrame(*entry, answer);
                if (result != CCM_OK) {
                    break;
                }
                if (entry->callback != nullptr) {
                    entry->callback(entry->argument, 1);
                }
            }
            break;
        default:
            result = COB_ERR_TYPE;
            break;
    }
    CdrvReleaseMsg(frame);
    return result;
}

int CobProcessCANState() {
    std::lock_guard lock(CcmProcessLock());
    CdrvPollStatusDirect();
    ReportStatus();
    return CCM_OK;
}
