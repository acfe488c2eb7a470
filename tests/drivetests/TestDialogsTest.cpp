// The motion-mode and homing dialogs through their widgets on the link's fake: openings, start
// sequences as exact ordered writes, polling, the control tables, closing (stop first, then the
// restore of the drive's own values and the offer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QValueAxis>

#include <functional>
#include <memory>

#include "DriveTestSupport.h"
#include "assistants/HomingTestDlg.h"
#include "assistants/MotionTestDlg.h"
#include "assistants/TestDialogSupport.h"
#include "drivetests/TestChart.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr std::uint16_t kEnabled = 0x4027;

// Types a value into a spin box and presses Enter in it, as the user does.
void EnterValue(QSpinBox* spin, int value) {
    spin->setFocus();
    spin->setValue(value);
    QTest::keyClick(spin, Qt::Key_Return);
}

class DialogTest : public DriveTestFixture {
  protected:
    void SetUp() override {
        DriveTestFixture::SetUp();
        ConnectDrive(kProductCodeK204First);
        RememberedMotionTest() = {};
        RememberedHomingTest() = {};
        // A drive at rest: enabled as soon as asked.
        Fake().SetRegister<std::uint8_t>(0x2430, 0, 0);      // command source: Network
        Fake().SetRegister<std::uint32_t>(0x2306, 1, 0);     // phasing time
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
        Fake().SetRegister<std::int32_t>(0x6063, 0, 2000);
        Fake().SetRegister<std::int32_t>(0x6062, 0, 2000);
        Fake().SetRegister<std::uint16_t>(0x6072, 0, 3000);
        Fake().SetRegister<std::uint32_t>(0x607F, 0, 50000);
        Fake().SetRegister<std::uint32_t>(0x6080, 0, 60000);
        Fake().SetRegister<std::uint32_t>(0x60C5, 0, 1000000);
        Fake().SetRegister<std::uint32_t>(0x60C6, 0, 1000000);
        // The drive's profile differs from the dictionary's.
        for (const auto& [index, drive, dictionary] :
             {std::tuple{0x6087, 11, 101}, std::tuple{0x6081, 22, 202}, std::tuple{0x6083, 33, 303},
              std::tuple{0x6084, 44, 404}}) {
            Fake().SetRegister<std::int32_t>(static_cast<std::uint16_t>(index), 0, drive);
            SetRegisterValue(static_cast<std::uint16_t>(index), 0, dictionary);
        }
        Fake().SetRegister<std::int16_t>(0x6077, 0, 0);
        Fake().SetRegister<std::int16_t>(0x6074, 0, 0);
        Fake().SetRegister<std::int32_t>(0x606C, 0, 0);
        Fake().SetRegister<std::int32_t>(0x606B, 0, 0);
        // Homing registers on the drive.
        Fake().SetRegister<std::int8_t>(0x6098, 0, 17);
        Fake().SetRegister<std::int32_t>(0x6099, 1, 1000);
        Fake().SetRegister<std::int32_t>(0x6099, 2, 100);
        Fake().SetRegister<std::int32_t>(0x609A, 0, 5000);
        Fake().SetRegister<std::int32_t>(0x607C, 0, 0);
        Fake().SetRegister<std::uint16_t>(0x2102, 1, 20000);
        Fake().SetRegister<std::uint16_t>(0x2102, 2, 500);
    }

    // Writes from the ordinal-th on.
    static std::vector<std::string> WritesFrom(std::size_t first) {
        const std::vector<std::string> all = WriteTexts();
        return first >= all.size() ? std::vector<std::string>{}
                                   : std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first),
                                                              all.end());
    }
};

// --- motion-mode test ---------------------------------------------------------------------------

