#include "Channel.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "Terminal.h"

namespace kinetra::rs232 {

namespace be = kinetra::backend;

namespace {

// A send polls the first two, a receive all three.
enum PollSlot : std::size_t {
    kTerminalSlot = 0,
    kWakeSlot = 1,
    kEchoSlot = 2,
    kSendSlots = 2,
    kReceiveSlots = 3
};

// Milliseconds left until deadline, rounded up, 0 once it has passed.
int RemainingMs(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

Clock::time_point DeadlineAfter(int timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

// Holds a TimedLock taken with a deadline until the scope ends.
class TimedHold {
  public:
    TimedHold(TimedLock& lock, Clock::time_point deadline)
        : lock_(lock), held_(lock.TryLockUntil(deadline)) {}
    ~TimedHold() {
        if (held_) {
            lock_.Unlock();
        }
    }
    TimedHold(const TimedHold&) = delete;
    TimedHold& operator=(const TimedHold&) = delete;
    bool Held() const { return held_; }

  private:
    TimedLock& lock_;
    const bool held_;
};

}  // namespace

bool TimedLock::TryLockUntil(Clock::time_point deadline) {
    std::unique_lock guard(lock_);
    if (!released_.wait_until(guard, deadline, [this] { return !held_; })) {
        return false;
    }
    held_ = true;
    return true;
}

void TimedLock::Unlock() {
    {
        std::lock_guard guard(lock_);
        held_ = false;
    }
    released_.notify_one();
}

class Channel::CallScope {
  public:
    CallScope(Channel& channel, bool mustBeStarted)
        : channel_(channel), result_(channel.Enter(mustBeStarted)) {}
    ~CallScope() {
        if (result_ == be::BACKEND_OK) {
            channel_.Leave();
        }
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    int Result() const { return result_; }

  private:
    Channel& channel_;
    const int result_;
};

std::shared_ptr<Channel> Channel::Open(const std::string& path) {
    const int fd = OpenTerminal(path);
    if (fd < 0) {
        return nullptr;
    }
    try {
        return std::shared_ptr<Channel>(new Channel(path, fd));
    } catch (const std::exception&) {  // no descriptor left for the wake event, or no memory
        CloseTerminal(fd, 0);
        return nullptr;
    }
}

Channel::Channel(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), baudCode_(be::SERIAL_BAUD_115200) {}

Channel::~Channel() {
    if (fd_ >= 0) {
        CloseTerminal(fd_, 0);
    }
}

int Channel::Enter(bool mustBeStarted) {
    std::lock_guard guard(stateLock_);
    if (closing_) {
        return be::BACKEND_ERR_NO_CHANNEL;
    }
    if (mustBeStarted && !started_) {
        return be::BACKEND_ERR_NOT_STARTED;
    }
    ++calls_;
    return be::BACKEND_OK;
}

void Channel::Leave() {
    std::lock_guard guard(stateLock_);
    if (--calls_ == 0) {
        idle_.notify_all();
    }
}

int Channel::WokenResult() {
    std::lock_guard guard(stateLock_);
    return closing_ ? be::BACKEND_ERR_NO_CHANNEL : be::BACKEND_ERR_NOT_STARTED;
}

int Channel::Start() {
    CallScope scope(*this, false);
    if (scope.Result() != be::BACKEND_OK) {
        return scope.Result();
    }
    std::lock_guard guard(stateLock_);
    if (started_) {
        return be::BACKEND_OK;
    }
    // Input that came before the start belongs to nobody.
    if (tcflush(fd_, TCIFLUSH) != 0) {
        return be::BACKEND_ERR_CHANNEL_START;
    }
    resetFraming_.store(true);
    echoes_.Clear();
    overLongDropped_.store(false);
    wake_.Reset();
    started_ = true;
    return be::BACKEND_OK;
}

int Channel::Stop() {
    CallScope scope(*this, false);
    if (scope.Result() != be::BACKEND_OK) {
        return scope.Result();
    }
    std::lock_guard guard(stateLock_);
    started_ = false;
    wake_.Set();
    return be::BACKEND_OK;
}

void Channel::Close() {
    std::unique_lock lock(stateLock_);
    if (closing_) {
        return;
    }
    closing_ = true;
    started_ = false;
    wake_.Set();
    idle_.wait(lock, [this] { return calls_ == 0; });
    lock.unlock();
    CloseTerminal(fd_, BitsPerSecond(baudCode_.load()));
    fd_ = -1;
}

int Channel::SetBaudCode(int baudCode) {
    CallScope scope(*this, false);
    if (scope.Result() != be::BACKEND_OK) {
        return scope.Result();
    }
    const int result = SetTerminalSpeed(fd_, baudCode);
    if (result == be::BACKEND_OK) {
        baudCode_.store(baudCode);
    }
    return result;
}

int Channel::GetBaudCode(int* baudCode) {
    CallScope scope(*this, false);
    if (scope.Result() != be::BACKEND_OK) {
        return scope.Result();
    }
    return GetTerminalSpeed(fd_, baudCode);
}

int Channel::GetStatus(unsigned* status) {
    CallScope scope(*this, false);
    if (scope.Result() != be::BACKEND_OK) {
        return scope.Result();
    }
    const int queued = QueuedOutput(fd_);
    if (queued < 0) {
        return be::BACKEND_ERR_ADAPTER_LIBRARY;
    }
    unsigned bits = 0;
    if (queued > 0) {
        bits |= be::CHANNEL_STATUS_TRANSMIT_PENDING;
    }
    if (overLongDropped_.exchange(false)) {
        bits |= be::CHANNEL_STATUS_DATA_OVERRUN;
    }
    *status = bits;
    return be::BACKEND_OK;
}

int Channel::Send(const char* line, std::size_t length, int timeoutMs) {
    const Clock::time_point deadline = DeadlineAfter(timeoutMs);
    CallScope scope(*this, true);
    if (scope.Result() != be::BACKEND_OK) {
        return scope.Result();
    }
    if (length == 0) {
        return be::BACKEND_OK;
    }
    const TimedHold sending(sendLock_, deadline);
    if (!sending.Held()) {
        return be::BACKEND_ERR_SEND_TIMEOUT;
    }

    // Expected back before the write: an echo may arrive before write() returns. It comes once the
    // line and whatever is queued ahead of it have been on the wire.
    const int queued = QueuedOutput(fd_);
    const long long characters = static_cast<long long>(length) + (queued > 0 ? queued : 0);
    const long long lineTimeMs = characters * kRs232BitsPerCharacter * 1000 / BitsPerSecond(baudCode_.load());
    if (echoes_.Expect(std::string_view(line, length),
                       Clock::now() + std::chrono::milliseconds(lineTimeMs + kRs232EchoWindowMs))) {
        echoExpected_.Set();
    }

    std::size_t written = 0;
    while (written < length) {
        const ssize_t result = write(fd_, line + written, length - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result < 0 && errno != EAGAIN) {
            return be::BACKEND_ERR_SEND;
        }
        // The driver's output queue is full: wait for room, a stop or a close.
        const int waitMs = RemainingMs(deadline);
        if (waitMs == 0) {
            return be::BACKEND_ERR_SEND_TIMEOUT;
        }
        pollfd fds[kSendSlots] = {{fd_, POLLOUT, 0}, {wake_.Fd(), POLLIN, 0}};
        const int ready = poll(fds, kSendSlots, waitMs);
        if (ready < 0 && errno != EINTR) {
            return be::BACKEND_ERR_SEND;
        }
        if (ready > 0 && (fds[kWakeSlot].revents & POLLIN) != 0) {
            return WokenResult();
        }
        if (ready > 0 && (fds[kTerminalSlot].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return be::BACKEND_ERR_SEND;
        }
    }
    return be::BACKEND_OK;
}

int Channel::Receive(char* buffer, int timeoutMs) {
    const Clock::time_point deadline = DeadlineAfter(timeoutMs);
    CallScope scope(*this, true);
    if (scope.Result() != be::BACKEND_OK) {
        return scope.Result();
    }
    const TimedHold receiving(receiveLock_, deadline);
    if (!receiving.Held()) {
        return be::BACKEND_ERR_NO_MESSAGE;
    }
    if (resetFraming_.exchange(false)) {
        framer_.Reset();
        rawBegin_ = rawEnd_ = 0;
        rawDrained_ = false;
    }

    bool firstLook = true;
    for (;;) {
        if (echoes_.TakeReleased(buffer)) {
            return be::BACKEND_OK;
        }
        bool released = false;
        while (rawBegin_ < rawEnd_ && !released) {
            switch (framer_.Push(raw_[rawBegin_++])) {
                case LineFramer::Result::Line: {
                    const std::string_view line = framer_.Line();
                    if (echoes_.Admit(line)) {
                        std::memcpy(buffer, line.data(), line.size());
                        buffer[line.size()] = '\0';
                        return be::BACKEND_OK;
                    }
                    released = echoes_.TakeReleased(buffer);
                    break;
                }
                case LineFramer::Result::OverLong:
                    overLongDropped_.store(true);
                    break;
                case LineFramer::Result::Garbage:
                case LineFramer::Result::Pending:
                    break;
            }
        }
        if (released) {
            return be::BACKEND_OK;
        }
        if (rawDrained_) {
            // Every byte that had arrived when the last read began is framed now.
            rawDrained_ = false;
            echoes_.Drained(rawReadAt_);
            continue;
        }

        // A steady stream without line ends must not hold the caller past its time-out.
        const int callerMs = RemainingMs(deadline);
        if (callerMs == 0 && !firstLook) {
            return be::BACKEND_ERR_NO_MESSAGE;
        }
        firstLook = false;
        // Wake at the next echo's deadline too: its absence then tells that the line does not echo.
        const Clock::time_point polledAt = Clock::now();
        const std::optional<Clock::time_point> echoDue = echoes_.NextDeadline();
        const int waitMs = echoDue ? std::min(callerMs, RemainingMs(*echoDue)) : callerMs;
        pollfd fds[kReceiveSlots] = {
            {fd_, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}, {echoExpected_.Fd(), POLLIN, 0}};
        const int ready = poll(fds, kReceiveSlots, waitMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return be::BACKEND_ERR_RECEIVE;
        }
        if (ready == 0) {
            echoes_.Drained(polledAt);  // nothing had arrived when the wait began
            continue;
        }
        if ((fds[kWakeSlot].revents & POLLIN) != 0) {
            return be::BACKEND_ERR_NO_MESSAGE;  // stopped or closing: the caller looks at its own state
        }
        if ((fds[kEchoSlot].revents & POLLIN) != 0) {
            echoExpected_.Consume();
        }
        if (fds[kTerminalSlot].revents == 0) {
            continue;
        }
        const Clock::time_point readAt = Clock::now();
        const ssize_t got = read(fd_, raw_.data(), raw_.size());
        if (got > 0) {
            rawBegin_ = 0;
            rawEnd_ = static_cast<std::size_t>(got);
            // A short read took everything there was.
            rawDrained_ = rawEnd_ < raw_.size();
            rawReadAt_ = readAt;
            continue;
        }
        const int readError = got < 0 ? errno : 0;
        if (readError == EINTR) {
            continue;
        }
        // Only a hang-up or an error ends the channel: the peer closed the pseudo-terminal (its
        // master reports POLLHUP, reads fail with EIO) or the device went away.
        if ((fds[kTerminalSlot].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ||
            (readError != 0 && readError != EAGAIN)) {
            return be::BACKEND_ERR_RECEIVE;
        }
        // Nothing to read although poll reported input (a raw terminal's read answers 0 then):
        // another reader of the port took the bytes. Wait again.
    }
}

}  // namespace kinetra::rs232
