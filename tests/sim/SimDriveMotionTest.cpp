// The simulated drive in motion, seen through its registers as a master sees it: bit 14 after the
// phasing time, the phasing command, the set-point handshake, halt and quick stop, profile
// velocity and torque, homing, the test mode's phase currents, the data logger as the loop tests
// read it, the loop periods of the families, the injectable faults and the macro instructions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "kinetra/sim/MotionConstants.h"
#include "kinetra/sim/SimDrive.h"

namespace kinetra::sim {
namespace {

using namespace std::chrono_literals;

// Masking with 0x406F and comparing to 0x0027 also requires bit 14 to be clear, so it matches
// operation enabled before phasing ends. 0x4027 is the same pattern with bit 14 (0x4000) set, the
// state in which the loops run.
constexpr std::uint16_t kEnabledMask = 0x406F;  // the drive tests' operation-enabled test
constexpr std::uint16_t kEnabledPattern = 0x0027;
constexpr std::uint16_t kEnabledAndReady = 0x4027;

// Builds a config for node 1 of the given family. The firmware string defaults to empty and is
// moved into the config. The loop-period cases show that a non-empty string changes the K388's
// position-loop period.
DriveConfig Config(DriveFamily family, std::string firmware = {}) {
    DriveConfig config;
    config.family = family;
    config.nodeId = 1;
    config.firmwareVersion = std::move(firmware);
    return config;
}

// Reads through Read, the same path a master uses, so injected access faults apply here. A missing
// value records a non-fatal failure naming the register in hex and returns -1, so the test goes on
// and a later comparison sees -1.
std::int64_t Value(const SimDrive& drive, std::uint16_t index, std::uint8_t subindex = 0) {
    const auto value = drive.Read(index, subindex);
    EXPECT_TRUE(value.has_value()) << std::hex << index << ":" << int(subindex);
    return value ? value->value : -1;
}

// The write must return kOk. Because this ASSERT sits in a void helper, a failure ends only this
// helper, and the calling test carries on with its next step.
void Set(SimDrive& drive, std::uint16_t index, std::uint8_t subindex, std::int64_t value) {
    ASSERT_EQ(drive.Write(index, subindex, value), WriteResult::kOk)
        << std::hex << index << ":" << int(subindex);
}

// Every controlword goes to subindex 0 of the controlword register. The drive reacts on the write
// itself, as the acknowledge checks made right after a Control call show, with no Advance in
// between.
void Control(SimDrive& drive, std::uint16_t controlword) {
    Set(drive, kControlwordIndex, 0, controlword);
}

// Shutdown, then switch on and enable operation (the program's drive command 2).
void Enable(SimDrive& drive) {
    // The two writes take the drive from its power-on state to operation enabled without any
    // simulated time passing. Bit 14 still waits for the phasing time after that.
    Control(drive, kControlShutdown);
    Control(drive, kControlEnableOperationCommand);
}

// Mode, enable and the phasing time, so that the loops run.
void Ready(SimDrive& drive, std::int8_t mode) {
    // The mode is written before the enable, so the loops start in that mode. 1010 ms is enough
    // for the factory phasing time, which the assert below confirms. Like Set, the assert ends
    // only this helper on failure.
    Set(drive, kModesOfOperationIndex, 0, mode);
    Enable(drive);
    drive.Advance(1010ms);
    ASSERT_EQ(drive.Statusword() & kEnabledMask, kEnabledAndReady);
}

// Advances in steps until the statusword has all of `bits`; false after `limit`.
bool AdvanceUntil(SimDrive& drive, std::uint16_t bits, std::chrono::milliseconds limit) {
    // The statusword is checked before each 10 ms step, so bits already set return true with no
    // time spent, and the check after the loop covers the last step. All of `bits` must be set,
    // not just one. A 500 ms limit allows at most 50 steps. A limit that is not a multiple of 10
    // rounds up, e.g. 15 ms runs two steps, 20 ms.
    for (auto spent = 0ms; spent < limit; spent += 10ms) {
        if ((drive.Statusword() & bits) == bits) {
            return true;
        }
        drive.Advance(10ms);
    }
    return (drive.Statusword() & bits) == bits;
}

// --- phasing and bit 14 -----------------------------------------------------------------------

struct PhasingCase {
    // The family under test, the register holding its phasing time (index and subindex differ by
    // family) and the time in milliseconds written there.
    DriveFamily family;
    std::uint16_t timeIndex;
    std::uint8_t timeSub;
    std::int64_t time;  // ms
};

class SimDrivePhasingTimeTest : public ::testing::TestWithParam<PhasingCase> {};

// Writes the phasing time before the enable, then brackets it: at time minus 2 ms bit 14 must
// still be clear, at time plus 2 ms it must be set. For 250 ms the checks fall at 248 ms and 252
// ms.
TEST_P(SimDrivePhasingTimeTest, BitFourteenFollowsThePhasingTime) {
    const PhasingCase& c = GetParam();
    SimDrive drive(Config(c.family));
    Set(drive, c.timeIndex, c.timeSub, c.time);
    Enable(drive);
    EXPECT_EQ(drive.Statusword() & kEnabledMask, kEnabledPattern) << "operation enabled, not ready yet";
    drive.Advance(std::chrono::milliseconds(c.time - 2));
    EXPECT_EQ(drive.Statusword() & kEnabledMask, kEnabledPattern);
    EXPECT_FALSE(drive.Statusword() & kStatuswordPhased);
    drive.Advance(4ms);
    EXPECT_EQ(drive.Statusword() & kEnabledMask, kEnabledAndReady);
    EXPECT_TRUE(drive.Statusword() & kStatuswordPhased);
    // The statusword register read like any other must equal Statusword(), so the two views stay
    // in step.
    EXPECT_EQ(Value(drive, kStatuswordIndex), drive.Statusword());
    // Switched on again: bit 14 goes, bit 7 stays; the next enable is ready at once.
    Control(drive, kControlSwitchOnCommand);
    // Compared whole, so no other bit from operation enabled may linger after the switch-on
    // command.
    EXPECT_EQ(drive.Statusword(), kStatuswordSwitchedOn | kStatuswordPhased);
    Control(drive, kControlEnableOperationCommand);
    // Phasing is kept, so re-enabling reaches kEnabledAndReady without any Advance.
    EXPECT_EQ(drive.Statusword() & kEnabledMask, kEnabledAndReady);
}

// Each family keeps its phasing time in its own register. Each is tried at 1000 ms and at a short
// time, so the timing follows the written value rather than a fixed delay.
INSTANTIATE_TEST_SUITE_P(Families, SimDrivePhasingTimeTest,
                         ::testing::Values(PhasingCase{DriveFamily::kK204, 0x2306, 1, 1000},
                                           PhasingCase{DriveFamily::kK204, 0x2306, 1, 250},
                                           PhasingCase{DriveFamily::kK388, 0x2100, 2, 1000},
                                           PhasingCase{DriveFamily::kK388, 0x2100, 2, 40}));

TEST(SimDriveMotionTest, EveryStatuswordIsReportedWhenItHappens) {
    SimDrive drive(Config(DriveFamily::kK204));
    std::vector<std::int64_t> words;
    // Collects each statusword value-change event in order. The listener captures words by
    // reference, and the returned id is what RemoveListener takes.
    const int id = drive.AddListener([&words](const DriveEvent& event) {
        if (event.kind == DriveEvent::Kind::kValueChanged && event.index == kStatuswordIndex) {
            words.push_back(event.value.value);
        }
    });
    Enable(drive);
    drive.Advance(999ms);
    // The enable pair yields three statusword changes at once, and 999 ms adds none because
    // phasing has not finished.
    EXPECT_EQ(words, (std::vector<std::int64_t>{0x0231, 0x0233, 0x0237}));
    drive.Advance(2s);
    drive.RemoveListener(id);
    // The fourth word differs from 0x0237 by 0x4080, so bits 14 and 7 arrive in one change rather
    // than two events.
    EXPECT_EQ(words, (std::vector<std::int64_t>{0x0231, 0x0233, 0x0237, 0x42B7}))
        << "phased and ready together";
    // Enable spends no simulated time, so the clock is the 999 ms and 2 s steps summed: 2999 ms.
    EXPECT_EQ(drive.SimulatedTime(), 2999ms);
}

TEST(SimDriveMotionTest, PhasingCommandPhasesAgainAndKnownAlignmentAtOnce) {
    SimDrive drive(Config(DriveFamily::kK388));
    Ready(drive, kModeProfilePosition);
    // A command word other than kPhasingCommandWord is refused and leaves phasing as it was.
    EXPECT_EQ(drive.Write(kPhasingCommandIndex, 0, CommandWord('p', 'h', 'a', 'z')), WriteResult::kRefused);
    EXPECT_TRUE(drive.Statusword() & kStatuswordPhased);
    EXPECT_FALSE(drive.Read(kPhasingCommandIndex, 0).has_value()) << "write-only";
    Set(drive, kPhasingCommandIndex, 0, kPhasingCommandWord);
    // The right word drops both bits at once, and both return within 1005 ms.
    EXPECT_FALSE(drive.Statusword() & (kStatuswordPhased | kStatuswordMotorReady)) << "phasing runs again";
    drive.Advance(1005ms);
    EXPECT_TRUE(drive.Statusword() & kStatuswordPhased);
    EXPECT_TRUE(drive.Statusword() & kStatuswordMotorReady);

    // With sub 1 of the K388 phasing register set to 2, the next command phases within a single
    // millisecond instead of the full time.
    Set(drive, kPhasingIndexK388, 1, 2);  // known alignment
    Set(drive, kPhasingCommandIndex, 0, kPhasingCommandWord);
    drive.Advance(1ms);
    EXPECT_TRUE(drive.Statusword() & kStatuswordPhased);

    // Commanded while switched on: phasing waits for the next enable.
    SimDrive off(Config(DriveFamily::kK204));
    // This second drive never gets a controlword, so the command alone, with 2 s passing, sets no
    // phasing bit.
    Set(off, kPhasingCommandIndex, 0, kPhasingCommandWord);
    off.Advance(2s);
    EXPECT_FALSE(off.Statusword() & kStatuswordPhased);
}

// --- profile position ---------------------------------------------------------------------------

TEST(SimDriveMotionTest, SetPointHandshakeMovesToTheTarget) {
    SimDrive drive(Config(DriveFamily::kK204));
    Ready(drive, kModeProfilePosition);
    // A drive standing at its position reports target reached, so this wait succeeds without a
    // move.
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordTargetReached, 500ms)) << "standing counts as reached";
    Set(drive, kTargetPositionIndex, 0, 15000);
    // The library's run-motion sequence: bit 4 rises, the drive acknowledges, bit 4 falls.
    Control(drive, kControlEnableOperationCommand | kControlNewSetPoint);
    // The acknowledge and the loss of target reached both come on the write of the rising edge
    // itself, before any Advance.
    EXPECT_TRUE(drive.Statusword() & kStatuswordSetPointAcknowledge);
    EXPECT_FALSE(drive.Statusword() & kStatuswordTargetReached);
    Control(drive, kControlEnableOperationCommand);
    // Dropping bit 4 clears the acknowledge, also with no time passing; only then is the move
    // awaited.
    EXPECT_FALSE(drive.Statusword() & kStatuswordSetPointAcknowledge);
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordTargetReached, 3s));
    // The actual position may land within 100 counts, while the demand equals the target exactly
    // and the velocity demand is zero once reached.
    EXPECT_NEAR(Value(drive, kPositionActualInternalIndex), 15000, 100);
    EXPECT_EQ(Value(drive, kPositionActualIndex), Value(drive, kPositionActualInternalIndex));
    EXPECT_EQ(Value(drive, kPositionDemandIndex), 15000);
    EXPECT_EQ(Value(drive, kVelocityDemandIndex), 0);

    // The drive tests' relative trigger: bits 4 and 6 clear, then 4, 5 and 6 set.
    Set(drive, kTargetPositionIndex, 0, -5000);
    // Writing the plain enable command clears bits 4, 5 and 6, so the next write is a fresh rising
    // edge of bit 4.
    Control(drive, kControlEnableOperationCommand);
    Control(drive, kControlEnableOperationCommand | kControlNewSetPoint | kControlChangeImmediately |
                       kControlRelative);
    // After 100 ms the profile must be moving, in either direction.
    drive.Advance(100ms);
    EXPECT_GT(std::abs(Value(drive, kVelocityDemandIndex)), 0);
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordTargetReached, 3s));
    // A relative target adds to the preceding target, not the actual position: 15000 + (-5000) =
    // 10000.
    EXPECT_EQ(Value(drive, kPositionDemandIndex), 10000) << "relative to the preceding target";
}

