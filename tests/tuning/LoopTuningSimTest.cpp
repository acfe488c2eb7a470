// The velocity-loop dialog end to end: the real serial transport (Dravex2 and the serial
// back-end) on a pseudo-terminal with a simulated k204 drive that moves in real time. A monitor
// test with the default and with a ten times larger proportional gain: the step response read back from the
// drive's data logger rises faster with the larger gain, and the log file holds what was plotted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

#include "SimDriveFixture.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/scaling/DriveScaling.h"
#include "tuning/LoopDialogs.h"
#include "tuning/TuningInputs.h"
#include "ui/FileDialogs.h"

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

}  // namespace
