// Reading a register value that the user typed: the one parser behind every register editor (the
// register grid, the assistants and tuning dialogs), so that a typo never reaches a drive.
//
// Accepted text: optional blanks, an optional sign ("+" or "-"), one or more decimal digits
// (0-9), optional blanks; nothing else. The whole text must be that number: "12x", "1.5", "1e3",
// "0x10" and "" are refused, not read up to their first odd character. Only decimal is accepted,
// because the program shows every register value in decimal; leading zeros are decimal too
// ("010" is ten).
//
// The number must lie within the range of the register's data type (RegisterTypeLowest and
// RegisterTypeHighest in RegisterTypes.h): the full two's-complement range of its width, so a
// signed 8-bit register takes -128 to 127 and 128 is refused (likewise -32768 to 32767 and
// -2147483648 to 2147483647), and every value a drive can report can be typed back. Nothing is
// wrapped.
//
// Threads: pure functions; any thread. Nothing here blocks, throws or logs.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// Why a text is not a value of a register.
enum class RegisterValueError {
    kNone = 0,         // the text is a value
    kEmpty,            // nothing but blanks
    kNotANumber,       // not a whole decimal number
    kOutOfRange,       // a number outside the data type's range
    kInvalidDataType,  // the register's data type is not 1..6
};

// The outcome of ParseRegisterValue: a value, or the reason there is none.
struct RegisterValueParse {
    std::optional<std::int64_t> value;
    RegisterValueError error = RegisterValueError::kNone;

    explicit operator bool() const { return value.has_value(); }
};

// Reads text as a value of a register of dataType (a RegisterDataType code).
RegisterValueParse ParseRegisterValue(const QString& text, std::int32_t dataType);

// The reason as a phrase for a message, e.g. "not a whole decimal number" or "outside the range
// 0 to 255" (with the range of dataType). Empty for kNone.
QString RegisterValueErrorText(RegisterValueError error, std::int32_t dataType);

// The warning row of an editor that did not store a typed text:
// Value "300" not stored - Register 0x2301,0x00: outside the range 0 to 255.
// A long typed text is shortened. reason is a phrase such as RegisterValueErrorText gives.
QString RegisterValueNotStoredText(std::uint16_t index, std::uint8_t subindex, const QString& typed,
                                   const QString& reason);
