// The motor-type and encoder-swap assistants through their widgets on the link's fake: the
// openings and closings for every kind of drive as ordered reads and writes, the radios and "Ok",
// the phase test's start, polling and chart, the swap detection, and every way of closing a
// running test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QValueAxis>

#include <functional>
#include <limits>
#include <memory>

#include "DriveTestSupport.h"
#include "assistants/MotorTypeCalculator.h"
#include "assistants/SwapModeCalculator.h"
#include "assistants/TestDialogSupport.h"
#include "drivetests/TestChart.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/scaling/RegisterIdMap.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr std::uint32_t kNoDrive = 0;

// A scaling of 7.8125 mA per raw count, exact in binary: 4 V over 12 bits through 0.125 ohm.
DriveScaling TestScaling() {
    DriveScaling scaling;
    scaling.senseResistance = 0.0625;
    scaling.senseGain = 2.0;
    scaling.adcBits = 12;
    scaling.adcReference = 4.0;
    return scaling;
}

class MotorAssistantTest : public DriveTestFixture {
  protected:
    // Connects a drive of productCode (kNoDrive: none, and no register-id map either, as before
    // the first connect) with phasing type 1 and position sensor 4 on it.
    void Open(std::uint32_t productCode) {
        if (productCode == kNoDrive) {
            RegisterIdMap.clear();
            BuildDictionaryK204();
        } else {
            ConnectDrive(productCode);
        }
        for (const auto& [index, subindex] : {std::pair{0x2305, 2}, std::pair{0x2100, 1}}) {
            Fake().SetRegister<std::uint8_t>(static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex), 1);
        }
        Fake().SetRegister<std::uint8_t>(0x2310, 3, 4);
        Fake().SetRegister<std::uint8_t>(0x2311, 0, 0);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0233);  // switched on
        Fake().SetRegister<std::int32_t>(0x6063, 0, 2000);
        for (std::uint8_t phase = 1; phase <= 3; ++phase) {
            Fake().SetRegister<std::int16_t>(0x2600, phase, static_cast<std::int16_t>(phase * 10));
        }
    }

    // The writes of a test's end: controlword 7, then the test voltage at zero.
    static std::vector<std::string> StopWrites() {
        const std::vector<std::string> all = WriteTexts();
        return all.size() < 2 ? all : std::vector<std::string>(all.end() - 2, all.end());
    }

    std::vector<std::string> WritesFrom(std::size_t first) const {
        const std::vector<std::string> all = WriteTexts();
        return first >= all.size() ? std::vector<std::string>{}
                                   : std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                                              all.end());
    }
};

// --- openings and closings ----------------------------------------------------------------------

struct OpeningCase {
    const char* name;
    std::uint32_t productCode;
    std::vector<std::string> reads;
    std::vector<std::string> writes;
    std::vector<std::string> closingWrites;
    bool frequencyHidden;
    std::vector<QString> log;
};

class MotorAssistantOpeningTest : public MotorAssistantTest {
  protected:
    // Opens and cancels the dialog that open() builds for every case: its reads and writes at
    // opening, the controls hidden for family k388, the writes of its destruction and the log.
    // check sees the open dialog.
    template <class Dialog>
    void CheckOpenings(const std::vector<OpeningCase>& cases, const std::function<std::unique_ptr<Dialog>()>& open,
                       const std::vector<int>& hiddenForK388,
                       const std::function<void(const OpeningCase&, Dialog&)>& check = nullptr) {
        for (const OpeningCase& c : cases) {
            SCOPED_TRACE(c.name);
            Open(c.productCode);
            log_.Clear();
            {
                std::unique_ptr<Dialog> dialog = open();
                EXPECT_THAT(ReadTexts(), ElementsAreArray(c.reads));
                EXPECT_THAT(WriteTexts(), ElementsAreArray(c.writes));
                for (int id : hiddenForK388) {
                    EXPECT_EQ(Control<QWidget>(*dialog, id)->isHidden(), c.frequencyHidden) << id;
                }
                if (check) {
                    check(c, *dialog);
                }
                dialog->reject();
            }
            std::vector<std::string> all = c.writes;
            all.insert(all.end(), c.closingWrites.begin(), c.closingWrites.end());
            EXPECT_THAT(WriteTexts(), ElementsAreArray(all));
            EXPECT_THAT(LogTexts(), ElementsAreArray(c.log));
            Fake().Reset();
        }
    }
};

