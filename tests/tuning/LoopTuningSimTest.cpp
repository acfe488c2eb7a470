// The velocity-loop dialog end to end: the real serial transport (Dravex2 and the serial
// back-end) on a pseudo-terminal with a simulated k204 drive that moves in real time. A monitor
// test with the default and with a ten times larger proportional gain: the step response read back from the
// drive's data logger rises faster with the larger gain, and the log file holds what was plotted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "AccessibleControls.h"
#include "SimDriveFixture.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/scaling/DriveScaling.h"
#include "tuning/LoopDialogs.h"
#include "tuning/TuningInputs.h"
#include "ui/FileDialogs.h"
#include "ui/PropertyGrid.h"

namespace {

// Bound of every wait on the drive (real time; generous for the sanitizer builds).
constexpr int kBoundMs = 120000;
constexpr std::int32_t kTargetVelocity = 20000;

class LoopTuningSimTest : public SimDriveFixture {
  protected:
    void SetUp() override {
        SimDriveFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(ReadDriveScaling(scaling_), kScalingOk);
        LoopTestValues& values = RememberedLoopTestValues(LoopKind::kVelocity);
        values = InitialLoopTestValues(LoopKind::kVelocity);
        values.velocity = kTargetVelocity;
        values.acceleration = 10000000;  // a step as far as the loop is concerned
        values.deceleration = 10000000;
        values.acquisitionTime = 2;
        values.moveTime = 250;
    }

    void TearDown() override {
        SetFileDialogHandler(nullptr);
        SimDriveFixture::TearDown();
    }

    // Runs one monitor test with the proportional gain and returns the "Velocity actual" points.
    std::vector<std::pair<double, double>> StepResponse(std::int64_t proportional, const QString& logPath) {
        EXPECT_EQ(SetRegisterValue(0x2501, 1, proportional), 0);
        CDlgVLoop dialog(scaling_, inputs_);
        EXPECT_EQ(dialog.State(), LoopTestState::kReady) << LogText();
        SetFileDialogHandler([&](const FileDialogRequest&) { return logPath; });
        dialog.findChild<QPushButton*>(QString::number(kLoopChooseLog))->click();
        dialog.findChild<QCheckBox*>(QString::number(kLoopLogCheck))->setChecked(true);
        dialog.findChild<QPushButton*>(QString::number(kLoopStart))->click();
        EXPECT_EQ(dialog.State(), LoopTestState::kRunning);
        EXPECT_TRUE(ProcessEventsUntil([&] { return dialog.State() == LoopTestState::kReady; }, kBoundMs));
        std::vector<std::pair<double, double>> points = dialog.VelocityChart().Series(kLoopSeriesActual).points;
        dialog.accept();
        return points;
    }

    // The time at which the response first reaches a quarter of the target velocity; -1 when never.
    static double RiseTimeMs(const std::vector<std::pair<double, double>>& points) {
        for (const auto& [t, v] : points) {
            if (v >= 0.25 * kTargetVelocity) {
                return t;
            }
        }
        return -1.0;
    }

    std::string LogText() const {
        std::string text;
        for (const QString& row : LogTexts()) {
            text += row.toStdString() + "|";
        }
        return text;
    }

    std::unique_ptr<LoopTuningDialog> Open(LoopKind kind) {
        std::unique_ptr<LoopTuningDialog> dialog;
        switch (kind) {
            case LoopKind::kPosition:
                dialog = std::make_unique<CDlgPLoop>(scaling_, inputs_);
                break;
            case LoopKind::kVelocity:
                dialog = std::make_unique<CDlgVLoop>(scaling_, inputs_);
                break;
            case LoopKind::kCurrent:
                dialog = std::make_unique<CDlgILoop>(scaling_, inputs_);
                break;
        }
        dialog->show();
        dialog->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        return dialog;
    }

    // Presses a key where the keyboard focus is, as a user does.
    static void Press(QWidget& window, Qt::Key key) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus != nullptr ? focus : &window, key);
    }

    DriveScaling scaling_;
    TuningInputs inputs_;
};

