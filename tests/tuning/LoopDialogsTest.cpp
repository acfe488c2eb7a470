// The three loop dialogs driven as a user drives them, on the link's fake with a clock whose
// waits pass at once: the rows of their grids, a monitor test read back into the charts and the
// log file, Stop of an online plot, gains applied from the tuning pages, and openings that fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QValueAxis>

#include "DriveTestSupport.h"
#include "ShellTestSupport.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/scaling/DriveScaling.h"
#include "registers/RegisterAssistants.h"
#include "tuning/LoopChartView.h"
#include "tuning/LoopDialogs.h"
#include "tuning/TuningInputs.h"
#include "tuning/TuningMessages.h"
#include "tuning/TuningPage.h"
#include "ui/FileDialogs.h"
#include "ui/PropertyGrid.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Connect writes this value into 0x6041, and the current-loop test writes it again after resetting
// the fake, so the dialogs find the drive in the state this name gives.
constexpr std::uint16_t kEnabled = 0x4027;

// Captions flattens the grid into each category caption followed by its rows, indented by two
// spaces. One ElementsAre can then check the rows, their order and which category holds them.
std::vector<QString> Captions(const PropertyGrid& grid) {
    std::vector<QString> captions;
    for (PropertyGridItem* category : grid.Categories()) {
        captions.push_back(category->Caption());
        for (PropertyGridItem* row : category->ChildRows()) {
            captions.push_back(QStringLiteral("  ") + row->Caption());
        }
    }
    return captions;
}

// Row searches the rows of every category and returns the first whose caption matches, or nullptr
// when there is none. Tests use that null result to check a row's absence.
PropertyGridItem* Row(const PropertyGrid& grid, const QString& caption) {
    for (PropertyGridItem* category : grid.Categories()) {
        for (PropertyGridItem* row : category->ChildRows()) {
            if (row->Caption() == caption) {
                return row;
            }
        }
    }
    return nullptr;
}

class LoopDialogsTest : public DriveTestFixture {
  protected:
    // The loop-test waits are replaced by one that returns at once, so a test runs without real
    // delays. The loop periods of the scaling are set to fixed values. The remembered per-kind
    // test values are reset to their initial values, so choices stored by an earlier test do not
    // carry over.
    void SetUp() override {
        DriveTestFixture::SetUp();
        SetLoopTestClock({nullptr, [](std::chrono::steady_clock::time_point, const LoopAbort& abort) {
                              // Each wait passes at once, but lets the others run.
                              if (!abort.IsSet()) {
                                  // When the abort is already set, the wait returns without
                                  // sleeping, so Stop is not delayed.
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              }
                          }});
        scaling_.positionLoopPeriod = 0.001;
        scaling_.velocityLoopPeriod = 0.001;
        scaling_.currentLoopPeriod = 0.0001;
        for (const LoopKind kind : {LoopKind::kPosition, LoopKind::kVelocity, LoopKind::kCurrent}) {
            RememberedLoopTestValues(kind) = InitialLoopTestValues(kind);
        }
    }
    // The clock, file-dialog hook and connected drive info are reset here, so a later test does
    // not inherit what this one installed.
    void TearDown() override {
        SetLoopTestClock({});
        SetFileDialogHandler(nullptr);
        ConnectedDriveInfo = nullptr;
        DriveTestFixture::TearDown();
    }

    // Connect fakes a connected drive in an idle state: status 0x6041 = kEnabled, control word
    // 0x6040 = 0x0006, and 0x2306:1 = 0. It also puts 1000000 into 0x60C5, 0x60C6 and 0x607F, the
    // three limits the position dialog reads when it opens. The firmware is set before the K388
    // dictionary is built.
    void Connect(std::uint32_t productCode, const char* firmware = "1.0") {
        ConnectDrive(productCode);
        drive_->firmwareVersion.Set(firmware);
        if (productCode == kProductCodeK388) {
            BuildDictionaryK388();  // for the firmware just set
        }
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        Fake().SetRegister<std::uint32_t>(0x2306, 1, 0);
        for (const std::uint16_t index : {std::uint16_t{0x60C5}, std::uint16_t{0x60C6}, std::uint16_t{0x607F}}) {
            Fake().SetRegister<std::int32_t>(index, 0, 1000000);
        }
    }

    DriveScaling scaling_;
    TuningInputs inputs_;
};

