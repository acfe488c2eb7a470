// A stand-in for the master's object dictionary, for the PDO tests only: the PDO entries of
// RPDOs 0x1400-0x1401 and TPDOs 0x1800-0x1801 point into the test's PDO records (as the
// application's dictionary does), SYNC objects 0x1005-0x1007, and a few mappable variables.
// Local writes run the object callbacks with events 2 and 3 and keep the last abort code.
#pragma once

#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "Ccm.h"

namespace kinetra::nodestack::test {

class StandInDictionary {
  public:
    static constexpr std::uint8_t kU8 = 5, kU16 = 6, kU32 = 7;

    StandInDictionary() {
        // Registers itself as the instance that every static callback reaches. A later instance
        // replaces the pointer, and destruction resets it to null.
        Instance() = this;
        Add(0x1001, 0, kU8, OBD_READ, &errorRegister, nullptr);
        Add(0x1005, 0, kU32, OBD_READ | OBD_WRITE, &syncId, &PdoCbCfgSyncId);
        Add(0x1006, 0, kU32, OBD_READ | OBD_WRITE, &syncCycle, &PdoCbCfgSyncCycle);
        Add(0x1007, 0, kU32, OBD_READ | OBD_WRITE, &syncWindow, &PdoCbCfgSyncWindow);
        for (int n = 0; n < 2; ++n) {
            AddPdo(static_cast<std::uint16_t>(0x1400 + n), rpdo[n]);
            AddPdo(static_cast<std::uint16_t>(0x1800 + n), tpdo[n]);
        }
        constexpr std::uint8_t rw = OBD_READ | OBD_WRITE;
        constexpr std::uint8_t mappable = OBD_MAPPABLE | OBD_VAR;
        // Subindexes 1 to 127 of 0x5041, each bound through its own ObdVarRecord to a 2-byte
        // element of scratch16. Element 0 is never used.
        for (std::uint8_t node = 1; node <= 127; ++node) {
            statuswords[node] = {&scratch16[node], 2, nullptr, 0};
            Add(0x5041, node, kU16, rw | mappable, &statuswords[node], nullptr);
        }
        u32Var = {&u32Value, 4, nullptr, 0};
        Add(0x6000, 0, kU32, rw | mappable, &u32Var, nullptr);
        u8Var = {&u8Value, 1, nullptr, 0};
        Add(0x6001, 0, kU8, OBD_READ | mappable, &u8Var, nullptr);  // read-only
        // plain is stored directly, with no ObdVarRecord, unlike the mappable variables.
        Add(0x6002, 0, kU32, rw, &plain, nullptr);                             // not mappable

        modules = CcmStackModules();
        modules.obd = {};   // the stand-in replaces the object dictionary and its services
        modules.sdoc = {};  // whose tables the SDO client needs
        modules.hbp = {};   // and whose 0x1017 the heartbeat producer looks up
        // The replacement functions below find every object the other modules ask for in objects_,
        // keyed by index and subindex.
        modules.ObdGetEntry = &GetValue;
        modules.ObdLookUp = &LookUp;
        modules.ObdGetVarEntryMapp = &VarOf;
        modules.ObdGetObjectSize = &EntrySize;
        modules.ObdGetNumObjectData = &PackValue;
        modules.ObdSetNumObjectData = &UnpackValue;
        modules.ObdWriteEntry = &Write;
        modules.ObdReadEntry = &Read;
        modules.ObdInitModuleTab = &InitModuleTab;
    }
    ~StandInDictionary() { Instance() = nullptr; }
    StandInDictionary(const StandInDictionary&) = delete;
    StandInDictionary& operator=(const StandInDictionary&) = delete;

    CcmModules modules{};
    PdoRecord rpdo[2]{};
    PdoRecord tpdo[2]{};
    std::uint8_t errorRegister = 0;
    std::uint32_t syncId = 0x80;
    std::uint32_t syncCycle = 0;
    std::uint32_t syncWindow = 0;
    std::uint16_t scratch16[128]{};
    ObdVarRecord statuswords[128]{};
    std::uint32_t u32Value = 0;
    ObdVarRecord u32Var{};
    std::uint8_t u8Value = 0;
    ObdVarRecord u8Var{};
    std::uint32_t plain = 0;
    std::uint32_t lastAbort = 0;
    int writes = 0;

