// The drive's control loops, in the drive's own fixed-point units (the units the loop-tuning
// formulas of the program assume):
// - current loop: PI on the d and q currents; error in current-measurement (ADC) counts, output in
//   voltage-command steps (2^15 steps are the bus voltage); proportional and integral gains each
//   divided by their own scale.
// - velocity loop: PID with acceleration feed-forward; error in counts per velocity-loop period,
//   output a current reference in ADC counts; every gain divided by one scale.
// - position loop: PID with velocity and acceleration feed-forward; error in counts, output a
//   current reference in ADC counts.
// Integrators are sums over loop periods. An anti-windup constant k (same scale) takes k/scale of
// the excess back out of the integral term while the output is limited; an integral limit bounds
// the integral term (ADC counts); 0 switches either off.
//
// Threads: plain value types without locks.
#pragma once

#include "kinetra/simmodel/MotorLoad.h"

namespace kinetra::simmodel {

struct CurrentGains {
    double kp = 0.0;
    double ki = 0.0;
    double kpScale = 16.0;
    double kiScale = 16.0;
};

// Gains of the velocity or the position loop. Feed-forward terms: velocity in counts per loop
// period, acceleration in counts per loop period squared.
struct PidGains {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
    double antiWindup = 0.0;
    double integralLimit = 0.0;
    double velocityFeedForward = 0.0;
    double accelerationFeedForward = 0.0;
    double scale = 65536.0;
};

class CurrentLoop {
  public:
    void Reset() { integral_ = {}; }
    // One current-loop period: reference and measurement as (d, q) currents in ADC counts; the
    // voltage command (d, q) in steps, its magnitude limited to `limit`. While limited, the
    // integrators keep their value (conditional integration).
    Vec2 Step(const Vec2& reference, const Vec2& measured, const CurrentGains& gains, double limit);

  private:
    Vec2 integral_;  // integral terms in steps
};

class PidLoop {
  public:
    void Reset();
    // One loop period. error as above; demand velocity and acceleration for the feed-forward
    // terms; the output (current reference, ADC counts) limited to [lowest, highest].
    double Step(double error, double demandVelocity, double demandAcceleration, const PidGains& gains,
                double lowest, double highest);
    bool Limited() const { return limited_; }

  private:
    double integral_ = 0.0;  // integral term in output units
    double previousError_ = 0.0;
    bool started_ = false;
    bool limited_ = false;
};

}  // namespace kinetra::simmodel
