// The test dialogs end to end: the real serial transport (Dravex2 and the serial back-end) on a
// pseudo-terminal with a simulated k204 drive that moves in real time. A profile-velocity test
// whose chart shows the drive's ramp, homing by method 35 and by a switch method, a homing that
// times out, and the motor phase-connection test on a sound motor and on motors with an open
// phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "DriveTestSupport.h"
#include "SimDriveFixture.h"
#include "SimPort.h"
#include "TestWindow.h"
#include "assistants/HomingTestDlg.h"
#include "assistants/MotionTestDlg.h"
#include "assistants/MotorTypeCalculator.h"
#include "assistants/SwapModeCalculator.h"
#include "drivetests/TestChart.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/scaling/DriveScaling.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "kinetra/sim/MotionConstants.h"
#include "kinetra/sim/MotionTicker.h"
#include "kinetra/sim/SerialLine.h"

namespace {

using kinetra::serialpath::test::PortListOverride;
using kinetra::sim::DriveConfig;
using kinetra::sim::MotionTicker;
using kinetra::sim::SerialLine;
using kinetra::sim::SimDrive;
namespace sim = kinetra::sim;

// Bound of every wait on the drive's motion (real time).
constexpr int kBoundMs = 30000;

// While it lives, the drive is off the real-time ticker and its time goes on by the chart's time
// step with each point added to one of the chart's series: the chart spans the same motion however
// slowly a loaded machine polls.
class DrivePacedByChart {
  public:
    DrivePacedByChart(MotionTicker& ticker, std::shared_ptr<SimDrive> drive, const TestChart& chart, int series)
        : ticker_(ticker), drive_(std::move(drive)) {
        const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(chart.TimeBase().sampleStep));
        ticker_.Remove(*drive_);
        pacing_ = QObject::connect(chart.Series(series), &QLineSeries::pointAdded,
                                   [drive = drive_.get(), step](int) { drive->Advance(step); });
    }
    ~DrivePacedByChart() {
        QObject::disconnect(pacing_);
        ticker_.Add(drive_);
    }
    DrivePacedByChart(const DrivePacedByChart&) = delete;
    DrivePacedByChart& operator=(const DrivePacedByChart&) = delete;

  private:
    MotionTicker& ticker_;
    std::shared_ptr<SimDrive> drive_;
    QMetaObject::Connection pacing_;
};

std::string Joined(const std::vector<QString>& texts) {
    QStringList list;
    for (const QString& text : texts) {
        list << text;
    }
    return list.join(QLatin1Char('|')).toStdString();
}

class DriveTestsSimTest : public SimDriveFixture {
  protected:
    void SetUp() override {
        RememberedMotionTest() = {};
        RememberedHomingTest() = {};
        SimDriveFixture::SetUp();
    }

    // Limits that let the motion test run at 10000 inc/s.
    void AllowFastMotion() {
        ASSERT_TRUE(drive_->SetValue(sim::kMaxAccelerationIndex, 0, 1000000));
        ASSERT_TRUE(drive_->SetValue(sim::kMaxDecelerationIndex, 0, 1000000));
        ASSERT_TRUE(drive_->SetValue(sim::kMaxProfileVelocityIndex, 0, 100000));
        ASSERT_TRUE(drive_->SetValue(sim::kMaxMotorSpeedIndex, 0, 100000));
    }

    // Starts the motion test of the mode and sends the target by the keyboard.
    void StartMotion(CMotionTestDlg& dialog, int modeRadio, int target) {
        Control<QRadioButton>(dialog, modeRadio)->click();
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        ASSERT_TRUE(dialog.IsRunning()) << Joined(boxes_) << " / " << Joined(LogTexts());
        QSpinBox* field = Control<QSpinBox>(dialog, kMotionTargetEdit);
        field->setFocus();
        field->setValue(target);
        QTest::keyClick(field, Qt::Key_Return);
    }

