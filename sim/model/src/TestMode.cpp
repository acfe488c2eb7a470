/*
 * Yields one excitation vector per Step: a fixed (amplitude, 0) for DC windings, otherwise a
 * vector that rotates by 2π·frequency·dt per step, wrapped below 2π.
 */
#include "kinetra/simmodel/TestMode.h"

#include <cmath>

namespace kinetra::simmodel {

Vec2 TestExcitation::Step(double dt, const TestExcitationSettings& settings, Winding winding) {
    if (winding == Winding::kDc) {
        return {settings.amplitude, 0.0};
    }
    const Vec2 out{settings.amplitude * std::cos(angle_), settings.amplitude * std::sin(angle_)};
    angle_ = std::fmod(angle_ + kTwoPi * settings.frequency * dt, kTwoPi);
    return out;
}

}  // namespace kinetra::simmodel
