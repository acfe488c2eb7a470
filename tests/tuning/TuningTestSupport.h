// Shared pieces of the tuning tests: the scaling of old k388 firmware the worked examples use, and
// running under a German number locale.
#pragma once

#include <QLocale>
#include <QString>

#include "kinetra/scaling/DriveScaling.h"

// The fixed scaling of old k388 firmware: sense resistance 0.01, gain 34.84, 10-bit ADC on 3.3 V,
// 15-bit voltage command, gain scales 10000 (position, velocity) and 16 (current), loop periods
// 0.2 ms (position, velocity) and 0.1 ms (current).
DriveScaling OldK388Scaling();

// Switches the process to a locale whose decimal separator is a comma (de_DE.UTF-8 when it is
// installed) and back to the previous one on destruction. Description() says which locale is in
// force; CommaLocale() whether printf now writes a decimal comma.
class GermanNumberLocale {
  public:
    GermanNumberLocale();
    ~GermanNumberLocale();
    GermanNumberLocale(const GermanNumberLocale&) = delete;
    GermanNumberLocale& operator=(const GermanNumberLocale&) = delete;

    bool CommaLocale() const { return comma_; }
    const QString& Description() const { return description_; }

  private:
    QString previous_;
    QLocale previousQt_;
    QString description_;
    bool comma_ = false;
};