TEST_F(MotorAssistantOpeningTest, MotorTypeOpeningAndClosingForEveryDrive) {
    CheckOpenings<CMotorTypeCalculator>(
        {
            {"no drive", kNoDrive, {}, {}, {}, false, {"Upload from drive failed - Register 0x00,0x00."}},
            {"k204 first", kProductCodeK204First, {"2305:2/1"}, {"2305:2=2/1"}, {"2305:2=1/1"}, false, {}},
            {"k204 second", kProductCodeK204Second, {"2305:2/1"}, {"2305:2=2/1"}, {"2305:2=1/1"}, false, {}},
            {"k388", kProductCodeK388, {"2100:1/1"}, {"2100:1=2/1"}, {"2100:1=1/1"}, true, {}},
        },
        [] { return std::make_unique<CMotorTypeCalculator>(TestScaling()); },
        {kMotorTypeStepperRadio, kMotorTypeStepperText, kMotorTypeFrequencyEdit, kMotorTypeFrequencyLabel},
        [](const OpeningCase& c, CMotorTypeCalculator& dialog) {
            // The chart is set up only once the phasing type was saved and forced.
            EXPECT_EQ(dialog.Chart()->SeriesCount(), c.productCode == kNoDrive ? 0 : 3);
        });
}

TEST_F(MotorAssistantOpeningTest, SwapModeOpeningAndClosingForEveryDrive) {
    CheckOpenings<CSwapModeCalculator>(
        {
            {"no drive", kNoDrive, {}, {}, {}, false, {}},
            {"k204 first", kProductCodeK204First, {"2310:3/1", "2305:2/1"}, {"2310:3=0/1", "2305:2=2/1"},
             {"2310:3=4/1", "2305:2=1/1"}, false, {}},
            {"k204 second", kProductCodeK204Second, {"2305:2/1"}, {"2305:2=2/1"}, {"2305:2=1/1"}, false, {}},
            {"k388", kProductCodeK388, {"2100:1/1"}, {"2100:1=2/1"}, {"2100:1=1/1"}, true, {}},
        },
        [] { return std::make_unique<CSwapModeCalculator>(); }, {kSwapModeFrequencyEdit, kSwapModeFrequencyLabel});
}

// Each assistant opens whole on a 1366 x 768 screen with the chart and the descriptions, and
// has a minimum size that fits it too, at which nothing is cut off, squeezed or overlapping.
TEST_F(MotorAssistantTest, EachAssistantFitsTheScreenWithNoControlSpoiled) {
    Open(kProductCodeK204First);
    const TestScreen screen;
    {
        CMotorTypeCalculator motorType(DriveScaling{});
        EXPECT_THAT(ScreenFitFaults(motorType, screen), IsEmpty());
        motorType.reject();
    }
    CSwapModeCalculator swap;
    EXPECT_THAT(ScreenFitFaults(swap, screen), IsEmpty());
    swap.reject();
}

TEST_F(MotorAssistantTest, AFailedSaveSkipsTheForcingAndItsRestore) {
    Open(kProductCodeK204First);
    Fake().FailRead(0x2305, 2);
    {
        CMotorTypeCalculator dialog(TestScaling());
        EXPECT_EQ(dialog.Chart()->SeriesCount(), 0);
    }
    {
        CSwapModeCalculator dialog;
    }
    // The swap assistant saved the position sensor, then failed on the phasing type: it neither
    // prepares nor restores anything but what it saved.
    EXPECT_THAT(WriteTexts(), ElementsAre("2310:3=4/1"));
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x2305,0x02.",
                                        "Upload from drive failed - Register 0x2305,0x02."));
}

TEST_F(MotorAssistantTest, AFailedPositionSensorWriteEndsTheSwapPreparation) {
    Open(kProductCodeK204First);
    Fake().FailWrite(0x2310, 3);
    {
        CSwapModeCalculator dialog;
        EXPECT_THAT(WriteTexts(), ElementsAre("2310:3=0/1"));  // refused: the phasing type stays
        Fake().ClearFailures(0x2310, 3);
    }
    // Both values were saved, so both go back.
    EXPECT_THAT(WriteTexts(), ElementsAre("2310:3=0/1", "2310:3=4/1", "2305:2=1/1"));
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x2310,0x03."));
}

