// The SDO client as the stack frame drives it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// Takes the SDO client table of the module parameters.
int SdocStart(CcmModuleParams* params);

// The entries of the owed answers a client notes (the tests check their bound); 0 for a client
// that is not found.
std::size_t SdocOwedEntries(std::uint16_t client);

}  // namespace kinetra::nodestack