TEST_F(LoopDialogsTest, ThePositionGridShowsTheRowsOfTheConnectedDrive) {
    Connect(kProductCodeK204First);
    {
        CDlgPLoop dialog(scaling_, inputs_);
        EXPECT_EQ(dialog.windowTitle(), "Position loop ");
        EXPECT_EQ(dialog.State(), LoopTestState::kReady);
        EXPECT_THAT(Captions(*dialog.Grid()),
                    ElementsAre("Position loop parameters", "  Position proportional constant",
                                "  Position integral constant", "  Position derivative constant",
                                "  Position integral antiwindup constant", "  Position velocity feedforward constant",
                                "  Position acceleration feedforward constant", "  Position integral limit",
                                "Position profile parameters", "  Profile velocity", "  Profile acceleration",
                                "  Profile deceleration", "  Move time (ms)", "  Counts displacement (inc)",
                                "Monitor parameters", "  Adquisition time", "Online plot parameters", "  Rest time"));
        // The seven gain rows are the seven rows of the first category.
        EXPECT_EQ(dialog.GainRows().size(), 7U);
        // Opening the dialog leaves the remembered acquisition time at 10.
        EXPECT_EQ(RememberedLoopTestValues(LoopKind::kPosition).acquisitionTime, 10);
        EXPECT_TRUE(Control<QPushButton>(dialog, kLoopStart)->isEnabled());
        EXPECT_FALSE(Control<QPushButton>(dialog, kLoopStop)->isEnabled());
        EXPECT_TRUE(Control<QRadioButton>(dialog, kLoopMonitorRadio)->isChecked());
        EXPECT_TRUE(Control<QRadioButton>(dialog, kLoopNoneRadio)->isChecked());
        // Each text is index:subindex/size; the limits are four-byte reads.
        EXPECT_THAT(ReadTexts(), ElementsAre("60C5:0/4", "60C6:0/4", "607F:0/4"));
        // The fake's record is reset before the dialog closes, so WriteTexts below holds only the
        // writes made by the closing.
        Fake().Reset();
    }
    // Closing writes the limits read at opening back.
    EXPECT_THAT(WriteTexts(), ElementsAre("60C5:0=1000000/4", "60C6:0=1000000/4", "607F:0=1000000/4"));
}

// Each dialog opens whole on a 1366 x 768 screen below its title bar, and has a minimum size that
// fits it too, at which nothing overlaps, is cut off or squeezed: the bandwidth field, its spin
// buttons, unit list and slider, the gains and their buttons keep their room.
TEST_F(LoopDialogsTest, EveryDialogFitsTheScreenWithNoControlSpoiled) {
    Connect(kProductCodeK204First);
    // The default TestScreen is the 1366 x 768 screen the comment above describes.
    const TestScreen screen;
    for (const LoopKind kind : {LoopKind::kPosition, LoopKind::kVelocity, LoopKind::kCurrent}) {
        // SCOPED_TRACE tags each failure with the loop kind, since one test covers all three
        // dialogs.
        SCOPED_TRACE(static_cast<int>(kind));
        std::unique_ptr<LoopTuningDialog> dialog;
        if (kind == LoopKind::kPosition) {
            dialog = std::make_unique<CDlgPLoop>(scaling_, inputs_);
        } else if (kind == LoopKind::kVelocity) {
            dialog = std::make_unique<CDlgVLoop>(scaling_, inputs_);
        } else {
            dialog = std::make_unique<CDlgILoop>(scaling_, inputs_);
        }
        EXPECT_THAT(ScreenFitFaults(*dialog, screen), IsEmpty());
        // Each dialog is rejected before the next is made, so only one is open at a time.
        dialog->reject();
    }
}

