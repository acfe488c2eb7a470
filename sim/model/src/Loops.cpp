#include "kinetra/simmodel/Loops.h"

#include <algorithm>
#include <cmath>

namespace kinetra::simmodel {

namespace {

double Ratio(double gain, double scale) {
    return scale > 0.0 ? gain / scale : 0.0;
}

}  // namespace

Vec2 CurrentLoop::Step(const Vec2& reference, const Vec2& measured, const CurrentGains& gains, double limit) {
    const double kp = Ratio(gains.kp, gains.kpScale);
    const double ki = Ratio(gains.ki, gains.kiScale);
    const Vec2 error{reference.alpha - measured.alpha, reference.beta - measured.beta};
    const Vec2 integral{integral_.alpha + ki * error.alpha, integral_.beta + ki * error.beta};
    Vec2 out{kp * error.alpha + integral.alpha, kp * error.beta + integral.beta};
    const double magnitude = std::hypot(out.alpha, out.beta);
    if (magnitude > limit && magnitude > 0.0) {
        const double k = limit / magnitude;
        out = {out.alpha * k, out.beta * k};
    } else {
        integral_ = integral;
    }
    return out;
}

void PidLoop::Reset() {
    integral_ = 0.0;
    previousError_ = 0.0;
    started_ = false;
    limited_ = false;
}

double PidLoop::Step(double error, double demandVelocity, double demandAcceleration, const PidGains& gains,
                     double lowest, double highest) {
    const double scale = gains.scale;
    const double derivative = started_ ? error - previousError_ : 0.0;
    previousError_ = error;
    started_ = true;
    integral_ += Ratio(gains.ki, scale) * error;
    if (gains.integralLimit > 0.0) {
        integral_ = std::clamp(integral_, -gains.integralLimit, gains.integralLimit);
    }
    const double unlimited = Ratio(gains.kp, scale) * error + integral_ +
                             Ratio(gains.kd, scale) * derivative +
                             Ratio(gains.velocityFeedForward, scale) * demandVelocity +
                             Ratio(gains.accelerationFeedForward, scale) * demandAcceleration;
    const double out = std::clamp(unlimited, lowest, highest);
    limited_ = out != unlimited;
    if (limited_ && gains.antiWindup > 0.0) {
        integral_ -= std::min(Ratio(gains.antiWindup, scale), 1.0) * (unlimited - out);
    }
    return out;
}

}  // namespace kinetra::simmodel
