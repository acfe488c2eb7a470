// The gain formulas on their own, with the worked examples of the drives' tuning guides and the
// fixed scaling of old k388 firmware; gains are compared as the pages print them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TuningFormulas.h"
#include "TuningInputs.h"
#include "TuningNumbers.h"
#include "TuningTestSupport.h"

namespace {

QString Shown(double gain) {
    return FormatGain(gain);
}

TEST(TuningFormulas, AdcCountsPerAmpereFromTheScaling) {
    // 34.84 x 0.01 / (3.3 / 1024) counts per ampere.
    EXPECT_NEAR(AdcCountsPerAmpere(OldK388Scaling()), 108.1096, 1e-4);
    DriveScaling negative = OldK388Scaling();
    negative.adcBits = -2;  // a negative exponent gives the reciprocal power
    EXPECT_NEAR(AdcCountsPerAmpere(negative), 34.84 * 0.01 / (3.3 * 4.0), 1e-12);
}

TEST(TuningFormulas, ZieglerNichols) {
    struct Case {
        std::uint32_t ku;
        double tuMs;
        const char* kp;
        const char* ki;
    };
    const Case cases[] = {
        {100, 2.0, "45", "3"},                          // 45.45 and 45.45 / (2 / 1.2) x 0.1 = 2.73
        {2, 2.0, "1", "0"},                             // a gain read from "2.9"
        {2200, 1.2, "1000", "100"},                     //
        {0, 2.0, "0", "0"},                             //
        {4294967291u, 1.0, "1952257860", "234270943"},  // a gain read from "-5" wraps
    };
    for (const Case& c : cases) {
        const PiGains gains = ZieglerNicholsGains(c.ku, c.tuMs);
        EXPECT_EQ(Shown(gains.kp), QString::fromLatin1(c.kp)) << c.ku;
        EXPECT_EQ(Shown(gains.ki), QString::fromLatin1(c.ki)) << c.ku;
    }
    // A zero period gives an infinite Ki, which is never shown as a number.
    EXPECT_EQ(Shown(ZieglerNicholsGains(100, 0.0).ki), kNotFiniteGainText);
}

TEST(TuningFormulas, CurrentLoopModel) {
    struct Case {
        double volts, ohm, henry, bandwidth;
        const char* kp;
        const char* ki;
    };
    const Case cases[] = {
        {24.0, 7.0, 0.001, 2000.0, "404", "283"},  // the defaults
        {24.0, 7.0, 0.001, 4000.0, "808", "566"},  // twice the bandwidth, twice the gains
        {48.0, 7.0, 0.001, 2000.0, "202", "141"},  // twice the supply, half the gains
        {24.0, 2.0, 0.002, 2000.0, "808", "81"},   // Kp follows L, Ki follows R
    };
    for (const Case& c : cases) {
        const PiGains gains = CurrentLoopGains(OldK388Scaling(), c.volts, c.ohm, c.henry, c.bandwidth);
        EXPECT_EQ(Shown(gains.kp), QString::fromLatin1(c.kp))
            << c.volts << " " << c.ohm << " " << c.bandwidth;
        EXPECT_EQ(Shown(gains.ki), QString::fromLatin1(c.ki))
            << c.volts << " " << c.ohm << " " << c.bandwidth;
    }
}

TEST(TuningFormulas, PositionLoopDamping) {
    EXPECT_NEAR(DampingForFivePercentOvershoot(), 0.6901, 1e-4);
}

TEST(TuningFormulas, PositionLoopModel) {
    struct Case {
        std::int32_t model;
        double massOrInertia, counts, constant, bandwidth;
        const char* kp;
        const char* ki;
        const char* kd;
    };
    const Case cases[] = {
        {kLinearMotion, 0.01, 2000.0, 0.01, 200.0, "408605", "2043", "3243287"},
        {kRotaryMotion, 0.000001, 2000.0, 0.01, 200.0, "256734", "1284", "2037816"},
        // Kp grows with the square of the bandwidth, Kd with the bandwidth.
        {kLinearMotion, 0.01, 2000.0, 0.01, 100.0, "102151", "511", "1621644"},
    };
    for (const Case& c : cases) {
        const PidGains gains =
            PositionLoopGains(OldK388Scaling(), c.model, c.massOrInertia, c.counts, c.constant, c.bandwidth);
        EXPECT_EQ(Shown(gains.kp), QString::fromLatin1(c.kp)) << c.model << " " << c.bandwidth;
        EXPECT_EQ(Shown(gains.ki), QString::fromLatin1(c.ki)) << c.model << " " << c.bandwidth;
        EXPECT_EQ(Shown(gains.kd), QString::fromLatin1(c.kd)) << c.model << " " << c.bandwidth;
    }
}

TEST(TuningFormulas, PositionIntegralGainComesFromTheUnroundedProportionalGain) {
    // A Kp of 1000.4 prints 1000 and its Ki of 5.002 prints 5.
    const PidGains reference = PositionLoopGains(OldK388Scaling(), kLinearMotion, 0.01, 2000.0, 0.01, 200.0);
    const double mass = 0.01 * 1000.4 / reference.kp;
    const PidGains gains = PositionLoopGains(OldK388Scaling(), kLinearMotion, mass, 2000.0, 0.01, 200.0);
    EXPECT_NEAR(gains.kp, 1000.4, 1e-6);
    EXPECT_NEAR(gains.ki, 5.002, 1e-9);
    EXPECT_EQ(Shown(gains.kp), QStringLiteral("1000"));
    EXPECT_EQ(Shown(gains.ki), QStringLiteral("5"));
}

TEST(TuningFormulas, VelocityLoopModel) {
    struct Case {
        std::int32_t model;
        double massOrInertia, friction, counts, constant, bandwidth;
        const char* kp;
        const char* ki;
    };
    const Case cases[] = {
        // The linear defaults as the page shows them: friction "0.000" N reads 0.
        {kLinearMotion, 0.01, 0.0, 2000.0, 0.01, 400.0, "764566", "0"},
        {kRotaryMotion, 0.000001, 0.00001, 2000.0, 0.01, 400.0, "480390", "961"},
        // "Unknown" friction with the rotary example: the same gains.
        {kRotaryMotion, 0.000001, kUnknownFriction, 2000.0, 0.01, 400.0, "480390", "961"},
        // Ki is proportional to the friction, Kp does not depend on it.
        {kRotaryMotion, 0.000001, 0.00003, 2000.0, 0.01, 400.0, "480390", "2882"},
    };
    for (const Case& c : cases) {
        const PiGains gains = VelocityLoopGains(OldK388Scaling(), c.model, c.massOrInertia, c.friction,
                                                c.counts, c.constant, c.bandwidth);
        EXPECT_EQ(Shown(gains.kp), QString::fromLatin1(c.kp)) << c.model << " " << c.friction;
        EXPECT_EQ(Shown(gains.ki), QString::fromLatin1(c.ki)) << c.model << " " << c.friction;
    }
}

TEST(TuningFormulas, ZeroInputsOrNoDriveGiveGainsThatAreNotShownAsNumbers) {
    const DriveScaling none;  // no drive has connected yet
    const PiGains current = CurrentLoopGains(none, 24.0, 7.0, 0.001, 2000.0);
    const PidGains position = PositionLoopGains(none, kLinearMotion, 0.01, 2000.0, 0.01, 200.0);
    const PiGains velocity = VelocityLoopGains(none, kRotaryMotion, 0.000001, 0.00001, 2000.0, 0.01, 400.0);
    const PidGains noCounts = PositionLoopGains(OldK388Scaling(), kLinearMotion, 0.01, 0.0, 0.01, 200.0);
    const PiGains noConstant =
        VelocityLoopGains(OldK388Scaling(), kRotaryMotion, 0.000001, 0.0, 2000.0, 0.0, 400.0);
    for (const double gain : {current.kp, current.ki, position.kp, position.ki, position.kd, velocity.kp,
                              velocity.ki, noCounts.kp, noCounts.kd, noConstant.kp, noConstant.ki}) {
        EXPECT_FALSE(std::isfinite(gain));
        EXPECT_EQ(Shown(gain), kNotFiniteGainText);
    }
}

}  // namespace
