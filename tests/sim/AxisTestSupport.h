// A servo axis set up as a drive of family k204 leaves the factory (its gains, limits and current
// measurement), on the simulated DC motor, phased at once, for the tests of the motion model.
#pragma once

#include <cmath>
#include <cstdint>

#include "kinetra/simmodel/ServoAxis.h"

namespace kinetra::simmodel::testing {

// 0.01 ohm sense resistor, gain 20, 10-bit measurement of 3 V.
inline constexpr double kCountsPerAmpere = 0.01 * 20.0 * 1024.0 / 3.0;

inline ServoSettings FactorySettings() {
    ServoSettings s;
    s.countsPerAmpere = kCountsPerAmpere;
    s.ratedCurrent = 3.52;
    s.current = {1638.0, 328.0, 16.0, 16.0};
    s.velocity.kp = 4000.0;
    s.velocity.ki = 50.0;
    s.position.kp = 4000.0;
    s.position.ki = 50.0;
    s.profile = {50000.0, 200000.0, 200000.0};
    s.quickStopDeceleration = 250000.0;
    s.torqueSlope = 100000.0;
    s.homing.switchSpeed = 20000.0;
    s.homing.zeroSpeed = 2000.0;
    s.homing.acceleration = 100000.0;
    s.phasing.time = 0.0;
    return s;
}

inline MotorParameters Motor(Winding winding = Winding::kDc) {
    MotorParameters motor;
    motor.winding = winding;
    return motor;
}

inline void Spend(ServoAxis& axis, double seconds) {
    axis.Advance(std::llround(seconds * 1e9));
}

// An axis with the settings, enabled in `mode`.
inline ServoAxis EnabledAxis(const ServoSettings& settings, int mode, bool velocityLoop = true,
                             const AxisLayout& layout = AxisLayout{}, Winding winding = Winding::kDc) {
    DriveHardware hardware;
    hardware.hasVelocityLoop = velocityLoop;
    ServoAxis axis(hardware, Motor(winding), layout);
    axis.SetSettings(settings);
    axis.SetMode(mode);
    axis.SetPowerStage(PowerStage::kEnabled);
    return axis;
}

}  // namespace kinetra::simmodel::testing