// On a screen too small for its content (1024 x 600 less a panel) the dialog still opens within
// the screen: its content scrolls, whole and in the order the focus goes through it as before.
TEST_F(LoopDialogsTest, OnASmallScreenTheContentScrollsWhole) {
    Connect(kProductCodeK204First);
    // The lambda walks the focus chain from the window back round to itself. It keeps only
    // descendants that take Tab focus and have an object name, so the comparison covers the named
    // controls alone.
    const auto focusOrder = [](QWidget& window) {
        std::vector<std::string> order;
        for (QWidget* next = window.nextInFocusChain(); next != &window; next = next->nextInFocusChain()) {
            if (window.isAncestorOf(next) && (next->focusPolicy() & Qt::TabFocus) != 0 &&
                !next->objectName().isEmpty()) {
                order.push_back(next->objectName().toStdString());
            }
        }
        return order;
    };
    std::vector<std::string> roomyOrder;
    {
        const TestScreen laptop;
        CDlgPLoop roomy(scaling_, inputs_);
        EXPECT_EQ(roomy.findChild<QScrollArea*>(), nullptr);
        roomyOrder = focusOrder(roomy);
    }
    // 1024 x 560 is the 1024 x 600 screen less a 40-pixel panel.
    const TestScreen small(QRect(0, 0, 1024, 560));
    CDlgPLoop dialog(scaling_, inputs_);
    auto* scroll = dialog.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // The Start button lies inside the scrolled widget, so the scroll area holds the controls and
    // not just the grid.
    EXPECT_TRUE(scroll->widget()->isAncestorOf(Control<QPushButton>(dialog, kLoopStart)));
    EXPECT_THAT(ScreenFitFaults(dialog, small), IsEmpty());
    EXPECT_EQ(focusOrder(dialog), roomyOrder);
    // Without this check, two empty orders would compare equal and the order test would pass on
    // nothing.
    ASSERT_FALSE(roomyOrder.empty());
    ShowActive(dialog);
    EXPECT_EQ(QApplication::focusWidget(), dialog.Grid()->Tree())
        << "the focus starts on the grid, as before";
    // Exit accepts the dialog, as the result check below shows.
    Control<QPushButton>(dialog, kLoopExit)->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// The plot-mode and secondary-axis radios take effect however they are checked: through
// assistive technology as by a click.
TEST_F(LoopDialogsTest, RadiosCheckedWithoutAClickTakeEffect) {
    // ToggleAsAssistiveTechnology checks a radio without a click. The charts must still react: the
    // velocity chart is held by reference and the position chart by pointer, and both get the
    // error axis.
    Connect(kProductCodeK204First);
    CDlgPLoop dialog(scaling_, inputs_);
    ASSERT_TRUE(ToggleAsAssistiveTechnology(Control<QRadioButton>(dialog, kLoopErrorRadio)));
    for (const LoopChartModel* chart : {&dialog.VelocityChart(), dialog.PositionChart()}) {
        EXPECT_TRUE(chart->SecondaryY().visible);
        EXPECT_TRUE(chart->Series(kLoopSeriesError).visible);
        EXPECT_FALSE(chart->Series(kLoopSeriesTorque).visible);
    }
    ASSERT_TRUE(ToggleAsAssistiveTechnology(Control<QRadioButton>(dialog, kLoopOnlineRadio)));
    EXPECT_TRUE(dialog.VelocityChart().IsOnline());
    EXPECT_EQ(dialog.VelocityChart().BottomTitle(), "(s)");
    // In online mode the error radio and the log check box are disabled.
    EXPECT_FALSE(Control<QRadioButton>(dialog, kLoopErrorRadio)->isEnabled());
    EXPECT_FALSE(Control<QCheckBox>(dialog, kLoopLogCheck)->isEnabled());
    ASSERT_TRUE(ToggleAsAssistiveTechnology(Control<QRadioButton>(dialog, kLoopMonitorRadio)));
    EXPECT_FALSE(dialog.VelocityChart().IsOnline());
    EXPECT_TRUE(Control<QRadioButton>(dialog, kLoopErrorRadio)->isEnabled());
    EXPECT_TRUE(dialog.VelocityChart().Series(kLoopSeriesError).visible);  // the axis choice stays
}

TEST_F(LoopDialogsTest, TheIntegralLimitRowsFollowTheFamilyAndFirmware) {
    struct Case {
        const char* firmware;
        bool limit;
    };
    // Connect runs again for each case, so the K388 dictionary is rebuilt for that case's
    // firmware. The integral-limit row depends on the firmware, while the antiwindup row is absent
    // on this family either way.
    for (const Case c : {Case{"0.7", true}, Case{"0.6", false}}) {
        Connect(kProductCodeK388, c.firmware);
        CDlgPLoop dialog(scaling_, inputs_);
        EXPECT_EQ(Row(*dialog.Grid(), QStringLiteral("Position integral limit")) != nullptr, c.limit) << c.firmware;
        EXPECT_EQ(Row(*dialog.Grid(), QStringLiteral("Position integral antiwindup constant")), nullptr);
    }
    // With no drive info, the position grid keeps a single category.
    ConnectedDriveInfo = nullptr;
    CDlgPLoop unconnected(scaling_, inputs_);
    EXPECT_EQ(unconnected.Grid()->Categories().size(), 1U);  // only the gains that need no drive
}

TEST_F(LoopDialogsTest, AMonitorTestIsReadBackIntoTheChartsAndTheLogFileOnce) {
    Connect(kProductCodeK204First);
    // The fake's 2C51:2 holds the sample count, here 2. Each scripted subindex returns its listed
    // values on successive reads. 0x6063 = 1000000 is the value the charted positions are measured
    // from.
    Fake().SetRegister<std::int32_t>(0x6063, 0, 1000000);
    Fake().SetRegister<std::uint8_t>(0x2C51, 2, 2);
    Fake().ScriptRegister<std::int32_t>(0x2C51, 4, {1000000, 1000040});
    Fake().ScriptRegister<std::int32_t>(0x2C51, 5, {1000010, 1000050});
    Fake().ScriptRegister<std::int32_t>(0x2C51, 6, {-35, 7});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.csv"));
    // The log file is chosen through a save dialog with a csv default suffix. The handler answers
    // with a path in a temporary directory.
    SetFileDialogHandler([&](const FileDialogRequest& request) {
        EXPECT_TRUE(request.save);
        EXPECT_EQ(request.defaultSuffix, "csv");
        return path;
    });
    CDlgPLoop dialog(scaling_, inputs_);
    Control<QPushButton>(dialog, kLoopChooseLog)->click();
    EXPECT_EQ(Control<QLineEdit>(dialog, kLoopLogPath)->text(), path);
    Control<QCheckBox>(dialog, kLoopLogCheck)->setChecked(true);
    Control<QPushButton>(dialog, kLoopStart)->click();
    EXPECT_EQ(dialog.State(), LoopTestState::kRunning);
    EXPECT_FALSE(Control<QPushButton>(dialog, kLoopStart)->isEnabled());
    // While the test runs, both Start and the log check box are disabled.
    EXPECT_FALSE(Control<QCheckBox>(dialog, kLoopLogCheck)->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return dialog.State() == LoopTestState::kReady; }, 10000));

    using Points = std::vector<std::pair<double, double>>;
    // The samples are 10 ms apart after an origin point at 0. The actual positions 1000000 and
    // 1000040 become 0 and 40 relative to 1000000.
    EXPECT_EQ(dialog.PositionChart()->Series(kLoopSeriesActual).points, (Points{{0, 0}, {10, 0}, {20, 40}}));
    // The velocity reaches 4000 at 20 ms, which equals the 40-count rise over the 10 ms step
    // expressed per second.
    EXPECT_EQ(dialog.VelocityChart().Series(kLoopSeriesActual).points, (Points{{0, 0}, {10, 0}, {20, 4000}}));
    EXPECT_TRUE(dialog.VelocityChart().Series(kLoopSeriesTorque).secondaryAxis);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file is tab-separated with CRLF line ends. The demand values 1000010 and 1000050 become
    // 10 and 50. Error is demand minus actual (10 − 0 and 50 − 40), and torque is the raw −35 and
    // 7.
    EXPECT_EQ(file.readAll().toStdString(),
              "Time\tDemand Position\tActual Position\tError\tTorque\r\n0\t0\t0\t0\t0\r\n"
              "10.00\t10\t0\t10\t-35\r\n20.00\t50\t40\t10\t7\r\n");

    // A done message that arrives late finds no result to read back.
    const auto countReads = [] {
        int reads = 0;
        for (const std::string& read : ReadTexts()) {
            reads += read == "2C51:2/1" ? 1 : 0;
        }
        return reads;
    };
    EXPECT_EQ(countReads(), 1);
    // A second done message posted after the test ended causes no further count read and no log
    // row.
    PostWindowMessage(WindowHandle(&dialog), WM_PLOOP_TEST_DONE, 0, 0);
    ProcessEvents();
    EXPECT_EQ(countReads(), 1);
    EXPECT_THAT(LogTexts(), IsEmpty());
}