  private:
    // The current pointer of entry is either the storage itself or, with OBD_VAR, an ObdVarRecord
    // whose data is the storage.
    struct Object {
        ObdSubEntry entry;
        ObdObjectCallback callback;
    };

    // A function-local static pointer, null before any instance is constructed and after the last
    // one is destroyed.
    static StandInDictionary*& Instance() {
        static StandInDictionary* instance = nullptr;
        return instance;
    }

    void Add(std::uint16_t index, std::uint8_t sub, std::uint8_t type, std::uint8_t flags, void* value,
             ObdObjectCallback callback) {
        // Overwrites any object with the same index and subindex. The default-value pointer is
        // always null here.
        objects_[{index, sub}] = {{sub, type, flags, nullptr, value}, callback};
    }

    void AddPdo(std::uint16_t index, PdoRecord& pdo) {
        constexpr std::uint8_t rw = OBD_READ | OBD_WRITE;
        // Only subindexes 1, 2, 3 and 5 are added. A lookup of subindex 4 fails with
        // OBD_ERR_INDEX.
        Add(index, 1, kU32, rw, &pdo.cobId, &PdoCbConfigCommu);
        Add(index, 2, kU8, rw, &pdo.transmissionType, &PdoCbConfigCommu);
        Add(index, 3, kU16, rw, &pdo.inhibitTime, &PdoCbConfigCommu);
        Add(index, 5, kU16, rw, &pdo.eventTimer, &PdoCbConfigCommu);
        // The mapping object lies 0x200 above its communication object: 0x1400 maps at 0x1600, and
        // 0x1800 at 0x1A00. It has subindex 0 for the count and 1 to 8 for the entries.
        const auto mapping = static_cast<std::uint16_t>(index + 0x200);
        Add(mapping, 0, kU8, rw, &pdo.mappingCount, &PdoCbConfigMapp);
        for (std::uint8_t n = 1; n <= 8; ++n) {
            Add(mapping, n, kU32, rw, &pdo.mapping[n - 1].value, &PdoCbConfigMapp);
        }
        // Set after Add, which keeps only the address. Every PDO starts with bit 31 of its COB-ID
        // set and transmission type 255.
        pdo.cobId = 0x80000000u;
        pdo.transmissionType = 255;
    }

    Object* Find(std::uint16_t index, std::uint8_t sub) {
        const auto it = objects_.find({index, sub});
        return it == objects_.end() ? nullptr : &it->second;
    }

