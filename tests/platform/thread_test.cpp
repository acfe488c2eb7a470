// Named threads and their priorities.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>

#include "kinetra/platform/platform.h"

namespace kinetra::platform {
namespace {

// pthread_getname_np needs at least 16 bytes. The 32 zero-filled bytes keep the result terminated,
// and a failing call is recorded as a test failure.
std::string NameOf(pthread_t thread) {
    char name[32] = {};
    EXPECT_EQ(pthread_getname_np(thread, name, sizeof name), 0);
    return name;
}

// The name is read from outside through native_handle while the body is held on release, and from
// inside by the body itself. So StartThread must name the thread before the body runs and before
// it returns.
TEST(StartThread, NamesTheThreadBeforeBodyAndReturn) {
    Event release;
    std::string seenInside;
    std::thread thread = StartThread("dravex-rx", ThreadPriority::Normal, [&] {
        seenInside = NameOf(pthread_self());
        release.Wait(10000);
    });
    EXPECT_EQ(NameOf(thread.native_handle()), "dravex-rx");
    release.Set();
    thread.join();
    EXPECT_EQ(seenInside, "dravex-rx");
}

// Linux thread names hold at most 15 bytes plus the terminator, so the 24-byte name is cut to
// nodestack-proce.
TEST(StartThread, LongNamesKeepTheirFirstFifteenBytes) {
    std::string seen;
    std::thread thread = StartThread("nodestack-process-thread", ThreadPriority::Normal,
                                     [&] { seen = NameOf(pthread_self()); });
    thread.join();
    EXPECT_EQ(seen, "nodestack-proce");
}

class Priorities : public ::testing::TestWithParam<ThreadPriority> {};

// Real-time scheduling needs a right that test machines rarely grant: the thread must run
// either way, with SCHED_RR when it was granted and the ordinary policy otherwise.
TEST_P(Priorities, AppliedBestEffort) {
    // policy starts at -1, so a body that never ran leaves a value no policy has. The body records
    // its own scheduling from inside the thread.
    int policy = -1;
    sched_param param{};
    bool ran = false;
    std::thread thread = StartThread("prio", GetParam(), [&] {
        ran = true;
        pthread_getschedparam(pthread_self(), &policy, &param);
    });
    thread.join();
    EXPECT_TRUE(ran);
    // Normal must stay on SCHED_OTHER. Higher priorities may get SCHED_RR, or SCHED_OTHER when the
    // right is missing. Under SCHED_RR their priority must lie above the minimum.
    if (GetParam() == ThreadPriority::Normal) {
        EXPECT_EQ(policy, SCHED_OTHER);
    } else {
        EXPECT_TRUE(policy == SCHED_RR || policy == SCHED_OTHER) << policy;
        if (policy == SCHED_RR) {
            EXPECT_GT(param.sched_priority, sched_get_priority_min(SCHED_RR));
        }
    }
}

// The parameter's integer value indexes kNames directly. This relies on Normal through
// TimeCritical being 0 to 3 in this order, so a new enumerator needs a name here.
std::string PriorityName(const ::testing::TestParamInfo<ThreadPriority>& info) {
    static constexpr const char* kNames[] = {"Normal", "AboveNormal", "Highest", "TimeCritical"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(All, Priorities,
                         ::testing::Values(ThreadPriority::Normal, ThreadPriority::AboveNormal,
                                           ThreadPriority::Highest, ThreadPriority::TimeCritical),
                         PriorityName);

}  // namespace
}  // namespace kinetra::platform