    // Starts a homing on the positive home switch so slow that it is still searching when the test
    // looks at it.
    void StartSlowHoming(CHomingTestDlg& dialog) {
        auto* combo = Control<QComboBox>(dialog, kHomingMethodCombo);
        combo->setCurrentIndex(combo->findData(19));
        Control<QSpinBox>(dialog, kHomingSwitchSpeedEdit)->setValue(500);
        Control<QSpinBox>(dialog, kHomingZeroSpeedEdit)->setValue(100);
        Control<QSpinBox>(dialog, kHomingAccelerationEdit)->setValue(100000);
        Control<QSpinBox>(dialog, kHomingTimeoutEdit)->setValue(60000);  // differs from the configuration's
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        ASSERT_TRUE(dialog.IsRunning()) << Joined(boxes_) << " / " << Joined(LogTexts());
    }

    // The targets a test may leave behind: torque, velocity, test voltage.
    std::array<std::int64_t, 3> Targets() const {
        return {DriveValue(sim::kTargetTorqueIndex, 0), DriveValue(0x60FF, 0), DriveValue(0x2D00, 1)};
    }
};

TEST_F(DriveTestsSimTest, ProfileVelocityChartShowsTheDrivesRamp) {
    ASSERT_TRUE(drive_->SetValue(sim::kMaxAccelerationIndex, 0, 1000000));
    ASSERT_TRUE(drive_->SetValue(sim::kMaxDecelerationIndex, 0, 1000000));
    ASSERT_TRUE(drive_->SetValue(sim::kMaxProfileVelocityIndex, 0, 100000));
    ASSERT_TRUE(drive_->SetValue(sim::kMaxMotorSpeedIndex, 0, 100000));
    const std::int64_t accelerationBefore = DriveValue(sim::kProfileAccelerationIndex, 0);
    {
        CMotionTestDlg dialog;
        dialog.show();
        Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
        Control<QSpinBox>(dialog, kMotionAccelerationEdit)->setValue(20000);
        Control<QSpinBox>(dialog, kMotionDecelerationEdit)->setValue(20000);
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        ASSERT_TRUE(dialog.IsRunning()) << (boxes_.empty() ? "" : boxes_[0].toStdString());
        EXPECT_EQ(DriveValue(0x6060, 0), 3);
        EXPECT_EQ(DriveValue(sim::kProfileAccelerationIndex, 0), 20000);

        // The drive's time is the chart's while it ramps (each point of the actual velocity), so
        // the ramp spans the same points however slowly a loaded machine polls.
        QLineSeries* actual = dialog.Chart()->Series(1);
        std::optional<DrivePacedByChart> pacing;
        pacing.emplace(ticker_, drive_, *dialog.Chart(), 1);

        QSpinBox* target = Control<QSpinBox>(dialog, kMotionTargetEdit);
        target->setFocus();
        target->setValue(10000);
        QTest::keyClick(target, Qt::Key_Return);
        EXPECT_EQ(Control<QLabel>(dialog, kMotionTargetCaption)->text().toStdString(),
                  "Target Velocity: 10000 (inc/s)");

        // At 20000 inc/s2 the drive needs half a second of its time to reach 10000 inc/s, five
        // points: the chart shows the ramp, then the velocity it holds.
        ASSERT_TRUE(ProcessEventsUntil(
            [&] {
                const int n = actual->count();
                return n >= 3 && std::abs(actual->at(n - 1).y() - 10000) < 300 &&
                       std::abs(actual->at(n - 2).y() - 10000) < 300;
            },
            kBoundMs));
        pacing.reset();
        int between = 0;
        for (int i = 0; i < actual->count(); ++i) {
            between += actual->at(i).y() > 1000 && actual->at(i).y() < 9000 ? 1 : 0;
        }
        EXPECT_GE(between, 2) << "points on the ramp";
        EXPECT_GE(dialog.Chart()->ChartMaximum(), 9700);
        dialog.accept();
    }
    // Closing stopped the drive and gave it its own profile back.
    // (serial writes are not answered: wait until the drive has taken them)
    EXPECT_TRUE(ProcessEventsUntil([&] {
        return DriveValue(0x6040, 0) == 7 && DriveValue(sim::kProfileAccelerationIndex, 0) == accelerationBefore;
    }));
    EXPECT_THAT(LogTexts(), ::testing::IsEmpty());
}

