// Events, waitable timers and WaitForAny.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kinetra/platform/platform.h"

namespace kinetra::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits that should succeed get this much; they never take that long unless something is broken.
constexpr int kGenerousMs = 10000;

struct ModeCase {
    Event::Mode mode;
    bool staysSet;  // after a successful wait
};

class EventModes : public ::testing::TestWithParam<ModeCase> {};

// Each step uses Wait(0), a poll that never blocks. A false Wait(0) on a fresh event shows that a
// plain constructor starts the event clear in both modes.
TEST_P(EventModes, SetWaitReset) {
    Event event(GetParam().mode);
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));

    event.Set();
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.IsSet()) << "IsSet consumes nothing";
    EXPECT_TRUE(event.Wait(0));
    // In AutoReset mode the successful Wait above took the signal, so IsSet and a second poll both
    // give false. In ManualReset mode both still give true.
    EXPECT_EQ(event.IsSet(), GetParam().staysSet);
    EXPECT_EQ(event.Wait(0), GetParam().staysSet);

    // Set followed by Reset leaves the event clear in either mode, whether or not a wait consumed
    // anything in between.
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
    event.Reset();  // resetting a clear event is harmless
    EXPECT_FALSE(event.IsSet());
}

// With the second constructor argument true, the first poll succeeds in both modes. The second
// poll shows whether that first poll consumed the signal.
TEST_P(EventModes, InitiallySet) {
    Event event(GetParam().mode, true);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_EQ(event.Wait(0), GetParam().staysSet);
}

// Setting an already set event adds nothing. For AutoReset, one Wait after two Sets leaves the
// second poll false.
TEST_P(EventModes, TwoSetsAreOneSignal) {
    Event event(GetParam().mode);
    event.Set();
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_EQ(event.Wait(0), GetParam().staysSet);
    // One Reset clears however many Sets came before.
    event.Set();
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

// The name generator makes each instance's reported name end in AutoReset or ManualReset instead
// of a numeric index.
INSTANTIATE_TEST_SUITE_P(Modes, EventModes,
                         ::testing::Values(ModeCase{Event::Mode::AutoReset, false},
                                           ModeCase{Event::Mode::ManualReset, true}),
                         [](const auto& param) {
                             return param.param.mode == Event::Mode::AutoReset ? "AutoReset" : "ManualReset";
                         });

// The result is the position in the handle list, not the order of the Sets. c was set first, yet b
// at index 1 wins. Only b is consumed, so c wins the next poll at index 2, and with both consumed
// the third poll times out.
TEST(WaitForAny, LowestSignalledIndexFirstAndOnlyThatOneConsumed) {
    Event a, b, c;
    Waitable* const handles[] = {&a, &b, &c};
    c.Set();
    b.Set();
    EXPECT_EQ(WaitForAny(handles, 0), 1);
    EXPECT_FALSE(b.IsSet());
    EXPECT_TRUE(c.IsSet());
    EXPECT_EQ(WaitForAny(handles, 0), 2);
    EXPECT_EQ(WaitForAny(handles, 0), kWaitTimeout);
}

// A manual-reset winner is not consumed, so index 0 returns on every poll. The auto-reset event at
// index 1 stays set and cannot win until manual is reset.
TEST(WaitForAny, ManualResetHandleKeepsWinningUntilReset) {
    Event manual(Event::Mode::ManualReset);
    Event autoReset;
    Waitable* const handles[] = {&manual, &autoReset};
    manual.Set();
    autoReset.Set();
    EXPECT_EQ(WaitForAny(handles, 0), 0);
    EXPECT_EQ(WaitForAny(handles, 0), 0);
    EXPECT_TRUE(autoReset.IsSet());
    manual.Reset();
    EXPECT_EQ(WaitForAny(handles, 0), 1);
    EXPECT_EQ(WaitForAny(handles, 0), kWaitTimeout);
}

// Neither event is ever set, so the call must block for the full 50 ms. Only a lower bound is
// checked, because scheduling may return it later.
TEST(WaitForAny, TimesOutNoEarlierThanAsked) {
    Event a, b;
    Waitable* const handles[] = {&a, &b};
    const auto start = Clock::now();
    EXPECT_EQ(WaitForAny(handles, 50), kWaitTimeout);
    EXPECT_GE(Clock::now() - start, 50ms);
}

// The list holds seventy handles, more than the inline list in the test's name. Index order still
// decides: 41 wins before 66, although 66 was set first, and each poll consumes only its winner.
TEST(WaitForAny, ManyHandlesBeyondTheInlineList) {
    std::vector<Event> events(70);
    std::vector<Waitable*> handles;
    for (auto& e : events) {
        handles.push_back(&e);
    }
    events[66].Set();
    events[41].Set();
    EXPECT_EQ(WaitForAny(handles, 0), 41);
    EXPECT_EQ(WaitForAny(handles, 0), 66);
    EXPECT_EQ(WaitForAny(handles, 0), kWaitTimeout);
}

// Both an empty span and a list containing a null pointer are reported by throwing
// std::invalid_argument, not by returning kWaitTimeout.
TEST(WaitForAny, RefusesEmptyListAndNullHandle) {
    Event a;
    EXPECT_THROW(WaitForAny(std::span<Waitable* const>{}, 0), std::invalid_argument);
    Waitable* const withNull[] = {&a, nullptr};
    EXPECT_THROW(WaitForAny(withNull, 0), std::invalid_argument);
}

// The main thread blocks while the setter signals wake after about 20 ms, so index 1 is returned.
// After the join, wake is clear because the wait consumed its auto-reset signal.
TEST(WaitForAny, WokenFromAnotherThread) {
    Event idle, wake;
    Waitable* const handles[] = {&idle, &wake};
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        wake.Set();
    });
    EXPECT_EQ(WaitForAny(handles, kGenerousMs), 1);
    setter.join();
    EXPECT_FALSE(wake.IsSet());
}