TEST_F(DialogTest, MotionCloseWithoutStartStopsThenRestoresTheDrivesValues) {
    AnswerQuestions(MessageBoxResult::kNo);
    {
        CMotionTestDlg dialog;
        EXPECT_THAT(WriteTexts(), IsEmpty());  // opening writes nothing
        EXPECT_FALSE(dialog.IsRunning());
        Control<QPushButton>(dialog, kDriveTestDone)->click();
    }
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=7/2", "2430:0=0/1", "6087:0=11/4", "6081:0=22/4", "6083:0=33/4",
                                          "6084:0=44/4"));
    // The remembered values came from the dictionary, so nothing differs and nothing is asked.
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(DialogTest, MotionStartWritesTheSetUpOfEachModeThenPolls) {
    struct Case {
        int radio;
        std::vector<std::string> writes;
        std::vector<std::string> stop;  // the stop leaves the mode's target at zero
    };
    const std::vector<Case> cases = {
        {kMotionTorqueRadio,
         {"6087:0=101/4", "6060:0=4/1", "2C02:3=0/4", "6040:0=15/2", "6071:0=0/2"},
         {"6040:0=7/2", "6071:0=0/2"}},
        {kMotionVelocityRadio,
         {"6083:0=303/4", "6084:0=404/4", "6060:0=3/1", "2C02:3=0/4", "6040:0=15/2", "60FF:0=0/4"},
         {"6040:0=7/2", "60FF:0=0/4"}},
        {kMotionPositionRadio,
         {"6081:0=202/4", "6083:0=303/4", "6084:0=404/4", "6060:0=1/1", "2C02:3=0/4", "6040:0=15/2",
          "607A:0=2000/4", "6040:0=15/2", "6040:0=63/2"},
         {"6040:0=7/2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radio);
        CMotionTestDlg dialog;
        Control<QRadioButton>(dialog, c.radio)->click();
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        const std::size_t before = Fake().Writes().size();
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        EXPECT_THAT(WritesFrom(before), ::testing::ElementsAreArray(c.writes));
        EXPECT_TRUE(dialog.IsRunning());
        EXPECT_FALSE(Control<QPushButton>(dialog, kDriveTestStart)->isEnabled());
        EXPECT_TRUE(Control<QPushButton>(dialog, kDriveTestStop)->isEnabled());
        EXPECT_TRUE(Control<QSpinBox>(dialog, kMotionTargetEdit)->isEnabled());
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialog.Chart()->Series(1)->count() >= 2; }));
        const std::size_t beforeStop = Fake().Writes().size();
        Control<QPushButton>(dialog, kDriveTestStop)->click();
        EXPECT_FALSE(dialog.IsRunning());
        EXPECT_THAT(WritesFrom(beforeStop), ::testing::ElementsAreArray(c.stop));
    }
    EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(DialogTest, MotionPollingPlotsTargetActualAndDemand) {
    CMotionTestDlg dialog;
    Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
    Fake().ScriptRegister<std::int32_t>(0x606C, 0, {100, 300, 700});
    Fake().SetRegister<std::int32_t>(0x606B, 0, 800);
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialog.Chart()->Series(1)->count() >= 3; }));
    EXPECT_EQ(dialog.Chart()->Series(1)->at(2).y(), 700);
    EXPECT_EQ(dialog.Chart()->Series(2)->at(0).y(), 800);
    EXPECT_EQ(dialog.Chart()->Series(0)->at(0).y(), 0);
    EXPECT_GE(dialog.Chart()->AxisY()->max(), 800);  // grew past 10
    EXPECT_EQ(Control<QLabel>(dialog, kMotionTargetCaption)->text(), "Target Velocity: 0 (inc/s)");
    EXPECT_TRUE(Control<QLabel>(dialog, kDriveTestActualCaption)->text().startsWith("Actual Velocity: "));
    // Unchecking "Plot demand value" hides the series but keeps collecting it.
    Control<QCheckBox>(dialog, kMotionPlotDemand)->click();
    EXPECT_FALSE(dialog.Chart()->Series(2)->isVisible());
    const int demand = dialog.Chart()->Series(2)->count();
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialog.Chart()->Series(2)->count() > demand; }));
}

