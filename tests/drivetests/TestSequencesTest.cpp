// The motion and homing sequences as exact ordered writes on the link's fake, the limits read at
// opening, the homing method table and the restores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "DriveTestSupport.h"
#include "drivetests/TestSequences.h"
#include "kinetra/families/ProductCodes.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr std::uint16_t kEnabled = 0x4027;

class TestSequencesTest : public DriveTestFixture {
  protected:
    void SetUp() override {
        DriveTestFixture::SetUp();
        ConnectDrive(kProductCodeK204First);
        Fake().SetRegister<std::uint32_t>(0x2306, 1, 0);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
        Fake().SetRegister<std::int32_t>(0x6063, 0, 4321);
    }
};

// --- motion ------------------------------------------------------------------------------------

TEST_F(TestSequencesTest, MotionStartWritesExactlyThisPerMode) {
    const MotionProfile profile{11, 22, 33, 44};
    struct Case {
        MotionMode mode;
        std::vector<std::string> writes;
        std::int32_t target;
    };
    const std::vector<Case> cases = {
        {MotionMode::kTorque, {"6087:0=11/4", "6060:0=4/1", "2C02:3=0/4", "6040:0=15/2", "6071:0=0/2"}, 0},
        {MotionMode::kVelocity,
         {"6083:0=33/4", "6084:0=44/4", "6060:0=3/1", "2C02:3=0/4", "6040:0=15/2", "60FF:0=0/4"},
         0},
        {MotionMode::kPosition,
         {"6081:0=22/4", "6083:0=33/4", "6084:0=44/4", "6060:0=1/1", "2C02:3=0/4", "6040:0=15/2",
          "607A:0=4321/4", "6040:0=15/2", "6040:0=63/2"},
         4321},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        const std::size_t before = Fake().Writes().size();
        const MotionStart start = StartMotionTest(c.mode, profile);
        EXPECT_EQ(start.result, MotionStartResult::kRunning);
        EXPECT_TRUE(start.targetSent);
        EXPECT_EQ(start.target, c.target);
        const std::vector<std::string> all = WriteTexts();
        EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                    ElementsAreArray(c.writes));
    }
    EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(TestSequencesTest, AFailedSetUpWriteIsReportedAndTheStartGoesOn) {
    Fake().FailWrite(0x6083, 0);
    const MotionStart start = StartMotionTest(MotionMode::kVelocity, {});
    EXPECT_EQ(start.result, MotionStartResult::kRunning);
    EXPECT_THAT(WriteTexts(), ElementsAre("6083:0=0/4", "2C02:3=0/4", "6040:0=15/2", "60FF:0=0/4"));
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x6083,0x00."));
}

TEST_F(TestSequencesTest, ADriveThatDoesNotEnableLeavesTheTestIdleWithTheBox) {
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0027);
    const MotionStart start = StartMotionTest(MotionMode::kTorque, {});
    EXPECT_EQ(start.result, MotionStartResult::kNotEnabled);
    EXPECT_THAT(WriteTexts(), ElementsAre("6087:0=0/4", "6060:0=4/1", "2C02:3=0/4", "6040:0=15/2"));
    EXPECT_EQ(Boxes().size(), 1U);
}

TEST_F(TestSequencesTest, AFailedPositionReadAfterEnablingIsItsOwnResult) {
    Fake().FailRead(0x6063, 0);
    const MotionStart start = StartMotionTest(MotionMode::kPosition, {});
    EXPECT_EQ(start.result, MotionStartResult::kPositionFailed);
    EXPECT_FALSE(start.targetSent);
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x6063,0x00."));
}

TEST_F(TestSequencesTest, TargetsGoToTheRegisterOfTheMode) {
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x000F);
    EXPECT_TRUE(SendMotionTarget(MotionMode::kTorque, 70000));  // low 16 bits: 4464
    EXPECT_TRUE(SendMotionTarget(MotionMode::kVelocity, -2000));
    EXPECT_TRUE(SendMotionTarget(MotionMode::kPosition, 90000));
    EXPECT_THAT(WriteTexts(), ElementsAre("6071:0=4464/2", "60FF:0=-2000/4", "607A:0=90000/4", "6040:0=15/2",
                                          "6040:0=63/2"));
}

