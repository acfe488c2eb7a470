// The bridge's receive thread, for a caller whose start-up record names a driver event callback.
// It waits in the back-end's receive with a time-out, keeps the frames it takes in a bounded inbox
// that CDrv_ReadEx empties, and calls the callback as soon as something arrived, so the caller's
// reader sleeps until there is work instead of polling the bridge.
//
// Threads: Start and Stop run under the bridge's lock held exclusively, Take and ReadsChannel
// under it held shared; the thread itself never takes that lock (Stop joins it while holding it).
// The callback may read the frames at once: a bridge call on the thread while it announces
// (Announcing) goes without that lock, since nothing the call reads changes before the join.
// The inbox has a lock of its own. While the inbox is full the thread stops receiving: frames then
// wait in the back-end's own queue, which reports its overrun as it always does.
//
// A read that finds the inbox empty asks the back-end, without waiting, for what it already holds
// (under the inbox lock): a frame that arrived while the thread did not get to run (a loaded
// machine) is read all the same, in its place. The back-end hands out no frame that comes after one
// this thread has taken and not yet put in the inbox (kinetra/backend/ReceiveOrder.h), so frames
// keep their order. An adapter event or condition found so is announced by the thread, before its
// next receive.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "kinetra/backend/BackendInterface.h"
#include "kinetra/canbridge/canbridge.h"

namespace kinetra::canbridge {

// How long one back-end receive of the thread waits: the longest Stop waits for the thread.
inline constexpr int kReceiverWaitMs = 10;
// The pause after a receive that answered a condition or a failure at once, so that a lasting one
// (bus off, a closed channel) does not keep the thread spinning.
inline constexpr int kReceiverConditionPauseMs = 1;
// Frames the inbox holds.
inline constexpr std::size_t kReceiverInboxFrames = 64;

class Receiver {
  public:
    Receiver() = default;
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Starts receiving on the channel; `event` is called with the channel handle as device and
    // CDRV_EVENT_RECEIVED when frames arrived, CDRV_EVENT_CONDITION when the back-end reported an
    // adapter event or a condition instead. Throws std::system_error when the thread cannot start.
    void Start(backend::ChannelReceiveMessageFn receive, int channel, CdrvDriverEventFn event);
    // Ends the thread (waiting at most one receive time-out) and drops what the inbox holds.
    void Stop();
    // Whether reads of this channel are served from the inbox.
    bool ReadsChannel(int channel) const;
    // The oldest frame of the inbox, or when it is empty a frame the back-end already holds:
    // CDRV_OK with the frame written, or CDRV_READ_EMPTY at once.
    int Take(CdrvMessage* frame);
    // Whether the calling thread is a receive thread inside its driver event callback.
    static bool Announcing();

  private:
    void Run();
    // A frame the back-end holds, taken without waiting (under lock_); CDRV_READ_EMPTY for none,
    // and for an adapter event or condition, which is left to the thread to announce.
    int TakeHeld(CdrvMessage* frame);
    // Whether a read found an adapter event or condition since the last call.
    bool TakeConditionFound();
    // Waits until the inbox has room or Stop came; false on stop.
    bool WaitForRoom();
    void Pause();
    void Announce(int event);

    backend::ChannelReceiveMessageFn receive_ = nullptr;
    CdrvDriverEventFn event_ = nullptr;
    int channel_ = 0;
    bool running_ = false;
    std::thread thread_;

    std::mutex lock_;
    std::condition_variable changed_;
    // Under lock_. A ring in the object itself: the bridge's state lives in the library's own
    // storage and must leave no allocation behind when the library is unloaded.
    bool stop_ = false;
    bool conditionFound_ = false;
    std::array<CdrvMessage, kReceiverInboxFrames> inbox_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace kinetra::canbridge