TEST_F(DialogTest, MotionEnterInTheTargetSendsIt) {
    CMotionTestDlg dialog;
    dialog.show();
    Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    const std::size_t before = Fake().Writes().size();
    EnterValue(Control<QSpinBox>(dialog, kMotionTargetEdit), 1500);
    EXPECT_THAT(WritesFrom(before), ElementsAre("60FF:0=1500/4"));
    EXPECT_EQ(Control<QLabel>(dialog, kMotionTargetCaption)->text(), "Target Velocity: 1500 (inc/s)");
    EXPECT_TRUE(dialog.isVisible());  // Enter did not close it
}

TEST_F(DialogTest, MotionEnterInMinWithMinAboveMaxKeepsTheChartAxis) {
    CMotionTestDlg dialog;
    dialog.show();
    Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    EnterValue(Control<QSpinBox>(dialog, kMotionMaxEdit), 100);
    EXPECT_EQ(dialog.Chart()->AxisY()->max(), 100);
    EXPECT_EQ(dialog.Chart()->AxisY()->min(), -50000);
    EnterValue(Control<QSpinBox>(dialog, kMotionMinEdit), 300);
    // The target range follows (an empty range keeps its minimum) but the axis stays.
    EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->minimum(), 300);
    EXPECT_EQ(dialog.Chart()->AxisY()->max(), 100);
    EXPECT_EQ(dialog.Chart()->AxisY()->min(), -50000);
    EXPECT_EQ(dialog.Chart()->ChartMaximum(), 10);  // the chart's limits were not touched
    EXPECT_EQ(RememberedMotionTest().velocity.minimum, 300);
    EXPECT_EQ(RememberedMotionTest().velocity.maximum, 100);
}

TEST_F(DialogTest, MotionSecondOpeningStartsInTorqueKeepingLimitsAndProfile) {
    {
        CMotionTestDlg dialog;
        Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
        Control<QSpinBox>(dialog, kMotionAccelerationEdit)->setValue(777);
        EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->maximum(), 50000);
        dialog.accept();
    }
    // The limits are read only while they hold their initial values.
    Fake().SetRegister<std::uint32_t>(0x607F, 0, 9);
    const std::size_t readsBefore = ReadTexts().size();
    CMotionTestDlg dialog;
    EXPECT_EQ(dialog.Mode(), MotionMode::kTorque);
    EXPECT_TRUE(Control<QRadioButton>(dialog, kMotionTorqueRadio)->isChecked());
    EXPECT_EQ(Control<QSpinBox>(dialog, kMotionAccelerationEdit)->value(), 777);
    Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
    EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->maximum(), 50000);
    const std::vector<std::string> reads = ReadTexts();
    EXPECT_THAT(std::vector<std::string>(reads.begin() + static_cast<std::ptrdiff_t>(readsBefore), reads.end()),
                ::testing::Not(::testing::Contains("607F:0/4")));
}

TEST_F(DialogTest, MotionAFailedVelocityLimitGivesZeroRangeWithoutLatching) {
    Fake().FailRead(0x6080, 0);
    {
        CMotionTestDlg dialog;
        Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
        EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->minimum(), 0);
        EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->maximum(), 0);
        dialog.accept();
    }
    EXPECT_EQ(RememberedMotionTest().velocity.maximum, MotionTestMemory::kInitialLimit);
    Fake().ClearFailures(0x6080, 0);
    CMotionTestDlg dialog;
    Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
    EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->maximum(), 50000);
    EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->minimum(), -50000);
}

TEST_F(DialogTest, MotionTorqueLimitIsClampedBeforeNegation) {
    Fake().SetRegister<std::uint16_t>(0x6072, 0, 0xFFFF);
    CMotionTestDlg dialog;
    EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->maximum(), 32767);
    EXPECT_EQ(Control<QSpinBox>(dialog, kMotionTargetEdit)->minimum(), -32767);
}

