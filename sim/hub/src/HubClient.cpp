#include "kinetra/hub/HubClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kinetra/hub/HubProtocol.h"

namespace kinetra::hub {

namespace {

using Clock = std::chrono::steady_clock;

// How long a send may wait for room in the connection before the client gives the connection up.
constexpr auto kSendDeadline = std::chrono::seconds(5);
constexpr auto kAnswerDeadline = std::chrono::seconds(2);

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// Waits for the events of pfd until the deadline, going on after a signal (a profiler's or a
// fuzzer's timer interrupts waits): poll's result, 0 when the deadline passed.
int PollUntil(pollfd& pfd, Clock::time_point deadline) {
    for (;;) {
        const int ready = poll(&pfd, 1, MillisecondsLeft(deadline));
        if (ready >= 0 || errno != EINTR) {
            return ready;
        }
    }
}

// Connects to host:port before the deadline; the socket or a negative errno value.
int ConnectTo(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return -EHOSTUNREACH;
    }
    int result = -ECONNREFUSED;
    for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        const int fd = socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            result = -errno;
            continue;
        }
        if (connect(fd, candidate->ai_addr, candidate->ai_addrlen) != 0 && errno != EINPROGRESS) {
            result = -errno;
            close(fd);
            continue;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = PollUntil(pfd, deadline);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready <= 0) {
            error = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            result = -error;
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        freeaddrinfo(found);
        return fd;
    }
    freeaddrinfo(found);
    return result;
}

// Writes all of text before the deadline; false when the connection failed or stayed full.
bool WriteAll(int fd, std::string_view text, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            if (PollUntil(pfd, deadline) <= 0 || (pfd.revents & (POLLERR | POLLHUP)) != 0) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

std::string DefaultHubAddress() {
    const char* value = std::getenv("KINETRA_CAN_HUB");
    if (value != nullptr && *value != '\0') {
        return value;
    }
    return "127.0.0.1:" + std::to_string(kDefaultHubPort);
}

struct HubClient::Impl {
    std::mutex lifecycle;  // serialises Open and Close

    mutable std::mutex mutex;  // guards everything below but fd's writes
    std::condition_variable changed;
    bool open = false;
    bool connected = false;
    std::uint64_t session = 0;
    std::deque<HubMessage> queue;
    bool lostPending = false;
    std::deque<bool> answers;  // `< ok >` (true) and `< error >` (false) not yet taken
    // One entry per command written and not yet answered, in order: whether its answer is dropped
    // (nobody waits for it) rather than kept in answers. Appended under writeMutex as it is written.
    std::deque<bool> unanswered;

    std::mutex writeMutex;  // one command at a time on the connection; guards fd
    int fd = -1;
    std::mutex commandMutex;  // one command that waits for its answer at a time

    CommandSplitter splitter;  // the reader's (the handshake's before the reader starts)
    std::thread reader;
    HubListener listener;  // set while closed; the reader thread calls it

    void Push(const HubMessage& message);
    void HandleLine(std::string_view text);
    // Handles the lines that came with the handshake (listener mode), then reads until the
    // connection ends.
    void ReadLoop(int socket, const std::deque<std::string>& early);
    // Writes a command; waits for its answer unless `wait` is false. True when it was accepted
    // (without waiting: when it was written).
    bool Command(const std::string& text, bool wait = true);
    // Ends the session (the caller holds lifecycle); nothing when none is open.
    void CloseSession();
};

void HubClient::Impl::CloseSession() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open) {
            return;
        }
        open = false;
        ++session;
        changed.notify_all();
    }
    // Not under writeMutex: a send waiting for room must fail now, not hold Close up. The
    // descriptor stays valid until it is closed below.
    shutdown(fd, SHUT_RDWR);
    if (reader.joinable()) {
        reader.join();
    }
    {
        std::lock_guard<std::mutex> write(writeMutex);
        close(fd);
        fd = -1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    queue.clear();
    answers.clear();
    unanswered.clear();
    lostPending = false;
    connected = false;
}

void HubClient::Impl::Push(const HubMessage& message) {
    if (lostPending && queue.size() < kClientQueueCapacity) {
        HubMessage lost;
        lost.kind = HubMessage::Kind::kEvent;
        lost.event = BusEvent::kLost;
        queue.push_back(lost);
        lostPending = false;
    }
    if (queue.size() >= kClientQueueCapacity) {
        lostPending = true;
        return;
    }
    queue.push_back(message);
    changed.notify_all();
}

