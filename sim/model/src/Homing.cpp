#include "kinetra/simmodel/Homing.h"

#include <cmath>

namespace kinetra::simmodel {

namespace {

constexpr int kPositive = 1;
constexpr int kNegative = -1;
constexpr bool kFast = true;
constexpr bool kSlow = false;
// How long the torque must stay at the limit before the drive takes it for the end stop.
constexpr double kEndStopTime = 0.010;  // s

// Families of methods by what they search first; the index pulse follows in methods 1 to 6.
constexpr int kFirstWithoutIndex = 17;
constexpr int kLastWithoutIndex = 22;
constexpr int kNegativeIndexPulse = 33;
constexpr int kPositiveIndexPulse = 34;
constexpr int kCurrentPosition = 35;

// The method that finds the same edge of a home switch active on the other side: 3 and 5, 4 and
// 6, 19 and 21, 20 and 22; any other method is its own.
int MirrorMethod(int method) {
    switch (method) {
        case 3:
        case 4:
        case 19:
        case 20:
            return method + 2;
        case 5:
        case 6:
        case 21:
        case 22:
            return method - 2;
        default:
            return method;
    }
}

}  // namespace

bool IsHomingMethod(int method) {
    return (method >= -4 && method <= -1) || (method >= 1 && method <= 6) ||
           (method >= kFirstWithoutIndex && method <= kLastWithoutIndex) ||
           (method >= kNegativeIndexPulse && method <= kCurrentPosition);
}

bool HomingProcedure::Level(Sensor sensor, const Switches& switches) {
    switch (sensor) {
        case Sensor::kNegativeLimit:
            return switches.negativeLimit;
        case Sensor::kPositiveLimit:
            return switches.positiveLimit;
        case Sensor::kHome:
            return switches.home;
    }
    return false;
}

void HomingProcedure::Plan(int method, const Switches& now) {
    segments_.clear();
    segment_ = 0;
    auto add = [this](int direction, bool fast, Until until, Sensor sensor = Sensor::kHome) {
        segments_.push_back(Segment{direction, fast, until, sensor});
    };
    // The edge where the switch goes off, leaving it against the direction it was sought in
    // (methods 1, 2, 3 and 5); gives the direction the axis then moves in.
    auto leaving = [&](Sensor sensor, int toward) {
        if (!Level(sensor, now)) {
            add(toward, kFast, Until::kSwitchOn, sensor);
        }
        add(-toward, kSlow, Until::kSwitchOff, sensor);
        return -toward;
    };
    // The edge where the switch comes on, moving `toward` (methods 4 and 6): from on the switch,
    // first off it the other way.
    auto entering = [&](Sensor sensor, int toward) {
        if (Level(sensor, now)) {
            add(-toward, kFast, Until::kSwitchOff, sensor);
            add(toward, kSlow, Until::kSwitchOn, sensor);
        } else {
            add(toward, kFast, Until::kSwitchOn, sensor);
        }
        return toward;
    };
    const bool withIndex = method >= 1 && method <= 6;
    int indexDirection = kPositive;
    switch (withIndex ? method : method - (kFirstWithoutIndex - 1)) {
        case 1:  // negative limit switch
            indexDirection = leaving(Sensor::kNegativeLimit, kNegative);
            break;
        case 2:  // positive limit switch
            indexDirection = leaving(Sensor::kPositiveLimit, kPositive);
            break;
        case 3:  // home switch active on the positive side; home on its negative side
            indexDirection = leaving(Sensor::kHome, kPositive);
            break;
        case 4:  // home switch active on the positive side; home on its positive side
            indexDirection = entering(Sensor::kHome, kPositive);
            break;
        case 5:  // home switch active on the negative side; home on its positive side
            indexDirection = leaving(Sensor::kHome, kNegative);
            break;
        case 6:  // home switch active on the negative side; home on its negative side
            indexDirection = entering(Sensor::kHome, kNegative);
            break;
        default:
            break;
    }
    // The end stops (then the index pulse the other way), and the index pulse alone.
    switch (method) {
        case -1:
        case -3:
            add(kNegative, kFast, Until::kEndStop);
            indexDirection = kPositive;
            break;
        case -2:
        case -4:
            add(kPositive, kFast, Until::kEndStop);
            indexDirection = kNegative;
            break;
        case kNegativeIndexPulse:
            indexDirection = kNegative;
            break;
        case kPositiveIndexPulse:
            indexDirection = kPositive;
            break;
        default:
            break;
    }
    if (withIndex || method == -1 || method == -2 || method == kNegativeIndexPulse ||
        method == kPositiveIndexPulse) {
        add(indexDirection, kSlow, Until::kIndexPulse);
    }
}

void HomingProcedure::Start(const HomingSettings& settings, double position, const Switches& now) {
    settings_ = settings;
    home_.reset();
    elapsed_ = 0.0;
    atLimitFor_ = 0.0;
    segment_ = 0;
    segments_.clear();
    reversed_ = false;
    if (!IsHomingMethod(settings.method)) {
        state_ = HomingState::kFailed;
        return;
    }
    if (settings.method == kCurrentPosition) {
        home_ = position;
        state_ = ramp_.Velocity() == 0.0 ? HomingState::kAttained : HomingState::kStopping;
        return;
    }
    Plan(settings.method, now);
    state_ = HomingState::kSearching;
}

void HomingProcedure::Interrupt() {
    if (state_ == HomingState::kSearching || state_ == HomingState::kStopping) {
        state_ = HomingState::kIdle;
        home_.reset();
    }
}

bool HomingProcedure::SearchingEndStop() const {
    return state_ == HomingState::kSearching && segment_ < segments_.size() &&
           segments_[segment_].until == Until::kEndStop;
}

bool HomingProcedure::AtLimitAhead(const Segment& segment, const Switches& switches) {
    const bool homeSearch = segment.sensor == Sensor::kHome &&
                            (segment.until == Until::kSwitchOn || segment.until == Until::kSwitchOff);
    return homeSearch &&
           Level(segment.direction > 0 ? Sensor::kPositiveLimit : Sensor::kNegativeLimit, switches);
}

bool HomingProcedure::Reached(const Segment& segment, double dt, const HomingSense& sense) {
    switch (segment.until) {
        case Until::kSwitchOn:
            return Level(segment.sensor, sense.switches);
        case Until::kSwitchOff:
            return !Level(segment.sensor, sense.switches);
        case Until::kIndexPulse: {
            const double moved = sense.position - sense.previousPosition;
            return sense.indexPulse.has_value() && moved != 0.0 && (moved > 0.0) == (segment.direction > 0);
        }
        case Until::kEndStop:
            atLimitFor_ = sense.atTorqueLimit ? atLimitFor_ + dt : 0.0;
            return atLimitFor_ >= kEndStopTime;
    }
    return false;
}

void HomingProcedure::Step(double dt, const HomingSense& sense) {
    if (dt <= 0.0) {
        return;
    }
    elapsed_ += dt;
    if (state_ == HomingState::kSearching) {
        if (settings_.timeout > 0.0 && elapsed_ >= settings_.timeout) {
            state_ = HomingState::kFailed;
        } else if (AtLimitAhead(segments_[segment_], sense.switches)) {
            // The home switch is not on the side the method searches: once, the search turns
            // back and homes on the same edge as the mirror method; a second limit switch means
            // there is no home switch between them.
            if (reversed_) {
                state_ = HomingState::kFailed;
            } else {
                reversed_ = true;
                Plan(MirrorMethod(settings_.method), sense.switches);
            }
        } else if (Reached(segments_[segment_], dt, sense)) {
            const Segment& reached = segments_[segment_];
            const double at = reached.until == Until::kIndexPulse ? *sense.indexPulse : sense.position;
            if (reached.until == Until::kEndStop) {
                ramp_.Reset(0.0);  // the axis stands at the stop: the demand stops there too
            }
            atLimitFor_ = 0.0;
            if (++segment_ == segments_.size()) {
                home_ = at;
                state_ = HomingState::kStopping;
            }
        }
    }
    double target = 0.0;
    if (state_ == HomingState::kSearching) {
        const Segment& segment = segments_[segment_];
        target = segment.direction * (segment.fast ? settings_.switchSpeed : settings_.zeroSpeed);
    }
    ramp_.Step(dt, target, settings_.acceleration, settings_.acceleration);
    if (state_ == HomingState::kStopping && ramp_.Velocity() == 0.0) {
        state_ = HomingState::kAttained;
    }
}

}  // namespace kinetra::simmodel
