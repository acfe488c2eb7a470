// The model of one loop-test chart, without widgets: titles, up to four series addressed by
// position (0 demand, 1 actual, 2 torque actual, 3 error), the X axis, the Y axis and the
// secondary Y axis with their ranges and visible windows, and the largest and smallest value an
// online plot has shown. LoopChartView draws it with Qt Charts.
//
// Threads: GUI thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "LoopTestEngine.h"

// Series positions.
inline constexpr int kLoopSeriesDemand = 0;
inline constexpr int kLoopSeriesActual = 1;
inline constexpr int kLoopSeriesTorque = 2;
inline constexpr int kLoopSeriesError = 3;

// The secondary axis choice (the radios' data-exchange values).
enum class SecondaryAxis : std::int32_t { kNone = 0, kError = 1, kTorque = 2 };

// Which quantity a chart shows.
enum class LoopChartQuantity { kVelocity, kPosition, kTorque };

struct LoopAxis {
    double minimum = 0.0;
    double maximum = 0.0;
    double viewMinimum = 0.0;
    double viewMaximum = 0.0;
    bool autoRange = false;      // the range follows the points
    bool autoViewRange = true;   // the visible window is the range
    bool sideMargins = true;
    bool autoGridSpacing = false;
    double zoomLimit = 0.0;
    bool visible = true;
    QString title;

    // Sets the range; with automatic view range the window follows.
    void SetRange(double minimumValue, double maximumValue);
    // The window shown: the view range, or the whole range while the view range is automatic.
    double ShownMinimum() const { return autoViewRange ? minimum : viewMinimum; }
    double ShownMaximum() const { return autoViewRange ? maximum : viewMaximum; }
};

struct LoopSeries {
    QString name;
    std::uint32_t colour = 0;   // ARGB
    bool visible = true;
    bool secondaryAxis = false; // drawn against the secondary Y axis
    bool fastLine = false;      // online plot style: no point markers
    std::vector<std::pair<double, double>> points;
};

class LoopChartModel {
  public:
    static constexpr double kOnlineTimeStepS = 0.1;
    static constexpr std::uint32_t kDemandColour = 0xFFFFFF0A;
    static constexpr std::uint32_t kActualColour = 0xFFFF0000;
    static constexpr std::uint32_t kTorqueColour = 0xFF64C864;
    static constexpr std::uint32_t kErrorColour = 0xFF0064FF;

    explicit LoopChartModel(LoopChartQuantity quantity);

    LoopChartQuantity Quantity() const { return quantity_; }
    // The left title: "Velocity (inc/s)", "Position (inc)" or "Torque (rt)".
    QString ValueTitle() const;
    QString TopTitle() const { return QStringLiteral(" "); }
    // "(ms)" for monitor charts, "(s)" for online charts.
    const QString& BottomTitle() const { return bottomTitle_; }

    // Rebuilds for a monitor test: four line series (demand, actual, torque actual, error; the
    // last two hidden), X 0 .. moveTime ms, Y 0 .. yMaximum, secondary axis hidden with 0 .. 1000.
    // The torque chart of the current loop gets only demand and actual.
    void SetupMonitor(std::int32_t yMaximum, std::int32_t moveTime);
    // Rebuilds for an online plot: two fast line series, Y 0 .. yMaximum (also the largest value
    // so far, the smallest 0), X 0 .. 10 s.
    void SetupOnline(std::int32_t yMaximum);
    // Before a monitor test: automatic range off on every axis and every series emptied.
    void Clear();
    // One online point pair at x = points already in the series x 0.1 s; widens Y when a value
    // passes the largest or smallest so far, moves the X maximum past 10 s and lets the window
    // follow when it ended at the old maximum.
    void AddOnlinePoint(std::int32_t actual, std::int32_t demand);
    // Shows the secondary axis for error (titled "Error (inc/s) " or "Error (inc) ", 0 ..
    // errorMaximum) or torque ("Torque actual (rt/1000)", 0 .. 1000), or hides it and both series.
    void ApplySecondaryAxis(SecondaryAxis axis, std::int32_t errorMaximum);

    // The read-back's preparation: torque and error series on the secondary axis; then, when
    // samples follow, automatic grid spacing, a fixed Y maximum when given (else automatic range),
    // and the origin (0, 0) appended to every series (after emptying the series listed in
    // emptyFirst).
    void MoveExtraSeriesToSecondaryAxis();
    void PrepareReadBack(std::optional<std::int32_t> yMaximum, const std::vector<int>& emptyFirst);
    // Appends one point to a series (no-op for a series the chart lacks).
    void Append(int series, double x, double y);

    int SeriesCount() const { return static_cast<int>(series_.size()); }
    const LoopSeries& Series(int series) const { return series_.at(static_cast<std::size_t>(series)); }
    const LoopAxis& AxisX() const { return axisX_; }
    const LoopAxis& AxisY() const { return axisY_; }
    const LoopAxis& SecondaryY() const { return axisY2_; }
    LoopAxis& AxisX() { return axisX_; }
    LoopAxis& AxisY() { return axisY_; }
    bool IsOnline() const { return online_; }
    std::int32_t Largest() const { return largest_; }
    std::int32_t Smallest() const { return smallest_; }

    // Changes since the view last drew the model.
    bool IsDirty() const { return dirty_; }
    void MarkDrawn() { dirty_ = false; }

  private:
    QString SeriesName(int series) const;
    void AddOnlineValue(int series, std::int32_t value);

    LoopChartQuantity quantity_;
    QString bottomTitle_;
    std::vector<LoopSeries> series_;
    LoopAxis axisX_;
    LoopAxis axisY_;
    LoopAxis axisY2_;
    bool online_ = false;
    std::int32_t largest_ = 0;
    std::int32_t smallest_ = 0;
    bool dirty_ = true;
};

// Appends one read-back sample to the charts of a loop's dialog at its time: the position loop's
// velocity chart gets the derived velocities and their difference, its position chart the
// relative positions and demand - actual; the velocity loop's velocity chart and the current
// loop's torque chart the values as read. Torque (not read by the current loop) goes to series 2,
// the error to series 3. A null chart is skipped.
void AppendReadBackPoint(LoopKind kind, const LoopReadBackPoint& point, LoopChartModel* velocityOrTorqueChart,
                         LoopChartModel* positionChart);
