// The servo axis checked by its physics and its drive behaviour: step responses that change with
// the gains, trapezoids with a bounded following error, the torque slope, the set-point
// handshake, halt and quick stop, phasing, the test mode and the data logger.
#include "kinetra/simmodel/ServoAxis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "AxisTestSupport.h"

namespace kinetra::simmodel {
namespace {

using testing::EnabledAxis;
using testing::FactorySettings;
using testing::Spend;

constexpr double kOuter = 0.001;

// Seconds until `value` first reaches `fraction` of `target` (stepping one outer period), or a
// large number when it never does within `limit`.
template <typename F>
double TimeToReach(ServoAxis& axis, F value, double target, double fraction, double limit) {
    // The loop reads the value before each step, so a value that already meets the threshold
    // returns 0 and the result is always a whole number of outer periods.
    for (double t = 0.0; t < limit; t += kOuter) {
        if (value(axis) >= fraction * target) {
            return t;
        }
        Spend(axis, kOuter);
    }
    // A value that never reaches the threshold returns this large number, so a later strict
    // comparison between two such results fails.
    return 1e9;
}

// Only the velocity proportional gain changes between runs. Acceleration and deceleration of 0
// turn the target into a step, so the time to half the target velocity depends on the loop alone.
TEST(ServoAxisTest, VelocityStepWithMoreGainRisesFaster) {
    std::vector<double> riseTimes;
    for (double kp : {4000.0, 20000.0, 80000.0}) {
        ServoSettings s = FactorySettings();
        s.velocity.kp = kp;
        s.velocity.ki = 500.0;
        s.profile.acceleration = 0.0;  // a step
        s.profile.deceleration = 0.0;
        s.targetVelocity = 20000.0;
        ServoAxis axis = EnabledAxis(s, kModeProfileVelocity);
        riseTimes.push_back(TimeToReach(
            axis, [](const ServoAxis& a) { return a.VelocityActual(); }, 20000.0, 0.5, 5.0));
        // The fixed integral gain must remove the steady offset in every run. The demand is
        // compared exactly, because a step leaves it at the target from the first period.
        Spend(axis, 3.0);
        EXPECT_NEAR(axis.VelocityActual(), 20000.0, 200.0) << kp << ": the integral takes it to the target";
        EXPECT_EQ(axis.VelocityDemand(), 20000.0);
    }
    EXPECT_GT(riseTimes[0], riseTimes[1]);
    EXPECT_GT(riseTimes[1], riseTimes[2]);
    // The strongest gain must reach half speed in fewer than ten outer periods.
    EXPECT_LT(riseTimes[2], 0.01);
}

// Both gains are derived from one natural frequency w: kp grows with w squared and kd with w. For
// example, w = 150 gives kp of about 3593 and kd of about 33540.
TEST(ServoAxisTest, PositionLoopWithMoreGainFollowsCloser) {
    // Gains for natural frequencies of 50, 150 and 400 rad/s at a damping of 0.7 (the tuning
    // page's formulas with the simulated motor's inertia and torque constant).
    std::vector<double> worstError;
    for (double w : {50.0, 150.0, 400.0}) {
        ServoSettings s = FactorySettings();
        s.position.kp = 0.1597 * w * w;
        s.position.kd = 223.6 * w;
        ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
        ASSERT_TRUE(axis.NewSetPoint(30000.0, true, false));
        double worst = 0.0;
        // This runs 1500 outer periods of 1 ms and keeps the largest absolute following error seen
        // in any of them.
        for (int i = 0; i < 1500; ++i) {
            Spend(axis, kOuter);
            worst = std::max(worst, std::abs(axis.FollowingError()));
        }
        worstError.push_back(worst);
        EXPECT_NEAR(axis.PositionActual(), 30000.0, 100.0) << w;
    }
    // Each stiffer loop must track more closely, so the worst errors must fall strictly from run
    // to run.
    EXPECT_GT(worstError[0], worstError[1]);
    EXPECT_GT(worstError[1], worstError[2]);
}

struct TrapezoidCase {
    // This flag is passed to EnabledAxis to choose the controller family.
    bool velocityLoop;  // the family decides; profile position never uses it
    double target;
    // With relative set, the target is added to the position where the move starts.
    bool relative;
};

class ServoTrapezoidTest : public ::testing::TestWithParam<TrapezoidCase> {};

TEST_P(ServoTrapezoidTest, ReachesItsTargetWithBoundedFollowingError) {
    const TrapezoidCase& c = GetParam();
    ServoSettings s = FactorySettings();
    s.positionWindow = 20.0;
    s.positionWindowTime = 0.05;
    // The position window is 20 increments and must hold for 0.05 s. The 0.2 s wait at standstill
    // is long enough for target reached to be set before any move.
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition, c.velocityLoop);
    Spend(axis, 0.2);
    ASSERT_TRUE(axis.StatusBits() & kBitTargetReached) << "standing still counts as reached";
    const double start = axis.PositionActual();
    // Accepting a set-point raises the acknowledge bit and clears target reached in the same call.
    // Releasing the set-point drops the acknowledge bit again.
    ASSERT_TRUE(axis.NewSetPoint(c.target, false, c.relative));
    EXPECT_TRUE(axis.StatusBits() & kBitModeSpecific12) << "set-point acknowledge";
    EXPECT_FALSE(axis.StatusBits() & kBitTargetReached);
    axis.ReleaseSetPoint();
    EXPECT_FALSE(axis.StatusBits() & kBitModeSpecific12);
    // For the relative case: start 0 plus 12000 gives a goal of 12000.
    const double goal = c.relative ? start + c.target : c.target;
    double worst = 0.0;
    double t = 0.0;
    // The loop stops as soon as target reached is set, or after 10 s. The time counted in t is
    // then the length of the move.
    while (!(axis.StatusBits() & kBitTargetReached) && t < 10.0) {
        Spend(axis, kOuter);
        t += kOuter;
        worst = std::max(worst, std::abs(axis.FollowingError()));
    }
    EXPECT_TRUE(axis.StatusBits() & kBitTargetReached);
    EXPECT_NEAR(axis.PositionActual(), goal, s.positionWindow);
    EXPECT_EQ(axis.PositionDemand(), goal);
    EXPECT_LT(worst, 300.0);
    EXPECT_FALSE(axis.StatusBits() & kBitModeSpecific13) << "no following error";
    // The move took about as long as its trapezoid (50000 inc/s, 200000 inc/s^2).
    const double distance = std::abs(goal - start);
    // Cruise time plus one ramp's worth gives the expected time. For 40000 that is 0.8 + 0.25 =
    // 1.05 s, and for -25000 it is 0.5 + 0.25 = 0.75 s. The 0.35 s tolerance also covers the short
    // 12000 move, which never reaches cruise speed.
    EXPECT_NEAR(t, distance / 50000.0 + 50000.0 / 200000.0, 0.35);
}

INSTANTIATE_TEST_SUITE_P(Moves, ServoTrapezoidTest,
                         ::testing::Values(TrapezoidCase{true, 40000.0, false},
                                           TrapezoidCase{false, -25000.0, false},
                                           TrapezoidCase{true, 12000.0, true}));

TEST(ServoAxisTest, BlockedRotorRaisesTheFollowingErrorBit) {
    ServoSettings s = FactorySettings();
    // The error must stay above 1000 increments for more than 0.1 s. After 0.1 s the bit is still
    // clear, and after 0.4 s it must be set.
    s.followingErrorWindow = 1000.0;
    s.followingErrorTime = 0.1;
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
    // A blocked rotor keeps the actual position at exactly 0 while the demand runs ahead.
    axis.Motor().SetBlocked(true);
    ASSERT_TRUE(axis.NewSetPoint(20000.0, true, false));
    Spend(axis, 0.1);
    EXPECT_FALSE(axis.StatusBits() & kBitModeSpecific13) << "not for longer than the time-out yet";
    Spend(axis, 0.3);
    EXPECT_TRUE(axis.StatusBits() & kBitModeSpecific13);
    EXPECT_EQ(axis.PositionActual(), 0.0);
    EXPECT_NEAR(axis.TorqueActual(), 1000.0, 20.0) << "pushing with all it may";
}

TEST(ServoAxisTest, SetPointsWaitInTheirOrCutInWhenImmediate) {
    ServoSettings s = FactorySettings();
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
    // Only the first set-point is started. After 0.05 s, one relative set-point is accepted into
    // the wait buffer and any further one is refused.
    ASSERT_TRUE(axis.NewSetPoint(10000.0, false, false));
    Spend(axis, 0.05);
    EXPECT_TRUE(axis.NewSetPoint(5000.0, false, true)) << "one set-point may wait";
    EXPECT_FALSE(axis.NewSetPoint(1.0, false, false)) << "a second finds the buffer full";
    Spend(axis, 2.0);
    // The relative 5000 is added to the earlier target of 10000, not to the position when it was
    // given, which makes 15000.
    EXPECT_NEAR(axis.PositionActual(), 15000.0, 50.0) << "relative to the preceding target";
    ASSERT_TRUE(axis.NewSetPoint(30000.0, false, false));
    Spend(axis, 0.1);
    // An immediate set-point given 0.1 s into the move to 30000 cuts in. The axis must end at 0,
    // not at 30000.
    ASSERT_TRUE(axis.NewSetPoint(0.0, true, false));
    Spend(axis, 2.0);
    EXPECT_NEAR(axis.PositionActual(), 0.0, 50.0) << "the immediate one replaced the move";
}

// Here the axis is built by hand rather than through EnabledAxis, so each precondition can be
// broken on its own. Each refusal below comes from one missing condition: power stage, mode, or
// network targets.
TEST(ServoAxisTest, SetPointsCountOnlyEnabledInProfilePositionWithNetworkTargets) {
    ServoSettings s = FactorySettings();
    DriveHardware hardware;
    ServoAxis axis(hardware, testing::Motor(), AxisLayout{});
    axis.SetSettings(s);
    axis.SetMode(kModeProfilePosition);
    EXPECT_FALSE(axis.NewSetPoint(1000.0, true, false)) << "power stage off";
    axis.SetPowerStage(PowerStage::kEnabled);
    axis.SetMode(kModeProfileVelocity);
    EXPECT_FALSE(axis.NewSetPoint(1000.0, true, false)) << "another mode";
    axis.SetMode(kModeProfilePosition);
    s.networkTargets = false;
    axis.SetSettings(s);
    EXPECT_FALSE(axis.NewSetPoint(1000.0, true, false)) << "another command source";
}

TEST(ServoAxisTest, HaltBrakesToAStandstillAndReleaseResumes) {
    ServoSettings s = FactorySettings();
    // At 100000 inc/s^2, braking from 50000 inc/s takes 0.5 s and covers about 12500 increments.
    s.profile.deceleration = 100000.0;
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
    // After 0.5 s the move has passed its ramp and is well short of the target. Halting there
    // leaves the axis stopped far below 90000.
    ASSERT_TRUE(axis.NewSetPoint(100000.0, true, false));
    Spend(axis, 0.5);
    axis.SetHalt(true);
    EXPECT_FALSE(axis.StatusBits() & kBitTargetReached);
    Spend(axis, 0.6);  // 50000 inc/s at 100000 inc/s^2: 0.5 s
    // While halted, standing still counts as target reached, and the velocity demand is exactly 0.
    EXPECT_TRUE(axis.StatusBits() & kBitTargetReached) << "halted and standing";
    EXPECT_EQ(axis.VelocityDemand(), 0.0);
    const double stoppedAt = axis.PositionActual();
    EXPECT_LT(stoppedAt, 100000.0 - 10000.0);
    // Releasing halt resumes the same set-point without a new command, and the axis ends at
    // 100000.
    axis.SetHalt(false);
    Spend(axis, 3.0);
    EXPECT_NEAR(axis.PositionActual(), 100000.0, 50.0);
}

TEST(ServoAxisTest, QuickStopBrakesWithItsDecelerationAndHolds) {
    ServoSettings s = FactorySettings();
    s.targetVelocity = 40000.0;
    // Braking from 40000 inc/s at 400000 inc/s^2 takes 0.1 s. After 0.09 s about 4000 inc/s of
    // demand remain, and by 0.11 s the demand is 0.
    s.quickStopDeceleration = 400000.0;
    ServoAxis axis = EnabledAxis(s, kModeProfileVelocity, false);
    Spend(axis, 0.5);
    ASSERT_NEAR(axis.VelocityActual(), 40000.0, 500.0);
    axis.SetPowerStage(PowerStage::kQuickStop);
    Spend(axis, 0.09);
    EXPECT_GT(axis.VelocityDemand(), 0.0);
    Spend(axis, 0.02);  // 0.1 s to stop
    EXPECT_EQ(axis.VelocityDemand(), 0.0);
    // After the stop, the position demand stays frozen and the loop holds the rotor near it.
    const double held = axis.PositionDemand();
    Spend(axis, 0.5);
    EXPECT_EQ(axis.PositionDemand(), held);
    EXPECT_NEAR(axis.PositionActual(), held, 20.0);
    EXPECT_NEAR(axis.VelocityActual(), 0.0, 100.0);
}

TEST(ServoAxisTest, TorqueFollowsTheSlopeWithinTheLimits) {
    ServoSettings s = FactorySettings();
    // At 10000 per mille per second, 0.01 s raises the demand by 100. Reaching 300 takes 0.03 s,
    // so after 0.06 s the demand sits at 300.
    s.torqueSlope = 10000.0;  // per mille per second
    s.targetTorque = 300.0;
    ServoAxis axis = EnabledAxis(s, kModeProfileTorque);
    // The blocked rotor lets actual torque follow the demand without motion.
    axis.Motor().SetBlocked(true);
    Spend(axis, 0.01);
    EXPECT_NEAR(axis.TorqueDemand(), 100.0, 1.0);
    EXPECT_FALSE(axis.StatusBits() & kBitTargetReached);
    Spend(axis, 0.05);
    EXPECT_NEAR(axis.TorqueDemand(), 300.0, 0.01);
    EXPECT_NEAR(axis.TorqueActual(), 300.0, 3.0);
    EXPECT_TRUE(axis.StatusBits() & kBitTargetReached);
    // A new setting of 1500 is clipped by the positive limit of 700. The 400 per mille rise takes
    // 0.04 s of the 0.2 s allowed.
    s.targetTorque = 1500.0;
    s.positiveTorqueLimit = 700.0;
    axis.SetSettings(s);
    Spend(axis, 0.2);
    EXPECT_NEAR(axis.TorqueDemand(), 700.0, 0.01);
    EXPECT_NEAR(axis.TorqueActual(), 700.0, 5.0);
    // A free rotor speeds up until the voltage runs out, then the torque falls away.
    axis.Motor().SetBlocked(false);
    Spend(axis, 0.5);
    // This bound is 48 over the motor's torque constant, converted from radians per second at 2000
    // counts per turn. The free rotor must end between 80% of it and the bound itself, with torque
    // under the limit.
    const double top = 48.0 / axis.Motor().Motor().torqueConstant * 2000.0 / kTwoPi;
    EXPECT_GT(axis.VelocityActual(), 0.8 * top);
    EXPECT_LT(axis.VelocityActual(), top);
    EXPECT_LT(axis.TorqueActual(), 700.0);
}

TEST(ServoAxisTest, CurrentStepWithMoreGainRisesFaster) {
    std::vector<double> riseTimes;
    // Only the current proportional gain changes. A torque slope of 0 makes the target a step of
    // 500 on a blocked rotor.
    for (double kp : {200.0, 1638.0, 6000.0}) {
        ServoSettings s = FactorySettings();
        s.current.kp = kp;
        s.torqueSlope = 0.0;  // a step
        ServoAxis axis = EnabledAxis(s, kModeProfileTorque);
        axis.Motor().SetBlocked(true);
        s.targetTorque = 500.0;
        axis.SetSettings(s);
        // A logger period of 1 samples every current-loop period, so 0.01 s yields 100 samples.
        // The rise time is counted in samples rather than seconds.
        axis.StartLogger(1);
        Spend(axis, 0.01);
        const DataLogger& logger = axis.Logger();
        ASSERT_EQ(logger.Count(), 100u) << "one sample per current-loop period";
        double rise = 1e9;
        for (std::size_t i = 0; i < logger.Count(); ++i) {
            EXPECT_EQ(logger.Sample(i)->demand, 500);
            // The rise is the first sample at 90% of the step (450 of 500). It stays at the 1e9
            // sentinel if that level is never reached.
            if (logger.Sample(i)->actual >= 450) {
                rise = static_cast<double>(i);
                break;
            }
        }
        riseTimes.push_back(rise);
    }
    EXPECT_GT(riseTimes[0], riseTimes[1]);
    EXPECT_GT(riseTimes[1], riseTimes[2]);
}

TEST(ServoAxisTest, DataLoggerSamplesEveryPeriodOfTheControlledLoopAndKeepsTheNewest) {
    ServoSettings s = FactorySettings();
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
    ASSERT_TRUE(axis.NewSetPoint(20000.0, true, false));
    // In profile position, a logger period of 10 samples every 10 position-loop periods of 1 ms.
    axis.StartLogger(10);
    Spend(axis, 1.0);
    const DataLogger& logger = axis.Logger();
    ASSERT_EQ(logger.Count(), 100u) << "every 10 position-loop periods of 1 ms";
    // The position demand of this forward move never decreases from one sample to the next.
    for (std::size_t i = 1; i < logger.Count(); ++i) {
        EXPECT_GE(logger.Sample(i)->demand, logger.Sample(i - 1)->demand);
    }
    EXPECT_EQ(logger.Sample(99)->demand, 20000);
    EXPECT_NEAR(logger.Sample(99)->actual, 20000, 50);
    // Asking for an index at or past Count returns null.
    EXPECT_EQ(logger.Sample(100), nullptr);
    // After three more seconds the buffer is full. The oldest samples, taken during the move, have
    // been dropped, so the first kept sample already shows the final demand.
    Spend(axis, 3.0);
    EXPECT_EQ(logger.Count(), kDataLoggerCapacity);
    EXPECT_EQ(logger.Sample(0)->demand, 20000) << "the oldest samples gave way";
    // Stopping keeps the samples already taken. Restarting empties the buffer.
    axis.StopLogger();
    Spend(axis, 0.5);
    EXPECT_FALSE(logger.Recording());
    EXPECT_EQ(logger.Count(), kDataLoggerCapacity);
    axis.StartLogger(0);
    EXPECT_EQ(logger.Count(), 0u);
    Spend(axis, 0.005);
    EXPECT_EQ(logger.Count(), 5u) << "a period of 0 counts as 1";
}

TEST(ServoAxisTest, VelocityModeLogsVelocities) {
    ServoSettings s = FactorySettings();
    s.targetVelocity = 10000.0;
    s.velocity.kp = 80000.0;
    s.velocity.ki = 3000.0;
    ServoAxis axis = EnabledAxis(s, kModeProfileVelocity);
    // In profile velocity, the logger records velocity demand and actual velocity, one sample per
    // period, so 0.25 s yields 250 samples.
    axis.StartLogger(1);
    Spend(axis, 0.25);
    const DataLogger& logger = axis.Logger();
    ASSERT_EQ(logger.Count(), 250u);
    EXPECT_EQ(logger.Sample(249)->demand, 10000);
    EXPECT_NEAR(logger.Sample(249)->actual, 10000, 500);
    // The first sample is taken while the axis is still far below speed.
    EXPECT_LT(logger.Sample(0)->actual, 5000);
}

TEST(ServoAxisTest, PhasingTakesItsTimeAndAlignsAThreePhaseRotor) {
    ServoSettings s = FactorySettings();
    // The phasing time here is 0.5 s. The axis is not ready at 0.45 s and is ready and phased by
    // 0.55 s.
    s.phasing = {kPhasingForced, 0.5, 1.5};
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition, true, AxisLayout{}, Winding::kThreePhase);
    EXPECT_FALSE(axis.StatusBits() & (kBitReady | kBitPhased));
    Spend(axis, 0.45);
    EXPECT_FALSE(axis.StatusBits() & kBitReady);
    // The rotor turned onto phase A (electrical angle 0) during the alignment.
    EXPECT_NEAR(std::remainder(axis.Motor().ElectricalAngle(), kTwoPi), 0.0, 0.05) << "within friction";
    // A set-point is accepted during phasing but held. The position demand stays at the actual
    // position until phasing ends.
    EXPECT_TRUE(axis.NewSetPoint(1000.0, true, false)) << "taken while phasing";
    EXPECT_EQ(axis.PositionDemand(), axis.PositionActual()) << "but no move yet";
    Spend(axis, 0.1);
    EXPECT_TRUE(axis.StatusBits() & kBitReady);
    EXPECT_TRUE(axis.StatusBits() & kBitPhased);
    // A set-point taken during phasing runs once phased.
    Spend(axis, 1.0);
    EXPECT_NEAR(axis.PositionActual(), 1000.0, 30.0);
    // Off and on again: still phased, ready at once.
    axis.SetPowerStage(PowerStage::kOff);
    EXPECT_FALSE(axis.StatusBits() & kBitReady);
    axis.SetPowerStage(PowerStage::kEnabled);
    EXPECT_TRUE(axis.StatusBits() & kBitReady);
    // A phasing command phases again.
    axis.StartPhasing();
    EXPECT_FALSE(axis.StatusBits() & (kBitReady | kBitPhased));
    Spend(axis, 0.6);
    EXPECT_TRUE(axis.StatusBits() & kBitPhased);
}

