// The tick labels of every chart: round values without needless decimals, over the ranges the
// charts keep (the drive-test chart, the phase-connection test's chart, the loop charts).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QChartView>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QRegularExpression>
#include <QTest>
#include <QValueAxis>

#include <algorithm>
#include <string>
#include <vector>

#include "DriveTestSupport.h"
#include "assistants/MotorTypeCalculator.h"
#include "drivetests/TestChart.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/scaling/DriveScaling.h"
#include "tuning/LoopChartModel.h"
#include "tuning/LoopChartView.h"
#include "ui/ChartTicks.h"

using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAreArray;

namespace {

// The numbers the chart inside widget draws as tick labels, once the widget is shown.
std::vector<std::string> TickLabels(QWidget& widget) {
    QWidget* window = widget.window();
    if (!window->isVisible()) {
        if (window == &widget) {
            widget.resize(640, 420);
        }
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    }
    ProcessEvents();
    static const QRegularExpression number(QStringLiteral("^-?[0-9.]+$"));
    std::vector<std::string> labels;
    for (const QChartView* view : widget.findChildren<QChartView*>()) {
        for (const QGraphicsItem* item : view->scene()->items()) {
            const auto* text = dynamic_cast<const QGraphicsTextItem*>(item);
            if (text != nullptr && item->isVisible() && number.match(text->toPlainText()).hasMatch()) {
                labels.push_back(text->toPlainText().toStdString());
            }
        }
    }
    return labels;
}

std::vector<std::string> Labels(std::initializer_list<int> values) {
    std::vector<std::string> labels;
    for (const int value : values) {
        labels.push_back(std::to_string(value));
    }
    return labels;
}

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST(ChartTicksTest, StepsAreOneTwoOrFiveTimesAPowerOfTen) {
    struct Case {
        double span;
        double step;
        int decimals;
    };
    const Case cases[] = {
        {20, 5, 0},
        {10, 2, 0},
        {6, 1, 0},
        {12502.5, 5000, 0},
        {51000, 10000, 0},
        {1000, 200, 0},
        {100.1, 20, 0},
        {4294967294.0, 1e9, 0},
        {2, 0.5, 1},
        {0.03, 0.005, 3},
        {0, 1, 0},
        {-5, 1, 0},
        {std::numeric_limits<double>::infinity(), 1, 0},
    };
    for (const Case& c : cases) {
        const RoundTicks ticks = RoundTicksFor(c.span);
        EXPECT_DOUBLE_EQ(ticks.step, c.step) << c.span;
        EXPECT_EQ(ticks.decimals, c.decimals) << c.span;
    }
}

// A chart lays its ticks out at every change of the range or the step: no change in between may
// pair a range with a step that gives it thousands of ticks.
TEST(ChartTicksTest, ARangeChangeNeverPairsTheRangeWithTheOtherRangesStep) {
    QValueAxis axis;
    double mostSteps = 0;
    const auto seen = [&] {
        if (axis.tickInterval() > 0) {
            mostSteps = std::max(mostSteps, (axis.max() - axis.min()) / axis.tickInterval());
        }
    };
    QObject::connect(&axis, &QValueAxis::rangeChanged, seen);
    QObject::connect(&axis, &QValueAxis::tickIntervalChanged, seen);
    const std::pair<double, double> ranges[] = {{-10, 10}, {-10, 100010}, {99990, 100010},
                                                {0, 0.03}, {-1e9, 1e9},   {0, 10}};
    for (const auto& [minimum, maximum] : ranges) {
        SetRoundRange(axis, minimum, maximum);
        EXPECT_EQ(axis.min(), minimum);
        EXPECT_EQ(axis.max(), maximum);
        EXPECT_EQ(axis.tickType(), QValueAxis::TicksDynamic);
        EXPECT_DOUBLE_EQ(axis.tickInterval(), RoundTicksFor(maximum - minimum).step);
    }
    EXPECT_LE(mostSteps, 6.0);
}

TEST(ChartTicksTest, TheDriveTestChartLabelsRoundValues) {
    const std::vector<std::string> seconds = Labels({0, 2, 4, 6, 8, 10});
    {
        // The homing test's chart around a position of 100000.
        TestChart chart;
        chart.Reset({QStringLiteral("Actual")}, QStringLiteral("Position (inc)"), 100010, 99990);
        EXPECT_THAT(TickLabels(chart), UnorderedElementsAreArray(
                                           Joined(Labels({99990, 99995, 100000, 100005, 100010}), seconds)));
    }
    {
        // A motion test's chart that a point widened from -10 .. 10 to -10 .. 100010.
        TestChart chart;
        chart.Reset({QStringLiteral("Actual")}, QStringLiteral("Velocity (inc/s)"), 10, -10);
        chart.AddPoint(0, 100010);
        EXPECT_THAT(TickLabels(chart), UnorderedElementsAreArray(
                                           Joined(Labels({0, 20000, 40000, 60000, 80000, 100000}), seconds)));
        // The window that follows the newest point keeps its labels on round seconds.
        for (int i = 0; i < 130; ++i) {
            chart.AddPoint(0, 5);
        }
        EXPECT_THAT(TickLabels(chart), IsSupersetOf(Labels({4, 6, 8, 10, 12})));
    }
}

class PhaseChartTicksTest : public DriveTestFixture {};

TEST_F(PhaseChartTicksTest, ThePhaseTestChartLabelsRoundValues) {
    ConnectDrive(kProductCodeK204First);
    Fake().SetRegister<std::uint8_t>(0x2305, 2, 1);  // the phasing type the dialog saves
    CMotorTypeCalculator dialog{DriveScaling{}};
    ASSERT_NE(dialog.Chart(), nullptr);
    EXPECT_THAT(
        TickLabels(*dialog.Chart()),
        UnorderedElementsAreArray(Joined(Labels({-40, -20, 0, 20, 40}), Labels({0, 20, 40, 60, 80, 100}))));
    dialog.reject();
}

TEST(ChartTicksTest, TheLoopChartsLabelRoundValues) {
    {
        // A monitor chart as set up: Y 0 .. profile velocity, X 0 .. move time, and the torque
        // on the secondary axis 0 .. 1000.
        LoopChartModel model(LoopChartQuantity::kVelocity);
        model.SetupMonitor(51000, 1000);
        model.ApplySecondaryAxis(SecondaryAxis::kTorque, 51000);
        LoopChartView view(model, 1000);
        EXPECT_THAT(TickLabels(view),
                    UnorderedElementsAreArray(Joined(Joined(Labels({0, 10000, 20000, 30000, 40000, 50000}),
                                                            Labels({0, 200, 400, 600, 800, 1000})),
                                                     Labels({0, 200, 400, 600, 800, 1000}))));
    }
    {
        // A read-back whose axes follow the points.
        LoopChartModel model(LoopChartQuantity::kVelocity);
        model.SetupMonitor(10000, 250);
        model.MoveExtraSeriesToSecondaryAxis();
        model.PrepareReadBack(std::nullopt, {});
        for (int i = 1; i <= 25; ++i) {
            model.Append(kLoopSeriesDemand, i * 10.0, 4998.0 * i / 25);
            model.Append(kLoopSeriesActual, i * 10.0, 4990.0 * i / 25 - 3.5);
        }
        LoopChartView view(model, 1000);
        view.Refresh(true);
        const std::vector<std::string> labels = TickLabels(view);
        EXPECT_THAT(labels, IsSupersetOf(Labels({0, 1000, 2000, 3000, 4000, 5000})));
        for (const std::string& label : labels) {
            EXPECT_EQ(label.find('.'), std::string::npos) << label;
        }
    }
}

}  // namespace
