// The row tables of the families, defined one per source file.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "kinetra/families/FamilyTables.h"

std::span<const FamilyRow> K204Rows();
std::span<const FamilyRow> K388Rows();

// Spelling aids for the tables.
inline constexpr bool kListed = true;
inline constexpr bool kUnlisted = false;
inline constexpr bool kAssistant = true;
inline constexpr bool kNoAssistant = false;
inline constexpr FirmwareVariant kAllFirmware = FirmwareVariant::kAll;
inline constexpr FirmwareVariant kCurrentFirmware = FirmwareVariant::kCurrent;
inline constexpr FirmwareVariant kOldFirmware = FirmwareVariant::kOld;

// One table from blocks of rows, in the order given: a family's table is its own rows and the
// rows it shares with the other family (SharedRows.h), joined at compile time.
template <std::size_t... N>
constexpr std::array<FamilyRow, (N + ...)> JoinRows(const std::array<FamilyRow, N>&... blocks) {
    std::array<FamilyRow, (N + ...)> rows{};
    std::size_t next = 0;
    ((std::copy(blocks.begin(), blocks.end(), rows.begin() + static_cast<std::ptrdiff_t>(next)), next += N),
     ...);
    return rows;
}
