// The COB pair of an SDO channel, as the SDO client and the SDO servers keep it.
#pragma once

#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// One direction of a channel: its COB handle and data, the COB-ID its object shows and, for the
// receive direction, the COB's length byte and the handler of its frames.
struct SdoCobSide {
    std::uint16_t& handle;
    std::uint8_t*& data;
    std::uint32_t& cobId;
    const std::uint8_t** length;  // receive only, else null
    CobCallback callback;         // receive only, else null
    std::uintptr_t argument;
};

// Frees a COB of a channel, if it has one.
void SdoFreeCob(std::uint16_t& handle, std::uint8_t*& data);

// Checks `cobId` for one direction and, unless only checking, frees its old COB, keeps the COB-ID
// and defines the new COB (none for a COB-ID with bit 31 set).
int SdoSetCob(const SdoCobSide& side, std::uint32_t cobId, bool checkOnly);

}  // namespace kinetra::nodestack
