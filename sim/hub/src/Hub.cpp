/*
 * Runs the virtual CAN bus server on one thread. Start binds a loopback listener, creates an
 * eventfd and a timerfd, and runs Loop::Run, which polls them and every client socket. Bytes from
 * a client pass through its CommandSplitter into Handle, which answers socketcand and extension
 * commands. Frames go through Transmit: they are either delivered at once, or, with bus-time
 * emulation, queued per bus until their end of frame and delivered by DeliverDue. Output is
 * buffered per client and written by Flush. Other threads reach the loop only through RunOnLoop,
 * and read participant counts under countsMutex_.
 */
#include "kinetra/hub/Hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <optional>
#include <vector>

#include "kinetra/hub/HubProtocol.h"
#include "kinetra/sim/WakeLead.h"

namespace kinetra::hub {

namespace {

using Clock = std::chrono::steady_clock;

// The hub thread's timer slack with bus-time emulation, in ns.
constexpr unsigned long kBusTimeTimerSlackNs = 1000;

// A plain client's frames wait this long after the `< ok >` of its `< rawmode >`, so that the
// answer arrives alone even when the client is slow to read it (python-can compares it whole).
constexpr auto kPlainSettle = std::chrono::milliseconds(50);
// Bytes taken per read; also the minimum written prefix before Flush compacts an output buffer.
constexpr std::size_t kReadChunk = 64 * 1024;
// Applied to every accepted socket.
constexpr int kSocketSendBuffer = 256 * 1024;
// Frames a flood produces per turn of the loop when the bus has no bit time.
constexpr unsigned kFloodBatch = 64;
// The sender id of frames that come from no participant (floods).
constexpr std::uint64_t kNoSender = 0;

// kNoBus until `< open >`, kBcm after open or bcmmode, kRaw after rawmode; only kRaw clients
// receive frames and events.
enum class ClientState : std::uint8_t { kNoBus, kBcm, kRaw };

// One accepted connection, owned by Loop::clients. Setting dead only marks it; RemoveDead erases
// it at the end of a loop turn, so references taken during the turn stay valid.
struct Client {
    // Unique per connection and never kNoSender; Deliver uses it to keep a sender from hearing its
    // own frame.
    std::uint64_t id = 0;
    int fd = -1;
    ClientState state = ClientState::kNoBus;
    std::string bus;
    std::uint32_t bitRate = kDefaultBitRateBps;
    // Set by xbitrate; selects `< rtr >` and `< xevent >` lines and lost reports for this client.
    bool extension = false;
    CommandSplitter splitter;
    std::string out;  // out[sent..] waits to be written
    std::size_t sent = 0;
    // Set for a plain client entering raw mode: Flush writes only up to this offset until
    // holdUntil.
    std::optional<std::size_t> holdMark;  // bytes from here on wait until holdUntil
    Clock::time_point holdUntil{};
    // Set when AppendFrame dropped a frame for an extension client; Flush turns it into one lost
    // event.
    bool lostToReport = false;
    // Set after a failed open: no further reads or commands, and the client becomes dead once its
    // output is written.
    bool closeAfterFlush = false;
    bool dead = false;
    bool joined = false;         // has entered raw mode on its bus
    Clock::time_point openBy{};  // dropped when it has not joined by then

    // Bytes appended but not yet written.
    std::size_t Waiting() const { return out.size() - sent; }
};

// A frame on a bus under bus-time emulation; due is its end of frame, and sender is excluded on
// delivery.
struct PendingFrame {
    CanFrame frame;
    std::uint32_t bitRate = 0;
    std::uint64_t sender = kNoSender;
    Clock::time_point due{};
};

// remaining copies of frame are still to be produced by ProduceFloods, at bitRate and from
// kNoSender.
struct Flood {
    CanFrame frame;
    std::uint32_t bitRate = kDefaultBitRateBps;
    std::uint64_t remaining = 0;
};

// Per bus name in Loop::buses, created on open or on the first injection naming it. Of the states,
// only kBusOff stops delivery. freeAt is when the next frame may begin.
struct Bus {
    BusEvent state = BusEvent::kBusOn;
    unsigned lossPending = 0;
    std::deque<PendingFrame> queue;  // bus-time emulation: frames waiting for their end of frame
    Clock::time_point freeAt{};
    Flood flood;
};

// 1..16 printable ASCII characters without spaces or angle brackets: "can0" passes, a 17-character
// name fails.
bool IsBusName(std::string_view name) {
    if (name.empty() || name.size() > kMaxBusName) {
        return false;
    }
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c > ' ' && c < 0x7F && c != '<' && c != '>'; });
}

