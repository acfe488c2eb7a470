// The drive-test steps on the link's fake with a clock that only the wait's pauses move.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <functional>
#include <future>
#include <limits>

#include "DriveTestSupport.h"
#include "drivetests/DriveTestSteps.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr std::uint16_t kEnabled = 0x4027;
constexpr std::uint16_t kSwitchedOn = 0x4023;
const char kTimeoutText[] = "Transition to 'Operation enabled' status not posible.";

class DriveTestStepsTest : public DriveTestFixture {
  protected:
    void SetUp() override {
        DriveTestFixture::SetUp();
        ConnectDrive(kProductCodeK204First);
    }
    // k204 phasing time register.
    static void SetPhasingTime(std::uint32_t ms) { Fake().SetRegister<std::uint32_t>(0x2306, 1, ms); }
};

// --- transfers and reports ---------------------------------------------------------------------

TEST_F(DriveTestStepsTest, FailureReportsNameTheRegisterInUpperCaseHex) {
    ReportTransferFailure(TransferDirection::kRead, 0x6041, 0);
    ReportTransferFailure(TransferDirection::kWrite, 0x2C02, 3);
    ReportTransferFailure(TransferDirection::kWrite, 0x10, 0xAB);
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x6041,0x00.",
                                        "Download to drive failed - Register 0x2C02,0x03.",
                                        "Download to drive failed - Register 0x10,0xAB."));
    EXPECT_EQ(log_.RowAt(0).type, kMessageError);
}

TEST_F(DriveTestStepsTest, TransfersUseTheWidthAndTheShortTimeOut) {
    Fake().SetRegister<std::int16_t>(0x6077, 0, -5);
    std::int16_t torque = 0;
    ASSERT_TRUE(ReadTestValue(std::uint16_t{0x6077}, 0, torque));
    EXPECT_EQ(torque, -5);
    ASSERT_TRUE(WriteTestValue(std::uint16_t{0x6060}, 0, std::int8_t{-1}));
    const std::vector<FakeCall> calls = Fake().Calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].args, (std::vector<std::int64_t>{0x6077, 0, 2, kTestTransferTimeoutMs}));
    EXPECT_THAT(WriteTexts(), ElementsAre("6060:0=-1/1"));
    EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(DriveTestStepsTest, AFailedReadLeavesTheValueAndLogsOneRow) {
    Fake().FailRead(0x6063, 0);
    std::int32_t position = 1234;
    EXPECT_FALSE(ReadTestValue(std::uint16_t{0x6063}, 0, position));
    EXPECT_EQ(position, 1234);
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x6063,0x00."));
}

// --- enable -------------------------------------------------------------------------------------

TEST_F(DriveTestStepsTest, EnableEndsTheProgramThenSendsSwitchOnAndEnableOnTheControlword) {
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
    ASSERT_TRUE(EnableOperationForTest());
    EXPECT_THAT(WriteTexts(), ElementsAre("2C02:3=0/4", "6040:0=15/2"));
    EXPECT_THAT(ReadTexts(), ElementsAre("6040:0/2"));
}

TEST_F(DriveTestStepsTest, AFailedEndOfProgramLogsItsRegisterAndStopsTheEnable) {
    Fake().FailWrite(0x2C02, 3);
    EXPECT_FALSE(EnableOperationForTest());
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x2C02,0x03."));
    EXPECT_THAT(WriteTexts(), ElementsAre("2C02:3=0/4"));  // nothing after it
}

TEST_F(DriveTestStepsTest, AFailedCommandIsReportedAsAFailedControlwordWrite) {
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0);
    Fake().FailWrite(0x6040, 0);
    EXPECT_FALSE(EnableOperationForTest());
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x6040,0x00."));
}

// --- the wait -----------------------------------------------------------------------------------

TEST_F(DriveTestStepsTest, OperationEnabledTestAppliesTheMaskWithBit14) {
    struct Case {
        std::uint16_t statusword;
        bool enabled;
    };
    for (const Case c : {Case{0x0027, false}, Case{0x4027, true}, Case{0x4037, true}, Case{0xC0A7, true},
                         Case{0x4023, false}, Case{0x402F, false}, Case{0x4067, false}, Case{0x0000, false}}) {
        EXPECT_EQ(IsOperationEnabled(c.statusword), c.enabled) << std::hex << c.statusword;
    }
}

TEST_F(DriveTestStepsTest, TimeOutIsSixTimesThePhasingTimeWithoutOverflow) {
    EXPECT_EQ(OperationEnabledTimeoutMs(0), 1000);
    EXPECT_EQ(OperationEnabledTimeoutMs(1000), 6000);
    EXPECT_EQ(OperationEnabledTimeoutMs(std::numeric_limits<std::uint32_t>::max()), 25769803770LL);
}

