/*
 * Tests the text protocol helpers and the drive option parser. ParseRequestLine turns a line of
 * node, R or W, address and optional value into a Request. FormatValueLine builds answer lines
 * that parse back the same way, and LineSplitter assembles lines for the parser from arbitrary
 * chunks. ParseDriveOption turns a drive description into a DriveConfig plus CAN bus settings, and
 * fills a non-empty error text whenever it refuses.
 */
#include "kinetra/sim/TextLine.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kinetra/families/RegisterTypes.h"
#include "kinetra/sim/DriveOption.h"

namespace kinetra::sim {
namespace {

struct ParseCase {
    std::string line;
    std::optional<Request> expected;
};

// Field-by-field equality for Request, so that expected and parsed requests can be compared
// directly.
bool operator==(const Request& a, const Request& b) {
    return a.nodeId == b.nodeId && a.write == b.write && a.index == b.index && a.subindex == b.subindex &&
           a.value == b.value;
}

class ParseRequestTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRequestTest, ParsesOrRefuses) {
    const ParseCase& c = GetParam();
    const auto parsed = ParseRequestLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << '"' << c.line << '"';
    if (parsed) {
        EXPECT_TRUE(*parsed == *c.expected) << '"' << c.line << '"';
    }
}

// The address packs the subindex above the 16-bit index: 0x11003 is index 0x1003 sub 1, and
// 0x642C00 is index 0x2C00 sub 100. 0x1006041 would need sub 0x100 and is refused. Numbers take C
// prefixes, so 010 is node 8 and 09 is refused. Node 0x80 is refused. The opcode must be exactly R
// or W, with no value after R and exactly one after W. Values are checked only against 64 bits, so
// 1099511627775 is accepted for a 32-bit register.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRequestTest,
    ::testing::Values(ParseCase{"0x01 R 0x6041", Request{1, false, 0x6041, 0, 0}},
                      ParseCase{"0x01 W 0x6040 6", Request{1, true, 0x6040, 0, 6}},
                      ParseCase{"0x05 R 0x11003", Request{5, false, 0x1003, 1, 0}},
                      ParseCase{"0x00 R 0x12000", Request{0, false, 0x2000, 1, 0}},
                      ParseCase{"0x7F W 0x22000 -1", Request{127, true, 0x2000, 2, -1}},
                      ParseCase{"0x01 W 0x6075 4294967295", Request{1, true, 0x6075, 0, 4294967295}},
                      ParseCase{"0x01 W 0x607C -2147483648", Request{1, true, 0x607C, 0, -2147483648LL}},
                      ParseCase{"0x01 W 0x6075 1099511627775", Request{1, true, 0x6075, 0, 1099511627775LL}},
                      ParseCase{"0x01 W 0x6040 0x0F", Request{1, true, 0x6040, 0, 15}},
                      ParseCase{"0x01 W 0x6040 0XfF", Request{1, true, 0x6040, 0, 255}},
                      ParseCase{"0x01 W 0x6040 -9223372036854775808", Request{1, true, 0x6040, 0, INT64_MIN}},
                      ParseCase{"  1   R\t0x642C00  ", Request{1, false, 0x2C00, 100, 0}},
                      ParseCase{"010 R 0x6041", Request{8, false, 0x6041, 0, 0}},
                      ParseCase{"0x80 R 0x6041", std::nullopt}, ParseCase{"0x01 R 0x1006041", std::nullopt},
                      ParseCase{"0x01 X 0x6041", std::nullopt}, ParseCase{"0x01 r 0x6041", std::nullopt},
                      ParseCase{"0x01 RW 0x6041", std::nullopt}, ParseCase{"0x01 R", std::nullopt},
                      ParseCase{"0x01 R 0x6041 5", std::nullopt}, ParseCase{"0x01 W 0x6040", std::nullopt},
                      ParseCase{"0x01 W 0x6040 6 7", std::nullopt},
                      ParseCase{"0x01 W 0x6040 6x", std::nullopt},
                      ParseCase{"0x01 W 0x6040 9223372036854775808", std::nullopt},
                      ParseCase{"0x01 W 0x6040 0x10000000000000000", std::nullopt},
                      ParseCase{"0x1G R 0x6041", std::nullopt}, ParseCase{"09 R 0x6041", std::nullopt},
                      ParseCase{"0x R 0x6041", std::nullopt}, ParseCase{"", std::nullopt},
                      ParseCase{std::string("0x01 R 0x60\0"
                                            "41",
                                            14),
                                std::nullopt},
                      ParseCase{"\x15\xFE#?! 0xG1 X", std::nullopt}));

