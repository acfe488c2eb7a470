// Fault texts: the table of the drives' error codes, the fault pane's text of a code read from the
// drive, and the drive-state display of every drive state.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>

#include "kinetra/dictionary/FaultTexts.h"

namespace {

struct CodeText {
    std::uint32_t code;
    const char* text;
};

// Codes from across the table with their texts as the drives report them: the first and the last
// entry, the one code below 0x1000, the longest text, texts with the drives' own misspellings and
// without a closing full stop, and codes that share their text with another code.
const CodeText kSampleTexts[] = {
    {0x2200, "Phases or bus peak over-current detected (system protection)."},
    {0x0000, "No error."},
    {0x2201, "Phases I2T over-current detected (system protection)."},
    {0x2350, "Phases I2T over-current detected (system protection)."},
    {0x5002, "Internal NVM communication problem detected."},
    {0x5530, "Internal NVM communication problem detected."},
    {0x22A3, "Firmware reference of current C out-of-range."},
    {0x8130, "Lifeguard or heartbeat error.v"},
    {0x8613, "Homming error."},
    {0xFF02,
     "A non allowed combination of digital halls feedback has been detected (i.e all zero or all ones)."},
    {0xFF20, "Uart reception overflow"},
    {0xFF34, "Saving or restoring out of learned position space."},
};

// Pairs of codes that carry the same text.
const std::pair<std::uint32_t, std::uint32_t> kSharedTexts[] = {
    {0x2201, 0x2350},
    {0x2203, 0x2380},
    {0x5001, 0x5210},
    {0x5002, 0x5530},
};

TEST(FaultTextTableTest, HoldsTheKnownCodesWithTheirTexts) {
    BuildFaultTextTable();
    EXPECT_EQ(FaultTextTable.size(), 50u);
    for (const CodeText& expected : kSampleTexts) {
        const QString* text = FindFaultText(expected.code);
        ASSERT_NE(text, nullptr) << std::hex << expected.code;
        EXPECT_EQ(*text, QLatin1String(expected.text)) << std::hex << expected.code;
    }
    for (const auto& [first, second] : kSharedTexts) {
        const QString* firstText = FindFaultText(first);
        const QString* secondText = FindFaultText(second);
        ASSERT_NE(firstText, nullptr) << std::hex << first;
        ASSERT_NE(secondText, nullptr) << std::hex << second;
        EXPECT_EQ(*firstText, *secondText) << std::hex << first << " " << second;
    }
}

TEST(FaultTextTableTest, EveryCodeIsAnErrorCodeWithAPrintableText) {
    BuildFaultTextTable();
    for (const auto& [code, text] : FaultTextTable) {
        // The table holds bare error codes: additional information never matches an entry.
        EXPECT_LE(code, 0xFFFFu) << std::hex << code;
        EXPECT_FALSE(text.isEmpty()) << std::hex << code;
        EXPECT_EQ(text, text.trimmed()) << std::hex << code;
        for (const QChar c : text) {
            EXPECT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7F) << std::hex << code;
        }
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
