// The register text-line protocol as a drive speaks it: request lines from the master
// ("0x01 R 0x6041", "0x01 W 0x6040 6"), value lines from the drive ("0x01 W 0x6041 0x237"), and
// the splitting of the received byte stream into lines.
//
// Threads: pure functions, and a splitter object owned by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kinetra/sim/RegisterRequest.h"
#include "kinetra/sim/SimDrive.h"

namespace kinetra::sim {

// Parses one request line without its terminator. Tokens are separated by runs of spaces or
// tabs: node id and register address as C integer literals (decimal, 0x hexadecimal, leading-0
// octal), then R, or W and the value (hexadecimal when it holds an x, else signed decimal). A
// line with a node id above 127, a register address above 24 bits, a missing or extra token or
// any token that is not entirely a number gives nullopt.
std::optional<Request> ParseRequestLine(std::string_view line);

// The value line a drive sends, without terminator: node id as 0x%02X, W, register address as
// full upper-case hexadecimal, value as 0x and upper-case hexadecimal digits of its bits at the
// register's width when hexadecimal, else as signed decimal of the value.
std::string FormatValueLine(std::uint8_t nodeId, std::uint16_t index, std::uint8_t subindex,
                            const RegisterValue& value, bool hexadecimal);

// Splits a byte stream into lines: CR, LF and CR LF each end a line, empty lines are skipped,
// and a line longer than the limit is dropped whole up to its terminator.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t maxLength) : maxLength_(maxLength) {}

    // Calls onLine(std::string_view) for every complete line in bytes, in order.
    template <typename OnLine>
    void Feed(std::string_view bytes, OnLine&& onLine) {
        for (char c : bytes) {
            if (c == '\r' || c == '\n') {
                if (!discarding_ && !line_.empty()) {
                    onLine(std::string_view(line_));
                }
                line_.clear();
                discarding_ = false;
            } else if (!discarding_) {
                if (line_.size() >= maxLength_) {
                    line_.clear();
                    discarding_ = true;
                } else {
                    line_.push_back(c);
                }
            }
        }
    }

    // Whether part of a line is waiting for its terminator.
    bool Pending() const { return discarding_ || !line_.empty(); }

  private:
    std::size_t maxLength_;
    std::string line_;
    bool discarding_ = false;
};

}  // namespace kinetra::sim
