// A servo drive's motion side with its motor and axis, advanced in simulated time: power stage,
// current loop, velocity and position loops, the profile generators of profile position, profile
// velocity and profile torque, homing, the test mode, motor phasing and the data logger.
//
// Time: the current loop runs every current-loop period; the position and velocity loops, the
// profiles and homing every outer period (a whole number of current-loop periods). Advance takes
// any time span and runs the loop periods that fall into it; a remainder waits for the next call.
//
// Frames: the drive's position (and velocity) is the encoder's count as the drive reads it (the
// encoder swap setting undoes or adds a swap of the wiring), relative to the drive's zero (power-on
// position, moved by homing). Currents and torques are those of the motor: a positive torque turns
// the motor in its positive direction. A drive whose swap setting does not match the wiring thus
// feeds its position back with the wrong sign, as a real one would.
//
// Modes: profile position follows set-points (absolute or relative to the preceding target,
// taken at once or after the move in progress; one set-point waits at most); profile velocity ramps
// to the target velocity (through the velocity loop where the drive has one, else through the
// position loop); profile torque ramps the torque at the torque slope; homing runs a
// HomingProcedure; the test mode applies the test excitation. Other modes leave the motor without
// current. Halt brakes the profile to a stop and holds; quick stop brakes with the quick-stop
// deceleration and holds.
//
// Threads: a plain value type without locks; its owner serialises the calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kinetra/simmodel/DataLogger.h"
#include "kinetra/simmodel/Homing.h"
#include "kinetra/simmodel/Loops.h"
#include "kinetra/simmodel/MotorLoad.h"
#include "kinetra/simmodel/Phasing.h"
#include "kinetra/simmodel/Profiles.h"
#include "kinetra/simmodel/TestMode.h"

namespace kinetra::simmodel {

inline constexpr int kModeTest = -1;
inline constexpr int kModeNone = 0;
inline constexpr int kModeProfilePosition = 1;
inline constexpr int kModeProfileVelocity = 3;
inline constexpr int kModeProfileTorque = 4;
inline constexpr int kModeHoming = 6;

// Voltage commands: 2^15 steps are the bus voltage.
inline constexpr double kVoltageSteps = 32768.0;
inline constexpr double kVoltageLimit = 32767.0;

enum class PowerStage : std::uint8_t {
    kOff,        // no voltage on the motor
    kEnabled,    // operation enabled
    kQuickStop,  // quick stop active: braking, then holding
};

// The drive's hardware and firmware facts.
struct DriveHardware {
    double busVoltage = 48.0;         // V
    double currentLoopPeriod = 1e-4;  // s
    int outerLoopDivider = 10;        // outer period = this many current-loop periods
    bool hasVelocityLoop = true;      // profile velocity through the velocity loop
};

// What the drive's parameters say; the owner refreshes them whenever they may have changed.
struct ServoSettings {
    double countsPerAmpere = 68.0;  // current measurement, ADC counts per ampere
    double ratedCurrent = 3.52;     // A: 1000 thousandths of rated current and torque
    CurrentGains current;
    PidGains velocity;
    PidGains position;
    // Torque limits, thousandths of rated torque (or current): the output of the outer loops and
    // the torque demand stay within [negativeTorqueLimit, positiveTorqueLimit].
    double positiveTorqueLimit = 1000.0;
    double negativeTorqueLimit = -1000.0;
    ProfileLimits profile;               // profile velocity, acceleration, deceleration
    double velocityLimit = 0.0;          // counts/s, for the target velocity; 0: none
    double quickStopDeceleration = 0.0;  // counts/s^2
    double torqueSlope = 0.0;            // thousandths of rated torque per second
    double targetVelocity = 0.0;         // counts/s
    double targetTorque = 0.0;           // thousandths of rated torque
    bool networkTargets = true;          // the command source is the network: targets count
    // Windows of the status bits; a time of 0 means "at once".
    double followingErrorWindow = 1000.0;  // counts; negative: no following-error check
    double followingErrorTime = 0.1;       // s
    double positionWindow = 100.0;
    double positionWindowTime = 0.1;
    double velocityWindow = 1000.0;  // counts/s
    double velocityWindowTime = 0.1;
    double velocityThreshold = 1000.0;
    double velocityThresholdTime = 0.1;
    HomingSettings homing;
    double homeOffset = 0.0;            // counts: the home reads -homeOffset once attained
    double homingTorqueLimit = 1000.0;  // thousandths of rated torque, while searching an end stop
    PhasingSettings phasing;
    TestExcitationSettings test;
    bool encoderSwapSetting = false;
};

// The mode-dependent and manufacturer bits of the statusword.
inline constexpr std::uint16_t kBitPhased = 0x0080;         // 7: the motor is phased
inline constexpr std::uint16_t kBitHomingDone = 0x0100;     // 8: the homing procedure ended
inline constexpr std::uint16_t kBitTargetReached = 0x0400;  // 10
inline constexpr std::uint16_t kBitModeSpecific12 =
    0x1000;  // 12: set-point acknowledge, speed 0, homing attained
inline constexpr std::uint16_t kBitModeSpecific13 = 0x2000;  // 13: following error, homing error
inline constexpr std::uint16_t kBitReady = 0x4000;           // 14: operation enabled and phased

class ServoAxis {
  public:
    ServoAxis(const DriveHardware& hardware, const MotorParameters& motor, const AxisLayout& layout);