// Realtime clock in microseconds; sampled once as the loop's startUs anchor.
std::uint64_t WallClockUs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

// All of its state belongs to the hub thread; only stop, and tasks with accepting under
// tasksMutex, are touched from other threads.
struct Hub::Loop {
    struct Task {
        std::function<bool(Loop&)> work;
        std::promise<bool> done;
    };

    // Stop closes the listener and timer descriptors after the thread has joined; the wake
    // descriptor belongs to Hub.
    Loop(Hub& owner, const HubOptions& opts, int listen, int wake, int timer)
        : hub(owner),
          options(opts),
          listenFd(listen),
          wakeFd(wake),
          timerFd(timer),
          start(Clock::now()),
          startUs(WallClockUs()) {}

    Hub& hub;
    HubOptions options;
    int listenFd;
    int wakeFd;
    int timerFd;  // the next deadline, absolute, so that time spent between loop turns is not added
    // With bus-time emulation the timer is set this much before a frame's end of frame and the
    // rest is polled without sleeping: a timed wake-up comes late by the machine's wake-up time,
    // which would otherwise add to every frame.
    sim::WakeLead wakeLead;
    // start and startUs are sampled together, so UsAt maps steady time onto wall-clock
    // microseconds.
    Clock::time_point start;
    std::uint64_t startUs;
    std::atomic<bool> stop{false};
    // Run measures the timer's lateness against it; ArmTimer reprograms the timer only when the
    // wake time changes.
    Clock::time_point timerSetFor{};  // zero: disarmed

    std::mutex tasksMutex;
    // Cleared when Run ends, so RunOnLoop refuses a task instead of waiting on a promise nobody
    // sets.
    bool accepting = true;  // guarded by tasksMutex
    std::deque<std::unique_ptr<Task>> tasks;

    std::vector<std::unique_ptr<Client>> clients;
    std::map<std::string, Bus> buses;
    // Starts above kNoSender so no client shares the flood sender id.
    std::uint64_t nextId = kNoSender + 1;

    // Example: startUs 1,000,000,000 and when = start + 2.5 ms gives 1,000,002,500.
    std::uint64_t UsAt(Clock::time_point when) const {
        return startUs + static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(when - start).count());
    }

    void Run();
    // Sets the timer for the next deadline, or for none; returns the poll's time-out (zero while
    // the deadline is nearer than the wake-up lead: then the loop polls without sleeping), or null.
    const timespec* ArmTimer(Clock::time_point now);
    void RunTasks();
    void Accept();
    void Read(Client& client);
    void Flush(Client& client, Clock::time_point now);
    void Handle(Client& client, std::string_view text, bool bad);
    void HandleInject(Client& client, const std::vector<std::string_view>& words);
    void Answer(Client& client, std::string_view line);
    void AppendControl(Client& client, std::string_view line);
    void AppendFrame(Client& client, const std::string& line);
    void Transmit(const std::string& busName, const CanFrame& frame, std::uint32_t bitRate,
                  std::uint64_t sender);
    void Deliver(Bus& bus, const std::string& busName, const CanFrame& frame, std::uint32_t bitRate,
                 std::uint64_t sender, std::uint64_t timestampUs);
    void DeliverDue(Clock::time_point now);
    void ProduceFloods();
    void BroadcastEvent(const std::string& busName, BusEvent event);
    void SetRaw(Client& client, bool raw);
    void DropIdle(Clock::time_point now);
    void RemoveDead();
    bool ReadingAllowed(const Client& client);
    std::optional<Clock::time_point> NextDeadline() const;

    // The bus-fault injections, shared by the in-process API and `< xinject >`.
    bool SetBusState(const std::string& busName, BusEvent state);
    bool StartFlood(const std::string& busName, const CanFrame& frame, std::uint64_t count,
                    std::uint32_t bitRate);
};

