#include "kinetra/hub/HubProtocol.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

namespace kinetra::hub {

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The bits of a frame from start of frame to the end of its CRC, before stuffing.
std::vector<bool> FrameBits(const CanFrame& frame) {
    std::vector<bool> bits;
    bits.reserve(160);
    auto put = [&bits](std::uint32_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            bits.push_back(((value >> i) & 1U) != 0);
        }
    };
    put(0, 1);  // start of frame
    if (frame.extended) {
        put(frame.id >> 18, 11);
        put(1, 1);  // substitute remote request
        put(1, 1);  // identifier extension
        put(frame.id & 0x3FFFF, 18);
        put(frame.remote ? 1 : 0, 1);
        put(0, 2);  // r1, r0
    } else {
        put(frame.id, 11);
        put(frame.remote ? 1 : 0, 1);
        put(0, 2);  // identifier extension (dominant), r0
    }
    put(frame.len, 4);
    if (!frame.remote) {
        for (std::uint8_t i = 0; i < frame.len && i < 8; ++i) {
            put(frame.data[i], 8);
        }
    }
    std::uint32_t crc = 0;
    for (const bool bit : bits) {
        const bool next = bit != (((crc >> 14) & 1U) != 0);
        crc = (crc << 1) & 0x7FFF;
        if (next) {
            crc ^= 0x4599;
        }
    }
    put(crc, 15);
    return bits;
}

}  // namespace

void CommandSplitter::Reset() {
    state_ = State::kOutside;
    command_.clear();
}

void CommandSplitter::Feed(const char* data, std::size_t size, const Sink& sink) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        switch (state_) {
            case State::kOutside:
            case State::kJunk:
                if (c == '<') {
                    state_ = State::kInside;
                    command_.clear();
                } else if (c == '>' || !IsSpace(c)) {
                    if (state_ == State::kOutside) {
                        sink({}, true);
                        state_ = State::kJunk;
                    }
                }
                break;
            case State::kInside:
                if (c == '>') {
                    state_ = State::kOutside;
                    sink(command_, false);
                    command_.clear();
                } else if (c == '<') {
                    sink({}, true);
                    command_.clear();
                } else if (command_.size() >= kMaxCommandLength) {
                    sink({}, true);
                    command_.clear();
                    state_ = State::kOverlong;
                } else {
                    command_.push_back(c);
                }
                break;
            case State::kOverlong:
                if (c == '>') {
                    state_ = State::kOutside;
                } else if (c == '<') {
                    state_ = State::kInside;
                }
                break;
        }
    }
}

std::vector<std::string_view> SplitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && !IsSpace(text[i])) {
            ++i;
        }
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

// The whole of token as a 32-bit number of `base`: nullopt for no digits, anything else than
// digits of the base, or a value beyond 32 bits.
std::optional<std::uint32_t> ParseNumber(std::string_view token, int base) {
    std::uint32_t value = 0;
    const char* end = token.data() + token.size();
    const auto [stop, error] = std::from_chars(token.data(), end, value, base);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint32_t> ParseHex(std::string_view token, std::size_t maxDigits) {
    return token.size() > maxDigits || token.size() > 8 ? std::nullopt : ParseNumber(token, 16);
}

std::optional<std::uint32_t> ParseDecimal(std::string_view token) {
    return token.size() > 10 ? std::nullopt : ParseNumber(token, 10);
}

std::optional<ParsedId> ParseIdentifier(std::string_view token) {
    const auto value = ParseHex(token, 8);
    if (!value || *value > kMaxExtendedId) {
        return std::nullopt;
    }
    return ParsedId{*value, *value > kMaxStandardId || token.size() == 8};
}

std::optional<CanFrame> ParseSendArguments(const std::vector<std::string_view>& arguments, bool remote) {
    if (arguments.size() < 2) {
        return std::nullopt;
    }
    const auto id = ParseIdentifier(arguments[0]);
    const auto len = ParseHex(arguments[1], 2);
    if (!id || !len || *len > 8) {
        return std::nullopt;
    }
    CanFrame frame;
    frame.id = id->id;
    frame.extended = id->extended;
    frame.remote = remote;
    frame.len = static_cast<std::uint8_t>(*len);
    const std::size_t dataWords = remote ? 0 : frame.len;
    if (arguments.size() != 2 + dataWords) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < dataWords; ++i) {
        const auto byte = ParseHex(arguments[2 + i], 8);
        if (!byte || *byte > 0xFF) {
            return std::nullopt;
        }
        frame.data[i] = static_cast<std::uint8_t>(*byte);
    }
    return frame;
}

bool IsValidFrame(const CanFrame& frame) {
    return frame.len <= 8 && frame.id <= (frame.extended ? kMaxExtendedId : kMaxStandardId);
}

std::string FormatSendCommand(const CanFrame& frame) {
    char text[64];
    int used = std::snprintf(text, sizeof text,
                             frame.remote ? "< sendrtr %0*" PRIX32 " %X" : "< send %0*" PRIX32 " %X",
                             frame.extended ? 8 : 3, frame.id, static_cast<unsigned>(frame.len));
    if (!frame.remote) {
        for (std::uint8_t i = 0; i < frame.len && i < 8; ++i) {
            used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), " %02X",
                                  static_cast<unsigned>(frame.data[i]));
        }
    }
    std::string out(text, static_cast<std::size_t>(used));
    out += " >";
    return out;
}

