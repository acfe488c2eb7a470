/*
 * Turns a drive description such as "k204:5,baud=9600,0x6081:0=1000" into a DriveOption. The text
 * is split at commas; the first item must be FAMILY:NODE, and each later item is applied in order
 * as a KEY=VALUE option. An option given twice keeps its last value, except stored register
 * values, which are all appended. Any failure returns nullopt and, when `error` is not null,
 * leaves a message there.
 */
#include "kinetra/sim/DriveOption.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

namespace kinetra::sim {

namespace {

constexpr std::string_view kFamilyK204 = "k204";
constexpr std::string_view kFamilyK388 = "k388";
constexpr std::string_view kBaudOption = "baud";
constexpr std::string_view kFirmwareOption = "fw";
constexpr std::string_view kProductOption = "product";
constexpr std::string_view kFirstProduct = "first";
constexpr std::string_view kSecondProduct = "second";
constexpr std::string_view kCanBusOption = "can";
constexpr std::string_view kCanRateOption = "kbit";
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece. This
// is why items.front() in ParseDriveOption always exists.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// A whole decimal or 0x hexadecimal number with at most one leading minus sign, within 64 bits.
std::optional<std::int64_t> ParseNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // The 0x prefix counts only with at least one digit after it, so "0x" alone is parsed as
    // decimal and fails on the 'x'.
    int base = kDecimalBase;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = kHexBase;
        text.remove_prefix(2);
    }
    // The magnitude is unsigned: a second sign anywhere is no number.
    std::uint64_t magnitude = 0;
    // An empty text, such as "-" alone, fails here too, because from_chars finds no digits.
    const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (text.empty() || result != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        return magnitude <= kLargest ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude))
                                     : std::nullopt;
    }
    // The negative range reaches one further than the positive one: "-9223372036854775808" gives
    // the minimum, while the same digits without the sign fail. Example: "-0x10" gives -16.
    if (magnitude > kLargest + 1) {
        return std::nullopt;
    }
    return magnitude == kLargest + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
}

