// Events, waitable timers and the wait on several of them.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kinetra/platform/platform.h"

namespace kinetra::platform {
namespace {

// Lists up to this size are polled from the stack; the process thread's 23 handles fit.
constexpr std::size_t kInlineHandles = 32;
// How long WaitableTimer::Set with due zero may wait for the kernel to report the expiry.
constexpr int kImmediateExpiryWaitMs = 100;
// Sets a timerfd's expiration count and wakes its waiters: TFD_IOC_SET_TICKS, spelt out here
// because linux/timerfd.h clashes with sys/timerfd.h.
constexpr unsigned long kTimerSetTicks = _IOW('T', 0, std::uint64_t);
// timerfd reads a zero due time as "disarm", so "at once" is the shortest non-zero one.
constexpr long kShortestDueNs = 1;
constexpr long kNsPerSecond = 1000000000;

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Reads the 8-byte counter of an eventfd or timerfd; false when it was zero (EAGAIN).
bool ReadCounter(int fd) {
    std::uint64_t value = 0;
    for (;;) {
        if (read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool PollReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, timeoutMs);
        if (n >= 0) {
            return n > 0 && (p.revents & POLLIN) != 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

timespec ToTimespec(std::chrono::nanoseconds ns) {
    const auto count = ns.count();
    return timespec{static_cast<time_t>(count / kNsPerSecond), static_cast<long>(count % kNsPerSecond)};
}

void ArmTimer(int fd, const itimerspec& spec) {
    if (timerfd_settime(fd, 0, &spec, nullptr) < 0) {
        ThrowErrno("timerfd_settime");
    }
}

}  // namespace

// ---- Event ----

Event::Event(Mode mode, bool initiallySet) : mode_(mode), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) {
        ThrowErrno("eventfd");
    }
    if (initiallySet) {
        Set();
    }
}

Event::~Event() {
    close(fd_);
}

void Event::Set() {
    const std::uint64_t one = 1;
    // Fails only with EAGAIN when the counter is near 2^64, which is then set anyway.
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::Reset() {
    ReadCounter(fd_);
}

bool Event::IsSet() const {
    return PollReadable(fd_, 0);
}

bool Event::Wait(int timeoutMs) {
    Waitable* const self[] = {this};
    return WaitForAny(self, timeoutMs) == 0;
}

int Event::Fd() const {
    return fd_;
}

// A manual-reset event seen set by poll() counts as signalled even when a Reset follows at once:
// the wait was satisfied before that Reset.
bool Event::Consume() {
    return mode_ == Mode::ManualReset || ReadCounter(fd_);
}

// ---- WaitableTimer ----

WaitableTimer::WaitableTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (fd_ < 0) {
        ThrowErrno("timerfd_create");
    }
}

WaitableTimer::~WaitableTimer() {
    close(fd_);
}

void WaitableTimer::Set(std::chrono::microseconds due, std::chrono::microseconds period) {
    using std::chrono::microseconds;
    const timespec interval = ToTimespec(period > microseconds{0} ? period : microseconds{0});
    if (due > microseconds{0}) {
        // Setting a timerfd also zeroes its expiration count, so a pending signal is cleared.
        ArmTimer(fd_, itimerspec{interval, ToTimespec(due)});
        return;
    }
    // At once: the period (if any) runs from now, and the signal is given here and now, so a wait
    // right after Set finds it. timerfd cannot be armed with a zero due time (that disarms it).
    ArmTimer(fd_, itimerspec{interval, interval});
    const std::uint64_t oneExpiration = 1;
    if (ioctl(fd_, kTimerSetTicks, &oneExpiration) == 0) {
        return;
    }
    // A kernel without that request: the shortest due time, and a moment's wait until the timer
    // interrupt has reported it (bounded, should another waiter take the signal first).
    ArmTimer(fd_, itimerspec{interval, timespec{0, kShortestDueNs}});
    PollReadable(fd_, kImmediateExpiryWaitMs);
}

void WaitableTimer::Cancel() {
    const itimerspec disarm{};
    timerfd_settime(fd_, 0, &disarm, nullptr);
}

int WaitableTimer::Fd() const {
    return fd_;
}

bool WaitableTimer::Consume() {
    return ReadCounter(fd_);
}

// ---- WaitForAny ----

int WaitForAny(std::span<Waitable* const> handles, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    if (handles.empty()) {
        throw std::invalid_argument("WaitForAny: no handles");
    }
    std::array<pollfd, kInlineHandles> inlineFds{};
    std::vector<pollfd> heapFds;
    pollfd* fds = inlineFds.data();
    if (handles.size() > inlineFds.size()) {
        heapFds.resize(handles.size());
        fds = heapFds.data();
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        if (handles[i] == nullptr) {
            throw std::invalid_argument("WaitForAny: null handle");
        }
        fds[i] = pollfd{handles[i]->Fd(), POLLIN, 0};
    }

    const bool forever = timeoutMs < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        timespec left{};
        timespec* leftPtr = nullptr;
        if (!forever) {
            const std::chrono::nanoseconds ns = deadline - Clock::now();
            left = ns.count() > 0 ? ToTimespec(ns) : timespec{};
            leftPtr = &left;
        }
        const int ready = ppoll(fds, handles.size(), leftPtr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("poll");
        }
        if (ready > 0) {
            for (std::size_t i = 0; i < handles.size(); ++i) {
                const short revents = fds[i].revents;
                if ((revents & POLLNVAL) != 0) {
                    throw std::system_error(EBADF, std::generic_category(), "WaitForAny: handle not open");
                }
                // Another waiter may have taken an auto-reset signal since the poll: then try the
                // next index, and wait again if none is left.
                if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0 && handles[i]->Consume()) {
                    return static_cast<int>(i);
                }
            }
        }
        if (!forever && Clock::now() >= deadline) {
            return kWaitTimeout;
        }
    }
}

}  // namespace kinetra::platform
