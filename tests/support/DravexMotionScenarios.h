// Dravex2's motion commands, waits and macro instructions against a simulated drive of family
// k204 that moves in real time (a MotionTicker runs it) and sends its statusword whenever it
// changes: the same scenarios over every transport that connects Dravex2 to the drive (the serial
// line, the CAN back-ends). Each takes a connected node handle and the drive behind it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "WaitUntil.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/sim/MotionConstants.h"
#include "kinetra/sim/SimDrive.h"

namespace kinetra::test::motion {

// Long enough never to end a wait that is meant to succeed, on a loaded machine.
inline constexpr int kLongMs = 15000;
// Drive settings of the scenarios.
inline constexpr std::uint32_t kPhasingTimeMs = 200;  // forced alignment (k204 0x2306:1)
inline constexpr std::uint16_t kShutdown = 0x0006;

inline std::uint16_t DriveWord(const sim::SimDrive& drive, std::uint16_t index) {
    const auto value = drive.Peek(index, 0);
    return value ? static_cast<std::uint16_t>(value->Bits()) : 0xDEAD;
}

inline bool Phased(const sim::SimDrive& drive) {
    return drive.InspectMotion([](const simmodel::ServoAxis& axis) { return axis.Phased(); });
}

// Brings the drive to operation enabled in the mode through the state commands, and waits until
// it has phased (which it does when it is first enabled).
inline void EnableInMode(int node, const sim::SimDrive& drive, int modeCode) {
    const std::uint32_t phasingTime = kPhasingTimeMs;
    ASSERT_EQ(DravexMCSetRegister(node, sim::kForcedAlignmentIndexK204, 1, &phasingTime, 4), DRX_OK);
    ASSERT_EQ(drxMCCEDCSetControlWord(node, kShutdown), DRX_OK);
    ASSERT_EQ(drxMCCEDCSetModeOfOperation(node, modeCode), DRX_OK);
    ASSERT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_SWITCH_ON, kLongMs), DRX_OK);
    ASSERT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_ENABLE_OPERATION, kLongMs), DRX_OK);
    ASSERT_EQ(drive.State(), sim::Cia402State::kOperationEnabled);
    ASSERT_TRUE(WaitUntil([&] { return Phased(drive); }, kLongMs));
}

inline std::int32_t ActualPosition(int node) {
    std::int32_t position = 0;
    EXPECT_EQ(drxMCCFPOGetActualPosition(node, &position, kLongMs), DRX_OK);
    return position;
}

inline std::int32_t ActualVelocity(int node) {
    std::int32_t velocity = 0;
    EXPECT_EQ(drxMCCFVEGetActualVelocity(node, &velocity, kLongMs), DRX_OK);
    return velocity;
}

// The state commands walk the drive's state machine; one the drive does not follow times out.
inline void StateCommandsWalkTheDrive(int node, const sim::SimDrive& drive) {
    ASSERT_EQ(drive.State(), sim::Cia402State::kSwitchOnDisabled);
    // From switch on disabled a drive needs shutdown before it switches on.
    EXPECT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_SWITCH_ON, 200), DRX_WARN_TIMEOUT);
    EXPECT_EQ(drive.State(), sim::Cia402State::kSwitchOnDisabled);
    ASSERT_EQ(drxMCCEDCSetControlWord(node, kShutdown), DRX_OK);
    const struct {
        int command;
        sim::Cia402State state;
        std::uint16_t controlword;
    } steps[] = {
        {DRX_COMMAND_SWITCH_ON, sim::Cia402State::kSwitchedOn, 0x0007},
        {DRX_COMMAND_ENABLE_OPERATION, sim::Cia402State::kOperationEnabled, 0x000F},
        {DRX_COMMAND_ENABLE_OPERATION, sim::Cia402State::kOperationEnabled, 0x000F},  // already there
        {DRX_COMMAND_QUICK_STOP, sim::Cia402State::kQuickStopActive, 0x000B},
        {DRX_COMMAND_ENABLE_OPERATION, sim::Cia402State::kOperationEnabled, 0x000F},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.command);
        ASSERT_EQ(drxMCCEDCStatusCommand(node, s.command, kLongMs), DRX_OK);
        EXPECT_EQ(drive.State(), s.state);
        EXPECT_EQ(DriveWord(drive, sim::kControlwordIndex), s.controlword);
    }
}