// Each turn runs floods and due frames, builds the poll set, polls, handles ready descriptors,
// flushes every client, then drops idle ones and removes dead ones. Removal comes last so fds
// indices still match clients during the turn.
void Hub::Loop::Run() {
    std::vector<pollfd> fds;
    while (!stop.load()) {
        ProduceFloods();
        DeliverDue(Clock::now());

        fds.clear();
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({timerFd, POLLIN, 0});
        // The listener is polled only below kHubMaxConnections, so extra connections wait in the
        // kernel backlog.
        fds.push_back({listenFd, static_cast<short>(clients.size() < kHubMaxConnections ? POLLIN : 0), 0});
        for (const auto& client : clients) {
            short events = 0;
            // Leaving out POLLIN is the back-pressure: a sender on a full bus queue keeps its
            // bytes in its socket buffer.
            if (ReadingAllowed(*client)) {
                events |= POLLIN;
            }
            if (client->Waiting() > 0) {
                events |= POLLOUT;
            }
            fds.push_back({client->fd, events, 0});
        }

        // ArmTimer's time-out is null to block until a descriptor (the timer included) is ready,
        // or zero to spin while a deadline is within the wake-up lead.
        const int ready = ppoll(fds.data(), fds.size(), ArmTimer(Clock::now()), nullptr);
        // EINTR just starts a new turn; any other error ends the loop.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0) {
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                // Reading resets the eventfd counter, so several writes cost one wake-up.
                [[maybe_unused]] const ssize_t got = read(wakeFd, &count, sizeof count);
                RunTasks();
            }
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t expirations = 0;
                if (read(timerFd, &expirations, sizeof expirations) > 0) {
                    // Tells the wake lead how late this timed wake-up came, relative to the time
                    // programmed.
                    wakeLead.Woke(Clock::now() - timerSetFor);
                }
            }
            if ((fds[2].revents & POLLIN) != 0) {
                Accept();
            }
            // Clients accepted just now are not in fds; the loop sees them next turn.
            const std::size_t polled = fds.size() - 3;
            for (std::size_t i = 0; i < polled && i < clients.size(); ++i) {
                Client& client = *clients[i];
                const short revents = fds[i + 3].revents;
                // POLLHUP and POLLERR also go to Read, whose read returns 0 or an error and marks
                // the client dead.
                if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !client.dead) {
                    Read(client);
                }
            }
        }
        const auto now = Clock::now();
        // Every live client is flushed, not only POLLOUT ones, because Handle, Deliver and
        // RunTasks appended output this turn.
        for (const auto& client : clients) {
            if (!client->dead) {
                Flush(*client, now);
            }
        }
        DropIdle(now);
        RemoveDead();
    }
    // On stop every client is removed, which closes it and decrements its bus count.
    for (const auto& client : clients) {
        client->dead = true;
    }
    RemoveDead();
    std::lock_guard<std::mutex> lock(tasksMutex);
    accepting = false;
    // Callers still blocked in RunOnLoop get false.
    for (auto& task : tasks) {
        task->done.set_value(false);
    }
    tasks.clear();
}

// Example with bus time and a 100 us lead: a deadline 300 us away sets the timer 200 us ahead and
// blocks; one 50 us away disarms the timer and returns kNoWait. A zero time point converts to an
// all-zero itimerspec, which disarms.
const timespec* Hub::Loop::ArmTimer(Clock::time_point now) {
    static constexpr timespec kNoWait{};
    const auto deadline = NextDeadline();
    Clock::time_point wakeAt{};
    if (deadline) {
        wakeAt = *deadline - (options.busTime ? wakeLead.Lead() : Clock::duration::zero());
        if (wakeAt <= now) {
            wakeAt = {};  // due, or nearer than a timed wake-up can be trusted
        }
    }
    // Skips the system call when the wake time is unchanged.
    if (wakeAt != timerSetFor) {
        itimerspec setting{};
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt.time_since_epoch()).count();
        setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &setting, nullptr);  // zero: disarmed
        timerSetFor = wakeAt;
    }
    // With no deadline at all the timer is disarmed and poll blocks until a descriptor is ready.
    return deadline && wakeAt == Clock::time_point{} ? &kNoWait : nullptr;
}

