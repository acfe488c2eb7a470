// The motor and its load: windings (resistance, inductance, back-EMF), rotor and load (inertia,
// viscous and Coulomb friction), the axis the load moves along (end stops, limit switches, home
// switch) and the incremental encoder with its index pulse.
//
// Electrical quantities live in the stationary two-axis frame (alpha along phase A, beta 90
// degrees ahead): a DC motor uses alpha only, a two-phase motor has phase A on alpha and phase B
// on beta, a three-phase motor has its phases at 0, 120 and 240 degrees (amplitude-invariant
// Clarke transform, so a phase current is the current vector's projection on the phase axis).
// Positions on the axis are "counts": the encoder counts of a motor turned in its positive
// direction, counted from where the rotor stood at power-on, whatever the encoder's wiring.
//
// Threads: a plain value type without locks; its owner serialises the calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kinetra::simmodel {

inline constexpr double kTwoPi = 6.283185307179586;

struct Vec2 {
    double alpha = 0.0;
    double beta = 0.0;
};

enum class Winding : std::uint8_t {
    kDc,          // brushed DC motor: one winding, commutated mechanically
    kTwoPhase,    // stepper: phases A and B 90 electrical degrees apart
    kThreePhase,  // brushless: phases A, B and C 120 electrical degrees apart
};

enum class Phase : std::uint8_t { kA, kB, kC };

// The physical motor and load. The torque constant (Nm/A) is also the back-EMF constant
// (V per rad/s).
struct MotorParameters {
    Winding winding = Winding::kDc;
    double resistance = 2.0;    // ohm, per phase
    double inductance = 0.002;  // henry, per phase
    double torqueConstant = 0.088;
    int polePairs = 4;
    double inertia = 1.0e-6;          // kg m^2, rotor and load
    double viscousFriction = 1.3e-4;  // Nm per rad/s
    double coulombFriction = 0.005;   // Nm
    double countsPerRevolution = 2000.0;
    // Electrical angle of the rotor magnet against phase A when the drive powers on (rad).
    double rotorAngleAtPowerOn = 1.0;
};

// Where the axis' mechanics are, in counts (see above).
struct AxisLayout {
    double negativeStop = -100000.0;  // hard end stops: the load cannot pass them
    double positiveStop = 100000.0;
    double negativeLimitSwitch = -90000.0;  // active at and below
    double positiveLimitSwitch = 90000.0;   // active at and above
    double homeSwitchEdge = 20000.0;
    bool homeSwitchActiveAbove = true;  // active at and above the edge, else at and below it
    double indexOffset = 500.0;         // an index pulse at indexOffset + k x counts per revolution
    bool encoderWiredSwapped = false;   // A and B channels swapped in the wiring: the encoder counts down
};

// What the switches show for a position.
struct Switches {
    bool negativeLimit = false;
    bool positiveLimit = false;
    bool home = false;
};

class MotorLoad {
  public:
    MotorLoad(const MotorParameters& motor, const AxisLayout& layout);

    const MotorParameters& Motor() const { return motor_; }
    const AxisLayout& Layout() const { return layout_; }
    // A new motor or layout keeps the rotor where it is and its speed; the currents start from 0.
    void SetMotor(const MotorParameters& motor);
    void SetLayout(const AxisLayout& layout);

    // Faults: a rotor that cannot turn, and an open phase (its current is 0; an open phase A or
    // B of a DC motor opens its only circuit). nullopt closes it again.
    void SetBlocked(bool blocked) { blocked_ = blocked; }
    bool Blocked() const { return blocked_; }
    void SetOpenPhase(std::optional<Phase> phase) { openPhase_ = phase; }
    std::optional<Phase> OpenPhase() const { return openPhase_; }

    // Applies the voltage vector (volts) for dt seconds: currents, torque, speed and position.
    void Step(const Vec2& voltage, double dt);

    // Current vector (A) and the phase currents A, B, C (A; 0 for a phase the winding lacks).
    Vec2 Current() const { return current_; }
    std::array<double, 3> PhaseCurrents() const;
    // Unit vector of the torque-producing current direction at the rotor's present angle.
    Vec2 TorqueAxis() const;
    double ElectricalAngle() const;
    double Torque() const;  // Nm, produced by the windings

    double Angle() const { return angle_; }  // rad, mechanical, from power-on
    double Speed() const { return speed_; }  // rad/s
    double Position() const;                 // counts
    double Velocity() const;                 // counts/s
    double EncoderCounts() const;            // counts as the encoder reports them (wiring applied)
    double CountsPerRadian() const { return motor_.countsPerRevolution / kTwoPi; }
    bool AtStop() const;  // standing at an end stop

    Switches SwitchesAt(double counts) const;
    Switches SwitchesNow() const { return SwitchesAt(Position()); }
    // The first index pulse position (counts) in [from, to] or [to, from], walking from `from`;
    // nullopt when there is none.
    std::optional<double> IndexPulseBetween(double from, double to) const;

  private:
    Vec2 Project(const Vec2& v) const;

    MotorParameters motor_;
    AxisLayout layout_;
    bool blocked_ = false;
    std::optional<Phase> openPhase_;
    Vec2 current_;
    double angle_ = 0.0;
    double speed_ = 0.0;
};

}  // namespace kinetra::simmodel
