#include "kinetra/simmodel/Profiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kinetra::simmodel {

namespace {

constexpr double kUnlimited = std::numeric_limits<double>::infinity();

// Whether going from `from` to `to` makes the speed grow (same direction, or away from 0).
bool SpeedsUp(double from, double to) {
    return (from >= 0.0 && to > from) || (from <= 0.0 && to < from);
}

// Moves `value` toward `target` by at most `step`.
double Approach(double value, double target, double step) {
    return value + std::clamp(target - value, -step, step);
}

}  // namespace

double RateStep(double rate, double dt) {
    return rate > 0.0 ? rate * dt : kUnlimited;
}

void PositionProfile::Reset(double position) {
    position_ = position;
    target_ = position;
    velocity_ = 0.0;
    acceleration_ = 0.0;
}

void PositionProfile::Place(double position) {
    position_ = position;
    velocity_ = 0.0;
    acceleration_ = 0.0;
}

void PositionProfile::Move(double dt, double desired, double acceleration, double deceleration) {
    const double step = RateStep(SpeedsUp(velocity_, desired) ? acceleration : deceleration, dt);
    const double velocity = Approach(velocity_, desired, step);
    acceleration_ = (velocity - velocity_) / dt;
    velocity_ = velocity;
    position_ += velocity * dt;
}

void PositionProfile::Step(double dt, const ProfileLimits& limits) {
    if (dt <= 0.0) {
        return;
    }
    const double error = target_ - position_;
    if (error == 0.0 && velocity_ == 0.0) {
        acceleration_ = 0.0;
        return;
    }
    // The speed from which the deceleration, applied in whole periods, stops exactly at the
    // target; never more than the distance left in one period, so the demand cannot pass it.
    const double distance = std::abs(error);
    double braking = kUnlimited;
    if (limits.deceleration > 0.0) {
        const double half = limits.deceleration * dt / 2.0;
        braking = -half + std::sqrt(half * half + 2.0 * limits.deceleration * distance);
    }
    const double speed = std::min({std::max(limits.velocity, 0.0), braking, distance / dt});
    Move(dt, std::copysign(speed, error), limits.acceleration, limits.deceleration);
    // Arrived (within rounding) or passed: the demand stands on the target, and stops there when
    // its speed is one the deceleration can take away in a period.
    constexpr double kArrived = 1.0e-6;  // counts
    const double left = target_ - position_;
    if (std::abs(left) < kArrived || std::signbit(left) != std::signbit(error)) {
        position_ = target_;
        if (std::abs(velocity_) <= RateStep(limits.deceleration, dt)) {
            velocity_ = 0.0;
        }
    }
}

void PositionProfile::Brake(double dt, double deceleration) {
    if (dt <= 0.0) {
        return;
    }
    Move(dt, 0.0, deceleration, deceleration);
}

void VelocityRamp::Reset(double velocity) {
    velocity_ = velocity;
    acceleration_ = 0.0;
}

void VelocityRamp::Step(double dt, double target, double acceleration, double deceleration) {
    if (dt <= 0.0) {
        return;
    }
    const double step = RateStep(SpeedsUp(velocity_, target) ? acceleration : deceleration, dt);
    const double velocity = Approach(velocity_, target, step);
    acceleration_ = (velocity - velocity_) / dt;
    velocity_ = velocity;
}

void TorqueRamp::Step(double dt, double target, double slope) {
    value_ = Approach(value_, target, RateStep(slope, dt));
}

}  // namespace kinetra::simmodel