TEST(SimDriveMotionTest, SetPointIsNotAcknowledgedOutsideOperationEnabled) {
    SimDrive drive(Config(DriveFamily::kK204));
    Set(drive, kModesOfOperationIndex, 0, kModeProfilePosition);
    Control(drive, kControlShutdown);
    Control(drive, kControlSwitchOnCommand);
    Set(drive, kTargetPositionIndex, 0, 1000);
    // The drive is only switched on, never enabled, so this set-point edge must change nothing.
    Control(drive, kControlSwitchOnCommand | kControlNewSetPoint);
    EXPECT_EQ(drive.Statusword(), kStatuswordSwitchedOn) << "no acknowledge, nothing moves";
    drive.Advance(1s);
    EXPECT_EQ(Value(drive, kPositionActualInternalIndex), 0);
}

TEST(SimDriveMotionTest, HaltReportsTargetReachedOnceStanding) {
    SimDrive drive(Config(DriveFamily::kK388));
    Ready(drive, kModeProfilePosition);
    // An acceleration and deceleration of 100000 with a velocity of 40000 keep the move to 90000
    // running long enough for the halt at 500 ms to catch it mid-way.
    Set(drive, kProfileAccelerationIndex, 0, 100000);
    Set(drive, kProfileDecelerationIndex, 0, 100000);
    Set(drive, kProfileVelocityIndex, 0, 40000);
    Set(drive, kTargetPositionIndex, 0, 90000);
    Control(drive, kControlEnableOperationCommand | kControlNewSetPoint | kControlChangeImmediately);
    // Bit 4 falls again while bit 5 stays, completing the handshake before the move runs.
    Control(drive, kControlEnableOperationCommand | kControlChangeImmediately);
    drive.Advance(500ms);
    // Adding kControlHalt keeps the set point but brakes; target reached stays clear until the
    // axis stands.
    Control(drive, kControlEnableOperationCommand | kControlChangeImmediately | kControlHalt);
    EXPECT_FALSE(drive.Statusword() & kStatuswordTargetReached);
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordTargetReached, 1s));
    const auto stopped = Value(drive, kPositionDemandIndex);
    // The stop point must lie below 40000, far short of 90000, and the demand must hold there for
    // a further 300 ms.
    EXPECT_LT(stopped, 40000);
    drive.Advance(300ms);
    EXPECT_EQ(Value(drive, kPositionDemandIndex), stopped);
    // Clearing the halt bit resumes the same set point with no new bit 4 edge, and the move then
    // ends exactly at 90000.
    Control(drive, kControlEnableOperationCommand | kControlChangeImmediately);
    drive.Advance(100ms);
    EXPECT_FALSE(drive.Statusword() & kStatuswordTargetReached) << "released: on its way again";
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordTargetReached, 5s));
    EXPECT_EQ(Value(drive, kPositionDemandIndex), 90000);
}

