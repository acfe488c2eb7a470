#include "drivetests/TestSequences.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "drivetests/TestChart.h"

namespace {

constexpr std::uint16_t kMaxTorqueIndex = 0x6072;
constexpr std::uint16_t kMaxProfileVelocityIndex = 0x607F;
constexpr std::uint16_t kMaxMotorSpeedIndex = 0x6080;
constexpr std::uint16_t kHomingStartBit = 0x10;
constexpr std::int32_t kTestWaitPauseMs = 500;
constexpr std::int64_t kPositionLimitSpan = 100000;
constexpr std::int32_t kTorqueLimitMax = 32767;

}  // namespace

namespace {

// The low bytes of value at width (1, 2 or 4), written with write.
template <class Write>
bool WriteAtWidth(std::int32_t width, std::int64_t value, Write write) {
    switch (width) {
        case 1: {
            const auto narrow = static_cast<std::int8_t>(value);
            return write(&narrow, 1);
        }
        case 2: {
            const auto narrow = static_cast<std::int16_t>(value);
            return write(&narrow, 2);
        }
        default: {
            const auto narrow = static_cast<std::int32_t>(value);
            return write(&narrow, 4);
        }
    }
}

}  // namespace

bool WriteValueAtWidth(std::uint16_t index, std::uint8_t subindex, std::int32_t width, std::int64_t value) {
    return WriteAtWidth(width, value, [&](const void* buffer, std::int32_t size) {
        return WriteTestRegister(index, subindex, buffer, size);
    });
}

bool WriteValueAtWidthConfirmed(std::uint16_t index, std::uint8_t subindex, std::int32_t width,
                                std::int64_t value) {
    return WriteAtWidth(width, value, [&](const void* buffer, std::int32_t size) {
        return WriteTestRegisterConfirmed(index, subindex, buffer, size);
    });
}

// --- motion-mode test --------------------------------------------------------------------------

bool WriteMotionSetUp(MotionMode mode, const MotionProfile& profile) {
    switch (mode) {
        case MotionMode::kTorque:
            if (!WriteTestValue(kTorqueSlopeIndex, 0, profile.torqueSlope)) {
                return false;
            }
            break;
        case MotionMode::kPosition:
            if (!WriteTestValue(kProfileVelocityIndex, 0, profile.velocity)) {
                return false;
            }
            [[fallthrough]];
        case MotionMode::kVelocity:
            if (!WriteTestValue(kProfileAccelerationIndex, 0, profile.acceleration) ||
                !WriteTestValue(kProfileDecelerationIndex, 0, profile.deceleration)) {
                return false;
            }
            break;
    }
    return WriteModeOfOperation(static_cast<std::int8_t>(mode));
}

bool SendMotionTarget(MotionMode mode, std::int32_t target) {
    switch (mode) {
        case MotionMode::kTorque:
            return WriteTestValue(kTargetTorqueRegister, 0, static_cast<std::int16_t>(target));
        case MotionMode::kVelocity:
            return WriteTestValue(kTargetVelocityRegister, 0, target);
        case MotionMode::kPosition:
            return WriteTestValue(kTargetPositionRegister, 0, target) && TriggerProfileSetPoint();
    }
    return false;
}

MotionStart StartMotionTest(MotionMode mode, const MotionProfile& profile) {
    MotionStart start;
    WriteMotionSetUp(mode, profile);  // a failed set-up write does not stop the start
    if (!EnableOperationForTest() || WaitOperationEnabled(kTestWaitPauseMs) != WaitResult::kEnabled) {
        return start;
    }
    if (mode == MotionMode::kPosition) {
        const std::optional<std::int32_t> position = ReadActualPosition();
        if (!position) {
            start.result = MotionStartResult::kPositionFailed;
            return start;
        }
        start.target = *position;
    }
    start.targetSent = SendMotionTarget(mode, start.target);
    start.result = start.targetSent ? MotionStartResult::kRunning : MotionStartResult::kTargetFailed;
    return start;
}

