// The drive descriptions of kinetra-drivesim's command line.
//
// Threads: pure functions; usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kinetra/sim/SimDrive.h"

namespace kinetra::sim {

// Parses FAMILY:NODE[,OPTION]... where FAMILY is k204 or k388, NODE the factory node id 1..127
// (decimal or 0x hexadecimal), and each OPTION one of
//   baud=115200 | baud=9600      factory bit rate
//   fw=TEXT                      firmware version text (at most 8 characters)
//   product=first | product=second   which product code of family k204
//   INDEX:SUB=VALUE              a value the non-volatile memory holds at the first power-on,
//                                for example 0x2000:5=1 (statusword sent on change)
// nullopt with the reason in *error when the text is not such a description.
std::optional<DriveConfig> ParseDriveOption(std::string_view text, std::string* error = nullptr);

}  // namespace kinetra::sim