TEST_F(DialogTest, MotionWithPwmSourceKeepsTheTargetDisabled) {
    Fake().SetRegister<std::uint8_t>(0x2430, 0, 2);
    CMotionTestDlg dialog;
    EXPECT_TRUE(Control<QRadioButton>(dialog, kMotionPwmRadio)->isChecked());
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning());
    EXPECT_FALSE(Control<QSpinBox>(dialog, kMotionTargetEdit)->isEnabled());
    dialog.accept();
    EXPECT_EQ(WriteTexts()[WriteTexts().size() - 5], "2430:0=2/1");
}

TEST_F(DialogTest, MotionCommandSourceRadioWritesAtOnce) {
    CMotionTestDlg dialog;
    Control<QRadioButton>(dialog, kMotionGearingRadio)->click();
    EXPECT_THAT(WriteTexts(), ElementsAre("2430:0=5/1"));
    EXPECT_EQ(RememberedMotionTest().commandSource, 5);
}

// A radio checked without a mouse click (by the keyboard, by assistive technology) acts as a
// click does: the dialog shows the mode, and Start runs that mode.
TEST_F(DialogTest, MotionModeRadioCheckedWithoutAClickIsTheModeStartRuns) {
    struct Case {
        int radio;
        MotionMode mode;
        const char* target;
        const char* modeWrite;
    };
    const Case cases[] = {
        {kMotionVelocityRadio, MotionMode::kVelocity, "Target Velocity (inc/s)", "6060:0=3/1"},
        {kMotionPositionRadio, MotionMode::kPosition, "Target Position (inc)", "6060:0=1/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modeWrite);
        CMotionTestDlg dialog;
        auto* radio = Control<QRadioButton>(dialog, c.radio);
        ASSERT_TRUE(ToggleAsAssistiveTechnology(radio));
        ASSERT_TRUE(radio->isChecked());
        EXPECT_EQ(dialog.Mode(), c.mode);
        EXPECT_EQ(Control<QLabel>(dialog, kMotionTargetLabel)->text(), c.target);
        const std::size_t before = Fake().Writes().size();
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        ASSERT_TRUE(dialog.IsRunning());
        const std::vector<std::string> writes = WritesFrom(before);
        EXPECT_THAT(writes, ::testing::Contains(c.modeWrite));
        EXPECT_THAT(writes, ::testing::Not(::testing::Contains("6060:0=4/1")));
        dialog.accept();
    }
}

TEST_F(DialogTest, MotionCommandSourceRadioCheckedWithoutAClickWritesAtOnce) {
    CMotionTestDlg dialog;
    ASSERT_TRUE(ToggleAsAssistiveTechnology(Control<QRadioButton>(dialog, kMotionPwmRadio)));
    EXPECT_THAT(WriteTexts(), ElementsAre("2430:0=2/1"));
    EXPECT_EQ(RememberedMotionTest().commandSource, 2);
    // The target field follows the source at the next Start: PWM keeps it disabled.
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning());
    EXPECT_FALSE(Control<QSpinBox>(dialog, kMotionTargetEdit)->isEnabled());
    dialog.accept();
}

TEST_F(DialogTest, MotionAFailedCommandSourceReadLeavesOnlyDone) {
    Fake().FailRead(0x2430, 0);
    RememberedMotionTest().profile.acceleration = 777;
    {
        CMotionTestDlg dialog;
        for (QWidget* widget : dialog.findChildren<QWidget*>()) {
            if (widget->objectName() == QString::number(kDriveTestDone)) {
                EXPECT_TRUE(widget->isEnabled());
            } else if (!widget->isAncestorOf(Control<QPushButton>(dialog, kDriveTestDone))) {
                EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
            }
        }
        dialog.accept();
    }
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=7/2"));
    EXPECT_THAT(Boxes(), IsEmpty());
    EXPECT_EQ(RememberedMotionTest().profile.acceleration, 777);  // nothing taken from unset fields
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x2430,0x00."));
}