// "Profile Velocity" checked through assistive technology, without a click: the drive runs
// profile velocity.
TEST_F(DriveTestsSimTest, AModeCheckedWithoutAClickIsTheModeTheDriveRuns) {
    CMotionTestDlg dialog;
    dialog.show();
    ASSERT_TRUE(ToggleAsAssistiveTechnology(Control<QRadioButton>(dialog, kMotionVelocityRadio)));
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning()) << Joined(boxes_);
    EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x6060, 0) == 3; })) << DriveValue(0x6060, 0);
    dialog.accept();
    EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x6040, 0) == 7; }));
}

TEST_F(DriveTestsSimTest, HomingOnTheCurrentPositionThenGoHome) {
    CHomingTestDlg dialog;
    auto* combo = Control<QComboBox>(dialog, kHomingMethodCombo);
    combo->setCurrentIndex(combo->findData(35));
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning());
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return Control<QLabel>(dialog, kHomingStatusText)->text() == "Home attained"; }, kBoundMs));
    ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x6060, 0) == 1; }, kBoundMs));
    EXPECT_TRUE(Control<QPushButton>(dialog, kHomingGoHome)->isEnabled());
    Control<QPushButton>(dialog, kHomingGoHome)->click();  // enables the drive first
    ASSERT_TRUE(ProcessEventsUntil([&] { return std::abs(DriveValue(0x6063, 0)) < 50; }, kBoundMs));
    dialog.accept();
    EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x6040, 0) == 7; })) << Joined(LogTexts());
    // The method differs from the configuration's: the offer to keep it (answered No).
    EXPECT_EQ(Joined(boxes_), "Apply new configure parameters to current configuration?\n\nNew configuration will "
                              "not be downloaded to drive.");
}

TEST_F(DriveTestsSimTest, HomingOnThePositiveHomeSwitch) {
    CHomingTestDlg dialog;
    auto* combo = Control<QComboBox>(dialog, kHomingMethodCombo);
    combo->setCurrentIndex(combo->findData(19));
    Control<QSpinBox>(dialog, kHomingSwitchSpeedEdit)->setValue(20000);
    Control<QSpinBox>(dialog, kHomingZeroSpeedEdit)->setValue(2000);
    Control<QSpinBox>(dialog, kHomingAccelerationEdit)->setValue(200000);
    Control<QSpinBox>(dialog, kHomingTimeoutEdit)->setValue(20000);
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning()) << (boxes_.empty() ? "" : boxes_[0].toStdString());
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return Control<QLabel>(dialog, kHomingStatusText)->text() == "Home attained"; }, kBoundMs));
    // The axis travelled to the home switch at 20000 counts: the plot went there.
    EXPECT_GE(dialog.Chart()->ChartMaximum(), 19000);
    EXPECT_THAT(boxes_, ::testing::IsEmpty());
    dialog.accept();
}

// Methods that take the home switch as active on the negative side, on the drive whose home
// switch is active from 20000 up: the search runs to the negative limit switch, turns back and
// homes on the switch's edge (the index pulse below it for 5, above it for 6, the edge itself
// for 21 and 22), and the axis never reaches its end stop.
struct NegativeSwitchCase {
    int method;
    double home;  // the home, in the motor's counts
    double tolerance;
};

std::ostream& operator<<(std::ostream& out, const NegativeSwitchCase& c) {
    return out << "method " << c.method;
}

class NegativeHomeSwitchSimTest : public DriveTestsSimTest,
                                  public ::testing::WithParamInterface<NegativeSwitchCase> {};

