// The parser of typed register values: accepted syntax, the ranges of the six data types, the
// reasons for a refusal and the warning text built from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>

#include "kinetra/dictionary/RegisterValueParser.h"
#include "kinetra/families/RegisterTypes.h"

namespace {

// One table row: the text to parse, the data type, the value expected, and the error expected.
// Rows with kNone carry a value. Refused rows carry nullopt, because the test requires the parse's
// bool to match whether a value is present.
struct ParseCase {
    const char16_t* text;
    std::int32_t dataType;
    std::optional<std::int64_t> value;  // nullopt: refused with error
    RegisterValueError error;
};

// Found by argument-dependent lookup, so gtest prints a failing row as the quoted text and its
// type number instead of raw bytes. The UTF-16 text goes through QString to reach a std::string.
std::ostream& operator<<(std::ostream& out, const ParseCase& c) {
    return out << '"' << QString::fromUtf16(c.text).toStdString() << "\" as type " << c.dataType;
}

// Short aliases so that each table row fits on one line.
constexpr auto kNone = RegisterValueError::kNone;
constexpr auto kEmpty = RegisterValueError::kEmpty;
constexpr auto kNotANumber = RegisterValueError::kNotANumber;
constexpr auto kOutOfRange = RegisterValueError::kOutOfRange;
// Short for kInvalidDataType, the refusal given for any type number that is not one of the six.
constexpr auto kInvalid = RegisterValueError::kInvalidDataType;

// Value-parameterised fixture: each INSTANTIATE_TEST_SUITE_P below feeds it one table of rows, and
// the rows run independently.
class ParseRegisterValueTest : public ::testing::TestWithParam<ParseCase> {};

// Each row checks three things: the parsed value, the reason code, and the result's conversion to
// bool. A caller can therefore test the result directly instead of comparing the error with kNone.
TEST_P(ParseRegisterValueTest, GivesTheValueOrTheReason) {
    const ParseCase& c = GetParam();
    // The row's UTF-16 literal becomes a QString, the same input type the parser receives from its
    // callers.
    const RegisterValueParse parsed = ParseRegisterValue(QString::fromUtf16(c.text), c.dataType);
    EXPECT_EQ(parsed.value, c.value);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(static_cast<bool>(parsed), c.value.has_value());
}

// Syntax: a whole decimal integer with an optional sign and surrounding blanks, nothing else.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseRegisterValueTest,
    ::testing::Values(
        ParseCase{u"12", kRegisterTypeUint8, 12, kNone}, ParseCase{u"0", kRegisterTypeUint8, 0, kNone},
        ParseCase{u"+7", kRegisterTypeInt8, 7, kNone}, ParseCase{u"-0", kRegisterTypeUint8, 0, kNone},
        ParseCase{u"  42\t", kRegisterTypeUint16, 42, kNone},
        ParseCase{u"010", kRegisterTypeUint8, 10, kNone},  // decimal, not octal
        ParseCase{u"", kRegisterTypeUint8, std::nullopt, kEmpty},
        ParseCase{u"   ", kRegisterTypeUint8, std::nullopt, kEmpty},
        ParseCase{u"abc", kRegisterTypeUint8, std::nullopt, kNotANumber},
        ParseCase{u"12x", kRegisterTypeUint8, std::nullopt, kNotANumber},
        ParseCase{u"12abc", kRegisterTypeInt32, std::nullopt, kNotANumber},
        ParseCase{u"x12", kRegisterTypeUint8, std::nullopt, kNotANumber},
        ParseCase{u"1 2", kRegisterTypeUint8, std::nullopt, kNotANumber},
        ParseCase{u"1.5", kRegisterTypeInt32, std::nullopt, kNotANumber},
        ParseCase{u"1e3", kRegisterTypeInt32, std::nullopt, kNotANumber},
        ParseCase{u"0x10", kRegisterTypeUint8, std::nullopt, kNotANumber},
        ParseCase{u"-", kRegisterTypeInt8, std::nullopt, kNotANumber},
        ParseCase{u"+", kRegisterTypeInt8, std::nullopt, kNotANumber},
        ParseCase{u"--1", kRegisterTypeInt8, std::nullopt, kNotANumber},
        ParseCase{u"+-1", kRegisterTypeInt8, std::nullopt, kNotANumber},
        ParseCase{u"- 1", kRegisterTypeInt8, std::nullopt, kNotANumber},
        ParseCase{u"N/A", kRegisterTypeUint16, std::nullopt, kNotANumber},
        ParseCase{u"\u0661\u0662", kRegisterTypeUint8, std::nullopt, kNotANumber},  // Arabic-Indic digits
        ParseCase{u"\uFF11", kRegisterTypeUint8, std::nullopt, kNotANumber},        // fullwidth 1
        // Too many digits for any integer: out of range, not a wrap.
        ParseCase{u"99999999999999999999999", kRegisterTypeUint32, std::nullopt, kOutOfRange},
        ParseCase{u"-99999999999999999999999", kRegisterTypeInt32, std::nullopt, kOutOfRange},
        ParseCase{u"99999999999999999999999x", kRegisterTypeUint32, std::nullopt, kNotANumber},
        ParseCase{u"18446744073709551616", kRegisterTypeUint32, std::nullopt, kOutOfRange}));