// The queue is swapped out under the lock so tasks run without holding it; tasks queued meanwhile
// wait for the next wake.
void Hub::Loop::RunTasks() {
    std::deque<std::unique_ptr<Task>> work;
    {
        std::lock_guard<std::mutex> lock(tasksMutex);
        work.swap(tasks);
    }
    for (auto& task : work) {
        task->done.set_value(task->work(*this));
    }
}

// Earliest of each bus queue's head (heads are earliest because freeAt only grows), now when a
// flood can produce, hold ends, and open deadlines of clients that have not joined.
std::optional<Clock::time_point> Hub::Loop::NextDeadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point when) {
        if (!next || when < *next) {
            next = when;
        }
    };
    for (const auto& [name, bus] : buses) {
        if (!bus.queue.empty()) {
            consider(bus.queue.front().due);
        }
        const bool floodCanProduce = !options.busTime || bus.queue.size() < options.busQueueLimit;
        if (bus.flood.remaining > 0 && floodCanProduce) {
            // Makes ArmTimer return kNoWait, so the loop keeps producing batches while still
            // servicing sockets between them.
            consider(Clock::now());  // produce more at once
        }
    }
    for (const auto& client : clients) {
        if (client->holdMark) {
            consider(client->holdUntil);
        }
        if (!client->joined) {
            consider(client->openBy);
        }
    }
    return next;
}

bool Hub::Loop::ReadingAllowed(const Client& client) {
    if (client.dead || client.closeAfterFlush) {
        return false;
    }
    // Only clients on a bus are throttled; commands such as open are still read.
    if (options.busTime && client.state != ClientState::kNoBus) {
        const auto found = buses.find(client.bus);
        if (found != buses.end() && found->second.queue.size() >= options.busQueueLimit) {
            return false;
        }
    }
    return true;
}

// The listener is non-blocking; accepting stops at EAGAIN or at the connection limit.
void Hub::Loop::Accept() {
    while (clients.size() < kHubMaxConnections) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN, or a connection that went away before we took it
        }
        const int one = 1;
        // No Nagle delay for short command lines.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketSendBuffer, sizeof kSocketSendBuffer);
        auto client = std::make_unique<Client>();
        client->id = nextId++;
        client->fd = fd;
        client->openBy = Clock::now() + options.openTimeout;
        clients.push_back(std::move(client));
        // Answer writes the greeting at once, alone.
        Answer(*clients.back(), kGreeting);
    }
}

// One read per ready event; poll is level-triggered, so leftover bytes are read next turn.
void Hub::Loop::Read(Client& client) {
    char buffer[kReadChunk];
    const ssize_t got = read(client.fd, buffer, sizeof buffer);
    // Zero bytes means the peer closed.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        client.dead = true;
        return;
    }
    if (got < 0) {
        return;
    }
    client.splitter.Feed(buffer, static_cast<std::size_t>(got),
                         [this, &client](std::string_view text, bool bad) {
                             // After a failed open or once dead, the splitter still consumes input
                             // but commands are ignored.
                             if (!client.dead && !client.closeAfterFlush) {
                                 Handle(client, text, bad);
                             }
                         });
}

// Writes out[sent, end), where end is the hold mark while a hold lasts.
void Hub::Loop::Flush(Client& client, Clock::time_point now) {
    if (client.holdMark && now >= client.holdUntil) {
        client.holdMark.reset();
    }
    // The max keeps end from falling below sent.
    const std::size_t end = client.holdMark ? std::max(*client.holdMark, client.sent) : client.out.size();
    while (client.sent < end) {
        const ssize_t written =
            send(client.fd, client.out.data() + client.sent, end - client.sent, MSG_NOSIGNAL);
        if (written > 0) {
            client.sent += static_cast<std::size_t>(written);
            continue;
        }
        // The socket buffer is full; the rest waits for POLLOUT on a later turn.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write or any other error ends the connection.
        client.dead = true;
        return;
    }
    if (client.sent == client.out.size()) {
        client.out.clear();
        client.sent = 0;
        if (client.holdMark) {
            // Everything up to the mark is out, so the mark moves to 0 and bytes appended later
            // still wait.
            client.holdMark = 0;  // everything before the mark is out; later bytes still wait
        }
    } else if (client.sent >= kReadChunk && client.sent * 2 >= client.out.size()) {
        client.out.erase(0, client.sent);
        if (client.holdMark) {
            *client.holdMark -= std::min(*client.holdMark, client.sent);
        }
        client.sent = 0;
    }
    // The lost event waits until the backlog is at half the limit, e.g. 512 KiB with a 1 MiB
    // limit, so one report covers a whole burst of drops.
    if (client.lostToReport && client.Waiting() <= options.clientOutputLimit / 2) {
        client.lostToReport = false;
        AppendControl(client, FormatEventLine(BusEvent::kLost));
    }
    if (client.closeAfterFlush && client.Waiting() == 0) {
        client.dead = true;
    }
}

