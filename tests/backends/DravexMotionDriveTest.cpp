// End to end: Dravex2's motion commands, waits and macro instructions over the CAN back-ends with
// 29-bit register frames (library type 2) against a simulated drive on the virtual CAN bus that
// moves in real time and sends its statusword whenever it changes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "DravexMotionScenarios.h"
#include "DravexTestSupport.h"
#include "StatuswordDrive.h"
#include "kinetra/sim/MotionTicker.h"
#include "kinetra/simcan/HubDrive.h"

namespace kinetra::backend::testing {
namespace {

namespace motion = kinetra::test::motion;

// Answer time-out of a read the drive answers: generous, so that a loaded machine still meets it.
constexpr int kReadMs = 5000;
constexpr std::uint8_t kNodeId = 4;

int IgnoreChannelCall(int, int) {
    return 0;
}

std::vector<DravexCase> Type2Cases() {
    std::vector<DravexCase> cases;
    for (const DravexCase& c : kRegisterFrameCases) {
        if (c.libraryType == DRX_LIBRARY_CAN_29BIT) {
            cases.push_back(c);
        }
    }
    return cases;
}

class DravexMotionOnCan : public BackendHubFixture, public ::testing::WithParamInterface<DravexCase> {
  protected:
    void SetUp() override {
        BackendHubFixture::SetUp();
        drive = std::make_shared<sim::SimDrive>(
            kinetra::test::StatuswordOnChangeDrive(DriveFamily::kK204, kNodeId));
        simcan::HubDriveOptions options;
        options.bus = "can0";
        options.hubAddress = Address();
        options.connectTimeoutMs = kReadMs;  // a busy machine may take longer than the drive's second
        hubDrive = std::make_unique<simcan::HubDrive>(drive, options);
        ASSERT_EQ(hubDrive->Start(), 0);
        ticker.Add(drive);
        dravex.Open(GetParam(), BACKEND_BITRATE_1M, IgnoreChannelCall);
        ASSERT_EQ(drxMCConnect(dravex.channel, kNodeId, kReadMs, &node), DRX_OK);
    }

    void TearDown() override {
        dravex.Close();
        ticker.Remove(*drive);
        hubDrive.reset();
        BackendHubFixture::TearDown();
    }

    std::shared_ptr<sim::SimDrive> drive;
    std::unique_ptr<simcan::HubDrive> hubDrive;
    sim::MotionTicker ticker;
    DravexCanChannel dravex;
    int node = 0;
};

TEST_P(DravexMotionOnCan, StateCommandsWalkTheDriveThroughItsStates) {
    motion::StateCommandsWalkTheDrive(node, *drive);
}

TEST_P(DravexMotionOnCan, FaultResetSucceedsWhenTheDriveGoesToSwitchOnDisabled) {
    motion::FaultResetReachesSwitchOnDisabled(node, *drive);
}

TEST_P(DravexMotionOnCan, ProfilePositionMovesEndAtTheirTargets) {
    motion::ProfilePositionMoves(node, *drive);
}

TEST_P(DravexMotionOnCan, HaltStopsAProfileVelocityMove) {
    motion::HaltStopsAProfileVelocityMove(node, *drive);
}

TEST_P(DravexMotionOnCan, HomingFindsTheHomeSwitchAndAppliesTheOffset) {
    motion::HomingFindsTheHomeSwitch(node, *drive);
}

TEST_P(DravexMotionOnCan, MacroInstructionsComputeInTheDrive) {
    motion::MacroInstructionsComputeInTheDrive(node);
}

INSTANTIATE_TEST_SUITE_P(Backends, DravexMotionOnCan, ::testing::ValuesIn(Type2Cases()), DravexCaseName);

}  // namespace
}  // namespace kinetra::backend::testing