// --- radios and "Ok" ----------------------------------------------------------------------------

TEST_F(MotorAssistantTest, MotorTypeRadiosShowAndStoreTheDictionaryValue) {
    Open(kProductCodeK204First);
    struct Case {
        std::int64_t dictionary;
        int radioIndex;
        int click;  // radio id to click, 0 none
        std::int64_t stored;
    };
    const std::vector<Case> cases = {
        {13, 0, 0, 13}, {10, 1, 0, 10}, {11, 2, kMotorTypeBlacRadio, 10}, {9, 3, kMotorTypeDcRadio, 13},
        {12, -1, 0, 12},  // neither radio: "Ok" stores nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionary);
        SetRegisterValue(0x6402, 0, c.dictionary);
        FindRegisterEntry(0x6402, 0)->modified = 0;
        CMotorTypeCalculator dialog(TestScaling());
        EXPECT_EQ(dialog.RadioIndex(), c.radioIndex);
        if (c.click != 0) {
            Control<QRadioButton>(dialog, c.click)->click();
        }
        Control<QPushButton>(dialog, kMotorTypeOk)->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(DictionaryValue(0x6402, 0), c.stored);
        EXPECT_EQ(FindRegisterEntry(0x6402, 0)->modified != 0, c.stored != c.dictionary);
    }
    // Nothing of it went to the drive.
    for (const std::string& write : WriteTexts()) {
        EXPECT_EQ(write.rfind("6402", 0), std::string::npos) << write;
    }
}

TEST_F(MotorAssistantTest, SwapModeRadiosAndOkWithNothingSelected) {
    Open(kProductCodeK204First);
    struct Case {
        std::int64_t dictionary;
        int radioIndex;
        std::int64_t stored;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 0}, {1, 1, 1}, {3, -1, 3}, {0xFF, -1, 0xFF}}) {
        SCOPED_TRACE(c.dictionary);
        SetRegisterValue(0x2311, 0, c.dictionary);
        FindRegisterEntry(0x2311, 0)->modified = 0;
        CSwapModeCalculator dialog;
        EXPECT_EQ(dialog.RadioIndex(), c.radioIndex);
        Control<QPushButton>(dialog, kSwapModeOk)->click();
        EXPECT_EQ(DictionaryValue(0x2311, 0), c.stored);
        EXPECT_EQ(FindRegisterEntry(0x2311, 0)->modified, 0);
    }
    SetRegisterValue(0x2311, 0, 3);
    CSwapModeCalculator dialog;
    Control<QRadioButton>(dialog, kSwapModeSwappedRadio)->click();
    Control<QPushButton>(dialog, kSwapModeOk)->click();
    EXPECT_EQ(DictionaryValue(0x2311, 0), 1);
}

