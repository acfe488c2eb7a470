#include "kinetra/sim/MotionTicker.h"

#include <algorithm>

namespace kinetra::sim {

MotionTicker::MotionTicker(std::chrono::microseconds period)
    : period_(std::max(period, std::chrono::microseconds(1))), thread_([this] { Run(); }) {}

MotionTicker::~MotionTicker() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void MotionTicker::Add(std::shared_ptr<SimDrive> drive) {
    if (!drive) {
        return;
    }
    std::lock_guard lock(mutex_);
    drives_.push_back(std::move(drive));
}

void MotionTicker::Remove(const SimDrive& drive) {
    std::unique_lock lock(mutex_);
    std::erase_if(drives_, [&drive](const std::shared_ptr<SimDrive>& held) { return held.get() == &drive; });
    idle_.wait(lock, [this] { return !advancing_; });
}

void MotionTicker::Run() {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (wake_.wait_until(lock, last + period_, [this] { return stop_; })) {
            break;
        }
        const auto now = Clock::now();
        const auto span = std::min<Clock::duration>(now - last, kMaxCatchUp);
        last = now;
        const std::vector<std::shared_ptr<SimDrive>> drives = drives_;
        advancing_ = true;
        lock.unlock();
        for (const auto& drive : drives) {
            drive->Advance(span);
        }
        lock.lock();
        advancing_ = false;
        idle_.notify_all();
    }
}

}  // namespace kinetra::sim
