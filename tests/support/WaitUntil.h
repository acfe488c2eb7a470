// A bounded wait on a condition, for tests that wait for another thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kinetra::test {

// Waits until pred holds, polling every millisecond for at most timeoutMs.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kinetra::test
