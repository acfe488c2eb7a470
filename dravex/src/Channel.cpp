/*
 * Runs one device channel. StartComm starts the back-end channel and two threads: a receive thread
 * that pulls lines or frames from the back-end, and a dispatch thread that applies queued messages
 * to the nodes. Status is a set of flag bits changed under status_; each change of the derived
 * comm status is queued and reported in order through the channel callback. The back-end's receive
 * is shared through a turn kept under turnLock_: readers in ReceiveUntil take it while the receive
 * thread waits, and pass their failures and overflows back to it as ReaderNews. Start, stop and
 * close are refused on the channel threads and are serialised by control_.
 */
#include "Channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "Backend.h"
#include "Node.h"

namespace kinetra::dravex {
namespace {

// Allocated once and never destroyed, so it stays usable during static destruction.
std::mutex& StarterLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

ThreadStarter& Starter() {
    static ThreadStarter* starter = new ThreadStarter;
    return *starter;
}

// Copies the starter under the lock and calls it outside the lock, so a slow starter never holds
// up SetThreadStarter. Without an installed starter the platform thread function is used; both run
// at the highest priority.
std::thread StartChannelThread(std::string name, std::function<void()> body) {
    ThreadStarter starter;
    {
        std::lock_guard guard(StarterLock());
        starter = Starter();
    }
    if (starter) {
        return starter(std::move(name), platform::ThreadPriority::Highest, std::move(body));
    }
    return platform::StartThread(std::move(name), platform::ThreadPriority::Highest, std::move(body));
}

// Text-line back-ends also report an idle line. Both results count as an empty slice, not as a
// failure.
bool IsNothingArrived(int result, bool textLines) {
    return result == backend::BACKEND_ERR_NO_MESSAGE ||
           (textLines && result == backend::BACKEND_TEXT_LINE_IDLE);
}

}  // namespace

void SetThreadStarter(ThreadStarter starter) {
    std::lock_guard guard(StarterLock());
    Starter() = std::move(starter);
}

// Checks stop before error and error before running. Stop alone is stopped, and stop with other
// bits is stopping. Error alone is error, and error with other bits is error-alive. Exactly the
// thread bits is running, and anything else is idle. For example, stop plus error gives stopping.
int CommStatusOf(int flags) {
    if (flags == CHANNEL_STOP_REQUESTED) {
        return DRX_COMM_STOPPED;
    }
    if ((flags & CHANNEL_STOP_REQUESTED) != 0) {
        return DRX_COMM_STOPPING;
    }
    if (flags == CHANNEL_ERROR) {
        return DRX_COMM_ERROR;
    }
    if ((flags & CHANNEL_ERROR) != 0) {
        return DRX_COMM_ERROR_ALIVE;
    }
    if (flags == kChannelThreadBits) {
        return DRX_COMM_RUNNING;
    }
    return DRX_COMM_IDLE;
}

ChannelRecord::ChannelRecord(int handle, std::shared_ptr<DeviceRecord> device, int backendChannel,
                             int channelIndex, int libraryType)
    : handle_(handle),
      device_(std::move(device)),
      backendChannel_(backendChannel),
      channelIndex_(channelIndex),
      libraryType_(libraryType) {}

// The join wakes both loops first, so it cannot wait on a thread that is still blocked.
ChannelRecord::~ChannelRecord() {
    // Records are deleted only after their threads were joined; this covers a record that was made
    // but never entered.
    if (receiveThread_.joinable() || dispatchThread_.joinable()) {
        JoinThreads();
    }
}

// Unlike Node, this has no range check: nodeId must lie within kDrxMinNodeId to kDrxMaxNodeId.
void ChannelRecord::SetNode(int nodeId, std::shared_ptr<NodeRecord> node) {
    nodes_[static_cast<std::size_t>(nodeId - kDrxMinNodeId)] = std::move(node);
}

// Ids out of range give null instead of indexing. Slot 0 holds kDrxMinNodeId.
std::shared_ptr<NodeRecord> ChannelRecord::Node(int nodeId) const {
    if (nodeId < kDrxMinNodeId || nodeId > kDrxMaxNodeId) {
        return nullptr;
    }
    return nodes_[static_cast<std::size_t>(nodeId - kDrxMinNodeId)];
}

// Each loop stores its id on entry and resets it to the empty id on exit, so a stopped channel
// matches no running thread.
bool ChannelRecord::IsChannelThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return self == receiveId_.load() || self == dispatchId_.load();
}

