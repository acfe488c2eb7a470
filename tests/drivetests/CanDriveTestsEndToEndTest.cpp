// The drive tests and the loop tuning over CAN, end to end: the program's main frame with its CAN
// transport against a simulated k204 drive on the virtual CAN bus that moves in real time, found
// by the program's scan and connected. The motion-mode test closed by the keyboard while the motor
// turns, homing, the phase-connection test, a velocity-loop test read back from the drive's data
// logger, a drive that stops answering and a bus-off in the middle of a test, and each test
// dialog started and stopped by the keyboard alone.
#include <gmock/gmock.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "AccessibleControls.h"
#include "CanBus.h"
#include "PatientCanTransport.h"
#include "ShellTestSupport.h"
#include "assistants/HomingTestDlg.h"
#include "assistants/MotionTestDlg.h"
#include "assistants/MotorTypeCalculator.h"
#include "drivetests/TestChart.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/sim/MotionConstants.h"
#include "kinetra/sim/MotionTicker.h"
#include "kinetra/sim/Sim.h"
#include "network/NetworkSettings.h"
#include "registers/RegisterAssistants.h"
#include "shell/CommandIds.h"
#include "shell/KinetraApp.h"
#include "tuning/LoopDialogs.h"
#include "tuning/TuningInputs.h"

namespace {

using kinetra::sim::SimDrive;
namespace sim = kinetra::sim;

// Bound of every wait on the scan, the bus and the drive's motion (real time, loaded machine).
constexpr int kBoundMs = 60000;
constexpr std::uint8_t kNode = 3;
// Controlword "switch on" (operation disabled): what a test leaves the drive at.
constexpr std::int64_t kSwitchedOnControlword = 7;

class CanDriveTestsEndToEndTest : public ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_TRUE(bus_.Start());
        // Transfers wait for a late answer on a busy machine, except where a test silences the
        // drive or the bus (SetCanPatience(false)).
        ASSERT_TRUE(kinetra::test::InstallPatientCanTransport());
        CanNodeMap.Clear();
        RememberedMotionTest() = {};
        RememberedHomingTest() = {};
        answers_[QStringLiteral("Upload actual values from drive?")] = MessageBoxResult::kNo;
        hub_ = bus_.AddDrive(kinetra::test::CanDriveConfig(DriveFamily::kK204, kNode, 0x33));
        ASSERT_NE(hub_, nullptr);
        drive_ = hub_->Can().Drive();
        ticker_.Add(drive_);

        frame_ = &Start();
        ASSERT_TRUE(WaitFor([&] { return !frame_->StartupTimerPending(); }, kBoundMs));
        NetworkSettings.canBoardType = kinetra::test::kCanBoard;
        NetworkSettings.canDevice = kinetra::test::kCanDevice;
        NetworkSettings.canChannel = kinetra::test::kCanChannel;
        NetworkSettings.canBaudCode = CanBaudTable[0].code;
        NetworkSettings.canSettingsText = CanSettingsTextOf(
            QLatin1String(InterfaceTable[*CanInterfaceEntryOf(kinetra::test::kCanBoard)].name),
            QLatin1String(CanBaudTable[0].text), kinetra::test::kCanDevice, kinetra::test::kCanChannel);
        ASSERT_TRUE(ScanUntilConnected(
            *frame_, [this] { return frame_->StartCanScan(kNode, 0); },
            [] { return CurrentTransport.load() == kTransportCan; }, kBoundMs));
        ASSERT_EQ(CurrentTransport.load(), kTransportCan);
        ASSERT_EQ(CurrentNodeId.load(), kNode);
        ASSERT_EQ(app_->DriveReady, 1);
        rowsBefore_ = LogRows().size();
        boxes_.clear();
    }

    void TearDown() override {
        RestoreDialogs();
        ShellTest::TearDown();  // disconnects
        if (drive_) {
            ticker_.Remove(*drive_);
        }
        bus_.Stop();
        CanNodeMap.Clear();
    }

    std::int64_t DriveValue(std::uint16_t index, std::uint8_t subindex) const {
        const auto value = drive_->Peek(index, subindex);
        return value ? value->value : 0;
    }

    // The log's rows since the connect.
    std::string LogText() const {
        const auto rows = LogRows();
        std::string text;
        for (std::size_t i = std::min(rowsBefore_, rows.size()); i < rows.size(); ++i) {
            text += rows[i].text.toStdString() + "|";
        }
        return text;
    }
    std::string BoxText() const {
        std::string text;
        for (const Box& box : boxes_) {
            text += box.text.toStdString() + "|";
        }
        return text;
    }

    // Opens the motion test from the frame, starts a profile velocity and sets the target by the
    // keyboard; once the drive turns at it, `interrupt` runs, and once the polls have ended the
    // test Escape closes the dialog. False when the dialog never opened.
    bool TurnThenInterruptAndClose(std::int32_t velocity, const std::function<void()>& interrupt) {
        EXPECT_TRUE(drive_->SetValue(sim::kMaxProfileVelocityIndex, 0, 100000));
        EXPECT_TRUE(drive_->SetValue(sim::kMaxMotorSpeedIndex, 0, 100000));
        bool ran = false;
        SetModalDialogHandler([&](QDialog& dialog) {
            ShowActive(dialog);
            Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
            Control<QPushButton>(dialog, kDriveTestStart)->click();
            QSpinBox* target = Control<QSpinBox>(dialog, kMotionTargetEdit);
            target->setFocus();
            target->setValue(velocity);
            QTest::keyClick(target, Qt::Key_Return);
            EXPECT_TRUE(WaitFor([&] { return std::abs(DriveValue(0x606C, 0) - velocity) < 300; }, kBoundMs));
            interrupt();
            EXPECT_TRUE(WaitFor([&] { return !static_cast<CMotionTestDlg&>(dialog).IsRunning(); }, kBoundMs));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            ran = true;
            return dialog.result();
        });
        frame_->OnTestMotionModes();
        RestoreDialogs();
        return ran;
    }

    kinetra::test::CanBus bus_;
    kinetra::sim::MotionTicker ticker_;
    kinetra::simcan::HubDrive* hub_ = nullptr;
    std::shared_ptr<SimDrive> drive_;
    CMainFrame* frame_ = nullptr;
    std::size_t rowsBefore_ = 0;
};