// Several threads wait on one auto-reset event: every Set releases exactly one of them; the
// others lose the read, keep waiting and are released by later Sets.
TEST(WaitForAny, AutoResetReleasesOneWaiterPerSet) {
    // Each of the kWaiters threads calls Wait once. released counts threads that were woken;
    // timedOut counts threads whose generous wait ran out.
    constexpr int kWaiters = 4;
    Event event;
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] { (event.Wait(kGenerousMs) ? released : timedOut).fetch_add(1); });
    }
    // Let the waiters reach their poll; a waiter that comes late takes the signal from the
    // counter instead, which the checks below accept just as well.
    std::this_thread::sleep_for(50ms);
    // Round set expects released to reach exactly set. It polls every 1 ms for up to kGenerousMs,
    // then checks that the Set was consumed rather than left pending.
    for (int set = 1; set <= kWaiters; ++set) {
        event.Set();
        const auto giveUp = Clock::now() + std::chrono::milliseconds(kGenerousMs);
        while (released.load() < set && Clock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(released.load(), set);
        // Nobody else is released by the same Set, given ample time to show it.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(released.load(), set);
        EXPECT_FALSE(event.IsSet());
    }
    for (auto& t : waiters) {
        t.join();
    }
    // Each of the four Sets released one waiter, so no thread fell through to its time-out.
    EXPECT_EQ(timedOut.load(), 0);
}

// The waiter that loses the race for a Set keeps waiting, and only for the rest of its time-out.
TEST(WaitForAny, LoserOfASignalTimesOutAtItsOwnDeadline) {
    // Two waiters share one Set. The loser must keep waiting until 300 ms after its own start.
    // timedOutEarly counts a false return that came before that point.
    constexpr auto kTimeout = 300ms;
    Event event;
    std::atomic<int> released{0};
    std::atomic<int> timedOutEarly{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            const auto start = Clock::now();
            if (event.Wait(static_cast<int>(kTimeout.count()))) {
                released.fetch_add(1);
            } else if (Clock::now() - start < kTimeout) {
                timedOutEarly.fetch_add(1);
            }
        });
    }
    // The pause lets both threads enter Wait before the single Set.
    std::this_thread::sleep_for(50ms);
    event.Set();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(timedOutEarly.load(), 0);
    EXPECT_FALSE(event.IsSet());
}