// Hex output shows the value's bits at the register width with no leading zeros, so -5 in a 32-bit
// register becomes 0xFFFFFFFB. A non-zero subindex is packed above the index as in requests, and
// the node prints as two hex digits.
TEST(FormatValueLine, HexadecimalShowsTheBitsAtTheWidth) {
    EXPECT_EQ(FormatValueLine(1, 0x6041, 0, RegisterValue{0x0237, kRegisterTypeUint16, 2}, true),
              "0x01 W 0x6041 0x237");
    EXPECT_EQ(FormatValueLine(0x7F, 0x607C, 0, RegisterValue{-5, kRegisterTypeInt32, 4}, true),
              "0x7F W 0x607C 0xFFFFFFFB");
    EXPECT_EQ(FormatValueLine(2, 0x2000, 1, RegisterValue{2, kRegisterTypeUint8, 1}, true),
              "0x02 W 0x12000 0x2");
    EXPECT_EQ(FormatValueLine(3, 0x1008, 0, RegisterValue{0x34303234, kRegisterTypeText8, 8}, true),
              "0x03 W 0x1008 0x34303234");
}

// Decimal output follows the type's signedness. -5 stays negative for the signed type, and
// 4294967295 stays positive for the unsigned 32-bit one.
TEST(FormatValueLine, DecimalIsSignedByType) {
    EXPECT_EQ(FormatValueLine(1, 0x6041, 0, RegisterValue{0x0237, kRegisterTypeUint16, 2}, false),
              "0x01 W 0x6041 567");
    EXPECT_EQ(FormatValueLine(1, 0x607C, 0, RegisterValue{-5, kRegisterTypeInt32, 4}, false),
              "0x01 W 0x607C -5");
    EXPECT_EQ(FormatValueLine(1, 0x6075, 0, RegisterValue{4294967295, kRegisterTypeUint32, 4}, false),
              "0x01 W 0x6075 4294967295");
}

// Because node, index and subindex all differ, the round trip would catch any field landing in
// another one.
TEST(FormatValueLine, AnswerParsesBackAsTheSameRegister) {
    const std::string line =
        FormatValueLine(0x11, 0x2C00, 0x40, RegisterValue{7, kRegisterTypeUint8, 1}, false);
    const auto parsed = ParseRequestLine(line);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->nodeId, 0x11);
    EXPECT_EQ(parsed->index, 0x2C00);
    EXPECT_EQ(parsed->subindex, 0x40);
    EXPECT_EQ(parsed->value, 7);
}

// Feeds each chunk in turn to the same splitter and collects every completed line, so a line may
// span several chunks.
std::vector<std::string> Split(LineSplitter& splitter, const std::vector<std::string>& chunks) {
    std::vector<std::string> lines;
    for (const std::string& chunk : chunks) {
        splitter.Feed(chunk, [&lines](std::string_view line) { lines.emplace_back(line); });
    }
    return lines;
}

