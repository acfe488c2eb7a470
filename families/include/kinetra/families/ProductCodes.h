// Product codes (CiA 301 identity object 0x1018:2) of the drive families Kinetra knows, and the
// choice of family by product code. Shared by the program and the simulated drives.
//
// Threads: constants and pure functions only; usable from any thread.
#pragma once

#include <cstdint>

// The drive families. kNone stands for a product code that no family claims.
enum class DriveFamily : std::uint8_t {
    kNone = 0,
    kK204 = 1,
    kK388 = 2,
};

// Identity object and its product-code subindex.
inline constexpr std::uint16_t kIdentityObjectIndex = 0x1018;
inline constexpr std::uint8_t kIdentityProductCodeSubindex = 2;

// Family k204 answers with one of two product codes; a few registers exist only on drives with
// the first one, and it is the family chosen when no drive has been seen yet.
inline constexpr std::uint32_t kProductCodeK204First = 0x02040100;
inline constexpr std::uint32_t kProductCodeK204Second = 0x02040200;
// Family k388 has a single product code.
inline constexpr std::uint32_t kProductCodeK388 = 0x03880100;

// The family a product code belongs to; kNone for a code of no family.
constexpr DriveFamily FamilyOfProductCode(std::uint32_t productCode) {
    switch (productCode) {
        case kProductCodeK204First:
        case kProductCodeK204Second:
            return DriveFamily::kK204;
        case kProductCodeK388:
            return DriveFamily::kK388;
        default:
            return DriveFamily::kNone;
    }
}
