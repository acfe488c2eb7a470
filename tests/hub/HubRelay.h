// A TCP relay between participants and the virtual CAN bus, as the cable of one adapter: the
// participants that find the hub at the relay's address reach it through the relay, the others
// stay on the hub directly. Cut ends every connection through the relay (what was on its way in
// the relay is dropped with it) and, until Restore, closes every new one as soon as it is
// accepted, so a participant behind it finds no hub; Restore lets them through again.
//
// Threads: the relay moves the bytes on a thread of its own; Cut and Restore return once that
// thread has acted, so nothing passes the relay after Cut has returned.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kinetra::hub::testing {

class HubRelay {
  public:
    // `hubPort`: the hub's port on 127.0.0.1.
    explicit HubRelay(std::uint16_t hubPort) : hubPort_(hubPort) {}
    ~HubRelay() { Stop(); }
    HubRelay(const HubRelay&) = delete;
    HubRelay& operator=(const HubRelay&) = delete;

    // Listens on a free port of 127.0.0.1 and starts relaying; false when it cannot.
    bool Start() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            return false;
        }
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Ends every connection through the relay and refuses new ones; returns once done.
    void Cut() { Command(true); }
    // Lets new connections through to the hub again; returns once done.
    void Restore() { Command(false); }

  private:
    struct Pair {
        int outside;  // the participant's connection
        int hub;      // the relay's connection to the hub
    };

    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void Command(bool cut) {
        std::unique_lock lock(mutex_);
        cut_ = cut;
        const std::uint64_t asked = ++asked_;
        const char byte = 0;
        (void)!write(wake_[1], &byte, 1);
        done_.wait(lock, [&] { return acted_ >= asked || !thread_.joinable(); });
    }

    void Stop() {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            const char byte = 0;
            (void)!write(wake_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        listener_ = wake_[0] = wake_[1] = -1;
    }

    void ClosePairs() {
        for (const Pair& pair : pairs_) {
            close(pair.outside);
            close(pair.hub);
        }
        pairs_.clear();
    }

    // A new participant: joined to a connection of its own to the hub, or closed at once while cut.
    void Accept(bool cut) {
        const int outside = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (outside < 0) {
            return;
        }
        const int hub = cut ? -1 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(hubPort_);
        if (hub < 0 || connect(hub, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(outside);
            if (hub >= 0) {
                close(hub);
            }
            return;
        }
        const int on = 1;
        setsockopt(outside, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(hub, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        pairs_.push_back({outside, hub});
    }

    // Moves what arrived on `from` to `to`; false when either side ended.
    static bool Pass(int from, int to) {
        char buffer[65536];
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t now = send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
            if (now <= 0) {
                return false;
            }
            sent += now;
        }
        return true;
    }

    void Run() {
        for (;;) {
            bool cut = false;
            {
                std::lock_guard lock(mutex_);
                if (stop_) {
                    break;
                }
                cut = cut_;
                if (cut) {
                    ClosePairs();
                }
                acted_ = asked_;
            }
            done_.notify_all();
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const Pair& pair : pairs_) {
                fds.push_back({pair.outside, POLLIN, 0});
                fds.push_back({pair.hub, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                char bytes[64];
                while (read(wake_[0], bytes, sizeof bytes) > 0) {
                }
                continue;  // a command first: a cut drops what is on its way
            }
            const std::size_t polled = pairs_.size();
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < polled; ++i) {
                const Pair& pair = pairs_[i];
                bool open = true;
                if (fds[2 + 2 * i].revents != 0) {
                    open = Pass(pair.outside, pair.hub);
                }
                if (open && fds[3 + 2 * i].revents != 0) {
                    open = Pass(pair.hub, pair.outside);
                }
                if (open) {
                    kept.push_back(pair);
                } else {
                    close(pair.outside);
                    close(pair.hub);
                }
            }
            pairs_ = std::move(kept);
            if ((fds[1].revents & POLLIN) != 0) {
                Accept(cut);
            }
        }
        ClosePairs();
        std::lock_guard lock(mutex_);
        acted_ = asked_;
        done_.notify_all();
    }

    const std::uint16_t hubPort_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::vector<Pair> pairs_;  // the relay thread's

    std::mutex mutex_;
    std::condition_variable done_;
    bool cut_ = false;
    bool stop_ = false;
    std::uint64_t asked_ = 0;
    std::uint64_t acted_ = 0;
};

}  // namespace kinetra::hub::testing