TEST_P(NegativeHomeSwitchSimTest, TurnsBackAtTheLimitSwitchAndAttainsTheHome) {
    const NegativeSwitchCase& c = GetParam();
    // The search turns back at the limit switch (-90000) and stays beyond it for 2 x speed /
    // acceleration, 0.67 s of the drive's time, so that the 100 ms polls plot it; it turns 6700
    // counts past the switch, short of the end stop (-100000).
    constexpr int kSwitchSpeed = 40000;
    constexpr int kAcceleration = 120000;
    CHomingTestDlg dialog;
    auto* combo = Control<QComboBox>(dialog, kHomingMethodCombo);
    combo->setCurrentIndex(combo->findData(c.method));
    Control<QSpinBox>(dialog, kHomingSwitchSpeedEdit)->setValue(kSwitchSpeed);
    Control<QSpinBox>(dialog, kHomingZeroSpeedEdit)->setValue(10000);
    Control<QSpinBox>(dialog, kHomingAccelerationEdit)->setValue(kAcceleration);
    Control<QSpinBox>(dialog, kHomingOffsetEdit)->setValue(0);
    Control<QSpinBox>(dialog, kHomingTimeoutEdit)->setValue(20000);
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning()) << Joined(boxes_);
    // The drive's time is the chart's while it homes (each point of the actual position): however
    // slowly a loaded machine polls, the plot samples the trip every 0.1 s of the drive's time.
    std::optional<DrivePacedByChart> pacing;
    pacing.emplace(ticker_, drive_, *dialog.Chart(), 0);
    bool atStop = false;
    ASSERT_TRUE(ProcessEventsUntil(
        [&] {
            atStop = atStop || drive_->InspectMotion([](const auto& axis) { return axis.Motor().AtStop(); });
            return Control<QLabel>(dialog, kHomingStatusText)->text() == "Home attained" ||
                   !dialog.IsRunning();
        },
        kBoundMs));
    EXPECT_EQ(Control<QLabel>(dialog, kHomingStatusText)->text().toStdString(), "Home attained")
        << Joined(boxes_);
    EXPECT_THAT(boxes_, ::testing::IsEmpty());
    EXPECT_FALSE(atStop) << "the axis ran into its end stop";
    // The plot shows the search's trip to the negative limit switch.
    EXPECT_LE(dialog.Chart()->ChartMinimum(), -90000);
    const double home = drive_->InspectMotion(
        [](const auto& axis) { return axis.Motor().Position() - axis.PositionActual(); });
    EXPECT_NEAR(home, c.home, c.tolerance);
    pacing.reset();
    dialog.accept();
    EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x6040, 0) == 7; }));
}

INSTANTIATE_TEST_SUITE_P(Methods, NegativeHomeSwitchSimTest,
                         ::testing::Values(NegativeSwitchCase{5, 18500.0, 0.5},
                                           NegativeSwitchCase{6, 20500.0, 0.5},
                                           // a switch edge is sensed once per period: up to 40
                                           // counts at the switch-search speed
                                           NegativeSwitchCase{21, 20000.0, 110.0},
                                           NegativeSwitchCase{22, 20000.0, 110.0}),
                         [](const ::testing::TestParamInfo<NegativeSwitchCase>& param) {
                             return "Method" + std::to_string(param.param.method);
                         });

TEST_F(DriveTestsSimTest, AHomingThatTimesOutStopsWithTheErrorBox) {
    CHomingTestDlg dialog;
    auto* combo = Control<QComboBox>(dialog, kHomingMethodCombo);
    combo->setCurrentIndex(combo->findData(19));
    Control<QSpinBox>(dialog, kHomingSwitchSpeedEdit)->setValue(100);  // far too slow to get there
    Control<QSpinBox>(dialog, kHomingZeroSpeedEdit)->setValue(100);
    Control<QSpinBox>(dialog, kHomingAccelerationEdit)->setValue(100000);
    Control<QSpinBox>(dialog, kHomingTimeoutEdit)->setValue(500);
    Control<QPushButton>(dialog, kDriveTestStart)->click();
    ASSERT_TRUE(dialog.IsRunning());
    ASSERT_TRUE(ProcessEventsUntil([&] { return !dialog.IsRunning(); }, kBoundMs));
    EXPECT_THAT(boxes_, ::testing::ElementsAre("Homing error. Timed out?"));
    EXPECT_TRUE(Control<QLabel>(dialog, kHomingStatusText)->text().isEmpty());
    EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x6040, 0) == 7; }));
    dialog.accept();
}

