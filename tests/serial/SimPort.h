// Support for tests over simulated drives on a pseudo-terminal: a serial port list that names only
// the simulator's terminal, bounded waits, and a started Dravex2 channel through the serial
// back-end on it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "../support/DravexChannel.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/portlist/PortList.h"

namespace kinetra::serialpath::test {

using kinetra::test::WaitUntil;

// Makes the serial port list exactly `path` (device index 0) while it lives.
class PortListOverride {
  public:
    explicit PortListOverride(const std::string& path) {
        if (const char* old = getenv(portlist::kPortsEnvironmentVariable)) {
            old_ = old;
        }
        setenv(portlist::kPortsEnvironmentVariable, path.c_str(), 1);
    }
    ~PortListOverride() {
        if (old_) {
            setenv(portlist::kPortsEnvironmentVariable, old_->c_str(), 1);
        } else {
            unsetenv(portlist::kPortsEnvironmentVariable);
        }
    }
    PortListOverride(const PortListOverride&) = delete;
    PortListOverride& operator=(const PortListOverride&) = delete;

  private:
    std::optional<std::string> old_;
};

inline int IgnoreChannelCallback(int, int) {
    return 0;
}

// How long a channel may take to report running.
inline constexpr int kStartBoundMs = 3000;

// Dravex2 with the serial back-end on device 0 of the port list, channel 0 started at 115200
// bit/s. Every step is checked by Open(); Close() undoes what was opened, in order.
class DravexSerialChannel : public kinetra::test::DravexChannel {
  public:
    // 0 when the channel runs; else the first failing step's status (or DRX_ERR_FAILED when it
    // did not report running in time).
    int Open(int baudCode = 0) {
        return DravexChannel::Open(u"RS232.dll", DRX_LIBRARY_TEXT_LINES, &baudCode, IgnoreChannelCallback,
                                   kStartBoundMs);
    }
};

}  // namespace kinetra::serialpath::test
