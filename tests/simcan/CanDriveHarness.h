// A simulated drive's CANopen front-end on a bench: frames go in and come out as candump-style
// text (CanFrameText.h), and a clock that only moves when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CanFrameText.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/CanDrive.h"

namespace kinetra::simcan::testing {

using namespace std::chrono_literals;

using Frames = std::vector<std::string>;

inline sim::DriveConfig Drive(DriveFamily family = DriveFamily::kK204, std::uint8_t node = 5,
                              std::string firmware = {}) {
    sim::DriveConfig config;
    config.family = family;
    config.nodeId = node;
    config.firmwareVersion = std::move(firmware);
    return config;
}

inline CanFault Fault(CanFault::Kind kind, std::chrono::milliseconds delay = 0ms, int count = -1) {
    CanFault fault;
    fault.kind = kind;
    fault.delay = delay;
    fault.count = count;
    return fault;
}

// One request and the frames the drive answers with at once.
struct Exchange {
    const char* request;
    Frames answers;
};

class CanBench {
    // Declared first: the drive's send function and clock use them until it is gone.
    std::mutex mutex_;
    Frames sent_;

  public:
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;

    explicit CanBench(sim::DriveConfig config = Drive(), CanDriveOptions options = {})
        : drive(std::make_shared<sim::SimDrive>(config)),
          can(
              drive, [this](const CanFrame& f) { Record(f); }, WithClock(std::move(options))) {}

    // Starts the drive and drops its boot-up message.
    void StartQuietly() {
        can.Start();
        Take();
    }

    void Send(std::string_view frame) { can.Receive(ParseFrame(frame)); }

    // The frames sent since the last look.
    Frames Take() {
        std::lock_guard lock(mutex_);
        Frames out;
        out.swap(sent_);
        return out;
    }

    // Moves the clock on in steps no longer than `step` and polls at each.
    void Advance(std::chrono::microseconds by, std::chrono::microseconds step = 1ms) {
        const auto end = now + by;
        while (now < end) {
            now = std::min(end, now + step);
            can.Poll();
        }
    }

    // Runs a table of exchanges, each answered at once.
    void Run(const std::vector<Exchange>& table) {
        for (const Exchange& row : table) {
            Send(row.request);
            EXPECT_EQ(Take(), row.answers) << "request " << row.request;
        }
    }

    std::shared_ptr<sim::SimDrive> drive;
    CanDrive can;

  private:
    CanDriveOptions WithClock(CanDriveOptions options) {
        options.clock = [this] { return now; };
        return options;
    }
    void Record(const CanFrame& frame) {
        std::lock_guard lock(mutex_);
        sent_.push_back(FormatFrame(frame));
    }
};

}  // namespace kinetra::simcan::testing