    const DriveHardware& Hardware() const { return hardware_; }
    void SetSettings(const ServoSettings& settings);
    const ServoSettings& Settings() const { return settings_; }
    MotorLoad& Motor() { return motor_; }
    const MotorLoad& Motor() const { return motor_; }

    // The drive powers on: not phased, position 0 where the rotor stands, everything at rest.
    void PowerOn();
    void SetPowerStage(PowerStage stage);
    PowerStage Stage() const { return stage_; }
    void SetMode(int mode);
    int Mode() const { return mode_; }

    // Profile position set-point handshake: a new set-point (target in counts); true when the drive
    // takes it (acknowledge). Release ends the handshake.
    bool NewSetPoint(double target, bool immediate, bool relative);
    void ReleaseSetPoint() { setPointAcknowledged_ = false; }
    void SetHalt(bool halt);
    // Homing start (rising edge of the new set-point bit in homing mode). Method 35 sets the home
    // also while the power stage is off; the other methods need it enabled.
    void StartHoming();
    // Phasing command: phases (again) now when enabled in a loop mode, else at the next enable.
    void StartPhasing();
    void StartLogger(std::uint32_t period) { logger_.Start(period); }
    void StopLogger() { logger_.Stop(); }
    // A fault: homing finds neither switch nor index pulse nor end stop.
    void SetHomingSensorsDead(bool dead) { homingSensorsDead_ = dead; }

    // Runs the loop periods that fall into the next `nanoseconds`.
    void Advance(std::int64_t nanoseconds);
    std::int64_t CurrentPeriodNanoseconds() const { return currentPeriodNs_; }
    std::int64_t OuterPeriodNanoseconds() const { return currentPeriodNs_ * hardware_.outerLoopDivider; }

    // Actual and demand values in the drive's frame.
    double PositionActual() const;
    double PositionDemand() const { return Closed() ? positionDemand_ : PositionActual(); }
    double VelocityActual() const;
    double VelocityDemand() const { return Closed() ? velocityDemand_ : 0.0; }
    double TorqueActual() const;  // thousandths of rated torque
    double TorqueDemand() const { return ToPerMille(currentReference_); }
    std::array<double, 3> PhaseCurrentCounts() const;  // ADC counts of phases A, B, C
    double FollowingError() const { return PositionDemand() - PositionActual(); }

    // Bits 7, 8, 10, 12, 13 and 14 of the statusword.
    std::uint16_t StatusBits() const;
    bool Phased() const { return phasing_.Phased(); }
    HomingState Homing() const { return homing_.State(); }
    const DataLogger& Logger() const { return logger_; }

  private:
    // Held time of a condition, for the windows of the status bits.
    struct Window {
        double held = 0.0;
        void Update(bool condition, double dt) { held = condition ? held + dt : 0.0; }
        bool Holds(double time) const { return held > 0.0 && held >= time; }
    };

    void CurrentStep();
    void OuterStep();
    void Rest();
    bool Closed() const;
    double Sign() const;
    double SettingSign() const { return settings_.encoderSwapSetting ? -1.0 : 1.0; }
    double ToDriveFrame(double motorCounts) const;
    double ToCounts(double perMille) const;
    double ToPerMille(double counts) const;
    Vec2 MeasuredCounts() const;
    void ProfilePositionStep(double dt);
    void ProfileVelocityStep(double dt);
    void HomingStep(double dt);
    void FollowDemand(double dt, double position, double velocity, double acceleration, double lowest,
                      double highest);
    void TorqueLimits(double& lowest, double& highest) const;
    void LogSample();
    void UpdateWindows(double dt);
    void ApplyHome(double home);

    DriveHardware hardware_;
    ServoSettings settings_;
    MotorLoad motor_;
    std::int64_t currentPeriodNs_ = 100000;
    std::int64_t pendingNs_ = 0;
    int outerTick_ = 0;

    PowerStage stage_ = PowerStage::kOff;
    int mode_ = kModeNone;
    bool halt_ = false;
    bool homingSensorsDead_ = false;

    double encoderZero_ = 0.0;  // encoder counts at power-on
    double zeroOffset_ = 0.0;   // the drive's zero against its power-on position

    CurrentLoop currentLoop_;
    PidLoop velocityLoop_;
    PidLoop positionLoop_;
    PositionProfile profile_;
    VelocityRamp velocityRamp_;
    TorqueRamp torqueRamp_;
    HomingProcedure homing_;
    PhasingProcedure phasing_;
    TestExcitation test_;
    DataLogger logger_;

    double positionDemand_ = 0.0;
    double velocityDemand_ = 0.0;
    double accelerationDemand_ = 0.0;
    double currentReference_ = 0.0;  // q current reference, ADC counts
    double previousPhysical_ = 0.0;  // motor position (counts) at the previous outer period
    double precedingTarget_ = 0.0;
    std::optional<double> waitingSetPoint_;
    bool setPointAcknowledged_ = false;
    bool homingDone_ = false;
    bool homeApplied_ = false;
    Window followingError_;
    Window positionWindow_;
    Window velocityWindow_;
    Window velocityThreshold_;
};

}  // namespace kinetra::simmodel
