// A plain socketcand client of the tests' own: a TCP connection that writes command text as given
// and reads the hub's `< ... >` messages whole, however the network splits them. It never sends
// an extension command unless a test writes one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kinetra::hub::testing {

class PlainClient {
  public:
    using Clock = std::chrono::steady_clock;

    PlainClient() = default;
    explicit PlainClient(std::uint16_t port) { Connect(port); }
    ~PlainClient() { Disconnect(); }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    bool Connect(std::uint16_t port) {
        Disconnect();
        closed_ = false;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receiveBuffer_ > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            Disconnect();
            return false;
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }

    void Disconnect() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
        buffer_.clear();
    }

    // A small receive buffer for the connections made from now on, so that a client that does
    // not read fills up soon.
    void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }

    bool IsConnected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    bool Write(std::string_view text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t written = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (written <= 0) {
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(written);
        }
        return true;
    }

    // The next whole `< ... >` message (bytes between messages skipped), or nullopt when none is
    // complete within the time-out or the connection ended.
    std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            const std::size_t start = buffer_.find('<');
            const std::size_t end = start == std::string::npos ? std::string::npos : buffer_.find('>', start);
            if (end != std::string::npos) {
                std::string message = buffer_.substr(start, end - start + 1);
                buffer_.erase(0, end + 1);
                return message;
            }
            if (!Fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    // The bytes of exactly one read (what the hub wrote together, as far as the network kept it),
    // buffered bytes first.
    std::optional<std::string> ReadOnce(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        if (buffer_.empty() && !Fill(Clock::now() + timeout)) {
            return std::nullopt;
        }
        std::string out;
        out.swap(buffer_);
        return out;
    }

    // True when nothing arrives within the time-out (used only where the hub already answered a
    // later command, so "nothing" is certain rather than a race).
    bool NothingBuffered() const { return buffer_.find('<') == std::string::npos; }

    // Connects, checks the greeting, opens the bus and (unless rawMode is false) switches to raw mode.
    bool Join(std::uint16_t port, const std::string& bus, bool rawMode = true) {
        if (!Connect(port) || Next() != "< hi >" || !Write("< open " + bus + " >") || Next() != "< ok >") {
            return false;
        }
        return !rawMode || (Write("< rawmode >") && Next() == "< ok >");
    }

    // Waits for the connection to be closed by the hub.
    bool WaitForHangUp(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (!Fill(deadline) && closed_) {
                return true;
            }
        }
        return closed_;
    }

  private:
    bool Fill(Clock::time_point deadline) {
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) {
                return false;
            }
            char chunk[16384];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(got));
                return true;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            closed_ = true;
            return false;
        }
    }

    int fd_ = -1;
    int receiveBuffer_ = 0;
    bool closed_ = false;
    std::string buffer_;
};

}  // namespace kinetra::hub::testing