TEST(ServoAxisTest, PhasingInterruptedByTheOffStageStartsAgain) {
    ServoSettings s = FactorySettings();
    s.phasing = {kPhasingHalls, 0.3, 0.0};
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
    // Switching off at 0.2 s discards the progress made so far. Phased appears only 0.3 s after
    // the new enable, which lies between 0.2 s and 0.35 s.
    Spend(axis, 0.2);
    axis.SetPowerStage(PowerStage::kOff);
    axis.SetPowerStage(PowerStage::kEnabled);
    Spend(axis, 0.2);
    EXPECT_FALSE(axis.Phased()) << "the 0.3 s start from the new enable";
    Spend(axis, 0.15);
    EXPECT_TRUE(axis.Phased());
    // With a known alignment, phasing completes within a single 1 ms step, despite its time of 5.0
    // s.
    s.phasing = {kPhasingKnownAlignment, 5.0, 0.0};
    axis.SetSettings(s);
    axis.StartPhasing();
    Spend(axis, 0.001);
    EXPECT_TRUE(axis.Phased()) << "a known alignment needs no time";
}

struct TestModeCase {
    Winding winding;
    bool wiredSwapped;
    bool swapSetting;
    // The sign the drive's position must take after one second: the setting undoes the wiring swap
    // for three-phase, while the two-phase and DC cases turn forward.
    double direction;  // of the drive's position
};

