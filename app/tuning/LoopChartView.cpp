#include "LoopChartView.h"

#include <QChart>
#include <QChartView>
#include <QLegend>
#include <QLineSeries>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "LoopChartModel.h"
#include "ui/ChartTicks.h"

namespace {

constexpr qreal kMarkerSize = 3.0;

// The range of the points of the visible series on one axis; min..max of the model's range when
// there are none. A flat range is widened so that the axis can show it.
std::pair<double, double> PointRange(const LoopChartModel& model, bool secondary, bool xAxis) {
    double low = std::numeric_limits<double>::max();
    double high = std::numeric_limits<double>::lowest();
    for (int i = 0; i < model.SeriesCount(); ++i) {
        const LoopSeries& series = model.Series(i);
        if (!series.visible || (!xAxis && series.secondaryAxis != secondary)) {
            continue;
        }
        for (const auto& [x, y] : series.points) {
            const double v = xAxis ? x : y;
            low = std::min(low, v);
            high = std::max(high, v);
        }
    }
    if (low > high) {
        const LoopAxis& axis = xAxis ? model.AxisX() : secondary ? model.SecondaryY() : model.AxisY();
        return {axis.minimum, axis.maximum};
    }
    if (low == high) {
        return {low - 1.0, high + 1.0};
    }
    return {low, high};
}

void ShowRange(QValueAxis* axis, const LoopAxis& model, std::pair<double, double> points) {
    double low = model.autoRange ? points.first : model.ShownMinimum();
    double high = model.autoRange ? points.second : model.ShownMaximum();
    if (!(high > low)) {
        high = low + 1.0;
    }
    SetRoundRange(*axis, low, high);
    axis->setTitleText(model.title);
    if (model.autoGridSpacing) {
        axis->applyNiceNumbers();
    }
}

}  // namespace

LoopChartView::LoopChartView(LoopChartModel& model, int id, QWidget* parent)
    : QWidget(parent),
      model_(model),
      chart_(new QChart),
      view_(new QChartView(chart_, this)),
      axisX_(new QValueAxis(chart_)),
      axisY_(new QValueAxis(chart_)),
      axisY2_(new QValueAxis(chart_)) {
    setObjectName(QString::number(id));
    setAccessibleName(model.ValueTitle());
    view_->setAccessibleName(model.ValueTitle());
    view_->setRenderHint(QPainter::Antialiasing, false);
    view_->setRubberBand(QChartView::RectangleRubberBand);
    view_->setFrameShape(QFrame::StyledPanel);
    chart_->setTheme(QChart::ChartThemeDark);
    chart_->setTitle(model.TopTitle());
    chart_->legend()->setVisible(true);
    chart_->addAxis(axisX_, Qt::AlignBottom);
    chart_->addAxis(axisY_, Qt::AlignLeft);
    chart_->addAxis(axisY2_, Qt::AlignRight);
    for (QValueAxis* axis : {axisX_, axisY_, axisY2_}) {
        KeepRoundTicks(*axis);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    connect(axisX_, &QValueAxis::rangeChanged, this, &LoopChartView::OnXRangeChanged);
    Refresh(true);
}

void LoopChartView::Refresh(bool force) {
    if (!force && !model_.IsDirty()) {
        return;
    }
    drawing_ = true;
    const auto series = chart_->series();
    const bool rebuild = series.size() != model_.SeriesCount() || force ||
                         std::any_of(series.begin(), series.end(), [&](QAbstractSeries* s) {
                             const int i = static_cast<int>(series.indexOf(s));
                             return s->name() != model_.Series(i).name ||
                                    s->attachedAxes().contains(axisY2_) != model_.Series(i).secondaryAxis;
                         });
    if (rebuild) {
        chart_->removeAllSeries();
        for (int i = 0; i < model_.SeriesCount(); ++i) {
            const LoopSeries& data = model_.Series(i);
            auto* line = new QLineSeries(chart_);
            line->setName(data.name);
            QPen pen(QColor::fromRgba(data.colour));
            pen.setWidth(1);
            line->setPen(pen);
            line->setPointsVisible(!data.fastLine);
            line->setMarkerSize(kMarkerSize);
            line->setPointLabelsVisible(false);
            chart_->addSeries(line);
            line->attachAxis(axisX_);
            line->attachAxis(data.secondaryAxis ? axisY2_ : axisY_);
        }
    }
    const auto lines = chart_->series();
    for (int i = 0; i < model_.SeriesCount() && i < lines.size(); ++i) {
        auto* line = static_cast<QLineSeries*>(lines[i]);
        const LoopSeries& data = model_.Series(i);
        QList<QPointF> points;
        points.reserve(static_cast<qsizetype>(data.points.size()));
        for (const auto& [x, y] : data.points) {
            points.append(QPointF(x, y));
        }
        line->replace(points);
        line->setVisible(data.visible);
    }
    axisX_->setTitleText(model_.BottomTitle());
    ShowRange(axisX_, model_.AxisX(), PointRange(model_, false, true));
    axisX_->setTitleText(model_.BottomTitle());
    ShowRange(axisY_, model_.AxisY(), PointRange(model_, false, false));
    axisY_->setTitleText(model_.ValueTitle());
    ShowRange(axisY2_, model_.SecondaryY(), PointRange(model_, true, false));
    axisY2_->setVisible(model_.SecondaryY().visible);
    model_.MarkDrawn();
    drawing_ = false;
}

void LoopChartView::OnXRangeChanged(double minimum, double maximum) {
    if (drawing_) {
        return;
    }
    // The user zoomed or scrolled: the model keeps that window.
    LoopAxis& axis = model_.AxisX();
    axis.autoRange = false;
    axis.autoViewRange = false;
    axis.viewMinimum = minimum;
    axis.viewMaximum = maximum;
}
