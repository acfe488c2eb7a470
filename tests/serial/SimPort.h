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

#include "kinetra/dravex/dravex2.h"
#include "kinetra/portlist/PortList.h"

namespace kinetra::serialpath::test {

// Waits until pred holds, polling every millisecond for at most timeoutMs.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
class DravexSerialChannel {
  public:
    ~DravexSerialChannel() { Close(); }

    // 0 when the channel runs; else the first failing step's status (or DRX_ERR_FAILED when it
    // did not report running in time).
    int Open(int baudCode = 0) {
        if (drxInit() != DRX_OK) {
            return DRX_ERR_FAILED;
        }
        library = drxCILibLoad(u"RS232.dll", DRX_LIBRARY_TEXT_LINES);
        if (library == 0) {
            return DRX_ERR_FAILED;
        }
        int result = drxCILibInit(library);
        if (result == DRX_OK) {
            result = drxCIDeviceOpen(library, 0, &device);
        }
        if (result == DRX_OK) {
            result = drxCIChannelOpen(device, 0, &channel);
        }
        if (result == DRX_OK) {
            result = drxCIChannelSetParams(channel, 0, &baudCode);
        }
        if (result == DRX_OK) {
            result = drxCIChannelStartComm(channel, IgnoreChannelCallback);
        }
        if (result == DRX_OK &&
            !WaitUntil([this] { return CommStatus() == DRX_COMM_RUNNING; }, kStartBoundMs)) {
            result = DRX_ERR_FAILED;
        }
        return result;
    }

    int CommStatus() const {
        int status = -1;
        drxCIChannelGetCommStatus(channel, &status);
        return status;
    }

    void Close() {
        if (channel != 0) {
            drxCIChannelStopComm(channel);
            drxCIChannelClose(channel);
            channel = 0;
        }
        if (device != 0) {
            drxCIDeviceClose(device);
            device = 0;
        }
        if (library != 0) {
            drxCILibClose(library);
            drxCILibFree(library);
            library = 0;
        }
    }

    int library = 0;
    int device = 0;
    int channel = 0;
};

}  // namespace kinetra::serialpath::test