TEST(SimDriveMotionTest, BlockedRotorGivesTheFollowingErrorBit) {
    SimDrive drive(Config(DriveFamily::kK204));
    Ready(drive, kModeProfilePosition);
    // With the rotor blocked, the actual position stays 0 while torque rises above 900 and the
    // following-error bit comes within 1 s. Clearing the fault lets the same move finish and the
    // bit clear.
    drive.SetMotionFault(MotionFault::kBlockedRotor, true);
    Set(drive, kTargetPositionIndex, 0, 20000);
    Control(drive, kControlEnableOperationCommand | kControlNewSetPoint | kControlChangeImmediately);
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordFollowingError, 1s));
    EXPECT_EQ(Value(drive, kPositionActualInternalIndex), 0);
    EXPECT_GT(Value(drive, kTorqueActualIndex), 900);
    drive.ClearMotionFaults();
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordTargetReached, 3s));
    EXPECT_FALSE(drive.Statusword() & kStatuswordFollowingError);
}

TEST(SimDriveMotionTest, CommandSourceOtherThanTheNetworkIgnoresItsTargets) {
    SimDrive drive(Config(DriveFamily::kK204));
    Set(drive, kCommandSourceIndex, 0, 1);  // analog input
    Ready(drive, kModeProfilePosition);
    Set(drive, kTargetPositionIndex, 0, 5000);
    Control(drive, kControlEnableOperationCommand | kControlNewSetPoint | kControlChangeImmediately);
    // While the source is not the network, the set-point edge gets no acknowledge.
    EXPECT_FALSE(drive.Statusword() & kStatuswordSetPointAcknowledge);
    // Switching to profile velocity while enabled and giving a velocity target still leaves the
    // velocity demand at 0 after 500 ms.
    Set(drive, kModesOfOperationIndex, 0, kModeProfileVelocity);
    Set(drive, kTargetVelocityIndex, 0, 20000);
    drive.Advance(500ms);
    EXPECT_EQ(Value(drive, kVelocityDemandIndex), 0);
}

// --- profile velocity and torque ------------------------------------------------------------------

class SimDriveVelocityTest : public ::testing::TestWithParam<DriveFamily> {};

TEST_P(SimDriveVelocityTest, ReachesTheTargetVelocityAndReportsSpeedZeroAtRest) {
    SimDrive drive(Config(GetParam()));
    // The ramps are written before Ready, so they are in place when the loops start.
    Set(drive, kProfileAccelerationIndex, 0, 100000);
    Set(drive, kProfileDecelerationIndex, 0, 100000);
    Ready(drive, kModeProfileVelocity);
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordSpeedZero | kStatuswordTargetReached, 500ms));
    Set(drive, kTargetVelocityIndex, 0, 20000);
    // At an acceleration of 100000 per second, reaching 20000 takes 200 ms, so at 150 ms the ramp
    // is still running and target reached must be clear.
    drive.Advance(150ms);
    EXPECT_FALSE(drive.Statusword() & kStatuswordTargetReached);
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordTargetReached, 6s)) << "with the factory gains";
    EXPECT_FALSE(drive.Statusword() & kStatuswordSpeedZero);
    // The actual velocity may sit within 1000 of the target while the demand is exactly 20000. The
    // position must have advanced by more than 2000.
    EXPECT_NEAR(Value(drive, kVelocityActualIndex), 20000, 1000);
    EXPECT_EQ(Value(drive, kVelocityDemandIndex), 20000);
    EXPECT_GT(Value(drive, kPositionActualInternalIndex), 2000);
    Set(drive, kTargetVelocityIndex, 0, 0);
    // Back at a target of 0, speed zero and target reached must both return.
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordSpeedZero | kStatuswordTargetReached, 6s));
}

// Both families must pass the same velocity checks with their factory gains.
INSTANTIATE_TEST_SUITE_P(Families, SimDriveVelocityTest,
                         ::testing::Values(DriveFamily::kK204, DriveFamily::kK388));

TEST(SimDriveMotionTest, QuickStopBrakesTheVelocityWithItsDeceleration) {
    SimDrive drive(Config(DriveFamily::kK388));
    Set(drive, kProfileAccelerationIndex, 0, 100000);
    Ready(drive, kModeProfileVelocity);
    Set(drive, kTargetVelocityIndex, 0, 30000);
    drive.Advance(1s);
    // The quick-stop deceleration is written while running at 30000, before the quick-stop
    // command.
    Set(drive, kQuickStopDecelerationIndex, 0, 300000);
    // With the switch-on and enable-operation bits kept, this controlword leads to quick stop
    // active, as the next check requires.
    Control(drive, kControlQuickStopCommand | kControlSwitchOn | kControlEnableOperation);
    EXPECT_EQ(drive.State(), Cia402State::kQuickStopActive);
    drive.Advance(50ms);
    // At 300000 per second the demand falls 15000 in 50 ms, from 30000 to 15000. Another 50 ms
    // would reach 0, so after 100 ms more it is exactly 0.
    EXPECT_NEAR(Value(drive, kVelocityDemandIndex), 15000, 500);
    drive.Advance(100ms);
    EXPECT_EQ(Value(drive, kVelocityDemandIndex), 0);
    drive.Advance(300ms);
    // The actual velocity lags the demand and is given a further 300 ms to settle within 200 of
    // zero.
    EXPECT_NEAR(Value(drive, kVelocityActualIndex), 0, 200);
}