void HubClient::Impl::HandleLine(std::string_view text) {
    const std::vector<std::string_view> words = SplitWords(text);
    if (words.empty()) {
        return;
    }
    HubMessage message;
    if (words[0] == "frame" || words[0] == "rtr") {
        const auto frame = ParseFrameLine(words);
        if (!frame) {
            return;
        }
        message.frame = *frame;
    } else if (words[0] == "xevent" && words.size() == 2) {
        const auto event = ParseBusEventName(words[1]);
        if (!event) {
            return;
        }
        message.kind = HubMessage::Kind::kEvent;
        message.event = *event;
    } else if (words[0] == "ok" || words[0] == "error") {
        std::lock_guard<std::mutex> lock(mutex);
        const bool dropped = !unanswered.empty() && unanswered.front();
        if (!unanswered.empty()) {
            unanswered.pop_front();
        }
        if (dropped) {
            return;
        }
        answers.push_back(words[0] == "ok");
        changed.notify_all();
        return;
    } else {
        return;
    }
    if (listener.message) {
        listener.message(message);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    Push(message);
}

void HubClient::Impl::ReadLoop(int socket, const std::deque<std::string>& early) {
    for (const std::string& line : early) {
        HandleLine(std::string_view(line).substr(1, line.size() - 2));
    }
    char buffer[16 * 1024];
    while (true) {
        const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{socket, POLLIN, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        if (got <= 0) {
            break;
        }
        splitter.Feed(buffer, static_cast<std::size_t>(got), [this](std::string_view text, bool bad) {
            if (!bad) {
                HandleLine(text);
            }
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        connected = false;
        changed.notify_all();
    }
    if (listener.ended) {
        listener.ended();
    }
}

bool HubClient::Impl::Command(const std::string& text, bool wait) {
    std::unique_lock<std::mutex> command(commandMutex, std::defer_lock);
    if (wait) {
        command.lock();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!open || !connected) {
            return false;
        }
        if (wait) {
            answers.clear();
        }
    }
    {
        std::lock_guard<std::mutex> write(writeMutex);
        if (fd < 0) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            unanswered.push_back(!wait);
        }
        if (!WriteAll(fd, text, Clock::now() + kSendDeadline)) {
            // A command cut short would garble the stream: the connection is given up.
            shutdown(fd, SHUT_RDWR);
            return false;
        }
    }
    if (!wait) {
        return true;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kAnswerDeadline,
                          [this] { return !answers.empty() || !connected || !open; }) ||
        answers.empty()) {
        return false;
    }
    const bool accepted = answers.front();
    answers.pop_front();
    return accepted;
}

HubClient::HubClient() : impl_(std::make_unique<Impl>()) {}

HubClient::~HubClient() {
    Close();
}

int HubClient::Open(const std::string& bus, unsigned bitRateKbit, const std::string& address, int timeoutMs) {
    std::lock_guard<std::mutex> lifecycle(impl_->lifecycle);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->open && impl_->connected) {
            return -EISCONN;
        }
    }
    impl_->CloseSession();  // one the hub ended
    std::string host;
    std::uint16_t port = 0;
    const std::uint64_t bitRate = static_cast<std::uint64_t>(bitRateKbit) * 1000;
    if (!ParseHubAddress(address, &host, &port) || bus.empty() || bus.size() > kMaxBusName ||
        bus.find_first_of(" \t\r\n<>") != std::string::npos || bitRate < kMinBitRateBps ||
        bitRate > kMaxBitRateBps) {
        return -EINVAL;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const int fd = ConnectTo(host, port, deadline);
    if (fd < 0) {
        return fd;
    }

    // The handshake: each step's answer before the next; what follows the last answer is kept
    // for the reader.
    std::deque<std::string> lines;
    impl_->splitter.Reset();
    auto nextLine = [&](std::string* line) -> int {
        while (lines.empty()) {
            pollfd pfd{fd, POLLIN, 0};
            if (PollUntil(pfd, deadline) <= 0) {
                return -ETIMEDOUT;
            }
            char buffer[4096];
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                return -ECONNRESET;
            }
            impl_->splitter.Feed(
                buffer, static_cast<std::size_t>(got), [&lines](std::string_view text, bool bad) {
                    lines.emplace_back(bad ? std::string("?") : "< " + std::string(text) + " >");
                });
        }
        *line = lines.front();
        lines.pop_front();
        return 0;
    };
    auto expect = [&](std::string_view wanted) -> int {
        std::string line;
        if (const int error = nextLine(&line); error != 0) {
            return error;
        }
        return SplitWords(line) == SplitWords(wanted) ? 0 : -EPROTO;
    };
    int result = expect(kGreeting);
    for (const std::string& command : {"< open " + bus + " >", "< xbitrate " + std::to_string(bitRate) + " >",
                                       std::string("< rawmode >")}) {
        if (result != 0) {
            break;
        }
        result = WriteAll(fd, command, deadline) ? expect(kOk) : -ECONNRESET;
    }
    if (result != 0) {
        close(fd);
        return result;
    }

    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->open = true;
        impl_->connected = true;
        ++impl_->session;
        impl_->queue.clear();
        impl_->lostPending = false;
        impl_->answers.clear();
        impl_->unanswered.clear();
    }
    {
        std::lock_guard<std::mutex> write(impl_->writeMutex);
        impl_->fd = fd;
    }
    // What followed the handshake: queued now, or handed to a listener on the reader thread (a
    // listener may send, and a command it caused would wait for the reader).
    std::deque<std::string> early;
    for (std::string& line : lines) {
        if (line.size() <= 4) {
            continue;
        }
        if (impl_->listener.message) {
            early.push_back(std::move(line));
        } else {
            impl_->HandleLine(std::string_view(line).substr(1, line.size() - 2));
        }
    }
    impl_->reader = std::thread([this, fd, early = std::move(early)] {
        pthread_setname_np(pthread_self(), "hubclient");
        impl_->ReadLoop(fd, early);
    });
    return 0;
}