TEST_F(LoopDialogsTest, StopOfAnOnlinePlotEndsTheTimerAndReadsNothingBack) {
    Connect(kProductCodeK204First);
    // The position demand 0x6062 = 520 and the actual 0x6063 = 500 set the starting point. The
    // velocity demand 0x606B = 40 and the actual 0x606C = 30.
    Fake().SetRegister<std::int32_t>(0x6063, 0, 500);
    Fake().SetRegister<std::int32_t>(0x6062, 0, 520);
    Fake().SetRegister<std::int32_t>(0x606C, 0, 30);
    Fake().SetRegister<std::int32_t>(0x606B, 0, 40);
    CDlgPLoop dialog(scaling_, inputs_);
    Control<QRadioButton>(dialog, kLoopOnlineRadio)->click();
    EXPECT_FALSE(Control<QRadioButton>(dialog, kLoopErrorRadio)->isEnabled());
    EXPECT_EQ(dialog.VelocityChart().SeriesCount(), 2);
    Control<QPushButton>(dialog, kLoopStart)->click();
    EXPECT_TRUE(dialog.OnlineTimer().isActive());
    ASSERT_TRUE(WaitFor([&] { return dialog.PositionChart()->Series(kLoopSeriesActual).points.size() >= 2; }, 10000));
    EXPECT_EQ(dialog.PositionChart()->Series(kLoopSeriesActual).points[0].second, 0);   // 500 - start 500
    // The position demand is charted relative to the starting position: 520 − 500 = 20.
    EXPECT_EQ(dialog.PositionChart()->Series(kLoopSeriesDemand).points[0].second, 20);
    // The velocity demand is charted as read from 0x606B, with no offset.
    EXPECT_EQ(dialog.VelocityChart().Series(kLoopSeriesDemand).points[0].second, 40);
    Control<QPushButton>(dialog, kLoopStop)->click();
    EXPECT_EQ(dialog.State(), LoopTestState::kReady);
    EXPECT_FALSE(dialog.OnlineTimer().isActive());
    // After Stop no worker remains, the sample count is never read, and the last write is a
    // one-byte zero to 2C50:2.
    EXPECT_FALSE(dialog.Engine().HasWorker());
    EXPECT_THAT(ReadTexts(), ::testing::Not(Contains("2C51:2/1")));
    EXPECT_EQ(WriteTexts().back(), "2C50:2=0/1");
}

