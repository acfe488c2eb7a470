// The sequences of the motion-mode and homing tests over the drive-test steps, without windows:
// the set-up and start of each mode, sending a target, one polling tick, the homing method table,
// the homing start pulse, the limits read at opening, and the restores on closing.
//
// Threads: as the steps (any thread; the dialogs call them on the GUI thread).
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "drivetests/DriveTestSteps.h"

// --- motion-mode test --------------------------------------------------------------------------

enum class MotionMode : std::int8_t {
    kTorque = kModeProfileTorque,
    kVelocity = kModeProfileVelocity,
    kPosition = kModeProfilePosition,
};

// Profile registers of the motion test.
inline constexpr std::uint16_t kTorqueSlopeIndex = 0x6087;
inline constexpr std::uint16_t kProfileVelocityIndex = 0x6081;
inline constexpr std::uint16_t kProfileAccelerationIndex = 0x6083;
inline constexpr std::uint16_t kProfileDecelerationIndex = 0x6084;

struct MotionProfile {
    std::int32_t torqueSlope = 0;
    std::int32_t velocity = 0;
    std::int32_t acceleration = 0;
    std::int32_t deceleration = 0;
};

// The set-up writes of a mode: its profile registers and the mode of operation. The first failing
// write is reported and ends the set-up; false then.
bool WriteMotionSetUp(MotionMode mode, const MotionProfile& profile);

// Sends a target: torque 0x6071:0 (low 16 bits), velocity 0x60FF:0, position 0x607A:0 and the
// set-point trigger. True when everything was written.
bool SendMotionTarget(MotionMode mode, std::int32_t target);

enum class MotionStartResult {
    kRunning,          // enabled and the start target sent: poll
    kNotEnabled,       // enable or wait failed: idle
    kPositionFailed,   // position mode: the position read after enabling failed (the caller stops)
    kTargetFailed,     // the start target's write failed: running, poll
};

struct MotionStart {
    MotionStartResult result = MotionStartResult::kNotEnabled;
    std::int32_t target = 0;   // the start target (position mode: the position read)
    bool targetSent = false;   // the start target was written (the caption shows it)
};

// Set-up, enable, wait (500 ms pause), start target.
MotionStart StartMotionTest(MotionMode mode, const MotionProfile& profile);

// One polling tick's reads: the actual and the demand value of the mode. Nullopt when a read
// failed (reported; the tick changes nothing).
struct MotionSample {
    std::int32_t actual = 0;
    std::int32_t demand = 0;
};
std::optional<MotionSample> ReadMotionSample(MotionMode mode);

// Target limits of a mode.
struct TargetLimits {
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
};

// The torque limits of the drive's max torque (0x6072:0, 2 bytes): 0 .. 32767 after clamping,
// minimum its negation. Nullopt when the read failed.
std::optional<TargetLimits> ReadTorqueLimits();
// The velocity limits: the smaller of 0x607F:0 and 0x6080:0 (unsigned), clamped to 0x7FFFFFFF,
// minimum its negation. Nullopt when a read failed (the range is then 0 .. 0 for this opening).
std::optional<TargetLimits> ReadVelocityLimits();
// The position limits: the position read ± 100000, saturated. Nullopt when the read failed.
std::optional<TargetLimits> PositionLimitsAround(std::optional<std::int32_t> position);
// An unsigned 32-bit limit (max acceleration, max deceleration) clamped for a spin box: 0 when
// the read failed.
std::int32_t ReadSpinLimit(std::uint16_t index);

// Reads the position actual value (4 bytes); nullopt on failure (reported).
std::optional<std::int32_t> ReadActualPosition();

// --- homing test -------------------------------------------------------------------------------

inline constexpr std::uint16_t kHomingMethodIndex = 0x6098;
inline constexpr std::uint16_t kHomingSpeedsIndex = 0x6099;
inline constexpr std::uint16_t kHomingAccelerationIndex = 0x609A;
inline constexpr std::uint16_t kHomeOffsetIndex = 0x607C;
inline constexpr std::uint16_t kHomingLimitsIndex = 0x2102;
inline constexpr std::int8_t kHomingOnCurrentPosition = 35;
inline constexpr std::uint16_t kStatusHomingAttained = 0x1000;
inline constexpr std::uint16_t kStatusHomingError = 0x2000;

struct HomingMethod {
    std::int32_t method;
    const char* text;
};
extern const std::array<HomingMethod, 19> HomingMethodTable;

// The row of the first method whose low 8 bits equal method; 0 when none does.
int HomingMethodRow(std::int8_t method);

// The homing parameters as the dialog and the dictionary hold them.
struct HomingParameters {
    std::int8_t method = 0;
    std::int32_t switchSpeed = 0;
    std::int32_t zeroSpeed = 0;
    std::int32_t acceleration = 0;
    std::int32_t homeOffset = 0;
    std::uint16_t timeout = 0;
    std::uint16_t torqueLimit = 0;
};

// The seven homing registers with their widths, in the order of set-up and restore.
struct HomingRegister {
    std::uint16_t index;
    std::uint8_t subindex;
    std::int32_t width;
};
extern const std::array<HomingRegister, 7> HomingRegisters;

// The seven values of parameters in the order of HomingRegisters.
std::array<std::int64_t, 7> HomingValues(const HomingParameters& parameters);
HomingParameters HomingParametersOf(const std::array<std::int64_t, 7>& values);

// Writes the seven registers in order and then mode of operation 6. The first failing write is
// reported and ends the set-up; false then.
bool WriteHomingSetUp(const HomingParameters& parameters);

// The homing-operation start: the controlword with bit 4 clear, set, clear again.
bool PulseHomingStart();

// Set-up (its failure does not stop the start), end of the stand-alone program, enable and wait
// unless the method is 35, and the start pulse. True when the homing was started.
bool StartHomingTest(const HomingParameters& parameters);

// Go Home: enable first for method 35, then target position 0 and the set-point trigger.
bool GoHome(std::int8_t method);

// --- restores --------------------------------------------------------------------------------

// A register's value as read from the drive when a dialog opened; nullopt when the read failed.
struct SavedRegister {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::int32_t width = 4;
    std::optional<std::int64_t> value;
};

// Writes the low bits of value at width bytes (1, 2 or 4); a failure is reported.
bool WriteValueAtWidth(std::uint16_t index, std::uint8_t subindex, std::int32_t width, std::int64_t value);
// The same as a confirmed write (WriteTestRegisterConfirmed).
bool WriteValueAtWidthConfirmed(std::uint16_t index, std::uint8_t subindex, std::int32_t width,
                                std::int64_t value);

// Reads a register at its width (sign-extended); the read's failure is reported.
SavedRegister SaveDriveRegister(std::uint16_t index, std::uint8_t subindex, std::int32_t width);

// Writes the saved values back in order, skipping those whose read failed; each write is
// confirmed. The first failing write is reported and ends the restore; false then.
bool RestoreDriveRegisters(const std::vector<SavedRegister>& registers);