bool ChannelRecord::IsDispatchThread() const {
    return std::this_thread::get_id() == dispatchId_.load();
}

int ChannelRecord::Flags() const {
    std::lock_guard guard(status_);
    return flags_;
}

// Applies the set bits, then the clear bits, so a bit named in both ends up cleared. Setting error
// or stop also ends both loops: endThreads_ and the wake event reach the dispatch thread, and
// WakeTurnWaiters reaches the receive thread and any readers.
void ChannelRecord::ChangeFlags(int set, int clear) {
    bool changed = false;
    const bool ending = (set & (CHANNEL_ERROR | CHANNEL_STOP_REQUESTED)) != 0;
    {
        std::lock_guard guard(status_);
        const int before = CommStatusOf(flags_);
        flags_ = (flags_ | set) & ~clear;
        const int after = CommStatusOf(flags_);
        if (ending) {
            endThreads_.store(true);
            wakeEvent_.Set();
        }
        if (before != after) {
            // Queued under the status lock, so in the order of the changes.
            std::lock_guard reports(reportLock_);
            statusReports_.push_back(after);
            changed = true;
        }
    }
    if (ending) {
        WakeTurnWaiters();
    }
    // Reported outside the status lock, so a callback that reads Flags does not deadlock.
    if (changed) {
        ReportStatusChanges();
    }
}

// Only one thread drains the reports at a time. A thread that finds reporting_ set leaves its
// entry to the draining thread, which loops until the queue is empty. Callbacks therefore never
// overlap and keep queue order.
void ChannelRecord::ReportStatusChanges() {
    std::unique_lock lock(reportLock_);
    if (reporting_) {
        return;
    }
    reporting_ = true;
    // Ends the turn also when the callback throws, so that later changes are still reported.
    struct Turn {
        ~Turn() {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            reporting = false;
        }
        std::unique_lock<std::mutex>& lock;
        bool& reporting;
    } turn{lock, reporting_};
    while (!statusReports_.empty()) {
        const int status = statusReports_.front();
        statusReports_.pop_front();
        // Unlocked around the callback so that other threads can queue reports meanwhile.
        lock.unlock();
        RaiseCallback(DRX_CALLBACK_COMM_STATUS, status);
        lock.lock();
    }
}

void ChannelRecord::RaiseCallback(int kind, int value) {
    // callback_ is atomic because StartComm replaces it while the channel threads may read it.
    const DrxChannelCallback callback = callback_.load();
    if (callback != nullptr) {
        callback(kind, value);
    }
}

