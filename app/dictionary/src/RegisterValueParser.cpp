// The register value parser.
#include "kinetra/dictionary/RegisterValueParser.h"

#include "kinetra/families/RegisterTypes.h"

namespace {

// Above every register range; accumulating stops growing here, so no digit string overflows.
constexpr std::int64_t kBeyondAnyRange = std::int64_t{1} << 40;

constexpr int kDecimalBase = 10;

// Longest typed text quoted in a warning row; longer texts are cut and marked.
constexpr qsizetype kQuotedTextMaxLength = 40;

bool IsBlank(QChar c) {
    return c.isSpace();
}

bool IsDecimalDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

}  // namespace

RegisterValueParse ParseRegisterValue(const QString& text, std::int32_t dataType) {
    if (!IsValidRegisterType(dataType)) {
        return {std::nullopt, RegisterValueError::kInvalidDataType};
    }
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text.at(begin))) {
        ++begin;
    }
    while (end > begin && IsBlank(text.at(end - 1))) {
        --end;
    }
    if (begin == end) {
        return {std::nullopt, RegisterValueError::kEmpty};
    }

    bool negative = false;
    if (text.at(begin) == QLatin1Char('+') || text.at(begin) == QLatin1Char('-')) {
        negative = text.at(begin) == QLatin1Char('-');
        ++begin;
    }
    if (begin == end) {
        return {std::nullopt, RegisterValueError::kNotANumber};
    }
    std::int64_t magnitude = 0;
    for (qsizetype position = begin; position < end; ++position) {
        const QChar c = text.at(position);
        if (!IsDecimalDigit(c)) {
            return {std::nullopt, RegisterValueError::kNotANumber};
        }
        if (magnitude < kBeyondAnyRange) {
            magnitude = magnitude * kDecimalBase + (c.unicode() - u'0');
        }
    }

    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < RegisterTypeLowest(dataType) || value > RegisterTypeHighest(dataType)) {
        return {std::nullopt, RegisterValueError::kOutOfRange};
    }
    return {value, RegisterValueError::kNone};
}

QString RegisterValueErrorText(RegisterValueError error, std::int32_t dataType) {
    switch (error) {
        case RegisterValueError::kNone:
            return {};
        case RegisterValueError::kEmpty:
            return QStringLiteral("no value was entered");
        case RegisterValueError::kNotANumber:
            return QStringLiteral("not a whole decimal number");
        case RegisterValueError::kOutOfRange:
            return QStringLiteral("outside the range %1 to %2")
                .arg(RegisterTypeLowest(dataType))
                .arg(RegisterTypeHighest(dataType));
        case RegisterValueError::kInvalidDataType:
            return QStringLiteral("the register has no valid data type");
    }
    return {};
}

QString RegisterValueNotStoredText(std::uint16_t index, std::uint8_t subindex, const QString& typed,
                                   const QString& reason) {
    QString quoted = typed;
    if (quoted.size() > kQuotedTextMaxLength) {
        qsizetype length = kQuotedTextMaxLength;
        if (quoted.at(length - 1).isHighSurrogate()) {
            --length;
        }
        quoted = quoted.left(length) + QStringLiteral("...");
    }
    return QStringLiteral("Value \"%1\" not stored - Register %2: %3.")
        .arg(quoted, QString::asprintf("0x%02X,0x%02X", index, subindex), reason);
}
