/*
 * Parses one text request line into a Request and formats a register value back as a write line. A
 * line is split on spaces and tabs into three tokens (node, R, address) for a read or four (node,
 * W, address, value) for a write. Node and address take unsigned C literals, and the value takes a
 * signed decimal or a 0x-prefixed number. The address carries the index in its low 16 bits and the
 * subindex above them. Any malformed, out-of-range or miscounted token makes the whole parse
 * return nullopt, and FormatValueLine writes the same node-W-address-value shape.
 */
#include "kinetra/sim/TextLine.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <vector>

namespace kinetra::sim {

namespace {

constexpr unsigned kHexBase = 16;
constexpr unsigned kDecimalBase = 10;
constexpr unsigned kOctalBase = 8;
// Positions of the tokens in a split line: node first, then command, then address, and a value
// only on writes.
constexpr std::size_t kNodeToken = 0;
constexpr std::size_t kCommandToken = 1;
constexpr std::size_t kAddressToken = 2;
constexpr std::size_t kValueToken = 3;
// A read line has exactly three tokens and a write line exactly four; any other count is rejected
// before a token is looked at.
constexpr std::size_t kReadTokens = 3;
constexpr std::size_t kWriteTokens = 4;

// Runs of spaces or tabs separate tokens, and leading or trailing runs give no token: " 1\tR
// 0x6041 " yields "1", "R", "0x6041". The views point into line, so they stay valid only while the
// caller's text does.
std::vector<std::string_view> SplitTokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
            ++at;
        }
        // A trailing run of blanks leaves start equal to at, and this guard keeps that from adding
        // an empty token.
        if (at > start) {
            tokens.push_back(line.substr(start, at - start));
        }
    }
    return tokens;
}

// Digits of `base` that make up the whole of text, as an unsigned 64-bit number; nullopt on an
// empty text, a foreign character or an overflow.
std::optional<std::uint64_t> ParseDigits(std::string_view text, unsigned base) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // Checking stop against end rejects trailing characters such as "12g", and from_chars reports
    // an overflow as an error. It accepts neither a sign nor a 0x prefix, so callers strip those
    // first.
    const auto [stop, error] = std::from_chars(text.data(), end, value, static_cast<int>(base));
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

bool HasHexPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// An unsigned C integer literal: 0x hexadecimal, leading-0 octal or decimal.
std::optional<std::uint64_t> ParseCLiteral(std::string_view text) {
    if (HasHexPrefix(text)) {
        return ParseDigits(text.substr(2), kHexBase);
    }
    // The size check lets a lone "0" parse as decimal zero instead of an empty octal text. "010"
    // gives 8, "08" fails on a non-octal digit, and a bare "0x" fails as empty hex digits.
    if (text.size() > 1 && text[0] == '0') {
        return ParseDigits(text.substr(1), kOctalBase);
    }
    return ParseDigits(text, kDecimalBase);
}

// A value token: optional sign, then hexadecimal with a 0x prefix or decimal. Hexadecimal takes
// the whole unsigned 64-bit range, decimal the signed one.
std::optional<std::int64_t> ParseValue(std::string_view text) {
    // The sign is stripped first, so "-" or "+" alone leaves an empty text that ParseDigits
    // rejects.
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    if (HasHexPrefix(text)) {
        const auto digits = ParseDigits(text.substr(2), kHexBase);
        if (!digits) {
            return std::nullopt;
        }
        magnitude = *digits;
        // An unsigned hex value is returned as its signed bit pattern without a range check, so
        // "0xFFFFFFFFFFFFFFFF" gives -1.
        if (!negative) {
            return static_cast<std::int64_t>(magnitude);
        }
    } else {
        const auto digits = ParseDigits(text, kDecimalBase);
        if (!digits) {
            return std::nullopt;
        }
        magnitude = *digits;
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative magnitude may be one above INT64_MAX. That case returns min directly because
    // negating it as int64 would overflow: "-9223372036854775808" gives min, while
    // "-9223372036854775809" is rejected.
    if (negative) {
        if (magnitude > limit + 1) {
            return std::nullopt;
        }
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    }
    // Positive decimals above INT64_MAX, such as "9223372036854775808", are rejected; signed hex
    // never reaches here.
    if (magnitude > limit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<Request> ParseRequestLine(std::string_view line) {
    const std::vector<std::string_view> tokens = SplitTokens(line);
    // The count check comes before tokens[kCommandToken] is read, so a line with fewer than two
    // tokens cannot be indexed past its end.
    if (tokens.size() != kReadTokens && tokens.size() != kWriteTokens) {
        return std::nullopt;
    }
    Request request;
    if (tokens[kCommandToken] == "R") {
        request.write = false;
    } else if (tokens[kCommandToken] == "W") {
        request.write = true;
    } else {
        return std::nullopt;
    }
    // The count must match the command, so "1 R 0x6041 5" is rejected even though four tokens is a
    // valid write count.
    if (tokens.size() != (request.write ? kWriteTokens : kReadTokens)) {
        return std::nullopt;
    }
    const auto node = ParseCLiteral(tokens[kNodeToken]);
    // The node is checked against kMaxNodeId before being narrowed to the 8-bit field.
    if (!node || *node > kMaxNodeId) {
        return std::nullopt;
    }
    const auto address = ParseCLiteral(tokens[kAddressToken]);
    if (!address || *address > kRegisterAddressMask) {
        return std::nullopt;
    }
    request.nodeId = static_cast<std::uint8_t>(*node);
    // Splits the packed address: 0x056041 gives index 0x6041 and subindex 5.
    request.index = static_cast<std::uint16_t>(*address & 0xFFFF);
    request.subindex = static_cast<std::uint8_t>(*address >> 16);
    if (request.write) {
        const auto value = ParseValue(tokens[kValueToken]);
        if (!value) {
            return std::nullopt;
        }
        request.value = *value;
    }
    return request;
}

// Node prints as two hex digits and address in hex. With hexadecimal set, the raw bits from Bits()
// are printed with 0x; otherwise value.value is printed in signed decimal. snprintf cuts anything
// beyond the 96-byte buffer.
std::string FormatValueLine(std::uint8_t nodeId, std::uint16_t index, std::uint8_t subindex,
                            const RegisterValue& value, bool hexadecimal) {
    char buffer[96];
    const std::uint32_t address = RegisterAddress(index, subindex);
    if (hexadecimal) {
        std::snprintf(buffer, sizeof buffer, "0x%02X W 0x%" PRIX32 " 0x%" PRIX64,
                      static_cast<unsigned>(nodeId), address, value.Bits());
    } else {
        std::snprintf(buffer, sizeof buffer, "0x%02X W 0x%" PRIX32 " %" PRId64, static_cast<unsigned>(nodeId),
                      address, value.value);
    }
    return buffer;
}

}  // namespace kinetra::sim
