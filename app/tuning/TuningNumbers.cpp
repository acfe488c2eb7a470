/*
 * Converts between number text and doubles or 32-bit integers in the C locale, through the *_l
 * functions with a locale object made once, and formats gains for the result edits.
 */
#include "TuningNumbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace {

// The C locale for the *_l conversions, created once.
locale_t CLocale() {
    // A function-local static is initialised once on the first call and never freed, so every
    // later call reuses the same locale.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

}  // namespace

double ParseLeadingReal(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return strtod_l(bytes.constData(), nullptr, CLocale());
}

std::int32_t ParseLeadingWhole(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    const long long value = strtoll_l(bytes.constData(), nullptr, 10, CLocale());
    // strtoll_l yields a long long, so values beyond 32 bits are clamped: "3000000000" gives
    // 2147483647.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

QString FormatFixed(double value, int decimals) {
    if (std::isnan(value)) {
        return QString::fromLatin1(std::signbit(value) ? "-nan" : "nan");
    }
    // The largest double has 309 digits before the point.
    char buffer[std::numeric_limits<double>::max_exponent10 + 64];
    // Precision is held to 0..16 decimals, so -1 prints like 0 and 20 prints like 16.
    const int precision = decimals < 0 ? 0 : (decimals > 16 ? 16 : decimals);
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

QString FormatGain(double value) {
    if (!std::isfinite(value)) {
        return kNotFiniteGainText;
    }
    return FormatFixed(value, 0);
}