std::optional<MotionSample> ReadMotionSample(MotionMode mode) {
    MotionSample sample;
    switch (mode) {
        case MotionMode::kTorque: {
            std::int16_t actual = 0;
            std::int16_t demand = 0;
            if (!ReadTestValue(std::uint16_t{0x6077}, 0, actual) || !ReadTestValue(std::uint16_t{0x6074}, 0, demand)) {
                return std::nullopt;
            }
            sample = {actual, demand};
            break;
        }
        case MotionMode::kVelocity:
            if (!ReadTestValue(std::uint16_t{0x606C}, 0, sample.actual) ||
                !ReadTestValue(std::uint16_t{0x606B}, 0, sample.demand)) {
                return std::nullopt;
            }
            break;
        case MotionMode::kPosition:
            if (!ReadTestValue(kPositionActualRegister, 0, sample.actual) ||
                !ReadTestValue(std::uint16_t{0x6062}, 0, sample.demand)) {
                return std::nullopt;
            }
            break;
    }
    return sample;
}

std::optional<TargetLimits> ReadTorqueLimits() {
    std::uint16_t maxTorque = 0;
    if (!ReadTestValue(kMaxTorqueIndex, 0, maxTorque)) {
        return std::nullopt;
    }
    const auto maximum = static_cast<std::int32_t>(std::min<std::uint16_t>(maxTorque, kTorqueLimitMax));
    return TargetLimits{-maximum, maximum};
}

std::optional<TargetLimits> ReadVelocityLimits() {
    std::uint32_t maxProfile = 0;
    std::uint32_t maxMotor = 0;
    const bool profileRead = ReadTestValue(kMaxProfileVelocityIndex, 0, maxProfile);
    const bool motorRead = ReadTestValue(kMaxMotorSpeedIndex, 0, maxMotor);
    if (!profileRead || !motorRead) {
        return std::nullopt;
    }
    const auto maximum = static_cast<std::int32_t>(
        std::min<std::uint32_t>(std::min(maxProfile, maxMotor), std::numeric_limits<std::int32_t>::max()));
    return TargetLimits{-maximum, maximum};
}

std::optional<TargetLimits> PositionLimitsAround(std::optional<std::int32_t> position) {
    if (!position) {
        return std::nullopt;
    }
    return TargetLimits{SaturatedAdd(*position, -kPositionLimitSpan), SaturatedAdd(*position, kPositionLimitSpan)};
}

