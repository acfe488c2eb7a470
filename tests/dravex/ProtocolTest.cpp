// Register text lines and register frames byte for byte, the cached register list and the comm
// status codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Channel.h"
#include "Protocol.h"
#include "Registers.h"
#include "kinetra/dravex/dravex2.h"

namespace kinetra::dravex {
namespace {

using backend::ChannelMessage;

// Gives each parameterised instance its row's name, which gtest requires to be letters, digits and
// underscores only.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

// Forwards to WriteMessage, so each table row below builds its writes the same way.
MCMessage Write(std::uint8_t node, std::uint32_t address, std::uint64_t value, std::uint8_t length) {
    return WriteMessage(node, address, value, length);
}

// ---------------------------------------------------------------------------------------------
// Encoding text lines

struct LineCase {
    const char* name;
    MCMessage message;
    // Compared with the encoder's output byte for byte, including the trailing carriage return.
    const char* line;  // exact bytes; null: refused
};

// Writes of 1, 2, 4 and 8 bytes print as signed numbers of that width, so 0xFF in 1 byte becomes
// -1 and 0x80 becomes -128. Writes of 5 and 6 bytes print unsigned. Lengths 0 and 3 are refused.
// Subindexes sit above bit 16 and are kept whole, so subindex 100 of 0x2C00 gives 0x642C00.
const LineCase kLineCases[] = {
    {"ReadStatusword", ReadRequest(1, 0x6041), "0x01 R 0x6041\r"},
    {"ReadSubindexInAddress", ReadRequest(5, 0x11003), "0x05 R 0x11003\r"},
    {"ReadBroadcastNodeId", ReadRequest(0, RegisterAddress(0x2000, 1)), "0x00 R 0x12000\r"},
    {"ReadNode127", ReadRequest(127, 0x6041), "0x7F R 0x6041\r"},
    {"ReadSubindex100KeepsAllBits", ReadRequest(1, RegisterAddress(0x2C00, 100)), "0x01 R 0x642C00\r"},
    {"WriteControlword", Write(1, 0x6040, 6, 2), "0x01 W 0x6040 6\r"},
    {"Write1Byte255IsMinusOne", Write(1, 0x6060, 0xFF, 1), "0x01 W 0x6060 -1\r"},
    {"Write1Byte127", Write(1, 0x6060, 0x7F, 1), "0x01 W 0x6060 127\r"},
    {"Write1Byte128", Write(1, 0x6060, 0x80, 1), "0x01 W 0x6060 -128\r"},
    {"Write2BytesFFFFIsMinusOne", Write(1, 0x6040, 0xFFFF, 2), "0x01 W 0x6040 -1\r"},
    {"Write2Bytes8000", Write(1, 0x6040, 0x8000, 2), "0x01 W 0x6040 -32768\r"},
    {"Write4BytesFFFFFFFFIsMinusOne", Write(1, 0x607A, 0xFFFFFFFF, 4), "0x01 W 0x607A -1\r"},
    {"Write4BytesMax", Write(1, 0x607A, 0x7FFFFFFF, 4), "0x01 W 0x607A 2147483647\r"},
    {"Write4BytesMin", Write(1, 0x607A, 0x80000000, 4), "0x01 W 0x607A -2147483648\r"},
    {"Write4BytesLoadSignature", Write(1, 0x11011, 0x64616F6C, 4), "0x01 W 0x11011 1684107116\r"},
    {"Write5BytesAllOnes", Write(1, 0x607A, 0xFFFFFFFFFF, 5), "0x01 W 0x607A 1099511627775\r"},
    {"Write6Bytes", Write(2, 0x607A, 0x010203040506, 6), "0x02 W 0x607A 1108152157446\r"},
    {"Write8BytesAllOnes", Write(1, 0x607A, ~0ull, 8), "0x01 W 0x607A -1\r"},
    {"Write8BytesMin", Write(1, 0x607A, 0x8000000000000000ull, 8), "0x01 W 0x607A -9223372036854775808\r"},
    {"WriteHighBytesIgnored", Write(1, 0x6040, 0xABCD0001, 2), "0x01 W 0x6040 1\r"},
    {"WriteLength0Refused", Write(1, 0x6040, 1, 0), nullptr},
    {"WriteLength3Refused", Write(1, 0x6040, 1, 3), nullptr},
};

class EncodeLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(EncodeLine, GivesExactBytes) {
    const LineCase& c = GetParam();
    TextLine line;
    // The text must also be NUL-terminated just past its length, which the last check verifies.
    const int result = EncodeTextLine(c.message, &line);
    if (c.line == nullptr) {
        EXPECT_EQ(result, DRX_ERR_FAILED);
        return;
    }
    ASSERT_EQ(result, DRX_OK);
    EXPECT_EQ(std::string(line.text, line.length), c.line);
    EXPECT_EQ(line.length, std::strlen(c.line));
    EXPECT_EQ(line.text[line.length], '\0');
}

INSTANTIATE_TEST_SUITE_P(Lines, EncodeLine, ::testing::ValuesIn(kLineCases), CaseName<LineCase>);

TEST(EncodeLine, LengthAboveEightIsRefused) {
    // A valid 8-byte write made invalid only by its length, so the refusal can only come from the
    // length.
    MCMessage message = Write(1, 0x6040, 1, 8);
    message.length = 9;
    TextLine line;
    EXPECT_EQ(EncodeTextLine(message, &line), DRX_ERR_FAILED);
}

// ---------------------------------------------------------------------------------------------
// Decoding text lines

struct DecodeCase {
    const char* name;
    const char* line;
    bool accepted;
    std::uint8_t node;
    std::uint32_t address;
    // 1 when the line is a write that carries a value, 0 for a read.
    int carriesValue;
    std::uint64_t value;
};

// Nodes above 0x7F are dropped unless the number is wider than a byte, in which case the low byte
// is kept (0x100 gives node 0). Octal and prefix-less hex are taken as the rows show. Addresses
// are masked to 24 bits. Decimal values saturate at 0x7FFFFFFFFFFFFFFF. Only spaces separate
// tokens; any other white space drops the line.
const DecodeCase kDecodeCases[] = {
    {"Answer", "0x01 W 0x6041 567\r", true, 1, 0x6041, 1, 567},
    {"NegativeValue", "0x01 W 0x6041 -1\r", true, 1, 0x6041, 1, ~0ull},
    {"Node7FAccepted", "0x7F W 0x6041 1\r", true, 0x7F, 0x6041, 1, 1},
    {"Node80Dropped", "0x80 W 0x6041 1\r", false, 0, 0, 0, 0},
    {"Node200DecimalDropped", "200 W 0x6041 1\r", false, 0, 0, 0, 0},
    {"NegativeNodeDropped", "-1 W 0x6041 1\r", false, 0, 0, 0, 0},
    {"Node100KeepsLowByte", "0x100 W 0x6041 1\r", true, 0, 0x6041, 1, 1},
    {"OctalNode", "010 W 0x6041 1\r", true, 8, 0x6041, 1, 1},
    {"HexValueLowerX", "0x01 W 0x6041 0x10\r", true, 1, 0x6041, 1, 16},
    {"UpperXReadAsDecimal", "0x01 W 0x6041 0X10\r", true, 1, 0x6041, 1, 0},
    {"HexValueAllOnes", "0x01 W 0x607A 0xFFFFFFFFFFFFFFFF\r", true, 1, 0x607A, 1, ~0ull},
    {"DecimalSaturates", "0x01 W 0x607A 18446744073709551615\r", true, 1, 0x607A, 1, 0x7FFFFFFFFFFFFFFFull},
    {"Subindex100KeptWhole", "0x01 W 0x642C00 5\r", true, 1, 0x642C00, 1, 5},
    {"AddressMaskedTo24Bits", "0x01 W 0x1FF6041 5\r", true, 1, 0xFF6041, 1, 5},
    {"DecimalAddress", "0x01 W 24641 5\r", true, 1, 0x6041, 1, 5},
    {"RunsOfSpaces", "0x01   W    0x6041     7\r", true, 1, 0x6041, 1, 7},
    {"LeadingSpaces", "   0x01 W 0x6041 7", true, 1, 0x6041, 1, 7},
    {"NoCarriageReturn", "0x01 W 0x6041 7", true, 1, 0x6041, 1, 7},
    {"TrailingGarbageStopsNumber", "0x01 W 0x6041 12abc\r", true, 1, 0x6041, 1, 12},
    {"OnlyFirstLetterOfOperation", "0x01 Write 0x6041 7\r", true, 1, 0x6041, 1, 7},
    {"ReadLineHasNoValue", "0x01 R 0x6041\r", true, 1, 0x6041, 0, 0},
    {"LowerCaseOperationDropped", "0x01 w 0x6041 7\r", false, 0, 0, 0, 0},
    {"OtherOperationDropped", "0x01 X 0x6041 7\r", false, 0, 0, 0, 0},
    {"WriteWithoutValueDropped", "0x01 W 0x6041\r", false, 0, 0, 0, 0},
    {"ValueOnlyCarriageReturnDropped", "0x01 W 0x6041 \r", false, 0, 0, 0, 0},
    {"ValueNotANumberDropped", "0x01 W 0x6041 abc\r", false, 0, 0, 0, 0},
    {"HexValueWithoutDigitsDropped", "0x01 W 0x6041 x\r", false, 0, 0, 0, 0},
    {"NodeNotANumberDropped", "node W 0x6041 7\r", false, 0, 0, 0, 0},
    {"AddressNotANumberDropped", "0x01 W status 7\r", false, 0, 0, 0, 0},
    {"EmptyLineDropped", "", false, 0, 0, 0, 0},
    {"OnlySpacesDropped", "    ", false, 0, 0, 0, 0},
    {"OnlyNodeDropped", "0x01\r", false, 0, 0, 0, 0},
    {"TabIsNotASeparator", "0x01\tW 0x6041 7\r", false, 0, 0, 0, 0},
    // A token of other white space is no number, and does not borrow the next token's.
    {"VerticalTabTokenDropped", "0x01 W \v 0x6041 7", false, 0, 0, 0, 0},
    {"TabTokenDropped", "0x01 W \t 5", false, 0, 0, 0, 0},
    {"FormFeedTokenBeforeValueDropped", "0x01 W 0x6041 \f 7\r", false, 0, 0, 0, 0},
    {"CarriageReturnTokenBeforeValueDropped", "0x01 W 0x6041 \r 7", false, 0, 0, 0, 0},
    {"TabTokenBeforeNodeDropped", "\t 0x01 W 0x6041 7\r", false, 0, 0, 0, 0},
    {"TabInsideValueTokenDropped", "0x01 W 0x6041 \t7\r", false, 0, 0, 0, 0},
    {"TabBeforeHexValueDropped", "0x01 W 0x6041 \t0x7\r", false, 0, 0, 0, 0},
    {"SignAloneDropped", "0x01 W 0x6041 - 7\r", false, 0, 0, 0, 0},
    {"PlusSignedValue", "0x01 W 0x6041 +7\r", true, 1, 0x6041, 1, 7},
    {"HexValueWithoutPrefix", "0x01 W 0x6041 ffx\r", true, 1, 0x6041, 1, 0xFF},
};

class DecodeLine : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLine, ParsesOrDrops) {
    const DecodeCase& c = GetParam();
    // The capacity includes the terminating NUL, so every row is decoded whole.
    const auto message = DecodeTextLine(c.line, std::strlen(c.line) + 1);
    ASSERT_EQ(message.has_value(), c.accepted);
    if (!c.accepted) {
        return;
    }
    EXPECT_EQ(message->nodeId, c.node);
    EXPECT_EQ(message->address, c.address);
    EXPECT_EQ(message->carriesValue, c.carriesValue);
    if (c.carriesValue != 0) {
        // A decoded write always reports eight value bytes, whatever the text held, and a read
        // reports zero.
        EXPECT_EQ(message->length, 8);
        EXPECT_EQ(MessageValue(*message), c.value);
    } else {
        EXPECT_EQ(message->length, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, DecodeLine, ::testing::ValuesIn(kDecodeCases), CaseName<DecodeCase>);

TEST(DecodeLine, UnterminatedBufferIsReadOnlyWithinItsBounds) {
    // A back-end that filled the whole buffer without a NUL: the line is cut at the last byte.
    char buffer[backend::kTextLineBufferSize];
    // Every byte after the head is a digit, so the value runs to the buffer's last byte and
    // saturates. Reading stops at the capacity rather than at a NUL.
    std::memset(buffer, '9', sizeof buffer);
    const char head[] = "0x01 W 0x6041 ";
    std::memcpy(buffer, head, sizeof head - 1);
    const auto message = DecodeTextLine(buffer, sizeof buffer);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(MessageValue(*message), 0x7FFFFFFFFFFFFFFFull);  // saturated, not read past the end
}

TEST(DecodeLine, CapacityLimitsTheLine) {
    const char line[] = "0x01 W 0x6041 12345";
    // "0x01 W 0x6041 " is 14 bytes, plus "12" makes 16, so the digits 345 lie outside the
    // capacity.
    const auto message = DecodeTextLine(line, 17);  // "0x01 W 0x6041 12" and a NUL
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(MessageValue(*message), 12u);
    // Zero capacity and a null buffer are both refused rather than read.
    EXPECT_FALSE(DecodeTextLine(line, 0).has_value());
    EXPECT_FALSE(DecodeTextLine(nullptr, 10).has_value());
}

TEST(DecodeLine, EncodedWritesRoundTrip) {
    // 0xFFFFFFF85 in 4 bytes encodes as -123. The decoder sign-extends it into 8 bytes, which read
    // back as -123.
    const MCMessage sent = Write(0x21, RegisterAddress(0x2C00, 77), 0xFFFFFF85, 4);
    TextLine line;
    ASSERT_EQ(EncodeTextLine(sent, &line), DRX_OK);
    const auto received = DecodeTextLine(line.text, sizeof line.text);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->nodeId, 0x21);
    EXPECT_EQ(received->address, RegisterAddress(0x2C00, 77));
    EXPECT_EQ(static_cast<std::int64_t>(MessageValue(*received)), -123);
}

// ---------------------------------------------------------------------------------------------
// Register frames

struct FrameCase {
    const char* name;
    MCMessage message;
    int libraryType;
    bool accepted;
    std::uint32_t identifier;
    std::uint8_t flags;
    std::uint8_t length;
    // Expected bytes up to length; every byte after them must be zero.
    std::uint8_t data[8];
};

// The identifier is the node shifted left 22 bits ORed with the address: node 5 and 0x11003 give
// 0x01411003, and node 127 and 0x3FFFFF give 0x1FFFFFFF. The flags differ by 0x80 between the
// 29-bit and 11-bit types and by 0x40 between reads and writes. Subindex 64 of 0x2C00 is 0x402C00,
// which exceeds the 22-bit address field, so it is refused.
const FrameCase kFrameCases[] = {
    {"ReadNode5ErrorField29Bit",
     ReadRequest(5, 0x11003),
     DRX_LIBRARY_CAN_29BIT,
     true,
     0x01411003,
     0xC0,
     0,
     {}},
    {"ReadNode5ErrorField11Bit",
     ReadRequest(5, 0x11003),
     DRX_LIBRARY_CAN_11BIT,
     true,
     0x01411003,
     0x40,
     0,
     {}},
    {"WriteControlword",
     Write(1, 0x6040, 0x000F, 2),
     DRX_LIBRARY_CAN_11BIT,
     true,
     0x00406040,
     0x00,
     2,
     {0x0F, 0x00}},
    {"Write4Bytes29Bit",
     Write(127, 0x607A, 0x11223344, 4),
     DRX_LIBRARY_CAN_29BIT,
     true,
     0x1FC0607A,
     0x80,
     4,
     {0x44, 0x33, 0x22, 0x11}},
    {"Write3BytesFitsAFrame",
     Write(2, 0x6040, 0xABCDEF, 3),
     DRX_LIBRARY_CAN_29BIT,
     true,
     0x00806040,
     0x80,
     3,
     {0xEF, 0xCD, 0xAB}},
    {"HighestAddress", Write(127, 0x3FFFFF, 1, 1), DRX_LIBRARY_CAN_29BIT, true, 0x1FFFFFFF, 0x80, 1, {0x01}},
    {"BroadcastRead", ReadRequest(0, 0x12000), DRX_LIBRARY_CAN_29BIT, true, 0x00012000, 0xC0, 0, {}},
    {"Subindex64DoesNotFit",
     ReadRequest(1, RegisterAddress(0x2C00, 64)),
     DRX_LIBRARY_CAN_29BIT,
     false,
     0,
     0,
     0,
     {}},
    {"TextLineTypeRefused", ReadRequest(1, 0x6041), DRX_LIBRARY_TEXT_LINES, false, 0, 0, 0, {}},
    {"UnknownTypeRefused", ReadRequest(1, 0x6041), 3, false, 0, 0, 0, {}},
};

class EncodeFrameCases : public ::testing::TestWithParam<FrameCase> {};

TEST_P(EncodeFrameCases, GivesExactFrame) {
    const FrameCase& c = GetParam();
    ChannelMessage frame;
    // Filled with 0xAA first, so any byte the encoder leaves unset fails the zero checks on data
    // beyond length and on padding.
    std::memset(&frame, 0xAA, sizeof frame);
    const int result = EncodeFrame(c.message, c.libraryType, &frame);
    if (!c.accepted) {
        EXPECT_EQ(result, DRX_ERR_FAILED);
        return;
    }
    ASSERT_EQ(result, DRX_OK);
    EXPECT_EQ(frame.identifier, c.identifier);
    EXPECT_EQ(frame.flags, c.flags);
    EXPECT_EQ(frame.length, c.length);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(frame.data[i], i < c.length ? c.data[i] : 0) << "byte " << i;
    }
    EXPECT_EQ(frame.padding[0], 0);
    EXPECT_EQ(frame.padding[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, EncodeFrameCases, ::testing::ValuesIn(kFrameCases), CaseName<FrameCase>);

// The initializer list must not be longer than frame.data; the tests pass at most eight bytes.
ChannelMessage Frame(std::uint32_t identifier, std::uint8_t flags, std::uint8_t length,
                     std::initializer_list<std::uint8_t> data) {
    ChannelMessage frame{};
    frame.identifier = identifier;
    frame.flags = flags;
    frame.length = length;
    int i = 0;
    for (std::uint8_t b : data) {
        frame.data[i++] = b;
    }
    return frame;
}

TEST(DecodeFrame, RegisterAnswer) {
    MCMessage message;
    // Flag 0x80 still carries a value. The four bytes 1, 2, 3, 4 read little-endian as 0x04030201,
    // and the trailing 9s lie beyond the length.
    ASSERT_EQ(DecodeFrame(Frame(0x01411003, 0x80, 4, {1, 2, 3, 4, 9, 9}), &message), FrameKind::Message);
    EXPECT_EQ(message.nodeId, 5);
    EXPECT_EQ(message.address, 0x11003u);
    EXPECT_EQ(message.carriesValue, 1);
    EXPECT_EQ(message.length, 4);
    EXPECT_EQ(MessageValue(message), 0x04030201u);
    EXPECT_EQ(message.data[4], 0) << "bytes beyond the length are not taken";
}

TEST(DecodeFrame, RemoteFrameCarriesNoValue) {
    MCMessage message;
    // With flag 0xC0 the frame counts as a read: its data bytes are ignored, and the value is 0.
    ASSERT_EQ(DecodeFrame(Frame(0x00406041, 0xC0, 2, {7, 7}), &message), FrameKind::Message);
    EXPECT_EQ(message.nodeId, 1);
    EXPECT_EQ(message.address, 0x6041u);
    EXPECT_EQ(message.carriesValue, 0);
    EXPECT_EQ(MessageValue(message), 0u);
}

TEST(DecodeFrame, LengthAboveEightIsCut) {
    MCMessage message;
    // A length byte of 15 is cut to 8, and all eight bytes are taken.
    ASSERT_EQ(DecodeFrame(Frame(0x00406041, 0, 15, {1, 2, 3, 4, 5, 6, 7, 8}), &message), FrameKind::Message);
    EXPECT_EQ(message.length, 8);
    EXPECT_EQ(MessageValue(message), 0x0807060504030201u);
}

TEST(DecodeFrame, NodeIsTheLowByteAboveBit22) {
    MCMessage message;
    // 0xFFFFFFFF shifted right by 22 is 0x3FF, of which only the low byte 0xFF is kept as the
    // node; the low 22 bits give address 0x3FFFFF.
    ASSERT_EQ(DecodeFrame(Frame(0xFFFFFFFF, 0, 0, {}), &message), FrameKind::Message);
    EXPECT_EQ(message.nodeId, 0xFF);
    EXPECT_EQ(message.address, 0x3FFFFFu);
}

TEST(DecodeFrame, Events) {
    MCMessage message;
    // The event flags select the kind, whatever the identifier and data hold.
    EXPECT_EQ(DecodeFrame(Frame(0x42, backend::CHANNEL_MESSAGE_STATUS_EVENT, 1, {0x42}), &message),
              FrameKind::StatusEvent);
    EXPECT_EQ(DecodeFrame(Frame(0x08, backend::CHANNEL_MESSAGE_ERROR_FRAME, 1, {0x08}), &message),
              FrameKind::ErrorEvent);
}

// ---------------------------------------------------------------------------------------------
// Cached registers, comm status

TEST(CachedRegisters, HoldsTheListAndNothingElse) {
    // Pins the list at 409 entries. The first group must each have a slot, and the second, which
    // includes neighbours of listed addresses and other subindexes, must each give -1.
    EXPECT_EQ(CachedRegisters().size(), 409u);
    for (std::uint32_t address :
         {RegisterAddress(0x6041, 0), RegisterAddress(0x1003, 1), RegisterAddress(0x2000, 1),
          RegisterAddress(0x2C00, 0), RegisterAddress(0x2C00, 100), RegisterAddress(0x2FF0, 15),
          RegisterAddress(0x6088, 0), RegisterAddress(0x6511, 0), RegisterAddress(0x2C51, 7)}) {
        EXPECT_GE(CachedRegisterSlot(address), 0) << std::hex << address;
    }
    for (std::uint32_t address :
         {RegisterAddress(0x2FFF, 0), RegisterAddress(0x2C00, 101), RegisterAddress(0x2C50, 1),
          RegisterAddress(0x2C51, 3), RegisterAddress(0x6069, 0), RegisterAddress(0x2000, 0),
          RegisterAddress(0x6041, 1)}) {
        EXPECT_EQ(CachedRegisterSlot(address), -1) << std::hex << address;
    }
}

// Pins each flag word to one status, so any change in how CommStatusOf maps flags fails a row.
TEST(CommStatus, FromFlagWord) {
    const struct {
        int flags;
        int status;
    } cases[] = {
        {0, DRX_COMM_IDLE},         {1, DRX_COMM_IDLE},     {7, DRX_COMM_IDLE},
        {15, DRX_COMM_RUNNING},     {16, DRX_COMM_ERROR},   {31, DRX_COMM_ERROR_ALIVE},
        {20, DRX_COMM_ERROR_ALIVE}, {32, DRX_COMM_STOPPED}, {47, DRX_COMM_STOPPING},
        {48, DRX_COMM_STOPPING},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommStatusOf(c.flags), c.status) << "flags " << c.flags;
    }
}

}  // namespace
}  // namespace kinetra::dravex
