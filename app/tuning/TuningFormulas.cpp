/*
 * Turns the drive's hardware scaling and the system's physical inputs into PI and PID gains.
 * AdcCountsPerAmpere converts amperes into current-measurement counts and feeds every model-based
 * loop. The position and velocity loops also turn encoder counts into counts per metre or radian.
 * The position loop derives its natural frequency from the 5 % overshoot damping. All functions
 * are stateless.
 */
#include "TuningFormulas.h"

#include <cmath>

#include "TuningInputs.h"

namespace {
// The constants as the drives' tuning guides give them, rounded as they are there.
constexpr double kTwoPi = 6.28318;
constexpr double kPi = 3.14159;
constexpr double kSqrt2 = 1.414;
}  // namespace

double AdcCountsPerAmpere(const DriveScaling& scaling) {
    // std::pow with a negative exponent gives the reciprocal power.
    const double voltsPerCount = scaling.adcReference / std::pow(2.0, scaling.adcBits);
    return scaling.senseGain * scaling.senseResistance / voltsPerCount;
}

// Example: an oscillation gain of 22 and a period of 1.2 ms give Kp = 22 / 2.2 = 10 and Ki = 10 /
// (1.2 / 1.2) x 0.1 = 1.
PiGains ZieglerNicholsGains(std::uint32_t gainAtOscillation, double periodMs) {
    PiGains gains;
    gains.kp = static_cast<double>(gainAtOscillation) / 2.2;
    gains.ki = gains.kp / (periodMs / 1.2) * 0.1;
    return gains;
}

PiGains CurrentLoopGains(const DriveScaling& scaling, double supplyVoltage, double resistance,
                         double inductance, double bandwidth) {
    const double kadc = AdcCountsPerAmpere(scaling);
    const double voltsPerStep = supplyVoltage / std::pow(2.0, scaling.voltageBits);
    // Resistance cancels out of Kp, which reduces to currentGainScale[0] x inductance x bandwidth
    // / (voltsPerStep x kadc); both gains use scale index 0.
    const double x = bandwidth * resistance / (voltsPerStep * kadc);
    PiGains gains;
    gains.kp = scaling.currentGainScale[0] * inductance * x / resistance;
    gains.ki = scaling.currentGainScale[0] * scaling.currentLoopPeriod * x;
    return gains;
}

double DampingForFivePercentOvershoot() {
    const double u = std::log(0.05);
    const double u2 = u * u;
    // Equals -u / sqrt(u^2 + pi^2): with u = ln 0.05 ≈ -2.996 and u^2 ≈ 8.974, the result is ≈
    // 0.690.
    return std::sqrt(u2 * (u2 + kPi * kPi) * 4.0) / ((u2 + kPi * kPi) * 2.0);
}

double CountsPerMotionUnit(std::int32_t model, double encoderCounts) {
    return model == kLinearMotion ? encoderCounts * 1000.0 : encoderCounts / kTwoPi;
}

PidGains PositionLoopGains(const DriveScaling& scaling, std::int32_t model, double inertiaOrMass,
                           double encoderCounts, double constant, double bandwidth) {
    const double kadc = AdcCountsPerAmpere(scaling);
    const double g = CountsPerMotionUnit(model, encoderCounts);
    const double zeta = DampingForFivePercentOvershoot();
    // Example: a 200 rad/s bandwidth gives wn = 600 / 0.690 ≈ 869 rad/s; Kp grows with wn squared
    // and Kd with wn.
    const double wn = bandwidth * 3.0 / zeta;
    PidGains gains;
    gains.kp = wn * wn * inertiaOrMass * scaling.positionGainScale[0] * kadc / (g * constant);
    gains.kd = kadc * inertiaOrMass * wn * (2.0 * zeta) * scaling.positionGainScale[2] /
               (constant * scaling.positionLoopPeriod * g);
    gains.ki = gains.kp * 0.005;
    return gains;
}

PiGains VelocityLoopGains(const DriveScaling& scaling, std::int32_t model, double inertiaOrMass,
                          double friction, double encoderCounts, double constant, double bandwidth) {
    const double kadc = AdcCountsPerAmpere(scaling);
    const double period = scaling.velocityLoopPeriod;
    // Counts per metre or radian within one loop period.
    const double g =
        model == kLinearMotion ? encoderCounts * period * 1000.0 : encoderCounts * period / kTwoPi;
    PiGains gains;
    gains.kp = inertiaOrMass * bandwidth / kSqrt2 * scaling.velocityGainScale[0] * kadc / (g * constant);
    gains.ki = period * kadc * bandwidth * friction / kSqrt2 * scaling.velocityGainScale[1] / (g * constant);
    return gains;
}
