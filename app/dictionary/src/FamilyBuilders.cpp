// The family builders: fill the dictionary from a family's register table.
#include <QString>

#include "DictionaryInternal.h"
#include "kinetra/dictionary/NodeRecords.h"

namespace {

// Flag fields of an entry are stored as these byte values rather than as bool.
constexpr std::uint8_t kFlagSet = 1;
constexpr std::uint8_t kFlagClear = 0;

// Firmware versions 0.0 to 0.6 of family k388 are old firmware.
constexpr int kLastOldK388MinorVersion = 6;

// A character that is not a decimal digit, including the '\0' used for a missing position, counts
// as 0.
int VersionDigit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : 0;
}

// Clears the dictionary first, so only rows of the chosen variant remain; a later row with the
// same index and subindex overwrites the earlier row's entry.
void BuildFamily(DriveFamily family, bool oldFirmware) {
    ClearDictionary();
    const auto rows = FamilyRows(family);
    for (std::size_t position = 0; position < rows.size(); ++position) {
        const FamilyRow& row = rows[position];
        if (!IsRowInVariant(row, oldFirmware)) {
            continue;
        }
        // Cells are looked up by position in the full row list, skipped rows included, and are the
        // same cells on every rebuild, so values stored earlier carry over.
        const RegisterCellSet cells = RegisterCellsOf(family, position);
        RegisterEntry& entry = FindOrAddEntry(FindOrAddObject(row.index), row.subindex);
        entry.size = RegisterTypeWidth(row.dataType);
        entry.valueCell = cells.value;
        entry.minimumCell = cells.minimum;
        entry.maximumCell = cells.maximum;
        entry.dataType = row.dataType;
        entry.listed = row.listed ? kFlagSet : kFlagClear;
        entry.modified = kFlagSet;
        entry.objectName = TruncateRegisterName(QString::fromUtf8(row.objectName));
        entry.entryName = TruncateRegisterName(QString::fromUtf8(row.entryName));
        entry.groupId = row.groupId;
        entry.description = QString::fromUtf8(row.help);
        entry.hasAssistant = row.hasAssistant ? kFlagSet : kFlagClear;
        entry.units = QString::fromUtf8(row.units);
        entry.available = kFlagSet;
    }
}

}  // namespace

void BuildDictionaryK204() {
    BuildFamily(DriveFamily::kK204, false);
}

void BuildDictionaryK388() {
    BuildFamily(DriveFamily::kK388, IsOldK388Firmware());
}

bool IsOldK388Firmware() {
    if (ConnectedDriveInfo == nullptr) {
        return false;
    }
    const std::string_view version = ConnectedDriveInfo->firmwareVersion.view();
    // Only the characters at positions 0 and 2 are read: "0.6" is old, "0.7" and "1.0" are not,
    // and an empty version counts as 0.0, so it is old.
    const int major = VersionDigit(version.size() > 0 ? version[0] : '\0');
    const int minor = VersionDigit(version.size() > 2 ? version[2] : '\0');
    return major == 0 && minor <= kLastOldK388MinorVersion;
}