TEST_F(LoopDialogsTest, AppliedGainsAreStoredTruncatedAndBadTextsAreRefusedWithAWarning) {
    Connect(kProductCodeK204First);
    // SetRegisterValue gives 0 on success; the gains start at 4000 and 50.
    ASSERT_EQ(SetRegisterValue(0x2501, 1, 4000), 0);
    ASSERT_EQ(SetRegisterValue(0x2501, 2, 50), 0);
    CDlgVLoop dialog(scaling_, inputs_);
    TuningPage* page = dialog.AutoSettingPage();
    struct Case {
        const char* kp;
        const char* ki;
        std::int64_t storedKp;
        std::int64_t storedKi;
        int warnings;
    };
    // Each case sets both texts and applies them. A text that parses but has a fraction is
    // truncated ("12.7" gives 12). Empty text, non-numbers, "-1", "inf" and 2147483648 (one above
    // the int32 maximum) are each refused with one warning. A refused value leaves the earlier
    // stored value in place, which is why 12 and 3 persist across later cases.
    const Case cases[] = {
        {"12.7", "3", 12, 3, 0},
        {"", "Not computable", 12, 3, 2},
        {"-1", "2147483648", 12, 3, 2},
        {"inf", "2147483647", 12, 2147483647, 1},
    };
    for (const Case& c : cases) {
        // The log is cleared per case, so the warning count covers that case alone.
        log_.Clear();
        page->ProportionalGain()->setText(QString::fromLatin1(c.kp));
        page->IntegralGain()->setText(QString::fromLatin1(c.ki));
        PostWindowMessage(WindowHandle(&dialog), WM_VLOOP_MODEL_APPLY, 0, 0);
        ProcessEvents();
        EXPECT_EQ(ReadEntryValue(*FindRegisterEntry(0x2501, 1)), c.storedKp) << c.kp;
        EXPECT_EQ(ReadEntryValue(*FindRegisterEntry(0x2501, 2)), c.storedKi) << c.ki;
        EXPECT_EQ(static_cast<int>(LogTexts().size()), c.warnings) << c.kp << " " << c.ki;
        // The grid row always shows the stored value, including after a refusal.
        EXPECT_EQ(Row(*dialog.Grid(), QStringLiteral("Velocity proportional constant"))->Value(),
                  QString::number(c.storedKp));
    }
    // The front row is the refusal of "inf" in the last case, which applied Kp before Ki.
    EXPECT_TRUE(LogTexts().front().startsWith(QStringLiteral("Value \"inf\" not stored - Register 0x2501,0x01:")));
}

