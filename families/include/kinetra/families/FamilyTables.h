// The register tables of the drive families: one constant row per register with everything the
// program's dictionary and a simulated drive need to know about it.
//
// Threads: the tables are constant data initialised before main; every function here may be
// called from any thread and never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kinetra/families/ProductCodes.h"
#include "kinetra/families/RegisterTypes.h"

// Which firmware generation of family k388 has a register. Family k204 rows are all kAll.
// Old k388 firmware (versions 0.0 to 0.6) keeps the command source in 0x2330:0 and lacks the
// step-and-direction and analog-input command-source objects that later firmware added.
enum class FirmwareVariant : std::uint8_t {
    kAll = 0,
    kCurrent = 1,
    kOld = 2,
};

// One register of a family. Texts are UTF-8, never null; an empty text means none.
struct FamilyRow {
    std::uint16_t index;
    std::uint8_t subindex;
    const char* objectName;  // name of the object (index) the register belongs to
    const char* entryName;   // name of the register itself; the object name for single-entry objects
    std::int32_t dataType;   // RegisterDataType code, 1..6
    std::int64_t defaultValue;
    std::int32_t groupId;  // register group (grid page), 0..43
    bool listed;           // shown in the grid and saved in configuration files
    bool hasAssistant;     // the grid offers an assistant for it
    const char* units;
    const char* help;  // help text shown as the tooltip of the register's name
    FirmwareVariant firmware;
};

// The rows of a family in the order its dictionary is built; empty for DriveFamily::kNone.
std::span<const FamilyRow> FamilyRows(DriveFamily family);

// The row of index:subindex in the family (of either firmware variant), or null.
const FamilyRow* FindFamilyRow(DriveFamily family, std::uint16_t index, std::uint8_t subindex);

// Whether a drive whose firmware is old (oldFirmware) or current has the row's register.
constexpr bool IsRowInVariant(const FamilyRow& row, bool oldFirmware) {
    switch (row.firmware) {
        case FirmwareVariant::kAll:
            return true;
        case FirmwareVariant::kCurrent:
            return !oldFirmware;
        case FirmwareVariant::kOld:
            return oldFirmware;
    }
    return false;
}