std::int32_t ReadSpinLimit(std::uint16_t index) {
    std::uint32_t value = 0;
    if (!ReadTestValue(index, 0, value)) {
        return 0;
    }
    return static_cast<std::int32_t>(std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int32_t> ReadActualPosition() {
    std::int32_t position = 0;
    if (!ReadTestValue(kPositionActualRegister, 0, position)) {
        return std::nullopt;
    }
    return position;
}

// --- homing test -------------------------------------------------------------------------------

const std::array<HomingMethod, 19> HomingMethodTable = {{
    {-4, "[-4] Homing on the positive mechanical limit"},
    {-3, "[-3] Homing on the negative mechanical limit"},
    {-2, "[-2] Homing on the positive mechanical limit and index pulse"},
    {-1, "[-1] Homing on the negative mechanical limit and index pulse"},
    {1, "[1] Homing on the negative limit switch and index pulse"},
    {2, "[2] Homing on the positive limit switch and index pulse"},
    {3, "[3] Homing on the positive home switch and index pulse"},
    {4, "[4] Homing on the positive home switch and index pulse"},
    {5, "[5] Homing on the negative home switch and index pulse"},
    {6, "[6] Homing on the negative home switch and index pulse"},
    {17, "[17] Homing on the negative limit switch"},
    {18, "[18] Homing on the positive limit switch"},
    {19, "[19] Homing on the positive home switch"},
    {20, "[20] Homing on the positive home switch"},
    {21, "[21] Homing on the negative home switch"},
    {22, "[22] Homing on the negative home switch"},
    {33, "[33] Homing on the negative index pulse"},
    {34, "[34] Homing on the positive index pulse"},
    {35, "[35] Homing on the current position"},
}};

int HomingMethodRow(std::int8_t method) {
    for (std::size_t row = 0; row < HomingMethodTable.size(); ++row) {
        if (static_cast<std::int8_t>(HomingMethodTable[row].method) == method) {
            return static_cast<int>(row);
        }
    }
    return 0;
}

const std::array<HomingRegister, 7> HomingRegisters = {{
    {kHomingMethodIndex, 0, 1},
    {kHomingSpeedsIndex, 1, 4},
    {kHomingSpeedsIndex, 2, 4},
    {kHomingAccelerationIndex, 0, 4},
    {kHomeOffsetIndex, 0, 4},
    {kHomingLimitsIndex, 1, 2},
    {kHomingLimitsIndex, 2, 2},
}};

std::array<std::int64_t, 7> HomingValues(const HomingParameters& p) {
    return {p.method, p.switchSpeed, p.zeroSpeed, p.acceleration, p.homeOffset, p.timeout, p.torqueLimit};
}

HomingParameters HomingParametersOf(const std::array<std::int64_t, 7>& v) {
    return {static_cast<std::int8_t>(v[0]),   static_cast<std::int32_t>(v[1]), static_cast<std::int32_t>(v[2]),
            static_cast<std::int32_t>(v[3]),  static_cast<std::int32_t>(v[4]), static_cast<std::uint16_t>(v[5]),
            static_cast<std::uint16_t>(v[6])};
}

bool WriteHomingSetUp(const HomingParameters& parameters) {
    const std::array<std::int64_t, 7> values = HomingValues(parameters);
    for (std::size_t i = 0; i < HomingRegisters.size(); ++i) {
        const HomingRegister& reg = HomingRegisters[i];
        if (!WriteValueAtWidth(reg.index, reg.subindex, reg.width, values[i])) {
            return false;
        }
    }
    return WriteModeOfOperation(kModeHoming);
}

bool PulseHomingStart() {
    std::uint16_t controlword = 0;
    if (!ReadTestValue(kControlwordIndex, 0, controlword)) {
        return false;
    }
    const auto cleared = static_cast<std::uint16_t>(controlword & ~kHomingStartBit);
    return WriteTestValue(kControlwordIndex, 0, cleared) &&
           WriteTestValue(kControlwordIndex, 0, static_cast<std::uint16_t>(cleared | kHomingStartBit)) &&
           WriteTestValue(kControlwordIndex, 0, cleared);
}

bool StartHomingTest(const HomingParameters& parameters) {
    WriteHomingSetUp(parameters);  // the start goes on with the registers written so far
    if (!EndStandAloneProgram()) {
        return false;
    }
    if (parameters.method != kHomingOnCurrentPosition &&
        (!SendEnableOperation() || WaitOperationEnabled(kTestWaitPauseMs) != WaitResult::kEnabled)) {
        return false;
    }
    return PulseHomingStart();
}

bool GoHome(std::int8_t method) {
    if (method == kHomingOnCurrentPosition &&
        (!SendEnableOperation() || WaitOperationEnabled(kTestWaitPauseMs) != WaitResult::kEnabled)) {
        return false;
    }
    return WriteTestValue(kTargetPositionRegister, 0, std::int32_t{0}) && TriggerProfileSetPoint();
}

// --- restores --------------------------------------------------------------------------------

SavedRegister SaveDriveRegister(std::uint16_t index, std::uint8_t subindex, std::int32_t width) {
    SavedRegister saved{index, subindex, width, std::nullopt};
    switch (width) {
        case 1: {
            std::int8_t value = 0;
            if (ReadTestValue(index, subindex, value)) {
                saved.value = value;
            }
            break;
        }
        case 2: {
            std::int16_t value = 0;
            if (ReadTestValue(index, subindex, value)) {
                saved.value = value;
            }
            break;
        }
        default: {
            std::int32_t value = 0;
            if (ReadTestValue(index, subindex, value)) {
                saved.value = value;
            }
            break;
        }
    }
    return saved;
}

bool RestoreDriveRegisters(const std::vector<SavedRegister>& registers) {
    for (const SavedRegister& reg : registers) {
        if (reg.value && !WriteValueAtWidthConfirmed(reg.index, reg.subindex, reg.width, *reg.value)) {
            return false;
        }
    }
    return true;
}