TEST_F(LoopDialogsTest, ACurrentGainAboveSixteenBitsIsRefusedAndStartMirrorsTheGains) {
    Connect(kProductCodeK204First);
    const RegisterId source = FindRegisterId(kRegisterKeyCommandSource);
    // The command source is set to 2. The fake also gets 1000 in 0x6072 and 0x6073, 5000 in
    // 0x6087, and a sample count of 0.
    Fake().SetRegister<std::uint8_t>(source.index, source.subindex, 2);
    Fake().SetRegister<std::int16_t>(0x6072, 0, 1000);
    Fake().SetRegister<std::int16_t>(0x6073, 0, 1000);
    Fake().SetRegister<std::int32_t>(0x6087, 0, 5000);
    Fake().SetRegister<std::uint8_t>(0x2C51, 2, 0);
    CDlgILoop dialog(scaling_, inputs_);
    ASSERT_EQ(dialog.State(), LoopTestState::kReady);
    EXPECT_EQ(dialog.windowTitle(), "Current loop ");
    PropertyGridItem* kp = Row(*dialog.Grid(), QStringLiteral("Torque proportional constant"));
    ASSERT_NE(kp, nullptr);
    // 70000 is above the 65535 a 16-bit gain can hold, so it is refused with one warning. 328 fits
    // and is stored into 0x2503:1.
    kp->SetValue(QStringLiteral("70000"));
    emit dialog.Grid()->ItemValueChanged(kp);
    EXPECT_EQ(LogTexts().size(), 1U);
    kp->SetValue(QStringLiteral("328"));
    emit dialog.Grid()->ItemValueChanged(kp);
    EXPECT_EQ(ReadEntryValue(*FindRegisterEntry(0x2503, 1)), 328);
    // Reset clears the fake's record, so the status, control word and sample count are set again
    // before Start. WriteTexts then starts with the writes made by Start.
    Fake().Reset();
    Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
    Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
    Fake().SetRegister<std::uint8_t>(0x2C51, 2, 0);
    Control<QPushButton>(dialog, kLoopStart)->click();
    const std::vector<std::string> writes = WriteTexts();
    ASSERT_GE(writes.size(), 4U);
    // Start first writes the edited gain as two bytes and then mirrors the same value into 2502:1.
    // The entry's modified flag is cleared afterwards.
    EXPECT_EQ(writes[0], "2503:1=328/2");
    EXPECT_EQ(writes[1], "2502:1=328/2");
    EXPECT_FALSE(FindRegisterEntry(0x2503, 1)->modified);
    ASSERT_TRUE(WaitFor([&] { return dialog.State() == LoopTestState::kReady; }, 10000));
    EXPECT_EQ(dialog.VelocityChart().Series(0).points.size(), 0U);  // a logger count of 0 plots nothing
}

TEST_F(LoopDialogsTest, OpeningsThatCannotReadTheirLimitsStayNotReady) {
    Connect(kProductCodeK204First);
    // Failing the read of the first limit leaves the velocity dialog not ready, with both Start
    // and Stop disabled and one upload-failure row.
    Fake().FailRead(0x60C5, 0);
    {
        CDlgVLoop dialog(scaling_, inputs_);
        EXPECT_EQ(dialog.State(), LoopTestState::kNotReady);
        EXPECT_FALSE(Control<QPushButton>(dialog, kLoopStart)->isEnabled());
        EXPECT_FALSE(Control<QPushButton>(dialog, kLoopStop)->isEnabled());
        EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x60C5,0x00."));
    }
    const RegisterId source = FindRegisterId(kRegisterKeyCommandSource);
    Fake().FailRead(source.index, source.subindex);
    CDlgILoop current(scaling_, inputs_);
    EXPECT_EQ(current.State(), LoopTestState::kNotReady);
    // The expected row is built from the source register's own index and subindex, as two-digit
    // hex.
    EXPECT_EQ(LogTexts().back(), QString::asprintf("Upload from drive failed - Register 0x%02X,0x%02X.",
                                                   unsigned{source.index}, unsigned{source.subindex}));
}

TEST_F(LoopDialogsTest, StopDuringTheCaptureReadsBackWhatTheLoggerHolds) {
    Connect(kProductCodeK204First);
    Fake().SetRegister<std::int32_t>(0x6063, 0, 0);
    Fake().SetRegister<std::uint8_t>(0x2C51, 2, 1);
    Fake().SetRegister<std::int32_t>(0x2C51, 4, 5);
    Fake().SetRegister<std::int32_t>(0x2C51, 5, 6);
    Fake().SetRegister<std::int32_t>(0x2C51, 6, 7);
    // The flag is atomic because the worker thread sets it inside the wait while the test thread
    // polls it.
    std::atomic<bool> capturing{false};
    // The capture wait lasts until Stop.
    SetLoopTestClock({nullptr, [&](std::chrono::steady_clock::time_point, const LoopAbort& abort) {
                          capturing = true;
                          // The capture wait blocks until Stop sets the abort, or for five
                          // minutes, so Stop always lands during the capture.
                          abort.WaitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(5));
                      }});
    CDlgVLoop dialog(scaling_, inputs_);
    Control<QPushButton>(dialog, kLoopStart)->click();
    ASSERT_TRUE(WaitFor([&] { return capturing.load(); }, 10000));
    Control<QPushButton>(dialog, kLoopStop)->click();
    EXPECT_EQ(dialog.State(), LoopTestState::kReady);
    using Points = std::vector<std::pair<double, double>>;
    // The logger holds one sample, so the chart shows the origin and that sample at 10 ms.
    EXPECT_EQ(dialog.VelocityChart().Series(kLoopSeriesActual).points, (Points{{0, 0}, {10, 5}}));
    // The chart view still carries the four monitor series.
    EXPECT_EQ(dialog.ChartView(0)->Chart()->series().size(), 4);
    ProcessEvents();  // a done message the worker may have posted is ignored
    int countReads = 0;
    for (const std::string& read : ReadTexts()) {
        countReads += read == "2C51:2/1" ? 1 : 0;
    }
    // Stop reads the sample count once, and any late done message adds no second read. The last
    // write is a two-byte zero to 2C51:3.
    EXPECT_EQ(countReads, 1);
    EXPECT_EQ(WriteTexts().back(), "2C51:3=0/2");
}