// A bus name as socketcand carries it: a short word without spaces or protocol characters.
bool IsBusName(std::string_view name) {
    constexpr std::size_t kMaxBusName = 15;
    if (name.empty() || name.size() > kMaxBusName) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

// Always returns false, so callers can write `return Fail(...)`.
bool Fail(std::string* error, std::string message) {
    if (error != nullptr) {
        *error = std::move(message);
    }
    return false;
}

// The named keys are compared whole and first; only a key that is none of them is tried as
// INDEX:SUB.
bool ApplyOption(std::string_view option, DriveOption& drive, std::string* error) {
    DriveConfig& config = drive.config;
    const std::size_t equals = option.find('=');
    if (equals == std::string_view::npos) {
        return Fail(error, "option without '=': " + std::string(option));
    }
    const std::string_view key = option.substr(0, equals);
    const std::string_view value = option.substr(equals + 1);
    if (key == kBaudOption) {
        const auto rate = ParseNumber(value);
        // A text that is not a number counts as an unknown rate.
        const int code = rate ? BaudCodeOfRate(static_cast<unsigned>(*rate)) : kNoBaudCode;
        if (code == kNoBaudCode) {
            return Fail(error, "bit rate must be 115200 or 9600: " + std::string(value));
        }
        config.baudCode = static_cast<std::uint8_t>(code);
        return true;
    }
    if (key == kFirmwareOption) {
        // The length is measured in bytes of the text as written.
        if (value.empty() || value.size() > kTextRegisterWidth) {
            return Fail(error, "firmware text must have 1 to 8 characters: " + std::string(value));
        }
        config.firmwareVersion = std::string(value);
        return true;
    }
    if (key == kCanBusOption) {
        if (!IsBusName(value)) {
            return Fail(error, "CAN bus must be a name of up to 15 letters, digits, '_', '-' or '.': " +
                                   std::string(value));
        }
        drive.canBus = std::string(value);
        return true;
    }
    if (key == kCanRateOption) {
        const auto rate = ParseNumber(value);
        // The rate is range-checked before the cast, so a negative or oversized number reaches
        // CanBitTimingOfKbit as no rate at all. CanBitTimingOfKbit gives a negative result for a
        // rate it has no timing for.
        const int bitTiming = rate && *rate > 0 && *rate <= std::numeric_limits<unsigned>::max()
                                  ? CanBitTimingOfKbit(static_cast<unsigned>(*rate))
                                  : -1;
        if (bitTiming < 0) {
            return Fail(error, "CAN bit rate must be 1000, 800, 500, 250, 125, 100, 50, 20 or 10 kbit/s: " +
                                   std::string(value));
        }
        // The rate is kept only so that ParseDriveOption can check it against can= after all
        // options.
        drive.canBitRateKbit = static_cast<unsigned>(*rate);
        config.canBitTiming = static_cast<std::uint8_t>(bitTiming);  // what its memory holds
        return true;
    }
    if (key == kProductOption) {
        // The family is already set from the head, so this check does not depend on the order of
        // the options.
        if (config.family != DriveFamily::kK204 || (value != kFirstProduct && value != kSecondProduct)) {
            return Fail(error, "product=first or product=second, for family k204 only");
        }
        config.productCode = value == kFirstProduct ? kProductCodeK204First : kProductCodeK204Second;
        return true;
    }
    const std::size_t colon = key.find(':');
    if (colon != std::string_view::npos) {
        // Both parts take decimal or 0x numbers. Example: "0x6081:0=1000" stores 1000 at 0x6081:0.
        // The value is not checked against the register's width here.
        const auto index = ParseNumber(key.substr(0, colon));
        const auto subindex = ParseNumber(key.substr(colon + 1));
        const auto number = ParseNumber(value);
        constexpr std::int64_t kMaxIndex = 0xFFFF;
        constexpr std::int64_t kMaxSubindex = 0xFF;
        if (!index || !subindex || !number || *index < 0 || *index > kMaxIndex || *subindex < 0 ||
            *subindex > kMaxSubindex) {
            return Fail(error, "stored value must read INDEX:SUB=VALUE: " + std::string(option));
        }
        config.storedValues.emplace_back(
            RegisterAddress(static_cast<std::uint16_t>(*index), static_cast<std::uint8_t>(*subindex)),
            *number);
        return true;
    }
    return Fail(error, "unknown option: " + std::string(option));
}

}  // namespace

std::optional<DriveOption> ParseDriveOption(std::string_view text, std::string* error) {
    const std::vector<std::string_view> items = Split(text, ',');
    // "k204:5:1" splits into three parts and is refused, as is a head with no colon.
    const std::vector<std::string_view> head = Split(items.front(), ':');
    if (head.size() != 2) {
        Fail(error, "drive must read FAMILY:NODE: " + std::string(text));
        return std::nullopt;
    }
    DriveOption drive;
    DriveConfig& config = drive.config;
    if (head[0] == kFamilyK204) {
        config.family = DriveFamily::kK204;
    } else if (head[0] == kFamilyK388) {
        config.family = DriveFamily::kK388;
    } else {
        Fail(error, "family must be k204 or k388: " + std::string(head[0]));
        return std::nullopt;
    }
    const auto node = ParseNumber(head[1]);
    if (!node || *node < kMinNodeId || *node > kMaxNodeId) {
        Fail(error, "node id must be 1 to 127: " + std::string(head[1]));
        return std::nullopt;
    }
    config.nodeId = static_cast<std::uint8_t>(*node);
    // Item 0 is the head already handled. The first bad option stops the parse, and its message
    // stays in `error`.
    for (std::size_t i = 1; i < items.size(); ++i) {
        if (!ApplyOption(items[i], drive, error)) {
            return std::nullopt;
        }
    }
    // This check runs after every option has been applied, so can= may come before or after kbit=.
    if (drive.canBitRateKbit != 0 && drive.canBus.empty()) {
        Fail(error, "kbit= needs can=: " + std::string(text));
        return std::nullopt;
    }
    return drive;
}

}  // namespace kinetra::sim
