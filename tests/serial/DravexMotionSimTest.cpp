// Dravex2's motion commands and waits with the serial back-end against simulated drives on a
// pseudo-terminal: the state commands through the drive's CiA 402 state machine, and the waits on
// the statuswords the drive sends by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "SimPort.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/sim/Sim.h"

namespace kinetra::serialpath::test {
namespace {

using sim::DriveConfig;
using sim::SerialLine;
using sim::SimDrive;

constexpr int kReadMs = 1000;
// Long enough never to end a wait that is meant to succeed.
constexpr int kLongMs = 5000;

// A k204 drive that sends its statusword whenever it changes.
DriveConfig ReportingDrive(std::uint8_t nodeId) {
    DriveConfig config;
    config.family = DriveFamily::kK204;
    config.nodeId = nodeId;
    config.storedValues.emplace_back(
        sim::RegisterAddress(sim::kSerialSettingsIndex, sim::kSerialStatuswordModeSub),
        sim::kStatuswordOnChange);
    return config;
}

class DravexMotionSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drive = line.AddDrive(ReportingDrive(1));
        ports = std::make_unique<PortListOverride>(line.SlavePath());
        ASSERT_EQ(dravex.Open(), DRX_OK);
        ASSERT_EQ(drxMCConnect(dravex.channel, 1, kReadMs, &node), DRX_OK);
    }

    std::uint16_t DriveControlword() const {
        const auto value = drive->Peek(sim::kControlwordIndex, 0);
        return value ? static_cast<std::uint16_t>(value->value) : 0xDEAD;
    }

    // Runs fn on a thread of its own once the line has seen `requests` more request lines, then
    // joins it; fn plays the drive's part (the drive changes after the library asked).
    template <typename Call, typename Drive>
    int CallWhileTheDriveActs(Call call, std::uint64_t requests, Drive act) {
        const std::uint64_t seen = line.LinesReceived();
        std::atomic<int> result{1};
        std::thread caller([&] { result = call(); });
        const bool asked = WaitUntil([&] { return line.LinesReceived() >= seen + requests; }, kLongMs);
        if (asked) {
            act();
        }
        caller.join();
        EXPECT_TRUE(asked);
        return result;
    }

    SerialLine line;
    std::shared_ptr<SimDrive> drive;
    std::unique_ptr<PortListOverride> ports;
    DravexSerialChannel dravex;
    int node = 0;
};

TEST_F(DravexMotionSimTest, StateCommandsWalkTheDriveThroughItsStates) {
    ASSERT_EQ(drive->State(), sim::Cia402State::kSwitchOnDisabled);
    ASSERT_EQ(drxMCCEDCSetControlWord(node, sim::kControlShutdown), DRX_OK);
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
        EXPECT_EQ(drive->State(), s.state);
        EXPECT_EQ(DriveControlword(), s.controlword);
    }
}

TEST_F(DravexMotionSimTest, FaultResetSucceedsWhenTheDriveGoesToSwitchOnDisabled) {
    ASSERT_EQ(drxMCCEDCSetControlWord(node, sim::kControlEnableOperationCommand), DRX_OK);
    drive->InjectFault(0x2310);
    ASSERT_TRUE(WaitUntil([&] { return drive->State() == sim::Cia402State::kFault; }));
    ASSERT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_FAULT_RESET, kLongMs), DRX_OK);
    EXPECT_EQ(drive->State(), sim::Cia402State::kSwitchOnDisabled);
    EXPECT_EQ(DriveControlword(), 0x008F) << "bit 7 written last, as a rising edge";

    // A fault whose cause persists refuses the reset: the command times out in the fault state.
    drive->InjectFault(0x2310, true);
    ASSERT_TRUE(WaitUntil([&] { return drive->State() == sim::Cia402State::kFault; }));
    EXPECT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_FAULT_RESET, 200), DRX_WARN_TIMEOUT);
    EXPECT_EQ(drive->State(), sim::Cia402State::kFault);
}

TEST_F(DravexMotionSimTest, AStateCommandTheDriveDoesNotFollowTimesOut) {
    // From switch on disabled a drive needs shutdown before it switches on.
    EXPECT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_SWITCH_ON, 200), DRX_WARN_TIMEOUT);
    EXPECT_EQ(drive->State(), sim::Cia402State::kSwitchOnDisabled);
    EXPECT_EQ(DriveControlword(), 0x0007);
}

TEST_F(DravexMotionSimTest, CompletionWaitsEndWithTheStatuswordTheDriveSends) {
    const struct {
        const char* name;
        int (*wait)(int, int);
        std::uint16_t bit;
    } waits[] = {
        {"homing", drxMCMOHOWaitForHomingCompletion, kDrxStatuswordHomingDone},
        {"profile position", drxMCMOPPWaitForMotionCompletion, kDrxStatuswordTargetReached},
        {"profile velocity", drxMCMOPVWaitForMotionCompletion, kDrxStatuswordTargetReached},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled));
        // The bit lasts for one statusword only: the wait still sees it.
        const int result = CallWhileTheDriveActs(
            [&] { return w.wait(node, kLongMs); }, 1,
            [&] {
                drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled | w.bit);
                drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled);
            });
        EXPECT_EQ(result, DRX_OK);
        // With the bit already set, the wait ends on its statusword read.
        ASSERT_TRUE(drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled | w.bit));
        EXPECT_EQ(w.wait(node, 0), DRX_OK);
    }
    ASSERT_TRUE(drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled));
    EXPECT_EQ(drxMCMOPPWaitForMotionCompletion(node, 100), DRX_WARN_TIMEOUT);
}

}  // namespace
}  // namespace kinetra::serialpath::test