TEST_F(LoopDialogsTest, ADriveThatNeverEnablesEndsTheTestWithTheBoxAndNothingReadBack) {
    Connect(kProductCodeK204First);
    // The status 0x0233 never reaches the enabled state Start waits for.
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0233);
    CDlgVLoop dialog(scaling_, inputs_);
    Control<QPushButton>(dialog, kLoopStart)->click();
    ASSERT_TRUE(WaitFor([&] { return dialog.State() == LoopTestState::kReady; }, 10000));
    ASSERT_TRUE(WaitFor([&] { return !Boxes().empty(); }, 10000));
    EXPECT_EQ(Boxes()[0].text, "Transition to 'Operation enabled' status not posible.");
    EXPECT_EQ(ElapsedMs(), 1000);  // six phasing times, 1000 ms for a phasing time of 0
    EXPECT_THAT(ReadTexts(), ::testing::Not(Contains("2C51:2/1")));
    const std::vector<std::string> writes = WriteTexts();
    // The last two writes, in this order, set 2C50:2 and 60FF:0 to zero.
    EXPECT_THAT(std::vector<std::string>(writes.end() - 2, writes.end()),
                ElementsAre("2C50:2=0/1", "60FF:0=0/4"));
}

// Stop while the drive is still being enabled, before the test restarted the data logger: the
// logger holds an earlier test's record, which is neither plotted nor logged.
TEST_F(LoopDialogsTest, StopBeforeTheLoggerRestartedShowsNoEarlierData) {
    Connect(kProductCodeK204First);
    Fake().SetRegister<std::int32_t>(0x6063, 0, 0);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0233);   // switched on, not yet enabled
    Fake().SetRegister<std::uint32_t>(0x2306, 1, 1000000);  // the wait's own time-out is far away
    Fake().SetRegister<std::uint8_t>(0x2C51, 2, 126);       // an earlier test's record
    Fake().SetRegister<std::int32_t>(0x2C51, 4, 5);
    Fake().SetRegister<std::int32_t>(0x2C51, 5, 6);
    Fake().SetRegister<std::int32_t>(0x2C51, 6, 7);
    std::atomic<int> statusReads{0};
    // The timing hook counts the worker's status reads and sleeps 1 ms on each. Three reads show
    // that the worker sits in the enable wait.
    SetDriveTestTiming({nullptr, [&](std::int32_t) {
                            ++statusReads;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.csv"));
    {
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier test\r\n");
    }
    SetFileDialogHandler([&](const FileDialogRequest&) { return path; });
    for (const LoopKind kind : {LoopKind::kPosition, LoopKind::kVelocity}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // The log and the read counter are reset per dialog kind, so each pass checks only its own
        // rows and reads.
        log_.Clear();
        statusReads = 0;
        std::unique_ptr<LoopTuningDialog> dialog;
        if (kind == LoopKind::kPosition) {
            dialog = std::make_unique<CDlgPLoop>(scaling_, inputs_);
        } else {
            dialog = std::make_unique<CDlgVLoop>(scaling_, inputs_);
        }
        Control<QPushButton>(*dialog, kLoopChooseLog)->click();
        Control<QCheckBox>(*dialog, kLoopLogCheck)->setChecked(true);
        Control<QPushButton>(*dialog, kLoopStart)->click();
        ASSERT_TRUE(WaitFor([&] { return statusReads.load() >= 3; }, 10000));
        Control<QPushButton>(*dialog, kLoopStop)->click();
        EXPECT_EQ(dialog->State(), LoopTestState::kReady);
        EXPECT_THAT(dialog->VelocityChart().Series(kLoopSeriesActual).points, IsEmpty());
        EXPECT_THAT(LogTexts(), ElementsAre("The data logger recorded no samples for this test."));
        EXPECT_EQ(log_.RowAt(0).type, kMessageWarning);
        // The sample register 2C51:4 is never read, and one warning row says the logger recorded
        // no samples.
        EXPECT_THAT(ReadTexts(), ::testing::Not(Contains("2C51:4/4")));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toStdString(), "earlier test\r\n");
        dialog->reject();
    }
    // The timing hook is reset here because TearDown does not reset it.
    SetDriveTestTiming({});
}

// A drive fault seen by the online plot's polls ends the test: the worker stops, the drive is
// disabled with its target at zero, and a row and a box say why.
TEST_F(LoopDialogsTest, AFaultSeenByTheOnlinePlotEndsTheTest) {
    Connect(kProductCodeK204First);
    Fake().SetRegister<std::int32_t>(0x606C, 0, 30);
    Fake().SetRegister<std::int32_t>(0x606B, 0, 40);
    CDlgVLoop dialog(scaling_, inputs_);
    Control<QRadioButton>(dialog, kLoopOnlineRadio)->click();
    Control<QPushButton>(dialog, kLoopStart)->click();
    ASSERT_TRUE(
        WaitFor([&] { return dialog.VelocityChart().Series(kLoopSeriesActual).points.size() >= 2; }, 10000));
    // 0x0218 is set only after two points are charted, so the fault comes during the online plot.
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0218);  // fault
    ASSERT_TRUE(WaitFor([&] { return dialog.State() == LoopTestState::kReady; }, 10000));
    EXPECT_FALSE(dialog.OnlineTimer().isActive());
    ASSERT_TRUE(WaitForBoxes(1));
    EXPECT_EQ(Boxes()[0].text, "The drive reported a fault: the test was ended.");
    EXPECT_THAT(LogTexts(), Contains("The drive reported a fault: the test was ended."));
    const std::vector<std::string> writes = WriteTexts();
    // The last write is a four-byte zero to 60FF:0.
    EXPECT_EQ(writes.back(), "60FF:0=0/4");
}

