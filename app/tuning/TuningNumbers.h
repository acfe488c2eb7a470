// Number texts of the tuning pages, always in the C locale: "20.00" is twenty whatever locale the
// program runs under (a German locale neither prints "20,00" nor reads "20,00" as 20.00).
//
// Threads: any thread; no call blocks.
#pragma once

#include <QString>

#include <cstdint>

// The number of the text's leading numeric part, as strtod reads it in the C locale (leading
// white space, sign, decimal or hexadecimal digits, exponent, "inf", "nan"); 0 when the text has
// none. Too large a magnitude gives an infinity.
double ParseLeadingReal(const QString& text);

// The whole number of the text's leading digits (leading white space and a sign allowed; what
// follows the digits is ignored), held to the range of a signed 32-bit number; 0 when there are
// none.
std::int32_t ParseLeadingWhole(const QString& text);

// value printed like printf's "%.<decimals>f" in the C locale: fixed point, rounded to nearest,
// "inf", "-inf", "nan" or "-nan" for values that are not finite.
QString FormatFixed(double value, int decimals);

// A computed gain as the result edits show it: the nearest whole number ("%.0f"), or
// kNotFiniteGainText for a gain that is infinite or not a number.
QString FormatGain(double value);

// Shown in place of a gain that could not be computed (a zero input, or no drive connected yet).
inline const QString kNotFiniteGainText = QStringLiteral("Not computable");