TEST_F(DialogTest, MotionAFailedPositionReadAfterEnablingStopsTheTest) {
    CMotionTestDlg dialog;
    Control<QRadioButton>(dialog, kMotionPositionRadio)->click();
    Fake().FailRead(0x6063, 0);
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    EXPECT_FALSE(dialog.IsRunning());
    EXPECT_EQ(WriteTexts().back(), "6040:0=7/2");
    EXPECT_TRUE(Control<QPushButton>(dialog, kDriveTestStart)->isEnabled());
}

TEST_F(DialogTest, MotionADriveThatDoesNotEnableShowsTheBoxAndStaysIdle) {
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0021);
    CMotionTestDlg dialog;
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    EXPECT_FALSE(dialog.IsRunning());
    ASSERT_EQ(Boxes().size(), 1U);
    EXPECT_EQ(Boxes()[0].text, "Transition to 'Operation enabled' status not posible.");
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
}

// The time-out box of a Start, a real box answered with the mouse through the window system:
// while it shows, the dialog lets go of the mouse and the wait cursor that its Start holds.
TEST_F(DialogTest, TheTimeOutBoxOfAStartTakesAMouseClick) {
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0021);  // the drive never gets to operation enabled
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CDriveTestDialog>()> open;
    };
    const Case cases[] = {
        {"motion", [] { return std::make_unique<CMotionTestDlg>(); }},
        {"homing", [] { return std::make_unique<CHomingTestDlg>(); }},
    };
    SetMessageBoxHandler(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CDriveTestDialog> dialog = c.open();
        auto* method = dialog->findChild<QComboBox*>(QString::number(kHomingMethodCombo));
        if (method != nullptr) {
            method->setCurrentIndex(method->findData(17));  // a method that enables the drive
        }
        ShowActive(*dialog);
        BoxClicker clicker(QMessageBox::Ok);
        QTest::mouseClick(Control<QPushButton>(*dialog, kDriveTestStart), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] { return clicker.Idle(); }));
        ASSERT_EQ(clicker.Boxes().size(), 1U);
        const BoxClicker::Seen& box = clicker.Boxes().front();
        EXPECT_EQ(box.text, "Transition to 'Operation enabled' status not posible.");
        EXPECT_FALSE(box.mouseGrabbed) << "the dialog held the mouse while the box showed";
        EXPECT_FALSE(box.waitCursor) << "the wait cursor showed over the box";
        EXPECT_TRUE(box.closedByClick);
        // The Start is over: nothing holds the mouse or the cursor any more.
        EXPECT_FALSE(dialog->IsRunning());
        EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        // Closing may ask whether to keep the tested values: not this time.
        clicker.SetAnswer(QMessageBox::No);
        dialog->reject();
        EXPECT_TRUE(WaitFor([&] { return clicker.Idle(); }));
    }
}

// Both test dialogs open whole on a 1366 x 768 screen below the title bar, and have a minimum
// size that fits it too, at which nothing is cut off, squeezed or overlapping.
TEST_F(DialogTest, TheTestDialogsFitTheScreenWithNoControlSpoiled) {
    const TestScreen screen;
    {
        CMotionTestDlg motion;
        EXPECT_THAT(ScreenFitFaults(motion, screen), IsEmpty());
        // The minimum follows the texts of each mode.
        for (const int radio : {kMotionVelocityRadio, kMotionPositionRadio, kMotionTorqueRadio}) {
            Control<QRadioButton>(motion, radio)->click();
            ProcessEvents();
            motion.resize(motion.minimumSize());
            EXPECT_THAT(LayoutFaults(motion), IsEmpty()) << radio;
        }
        motion.reject();
    }
    CHomingTestDlg homing;
    EXPECT_THAT(ScreenFitFaults(homing, screen), IsEmpty());
    homing.reject();
}

