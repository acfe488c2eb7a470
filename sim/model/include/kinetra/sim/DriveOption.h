// The drive descriptions of kinetra-drivesim's command line.
//
// Threads: pure functions; usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kinetra/sim/SimDrive.h"

namespace kinetra::sim {

// A drive of kinetra-drivesim's command line: the drive, and the line or bus it is on.
struct DriveOption {
    DriveConfig config;
    std::string canBus;           // empty: on the serial line
    unsigned canBitRateKbit = 0;  // kbit/s (also config.canBitTiming); 0: the bus's default rate
};

// Parses FAMILY:NODE[,OPTION]... where FAMILY is k204 or k388, NODE the factory node id 1..127
// (decimal or 0x hexadecimal), and each OPTION one of
//   baud=115200 | baud=9600      factory bit rate of the serial line
//   fw=TEXT                      firmware version text (at most 8 characters)
//   product=first | product=second   which product code of family k204
//   can=BUS                      on CAN bus BUS (letters, digits, '_', '-', '.'; at most 15)
//                                instead of the serial line
//   kbit=RATE                    its CAN bit rate: 1000, 800, 500, 250, 125, 100, 50, 20 or 10
//                                (with can= only), the bit timing its memory holds
//   INDEX:SUB=VALUE              a value the non-volatile memory holds at the first power-on,
//                                for example 0x2000:5=1 (statusword sent on change)
// Numbers are decimal or 0x hexadecimal with at most one leading minus sign and fit 64 bits.
// nullopt with the reason in *error when the text is not such a description.
std::optional<DriveOption> ParseDriveOption(std::string_view text, std::string* error = nullptr);

}  // namespace kinetra::sim
