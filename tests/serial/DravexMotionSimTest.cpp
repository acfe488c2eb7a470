// Dravex2's motion commands, waits and macro instructions with the serial back-end against a
// simulated drive on a pseudo-terminal that moves in real time: the state commands through the
// drive's CiA 402 state machine, profile moves, halt, homing, phasing and macro instructions, and
// the waits on statuswords the drive sends by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "DravexMotionScenarios.h"
#include "SimPort.h"
#include "StatuswordDrive.h"
#include "kinetra/sim/MotionTicker.h"
#include "kinetra/sim/Sim.h"

namespace kinetra::serialpath::test {
namespace {

namespace motion = kinetra::test::motion;
using sim::SerialLine;
using sim::SimDrive;

// Answer time-out of a read the drive answers: generous, so that a loaded machine still meets it.
constexpr int kReadMs = 5000;

class DravexMotionSimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drive = line.AddDrive(kinetra::test::StatuswordOnChangeDrive(DriveFamily::kK204, 1));
        ports = std::make_unique<PortListOverride>(line.SlavePath());
        ASSERT_EQ(dravex.Open(), DRX_OK);
        ASSERT_EQ(drxMCConnect(dravex.channel, 1, kReadMs, &node), DRX_OK);
    }

    void TearDown() override {
        if (ticker) {
            ticker->Remove(*drive);
        }
    }

    // The drive moves in real time from now on.
    void RunInRealTime() {
        ticker = std::make_unique<sim::MotionTicker>();
        ticker->Add(drive);
    }

    // Runs call on a thread of its own, lets the drive act once the line has seen one more
    // request line (the wait's statusword read), and gives call's result.
    template <typename Call, typename Act>
    int CallWhileTheDriveActs(Call call, Act act) {
        motion::Settle(node);  // every earlier request has been answered
        const std::uint64_t seen = line.LinesReceived();
        std::atomic<int> result{1};
        std::thread caller([&] { result = call(); });
        const bool asked = WaitUntil([&] { return line.LinesReceived() > seen; }, motion::kLongMs);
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
    std::unique_ptr<sim::MotionTicker> ticker;
    int node = 0;
};

TEST_F(DravexMotionSimTest, StateCommandsWalkTheDriveThroughItsStates) {
    motion::StateCommandsWalkTheDrive(node, *drive);
}

TEST_F(DravexMotionSimTest, FaultResetSucceedsWhenTheDriveGoesToSwitchOnDisabled) {
    motion::FaultResetReachesSwitchOnDisabled(node, *drive);
}

TEST_F(DravexMotionSimTest, ProfilePositionMovesEndAtTheirTargets) {
    RunInRealTime();
    motion::ProfilePositionMoves(node, *drive);
}

TEST_F(DravexMotionSimTest, HaltStopsAProfileVelocityMove) {
    RunInRealTime();
    motion::HaltStopsAProfileVelocityMove(node, *drive);
}

TEST_F(DravexMotionSimTest, HomingFindsTheHomeSwitchAndAppliesTheOffset) {
    RunInRealTime();
    motion::HomingFindsTheHomeSwitch(node, *drive);
}

TEST_F(DravexMotionSimTest, MacroInstructionsComputeInTheDrive) {
    motion::MacroInstructionsComputeInTheDrive(node);
}

// The drive stands still (no clock runs): the test sets its statusword, which it sends at once.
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
            [&] { return w.wait(node, motion::kLongMs); },
            [&] {
                drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled | w.bit);
                drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled);
            });
        EXPECT_EQ(result, DRX_OK);
        // With the bit already set, the wait ends on its statusword read. The statuswords the drive
        // sent by itself arrive first: one still on the line would be taken for the read's answer.
        ASSERT_TRUE(drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled | w.bit));
        motion::Settle(node);
        EXPECT_EQ(w.wait(node, 0), DRX_OK);
    }
    ASSERT_TRUE(drive->SetValue(sim::kStatuswordIndex, 0, sim::kStatuswordOperationEnabled));
    motion::Settle(node);
    EXPECT_EQ(drxMCMOPPWaitForMotionCompletion(node, 100), DRX_WARN_TIMEOUT);
}

}  // namespace
}  // namespace kinetra::serialpath::test
