// The homing procedure of homing mode: the CiA 402 methods 1 to 6 (limit or home switch, then the
// index pulse), 17 to 22 (the same without the index pulse: home at the switch edge), 33 and 34
// (the next index pulse), 35 (the present position), and the drive's own methods on the
// mechanical end stops, found when the drive's torque stays at the homing torque limit: -1
// (negative end stop, then the index pulse), -2 (positive end stop, then the index pulse), -3
// (negative end stop) and -4 (positive end stop).
//
// The switches are levels: the limit switches are active beyond their end of the axis, the home
// switch on one side of its edge; methods 3, 4, 19 and 20 take it as active on the positive side,
// methods 5, 6, 21 and 22 on the negative side. The procedure searches with the switch-search
// speed, takes edges and index pulses after a reversal with the zero-search speed, and ramps every
// speed change with the homing acceleration. A search for the home switch that reaches the limit
// switch ahead of it turns back, as a CiA 402 drive does: the switch is active on the other side,
// so the procedure goes on from there as the mirror method (5 as 3, 6 as 4, 21 as 19, 22 as 20, and
// the other way round), which homes on the same edge with the index pulse on the same side of the
// switch's level; a second limit switch ends it with an error. Once it has found the home it
// brakes to a stop and is attained; a total time-out ends it with an error, and so does a method
// the drive lacks.
//
// The procedure gives a velocity demand per period; its owner moves the axis with it, senses the
// switches, the index pulses and the torque limit, and sets the position once home is attained.
//
// Threads: a plain value type without locks.
#pragma once

#include <optional>
#include <vector>

#include "kinetra/simmodel/MotorLoad.h"
#include "kinetra/simmodel/Profiles.h"

namespace kinetra::simmodel {

struct HomingSettings {
    int method = 0;
    double switchSpeed = 0.0;   // counts/s
    double zeroSpeed = 0.0;     // counts/s
    double acceleration = 0.0;  // counts/s^2; 0: no ramp
    double timeout = 0.0;       // seconds; 0: none
};

// What the drive senses in one period, positions in its own position frame.
struct HomingSense {
    double position = 0.0;
    double previousPosition = 0.0;
    Switches switches;
    std::optional<double> indexPulse;  // an index pulse passed since the previous period
    bool atTorqueLimit = false;        // the drive's torque stood at the homing torque limit
};

enum class HomingState {
    kIdle,       // not started, or interrupted
    kSearching,  // moving toward the home
    kStopping,   // home found, braking
    kAttained,   // home found and standing
    kFailed,     // error (time-out, no home switch between the limit switches, or a method the
                 // drive lacks); braking while it still moves
};

// Whether the drive knows the method.
bool IsHomingMethod(int method);

class HomingProcedure {
  public:
    // Starts a procedure from the present position and switch levels. A method the drive lacks
    // fails at once; method 35 is attained at once, with the home where the axis stands.
    void Start(const HomingSettings& settings, double position, const Switches& now);
    // Halt: the procedure ends and brakes to a stop without a home.
    void Interrupt();
    // One period of dt seconds.
    void Step(double dt, const HomingSense& sense);

    HomingState State() const { return state_; }
    bool Error() const { return state_ == HomingState::kFailed; }
    // The velocity demand (counts/s) and its acceleration for this period.
    double Velocity() const { return ramp_.Velocity(); }
    double Acceleration() const { return ramp_.Acceleration(); }
    // While searching an end stop the owner limits the torque to the homing torque limit; once the
    // stop is found the velocity demand is 0 at once and the owner puts the position demand on
    // the actual position.
    bool SearchingEndStop() const;
    // Where the home lies in the drive's frame, once found.
    std::optional<double> Home() const { return home_; }

  private:
    enum class Until { kSwitchOn, kSwitchOff, kIndexPulse, kEndStop };
    enum class Sensor { kNegativeLimit, kPositiveLimit, kHome };
    struct Segment {
        int direction = 1;  // +1 positive, -1 negative
        bool fast = true;   // switch-search speed, else zero-search speed
        Until until = Until::kSwitchOn;
        Sensor sensor = Sensor::kHome;
    };

    // Plans the segments of `method` from the switch levels `now`, from the first segment.
    void Plan(int method, const Switches& now);
    // Whether the segment searches the home switch and the limit switch ahead of it is active.
    static bool AtLimitAhead(const Segment& segment, const Switches& switches);
    bool Reached(const Segment& segment, double dt, const HomingSense& sense);
    static bool Level(Sensor sensor, const Switches& switches);

    HomingSettings settings_;
    HomingState state_ = HomingState::kIdle;
    std::vector<Segment> segments_;
    std::size_t segment_ = 0;
    bool reversed_ = false;  // a limit switch has turned the home switch search back
    double elapsed_ = 0.0;
    double atLimitFor_ = 0.0;
    std::optional<double> home_;
    VelocityRamp ramp_;
};

}  // namespace kinetra::simmodel