TEST_F(DriveTestStepsTest, WaitTimesOutAfterItsTimeOutWithTheBox) {
    struct Case {
        std::uint32_t phasing;
        std::int64_t waitedMs;
    };
    for (const Case c : {Case{0, 1000}, Case{1000, 6000}, Case{250, 1500}}) {
        SCOPED_TRACE(c.phasing);
        SetPhasingTime(c.phasing);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0027);
        const std::int64_t before = ElapsedMs();
        const std::size_t boxesBefore = Boxes().size();
        EXPECT_EQ(WaitOperationEnabled(500), WaitResult::kFailed);
        EXPECT_EQ(ElapsedMs() - before, c.waitedMs);
        const std::vector<SeenBox> boxes = Boxes();
        ASSERT_EQ(boxes.size(), boxesBefore + 1);
        EXPECT_EQ(boxes.back().text, kTimeoutText);
        EXPECT_EQ(boxes.back().icon, MessageBoxIcon::kError);
        EXPECT_EQ(boxes.back().buttons, MessageBoxButtons::kOk);
    }
    EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(DriveTestStepsTest, WaitEndsWhenTheDriveGetsThere) {
    SetPhasingTime(1000);
    Fake().ScriptRegister<std::uint16_t>(0x6041, 0, {0x0021, kSwitchedOn, 0x0027, kEnabled});
    EXPECT_EQ(WaitOperationEnabled(500), WaitResult::kEnabled);
    EXPECT_THAT(Pauses(), ElementsAre(500, 500, 500));
    EXPECT_THAT(ReadTexts(), ElementsAre("2306:1/4", "6041:0/2", "6041:0/2", "6041:0/2", "6041:0/2"));
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(DriveTestStepsTest, AFailedPhasingReadIsLoggedOnceAndTheWaitRunsOneSecond) {
    Fake().FailRead(0x2306, 1);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0);
    EXPECT_EQ(WaitOperationEnabled(100), WaitResult::kFailed);
    EXPECT_EQ(ElapsedMs(), 1000);
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x2306,0x01."));
    EXPECT_EQ(Boxes().size(), 1U);
}

TEST_F(DriveTestStepsTest, AFailedStatuswordReadEndsTheWaitAtOnceWithoutABox) {
    SetPhasingTime(1000);
    Fake().FailRead(0x6041, 0);
    EXPECT_EQ(WaitOperationEnabled(500), WaitResult::kFailed);
    EXPECT_THAT(Pauses(), IsEmpty());
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x6041,0x00."));
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(DriveTestStepsTest, AnAbortedWaitShowsNoBoxEvenPastTheDeadline) {
    SetPhasingTime(0);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0027);
    std::atomic<bool> abort{false};
    // The abort comes during the pause that also passes the deadline.
    SetDriveTestTiming({[] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1); },
                        [&abort](std::int32_t) { abort = true; }});
    EXPECT_EQ(WaitOperationEnabled(100, &abort), WaitResult::kAborted);
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(DriveTestStepsTest, AnAbortSetWhenTheDriveIsEnabledStillAborts) {
    Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
    std::atomic<bool> abort{true};
    EXPECT_EQ(WaitOperationEnabled(100, &abort), WaitResult::kAborted);
    std::atomic<bool> notSet{false};
    EXPECT_EQ(WaitOperationEnabled(100, &notSet), WaitResult::kEnabled);
}

TEST_F(DriveTestStepsTest, AWorkerHandsTheTimeOutBoxToTheGuiThreadWithoutWaiting) {
    SetPhasingTime(0);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0);
    std::atomic<bool> abort{false};
    auto worker = std::async(std::launch::async, [&abort] { return WaitOperationEnabled(100, &abort); });
    // The worker ends while the GUI thread runs no events: it did not wait for the box.
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(worker.get(), WaitResult::kFailed);
    EXPECT_THAT(Boxes(), IsEmpty());
    ASSERT_TRUE(ProcessEventsUntil([this] { return !Boxes().empty(); }));
    EXPECT_EQ(Boxes()[0].text, kTimeoutText);
    EXPECT_EQ(Boxes()[0].thread, std::this_thread::get_id());
}

// --- modes, set-points, stop ---------------------------------------------------------------------

TEST_F(DriveTestStepsTest, ModeWritesAreOneSignedByte) {
    EXPECT_TRUE(SetTestModeOfOperation());
    EXPECT_TRUE(WriteModeOfOperation(kModeHoming));
    EXPECT_THAT(WriteTexts(), ElementsAre("6060:0=-1/1", "6060:0=6/1"));
}