TEST_F(MotorAssistantTest, EnterInTheTestFieldsIsSwallowedElsewhereItIsOk) {
    Open(kProductCodeK204First);
    SetRegisterValue(0x6402, 0, 10);
    {
        CMotorTypeCalculator dialog(TestScaling());
        dialog.show();
        for (int id : {kMotorTypeVoltageEdit, kMotorTypeFrequencyEdit}) {
            auto* spin = Control<QSpinBox>(dialog, id);
            spin->setFocus();
            QTest::keyClick(spin, Qt::Key_Return);
            EXPECT_TRUE(dialog.isVisible()) << id;
        }
        Control<QRadioButton>(dialog, kMotorTypeBldcRadio)->click();
        Control<QRadioButton>(dialog, kMotorTypeBldcRadio)->setFocus();
        QTest::keyClick(Control<QRadioButton>(dialog, kMotorTypeBldcRadio), Qt::Key_Return);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(DictionaryValue(0x6402, 0), 11);
    }
    CSwapModeCalculator dialog;
    dialog.show();
    Control<QRadioButton>(dialog, kSwapModeSwappedRadio)->setFocus();
    QTest::keyClick(Control<QRadioButton>(dialog, kSwapModeSwappedRadio), Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// --- the phase test -----------------------------------------------------------------------------

TEST_F(MotorAssistantTest, PhaseTestStartWritesTheExcitationThenPollsEvery200Ms) {
    struct Case {
        const char* name;
        std::uint32_t productCode;
        int voltage;
        std::vector<std::string> writes;
    };
    const std::vector<Case> cases = {
        {"k204", kProductCodeK204First, 10, {"6060:0=-1/1", "2D00:1=3276/2", "2D00:2=10/2", "2C02:3=0/4", "6040:0=15/2"}},
        {"k204 -10 %", kProductCodeK204Second, -10,
         {"6060:0=-1/1", "2D00:1=-3276/2", "2D00:2=10/2", "2C02:3=0/4", "6040:0=15/2"}},
        {"k388 100 %", kProductCodeK388, 100, {"6060:0=-1/1", "2F01:0=32767/2", "2C02:3=0/4", "6040:0=15/2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.productCode);
        SetRegisterValue(0x6402, 0, 10);
        CMotorTypeCalculator dialog(TestScaling());
        Control<QSpinBox>(dialog, kMotorTypeVoltageEdit)->setValue(c.voltage);
        const std::size_t before = Fake().Writes().size();
        Control<QPushButton>(dialog, kMotorTypeStart)->click();
        EXPECT_THAT(WritesFrom(before), ElementsAreArray(c.writes));
        EXPECT_TRUE(dialog.IsRunning());
        EXPECT_EQ(PhaseTestPhaseCount, 3);
        for (int id : {kMotorTypeStart, kMotorTypeOk, kMotorTypeCancel, kMotorTypeVoltageEdit, kMotorTypeBlacRadio,
                       kMotorTypeDcText}) {
            EXPECT_FALSE(Control<QWidget>(dialog, id)->isEnabled()) << id;
        }
        EXPECT_TRUE(Control<QWidget>(dialog, kMotorTypeStop)->isEnabled());
        EXPECT_TRUE(Control<QWidget>(dialog, kMotorTypeClean)->isEnabled());
        const std::size_t beforeStop = Fake().Writes().size();
        Control<QPushButton>(dialog, kMotorTypeStop)->click();
        EXPECT_FALSE(dialog.IsRunning());
        // Stopped, with the test voltage left at zero.
        const std::string voltage = c.productCode == kProductCodeK388 ? "2F01:0=0/2" : "2D00:1=0/2";
        EXPECT_THAT(WritesFrom(beforeStop), ElementsAre("6040:0=7/2", voltage));
        EXPECT_TRUE(Control<QWidget>(dialog, kMotorTypeStart)->isEnabled());
        EXPECT_FALSE(Control<QWidget>(dialog, kMotorTypeStop)->isEnabled());
        Fake().Reset();
    }
    EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(MotorAssistantTest, AFailedExcitationOrEnableLeavesTheTestIdle) {
    Open(kProductCodeK204First);
    CMotorTypeCalculator dialog(TestScaling());
    Fake().FailWrite(0x6060, 0);  // does not stop the start
    Fake().FailWrite(0x2D00, 2);
    Control<QPushButton>(dialog, kMotorTypeStart)->click();
    EXPECT_FALSE(dialog.IsRunning());
    Fake().ClearFailures(0x2D00, 2);
    Fake().FailWrite(0x2C02, 3);
    Control<QPushButton>(dialog, kMotorTypeStart)->click();
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x6060,0x00.",
                                        "Download to drive failed - Register 0x2D00,0x02.",
                                        "Download to drive failed - Register 0x6060,0x00.",
                                        "Download to drive failed - Register 0x2C02,0x03."));
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
}

TEST_F(MotorAssistantTest, ThreePhasesArePlottedInMilliamperes) {
    Open(kProductCodeK204First);
    SetRegisterValue(0x6402, 0, 11);
    Fake().ScriptRegister<std::int16_t>(0x2600, 1, {3, 0, -2});
    Fake().SetRegister<std::int16_t>(0x2600, 3, std::numeric_limits<std::int16_t>::min());
    CMotorTypeCalculator dialog(TestScaling());
    TestChart* chart = dialog.Chart();
    EXPECT_EQ(chart->AxisY()->titleText(), "Current (mA)");
    EXPECT_EQ(chart->AxisX()->titleText(), "200ms/div");
    EXPECT_EQ(chart->AxisY()->max(), 50);
    EXPECT_EQ(chart->AxisY()->min(), -50);
    EXPECT_DOUBLE_EQ(chart->AxisX()->max(), 100.1);
    EXPECT_EQ(chart->Series(2)->name(), "Phase C");
    Control<QPushButton>(dialog, kMotorTypeStart)->click();
    ASSERT_TRUE(ProcessEventsUntil([&] { return chart->Series(0)->count() >= 3; }));
    EXPECT_EQ(chart->Series(0)->at(0).y(), 23);  // 23.4375
    EXPECT_EQ(chart->Series(0)->at(1).y(), 0);
    EXPECT_EQ(chart->Series(0)->at(2).y(), -15);  // -15.625, truncated toward zero
    EXPECT_EQ(chart->Series(0)->at(2).x(), 2);
    EXPECT_EQ(chart->Series(1)->at(0).y(), 156);
    EXPECT_EQ(chart->Series(2)->at(0).y(), -32768);  // saturated
    // The chart's maximum and minimum start at 0: the first positive value is the new axis maximum.
    EXPECT_EQ(chart->AxisY()->max(), 156);
    EXPECT_EQ(chart->AxisY()->min(), -32768);
    Control<QPushButton>(dialog, kMotorTypeClean)->click();
    EXPECT_EQ(chart->Series(0)->count(), 0);
    EXPECT_EQ(chart->ChartMaximum(), 0);
    EXPECT_EQ(chart->AxisY()->max(), 50);
    EXPECT_EQ(chart->AxisY()->min(), -50);
}

TEST_F(MotorAssistantTest, TwoPhasesFollowTheDictionaryNotTheRadio) {
    Open(kProductCodeK204First);
    SetRegisterValue(0x6402, 0, 13);
    for (std::uint8_t phase = 1; phase <= 3; ++phase) {
        Fake().SetRegister<std::int16_t>(0x2600, phase, 0);
    }
    CMotorTypeCalculator dialog(TestScaling());
    Control<QRadioButton>(dialog, kMotorTypeBlacRadio)->click();
    Control<QPushButton>(dialog, kMotorTypeStart)->click();
    EXPECT_EQ(PhaseTestPhaseCount, 2);
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialog.Chart()->Series(1)->count() >= 2; }));
    EXPECT_EQ(dialog.Chart()->Series(2)->count(), 0);
    EXPECT_THAT(ReadTexts(), ::testing::Not(::testing::Contains("2600:3/2")));
    // 0 mA: the axis keeps -50 .. 50.
    EXPECT_EQ(dialog.Chart()->AxisY()->max(), 50);
    EXPECT_EQ(dialog.Chart()->AxisY()->min(), -50);
}

