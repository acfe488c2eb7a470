// The number of threads of this process, to see that the stack leaves none behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace kinetra::nodestack::test {

inline int ThreadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

// Waits until at most `count` threads are left: a joined thread leaves /proc a moment after its
// join, and a thread of an earlier test that was still leaving when `count` was taken may be gone.
inline bool ThreadsBackTo(int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Starts and joins one thread, so that a sanitizer's own helper thread exists before a count.
inline void StartSanitizerHelper() {
    std::thread([] {}).join();
}

}  // namespace kinetra::nodestack::test