// The view draws the model directly, with no dialog or drive involved.
TEST(LoopChartViewTest, TheViewDrawsTheModelAndAZoomByTheUserStopsTheFollowing) {
    LoopChartModel model(LoopChartQuantity::kVelocity);
    model.SetupOnline(1000);
    LoopChartView view(model, kLoopVelocityChart);
    for (int i = 0; i < 50; ++i) {
        model.AddOnlinePoint(i, 2 * i);
    }
    view.Refresh();
    ASSERT_EQ(view.Chart()->series().size(), 2);
    EXPECT_EQ(view.Chart()->series()[0]->name(), "Velocity demand");
    // 50 points at 0.1 s end at 4.9, so the X axis still shows the initial 10 s window. The Y
    // maximum of 1000 is the SetupOnline value, since no point exceeds it.
    EXPECT_DOUBLE_EQ(view.AxisX()->max(), 10.0);
    EXPECT_DOUBLE_EQ(view.AxisY()->max(), 1000.0);
    EXPECT_EQ(view.AxisX()->titleText(), "(s)");
    EXPECT_FALSE(view.SecondaryAxisY()->isVisible());
    // Setting the axis range directly is how a rubber-band zoom changes it, and the view must
    // treat it as the user's move.
    view.AxisX()->setRange(2.0, 8.0);  // as the rubber band does
    for (int i = 0; i < 80; ++i) {
        model.AddOnlinePoint(1, 1);
    }
    view.Refresh();
    EXPECT_DOUBLE_EQ(view.AxisX()->min(), 2.0);
    EXPECT_DOUBLE_EQ(view.AxisX()->max(), 8.0);
    // 130 points at a 0.1 s step put the model's maximum at 12.9, while the view keeps 2..8.
    EXPECT_NEAR(model.AxisX().maximum, 12.9, 1e-9);
}

TEST_F(LoopDialogsTest, TheGridsButtonsOpenTheDialogOfTheirObject) {
    Connect(kProductCodeK204First);
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x2500, "Position loop "}, {0x2501, "Velocity Loop"}, {0x2503, "Current loop "}};
    // Each grid button is the assistant of subindex 2 of its object. The modal handler records the
    // title of the dialog it opens and accepts it, and RestoreDialogs removes the handler before
    // the next case.
    for (const auto& [index, caption] : cases) {
        QString opened;
        SetModalDialogHandler([&](QDialog& dialog) {
            opened = dialog.windowTitle();
            return int{QDialog::Accepted};
        });
        EXPECT_TRUE(RunRegisterAssistant(FindRegisterAssistant(index, 2)));
        RestoreDialogs();
        EXPECT_EQ(opened, caption);
    }
}

}  // namespace
