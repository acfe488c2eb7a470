// Number texts of the tuning pages: the leading numeric part of a text, printf-style fixed
// formats, in the C locale whatever locale the program runs under.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TuningNumbers.h"
#include "TuningTestSupport.h"

namespace {

// A text and the value ParseLeadingReal must read from it.
struct RealCase {
    const char* text;
    double value;
};

// As the cases show, leading blanks and tabs are skipped and trailing text ignored. A text with no
// number reads 0, and so do "" and "--5". The comma in "20,00" ends the number even under a German
// locale. A bare "1e" keeps its mantissa, and "0x10" reads as hexadecimal 16.
const RealCase kRealCases[] = {
    {"20.00", 20.0},   {"  7.5 Ohm", 7.5}, {"-0.25", -0.25}, {"+3", 3.0},    {"1e-5", 0.00001},
    {"12.5abc", 12.5}, {".5", 0.5},        {"5.", 5.0},      {"", 0.0},      {"abc", 0.0},
    {"20,00", 20.0},   {"1e", 1.0},        {"--5", 0.0},     {"0x10", 16.0}, {"\t42", 42.0},
};

struct WholeCase {
    const char* text;
    std::int32_t value;
};

// The part after a point or a comma is dropped ("2.9" reads 2, "1,000" reads 1). Texts beyond the
// 32-bit range are clamped to its limits rather than wrapped.
const WholeCase kWholeCases[] = {
    {"2000", 2000},
    {"2.9", 2},
    {"-5", -5},
    {"  12abc", 12},
    {"", 0},
    {"abc", 0},
    {"+7", 7},
    {"1,000", 1},
    {"99999999999", 2147483647},
    {"-99999999999", -2147483648},
};

struct FormatCase {
    double value;
    int decimals;
    const char* text;
};

// 2.5 and 3.5 are exact in binary, so with no decimals they round to even: "2" and "4". -0.4 keeps
// its sign as "-0". The quotient 0.01 / 0.001 is not exactly 10 yet prints "10".
const FormatCase kFormatCases[] = {
    {20.0, 2, "20.00"},
    {24.0, 1, "24.0"},
    {7.0, 3, "7.000"},
    {0.001, 5, "0.00100"},
    {0.00001, 3, "0.000"},
    {0.000001, 8, "0.00000100"},
    {0.00001, 7, "0.0000100"},
    {2000.0, 0, "2000"},
    {2.5, 0, "2"},
    {3.5, 0, "4"},
    {-0.4, 0, "-0"},
    {1e20, 0, "100000000000000000000"},
    {0.01 / 0.001, 0, "10"},
    {std::numeric_limits<double>::infinity(), 0, "inf"},
    {-std::numeric_limits<double>::infinity(), 2, "-inf"},
};

// Runs all three tables plus the NaN and overflow cases. where labels every failure with the
// locale in force, so the two tests below check the same texts.
void ExpectNumberTexts(const char* where) {
    for (const RealCase& c : kRealCases) {
        EXPECT_DOUBLE_EQ(ParseLeadingReal(QString::fromLatin1(c.text)), c.value)
            << where << ": \"" << c.text << '"';
    }
    for (const WholeCase& c : kWholeCases) {
        EXPECT_EQ(ParseLeadingWhole(QString::fromLatin1(c.text)), c.value)
            << where << ": \"" << c.text << '"';
    }
    for (const FormatCase& c : kFormatCases) {
        EXPECT_EQ(FormatFixed(c.value, c.decimals), QString::fromLatin1(c.text)) << where << ": " << c.value;
    }
    // "nan" reads as NaN, and an exponent too large for a double overflows to infinity instead of
    // reading 0.
    EXPECT_TRUE(std::isnan(ParseLeadingReal(QStringLiteral("nan"))));
    EXPECT_TRUE(std::isinf(ParseLeadingReal(QStringLiteral("1e999"))));
    EXPECT_EQ(FormatFixed(std::nan(""), 0), QStringLiteral("nan"));
}

TEST(TuningNumbers, ReadAndWrittenInTheCLocale) {
    ExpectNumberTexts("process locale");
}

TEST(TuningNumbers, AGermanLocaleChangesNothing) {
    // The same table must pass with the German locale object in scope; its description is recorded
    // as a test property and prefixes each failure.
    const GermanNumberLocale german;
    RecordProperty("locale", german.Description().toStdString());
    ExpectNumberTexts(qPrintable(german.Description()));
}

TEST(TuningNumbers, GainsShowWholeNumbersOrTheNotComputableText) {
    // Gains are rounded to whole numbers (764565.6 shows "764566"); infinity of either sign and
    // NaN all show kNotFiniteGainText.
    EXPECT_EQ(FormatGain(404.13), QStringLiteral("404"));
    EXPECT_EQ(FormatGain(764565.6), QStringLiteral("764566"));
    EXPECT_EQ(FormatGain(std::numeric_limits<double>::infinity()), kNotFiniteGainText);
    EXPECT_EQ(FormatGain(-std::numeric_limits<double>::infinity()), kNotFiniteGainText);
    EXPECT_EQ(FormatGain(std::numeric_limits<double>::quiet_NaN()), kNotFiniteGainText);
}

}  // namespace
