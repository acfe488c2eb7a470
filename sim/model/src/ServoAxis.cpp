#include "kinetra/simmodel/ServoAxis.h"

#include <algorithm>
#include <cmath>

namespace kinetra::simmodel {

namespace {

constexpr double kPerMille = 1000.0;
constexpr double kNanosecondsPerSecond = 1.0e9;

double Dot(const Vec2& a, const Vec2& b) {
    return a.alpha * b.alpha + a.beta * b.beta;
}

// The drive's d and q axes: for a DC motor q is its only winding, for the others they turn with
// the rotor (the drive commutates exactly once phased).
void Axes(const MotorLoad& motor, Vec2& d, Vec2& q) {
    q = motor.TorqueAxis();
    d = {q.beta, -q.alpha};
}

std::int32_t ToLogged(double value) {
    constexpr double kLowest = -2147483648.0;
    constexpr double kHighest = 2147483647.0;
    return static_cast<std::int32_t>(std::clamp(std::round(value), kLowest, kHighest));
}

}  // namespace

ServoAxis::ServoAxis(const DriveHardware& hardware, const MotorParameters& motor, const AxisLayout& layout)
    : hardware_(hardware), motor_(motor, layout) {
    hardware_.outerLoopDivider = std::max(hardware_.outerLoopDivider, 1);
    currentPeriodNs_ =
        std::max<std::int64_t>(std::llround(hardware_.currentLoopPeriod * kNanosecondsPerSecond), 1);
    hardware_.currentLoopPeriod = static_cast<double>(currentPeriodNs_) / kNanosecondsPerSecond;
    PowerOn();
}

void ServoAxis::SetSettings(const ServoSettings& settings) {
    settings_ = settings;
}

void ServoAxis::PowerOn() {
    stage_ = PowerStage::kOff;
    mode_ = kModeNone;
    halt_ = false;
    pendingNs_ = 0;
    outerTick_ = 0;
    encoderZero_ = motor_.EncoderCounts();
    zeroOffset_ = 0.0;
    previousPhysical_ = motor_.Position();
    currentLoop_.Reset();
    homing_ = HomingProcedure{};
    phasing_.Reset();
    test_.Reset();
    logger_ = DataLogger{};
    waitingSetPoint_.reset();
    setPointAcknowledged_ = false;
    homingDone_ = false;
    homeApplied_ = false;
    Rest();
    precedingTarget_ = PositionActual();
}

double ServoAxis::Sign() const {
    return motor_.Layout().encoderWiredSwapped != settings_.encoderSwapSetting ? -1.0 : 1.0;
}

double ServoAxis::ToDriveFrame(double motorCounts) const {
    const double encoder = motor_.Layout().encoderWiredSwapped ? -motorCounts : motorCounts;
    return SettingSign() * (encoder - encoderZero_) - zeroOffset_;
}

double ServoAxis::PositionActual() const {
    return ToDriveFrame(motor_.Position());
}

double ServoAxis::VelocityActual() const {
    return Sign() * motor_.Velocity();
}

double ServoAxis::ToCounts(double perMille) const {
    return perMille / kPerMille * settings_.ratedCurrent * settings_.countsPerAmpere;
}

double ServoAxis::ToPerMille(double counts) const {
    const double full = settings_.ratedCurrent * settings_.countsPerAmpere;
    return full > 0.0 ? counts / full * kPerMille : 0.0;
}

Vec2 ServoAxis::MeasuredCounts() const {
    const Vec2 current = motor_.Current();
    return {current.alpha * settings_.countsPerAmpere, current.beta * settings_.countsPerAmpere};
}

double ServoAxis::TorqueActual() const {
    return ToPerMille(Dot(MeasuredCounts(), motor_.TorqueAxis()));
}

std::array<double, 3> ServoAxis::PhaseCurrentCounts() const {
    std::array<double, 3> counts = motor_.PhaseCurrents();
    for (double& c : counts) {
        c *= settings_.countsPerAmpere;
    }
    return counts;
}

bool ServoAxis::Closed() const {
    const bool loopMode = mode_ == kModeProfilePosition || mode_ == kModeProfileVelocity ||
                          mode_ == kModeProfileTorque || mode_ == kModeHoming;
    return stage_ != PowerStage::kOff && loopMode && phasing_.Phased() && !phasing_.Running();
}

void ServoAxis::Rest() {
    const double position = PositionActual();
    positionDemand_ = position;
    velocityDemand_ = 0.0;
    accelerationDemand_ = 0.0;
    currentReference_ = 0.0;
    positionLoop_.Reset();
    velocityLoop_.Reset();
    profile_.Place(position);
    velocityRamp_.Reset(0.0);
    torqueRamp_.Reset(0.0);
}

void ServoAxis::SetPowerStage(PowerStage stage) {
    if (stage == stage_) {
        return;
    }
    const bool wasOff = stage_ == PowerStage::kOff;
    stage_ = stage;
    if (stage == PowerStage::kOff) {
        phasing_.Abort();
        homing_.Interrupt();
        waitingSetPoint_.reset();
        setPointAcknowledged_ = false;
        currentLoop_.Reset();
        Rest();
        return;
    }
    if (wasOff) {
        Rest();
        profile_.Reset(PositionActual());
        precedingTarget_ = PositionActual();
        followingError_ = {};
        positionWindow_ = {};
        velocityWindow_ = {};
        velocityThreshold_ = {};
        test_.Reset();
    }
}

void ServoAxis::SetMode(int mode) {
    if (mode == mode_) {
        return;
    }
    mode_ = mode;
    homing_.Interrupt();
    waitingSetPoint_.reset();
    setPointAcknowledged_ = false;
    test_.Reset();
    currentLoop_.Reset();
    Rest();
    profile_.Reset(PositionActual());
    precedingTarget_ = PositionActual();
}

bool ServoAxis::NewSetPoint(double target, bool immediate, bool relative) {
    if (mode_ != kModeProfilePosition || stage_ != PowerStage::kEnabled || !settings_.networkTargets) {
        return false;
    }
    const double next = (relative ? precedingTarget_ : 0.0) + target;
    if (immediate || profile_.AtTarget()) {
        profile_.SetTarget(next);
        waitingSetPoint_.reset();
    } else if (!waitingSetPoint_) {
        waitingSetPoint_ = next;
    } else {
        return false;
    }
    precedingTarget_ = next;
    positionWindow_ = {};
    setPointAcknowledged_ = true;
    return true;
}

void ServoAxis::SetHalt(bool halt) {
    if (halt && !halt_ && mode_ == kModeHoming) {
        homing_.Interrupt();
    }
    halt_ = halt;
}

void ServoAxis::ApplyHome(double home) {
    const double shift = home + settings_.homeOffset;
    zeroOffset_ += shift;
    positionDemand_ -= shift;
    profile_.Reset(positionDemand_);
    precedingTarget_ = positionDemand_;
    homeApplied_ = true;
}

void ServoAxis::StartHoming() {
    if (mode_ != kModeHoming) {
        return;
    }
    const bool currentPosition = settings_.homing.method == 35;
    if (!currentPosition && stage_ != PowerStage::kEnabled) {
        return;
    }
    homingDone_ = false;
    homeApplied_ = false;
    const Switches switches = homingSensorsDead_ ? Switches{} : motor_.SwitchesNow();
    homing_.Start(settings_.homing, PositionActual(), switches);
    if (homing_.State() == HomingState::kAttained) {
        ApplyHome(*homing_.Home());
    }
    homingDone_ = homing_.State() == HomingState::kAttained || homing_.Error();
}

void ServoAxis::StartPhasing() {
    phasing_.Reset();
    if (stage_ == PowerStage::kEnabled && mode_ != kModeTest) {
        phasing_.Start(settings_.phasing);
    }
}

void ServoAxis::Advance(std::int64_t nanoseconds) {
    if (nanoseconds <= 0) {
        return;
    }
    pendingNs_ += nanoseconds;
    while (pendingNs_ >= currentPeriodNs_) {
        pendingNs_ -= currentPeriodNs_;
        if (outerTick_ == 0) {
            OuterStep();
        }
        CurrentStep();
        outerTick_ = (outerTick_ + 1) % hardware_.outerLoopDivider;
    }
}

void ServoAxis::TorqueLimits(double& lowest, double& highest) const {
    highest = std::max(ToCounts(settings_.positiveTorqueLimit), 0.0);
    lowest = std::min(ToCounts(settings_.negativeTorqueLimit), 0.0);
}

void ServoAxis::CurrentStep() {
    const double dt = hardware_.currentLoopPeriod;
    const double voltsPerStep = hardware_.busVoltage / kVoltageSteps;
    Vec2 volts;
    if (stage_ == PowerStage::kOff) {
        currentReference_ = 0.0;
    } else if (mode_ == kModeTest) {
        if (stage_ == PowerStage::kEnabled) {
            volts = test_.Step(dt, settings_.test, motor_.Motor().winding);
        }
    } else if (phasing_.Running() && motor_.Motor().winding != Winding::kDc) {
        // Forced alignment: the current stands along phase A while the rotor turns onto it (a DC
        // motor has nothing to align).
        const Vec2 reference{phasing_.AlignmentCurrent() * settings_.countsPerAmpere, 0.0};
        const Vec2 steps = currentLoop_.Step(reference, MeasuredCounts(), settings_.current, kVoltageLimit);
        volts = {steps.alpha * voltsPerStep, steps.beta * voltsPerStep};
    } else if (Closed()) {
        if (mode_ == kModeProfileTorque) {
            const bool stopping = halt_ || stage_ == PowerStage::kQuickStop;
            const double target = stopping || !settings_.networkTargets ? 0.0 : settings_.targetTorque;
            torqueRamp_.Step(dt,
                             std::clamp(target, settings_.negativeTorqueLimit, settings_.positiveTorqueLimit),
                             settings_.torqueSlope);
            double lowest = 0.0;
            double highest = 0.0;
            TorqueLimits(lowest, highest);
            currentReference_ = std::clamp(ToCounts(torqueRamp_.Value()), lowest, highest);
        }
        Vec2 d;
        Vec2 q;
        Axes(motor_, d, q);
        const Vec2 measured = MeasuredCounts();
        const Vec2 steps = currentLoop_.Step({0.0, currentReference_}, {Dot(measured, d), Dot(measured, q)},
                                             settings_.current, kVoltageLimit);
        volts = {(steps.alpha * d.alpha + steps.beta * q.alpha) * voltsPerStep,
                 (steps.alpha * d.beta + steps.beta * q.beta) * voltsPerStep};
    } else {
        currentLoop_.Reset();
        currentReference_ = 0.0;
    }
    motor_.Step(volts, dt);
    if (mode_ == kModeProfileTorque) {
        logger_.Tick({ToLogged(TorqueActual()), ToLogged(TorqueDemand()), ToLogged(TorqueActual())});
    }
}

void ServoAxis::FollowDemand(double dt, double position, double velocity, double acceleration, double lowest,
                             double highest) {
    positionDemand_ = position;
    velocityDemand_ = velocity;
    accelerationDemand_ = acceleration;
    currentReference_ = positionLoop_.Step(position - PositionActual(), velocity * dt, acceleration * dt * dt,
                                           settings_.position, lowest, highest);
}

void ServoAxis::ProfilePositionStep(double dt) {
    if (stage_ == PowerStage::kQuickStop) {
        profile_.Brake(dt, settings_.quickStopDeceleration);
    } else if (halt_) {
        profile_.Brake(dt, settings_.profile.deceleration);
    } else {
        if (profile_.AtTarget() && waitingSetPoint_) {
            profile_.SetTarget(*waitingSetPoint_);
            waitingSetPoint_.reset();
            positionWindow_ = {};
        }
        profile_.Step(dt, settings_.profile);
    }
    double lowest = 0.0;
    double highest = 0.0;
    TorqueLimits(lowest, highest);
    FollowDemand(dt, profile_.Position(), profile_.Velocity(), profile_.Acceleration(), lowest, highest);
}

void ServoAxis::ProfileVelocityStep(double dt) {
    double target = settings_.networkTargets ? settings_.targetVelocity : 0.0;
    if (settings_.velocityLimit > 0.0) {
        target = std::clamp(target, -settings_.velocityLimit, settings_.velocityLimit);
    }
    if (stage_ == PowerStage::kQuickStop) {
        velocityRamp_.Step(dt, 0.0, settings_.quickStopDeceleration, settings_.quickStopDeceleration);
    } else if (halt_) {
        velocityRamp_.Step(dt, 0.0, settings_.profile.deceleration, settings_.profile.deceleration);
    } else {
        velocityRamp_.Step(dt, target, settings_.profile.acceleration, settings_.profile.deceleration);
    }
    double lowest = 0.0;
    double highest = 0.0;
    TorqueLimits(lowest, highest);
    const double velocity = velocityRamp_.Velocity();
    const double acceleration = velocityRamp_.Acceleration();
    if (!hardware_.hasVelocityLoop) {
        FollowDemand(dt, positionDemand_ + velocity * dt, velocity, acceleration, lowest, highest);
        return;
    }
    positionDemand_ = PositionActual();
    velocityDemand_ = velocity;
    accelerationDemand_ = acceleration;
    currentReference_ = velocityLoop_.Step((velocity - VelocityActual()) * dt, 0.0, acceleration * dt * dt,
                                           settings_.velocity, lowest, highest);
}

void ServoAxis::HomingStep(double dt) {
    if (stage_ == PowerStage::kQuickStop) {
        homing_.Interrupt();
    }
    const double physical = motor_.Position();
    HomingSense sense;
    sense.position = PositionActual();
    sense.previousPosition = ToDriveFrame(previousPhysical_);
    if (!homingSensorsDead_) {
        sense.switches = motor_.SwitchesNow();
        if (const auto pulse = motor_.IndexPulseBetween(previousPhysical_, physical)) {
            sense.indexPulse = ToDriveFrame(*pulse);
        }
        sense.atTorqueLimit = positionLoop_.Limited();
    }
    const bool searchingEndStop = homing_.SearchingEndStop();
    homing_.Step(dt, sense);
    if (searchingEndStop && !homing_.SearchingEndStop()) {
        positionDemand_ = sense.position;
        positionLoop_.Reset();
    }
    double lowest = 0.0;
    double highest = 0.0;
    TorqueLimits(lowest, highest);
    if (homing_.SearchingEndStop()) {
        const double limit = std::abs(ToCounts(settings_.homingTorqueLimit));
        lowest = std::max(lowest, -limit);
        highest = std::min(highest, limit);
    }
    const double velocity = homing_.Velocity();
    FollowDemand(dt, positionDemand_ + velocity * dt, velocity, homing_.Acceleration(), lowest, highest);
    if (homing_.State() == HomingState::kAttained && !homeApplied_) {
        ApplyHome(*homing_.Home());
    }
    if (homing_.State() == HomingState::kAttained || homing_.Error()) {
        homingDone_ = true;
    }
}

void ServoAxis::UpdateWindows(double dt) {
    const double position = PositionActual();
    const double velocity = VelocityActual();
    const bool closed = Closed();
    const bool lagging = settings_.followingErrorWindow >= 0.0 &&
                         std::abs(positionDemand_ - position) > settings_.followingErrorWindow;
    followingError_.Update(closed && mode_ == kModeProfilePosition && lagging, dt);
    positionWindow_.Update(std::abs(position - profile_.Target()) <= settings_.positionWindow, dt);
    double target = settings_.networkTargets ? settings_.targetVelocity : 0.0;
    if (settings_.velocityLimit > 0.0) {
        target = std::clamp(target, -settings_.velocityLimit, settings_.velocityLimit);
    }
    velocityWindow_.Update(std::abs(velocity - target) <= settings_.velocityWindow, dt);
    velocityThreshold_.Update(std::abs(velocity) <= settings_.velocityThreshold, dt);
}

void ServoAxis::LogSample() {
    switch (mode_) {
        case kModeProfileTorque:
            return;  // logged every current-loop period
        case kModeProfileVelocity:
            logger_.Tick({ToLogged(VelocityActual()), ToLogged(VelocityDemand()), ToLogged(TorqueActual())});
            return;
        default:
            logger_.Tick({ToLogged(PositionActual()), ToLogged(PositionDemand()), ToLogged(TorqueActual())});
            return;
    }
}

void ServoAxis::OuterStep() {
    const double dt = hardware_.currentLoopPeriod * hardware_.outerLoopDivider;
    if (stage_ == PowerStage::kOff) {
        Rest();
    } else {
        if (!phasing_.Phased() && !phasing_.Running() && mode_ != kModeTest) {
            phasing_.Start(settings_.phasing);
        }
        const bool phasing = phasing_.Running();
        phasing_.Step(dt);
        if (phasing && !phasing_.Running()) {
            currentLoop_.Reset();  // from the alignment's fixed frame to the rotor's
        }
        if (!Closed()) {
            Rest();
        } else {
            switch (mode_) {
                case kModeProfilePosition:
                    ProfilePositionStep(dt);
                    break;
                case kModeProfileVelocity:
                    ProfileVelocityStep(dt);
                    break;
                case kModeHoming:
                    HomingStep(dt);
                    break;
                default:  // profile torque: the current-loop periods ramp the torque
                    positionDemand_ = PositionActual();
                    velocityDemand_ = 0.0;
                    break;
            }
        }
    }
    UpdateWindows(dt);
    LogSample();
    previousPhysical_ = motor_.Position();
}

std::uint16_t ServoAxis::StatusBits() const {
    std::uint16_t bits = 0;
    if (phasing_.Phased()) {
        bits |= kBitPhased;
    }
    if (homingDone_) {
        bits |= kBitHomingDone;
    }
    const bool enabled = stage_ == PowerStage::kEnabled;
    if (enabled && (mode_ == kModeTest || (phasing_.Phased() && !phasing_.Running()))) {
        bits |= kBitReady;
    }
    const bool closed = Closed();
    switch (mode_) {
        case kModeProfilePosition:
            if (enabled && closed) {
                const bool reached = halt_ ? velocityDemand_ == 0.0
                                           : profile_.AtTarget() && !waitingSetPoint_ &&
                                                 positionWindow_.Holds(settings_.positionWindowTime);
                bits |= reached ? kBitTargetReached : 0;
                bits |= followingError_.Holds(settings_.followingErrorTime) ? kBitModeSpecific13 : 0;
            }
            bits |= enabled && setPointAcknowledged_ ? kBitModeSpecific12 : 0;
            break;
        case kModeProfileVelocity:
            if (enabled && closed) {
                const bool reached = halt_ ? velocityRamp_.Velocity() == 0.0
                                           : velocityWindow_.Holds(settings_.velocityWindowTime);
                bits |= reached ? kBitTargetReached : 0;
                bits |= velocityThreshold_.Holds(settings_.velocityThresholdTime) ? kBitModeSpecific12 : 0;
            }
            break;
        case kModeProfileTorque:
            if (enabled && closed) {
                const double target = halt_ || !settings_.networkTargets ? 0.0 : settings_.targetTorque;
                const double limited =
                    std::clamp(target, settings_.negativeTorqueLimit, settings_.positiveTorqueLimit);
                bits |= torqueRamp_.Value() == limited ? kBitTargetReached : 0;
            }
            break;
        case kModeHoming: {
            const HomingState state = homing_.State();
            bits |= state == HomingState::kAttained ? kBitModeSpecific12 : 0;
            bits |= homing_.Error() ? kBitModeSpecific13 : 0;
            const bool standing = state != HomingState::kSearching && state != HomingState::kStopping &&
                                  homing_.Velocity() == 0.0;
            bits |= enabled && standing ? kBitTargetReached : 0;
            break;
        }
        default:
            break;
    }
    return bits;
}

}  // namespace kinetra::simmodel