TEST_F(TestSequencesTest, SamplesReadActualThenDemandAtTheWidthOfTheMode) {
    Fake().SetRegister<std::int16_t>(0x6077, 0, -120);
    Fake().SetRegister<std::int16_t>(0x6074, 0, -100);
    Fake().SetRegister<std::int32_t>(0x606C, 0, 5000);
    Fake().SetRegister<std::int32_t>(0x606B, 0, 5100);
    Fake().SetRegister<std::int32_t>(0x6062, 0, 4300);
    const auto torque = ReadMotionSample(MotionMode::kTorque);
    const auto velocity = ReadMotionSample(MotionMode::kVelocity);
    const auto position = ReadMotionSample(MotionMode::kPosition);
    ASSERT_TRUE(torque && velocity && position);
    EXPECT_EQ(torque->actual, -120);
    EXPECT_EQ(torque->demand, -100);
    EXPECT_EQ(velocity->actual, 5000);
    EXPECT_EQ(velocity->demand, 5100);
    EXPECT_EQ(position->actual, 4321);
    EXPECT_EQ(position->demand, 4300);
    EXPECT_THAT(ReadTexts(), ElementsAre("6077:0/2", "6074:0/2", "606C:0/4", "606B:0/4", "6063:0/4", "6062:0/4"));
    Fake().FailRead(0x6077, 0);
    EXPECT_FALSE(ReadMotionSample(MotionMode::kTorque));
    EXPECT_EQ(LogTexts().size(), 1U);
}

// --- limits ------------------------------------------------------------------------------------

TEST_F(TestSequencesTest, TorqueLimitsAreClampedBeforeNegation) {
    for (const auto& [read, maximum] :
         {std::pair<std::uint16_t, std::int32_t>{3000, 3000}, {32767, 32767}, {32768, 32767}, {0xFFFF, 32767}}) {
        Fake().SetRegister<std::uint16_t>(0x6072, 0, read);
        const auto limits = ReadTorqueLimits();
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->maximum, maximum);
        EXPECT_EQ(limits->minimum, -maximum);
    }
    Fake().FailRead(0x6072, 0);
    EXPECT_FALSE(ReadTorqueLimits());
}

TEST_F(TestSequencesTest, VelocityLimitIsTheSmallerUnsignedClampedTo31Bits) {
    struct Case {
        std::uint32_t profile;
        std::uint32_t motor;
        std::int32_t maximum;
    };
    for (const Case c : {Case{5000, 8000, 5000}, Case{9000, 8000, 8000}, Case{0xFFFFFFFF, 0x80000000, 0x7FFFFFFF},
                         Case{0xFFFFFFFF, 100, 100}}) {
        Fake().SetRegister(0x607F, 0, c.profile);
        Fake().SetRegister(0x6080, 0, c.motor);
        const auto limits = ReadVelocityLimits();
        ASSERT_TRUE(limits);
        EXPECT_EQ(limits->maximum, c.maximum);
        EXPECT_EQ(limits->minimum, -c.maximum);
    }
    Fake().FailRead(0x6080, 0);
    EXPECT_FALSE(ReadVelocityLimits());
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x6080,0x00."));
}

TEST_F(TestSequencesTest, PositionLimitsSaturate) {
    const auto near = PositionLimitsAround(4321);
    ASSERT_TRUE(near);
    EXPECT_EQ(near->minimum, 4321 - 100000);
    EXPECT_EQ(near->maximum, 4321 + 100000);
    const auto top = PositionLimitsAround(std::numeric_limits<std::int32_t>::max() - 5);
    EXPECT_EQ(top->maximum, std::numeric_limits<std::int32_t>::max());
    const auto bottom = PositionLimitsAround(std::numeric_limits<std::int32_t>::min() + 5);
    EXPECT_EQ(bottom->minimum, std::numeric_limits<std::int32_t>::min());
    EXPECT_FALSE(PositionLimitsAround(std::nullopt));
}

