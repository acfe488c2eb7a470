#include "kinetra/simcan/HubDrive.h"

namespace kinetra::simcan {

namespace {

// How long the timer thread sleeps when no timer of the drive runs (a wake ends it early).
constexpr auto kIdleWait = std::chrono::seconds(1);

CanDriveOptions WithSteadyClock(CanDriveOptions options) {
    options.clock = nullptr;
    return options;
}

}  // namespace

HubDrive::HubDrive(std::shared_ptr<sim::SimDrive> drive, HubDriveOptions options)
    : options_(std::move(options)),
      bitRate_(drive ? sim::KbitOfCanBitTiming(drive->StoredCanBitTiming()) : hub::kDefaultBitRateKbit),
      can_(
          std::move(drive), [this](const CanFrame& frame) { client_.Send(frame); },
          WithSteadyClock(options_.can)),
      services_(can_) {
    SetHooks({});
    // Received frames go to the drive on the client's reader thread, as they arrive.
    client_.SetListener(
        {[this](const hub::HubMessage& message) { Deliver(message); }, [this] { WakeKeeper(); }});
}

HubDrive::~HubDrive() {
    Stop();
}

void HubDrive::SetHooks(CanDriveHooks hooks) {
    userHooks_ = hooks;
    hooks = services_.Plug(std::move(hooks));
    hooks.bitRateChanged = [this](unsigned kbit) {
        MoveToBitRate(kbit);
        if (userHooks_.bitRateChanged) {
            userHooks_.bitRateChanged(kbit);
        }
    };
    hooks.wake = [this] { Wake(); };
    can_.SetHooks(std::move(hooks));
}

int HubDrive::Join() {
    const unsigned rate = bitRate_;
    const int result = client_.Open(options_.bus, rate, options_.hubAddress, options_.connectTimeoutMs);
    if (result == 0 && bitRate_ != rate) {
        client_.SetBitRate(bitRate_);  // the drive switched while it joined
    }
    return result;
}

int HubDrive::Start() {
    if (started_) {
        return 0;
    }
    started_ = true;
    const int result = Join();
    can_.Start();
    keeper_ = std::thread([this] { KeeperLoop(); });
    timer_ = std::thread([this] { TimerLoop(); });
    return result;
}

void HubDrive::Stop() {
    if (!started_) {
        return;
    }
    stop_ = true;
    Wake();
    WakeKeeper();
    client_.Close();
    keeper_.join();
    timer_.join();
    client_.Close();  // joined while Stop closed the last one
    started_ = false;
}

bool HubDrive::Connected() const {
    return client_.IsOpen();
}

void HubDrive::Wake() {
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    wakeChanged_.notify_all();
}

void HubDrive::WakeKeeper() {
    {
        std::lock_guard lock(wakeMutex_);
        keeperWoken_ = true;
    }
    keeperChanged_.notify_all();
}

void HubDrive::MoveToBitRate(unsigned kbit) {
    // Called with the drive's lock held, maybe on the client's reader thread: the connection moves
    // without waiting for the hub's answer, which that thread reads. What the drive sends next
    // goes at the new rate.
    bitRate_ = kbit;
    if (client_.IsOpen()) {
        client_.RequestBitRate(kbit);
    }
}

void HubDrive::Deliver(const hub::HubMessage& message) {
    if (message.kind != hub::HubMessage::Kind::kFrame) {
        return;
    }
    can_.Receive(message.frame);
    // The frame may have started a timer; most (an SDO request) start none, and waking the timer
    // thread for them would only cost a thread wake-up per frame.
    const auto due = can_.NextDue();
    {
        std::lock_guard lock(wakeMutex_);
        if (timerWaitsFor_ != CanDrive::Clock::time_point::min() && (!due || *due >= timerWaitsFor_)) {
            return;
        }
        woken_ = true;
    }
    wakeChanged_.notify_all();
}

void HubDrive::KeeperLoop() {
    while (!stop_) {
        if (!client_.IsOpen()) {
            client_.Close();  // the lost connection, before the next try
            if (stop_) {
                break;
            }
            if (Join() != 0) {
                std::unique_lock lock(wakeMutex_);
                keeperChanged_.wait_for(lock, options_.reconnectInterval, [this] { return stop_.load(); });
                continue;
            }
            if (stop_) {
                break;  // Stop's Close may have come before the join finished
            }
        }
        std::unique_lock lock(wakeMutex_);
        keeperChanged_.wait(lock, [this] { return keeperWoken_ || stop_; });
        keeperWoken_ = false;
    }
}

void HubDrive::TimerLoop() {
    while (!stop_) {
        {
            std::lock_guard lock(wakeMutex_);
            timerWaitsFor_ = CanDrive::Clock::time_point::min();
        }
        const auto due = can_.NextDue();
        {
            std::unique_lock lock(wakeMutex_);
            timerWaitsFor_ = due ? *due : CanDrive::Clock::time_point::max();
            auto woken = [this] { return woken_ || stop_; };
            if (due) {
                wakeChanged_.wait_until(lock, *due, woken);
            } else {
                wakeChanged_.wait_for(lock, kIdleWait, woken);
            }
            woken_ = false;
        }
        if (!stop_) {
            can_.Poll();
        }
    }
}

}  // namespace kinetra::simcan
