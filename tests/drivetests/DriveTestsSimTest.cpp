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
#include <memory>
#include <optional>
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

        QSpinBox* target = Control<QSpinBox>(dialog, kMotionTargetEdit);
        target->setFocus();
        target->setValue(10000);
        QTest::keyClick(target, Qt::Key_Return);
        EXPECT_EQ(Control<QLabel>(dialog, kMotionTargetCaption)->text().toStdString(),
                  "Target Velocity: 10000 (inc/s)");

        // At 20000 inc/s2 the drive needs half a second to reach 10000 inc/s: the chart shows the
        // ramp, then the velocity it holds.
        QLineSeries* actual = dialog.Chart()->Series(1);
        ASSERT_TRUE(ProcessEventsUntil(
            [&] {
                const int n = actual->count();
                return n >= 3 && std::abs(actual->at(n - 1).y() - 10000) < 300 &&
                       std::abs(actual->at(n - 2).y() - 10000) < 300;
            },
            kBoundMs));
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

}  // namespace
