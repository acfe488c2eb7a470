// The lead with which the line thread sets its timer ahead of a due time.
#include "kinetra/sim/WakeLead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kinetra::sim {
namespace {

using namespace std::chrono_literals;
using Duration = WakeLead::Duration;

// Each call starts from a new WakeLead and reports the latenesses to Woke in vector order, so
// every case and every replay below begins with zero lead.
Duration After(const std::vector<Duration>& latenesses) {
    WakeLead lead;
    for (const Duration lateness : latenesses) {
        lead.Woke(lateness);
    }
    return lead.Lead();
}

// Before any wake is reported the timer is set with no lead.
TEST(WakeLead, StartsWithoutLead) {
    EXPECT_EQ(WakeLead().Lead(), Duration::zero());
}

// Each case passes if the lead after its wakes lies in [atLeast, atMost]; for example one wake 200
// us late must give 100 to 101 us.
TEST(WakeLead, FollowsTheLatenessOfTimedWakes) {
    struct Case {
        const char* what;
        std::vector<Duration> latenesses;
        Duration atLeast;
        Duration atMost;
    };
    const std::vector<Case> cases = {
        {"one late wake: half of it at once", {200us}, 100us, 101us},
        {"steady lateness is reached within a few wakes", std::vector<Duration>(12, 200us), 199us, 200us},
        {"wakes on time: no lead", std::vector<Duration>(20, Duration::zero()), Duration::zero(),
         Duration::zero()},
        {"early wakes count as on time", {-300us, -1us}, Duration::zero(), Duration::zero()},
        {"beyond the bound: the bound", std::vector<Duration>(40, 50ms), kMaxWakeLead, kMaxWakeLead},
    };
    for (const Case& c : cases) {
        const Duration lead = After(c.latenesses);
        // Streaming c.what names the failing case in the message.
        EXPECT_GE(lead, c.atLeast) << c.what;
        EXPECT_LE(lead, c.atMost) << c.what;
    }
}

// Twelve wakes 400 us late teach a lead; four on-time wakes must lower it but keep it above three
// quarters of what was learned (above 300 us if it reached 400 us), and 200 more must bring it
// under 10 us.
TEST(WakeLead, SinksSlowlyWhileWakesComeOnTime) {
    std::vector<Duration> latenesses(12, 400us);
    const Duration learned = After(latenesses);
    // Appending replays the twelve late wakes before the on-time ones, since After always starts
    // from a fresh lead.
    latenesses.insert(latenesses.end(), 4, Duration::zero());
    const Duration afterFour = After(latenesses);
    EXPECT_LT(afterFour, learned);
    EXPECT_GT(afterFour, learned * 3 / 4);  // a quiet spell keeps most of it
    latenesses.insert(latenesses.end(), 200, Duration::zero());
    EXPECT_LT(After(latenesses), 10us);  // a long one gives it up
}

}  // namespace
}  // namespace kinetra::sim