// The phase test on the drive's brushless motor (three phases) at 1 Hz, so that the 200 ms
// polling sees five points per period: every phase that is connected carries a sinusoidal current
// of about 2.4 A (10 % of 48 V over 2 ohm); an open phase carries none.
TEST_F(DriveTestsSimTest, ThePhaseTestChartsTheCurrentOfEveryConnectedPhase) {
    struct Case {
        const char* name;
        std::optional<sim::MotionFault> fault;
        std::array<bool, 3> connected;
    };
    const std::vector<Case> cases = {
        {"sound motor", std::nullopt, {true, true, true}},
        {"open phase A", sim::MotionFault::kOpenPhaseA, {false, true, true}},
        {"open phase C", sim::MotionFault::kOpenPhaseC, {true, true, false}},
    };
    DriveScaling scaling;
    ASSERT_EQ(ReadDriveScaling(scaling), kScalingOk);
    SetRegisterValue(0x6402, 0, 10);
    ASSERT_TRUE(drive_->SetValue(0x6402, 0, 10));
    const std::int64_t phasingType = DriveValue(0x2305, 2);
    constexpr int kPoints = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive_->ClearMotionFaults();
        if (c.fault) {
            drive_->SetMotionFault(*c.fault, true);
        }
        {
            CMotorTypeCalculator dialog(scaling);
            // Phasing type "Known alingment" while open (serial writes are not answered: wait until
            // the drive has taken it).
            EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x2305, 2) == 2; }));
            Control<QSpinBox>(dialog, kMotorTypeFrequencyEdit)->setValue(1);
            Control<QPushButton>(dialog, kMotorTypeStart)->click();
            ASSERT_TRUE(dialog.IsRunning()) << Joined(LogTexts());
            TestChart* chart = dialog.Chart();
            ASSERT_TRUE(ProcessEventsUntil([&] { return chart->Series(2)->count() >= kPoints; }, kBoundMs));
            Control<QPushButton>(dialog, kMotorTypeStop)->click();
            ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x6040, 0) == 7; }));

            for (int phase = 0; phase < 3; ++phase) {
                QLineSeries* series = chart->Series(phase);
                SCOPED_TRACE(series->name().toStdString());
                double highest = 0;
                double lowest = 0;
                int signChanges = 0;
                for (int i = 0; i < kPoints; ++i) {
                    const double y = series->at(i).y();
                    highest = std::max(highest, y);
                    lowest = std::min(lowest, y);
                    if (i > 0 && (y > 0) != (series->at(i - 1).y() > 0)) {
                        ++signChanges;
                    }
                }
                if (c.connected[static_cast<std::size_t>(phase)]) {
                    EXPECT_GT(highest, 1500);
                    EXPECT_LT(lowest, -1500);
                    EXPECT_GE(signChanges, 4) << "three periods at 1 Hz";
                } else {
                    EXPECT_LT(highest, 50);
                    EXPECT_GT(lowest, -50);
                }
            }
            // The three currents of a sound motor add up to nothing. The three are read one after
            // another, so a point whose reads a loaded machine spread over tens of milliseconds
            // is off by the change in between: the median of the sums tells.
            std::vector<double> sums;
            for (int i = 0; i < kPoints; ++i) {
                sums.push_back(std::abs(chart->Series(0)->at(i).y() + chart->Series(1)->at(i).y() +
                                        chart->Series(2)->at(i).y()));
            }
            std::nth_element(sums.begin(), sums.begin() + kPoints / 2, sums.end());
            EXPECT_LT(sums[kPoints / 2], 500) << "median of the sums";
        }
        EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x2305, 2) == phasingType; }));
    }
    drive_->ClearMotionFaults();
    EXPECT_THAT(LogTexts(), ::testing::IsEmpty());
}

// Once the phase test has stopped the drive, the state reported to the main frame is the one the
// test left it in, although the drive sends its statusword only when asked.
TEST_F(DriveTestsSimTest, ThePhaseTestEndReportsTheStateItLeftTheDriveIn) {
    DriveScaling scaling;
    ASSERT_EQ(ReadDriveScaling(scaling), kScalingOk);
    CMotorTypeCalculator dialog(scaling);
    Control<QPushButton>(dialog, kMotorTypeStart)->click();
    ASSERT_TRUE(dialog.IsRunning()) << Joined(LogTexts());
    // The state while it runs, as a read of the statusword reports it.
    ASSERT_TRUE(ProcessEventsUntil([&] { return drive_->State() == sim::Cia402State::kOperationEnabled; }));
    std::uint16_t statusword = 0;
    ASSERT_EQ(LinkReadRegister(0x6041, 0, &statusword, sizeof statusword, 200), kLinkOk);
    ASSERT_TRUE(ProcessEventsUntil([&] { return ReportedState() == kDriveStateOperationEnabled; }));
    Control<QPushButton>(dialog, kMotorTypeStop)->click();
    EXPECT_TRUE(ProcessEventsUntil([&] { return ReportedState() == kDriveStateSwitchedOn; }))
        << ReportedState().value_or(-1);
    EXPECT_THAT(LogTexts(), ::testing::IsEmpty());
}

