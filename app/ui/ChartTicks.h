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

// Sets the range of an axis with round ticks for it. The chart lays its ticks out as soon as the
// range or the step changes, so the step changes first when it grows and last when it shrinks:
// the range never shows the other range's step (a range grown from 20 to 10000 counts would lay
// out 2000 ticks of 5 in between).
void SetRoundRange(QValueAxis& axis, double minimum, double maximum);
