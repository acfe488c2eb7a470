// Named codes of the simulated drives' motion: the registers of modes, profiles, loops, homing,
// phasing, test mode, data logger and stand-alone macro instructions, the command word of motor
// phasing, and the statusword and controlword bits of the modes.
//
// Threads: constants only; usable from any thread.
#pragma once

#include <cstdint>

#include "kinetra/sim/SimConstants.h"
#include "kinetra/simmodel/ServoAxis.h"

namespace kinetra::sim {

// Modes of operation (0x6060).
inline constexpr std::int8_t kModeTest = simmodel::kModeTest;
inline constexpr std::int8_t kModeProfilePosition = simmodel::kModeProfilePosition;
inline constexpr std::int8_t kModeProfileVelocity = simmodel::kModeProfileVelocity;
inline constexpr std::int8_t kModeProfileTorque = simmodel::kModeProfileTorque;
inline constexpr std::int8_t kModeHoming = simmodel::kModeHoming;

// CiA 402 objects of the modes, besides those in SimConstants.h.
inline constexpr std::uint16_t kPositionActualInternalIndex = 0x6063;
inline constexpr std::uint16_t kFollowingErrorWindowIndex = 0x6065;
inline constexpr std::uint16_t kFollowingErrorTimeoutIndex = 0x6066;
inline constexpr std::uint16_t kPositionWindowIndex = 0x6067;
inline constexpr std::uint16_t kPositionWindowTimeIndex = 0x6068;
inline constexpr std::uint16_t kVelocityWindowIndex = 0x606D;
inline constexpr std::uint16_t kVelocityWindowTimeIndex = 0x606E;
inline constexpr std::uint16_t kVelocityThresholdIndex = 0x606F;
inline constexpr std::uint16_t kVelocityThresholdTimeIndex = 0x6070;
inline constexpr std::uint16_t kTargetTorqueIndex = 0x6071;
inline constexpr std::uint16_t kMaxTorqueIndex = 0x6072;
inline constexpr std::uint16_t kMaxCurrentIndex = 0x6073;
inline constexpr std::uint16_t kTorqueDemandIndex = 0x6074;
inline constexpr std::uint16_t kMotorRatedCurrentIndex = 0x6075;
inline constexpr std::uint16_t kMotorRatedTorqueIndex = 0x6076;
inline constexpr std::uint16_t kTorqueActualIndex = 0x6077;
inline constexpr std::uint16_t kHomeOffsetIndex = 0x607C;
inline constexpr std::uint16_t kMaxProfileVelocityIndex = 0x607F;
inline constexpr std::uint16_t kMaxMotorSpeedIndex = 0x6080;
inline constexpr std::uint16_t kProfileVelocityIndex = 0x6081;
inline constexpr std::uint16_t kProfileAccelerationIndex = 0x6083;
inline constexpr std::uint16_t kProfileDecelerationIndex = 0x6084;
inline constexpr std::uint16_t kQuickStopDecelerationIndex = 0x6085;
inline constexpr std::uint16_t kTorqueSlopeIndex = 0x6087;
inline constexpr std::uint16_t kEncoderResolutionIndex = 0x608F;  // sub 1 increments, sub 2 revolutions
inline constexpr std::uint16_t kHomingMethodIndex = 0x6098;
inline constexpr std::uint16_t kHomingSpeedsIndex = 0x6099;  // sub 1 switch search, sub 2 zero search
inline constexpr std::uint16_t kHomingAccelerationIndex = 0x609A;
inline constexpr std::uint16_t kMaxAccelerationIndex = 0x60C5;
inline constexpr std::uint16_t kMaxDecelerationIndex = 0x60C6;
inline constexpr std::uint16_t kPositiveTorqueLimitIndex = 0x60E0;
inline constexpr std::uint16_t kNegativeTorqueLimitIndex = 0x60E1;
inline constexpr std::uint16_t kMotorTypeIndex = 0x6402;

// Manufacturer objects of the motion.
inline constexpr std::uint16_t kHomingExtraIndex = 0x2102;  // sub 1 total time-out (ms), sub 2 torque limit
inline constexpr std::uint16_t kPhasingCommandIndex = 0x2220;
inline constexpr std::uint16_t kPolePairsIndex = 0x2301;
inline constexpr std::uint16_t kEncoderSwapIndex = 0x2311;
inline constexpr std::uint16_t kPositionGainsIndex = 0x2500;    // subs 1-7
inline constexpr std::uint16_t kVelocityGainsIndex = 0x2501;    // subs 1-6 (family k204)
inline constexpr std::uint16_t kMaxCurrentRangeIndex = 0x2FFD;  // family k204
// Command source: 0 network. Family k204 and current k388 firmware 0x2430:0, old k388 0x2330:0.
inline constexpr std::uint16_t kCommandSourceIndex = 0x2430;
inline constexpr std::uint16_t kCommandSourceOldIndex = 0x2330;
inline constexpr std::uint8_t kCommandSourceNetwork = 0;
// Phasing: family k204 type 0x2305:2, time and current 0x2306:1-2; family k388 0x2100:1-3.
inline constexpr std::uint16_t kCommutationIndexK204 = 0x2305;
inline constexpr std::uint8_t kPhasingTypeSubK204 = 2;
inline constexpr std::uint16_t kForcedAlignmentIndexK204 = 0x2306;
inline constexpr std::uint16_t kPhasingIndexK388 = 0x2100;
// Phase current monitors (signed 16-bit ADC counts): family k204 0x2600:1-3, family k388
// 0x2601:0, 0x2602:0, 0x2603:0.
inline constexpr std::uint16_t kPhaseCurrentsIndexK204 = 0x2600;
inline constexpr std::uint16_t kPhaseCurrentAIndexK388 = 0x2601;
// Test mode: family k204 0x2D00:1 test voltage (signed, 0x7FFF = bus voltage), 0x2D00:2
// electrical frequency (Hz); family k388 0x2F01:0 test voltage at a fixed frequency.
inline constexpr std::uint16_t kTestExcitationIndexK204 = 0x2D00;
inline constexpr std::uint8_t kTestVoltageSubK204 = 1;
inline constexpr std::uint8_t kTestFrequencySubK204 = 2;
inline constexpr std::uint16_t kTestVoltageIndexK388 = 0x2F01;
inline constexpr std::uint16_t kTestFrequencyDefault = 10;  // Hz
inline constexpr double kTestVoltageFull = 32767.0;

// Data logger: 0x2C50:1 sample period in loop periods, 0x2C50:2 1 start / 0 stop; 0x2C51:2
// sample count, 0x2C51:3 sample index, 0x2C51:4-6 actual, demand and torque of that sample.
inline constexpr std::uint16_t kLoggerControlIndex = 0x2C50;
inline constexpr std::uint8_t kLoggerPeriodSub = 1;
inline constexpr std::uint8_t kLoggerRunSub = 2;
inline constexpr std::uint16_t kLoggerDataIndex = 0x2C51;
inline constexpr std::uint8_t kLoggerCountSub = 2;
inline constexpr std::uint8_t kLoggerIndexSub = 3;
inline constexpr std::uint8_t kLoggerActualSub = 4;
inline constexpr std::uint8_t kLoggerDemandSub = 5;
inline constexpr std::uint8_t kLoggerTorqueSub = 6;

// Stand-alone macro instructions: 0x2C00:1-100 general-purpose registers, 0x2C01 register and
// accumulator instructions, 0x2C02 sequence and condition instructions, 0x2C04 macro control.
inline constexpr std::uint16_t kGeneralPurposeIndex = 0x2C00;
inline constexpr std::uint8_t kGeneralPurposeCount = 100;
inline constexpr std::uint16_t kAccumulatorInstructionIndex = 0x2C01;
inline constexpr std::uint8_t kAccumulatorInstructionCount = 11;
inline constexpr std::uint16_t kSequenceInstructionIndex = 0x2C02;
inline constexpr std::uint8_t kSequenceInstructionCount = 18;
inline constexpr std::uint8_t kEndProgramSub = 3;
inline constexpr std::uint16_t kMacroControlIndex = 0x2C04;
inline constexpr std::uint8_t kMacroControlCount = 6;
// Error code of a stand-alone division by zero.
inline constexpr std::uint16_t kErrorStandAloneDivideByZero = 0xFF10;

// The four-character command word that 0x2220:0 checks before it starts motor phasing.
inline constexpr std::uint32_t kPhasingCommandWord = CommandWord('p', 'h', 'a', 's');

// Controlword bits of the modes.
inline constexpr std::uint16_t kControlNewSetPoint = 0x0010;        // 4: new set-point, homing start
inline constexpr std::uint16_t kControlChangeImmediately = 0x0020;  // 5
inline constexpr std::uint16_t kControlRelative = 0x0040;           // 6
inline constexpr std::uint16_t kControlHalt = 0x0100;               // 8

// Statusword bits besides the state: 7 motor phased, 8 homing procedure ended, 10 target
// reached, 12 set-point acknowledge (profile position) / speed 0 (profile velocity) / homing
// attained, 13 following error (profile position) / homing error, 14 operation enabled and the
// motor ready (phased).
inline constexpr std::uint16_t kStatuswordPhased = simmodel::kBitPhased;
inline constexpr std::uint16_t kStatuswordHomingDone = simmodel::kBitHomingDone;
inline constexpr std::uint16_t kStatuswordTargetReached = simmodel::kBitTargetReached;
inline constexpr std::uint16_t kStatuswordSetPointAcknowledge = simmodel::kBitModeSpecific12;
inline constexpr std::uint16_t kStatuswordHomingAttained = simmodel::kBitModeSpecific12;
inline constexpr std::uint16_t kStatuswordSpeedZero = simmodel::kBitModeSpecific12;
inline constexpr std::uint16_t kStatuswordFollowingError = simmodel::kBitModeSpecific13;
inline constexpr std::uint16_t kStatuswordHomingError = simmodel::kBitModeSpecific13;
inline constexpr std::uint16_t kStatuswordMotorReady = simmodel::kBitReady;

}  // namespace kinetra::sim
