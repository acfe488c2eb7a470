/*
 * Builds, at compile time, the sorted array of cached register addresses, and finds an address's
 * position in it. kRanges lists runs of subindices per index. BuildList expands each run into
 * packed addresses with RegisterAddress and sorts them. Two static_asserts check that the
 * expansion yields exactly kCachedRegisterCount addresses and that none repeats.
 * CachedRegisterSlot binary-searches the array, so a slot is an index from 0 to
 * kCachedRegisterCount - 1.
 */
#include "Registers.h"

#include <algorithm>
#include <array>

namespace kinetra::dravex {
namespace {

// A run of subindices of one index.
struct Range {
    std::uint16_t index;
    std::uint8_t first;
    std::uint8_t last;
};

// By index, with the subindices of each: every register of both drive families' register sets,
// those the drive-profile and macro functions use, and the general-purpose registers. The reset
// register 0x2FFF.0 is deliberately absent.
constexpr Range kRanges[] = {
    {0x1000, 0, 0},   {0x1003, 1, 1},  {0x1008, 0, 0},  {0x1009, 0, 0}, {0x100A, 0, 0}, {0x1010, 1, 1},
    {0x1011, 1, 1},   {0x1018, 1, 4},  {0x2000, 1, 5},  {0x2001, 0, 0}, {0x2008, 0, 0}, {0x20C2, 1, 3},
    {0x2100, 0, 6},   {0x2101, 0, 3},  {0x2102, 0, 2},  {0x2103, 1, 3}, {0x2110, 0, 0}, {0x2111, 0, 0},
    {0x2112, 0, 0},   {0x2212, 0, 0},  {0x2220, 0, 0},  {0x2300, 0, 0}, {0x2301, 0, 0}, {0x2305, 1, 3},
    {0x2306, 1, 3},   {0x2307, 1, 1},  {0x2310, 1, 3},  {0x2311, 0, 0}, {0x2312, 0, 0}, {0x2320, 0, 0},
    {0x2321, 1, 3},   {0x2330, 0, 0},  {0x2331, 0, 0},  {0x2341, 1, 3}, {0x2342, 1, 3}, {0x23D0, 1, 1},
    {0x23F0, 1, 3},   {0x2400, 0, 0},  {0x2430, 0, 0},  {0x2431, 0, 0}, {0x2432, 1, 2}, {0x2433, 1, 1},
    {0x2434, 1, 3},   {0x2435, 1, 1},  {0x2500, 1, 7},  {0x2501, 1, 6}, {0x2502, 1, 2}, {0x2503, 1, 2},
    {0x2504, 1, 2},   {0x2600, 1, 3},  {0x2601, 0, 0},  {0x2602, 0, 0}, {0x2603, 0, 0}, {0x2604, 0, 0},
    {0x2605, 0, 0},   {0x2611, 0, 0},  {0x2700, 1, 5},  {0x2702, 0, 2}, {0x2703, 0, 0}, {0x2A01, 1, 2},
    {0x2A02, 1, 2},   {0x2A03, 1, 8},  {0x2A04, 1, 2},  {0x2A05, 1, 4}, {0x2A06, 1, 3}, {0x2A07, 1, 2},
    {0x2C00, 0, 100}, {0x2C01, 1, 12}, {0x2C02, 1, 23}, {0x2C04, 1, 6}, {0x2C05, 1, 3}, {0x2C06, 1, 4},
    {0x2C07, 1, 10},  {0x2C08, 1, 10}, {0x2C0A, 1, 2},  {0x2C50, 2, 2}, {0x2C51, 2, 2}, {0x2C51, 4, 7},
    {0x2F01, 0, 0},   {0x2FF0, 1, 15}, {0x2FFD, 0, 0},  {0x603F, 0, 0}, {0x6040, 0, 0}, {0x6041, 0, 0},
    {0x6060, 0, 0},   {0x6061, 0, 0},  {0x6062, 0, 0},  {0x6063, 0, 0}, {0x6064, 0, 0}, {0x6065, 0, 0},
    {0x6066, 0, 0},   {0x6067, 0, 0},  {0x6068, 0, 0},  {0x606B, 0, 0}, {0x606C, 0, 0}, {0x606D, 0, 0},
    {0x606E, 0, 0},   {0x606F, 0, 0},  {0x6070, 0, 0},  {0x6071, 0, 0}, {0x6072, 0, 0}, {0x6073, 0, 0},
    {0x6074, 0, 0},   {0x6075, 0, 0},  {0x6076, 0, 0},  {0x6077, 0, 0}, {0x6078, 0, 0}, {0x6079, 0, 0},
    {0x607A, 0, 0},   {0x607B, 1, 2},  {0x607C, 0, 0},  {0x607D, 1, 2}, {0x607E, 0, 0}, {0x607F, 0, 0},
    {0x6080, 0, 0},   {0x6081, 0, 0},  {0x6082, 0, 0},  {0x6083, 0, 0}, {0x6084, 0, 0}, {0x6085, 0, 0},
    {0x6086, 0, 0},   {0x6087, 0, 0},  {0x6088, 0, 0},  {0x608F, 1, 2}, {0x6098, 0, 0}, {0x6099, 1, 2},
    {0x609A, 0, 0},   {0x60B2, 0, 0},  {0x60C2, 1, 2},  {0x60C4, 1, 3}, {0x60C5, 0, 0}, {0x60C6, 0, 0},
    {0x60E0, 0, 0},   {0x60E1, 0, 0},  {0x60F4, 0, 0},  {0x60FA, 0, 0}, {0x60FC, 0, 0}, {0x60FD, 0, 0},
    {0x60FE, 1, 2},   {0x60FF, 0, 0},  {0x6402, 0, 0},  {0x6410, 3, 3}, {0x6502, 0, 0}, {0x6505, 0, 0},
    {0x6511, 0, 0},
};

constexpr int CountRanges() {
    int count = 0;
    for (const Range& r : kRanges) {
        // Each run adds last - first + 1 addresses; for example, {0x2C00, 0, 100} adds 101.
        count += r.last - r.first + 1;
    }
    return count;
}
// Any edit to kRanges must be matched in kCachedRegisterCount, or the build fails.
static_assert(CountRanges() == kCachedRegisterCount);

constexpr std::array<std::uint32_t, kCachedRegisterCount> BuildList() {
    std::array<std::uint32_t, kCachedRegisterCount> list{};
    std::size_t n = 0;
    for (const Range& r : kRanges) {
        for (int sub = r.first; sub <= r.last; ++sub) {
            // list[n++] stays in bounds because the count assertion above ties the number of
            // expanded addresses to the array size.
            list[n++] = RegisterAddress(r.index, static_cast<std::uint8_t>(sub));
        }
    }
    // Addresses are sorted by their packed value, in which the subindex sits above the index. So
    // every subindex-0 register comes before any subindex-1 register, rather than the addresses
    // being grouped by index.
    std::sort(list.begin(), list.end());
    return list;
}

constexpr std::array<std::uint32_t, kCachedRegisterCount> kCached = BuildList();

// After sorting, a repeated address sits next to its copy, so comparing neighbours finds
// overlapping runs such as two ranges of one index.
constexpr bool AllDistinct() {
    for (std::size_t i = 1; i < kCached.size(); ++i) {
        if (kCached[i - 1] == kCached[i]) {
            return false;
        }
    }
    return true;
}
static_assert(AllDistinct());

}  // namespace

std::span<const std::uint32_t> CachedRegisters() {
    return kCached;
}

int CachedRegisterSlot(std::uint32_t address) {
    const auto it = std::lower_bound(kCached.begin(), kCached.end(), address);
    // lower_bound gives the first address not below the one sought. Anything other than an exact
    // match is reported as -1.
    if (it == kCached.end() || *it != address) {
        return -1;
    }
    return static_cast<int>(it - kCached.begin());
}

}  // namespace kinetra::dravex
