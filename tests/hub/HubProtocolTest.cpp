// The protocol pieces shared by hub and client: identifiers, send arguments, the frame line, the
// command splitter, frame bit counts and hub addresses.
#include <gtest/gtest.h>

#include <random>

#include "HubTestSupport.h"
#include "kinetra/hub/HubProtocol.h"

namespace kinetra::hub {
namespace {

using testing::MakeFrame;
using testing::MakeRemote;
using testing::SameFrame;

// One row of the identifier table: the text given to ParseIdentifier, whether it must be accepted,
// and for accepted rows the expected value and extended flag.
struct IdCase {
    const char* text;
    bool valid;
    std::uint32_t id;
    bool extended;
};

TEST(HubProtocolTest, IdentifiersAreExtendedAbove7FFOrWithEightDigits) {
    // Digit count decides the form as much as value does: up to seven digits with a value up to
    // 7FF stay standard ("0000123"), exactly eight digits are extended even for 0x123, nine are
    // refused, and values above 1FFFFFFF are refused.
    const IdCase cases[] = {
        {"0", true, 0x000, false},
        {"123", true, 0x123, false},
        {"7ff", true, 0x7FF, false},
        {"7FF", true, 0x7FF, false},
        {"0123", true, 0x123, false},
        {"0000123", true, 0x123, false},
        {"800", true, 0x800, true},
        {"00000123", true, 0x123, true},
        {"1abcdef0", true, 0x1ABCDEF0, true},
        {"1FFFFFFF", true, 0x1FFFFFFF, true},
        {"20000000", false, 0, false},
        {"FFFFFFFF", false, 0, false},
        {"000000123", false, 0, false},
        {"", false, 0, false},
        {"12g", false, 0, false},
        {"-1", false, 0, false},
        {"0x12", false, 0, false},
    };
    for (const IdCase& c : cases) {
        const auto parsed = ParseIdentifier(c.text);
        // The ASSERT ends the test at the first row whose acceptance is wrong, with the text
        // streamed to name it.
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->id, c.id) << c.text;
            EXPECT_EQ(parsed->extended, c.extended) << c.text;
        }
    }
}

// One row for ParseSendArguments; `data` is compared only over its own size, so remote rows with
// empty data check the length alone.
struct SendCase {
    const char* arguments;
    bool remote;
    bool valid;
    std::uint8_t len;
    std::vector<std::uint8_t> data;
};

TEST(HubProtocolTest, SendArgumentsTakeHexOfEitherCaseWithOrWithoutLeadingZeros) {
    const SendCase cases[] = {
        {"123 0", false, true, 0, {}},
        {"123 3 1 a FF", false, true, 3, {0x01, 0x0A, 0xFF}},
        {"123 3 01 0A ff", false, true, 3, {0x01, 0x0A, 0xFF}},
        {"123 03 001 0a Ff", false, true, 3, {0x01, 0x0A, 0xFF}},
        {"123 8 0 1 2 3 4 5 6 7", false, true, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"123 9 0 1 2 3 4 5 6 7 8", false, false, 0, {}},
        {"123 2 1", false, false, 0, {}},    // fewer bytes than the length
        {"123 1 1 2", false, false, 0, {}},  // more bytes than the length
        {"123 1 100", false, false, 0, {}},  // not a byte
        {"123 1 zz", false, false, 0, {}},
        {"123", false, false, 0, {}},
        {"", false, false, 0, {}},
        {"123 x", false, false, 0, {}},
        {"601 8", true, true, 8, {}},
        {"601 0", true, true, 0, {}},
        {"601 8 1", true, false, 0, {}},  // a remote frame carries no data
        {"601 9", true, false, 0, {}},
    };
    for (const SendCase& c : cases) {
        const std::vector<std::string_view> words = SplitWords(c.arguments);
        const auto frame = ParseSendArguments(words, c.remote);
        ASSERT_EQ(frame.has_value(), c.valid) << c.arguments;
        if (frame) {
            EXPECT_EQ(frame->len, c.len) << c.arguments;
            EXPECT_EQ(frame->remote, c.remote);
            // Only the first c.data.size() bytes are compared, so bytes beyond the length are left
            // unchecked.
            EXPECT_EQ(std::vector<std::uint8_t>(frame->data, frame->data + c.data.size()), c.data)
                << c.arguments;
        }
    }
}