// The motion test from the frame's command: a profile velocity the chart follows, then Escape
// while the motor turns closes the dialog, stops the drive and gives it its own profile back.
TEST_F(CanDriveTestsEndToEndTest, MotionTestClosedByEscapeWhileTurningStopsTheDrive) {
    ASSERT_TRUE(drive_->SetValue(sim::kMaxAccelerationIndex, 0, 1000000));
    ASSERT_TRUE(drive_->SetValue(sim::kMaxDecelerationIndex, 0, 1000000));
    ASSERT_TRUE(drive_->SetValue(sim::kMaxProfileVelocityIndex, 0, 100000));
    ASSERT_TRUE(drive_->SetValue(sim::kMaxMotorSpeedIndex, 0, 100000));
    const std::int64_t accelerationBefore = DriveValue(sim::kProfileAccelerationIndex, 0);
    bool ran = false;
    SetModalDialogHandler([&](QDialog& dialog) {
        ShowActive(dialog);
        auto& motion = static_cast<CMotionTestDlg&>(dialog);
        Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
        Control<QSpinBox>(dialog, kMotionAccelerationEdit)->setValue(20000);
        Control<QSpinBox>(dialog, kMotionDecelerationEdit)->setValue(20000);
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        EXPECT_TRUE(motion.IsRunning()) << LogText() << BoxText();
        EXPECT_EQ(DriveValue(0x6060, 0), 3);
        QSpinBox* target = Control<QSpinBox>(dialog, kMotionTargetEdit);
        target->setFocus();
        target->setValue(10000);
        QTest::keyClick(target, Qt::Key_Return);
        EXPECT_TRUE(WaitFor([&] { return std::abs(DriveValue(0x606C, 0) - 10000) < 300; }, kBoundMs))
            << "velocity " << DriveValue(0x606C, 0);
        QLineSeries* actual = motion.Chart()->Series(1);
        EXPECT_TRUE(WaitFor(
            [&] {
                return actual->count() > 0 && std::abs(actual->at(actual->count() - 1).y() - 10000) < 300;
            },
            kBoundMs));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ran = true;
        return dialog.result();
    });
    frame_->OnTestMotionModes();
    RestoreDialogs();
    ASSERT_TRUE(ran) << BoxText();
    EXPECT_EQ(DriveValue(0x6040, 0), kSwitchedOnControlword);
    EXPECT_EQ(DriveValue(sim::kProfileAccelerationIndex, 0), accelerationBefore);
    EXPECT_TRUE(WaitFor([&] { return DriveValue(0x606C, 0) == 0; }, kBoundMs)) << "the motor stops";
    EXPECT_EQ(LogText(), "");
}

