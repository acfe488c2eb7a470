// A driver event callback for the bridge's start-up record that records every call, and a wait on
// the calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace kinetra::canbridge::test {

class DriverEvents {
  public:
    // The callback to put in the record: it records into the one instance.
    static int Callback(int device, int event, int, int) {
        DriverEvents& e = Instance();
        {
            std::lock_guard guard(e.lock_);
            e.calls_.emplace_back(device, event);
        }
        e.changed_.notify_all();
        return 0;
    }

    static DriverEvents& Instance() {
        static DriverEvents events;
        return events;
    }

    void Clear() {
        std::lock_guard guard(lock_);
        calls_.clear();
    }

    // Calls for this device with this event so far.
    std::size_t Count(int device, int event) const {
        std::lock_guard guard(lock_);
        return CountLocked(device, event);
    }

    std::size_t Total() const {
        std::lock_guard guard(lock_);
        return calls_.size();
    }

    // Waits (generous deadline) until there were `count` such calls.
    bool WaitFor(int device, int event, std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return CountLocked(device, event) >= count; });
    }

  private:
    std::size_t CountLocked(int device, int event) const {
        std::size_t n = 0;
        for (const auto& [d, e] : calls_) {
            n += d == device && e == event ? 1 : 0;
        }
        return n;
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<int, int>> calls_;
};

}  // namespace kinetra::canbridge::test