TEST_F(MotorAssistantTest, AFailedCurrentReadSkipsTheTickAndTheTimerGoesOn) {
    Open(kProductCodeK204First);
    SetRegisterValue(0x6402, 0, 10);
    CMotorTypeCalculator dialog(TestScaling());
    Fake().FailRead(0x2600, 2);
    Control<QPushButton>(dialog, kMotorTypeStart)->click();
    ASSERT_TRUE(ProcessEventsUntil([&] { return LogTexts().size() >= 2; }));
    EXPECT_EQ(dialog.Chart()->Series(0)->count(), 0);
    EXPECT_TRUE(dialog.IsRunning());
    EXPECT_EQ(LogTexts()[0], "Upload from drive failed - Register 0x2600,0x02.");
    Fake().ClearFailures(0x2600, 2);
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialog.Chart()->Series(2)->count() >= 1; }));
}

TEST_F(MotorAssistantTest, AnUnknownScalingGivesOneWarningAndNoPoints) {
    Open(kProductCodeK204First);
    SetRegisterValue(0x6402, 0, 10);
    CMotorTypeCalculator dialog(DriveScaling{});  // no drive scaling known
    Control<QPushButton>(dialog, kMotorTypeStart)->click();
    ASSERT_TRUE(ProcessEventsUntil([&] {
        const std::vector<std::string> reads = ReadTexts();
        return std::count(reads.begin(), reads.end(), "2600:3/2") >= 3;
    }));
    EXPECT_THAT(LogTexts(), ElementsAre(QString::fromLatin1(kPhaseCurrentScalingText)));
    EXPECT_EQ(log_.RowAt(0).type, kMessageWarning);
    for (int series = 0; series < 3; ++series) {
        EXPECT_EQ(dialog.Chart()->Series(series)->count(), 0);
    }
}

