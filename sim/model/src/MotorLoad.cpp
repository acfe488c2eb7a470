#include "kinetra/simmodel/MotorLoad.h"

#include <algorithm>
#include <cmath>

namespace kinetra::simmodel {

namespace {

constexpr double kHalf = 0.5;
constexpr double kSqrt3Half = 0.8660254037844386;
constexpr Vec2 kPhaseAxisA{1.0, 0.0};
constexpr Vec2 kPhaseAxisB{-kHalf, kSqrt3Half};
constexpr Vec2 kPhaseAxisC{-kHalf, -kSqrt3Half};

// Smallest values that keep the physics finite whatever a caller configures.
constexpr double kMinResistance = 1.0e-3;
constexpr double kMinInertia = 1.0e-9;
constexpr double kMinCountsPerRevolution = 1.0;

double Dot(const Vec2& a, const Vec2& b) {
    return a.alpha * b.alpha + a.beta * b.beta;
}

Vec2 Scaled(const Vec2& v, double k) {
    return {v.alpha * k, v.beta * k};
}

Vec2 Sum(const Vec2& a, const Vec2& b) {
    return {a.alpha + b.alpha, a.beta + b.beta};
}

Vec2 Difference(const Vec2& a, const Vec2& b) {
    return {a.alpha - b.alpha, a.beta - b.beta};
}

MotorParameters Sane(MotorParameters motor) {
    motor.resistance = std::max(motor.resistance, kMinResistance);
    motor.inductance = std::max(motor.inductance, 0.0);
    motor.torqueConstant = std::max(motor.torqueConstant, 0.0);
    motor.polePairs = std::max(motor.polePairs, 1);
    motor.inertia = std::max(motor.inertia, kMinInertia);
    motor.viscousFriction = std::max(motor.viscousFriction, 0.0);
    motor.coulombFriction = std::max(motor.coulombFriction, 0.0);
    motor.countsPerRevolution = std::max(motor.countsPerRevolution, kMinCountsPerRevolution);
    return motor;
}

}  // namespace

MotorLoad::MotorLoad(const MotorParameters& motor, const AxisLayout& layout)
    : motor_(Sane(motor)), layout_(layout) {}

void MotorLoad::SetMotor(const MotorParameters& motor) {
    const double position = Position();
    motor_ = Sane(motor);
    angle_ = position / CountsPerRadian();
    current_ = {};
}

void MotorLoad::SetLayout(const AxisLayout& layout) {
    layout_ = layout;
}

Vec2 MotorLoad::Project(const Vec2& v) const {
    switch (motor_.winding) {
        case Winding::kDc:
            if (openPhase_ == Phase::kA || openPhase_ == Phase::kB) {
                return {};
            }
            return {v.alpha, 0.0};
        case Winding::kTwoPhase:
            if (openPhase_ == Phase::kA) {
                return {0.0, v.beta};
            }
            if (openPhase_ == Phase::kB) {
                return {v.alpha, 0.0};
            }
            return v;
        case Winding::kThreePhase:
            if (openPhase_) {
                const Vec2 axis = *openPhase_ == Phase::kA   ? kPhaseAxisA
                                  : *openPhase_ == Phase::kB ? kPhaseAxisB
                                                             : kPhaseAxisC;
                return Difference(v, Scaled(axis, Dot(v, axis)));
            }
            return v;
    }
    return v;
}

double MotorLoad::ElectricalAngle() const {
    return motor_.polePairs * angle_ + motor_.rotorAngleAtPowerOn;
}

Vec2 MotorLoad::TorqueAxis() const {
    if (motor_.winding == Winding::kDc) {
        return kPhaseAxisA;
    }
    const double theta = ElectricalAngle();
    return {-std::sin(theta), std::cos(theta)};
}

double MotorLoad::Torque() const {
    return motor_.torqueConstant * Dot(current_, TorqueAxis());
}

std::array<double, 3> MotorLoad::PhaseCurrents() const {
    switch (motor_.winding) {
        case Winding::kDc:
            return {current_.alpha, -current_.alpha, 0.0};
        case Winding::kTwoPhase:
            return {current_.alpha, current_.beta, 0.0};
        case Winding::kThreePhase:
            return {Dot(current_, kPhaseAxisA), Dot(current_, kPhaseAxisB), Dot(current_, kPhaseAxisC)};
    }
    return {};
}

void MotorLoad::Step(const Vec2& voltage, double dt) {
    if (dt <= 0.0) {
        return;
    }
    // Windings: L di/dt = v - R i - e with the back-EMF e along the torque axis, solved exactly for
    // a voltage and back-EMF that stay constant over the step.
    const Vec2 axis = TorqueAxis();
    const Vec2 backEmf = Scaled(axis, motor_.torqueConstant * speed_);
    const Vec2 steady = Project(Scaled(Difference(voltage, backEmf), 1.0 / motor_.resistance));
    const double decay =
        motor_.inductance > 0.0 ? std::exp(-motor_.resistance * dt / motor_.inductance) : 0.0;
    current_ = Project(Sum(steady, Scaled(Difference(Project(current_), steady), decay)));

    if (blocked_) {
        speed_ = 0.0;
        return;
    }
    // Rotor and load: friction as an impulse that can stop the rotor but never reverse it, so a
    // torque below the Coulomb friction leaves a standing rotor standing.
    const double torque = motor_.torqueConstant * Dot(current_, axis);
    double speed = speed_ + dt * (torque - motor_.viscousFriction * speed_) / motor_.inertia;
    const double frictionStep = dt * motor_.coulombFriction / motor_.inertia;
    if (std::abs(speed) <= frictionStep) {
        speed = 0.0;
    } else {
        speed -= std::copysign(frictionStep, speed);
    }
    double angle = angle_ + dt * speed;
    const double perRadian = CountsPerRadian();
    if (angle * perRadian >= layout_.positiveStop) {
        angle = layout_.positiveStop / perRadian;
        speed = std::min(speed, 0.0);
    } else if (angle * perRadian <= layout_.negativeStop) {
        angle = layout_.negativeStop / perRadian;
        speed = std::max(speed, 0.0);
    }
    angle_ = angle;
    speed_ = speed;
}

double MotorLoad::Position() const {
    return angle_ * CountsPerRadian();
}

double MotorLoad::Velocity() const {
    return speed_ * CountsPerRadian();
}

double MotorLoad::EncoderCounts() const {
    return layout_.encoderWiredSwapped ? -Position() : Position();
}

bool MotorLoad::AtStop() const {
    const double position = Position();
    constexpr double kTouch = 0.5;  // counts
    return position >= layout_.positiveStop - kTouch || position <= layout_.negativeStop + kTouch;
}

Switches MotorLoad::SwitchesAt(double counts) const {
    Switches s;
    s.negativeLimit = counts <= layout_.negativeLimitSwitch;
    s.positiveLimit = counts >= layout_.positiveLimitSwitch;
    s.home =
        layout_.homeSwitchActiveAbove ? counts >= layout_.homeSwitchEdge : counts <= layout_.homeSwitchEdge;
    return s;
}

std::optional<double> MotorLoad::IndexPulseBetween(double from, double to) const {
    const double period = motor_.countsPerRevolution;
    const double offset = layout_.indexOffset;
    if (to >= from) {
        const double pulse = offset + (std::floor((from - offset) / period) + 1.0) * period;
        return pulse <= to ? std::optional<double>(pulse) : std::nullopt;
    }
    const double pulse = offset + (std::ceil((from - offset) / period) - 1.0) * period;
    return pulse >= to ? std::optional<double>(pulse) : std::nullopt;
}

}  // namespace kinetra::simmodel