bool HubClient::RequestBitRate(unsigned bitRateKbit) {
    const std::uint64_t bitRateBps = static_cast<std::uint64_t>(bitRateKbit) * 1000;
    if (bitRateBps < kMinBitRateBps || bitRateBps > kMaxBitRateBps) {
        return false;
    }
    return impl_->Command("< xbitrate " + std::to_string(bitRateBps) + " >", false);
}

void HubClient::SetListener(HubListener listener) {
    std::lock_guard<std::mutex> lifecycle(impl_->lifecycle);
    impl_->listener = std::move(listener);
}

bool HubClient::SetBitRate(unsigned bitRateKbit) {
    if (bitRateKbit > kMaxBitRateBps / 1000) {
        return false;
    }
    return SetBitRateBps(bitRateKbit * 1000);
}

bool HubClient::SetBitRateBps(std::uint32_t bitRateBps) {
    if (bitRateBps < kMinBitRateBps || bitRateBps > kMaxBitRateBps) {
        return false;
    }
    return impl_->Command("< xbitrate " + std::to_string(bitRateBps) + " >");
}

bool HubClient::Send(const CanFrame& frame) {
    if (!IsValidFrame(frame)) {
        return false;
    }
    const std::string command = FormatSendCommand(frame);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->open || !impl_->connected) {
            return false;
        }
    }
    std::lock_guard<std::mutex> write(impl_->writeMutex);
    if (impl_->fd < 0) {
        return false;
    }
    if (!WriteAll(impl_->fd, command, Clock::now() + kSendDeadline)) {
        // A command cut short would garble the stream: the connection is given up.
        shutdown(impl_->fd, SHUT_RDWR);
        return false;
    }
    return true;
}

ReceiveResult HubClient::Receive(HubMessage& out, int timeoutMs) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    const std::uint64_t session = impl_->session;
    auto ready = [this, session] {
        return !impl_->queue.empty() || !impl_->open || !impl_->connected || impl_->session != session;
    };
    if (timeoutMs < 0) {
        impl_->changed.wait(lock, ready);
    } else if (timeoutMs > 0) {
        impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (!impl_->open || impl_->session != session) {
        return ReceiveResult::kClosed;
    }
    if (impl_->queue.empty()) {
        return impl_->connected ? ReceiveResult::kTimeout : ReceiveResult::kClosed;
    }
    out = impl_->queue.front();
    impl_->queue.pop_front();
    if (impl_->lostPending) {
        // Room again: the loss is reported where it happened, after everything kept before it.
        impl_->queue.push_back(HubMessage{HubMessage::Kind::kEvent, CanFrame{}, BusEvent::kLost});
        impl_->lostPending = false;
    }
    return ReceiveResult::kMessage;
}

std::size_t HubClient::Pending() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->queue.size();
}

void HubClient::Close() {
    std::lock_guard<std::mutex> lifecycle(impl_->lifecycle);
    impl_->CloseSession();
}

bool HubClient::IsOpen() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->open && impl_->connected;
}

}  // namespace kinetra::hub