TEST_F(DialogTest, MotionClosingOffersChangedProfileValuesAndStoresThemOnYes) {
    AnswerQuestions(MessageBoxResult::kYes);
    {
        CMotionTestDlg dialog;
        Control<QSpinBox>(dialog, kMotionTorqueSlopeEdit)->setValue(5555);
        dialog.accept();
    }
    ASSERT_EQ(Boxes().size(), 1U);
    QString text;
    ASSERT_TRUE(FormatRegisterValue(0x6087, 0, text));
    EXPECT_EQ(text, "5555");
    // The drive gets its own value back, not the tested one nor the dictionary's.
    EXPECT_EQ(WriteTexts()[2], "6087:0=11/4");
}

// A drive fault or a silent drive ends a running test: stopped with the target at zero, a row and
// a box saying why.
TEST_F(DialogTest, MotionAFaultOrASilentDriveEndsTheRunningTest) {
    struct Case {
        const char* name;
        std::function<void()> inject;
        std::vector<QString> rows;
    };
    const QString upload = QStringLiteral("Upload from drive failed - Register 0x606C,0x00.");
    const std::vector<Case> cases = {
        {"fault",
         [] { Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0218); },
         {"The drive reported a fault: the test was ended."}},
        {"silent",
         [] { Fake().FailRead(0x606C, 0); },
         {upload, upload, upload, "The drive stopped answering: the test was ended."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        Fake().ClearFailures(0x606C, 0);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
        const std::size_t boxes = Boxes().size();
        CMotionTestDlg dialog;
        Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        ASSERT_TRUE(dialog.IsRunning());
        EnterValue(Control<QSpinBox>(dialog, kMotionTargetEdit), 1500);
        const std::size_t before = Fake().Writes().size();
        c.inject();
        ASSERT_TRUE(ProcessEventsUntil([&] { return !dialog.IsRunning(); }));
        EXPECT_THAT(WritesFrom(before), ElementsAre("6040:0=7/2", "60FF:0=0/4"));
        EXPECT_THAT(LogTexts(), ::testing::ElementsAreArray(c.rows));
        ASSERT_EQ(Boxes().size(), boxes + 1);
        EXPECT_EQ(Boxes().back().text, c.rows.back());
        EXPECT_EQ(Boxes().back().icon, MessageBoxIcon::kError);
        EXPECT_TRUE(Control<QPushButton>(dialog, kDriveTestStart)->isEnabled());
        dialog.reject();
    }
}

// A drive that does not confirm the stop at closing (it keeps showing operation enabled, or does
// not answer): a row and a box say it may still be enabled, and nothing is offered as tested.
TEST_F(DialogTest, MotionClosingWithoutAConfirmedStopTellsTheUserAndOffersNothing) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "still enabled" : "not answering");
        log_.Clear();
        const std::size_t boxes = Boxes().size();
        AnswerQuestions(MessageBoxResult::kYes);
        {
            CMotionTestDlg dialog;
            Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
            Control<QSpinBox>(dialog, kMotionAccelerationEdit)->setValue(5555);  // would be offered
            Control<QPushButton>(dialog, kDriveTestStart)->click();
            ASSERT_TRUE(dialog.IsRunning());
            KeepStatusword();
            if (!answers) {
                Fake().FailRead(0x6041, 0);
            }
            dialog.accept();
        }
        Fake().ClearFailures(0x6041, 0);
        const std::vector<SeenBox> seen = Boxes();
        ASSERT_EQ(seen.size(), boxes + 1);
        EXPECT_EQ(seen.back().text,
                  "The drive did not confirm the end of the test: it may still be enabled.");
        EXPECT_THAT(LogTexts(), ::testing::Contains(seen.back().text));
        EXPECT_EQ(DictionaryValue(0x6083, 0), 303);  // not offered, not stored
    }
}

// --- homing test --------------------------------------------------------------------------------