// The timer is a 300 ms one-shot. A zero poll right after Set must find nothing, the blocking wait
// returns index 0 no sooner than 300 ms after start, and a further 100 ms wait shows it does not
// fire again.
TEST(WaitableTimer, OneShotFiresOnceAfterItsDueTime) {
    WaitableTimer timer;
    Waitable* const handles[] = {&timer};
    const auto start = Clock::now();
    timer.Set(300ms);
    EXPECT_EQ(WaitForAny(handles, 0), kWaitTimeout) << "fired long before its due time";
    ASSERT_EQ(WaitForAny(handles, kGenerousMs), 0);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(WaitForAny(handles, 100), kWaitTimeout) << "a one-shot timer fired twice";
}

// A due time of zero or less is already signalled when Set returns. Consume reports and clears
// that signal, so a second Consume gives false, and -5ms behaves the same as zero.
TEST(WaitableTimer, DueZeroIsSignalledWhenSetReturns) {
    WaitableTimer timer;
    timer.Set(0us);
    EXPECT_EQ(timer.Consume(), true);
    EXPECT_EQ(timer.Consume(), false);
    timer.Set(-5ms);
    Waitable* const handles[] = {&timer};
    EXPECT_EQ(WaitForAny(handles, 0), 0);
    EXPECT_EQ(WaitForAny(handles, 0), kWaitTimeout);
    // With a period: signalled now, and again a period later.
    timer.Set(0us, 20ms);
    EXPECT_EQ(WaitForAny(handles, 0), 0);
    EXPECT_EQ(WaitForAny(handles, kGenerousMs), 0);
    // Cancel ends the 20 ms period started above.
    timer.Cancel();
}

// The first tick comes at 10 ms and then one every 20 ms. Three ticks therefore take at least 10 +
// 2 × 20 = 50 ms. After Cancel, no tick arrives within 100 ms.
TEST(WaitableTimer, PeriodicKeepsFiringUntilCancelled) {
    WaitableTimer timer;
    Waitable* const handles[] = {&timer};
    const auto start = Clock::now();
    timer.Set(10ms, 20ms);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(WaitForAny(handles, kGenerousMs), 0) << "tick " << i;
    }
    EXPECT_GE(Clock::now() - start, 10ms + 2 * 20ms);
    timer.Cancel();
    EXPECT_EQ(WaitForAny(handles, 100), kWaitTimeout);
}

// Re-arming with Set drops a signal that a zero due time left pending, and so does Cancel. A 50 ms
// timer cancelled before it is due stays silent through a 200 ms wait.
TEST(WaitableTimer, RearmAndCancelClearAPendingSignal) {
    WaitableTimer timer;
    Waitable* const handles[] = {&timer};
    timer.Set(0us);
    timer.Set(10s);
    EXPECT_EQ(WaitForAny(handles, 0), kWaitTimeout);
    timer.Set(0us);
    timer.Cancel();
    EXPECT_EQ(WaitForAny(handles, 0), kWaitTimeout);
    timer.Set(50ms);
    timer.Cancel();
    EXPECT_EQ(WaitForAny(handles, 200), kWaitTimeout);
}

// late at index 0 is due in 10 s, so early at index 2 wins after about 20 ms. With event and early
// both signalled, the event at index 1 wins first and early follows on the next poll.
TEST(WaitForAny, TimersAndEventsTogether) {
    WaitableTimer late, early;
    Event event;
    Waitable* const handles[] = {&late, &event, &early};
    late.Set(10s);
    early.Set(20ms);
    EXPECT_EQ(WaitForAny(handles, kGenerousMs), 2);
    event.Set();
    early.Set(0us);
    EXPECT_EQ(WaitForAny(handles, 0), 1);
    EXPECT_EQ(WaitForAny(handles, 0), 2);
    EXPECT_EQ(WaitForAny(handles, 0), kWaitTimeout);
}

// TickCountMs is 32-bit and may wrap. The difference is cast back to uint32_t, so unsigned
// subtraction still gives the elapsed milliseconds across a wrap. A 30 ms sleep must show as at
// least 30000 µs and 30 ms.
TEST(Clock, SteadyMicrosAndTickCountAdvance) {
    const std::uint64_t micros = SteadyMicros();
    const std::uint32_t ticks = TickCountMs();
    std::this_thread::sleep_for(30ms);
    EXPECT_GE(SteadyMicros() - micros, 30000u);
    EXPECT_GE(static_cast<std::uint32_t>(TickCountMs() - ticks), 30u);
}

}  // namespace
}  // namespace kinetra::platform
