// Profile generators, advanced once per loop period:
// - PositionProfile: the trapezoid of profile position mode (and the moves of the homing
//   procedure): from where the demand stands, at whatever speed it has, to a target, with a
//   velocity limit, an acceleration for speeding up and a deceleration for slowing down. A new
//   target takes over at once, from the present demand position and speed.
// - VelocityRamp: the ramp of profile velocity mode toward a target velocity.
// - TorqueRamp: the slope of profile torque mode toward a target torque.
// Rates of 0 or below mean "no limit": the generator jumps.
//
// Threads: plain value types without locks.
#pragma once

namespace kinetra::simmodel {

struct ProfileLimits {
    double velocity = 0.0;      // counts/s; 0: the demand does not move
    double acceleration = 0.0;  // counts/s^2
    double deceleration = 0.0;  // counts/s^2
};

class PositionProfile {
  public:
    // At rest at `position`, with the target there.
    void Reset(double position);
    // At rest at `position`; the target stays (a set-point waiting for the loops to run).
    void Place(double position);
    void SetTarget(double target) { target_ = target; }
    double Target() const { return target_; }

    // One period of dt seconds toward the target. The demand never passes the target: it arrives
    // with speed 0.
    void Step(double dt, const ProfileLimits& limits);
    // One period of braking toward standstill with `deceleration` (halt, quick stop); the target
    // stays.
    void Brake(double dt, double deceleration);

    double Position() const { return position_; }
    double Velocity() const { return velocity_; }          // counts/s
    double Acceleration() const { return acceleration_; }  // counts/s^2
    bool AtTarget() const { return position_ == target_ && velocity_ == 0.0; }

  private:
    void Move(double dt, double desired, double acceleration, double deceleration);

    double position_ = 0.0;
    double velocity_ = 0.0;
    double acceleration_ = 0.0;
    double target_ = 0.0;
};

class VelocityRamp {
  public:
    void Reset(double velocity);
    // One period toward `target`: `acceleration` while the speed grows, `deceleration` while it
    // falls.
    void Step(double dt, double target, double acceleration, double deceleration);
    double Velocity() const { return velocity_; }
    double Acceleration() const { return acceleration_; }

  private:
    double velocity_ = 0.0;
    double acceleration_ = 0.0;
};

class TorqueRamp {
  public:
    void Reset(double value) { value_ = value; }
    // One period toward `target` at `slope` per second.
    void Step(double dt, double target, double slope);
    double Value() const { return value_; }

  private:
    double value_ = 0.0;
};

// The speed change allowed in one period: rate x dt, unlimited for a rate of 0 or below.
double RateStep(double rate, double dt);

}  // namespace kinetra::simmodel
