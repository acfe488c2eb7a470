// The profile generators and the loop controllers in isolation: trapezoids and triangles that end
// exactly on the target, ramps with their own rates, integral limits and anti-windup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kinetra/simmodel/Loops.h"
#include "kinetra/simmodel/Profiles.h"

namespace kinetra::simmodel {
namespace {

constexpr double kPeriod = 0.001;

struct Trace {
    int periods = 0;
    double topSpeed = 0.0;
    double topAcceleration = 0.0;
    double topDeceleration = 0.0;
    double overshoot = 0.0;
};

// Runs the profile until it stands on its target (at most `limit` periods).
Trace RunToTarget(PositionProfile& profile, const ProfileLimits& limits, int limit = 100000) {
    Trace trace;
    const double start = profile.Position();
    const double direction = profile.Target() >= start ? 1.0 : -1.0;
    while (!profile.AtTarget() && trace.periods < limit) {
        const double before = profile.Velocity();
        profile.Step(kPeriod, limits);
        ++trace.periods;
        trace.topSpeed = std::max(trace.topSpeed, std::abs(profile.Velocity()));
        // Arriving, the demand stands on the target: the speed of its last period does not linger.
        if (!profile.AtTarget()) {
            const double change = (profile.Velocity() - before) / kPeriod * direction;
            trace.topAcceleration = std::max(trace.topAcceleration, change);
            trace.topDeceleration = std::max(trace.topDeceleration, -change);
        }
        trace.overshoot = std::max(trace.overshoot, (profile.Position() - profile.Target()) * direction);
    }
    return trace;
}

struct TrapezoidCase {
    double distance;
    ProfileLimits limits;
    bool reachesTopSpeed;
};

class TrapezoidTest : public ::testing::TestWithParam<TrapezoidCase> {};

TEST_P(TrapezoidTest, EndsOnTheTargetWithinItsLimits) {
    const TrapezoidCase& c = GetParam();
    PositionProfile profile;
    profile.Reset(1000.0);
    profile.SetTarget(1000.0 + c.distance);
    const Trace trace = RunToTarget(profile, c.limits);
    ASSERT_TRUE(profile.AtTarget());
    EXPECT_EQ(profile.Position(), 1000.0 + c.distance);
    EXPECT_LE(trace.overshoot, 0.0);
    EXPECT_LE(trace.topSpeed, c.limits.velocity + 1e-6);
    EXPECT_LE(trace.topAcceleration, c.limits.acceleration * 1.0001);
    EXPECT_LE(trace.topDeceleration, c.limits.deceleration * 1.0001);
    // The time a continuous trapezoid (or triangle) takes, give or take a few periods.
    const double d = std::abs(c.distance);
    const ProfileLimits& l = c.limits;
    const double rampDistance = l.velocity * l.velocity / 2.0 * (1.0 / l.acceleration + 1.0 / l.deceleration);
    double ideal = 0.0;
    if (d >= rampDistance) {
        ideal = l.velocity / l.acceleration + l.velocity / l.deceleration + (d - rampDistance) / l.velocity;
    } else {
        const double peak = std::sqrt(2.0 * d / (1.0 / l.acceleration + 1.0 / l.deceleration));
        ideal = peak / l.acceleration + peak / l.deceleration;
    }
    EXPECT_NEAR(trace.periods * kPeriod, ideal, 0.01 + ideal * 0.02);
    EXPECT_EQ(trace.topSpeed >= c.limits.velocity - 1e-6, c.reachesTopSpeed);
}

INSTANTIATE_TEST_SUITE_P(Moves, TrapezoidTest,
                         ::testing::Values(TrapezoidCase{20000.0, {50000.0, 200000.0, 100000.0}, true},
                                           TrapezoidCase{-20000.0, {50000.0, 100000.0, 200000.0}, true},
                                           TrapezoidCase{2000.0, {50000.0, 200000.0, 200000.0}, false},
                                           TrapezoidCase{3.0, {50000.0, 100000.0, 100000.0}, false}));

TEST(PositionProfileTest, ANewTargetBehindReversesAfterBraking) {
    PositionProfile profile;
    profile.Reset(0.0);
    profile.SetTarget(100000.0);
    const ProfileLimits limits{40000.0, 100000.0, 100000.0};
    for (int i = 0; i < 500; ++i) {
        profile.Step(kPeriod, limits);
    }
    ASSERT_GT(profile.Velocity(), 30000.0);
    const double before = profile.Position();
    profile.SetTarget(0.0);
    const Trace trace = RunToTarget(profile, limits);
    EXPECT_EQ(profile.Position(), 0.0);
    EXPECT_LE(trace.topDeceleration, 100000.0 * 1.0001);
    EXPECT_GT(before, 0.0);
}

TEST(PositionProfileTest, ZeroVelocityLimitDoesNotMove) {
    PositionProfile profile;
    profile.Reset(0.0);
    profile.SetTarget(500.0);
    for (int i = 0; i < 100; ++i) {
        profile.Step(kPeriod, {0.0, 100000.0, 100000.0});
    }
    EXPECT_EQ(profile.Position(), 0.0);
    EXPECT_FALSE(profile.AtTarget());
}

TEST(PositionProfileTest, UnlimitedRatesStillKeepTheVelocityLimit) {
    PositionProfile profile;
    profile.Reset(0.0);
    profile.SetTarget(1000.0);
    const Trace trace = RunToTarget(profile, {100000.0, 0.0, 0.0});
    EXPECT_EQ(profile.Position(), 1000.0);
    EXPECT_EQ(trace.periods, 10);
    EXPECT_LE(trace.topSpeed, 100000.0);
}

TEST(PositionProfileTest, BrakeStopsWithItsDecelerationAndKeepsTheTarget) {
    PositionProfile profile;
    profile.Reset(0.0);
    profile.SetTarget(50000.0);
    const ProfileLimits limits{20000.0, 100000.0, 100000.0};
    for (int i = 0; i < 300; ++i) {
        profile.Step(kPeriod, limits);
    }
    ASSERT_EQ(profile.Velocity(), 20000.0);
    int periods = 0;
    while (profile.Velocity() != 0.0 && periods < 1000) {
        profile.Brake(kPeriod, 50000.0);
        ++periods;
    }
    EXPECT_NEAR(periods, 400, 1);  // 20000 / 50000 s
    EXPECT_EQ(profile.Target(), 50000.0);
    EXPECT_FALSE(profile.AtTarget());
    RunToTarget(profile, limits);
    EXPECT_EQ(profile.Position(), 50000.0);
}

TEST(VelocityRampTest, SpeedsUpWithTheAccelerationAndSlowsWithTheDeceleration) {
    VelocityRamp ramp;
    int periods = 0;
    while (ramp.Velocity() != 10000.0 && periods < 10000) {
        ramp.Step(kPeriod, 10000.0, 100000.0, 25000.0);
        ++periods;
    }
    EXPECT_NEAR(periods, 100, 1);
    periods = 0;
    while (ramp.Velocity() != -10000.0 && periods < 10000) {
        ramp.Step(kPeriod, -10000.0, 100000.0, 25000.0);
        ++periods;
    }
    EXPECT_NEAR(periods, 400 + 100, 2) << "down to 0 with the deceleration, then up with the acceleration";
    ramp.Step(kPeriod, 0.0, 0.0, 0.0);
    EXPECT_EQ(ramp.Velocity(), 0.0) << "no rate: a jump";
}

TEST(TorqueRampTest, FollowsTheSlopeOrJumpsWithoutOne) {
    TorqueRamp ramp;
    for (int i = 0; i < 100; ++i) {
        ramp.Step(kPeriod, 500.0, 1000.0);
    }
    EXPECT_NEAR(ramp.Value(), 100.0, 1e-9);
    ramp.Step(kPeriod, -300.0, 0.0);
    EXPECT_EQ(ramp.Value(), -300.0);
}

TEST(PidLoopTest, OutputStaysWithinItsLimits) {
    PidLoop loop;
    PidGains gains;
    gains.kp = 65536.0;
    EXPECT_EQ(loop.Step(1000.0, 0.0, 0.0, gains, -50.0, 80.0), 80.0);
    EXPECT_TRUE(loop.Limited());
    EXPECT_EQ(loop.Step(-1000.0, 0.0, 0.0, gains, -50.0, 80.0), -50.0);
    EXPECT_EQ(loop.Step(10.0, 0.0, 0.0, gains, -50.0, 80.0), 10.0);
    EXPECT_FALSE(loop.Limited());
}

TEST(PidLoopTest, TermsAddUpInOutputUnits) {
    PidLoop loop;
    PidGains gains;
    gains.scale = 100.0;
    gains.kp = 200.0;                       // 2 per count
    gains.ki = 50.0;                        // 0.5 per count and period
    gains.kd = 100.0;                       // 1 per count change
    gains.velocityFeedForward = 300.0;      // 3 per count/period
    gains.accelerationFeedForward = 400.0;  // 4 per count/period^2
    EXPECT_DOUBLE_EQ(loop.Step(10.0, 0.0, 0.0, gains, -1e9, 1e9), 20.0 + 5.0);
    EXPECT_DOUBLE_EQ(loop.Step(12.0, 1.0, 0.5, gains, -1e9, 1e9), 24.0 + 11.0 + 2.0 + 3.0 + 2.0);
}

TEST(PidLoopTest, IntegralLimitAndAntiWindupKeepTheIntegralFromRunningAway) {
    PidGains gains;
    gains.ki = 65536.0;  // the error itself per period
    PidGains limited = gains;
    limited.integralLimit = 30.0;
    PidGains backCalculated = gains;
    backCalculated.antiWindup = 65536.0;
    PidLoop plain;
    PidLoop clamped;
    PidLoop antiWindup;
    for (int i = 0; i < 100; ++i) {
        plain.Step(10.0, 0.0, 0.0, gains, -100.0, 100.0);
        clamped.Step(10.0, 0.0, 0.0, limited, -100.0, 100.0);
        antiWindup.Step(10.0, 0.0, 0.0, backCalculated, -100.0, 100.0);
    }
    // The error reverses: a wound-up integral keeps the output at the limit.
    EXPECT_EQ(plain.Step(-10.0, 0.0, 0.0, gains, -100.0, 100.0), 100.0);
    EXPECT_EQ(clamped.Step(-10.0, 0.0, 0.0, limited, -100.0, 100.0), 20.0);
    EXPECT_EQ(antiWindup.Step(-10.0, 0.0, 0.0, backCalculated, -100.0, 100.0), 90.0);
}

TEST(CurrentLoopTest, IntegralHoldsWhileTheVoltageIsLimited) {
    CurrentLoop loop;
    const CurrentGains gains{16.0, 16.0, 16.0, 16.0};  // 1 step per count, and per count and period
    EXPECT_DOUBLE_EQ(loop.Step({0.0, 100.0}, {0.0, 0.0}, gains, 1e9).beta, 200.0);  // integral 100
    for (int i = 0; i < 50; ++i) {
        const Vec2 out = loop.Step({0.0, 100.0}, {0.0, 0.0}, gains, 150.0);
        EXPECT_NEAR(std::hypot(out.alpha, out.beta), 150.0, 1e-9);
    }
    EXPECT_DOUBLE_EQ(loop.Step({0.0, 0.0}, {0.0, 0.0}, gains, 1e9).beta, 100.0) << "no windup while limited";
    loop.Reset();
    EXPECT_DOUBLE_EQ(loop.Step({0.0, 0.0}, {0.0, 0.0}, gains, 1e9).beta, 0.0);
}

}  // namespace
}  // namespace kinetra::simmodel
