// The number of threads of this process, to see that the stack leaves none behind.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <string>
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
// Returns once that thread has left /proc too, so that a count taken next does not include it.
inline void StartSanitizerHelper() {
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

}  // namespace kinetra::nodestack::test
