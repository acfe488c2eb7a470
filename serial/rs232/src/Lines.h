// Framing of received bytes into text lines, and the echoes expected of sent lines.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "kinetra/rs232/Rs232.h"

namespace kinetra::rs232 {

using Clock = std::chrono::steady_clock;

// Frames bytes into lines that end at CR or LF; empty lines (the LF of CR LF among them) are
// skipped. A line longer than kRs232LineCapacity is dropped up to its end, so the buffer never
// grows and the next line starts clean. Not thread-safe: the channel's receive lock guards it.
class LineFramer {
  public:
    enum class Result {
        Pending,   // no line ended with this byte
        Line,      // a line ended; Line() holds it until the next Push
        OverLong,  // an over-long line ended and was dropped
        Garbage,   // a line holding a NUL byte ended and was dropped
    };

    Result Push(char byte);
    // The line that the last Push completed, without its end.
    std::string_view Line() const { return {line_.data(), length_}; }
    // Forgets a partial line.
    void Reset();

  private:
    std::array<char, kRs232LineCapacity> line_{};
    std::size_t length_ = 0;
    bool complete_ = false;    // line_ holds a delivered line; the next byte starts a new one
    bool discarding_ = false;  // inside an over-long line
    bool garbage_ = false;     // the current line holds a NUL byte
};

// The lines sent recently that an echoing adapter will hand back. Send adds, receive takes; the
// echo lock inside makes both safe from any thread.
class EchoFilter {
  public:
    // Expects each line of sent (split at CR and LF, empty parts skipped) back until deadline.
    void Expect(std::string_view sent, Clock::time_point deadline);
    // True when line equals an expected line whose deadline has not passed at now; that
    // expectation is then used up. Expired expectations are forgotten.
    bool TakeEcho(std::string_view line, Clock::time_point now);
    void Clear();

  private:
    struct Expected {
        std::string line;
        Clock::time_point deadline;
    };
    std::mutex lock_;  // guards expected_
    std::deque<Expected> expected_;
};

}  // namespace kinetra::rs232