TEST_F(DriveTestStepsTest, ASetPointClearsBits4And6ThenSetsBits4And5) {
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x005F);
    ASSERT_TRUE(TriggerProfileSetPoint());
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=15/2", "6040:0=63/2"));
}

TEST_F(DriveTestStepsTest, ASetPointStopsAtTheFirstFailure) {
    Fake().FailRead(0x6040, 0);
    EXPECT_FALSE(TriggerProfileSetPoint());
    EXPECT_THAT(WriteTexts(), IsEmpty());
    Fake().ClearFailures(0x6040, 0);
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x000F);
    Fake().FailWrite(0x6040, 0);
    EXPECT_FALSE(TriggerProfileSetPoint());
    EXPECT_EQ(WriteTexts().size(), 1U);
    EXPECT_EQ(LogTexts().size(), 2U);
}

TEST_F(DriveTestStepsTest, StopWritesControlword7) {
    EXPECT_TRUE(WriteStopControlword());
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=7/2"));
}

// --- the end of a test ------------------------------------------------------------------------------

TEST_F(DriveTestStepsTest, TheEndLeavesEveryTargetAtZeroAndReadsTheStatuswordBack) {
    Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
    EXPECT_TRUE(EndDriveTest(kTestTargetTorque | kTestTargetVelocity | kTestTargetVoltage));
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=7/2", "6071:0=0/2", "60FF:0=0/4", "2D00:1=0/2"));
    // The statusword answered after the writes confirms them.
    EXPECT_THAT(ReadTexts(), ElementsAre("6041:0/2"));
    ReportTestEnd(TestEnd::kStopped, true);
    EXPECT_THAT(LogTexts(), IsEmpty());
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(DriveTestStepsTest, AnEndTheDriveDoesNotConfirmIsNoSuccess) {
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::vector<QString> rows;
    };
    const QString mayBeEnabled = QString::fromLatin1(kDriveMayStillBeEnabledText);
    const std::vector<Case> cases = {
        {"statusword not answered",
         [] { Fake().FailRead(0x6041, 0); },
         {"Upload from drive failed - Register 0x6041,0x00.", mayBeEnabled}},
        {"target refused",
         [] { Fake().FailWrite(0x60FF, 0); },
         {"Download to drive failed - Register 0x60FF,0x00.", mayBeEnabled}},
        // A drive that keeps operation enabled past the wait (a stop it did not take).
        {"still enabled", [this] { KeepStatusword(); }, {mayBeEnabled}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake().Reset();
        log_.Clear();
        const std::size_t boxes = Boxes().size();
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
        c.fault();
        EXPECT_FALSE(EndDriveTest(kTestTargetVelocity));
        ReportTestEnd(TestEnd::kStopped, false);
        EXPECT_THAT(LogTexts(), ElementsAreArray(c.rows));
        EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=7/2", "60FF:0=0/4"));
        ASSERT_EQ(Boxes().size(), boxes + 1);
        EXPECT_EQ(Boxes().back().text, mayBeEnabled);
        EXPECT_EQ(Boxes().back().icon, MessageBoxIcon::kError);
    }
}

TEST_F(DriveTestStepsTest, TheStatuswordIsReadUntilOperationIsDisabledForAtMostASecond) {
    Fake().ScriptRegister<std::uint16_t>(0x6041, 0, {kEnabled, kEnabled, kSwitchedOn});
    EXPECT_TRUE(ConfirmOperationDisabled());
    EXPECT_THAT(Pauses(), ElementsAre(kStopConfirmPauseMs, kStopConfirmPauseMs));
    Fake().StoreRegister<std::uint16_t>(0x6041, 0, kEnabled);
    EXPECT_FALSE(ConfirmOperationDisabled());
    EXPECT_EQ(ElapsedMs(), 2 * kStopConfirmPauseMs + kStopConfirmTimeoutMs);
}

TEST_F(DriveTestStepsTest, AFaultOrASilentDriveTellsWhyTheTestEndedInOneBox) {
    ReportTestEnd(TestEnd::kDriveFault, true);
    ReportTestEnd(TestEnd::kDriveSilent, false);
    EXPECT_THAT(LogTexts(),
                ElementsAre("The drive reported a fault: the test was ended.",
                            "The drive stopped answering: the test was ended.",
                            "The drive did not confirm the end of the test: it may still be enabled."));
    ASSERT_EQ(Boxes().size(), 2U);
    EXPECT_EQ(Boxes()[0].text, "The drive reported a fault: the test was ended.");
    EXPECT_EQ(Boxes()[1].text,
              "The drive stopped answering: the test was ended.\nThe drive did not confirm the "
              "end of the test: it may still be enabled.");
}

TEST_F(DriveTestStepsTest, ThreeFailedPollsInARowOrAFaultBitEndATest) {
    TestPollWatch watch;
    EXPECT_FALSE(watch.Poll(false).end);
    EXPECT_FALSE(watch.Poll(false).end);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
    const TestPoll answered = watch.Poll(true);  // an answered poll starts the count again
    EXPECT_FALSE(answered.end);
    EXPECT_EQ(answered.statusword, kEnabled);
    EXPECT_FALSE(watch.Poll(false).end);
    Fake().FailRead(0x6041, 0);
    EXPECT_FALSE(watch.Poll(true).end);  // an unanswered statusword is a failed poll
    EXPECT_EQ(watch.Poll(false).end, TestEnd::kDriveSilent);
    Fake().ClearFailures(0x6041, 0);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0298);  // fault
    const TestPoll fault = watch.Poll(true);
    EXPECT_EQ(fault.end, TestEnd::kDriveFault);
    EXPECT_FALSE(fault.statusword);
}

