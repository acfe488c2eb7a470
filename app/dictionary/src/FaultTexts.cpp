// Fault texts and the drive-state display.
#include "kinetra/dictionary/FaultTexts.h"

#include <array>

namespace {

// Empty until BuildFaultTextTable runs; every look-up before then finds nothing.
std::map<std::uint32_t, QString> faultTexts;

// One code and its text, copied into the map by BuildFaultTextTable.
struct FaultTextRow {
    std::uint32_t code;
    const char* text;
};

// The drives' error codes and their texts; the texts are shown exactly as written here.
constexpr FaultTextRow kFaultTextRows[] = {
    {0x2200, "Phases or bus peak over-current detected (system protection)."},
    {0x2202, "Initial current reading offset out of range."},
    {0x2203, "Current reading out of range (system protection)."},
    {0x2201, "Phases I2T over-current detected (system protection)."},
    {0x5001, "Internal VGA communication problem detected."},
    {0x5002, "Internal NVM communication problem detected."},
    {0x2280, "Hardware overcurrent detected."},
    {0x2291, "Firmware overcurrent in phase A detected."},
    {0x2292, "Firmware overcurrent in phase B detected."},
    {0x2293, "Firmware overcurrent in phase C detected."},
    {0x22A1, "Firmware reference of current A out-of-range."},
    {0x22A2, "Firmware reference of current B out-of-range."},
    {0x22A3, "Firmware reference of current C out-of-range."},
    {0x2380, "Current reading out of range (system protection)."},
    {0x2381, "Firmware current A reading out-of-range."},
    {0x2382, "Firmware current B reading out-of-range."},
    {0x2383, "Firmware current C reading out-of-range."},
    {0x2350, "Phases I2T over-current detected (system protection)."},
    {0x5210, "Internal VGA communication problem detected."},
    {0x5530, "Internal NVM communication problem detected."},
    {0x0000, "No error."},
    {0x3210, "System over voltage detected (system protection)."},
    {0x3211, "User over voltage detected."},
    {0x3220, "System under voltage detected (system protection)."},
    {0x3221, "User under voltage detected."},
    {0x4300, "User over temperature detected."},
    {0x4310, "System over temperature detected (system protection)."},
    {0x4320, "System under temperature detected (system protection)."},
    {0x5400, "Power section error."},
    {0x7305, "Error in incremental encoder feedback detected."},
    {0x7306, "Differential encoder broken wire detected."},
    {0x8110, "CAN bus overrun."},
    {0x8120, "CAN in error passive mode."},
    {0x8130, "Lifeguard or heartbeat error.v"},
    {0x8140, "Recovered from bus off."},
    {0x8141, "Bus off occurred."},
    {0x8150, "Transmit COBID collision."},
    {0x8210, "PDO not processed due to length error."},
    {0x8220, "PDO length exceeded."},
    {0x8613, "Homming error."},
    {0xFF02,
     "A non allowed combination of digital halls feedback has been detected (i.e all zero or all ones)."},
    {0xFF03, "A non allowed sequence of digital halls has been detected."},
    {0xFF04, "Angular error in forced alignment method is out of tolerance."},
    {0xFF05, "Interpolated position mode buffer full."},
    {0xFF10, "A stand-alone divide by zero instruction detected."},
    {0xFF20, "Uart reception overflow"},
    {0xFF30, "Executing a non-existing Macro or command address."},
    {0xFF31, "Macro stack full."},
    {0xFF33, "Detected interrupt without associated macro function."},
    {0xFF34, "Saving or restoring out of learned position space."},
};

// At least two upper-case hex digits: code 0x2200 gives "Error 0x2200: ", code 0x5 gives "Error
// 0x05: ".
constexpr char kFaultPanePrefixFormat[] = "Error 0x%02X: ";
// Shown after the prefix when the code has no text.
constexpr char kUnknownFaultText[] = "Unknown Error.";

// By DriveState: not ready to switch on, switch on disabled, ready to switch on, switched on,
// operation enabled, quick stop active, fault reaction active, fault, unrecognised.
constexpr std::array<DriveStateDisplay, 9> kDriveStateDisplays = {{
    {"NOTREADYTOSWITCHON", kPaneOrange},
    {"SWITCHON_DISABLED", kPaneOrange},
    {"READYTOSWITCHON", kPaneGreen},
    {"SWITCHEDON", kPaneGreen},
    {"OPERATIONENABLED", kPaneGreen},
    {"QUICKSTOPACTIVE", kPaneOrange},
    {"FAULTREACTIONACTIVE", kPaneRed},
    {"FAULT", kPaneRed},
    {"UNKNOWN", kPaneRed},
}};
// Position of the last display, used for any state outside 0 to 8.
constexpr std::size_t kUnrecognisedDisplay = kDriveStateDisplays.size() - 1;

}  // namespace

// Read-only view of the same map, so it shows whatever BuildFaultTextTable has filled.
const std::map<std::uint32_t, QString>& FaultTextTable = faultTexts;

// Assigns rather than inserts, so a second call leaves the table unchanged and a code listed twice
// would keep its later text; texts are converted as Latin-1.
void BuildFaultTextTable() {
    for (const FaultTextRow& row : kFaultTextRows) {
        faultTexts[row.code] = QString::fromLatin1(row.text);
    }
}

// Null when the code is absent or the table has not been built; the pointer refers into the map,
// whose nodes stay in place when more codes are added.
const QString* FindFaultText(std::uint32_t code) {
    const auto found = faultTexts.find(code);
    return found == faultTexts.end() ? nullptr : &found->second;
}

// Code 0x3211 gives "Error 0x3211: User over voltage detected."; a code not in the table, or any
// code before the table is built, ends in "Unknown Error."
QString FaultPaneText(std::uint32_t code) {
    const QString* text = FindFaultText(code);
    return QString::asprintf(kFaultPanePrefixFormat, code) +
           (text != nullptr ? *text : QString::fromLatin1(kUnknownFaultText));
}

// State 4 gives OPERATIONENABLED in green and state 7 FAULT in red; a negative state or one above
// 8 gives UNKNOWN in red.
DriveStateDisplay DriveStateDisplayOf(std::int32_t driveState) {
    const auto index = static_cast<std::size_t>(driveState);
    return driveState >= 0 && index < kDriveStateDisplays.size() ? kDriveStateDisplays[index]
                                                                 : kDriveStateDisplays[kUnrecognisedDisplay];
}