class HomingDialogTest : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        for (const auto& [index, subindex, value] :
             {std::tuple{0x6098, 0, 17}, std::tuple{0x6099, 1, 1000}, std::tuple{0x6099, 2, 100},
              std::tuple{0x609A, 0, 5000}, std::tuple{0x607C, 0, 0}, std::tuple{0x2102, 1, 20000},
              std::tuple{0x2102, 2, 500}}) {
            SetRegisterValue(static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex), value);
        }
    }
    static void SelectMethod(QWidget& dialog, int method) {
        auto* combo = Control<QComboBox>(dialog, kHomingMethodCombo);
        combo->setCurrentIndex(combo->findData(method));
    }
};

TEST_F(HomingDialogTest, CloseWithoutStartStopsThenRestoresAndAsksNothing) {
    {
        CHomingTestDlg dialog;
        EXPECT_THAT(WriteTexts(), IsEmpty());
        EXPECT_FALSE(Control<QPushButton>(dialog, kHomingGoHome)->isEnabled());
        EXPECT_EQ(Control<QComboBox>(dialog, kHomingMethodCombo)->currentIndex(), 10);  // method 17
        Control<QPushButton>(dialog, kDriveTestDone)->click();
    }
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=7/2", "6098:0=17/1", "6099:1=1000/4", "6099:2=100/4",
                                          "609A:0=5000/4", "607C:0=0/4", "2102:1=20000/2", "2102:2=500/2"));
    EXPECT_THAT(Boxes(), IsEmpty());
}

TEST_F(HomingDialogTest, AMethodOutsideTheTableSelectsTheFirstRow) {
    SetRegisterValue(0x6098, 0, 0);
    CHomingTestDlg dialog;
    EXPECT_EQ(Control<QComboBox>(dialog, kHomingMethodCombo)->currentIndex(), 0);
    EXPECT_EQ(Control<QComboBox>(dialog, kHomingMethodCombo)->currentText(),
              "[-4] Homing on the positive mechanical limit");
}

TEST_F(HomingDialogTest, Method35StartsWithoutEnablingAndSwitchesToPositionAtHome) {
    CHomingTestDlg dialog;
    SelectMethod(dialog, 35);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0040);
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning());
    EXPECT_THAT(WriteTexts(), ElementsAre("6098:0=35/1", "6099:1=1000/4", "6099:2=100/4", "609A:0=5000/4",
                                          "607C:0=0/4", "2102:1=20000/2", "2102:2=500/2", "6060:0=6/1",
                                          "2C02:3=0/4", "6040:0=6/2", "6040:0=22/2", "6040:0=6/2"));
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x1040);
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return Control<QLabel>(dialog, kHomingStatusText)->text() == "Home attained"; }));
    EXPECT_TRUE(Control<QPushButton>(dialog, kHomingGoHome)->isEnabled());
    ASSERT_TRUE(ProcessEventsUntil([&] { return WriteTexts().back() == "6060:0=1/1"; }));
    // Switched once: further ticks do not write the mode again.
    const int points = dialog.Chart()->Series(0)->count();
    ASSERT_TRUE(ProcessEventsUntil([&] { return dialog.Chart()->Series(0)->count() > points + 2; }));
    const std::vector<std::string> writes = WriteTexts();
    EXPECT_EQ(writes.back(), "6060:0=1/1");
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "6060:0=1/1"), 1);
}

TEST_F(HomingDialogTest, AFailedModeSwitchAtHomeIsRetriedEveryTick) {
    CHomingTestDlg dialog;
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning());
    Fake().FailWrite(0x6060, 0);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x5027);
    ASSERT_TRUE(ProcessEventsUntil([&] { return LogTexts().size() >= 3; }));
    for (const QString& text : LogTexts()) {
        EXPECT_EQ(text, "Download to drive failed - Register 0x6060,0x00.");
    }
    Fake().ClearFailures(0x6060, 0);
    ASSERT_TRUE(ProcessEventsUntil([&] { return WriteTexts().back() == "6060:0=1/1"; }));
}

