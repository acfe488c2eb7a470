// Framing of received bytes into text lines, and the echoes expected of sent lines.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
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

// The echoes of sent lines that a half-duplex adapter hands back, and whether the line echoes at
// all, learned anew after every channelStart (rules: kinetra/rs232/Rs232.h, "Echo"). Send adds
// the lines it sends (Expect); receive judges every received line (Admit), reports each moment it
// found the input empty (Drained) and delivers lines released from hold (TakeReleased). The echo
// lock inside makes every member safe from any thread.
class EchoFilter {
  public:
    // Expects each line of sent (split at CR and LF, empty parts skipped) back by deadline, after
    // the lines expected before; nothing once the line is known not to echo. True when nothing
    // was expected before: a waiting receive must then learn the new NextDeadline.
    bool Expect(std::string_view sent, Clock::time_point deadline);
    // True when the caller delivers line now; false when it was dropped as an echo or held back.
    // Lines released by this call wait in TakeReleased, ahead of any later line.
    bool Admit(std::string_view line);
    // Everything that had arrived at `at` has been admitted: echoes due before then are missing.
    void Drained(Clock::time_point at);
    // Moves the oldest released line into buffer (room for kRs232LineCapacity characters and the
    // NUL); false when none waits.
    bool TakeReleased(char* buffer);
    // Deadline of the oldest expected echo, when one is expected: the receive looks at the input
    // then, so that a missing echo is noticed while it waits.
    std::optional<Clock::time_point> NextDeadline();
    // Forgets everything; the mode is unknown again.
    void Clear();

  private:
    enum class Mode { Unknown, Echoes, NoEcho };
    struct Expected {
        std::string line;
        Clock::time_point deadline;
    };
    // Known not to echo: expect nothing more and release what is held. Needs lock_.
    void SetNoEcho();

    std::mutex lock_;  // guards every member below
    Mode mode_ = Mode::Unknown;
    std::deque<Expected> expected_;  // in send order; only the front can match
    // Mode unknown: a line equal to an expected echo while later lines were sent, and the lines
    // received after it; all wait for the echo of the next sent line or its deadline.
    std::deque<std::string> held_;
    std::deque<std::string> released_;  // found to be the drive's; delivered before anything else
};

}  // namespace kinetra::rs232