std::string FormatFrameLine(const CanFrame& frame, std::uint64_t timestampUs, bool extensionClient) {
    const auto seconds = static_cast<long>(timestampUs / 1000000);
    const auto micros = static_cast<long>(timestampUs % 1000000);
    const int idDigits = frame.extended ? 8 : 3;
    char text[80];
    if (frame.remote && extensionClient) {
        std::snprintf(text, sizeof text, "< rtr %0*" PRIX32 " %ld.%06ld %u >", idDigits, frame.id, seconds,
                      micros, static_cast<unsigned>(frame.len));
        return text;
    }
    char data[17] = {};
    if (!frame.remote) {
        for (std::uint8_t i = 0; i < frame.len && i < 8; ++i) {
            std::snprintf(data + 2 * i, 3, "%02X", static_cast<unsigned>(frame.data[i]));
        }
    }
    std::snprintf(text, sizeof text, "< frame %0*" PRIX32 " %ld.%06ld %s >", idDigits, frame.id, seconds,
                  micros, data);
    return text;
}

namespace {

std::optional<std::uint64_t> ParseTimestamp(std::string_view token) {
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos || token.size() - dot - 1 != 6) {
        return std::nullopt;
    }
    const auto seconds = ParseDecimal(token.substr(0, dot));
    const auto micros = ParseDecimal(token.substr(dot + 1));
    if (!seconds || !micros) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*seconds) * 1000000 + *micros;
}

}  // namespace

std::optional<CanFrame> ParseFrameLine(const std::vector<std::string_view>& words) {
    if (words.size() < 3 || (words[0] != "frame" && words[0] != "rtr")) {
        return std::nullopt;
    }
    const bool remote = words[0] == "rtr";
    const auto id = ParseIdentifier(words[1]);
    const auto timestamp = ParseTimestamp(words[2]);
    if (!id || !timestamp) {
        return std::nullopt;
    }
    CanFrame frame;
    frame.id = id->id;
    frame.extended = id->extended;
    frame.remote = remote;
    frame.timestampUs = *timestamp;
    if (remote) {
        if (words.size() != 4) {
            return std::nullopt;
        }
        const auto len = ParseHex(words[3], 2);
        if (!len || *len > 8) {
            return std::nullopt;
        }
        frame.len = static_cast<std::uint8_t>(*len);
        return frame;
    }
    if (words.size() == 3) {
        return frame;  // no data
    }
    const std::string_view data = words[3];
    if (words.size() != 4 || data.size() % 2 != 0 || data.size() > 16) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < data.size() / 2; ++i) {
        const auto byte = ParseHex(data.substr(2 * i, 2), 2);
        if (!byte) {
            return std::nullopt;
        }
        frame.data[i] = static_cast<std::uint8_t>(*byte);
    }
    frame.len = static_cast<std::uint8_t>(data.size() / 2);
    return frame;
}

std::string_view BusEventName(BusEvent event) {
    switch (event) {
        case BusEvent::kErrorFrame:
            return "errorframe";
        case BusEvent::kErrorWarning:
            return "warning";
        case BusEvent::kErrorPassive:
            return "passive";
        case BusEvent::kBusOff:
            return "busoff";
        case BusEvent::kBusOn:
            return "buson";
        case BusEvent::kLost:
            return "lost";
    }
    return "lost";
}

std::optional<BusEvent> ParseBusEventName(std::string_view name) {
    for (const BusEvent event : {BusEvent::kErrorFrame, BusEvent::kErrorWarning, BusEvent::kErrorPassive,
                                 BusEvent::kBusOff, BusEvent::kBusOn, BusEvent::kLost}) {
        if (BusEventName(event) == name) {
            return event;
        }
    }
    return std::nullopt;
}

std::string FormatEventLine(BusEvent event) {
    std::string line = "< xevent ";
    line += BusEventName(event);
    line += " >";
    return line;
}

unsigned FrameBitCount(const CanFrame& frame) {
    const std::vector<bool> bits = FrameBits(frame);
    unsigned stuffBits = 0;
    unsigned run = 0;
    bool last = false;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (i > 0 && bits[i] == last) {
            ++run;
        } else {
            run = 1;
            last = bits[i];
        }
        if (run == 5) {
            // The stuff bit is the complement and starts the next run.
            ++stuffBits;
            last = !last;
            run = 1;
        }
    }
    // CRC delimiter, ACK slot and delimiter, end of frame (7), intermission (3).
    constexpr unsigned kTrailerBits = 1 + 2 + 7 + 3;
    return static_cast<unsigned>(bits.size()) + stuffBits + kTrailerBits;
}

bool ParseHubAddress(std::string_view address, std::string* host, std::uint16_t* port) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    const auto value = ParseDecimal(address.substr(colon + 1));
    if (!value || *value == 0 || *value > 65535) {
        return false;
    }
    *host = std::string(address.substr(0, colon));
    *port = static_cast<std::uint16_t>(*value);
    return true;
}

}  // namespace kinetra::hub