// Refused on the channel threads: a start may have to join the receive thread.
int ChannelRecord::StartComm(DrxChannelCallback callback) {
    if (IsChannelThread()) {
        return DRX_ERR_CHANNEL_STATE;
    }
    std::lock_guard control(control_);
    if (closed_) {
        return DRX_ERR_UNKNOWN_CHANNEL;  // closed by another thread since it was looked up
    }
    // Stored even when the start is refused below.
    callback_.store(callback);
    const int flags = Flags();
    // Refuses while stopping, in error, already running, or while a thread from an earlier run is
    // not yet joined.
    if ((flags & (CHANNEL_STOP_REQUESTED | CHANNEL_ERROR)) != 0 || flags == kChannelThreadBits ||
        receiveThread_.joinable() || dispatchThread_.joinable()) {
        return DRX_ERR_CHANNEL_STATE;
    }
    const std::shared_ptr<BackendLibrary> library = FindBackendLibrary(device_->libraryHandle);
    if (library == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    const auto start = library->Resolve<backend::ChannelStartFn>(backend::BACKEND_FN_CHANNEL_START);
    if (start == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    // The threads start only once the back-end channel has started. A non-zero result is
    // translated by DrxBackendError.
    const int result = start(backendChannel_);
    if (result != 0) {
        return DrxBackendError(result);
    }
    return StartThreads(library);
}

// Starts the receive thread, then the dispatch thread. Each STARTING bit is set first, and each
// loop sets its RUNNING bit itself. If the dispatch thread cannot be created, the receive thread,
// already running, is ended and joined and all thread bits are cleared.
int ChannelRecord::StartThreads(const std::shared_ptr<BackendLibrary>& library) {
    ClearQueue();
    // The nodes keep what they owe: answers to requests sent before the start may still come, late,
    // and the marker rules settle them as ever.
    endThreads_.store(false);
    wakeEvent_.Reset();
    {
        std::lock_guard guard(turnLock_);
        // Reader news left from an earlier run would otherwise end the new receive loop at once.
        readerNews_ = ReaderNews{};
    }

    ChangeFlags(CHANNEL_RECEIVE_STARTING, 0);
    try {
        // The captured shared pointer keeps the module loaded for the life of the thread, even
        // after its handle is freed.
        receiveThread_ = StartChannelThread("drx-rx-" + std::to_string(handle_),
                                            [this, library] { ReceiveLoop(library); });
    } catch (...) {
        ChangeFlags(0, CHANNEL_RECEIVE_STARTING);
        return DRX_ERR_FAILED;
    }

    ChangeFlags(CHANNEL_DISPATCH_STARTING, 0);
    {
        std::lock_guard guard(queueLock_);
        // Set before the thread exists, so that Deliver may apply values inline and
        // WaitQueueDrained waits from the first message on.
        dispatchAlive_ = true;
    }
    try {
        dispatchThread_ =
            StartChannelThread("drx-dsp-" + std::to_string(handle_), [this] { DispatchLoop(); });
    } catch (...) {
        {
            std::lock_guard guard(queueLock_);
            dispatchAlive_ = false;
        }
        // Back to idle so that the channel can be started again.
        endThreads_.store(true);
        wakeEvent_.Set();
        WakeTurnWaiters();
        if (receiveThread_.joinable()) {
            receiveThread_.join();
        }
        ChangeFlags(0, kChannelThreadBits);
        return DRX_ERR_FAILED;
    }
    return DRX_OK;
}

// Ends both loops by flag, event and condition variables, then joins the receive thread before the
// dispatch thread.
void ChannelRecord::JoinThreads() {
    endThreads_.store(true);
    wakeEvent_.Set();
    WakeTurnWaiters();
    if (receiveThread_.joinable()) {
        receiveThread_.join();
    }
    if (dispatchThread_.joinable()) {
        dispatchThread_.join();
    }
}

// Only a fully running channel can be stopped. Status goes to stopping, then to stopped once the
// threads clear their own bits, then to idle. The back-end stop runs after the join, so no thread
// is inside its receive.
int ChannelRecord::StopComm() {
    if (IsChannelThread()) {
        return DRX_ERR_CHANNEL_STATE;
    }
    std::lock_guard control(control_);
    if (Flags() != kChannelThreadBits) {
        return DRX_ERR_CHANNEL_STATE;
    }
    ChangeFlags(CHANNEL_STOP_REQUESTED, 0);
    JoinThreads();
    ChangeFlags(0, kChannelThreadBits | CHANNEL_STOP_REQUESTED);
    ClearQueue();

    const std::shared_ptr<BackendLibrary> library = FindBackendLibrary(device_->libraryHandle);
    if (library == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    const auto stop = library->Resolve<backend::ChannelStopFn>(backend::BACKEND_FN_CHANNEL_STOP);
    if (stop == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    const int result = stop(backendChannel_);
    return result == 0 ? DRX_OK : DrxBackendError(result);
}

// Joins any threads whatever the flags, then calls close. Only a DRX_OK result marks the record
// closed, which makes a later StartComm return DRX_ERR_UNKNOWN_CHANNEL.
int ChannelRecord::StopThreadsAndClose(const std::function<int()>& close) {
    if (IsChannelThread()) {
        return DRX_ERR_CHANNEL_STATE;
    }
    std::lock_guard control(control_);
    if (receiveThread_.joinable() || dispatchThread_.joinable()) {
        JoinThreads();
        ChangeFlags(0, kChannelThreadBits | CHANNEL_STOP_REQUESTED);
    }
    ClearQueue();
    const int result = close();
    closed_ = result == DRX_OK;
    return result;
}

// Resetting applying_ and notifying lets WaitQueueDrained return at once.
void ChannelRecord::ClearQueue() {
    std::lock_guard guard(queueLock_);
    queue_.clear();
    applying_ = 0;
    queueDrained_.notify_all();
}

// The queue is capped at kDrxReceiveQueueLimit; a message beyond the cap is dropped. On channel
// threads the warning goes straight to the callback. A reader thread only counts it, and the
// receive thread raises it later.
bool ChannelRecord::Enqueue(const MCMessage& message) {
    {
        std::lock_guard guard(queueLock_);
        if (queue_.size() < static_cast<std::size_t>(kDrxReceiveQueueLimit)) {
            queue_.push_back(message);
            queueEvent_.Set();
            return true;
        }
    }
    if (IsChannelThread()) {
        RaiseCallback(DRX_CALLBACK_FAULT, DRX_WARN_QUEUE_FULL);
    } else {
        // A reader received it: the channel callback runs on the channel threads only.
        {
            std::lock_guard guard(turnLock_);
            ++readerNews_.overflows;
        }
        receiveThreadTurn_.notify_one();
    }
    return false;
}

// Applies the value inline when nothing is queued or being applied and the dispatch thread is
// alive; doing so under queueLock_ keeps it in order with queued messages. If ApplyUnhandledValue
// declines the value, it is queued.
void ChannelRecord::Deliver(const MCMessage& message) {
    {
        std::lock_guard guard(queueLock_);
        if (queue_.empty() && applying_ == 0 && dispatchAlive_ && ApplyUnhandledValue(*this, message)) {
            return;
        }
    }
    Enqueue(message);
}

bool ChannelRecord::QueueIdle() {
    std::lock_guard guard(queueLock_);
    return queue_.empty() && applying_ == 0;
}

// Waits for an empty queue with no batch in flight, or for the dispatch thread to end. A negative
// timeout acts as 0, which is a single check.
bool ChannelRecord::WaitQueueDrained(int timeoutMs) {
    if (IsDispatchThread()) {
        return true;  // its own batch cannot finish while it waits
    }
    std::unique_lock lock(queueLock_);
    return queueDrained_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                  [this] { return (queue_.empty() && applying_ == 0) || !dispatchAlive_; });
}

// Holds the receive turn until the scope ends, also when a delivery throws.
class ChannelRecord::TurnHold {
  public:
    explicit TurnHold(ChannelRecord& channel) : channel_(channel) {}
    ~TurnHold() { channel_.ReleaseTurn(); }
    TurnHold(const TurnHold&) = delete;
    TurnHold& operator=(const TurnHold&) = delete;

  private:
    ChannelRecord& channel_;
};

// Resolves the receive function for the library type. An unknown type or a missing export sets the
// error bit, and ReceiveMessages then returns at once. On every exit the receive bits are cleared
// and the id is reset.
void ChannelRecord::ReceiveLoop(std::shared_ptr<BackendLibrary> library) {
    receiveId_.store(std::this_thread::get_id());
    ChangeFlags(CHANNEL_RECEIVE_RUNNING, 0);

    const int type = library->Type();
    backend::TextLineChannelReceiveMessageFn receiveLine = nullptr;
    backend::ChannelReceiveMessageFn receiveFrame = nullptr;
    if (type == DRX_LIBRARY_TEXT_LINES) {
        receiveLine = library->Resolve<backend::TextLineChannelReceiveMessageFn>(
            backend::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE);
    } else if (type == DRX_LIBRARY_CAN_11BIT || type == DRX_LIBRARY_CAN_29BIT) {
        receiveFrame =
            library->Resolve<backend::ChannelReceiveMessageFn>(backend::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE);
    }
    if (receiveLine == nullptr && receiveFrame == nullptr) {
        ChangeFlags(CHANNEL_ERROR, 0);
    }

    try {
        ReceiveMessages(type, receiveLine, receiveFrame);
    } catch (...) {
        ChangeFlags(CHANNEL_ERROR, 0);  // out of memory: the channel ends as on a receive error
    }

    ChangeFlags(0, CHANNEL_RECEIVE_STARTING | CHANNEL_RECEIVE_RUNNING);
    receiveId_.store(std::thread::id{});
}

void ChannelRecord::ReceiveMessages(int type, backend::TextLineChannelReceiveMessageFn receiveLine,
                                    backend::ChannelReceiveMessageFn receiveFrame) {
    // The line function is used only for text-line libraries.
    if (type != DRX_LIBRARY_TEXT_LINES) {
        receiveLine = nullptr;
    }
    // Each pass either ends, handles reader news, or holds the turn for one slice.
    while (receiveLine != nullptr || receiveFrame != nullptr) {
        int event = 0;
        Received received = Received::Nothing;
        ReaderNews news;
        switch (AwaitReceiveThreadTurn(&news)) {
            case Turn::End:
                return;
            case Turn::ReaderNews:
                // A failure met by a reader ends the channel here, just as the receive thread's
                // own failure would.
                for (; news.overflows > 0; --news.overflows) {
                    RaiseCallback(DRX_CALLBACK_FAULT, DRX_WARN_QUEUE_FULL);
                }
                if (news.failure != 0) {
                    received = Received::Failed;
                    event = news.failure;
                }
                break;
            case Turn::Taken: {
                // The turn is released after the single slice, so waiting readers can take it
                // between slices.
                const TurnHold hold(*this);
                received = ReceiveOne(receiveLine, receiveFrame, kDrxReceiveSliceMs, &event);
                break;
            }
        }
        switch (received) {
            case Received::Nothing:
            case Received::Message:
                break;
            case Received::BusEvent:
                RaiseCallback(DRX_CALLBACK_BUS_EVENT, event);
                break;
            // An error frame is raised as a bus event, then ends the channel.
            case Received::ChannelEnds:
                RaiseCallback(DRX_CALLBACK_BUS_EVENT, event);
                ChangeFlags(CHANNEL_ERROR, 0);
                return;
            case Received::Failed:
                RaiseCallback(DRX_CALLBACK_FAULT, event);
                ChangeFlags(CHANNEL_ERROR, 0);
                return;
        }
    }
}

// Makes one back-end receive of up to sliceMs into zeroed buffers. A result meaning nothing
// arrived, or a line that does not decode, gives Nothing. Any other non-zero result gives Failed
// with the result as event. A status or error frame gives BusEvent or ChannelEnds, with the frame
// identifier as event. Any other message is delivered.
ChannelRecord::Received ChannelRecord::ReceiveOne(backend::TextLineChannelReceiveMessageFn receiveLine,
                                                  backend::ChannelReceiveMessageFn receiveFrame, int sliceMs,
                                                  int* event) {
    char line[backend::kTextLineBufferSize] = {};
    backend::ChannelMessage frame;
    std::memset(&frame, 0, sizeof frame);
    const int result = receiveLine != nullptr ? receiveLine(backendChannel_, sliceMs, line)
                                              : receiveFrame(backendChannel_, sliceMs, &frame);
    if (IsNothingArrived(result, receiveLine != nullptr)) {
        return Received::Nothing;
    }
    if (result != 0) {
        *event = result;
        return Received::Failed;
    }
    MCMessage message;
    if (receiveLine != nullptr) {
        const std::optional<MCMessage> decoded = DecodeTextLine(line, sizeof line);
        if (!decoded) {
            return Received::Nothing;  // not a register line: dropped
        }
        message = *decoded;
    } else {
        const FrameKind kind = DecodeFrame(frame, &message);
        if (kind == FrameKind::StatusEvent || kind == FrameKind::ErrorEvent) {
            *event = static_cast<int>(frame.identifier);
            return kind == FrameKind::StatusEvent ? Received::BusEvent : Received::ChannelEnds;
        }
    }
    Deliver(message);
    return Received::Message;
}

// Waits until the turn is free, meaning no holder and no reader inside ReceiveUntil, or until
// there is something to act on. End takes precedence over news, and news over taking the turn.
// After a reader leaves, the turn is taken only once kReaderTurnGrace has passed. For example, a
// reader that left at t makes a wake at t+G/2 wait until t+G. A reader that comes back sends the
// thread into the wait for a free turn again.
ChannelRecord::Turn ChannelRecord::AwaitReceiveThreadTurn(ReaderNews* news) {
    std::unique_lock lock(turnLock_);
    const auto free = [this] { return !receiving_ && readersReceiving_ == 0; };
    const auto wake = [this] {
        return endThreads_.load() || readerNews_.failure != 0 || readerNews_.overflows != 0;
    };
    for (;;) {
        receiveThreadTurn_.wait(lock, [&] { return wake() || free(); });
        if (endThreads_.load()) {
            return Turn::End;
        }
        if (readerNews_.failure != 0 || readerNews_.overflows != 0) {
            *news = std::exchange(readerNews_, ReaderNews{});
            return Turn::ReaderNews;
        }
        const std::chrono::steady_clock::time_point resume = lastReaderLeft_ + kReaderTurnGrace;
        if (std::chrono::steady_clock::now() >= resume) {
            break;
        }
        receiveThreadTurn_.wait_until(lock, resume, [&] { return wake() || !free(); });
    }
    receiving_ = true;
    return Turn::Taken;
}

// Readers waiting in ReceiveUntil are woken first; only when there are none is the receive thread
// woken.
void ChannelRecord::ReleaseTurn() {
    bool readers = false;
    {
        std::lock_guard guard(turnLock_);
        receiving_ = false;
        readers = readersReceiving_ > 0;
    }
    if (readers) {
        turnFree_.notify_all();
    } else {
        receiveThreadTurn_.notify_one();
    }
}

void ChannelRecord::WakeTurnWaiters() {
    {
        std::lock_guard guard(turnLock_);  // no waiter misses the end between its test and its wait
    }
    turnFree_.notify_all();
    receiveThreadTurn_.notify_one();
}

// Receives on the caller's thread until answered() holds, the channel stops running or the
// deadline passes; this works only for text-line libraries. Lines go through ReceiveOne and
// Deliver, just as on the receive thread. Returns true only when answered() held.
bool ChannelRecord::ReceiveUntil(const std::function<bool()>& answered,
                                 std::chrono::steady_clock::time_point deadline) {
    if (libraryType_ != DRX_LIBRARY_TEXT_LINES) {
        return false;
    }
    const std::shared_ptr<BackendLibrary> library = FindBackendLibrary(device_->libraryHandle);
    if (library == nullptr || library->Type() != DRX_LIBRARY_TEXT_LINES) {
        return false;
    }
    const auto receiveLine = library->Resolve<backend::TextLineChannelReceiveMessageFn>(
        backend::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE);
    if (receiveLine == nullptr) {
        return false;
    }

    // While readers wait here, the receive thread leaves the back-end's receive to them.
    struct Presence {
        explicit Presence(ChannelRecord& channel) : channel_(channel) {
            std::lock_guard guard(channel_.turnLock_);
            ++channel_.readersReceiving_;
        }
        ~Presence() {
            bool last = false;
            {
                std::lock_guard guard(channel_.turnLock_);
                // The last reader wakes the receive thread only when no one holds the turn.
                // Otherwise the holder's ReleaseTurn does it.
                last = --channel_.readersReceiving_ == 0 && !channel_.receiving_;
                // This stamp starts the grace period. A hand-over stores the clock's epoch, which
                // is already past, so the receive thread resumes at once.
                channel_.lastReaderLeft_ =
                    handOver ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now();
            }
            if (last) {
                channel_.receiveThreadTurn_.notify_one();
            }
        }
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;
        ChannelRecord& channel_;
        bool handOver = false;  // the receive thread takes over at once, without the grace
    };
    Presence presence(*this);

    for (;;) {
        if (answered()) {
            return true;
        }
        if (CommStatus() != DRX_COMM_RUNNING) {
            return false;
        }
        // No time left ends the wait as a timeout.
        const int leftMs = MillisecondsLeft(deadline);
        if (leftMs == 0) {
            return false;
        }
        {
            std::unique_lock lock(turnLock_);
            if (endThreads_.load()) {
                return false;
            }
            if (receiving_) {
                // Another thread receives; it releases the turn after each line and slice.
                turnFree_.wait_until(lock, deadline, [this] { return !receiving_ || endThreads_.load(); });
                continue;
            }
            receiving_ = true;
        }
        const TurnHold hold(*this);
        // With the turn held nothing new arrives. A value that waits in the queue or is being
        // applied reaches its readers from the dispatch thread, which cannot wake a reader inside
        // the back-end's receive: the answer may be among them, so wait for it instead and leave
        // the line to the receive thread.
        if (!QueueIdle()) {
            presence.handOver = true;
            return false;
        }
        if (answered()) {
            return true;
        }
        int event = 0;
        // The slice is capped by the time left, so a deadline shorter than kDrxReceiveSliceMs is
        // not overrun by the rest of a full slice.
        if (ReceiveOne(receiveLine, nullptr, std::min(leftMs, kDrxReceiveSliceMs), &event) ==
            Received::Failed) {
            // The receive thread reports it and ends the channel, as if it had met it itself.
            {
                std::lock_guard guard(turnLock_);
                readerNews_.failure = event;
            }
            receiveThreadTurn_.notify_one();
            return false;
        }
    }
}

// On any exit, thrown or not, the thread marks itself dead and wakes drain waiters. Deliver then
// stops applying inline and WaitQueueDrained stops waiting.
void ChannelRecord::DispatchLoop() {
    dispatchId_.store(std::this_thread::get_id());
    ChangeFlags(CHANNEL_DISPATCH_RUNNING, 0);

    try {
        DispatchMessages();
    } catch (...) {
        ChangeFlags(CHANNEL_ERROR, 0);  // the wait was abandoned, or out of memory
    }

    {
        std::lock_guard guard(queueLock_);
        dispatchAlive_ = false;
        applying_ = 0;
        queueDrained_.notify_all();
    }
    ChangeFlags(0, CHANNEL_DISPATCH_STARTING | CHANNEL_DISPATCH_RUNNING);
    dispatchId_.store(std::thread::id{});
}

// Wakes on either event, or after kDispatchWaitMs. It takes the whole queue as one batch under the
// lock and applies it outside the lock, so receiving can keep queueing meanwhile.
void ChannelRecord::DispatchMessages() {
    std::vector<MCMessage> batch;
    platform::Waitable* const handles[] = {&wakeEvent_, &queueEvent_};
    while (!endThreads_.load()) {
        platform::WaitForAny(handles, kDispatchWaitMs);
        if (endThreads_.load()) {
            break;
        }
        {
            std::lock_guard guard(queueLock_);
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
            // Counting the batch makes QueueIdle and WaitQueueDrained treat it as pending until
            // all of it is applied.
            applying_ = batch.size();
        }
        for (const MCMessage& message : batch) {
            // A stop in the middle of a batch drops the rest of the batch.
            if (endThreads_.load()) {
                break;
            }
            const int result = ApplyMessage(*this, message);
            // A missing value or an unknown node is not raised as a fault; any other failure is.
            if (result != DRX_OK && result != DRX_WARN_NO_VALUE && result != DRX_ERR_UNKNOWN_NODE) {
                RaiseCallback(DRX_CALLBACK_FAULT, DRX_WARN_DISPATCH_FAILED);
            }
        }
        batch.clear();
        {
            std::lock_guard guard(queueLock_);
            applying_ = 0;
            queueDrained_.notify_all();
        }
    }
}

// inLineOrder runs under the send lock, right before the message is encoded and sent, so its
// effect is ordered like the sends.
int ChannelRecord::Send(const MCMessage& message, int timeoutMs, const std::function<void()>& inLineOrder) {
    return SendMade(
        [&message, &inLineOrder] {
            if (inLineOrder) {
                inLineOrder();
            }
            return message;
        },
        timeoutMs);
}

int ChannelRecord::SendMade(const std::function<MCMessage()>& make, int timeoutMs) {
    return SendInTurn([&make](const SendOne& send) { return send(make()); }, timeoutMs);
}

// The send function is resolved once and body runs under sendLock_, so nothing another sender
// sends can fall between body's messages. The SendOne given to body encodes the message for the
// library type and sends it with timeoutMs.
int ChannelRecord::SendInTurn(const std::function<int(const SendOne& send)>& body, int timeoutMs) {
    if (CommStatus() != DRX_COMM_RUNNING) {
        return DRX_ERR_CHANNEL_STATE;
    }
    const std::shared_ptr<BackendLibrary> library = FindBackendLibrary(device_->libraryHandle);
    if (library == nullptr) {
        return DRX_ERR_BACKEND_FUNCTION;
    }
    const int type = library->Type();
    const bool lines = type == DRX_LIBRARY_TEXT_LINES;
    const auto sendLine = lines ? library->Resolve<backend::TextLineChannelSendMessageFn>(
                                      backend::BACKEND_FN_CHANNEL_SEND_MESSAGE)
                                : nullptr;
    const auto sendFrame =
        lines ? nullptr
              : library->Resolve<backend::ChannelSendMessageFn>(backend::BACKEND_FN_CHANNEL_SEND_MESSAGE);
    // Held across every send body makes, not just one message.
    std::lock_guard guard(sendLock_);
    return body([this, lines, sendLine, sendFrame, type, timeoutMs](const MCMessage& message) {
        int result = 0;
        if (lines) {
            TextLine line;
            if (EncodeTextLine(message, &line) != DRX_OK) {
                return DRX_ERR_FAILED;
            }
            if (sendLine == nullptr) {
                return DRX_ERR_BACKEND_FUNCTION;
            }
            result = sendLine(backendChannel_, timeoutMs, line.text, line.length);
        } else {
            backend::ChannelMessage frame;
            if (EncodeFrame(message, type, &frame) != DRX_OK) {
                return DRX_ERR_FAILED;
            }
            if (sendFrame == nullptr) {
                return DRX_ERR_BACKEND_FUNCTION;
            }
            result = sendFrame(backendChannel_, timeoutMs, &frame);
        }
        return result == 0 ? DRX_OK : DrxBackendError(result);
    });
}

}  // namespace kinetra::dravex