TEST(SimDriveMotionTest, TorqueDemandRampsAtTheSlopeAndStopsAtMaxTorque) {
    SimDrive drive(Config(DriveFamily::kK204));
    drive.SetMotionFault(MotionFault::kBlockedRotor, true);
    Set(drive, kTorqueSlopeIndex, 0, 1000);
    Set(drive, kMaxTorqueIndex, 0, 400);
    Ready(drive, kModeProfileTorque);
    Set(drive, kTargetTorqueIndex, 0, 600);
    drive.Advance(200ms);
    // At a slope of 1000 per mille per second the demand climbs 200 in 200 ms. Torque actual and
    // current actual must track it within 5.
    EXPECT_NEAR(Value(drive, kTorqueDemandIndex), 200, 1);
    EXPECT_NEAR(Value(drive, kTorqueActualIndex), 200, 5);
    EXPECT_NEAR(Value(drive, kCurrentActualIndex), 200, 5);
    EXPECT_FALSE(drive.Statusword() & kStatuswordTargetReached);
    drive.Advance(400ms);
    // By 600 ms the slope alone would give 600, but the demand stops at the max torque of 400.
    // Target reached counts as set once the limit holds the demand.
    EXPECT_EQ(Value(drive, kTorqueDemandIndex), 400) << "max torque";
    EXPECT_TRUE(drive.Statusword() & kStatuswordTargetReached) << "as far as the limit lets it";
    Set(drive, kTargetTorqueIndex, 0, -100);
    drive.Advance(600ms);
    // From 400 down to -100 is 500 at 1000 per second, i.e. 500 ms, so 600 ms ends exactly at the
    // new target.
    EXPECT_EQ(Value(drive, kTorqueDemandIndex), -100);
    EXPECT_NEAR(Value(drive, kTorqueActualIndex), -100, 5);
}

// --- homing ---------------------------------------------------------------------------------------

struct RegisterHomingCase {
    DriveFamily family;
    std::int8_t method;
};

class SimDriveHomingTest : public ::testing::TestWithParam<RegisterHomingCase> {};

TEST_P(SimDriveHomingTest, HomingAsTheHomingTestRunsIt) {
    const RegisterHomingCase& c = GetParam();
    SimDrive drive(Config(c.family));
    // The homing test's set-up, then enable, then the bit 4 pulse.
    Set(drive, kHomingMethodIndex, 0, c.method);
    Set(drive, kHomingSpeedsIndex, 1, 20000);
    Set(drive, kHomingSpeedsIndex, 2, 2000);
    Set(drive, kHomingAccelerationIndex, 0, 100000);
    Set(drive, kHomeOffsetIndex, 0, -300);
    Set(drive, kHomingExtraIndex, 1, 20000);
    Set(drive, kHomingExtraIndex, 2, 400);
    Ready(drive, kModeHoming);
    // A plain enable comes first so that bit 4 is seen rising; it is then raised and dropped
    // again.
    Control(drive, kControlEnableOperationCommand);
    Control(drive, kControlEnableOperationCommand | kControlNewSetPoint);
    Control(drive, kControlEnableOperationCommand);
    // Right after the pulse none of the three homing bits may show. The wait then needs attained,
    // target reached and done all at once within 15 s.
    EXPECT_FALSE(drive.Statusword() &
                 (kStatuswordHomingAttained | kStatuswordHomingError | kStatuswordHomingDone));
    ASSERT_TRUE(AdvanceUntil(
        drive, kStatuswordHomingAttained | kStatuswordTargetReached | kStatuswordHomingDone, 15s));
    EXPECT_FALSE(drive.Statusword() & kStatuswordHomingError);
    EXPECT_NEAR(Value(drive, kPositionActualInternalIndex), 300, 60) << "near the home, which reads -offset";
    // The homing test then switches to profile position and goes to 0.
    Set(drive, kModesOfOperationIndex, 0, kModeProfilePosition);
    Set(drive, kTargetPositionIndex, 0, 0);
    // 0xFFAF is the complement of 0x0050, so this clears bits 4 and 6 of the enable command before
    // the new edge.
    Control(drive, kControlEnableOperationCommand & 0xFFAF);
    // 0x30 raises bits 4 and 5 while bit 6 stays clear, so the target 0 is taken as absolute and
    // at once.
    Control(drive, kControlEnableOperationCommand | 0x30);
    ASSERT_TRUE(AdvanceUntil(drive, kStatuswordTargetReached, 2s));
    EXPECT_NEAR(Value(drive, kPositionActualInternalIndex), 0, 100);
}

// One method per case, covering both families and a negative method number. Each must finish
// within 15 s near 300 and then return to 0.
INSTANTIATE_TEST_SUITE_P(Methods, SimDriveHomingTest,
                         ::testing::Values(RegisterHomingCase{DriveFamily::kK204, 19},
                                           RegisterHomingCase{DriveFamily::kK388, 34},
                                           RegisterHomingCase{DriveFamily::kK204, -4}));

TEST(SimDriveMotionTest, CurrentPositionHomingNeedsNoEnable) {
    SimDrive drive(Config(DriveFamily::kK388));
    Set(drive, kHomingMethodIndex, 0, 35);
    Set(drive, kHomeOffsetIndex, 0, -1234);
    Set(drive, kModesOfOperationIndex, 0, kModeHoming);
    Control(drive, kControlShutdown);
    Control(drive, kControlSwitchOnCommand);
    // This method finishes on the bit 4 edge in the switched-on state, with no enable and no
    // Advance. The position becomes the negated home offset, 1234.
    Control(drive, kControlSwitchOnCommand | kControlNewSetPoint);
    Control(drive, kControlSwitchOnCommand);
    EXPECT_EQ(drive.State(), Cia402State::kSwitchedOn);
    EXPECT_TRUE(drive.Statusword() & kStatuswordHomingAttained);
    EXPECT_TRUE(drive.Statusword() & kStatuswordHomingDone);
    EXPECT_EQ(Value(drive, kPositionActualInternalIndex), 1234) << "at once";
}