TEST_F(MotorAssistantTest, StopRightAfterOpeningWritesControlword7) {
    Open(kProductCodeK204First);
    CMotorTypeCalculator dialog(TestScaling());
    // Until the first Start or Stop every control is enabled, Stop too.
    EXPECT_TRUE(Control<QWidget>(dialog, kMotorTypeStop)->isEnabled());
    EXPECT_TRUE(Control<QWidget>(dialog, kMotorTypeStart)->isEnabled());
    Control<QPushButton>(dialog, kMotorTypeStop)->click();
    EXPECT_THAT(StopWrites(), ElementsAre("6040:0=7/2", "2D00:1=0/2"));
    EXPECT_FALSE(Control<QWidget>(dialog, kMotorTypeStop)->isEnabled());
}

TEST_F(MotorAssistantTest, AStartWithNoDriveEndsAtTheTestVoltage) {
    Open(kNoDrive);
    CMotorTypeCalculator dialog(TestScaling());
    log_.Clear();
    Control<QPushButton>(dialog, kMotorTypeStart)->click();
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x6060,0x00.",
                                        "Download to drive failed - Register 0x00,0x00."));
    EXPECT_TRUE(RegisterIdMap.empty());  // the look-ups added nothing
}

// --- closing a running test ---------------------------------------------------------------------

struct ClosingWay {
    const char* name;
    std::function<void(QDialog&)> close;
};

const std::vector<ClosingWay>& ClosingWays() {
    static const std::vector<ClosingWay> ways = {
        {"close box", [](QDialog& dialog) { dialog.close(); }},
        {"Escape", [](QDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); }},
        {"Cancel", [](QDialog& dialog) { dialog.reject(); }},
        {"Ok", [](QDialog& dialog) { dialog.accept(); }},
    };
    return ways;
}

TEST_F(MotorAssistantTest, EveryWayOfClosingStopsARunningPhaseTestFirst) {
    for (const ClosingWay& way : ClosingWays()) {
        SCOPED_TRACE(way.name);
        Open(kProductCodeK204First);
        std::size_t before = 0;
        {
            CMotorTypeCalculator dialog(TestScaling());
            dialog.show();
            Control<QPushButton>(dialog, kMotorTypeStart)->click();
            ASSERT_TRUE(dialog.IsRunning());
            before = Fake().Writes().size();
            way.close(dialog);
            EXPECT_FALSE(dialog.isVisible());
            EXPECT_FALSE(dialog.IsRunning());
            EXPECT_THAT(WritesFrom(before), ElementsAre("6040:0=7/2", "2D00:1=0/2"));
        }
        EXPECT_THAT(WritesFrom(before), ElementsAre("6040:0=7/2", "2D00:1=0/2", "2305:2=1/1"));
        Fake().Reset();
    }
}

TEST_F(MotorAssistantTest, EveryWayOfClosingStopsARunningSwapDetectionFirst) {
    for (const ClosingWay& way : ClosingWays()) {
        SCOPED_TRACE(way.name);
        Open(kProductCodeK204First);
        std::size_t before = 0;
        {
            CSwapModeCalculator dialog;
            dialog.show();
            dialog.OnStartSwapTest();
            ASSERT_TRUE(dialog.IsRunning());
            before = Fake().Writes().size();
            way.close(dialog);
            EXPECT_FALSE(dialog.IsRunning());
            EXPECT_THAT(WritesFrom(before), ElementsAre("6040:0=7/2", "2D00:1=0/2"));
        }
        EXPECT_THAT(WritesFrom(before), ElementsAre("6040:0=7/2", "2D00:1=0/2", "2310:3=4/1", "2305:2=1/1"));
        Fake().Reset();
    }
    EXPECT_THAT(Boxes(), IsEmpty());
}

// --- the swap detection -------------------------------------------------------------------------

TEST_F(MotorAssistantTest, TheDetectionGroupIsDisabledAndStaysSo) {
    Open(kProductCodeK204First);
    CSwapModeCalculator dialog;
    const std::vector<int> detection = {kSwapModeDetectText, kSwapModeVoltageLabel, kSwapModeFrequencyLabel,
                                        kSwapModeStart,      kSwapModeStop,         kSwapModeVoltageEdit,
                                        kSwapModeFrequencyEdit};
    const auto expectDisabled = [&] {
        for (int id : detection) {
            EXPECT_FALSE(Control<QWidget>(dialog, id)->isEnabled()) << id;
        }
    };
    expectDisabled();
    EXPECT_TRUE(Control<QWidget>(dialog, kSwapModeOk)->isEnabled());
    dialog.OnStartSwapTest();
    ASSERT_TRUE(dialog.IsRunning());
    expectDisabled();
    EXPECT_FALSE(Control<QWidget>(dialog, kSwapModeOk)->isEnabled());
    EXPECT_FALSE(Control<QWidget>(dialog, kSwapModeNotSwappedRadio)->isEnabled());
    dialog.StopSwapTest();
    expectDisabled();
    EXPECT_TRUE(Control<QWidget>(dialog, kSwapModeCancel)->isEnabled());
}

