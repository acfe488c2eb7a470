// Named threads with best-effort priorities.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <future>
#include <utility>

#include "kinetra/platform/platform.h"

namespace kinetra::platform {
namespace {

// The kernel keeps 15 bytes of a thread name plus the terminating zero.
constexpr std::size_t kThreadNameMax = 15;
// SCHED_RR levels above the policy's minimum; only their order matters to the callers.
constexpr int kAboveNormalLevel = 10;
constexpr int kHighestLevel = 20;
constexpr int kTimeCriticalLevel = 30;

void NameCurrentThread(const std::string& name) {
    if (!name.empty()) {
        pthread_setname_np(pthread_self(), name.substr(0, kThreadNameMax).c_str());
    }
}

// Best effort: without the right to real-time scheduling the thread keeps the ordinary policy.
// Normal also sets the ordinary policy explicitly, because a new thread inherits its starter's.
void ApplyPriority(ThreadPriority priority) {
    sched_param param{};
    if (priority == ThreadPriority::Normal) {
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
        return;
    }
    int level = kAboveNormalLevel;
    if (priority == ThreadPriority::Highest) {
        level = kHighestLevel;
    } else if (priority == ThreadPriority::TimeCritical) {
        level = kTimeCriticalLevel;
    }
    const int lowest = sched_get_priority_min(SCHED_RR);
    const int highest = sched_get_priority_max(SCHED_RR);
    param.sched_priority = std::min(lowest + level, highest);
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

}  // namespace

std::thread StartThread(std::string name, ThreadPriority priority, std::function<void()> body) {
    // The promise moves into the thread, so the shared state lives as long as either side needs it.
    std::promise<void> prepared;
    std::future<void> preparedDone = prepared.get_future();
    std::thread thread(
        [prepared = std::move(prepared), name = std::move(name), priority, body = std::move(body)]() mutable {
            NameCurrentThread(name);
            ApplyPriority(priority);
            prepared.set_value();
            if (body) {
                body();
            }
        });
    preparedDone.wait();
    return thread;
}

}  // namespace kinetra::platform