TEST_F(LoopTuningSimTest, AHigherVelocityGainGivesAVisiblyFasterStepResponse) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velocity.csv"));
    const auto slow = StepResponse(4000, path);
    const auto fast = StepResponse(40000, path);
    ASSERT_GT(slow.size(), 50U) << LogText();
    ASSERT_GT(fast.size(), 50U) << LogText();
    const double slowRise = RiseTimeMs(slow);
    const double fastRise = RiseTimeMs(fast);
    ASSERT_GT(fastRise, 0.0) << "the response with the large gain reaches the target";
    EXPECT_TRUE(slowRise < 0 || slowRise > 3 * fastRise) << slowRise << " ms against " << fastRise << " ms";
    // Samples every 2 ms from the origin on.
    EXPECT_EQ(fast[0], (std::pair<double, double>{0.0, 0.0}));
    EXPECT_DOUBLE_EQ(fast[1].first, 2.0);
    EXPECT_DOUBLE_EQ(fast[2].first, 4.0);

    // The log file holds the last test: header, zero line, one line per plotted sample.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(static_cast<std::size_t>(lines.size()), fast.size() + 2);  // last split is empty
    EXPECT_EQ(lines[0], "Time\tDemand Velocity\tActual Velocity\tError\tTorque\r");
    EXPECT_EQ(lines[1], "0\t0\t0\t0\t0\r");
    EXPECT_TRUE(lines[2].startsWith("2.00\t"));
    EXPECT_THAT(boxes_, ::testing::IsEmpty());
    EXPECT_EQ(LogText(), "");
    // The drive was left with operation disabled and its logger stopped.
    EXPECT_EQ(drive_->Peek(0x6040, 0)->value & 0x0F, 0x07);
}

