// The chart of the drive-test dialogs: a few line series over time (one point per polling tick,
// 0.1 s apart unless the time base says otherwise), a y axis with a fixed range that grows when a
// point passes the chart's maximum or minimum, and an x window (10 s by default) that follows the
// newest point unless the user scrolled it back with the scroll bar below. Both axes are labelled
// at round values (ChartTicks).
//
// Threads: GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

class QChart;
class QChartView;
class QLineSeries;
class QScrollBar;
class QValueAxis;

// How x runs: the x step between a series' points, the width of the visible window (also the
// x-axis maximum while the points fit in it) and the x-axis caption.
struct ChartTimeBase {
    double sampleStep = 0.1;
    double window = 10.0;
    QString caption = QStringLiteral("s/div");
};

// The values a point must pass to grow the y axis (chart maximum and minimum) and the y axis.
struct ChartLimits {
    std::int32_t maximum = 10;
    std::int32_t minimum = -10;
    std::int32_t axisMaximum = 10;
    std::int32_t axisMinimum = -10;
};

class TestChart final : public QWidget {
  public:
    explicit TestChart(QWidget* parent = nullptr);

    // Replaces the time base; the x axis starts over at 0 .. window (the points stay where they
    // were drawn until the next Reset or Clean).
    void SetTimeBase(const ChartTimeBase& timeBase);
    const ChartTimeBase& TimeBase() const { return timeBase_; }
    // The limits Clean puts back (chart maximum 10, minimum -10, y axis 10 .. -10 by default).
    void SetCleanLimits(const ChartLimits& limits) { cleanLimits_ = limits; }

    // Drops every series and creates the named ones anew (empty), with the y-axis caption and the
    // y range minimum .. maximum (saturated to 32 bits); the x axis shows 0 .. 10 s.
    void Reset(const std::vector<QString>& seriesNames, const QString& yCaption, std::int64_t maximum,
               std::int64_t minimum);
    // Adds a point to series at x = (points already in it) x 0.1 s. A value above the chart
    // maximum becomes the new maximum (likewise below the minimum); an x past the axis maximum
    // extends it, and the window follows when it ended at the old maximum.
    void AddPoint(int series, std::int32_t value);
    // Shows or hides a series; its points are kept and still collected.
    void SetSeriesVisible(int series, bool visible);
    // Removes every point and puts back the clean limits and the x axis 0 .. window.
    void Clean();
    // Sets the y axis only (the chart maximum and minimum stay).
    void SetYAxisRange(std::int32_t minimum, std::int32_t maximum);

    std::int32_t ChartMaximum() const { return maximum_; }
    std::int32_t ChartMinimum() const { return minimum_; }
    int SeriesCount() const { return static_cast<int>(series_.size()); }
    QLineSeries* Series(int series) const;
    QValueAxis* AxisX() const { return axisX_; }
    QValueAxis* AxisY() const { return axisY_; }
    QScrollBar* ScrollBar() const { return scroll_; }
    // The axis maximum: the end of the time the user can scroll through.
    double XMaximum() const { return xMaximum_; }

  private:
    void ShowWindow(double end);
    void OnScrolled(int value);
    int StepsOf(double x) const;

    QChart* chart_ = nullptr;
    QChartView* view_ = nullptr;
    QValueAxis* axisX_ = nullptr;
    QValueAxis* axisY_ = nullptr;
    QScrollBar* scroll_ = nullptr;
    std::vector<QLineSeries*> series_;
    std::int32_t maximum_ = 10;
    std::int32_t minimum_ = -10;
    double xMaximum_ = 0.0;
    ChartTimeBase timeBase_;
    ChartLimits cleanLimits_;
    bool scrolling_ = false;  // the program moves the scroll bar itself
};

// value + delta saturated to the signed 32-bit range.
std::int32_t SaturatedAdd(std::int64_t value, std::int64_t delta);
