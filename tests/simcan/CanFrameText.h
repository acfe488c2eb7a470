// CAN frames as candump-style text for tests: "605#4000100000000000", "705#R1" for a remote frame
// of length 1, and 8 hexadecimal digits of identifier for a 29-bit frame ("01406041#R").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "kinetra/hub/HubClient.h"

namespace kinetra::simcan::testing {

using hub::CanFrame;

// The identifier is read as hex up to '#'; more than three digits marks a 29-bit frame, so
// "01406041" is extended and "705" is not. An 'R' makes a remote frame with no data.
inline CanFrame ParseFrame(std::string_view text) {
    CanFrame frame;
    const std::size_t hash = text.find('#');
    const std::string id(text.substr(0, hash));
    frame.id = static_cast<std::uint32_t>(std::stoul(id, nullptr, 16));
    frame.extended = id.size() > 3;
    std::string_view data = text.substr(hash + 1);
    if (!data.empty() && data.front() == 'R') {
        frame.remote = true;
        // Only the single digit after 'R' is read as the length: "705#R1" gives 1, and a bare
        // "7E5#R" gives 0.
        frame.len = data.size() > 1 ? static_cast<std::uint8_t>(data[1] - '0') : 0;
        return frame;
    }
    // Bytes are taken two hex digits at a time, at most eight; a trailing odd digit is dropped.
    for (std::size_t i = 0; i + 1 < data.size() && frame.len < 8; i += 2) {
        frame.data[frame.len++] =
            static_cast<std::uint8_t>(std::stoul(std::string(data.substr(i, 2)), nullptr, 16));
    }
    return frame;
}

// Writes the text form ParseFrame reads, in upper-case hex, so expected frames in the tests must
// be written in upper case to compare equal.
inline std::string FormatFrame(const CanFrame& frame) {
    // Eight identifier digits, '#' and sixteen data digits need 25 characters plus the terminator,
    // well inside 40.
    char text[40];
    int at =
        std::snprintf(text, sizeof text, frame.extended ? "%08X#" : "%03X#", static_cast<unsigned>(frame.id));
    // A remote frame of length 0 prints as a bare "R", matching how ParseFrame reads it.
    if (frame.remote) {
        std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), frame.len > 0 ? "R%u" : "R",
                      static_cast<unsigned>(frame.len));
        return text;
    }
    // At most eight bytes are printed even if len is larger.
    for (unsigned i = 0; i < frame.len && i < 8; ++i) {
        at += std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), "%02X", frame.data[i]);
    }
    return text;
}

}  // namespace kinetra::simcan::testing
