// Loop gains from the system's electrical and mechanical parameters and the connected drive's
// hardware scaling: the computations behind the tuning pages' "Tune", free of widgets.
//
// Inputs are in base units (V, ohm, H, kg m^2 or kg, Nm/(rad/s) or N, Nm/A or N/A, counts per
// revolution or per millimetre, rad/s). Nothing is validated: a zero divisor, or a scaling still
// all zero because no drive has connected yet, gives gains that are infinite or not a number,
// which the caller must not apply (see FormatGain).
//
// Threads: any thread; pure functions.
#pragma once

#include <cstdint>

#include "kinetra/scaling/DriveScaling.h"

struct PiGains {
    double kp = 0.0;
    double ki = 0.0;
};

struct PidGains {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
};

// ADC counts per ampere of the current measurement: senseGain x senseResistance divided by the
// volts per count, adcReference / 2^adcBits.
double AdcCountsPerAmpere(const DriveScaling& scaling);

// Ziegler-Nichols from the sustained oscillation of the current loop: the proportional gain at
// which it oscillates (whole, unsigned) and the oscillation period in milliseconds.
PiGains ZieglerNicholsGains(std::uint32_t gainAtOscillation, double periodMs);

// The current-loop PI gains that give the bandwidth with the motor's phase resistance and
// inductance on the supply voltage.
PiGains CurrentLoopGains(const DriveScaling& scaling, double supplyVoltage, double resistance,
                         double inductance, double bandwidth);

// The damping ratio of a second-order response with 5 % overshoot (about 0.6901).
double DampingForFivePercentOvershoot();

// Encoder counts per unit of motion: per metre for the linear model (counts per mm x 1000), per
// radian for the rotary one (counts per revolution / 2 pi).
double CountsPerMotionUnit(std::int32_t model, double encoderCounts);

// The position-loop PID gains from the moving inertia (kg m^2) or mass (kg), the encoder counts,
// the torque or force constant and the bandwidth. The friction does not enter them.
PidGains PositionLoopGains(const DriveScaling& scaling, std::int32_t model, double inertiaOrMass,
                           double encoderCounts, double constant, double bandwidth);

// Friction assumed when the user has none (ticked "Unknown").
inline constexpr double kUnknownFriction = 0.00001;

// The velocity-loop PI gains from the moving inertia or mass, the friction, the encoder counts,
// the torque or force constant and the bandwidth.
PiGains VelocityLoopGains(const DriveScaling& scaling, std::int32_t model, double inertiaOrMass,
                          double friction, double encoderCounts, double constant, double bandwidth);
