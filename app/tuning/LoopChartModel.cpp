/*
 * Holds the series and axis setup of a loop-tuning chart for one quantity: velocity, position or
 * torque. Every change sets dirty_. A chart is set up either as a monitor or as an online plot. A
 * monitor has up to four series over a millisecond axis, plus a secondary axis for torque or
 * error. An online plot shows demand and actual over a sliding window in seconds. Online values
 * arrive through AddOnlinePoint, which widens the Y range and moves the X view. Recorded data is
 * seeded by PrepareReadBack and then added with Append. AppendReadBackPoint spreads one recorded
 * sample over a velocity-or-torque chart and a position chart.
 */
#include "LoopChartModel.h"

namespace {

constexpr double kMonitorZoomLimit = 1.0;
constexpr std::int32_t kTorqueAxisMaximum = 1000;
// The online window spans this many time steps, i.e. 100 × kOnlineTimeStepS seconds.
constexpr int kOnlineWindowSteps = 100;

}  // namespace

void LoopAxis::SetRange(double minimumValue, double maximumValue) {
    // Only the bounds change. The view range, zoom limit and flags are left as they are.
    minimum = minimumValue;
    maximum = maximumValue;
}

LoopChartModel::LoopChartModel(LoopChartQuantity quantity) : quantity_(quantity) {
    // Starts as a monitor with 0..0 ranges, so the series exist before any setup call.
    SetupMonitor(0, 0);
}

QString LoopChartModel::ValueTitle() const {
    // kTorque falls through to the torque title after the switch.
    switch (quantity_) {
        case LoopChartQuantity::kVelocity:
            return QStringLiteral("Velocity (inc/s)");
        case LoopChartQuantity::kPosition:
            return QStringLiteral("Position (inc)");
        case LoopChartQuantity::kTorque:
            break;
    }
    return QStringLiteral("Torque (rt)");
}

// Torque and error have fixed names. Any other index is named from the quantity, with " demand"
// for the demand series and " actual" for every other index, e.g. a velocity chart gives "Velocity
// demand" and "Velocity actual".
QString LoopChartModel::SeriesName(int series) const {
    if (series == kLoopSeriesTorque) {
        return QStringLiteral("Torque actual");
    }
    if (series == kLoopSeriesError) {
        return QStringLiteral("Error");
    }
    const QString quantity = quantity_ == LoopChartQuantity::kVelocity   ? QStringLiteral("Velocity")
                             : quantity_ == LoopChartQuantity::kPosition ? QStringLiteral("Position")
                                                                         : QStringLiteral("Torque");
    return quantity + (series == kLoopSeriesDemand ? QStringLiteral(" demand") : QStringLiteral(" actual"));
}

// Rebuilds the series and all three axes from scratch, dropping points and any view state.
void LoopChartModel::SetupMonitor(std::int32_t yMaximum, std::int32_t moveTime) {
    online_ = false;
    bottomTitle_ = QStringLiteral("(ms)");
    series_.clear();
    const std::uint32_t colours[] = {kDemandColour, kActualColour, kTorqueColour, kErrorColour};
    // Torque charts get two series and the others four. Only the first two start visible; the
    // other two are switched on by ApplySecondaryAxis.
    const int count = quantity_ == LoopChartQuantity::kTorque ? 2 : 4;
    for (int i = 0; i < count; ++i) {
        LoopSeries series;
        series.name = SeriesName(i);
        series.colour = colours[i];
        series.visible = i < 2;
        series_.push_back(std::move(series));
    }
    // Assigning a fresh LoopAxis resets every flag and view field before the ranges are set.
    axisY_ = LoopAxis{};
    axisY_.SetRange(0, yMaximum);
    axisY_.sideMargins = false;
    axisX_ = LoopAxis{};
    axisX_.SetRange(0, moveTime);
    axisX_.sideMargins = false;
    axisX_.zoomLimit = kMonitorZoomLimit;
    // Y2 starts hidden but already titled and ranged 0..1000 for torque, the same as
    // ApplySecondaryAxis(kTorque) sets.
    axisY2_ = LoopAxis{};
    axisY2_.visible = false;
    axisY2_.title = QStringLiteral("Torque actual (rt/1000)");
    axisY2_.SetRange(0, kTorqueAxisMaximum);
    axisY2_.sideMargins = false;
    axisY2_.zoomLimit = kMonitorZoomLimit;
    dirty_ = true;
}