// Homing on the current position (method 35) and "Go Home" over CAN.
TEST_F(CanDriveTestsEndToEndTest, HomingOnTheCurrentPositionThenGoHome) {
    bool ran = false;
    SetModalDialogHandler([&](QDialog& dialog) {
        ShowActive(dialog);
        auto& homing = static_cast<CHomingTestDlg&>(dialog);
        auto* combo = Control<QComboBox>(dialog, kHomingMethodCombo);
        combo->setCurrentIndex(combo->findData(35));
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        EXPECT_TRUE(homing.IsRunning()) << LogText() << BoxText();
        EXPECT_TRUE(WaitFor(
            [&] {
                return Control<QLabel>(dialog, kHomingStatusText)->text() == QStringLiteral("Home attained");
            },
            kBoundMs))
            << Control<QLabel>(dialog, kHomingStatusText)->text().toStdString();
        EXPECT_TRUE(
            WaitFor([&] { return Control<QPushButton>(dialog, kHomingGoHome)->isEnabled(); }, kBoundMs));
        Control<QPushButton>(dialog, kHomingGoHome)->click();
        EXPECT_TRUE(WaitFor([&] { return std::abs(DriveValue(0x6063, 0)) < 50; }, kBoundMs));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ran = true;
        return dialog.result();
    });
    frame_->OnTestHomingMode();
    RestoreDialogs();
    ASSERT_TRUE(ran);
    EXPECT_EQ(DriveValue(0x6040, 0), kSwitchedOnControlword);
    EXPECT_EQ(LogText(), "");
}

// The phase-connection test of the motor-type assistant (opened as the grid's "..." button of
// 0x6402 opens it) at 1 Hz: each phase of the brushless motor carries a sinusoidal current of
// about 2.4 A; Cancel while the motor is excited stops the drive and puts the phasing type back.
TEST_F(CanDriveTestsEndToEndTest, PhaseTestChartsTheCurrentsAndCancelStopsTheDrive) {
    ASSERT_EQ(SetRegisterValue(0x6402, 0, 10), 0);
    ASSERT_TRUE(drive_->SetValue(0x6402, 0, 10));
    const std::int64_t phasingType = DriveValue(0x2305, 2);
    constexpr int kPoints = 12;
    bool ran = false;
    SetModalDialogHandler([&](QDialog& dialog) {
        ShowActive(dialog);
        auto& motor = static_cast<CMotorTypeCalculator&>(dialog);
        EXPECT_EQ(DriveValue(0x2305, 2), 2) << "known alignment while open";
        Control<QSpinBox>(dialog, kMotorTypeFrequencyEdit)->setValue(1);
        Control<QPushButton>(dialog, kMotorTypeStart)->click();
        EXPECT_TRUE(motor.IsRunning()) << LogText() << BoxText();
        TestChart* chart = motor.Chart();
        EXPECT_TRUE(WaitFor([&] { return chart->Series(2)->count() >= kPoints; }, kBoundMs));
        for (int phase = 0; phase < 3; ++phase) {
            double highest = 0;
            double lowest = 0;
            for (int i = 0; i < chart->Series(phase)->count(); ++i) {
                highest = std::max(highest, chart->Series(phase)->at(i).y());
                lowest = std::min(lowest, chart->Series(phase)->at(i).y());
            }
            EXPECT_GT(highest, 1500) << phase;
            EXPECT_LT(lowest, -1500) << phase;
        }
        // Escape stops the running test and closes the dialog (Ok and Cancel are disabled meanwhile).
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ran = true;
        return dialog.result();
    });
    ASSERT_TRUE(RunRegisterAssistant(FindRegisterAssistant(0x6402, 0)));
    RestoreDialogs();
    ASSERT_TRUE(ran);
    EXPECT_EQ(DriveValue(0x6040, 0), kSwitchedOnControlword);
    EXPECT_EQ(DriveValue(0x2305, 2), phasingType);
    EXPECT_EQ(LogText(), "");
}