TEST(SimDriveMotionTest, HomingTimeOutFaultEndsInTheHomingError) {
    SimDrive drive(Config(DriveFamily::kK204));
    drive.SetMotionFault(MotionFault::kHomingTimeout, true);
    Set(drive, kHomingMethodIndex, 0, 1);
    Set(drive, kHomingSpeedsIndex, 1, 5000);
    Set(drive, kHomingSpeedsIndex, 2, 1000);
    Set(drive, kHomingExtraIndex, 1, 800);
    Ready(drive, kModeHoming);
    Control(drive, kControlEnableOperationCommand | kControlNewSetPoint);
    // The homing error must not appear by 700 ms but must appear by 900 ms. Once it does, homing
    // done is set and attained is not.
    drive.Advance(700ms);
    EXPECT_FALSE(drive.Statusword() & kStatuswordHomingError);
    drive.Advance(200ms);
    EXPECT_TRUE(drive.Statusword() & kStatuswordHomingError);
    EXPECT_TRUE(drive.Statusword() & kStatuswordHomingDone);
    EXPECT_FALSE(drive.Statusword() & kStatuswordHomingAttained);
    EXPECT_EQ(drive.State(), Cia402State::kOperationEnabled)
        << "an error of the procedure, not a drive fault";
}

// --- test mode ------------------------------------------------------------------------------------

struct TestModeCase {
    DriveFamily family;
    std::uint16_t voltageIndex;
    std::uint8_t voltageSub;
    std::uint16_t phase[3][2];  // index, subindex of the monitors of phases A, B and C
};

class SimDriveTestModeTest : public ::testing::TestWithParam<TestModeCase> {
  protected:
    // Reads the three monitors the case names. The subindexes are stored as uint16 in the table
    // and narrowed here.
    std::array<std::int64_t, 3> Phases(const SimDrive& drive) const {
        std::array<std::int64_t, 3> out{};
        for (int p = 0; p < 3; ++p) {
            out[p] = Value(drive, GetParam().phase[p][0], static_cast<std::uint8_t>(GetParam().phase[p][1]));
        }
        return out;
    }

    // The drive tests' start: test mode, 10 % test voltage, end of program, enable.
    void Start(SimDrive& drive) const {
        Set(drive, kMotorTypeIndex, 0, 10);  // three-phase brushless
        Set(drive, kModesOfOperationIndex, 0, kModeTest);
        // 10 * 0x7FFF / 100 in integer arithmetic is 327670 / 100 = 3276, a tenth of full scale.
        Set(drive, GetParam().voltageIndex, GetParam().voltageSub, 10 * 0x7FFF / 100);
        // The end-of-program sub is written with 0 before the enable, as the drive tests do.
        Set(drive, kSequenceInstructionIndex, kEndProgramSub, 0);
        Enable(drive);
    }
};

TEST_P(SimDriveTestModeTest, PhaseCurrentsAreSinusoids120DegreesApart) {
    SimDrive drive(Config(GetParam().family));
    Start(drive);
    // Half a second passes first, so the excitation is running before sampling starts.
    drive.Advance(500ms);
    // One electrical period at 10 Hz, a sample every millisecond.
    std::array<std::int64_t, 3> peak{};
    std::array<int, 3> peakAt{};
    for (int ms = 0; ms < 100; ++ms) {
        drive.Advance(1ms);
        const auto phases = Phases(drive);
        // The three phases of each sample must sum to within 2 of zero.
        EXPECT_NEAR(phases[0] + phases[1] + phases[2], 0, 2);
        for (int p = 0; p < 3; ++p) {
            // Peaks start at 0 and only a strictly larger positive value replaces one, so peakAt
            // holds the first millisecond of each phase's positive maximum.
            if (phases[p] > peak[p]) {
                peak[p] = phases[p];
                peakAt[p] = ms;
            }
        }
    }
    EXPECT_GT(peak[0], 50);
    EXPECT_NEAR(peak[1], peak[0], 5);
    EXPECT_NEAR(peak[2], peak[0], 5);
    // A 33 ms gap in a 100 ms period is a third of a turn, 120 degrees. Adding 100 before the
    // modulo keeps wrapped differences positive: peaks at 80 and 13 give (13 - 80 + 100) % 100 =
    // 33.
    EXPECT_NEAR((peakAt[1] - peakAt[0] + 100) % 100, 33, 2);
    EXPECT_NEAR((peakAt[2] - peakAt[1] + 100) % 100, 33, 2);
}

TEST_P(SimDriveTestModeTest, RotorTurnsTheWayTheEncoderSwapSettingSays) {
    // Each setting gets a fresh drive. Swap 0 must raise the position by more than 2000 in 1 s,
    // and swap 1 must lower it by as much.
    for (int swap : {0, 1}) {
        SimDrive drive(Config(GetParam().family));
        Set(drive, kEncoderSwapIndex, 0, swap);
        Start(drive);
        const auto start = Value(drive, kPositionActualInternalIndex);
        drive.Advance(1s);
        const auto moved = Value(drive, kPositionActualInternalIndex) - start;
        EXPECT_GT(swap == 0 ? moved : -moved, 2000) << swap;
    }
    // Wired swapped: the setting 1 puts it right.
    SimDrive wired(Config(GetParam().family));
    simmodel::AxisLayout layout;
    layout.encoderWiredSwapped = true;
    // The layout goes in before any register write or enable, so the whole run uses the swapped
    // wiring.
    wired.SetAxisLayout(layout);
    Set(wired, kEncoderSwapIndex, 0, 1);
    Start(wired);
    wired.Advance(1s);
    EXPECT_GT(Value(wired, kPositionActualInternalIndex), 2000);
}

TEST_P(SimDriveTestModeTest, OpenPhaseReadsZero) {
    const MotionFault faults[] = {MotionFault::kOpenPhaseA, MotionFault::kOpenPhaseB,
                                  MotionFault::kOpenPhaseC};
    // One fresh drive per open phase. Over 200 ms the open phase's largest absolute reading must
    // be exactly 0, and each other phase must exceed 20.
    for (int open = 0; open < 3; ++open) {
        SimDrive drive(Config(GetParam().family));
        drive.SetMotionFault(faults[open], true);
        Start(drive);
        std::array<std::int64_t, 3> largest{};
        for (int ms = 0; ms < 200; ++ms) {
            drive.Advance(1ms);
            const auto phases = Phases(drive);
            for (int p = 0; p < 3; ++p) {
                largest[p] = std::max(largest[p], std::abs(phases[p]));
            }
        }
        for (int p = 0; p < 3; ++p) {
            if (p == open) {
                EXPECT_EQ(largest[p], 0) << open;
            } else {
                EXPECT_GT(largest[p], 20) << open << " " << p;
            }
        }
    }
}

// K204 reads its three monitors from subs 1 to 3 of one register and takes the voltage at sub 1.
// K388 uses three registers at sub 0 and a voltage register at sub 0.
INSTANTIATE_TEST_SUITE_P(
    Families, SimDriveTestModeTest,
    ::testing::Values(TestModeCase{DriveFamily::kK204, 0x2D00, 1, {{0x2600, 1}, {0x2600, 2}, {0x2600, 3}}},
                      TestModeCase{DriveFamily::kK388, 0x2F01, 0, {{0x2601, 0}, {0x2602, 0}, {0x2603, 0}}}));

