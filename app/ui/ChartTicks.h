// Value-axis ticks that read like an instrument's: ticks at round values (1, 2 or 5 times a power
// of ten apart, on multiples of that step) and labels with no more decimals than the step needs,
// whatever range the chart gives the axis.
//
// Threads: GUI thread only.
#pragma once

class QValueAxis;

// The tick step of an axis over span: the smallest 1, 2 or 5 times a power of ten that divides
// span into at most maximumSteps steps, and the decimals its multiples need. A span that is not
// positive and finite gives the step 1.
struct RoundTicks {
    double step = 1.0;
    int decimals = 0;
};
RoundTicks RoundTicksFor(double span, int maximumSteps = 6);

// Labels axis at round ticks now and whenever its range changes; the range stays the chart's.
void KeepRoundTicks(QValueAxis& axis);