// Flushing at once keeps the answer from sharing a write with later frames.
void Hub::Loop::Answer(Client& client, std::string_view line) {
    // Each answer is written on its own, so a client that reads it finds it alone.
    AppendControl(client, line);
    Flush(client, Clock::now());
}

// Control lines are never dropped for size; beyond twice the frame limit the client counts as not
// reading and is closed.
void Hub::Loop::AppendControl(Client& client, std::string_view line) {
    if (client.Waiting() > 2 * options.clientOutputLimit) {
        client.dead = true;  // it keeps sending but never reads
        return;
    }
    client.out.append(line);
}

// A frame that would pass the limit is dropped; only extension clients are told, since plain
// clients never receive `< xevent >`.
void Hub::Loop::AppendFrame(Client& client, const std::string& line) {
    if (client.Waiting() + line.size() > options.clientOutputLimit) {
        client.lostToReport = client.extension;
        return;
    }
    client.out.append(line);
}

// The early return keeps counts_ balanced: repeated rawmode, or RemoveDead on a client outside raw
// mode, changes nothing. joined latches true.
void Hub::Loop::SetRaw(Client& client, bool raw) {
    if ((client.state == ClientState::kRaw) == raw) {
        return;
    }
    client.state = raw ? ClientState::kRaw : ClientState::kBcm;
    client.joined = client.joined || raw;
    {
        std::lock_guard<std::mutex> lock(hub.countsMutex_);
        std::size_t& count = hub.counts_[client.bus];
        count = raw ? count + 1 : count - 1;
    }
    // Wakes WaitForParticipants.
    hub.countsChanged_.notify_all();
}

// A connection that has not joined a bus (opened it and entered raw mode) in time is dropped: one
// without a bus, or with a bus but outside raw mode, is no participant and would keep its place for
// ever. A participant that leaves raw mode later keeps its place.
void Hub::Loop::DropIdle(Clock::time_point now) {
    for (const auto& client : clients) {
        if (!client->joined && now >= client->openBy) {
            client->dead = true;
        }
    }
}

// SetRaw(false) runs before close so the bus count drops; erase destroys the Client.
void Hub::Loop::RemoveDead() {
    for (auto it = clients.begin(); it != clients.end();) {
        Client& client = **it;
        if (!client.dead) {
            ++it;
            continue;
        }
        SetRaw(client, false);
        close(client.fd);
        it = clients.erase(it);
    }
}