TEST(SimDriveMotionTest, DcMotorTestVoltageTurnsItOneWayWithOppositePhaseCurrents) {
    SimDrive drive(Config(DriveFamily::kK204));  // factory motor type 13, DC brushed
    Set(drive, kModesOfOperationIndex, 0, kModeTest);
    // 0x7FFF / 10 is 3276, the same tenth of full scale as in the three-phase start. No motor type
    // is written here.
    Set(drive, kTestExcitationIndexK204, kTestVoltageSubK204, 0x7FFF / 10);
    Enable(drive);
    drive.Advance(500ms);
    EXPECT_GT(Value(drive, kPositionActualInternalIndex), 1000);
    const auto a = Value(drive, kPhaseCurrentsIndexK204, 1);
    EXPECT_NE(a, 0);
    // With this motor, phase B mirrors A and phase C stays 0.
    EXPECT_EQ(Value(drive, kPhaseCurrentsIndexK204, 2), -a);
    EXPECT_EQ(Value(drive, kPhaseCurrentsIndexK204, 3), 0);
    Control(drive, kControlSwitchOnCommand);  // the tests' stop
    drive.Advance(100ms);
    // 100 ms after the stop, phase A reads 0 again.
    EXPECT_EQ(Value(drive, kPhaseCurrentsIndexK204, 1), 0);
}

// --- data logger ----------------------------------------------------------------------------------

struct LoggedSample {
    // One sample as read back: the actual, demand and torque subs at one selected index.
    std::int64_t actual;
    std::int64_t demand;
    std::int64_t torque;
};

// Reads the count first, then for each sample writes the selector sub before reading the three
// value subs, so each read follows its own selector write. A failed count read gives -1 and an
// empty result.
std::vector<LoggedSample> ReadBack(SimDrive& drive) {
    std::vector<LoggedSample> out;
    const auto count = Value(drive, kLoggerDataIndex, kLoggerCountSub);
    for (std::int64_t i = 0; i < count; ++i) {
        Set(drive, kLoggerDataIndex, kLoggerIndexSub, i);
        out.push_back({Value(drive, kLoggerDataIndex, kLoggerActualSub),
                       Value(drive, kLoggerDataIndex, kLoggerDemandSub),
                       Value(drive, kLoggerDataIndex, kLoggerTorqueSub)});
    }
    return out;
}

TEST(SimDriveMotionTest, DataLoggerRecordsAPositionMoveAsThePositionLoopTestReadsIt) {
    SimDrive drive(Config(DriveFamily::kK204));
    Ready(drive, kModeProfilePosition);
    // A period of 10 logs one sample every 10 position-loop periods. K204's 1 ms position loop,
    // shown by the loop-period cases, makes this 100 samples over the 1000 ms move.
    Set(drive, kLoggerControlIndex, kLoggerPeriodSub, 10);
    Set(drive, kLoggerControlIndex, kLoggerRunSub, 1);
    EXPECT_EQ(Value(drive, kLoggerControlIndex, kLoggerRunSub), 1);
    Set(drive, kTargetPositionIndex, 0, 4000);
    Control(drive, kControlEnableOperationCommand & 0xFFAF);
    // Bits 4 and 6 are cleared first, then 4, 5 and 6 are raised, and the demand of this relative
    // trigger must end at 4000.
    Control(drive, kControlEnableOperationCommand | 0x70);
    drive.Advance(1000ms);
    Control(drive, kControlSwitchOnCommand);  // disable operation
    // The logger is stopped before the further 500 ms, so those add no samples.
    Set(drive, kLoggerControlIndex, kLoggerRunSub, 0);
    drive.Advance(500ms);
    EXPECT_EQ(Value(drive, kLoggerControlIndex, kLoggerRunSub), 0);
    const auto samples = ReadBack(drive);
    ASSERT_EQ(samples.size(), 100u) << "one every 10 ms of position-loop periods";
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // The demand must never step back during the move.
        EXPECT_GE(samples[i].demand, samples[i - 1].demand);
    }
    EXPECT_EQ(samples.back().demand, 4000);
    EXPECT_NEAR(samples.back().actual, 4000, 50);
    EXPECT_TRUE(
        std::any_of(samples.begin(), samples.end(), [](const LoggedSample& s) { return s.torque > 20; }));

    // The selector refuses 250 but takes 120, beyond this record's 100 samples, where the value
    // reads 0.
    EXPECT_EQ(drive.Write(kLoggerDataIndex, kLoggerIndexSub, 250), WriteResult::kRefused);
    Set(drive, kLoggerDataIndex, kLoggerIndexSub, 120);
    EXPECT_EQ(Value(drive, kLoggerDataIndex, kLoggerActualSub), 0) << "beyond the record";
    // Run refuses 2, and the count is read-only.
    EXPECT_EQ(drive.Write(kLoggerControlIndex, kLoggerRunSub, 2), WriteResult::kRefused);
    EXPECT_EQ(drive.Write(kLoggerDataIndex, kLoggerCountSub, 3), WriteResult::kReadOnly);
    Set(drive, kLoggerControlIndex, kLoggerRunSub, 1);
    EXPECT_EQ(Value(drive, kLoggerDataIndex, kLoggerCountSub), 0) << "a start clears the record";
}

TEST(SimDriveMotionTest, DataLoggerStartedBeforeTheEnableKeepsTheTorqueStep) {
    // The current-loop test: mode 4, the logger at one current-loop period, limits and slope,
    // enable, the step, 10 ms, disable operation, logger stop.
    SimDrive drive(Config(DriveFamily::kK204));
    drive.SetMotionFault(MotionFault::kBlockedRotor, true);
    Set(drive, kModesOfOperationIndex, 0, kModeProfileTorque);
    // A period of 1 logs every current-loop period, 0.1 ms on K204 in torque mode.
    Set(drive, kLoggerControlIndex, kLoggerPeriodSub, 1);
    Set(drive, kLoggerControlIndex, kLoggerRunSub, 1);
    Set(drive, kMaxTorqueIndex, 0, 500);
    Set(drive, kMaxCurrentIndex, 0, 500);
    Set(drive, kTorqueSlopeIndex, 0, 10000000);
    Enable(drive);
    // The logger runs through 1100 ms of enable and phasing, far more than it holds, so only the
    // newest 250 samples, 25 ms, remain.
    drive.Advance(1100ms);
    Set(drive, kTargetTorqueIndex, 0, 500);
    drive.Advance(10ms);
    // Disable and logger stop come with no time between them, so the record ends at the tenth
    // millisecond after the step.
    Control(drive, kControlSwitchOnCommand);
    Set(drive, kLoggerControlIndex, kLoggerRunSub, 0);
    const auto samples = ReadBack(drive);
    ASSERT_EQ(samples.size(), 250u) << "the newest 25 ms";
    // The last 10 ms are 100 samples, indexes 150 to 249, all after the step. Indexes 0 to 149
    // come before it, with demand 0.
    EXPECT_EQ(samples[149].demand, 0);
    EXPECT_EQ(samples[150].demand, 500) << "the step: a slope of 10000000 per mille/s in one 0.1 ms period";
    EXPECT_EQ(samples[249].demand, 500);
    EXPECT_NEAR(samples[249].actual, 500, 20);
    EXPECT_LT(samples[150].actual, samples[249].actual) << "the current rises over a few periods";
}