// --- excitation ---------------------------------------------------------------------------------

TEST_F(DriveTestStepsTest, TestVoltageWordTruncatesAndKeepsTheLow16Bits) {
    struct Case {
        std::int32_t percent;
        std::uint16_t word;
    };
    for (const Case c : {Case{0, 0}, Case{1, 327}, Case{50, 0x3FFF}, Case{100, 0x7FFF}, Case{-50, 0xC001},
                         Case{200, 0xFFFE}}) {
        EXPECT_EQ(TestVoltageWord(c.percent), c.word) << c.percent;
    }
}

TEST_F(DriveTestStepsTest, ExcitationWritesTheFrequencyExceptOnK388) {
    ASSERT_TRUE(SetTestExcitation(50, 120));
    EXPECT_THAT(WriteTexts(), ElementsAre("2D00:1=16383/2", "2D00:2=120/2"));
    Fake().Reset();
    ConnectDrive(kProductCodeK388);
    ASSERT_TRUE(SetTestExcitation(10, 120));
    EXPECT_THAT(WriteTexts(), ElementsAre("2F01:0=3276/2"));
}

TEST_F(DriveTestStepsTest, AFailedTestVoltageStopsTheExcitation) {
    Fake().FailWrite(0x2D00, 1);
    EXPECT_FALSE(SetTestExcitation(50, 120));
    EXPECT_THAT(WriteTexts(), ElementsAre("2D00:1=16383/2"));
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x2D00,0x01."));
}

// --- the apply offer ----------------------------------------------------------------------------

TEST_F(DriveTestStepsTest, EqualValuesAtTheirWidthAskNothingAndStoreNothing) {
    SetRegisterValue(0x6098, 0, 35);
    const std::vector<TestedValue> values = {{0x6098, 0, 1, 35 + 256, 35}, {0x6081, 0, 4, 1000, 1000},
                                             {0x2102, 1, 2, 0x10000 + 7, 7}};
    EXPECT_FALSE(TestedValuesDiffer(values));
    EXPECT_FALSE(OfferDictionaryApply(values));
    EXPECT_THAT(Boxes(), IsEmpty());
    QString text;
    ASSERT_TRUE(FormatRegisterValue(0x6098, 0, text));
    EXPECT_EQ(text, "35");
}

TEST_F(DriveTestStepsTest, YesStoresEveryTestedValueAndNoStoresNone) {
    SetRegisterValue(0x6083, 0, 100);
    SetRegisterValue(0x6084, 0, 200);
    const std::vector<TestedValue> values = {{0x6083, 0, 4, 100, 100}, {0x6084, 0, 4, 250, 200}};
    AnswerQuestions(MessageBoxResult::kNo);
    EXPECT_FALSE(OfferDictionaryApply(values));
    QString text;
    ASSERT_TRUE(FormatRegisterValue(0x6084, 0, text));
    EXPECT_EQ(text, "200");
    AnswerQuestions(MessageBoxResult::kYes);
    EXPECT_TRUE(OfferDictionaryApply(values));
    ASSERT_TRUE(FormatRegisterValue(0x6084, 0, text));
    EXPECT_EQ(text, "250");
    const std::vector<SeenBox> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2U);
    EXPECT_EQ(boxes[0].text,
              "Apply new configure parameters to current configuration?\n\nNew configuration will not be "
              "downloaded to drive.");
    EXPECT_EQ(boxes[0].icon, MessageBoxIcon::kQuestion);
    EXPECT_EQ(boxes[0].buttons, MessageBoxButtons::kYesNo);
    EXPECT_THAT(WriteTexts(), IsEmpty());  // nothing goes to the drive
}

}  // namespace
