#include "drivetests/TestChart.h"

#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QScrollBar>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/ChartTicks.h"

std::int32_t SaturatedAdd(std::int64_t value, std::int64_t delta) {
    const std::int64_t sum = value + delta;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

TestChart::TestChart(QWidget* parent) : QWidget(parent) {
    chart_ = new QChart();
    chart_->setTitle(QStringLiteral(" "));
    chart_->legend()->show();
    axisX_ = new QValueAxis(chart_);
    axisX_->setTitleText(timeBase_.caption);
    axisY_ = new QValueAxis(chart_);
    chart_->addAxis(axisX_, Qt::AlignBottom);
    chart_->addAxis(axisY_, Qt::AlignLeft);
    KeepRoundTicks(*axisX_);
    KeepRoundTicks(*axisY_);
    view_ = new QChartView(chart_, this);
    view_->setAccessibleName(QStringLiteral("Test chart"));
    scroll_ = new QScrollBar(Qt::Horizontal, this);
    scroll_->setAccessibleName(QStringLiteral("Time"));
    scroll_->setSingleStep(1);
    scroll_->setPageStep(StepsOf(timeBase_.window));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_, 1);
    layout->addWidget(scroll_);
    connect(scroll_, &QScrollBar::valueChanged, this, [this](int value) { OnScrolled(value); });
    Reset({}, QString(), cleanLimits_.maximum, cleanLimits_.minimum);
}

void TestChart::SetTimeBase(const ChartTimeBase& timeBase) {
    timeBase_ = timeBase;
    axisX_->setTitleText(timeBase_.caption);
    scroll_->setPageStep(StepsOf(timeBase_.window));
    xMaximum_ = timeBase_.window;
    ShowWindow(timeBase_.window);
}

// Scroll-bar steps: one per sample.
int TestChart::StepsOf(double x) const {
    return static_cast<int>(std::lround(x / timeBase_.sampleStep));
}

void TestChart::Reset(const std::vector<QString>& seriesNames, const QString& yCaption, std::int64_t maximum,
                      std::int64_t minimum) {
    for (QLineSeries* series : series_) {
        chart_->removeSeries(series);
        delete series;
    }
    series_.clear();
    for (const QString& name : seriesNames) {
        auto* series = new QLineSeries();
        series->setName(name);
        chart_->addSeries(series);
        series->attachAxis(axisX_);
        series->attachAxis(axisY_);
        series_.push_back(series);
    }
    axisY_->setTitleText(yCaption);
    maximum_ = SaturatedAdd(maximum, 0);
    minimum_ = SaturatedAdd(minimum, 0);
    SetRoundRange(*axisY_, minimum_, maximum_);
    xMaximum_ = timeBase_.window;
    ShowWindow(timeBase_.window);
}

QLineSeries* TestChart::Series(int series) const {
    return series >= 0 && series < SeriesCount() ? series_[static_cast<std::size_t>(series)] : nullptr;
}

void TestChart::AddPoint(int series, std::int32_t value) {
    QLineSeries* line = Series(series);
    if (line == nullptr) {
        return;
    }
    const double x = line->count() * timeBase_.sampleStep;
    line->append(x, value);
    if (value > maximum_) {
        maximum_ = value;
        SetRoundRange(*axisY_, axisY_->min(), maximum_);
    }
    if (value < minimum_) {
        minimum_ = value;
        SetRoundRange(*axisY_, minimum_, axisY_->max());
    }
    if (x > xMaximum_) {
        const bool following = StepsOf(axisX_->max()) >= StepsOf(xMaximum_);
        xMaximum_ = x;
        if (following) {
            ShowWindow(x);
        } else {
            ShowWindow(axisX_->max());
        }
    }
}

void TestChart::SetSeriesVisible(int series, bool visible) {
    if (QLineSeries* line = Series(series)) {
        line->setVisible(visible);
    }
}

void TestChart::Clean() {
    for (QLineSeries* series : series_) {
        series->clear();
    }
    maximum_ = cleanLimits_.maximum;
    minimum_ = cleanLimits_.minimum;
    SetRoundRange(*axisY_, cleanLimits_.axisMinimum, cleanLimits_.axisMaximum);
    xMaximum_ = timeBase_.window;
    ShowWindow(timeBase_.window);
}

void TestChart::SetYAxisRange(std::int32_t minimum, std::int32_t maximum) {
    SetRoundRange(*axisY_, minimum, maximum);
}

// Shows the window that ends at end and sets the scroll bar to match.
void TestChart::ShowWindow(double end) {
    const double window = timeBase_.window;
    const double start = std::max(0.0, end - window);
    SetRoundRange(*axisX_, start, start + window);
    scrolling_ = true;
    scroll_->setRange(0, std::max(0, StepsOf(xMaximum_ - window)));
    scroll_->setValue(StepsOf(start));
    scrolling_ = false;
}

void TestChart::OnScrolled(int value) {
    if (scrolling_) {
        return;
    }
    const double start = value * timeBase_.sampleStep;
    SetRoundRange(*axisX_, start, start + timeBase_.window);
}