// Each loop dialog as a person with a screen reader and the keyboard meets it: every control
// announces its label, Tab walks through the gains, the test controls and back, and Escape closes.
TEST_F(LoopTuningSimTest, EveryLoopDialogIsNamedAndWalkedByTheKeyboard) {
    for (const LoopKind kind : {LoopKind::kPosition, LoopKind::kVelocity, LoopKind::kCurrent}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::unique_ptr<LoopTuningDialog> dialog = Open(kind);
        const Controls controls = ControlsOf(dialog.get());
        EXPECT_EQ(controls.nameless, std::vector<std::string>{});
        for (const char* label : {"Properties", "Tune", "Apply", "Proportional gain (Kp):", "Loop bandwith:", "Start",
                                  "Exit", "Log to file", "Choose log file"}) {
            EXPECT_TRUE(controls.labels.contains(QLatin1String(label))) << label << ": " << Joined(controls.labels);
        }

        QWidget* first = QApplication::focusWidget();
        ASSERT_NE(first, nullptr);
        QStringList reached;
        constexpr int kMostSteps = 100;
        for (int step = 0; step < kMostSteps; ++step) {
            Press(*dialog, Qt::Key_Tab);
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            ASSERT_EQ(focus->window(), dialog.get()) << "the focus stays in the dialog";
            if (focus == first) {
                break;
            }
            reached.push_back(focus->accessibleName().isEmpty() ? focus->objectName() : focus->accessibleName());
        }
        EXPECT_EQ(QApplication::focusWidget(), first) << "Tab comes round: " << Joined(reached);
        for (const char* label : {"Proportional gain (Kp):", "Start", "Exit", "Log to file", "Choose log file"}) {
            EXPECT_TRUE(reached.contains(QLatin1String(label))) << label << ": " << Joined(reached);
        }

        Press(*dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
    }
    EXPECT_THAT(boxes_, ::testing::IsEmpty());
}

// Once a loop test has ended, the state reported to the main frame is the one the test left the
// drive in (operation disabled), although the drive sends its statusword only when asked.
TEST_F(LoopTuningSimTest, TheEndOfATestReportsTheStateItLeftTheDriveIn) {
    QTemporaryDir dir;
    const std::vector<std::pair<double, double>> points =
        StepResponse(4000, dir.filePath(QStringLiteral("v.csv")));
    EXPECT_FALSE(points.empty()) << LogText();
    EXPECT_TRUE(ProcessEventsUntil([&] { return ReportedState() == kDriveStateSwitchedOn; }))
        << ReportedState().value_or(-1);
}

// Escape while the drive runs a test ends the test and the dialog at once, and leaves the drive
// with operation disabled.
TEST_F(LoopTuningSimTest, EscapeDuringATestStopsItAndClosesTheDialog) {
    RememberedLoopTestValues(LoopKind::kVelocity).moveTime = 5000;
    RememberedLoopTestValues(LoopKind::kVelocity).acquisitionTime = 50;
    const std::unique_ptr<LoopTuningDialog> dialog = Open(LoopKind::kVelocity);
    ASSERT_EQ(dialog->State(), LoopTestState::kReady) << LogText();
    dialog->findChild<QPushButton*>(QString::number(kLoopStart))->click();
    ASSERT_EQ(dialog->State(), LoopTestState::kRunning);
    ASSERT_TRUE(ProcessEventsUntil([&] { return (drive_->Peek(0x6041, 0)->value & 0x6F) == 0x27; }, kBoundMs))
        << "the drive runs the test";
    Press(*dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(ProcessEventsUntil([&] { return (drive_->Peek(0x6040, 0)->value & 0x0F) == 0x07; }, kBoundMs))
        << std::hex << drive_->Peek(0x6040, 0)->value;
}

// A gain typed into the grid from the keyboard: a text that is no gain is refused with a warning and
// the row shows the gain kept; a number is taken into the dictionary as its whole part.
TEST_F(LoopTuningSimTest, AGainTypedIntoTheGridIsCheckedAndKept) {
    ASSERT_EQ(SetRegisterValue(0x2501, 1, 4000), 0);
    const std::unique_ptr<LoopTuningDialog> dialog = Open(LoopKind::kVelocity);
    QTreeWidget* tree = dialog->Grid()->Tree();
    ASSERT_EQ(QApplication::focusWidget(), tree);
    const auto currentCaption = [&] {
        const QTreeWidgetItem* item = tree->currentItem();
        return item != nullptr ? item->text(0) : QString();
    };
    constexpr int kMostRows = 40;
    for (int step = 0; step < kMostRows && currentCaption() != QStringLiteral("Velocity proportional constant");
         ++step) {
        Press(*dialog, Qt::Key_Down);
    }
    ASSERT_EQ(currentCaption(), QStringLiteral("Velocity proportional constant"));
    const struct {
        const char* typed;
        std::int64_t kept;
        std::size_t warnings;
    } cases[] = {{"abc", 4000, 1}, {"-5", 4000, 2}, {"12.9", 12, 2}, {"5000", 5000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        Press(*dialog, Qt::Key_F2);
        QWidget* field = QApplication::focusWidget();
        ASSERT_NE(field, tree) << "the row is being edited";
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, QLatin1String(c.typed));
        QTest::keyClick(field, Qt::Key_Return);
        ProcessEvents();
        EXPECT_EQ(ReadEntryValue(*FindRegisterEntry(0x2501, 1)), c.kept);
        EXPECT_EQ(tree->currentItem()->text(1), QString::number(c.kept));
        EXPECT_EQ(LogTexts().size(), c.warnings) << LogText();
        EXPECT_EQ(QApplication::focusWidget(), tree) << "the focus is back on the grid";
    }
    EXPECT_TRUE(LogTexts().front().startsWith(QStringLiteral("Value \"abc\" not stored"))) << LogText();
    dialog->reject();
}

// Stop while an online plot holds the target velocity: the drive is left with no velocity
// commanded, so a later "enable operation" leaves the motor still.
TEST_F(LoopTuningSimTest, StopDuringAnOnlineHoldLeavesNoVelocityCommanded) {
    RememberedLoopTestValues(LoopKind::kVelocity).moveTime = 5000;
    const std::unique_ptr<LoopTuningDialog> dialog = Open(LoopKind::kVelocity);
    ASSERT_EQ(dialog->State(), LoopTestState::kReady) << LogText();
    dialog->findChild<QRadioButton*>(QString::number(kLoopOnlineRadio))->click();
    dialog->findChild<QPushButton*>(QString::number(kLoopStart))->click();
    ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x606C, 0) > kTargetVelocity / 2; }, kBoundMs))
        << "the drive holds the target velocity";
    dialog->findChild<QPushButton*>(QString::number(kLoopStop))->click();
    EXPECT_EQ(dialog->State(), LoopTestState::kReady);
    EXPECT_EQ(DriveValue(0x60FF, 0), 0);
    EXPECT_EQ(DriveValue(0x6040, 0) & 0x0F, 0x07);
    EXPECT_LT(SpeedAfterEnable(), 50);
    EXPECT_EQ(LogText(), "");
    EXPECT_THAT(boxes_, ::testing::IsEmpty());
}

// A monitor test of the velocity and of the current loop leaves its target at zero.
TEST_F(LoopTuningSimTest, AMonitorTestLeavesItsTargetAtZero) {
    for (const LoopKind kind : {LoopKind::kVelocity, LoopKind::kCurrent}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // A capture of a quarter of a second: the drive's time moves with its ticker thread, which
        // a busy machine can hold up for longer than the current loop's 10 ms, and a capture
        // without samples is reported.
        RememberedLoopTestValues(kind).moveTime = 250;
        RememberedLoopTestValues(kind).acquisitionTime = 20;
        const std::unique_ptr<LoopTuningDialog> dialog = Open(kind);
        ASSERT_EQ(dialog->State(), LoopTestState::kReady) << LogText();
        dialog->findChild<QPushButton*>(QString::number(kLoopStart))->click();
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialog->State() == LoopTestState::kReady; }, kBoundMs));
        EXPECT_EQ(DriveValue(0x60FF, 0), 0);
        EXPECT_EQ(DriveValue(0x6071, 0), 0);
        EXPECT_EQ(DriveValue(0x6040, 0) & 0x0F, 0x07);
        dialog->reject();
        EXPECT_LT(SpeedAfterEnable(), 50);
    }
    EXPECT_EQ(LogText(), "");
    EXPECT_THAT(boxes_, ::testing::IsEmpty());
}