void LoopChartModel::SetupOnline(std::int32_t yMaximum) {
    online_ = true;
    bottomTitle_ = QStringLiteral("(s)");
    series_.clear();
    // Only demand and actual exist online, drawn as fast lines.
    for (int i = 0; i < 2; ++i) {
        LoopSeries series;
        series.name = SeriesName(i);
        series.colour = i == kLoopSeriesDemand ? kDemandColour : kActualColour;
        series.fastLine = true;
        series_.push_back(std::move(series));
    }
    axisY_ = LoopAxis{};
    axisY_.SetRange(0, yMaximum);
    // largest_ and smallest_ start at the given maximum and at 0. AddOnlineValue only moves them
    // outward, so the Y range only widens.
    largest_ = yMaximum;
    smallest_ = 0;
    axisX_ = LoopAxis{};
    // X shows 0 to 100 steps, and zooming stops at one step.
    axisX_.SetRange(0, kOnlineTimeStepS * kOnlineWindowSteps);
    axisX_.zoomLimit = kOnlineTimeStepS;
    axisY2_ = LoopAxis{};
    axisY2_.visible = false;
    dirty_ = true;
}

void LoopChartModel::Clear() {
    // Drops the points but keeps the series, names and ranges. Auto-ranging is turned off on all
    // three axes until PrepareReadBack turns it back on.
    axisX_.autoRange = false;
    axisY_.autoRange = false;
    axisY2_.autoRange = false;
    for (LoopSeries& series : series_) {
        series.points.clear();
    }
    dirty_ = true;
}

void LoopChartModel::AddOnlineValue(int series, std::int32_t value) {
    // Only indices at or above the series count are rejected.
    if (series >= SeriesCount()) {
        return;
    }
    LoopSeries& target = series_[static_cast<std::size_t>(series)];
    // x is the point's position in its series times the step, so the first point sits at 0 and the
    // eleventh at 10 steps; no clock is read.
    target.points.emplace_back(static_cast<double>(target.points.size()) * kOnlineTimeStepS, value);
    // Example: after SetupOnline(500), a value of 620 raises the Y maximum to 620, and a value of
    // -30 lowers the minimum to -30.
    if (value > largest_) {
        largest_ = value;
        axisY_.maximum = value;
    }
    if (value < smallest_) {
        smallest_ = value;
        axisY_.minimum = value;
    }
}

void LoopChartModel::AddOnlinePoint(std::int32_t actual, std::int32_t demand) {
    // Demand is added before actual, and the actual series alone decides whether the view moves.
    AddOnlineValue(kLoopSeriesDemand, demand);
    AddOnlineValue(kLoopSeriesActual, actual);
    dirty_ = true;
    if (SeriesCount() <= kLoopSeriesActual || series_[kLoopSeriesActual].points.empty()) {
        return;
    }
    const double x = series_[kLoopSeriesActual].points.back().first;
    // With 100 steps, x first exceeds the window at the 102nd point, whose x is 101 steps. Until
    // then neither range nor view moves.
    if (!(x > kOnlineTimeStepS * kOnlineWindowSteps)) {
        return;
    }
    const double oldMaximum = axisX_.maximum;
    const double oldViewMaximum = axisX_.ShownMaximum();
    axisX_.maximum = x;
    // The window as it stands now that the maximum moved: the whole range while it follows it.
    const double width = axisX_.ShownMaximum() - axisX_.ShownMinimum();
    // The view follows only when its right edge sat on the old maximum. A view ending anywhere
    // else is left alone, and only the range grows.
    if (oldMaximum == oldViewMaximum) {
        axisX_.autoViewRange = false;
        axisX_.viewMaximum = x;
        axisX_.viewMinimum = x - width;
    }
}

