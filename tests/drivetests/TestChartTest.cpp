// The test chart through its widgets: fixed axes that grow on extremes, the time window that
// follows the newest point unless scrolled back, series shown and hidden, Clean.
#include <gtest/gtest.h>

#include <QLineSeries>
#include <QScrollBar>
#include <QValueAxis>

#include <limits>

#include "DriveTestSupport.h"
#include "drivetests/TestChart.h"

namespace {

class TestChartTest : public ::testing::Test {
  protected:
    TestChart chart_;
    void SetUp() override { chart_.Reset({"Target", "Actual", "Demand"}, "Velocity (inc/s)", 10, -10); }
};

TEST_F(TestChartTest, ResetCreatesTheNamedSeriesWithFixedAxes) {
    ASSERT_EQ(chart_.SeriesCount(), 3);
    EXPECT_EQ(chart_.Series(1)->name(), "Actual");
    EXPECT_EQ(chart_.AxisY()->titleText(), "Velocity (inc/s)");
    EXPECT_EQ(chart_.AxisX()->titleText(), "s/div");
    EXPECT_EQ(chart_.AxisY()->min(), -10);
    EXPECT_EQ(chart_.AxisY()->max(), 10);
    EXPECT_EQ(chart_.AxisX()->min(), 0);
    EXPECT_EQ(chart_.AxisX()->max(), 10);
    EXPECT_EQ(chart_.Series(3), nullptr);
}

TEST_F(TestChartTest, PointsPastTheRangeGrowTheYAxis) {
    chart_.AddPoint(1, 5);
    EXPECT_EQ(chart_.AxisY()->max(), 10);
    chart_.AddPoint(1, 250);
    chart_.AddPoint(1, -40);
    chart_.AddPoint(1, 100);
    EXPECT_EQ(chart_.ChartMaximum(), 250);
    EXPECT_EQ(chart_.ChartMinimum(), -40);
    EXPECT_EQ(chart_.AxisY()->max(), 250);
    EXPECT_EQ(chart_.AxisY()->min(), -40);
    ASSERT_EQ(chart_.Series(1)->count(), 4);
    EXPECT_DOUBLE_EQ(chart_.Series(1)->at(3).x(), 0.3);
}

TEST_F(TestChartTest, ExtremeValuesAndRangesSaturate) {
    chart_.Reset({"Actual"}, "Position (inc)", std::int64_t{std::numeric_limits<std::int32_t>::max()} + 10,
                 std::int64_t{std::numeric_limits<std::int32_t>::min()} - 10);
    EXPECT_EQ(chart_.ChartMaximum(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(chart_.ChartMinimum(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(SaturatedAdd(std::numeric_limits<std::int32_t>::max(), 10), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(SaturatedAdd(-5, -10), -15);
}

TEST_F(TestChartTest, TheWindowFollowsTheNewestPoint) {
    for (int i = 0; i < 151; ++i) {
        chart_.AddPoint(0, i);
    }
    EXPECT_DOUBLE_EQ(chart_.XMaximum(), 15.0);
    EXPECT_DOUBLE_EQ(chart_.AxisX()->max(), 15.0);
    EXPECT_DOUBLE_EQ(chart_.AxisX()->min(), 5.0);
    EXPECT_EQ(chart_.ScrollBar()->maximum(), 50);
    EXPECT_EQ(chart_.ScrollBar()->value(), 50);
}

TEST_F(TestChartTest, AWindowTheUserScrolledBackStaysWhereItIs) {
    for (int i = 0; i < 151; ++i) {
        chart_.AddPoint(0, i);
    }
    chart_.ScrollBar()->setValue(20);  // as the user drags it
    EXPECT_DOUBLE_EQ(chart_.AxisX()->min(), 2.0);
    for (int i = 0; i < 10; ++i) {
        chart_.AddPoint(0, i);
    }
    EXPECT_DOUBLE_EQ(chart_.XMaximum(), 16.0);
    EXPECT_DOUBLE_EQ(chart_.AxisX()->min(), 2.0);
    EXPECT_DOUBLE_EQ(chart_.AxisX()->max(), 12.0);
    EXPECT_EQ(chart_.ScrollBar()->maximum(), 60);
    // Scrolled to the end again, it follows again.
    chart_.ScrollBar()->setValue(60);
    chart_.AddPoint(0, 1);
    EXPECT_DOUBLE_EQ(chart_.AxisX()->max(), 16.1);
}

TEST_F(TestChartTest, HiddenSeriesKeepCollecting) {
    chart_.SetSeriesVisible(2, false);
    chart_.AddPoint(2, 7);
    EXPECT_FALSE(chart_.Series(2)->isVisible());
    EXPECT_EQ(chart_.Series(2)->count(), 1);
    chart_.SetSeriesVisible(2, true);
    EXPECT_TRUE(chart_.Series(2)->isVisible());
}

TEST_F(TestChartTest, CleanEmptiesTheSeriesAndResetsTheAxes) {
    for (int i = 0; i < 200; ++i) {
        chart_.AddPoint(0, i * 10);
        chart_.AddPoint(1, -i * 10);
    }
    chart_.Clean();
    EXPECT_EQ(chart_.Series(0)->count(), 0);
    EXPECT_EQ(chart_.Series(1)->count(), 0);
    EXPECT_EQ(chart_.SeriesCount(), 3);
    EXPECT_EQ(chart_.ChartMaximum(), 10);
    EXPECT_EQ(chart_.ChartMinimum(), -10);
    EXPECT_EQ(chart_.AxisY()->max(), 10);
    EXPECT_EQ(chart_.AxisY()->min(), -10);
    EXPECT_DOUBLE_EQ(chart_.AxisX()->max(), 10.0);
    EXPECT_DOUBLE_EQ(chart_.XMaximum(), 10.0);
    chart_.AddPoint(0, 3);
    EXPECT_DOUBLE_EQ(chart_.Series(0)->at(0).x(), 0.0);
}

TEST_F(TestChartTest, ASampleTimeBaseWithItsOwnCleanLimits) {
    chart_.SetTimeBase({1.0, 100.1, "200ms/div"});
    chart_.SetCleanLimits({0, 0, 50, -50});
    chart_.Clean();
    EXPECT_EQ(chart_.AxisX()->titleText(), "200ms/div");
    EXPECT_DOUBLE_EQ(chart_.AxisX()->max(), 100.1);
    EXPECT_EQ(chart_.AxisY()->max(), 50);
    EXPECT_EQ(chart_.ChartMaximum(), 0);
    // A small value passes the chart maximum of 0: it becomes the axis maximum.
    chart_.AddPoint(0, 5);
    EXPECT_EQ(chart_.AxisY()->max(), 5);
    EXPECT_EQ(chart_.AxisY()->min(), -50);
    for (int i = 1; i <= 101; ++i) {
        chart_.AddPoint(0, 1);
    }
    // The point at x = 101 passed 100.1: the axis grew and the window followed, keeping its width.
    EXPECT_DOUBLE_EQ(chart_.Series(0)->at(101).x(), 101.0);
    EXPECT_DOUBLE_EQ(chart_.XMaximum(), 101.0);
    EXPECT_DOUBLE_EQ(chart_.AxisX()->max(), 101.0);
    EXPECT_NEAR(chart_.AxisX()->min(), 0.9, 1e-9);
    EXPECT_EQ(chart_.ScrollBar()->value(), chart_.ScrollBar()->maximum());
}

TEST_F(TestChartTest, YAxisRangeLeavesTheChartLimits) {
    chart_.SetYAxisRange(-500, 500);
    EXPECT_EQ(chart_.AxisY()->min(), -500);
    EXPECT_EQ(chart_.ChartMinimum(), -10);
    EXPECT_EQ(chart_.ChartMaximum(), 10);
}

}  // namespace