TEST_F(MotorAssistantTest, TheDetectionTellsTheSwapModeFromTheMovement) {
    struct Case {
        const char* name;
        std::uint8_t driveSwapMode;
        std::int32_t endPosition;
        MessageBoxResult answer;
        QString box;
        int radioIndex;  // after the answer
    };
    const QString swapped = QString::fromLatin1(kDetectedSwappedText);
    const QString notSwapped = QString::fromLatin1(kDetectedNotSwappedText);
    const std::vector<Case> cases = {
        {"grew, not swapped", 0, 2500, MessageBoxResult::kYes, notSwapped, 0},
        {"fell, not swapped", 0, 1500, MessageBoxResult::kYes, swapped, 1},
        {"grew, swapped", 3, 2500, MessageBoxResult::kYes, swapped, 1},
        {"fell, swapped", 1, 1500, MessageBoxResult::kYes, notSwapped, 0},
        {"answered No", 0, 1500, MessageBoxResult::kNo, swapped, -1},
        {"no movement", 0, 2000, MessageBoxResult::kYes, QString::fromLatin1(kSwapTestFailedText), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(kProductCodeK204First);
        SetRegisterValue(0x2311, 0, 7);  // neither radio at opening
        Fake().SetRegister<std::uint8_t>(0x2311, 0, c.driveSwapMode);
        Fake().ScriptRegister<std::int32_t>(0x6063, 0, {2000, c.endPosition});
        AnswerQuestions(c.answer);
        const std::size_t boxesBefore = Boxes().size();
        CSwapModeCalculator dialog;
        const std::size_t before = Fake().Writes().size();
        dialog.OnStartSwapTest();
        ASSERT_TRUE(dialog.IsRunning());
        EXPECT_THAT(WritesFrom(before),
                    ElementsAre("6060:0=-1/1", "2D00:1=3276/2", "2D00:2=10/2", "2C02:3=0/4", "6040:0=15/2"));
        ASSERT_TRUE(ProcessEventsUntil([&] { return Boxes().size() > boxesBefore; }));
        EXPECT_FALSE(dialog.IsRunning());
        EXPECT_THAT(StopWrites(), ElementsAre("6040:0=7/2", "2D00:1=0/2"));
        ASSERT_EQ(Boxes().size(), boxesBefore + 1);
        EXPECT_EQ(Boxes().back().text, c.box);
        EXPECT_EQ(dialog.RadioIndex(), c.radioIndex);
        EXPECT_EQ(DictionaryValue(0x2311, 0), 7);  // stored only by "Ok"
    }
}

TEST_F(MotorAssistantTest, AFailingPositionReadStopsTheDetection) {
    Open(kProductCodeK204First);
    CSwapModeCalculator dialog;
    dialog.OnStartSwapTest();
    ASSERT_TRUE(dialog.IsRunning());
    Fake().FailRead(0x6063, 0);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !dialog.IsRunning(); }));
    EXPECT_THAT(StopWrites(), ElementsAre("6040:0=7/2", "2D00:1=0/2"));
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x6063,0x00."));
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(MotorAssistantTest, AFailingStartPositionReadStopsTheDetectionAtOnce) {
    Open(kProductCodeK204First);
    CSwapModeCalculator dialog;
    Fake().FailRead(0x6063, 0);
    dialog.OnStartSwapTest();
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_THAT(StopWrites(), ElementsAre("6040:0=7/2", "2D00:1=0/2"));
}

TEST_F(MotorAssistantTest, AFailedSwapModeReadEndsTheDetectionStart) {
    Open(kProductCodeK204First);
    CSwapModeCalculator dialog;
    Fake().FailRead(0x2311, 0);
    const std::size_t before = Fake().Writes().size();
    dialog.OnStartSwapTest();
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_THAT(WritesFrom(before), IsEmpty());
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x2311,0x00."));
}

}  // namespace
