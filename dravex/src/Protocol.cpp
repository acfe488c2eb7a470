/*
 * Builds register messages and converts them to and from two wire forms: text lines ending in a
 * carriage return, and binary channel frames. WriteMessage and MessageValue store the value as
 * little-endian bytes in data, and every encoder and decoder uses that same layout. The text
 * decoder copies the received buffer into a local terminated array. A small tokenizer then hands
 * out space-separated tokens one at a time, and each is parsed with strtoll/strtoull after a check
 * that it starts with a digit. No function keeps state between calls.
 */
#include "Protocol.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kinetra/dravex/dravex2.h"

namespace kinetra::dravex {

// carriesValue and length keep their default 0, and that is what makes both encoders emit a read:
// an R line, or a remote frame of length 0.
MCMessage ReadRequest(std::uint8_t nodeId, std::uint32_t address) {
    MCMessage message;
    message.nodeId = nodeId;
    message.address = address;
    return message;
}

MCMessage WriteMessage(std::uint8_t nodeId, std::uint32_t address, std::uint64_t value, std::uint8_t length) {
    MCMessage message;
    message.nodeId = nodeId;
    message.address = address;
    message.carriesValue = 1;
    // A length above 8 is clamped rather than rejected, so data can never be overrun; for example,
    // length 12 stores 8 bytes.
    message.length = length > kMaxMessageLength ? static_cast<std::uint8_t>(kMaxMessageLength) : length;
    for (std::size_t i = 0; i < message.length; ++i) {
        // Byte i takes bits 8i to 8i+7. Value 0x1234 with length 2 gives data {0x34, 0x12}.
        message.data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return message;
}

std::uint64_t MessageValue(const MCMessage& message) {
    std::uint64_t value = 0;
    // The length is clamped again because a message can be filled field by field. Bytes past the
    // length are ignored: data {0x34, 0x12, 0xFF} with length 2 yields 0x1234.
    const std::size_t length = message.length > kMaxMessageLength ? kMaxMessageLength : message.length;
    for (std::size_t i = 0; i < length; ++i) {
        value |= static_cast<std::uint64_t>(message.data[i]) << (8 * i);
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Text lines

int EncodeTextLine(const MCMessage& message, TextLine* line) {
    // The fields are widened so they match the %02X and %lX conversions.
    const unsigned node = message.nodeId;
    const unsigned long address = message.address;
    int written = 0;
    if (message.carriesValue == 0) {
        written = std::snprintf(line->text, sizeof line->text, "0x%02X %s 0x%lX\r", node, "R", address);
    } else {
        const std::uint64_t raw = MessageValue(message);
        long long value = 0;
        // The length chooses how the value is signed. Data {0xFF} with length 1 prints -1. Length
        // 5 with {0xFF,0,0,0,0} prints 255, because the 64-bit value has zeros above the stored
        // bytes. Lengths 0 and 3 fall to the default case.
        switch (message.length) {
            case 1:
                value = static_cast<std::int8_t>(raw);
                break;
            case 2:
                value = static_cast<std::int16_t>(raw);
                break;
            case 4:
                value = static_cast<std::int32_t>(raw);
                break;
            case 5:
            case 6:
            case 7:
            case 8:
                value = static_cast<long long>(raw);
                break;
            default:
                return DRX_ERR_FAILED;
        }
        written =
            std::snprintf(line->text, sizeof line->text, "0x%02X %s 0x%lX %lld\r", node, "W", address, value);
    }
    // snprintf returns the length it would have written, so a value at or above the buffer size
    // means the line was cut. Such a line is rejected rather than sent. The check also keeps
    // written within the uint8_t length field.
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof line->text) {
        return DRX_ERR_FAILED;
    }
    line->length = static_cast<std::uint8_t>(written);
    return DRX_OK;
}

namespace {

// Splits a NUL-terminated line at runs of spaces.
class Tokens {
  public:
    explicit Tokens(const char* text) : next_(text) {}

    // The next token (inside the line, so a number parsed from its start stops at its end at the
    // latest), or an empty view at the end of the line.
    std::string_view Next() {
        // Only spaces separate tokens. A tab stays inside a token, and StartsWithNumber then
        // rejects that token.
        while (*next_ == ' ') {
            ++next_;
        }
        const char* token = next_;
        while (*next_ != ' ' && *next_ != '\0') {
            ++next_;
        }
        // At the end of the line next_ rests on the NUL, so every later call also returns an empty
        // view.
        return {token, static_cast<std::size_t>(next_ - token)};
    }

  private:
    const char* next_;
};

// Whether the token starts with a number: a digit of the base, after an optional sign. The C
// conversions skip leading white space, so a token of tabs, vertical tabs, form feeds or carriage
// returns would otherwise yield the number of the next token.
bool StartsWithNumber(std::string_view token, int base) {
    // A lone sign is not a number: for "-", at is 1 and the size is 1, so the result is false.
    // With base 0, "0x1F" passes because '0' is a digit.
    const std::size_t at = !token.empty() && (token[0] == '+' || token[0] == '-') ? 1 : 0;
    if (at >= token.size()) {
        return false;
    }
    const auto first = static_cast<unsigned char>(token[at]);
    return base == 16 ? std::isxdigit(first) != 0 : std::isdigit(first) != 0;
}

// strtoll / strtoull on a token that starts with a number, reporting whether any digit was taken;
// out-of-range numbers saturate as the C functions do. The number ends inside the token, since no
// number holds a space.
bool ParseSigned(std::string_view token, int base, long long* value) {
    if (!StartsWithNumber(token, base)) {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoll(token.data(), &end, base);
    // If end equals the token start, the conversion took no characters, and the token counts as
    // unparsed.
    return end != token.data();
}

bool ParseUnsigned(std::string_view token, int base, unsigned long long* value) {
    if (!StartsWithNumber(token, base)) {
        return false;
    }
    char* end = nullptr;
    *value = std::strtoull(token.data(), &end, base);
    return end != token.data();
}

}  // namespace

std::optional<MCMessage> DecodeTextLine(const char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity == 0) {
        return std::nullopt;
    }
    // Bounded, terminated copy: a back-end that filled its whole buffer without a NUL loses the last byte.
    char text[backend::kTextLineBufferSize];
    // room never exceeds the local array. The loop stops one byte short, so the NUL always fits:
    // with capacity 5 and "ABCDE", only "ABCD" is kept.
    const std::size_t room = capacity < sizeof text ? capacity : sizeof text;
    std::size_t n = 0;
    while (n + 1 < room && buffer[n] != '\0') {
        text[n] = buffer[n];
        ++n;
    }
    text[n] = '\0';

    Tokens tokens(text);
    MCMessage message;

    std::string_view token = tokens.Next();
    long long node = 0;
    // Base 0 accepts decimal, 0x hexadecimal or leading-0 octal. "0x81" and "-1" have bit 7 set,
    // so the line is dropped. "0x101" passes, and the cast keeps 0x01.
    if (token.empty() || !ParseSigned(token, 0, &node) || (node & kTextLineNodeInvalidBit) != 0) {
        return std::nullopt;
    }
    message.nodeId = static_cast<std::uint8_t>(node);

    token = tokens.Next();
    // Only the first character is checked, so a token such as "Read" counts as R.
    if (token.empty() || (token[0] != 'R' && token[0] != 'W')) {
        return std::nullopt;
    }
    const bool write = token[0] == 'W';

    token = tokens.Next();
    unsigned long long address = 0;
    if (token.empty() || !ParseUnsigned(token, 0, &address)) {
        return std::nullopt;
    }
    // Bits above 24 are dropped: 0x1006041 becomes 0x006041.
    message.address = static_cast<std::uint32_t>(address) & kTextLineAddressMask;

    if (!write) {
        return message;
    }
    token = tokens.Next();
    if (token.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // Any 'x' selects hexadecimal, and strtoull in base 16 accepts the 0x prefix, so "0x1F" gives
    // 31. "-5" is parsed as signed decimal and stored as 0xFFFFFFFFFFFFFFFB.
    if (token.find('x') != std::string_view::npos) {
        unsigned long long hex = 0;
        if (!ParseUnsigned(token, 16, &hex)) {
            return std::nullopt;
        }
        value = hex;
    } else {
        long long decimal = 0;
        if (!ParseSigned(token, 10, &decimal)) {
            return std::nullopt;
        }
        value = static_cast<std::uint64_t>(decimal);
    }
    message.carriesValue = 1;
    // A received write always gets length 8, so MessageValue returns the full 64-bit value.
    message.length = kMaxMessageLength;
    for (std::size_t i = 0; i < kMaxMessageLength; ++i) {
        message.data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return message;
}

// ---------------------------------------------------------------------------------------------
// Register frames

int EncodeFrame(const MCMessage& message, int libraryType, backend::ChannelMessage* frame) {
    if (libraryType != DRX_LIBRARY_CAN_11BIT && libraryType != DRX_LIBRARY_CAN_29BIT) {
        return DRX_ERR_FAILED;
    }
    // The address must fit below bit 22. Otherwise the sum below would spill into the node bits.
    if ((message.address & ~kFrameAddressMask) != 0 || message.length > kMaxMessageLength) {
        return DRX_ERR_FAILED;
    }
    // The frame is cleared so that unused data bytes and any other fields are zero.
    std::memset(frame, 0, sizeof *frame);
    // For node 1 and address 0x6041 the identifier is 0x400000 + 0x6041 = 0x406041. The sum equals
    // an OR because the address was checked to stay below bit 22.
    frame->identifier =
        ((static_cast<std::uint32_t>(message.nodeId) & kFrameNodeMask) << kFrameNodeShift) + message.address;
    frame->flags = libraryType == DRX_LIBRARY_CAN_29BIT ? backend::CHANNEL_MESSAGE_EXTENDED : 0;
    if (message.carriesValue == 0) {
        frame->flags |= backend::CHANNEL_MESSAGE_REMOTE;
    }
    frame->length = message.length;
    std::memcpy(frame->data, message.data, message.length);
    return DRX_OK;
}

FrameKind DecodeFrame(const backend::ChannelMessage& frame, MCMessage* out) {
    // Status and error events are checked first, and out is left untouched for them.
    if ((frame.flags & backend::CHANNEL_MESSAGE_STATUS_EVENT) != 0) {
        return FrameKind::StatusEvent;
    }
    if ((frame.flags & backend::CHANNEL_MESSAGE_ERROR_FRAME) != 0) {
        return FrameKind::ErrorEvent;
    }
    *out = MCMessage{};
    // The cast to uint8_t keeps identifier bits 22 to 29.
    out->nodeId = static_cast<std::uint8_t>(frame.identifier >> kFrameNodeShift);
    out->address = frame.identifier & kFrameAddressMask;
    out->carriesValue = (frame.flags & backend::CHANNEL_MESSAGE_REMOTE) == 0 ? 1 : 0;
    out->length =
        frame.length > kMaxMessageLength ? static_cast<std::uint8_t>(kMaxMessageLength) : frame.length;
    // A remote frame still takes its length from the frame, but its data stays zero.
    if (out->carriesValue != 0) {
        std::memcpy(out->data, frame.data, out->length);
    }
    return FrameKind::Message;
}

}  // namespace kinetra::dravex
