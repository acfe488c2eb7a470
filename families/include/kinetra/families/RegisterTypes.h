// Register data-type codes and their widths and ranges.
//
// Threads: constants and pure functions only; usable from any thread.
#pragma once

#include <cstdint>

// Data-type code of a register. Codes outside 1..6 are invalid; entries carry the code as a
// signed 32-bit number, so an invalid code can be represented and must be checked for.
enum RegisterDataType : std::int32_t {
    kRegisterTypeInt8 = 1,
    kRegisterTypeInt16 = 2,
    kRegisterTypeInt32 = 3,
    kRegisterTypeUint8 = 4,
    kRegisterTypeUint16 = 5,
    kRegisterTypeUint32 = 6,
};

constexpr bool IsValidRegisterType(std::int32_t code) {
    return code >= kRegisterTypeInt8 && code <= kRegisterTypeUint32;
}

constexpr bool IsSignedRegisterType(std::int32_t code) {
    return code >= kRegisterTypeInt8 && code <= kRegisterTypeInt32;
}

// Width in bytes (1, 2 or 4); 0 for an invalid code.
constexpr std::uint8_t RegisterTypeWidth(std::int32_t code) {
    switch (code) {
        case kRegisterTypeInt8:
        case kRegisterTypeUint8:
            return 1;
        case kRegisterTypeInt16:
        case kRegisterTypeUint16:
            return 2;
        case kRegisterTypeInt32:
        case kRegisterTypeUint32:
            return 4;
        default:
            return 0;
    }
}

// Smallest and largest number a register of the type can hold: the full two's-complement range
// of its width (-128 for signed 8-bit). Typed values are checked against these, so every value a
// drive can report, such as a limit of -2147483648, can be entered again. 0 for an invalid code.
constexpr std::int64_t RegisterTypeLowest(std::int32_t code);
constexpr std::int64_t RegisterTypeHighest(std::int32_t code);

// Smallest value of the type's range. The signed range is symmetric (-127, not -128), so the
// most negative bit pattern lies one below it. 0 for an invalid code.
constexpr std::int64_t RegisterTypeMinimum(std::int32_t code) {
    switch (code) {
        case kRegisterTypeInt8:
            return -127;
        case kRegisterTypeInt16:
            return -32767;
        case kRegisterTypeInt32:
            return -2147483647;
        default:
            return 0;
    }
}

// Largest value of the type's range; 0 for an invalid code.
constexpr std::int64_t RegisterTypeMaximum(std::int32_t code) {
    switch (code) {
        case kRegisterTypeInt8:
            return 127;
        case kRegisterTypeInt16:
            return 32767;
        case kRegisterTypeInt32:
            return 2147483647;
        case kRegisterTypeUint8:
            return 255;
        case kRegisterTypeUint16:
            return 65535;
        case kRegisterTypeUint32:
            return 4294967295;
        default:
            return 0;
    }
}

// The number a register of the type holds after storing value: the low bits of the type's width,
// sign-extended for signed types and zero-extended for unsigned ones (two's-complement wrap, no
// range check). 0 for an invalid code.
constexpr std::int64_t WrapToRegisterType(std::int32_t code, std::int64_t value) {
    switch (code) {
        case kRegisterTypeInt8:
            return static_cast<std::int8_t>(static_cast<std::uint8_t>(value));
        case kRegisterTypeInt16:
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
        case kRegisterTypeInt32:
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        case kRegisterTypeUint8:
            return static_cast<std::uint8_t>(value);
        case kRegisterTypeUint16:
            return static_cast<std::uint16_t>(value);
        case kRegisterTypeUint32:
            return static_cast<std::uint32_t>(value);
        default:
            return 0;
    }
}

constexpr std::int64_t RegisterTypeLowest(std::int32_t code) {
    return IsSignedRegisterType(code) ? RegisterTypeMinimum(code) - 1 : RegisterTypeMinimum(code);
}

constexpr std::int64_t RegisterTypeHighest(std::int32_t code) {
    return RegisterTypeMaximum(code);
}
