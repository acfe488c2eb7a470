// Fault texts: the table of the drives' error codes, the fault pane's text of a code read from the
// drive, and the drive-state display of every drive state.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>

#include "kinetra/dictionary/FaultTexts.h"

namespace {

struct CodeText {
    std::uint32_t code;
    const char* text;
};

// Every code the table holds, with its text as the drives report it (misspellings included).
const CodeText kExpectedTexts[] = {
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

TEST(FaultTextTableTest, HoldsExactlyTheKnownCodesWithTheirTexts) {
    BuildFaultTextTable();
    EXPECT_EQ(FaultTextTable.size(), std::size(kExpectedTexts));
    for (const CodeText& expected : kExpectedTexts) {
        const QString* text = FindFaultText(expected.code);
        ASSERT_NE(text, nullptr) << std::hex << expected.code;
        EXPECT_EQ(*text, QLatin1String(expected.text)) << std::hex << expected.code;
    }
}

TEST(FaultTextTableTest, SecondBuildChangesNothing) {
    BuildFaultTextTable();
    const std::map<std::uint32_t, QString> first = FaultTextTable;
    BuildFaultTextTable();
    EXPECT_EQ(FaultTextTable, first);
    EXPECT_EQ(FaultTextTable.size(), 50u);
}

TEST(FaultTextTableTest, CodesTheTableDoesNotHoldAreNotFoundAndNotAdded) {
    BuildFaultTextTable();
    // Unknown codes, and known codes with additional information in the high 16 bits.
    for (const std::uint32_t code : {0x1234u, 0x2204u, 0x00012200u, 0xFFFF0000u, 0xFFFFFFFFu, 0x80000000u}) {
        EXPECT_EQ(FindFaultText(code), nullptr) << std::hex << code;
    }
    EXPECT_EQ(FaultTextTable.size(), 50u);
}

TEST(FaultTextTableTest, FaultPaneTextShowsTheWholeCodeAndItsText) {
    BuildFaultTextTable();
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0x2200, "Error 0x2200: Phases or bus peak over-current detected (system protection)."},
        {0x00012200, "Error 0x12200: Unknown Error."},
        {0x0000, "Error 0x00: No error."},
        {0x0005, "Error 0x05: Unknown Error."},
        {0xFF20, "Error 0xFF20: Uart reception overflow"},
        {0xFFFFFFFF, "Error 0xFFFFFFFF: Unknown Error."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FaultPaneText(c.code), QLatin1String(c.text)) << std::hex << c.code;
    }
}

TEST(DriveStateDisplayTest, EveryStateHasItsTextAndBackground) {
    const PaneColour orange{225, 100, 20};
    const PaneColour green{0, 130, 0};
    const PaneColour red{255, 0, 0};
    const struct {
        std::int32_t state;
        const char* text;
        PaneColour background;
    } cases[] = {
        {0, "NOTREADYTOSWITCHON", orange},
        {1, "SWITCHON_DISABLED", orange},
        {2, "READYTOSWITCHON", green},
        {3, "SWITCHEDON", green},
        {4, "OPERATIONENABLED", green},
        {5, "QUICKSTOPACTIVE", orange},
        {6, "FAULTREACTIONACTIVE", red},
        {7, "FAULT", red},
        {8, "UNKNOWN", red},
        {9, "UNKNOWN", red},
        {-1, "UNKNOWN", red},
        {1000, "UNKNOWN", red},
    };
    for (const auto& c : cases) {
        const DriveStateDisplay display = DriveStateDisplayOf(c.state);
        EXPECT_STREQ(display.text, c.text) << c.state;
        EXPECT_EQ(display.background, c.background) << c.state;
    }
}

}  // namespace