// A fault reset ends where a CiA 402 drive goes after it, switch on disabled; a fault whose cause
// persists refuses it and the command times out.
inline void FaultResetReachesSwitchOnDisabled(int node, sim::SimDrive& drive) {
    ASSERT_EQ(drxMCCEDCSetControlWord(node, kShutdown), DRX_OK);
    ASSERT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_ENABLE_OPERATION, kLongMs), DRX_OK);
    drive.InjectFault(0x2310);
    ASSERT_TRUE(WaitUntil([&] { return drive.State() == sim::Cia402State::kFault; }));
    ASSERT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_FAULT_RESET, kLongMs), DRX_OK);
    EXPECT_EQ(drive.State(), sim::Cia402State::kSwitchOnDisabled);
    EXPECT_EQ(DriveWord(drive, sim::kControlwordIndex), 0x008F) << "bit 7 written last, as a rising edge";

    drive.InjectFault(0x2310, true);
    ASSERT_TRUE(WaitUntil([&] { return drive.State() == sim::Cia402State::kFault; }));
    EXPECT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_FAULT_RESET, 200), DRX_WARN_TIMEOUT);
    EXPECT_EQ(drive.State(), sim::Cia402State::kFault);
}

// Returns once everything the drive sent before has arrived: a read of its device type, a register
// a drive never sends by itself, is answered after them.
inline void Settle(int node) {
    std::uint32_t deviceType = 0;
    ASSERT_EQ(DravexMCGetRegister(node, 0x1000, 0, &deviceType, 4, kLongMs), DRX_OK);
}

// Phasing again, then an absolute and a relative profile-position move, each handed over with
// the set-point handshake and awaited to the target.
inline void ProfilePositionMoves(int node, const sim::SimDrive& drive) {
    EnableInMode(node, drive, DRX_MODE_PROFILE_POSITION);
    // Phased and at its target: every statusword the drive sends shows bit 7, until the command
    // phases it again.
    ASSERT_TRUE(WaitUntil(
        [&] { return (DriveWord(drive, sim::kStatuswordIndex) & kDrxStatuswordTargetReached) != 0; },
        kLongMs));
    Settle(node);
    ASSERT_EQ(drxMCCEMDRunMotorPhasing(node, kLongMs), DRX_OK);
    EXPECT_TRUE(Phased(drive));

    std::uint32_t window = 0;
    ASSERT_EQ(drxMCCFPOGetPositionWindow(node, &window, kLongMs), DRX_OK);
    ASSERT_EQ(drxMCMOPPSetTargetPosition(node, 12000), DRX_OK);
    ASSERT_EQ(drxMCCEDCRunMotion(node), DRX_OK);
    EXPECT_TRUE(WaitUntil([&] {
        return (DriveWord(drive, sim::kControlwordIndex) &
                (kDrxControlwordNewSetpoint | kDrxControlwordHalt)) == 0;
    })) << "the handshake ends with bit 4 clear";
    ASSERT_EQ(drxMCMOPPWaitForMotionCompletion(node, kLongMs), DRX_OK);
    EXPECT_LE(std::abs(ActualPosition(node) - 12000), static_cast<std::int64_t>(window));

    ASSERT_EQ(drxMCMOPPSetControlParams(node, DRX_PP_RELATIVE, 1), DRX_OK);
    std::uint8_t relative = 0;
    ASSERT_EQ(drxMCMOPPGetControlParams(node, DRX_PP_RELATIVE, &relative, kLongMs), DRX_OK);
    EXPECT_NE(relative, 0);
    ASSERT_EQ(drxMCMOPPSetTargetPosition(node, -5000), DRX_OK);
    ASSERT_EQ(drxMCCEDCRunMotion(node), DRX_OK);
    ASSERT_EQ(drxMCMOPPWaitForMotionCompletion(node, kLongMs), DRX_OK);
    EXPECT_LE(std::abs(ActualPosition(node) - 7000), static_cast<std::int64_t>(window));
}

