// The inputs of the loop-tuning pages, kept between openings of the pages for as long as the
// program runs (nothing saves them). Every field starts at its default; the pages read their
// fields when they are set up and write them back when they close.
//
// Threads: GUI thread only.
#pragma once

#include <cstdint>

// The system model of the mechanical tuning pages.
inline constexpr std::int32_t kLinearMotion = 0;
inline constexpr std::int32_t kRotaryMotion = 1;

struct TuningInputs {
    std::int32_t model = kLinearMotion;  // kLinearMotion or kRotaryMotion
    double supplyVoltage = 24.0;         // V
    double phaseResistance = 7.0;        // ohm
    double phaseInductance = 0.001;      // H
    double currentBandwidth = 2000.0;    // rad/s
    double inertia = 0.000001;           // kg m^2 (rotary model)
    double mass = 0.01;                  // kg (linear model)
    double friction = 0.00001;           // Nm/(rad/s) rotary, N linear
    double torqueConstant = 0.01;        // Nm/A rotary, N/A (force constant) linear
    std::int32_t encoderCounts = 2000;   // counts per mm (linear model)
    double velocityBandwidth = 400.0;    // rad/s
    double positionBandwidth = 200.0;    // rad/s
};
