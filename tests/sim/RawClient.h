// A tiny raw serial client for the pseudo-terminal tests: opens a terminal raw at a given speed,
// writes bytes and reads lines or bytes with a bounded wait.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kinetra::sim::testing {

class RawClient {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RawClient(const std::string& path, speed_t speed = B115200) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) {
            SetSpeed(speed);
            tcflush(fd_, TCIOFLUSH);
        }
    }
    ~RawClient() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    void SetSpeed(speed_t speed) {
        termios settings{};
        tcgetattr(fd_, &settings);
        cfmakeraw(&settings);
        settings.c_cflag |= CLOCAL | CREAD;
        cfsetspeed(&settings, speed);
        tcsetattr(fd_, TCSANOW, &settings);
    }

    bool Send(std::string_view bytes) {
        std::size_t done = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (done < bytes.size() && Clock::now() < deadline) {
            const ssize_t written = write(fd_, bytes.data() + done, bytes.size() - done);
            if (written > 0) {
                done += static_cast<std::size_t>(written);
            } else {
                pollfd pfd{fd_, POLLOUT, 0};
                poll(&pfd, 1, 10);
            }
        }
        return done == bytes.size();
    }

    // The next line (without its CR or LF; empty lines skipped), or nullopt when none is complete
    // within the time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            const std::size_t end = buffer_.find_first_of("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty()) {
                    return line;
                }
                continue;
            }
            if (!Fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // Whatever bytes arrive within the time-out (buffered ones first).
    std::string ReadAvailable(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Fill(deadline)) {
        }
        std::string out;
        out.swap(buffer_);
        return out;
    }

    // The bytes of the first arrival: those buffered, else the first that arrive within the
    // time-out; empty when none came.
    std::string ReadArrived(std::chrono::milliseconds timeout) {
        if (buffer_.empty()) {
            Fill(Clock::now() + timeout);
        }
        std::string out;
        out.swap(buffer_);
        return out;
    }

    // Waits for the line to end (end-of-file or an error on read); true when it did.
    bool WaitForHangUp(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd pfd{fd_, POLLIN, 0};
            poll(&pfd, 1, 20);
            if ((pfd.revents & (POLLHUP | POLLERR)) != 0) {
                return true;
            }
            char c;
            const ssize_t got = read(fd_, &c, 1);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                return true;
            }
        }
        return false;
    }

  private:
    // Reads what is there, waiting until the deadline for something; false when nothing came.
    bool Fill(Clock::time_point deadline) {
        while (true) {
            char chunk[512];
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(got));
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd pfd{fd_, POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace kinetra::sim::testing