// Ranges: each type's limits are taken and one beyond them is refused; the signed limits are the
// full two's-complement range of the width, so a value the drive reports can be typed back.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ParseRegisterValueTest,
    ::testing::Values(ParseCase{u"-127", kRegisterTypeInt8, -127, kNone},
                      ParseCase{u"127", kRegisterTypeInt8, 127, kNone},
                      ParseCase{u"128", kRegisterTypeInt8, std::nullopt, kOutOfRange},
                      ParseCase{u"-128", kRegisterTypeInt8, -128, kNone},
                      ParseCase{u"-129", kRegisterTypeInt8, std::nullopt, kOutOfRange},
                      ParseCase{u"-32767", kRegisterTypeInt16, -32767, kNone},
                      ParseCase{u"32767", kRegisterTypeInt16, 32767, kNone},
                      ParseCase{u"32768", kRegisterTypeInt16, std::nullopt, kOutOfRange},
                      ParseCase{u"-32768", kRegisterTypeInt16, -32768, kNone},
                      ParseCase{u"-32769", kRegisterTypeInt16, std::nullopt, kOutOfRange},
                      ParseCase{u"-2147483647", kRegisterTypeInt32, -2147483647, kNone},
                      ParseCase{u"2147483647", kRegisterTypeInt32, 2147483647, kNone},
                      ParseCase{u"2147483648", kRegisterTypeInt32, std::nullopt, kOutOfRange},
                      ParseCase{u"-2147483648", kRegisterTypeInt32, -2147483648LL, kNone},
                      ParseCase{u"-2147483649", kRegisterTypeInt32, std::nullopt, kOutOfRange},
                      ParseCase{u"255", kRegisterTypeUint8, 255, kNone},
                      ParseCase{u"256", kRegisterTypeUint8, std::nullopt, kOutOfRange},
                      ParseCase{u"300", kRegisterTypeUint8, std::nullopt, kOutOfRange},
                      ParseCase{u"-1", kRegisterTypeUint8, std::nullopt, kOutOfRange},
                      ParseCase{u"65535", kRegisterTypeUint16, 65535, kNone},
                      ParseCase{u"65536", kRegisterTypeUint16, std::nullopt, kOutOfRange},
                      ParseCase{u"-1", kRegisterTypeUint16, std::nullopt, kOutOfRange},
                      ParseCase{u"4294967295", kRegisterTypeUint32, 4294967295, kNone},
                      ParseCase{u"4294967296", kRegisterTypeUint32, std::nullopt, kOutOfRange},
                      ParseCase{u"-1", kRegisterTypeUint32, std::nullopt, kOutOfRange}));

// A register without a valid data type takes nothing, whatever the text.
INSTANTIATE_TEST_SUITE_P(InvalidTypes, ParseRegisterValueTest,
                         ::testing::Values(ParseCase{u"1", 0, std::nullopt, kInvalid},
                                           ParseCase{u"1", 7, std::nullopt, kInvalid},
                                           ParseCase{u"abc", -1, std::nullopt, kInvalid}));

// The range text is built from the type's own limits, so it matches the Ranges table. For example,
// uint8 gives "0 to 255" and int32 gives the full two's-complement span. kNone gives an empty
// string, not a message.
TEST(RegisterValueErrorTextTest, NamesTheReasonAndTheTypesRange) {
    EXPECT_TRUE(RegisterValueErrorText(kNone, kRegisterTypeUint8).isEmpty());
    EXPECT_EQ(RegisterValueErrorText(kEmpty, kRegisterTypeUint8), QStringLiteral("no value was entered"));
    // Parse failures share one wording whatever the type, since the type only matters once a
    // number was read.
    EXPECT_EQ(RegisterValueErrorText(kNotANumber, kRegisterTypeUint8),
              QStringLiteral("not a whole decimal number"));
    EXPECT_EQ(RegisterValueErrorText(kOutOfRange, kRegisterTypeUint8),
              QStringLiteral("outside the range 0 to 255"));
    EXPECT_EQ(RegisterValueErrorText(kOutOfRange, kRegisterTypeInt32),
              QStringLiteral("outside the range -2147483648 to 2147483647"));
    EXPECT_EQ(RegisterValueErrorText(kOutOfRange, kRegisterTypeUint32),
              QStringLiteral("outside the range 0 to 4294967295"));
    // The type number here is 0, which is invalid. This message names no range because there is
    // none to give.
    EXPECT_EQ(RegisterValueErrorText(kInvalid, 0), QStringLiteral("the register has no valid data type"));
}

// The message quotes the typed text and names the register as the index in four hex digits, then
// the subindex in two: index 0x2301 with subindex 0 reads "0x2301,0x00". The reason comes last,
// followed by a period.
TEST(RegisterValueNotStoredTextTest, QuotesTheTextAndNamesTheRegister) {
    EXPECT_EQ(RegisterValueNotStoredText(0x2301, 0, QStringLiteral("300"),
                                         QStringLiteral("outside the range 0 to 255")),
              QStringLiteral("Value \"300\" not stored - Register 0x2301,0x00: outside the range 0 to 255."));
    // Placeholders in the typed text stay as typed.
    EXPECT_EQ(RegisterValueNotStoredText(0x60FF, 0x1A, QStringLiteral("%1%2"), QStringLiteral("why")),
              QStringLiteral("Value \"%1%2\" not stored - Register 0x60FF,0x1A: why."));
    // A long text is cut.
    const QString longText(200, QLatin1Char('7'));
    // A 200-character input keeps only its first 40 characters, followed by "..." inside the
    // quotes. The expected string is built with arg here because the test's own literal is not
    // under test.
    const QString text = RegisterValueNotStoredText(0x2301, 0, longText, QStringLiteral("why"));
    EXPECT_EQ(text, QStringLiteral("Value \"%1...\" not stored - Register 0x2301,0x00: why.")
                        .arg(QString(40, QLatin1Char('7'))));
}

}  // namespace