void LoopChartModel::ApplySecondaryAxis(SecondaryAxis axis, std::int32_t errorMaximum) {
    // Needs both the torque and error series, so it returns early on charts with too few series.
    if (SeriesCount() <= kLoopSeriesError) {
        return;
    }
    LoopSeries& torque = series_[kLoopSeriesTorque];
    LoopSeries& error = series_[kLoopSeriesError];
    // Afterwards exactly one of torque and error is visible, or neither is. errorMaximum is used
    // only for kError.
    switch (axis) {
        case SecondaryAxis::kError:
            axisY2_.visible = true;
            // The error unit follows the quantity: position charts use inc, all others inc/s.
            axisY2_.title = quantity_ == LoopChartQuantity::kPosition ? QStringLiteral("Error (inc) ")
                                                                      : QStringLiteral("Error (inc/s) ");
            axisY2_.SetRange(0, errorMaximum);
            error.visible = true;
            torque.visible = false;
            break;
        case SecondaryAxis::kTorque:
            axisY2_.visible = true;
            axisY2_.title = QStringLiteral("Torque actual (rt/1000)");
            axisY2_.SetRange(0, kTorqueAxisMaximum);
            torque.visible = true;
            error.visible = false;
            break;
        case SecondaryAxis::kNone:
            axisY2_.visible = false;
            torque.visible = false;
            error.visible = false;
            break;
    }
    dirty_ = true;
}

void LoopChartModel::MoveExtraSeriesToSecondaryAxis() {
    // Every series from the torque index onward is plotted against Y2, whether it is visible or
    // not.
    for (int i = kLoopSeriesTorque; i < SeriesCount(); ++i) {
        series_[static_cast<std::size_t>(i)].secondaryAxis = true;
    }
    dirty_ = true;
}

void LoopChartModel::PrepareReadBack(std::optional<std::int32_t> yMaximum, const std::vector<int>& emptyFirst) {
    // Turns auto grid and auto range back on for all axes. Y is reset to 0..yMaximum only when a
    // maximum is given.
    for (LoopAxis* axis : {&axisX_, &axisY_, &axisY2_}) {
        axis->autoGridSpacing = true;
        axis->autoRange = true;
    }
    if (yMaximum) {
        axisY_.SetRange(0, *yMaximum);
    }
    // Only the listed series are emptied, and listed indices at or above the count are ignored.
    for (const int series : emptyFirst) {
        if (series < SeriesCount()) {
            series_[static_cast<std::size_t>(series)].points.clear();
        }
    }
    // Every series, emptied or not, then gets a (0,0) point, so an unlisted series keeps its old
    // points followed by a new origin.
    for (LoopSeries& series : series_) {
        series.points.emplace_back(0.0, 0.0);
    }
    dirty_ = true;
}

void LoopChartModel::Append(int series, double x, double y) {
    if (series < 0 || series >= SeriesCount()) {
        return;
    }
    series_[static_cast<std::size_t>(series)].points.emplace_back(x, y);
    dirty_ = true;
}

// Either chart may be null, and a null chart is skipped. Append also drops series a chart lacks.
void AppendReadBackPoint(LoopKind kind, const LoopReadBackPoint& point, LoopChartModel* velocityOrTorqueChart,
                         LoopChartModel* positionChart) {
    const double t = point.timeMs;
    if (velocityOrTorqueChart != nullptr) {
        LoopChartModel& chart = *velocityOrTorqueChart;
        // For a position loop the first chart shows velocity. Its error series is demand minus
        // actual velocity, e.g. 1200 and 1150 give 50.
        if (kind == LoopKind::kPosition) {
            chart.Append(kLoopSeriesDemand, t, point.demandVelocity);
            chart.Append(kLoopSeriesActual, t, point.actualVelocity);
            chart.Append(kLoopSeriesTorque, t, point.torque);
            chart.Append(kLoopSeriesError, t, point.demandVelocity - point.actualVelocity);
        } else {
            chart.Append(kLoopSeriesActual, t, point.actual);
            chart.Append(kLoopSeriesDemand, t, point.demand);
            // Torque loops get only actual and demand points.
            if (kind == LoopKind::kVelocity) {
                chart.Append(kLoopSeriesTorque, t, point.torque);
                chart.Append(kLoopSeriesError, t, static_cast<double>(point.error));
            }
        }
    }
    // The position chart uses the shown positions together with the sample's own error value.
    if (kind == LoopKind::kPosition && positionChart != nullptr) {
        positionChart->Append(kLoopSeriesDemand, t, static_cast<double>(point.demandShown));
        positionChart->Append(kLoopSeriesActual, t, static_cast<double>(point.actualShown));
        positionChart->Append(kLoopSeriesTorque, t, point.torque);
        positionChart->Append(kLoopSeriesError, t, static_cast<double>(point.error));
    }
}
