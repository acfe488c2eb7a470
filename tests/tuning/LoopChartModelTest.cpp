// The loop-test chart model's rules: the series each set-up makes, the online window that follows
// the newest point unless the user moved it, the Y range that only widens, the secondary axis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tuning/LoopChartModel.h"

namespace {

// Names lists the series names in index order, so one ElementsAre checks both which series a
// set-up makes and the order they come in.
std::vector<QString> Names(const LoopChartModel& chart) {
    std::vector<QString> names;
    for (int i = 0; i < chart.SeriesCount(); ++i) {
        names.push_back(chart.Series(i).name);
    }
    return names;
}

// In monitor mode a position chart makes four series, and only the demand and actual series start
// visible. The first argument of SetupMonitor (4000) becomes the Y maximum, and the second (1000)
// becomes the X maximum.
TEST(LoopChartModelTest, MonitorSetUpMakesFourSeriesWithTheExtraTwoHidden) {
    LoopChartModel chart(LoopChartQuantity::kPosition);
    chart.SetupMonitor(4000, 1000);
    EXPECT_THAT(Names(chart), ::testing::ElementsAre("Position demand", "Position actual", "Torque actual", "Error"));
    EXPECT_EQ(chart.Series(0).colour, 0xFFFFFF0AU);
    EXPECT_EQ(chart.Series(1).colour, 0xFFFF0000U);
    EXPECT_EQ(chart.Series(2).colour, 0xFF64C864U);
    EXPECT_EQ(chart.Series(3).colour, 0xFF0064FFU);
    EXPECT_TRUE(chart.Series(0).visible && chart.Series(1).visible);
    EXPECT_FALSE(chart.Series(2).visible || chart.Series(3).visible);
    EXPECT_EQ(chart.BottomTitle(), "(ms)");
    EXPECT_EQ(chart.ValueTitle(), "Position (inc)");
    EXPECT_EQ(chart.AxisX().maximum, 1000);
    EXPECT_EQ(chart.AxisY().maximum, 4000);
    // The secondary axis starts hidden, though it already carries a maximum of 1000, so choosing
    // an extra series later only has to show it.
    EXPECT_FALSE(chart.SecondaryY().visible);
    EXPECT_EQ(chart.SecondaryY().maximum, 1000);

    // A torque chart makes just the demand and actual pair, with no torque-actual or error series.
    LoopChartModel torque(LoopChartQuantity::kTorque);
    torque.SetupMonitor(500, 10);
    EXPECT_THAT(Names(torque), ::testing::ElementsAre("Torque demand", "Torque actual"));
    EXPECT_EQ(torque.ValueTitle(), "Torque (rt)");
}

TEST(LoopChartModelTest, OnlinePointsScrollTheWindowOnlyWhenItShowsTheEnd) {
    LoopChartModel chart(LoopChartQuantity::kVelocity);
    chart.SetupOnline(1000);
    EXPECT_THAT(Names(chart), ::testing::ElementsAre("Velocity demand", "Velocity actual"));
    EXPECT_TRUE(chart.Series(0).fastLine);
    EXPECT_EQ(chart.BottomTitle(), "(s)");
    // Points arrive 0.1 s apart starting at x = 0, so the 101st point lands at 10.0 s. That is
    // still inside the window, which keeps its maximum of 10.0 and keeps following.
    for (int i = 0; i < 101; ++i) {  // x = 0 .. 10.0 s
        chart.AddOnlinePoint(10, 20);
    }
    EXPECT_DOUBLE_EQ(chart.AxisX().maximum, 10.0);
    EXPECT_TRUE(chart.AxisX().autoViewRange);
    chart.AddOnlinePoint(10, 20);  // x = 10.1 s: the window widens to the whole range
    EXPECT_DOUBLE_EQ(chart.AxisX().maximum, 10.1);
    EXPECT_DOUBLE_EQ(chart.AxisX().ShownMinimum(), 0.0);
    EXPECT_DOUBLE_EQ(chart.AxisX().ShownMaximum(), 10.1);
    chart.AddOnlinePoint(10, 20);  // then slides with that width
    // The window keeps its width of 10.1 s, so its minimum becomes 10.2 − 10.1 = 0.1. EXPECT_NEAR
    // is needed because that difference is not exact in binary floating point.
    EXPECT_NEAR(chart.AxisX().ShownMinimum(), 0.1, 1e-9);
    EXPECT_DOUBLE_EQ(chart.AxisX().ShownMaximum(), 10.2);

    // A user who scrolled back is left where he is.
    chart.AxisX().viewMinimum = 2.0;
    chart.AxisX().viewMaximum = 8.0;
    chart.AddOnlinePoint(10, 20);
    EXPECT_DOUBLE_EQ(chart.AxisX().maximum, 10.3);
    EXPECT_DOUBLE_EQ(chart.AxisX().ShownMinimum(), 2.0);
    EXPECT_DOUBLE_EQ(chart.AxisX().ShownMaximum(), 8.0);
    // 104 = the 101 points of the loop plus the three single points added after it.
    EXPECT_EQ(chart.Series(0).points.size(), 104U);
    // AddOnlinePoint(10, 20) puts its second argument into series 0 and its first into series 1.
    EXPECT_EQ(chart.Series(0).points.front().second, 20);  // demand first
    EXPECT_EQ(chart.Series(1).points.front().second, 10);
}

// SetupOnline(100) starts the range at 0..100. Point (150, 50) lifts the maximum to 150 at once,
// and (-40, 120) lowers the minimum to −40 while the maximum stays. (0, 0) lies inside the range
// and changes neither bound.
TEST(LoopChartModelTest, TheYRangeWidensAtOnceAndNeverShrinks) {
    LoopChartModel chart(LoopChartQuantity::kPosition);
    chart.SetupOnline(100);
    EXPECT_EQ(chart.Largest(), 100);
    EXPECT_EQ(chart.Smallest(), 0);
    chart.AddOnlinePoint(150, 50);
    EXPECT_EQ(chart.AxisY().maximum, 150);
    chart.AddOnlinePoint(-40, 120);
    EXPECT_EQ(chart.AxisY().minimum, -40);
    EXPECT_EQ(chart.AxisY().maximum, 150);
    chart.AddOnlinePoint(0, 0);
    EXPECT_EQ(chart.Largest(), 150);
    EXPECT_EQ(chart.Smallest(), -40);
}

// Picking one extra series shows it and hides the other one. The axis title takes the unit of the
// chart's quantity: "inc/s" for velocity and "inc" for position. kNone hides the axis and both
// extra series.
TEST(LoopChartModelTest, TheSecondaryAxisShowsExactlyOneExtraSeriesOrNone) {
    LoopChartModel chart(LoopChartQuantity::kVelocity);
    chart.SetupMonitor(1000, 250);
    chart.ApplySecondaryAxis(SecondaryAxis::kError, 1000);
    EXPECT_TRUE(chart.SecondaryY().visible);
    EXPECT_EQ(chart.SecondaryY().title, "Error (inc/s) ");
    EXPECT_EQ(chart.SecondaryY().maximum, 1000);
    EXPECT_TRUE(chart.Series(kLoopSeriesError).visible);
    EXPECT_FALSE(chart.Series(kLoopSeriesTorque).visible);
    chart.ApplySecondaryAxis(SecondaryAxis::kTorque, 1000);
    EXPECT_EQ(chart.SecondaryY().title, "Torque actual (rt/1000)");
    EXPECT_TRUE(chart.Series(kLoopSeriesTorque).visible);
    EXPECT_FALSE(chart.Series(kLoopSeriesError).visible);
    chart.ApplySecondaryAxis(SecondaryAxis::kNone, 1000);
    EXPECT_FALSE(chart.SecondaryY().visible);
    EXPECT_FALSE(chart.Series(kLoopSeriesTorque).visible || chart.Series(kLoopSeriesError).visible);

    LoopChartModel position(LoopChartQuantity::kPosition);
    position.SetupMonitor(100, 1000);
    position.ApplySecondaryAxis(SecondaryAxis::kError, 100);
    EXPECT_EQ(position.SecondaryY().title, "Error (inc) ");
}

// PrepareReadBack switches on X auto-range and Y auto grid spacing for the read-back. Clear
// empties the points and turns X auto-range off again.
TEST(LoopChartModelTest, SwitchingThePlotModeAndClearingDropThePoints) {
    LoopChartModel chart(LoopChartQuantity::kVelocity);
    chart.SetupMonitor(1000, 250);
    chart.PrepareReadBack(10000, {});
    chart.Append(kLoopSeriesActual, 1.0, 5.0);
    EXPECT_TRUE(chart.AxisX().autoRange);
    EXPECT_TRUE(chart.AxisY().autoGridSpacing);
    EXPECT_EQ(chart.Series(kLoopSeriesActual).points.size(), 2U);  // the origin and the point
    chart.Clear();
    EXPECT_TRUE(chart.Series(kLoopSeriesActual).points.empty());
    EXPECT_FALSE(chart.AxisX().autoRange);
    chart.Append(kLoopSeriesActual, 1.0, 5.0);
    // Switching to online mode drops the point appended in monitor mode.
    chart.SetupOnline(1000);
    EXPECT_TRUE(chart.Series(kLoopSeriesActual).points.empty());
    // Appending to index 7 and moving extra series on the two-series online chart must both be
    // harmless. Only after a monitor set-up does the move flag the torque series for the secondary
    // axis, while the actual series stays on the primary one.
    chart.Append(7, 1.0, 1.0);  // a series the chart lacks: nothing
    chart.MoveExtraSeriesToSecondaryAxis();
    chart.SetupMonitor(1000, 250);
    chart.MoveExtraSeriesToSecondaryAxis();
    EXPECT_TRUE(chart.Series(kLoopSeriesTorque).secondaryAxis);
    EXPECT_FALSE(chart.Series(kLoopSeriesActual).secondaryAxis);
}

}  // namespace