// A profile-velocity move reaches its speed; halt brakes it to a standstill and is released.
inline void HaltStopsAProfileVelocityMove(int node, sim::SimDrive& drive) {
    EnableInMode(node, drive, DRX_MODE_PROFILE_VELOCITY);
    std::uint16_t window = 0;
    ASSERT_EQ(drxMCCFVEGetVelocityWindow(node, &window, kLongMs), DRX_OK);
    ASSERT_EQ(drxMCMOPVSetTargetVelocity(node, 30000), DRX_OK);
    // Standing at its old target the drive shows target reached until a loop period has taken the
    // new one: the wait starts once the drive has said so.
    ASSERT_TRUE(WaitUntil(
        [&] { return (DriveWord(drive, sim::kStatuswordIndex) & kDrxStatuswordTargetReached) == 0; },
        kLongMs));
    Settle(node);
    ASSERT_EQ(drxMCMOPVWaitForMotionCompletion(node, kLongMs), DRX_OK);
    EXPECT_LE(std::abs(ActualVelocity(node) - 30000), 2 * window);

    // The halt brakes the drive to a standstill; its release at the end lets the drive speed up to
    // its target again. The statuswords the drive sends meanwhile show it: target reached goes
    // (braking) and comes back (standing) before the halt returns.
    std::mutex lock;
    std::vector<std::uint16_t> sent;
    const int listener = drive.AddListener([&](const sim::DriveEvent& event) {
        if (event.kind == sim::DriveEvent::Kind::kValueChanged && event.index == sim::kStatuswordIndex) {
            std::lock_guard guard(lock);
            sent.push_back(static_cast<std::uint16_t>(event.value.value));
        }
    });
    const int halted = drxMCCEDCHaltMotion(node, kLongMs);
    drive.RemoveListener(listener);
    ASSERT_EQ(halted, DRX_OK);
    const auto braking = std::find_if(
        sent.begin(), sent.end(), [](std::uint16_t sw) { return (sw & kDrxStatuswordTargetReached) == 0; });
    EXPECT_TRUE(std::any_of(braking, sent.end(),
                            [](std::uint16_t sw) { return (sw & kDrxStatuswordTargetReached) != 0; }));
    EXPECT_TRUE(WaitUntil([&] {
        return (DriveWord(drive, sim::kControlwordIndex) & kDrxControlwordHalt) == 0;
    })) << "halt released";
    EXPECT_TRUE(WaitUntil([&] { return std::abs(ActualVelocity(node) - 30000) <= 2 * window; }, kLongMs))
        << "on again at the target velocity";
}

// Homing on the home switch: started with the set-point handshake, which in homing mode ends once
// the home is attained; then the completion wait finds it done and the home offset is applied.
inline void HomingFindsTheHomeSwitch(int node, const sim::SimDrive& drive) {
    constexpr std::int8_t kHomeSwitchPositive = 19;  // home at the home switch's edge, no index pulse
    constexpr std::int32_t kHomeOffset = 1500;
    ASSERT_EQ(drxMCMOHOSetHomingMethod(node, static_cast<std::uint8_t>(kHomeSwitchPositive)), DRX_OK);
    ASSERT_EQ(drxMCMOHOSetSwitchSearchVelocity(node, 40000), DRX_OK);
    ASSERT_EQ(drxMCMOHOSetZeroSearchVelocity(node, 4000), DRX_OK);
    ASSERT_EQ(drxMCMOHOSetAcceleration(node, 400000), DRX_OK);
    ASSERT_EQ(DravexMCSetRegister(node, sim::kHomeOffsetIndex, 0, &kHomeOffset, 4), DRX_OK);
    EnableInMode(node, drive, DRX_MODE_HOMING);
    const int ackTimeout = kLongMs;
    ASSERT_EQ(drxMCSetParam(node, DRX_PARAM_SETPOINT_ACK_TIMEOUT, &ackTimeout), DRX_OK);

    ASSERT_EQ(drxMCCEDCRunMotion(node), DRX_OK);
    ASSERT_EQ(drxMCMOHOWaitForHomingCompletion(node, kLongMs), DRX_OK);
    EXPECT_TRUE(drive.InspectMotion([](const simmodel::ServoAxis& axis) { return axis.Homing(); }) ==
                simmodel::HomingState::kAttained);
    EXPECT_LE(std::abs(ActualPosition(node) + kHomeOffset), 100);
}

// Macro instructions compute in the drive's accumulator on its general-purpose registers.
inline void MacroInstructionsComputeInTheDrive(int node) {
    ASSERT_EQ(DravexMCSAGPSetRegisterValue(node, 5, 1234), DRX_OK);
    ASSERT_EQ(DravexMCSARCWriteRegToAccumulator(node, 5), DRX_OK);
    ASSERT_EQ(DravexMCSARCAddToAccumulator(node, 10), DRX_OK);
    ASSERT_EQ(DravexMCSARCAccumulatorMultiply(node, -2), DRX_OK);
    ASSERT_EQ(DravexMCSARCWriteAccumulatorToReg(node, 6), DRX_OK);
    ASSERT_EQ(DravexMCSASCEndProgram(node), DRX_OK);
    std::int32_t value = 0;
    ASSERT_EQ(DravexMCSAGPGetRegisterValue(node, 6, &value, kLongMs), DRX_OK);
    EXPECT_EQ(value, -2488);
    ASSERT_EQ(DravexMCSAGPGetRegisterValue(node, 5, &value, kLongMs), DRX_OK);
    EXPECT_EQ(value, 1234);
}

}  // namespace kinetra::test::motion
