#include "Receiver.h"

#include <chrono>

#include "Tables.h"
#include "kinetra/platform/platform.h"

namespace kinetra::canbridge {
namespace be = backend;

Receiver::~Receiver() {
    Stop();
}

void Receiver::Start(be::ChannelReceiveMessageFn receive, int channel, CdrvDriverEventFn event) {
    Stop();
    receive_ = receive;
    event_ = event;
    channel_ = channel;
    {
        std::lock_guard guard(lock_);
        stop_ = false;
        first_ = 0;
        count_ = 0;
    }
    thread_ = platform::StartThread("CanbridgeRx", platform::ThreadPriority::Normal, [this] { Run(); });
    running_ = true;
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
}

bool Receiver::ReadsChannel(int channel) const {
    return running_ && channel == channel_;
}

int Receiver::Take(CdrvMessage* frame) {
    std::unique_lock guard(lock_);
    if (count_ == 0) {
        return CDRV_READ_EMPTY;
    }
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
                inbox_[(first_ + count_) % inbox_.size()] = frame;
                ++count_;
            }
            event_(channel_, CDRV_EVENT_RECEIVED, 0, 0);
            continue;
        }
        // An adapter event or a condition: the caller reads the channel's status on this event.
        event_(channel_, CDRV_EVENT_CONDITION, 0, 0);
        if (received != be::BACKEND_OK) {
            Pause();
        }
    }
}

}  // namespace kinetra::canbridge