TEST_F(TestSequencesTest, SpinLimitsClampAndAFailedReadGivesZero) {
    Fake().SetRegister<std::uint32_t>(0x60C5, 0, 0xFFFFFFFF);
    EXPECT_EQ(ReadSpinLimit(0x60C5), std::numeric_limits<std::int32_t>::max());
    Fake().FailRead(0x60C6, 0);
    EXPECT_EQ(ReadSpinLimit(0x60C6), 0);
}

// --- homing ------------------------------------------------------------------------------------

TEST_F(TestSequencesTest, HomingMethodTableListsTheNineteenMethods) {
    std::vector<std::int32_t> methods;
    for (const HomingMethod& m : HomingMethodTable) {
        methods.push_back(m.method);
    }
    EXPECT_THAT(methods, ElementsAre(-4, -3, -2, -1, 1, 2, 3, 4, 5, 6, 17, 18, 19, 20, 21, 22, 33, 34, 35));
    EXPECT_STREQ(HomingMethodTable[0].text, "[-4] Homing on the positive mechanical limit");
    EXPECT_STREQ(HomingMethodTable[18].text, "[35] Homing on the current position");
    EXPECT_EQ(HomingMethodRow(-4), 0);
    EXPECT_EQ(HomingMethodRow(-1), 3);
    EXPECT_EQ(HomingMethodRow(35), 18);
    EXPECT_EQ(HomingMethodRow(0), 0);   // not in the table
    EXPECT_EQ(HomingMethodRow(7), 0);
}

TEST_F(TestSequencesTest, HomingStartWritesTheSetUpEnablesAndPulsesBit4) {
    const HomingParameters p{19, 1000, 100, 5000, -50, 20000, 800};
    ASSERT_TRUE(StartHomingTest(p));
    EXPECT_THAT(WriteTexts(),
                ElementsAre("6098:0=19/1", "6099:1=1000/4", "6099:2=100/4", "609A:0=5000/4", "607C:0=-50/4",
                            "2102:1=20000/2", "2102:2=800/2", "6060:0=6/1", "2C02:3=0/4", "6040:0=15/2",
                            "6040:0=15/2", "6040:0=31/2", "6040:0=15/2"));
}

