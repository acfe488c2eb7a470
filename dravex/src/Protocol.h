// The register protocol: the internal register message and its two encodings, register text lines
// (library type 0) and register frames (library types 1 and 2). Pure functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kinetra/backend/BackendInterface.h"

namespace kinetra::dravex {

// One register message: a read request (carriesValue 0) or a write / an answer with a value.
struct MCMessage {
    std::uint8_t nodeId = 0;  // 0 addresses every drive on the channel
    std::uint32_t address = 0;
    int carriesValue = 0;
    std::uint8_t length = 0;    // value bytes, 0 to 8
    std::uint8_t data[8] = {};  // least significant byte first
};

inline constexpr std::size_t kMaxMessageLength = 8;

// A read request for the register of the node.
MCMessage ReadRequest(std::uint8_t nodeId, std::uint32_t address);
// A write of the low `length` bytes (1..8) of value.
MCMessage WriteMessage(std::uint8_t nodeId, std::uint32_t address, std::uint64_t value, std::uint8_t length);
// The message's value bytes as a little-endian number (bytes above the length are zero).
std::uint64_t MessageValue(const MCMessage& message);

// ---------------------------------------------------------------------------------------------
// Text lines

// Received lines keep the register's full 24 bits (index and subindex).
inline constexpr std::uint32_t kTextLineAddressMask = 0xFFFFFF;
// A received node id with this bit set is not a node.
inline constexpr long long kTextLineNodeInvalidBit = 0x80;

// An encoded line: "0x%02X R 0x%X\r" or "0x%02X W 0x%X <signed decimal>\r", no NUL counted.
struct TextLine {
    char text[64] = {};  // NUL-terminated
    std::uint8_t length = 0;
};

// Encodes a message as a line. Read: "0x01 R 0x6041\r". Write by length: 1 and 2 bytes sign-extended,
// 4 bytes as a signed 32-bit value, 5 to 8 bytes as a signed 64-bit value made of those bytes with
// zeros above. DRX_ERR_FAILED (nothing encoded) for a write of length 0, 3 or above 8.
int EncodeTextLine(const MCMessage& message, TextLine* line);

// Decodes one received line of at most `capacity` bytes (read up to the first NUL within them).
// Tokens are separated by runs of spaces: node id (C integer literal; dropped when bit 7 is set,
// low 8 bits kept), R or W, register address (C integer literal, masked to 24 bits), and for W the
// value (unsigned hexadecimal when the token has a lower-case x, else signed decimal; length 8).
// Each token is parsed on its own: it must start with a number (a digit, after an optional sign),
// and the number stops at the first character that does not fit it. A token that does not start
// with a number (white space other than the space among them), a missing token or another
// operation drops the line (nullopt).
std::optional<MCMessage> DecodeTextLine(const char* buffer, std::size_t capacity);

// ---------------------------------------------------------------------------------------------
// Register frames

inline constexpr std::uint32_t kFrameAddressMask = 0x3FFFFF;  // register address bits 0..21
inline constexpr int kFrameNodeShift = 22;                    // node id in bits 22..28
inline constexpr std::uint32_t kFrameNodeMask = 0x1FF;

// Encodes a message for library type 1 (no 29-bit flag) or 2 (29-bit flag). A read request is a
// remote frame of length 0. DRX_ERR_FAILED for another type, a register address that does not fit
// 22 bits or a length above 8.
int EncodeFrame(const MCMessage& message, int libraryType, backend::ChannelMessage* frame);

enum class FrameKind {
    Message,      // a register message (out filled)
    StatusEvent,  // flag 0x08: reported, not queued
    ErrorEvent,   // flag 0x10: reported, ends the channel's communication
};

// Decodes a received frame. For a message: node id from identifier bits 22..29, address from bits
// 0..21, carries value unless it is a remote frame, and the first length (at most 8) data bytes.
FrameKind DecodeFrame(const backend::ChannelMessage& frame, MCMessage* out);

}  // namespace kinetra::dravex