// Checks run in order: a bad or empty command, echo (allowed without a bus), open, unknown verbs,
// no bus yet, then dispatch.
void Hub::Loop::Handle(Client& client, std::string_view text, bool bad) {
    const std::vector<std::string_view> words = SplitWords(text);
    if (bad || words.empty()) {
        Answer(client, kErrorUnknownCommand);
        return;
    }
    const std::string_view verb = words[0];
    const std::vector<std::string_view> arguments(words.begin() + 1, words.end());
    if (verb == "echo" && arguments.empty()) {
        Answer(client, kEcho);
        return;
    }
    if (verb == "open") {
        // A second open is refused, but the connection stays usable.
        if (client.state != ClientState::kNoBus) {
            Answer(client, kErrorUnknownCommand);
        } else if (arguments.size() != 1 || !IsBusName(arguments[0])) {
            Answer(client, kErrorCouldNotOpenBus);
            // The error line is written first, then the connection is closed.
            client.closeAfterFlush = true;
        } else {
            client.bus = std::string(arguments[0]);
            client.state = ClientState::kBcm;
            // An existing bus record keeps its state, loss count and flood.
            buses.try_emplace(client.bus);
            Answer(client, kOk);
        }
        return;
    }
    const bool known = verb == "rawmode" || verb == "bcmmode" || verb == "send" || verb == "sendrtr" ||
                       verb == "xbitrate" || verb == "xinject";
    if (!known) {
        Answer(client, kErrorUnknownCommand);
        return;
    }
    if (client.state == ClientState::kNoBus) {
        Answer(client, kErrorNotOpen);
        return;
    }
    if (verb == "send" || verb == "sendrtr") {
        const auto frame = ParseSendArguments(arguments, verb == "sendrtr");
        if (!frame) {
            Answer(client, kErrorSyntax);
            return;
        }
        // The client's rate and id travel with the frame: only same-rate participants hear it, and
        // never the sender.
        Transmit(client.bus, *frame, client.bitRate, client.id);
    } else if (verb == "rawmode" || verb == "bcmmode") {
        if (!arguments.empty()) {
            Answer(client, kErrorSyntax);
            return;
        }
        // True only on the transition into raw mode.
        const bool joining = verb == "rawmode" && client.state != ClientState::kRaw;
        SetRaw(client, verb == "rawmode");
        Answer(client, kOk);
        if (joining && !client.extension) {
            // Set after Answer has queued the ok line, so only frames appended after it wait
            // kPlainSettle.
            client.holdMark = client.out.size();
            client.holdUntil = Clock::now() + kPlainSettle;
        }
        const BusEvent state = buses[client.bus].state;
        // An extension client joining a bus that is not bus-on learns its state at once.
        if (joining && client.extension && state != BusEvent::kBusOn) {
            AppendControl(client, FormatEventLine(state));
        }
    } else if (verb == "xbitrate") {
        const auto rate = arguments.size() == 1 ? ParseDecimal(arguments[0]) : std::nullopt;
        if (!rate || *rate < kMinBitRateBps || *rate > kMaxBitRateBps) {
            Answer(client, kErrorSyntax);
            return;
        }
        // Only later frames use the new rate; frames already queued keep theirs.
        client.bitRate = *rate;
        client.extension = true;
        Answer(client, kOk);
    } else {
        // Gets every word, the verb included, so words[1] is the injection name.
        HandleInject(client, words);
    }
}

// Example: `xinject lose 3` adds 3 to lossPending; `xinject flood 10 123 2 AA BB` starts 10 copies
// of id 0x123 with 2 bytes. `lost` is refused as a name, and `errorframe` is broadcast without
// changing the bus state.
void Hub::Loop::HandleInject(Client& client, const std::vector<std::string_view>& words) {
    bool done = false;
    if (words.size() == 2) {
        const auto event = ParseBusEventName(words[1]);
        if (event == BusEvent::kErrorFrame) {
            BroadcastEvent(client.bus, BusEvent::kErrorFrame);
            done = true;
        } else if (event && *event != BusEvent::kLost) {
            done = SetBusState(client.bus, *event);
        }
    } else if (words.size() == 3 && words[1] == "lose") {
        if (const auto count = ParseDecimal(words[2])) {
            buses[client.bus].lossPending += *count;
            done = true;
        }
    } else if (words.size() >= 5 && words[1] == "flood") {
        const auto count = ParseDecimal(words[2]);
        const std::vector<std::string_view> sendArguments(words.begin() + 3, words.end());
        const auto frame = ParseSendArguments(sendArguments, false);
        // Replaces any flood already running on this bus.
        done = count && frame && StartFlood(client.bus, *frame, *count, client.bitRate);
    }
    Answer(client, done ? kOk : kErrorSyntax);
}

bool Hub::Loop::SetBusState(const std::string& busName, BusEvent state) {
    if (state != BusEvent::kErrorWarning && state != BusEvent::kErrorPassive && state != BusEvent::kBusOff &&
        state != BusEvent::kBusOn) {
        return false;
    }
    // The state is stored before the broadcast; kBusOff then silences Deliver until another state
    // is set.
    buses[busName].state = state;
    BroadcastEvent(busName, state);
    return true;
}

bool Hub::Loop::StartFlood(const std::string& busName, const CanFrame& frame, std::uint64_t count,
                           std::uint32_t bitRate) {
    if (!IsValidFrame(frame) || bitRate < kMinBitRateBps || bitRate > kMaxBitRateBps) {
        return false;
    }
    Flood& flood = buses[busName].flood;
    flood.frame = frame;
    flood.bitRate = bitRate;
    // A count of 0 stops a running flood.
    flood.remaining = count;
    return true;
}