class ServoTestModeTest : public ::testing::TestWithParam<TestModeCase> {};

TEST_P(ServoTestModeTest, TheRotorTurnsTheWayTheSwapSettingSays) {
    const TestModeCase& c = GetParam();
    ServoSettings s = FactorySettings();
    // The long phasing time shows that the test mode does not wait for phasing: the axis is ready
    // at once and is still unphased after 1 s.
    s.phasing.time = 1.0;  // the test mode does not wait for it
    s.test = {4.8, 10.0};
    s.encoderSwapSetting = c.swapSetting;
    AxisLayout layout;
    layout.encoderWiredSwapped = c.wiredSwapped;
    ServoAxis axis = EnabledAxis(s, kModeTest, true, layout, c.winding);
    EXPECT_TRUE(axis.StatusBits() & kBitReady) << "no phasing in the test mode";
    Spend(axis, 1.0);
    EXPECT_FALSE(axis.Phased());
    EXPECT_GT(axis.PositionActual() * c.direction, 1000.0);
    const auto phases = axis.PhaseCurrentCounts();
    // At least two phase currents must carry measurable current.
    EXPECT_GT(std::abs(phases[0]) + std::abs(phases[1]), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Wiring, ServoTestModeTest,
                         ::testing::Values(TestModeCase{Winding::kThreePhase, false, false, 1.0},
                                           TestModeCase{Winding::kThreePhase, false, true, -1.0},
                                           TestModeCase{Winding::kThreePhase, true, false, -1.0},
                                           TestModeCase{Winding::kThreePhase, true, true, 1.0},
                                           TestModeCase{Winding::kTwoPhase, false, false, 1.0},
                                           TestModeCase{Winding::kDc, true, true, 1.0}));

TEST(ServoAxisTest, TestModeTurnsSynchronouslyWithTheField) {
    ServoSettings s = FactorySettings();
    s.test = {4.8, 20.0};
    ServoAxis axis = EnabledAxis(s, kModeTest, true, AxisLayout{}, Winding::kThreePhase);
    Spend(axis, 0.5);
    const double before = axis.PositionActual();
    Spend(axis, 1.0);
    // 20 electrical turns per second over 4 pole pairs: 5 turns of 2000 counts.
    EXPECT_NEAR(axis.PositionActual() - before, 10000.0, 100.0);
    axis.SetPowerStage(PowerStage::kOff);
    Spend(axis, 0.5);
    EXPECT_NEAR(axis.Motor().Current().alpha, 0.0, 1e-6) << "no voltage with the stage off";
}

TEST(ServoAxisTest, ModesWithoutLoopsLeaveTheMotorWithoutCurrent) {
    ServoSettings s = FactorySettings();
    // With no mode selected the stage is still enabled and ready. The torque demand stays 0 and
    // the target-reached, acknowledge and following-error bits all stay clear.
    ServoAxis axis = EnabledAxis(s, kModeNone);
    Spend(axis, 0.2);
    EXPECT_EQ(axis.TorqueDemand(), 0.0);
    EXPECT_EQ(axis.StatusBits() & (kBitTargetReached | kBitModeSpecific12 | kBitModeSpecific13), 0);
    EXPECT_TRUE(axis.StatusBits() & kBitReady);
}

TEST(ServoAxisTest, PowerOnStartsAgainFromZeroWhereTheRotorStands) {
    ServoSettings s = FactorySettings();
    ServoAxis axis = EnabledAxis(s, kModeProfilePosition);
    ASSERT_TRUE(axis.NewSetPoint(8000.0, true, false));
    Spend(axis, 1.0);
    const double motor = axis.Motor().Position();
    // PowerOn resets the drive's counter to 0, the phased state, the mode and the stage. The
    // simulated motor keeps the position it reached during the 8000-increment move.
    axis.PowerOn();
    EXPECT_EQ(axis.PositionActual(), 0.0);
    EXPECT_EQ(axis.Motor().Position(), motor);
    EXPECT_FALSE(axis.Phased());
    EXPECT_EQ(axis.Mode(), kModeNone);
    EXPECT_EQ(axis.Stage(), PowerStage::kOff);
}

}  // namespace
}  // namespace kinetra::simmodel
