// Real time for simulated drives: a thread that advances every drive it holds by the time that
// really passed, about once per period, so that their motors move while a program talks to them
// (kinetra-drivesim runs one; a test that wants real time makes one, and a test that wants exact
// control calls SimDrive::Advance itself instead). When the thread has been held up for longer
// than kMaxCatchUp, the drives get only that much: their time then lags behind real time rather
// than jumping.
//
// Threads: the ticker thread is started by the constructor and joined by the destructor; it calls
// SimDrive::Advance without holding its own lock. Add and Remove may be called from any thread;
// Remove returns once the thread no longer advances that drive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kinetra/sim/SimDrive.h"

namespace kinetra::sim {

class MotionTicker {
  public:
    static constexpr std::chrono::milliseconds kMaxCatchUp{100};

    explicit MotionTicker(std::chrono::microseconds period = std::chrono::milliseconds(1));
    ~MotionTicker();
    MotionTicker(const MotionTicker&) = delete;
    MotionTicker& operator=(const MotionTicker&) = delete;

    void Add(std::shared_ptr<SimDrive> drive);
    void Remove(const SimDrive& drive);

  private:
    void Run();

    const std::chrono::microseconds period_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    bool stop_ = false;
    bool advancing_ = false;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<SimDrive>> drives_;
    std::thread thread_;
};

}  // namespace kinetra::sim