// The swap detection (started by the program's own code: its group stays disabled) on an encoder
// whose channels are wired as the drive's setting says and on one wired the other way.
TEST_F(DriveTestsSimTest, TheSwapDetectionTellsTheEncoderWiring) {
    ASSERT_TRUE(drive_->SetValue(0x6402, 0, 10));
    ASSERT_TRUE(drive_->SetValue(0x2311, 0, 0));
    for (const bool wiredSwapped : {false, true}) {
        SCOPED_TRACE(wiredSwapped);
        kinetra::simmodel::AxisLayout layout = drive_->InspectMotion([](const auto& axis) { return axis.Motor().Layout(); });
        layout.encoderWiredSwapped = wiredSwapped;
        drive_->SetAxisLayout(layout);
        boxes_.clear();
        CSwapModeCalculator dialog;
        dialog.OnStartSwapTest();
        ASSERT_TRUE(dialog.IsRunning()) << Joined(LogTexts());
        ASSERT_TRUE(ProcessEventsUntil([&] { return !boxes_.empty(); }, kBoundMs));
        EXPECT_EQ(boxes_[0].toStdString(), wiredSwapped ? kDetectedSwappedText : kDetectedNotSwappedText);
        EXPECT_FALSE(dialog.IsRunning());
        EXPECT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x6040, 0) == 7; }));
    }
    EXPECT_THAT(LogTexts(), ::testing::IsEmpty());
}

// Every test that moves the motor or drives current, ended by Stop or by closing: the drive is
// left with no target commanded, and a later "enable operation" leaves the motor still.
TEST_F(DriveTestsSimTest, NoTestLeavesAMotionCommandedBehindIt) {
    AllowFastMotion();
    DriveScaling scaling;
    ASSERT_EQ(ReadDriveScaling(scaling), kScalingOk);
    SetRegisterValue(0x6402, 0, 10);
    ASSERT_TRUE(drive_->SetValue(0x6402, 0, 10));
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"profile torque stopped",
         [&] {
             CMotionTestDlg dialog;
             StartMotion(dialog, kMotionTorqueRadio, 300);
             ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x606C, 0) > 1000; }, kBoundMs));
             Control<QPushButton>(dialog, kDriveTestStop)->click();
             dialog.accept();
         }},
        {"profile velocity stopped",
         [&] {
             CMotionTestDlg dialog;
             StartMotion(dialog, kMotionVelocityRadio, 10000);
             ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x606C, 0) > 5000; }, kBoundMs));
             Control<QPushButton>(dialog, kDriveTestStop)->click();
             dialog.accept();
         }},
        {"profile velocity closed while turning",
         [&] {
             CMotionTestDlg dialog;
             StartMotion(dialog, kMotionVelocityRadio, -10000);
             ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x606C, 0) < -5000; }, kBoundMs));
             dialog.accept();
         }},
        {"homing stopped",
         [&] {
             CHomingTestDlg dialog;
             StartSlowHoming(dialog);
             ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x606C, 0) > 100; }, kBoundMs));
             Control<QPushButton>(dialog, kDriveTestStop)->click();
             dialog.accept();
         }},
        {"phase test stopped",
         [&] {
             CMotorTypeCalculator dialog(scaling);
             Control<QPushButton>(dialog, kMotorTypeStart)->click();
             ASSERT_TRUE(dialog.IsRunning());
             ASSERT_TRUE(
                 ProcessEventsUntil([&] { return dialog.Chart()->Series(0)->count() >= 3; }, kBoundMs));
             Control<QPushButton>(dialog, kMotorTypeStop)->click();
             dialog.reject();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
        EXPECT_EQ(DriveValue(0x6040, 0), 7);
        EXPECT_EQ(Targets(), (std::array<std::int64_t, 3>{0, 0, 0}));
        EXPECT_LT(SpeedAfterEnable(), 50);
        EXPECT_EQ(Joined(LogTexts()), "");
        for (const QString& box : boxes_) {
            EXPECT_TRUE(box.startsWith(QStringLiteral("Apply new configure parameters")))
                << box.toStdString();
        }
    }
}