void Hub::Loop::BroadcastEvent(const std::string& busName, BusEvent event) {
    const std::string line = FormatEventLine(event);
    for (const auto& client : clients) {
        // Events go to raw extension clients on the bus at every bit rate.
        if (client->state == ClientState::kRaw && client->extension && client->bus == busName) {
            AppendControl(*client, line);
        }
    }
}

// With bus time, all rates on a bus share one freeAt. Example: a 111-bit frame at 500000 bit/s
// takes 222 us; with the bus free 100 us from now, it is due 322 us from now.
void Hub::Loop::Transmit(const std::string& busName, const CanFrame& frame, std::uint32_t bitRate,
                         std::uint64_t sender) {
    Bus& bus = buses[busName];
    if (!options.busTime) {
        Deliver(bus, busName, frame, bitRate, sender, UsAt(Clock::now()));
        return;
    }
    const auto now = Clock::now();
    const auto begin = std::max(now, bus.freeAt);
    const auto bitTime = std::chrono::nanoseconds(static_cast<std::int64_t>(FrameBitCount(frame)) *
                                                  1000000000LL / static_cast<std::int64_t>(bitRate));
    bus.freeAt = begin + bitTime;
    bus.queue.push_back({frame, bitRate, sender, bus.freeAt});
}

// Frames are stamped with their due time, not the moment the loop got round to them.
void Hub::Loop::DeliverDue(Clock::time_point now) {
    for (auto& [name, bus] : buses) {
        while (!bus.queue.empty() && bus.queue.front().due <= now) {
            const PendingFrame pending = bus.queue.front();
            bus.queue.pop_front();
            Deliver(bus, name, pending.frame, pending.bitRate, pending.sender, UsAt(pending.due));
        }
    }
}

// With bus time the queue is filled up to busQueueLimit; otherwise at most kFloodBatch frames per
// turn, so sockets are serviced between batches.
void Hub::Loop::ProduceFloods() {
    for (auto& [name, bus] : buses) {
        Flood& flood = bus.flood;
        if (options.busTime) {
            while (flood.remaining > 0 && bus.queue.size() < options.busQueueLimit) {
                Transmit(name, flood.frame, flood.bitRate, kNoSender);
                --flood.remaining;
            }
            continue;
        }
        for (unsigned i = 0; i < kFloodBatch && flood.remaining > 0; ++i) {
            Transmit(name, flood.frame, flood.bitRate, kNoSender);
            --flood.remaining;
        }
    }
}

void Hub::Loop::Deliver(Bus& bus, const std::string& busName, const CanFrame& frame, std::uint32_t bitRate,
                        std::uint64_t sender, std::uint64_t timestampUs) {
    // A frame on a bus that is off vanishes without consuming a pending loss.
    if (bus.state == BusEvent::kBusOff) {
        return;
    }
    // One pending loss is consumed per frame, whether or not anyone would have received it.
    const bool lost = bus.lossPending > 0;
    if (lost) {
        --bus.lossPending;
    }
    std::optional<std::string> plainLine;
    std::optional<std::string> extensionLine;
    for (const auto& client : clients) {
        if (client->state != ClientState::kRaw || client->id == sender || client->bitRate != bitRate ||
            client->bus != busName || client->dead) {
            continue;
        }
        if (lost) {
            if (client->extension) {
                AppendControl(*client, FormatEventLine(BusEvent::kLost));
            }
            continue;
        }
        // The line is formatted at most once for each kind of client.
        std::optional<std::string>& line = client->extension ? extensionLine : plainLine;
        if (!line) {
            line = FormatFrameLine(frame, timestampUs, client->extension);
        }
        AppendFrame(*client, *line);
    }
}

Hub::Hub(HubOptions options) : options_(options) {}

Hub::~Hub() {
    Stop();
}