TEST_F(HomingDialogTest, ErrorAndAttainedTogetherStopWithTheErrorBox) {
    CHomingTestDlg dialog;
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning());
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x3027);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !dialog.IsRunning(); }));
    ASSERT_EQ(Boxes().size(), 1U);
    EXPECT_EQ(Boxes()[0].text, "Homing error. Timed out?");
    EXPECT_EQ(Boxes()[0].icon, MessageBoxIcon::kError);
    EXPECT_TRUE(Control<QLabel>(dialog, kHomingStatusText)->text().isEmpty());
    EXPECT_FALSE(Control<QPushButton>(dialog, kHomingGoHome)->isEnabled());
    EXPECT_EQ(WriteTexts().back(), "6040:0=7/2");
}

// A drive fault during a homing run ends it: the box and the row say why, no "Home attained".
TEST_F(HomingDialogTest, ADriveFaultDuringHomingEndsItWithTheBox) {
    CHomingTestDlg dialog;
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning());
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0298);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !dialog.IsRunning(); }));
    EXPECT_THAT(LogTexts(), ElementsAre("The drive reported a fault: the test was ended."));
    ASSERT_EQ(Boxes().size(), 1U);
    EXPECT_EQ(Boxes()[0].text, "The drive reported a fault: the test was ended.");
    EXPECT_TRUE(Control<QLabel>(dialog, kHomingStatusText)->text().isEmpty());
    EXPECT_FALSE(Control<QPushButton>(dialog, kHomingGoHome)->isEnabled());
    EXPECT_EQ(WriteTexts().back(), "6040:0=7/2");
}

TEST_F(HomingDialogTest, GoHomeSendsTargetZeroAndTheSetPoint) {
    CHomingTestDlg dialog;
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x5027);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Control<QPushButton>(dialog, kHomingGoHome)->isEnabled(); }));
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x000F);
    const std::size_t before = Fake().Writes().size();
    Control<QPushButton>(dialog, kHomingGoHome)->click();
    std::vector<std::string> writes = WritesFrom(before);
    writes.erase(std::remove(writes.begin(), writes.end(), "6060:0=1/1"), writes.end());
    EXPECT_THAT(writes, ElementsAre("607A:0=0/4", "6040:0=15/2", "6040:0=63/2"));
}

TEST_F(HomingDialogTest, ClosingOffersTestedValuesAndTheDriveGetsItsOwnBack) {
    Fake().SetRegister<std::int32_t>(0x609A, 0, 9999);  // the drive differs from the dictionary
    AnswerQuestions(MessageBoxResult::kYes);
    {
        CHomingTestDlg dialog;
        SelectMethod(dialog, -2);
        Control<QSpinBox>(dialog, kHomingTimeoutEdit)->setValue(65000);
        dialog.accept();
    }
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=7/2", "6098:0=17/1", "6099:1=1000/4", "6099:2=100/4",
                                          "609A:0=9999/4", "607C:0=0/4", "2102:1=20000/2", "2102:2=500/2"));
    ASSERT_EQ(Boxes().size(), 1U);
    QString text;
    ASSERT_TRUE(FormatRegisterValue(0x6098, 0, text));
    EXPECT_EQ(text, "-2");
    ASSERT_TRUE(FormatRegisterValue(0x2102, 1, text));
    EXPECT_EQ(text, "65000");
    EXPECT_EQ(RememberedHomingTest().method, -2);
}

TEST_F(HomingDialogTest, AFailedSavingReadSkipsThatRegisterOnRestore) {
    Fake().FailRead(0x607C, 0);
    {
        CHomingTestDlg dialog;
        Fake().ClearFailures(0x607C, 0);
        dialog.accept();
    }
    EXPECT_THAT(WriteTexts(), ElementsAre("6040:0=7/2", "6098:0=17/1", "6099:1=1000/4", "6099:2=100/4",
                                          "609A:0=5000/4", "2102:1=20000/2", "2102:2=500/2"));
}

}  // namespace
