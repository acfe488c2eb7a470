// The master's object dictionary: look-ups in the application's three tables, local reads and
// writes with the object callbacks, variable binding, defaults, store and load requests, and the
// packing of values into and out of the CANopen byte layout.
#include "Obd.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Ccm.h"

namespace kinetra::nodestack {
namespace {

constexpr std::uint16_t kCommunicationFirst = 0x1000;
constexpr std::uint16_t kManufacturerFirst = 0x2000;
constexpr std::uint16_t kProfileFirst = 0x6000;
constexpr std::uint16_t kProfileLast = 0x9FFE;
constexpr std::uint32_t kStoreSignature = 0x65766173;    // "save"
constexpr std::uint32_t kRestoreSignature = 0x64616F6C;  // "load"
constexpr std::uint32_t kAbortStoreRefused = 0x08000020;
constexpr std::uint8_t kMinNodeId = 1;
constexpr std::uint8_t kAnyNodeId = 255;

struct Dictionary {
    ObdTables tables{};
    std::atomic<ObdStoreLoadCallback> storeLoad{nullptr};
    std::atomic<bool> sdoAccess{false};
    std::atomic<std::uint8_t> nodeState{0};
    std::atomic<std::uint8_t> nodeId{0};
    alignas(8) std::uint8_t scratch[8]{};
};

Dictionary& D() {
    return Persistent<Dictionary>();
}

const ObdIndexRecord* TableOf(std::uint8_t area) {
    switch (area) {
        case OBD_AREA_COMMUNICATION:
            return D().tables.communication;
        case OBD_AREA_MANUFACTURER:
            return D().tables.manufacturer;
        case OBD_AREA_PROFILE:
            return D().tables.profile;
        default:
            return nullptr;
    }
}

// The area bit of an index, 0 outside the dictionary.
std::uint8_t AreaOf(std::uint16_t index) {
    if (index < kCommunicationFirst || index > kProfileLast) {
        return 0;
    }
    if (index < kManufacturerFirst) {
        return OBD_AREA_COMMUNICATION;
    }
    return index < kProfileFirst ? OBD_AREA_MANUFACTURER : OBD_AREA_PROFILE;
}

bool IsString(std::uint8_t type) {
    return type == OBD_VISIBLE_STRING;
}

// Storage and packed sizes of the numeric types; 0 for unsupported ones.
struct TypeSizes {
    std::uint8_t storage;
    std::uint8_t packed;
};

TypeSizes SizesOf(std::uint8_t type) {
    switch (type) {
        case 1:
        case 2:
        case 5:
            return {1, 1};
        case 3:
        case 6:
            return {2, 2};
        case 4:
        case 7:
        case 8:
            return {4, 4};
        case 16:
        case 22:
            return {4, 3};
        case 18:
        case 24:
            return {8, 5};
        case 12:
        case 13:
        case 19:
        case 25:
            return {8, 6};
        case 20:
        case 26:
            return {8, 7};
        case 17:
        case 21:
        case 27:
            return {8, 8};
        default:
            return {0, 0};
    }
}

// Size by type for everything but strings and domains.
std::uint32_t TypeSize(std::uint8_t type) {
    return SizesOf(type).storage;
}

// Element size of an array entry.
std::uint32_t ElementSize(const ObdSubEntry* entry) {
    return (entry->flags & OBD_VAR) != 0 ? sizeof(ObdVarRecord) : TypeSize(entry->type);
}

// The current pointer of the element that `subindex` addresses.
void* Element(const ObdSubEntry* entry, std::uint8_t subindex) {
    if (entry->current == nullptr || (entry->flags & OBD_ARRAY) == 0 || subindex <= entry->subindex) {
        return entry->current;
    }
    return static_cast<std::uint8_t*>(entry->current) +
           static_cast<std::size_t>(subindex - entry->subindex) * ElementSize(entry);
}

ObdVarRecord* VarRecord(const ObdSubEntry* entry, std::uint8_t subindex) {
    return (entry->flags & OBD_VAR) != 0 ? static_cast<ObdVarRecord*>(Element(entry, subindex)) : nullptr;
}

int Call(ObdObjectCallback callback, std::uint16_t index, std::uint8_t subindex, std::uint8_t event, void* data,
         std::uint32_t* abortCode = nullptr) {
    if (callback == nullptr) {
        return CCM_OK;
    }
    ObdCallbackParam param{index, subindex, event, data, 0};
    const int result = callback(&param);
    if (abortCode != nullptr) {
        *abortCode = param.abortCode;
    }
    return result;
}

struct Found {
    const ObdIndexRecord* record = nullptr;
    const ObdSubEntry* entry = nullptr;
    std::uint8_t subindex = 0;
};

int Lookup(std::uint16_t index, std::uint8_t subindex, Found& found) {
    const bool forSdo = D().sdoAccess.exchange(false);
    const std::uint8_t area = AreaOf(index);
    if (area == 0) {
        return OBD_ERR_AREA;
    }
    const ObdIndexRecord* record = TableOf(area);
    if (record == nullptr) {
        return OBD_ERR_INDEX;
    }
    for (; record->index != OBD_END_INDEX && record->index < index; ++record) {
    }
    if (record->index != index) {
        return OBD_ERR_INDEX;
    }
    const ObdSubEntry* entry = nullptr;
    for (std::uint8_t i = 0; i < record->count && record->entries != nullptr; ++i) {
        const ObdSubEntry* candidate = &record->entries[i];
        if ((candidate->flags & OBD_ARRAY) != 0) {
            // An array entry covers the rest of the record: it is the last entry.
            if (subindex >= candidate->subindex && subindex < record->count) {
                entry = candidate;
            }
            break;
        }
        if (candidate->subindex == subindex) {
            entry = candidate;
            break;
        }
        if (candidate->subindex > subindex) {
            break;
        }
    }
    if (entry == nullptr) {
        return OBD_ERR_SUBINDEX;
    }
    std::uint32_t mark = forSdo ? 1 : 0;
    if (Call(record->callback, index, subindex, OBD_EVENT_LOOKUP, &mark) != CCM_OK) {
        return OBD_ERR_INDEX;
    }
    found = Found{record, entry, subindex};
    return CCM_OK;
}

// The storage of a value (element `subindex` of an array entry); null when it has none.
void* Storage(const ObdSubEntry* entry, std::uint8_t subindex) {
    if ((entry->flags & OBD_CONST) != 0) {
        if (IsString(entry->type) && entry->defaultValue != nullptr) {
            return const_cast<char*>(static_cast<const ObdStringDescriptor*>(entry->defaultValue)->text);
        }
        return const_cast<void*>(entry->defaultValue);
    }
    if ((entry->flags & OBD_VAR) != 0) {
        const ObdVarRecord* var = VarRecord(entry, subindex);
        return var != nullptr ? var->data : nullptr;
    }
    if (IsString(entry->type)) {
        return nullptr;
    }
    return Element(entry, subindex);
}

std::uint32_t Size(const ObdSubEntry* entry, std::uint8_t subindex) {
    if ((entry->flags & OBD_VAR) != 0 && (IsString(entry->type) || entry->type == OBD_DOMAIN)) {
        const ObdVarRecord* var = VarRecord(entry, subindex);
        return var != nullptr ? var->size : 0;
    }
    if (IsString(entry->type)) {
        return entry->defaultValue != nullptr ? static_cast<const ObdStringDescriptor*>(entry->defaultValue)->size
                                              : 0;
    }
    return TypeSize(entry->type);
}

std::uint32_t DataSize(const ObdSubEntry* entry, std::uint8_t subindex) {
    const std::uint32_t size = Size(entry, subindex);
    if (IsString(entry->type) && (entry->flags & OBD_VAR) != 0) {
        return ObdGetStrLen(Storage(entry, subindex), size, entry->type);
    }
    return size;
}

void ResetVar(ObdVarRecord* var, std::uint8_t type, std::uint32_t size) {
    if (type == OBD_DOMAIN) {
        *var = ObdVarRecord{nullptr, 0, nullptr, 0};
    } else {
        *var = ObdVarRecord{D().scratch, std::min<std::uint32_t>(size, sizeof D().scratch), nullptr, 0};
    }
}

// Copies the default into an entry that has both (visible strings excepted).
void CopyDefault(const ObdSubEntry* entry, std::uint8_t subindex) {
    if ((entry->flags & (OBD_VAR | OBD_CONST)) != 0 || IsString(entry->type) || entry->defaultValue == nullptr ||
        entry->current == nullptr) {
        return;
    }
    std::memcpy(Element(entry, subindex), entry->defaultValue, TypeSize(entry->type));
}

// One step of an area walk for one subindex of one entry.
int WalkEntry(std::uint8_t area, std::uint8_t operation, const ObdSubEntry* entry, std::uint8_t subindex,
              bool loadStored, ObdStoreLoadCallback storeLoad) {
    switch (operation) {
        case OBD_OP_INITIALISE:
            if (ObdVarRecord* var = VarRecord(entry, subindex); var != nullptr) {
                ResetVar(var, entry->type, TypeSize(entry->type));
            } else {
                CopyDefault(entry, subindex);
            }
            return CCM_OK;
        case OBD_OP_STORE:
        case OBD_OP_LOAD: {
            if (operation == OBD_OP_LOAD) {
                CopyDefault(entry, subindex);
                if (!loadStored) {
                    return CCM_OK;
                }
            }
            if ((entry->flags & OBD_PERSISTENT) == 0 || storeLoad == nullptr) {
                return CCM_OK;
            }
            ObdStoreLoadRecord request{operation == OBD_OP_STORE ? OBD_STORE_ENTRY : OBD_LOAD_ENTRY, area,
                                       Storage(entry, subindex), Size(entry, subindex)};
            return storeLoad(&request);
        }
        default:
            return CCM_OK;
    }
}

int Request(ObdStoreLoadCallback storeLoad, std::uint8_t kind, std::uint8_t area) {
    if (storeLoad == nullptr) {
        return kind == OBD_LOAD_BEGIN ? OBD_NOTHING_STORED : CCM_OK;
    }
    ObdStoreLoadRecord request{kind, area, nullptr, 0};
    return storeLoad(&request);
}

int WalkArea(std::uint8_t area, std::uint8_t operation) {
    const ObdIndexRecord* record = TableOf(area);
    const ObdStoreLoadCallback storeLoad = D().storeLoad.load();
    if (operation == OBD_OP_NOTIFY) {
        return Request(storeLoad, OBD_NOTIFY, area);
    }
    bool loadStored = false;
    if (operation == OBD_OP_STORE) {
        if (const int result = Request(storeLoad, OBD_STORE_BEGIN, area); result != CCM_OK) {
            return result;
        }
    } else if (operation == OBD_OP_LOAD) {
        loadStored = Request(storeLoad, OBD_LOAD_BEGIN, area) == CCM_OK;
    }
    for (; record->index != OBD_END_INDEX; ++record) {
        for (std::uint8_t i = 0; i < record->count && record->entries != nullptr; ++i) {
            const ObdSubEntry* entry = &record->entries[i];
            const bool array = (entry->flags & OBD_ARRAY) != 0;
            const std::uint8_t last = array ? static_cast<std::uint8_t>(record->count - 1) : entry->subindex;
            for (unsigned sub = entry->subindex; sub <= last; ++sub) {
                if (const int result =
                        WalkEntry(area, operation, entry, static_cast<std::uint8_t>(sub), loadStored, storeLoad);
                    result != CCM_OK) {
                    return result;
                }
            }
            if (array) {
                break;  // the array entry covers the rest of the record
            }
        }
    }
    if (operation == OBD_OP_STORE) {
        return Request(storeLoad, OBD_STORE_END, area);
    }
    if (operation == OBD_OP_LOAD && loadStored) {
        return Request(storeLoad, OBD_LOAD_END, area);
    }
    return CCM_OK;
}

int CheckEndMarker() {
    const ObdIndexRecord* record = D().tables.communication;
    if (record == nullptr) {
        return OBD_ERR_END_MARKER;
    }
    for (; record->index != OBD_END_INDEX; ++record) {
    }
    const auto* marker = reinterpret_cast<const std::uint32_t*>(record->entries);
    return marker != nullptr && *marker == OBD_END_MARKER ? CCM_OK : OBD_ERR_END_MARKER;
}

int DefaultStoreLoad(ObdStoreLoadRecord* record) {
    return record->kind == OBD_LOAD_BEGIN ? OBD_NOTHING_STORED : CCM_OK;
}

// The callback of 0x1010 / 0x1011: the master never stores or restores its own parameters.
int StoreRestore(ObdCallbackParam* param, std::uint32_t signature) {
    if (param->subindex < 1 || param->subindex > 4) {
        return CCM_OK;
    }
    switch (param->event) {
        case OBD_EVENT_BEFORE_READ:
        case OBD_EVENT_AFTER_WRITE:
            if (param->data != nullptr) {
                std::memset(param->data, 0, sizeof(std::uint32_t));
            }
            return CCM_OK;
        case OBD_EVENT_CHECK_WRITE: {
            param->abortCode = kAbortStoreRefused;
            std::uint32_t value = 0;
            if (param->data != nullptr) {
                std::memcpy(&value, param->data, sizeof value);
            }
            return value == signature ? OBD_NOTHING_STORED : OBD_ERR_STORE_SIGNATURE;
        }
        default:
            return CCM_OK;
    }
}

void PutLe(std::uint8_t* out, std::uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t GetLe(const std::uint8_t* in, unsigned bytes) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// Packed size of a numeric type on the bus; 0 for unsupported ones.
unsigned PackedSize(std::uint8_t type) {
    return SizesOf(type).packed;
}

}  // namespace

int ObdStart(CcmModuleParams* params) {
    const ObdTables tables{static_cast<const ObdIndexRecord*>(params->obdCommunication),
                           static_cast<const ObdIndexRecord*>(params->obdManufacturer),
                           static_cast<const ObdIndexRecord*>(params->obdProfile)};
    return ObdAddInstance(&tables);
}

std::uint32_t ObdPackedSize(std::uint8_t type) {
    return PackedSize(type);
}

int ObdEntryValue(std::uint16_t index, std::uint8_t subindex, void** value) {
    Found found;
    if (const int result = Lookup(index, subindex, found); result != CCM_OK) {
        return result;
    }
    *value = Storage(found.entry, found.subindex);
    return CCM_OK;
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int ObdInit(const ObdTables* tables) {
    return tables != nullptr ? ObdAddInstance(tables) : CCM_OK;
}

int ObdAddInstance(const ObdTables* tables) {
    if (tables == nullptr) {
        return OBD_ERR_END_MARKER;  // no communication table, as for tables without one
    }
    D().tables = *tables;
    D().storeLoad.store(nullptr);
    D().sdoAccess.store(false);
    if (const int result = CheckEndMarker(); result != CCM_OK) {
        return result;
    }
    for (const std::uint8_t area : {OBD_AREA_COMMUNICATION, OBD_AREA_MANUFACTURER, OBD_AREA_PROFILE}) {
        if (TableOf(area) != nullptr) {
            if (const int result = WalkArea(area, OBD_OP_INITIALISE); result != CCM_OK) {
                return result;
            }
        }
    }
    return CCM_OK;
}

int ObdDeleteInstance() {
    return CCM_OK;
}

int ObdGetEntry(std::uint16_t index, std::uint8_t subindex, const ObdIndexRecord** record,
                const ObdSubEntry** entry, std::uint8_t* subindexOut) {
    Found found;
    if (const int result = Lookup(index, subindex, found); result != CCM_OK) {
        return result;
    }
    if (record != nullptr) {
        *record = found.record;
    }
    if (entry != nullptr) {
        *entry = found.entry;
    }
    if (subindexOut != nullptr) {
        *subindexOut = found.subindex;
    }
    return CCM_OK;
}

int ObdSetSdoAccess() {
    D().sdoAccess.store(true);
    return CCM_OK;
}

int ObdWriteEntry(std::uint16_t index, std::uint8_t subindex, const void* data, std::uint32_t size) {
    if (data == nullptr) {
        return OBD_ERR_SIZE;
    }
    Found found;
    if (const int result = Lookup(index, subindex, found); result != CCM_OK) {
        return result;
    }
    if ((found.entry->flags & OBD_CONST) != 0) {
        return OBD_ERR_NO_WRITE;
    }
    void* storage = Storage(found.entry, found.subindex);
    if (storage == nullptr) {
        return OBD_ERR_NO_WRITE;
    }
    const ObdObjectCallback callback = found.record->callback;
    std::uint32_t objectSize = Size(found.entry, found.subindex);
    if (const int result = Call(callback, index, subindex, OBD_EVENT_WRITE_SIZE, &objectSize); result != CCM_OK) {
        return result;
    }
    if (size > objectSize) {
        return OBD_ERR_SIZE;
    }
    // A check reads the whole new value: a short write is shown over the current one, never past the
    // caller's data.
    std::uint8_t whole[8];
    void* checked = const_cast<void*>(data);
    if (size < objectSize && objectSize <= sizeof whole) {
        std::memcpy(whole, storage, objectSize);
        std::memcpy(whole, data, size);
        checked = whole;
    }
    if (const int result = Call(callback, index, subindex, OBD_EVENT_CHECK_WRITE, checked); result != CCM_OK) {
        return result;
    }
    if (size != 0) {
        std::memcpy(storage, data, size);
    }
    return Call(callback, index, subindex, OBD_EVENT_AFTER_WRITE, storage);
}

int ObdReadEntry(std::uint16_t index, std::uint8_t subindex, void* buffer, std::uint32_t* size) {
    if (size == nullptr || buffer == nullptr) {
        return OBD_ERR_SIZE;
    }
    Found found;
    if (const int result = Lookup(index, subindex, found); result != CCM_OK) {
        return result;
    }
    const std::uint32_t dataSize = DataSize(found.entry, found.subindex);
    void* storage = Storage(found.entry, found.subindex);
    if (storage == nullptr) {
        return OBD_ERR_NOTHING_TO_READ;
    }
    const ObdObjectCallback callback = found.record->callback;
    if (const int result = Call(callback, index, subindex, OBD_EVENT_BEFORE_READ, storage); result != CCM_OK) {
        return result;
    }
    if (*size < dataSize) {
        return OBD_ERR_SIZE;
    }
    std::memcpy(buffer, storage, dataSize);
    *size = dataSize;
    return Call(callback, index, subindex, OBD_EVENT_AFTER_READ, buffer);
}

int CcmWriteObject(std::uint16_t index, std::uint8_t subindex, const void* data, std::uint32_t size) {
    return ObdWriteEntry(index, subindex, data, size);
}

int CcmReadObject(std::uint16_t index, std::uint8_t subindex, void* buffer, std::uint32_t* size) {
    return ObdReadEntry(index, subindex, buffer, size);
}

int ObdCallObjectCallback(ObdObjectCallback callback, ObdCallbackParam* param) {
    if (callback == nullptr) {
        return CCM_OK;
    }
    return param != nullptr ? callback(param) : OBD_ERR_INDEX;
}

int ObdAccessOdPart(std::uint8_t areas, std::uint8_t operation) {
    if (const int result = CheckEndMarker(); result != CCM_OK) {
        return result;
    }
    bool any = false;
    for (const std::uint8_t area : {OBD_AREA_COMMUNICATION, OBD_AREA_MANUFACTURER, OBD_AREA_PROFILE}) {
        if ((areas & area) == 0 || TableOf(area) == nullptr) {
            continue;
        }
        any = true;
        if (const int result = WalkArea(area, operation); result != CCM_OK) {
            return result;
        }
    }
    return any ? CCM_OK : OBD_ERR_AREA;
}

int ObdDefineVar(const VarTabEntry* entry) {
    if (entry == nullptr) {
        return OBD_ERR_NO_VARIABLE;
    }
    ObdVarRecord* var = nullptr;
    if (const int result = ObdSearchVarEntry(entry->index, entry->subindex, &var); result != CCM_OK) {
        return result;
    }
    if ((entry->flags & VAR_TAKE_SIZE) != 0) {
        var->size = entry->size;
    }
    if ((entry->flags & VAR_TAKE_DATA) != 0) {
        var->data = entry->data;
    }
    if ((entry->flags & VAR_TAKE_CALLBACK) != 0) {
        var->callback = entry->callback;
    }
    if ((entry->flags & VAR_TAKE_ARGUMENT) != 0) {
        var->argument = entry->argument;
    }
    return CCM_OK;
}

int CcmDefineVarTab(const VarTabEntry* entries, std::uint16_t count) {
    if (entries == nullptr && count != 0) {
        return OBD_ERR_NO_VARIABLE;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        if (const int result = ObdDefineVar(&entries[i]); result != CCM_OK) {
            return result;
        }
    }
    return CCM_OK;
}

int ObdSearchVarEntry(std::uint16_t index, std::uint8_t subindex, ObdVarRecord** record) {
    if (record == nullptr) {
        return OBD_ERR_NO_VARIABLE;
    }
    Found found;
    if (const int result = Lookup(index, subindex, found); result != CCM_OK) {
        return result;
    }
    return ObdGetVarEntry(found.entry, found.subindex, record);
}

int ObdGetVarEntry(const ObdSubEntry* entry, std::uint8_t subindex, ObdVarRecord** record) {
    ObdVarRecord* var = entry != nullptr ? VarRecord(entry, subindex) : nullptr;
    if (var == nullptr || record == nullptr) {
        return OBD_ERR_NO_VARIABLE;
    }
    *record = var;
    return CCM_OK;
}

ObdVarRecord* ObdGetVarEntryMapp(const ObdSubEntry* entry, std::uint32_t mapping) {
    return entry != nullptr ? VarRecord(entry, static_cast<std::uint8_t>(mapping >> 8)) : nullptr;
}

ObdVarRecord* ObdGetVarEntryArray(const ObdSubEntry* entry, std::uint8_t n) {
    return entry != nullptr ? VarRecord(entry, static_cast<std::uint8_t>(entry->subindex + n - 1)) : nullptr;
}

void* ObdGetObjectDataPtr(const ObdSubEntry* entry, std::uint8_t subindex) {
    return entry != nullptr ? Storage(entry, subindex) : nullptr;
}

int ObdGetObjectClass(std::uint8_t type) {
    return type == OBD_VISIBLE_STRING || type == OBD_DOMAIN ? 0 : 1;
}

std::uint32_t ObdGetObjectSize(const ObdSubEntry* entry, std::uint8_t subindex) {
    return entry != nullptr ? Size(entry, subindex) : 0;
}

std::uint32_t ObdGetStrLen(const void* text, std::uint32_t maximum, std::uint8_t type) {
    if (type != OBD_VISIBLE_STRING || text == nullptr) {
        return 0;
    }
    const void* zero = std::memchr(text, 0, maximum);
    return zero != nullptr
               ? static_cast<std::uint32_t>(static_cast<const char*>(zero) - static_cast<const char*>(text)) + 1
               : maximum;
}

std::uint32_t ObdGetDataSize(const ObdSubEntry* entry, std::uint8_t subindex) {
    return entry != nullptr ? DataSize(entry, subindex) : 0;
}

int ObdInitVarEntry(ObdVarRecord* record, std::uint8_t type, std::uint32_t size) {
    if (record == nullptr) {
        return OBD_ERR_NO_VARIABLE;
    }
    ResetVar(record, type, size);
    return CCM_OK;
}

int ObdGetObjectData(void* destination, const void* source, std::uint8_t size, std::uint8_t type) {
    if (destination == nullptr || source == nullptr) {
        return OBD_ERR_SIZE;
    }
    if (type == OBD_VISIBLE_STRING || type == OBD_DOMAIN) {
        std::memcpy(destination, source, size);
        return CCM_OK;
    }
    return ObdGetNumObjectData(destination, source, type);
}

int ObdSetObjectData(void* destination, const void* source, std::uint8_t size, std::uint8_t type) {
    if (destination == nullptr || source == nullptr) {
        return OBD_ERR_SIZE;
    }
    if (type == OBD_VISIBLE_STRING || type == OBD_DOMAIN) {
        std::memcpy(destination, source, size);
        return CCM_OK;
    }
    return ObdSetNumObjectData(destination, source, type);
}

int ObdGetNumObjectData(void* destination, const void* source, std::uint8_t type) {
    if (destination == nullptr || source == nullptr) {
        return OBD_ERR_SIZE;
    }
    const unsigned packed = PackedSize(type);
    if (packed == 0) {
        return OBD_ERR_TYPE;
    }
    auto* out = static_cast<std::uint8_t*>(destination);
    const auto* in = static_cast<const std::uint8_t*>(source);
    if (type == 12 || type == 13) {
        PutLe(out, GetLe(in, 4) & 0x0FFFFFFFu, 4);
        PutLe(out + 4, GetLe(in + 4, 2), 2);
    } else if (type == OBD_BOOLEAN) {
        out[0] = in[0] & 1u;
    } else {
        PutLe(out, GetLe(in, packed), packed);
    }
    return CCM_OK;
}

int ObdSetNumObjectData(void* destination, const void* source, std::uint8_t type) {
    if (destination == nullptr || source == nullptr) {
        return OBD_ERR_SIZE;
    }
    const unsigned packed = PackedSize(type);
    if (packed == 0) {
        return OBD_ERR_TYPE;
    }
    auto* out = static_cast<std::uint8_t*>(destination);
    const auto* in = static_cast<const std::uint8_t*>(source);
    switch (type) {
        case 12:
        case 13:
            PutLe(out, GetLe(in, 4) & 0x0FFFFFFFu, 4);
            PutLe(out + 4, GetLe(in + 4, 2), 2);
            break;
        case OBD_BOOLEAN:
            out[0] = in[0] & 1u;
            break;
        case 16:
        case 22:
            PutLe(out, GetLe(in, 3), 4);
            break;
        case 18:
        case 19:
        case 20:
        case 24:
        case 25:
        case 26:
            PutLe(out, GetLe(in, 4), 4);
            PutLe(out + 4, GetLe(in + 4, packed - 4), 4);
            break;
        default:
            PutLe(out, GetLe(in, packed), packed);
            break;
    }
    return CCM_OK;
}

int ObdGetNodeState() {
    return D().nodeState.load();
}

int ObdSetNodeState(std::uint8_t state) {
    D().nodeState.store(state);
    return CCM_OK;
}

int ObdGetNodeId() {
    return D().nodeId.load();
}

int ObdSetNodeId(std::uint8_t nodeId) {
    if ((nodeId < kMinNodeId || nodeId > kMaxNodeId) && nodeId != kAnyNodeId) {
        return CCM_ERR_NODE_ID;
    }
    D().nodeId.store(nodeId);
    return CCM_OK;
}

int ObdInitModuleTab(const ObdModuleTab* tab) {
    if (tab == nullptr) {
        return OBD_ERR_INDEX;
    }
    const ObdIndexRecord* record = D().tables.communication;
    if (record == nullptr || tab->callback == nullptr || tab->records == nullptr) {
        return CCM_OK;
    }
    auto* next = static_cast<std::uint8_t*>(tab->records);
    std::uint16_t bound = 0;
    for (; record->index != OBD_END_INDEX && bound < tab->count; ++record) {
        if (record->index < tab->firstIndex || record->index > tab->lastIndex) {
            continue;
        }
        if (const int result = tab->callback(next, record->index); result != CCM_OK) {
            return result;
        }
        next += tab->recordSize;
        ++bound;
    }
    return CCM_OK;
}

int ObdSetStoreLoadObjCallback(ObdStoreLoadCallback callback) {
    D().storeLoad.store(callback);
    return CCM_OK;
}

int CcmInitStore() {
    return ObdSetStoreLoadObjCallback(&DefaultStoreLoad);
}

int CcmStoreCheckArchivState(std::uintptr_t) {
    return OBD_NOTHING_STORED;
}

int CcmStoreRestoreDefault() {
    return CCM_OK;
}

int CcmCbStore(ObdCallbackParam* param) {
    return param != nullptr ? StoreRestore(param, kStoreSignature) : OBD_ERR_INDEX;
}

int CcmCbRestore(ObdCallbackParam* param) {
    return param != nullptr ? StoreRestore(param, kRestoreSignature) : OBD_ERR_INDEX;
}