TEST(HubProtocolTest, FrameLinesAreFormattedAsSocketcandDoes) {
    // 12,000,005 µs is written as seconds, a dot and six digits of microseconds: 12.000005.
    const std::uint64_t t = 12 * 1000000ULL + 5;
    // Standard identifiers are padded to three upper-case hex digits and the data bytes run
    // together as two digits each.
    EXPECT_EQ(FormatFrameLine(MakeFrame(0x12, {0x01, 0x0A, 0xFF}), t, false),
              "< frame 012 12.000005 010AFF >");
    // No data leaves an empty word, hence two spaces before the closing bracket.
    EXPECT_EQ(FormatFrameLine(MakeFrame(0x7FF, {}), t, false), "< frame 7FF 12.000005  >");
    EXPECT_EQ(FormatFrameLine(MakeFrame(0x123, {0xAB}, true), t, false), "< frame 00000123 12.000005 AB >");
    // 1999999999999999 µs gives 1999999999.999999, so a ten-digit seconds part must come out
    // whole.
    EXPECT_EQ(
        FormatFrameLine(MakeFrame(0x1ABCDEF0, {1, 2, 3, 4, 5, 6, 7, 8}, true), 1999999999999999ULL, true),
        "< frame 1ABCDEF0 1999999999.999999 0102030405060708 >");
    // A remote frame: our participants get socketcand's rtr line, a plain client a frame without data.
    EXPECT_EQ(FormatFrameLine(MakeRemote(0x601, 8), t, true), "< rtr 601 12.000005 8 >");
    // With the last argument false the same remote frame takes the plain form: a frame line
    // without data.
    EXPECT_EQ(FormatFrameLine(MakeRemote(0x601, 8), t, false), "< frame 601 12.000005  >");
    EXPECT_EQ(FormatFrameLine(MakeRemote(0x18FF0001, 2, true), t, true), "< rtr 18FF0001 12.000005 2 >");
}

TEST(HubProtocolTest, SendCommandsAndFrameLinesRoundTrip) {
    const CanFrame frames[] = {
        MakeFrame(0, {}),          MakeFrame(0x7FF, {0, 0xFF}),
        MakeFrame(0x5, {9}, true), MakeFrame(0x1FFFFFFF, {1, 2, 3, 4, 5, 6, 7, 8}, true),
        MakeRemote(0x700, 1),      MakeRemote(0x10, 8, true),
    };
    for (const CanFrame& frame : frames) {
        const std::string command = FormatSendCommand(frame);
        // substr(1, size - 2) drops the leading '<' and trailing '>' so SplitWords sees only the
        // words inside.
        const auto words = SplitWords(std::string_view(command).substr(1, command.size() - 2));
        ASSERT_GE(words.size(), 1U);
        EXPECT_EQ(words[0], frame.remote ? "sendrtr" : "send");
        // Everything after the command word is handed over as the arguments, with the remote flag
        // chosen by that word.
        const auto sent = ParseSendArguments({words.begin() + 1, words.end()}, frame.remote);
        ASSERT_TRUE(sent.has_value()) << command;
        EXPECT_TRUE(SameFrame(*sent, frame)) << command;

        // The true flag asks for the rtr form, so remote frames keep their flag and length through
        // the round trip.
        const std::string line = FormatFrameLine(frame, 42, true);
        const auto received = ParseFrameLine(SplitWords(std::string_view(line).substr(1, line.size() - 2)));
        ASSERT_TRUE(received.has_value()) << line;
        EXPECT_TRUE(SameFrame(*received, frame)) << line;
        // 42 µs is written as 0.000042 and must parse back to exactly 42.
        EXPECT_EQ(received->timestampUs, 42U);
    }
}

TEST(HubProtocolTest, MalformedFrameLinesAreRefused) {
    // Each line lacks a word, has a bad time stamp, bad hex, too many data bytes or data split
    // over two words, a bad rtr length, or an unknown keyword.
    for (const char* line :
         {"frame", "frame 123", "frame 123 1.5", "frame 123 1.000000 0", "frame 123 1.000000 0G",
          "frame 123 1.000000 001122334455667788", "frame 123 1.000000 00 11", "frame XYZ 1.000000",
          "rtr 123 1.000000", "rtr 123 1.000000 9", "frames 123 1.000000", "frame 123 .000000"}) {
        EXPECT_FALSE(ParseFrameLine(SplitWords(line)).has_value()) << line;
    }
}