// A drive that is silenced (it hears but answers nothing), faulted or frozen (it neither hears nor
// answers) during a motion or homing test: the test ends, a row and a box say why and whether the
// drive may still be enabled, and nothing is taken for a success (no offer of the tested values).
TEST_F(DriveTestsSimTest, ASilencedFaultedOrFrozenDriveEndsTheTestAndIsNoSuccess) {
    AllowFastMotion();
    const std::string fault = "The drive reported a fault: the test was ended.";
    const std::string silent = "The drive stopped answering: the test was ended.";
    const std::string mayBeEnabled =
        "The drive did not confirm the end of the test: it may still be enabled.";
    struct Case {
        const char* name;
        bool homing;
        DriveTrouble trouble;
        bool closeAtOnce;  // closed right after, before the polls notice
        std::string box;   // the box of the test's end
        bool stopped;      // the drive took the stop (controlword 7, no target)
        bool offered;      // closing offers the tested values
    };
    const std::vector<Case> cases = {
        {"motion silenced", false, DriveTrouble::kSilence, false, silent + "\n" + mayBeEnabled, true, false},
        {"motion faulted", false, DriveTrouble::kFault, false, fault, true, true},
        {"motion frozen and closed at once", false, DriveTrouble::kFreeze, true, mayBeEnabled, false, false},
        {"homing silenced", true, DriveTrouble::kSilence, false, silent + "\n" + mayBeEnabled, true, false},
        {"homing faulted", true, DriveTrouble::kFault, false, fault, true, true},
        {"homing frozen", true, DriveTrouble::kFreeze, false, silent + "\n" + mayBeEnabled, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes_.clear();
        log_.Clear();
        RememberedMotionTest() = {};
        RememberedHomingTest() = {};
        const auto end = [&](QDialog& dialog, const std::function<bool()>& running) {
            Inject(c.trouble);
            if (!c.closeAtOnce) {
                ASSERT_TRUE(ProcessEventsUntil([&] { return !running(); }, kBoundMs));
                ASSERT_FALSE(boxes_.empty());
                EXPECT_EQ(boxes_[0].toStdString(), c.box);
                EXPECT_NE(Joined(LogTexts()).find(c.box.substr(0, c.box.find('\n'))), std::string::npos)
                    << Joined(LogTexts());
            }
            dialog.accept();
        };
        if (c.homing) {
            CHomingTestDlg dialog;
            StartSlowHoming(dialog);
            ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x606C, 0) > 100; }, kBoundMs));
            end(dialog, [&] { return dialog.IsRunning(); });
        } else {
            CMotionTestDlg dialog;
            Control<QSpinBox>(dialog, kMotionAccelerationEdit)->setValue(20000);  // would be offered
            Control<QSpinBox>(dialog, kMotionDecelerationEdit)->setValue(20000);
            StartMotion(dialog, kMotionVelocityRadio, 5000);
            ASSERT_TRUE(ProcessEventsUntil([&] { return DriveValue(0x606C, 0) > 2500; }, kBoundMs));
            end(dialog, [&] { return dialog.IsRunning(); });
        }
        if (c.closeAtOnce) {
            ASSERT_FALSE(boxes_.empty());
            EXPECT_EQ(boxes_[0].toStdString(), c.box);
            EXPECT_NE(Joined(LogTexts()).find(mayBeEnabled), std::string::npos) << Joined(LogTexts());
        }
        const bool asked = std::any_of(boxes_.begin(), boxes_.end(), [](const QString& box) {
            return box.startsWith(QStringLiteral("Apply new configure parameters"));
        });
        EXPECT_EQ(asked, c.offered) << Joined(boxes_);
        if (c.stopped) {
            EXPECT_EQ(DriveValue(0x60FF, 0), 0);
            EXPECT_NE(DriveValue(0x6041, 0) & 0x0004, 0x0004) << "operation no longer enabled";
        } else {
            EXPECT_EQ(DriveValue(0x6040, 0) & 0x0F, 0x0F) << "the frozen drive never heard the stop";
        }
        Recover(c.trouble);
    }
}

}  // namespace
