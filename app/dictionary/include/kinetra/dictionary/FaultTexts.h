// Fault texts and the drive-state display of the status bar.
//
// FaultTextTable holds the texts of the error codes a drive reports in the newest entry of its
// CiA 301 pre-defined error field (0x1003:1); the main frame fills it once when it is constructed
// and shows the text of a faulted drive's code. The drive-state display gives each CiA 402 drive
// state (DriveState 0..8 of the drive link) the name and background colour under which the status
// bar shows it. Both are plain data with look-ups; no widgets.
//
// Threads: BuildFaultTextTable runs on the GUI thread while the main frame is constructed; the
// table is read on the GUI thread. There is no lock. Nothing here blocks, logs or inserts on a
// look-up.
#pragma once

#include <QString>

#include <cstdint>
#include <map>

// --- registers -------------------------------------------------------------------------------

// The statusword, 2 bytes.
inline constexpr std::uint16_t kStatuswordIndex = 0x6041;
inline constexpr std::uint8_t kStatuswordSubindex = 0;
// The newest entry of the pre-defined error field, 4 bytes: the error code in the low 16 bits,
// the manufacturer's additional information in the high 16 bits.
inline constexpr std::uint16_t kErrorFieldIndex = 0x1003;
inline constexpr std::uint8_t kErrorFieldNewestSubindex = 1;
inline constexpr std::int32_t kErrorFieldSize = 4;

// --- fault texts -----------------------------------------------------------------------------

// The CAN codes of a bus-off and of its end, whose texts the message log also shows for the
// master's own bus.
inline constexpr std::uint32_t kBusOffLeftFaultCode = 0x8140;
inline constexpr std::uint32_t kBusOffFaultCode = 0x8141;

// The program's fault texts by fault code; empty until BuildFaultTextTable has run.
extern const std::map<std::uint32_t, QString>& FaultTextTable;

// Fills FaultTextTable with the texts of the 50 known fault codes. Each code's text is assigned,
// so a second call changes nothing.
void BuildFaultTextTable();

// The text of a fault code, or null when the table does not hold the code. The whole 32-bit value
// is the key: an entry whose additional information is not zero is not found.
const QString* FindFaultText(std::uint32_t code);

// The fault pane's text of a code read from 0x1003:1: "Error 0x%02X: " with the code followed by
// its text, or by "Unknown Error." when the table does not hold the code.
QString FaultPaneText(std::uint32_t code);

// --- drive-state display ---------------------------------------------------------------------

// A colour as red, green, blue.
struct PaneColour {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    friend bool operator==(const PaneColour&, const PaneColour&) = default;
};

inline constexpr PaneColour kPaneOrange{225, 100, 20};
inline constexpr PaneColour kPaneGreen{0, 130, 0};
inline constexpr PaneColour kPaneRed{255, 0, 0};
// The drive-state pane's text on every background.
inline constexpr PaneColour kDriveStateTextColour{255, 255, 255};
// The fault pane: neutral while no fault is shown, black on yellow with a fault's text.
inline constexpr PaneColour kNeutralPaneBackground{134, 153, 183};
inline constexpr PaneColour kFaultTextColour{0, 0, 0};
inline constexpr PaneColour kFaultBackground{255, 255, 0};

// How the drive-state pane shows one drive state.
struct DriveStateDisplay {
    const char* text;
    PaneColour background;
};

// The display of a DriveState 0..8; any other value is shown as 8 (unrecognised, "UNKNOWN").
DriveStateDisplay DriveStateDisplayOf(std::int32_t driveState);
