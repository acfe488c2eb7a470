// The register dictionary: the program's model of the parameters of the connected drive, one
// entry per register (object index and subindex) of the loaded drive family.
//
// There is one dictionary, program-wide. The family builders (BuildDictionaryK204/K388) are the
// only code that creates entries; every other reader looks registers up with FindRegisterEntry,
// which never inserts, and walks the dictionary with ForEachRegisterEntry, which skips any entry
// whose data type is not a valid register type.
//
// Register cells: every entry points to three cells (value, minimum, maximum) of static storage,
// one set per family and register, aligned to the entry's width. Value cells start with the family
// defaults and keep their contents across dictionary rebuilds and family switches; the minimum and
// maximum cells hold the range of the entry's type and never change. The value cell is also the
// buffer that parameter transfer reads into and writes from, `size` bytes long.
//
// Threads: there is no lock. The dictionary's structure (builders, ClearDictionary) changes only
// on the GUI thread. While a loop-test dialog is open its worker threads may read entries, write
// value cells and clear `modified`; no rebuild runs in that time. No call here blocks, throws
// (other than the container's allocation failure while building) or logs.
#pragma once

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "kinetra/families/FamilyTables.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/families/RegisterTypes.h"

// Longest object or entry name, in UTF-16 code units; longer names are cut.
inline constexpr qsizetype kRegisterNameMaxLength = 259;

// One register of the loaded family.
struct RegisterEntry {
    QString objectName;         // name of the object (index); the grid groups rows by it
    QString entryName;          // name of the register, shown in the grid's "Description" column
    std::int32_t groupId = 0;   // register group 0..43 whose grid page shows the entry
    QString description;        // help text (tooltip of the name); may be empty
    QString units;              // unit text; may be empty
    std::int32_t dataType = 0;  // RegisterDataType code; valid entries hold 1..6
    std::uint8_t size = 0;      // width of dataType in bytes, the transfer size
    void* valueCell = nullptr;  // the entry's value, `size` bytes; not owned
    const void* minimumCell = nullptr;
    const void* maximumCell = nullptr;
    std::uint8_t listed = 0;        // grid row and configuration-file line
    std::uint8_t modified = 0;      // the value may differ from the drive's
    std::uint8_t hasAssistant = 0;  // the grid offers an assistant
    std::uint8_t available = 0;     // cleared when an upload could not read the register
};

// The entries of one object by ascending subindex, and the objects by ascending index.
using RegisterObject = std::map<std::uint8_t, RegisterEntry>;
using RegisterDictionary = std::map<std::uint16_t, RegisterObject>;

// The program's dictionary, for reading its structure (object and entry counts, objects in
// ascending index). Use ForEachRegisterEntry to visit entries.
const RegisterDictionary& GetRegisterDictionary();

// The entry of index:subindex, or null. Never inserts.
RegisterEntry* FindRegisterEntry(std::uint16_t index, std::uint8_t subindex);

// Removes every object and entry; the cells keep their contents.
void ClearDictionary();

// Calls visit(index, subindex, entry) for every entry whose dataType is 1..6, in ascending index
// and, within an index, ascending subindex. A visitor that returns bool stops the walk by
// returning false. The visitor must not build or clear the dictionary.
template <class Visitor>
void ForEachRegisterEntry(Visitor&& visit);

// --- accessors -------------------------------------------------------------------------------

// The entry's name into text; false (text untouched) when the register is not in the dictionary.
bool GetRegisterText(std::uint16_t index, std::uint8_t subindex, QString& text);

// The value cell as decimal text, "N/A" while `available` is clear. False (text untouched) when
// the register is absent or, while available, its data type is not 1..6.
bool FormatRegisterValue(std::uint16_t index, std::uint8_t subindex, QString& text);

// The minimum or maximum cell as decimal text, whatever `available` holds. False (text untouched)
// when the register is absent or its data type is not 1..6.
bool FormatRegisterMinimum(std::uint16_t index, std::uint8_t subindex, QString& text);
bool FormatRegisterMaximum(std::uint16_t index, std::uint8_t subindex, QString& text);

// Stores the low bits of value (the entry's width; no range check, values wrap in two's
// complement) into the value cell. Sets `modified` only when the stored bits change; `available`
// is untouched. 0 on success or when the value was already held; -1 when the register is absent
// or its data type is not 1..6. Never creates an entry and refreshes no view.
std::int32_t SetRegisterValue(std::uint16_t index, std::uint8_t subindex, std::int64_t value);

// The entry's value cell as a number (sign-extended for signed types, zero-extended for unsigned
// ones); nullopt when its data type is not 1..6 or it has no cell.
std::optional<std::int64_t> ReadEntryValue(const RegisterEntry& entry);

// The value of register (index, subindex) as ReadEntryValue gives it; nullopt when the register is
// absent. A look-up only: never creates an entry.
std::optional<std::int64_t> FindRegisterValue(std::uint16_t index, std::uint8_t subindex);

// Stores the low bits of value into the entry's value cell like SetRegisterValue, but leaves every
// flag alone (for code that keeps `modified` itself, such as transfers and tuning workers).
// False when the entry's data type is not 1..6 or it has no cell.
bool WriteEntryValue(RegisterEntry& entry, std::int64_t value);

// --- family builders -------------------------------------------------------------------------

// Clears the dictionary and fills it with the 130 registers of family k204.
void BuildDictionaryK204();

// Clears the dictionary and fills it with the registers of family k388 for the firmware of the
// connected drive (IsOldK388Firmware): 72 registers for current firmware, 68 for old firmware.
void BuildDictionaryK388();

// Whether the connected drive runs old k388 firmware (versions 0.0 to 0.6): the first character
// of its firmware version text is the major digit, the third the minor digit, a character that is
// not a decimal digit counts as 0; major 0 with minor 0..6 is old. No connected drive counts as
// current firmware. Reads ConnectedDriveInfo (NodeRecords.h).
bool IsOldK388Firmware();

// --- implementation of the walk ----------------------------------------------------------------

namespace register_dictionary_detail {
// Walks the dictionary, calling visit(context, index, subindex, entry) until it returns false.
void WalkValidEntries(void* context, bool (*visit)(void*, std::uint16_t, std::uint8_t, RegisterEntry&));
}  // namespace register_dictionary_detail

template <class Visitor>
void ForEachRegisterEntry(Visitor&& visit) {
    using Result = std::invoke_result_t<Visitor&, std::uint16_t, std::uint8_t, RegisterEntry&>;
    register_dictionary_detail::WalkValidEntries(
        const_cast<void*>(static_cast<const void*>(std::addressof(visit))),
        [](void* context, std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
            auto& fn = *static_cast<std::remove_reference_t<Visitor>*>(context);
            if constexpr (std::is_void_v<Result>) {
                fn(index, subindex, entry);
                return true;
            } else {
                return static_cast<bool>(fn(index, subindex, entry));
            }
        });
}
