/*
 * Maps a family to its row table and finds a row by index and subindex; kNone gives an empty table
 * and therefore no row.
 */
#include "kinetra/families/FamilyTables.h"

#include "FamilyData.h"

std::span<const FamilyRow> FamilyRows(DriveFamily family) {
    switch (family) {
        case DriveFamily::kK204:
            return K204Rows();
        case DriveFamily::kK388:
            return K388Rows();
        case DriveFamily::kNone:
            break;
    }
    return {};
}

// A linear scan in table order that ignores the firmware variant; the first matching row is
// returned.
const FamilyRow* FindFamilyRow(DriveFamily family, std::uint16_t index, std::uint8_t subindex) {
    for (const FamilyRow& row : FamilyRows(family)) {
        if (row.index == index && row.subindex == subindex) {
            return &row;
        }
    }
    return nullptr;
}
