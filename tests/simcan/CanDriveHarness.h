// A simulated drive's CANopen front-end on a bench: frames go in and come out as candump-style
// text ("605#4000100000000000", "705#R1" for a remote frame of length 1, 8 hex digits for a 29-bit
// identifier), and a clock that only moves when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/CanDrive.h"

namespace kinetra::simcan::testing {

using namespace std::chrono_literals;

inline CanFrame ParseFrame(std::string_view text) {
    CanFrame frame;
    const std::size_t hash = text.find('#');
    const std::string id(text.substr(0, hash));
    frame.id = static_cast<std::uint32_t>(std::stoul(id, nullptr, 16));
    frame.extended = id.size() > 3;
    std::string_view data = text.substr(hash + 1);
    if (!data.empty() && data.front() == 'R') {
        frame.remote = true;
        frame.len = data.size() > 1 ? static_cast<std::uint8_t>(data[1] - '0') : 0;
        return frame;
    }
    for (std::size_t i = 0; i + 1 < data.size() && frame.len < 8; i += 2) {
        frame.data[frame.len++] =
            static_cast<std::uint8_t>(std::stoul(std::string(data.substr(i, 2)), nullptr, 16));
    }
    return frame;
}

inline std::string FormatFrame(const CanFrame& frame) {
    char text[40];
    int at =
        std::snprintf(text, sizeof text, frame.extended ? "%08X#" : "%03X#", static_cast<unsigned>(frame.id));
    if (frame.remote) {
        std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), frame.len > 0 ? "R%u" : "R",
                      static_cast<unsigned>(frame.len));
        return text;
    }
    for (unsigned i = 0; i < frame.len && i < 8; ++i) {
        at += std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), "%02X", frame.data[i]);
    }
    return text;
}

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