struct LoopPeriodCase {
    DriveFamily family;
    const char* firmware;
    std::int8_t mode;
    // The samples a period-1 logger takes in 10 ms: 10 means a 1 ms loop, 50 a 0.2 ms loop and 100
    // a 0.1 ms loop.
    std::int64_t samplesIn10ms;
};

class SimDriveLoopPeriodTest : public ::testing::TestWithParam<LoopPeriodCase> {};

TEST_P(SimDriveLoopPeriodTest, LoggerSamplesAtTheModesLoopPeriod) {
    const LoopPeriodCase& c = GetParam();
    SimDrive drive(Config(c.family, c.firmware));
    Ready(drive, c.mode);
    // The logger starts after Ready, so 10 ms of running counts the mode's loop periods directly.
    Set(drive, kLoggerControlIndex, kLoggerPeriodSub, 1);
    Set(drive, kLoggerControlIndex, kLoggerRunSub, 1);
    drive.Advance(10ms);
    EXPECT_EQ(Value(drive, kLoggerDataIndex, kLoggerCountSub), c.samplesIn10ms);
}

// Torque mode samples every 0.1 ms on both families. The position loop samples every 1 ms, except
// on K388 with firmware "0.5", where it samples every 0.2 ms.
INSTANTIATE_TEST_SUITE_P(
    Families, SimDriveLoopPeriodTest,
    ::testing::Values(LoopPeriodCase{DriveFamily::kK204, "", kModeProfilePosition, 10},
                      LoopPeriodCase{DriveFamily::kK204, "", kModeProfileVelocity, 10},
                      LoopPeriodCase{DriveFamily::kK204, "", kModeProfileTorque, 100},
                      LoopPeriodCase{DriveFamily::kK388, "", kModeProfilePosition, 10},
                      LoopPeriodCase{DriveFamily::kK388, "0.5", kModeProfilePosition, 50},
                      LoopPeriodCase{DriveFamily::kK388, "0.5", kModeProfileTorque, 100}));

// --- faults ---------------------------------------------------------------------------------------

TEST(SimDriveMotionTest, NeverEnablingDriveStaysSwitchedOn) {
    SimDrive drive(Config(DriveFamily::kK204));
    // The fault is set before the enable, so the enable pair stops at switched on.
    drive.SetMotionFault(MotionFault::kNeverEnables, true);
    Enable(drive);
    EXPECT_EQ(drive.State(), Cia402State::kSwitchedOn);
    // Even 7 s later, operation enabled with bit 14 does not appear, and a second enable command
    // still leaves the drive switched on while the fault is set.
    drive.Advance(7s);
    EXPECT_NE(drive.Statusword() & kEnabledMask, kEnabledAndReady);
    Control(drive, kControlEnableOperationCommand);
    EXPECT_EQ(drive.State(), Cia402State::kSwitchedOn);
    // Once the fault is cleared, a switch-on and then an enable command reach operation enabled.
    drive.SetMotionFault(MotionFault::kNeverEnables, false);
    Control(drive, kControlSwitchOnCommand);
    Control(drive, kControlEnableOperationCommand);
    EXPECT_EQ(drive.State(), Cia402State::kOperationEnabled);
}

TEST(SimDriveMotionTest, AccessFaultsRefuseOneRegisterInOneDirection) {
    SimDrive drive(Config(DriveFamily::kK388));
    drive.SetAccessFault(kTargetPositionIndex, 0, AccessDirection::kRead, AccessFault::kAbort);
    drive.SetAccessFault(kProfileVelocityIndex, 0, AccessDirection::kWrite, AccessFault::kSilence);
    // The read abort makes Read return nothing, while writes to the same register still succeed
    // and Peek still shows 77 under the abort.
    EXPECT_FALSE(drive.Read(kTargetPositionIndex, 0).has_value());
    EXPECT_EQ(drive.Write(kTargetPositionIndex, 0, 77), WriteResult::kOk) << "writes still go";
    EXPECT_EQ(drive.Peek(kTargetPositionIndex, 0)->value, 77);
    const auto before = Value(drive, kProfileVelocityIndex);
    // The silenced write comes back kRefused, and the value stays as it was.
    EXPECT_EQ(drive.Write(kProfileVelocityIndex, 0, 1234), WriteResult::kRefused);
    EXPECT_EQ(Value(drive, kProfileVelocityIndex), before);
    // Faults are kept per register and direction; the other direction of the same register reports
    // kNone.
    EXPECT_EQ(drive.AccessFaultOf(kTargetPositionIndex, 0, AccessDirection::kRead), AccessFault::kAbort);
    EXPECT_EQ(drive.AccessFaultOf(kTargetPositionIndex, 0, AccessDirection::kWrite), AccessFault::kNone);
    EXPECT_EQ(drive.AccessFaultOf(kProfileVelocityIndex, 0, AccessDirection::kWrite), AccessFault::kSilence);
    // Setting kNone removes one fault. ClearAccessFaults removes all of them, after which the
    // silenced write goes through.
    drive.SetAccessFault(kTargetPositionIndex, 0, AccessDirection::kRead, AccessFault::kNone);
    EXPECT_EQ(Value(drive, kTargetPositionIndex), 77);
    drive.ClearAccessFaults();
    Set(drive, kProfileVelocityIndex, 0, 1234);
}

// --- macro instructions and general-purpose registers ----------------------------------------------