TEST_F(TestSequencesTest, Method35StartsWithoutEnabling) {
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x001F);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0040);  // not even switched on
    HomingParameters p;
    p.method = 35;
    ASSERT_TRUE(StartHomingTest(p));
    const std::vector<std::string> writes = WriteTexts();
    EXPECT_THAT(std::vector<std::string>(writes.end() - 4, writes.end()),
                ElementsAre("2C02:3=0/4", "6040:0=15/2", "6040:0=31/2", "6040:0=15/2"));
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(TestSequencesTest, HomingLargeUnsignedValuesKeepTheirBits) {
    HomingParameters p;
    p.method = -3;
    p.timeout = 65535;
    p.torqueLimit = 40000;
    WriteHomingSetUp(p);
    const std::vector<FakeWrite> writes = Fake().Writes();
    ASSERT_GE(writes.size(), 7U);
    EXPECT_EQ(writes[0].bytes, (std::vector<std::uint8_t>{0xFD}));
    EXPECT_EQ(writes[5].bytes, (std::vector<std::uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(writes[6].bytes, (std::vector<std::uint8_t>{0x40, 0x9C}));
}

TEST_F(TestSequencesTest, AFailedHomingSetUpWriteEndsTheSetUpButNotTheStart) {
    Fake().FailWrite(0x609A, 0);
    ASSERT_TRUE(StartHomingTest({}));
    EXPECT_THAT(WriteTexts(), ElementsAre("6098:0=0/1", "6099:1=0/4", "6099:2=0/4", "609A:0=0/4", "2C02:3=0/4",
                                          "6040:0=15/2", "6040:0=15/2", "6040:0=31/2", "6040:0=15/2"));
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x609A,0x00."));
}

TEST_F(TestSequencesTest, AFailedEndOfProgramEndsTheHomingStart) {
    Fake().FailWrite(0x2C02, 3);
    EXPECT_FALSE(StartHomingTest({}));
    const std::vector<std::string> writes = WriteTexts();
    EXPECT_EQ(writes.back(), "2C02:3=0/4");
}

TEST_F(TestSequencesTest, GoHomeEnablesFirstOnlyForMethod35) {
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x000F);
    ASSERT_TRUE(GoHome(19));
    EXPECT_THAT(WriteTexts(), ElementsAre("607A:0=0/4", "6040:0=15/2", "6040:0=63/2"));
    Fake().Reset();
    Fake().SetRegister<std::uint32_t>(0x2306, 1, 0);
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
    ASSERT_TRUE(GoHome(35));
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=15/2", "607A:0=0/4", "6040:0=15/2", "6040:0=63/2"));
}

// --- restores ----------------------------------------------------------------------------------

TEST_F(TestSequencesTest, RestoreWritesWhatWasReadAndSkipsFailedReads) {
    Fake().SetRegister<std::int8_t>(0x6098, 0, -2);
    Fake().FailRead(0x6099, 1);
    Fake().SetRegister<std::uint16_t>(0x2102, 1, 50000);
    std::vector<SavedRegister> saved = {SaveDriveRegister(0x6098, 0, 1), SaveDriveRegister(0x6099, 1, 4),
                                        SaveDriveRegister(0x2102, 1, 2)};
    EXPECT_FALSE(saved[1].value);
    Fake().ClearFailures(0x6099, 1);
    ASSERT_TRUE(RestoreDriveRegisters(saved));
    EXPECT_THAT(WriteTexts(), ElementsAre("6098:0=-2/1", "2102:1=-15536/2"));
}

TEST_F(TestSequencesTest, RestoreStopsAtTheFirstFailingWrite) {
    const std::vector<SavedRegister> saved = {{0x6087, 0, 4, 1}, {0x6081, 0, 4, 2}, {0x6083, 0, 4, 3}};
    Fake().FailWrite(0x6081, 0);
    EXPECT_FALSE(RestoreDriveRegisters(saved));
    EXPECT_THAT(WriteTexts(), ElementsAre("6087:0=1/4", "6081:0=2/4"));
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x6081,0x00."));
}

// Over the serial line, where writes go unanswered, a restored value counts only once the drive
// answers a read of it with the value written, as a download's writes do; over CAN the SDO
// download is the confirmation.
TEST_F(TestSequencesTest, ARestoreOverTheSerialLineIsConfirmedByReadingItBack) {
    const std::vector<SavedRegister> saved = {{0x6087, 0, 4, 1}, {0x6081, 0, 4, 2}, {0x6083, 0, 4, 3}};
    ASSERT_TRUE(RestoreDriveRegisters(saved));
    EXPECT_THAT(ReadTexts(), ElementsAre("6087:0/4", "6081:0/4", "6083:0/4"));
    Fake().Reset();
    Fake().FailRead(0x6081, 0);  // the drive does not answer
    EXPECT_FALSE(RestoreDriveRegisters(saved));
    EXPECT_THAT(WriteTexts(), ElementsAre("6087:0=1/4", "6081:0=2/4"));
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x6081,0x00."));
    log_.Clear();
    LinkDisconnect();
    Fake().Reset();
    ConnectCan(3);
    ASSERT_TRUE(RestoreDriveRegisters(saved));
    EXPECT_THAT(ReadTexts(), ::testing::IsEmpty());
}

}  // namespace
