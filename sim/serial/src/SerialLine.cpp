/*
 * Runs the simulated line on a pseudo-terminal master. The constructor sets up the master, a
 * held-open slave descriptor and an eventfd, then starts Run on its own thread. Run sleeps in
 * ppoll until bytes arrive, Wake is signalled or output falls due; it then works off queued drive
 * events and injected bytes, echoes input and feeds request lines through LineSplitter to
 * HandleRequest. Every outgoing line goes SendLine → Queue into output_, keyed by due time;
 * FlushDue moves due entries into pending_ and WritePending writes them without blocking.
 * Listeners and InjectBytes only append to events_ and call Wake.
 */
#include "kinetra/sim/SerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "kinetra/platform/platform.h"
#include "kinetra/sim/RegisterRequest.h"
#include "kinetra/sim/TextLine.h"

namespace kinetra::sim {

namespace {

// Upper bound of one read; a longer burst is taken over several turns of the loop, and the
// splitter joins lines cut between reads.
constexpr std::size_t kReadChunk = 4096;
// More than a terminal's input buffer: output beyond this has no reader and is dropped.
constexpr std::size_t kMaxPendingOutput = 64 * 1024;
// Longest sleep when no output is due; Wake cuts it short for stop, hang-up and new events.
constexpr auto kIdlePoll = std::chrono::milliseconds(500);
// Holds an embedded NUL, so SendLine takes its length from sizeof minus the literal's own
// terminator, not from strlen.
constexpr char kGarbageBytes[] = "\x15\xFE#?! 0xG1 X\x00qq\x7F\x07";

// Reads errno when it throws, so it must follow the failing call directly.
[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Any speed not listed gives 0, which LineRate reports as unknown and which turns off line-time
// emulation in CharacterTime.
unsigned RateOfSpeed(speed_t speed) {
    switch (speed) {
        case B1200:
            return 1200;
        case B2400:
            return 2400;
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        case B230400:
            return 230400;
        case B460800:
            return 460800;
        case B921600:
            return 921600;
        default:
            return 0;
    }
}

}  // namespace

SerialLine::SerialLine(SerialLineOptions options)
    : emulateLineTime_(options.emulateLineTime), lineEnding_(options.lineEnding), echo_(options.echo) {
    // O_NOCTTY keeps the master from becoming this process's controlling terminal.
    masterFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (masterFd_ < 0) {
        ThrowErrno("posix_openpt");
    }
    char name[128];
    // grantpt and unlockpt must succeed before the slave can be opened; errno is saved before
    // close, which may overwrite it.
    if (grantpt(masterFd_) != 0 || unlockpt(masterFd_) != 0 || ptsname_r(masterFd_, name, sizeof name) != 0) {
        const int error = errno;
        close(masterFd_);
        throw std::system_error(error, std::generic_category(), "pseudo-terminal set-up");
    }
    slavePath_ = name;

    // Raw 8N1 at 115200 bit/s until the far end sets its own terminal.
    termios settings{};
    // cfsetspeed sets input and output speed; LineRate later reads the output speed, which the far
    // end may change through the slave. A failing tcgetattr leaves the terminal's defaults.
    if (tcgetattr(masterFd_, &settings) == 0) {
        cfmakeraw(&settings);
        settings.c_cflag |= CLOCAL | CREAD;
        cfsetspeed(&settings, B115200);
        tcsetattr(masterFd_, TCSANOW, &settings);
    }
    slaveKeepFd_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The master is made non-blocking so that reads and writes in Run never stall the line thread;
    // a short write leaves the rest in pending_.
    if (slaveKeepFd_ < 0 || wakeFd_ < 0 ||
        fcntl(masterFd_, F_SETFL, fcntl(masterFd_, F_GETFL) | O_NONBLOCK) != 0) {
        const int error = errno;
        CloseTerminal();
        if (wakeFd_ >= 0) {
            close(wakeFd_);
        }
        throw std::system_error(error, std::generic_category(), "pseudo-terminal set-up");
    }
    // A drive answers on time: the line thread runs at high priority where the process may.
    try {
        // The thread starts last, so Run sees every descriptor set. If starting fails, the
        // destructor will not run, so the descriptors are closed here before rethrowing.
        thread_ =
            platform::StartThread("drivesim-line", platform::ThreadPriority::Highest, [this] { Run(); });
    } catch (...) {
        CloseTerminal();
        close(wakeFd_);
        throw;
    }
}

// Listeners capture this, so they are removed before the object goes away; the attachments are
// swapped out under the lock and the listeners are removed outside it.
SerialLine::~SerialLine() {
    std::map<int, Attachment> attachments;
    {
        std::lock_guard lock(attachMutex_);
        attachments.swap(attachments_);
    }
    for (auto& [id, attachment] : attachments) {
        attachment.drive->RemoveListener(attachment.listenerId);
    }
    // stop_ plus Wake makes ppoll return at once; the join comes before the descriptors are closed
    // because Run uses them without a lock.
    stop_ = true;
    Wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    CloseTerminal();
    close(wakeFd_);
}

std::shared_ptr<SimDrive> SerialLine::AddDrive(const DriveConfig& config) {
    auto drive = std::make_shared<SimDrive>(config);
    Attach(drive);
    return drive;
}

// Attachment ids come from a counter that is never reset, so an event still queued for a detached
// drive finds no attachment in WorkOffEvents and is dropped.
void SerialLine::Attach(std::shared_ptr<SimDrive> drive) {
    std::lock_guard lock(attachMutex_);
    const int id = nextAttachmentId_++;
    Attachment attachment;
    attachment.drive = drive;
    // Runs on the thread that caused the event; it only queues and wakes, leaving all line work to
    // the line thread.
    attachment.listenerId = drive->AddListener([this, id](const DriveEvent& event) {
        {
            std::lock_guard eventLock(eventMutex_);
            events_.push_back(QueuedEvent{id, event, {}});
        }
        Wake();
    });
    attachments_.emplace(id, std::move(attachment));
}

// Matches by address and removes only the first match.
void SerialLine::Detach(const SimDrive& drive) {
    std::lock_guard lock(attachMutex_);
    for (auto it = attachments_.begin(); it != attachments_.end(); ++it) {
        if (it->second.drive.get() == &drive) {
            it->second.drive->RemoveListener(it->second.listenerId);
            attachments_.erase(it);
            return;
        }
    }
}

std::vector<std::shared_ptr<SimDrive>> SerialLine::Drives() const {
    std::lock_guard lock(attachMutex_);
    std::vector<std::shared_ptr<SimDrive>> drives;
    for (const auto& [id, attachment] : attachments_) {
        drives.push_back(attachment.drive);
    }
    return drives;
}

// Replaces the whole fault, including its remaining count, on every attachment of that drive.
void SerialLine::SetFault(const SimDrive& drive, const LineFault& fault) {
    std::lock_guard lock(attachMutex_);
    for (auto& [id, attachment] : attachments_) {
        if (attachment.drive.get() == &drive) {
            attachment.fault = fault;
        }
    }
}

// Called once per line a drive sends. While linesReceived_ is at most afterLines, nothing applies
// and count is not used: with afterLines 3, the first line hit is one sent after the fourth
// request line. A count of 2 returns the fault twice and then clears it; a negative count is never
// counted down.
LineFault SerialLine::TakeFault(int attachmentId) {
    std::lock_guard lock(attachMutex_);
    auto it = attachments_.find(attachmentId);
    if (it == attachments_.end()) {
        return {};
    }
    LineFault& fault = it->second.fault;
    if (fault.afterLines >= linesReceived_) {
        return {};
    }
    const LineFault taken = fault;
    if (fault.kind != LineFault::Kind::kNone && fault.count > 0 && --fault.count == 0) {
        fault = LineFault{};
    }
    return taken;
}

// Attachment id 0 marks raw bytes; real ids start at 1.
void SerialLine::InjectBytes(std::string bytes) {
    {
        std::lock_guard lock(eventMutex_);
        events_.push_back(QueuedEvent{0, {}, std::move(bytes)});
    }
    Wake();
}

// Only flags the request: Run closes the terminal and clears output_ and pending_, which belong to
// the line thread alone.
void SerialLine::HangUp() {
    hangUpRequested_ = true;
    Wake();
}

// Takes fdMutex_ because the line thread may close masterFd_ during a hang-up.
unsigned SerialLine::LineRate() const {
    std::lock_guard lock(fdMutex_);
    termios settings{};
    if (masterFd_ < 0 || tcgetattr(masterFd_, &settings) != 0) {
        return 0;
    }
    return RateOfSpeed(cfgetospeed(&settings));
}

// FIONREAD on the master counts bytes the far end has written that Run has not read yet.
std::size_t SerialLine::InputWaiting() const {
    std::lock_guard lock(fdMutex_);
    int waiting = 0;
    if (masterFd_ < 0 || ioctl(masterFd_, FIONREAD, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return static_cast<std::size_t>(waiting);
}

// Adds to the eventfd counter; a failed write (counter about to overflow) is ignored because the
// counter is then already non-zero and ppoll still wakes.
void SerialLine::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

// Idempotent: -1 marks a closed descriptor, and Run, WritePending, LineRate and InputWaiting test
// for it.
void SerialLine::CloseTerminal() {
    std::lock_guard lock(fdMutex_);
    if (masterFd_ >= 0) {
        close(masterFd_);
        masterFd_ = -1;
    }
    if (slaveKeepFd_ >= 0) {
        close(slaveKeepFd_);
        slaveKeepFd_ = -1;
    }
}

// Read for every line, so SetLineEnding applies from the next line sent.
std::string SerialLine::LineEnd() const {
    switch (lineEnding_.load()) {
        case LineEnding::kLf:
            return "\n";
        case LineEnding::kCrLf:
            return "\r\n";
        case LineEnding::kCr:
            break;
    }
    return "\r";
}

// At 115200 bit/s one 10-bit character is 10·1e9/115200 = 86805 ns after integer division; at 9600
// bit/s it is 1041666 ns. Zero means no line timing, whether emulation is off or the rate is
// unknown.
SerialLine::Clock::duration SerialLine::CharacterTime() const {
    if (!emulateLineTime_) {
        return Clock::duration::zero();
    }
    const unsigned rate = LineRate();
    if (rate == 0) {
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
        static_cast<std::int64_t>(kBitsPerCharacter) * 1'000'000'000 / static_cast<std::int64_t>(rate)));
}

void SerialLine::Run() {
    // Line-time emulation sleeps to the character: no timer slack on top.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    LineSplitter splitter(kMaxRequestLineLength);
    while (!stop_) {
        // The hang-up is carried out here, on the line thread, before the descriptors are polled
        // again.
        if (hangUpRequested_ && !hungUp_) {
            CloseTerminal();
            output_.clear();
            pending_.clear();
            hungUp_ = true;
        }
        // After a hang-up only the eventfd is polled. POLLOUT is asked for only while pending_
        // holds bytes; otherwise a writable terminal would wake the loop without end.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {masterFd_, 0, 0}};
        nfds_t count = 1;
        if (masterFd_ >= 0) {
            fds[1].events = static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT));
            count = 2;
        }
        // Output falls due: sleep until the lead before it, then poll without sleeping, so that
        // the line is on time although a timed wake-up comes late.
        Clock::duration wait = kIdlePoll;
        Clock::time_point sleepEnd{};
        const Clock::time_point before = Clock::now();
        if (!output_.empty()) {
            const Clock::duration untilDue = output_.begin()->first - before;
            if (untilDue - wakeLead_.Lead() < wait) {
                wait = std::max(Clock::duration::zero(), untilDue - wakeLead_.Lead());
                sleepEnd = before + wait;
            }
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                               static_cast<long>(ns % 1'000'000'000)};
        const int ready = ppoll(fds, count, &timeout, nullptr);
        // EINTR just goes round again; any other ppoll error ends the line thread.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // Only a plain timeout of a non-zero sleep toward a due time measures lateness; wakes by
        // events or input say nothing about timer lateness.
        if (ready == 0 && wait > Clock::duration::zero() && sleepEnd != Clock::time_point{}) {
            wakeLead_.Woke(Clock::now() - sleepEnd);
        }
        // A single read resets the eventfd counter to zero, so the next ppoll does not return at
        // once.
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t got = read(wakeFd_, &value, sizeof value);
        }
        // Every request line of this read is stamped with this same time; HandleRequest spaces
        // them apart through inputFree_.
        const Clock::time_point now = Clock::now();
        char buffer[kReadChunk];
        ssize_t got = 0;
        // fds[1].revents is valid only when the master was polled. A read error leaves got at 0 or
        // below, so nothing is fed.
        if (count == 2 && (fds[1].revents & POLLIN) != 0) {
            got = read(masterFd_, buffer, sizeof buffer);
        }
        // What was injected or happened before the requests just taken came in (and perhaps
        // since) goes on the line ahead of their echo and answers.
        WorkOffEvents(now);
        if (got > 0) {
            if (echo_) {
                // The echo is queued before the requests are handled, so answers due at the same
                // time follow it.
                Queue(now, std::string(buffer, static_cast<std::size_t>(got)));
            }
            splitter.Feed(std::string_view(buffer, static_cast<std::size_t>(got)),
                          [this, now](std::string_view line) { HandleRequest(line, now); });
        }
        // Takes a fresh time, as handling the requests may have taken a while.
        FlushDue(Clock::now());
    }
}

void SerialLine::HandleRequest(std::string_view line, Clock::time_point received) {
    // Counted before parsing, so lines that do not parse also count.
    ++linesReceived_;
    const auto request = ParseRequestLine(line);
    if (!request) {
        return;
    }
    // The request occupies the line for its characters and terminator.
    Clock::time_point requestEnd = received;
    const Clock::duration characterTime = CharacterTime();
    if (characterTime != Clock::duration::zero()) {
        requestEnd = std::max(received, inputFree_) + characterTime * static_cast<int>(line.size() + 1);
        inputFree_ = requestEnd;
    }
    // Taken once per request; drives whose active code differs are skipped below.
    const int lineBaudCode = BaudCodeOfRate(LineRate());

    struct Listener {
        int attachmentId;
        std::shared_ptr<SimDrive> drive;
        std::uint8_t nodeId;
    };
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(attachMutex_);
        for (const auto& [id, attachment] : attachments_) {
            listeners.push_back(Listener{id, attachment.drive, 0});
        }
    }
    // Node ids are read once, so the sort compares fixed keys; stable_sort keeps attachment order
    // among equal ids.
    for (Listener& listener : listeners) {
        listener.nodeId = listener.drive->NodeId();
    }
    std::stable_sort(listeners.begin(), listeners.end(),
                     [](const Listener& a, const Listener& b) { return a.nodeId < b.nodeId; });

    for (const Listener& listener : listeners) {
        SimDrive& drive = *listener.drive;
        if (!drive.Powered() || static_cast<int>(drive.ActiveBaudCode()) != lineBaudCode) {
            continue;
        }
        if (!Addresses(*request, listener.nodeId)) {
            continue;
        }
        // An empty result sends nothing; each answering drive gets its own SendLine, so its faults
        // and ordering apply.
        if (const auto value = ServeRequest(drive, *request)) {
            SendLine(listener.attachmentId,
                     FormatValueLine(listener.nodeId, request->index, request->subindex, *value,
                                     drive.HexadecimalValues()),
                     requestEnd);
        }
    }
    // Events that this request caused were queued by listeners during ServeRequest; working them
    // off at requestEnd puts them after the answers.
    WorkOffEvents(requestEnd);
}

void SerialLine::WorkOffEvents(Clock::time_point base) {
    std::deque<QueuedEvent> events;
    {
        std::lock_guard lock(eventMutex_);
        // Swapped out under the lock, so listeners can keep queuing while these lines are built.
        events.swap(events_);
    }
    for (QueuedEvent& queued : events) {
        if (queued.attachmentId == 0) {
            // Raw bytes skip faults and line time and are due at base itself.
            Queue(base, std::move(queued.bytes));
            continue;
        }
        const DriveEvent& event = queued.event;
        std::shared_ptr<SimDrive> drive;
        {
            std::lock_guard lock(attachMutex_);
            auto it = attachments_.find(queued.attachmentId);
            if (it != attachments_.end()) {
                drive = it->second.drive;
            }
        }
        // Detached drives, events the drive does not send by itself and drives off the line's rate
        // send nothing.
        if (!drive || !SendsByItself(*drive, event) ||
            static_cast<int>(drive->ActiveBaudCode()) != BaudCodeOfRate(LineRate())) {
            continue;
        }
        SendLine(queued.attachmentId,
                 FormatValueLine(event.nodeId, event.index, event.subindex, event.value,
                                 drive->HexadecimalValues()),
                 base);
    }
}

void SerialLine::SendLine(int attachmentId, const std::string& text, Clock::time_point base) {
    // Taken once per line, so a counted fault is used up by answers and by lines a drive sends by
    // itself alike.
    const LineFault fault = TakeFault(attachmentId);
    if (fault.kind == LineFault::Kind::kNoAnswer) {
        return;
    }
    const std::string end = LineEnd();
    std::string bytes = text;
    // Padding with '0' goes before the terminator, so the line's length reaches
    // kOverLongLineLength without its line end.
    if (fault.kind == LineFault::Kind::kOverLong && bytes.size() < kOverLongLineLength) {
        bytes.append(kOverLongLineLength - bytes.size(), '0');
    }
    bytes += end;
    std::string garbage;
    if (fault.kind == LineFault::Kind::kGarbage) {
        garbage.assign(kGarbageBytes, sizeof kGarbageBytes - 1);
        garbage += end;
        if (!fault.keepLine) {
            bytes.clear();
        }
    }

    // Delivered when its last character would have arrived, after everything sent before it.
    Clock::time_point due = base;
    const Clock::duration characterTime = CharacterTime();
    if (characterTime != Clock::duration::zero()) {
        // outputFree_ is shared by all drives, so lines never overlap on the line: a 20-character
        // line at 115200 bit/s is due 1.736 ms after the later of base and the previous line's
        // end.
        const std::size_t characters = garbage.size() + bytes.size();
        due = std::max(base, outputFree_) + characterTime * static_cast<int>(characters);
        outputFree_ = due;
    }
    // The delay is added after outputFree_ is set, so a late line holds back only its own drive's
    // later lines, through lastDue_.
    if (fault.kind == LineFault::Kind::kLate) {
        due += fault.delay;
    }
    // A drive sends its lines in order: none overtakes an earlier, late one.
    auto [last, inserted] = lastDue_.try_emplace(attachmentId, due);
    if (!inserted) {
        due = std::max(due, last->second);
        last->second = due;
    }

    if (!garbage.empty()) {
        Queue(due, std::move(garbage));
    }
    // Without keepLine, a garbage fault empties bytes, so there is nothing to split. Raising
    // lastDue_ to the second half's time keeps this drive's later lines behind it.
    if (fault.kind == LineFault::Kind::kSplit && bytes.size() > 1) {
        const std::size_t half = bytes.size() / 2;
        Queue(due, bytes.substr(0, half));
        Queue(due + fault.delay, bytes.substr(half));
        last->second = due + fault.delay;
        return;
    }
    if (!bytes.empty()) {
        Queue(due, std::move(bytes));
    }
}

void SerialLine::Queue(Clock::time_point due, std::string bytes) {
    // After a hang-up nothing more is queued.
    if (hungUp_ || bytes.empty()) {
        return;
    }
    output_.emplace(due, std::move(bytes));
}

void SerialLine::FlushDue(Clock::time_point now) {
    // Moves every due entry, in due order and insertion order for equal times, into pending_
    // behind any bytes that are still unwritten.
    while (!output_.empty() && output_.begin()->first <= now) {
        pending_ += output_.begin()->second;
        output_.erase(output_.begin());
    }
    WritePending();
}

void SerialLine::WritePending() {
    while (!pending_.empty() && masterFd_ >= 0) {
        // The write is non-blocking; a short write or EAGAIN leaves the rest in pending_, and Run
        // asks for POLLOUT until the terminal has room.
        const ssize_t written = write(masterFd_, pending_.data(), pending_.size());
        if (written > 0) {
            pending_.erase(0, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    // Beyond kMaxPendingOutput, all of pending_ is dropped, not just the excess; after a hang-up
    // it is always dropped.
    if (pending_.size() > kMaxPendingOutput || masterFd_ < 0) {
        pending_.clear();
    }
}

}  // namespace kinetra::sim