// A velocity-loop test over CAN, read back from the drive's data logger by SDO: the step response
// reaches the target velocity, and the drive is left with operation disabled.
TEST_F(CanDriveTestsEndToEndTest, VelocityLoopStepIsReadBackFromTheDrivesLogger) {
    constexpr std::int32_t kTargetVelocity = 20000;
    LoopTestValues& values = RememberedLoopTestValues(LoopKind::kVelocity);
    values = InitialLoopTestValues(LoopKind::kVelocity);
    values.velocity = kTargetVelocity;
    values.acceleration = 10000000;
    values.deceleration = 10000000;
    values.acquisitionTime = 2;
    values.moveTime = 250;
    ASSERT_EQ(SetRegisterValue(0x2501, 1, 40000), 0);
    std::vector<std::pair<double, double>> points;
    std::int64_t drivePeak = 0;  // the highest velocity seen in the drive while the test ran
    SetModalDialogHandler([&](QDialog& dialog) {
        ShowActive(dialog);
        auto& loop = static_cast<LoopTuningDialog&>(dialog);
        EXPECT_EQ(loop.State(), LoopTestState::kReady) << LogText();
        Control<QPushButton>(dialog, kLoopStart)->click();
        EXPECT_EQ(loop.State(), LoopTestState::kRunning);
        EXPECT_TRUE(WaitFor(
            [&] {
                drivePeak = std::max(drivePeak, DriveValue(0x606C, 0));
                return loop.State() == LoopTestState::kReady;
            },
            kBoundMs));
        points = loop.VelocityChart().Series(kLoopSeriesActual).points;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        return dialog.result();
    });
    ASSERT_TRUE(RunRegisterAssistant(FindRegisterAssistant(0x2501, 1)));
    RestoreDialogs();
    ASSERT_GT(points.size(), 50U) << LogText() << BoxText();
    const double highest = std::max_element(points.begin(), points.end(), [](const auto& a, const auto& b) {
                               return a.second < b.second;
                           })->second;
    // The proportional loop alone rises towards the target within the move; the logger's record
    // holds the peak the drive itself reached.
    EXPECT_GT(highest, 0.25 * kTargetVelocity);
    EXPECT_LT(highest, 1.5 * kTargetVelocity);
    EXPECT_NEAR(highest, static_cast<double>(drivePeak), 0.05 * static_cast<double>(drivePeak));
    EXPECT_EQ(points.front(), (std::pair<double, double>{0.0, 0.0}));
    EXPECT_EQ((DriveValue(0x6040, 0) & 0x0F), 0x07);
    EXPECT_EQ(LogText(), "");
    EXPECT_EQ(BoxText(), "");
}

// The drive stops answering while the motion test turns it: the polls end the test and the
// dialog still closes by the keyboard; the stop it sends still reaches the drive (which hears but
// does not answer), the failures are logged, the user is told that the drive stopped answering
// and may still be enabled, and once the drive answers again the program reads it as before.
TEST_F(CanDriveTestsEndToEndTest, DriveThatStopsAnsweringDuringTheMotionTestIsStoppedAtClose) {
    ASSERT_TRUE(TurnThenInterruptAndClose(5000, [&] {
        kinetra::test::SetCanPatience(false);
        hub_->Can().SetFault(kinetra::simcan::CanFault{kinetra::simcan::CanFault::Kind::kNoAnswer});
    }));
    EXPECT_TRUE(WaitFor([&] { return DriveValue(0x6040, 0) == kSwitchedOnControlword; }, kBoundMs))
        << DriveValue(0x6040, 0);
    EXPECT_EQ(DriveValue(0x60FF, 0), 0) << "the drive heard the target's end too";
    EXPECT_THAT(LogText(), ::testing::HasSubstr("Upload from drive failed - Register 0x606C,0x00."));
    EXPECT_THAT(LogText(), ::testing::HasSubstr("The drive stopped answering: the test was ended.|"));
    hub_->Can().SetFault(kinetra::simcan::CanFault{});
    std::uint32_t deviceType = 0;
    EXPECT_EQ(LinkReadRegister(0x1000, 0, &deviceType, sizeof deviceType, 5000), kLinkOk);
    // The polls' end, then the close, which could not confirm the stop either.
    EXPECT_EQ(
        BoxText(),
        "The drive stopped answering: the test was ended.\nThe drive did not confirm the end of the test: it "
        "may still be enabled.|The drive did not confirm the end of the test: it may still be enabled.|");
}

