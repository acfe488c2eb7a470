// Channel records: the back-end channel, its receive and dispatch threads, the receive queue, the
// flag word and the comm status, and sending.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Protocol.h"
#include "Tables.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/platform/platform.h"

namespace kinetra::dravex {

class BackendLibrary;

// Flag word bits.
enum ChannelFlag : int {
    CHANNEL_RECEIVE_STARTING = 1,
    CHANNEL_DISPATCH_STARTING = 2,
    CHANNEL_RECEIVE_RUNNING = 4,
    CHANNEL_DISPATCH_RUNNING = 8,
    CHANNEL_ERROR = 16,
    CHANNEL_STOP_REQUESTED = 32,
};
inline constexpr int kChannelThreadBits =
    CHANNEL_RECEIVE_STARTING | CHANNEL_DISPATCH_STARTING | CHANNEL_RECEIVE_RUNNING | CHANNEL_DISPATCH_RUNNING;

// The comm status code of a flag word.
int CommStatusOf(int flags);

// How channel threads are started; replaceable so that tests can make a start fail.
using ThreadStarter = std::function<std::thread(std::string name, platform::ThreadPriority priority,
                                                std::function<void()> body)>;
// Sets the starter (an empty function restores platform::StartThread).
void SetThreadStarter(ThreadStarter starter);

// The deadline timeoutMs (negative: 0) from now.
inline std::chrono::steady_clock::time_point DeadlineAfterMs(int timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

// Milliseconds left until deadline, rounded up so that a wait never ends before it; 0 once passed.
inline int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// After the last reader left ReceiveUntil, the receive thread stays out of the back-end's receive
// this long, so that a reader that reads again straight away finds the line free. Lines that
// arrive meanwhile wait in the back-end.
inline constexpr std::chrono::milliseconds kReaderTurnGrace{2};

// How long the dispatch thread waits for its queue event before it looks round again.
inline constexpr int kDispatchWaitMs = 5000;

class ChannelRecord {
  public:
    ChannelRecord(int handle, std::shared_ptr<DeviceRecord> device, int backendChannel, int channelIndex,
                  int libraryType);
    ~ChannelRecord();
    ChannelRecord(const ChannelRecord&) = delete;
    ChannelRecord& operator=(const ChannelRecord&) = delete;

    int Handle() const { return handle_; }
    const DeviceRecord& Device() const { return *device_; }
    int BackendChannel() const { return backendChannel_; }
    // The device's channel index it was opened by.
    int ChannelIndex() const { return channelIndex_; }
    int LibraryType() const { return libraryType_; }

    // Node records, made with the channel (Tables.cpp).
    void SetNode(int nodeId, std::shared_ptr<NodeRecord> node);
    // The node record of the id, or null outside 1..127.
    std::shared_ptr<NodeRecord> Node(int nodeId) const;

    // True on the channel's own receive or dispatch thread.
    bool IsChannelThread() const;
    bool IsDispatchThread() const;

    int Flags() const;
    int CommStatus() const { return CommStatusOf(Flags()); }

    // drxCIChannelStartComm: stores the callback, refuses unless idle, channelStart, starts threads.
    int StartComm(DrxChannelCallback callback);
    // drxCIChannelStopComm: refuses unless running, stops and joins the threads, channelStop.
    int StopComm();
    // A close: ends and joins the threads whatever the state (the back-end is not called), then runs
    // `close` under the control lock, so that no start slips in between. Returns close's result, or
    // DRX_ERR_CHANNEL_STATE on a thread of this channel (nothing done).
    int StopThreadsAndClose(const std::function<int()>& close);

    // Sends a message with the time-out: DRX_ERR_CHANNEL_STATE unless running, DRX_ERR_FAILED when
    // it cannot be encoded for the library type, DRX_ERR_BACKEND_FUNCTION, or the back-end's error.
    // inLineOrder (when given) runs under the send lock right before the back-end call, so that what
    // it records follows the order of the messages on the line.
    int Send(const MCMessage& message, int timeoutMs, const std::function<void()>& inLineOrder = {});
    // As Send, for a message that make() gives under the send lock, so that what it depends on
    // follows the order of the messages on the line. A message that cannot be encoded gives
    // DRX_ERR_FAILED after make() ran.
    int SendMade(const std::function<MCMessage()>& make, int timeoutMs);
    // Runs `body` under one hold of the send lock with a function that sends one message as Send
    // does (without inLineOrder), and gives body's result. Several messages, and what body records
    // about them, thus follow their order on the line with no other sender's message between them.
    // DRX_ERR_CHANNEL_STATE or DRX_ERR_BACKEND_FUNCTION before body runs, as Send.
    using SendOne = std::function<int(const MCMessage&)>;
    int SendInTurn(const std::function<int(const SendOne& send)>& body, int timeoutMs);

    // Waits up to timeoutMs until every queued message has been applied. True when drained, at once
    // on the dispatch thread itself or when no dispatch thread runs; false on time-out.
    bool WaitQueueDrained(int timeoutMs);

    // A reader's wait for its answer on a running text-line channel: until answered() (tested
    // after every received line) holds or deadline passes, the reader takes the back-end's
    // receive itself whenever no other thread is in it, so that its answer wakes it straight from
    // the line instead of through the receive thread, which stays out of the back-end's receive
    // while readers wait. What it receives is applied or queued as the receive thread would. True
    // when answered() held; false at the deadline, or at once when it cannot receive here (other
    // library types, not running, the back-end's receive failed: the receive thread deals with
    // that; or received values wait for the dispatch thread, the answer perhaps among them): the
    // caller then waits for its answer as usual.
    bool ReceiveUntil(const std::function<bool()>& answered, std::chrono::steady_clock::time_point deadline);

    // Receive side, public for tests: queues one message (false and a DRX_WARN_QUEUE_FULL
    // callback when the queue holds kDrxReceiveQueueLimit already). The callback runs at once on
    // a channel thread; a reader's overflow is reported by the receive thread.
    bool Enqueue(const MCMessage& message);
    // Receive side: applies a value at once when nothing waits in the queue or is being
    // applied before it and its register has no event handler (the reader waiting for it is
    // released without a hop through the dispatch thread); else queues the message.
    void Deliver(const MCMessage& message);

  private:
    void ChangeFlags(int set, int clear);
    // Gives the comm-status changes queued by ChangeFlags to the callback, oldest first, unless
    // another thread does so already: that thread then gives them after the ones before them, so
    // that the callback sees them one at a time and in the order they happened.
    void ReportStatusChanges();
    // Nothing waits in the receive queue or is being applied.
    bool QueueIdle();
    void RaiseCallback(int kind, int value);
    int StartThreads(const std::shared_ptr<BackendLibrary>& library);
    void JoinThreads();
    void ReceiveLoop(std::shared_ptr<BackendLibrary> library);
    void ReceiveMessages(int type, backend::TextLineChannelReceiveMessageFn receiveLine,
                         backend::ChannelReceiveMessageFn receiveFrame);
    // What one back-end receive brought.
    enum class Received {
        Nothing,      // nothing arrived, or a line that is no register line (dropped)
        Message,      // a message, applied or queued
        BusEvent,     // a CAN status event (*event: its identifier)
        ChannelEnds,  // a CAN error event (*event: its identifier): the channel ends
        Failed,       // the back-end's error (*event: its result)
    };
    // One back-end receive of up to sliceMs; a message that came is delivered. Call with the turn.
    Received ReceiveOne(backend::TextLineChannelReceiveMessageFn receiveLine,
                        backend::ChannelReceiveMessageFn receiveFrame, int sliceMs, int* event);
    // The receive turn: one thread at a time in the back-end's receive. The receive thread takes it
    // when no one holds it and no reader waits (kReaderTurnGrace after the last reader left).
    enum class Turn {
        Taken,
        ReaderNews,  // readers left something to report (*news); the turn is not taken
        End,         // the threads end
    };
    struct ReaderNews {
        int failure = 0;    // a reader's failed receive: the back-end's result
        int overflows = 0;  // messages readers found no room for in the queue
    };
    class TurnHold;
    Turn AwaitReceiveThreadTurn(ReaderNews* news);
    void ReleaseTurn();
    // Wakes the threads that wait for the turn (the threads end).
    void WakeTurnWaiters();
    void DispatchLoop();
    void DispatchMessages();
    void ClearQueue();

    const int handle_;
    const std::shared_ptr<DeviceRecord> device_;
    const int backendChannel_;
    const int channelIndex_;
    const int libraryType_;
    std::array<std::shared_ptr<NodeRecord>, kDrxNodesPerChannel> nodes_;  // set before the record is entered

    std::recursive_mutex control_;  // serialises start, stop and close; guards the thread objects, closed_
    bool closed_ = false;
    std::thread receiveThread_;
    std::thread dispatchThread_;
    std::atomic<std::thread::id> receiveId_{};
    std::atomic<std::thread::id> dispatchId_{};
    std::atomic<bool> endThreads_{false};  // stop requested or error: both threads end
    platform::Event wakeEvent_{platform::Event::Mode::ManualReset};  // set with endThreads_

    mutable std::mutex status_;  // guards flags_
    int flags_ = 0;
    std::atomic<DrxChannelCallback> callback_{nullptr};

    // Taken under status_ (to queue a change in the order of the changes) or alone; never held
    // around the callback.
    std::mutex reportLock_;          // guards statusReports_, reporting_
    std::deque<int> statusReports_;  // comm-status changes not yet given to the callback
    bool reporting_ = false;         // a thread gives them to the callback

    std::mutex queueLock_;  // guards queue_, applying_, dispatchAlive_; held while a value is applied
    std::deque<MCMessage> queue_;
    std::size_t applying_ = 0;    // messages the dispatch thread took and still applies
    bool dispatchAlive_ = false;  // a dispatch thread will apply queued messages
    std::condition_variable queueDrained_;
    platform::Event queueEvent_{platform::Event::Mode::AutoReset};  // set when a message is queued

    std::mutex sendLock_;  // held around one back-end send

    std::mutex turnLock_;               // guards receiving_, readersReceiving_, lastReaderLeft_, readerNews_
    std::condition_variable turnFree_;  // readers: the turn was released, or the threads end
    std::condition_variable receiveThreadTurn_;  // the receive thread: its turn may be due, or the end
    bool receiving_ = false;                     // a thread is in the back-end's receive
    int readersReceiving_ = 0;                   // readers in ReceiveUntil
    std::chrono::steady_clock::time_point lastReaderLeft_{};
    ReaderNews readerNews_;  // for the receive thread to report
};

}  // namespace kinetra::dravex