    // Every other type gives 0, on which PackValue returns 54, Write returns 58 for any non-empty
    // data, and Read copies nothing.
    static std::uint32_t SizeOf(std::uint8_t type) {
        switch (type) {
            case 1:
            case 2:
            case 5:
                return 1;
            case 3:
            case 6:
                return 2;
            case 4:
            case 7:
            case 8:
                return 4;
            default:
                return 0;
        }
    }
    static void* Storage(ObdSubEntry& entry) {
        return (entry.flags & OBD_VAR) != 0 ? static_cast<ObdVarRecord*>(entry.current)->data : entry.current;
    }
    static int GetValue(std::uint16_t index, std::uint8_t sub, void** value) {
        Object* object = Instance()->Find(index, sub);
        if (object == nullptr) {
            return OBD_ERR_INDEX;
        }
        *value = Storage(object->entry);
        return CCM_OK;
    }
    // The index-record output is left untouched. The subindex is written only when a pointer for
    // it is given.
    static int LookUp(std::uint16_t index, std::uint8_t sub, const ObdIndexRecord**, const ObdSubEntry** entry,
                      std::uint8_t* subindex) {
        Object* object = Instance()->Find(index, sub);
        if (object == nullptr) {
            return OBD_ERR_INDEX;
        }
        *entry = &object->entry;
        if (subindex != nullptr) {
            *subindex = sub;
        }
        return CCM_OK;
    }
    // The size depends only on the type, and the second argument is ignored.
    static std::uint32_t EntrySize(const ObdSubEntry* entry, std::uint8_t) { return SizeOf(entry->type); }
    static ObdVarRecord* VarOf(const ObdSubEntry* entry, std::uint32_t) {
        return (entry->flags & OBD_VAR) != 0 ? static_cast<ObdVarRecord*>(entry->current) : nullptr;
    }
    static int PackValue(void* destination, const void* source, std::uint8_t type) {
        const std::uint32_t size = SizeOf(type);
        if (size == 0) {
            return 54;
        }
        std::memcpy(destination, source, size);  // little-endian host
        return CCM_OK;
    }
    static int UnpackValue(void* destination, const void* source, std::uint8_t type) {
        // Packing and unpacking are the same byte copy here.
        return PackValue(destination, source, type);
    }
    static int Write(std::uint16_t index, std::uint8_t sub, const void* data, std::uint32_t size) {
        StandInDictionary& d = *Instance();
        Object* object = d.Find(index, sub);
        if (object == nullptr) {
            return OBD_ERR_INDEX;
        }
        const std::uint32_t objectSize = SizeOf(object->entry.type);
        if (size > objectSize) {
            return 58;
        }
        // The 8-byte buffer starts zeroed. Writing 2 bytes into a kU32 object hands the check
        // callback a value whose upper two bytes are 0, yet stores only those 2 bytes and leaves
        // the object's upper bytes as they were.
        std::uint8_t value[8]{};
        std::memcpy(value, data, size);
        ObdCallbackParam param{index, sub, OBD_EVENT_CHECK_WRITE, value, 0};
        if (object->callback != nullptr) {
            // On refusal the storage stays untouched, and the callback's abort code is kept in
            // lastAbort for the test.
            if (const int result = object->callback(&param); result != CCM_OK) {
                d.lastAbort = param.abortCode;
                return result;
            }
        }
        std::memcpy(Storage(object->entry), value, size);
        // Counted before the after-write callback runs, so a write whose after-write callback
        // fails still counts.
        ++d.writes;
        param = {index, sub, OBD_EVENT_AFTER_WRITE, Storage(object->entry), 0};
        return object->callback != nullptr ? object->callback(&param) : CCM_OK;
    }
    static int Read(std::uint16_t index, std::uint8_t sub, void* buffer, std::uint32_t* size) {
        Object* object = Instance()->Find(index, sub);
        if (object == nullptr) {
            return OBD_ERR_INDEX;
        }
        const std::uint32_t objectSize = SizeOf(object->entry.type);
        // The caller's buffer must hold the whole object. On success, *size is set to the bytes
        // copied.
        if (*size < objectSize) {
            return 58;
        }
        std::memcpy(buffer, Storage(object->entry), objectSize);
        *size = objectSize;
        return CCM_OK;
    }
    static int InitModuleTab(const ObdModuleTab* table) {
        std::uint16_t done = 0;
        auto* record = static_cast<std::uint8_t*>(table->records);
        // A 32-bit counter, so a lastIndex of 0xFFFF ends the loop instead of wrapping. The loop
        // also stops once table->count records are filled.
        for (std::uint32_t index = table->firstIndex; index <= table->lastIndex && done < table->count; ++index) {
            // An index counts as present only when it has subindex 1, as every PDO communication
            // object here does.
            if (Instance()->Find(static_cast<std::uint16_t>(index), 1) == nullptr) {
                continue;
            }
            if (const int result = table->callback(record, static_cast<std::uint16_t>(index)); result != CCM_OK) {
                return result;
            }
            // Records lie back to back, recordSize apart, one for each index found.
            record += table->recordSize;
            ++done;
        }
        return CCM_OK;
    }

    std::map<std::pair<std::uint16_t, std::uint8_t>, Object> objects_;
};

}  // namespace kinetra::nodestack::test