// The CAN controller goes bus-off while the motion test turns the drive: the dialog closes, the
// program reports the failure and stays usable.
TEST_F(CanDriveTestsEndToEndTest, BusOffDuringTheMotionTestIsReportedAndTheDialogCloses) {
    ASSERT_TRUE(TurnThenInterruptAndClose(5000, [&] {
        kinetra::test::SetCanPatience(false);
        EXPECT_TRUE(bus_.Hub().InjectBusState("can0", kinetra::hub::BusEvent::kBusOff));
    }));
    // Nothing reached the drive: the stop's failure is logged, never a success, and the user is
    // told that the drive may still be enabled.
    EXPECT_THAT(LogText(), ::testing::HasSubstr("Download to drive failed - Register 0x6040,0x00."));
    EXPECT_THAT(BoxText(),
                ::testing::HasSubstr("The drive did not confirm the end of the test: it may still be "
                                     "enabled.|"));
    EXPECT_THAT(BoxText(), ::testing::Not(::testing::HasSubstr("Apply new configure parameters")));
    // Once the bus is back, the program reaches the drive again and stops it from the toolbar.
    ASSERT_TRUE(bus_.Hub().InjectBusState("can0", kinetra::hub::BusEvent::kBusOn));
    std::uint32_t deviceType = 0;
    EXPECT_TRUE(
        WaitFor([&] { return LinkReadRegister(0x1000, 0, &deviceType, sizeof deviceType, 1000) == kLinkOk; },
                kBoundMs));
    frame_->FsaCommandList()->setCurrentIndex(kDriveCommandDisableOperation);
    frame_->UpdateCommandUi();
    ASSERT_TRUE(frame_->Action(kCmdSendFsaCommand)->isEnabled());
    frame_->Action(kCmdSendFsaCommand)->trigger();
    EXPECT_EQ(DriveValue(0x6040, 0), kSwitchedOnControlword);
    EXPECT_TRUE(WaitFor([&] { return DriveValue(0x606C, 0) == 0; }, kBoundMs));
}

// A drive fault during the motion test and a drive that freezes (it leaves the bus: it neither
// hears nor answers) during a homing run: the test ends, a row and a box say why and whether the
// drive may still be enabled, and closing offers nothing as tested.
TEST_F(CanDriveTestsEndToEndTest, AFaultedOrFrozenDriveEndsTheTestOverCan) {
    const std::string fault = "The drive reported a fault: the test was ended.";
    const std::string frozen =
        "The drive stopped answering: the test was ended.\nThe drive did not confirm the "
        "end of the test: it may still be enabled.";
    // The motion test: a drive fault while it turns.
    ASSERT_TRUE(TurnThenInterruptAndClose(5000, [&] { drive_->InjectFault(0x2310); }));
    EXPECT_THAT(BoxText(), ::testing::StartsWith(fault + "|"));
    EXPECT_THAT(LogText(), ::testing::HasSubstr(fault + "|"));
    EXPECT_EQ(DriveValue(0x60FF, 0), 0);

    // The homing test: the drive freezes during the run.
    drive_->ClearFaultCondition();
    ASSERT_TRUE(drive_->SetValue(0x6040, 0, 0x80));  // fault reset
    ASSERT_TRUE(drive_->SetValue(0x6040, 0, 6));
    ASSERT_TRUE(drive_->SetValue(0x6040, 0, 7));
    boxes_.clear();
    bool ran = false;
    SetModalDialogHandler([&](QDialog& dialog) {
        ShowActive(dialog);
        auto& homing = static_cast<CHomingTestDlg&>(dialog);
        auto* combo = Control<QComboBox>(dialog, kHomingMethodCombo);
        combo->setCurrentIndex(combo->findData(19));
        Control<QSpinBox>(dialog, kHomingSwitchSpeedEdit)->setValue(500);
        Control<QSpinBox>(dialog, kHomingTimeoutEdit)->setValue(60000);  // would be offered
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        EXPECT_TRUE(homing.IsRunning()) << LogText() << BoxText();
        EXPECT_TRUE(WaitFor([&] { return DriveValue(0x606C, 0) > 100; }, kBoundMs));
        kinetra::test::SetCanPatience(false);
        hub_->Stop();
        EXPECT_TRUE(WaitFor([&] { return !homing.IsRunning(); }, kBoundMs));
        EXPECT_EQ(BoxText(), frozen + "|");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ran = true;
        return dialog.result();
    });
    frame_->OnTestHomingMode();
    RestoreDialogs();
    ASSERT_TRUE(ran);
    EXPECT_THAT(LogText(), ::testing::HasSubstr("The drive stopped answering: the test was ended.|"));
    EXPECT_THAT(BoxText(), ::testing::Not(::testing::HasSubstr("Apply new configure parameters")));
    EXPECT_EQ(DriveValue(0x6040, 0) & 0x0F, 0x0F) << "the frozen drive never heard the stop";
}