// A drive that is faulted, silenced (it hears but answers nothing) or frozen (it neither hears
// nor answers) during an online plot: the test ends, a row and a box say why and whether the
// drive may still be enabled.
TEST_F(LoopTuningSimTest, AFaultedSilencedOrFrozenDriveEndsAnOnlineTest) {
    RememberedLoopTestValues(LoopKind::kVelocity).moveTime = 5000;
    const std::string fault = "The drive reported a fault: the test was ended.";
    const std::string mayBeEnabled =
        "The drive did not confirm the end of the test: it may still be enabled.";
    const struct {
        const char* name;
        DriveTrouble trouble;
        std::string box;
    } cases[] = {
        {"faulted", DriveTrouble::kFault, fault},
        {"silenced", DriveTrouble::kSilence, mayBeEnabled},
        {"frozen", DriveTrouble::kFreeze, mayBeEnabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.clear();
        log_.Clear();
        const std::unique_ptr<LoopTuningDialog> dialog = Open(LoopKind::kVelocity);
        ASSERT_EQ(dialog->State(), LoopTestState::kReady) << LogText();
        dialog->findChild<QRadioButton*>(QString::number(kLoopOnlineRadio))->click();
        dialog->findChild<QPushButton*>(QString::number(kLoopStart))->click();
        ASSERT_TRUE(
            ProcessEventsUntil([&] { return DriveValue(0x606C, 0) > kTargetVelocity / 2; }, kBoundMs));
        Inject(c.trouble);
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialog->State() == LoopTestState::kReady; }, kBoundMs));
        EXPECT_FALSE(dialog->OnlineTimer().isActive());
        ASSERT_TRUE(ProcessEventsUntil([&] { return !boxes_.empty(); }, kBoundMs));
        EXPECT_NE(boxes_.back().toStdString().find(c.box), std::string::npos) << boxes_.back().toStdString();
        EXPECT_NE(LogText().find(c.box), std::string::npos) << LogText();
        if (c.trouble == DriveTrouble::kSilence) {
            EXPECT_EQ(DriveValue(0x60FF, 0), 0) << "the drive heard the end";
        }
        dialog->reject();
        Recover(c.trouble);
    }
}

// Stop while the drive is still being enabled, before the test restarted the data logger: the
// logger's record is the previous test's, and it is neither plotted nor written to the log file.
TEST_F(LoopTuningSimTest, StopBeforeTheLoggerRestartedShowsNoEarlierData) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("velocity.csv"));
    ASSERT_GT(StepResponse(40000, path).size(), 50U) << LogText();  // the logger holds this record
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray earlier = file.readAll();
    file.close();
    drive_->SetMotionFault(kinetra::sim::MotionFault::kNeverEnables, true);
    const std::unique_ptr<LoopTuningDialog> dialog = Open(LoopKind::kVelocity);
    SetFileDialogHandler([&](const FileDialogRequest&) { return path; });
    dialog->findChild<QPushButton*>(QString::number(kLoopChooseLog))->click();
    dialog->findChild<QCheckBox*>(QString::number(kLoopLogCheck))->setChecked(true);
    dialog->findChild<QPushButton*>(QString::number(kLoopStart))->click();
    ASSERT_TRUE(ProcessEventsUntil([&] { return (DriveValue(0x6040, 0) & 0x0F) == 0x0F; }, kBoundMs))
        << "enable operation sent";
    dialog->findChild<QPushButton*>(QString::number(kLoopStop))->click();
    EXPECT_EQ(dialog->State(), LoopTestState::kReady);
    EXPECT_THAT(dialog->VelocityChart().Series(kLoopSeriesActual).points, ::testing::IsEmpty());
    EXPECT_EQ(LogText(), "The data logger recorded no samples for this test.|");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), earlier);
    drive_->SetMotionFault(kinetra::sim::MotionFault::kNeverEnables, false);
}

}  // namespace
