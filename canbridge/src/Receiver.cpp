/*
 * Runs the receive thread's loop and the read path that empties its ring. Run waits for room in
 * the ring, then receives with a time-out, appends each frame under lock_ and announces it. Take
 * pops the oldest frame; on an empty ring it asks the back-end without waiting while lock_ is
 * still held. A condition that a read finds is only flagged, and the thread announces it before
 * its next receive. Start resets the ring and the flags before the thread runs, and Stop wakes and
 * joins the thread before clearing them.
 */
#include "Receiver.h"

#include <chrono>
#include <utility>

#include "Tables.h"
#include "kinetra/platform/platform.h"

namespace kinetra::canbridge {
namespace be = backend;

namespace {
// Per thread and true only around an event callback, so Announcing is true only on a receive
// thread inside its callback.
thread_local bool announcing = false;
}  // namespace

Receiver::~Receiver() {
    Stop();
}

void Receiver::Start(be::ChannelReceiveMessageFn receive, int channel, CdrvDriverEventFn event) {
    // A repeated Start joins the old thread first, so no thread sees the receive function, channel
    // or callback change under it.
    Stop();
    receive_ = receive;
    event_ = event;
    channel_ = channel;
    {
        std::lock_guard guard(lock_);
        stop_ = false;
        first_ = 0;
        count_ = 0;
        conditionFound_ = false;
    }
    // Set before the thread starts: the callback may read through the bridge from its first frame.
    running_ = true;
    try {
        thread_ = platform::StartThread("CanbridgeRx", platform::ThreadPriority::Normal, [this] { Run(); });
    } catch (...) {
        // Reset so that ReadsChannel stops sending reads to an inbox no thread fills.
        running_ = false;
        throw;
    }
}

bool Receiver::Announcing() {
    return announcing;
}

void Receiver::Announce(int event) {
    announcing = true;
    event_(channel_, event, 0, 0);
    announcing = false;
}

void Receiver::Stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    running_ = false;
    std::lock_guard guard(lock_);
    first_ = 0;
    count_ = 0;
    conditionFound_ = false;
}

bool Receiver::ReadsChannel(int channel) const {
    return running_ && channel == channel_;
}

int Receiver::Take(CdrvMessage* frame) {
    std::unique_lock guard(lock_);
    if (count_ == 0) {
        // lock_ stays held across the back-end receive, so the thread cannot put a frame it took
        // meanwhile into the inbox ahead of this one.
        return TakeHeld(frame);
    }
    // Only a take from a full ring can release WaitForRoom, so only then is the thread woken,
    // after the lock is let go.
    const bool wasFull = count_ == inbox_.size();
    *frame = inbox_[first_];
    first_ = (first_ + 1) % inbox_.size();
    --count_;
    guard.unlock();
    if (wasFull) {
        changed_.notify_all();
    }
    return CDRV_OK;
}

int Receiver::TakeHeld(CdrvMessage* frame) {
    if (!running_ || stop_) {
        return CDRV_READ_EMPTY;
    }
    be::ChannelMessage message{};
    const int received = receive_(channel_, 0, &message);
    if (received == be::BACKEND_ERR_NO_MESSAGE) {
        return CDRV_READ_EMPTY;
    }
    if (ReadResultOfReceive(received, message, frame) == CDRV_OK) {
        return CDRV_OK;
    }
    conditionFound_ = true;  // announced by the thread, as the conditions it finds itself
    return CDRV_READ_EMPTY;
}

bool Receiver::TakeConditionFound() {
    std::lock_guard guard(lock_);
    return std::exchange(conditionFound_, false);
}

bool Receiver::WaitForRoom() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return stop_ || count_ < inbox_.size(); });
    return !stop_;
}

void Receiver::Pause() {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(kReceiverConditionPauseMs), [this] { return stop_; });
}

void Receiver::Run() {
    while (WaitForRoom()) {
        if (TakeConditionFound()) {
            Announce(CDRV_EVENT_CONDITION);
        }
        be::ChannelMessage message{};
        const int received = receive_(channel_, kReceiverWaitMs, &message);
        if (received == be::BACKEND_ERR_NO_MESSAGE) {
            continue;
        }
        CdrvMessage frame{};
        const int result = ReadResultOfReceive(received, message, &frame);
        if (result == CDRV_OK) {
            {
                std::lock_guard guard(lock_);
                // Appends at the ring's end: with first_ 60 and count_ 10, the frame goes to slot
                // 70 % 64 = 6. WaitForRoom made sure count_ is below 64, and only this thread
                // appends.
                inbox_[(first_ + count_) % inbox_.size()] = frame;
                ++count_;
            }
            Announce(CDRV_EVENT_RECEIVED);
            continue;
        }
        // An adapter event or a condition: the caller reads the channel's status on this event.
        Announce(CDRV_EVENT_CONDITION);
        // Pauses only after a failed receive; a status event that came with BACKEND_OK leads
        // straight to the next receive.
        if (received != be::BACKEND_OK) {
            Pause();
        }
    }
}

}  // namespace kinetra::canbridge