// CR, LF and CR LF each end a line, and no empty line is produced by the LF CR after d. The
// trailing e stays pending until a terminator arrives.
TEST(LineSplitter, EndsLinesAtCrLfAndCrLf) {
    LineSplitter splitter(kMaxRequestLineLength);
    EXPECT_EQ(Split(splitter, {"a\rb\nc\r\nd\n\re"}), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(splitter.Pending());
    EXPECT_EQ(Split(splitter, {"\r"}), (std::vector<std::string>{"e"}));
    EXPECT_FALSE(splitter.Pending());
}

TEST(LineSplitter, JoinsLinesSplitAcrossChunks) {
    LineSplitter splitter(kMaxRequestLineLength);
    EXPECT_EQ(Split(splitter, {"0x01 R", " 0x60", "41\r", "\n0x02 R 0x6041\r"}),
              (std::vector<std::string>{"0x01 R 0x6041", "0x02 R 0x6041"}));
}

// With a limit of 16, a line of exactly 16 characters is kept. A line that grows past the limit
// across chunks is dropped together with its tail up to the next terminator, and the line after it
// comes through intact.
TEST(LineSplitter, DropsOverLongLinesWholeAndResynchronises) {
    LineSplitter splitter(16);
    EXPECT_EQ(Split(splitter, {std::string(16, 'x') + "\rok\r"}),
              (std::vector<std::string>{std::string(16, 'x'), "ok"}));
    EXPECT_EQ(Split(splitter, {std::string(10, 'y'), std::string(10, 'y'), "tail\rnext\r"}),
              (std::vector<std::string>{"next"}));
}

// Without options a drive gets baud 115200 and no CAN bus. Stored-value addresses are packed with
// the sub above the index, so 0x2000:5 becomes 0x52000, and node 0x10 is hex 16.
TEST(DriveOption, ParsesFamilyNodeAndOptions) {
    std::string error;
    const auto plain = ParseDriveOption("k388:2", &error);
    ASSERT_TRUE(plain.has_value()) << error;
    EXPECT_EQ(plain->config.family, DriveFamily::kK388);
    EXPECT_EQ(plain->config.nodeId, 2);
    EXPECT_EQ(plain->config.baudCode, kBaudCode115200);
    EXPECT_EQ(plain->canBus, "");

    const auto full =
        ParseDriveOption("k204:0x10,baud=9600,fw=2.7,product=second,0x2000:5=1,0x6075:0=-3", &error);
    ASSERT_TRUE(full.has_value()) << error;
    EXPECT_EQ(full->config.family, DriveFamily::kK204);
    EXPECT_EQ(full->config.nodeId, 16);
    EXPECT_EQ(full->config.baudCode, kBaudCode9600);
    EXPECT_EQ(full->config.firmwareVersion, "2.7");
    EXPECT_EQ(full->config.productCode, kProductCodeK204Second);
    ASSERT_EQ(full->config.storedValues.size(), 2u);
    EXPECT_EQ(full->config.storedValues[0], (std::pair<std::uint32_t, std::int64_t>{0x52000, 1}));
    EXPECT_EQ(full->config.storedValues[1], (std::pair<std::uint32_t, std::int64_t>{0x6075, -3}));
}

// kbit reads 0 when not given, while the config then holds the 1000 kbit timing. kbit may be hex,
// as 0x3E8 gives 1000. A bus name may contain underscores, dots and dashes.
TEST(DriveOption, CanBusAndBitRate) {
    struct Case {
        const char* text;
        const char* bus;
        unsigned kbit;
    };
    for (const Case& c : {Case{"k204:5,can=can0", "can0", 0}, Case{"k388:6,can=can0,kbit=500", "can0", 500},
                          Case{"k388:6,kbit=10,can=bus_1.a-b", "bus_1.a-b", 10},
                          Case{"k204:1,can=can1,kbit=0x3E8", "can1", 1000}}) {
        std::string error;
        const auto drive = ParseDriveOption(c.text, &error);
        ASSERT_TRUE(drive.has_value()) << c.text << ": " << error;
        EXPECT_EQ(drive->canBus, c.bus) << c.text;
        EXPECT_EQ(drive->canBitRateKbit, c.kbit) << c.text;
        EXPECT_EQ(KbitOfCanBitTiming(drive->config.canBitTiming), c.kbit != 0 ? c.kbit : 1000u)
            << c.text << ": the bit timing the drive's memory holds";
    }
}

// Values span the whole int64 range in decimal or hex. A number takes at most one leading minus
// and never a plus. No minus may follow 0x, and an address cannot be negative. One past either
// int64 end is refused.
TEST(DriveOption, NumbersTakeOneSignAndFitSixtyFourBits) {
    std::string error;
    const auto lowest = ParseDriveOption("k204:1,0x2000:5=-9223372036854775808", &error);
    ASSERT_TRUE(lowest.has_value()) << error;
    EXPECT_EQ(lowest->config.storedValues[0].second, std::numeric_limits<std::int64_t>::min());
    const auto highest = ParseDriveOption("k204:1,0x2000:5=0x7FFFFFFFFFFFFFFF", &error);
    ASSERT_TRUE(highest.has_value()) << error;
    EXPECT_EQ(highest->config.storedValues[0].second, std::numeric_limits<std::int64_t>::max());
    for (const char* bad :
         {"k204:1,0x2000:5=--9223372036854775808", "k204:--5", "k204:-0x-5", "k204:0x-5",
          "k204:1,0x2000:5=9223372036854775808", "k204:1,0x2000:5=-9223372036854775809", "k204:1,0x2000:5=+1",
          "k204:1,0x2000:5=-", "k204:1,-0x2000:5=1", "k204:1,kbit=--500"}) {
        EXPECT_FALSE(ParseDriveOption(bad, &error).has_value()) << bad;
    }
}

// Every refusal must also fill the error text. The cases include a missing or non-numeric node,
// nodes 0 and 128, an unknown family, key or baud rate, and an empty firmware or 123456789. Also
// refused are product=second on K388 and a stored value without a subindex or with an index beyond
// 16 bits. So are a bus name that is empty, holds a space or angle brackets, or is 16 characters
// long, a kbit absent from the table, and kbit without a bus.
TEST(DriveOption, RefusesWhatIsNoDrive) {
    for (const char* bad : {"",
                            "k204",
                            "k999:1",
                            "k204:0",
                            "k204:128",
                            "k204:1,baud=57600",
                            "k204:1,fw=",
                            "k204:1,fw=123456789",
                            "k388:1,product=second",
                            "k204:1,bogus",
                            "k204:1,x=1",
                            "k204:1,0x2000=1",
                            "k204:1,0x10000:0=1",
                            "k204:1:2",
                            "k204:one",
                            "k204:1,can=",
                            "k204:1,can=a b",
                            "k204:1,can=can<0>",
                            "k204:1,can=0123456789abcdef",
                            "k204:1,can=can0,kbit=1000000",
                            "k204:1,can=can0,kbit=0",
                            "k204:1,can=can0,kbit=33",
                            "k204:1,kbit=500"}) {
        std::string error;
        EXPECT_FALSE(ParseDriveOption(bad, &error).has_value()) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

}  // namespace
}  // namespace kinetra::sim
