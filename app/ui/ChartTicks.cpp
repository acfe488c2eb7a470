#include "ui/ChartTicks.h"

#include <QValueAxis>

#include <cmath>

namespace {

void ApplyTicks(QValueAxis& axis, RoundTicks ticks) {
    axis.setTickType(QValueAxis::TicksDynamic);
    axis.setTickAnchor(0.0);
    axis.setTickInterval(ticks.step);
    const QString format = QStringLiteral("%.") + QString::number(ticks.decimals) + QStringLiteral("f");
    if (axis.labelFormat() != format) {
        axis.setLabelFormat(format);
    }
}

void LabelAtRoundTicks(QValueAxis& axis) {
    ApplyTicks(axis, RoundTicksFor(axis.max() - axis.min()));
}

}  // namespace

RoundTicks RoundTicksFor(double span, int maximumSteps) {
    if (!(span > 0.0) || !std::isfinite(span) || maximumSteps < 1) {
        return {};
    }
    const double smallest = span / maximumSteps;
    int exponent = static_cast<int>(std::floor(std::log10(smallest)));
    for (;;) {
        for (const int mantissa : {1, 2, 5}) {
            const double step = mantissa * std::pow(10.0, exponent);
            // A step a rounding error below the smallest still divides the span as asked.
            if (step >= smallest * (1.0 - 1e-9)) {
                return {step, exponent < 0 ? -exponent : 0};
            }
        }
        ++exponent;
    }
}

void SetRoundRange(QValueAxis& axis, double minimum, double maximum) {
    const RoundTicks ticks = RoundTicksFor(maximum - minimum);
    const bool coarser = ticks.step > axis.tickInterval();
    if (coarser) {
        ApplyTicks(axis, ticks);
    }
    axis.setRange(minimum, maximum);
    if (!coarser) {
        ApplyTicks(axis, ticks);
    }
}

void KeepRoundTicks(QValueAxis& axis) {
    LabelAtRoundTicks(axis);
    QObject::connect(&axis, &QValueAxis::rangeChanged, &axis, [&axis] { LabelAtRoundTicks(axis); });
}