// Stop while an online plot of the velocity loop holds its target over CAN: the drive is left
// with operation disabled and no velocity commanded.
TEST_F(CanDriveTestsEndToEndTest, StopDuringAnOnlineHoldLeavesNoVelocityCommanded) {
    LoopTestValues& values = RememberedLoopTestValues(LoopKind::kVelocity);
    values = InitialLoopTestValues(LoopKind::kVelocity);
    values.velocity = 20000;
    values.acceleration = 10000000;
    values.deceleration = 10000000;
    values.moveTime = 5000;
    ASSERT_EQ(SetRegisterValue(0x2501, 1, 40000), 0);
    bool ran = false;
    SetModalDialogHandler([&](QDialog& dialog) {
        ShowActive(dialog);
        auto& loop = static_cast<LoopTuningDialog&>(dialog);
        EXPECT_EQ(loop.State(), LoopTestState::kReady) << LogText();
        Control<QRadioButton>(dialog, kLoopOnlineRadio)->click();
        Control<QPushButton>(dialog, kLoopStart)->click();
        EXPECT_TRUE(WaitFor([&] { return DriveValue(0x606C, 0) > 10000; }, kBoundMs)) << "holding";
        Control<QPushButton>(dialog, kLoopStop)->click();
        EXPECT_EQ(loop.State(), LoopTestState::kReady);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ran = true;
        return dialog.result();
    });
    ASSERT_TRUE(RunRegisterAssistant(FindRegisterAssistant(0x2501, 1)));
    RestoreDialogs();
    ASSERT_TRUE(ran);
    EXPECT_EQ(DriveValue(0x60FF, 0), 0);
    EXPECT_EQ(DriveValue(0x6040, 0) & 0x0F, 0x07);
    EXPECT_TRUE(WaitFor([&] { return DriveValue(0x606C, 0) == 0; }, kBoundMs)) << "the motor stops";
    EXPECT_EQ(LogText(), "");
    EXPECT_EQ(BoxText(), "");
}

// What the keyboard focus is on, as a screen reader announces it.
QString FocusName() {
    const QWidget* focus = QApplication::focusWidget();
    return focus == nullptr ? QString() : focus->accessibleName();
}

// Moves the focus with Tab until it is on the control named name; false when Tab never gets there.
bool TabTo(QDialog& dialog, const QString& name) {
    constexpr int kMostSteps = 60;
    for (int step = 0; step < kMostSteps && FocusName() != name; ++step) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : &dialog, Qt::Key_Tab);
    }
    return FocusName() == name;
}

// Each test dialog driven by the keyboard alone against the drive: Tab to "Start" and Space enable
// the drive, every control still has its name while the test runs, Tab to "Stop" and Space disable
// the drive, Escape closes.
TEST_F(CanDriveTestsEndToEndTest, EachTestDialogStartsAndStopsByTheKeyboard) {
    const std::vector<std::pair<const char*, std::function<void()>>> dialogs = {
        {"motion test", [&] { frame_->OnTestMotionModes(); }},
        {"homing test", [&] { frame_->OnTestHomingMode(); }},
        {"motor type", [] { RunRegisterAssistant(FindRegisterAssistant(0x6402, 0)); }},
    };
    for (const auto& [name, open] : dialogs) {
        SCOPED_TRACE(name);
        bool ran = false;
        SetModalDialogHandler([&](QDialog& dialog) {
            ShowActive(dialog);
            EXPECT_TRUE(TabTo(dialog, QStringLiteral("Start")));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            EXPECT_EQ(DriveValue(0x6040, 0), 15) << "operation enabled";
            EXPECT_EQ(ControlsOf(&dialog).nameless, std::vector<std::string>{});
            EXPECT_TRUE(TabTo(dialog, QStringLiteral("Stop")));
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            EXPECT_EQ(DriveValue(0x6040, 0), kSwitchedOnControlword);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            EXPECT_FALSE(dialog.isVisible());
            ran = true;
            return dialog.result();
        });
        open();
        RestoreDialogs();
        EXPECT_TRUE(ran);
        EXPECT_EQ(DriveValue(0x6040, 0), kSwitchedOnControlword);
    }
    EXPECT_EQ(LogText(), "");
}

}  // namespace
