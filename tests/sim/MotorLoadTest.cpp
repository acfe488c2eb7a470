// The motor and load checked by their physics: steady speed, friction, end stops, a blocked
// rotor, phase currents of a turning field, open phases, switches and index pulses.
#include "kinetra/simmodel/MotorLoad.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace kinetra::simmodel {
namespace {

// A 0.1 ms step. Apply and Turn take lround(seconds / kDt) steps, e.g. 1.0 s gives 10000.
constexpr double kDt = 1.0e-4;

// Default parameters with only the winding chosen; the tests read the rest back through Motor().
MotorParameters Dc() {
    MotorParameters motor;
    motor.winding = Winding::kDc;
    return motor;
}

MotorParameters ThreePhase() {
    MotorParameters motor;
    motor.winding = Winding::kThreePhase;
    return motor;
}

// One fixed voltage vector for the whole span; the DC tests put it all on alpha.
void Apply(MotorLoad& motor, const Vec2& voltage, double seconds) {
    for (int i = 0; i < static_cast<int>(std::lround(seconds / kDt)); ++i) {
        motor.Step(voltage, kDt);
    }
}

// A voltage vector of `amplitude` turning at `frequency` (Hz) for `seconds`.
void Turn(MotorLoad& motor, double amplitude, double frequency, double seconds) {
    // The angle grows by 2π·f·kDt each step. At 10 Hz that is about 6.3 mrad, or 1000 steps per
    // electrical turn.
    double angle = 0.0;
    for (int i = 0; i < static_cast<int>(std::lround(seconds / kDt)); ++i) {
        motor.Step({amplitude * std::cos(angle), amplitude * std::sin(angle)}, kDt);
        angle += kTwoPi * frequency * kDt;
    }
}

TEST(MotorLoadTest, ConstantVoltageSettlesWhereBackEmfAndFrictionBalanceTheWinding) {
    MotorLoad motor(Dc(), AxisLayout{});
    const MotorParameters& p = motor.Motor();
    constexpr double kVolts = 12.0;
    Apply(motor, {kVolts, 0.0}, 1.0);
    // v = R i + K w and K i = B w + Tc  =>  w = (K v / R - Tc) / (B + K^2 / R)
    const double k = p.torqueConstant;
    const double expected =
        (k * kVolts / p.resistance - p.coulombFriction) / (p.viscousFriction + k * k / p.resistance);
    // After one second the speed must be within 0.1 % of the balance point.
    EXPECT_NEAR(motor.Speed(), expected, expected * 1e-3);
    // The current follows from the voltage equation at the settled speed.
    EXPECT_NEAR(motor.Current().alpha, (kVolts - k * motor.Speed()) / p.resistance, 1e-6);
    // Velocity is in counts per second: rad/s × counts per revolution / 2π.
    EXPECT_NEAR(motor.Velocity(), motor.Speed() * p.countsPerRevolution / kTwoPi, 1e-6);
    EXPECT_GT(motor.Position(), 0.0);
}

TEST(MotorLoadTest, CoulombFrictionHoldsAStandingRotorAgainstASmallerTorque) {
    MotorLoad motor(Dc(), AxisLayout{});
    const MotorParameters& p = motor.Motor();
    // At standstill the current is V / R, so the torque is K·V / R = 0.9 × Coulomb friction. That
    // is too small to break away, which is why speed and position are checked for exact zero.
    const double holdingVolts = 0.9 * p.coulombFriction / p.torqueConstant * p.resistance;
    Apply(motor, {holdingVolts, 0.0}, 0.5);
    EXPECT_EQ(motor.Speed(), 0.0);
    EXPECT_EQ(motor.Position(), 0.0);
    // Torque reports the winding's torque even while friction keeps the rotor still.
    EXPECT_NEAR(motor.Torque(), 0.9 * p.coulombFriction, 1e-9);
    // Twice the voltage, reversed, gives 1.8 × Coulomb friction the other way, which is enough to
    // turn.
    Apply(motor, {-2.0 * holdingVolts, 0.0}, 0.5);
    EXPECT_LT(motor.Speed(), 0.0);
}

TEST(MotorLoadTest, EndStopsHoldTheLoadWhateverTheTorque) {
    AxisLayout layout;
    layout.positiveStop = 3000.0;
    layout.negativeStop = -3000.0;
    MotorLoad motor(Dc(), layout);
    // 24 V for 0.5 s drives the load into the +3000 stop. It must end exactly there with zero
    // speed, not past it.
    Apply(motor, {24.0, 0.0}, 0.5);
    EXPECT_EQ(motor.Position(), 3000.0);
    EXPECT_EQ(motor.Speed(), 0.0);
    EXPECT_TRUE(motor.AtStop());
    EXPECT_GT(motor.Torque(), 0.1) << "the winding still pushes";
    Apply(motor, {-24.0, 0.0}, 0.5);
    EXPECT_EQ(motor.Position(), -3000.0);
    EXPECT_TRUE(motor.AtStop());
}

TEST(MotorLoadTest, BlockedRotorCarriesCurrentButDoesNotTurn) {
    MotorLoad motor(Dc(), AxisLayout{});
    motor.SetBlocked(true);
    Apply(motor, {12.0, 0.0}, 0.2);
    EXPECT_EQ(motor.Position(), 0.0);
    // A blocked rotor has no speed, so the current is V / R alone.
    EXPECT_NEAR(motor.Current().alpha, 12.0 / motor.Motor().resistance, 1e-6) << "no back-EMF";
    motor.SetBlocked(false);
    Apply(motor, {12.0, 0.0}, 0.2);
    EXPECT_GT(motor.Position(), 0.0);
}

TEST(MotorLoadTest, TurningFieldDragsTheRotorAlongWithPhaseCurrents120DegreesApart) {
    MotorLoad motor(ThreePhase(), AxisLayout{});
    constexpr double kFrequency = 10.0;
    Turn(motor, 4.8, kFrequency, 1.0);
    // Synchronous: one electrical turn per 1 / f, pole pairs electrical turns per revolution.
    const double expectedSpeed = kTwoPi * kFrequency / motor.Motor().polePairs;
    EXPECT_NEAR(motor.Speed(), expectedSpeed, expectedSpeed * 0.05);

    // Sample the phase currents over one electrical period: equal amplitudes, sum zero, and
    // phase B lagging phase A by a third of a period.
    const int samples = static_cast<int>(std::lround(1.0 / kFrequency / kDt));
    // Peaks start at zero, so only positive maxima are recorded; a phase that never goes positive
    // keeps index 0.
    std::array<double, 3> peak{};
    std::array<int, 3> peakAt{};
    double angle = 0.0;
    for (int i = 0; i < samples; ++i) {
        motor.Step({4.8 * std::cos(angle), 4.8 * std::sin(angle)}, kDt);
        angle += kTwoPi * kFrequency * kDt;
        const auto phases = motor.PhaseCurrents();
        EXPECT_NEAR(phases[0] + phases[1] + phases[2], 0.0, 1e-9);
        for (int p = 0; p < 3; ++p) {
            if (phases[p] > peak[p]) {
                peak[p] = phases[p];
                peakAt[p] = i;
            }
        }
    }
    EXPECT_GT(peak[0], 0.5);
    EXPECT_NEAR(peak[1], peak[0], peak[0] * 0.02);
    EXPECT_NEAR(peak[2], peak[0], peak[0] * 0.02);
    // Adding `samples` before the modulo keeps the index difference non-negative. The expected lag
    // is 333 samples, give or take 20.
    EXPECT_NEAR((peakAt[1] - peakAt[0] + samples) % samples, samples / 3, samples * 0.02);
    EXPECT_NEAR((peakAt[2] - peakAt[1] + samples) % samples, samples / 3, samples * 0.02);
}

struct OpenPhaseCase {
    Winding winding;
    Phase open;
    // With -1, only phases 0 and 1 are checked, for exact zero.
    int silent;  // the phase monitor that reads 0; -1 when every phase is silent
};

class MotorOpenPhaseTest : public ::testing::TestWithParam<OpenPhaseCase> {};

TEST_P(MotorOpenPhaseTest, AnOpenPhaseCarriesNoCurrent) {
    const OpenPhaseCase& c = GetParam();
    MotorParameters parameters;
    parameters.winding = c.winding;
    MotorLoad motor(parameters, AxisLayout{});
    motor.SetOpenPhase(c.open);
    // 2000 steps of 0.1 ms is two periods of the 10 Hz field.
    for (int i = 0; i < 2000; ++i) {
        const double angle = kTwoPi * 10.0 * i * kDt;
        motor.Step({4.8 * std::cos(angle), 4.8 * std::sin(angle)}, kDt);
        const auto phases = motor.PhaseCurrents();
        if (c.silent < 0) {
            EXPECT_EQ(phases[0], 0.0);
            EXPECT_EQ(phases[1], 0.0);
        } else {
            EXPECT_NEAR(phases[static_cast<std::size_t>(c.silent)], 0.0, 1e-12) << i;
        }
    }
    const auto phases = motor.PhaseCurrents();
    // The other phases are only checked to carry current at the final step.
    if (c.silent >= 0) {
        EXPECT_GT(std::abs(phases[0]) + std::abs(phases[1]) + std::abs(phases[2]), 0.1)
            << "the others carry current";
    }
}

// The two-phase winding is opened only on A or B. The DC winding with B open must carry no current
// at all.
INSTANTIATE_TEST_SUITE_P(Windings, MotorOpenPhaseTest,
                         ::testing::Values(OpenPhaseCase{Winding::kThreePhase, Phase::kA, 0},
                                           OpenPhaseCase{Winding::kThreePhase, Phase::kB, 1},
                                           OpenPhaseCase{Winding::kThreePhase, Phase::kC, 2},
                                           OpenPhaseCase{Winding::kTwoPhase, Phase::kA, 0},
                                           OpenPhaseCase{Winding::kTwoPhase, Phase::kB, 1},
                                           OpenPhaseCase{Winding::kDc, Phase::kB, -1}));

TEST(MotorLoadTest, OpenPhaseStopsATurningFieldFromTurningTheRotor) {
    MotorLoad healthy(ThreePhase(), AxisLayout{});
    MotorLoad open(ThreePhase(), AxisLayout{});
    open.SetOpenPhase(Phase::kB);
    Turn(healthy, 4.8, 10.0, 1.0);
    Turn(open, 4.8, 10.0, 1.0);
    // The healthy motor passes 4000 counts in one second; the open one must stay within a quarter
    // of that.
    EXPECT_GT(healthy.Position(), 4000.0);
    EXPECT_LT(std::abs(open.Position()), 0.25 * healthy.Position())
        << "a pulsating field only rocks the rotor";
}

struct SwitchCase {
    double counts;
    bool negativeLimit;
    bool positiveLimit;
    bool home;
};

class MotorSwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(MotorSwitchTest, SwitchesAreLevelsBeyondTheirPositions) {
    const SwitchCase& c = GetParam();
    const MotorLoad motor(Dc(), AxisLayout{});
    const Switches s = motor.SwitchesAt(c.counts);
    EXPECT_EQ(s.negativeLimit, c.negativeLimit);
    EXPECT_EQ(s.positiveLimit, c.positiveLimit);
    EXPECT_EQ(s.home, c.home);
}

// The default layout, judged by these cases: negative limit at -90000 and below, home at 20000 and
// above, positive limit at 90000 and above. At 90000 home and positive limit are both on.
INSTANTIATE_TEST_SUITE_P(
    Layout, MotorSwitchTest,
    ::testing::Values(SwitchCase{0.0, false, false, false}, SwitchCase{-90000.0, true, false, false},
                      SwitchCase{-89999.0, false, false, false}, SwitchCase{19999.0, false, false, false},
                      SwitchCase{20000.0, false, false, true}, SwitchCase{90000.0, false, true, true}));

TEST(MotorLoadTest, HomeSwitchActiveBelowItsEdgeWhenLaidOutSo) {
    AxisLayout layout;
    // Flips the home level: on at 0, off at 20001.
    layout.homeSwitchActiveAbove = false;
    const MotorLoad motor(Dc(), layout);
    EXPECT_TRUE(motor.SwitchesAt(0.0).home);
    EXPECT_FALSE(motor.SwitchesAt(20001.0).home);
}

TEST(MotorLoadTest, IndexPulsesOncePerRevolutionInTheDirectionWalked) {
    const MotorLoad motor(Dc(), AxisLayout{});  // pulses at 500 + k x 2000
    // Walking up from 0 crosses the pulse at 500.
    EXPECT_EQ(motor.IndexPulseBetween(0.0, 1000.0), 500.0);
    EXPECT_EQ(motor.IndexPulseBetween(0.0, 499.0), std::nullopt);
    EXPECT_EQ(motor.IndexPulseBetween(500.0, 2499.0), std::nullopt) << "the start itself does not count";
    // Walking down from 0, the first pulse met is 500 - 2000 = -1500.
    EXPECT_EQ(motor.IndexPulseBetween(0.0, -1500.0), -1500.0);
    // The start -1500 is excluded, and the next pulse down, -3500, lies beyond -3400.
    EXPECT_EQ(motor.IndexPulseBetween(-1500.0, -3400.0), std::nullopt);
    // Walking down from 100000, the first pulse is 500 + 49 × 2000 = 98500. The one at 100500 lies
    // behind the start.
    EXPECT_EQ(motor.IndexPulseBetween(100000.0, 98000.0), 98500.0);
}

TEST(MotorLoadTest, EncoderWiredSwappedCountsDown) {
    AxisLayout layout;
    layout.encoderWiredSwapped = true;
    MotorLoad motor(Dc(), layout);
    Apply(motor, {6.0, 0.0}, 0.2);
    EXPECT_GT(motor.Position(), 0.0);
    // The mechanical position still grows under positive voltage; only the encoder reading is
    // negated.
    EXPECT_EQ(motor.EncoderCounts(), -motor.Position());
}

// Zero resistance, inertia, pole pairs and counts, and negative inductance, run for 100 steps at
// 48 V. Only finiteness is checked, not any value.
TEST(MotorLoadTest, NonsenseParametersStayFinite) {
    MotorParameters motor;
    motor.resistance = 0.0;
    motor.inductance = -1.0;
    motor.inertia = 0.0;
    motor.polePairs = 0;
    motor.countsPerRevolution = 0.0;
    MotorLoad load(motor, AxisLayout{});
    Apply(load, {48.0, 0.0}, 0.01);
    EXPECT_TRUE(std::isfinite(load.Position()));
    EXPECT_TRUE(std::isfinite(load.Current().alpha));
}

}  // namespace
}  // namespace kinetra::simmodel
