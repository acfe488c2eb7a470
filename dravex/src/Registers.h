// Register addresses and the constant list of registers every node caches.
#pragma once

#include <cstdint>
#include <span>

namespace kinetra::dravex {

// index in bits 0..15, subindex in bits 16..23.
constexpr std::uint32_t RegisterAddress(std::uint16_t index, std::uint8_t subindex) {
    return static_cast<std::uint32_t>(index) | (static_cast<std::uint32_t>(subindex) << 16);
}
constexpr std::uint16_t RegisterIndex(std::uint32_t address) {
    return static_cast<std::uint16_t>(address);
}
constexpr std::uint8_t RegisterSubindex(std::uint32_t address) {
    return static_cast<std::uint8_t>(address >> 16);
}

// Registers the library itself uses.
inline constexpr std::uint32_t kRegDeviceType = RegisterAddress(0x1000, 0);
inline constexpr std::uint32_t kRegErrorField = RegisterAddress(0x1003, 1);
inline constexpr std::uint32_t kRegVendorId = RegisterAddress(0x1018, 1);
inline constexpr std::uint32_t kRegNodeId = RegisterAddress(0x2000, 1);
inline constexpr std::uint32_t kRegControlword = RegisterAddress(0x6040, 0);
inline constexpr std::uint32_t kRegStatusword = RegisterAddress(0x6041, 0);

inline constexpr int kCachedRegisterCount = 409;

// Every cached register address, ascending.
std::span<const std::uint32_t> CachedRegisters();

// Position of the address in CachedRegisters(), or -1 when it is not cached.
int CachedRegisterSlot(std::uint32_t address);

}  // namespace kinetra::dravex
