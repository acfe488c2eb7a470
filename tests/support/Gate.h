// A door a test holds another thread at: a fake's entry waits there until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kinetra::test {

class Gate {
  public:
    // Longest wait at the door or for it to be reached; a test that never opens it ends anyway.
    static constexpr int kBoundMs = 10000;

    // Marks the door reached and waits until it is open (at most kBoundMs).
    void Wait() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [this] { return open_; });
    }
    // Whether a thread has come to the door, without waiting.
    bool Reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    // Waits until a thread has come to the door (at most kBoundMs); false on the bound.
    bool WaitReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [this] { return reached_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

}  // namespace kinetra::test
