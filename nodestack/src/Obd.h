// The object dictionary as the stack frame drives it.
#pragma once

#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// Takes the three tables of the module parameters.
int ObdStart(CcmModuleParams* params);
// The address of an entry's value (the frame's error register).
int ObdEntryValue(std::uint16_t index, std::uint8_t subindex, void** value);
// Bytes a numeric type takes on the bus; 0 for strings, domains and unsupported types.
std::uint32_t ObdPackedSize(std::uint8_t type);

}  // namespace kinetra::nodestack
