// The set-up the serial benchmarks share: one simulated k204 drive on a pseudo-terminal whose line
// time is emulated at 115200 bit/s, named as the only serial port and reached through the link's
// serial transport as well as through Dravex2; the line-time limit and the median of the passes.
//
// Threads: construct, use and destroy on the benchmark's thread (the line runs its own).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kinetra/link/SerialTransport.h"
#include "kinetra/portlist/PortList.h"
#include "kinetra/sim/Sim.h"

namespace kinetra::bench {

inline constexpr std::uint8_t kNodeId = 1;
inline constexpr unsigned kBitRate = 115200;
inline constexpr int kBaudCode115200 = 0;
inline constexpr int kConnectTimeoutMs = 1000;
// Goals for the median pass: on an idle machine, and with every core busy.
inline constexpr double kIdleGoal = 0.9;
inline constexpr double kBusyGoal = 0.8;

// Seconds that `characters` take on the line at 10 bits per character.
inline double LineSeconds(std::size_t characters) {
    return static_cast<double>(characters) * sim::kBitsPerCharacter / static_cast<double>(kBitRate);
}

// The median of the values (sorted in place); 0 for none.
inline double Median(std::vector<double>& values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What a pass took beyond the line time, per register, in microseconds: the wake-ups and work on
// the way that the line time does not cover.
inline double MicrosecondsBeyondLineTime(double seconds, double lineSeconds, std::size_t registers) {
    return registers == 0 ? 0 : (seconds - lineSeconds) * 1e6 / static_cast<double>(registers);
}

// The simulated line with its drive, as the only serial port of the process, and the link's
// serial transport installed.
class SerialBenchLine {
  public:
    SerialBenchLine() : line_(sim::SerialLineOptions{.emulateLineTime = true}) {
        sim::DriveConfig config;
        config.family = DriveFamily::kK204;
        config.nodeId = kNodeId;
        drive_ = line_.AddDrive(config);
        setenv(portlist::kPortsEnvironmentVariable, line_.SlavePath().c_str(), 1);
        installed_ = InstallSerialTransport();
        if (!installed_) {
            std::printf("the link's serial transport did not install\n");
        }
        double load[1] = {0};
        if (getloadavg(load, 1) == 1) {
            std::printf(
                "Load average of the machine at the start: %.2f (other work slows the threads on the way)\n",
                load[0]);
        }
    }
    SerialBenchLine(const SerialBenchLine&) = delete;
    SerialBenchLine& operator=(const SerialBenchLine&) = delete;

    // False when the link's serial transport did not install.
    bool Ready() const { return installed_; }
    const std::string& Port() const { return line_.SlavePath(); }
    const sim::SimDrive& Drive() const { return *drive_; }

  private:
    sim::SerialLine line_;
    std::shared_ptr<sim::SimDrive> drive_;
    bool installed_ = false;
};

}  // namespace kinetra::bench