TEST(SimDriveMotionTest, AccumulatorInstructionsWorkOnTheGeneralPurposeRegisters) {
    SimDrive drive(Config(DriveFamily::kK204));
    // Each instruction is a write of its operand to one subindex of the accumulator register.
    // Results come out through the general-purpose registers.
    auto instruction = [&drive](std::uint8_t sub, std::int64_t operand) {
        return drive.Write(kAccumulatorInstructionIndex, sub, operand);
    };
    Set(drive, kGeneralPurposeIndex, 1, 7);
    EXPECT_EQ(Value(drive, kGeneralPurposeIndex, 1), 7);
    // Traced: 7, +5 = 12, x3 = 36, -6 = 30, /10 = 3, <<4 = 48, and that is stored in register 2.
    ASSERT_EQ(instruction(10, 1), WriteResult::kOk);  // accumulator = register 1
    ASSERT_EQ(instruction(1, 5), WriteResult::kOk);   // + 5
    ASSERT_EQ(instruction(5, 3), WriteResult::kOk);   // x 3
    ASSERT_EQ(instruction(9, 6), WriteResult::kOk);   // - 6
    ASSERT_EQ(instruction(3, 10), WriteResult::kOk);  // / 10
    ASSERT_EQ(instruction(11, 4), WriteResult::kOk);  // << 4
    ASSERT_EQ(instruction(8, 2), WriteResult::kOk);   // register 2 = accumulator
    EXPECT_EQ(Value(drive, kGeneralPurposeIndex, 2), 48);
    // Then 48 & 0x30 = 0x30, | 1 = 0x31, ^ 3 = 0x32, the complement of that, and a shift operand
    // of -2 shifts right by 2.
    ASSERT_EQ(instruction(6, 0x30), WriteResult::kOk);  // & 0x30
    ASSERT_EQ(instruction(7, 0x1), WriteResult::kOk);   // | 1
    ASSERT_EQ(instruction(4, 0x3), WriteResult::kOk);   // ^ 3
    ASSERT_EQ(instruction(2, 0), WriteResult::kOk);     // complement
    ASSERT_EQ(instruction(11, -2), WriteResult::kOk);   // >> 2
    ASSERT_EQ(instruction(8, 100), WriteResult::kOk);
    EXPECT_EQ(Value(drive, kGeneralPurposeIndex, 100), (~0x32) >> 2);
    // Out-of-range operands are refused: register 0 or 101 and a shift count of 32.
    EXPECT_EQ(instruction(8, 0), WriteResult::kRefused) << "registers are 1 to 100";
    EXPECT_EQ(instruction(10, 101), WriteResult::kRefused);
    EXPECT_EQ(instruction(11, 32), WriteResult::kRefused);
    // Refused writes leave the stored operand alone, so sub 8 still holds 100 from the last
    // accepted store.
    EXPECT_EQ(drive.Peek(kAccumulatorInstructionIndex, 8)->value, 100) << "the last operand";
    EXPECT_FALSE(drive.Read(kAccumulatorInstructionIndex, 1).has_value()) << "instructions are write-only";
    // Subs 0 and 101 of the general-purpose register do not exist.
    EXPECT_FALSE(drive.HasRegister(kGeneralPurposeIndex, 0));
    EXPECT_FALSE(drive.HasRegister(kGeneralPurposeIndex, 101));
}

TEST(SimDriveMotionTest, SequenceAndMacroInstructionsAreTakenAndDivisionByZeroFaults) {
    SimDrive drive(Config(DriveFamily::kK388));
    // Every sequence instruction sub takes a value, 0 for the end-of-program sub and 5 for the
    // rest, and every macro control sub takes 1.
    for (std::uint8_t sub = 1; sub <= kSequenceInstructionCount; ++sub) {
        EXPECT_EQ(drive.Write(kSequenceInstructionIndex, sub, sub == kEndProgramSub ? 0 : 5),
                  WriteResult::kOk);
    }
    for (std::uint8_t sub = 1; sub <= kMacroControlCount; ++sub) {
        EXPECT_EQ(drive.Write(kMacroControlIndex, sub, 1), WriteResult::kOk);
    }
    EXPECT_EQ(drive.Peek(kSequenceInstructionIndex, kEndProgramSub)->value, 0);
    Control(drive, kControlShutdown);
    // After shutdown, a division by zero through sub 3 is still accepted as a write but puts the
    // drive into fault. The stand-alone divide-by-zero code becomes both the error code and the
    // first history entry.
    EXPECT_EQ(drive.Write(kAccumulatorInstructionIndex, 3, 0), WriteResult::kOk);
    EXPECT_EQ(drive.State(), Cia402State::kFault);
    EXPECT_EQ(Value(drive, kErrorCodeIndex), kErrorStandAloneDivideByZero);
    EXPECT_EQ(Value(drive, kErrorHistoryIndex, 1), kErrorStandAloneDivideByZero);
}

// --- power and modes ------------------------------------------------------------------------------

TEST(SimDriveMotionTest, PowerCycleStartsThePositionAtZeroAndForgetsThePhasing) {
    SimDrive drive(Config(DriveFamily::kK204));
    Ready(drive, kModeProfilePosition);
    Set(drive, kTargetPositionIndex, 0, 6000);
    Control(drive, kControlEnableOperationCommand | kControlNewSetPoint | kControlChangeImmediately);
    drive.Advance(1s);
    // InspectMotion reads the simulated motor directly, not through registers. After 1 s the motor
    // must be within 50 of 6000.
    const double motor =
        drive.InspectMotion([](const simmodel::ServoAxis& axis) { return axis.Motor().Position(); });
    EXPECT_NEAR(motor, 6000.0, 50.0);
    // PowerCycle zeroes the reported position and returns the drive to switch on disabled, without
    // phasing, while the rotor itself keeps its place.
    drive.PowerCycle();
    EXPECT_EQ(Value(drive, kPositionActualInternalIndex), 0);
    EXPECT_EQ(drive.Statusword(), kStatuswordSwitchOnDisabled);
    drive.Advance(100ms);
    EXPECT_NEAR(drive.InspectMotion([](const simmodel::ServoAxis& axis) { return axis.Motor().Position(); }),
                motor, 50.0)
        << "the rotor stayed where it was";
    EXPECT_EQ(Value(drive, kDcLinkVoltageIndex), 48000);
}

TEST(SimDriveMotionTest, MeasuredValuesFollowTheMotionOnlyAsTimePasses) {
    SimDrive drive(Config(DriveFamily::kK204));
    // SetValue puts -77777 straight into the measured register, and Read returns it. The next 1 ms
    // step recomputes the value from the motion, here 0.
    ASSERT_TRUE(drive.SetValue(kPositionActualIndex, 0, -77777));
    EXPECT_EQ(Value(drive, kPositionActualIndex), -77777);
    drive.Advance(1ms);
    EXPECT_EQ(Value(drive, kPositionActualIndex), 0);
    EXPECT_EQ(Value(drive, kSupportedDriveModesIndex), 0x2D) << "pp, pv, tq, hm";
}

TEST(SimDriveMotionTest, OffDriveDoesNotMove) {
    SimDrive drive(Config(DriveFamily::kK204));
    Ready(drive, kModeProfileVelocity);
    Set(drive, kTargetVelocityIndex, 0, 20000);
    // The velocity target was written with no time passed before power-off, so the motor must stay
    // exactly at 0.0.
    drive.PowerOff();
    drive.Advance(1s);
    // Advance still runs the clock while the drive is off: 1010 ms from Ready plus 1 s is 2010 ms.
    EXPECT_EQ(drive.SimulatedTime(), 2010ms);
    EXPECT_EQ(drive.InspectMotion([](const simmodel::ServoAxis& axis) { return axis.Motor().Position(); }),
              0.0);
}

}  // namespace
}  // namespace kinetra::sim
