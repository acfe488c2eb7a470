// Channel records: the back-end channel, its receive and dispatch threads, the receive queue, the
// flag word and the comm status, and sending.
#pragma once

#include <array>
#include <atomic>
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

// How long the dispatch thread waits for its queue event before it looks round again.
inline constexpr int kDispatchWaitMs = 5000;

class ChannelRecord {
  public:
    ChannelRecord(int handle, std::shared_ptr<DeviceRecord> device, int backendChannel, int libraryType);
    ~ChannelRecord();
    ChannelRecord(const ChannelRecord&) = delete;
    ChannelRecord& operator=(const ChannelRecord&) = delete;

    int Handle() const { return handle_; }
    const DeviceRecord& Device() const { return *device_; }
    int BackendChannel() const { return backendChannel_; }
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

    // Waits up to timeoutMs until every queued message has been applied. True when drained, at once
    // on the dispatch thread itself or when no dispatch thread runs; false on time-out.
    bool WaitQueueDrained(int timeoutMs);

    // Receive-thread side, public for tests: queues one message (false and a DRX_WARN_QUEUE_FULL
    // callback when the queue holds kDrxReceiveQueueLimit already).
    bool Enqueue(const MCMessage& message);
    // Receive-thread side: applies a value at once when nothing waits in the queue or is being
    // applied before it and its register has no event handler (the reader waiting for it is
    // released without a hop through the dispatch thread); else queues the message.
    void Deliver(const MCMessage& message);

  private:
    void ChangeFlags(int set, int clear);
    void RaiseCallback(int kind, int value);
    int StartThreads(const std::shared_ptr<BackendLibrary>& library);
    void JoinThreads();
    void ReceiveLoop(std::shared_ptr<BackendLibrary> library);
    void ReceiveMessages(int type, backend::TextLineChannelReceiveMessageFn receiveLine,
                         backend::ChannelReceiveMessageFn receiveFrame);
    void DispatchLoop();
    void DispatchMessages();
    void ClearQueue();

    const int handle_;
    const std::shared_ptr<DeviceRecord> device_;
    const int backendChannel_;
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

    std::mutex queueLock_;  // guards queue_, applying_, dispatchAlive_; held while a value is applied
    std::deque<MCMessage> queue_;
    std::size_t applying_ = 0;    // messages the dispatch thread took and still applies
    bool dispatchAlive_ = false;  // a dispatch thread will apply queued messages
    std::condition_variable queueDrained_;
    platform::Event queueEvent_{platform::Event::Mode::AutoReset};  // set when a message is queued

    std::mutex sendLock_;  // held around one back-end send
};

}  // namespace kinetra::dravex