// Returns 0 or a negative errno, -EALREADY when running. With port 0 the kernel picks the port,
// which getsockname reports into port_.
int Hub::Start() {
    if (thread_.joinable()) {
        return -EALREADY;
    }
    const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return -errno;
    }
    const int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options_.port);
    if (bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd, 64) != 0) {
        const int error = errno;
        close(listenFd);
        return -error;
    }
    socklen_t length = sizeof address;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The timerfd is created only if the eventfd was; either failure returns the errno of the
    // failing call.
    const int timerFd = wakeFd_ < 0 ? -1 : timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd < 0) {
        const int error = errno;
        close(listenFd);
        if (wakeFd_ >= 0) {
            close(wakeFd_);
            wakeFd_ = -1;
        }
        return -error;
    }
    {
        std::lock_guard<std::mutex> lock(countsMutex_);
        // A restarted hub counts participants from zero.
        counts_.clear();
    }
    // The timer runs on CLOCK_MONOTONIC, steady_clock's clock: deadlines go to it unconverted.
    static_assert(std::is_same_v<Clock, std::chrono::steady_clock>);
    loop_ = std::make_unique<Loop>(*this, options_, listenFd, wakeFd_, timerFd);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "canhub");
        if (options_.busTime) {
            // Frames are due at their end of frame, a hundred microseconds or so apart: the
            // default 50 us of timer slack would add half a frame to each.
            prctl(PR_SET_TIMERSLACK, kBusTimeTimerSlackNs);
        }
        loop_->Run();
    });
    return 0;
}

// The wake write gets the loop out of ppoll to see stop; descriptors close only after the join
// because the loop uses them until then.
void Hub::Stop() {
    if (!thread_.joinable()) {
        return;
    }
    loop_->stop.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    thread_.join();
    close(loop_->listenFd);
    close(loop_->timerFd);
    close(wakeFd_);
    wakeFd_ = -1;
}

bool Hub::IsRunning() const {
    return thread_.joinable() && !loop_->stop.load();
}

std::uint16_t Hub::Port() const {
    return port_;
}

std::string Hub::Address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

// Uses the loop's clock when there is one, so it matches frame timestamps.
std::uint64_t Hub::NowUs() const {
    return loop_ ? loop_->UsAt(Clock::now()) : WallClockUs();
}

// Blocks until the hub thread has run work and returns its result, or false when the hub is not
// started or the loop has ended. Called on the hub thread it would wait for a task only that
// thread can run.
bool Hub::RunOnLoop(std::function<bool(Loop&)> work) {
    if (!thread_.joinable()) {
        return false;
    }
    auto task = std::make_unique<Loop::Task>();
    task->work = std::move(work);
    std::future<bool> done = task->done.get_future();
    {
        std::lock_guard<std::mutex> lock(loop_->tasksMutex);
        // Checked under the lock Run takes to fail leftover tasks, so each task is either run or
        // failed.
        if (!loop_->accepting) {
            return false;
        }
        loop_->tasks.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    return done.get();
}

bool Hub::InjectErrorFrame(const std::string& bus) {
    return RunOnLoop([bus](Loop& loop) {
        loop.BroadcastEvent(bus, BusEvent::kErrorFrame);
        return true;
    });
}

bool Hub::InjectBusState(const std::string& bus, BusEvent state) {
    return RunOnLoop([bus, state](Loop& loop) { return loop.SetBusState(bus, state); });
}

bool Hub::InjectLoss(const std::string& bus, unsigned frames) {
    return RunOnLoop([bus, frames](Loop& loop) {
        // An unknown bus name gets a record, so the loss applies once participants open it.
        loop.buses[bus].lossPending += frames;
        return true;
    });
}

bool Hub::InjectFlood(const std::string& bus, const CanFrame& frame, unsigned count,
                      std::uint32_t bitRateBps) {
    return RunOnLoop([bus, frame, count, bitRateBps](Loop& loop) {
        return loop.StartFlood(bus, frame, count, bitRateBps);
    });
}

// Counts raw-mode clients; readable from any thread.
std::size_t Hub::Participants(const std::string& bus) const {
    std::lock_guard<std::mutex> lock(countsMutex_);
    const auto found = counts_.find(bus);
    return found == counts_.end() ? 0 : found->second;
}

// Returns true once at least count participants are in raw mode, false if timeoutMs passes first.
bool Hub::WaitForParticipants(const std::string& bus, std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(countsMutex_);
    return countsChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto found = counts_.find(bus);
        return found != counts_.end() && found->second >= count;
    });
}

}  // namespace kinetra::hub