// Collects what a splitter produced as "text" or "!" for a bad piece.
std::vector<std::string> Split(CommandSplitter& splitter, std::string_view bytes, bool oneByteAtATime) {
    std::vector<std::string> pieces;
    // A bad piece is recorded as "!" so that its text, which the table does not fix, is not
    // compared.
    const auto sink = [&pieces](std::string_view text, bool bad) {
        pieces.push_back(bad ? std::string("!") : std::string(text));
    };
    if (oneByteAtATime) {
        // Feeding single bytes checks that the splitter carries a half-read command from one Feed
        // call to the next.
        for (const char c : bytes) {
            splitter.Feed(&c, 1, sink);
        }
    } else {
        splitter.Feed(bytes.data(), bytes.size(), sink);
    }
    return pieces;
}

TEST(HubProtocolTest, TheSplitterFindsCommandsHoweverTheBytesArrive) {
    struct Case {
        std::string bytes;
        std::vector<std::string> pieces;
    };
    // Text between the brackets is kept as is, spaces and NUL included; bytes outside any command
    // form one bad piece; a '<' inside an open command reports it bad and starts anew; an overlong
    // command is reported once and splitting resumes at the next command.
    const Case cases[] = {
        {"< hi >", {" hi "}},
        {"< open can0 >< rawmode >", {" open can0 ", " rawmode "}},
        {" \r\n< a >\n\n< b >\t", {" a ", " b "}},
        {"junk< a >", {"!", " a "}},
        {"junk more junk >> < a >", {"!", " a "}},
        {"< a < b >", {"!", " b "}},
        {"<>", {""}},
        {std::string("< a\0b >", 7), {std::string(" a\0b ", 5)}},
        {"< " + std::string(kMaxCommandLength + 10, 'x') + " > < ok >", {"!", " ok "}},
        {"< " + std::string(kMaxCommandLength + 10, 'x') + " < ok >", {"!", " ok "}},
    };
    for (const Case& c : cases) {
        // A fresh splitter for each way of feeding, so both must give the same pieces.
        for (const bool oneByte : {false, true}) {
            CommandSplitter splitter;
            EXPECT_EQ(Split(splitter, c.bytes, oneByte), c.pieces) << c.bytes.substr(0, 40);
        }
    }
}

TEST(HubProtocolTest, FrameBitCountsIncludeTheStuffBitsOfTheContent) {
    // Identifier 0 and no data: 34 dominant bits up to the CRC (all zero) get a stuff bit after every
    // fifth, 6 in all; 13 trailing bits follow.
    EXPECT_EQ(FrameBitCount(MakeFrame(0x000, {})), 34U + 6U + 13U);
    // Bounds for every length: at least the unstuffed size, at most one stuff bit per four bits
    // after the first.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        const bool extended = (i % 2) == 1;
        CanFrame frame = MakeFrame(random() & (extended ? kMaxExtendedId : kMaxStandardId), {}, extended);
        frame.len = static_cast<std::uint8_t>(random() % 9);
        for (auto& byte : frame.data) {
            byte = static_cast<std::uint8_t>(random());
        }
        // Bits subject to stuffing: 34 for a standard frame, 54 for an extended one, plus 8 per
        // data byte; a standard frame of 8 bytes gives 98, an upper bound of 98 + 97 / 4 + 13 =
        // 135 and a lower one of 111.
        const unsigned stuffed = (extended ? 54U : 34U) + 8U * frame.len;
        const unsigned bits = FrameBitCount(frame);
        EXPECT_GE(bits, stuffed + 13U);
        EXPECT_LE(bits, stuffed + (stuffed - 1U) / 4U + 13U);
    }
    // A remote frame carries no data bits whatever its length code.
    EXPECT_LT(FrameBitCount(MakeRemote(0x123, 8)), 34U + 64U + 13U);
}

TEST(HubProtocolTest, HubAddressesNeedAHostAndAPort) {
    std::string host;
    std::uint16_t port = 0;
    // On success the host and port are written through the pointers; the second call reuses them.
    ASSERT_TRUE(ParseHubAddress("127.0.0.1:29536", &host, &port));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 29536);
    // Port 1 is the lowest accepted and the host may be a name as well as a numeric address.
    ASSERT_TRUE(ParseHubAddress("localhost:1", &host, &port));
    EXPECT_EQ(host, "localhost");
    for (const char* bad :
         {"", "127.0.0.1", ":29536", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "h:12a"}) {
        EXPECT_FALSE(ParseHubAddress(bad, &host, &port)) << bad;
    }
}

}  // namespace
}  // namespace kinetra::hub
