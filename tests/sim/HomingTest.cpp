// Homing on the simulated axis, one case per method: the procedure finds its switch edge, index
// pulse or end stop, stands, and the drive's position then reads minus the home offset at the
// home; the home switch searches on the drive's own switches, turning back at a limit switch;
// time-outs, unknown methods, halts and the current-position method.
#include "kinetra/simmodel/Homing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "AxisTestSupport.h"

namespace kinetra::simmodel {
namespace {

using testing::EnabledAxis;
using testing::FactorySettings;
using testing::Spend;

constexpr double kOffset = 250.0;

struct HomingCase {
    int method;
    bool homeActiveAbove;  // the home switch's active side
    double home;           // where the home lies, in the motor's counts
    // Index pulses and end stops are exact; a switch edge is sensed once per period, so it may lie
    // one period's travel (20 counts at the switch-search speed) before the position taken.
    double tolerance;
};

class HomingMethodTest : public ::testing::TestWithParam<HomingCase> {};

// Axis: end stops at +-100000, limit switches at +-90000, home switch edge at 20000, index pulses
// at 500 + k x 2000; the motor starts at 0.
TEST_P(HomingMethodTest, FindsItsHomeAndAppliesTheOffset) {
    const HomingCase& c = GetParam();
    ServoSettings s = FactorySettings();
    s.homing.method = c.method;
    s.homeOffset = kOffset;
    s.homingTorqueLimit = 300.0;
    AxisLayout layout;
    layout.homeSwitchActiveAbove = c.homeActiveAbove;
    ServoAxis axis = EnabledAxis(s, kModeHoming, true, layout);
    Spend(axis, 0.01);
    axis.StartHoming();
    if (c.method != 35) {
        EXPECT_EQ(axis.StatusBits() & (kBitModeSpecific12 | kBitModeSpecific13 | kBitHomingDone), 0);
    }
    double t = 0.0;
    while (axis.Homing() != HomingState::kAttained && !(axis.StatusBits() & kBitModeSpecific13) && t < 30.0) {
        Spend(axis, 0.01);
        t += 0.01;
    }
    ASSERT_EQ(axis.Homing(), HomingState::kAttained) << "after " << t << " s";
    const std::uint16_t bits = axis.StatusBits();
    EXPECT_TRUE(bits & kBitModeSpecific12) << "homing attained";
    EXPECT_FALSE(bits & kBitModeSpecific13);
    EXPECT_TRUE(bits & kBitHomingDone);
    EXPECT_TRUE(bits & kBitTargetReached);
    // The home reads -offset: the position is the motor's distance from the home, minus it.
    const double motor = axis.Motor().Position();
    const double home = motor - (axis.PositionActual() + kOffset);
    EXPECT_NEAR(home, c.home, c.tolerance);
    EXPECT_NEAR(axis.PositionDemand(), axis.PositionActual(), 50.0) << "the demand moved with the zero";
    // The axis stays where it stopped.
    Spend(axis, 0.5);
    EXPECT_NEAR(axis.Motor().Position(), motor, 50.0);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, HomingMethodTest,
    ::testing::Values(HomingCase{1, true, -89500.0, 0.5},    // negative limit switch, index
                      HomingCase{2, true, 88500.0, 0.5},     // positive limit switch, index
                      HomingCase{3, true, 18500.0, 0.5},     // positive home switch, index below its edge
                      HomingCase{4, true, 20500.0, 0.5},     // positive home switch, index above its edge
                      HomingCase{5, false, 20500.0, 0.5},    // negative home switch (started on it)
                      HomingCase{6, false, 18500.0, 0.5},    // negative home switch, index below its edge
                      HomingCase{17, true, -90000.0, 25.0},  // negative limit switch edge
                      HomingCase{18, true, 90000.0, 25.0},   // positive limit switch edge
                      HomingCase{19, true, 20000.0, 25.0},   // home switch edges
                      HomingCase{20, true, 20000.0, 25.0}, HomingCase{21, false, 20000.0, 25.0},
                      HomingCase{22, false, 20000.0, 25.0},
                      HomingCase{33, true, -1500.0, 0.5},    // next index pulse below
                      HomingCase{34, true, 500.0, 0.5},      // next index pulse above
                      HomingCase{35, true, 0.0, 0.5},        // where it stands
                      HomingCase{-1, true, -99500.0, 0.5},   // negative end stop, index
                      HomingCase{-2, true, 98500.0, 0.5},    // positive end stop, index
                      HomingCase{-3, true, -100000.0, 0.5},  // negative end stop
                      HomingCase{-4, true, 100000.0, 0.5}),  // positive end stop
    [](const ::testing::TestParamInfo<HomingCase>& param) {
        const int m = param.param.method;
        return m < 0 ? "Minus" + std::to_string(-m) : "Method" + std::to_string(m);
    });

// The home switch methods on the drive's own switches (home switch active from 20000 up), started
// below the switch and on it. Methods 5, 6, 21 and 22 take the switch as active on the negative
// side: their search runs into a limit switch (the negative one from below, the positive one from
// on the switch), turns back and homes on the switch's edge as 3, 4, 19 and 20 do, never reaching
// an end stop.
struct SwitchSearchCase {
    int method;
    double start;  // where the motor stands when homing starts
    double home;
    double tolerance;
    bool turnsBack;  // the search meets a limit switch
};

std::ostream& operator<<(std::ostream& out, const SwitchSearchCase& c) {
    return out << "method " << c.method << " from " << c.start;
}

class HomeSwitchSearchTest : public ::testing::TestWithParam<SwitchSearchCase> {};

TEST_P(HomeSwitchSearchTest, FindsTheEdgeWithoutReachingAnEndStop) {
    const SwitchSearchCase& c = GetParam();
    ServoSettings s = FactorySettings();
    s.homing.method = c.method;
    s.homing.zeroSpeed = 10000.0;  // a search off the switch toward the positive limit takes 7 s
    s.homing.timeout = 60.0;
    s.homingTorqueLimit = 300.0;
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
    if (c.start != 0.0) {
        ASSERT_TRUE(axis.NewSetPoint(c.start, true, false));
        Spend(axis, 3.0);
        ASSERT_NEAR(axis.Motor().Position(), c.start, 50.0);
    }
    axis.SetMode(kModeHoming);
    Spend(axis, 0.01);
    axis.StartHoming();
    double lowest = axis.Motor().Position();
    double highest = lowest;
    double t = 0.0;
    while (axis.Homing() != HomingState::kAttained && !(axis.StatusBits() & kBitModeSpecific13) && t < 60.0) {
        Spend(axis, 0.01);
        t += 0.01;
        lowest = std::min(lowest, axis.Motor().Position());
        highest = std::max(highest, axis.Motor().Position());
        ASSERT_FALSE(axis.Motor().AtStop()) << "at " << axis.Motor().Position() << " after " << t << " s";
    }
    ASSERT_EQ(axis.Homing(), HomingState::kAttained) << "after " << t << " s";
    EXPECT_FALSE(axis.StatusBits() & kBitModeSpecific13);
    EXPECT_NEAR(axis.Motor().Position() - axis.PositionActual(), c.home, c.tolerance);
    const bool metLimit = lowest <= -90000.0 || highest >= 90000.0;
    EXPECT_EQ(metLimit, c.turnsBack) << "travelled " << lowest << " .. " << highest;
}

INSTANTIATE_TEST_SUITE_P(
    DriveSwitches, HomeSwitchSearchTest,
    ::testing::Values(
        SwitchSearchCase{3, 0.0, 18500.0, 0.5, false}, SwitchSearchCase{3, 40000.0, 18500.0, 0.5, false},
        SwitchSearchCase{4, 0.0, 20500.0, 0.5, false}, SwitchSearchCase{4, 40000.0, 20500.0, 0.5, false},
        SwitchSearchCase{5, 0.0, 18500.0, 0.5, true}, SwitchSearchCase{5, 40000.0, 18500.0, 0.5, true},
        SwitchSearchCase{6, 0.0, 20500.0, 0.5, true}, SwitchSearchCase{6, 40000.0, 20500.0, 0.5, true},
        SwitchSearchCase{19, 0.0, 20000.0, 25.0, false}, SwitchSearchCase{19, 40000.0, 20000.0, 25.0, false},
        SwitchSearchCase{20, 0.0, 20000.0, 25.0, false}, SwitchSearchCase{20, 40000.0, 20000.0, 25.0, false},
        SwitchSearchCase{21, 0.0, 20000.0, 25.0, true}, SwitchSearchCase{21, 40000.0, 20000.0, 25.0, true},
        SwitchSearchCase{22, 0.0, 20000.0, 25.0, true}, SwitchSearchCase{22, 40000.0, 20000.0, 25.0, true}),
    [](const ::testing::TestParamInfo<SwitchSearchCase>& param) {
        return "Method" + std::to_string(param.param.method) +
               (param.param.start == 0.0 ? "Below" : "OnTheSwitch");
    });

TEST(HomingTest, NoHomeSwitchBetweenTheLimitSwitchesIsAHomingError) {
    ServoSettings s = FactorySettings();
    s.homing.method = 21;
    AxisLayout layout;
    layout.homeSwitchEdge = 95000.0;  // only beyond the positive limit switch
    ServoAxis axis = EnabledAxis(s, kModeHoming, true, layout);
    axis.StartHoming();
    double t = 0.0;
    while (!(axis.StatusBits() & kBitModeSpecific13) && t < 30.0) {
        Spend(axis, 0.01);
        t += 0.01;
        ASSERT_FALSE(axis.Motor().AtStop()) << "at " << axis.Motor().Position();
    }
    const std::uint16_t bits = axis.StatusBits();
    EXPECT_TRUE(bits & kBitModeSpecific13) << "homing error after both limit switches";
    EXPECT_FALSE(bits & kBitModeSpecific12);
    EXPECT_GE(axis.Motor().Position(), 90000.0);
    Spend(axis, 1.0);
    EXPECT_EQ(axis.VelocityDemand(), 0.0) << "and it brakes to a stop";
    EXPECT_LT(axis.Motor().Position(), 100000.0);
}

TEST(HomingTest, EndStopIsPushedOnlyWithTheHomingTorqueLimit) {
    ServoSettings s = FactorySettings();
    s.homing.method = -4;
    s.homingTorqueLimit = 200.0;
    ServoAxis axis = EnabledAxis(s, kModeHoming);
    axis.StartHoming();
    double peak = 0.0;
    while (axis.Homing() == HomingState::kSearching) {
        Spend(axis, 0.001);
        peak = std::max(peak, std::abs(axis.TorqueDemand()));
    }
    EXPECT_LE(peak, 200.0 + 1e-6);
    Spend(axis, 0.5);
    EXPECT_LT(std::abs(axis.TorqueActual()), 50.0) << "no pushing once found";
}

TEST(HomingTest, DeadSensorsEndInAnErrorAtTheTimeOut) {
    ServoSettings s = FactorySettings();
    s.homing.method = 3;
    s.homing.timeout = 2.0;
    ServoAxis axis = EnabledAxis(s, kModeHoming);
    axis.SetHomingSensorsDead(true);
    axis.StartHoming();
    Spend(axis, 1.9);
    EXPECT_FALSE(axis.StatusBits() & kBitModeSpecific13);
    EXPECT_EQ(axis.Homing(), HomingState::kSearching);
    Spend(axis, 0.2);
    const std::uint16_t bits = axis.StatusBits();
    EXPECT_TRUE(bits & kBitModeSpecific13) << "homing error";
    EXPECT_FALSE(bits & kBitModeSpecific12);
    EXPECT_TRUE(bits & kBitHomingDone);
    Spend(axis, 1.0);
    EXPECT_EQ(axis.VelocityDemand(), 0.0) << "and it brakes to a stop";
    EXPECT_TRUE(axis.StatusBits() & kBitTargetReached);
}

TEST(HomingTest, WithoutTimeOutADeadSensorSearchGoesOn) {
    ServoSettings s = FactorySettings();
    s.homing.method = 34;
    ServoAxis axis = EnabledAxis(s, kModeHoming);
    axis.SetHomingSensorsDead(true);
    axis.StartHoming();
    Spend(axis, 5.0);
    EXPECT_EQ(axis.Homing(), HomingState::kSearching);
    EXPECT_EQ(axis.StatusBits() & (kBitModeSpecific12 | kBitModeSpecific13 | kBitTargetReached), 0);
}

TEST(HomingTest, MethodsTheDriveLacksFailAtOnce) {
    for (int method : {0, 7, 14, 23, 36, 37, -5, 127}) {
        ServoSettings s = FactorySettings();
        s.homing.method = method;
        ServoAxis axis = EnabledAxis(s, kModeHoming);
        axis.StartHoming();
        EXPECT_TRUE(axis.StatusBits() & kBitModeSpecific13) << method;
        EXPECT_TRUE(axis.StatusBits() & kBitHomingDone) << method;
        EXPECT_FALSE(IsHomingMethod(method));
    }
}

TEST(HomingTest, HaltInterruptsTheProcedure) {
    ServoSettings s = FactorySettings();
    s.homing.method = 2;
    ServoAxis axis = EnabledAxis(s, kModeHoming);
    axis.StartHoming();
    Spend(axis, 0.5);
    axis.SetHalt(true);
    Spend(axis, 0.5);
    EXPECT_EQ(axis.Homing(), HomingState::kIdle);
    const std::uint16_t bits = axis.StatusBits();
    EXPECT_EQ(bits & (kBitModeSpecific12 | kBitModeSpecific13 | kBitHomingDone), 0);
    EXPECT_TRUE(bits & kBitTargetReached) << "interrupted and standing";
}

TEST(HomingTest, CurrentPositionMethodSetsTheHomeWithThePowerStageOff) {
    ServoSettings s = FactorySettings();
    s.homing.method = 35;
    s.homeOffset = -40.0;
    DriveHardware hardware;
    ServoAxis axis(hardware, testing::Motor(), AxisLayout{});
    axis.SetSettings(s);
    axis.SetMode(kModeHoming);
    axis.StartHoming();
    EXPECT_TRUE(axis.StatusBits() & kBitModeSpecific12);
    EXPECT_FALSE(axis.StatusBits() & kBitTargetReached) << "reached only while enabled";
    EXPECT_EQ(axis.PositionActual(), 40.0);
    s.homing.method = 3;
    axis.SetSettings(s);
    axis.StartHoming();
    EXPECT_TRUE(axis.StatusBits() & kBitModeSpecific12) << "the others need the power stage; nothing changed";
}

TEST(HomingTest, StartCountsOnlyInHomingMode) {
    ServoSettings s = FactorySettings();
    s.homing.method = 35;
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
    axis.StartHoming();
    EXPECT_EQ(axis.Homing(), HomingState::kIdle);
}

}  // namespace
}  // namespace kinetra::simmodel
