// Support for tests in which another reader shares the serial port with the channel: a reader that
// takes what arrives as fast as it can, and what the test process's threads do (Threads.h), so
// that a test can act while a library's thread waits for input.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "../support/Threads.h"

namespace kinetra::serialpath::test {

using kinetra::test::ThreadNamed;
using kinetra::test::ThreadSleeps;

// Another reader of the port, as another process that opened it would be. Made before the channel
// opens the port: the exclusive lock keeps out only later openers.
class OtherReader {
  public:
    explicit OtherReader(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {}
    ~OtherReader() {
        Stop();
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OtherReader(const OtherReader&) = delete;
    OtherReader& operator=(const OtherReader&) = delete;

    bool Opened() const { return fd_ >= 0; }

    // Reads without pause, so that it takes most of what arrives between the channel's poll and
    // its read.
    void Start() {
        running_ = true;
        thread_ = std::thread([this] {
            char buffer[256];
            while (running_.load()) {
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                taken_ += n > 0 ? static_cast<int>(n) : 0;
            }
        });
    }
    void Stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Bytes taken so far.
    int Taken() const { return taken_.load(); }

  private:
    const int fd_;
    std::atomic<bool> running_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

}  // namespace kinetra::serialpath::test
