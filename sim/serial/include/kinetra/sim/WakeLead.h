// How early a thread that must act at an exact time sets its timer. A timed sleep ends late by the
// scheduler's and the processor's wake-up time (on a virtual machine with idle cores often a few
// hundred microseconds, many times a character's time on the line); the line thread therefore
// sleeps until the due time minus the lead and polls without sleeping for the rest, so that the
// line's output is neither early nor late.
//
// The lead follows the observed lateness of timed wakes: it rises fast when a wake came later than
// the lead, so that a slow machine is caught within a few wakes, and sinks slowly while wakes come
// on time, so that a quiet spell does not give up what was learned. It never exceeds kMaxWakeLead,
// which bounds the time the thread polls per due time.
//
// Threads: no locks; one thread owns an instance.
#pragma once

#include <algorithm>
#include <chrono>

namespace kinetra::sim {

inline constexpr std::chrono::microseconds kMaxWakeLead{1000};

class WakeLead {
  public:
    using Duration = std::chrono::steady_clock::duration;

    Duration Lead() const { return lead_; }

    // A timed sleep meant to end at its target ended `lateness` after it (negative: before).
    void Woke(Duration lateness) {
        lateness = std::clamp(lateness, Duration::zero(), Duration(kMaxWakeLead));
        if (lateness > lead_) {
            lead_ += (lateness - lead_ + Duration(1)) / 2;
        } else {
            lead_ -= (lead_ - lateness) / 16;
        }
        lead_ = std::min(lead_, Duration(kMaxWakeLead));
    }

  private:
    Duration lead_{Duration::zero()};
};

}  // namespace kinetra::sim
