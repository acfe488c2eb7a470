// The row tables of the families, defined one per source file.
#pragma once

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
