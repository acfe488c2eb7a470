// Register rows both families share, word for word, in their dictionary order.
#pragma once

#include <array>
#include <cstdint>

#include "FamilyData.h"
#include "HelpTexts.h"

// Motor type, pole pairs, speed, rated current and torque, I2T.
inline constexpr std::array<FamilyRow, 7> kMotorRows = {{
    {0x6402, 0, "Motor type", "Motor type", kRegisterTypeUint16, 13, 0, kListed, kAssistant, "-",
     "This object shall indicate the type of motor attached to and driven by the drive device.",
     kAllFirmware},
    {0x2301, 0, "Motor pair poles", "Motor pair poles", kRegisterTypeUint8, 4, 0, kListed, kNoAssistant, "-",
     "This object shall indicate the number of motor pair poles.", kAllFirmware},
    {0x6080, 0, "Max motor speed", "Max motor speed", kRegisterTypeUint32, 170000, 0, kListed, kNoAssistant,
     "-", kHelpMaxMotorSpeed, kAllFirmware},
    {0x6075, 0, "Motor rated current", "Motor rated current", kRegisterTypeUint32, 3520, 0, kListed,
     kNoAssistant, "mA", kHelpMotorRatedCurrent, kAllFirmware},
    {0x6076, 0, "Motor rated torque", "Motor rated torque", kRegisterTypeUint32, 310, 0, kListed,
     kNoAssistant, "mNm or mN", kHelpMotorRatedTorque, kAllFirmware},
    {0x2702, 1, "I2T parameters", "Peak current", kRegisterTypeUint16, 1000, 0, kListed, kNoAssistant,
     "‰ rated torque", "", kAllFirmware},
    {0x2702, 2, "I2T parameters", "Peak time", kRegisterTypeUint16, 1000, 0, kListed, kNoAssistant,
     "milliseconds", "", kAllFirmware},
}};
inline constexpr std::array<FamilyRow, 1> kEncoderSwapRow = {{
    {0x2311, 0, "Encoder swap mode", "Encoder swap mode", kRegisterTypeUint8, 0, 5, kListed, kAssistant, "-",
     "This object shall indicate the swap mode of incremental quadrature encoder used as a feedback element.",
     kAllFirmware},
}};
inline constexpr std::array<FamilyRow, 1> kEncoderTypeRow = {{
    {0x2312, 0, "Position encoder type", "Position encoder type", kRegisterTypeUint8, 0, 5, kListed,
     kAssistant, "-",
     "This object shall indicate the type of incremental quadrature encoder used as a feedback element.",
     kAllFirmware},
}};
// Current (torque) loop gains.
inline constexpr std::array<FamilyRow, 2> kTorqueLoopRows = {{
    {0x2503, 1, "Torque control parameter set", "Torque proportional constant", kRegisterTypeUint16, 1638, 17,
     kListed, kAssistant, "-", kHelpTorqueProportional, kAllFirmware},
    {0x2503, 2, "Torque control parameter set", "Torque integral constant", kRegisterTypeUint16, 328, 17,
     kListed, kAssistant, "-", kHelpTorqueIntegral, kAllFirmware},
}};
// Position loop gains.
inline constexpr std::array<FamilyRow, 3> kPositionGainRows = {{
    {0x2500, 1, "Position control parameter set", "Position proportional constant", kRegisterTypeUint32, 4000,
     15, kListed, kAssistant, "-", kHelpPositionProportional, kAllFirmware},
    {0x2500, 2, "Position control parameter set", "Position integral constant", kRegisterTypeUint32, 50, 15,
     kListed, kAssistant, "-", kHelpPositionIntegral, kAllFirmware},
    {0x2500, 3, "Position control parameter set", "Position derivative constant", kRegisterTypeUint32, 0, 15,
     kListed, kAssistant, "-", kHelpPositionDerivative, kAllFirmware},
}};
// Position loop feed-forwards and integral limit.
inline constexpr std::array<FamilyRow, 3> kPositionFeedforwardRows = {{
    {0x2500, 5, "Position control parameter set", "Position velocity feedforward constant",
     kRegisterTypeUint32, 0, 15, kListed, kAssistant, "-", kHelpPositionVelocityFeedforward, kAllFirmware},
    {0x2500, 6, "Position control parameter set", "Position acceleration feedforward constant",
     kRegisterTypeUint32, 0, 15, kListed, kAssistant, "-",
     "The acceleration feedforward eliminates the overshoot caused by velocity feedforward.", kAllFirmware},
    {0x2500, 7, "Position control parameter set", "Position integral limit", kRegisterTypeUint32, 0, 15,
     kListed, kAssistant, "-", "Position integral limit", kAllFirmware},
}};
// UART configuration, torque profile and polarity.
inline constexpr std::array<FamilyRow, 6> kUartRows = {{
    {0x2000, 3, "UART configuration", "Daisy chain mode", kRegisterTypeUint8, 0, 18, kListed, kAssistant, "-",
     "This object indicate the daisy chain mode used in UART communication.", kAllFirmware},
    {0x2000, 4, "UART configuration", "Base format", kRegisterTypeUint8, 0, 18, kListed, kAssistant, "-",
     "This object modifies the format of the value field in UART communications.", kAllFirmware},
    {0x2000, 5, "UART configuration", "Statusword mode", kRegisterTypeUint8, 0, 18, kListed, kAssistant, "-",
     "This object modifies the behavior of the statusword notification mechanism.", kAllFirmware},
    {0x6087, 0, "Torque slope", "Torque slope", kRegisterTypeUint32, 100, 24, kListed, kNoAssistant,
     "‰ rated torque / s", kHelpTorqueSlope, kAllFirmware},
    {0x6088, 0, "Torque profile type", "Torque profile type", kRegisterTypeInt16, 0, 24, kListed, kAssistant,
     "-", "This object shall indicate the configured type of profile used to perform a torque change.",
     kAllFirmware},
    {0x607E, 0, "Polarity", "Polarity", kRegisterTypeUint8, 0, 22, kListed, kAssistant, "-",
     "This object shall indicate if the position demand value shall be multiplied by 1 of by –1.",
     kAllFirmware},
}};
// Maximum and profile velocity, profile acceleration and deceleration, quick stop deceleration;
// the families differ in the defaults of all but the profile velocity.
constexpr std::array<FamilyRow, 5> ProfileRows(std::int64_t maxProfileVelocity, std::int64_t acceleration,
                                               std::int64_t deceleration,
                                               std::int64_t quickStopDeceleration) {
    return {{
        {0x607F, 0, "Max profile velocity", "Max profile velocity", kRegisterTypeUint32, maxProfileVelocity,
         22, kListed, kNoAssistant, "increments / s", kHelpMaxProfileVelocity, kAllFirmware},
        {0x6081, 0, "Profile velocity", "Profile velocity", kRegisterTypeUint32, 170000, 22, kListed,
         kNoAssistant, "increments / s", kHelpProfileVelocity, kAllFirmware},
        {0x6083, 0, "Profile acceleration", "Profile acceleration", kRegisterTypeUint32, acceleration, 22,
         kListed, kNoAssistant, "increments / s2", kHelpProfileAcceleration, kAllFirmware},
        {0x6084, 0, "Profile deceleration", "Profile deceleration", kRegisterTypeUint32, deceleration, 22,
         kListed, kNoAssistant, "increments / s2", kHelpProfileDeceleration, kAllFirmware},
        {0x6085, 0, "Quick stop deceleration", "Quick stop deceleration", kRegisterTypeUint32,
         quickStopDeceleration, 22, kListed, kNoAssistant, "increments / s2", kHelpQuickStopDeceleration,
         kAllFirmware},
    }};
}
// Motion profile type and system polarity.
inline constexpr std::array<FamilyRow, 2> kMotionProfileTypeRows = {{
    {0x6086, 0, "Motion profile type", "Motion profile type", kRegisterTypeInt16, 0, 22, kListed, kAssistant,
     "-",
     "This object shall indicate the configured type of motion profile used to perform a profiled motion.",
     kAllFirmware},
    {0x2400, 0, "System polarity", "System polarity", kRegisterTypeUint8, 0, 34, kListed, kAssistant, "-",
     kHelpSystemPolarity, kAllFirmware},
}};
// Software position limits, acceleration and torque limits, max current.
inline constexpr std::array<FamilyRow, 9> kLimitRows = {{
    {0x607D, 1, "Software position limit", "Min position limit", kRegisterTypeInt32, -2147483647 - 1, 34,
     kListed, kNoAssistant, "increments", "", kAllFirmware},
    {0x607D, 2, "Software position limit", "Max position limit", kRegisterTypeInt32, 2147483647, 34, kListed,
     kNoAssistant, "increments", "", kAllFirmware},
    {0x60C5, 0, "Max acceleration", "Max acceleration", kRegisterTypeUint32, 250000, 34, kListed,
     kNoAssistant, "increments / s2", kHelpMaxAcceleration, kAllFirmware},
    {0x60C6, 0, "Max deceleration", "Max deceleration", kRegisterTypeUint32, 250000, 34, kListed,
     kNoAssistant, "increments / s2", kHelpMaxDeceleration, kAllFirmware},
    {0x60B2, 0, "Torque offset", "Torque offset", kRegisterTypeInt16, 0, 34, kListed, kNoAssistant,
     "‰ rated torque", kHelpTorqueOffset, kAllFirmware},
    {0x60E0, 0, "Positive torque limit value", "Positive torque limit value", kRegisterTypeInt16, 1000, 34,
     kListed, kNoAssistant, "‰ rated torque", kHelpPositiveTorqueLimit, kAllFirmware},
    {0x60E1, 0, "Negative torque limit value", "Negative torque limit value", kRegisterTypeInt16, -1000, 34,
     kListed, kNoAssistant, "‰ rated torque", kHelpNegativeTorqueLimit, kAllFirmware},
    {0x6072, 0, "Max torque", "Max torque", kRegisterTypeUint16, 1000, 34, kListed, kNoAssistant,
     "‰ rated torque", kHelpMaxTorque, kAllFirmware},
    {0x6073, 0, "Max current", "Max current", kRegisterTypeUint16, 1000, 34, kListed, kNoAssistant,
     "‰ rated current", kHelpMaxCurrent, kAllFirmware},
}};
// Following error, position and velocity windows and thresholds.
inline constexpr std::array<FamilyRow, 8> kSupervisionRows = {{
    {0x6065, 0, "Following error window", "Following error window", kRegisterTypeUint32, 1000, 26, kListed,
     kNoAssistant, "increments", kHelpFollowingErrorWindow, kAllFirmware},
    {0x6066, 0, "Following error time out", "Following error time out", kRegisterTypeUint16, 100, 26, kListed,
     kNoAssistant, "milliseconds", kHelpFollowingErrorTimeout, kAllFirmware},
    {0x6067, 0, "Position window", "Position window", kRegisterTypeUint32, 100, 26, kListed, kNoAssistant,
     "increments", kHelpPositionWindow, kAllFirmware},
    {0x6068, 0, "Position window time", "Position window time", kRegisterTypeUint16, 100, 26, kListed,
     kNoAssistant, "milliseconds", kHelpPositionWindowTime, kAllFirmware},
    {0x606D, 0, "Velocity window", "Velocity window", kRegisterTypeUint16, 1000, 25, kListed, kNoAssistant,
     "increments / s", kHelpVelocityWindow, kAllFirmware},
    {0x606E, 0, "Velocity window time", "Velocity window time", kRegisterTypeUint16, 100, 25, kListed,
     kNoAssistant, "milliseconds", kHelpVelocityWindowTime, kAllFirmware},
    {0x606F, 0, "Velocity threshold", "Velocity threshold", kRegisterTypeUint16, 1000, 25, kListed,
     kNoAssistant, "increments / s", kHelpVelocityThreshold, kAllFirmware},
    {0x6070, 0, "Velocity threshold time", "Velocity threshold time", kRegisterTypeUint16, 100, 25, kListed,
     kNoAssistant, "milliseconds", kHelpVelocityThresholdTime, kAllFirmware},
}};
inline constexpr std::array<FamilyRow, 1> kAnalogOutput1Row = {{
    {0x2A04, 1, "Analog output", "Analog output 1 value-10bits-", kRegisterTypeUint32, 0, 30, kListed,
     kNoAssistant, "DAC counts",
     "This object allows to assign the value be converted by means of the Digital to Analog Converter (DAC).",
     kAllFirmware},
}};
inline constexpr std::array<FamilyRow, 1> kStatuswordRow = {{
    {0x6041, 0, "Statusword", "Statusword", kRegisterTypeUint16, 0, 35, kUnlisted, kNoAssistant, "-",
     "The statusword is used to find out the current controller status and to find out the operation mode "
     "status.",
     kAllFirmware},
}};
// Homing method, speeds, acceleration, time-out, torque limit and offset.
inline constexpr std::array<FamilyRow, 7> kHomingRows = {{
    {0x6098, 0, "Homing method", "Homing method", kRegisterTypeInt8, 0, 43, kListed, kNoAssistant, "-", "",
     kAllFirmware},
    {0x6099, 1, "Homing speeds", "Speed for switch search", kRegisterTypeUint32, 0, 43, kListed, kNoAssistant,
     "increments / s", "", kAllFirmware},
    {0x6099, 2, "Homing speeds", "Speed for zero search", kRegisterTypeUint32, 0, 43, kListed, kNoAssistant,
     "increments / s", "", kAllFirmware},
    {0x609A, 0, "Homing acceleration", "Homing acceleration", kRegisterTypeUint32, 0, 43, kListed,
     kNoAssistant, "increments / s2", kHelpHomingAcceleration, kAllFirmware},
    {0x2102, 1, "Homing extra parameters", "Total homing timeout", kRegisterTypeUint16, 0, 43, kListed,
     kNoAssistant, "milliseconds", kHelpHomingTimeout, kAllFirmware},
    {0x2102, 2, "Homing extra parameters", "Torque limit", kRegisterTypeUint16, 0, 43, kListed, kNoAssistant,
     "‰ rated torque", kHelpHomingTorqueLimit, kAllFirmware},
    {0x607C, 0, "Home offset", "Home offset", kRegisterTypeInt32, 0, 43, kListed, kNoAssistant, "increments",
     "", kAllFirmware},
}};
