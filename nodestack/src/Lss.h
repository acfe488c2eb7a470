// The LSS master as the stack frame drives it.
#pragma once

#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// Takes the LSS part of the module parameters.
int LssmStart(CcmModuleParams* params);

// The frame's LSS event callback: follows the activation with the master's own driver and hands
// answers over to the blocking CcmLssm* calls.
int CcmLssmEvent(std::uint32_t event, void* data);

}  // namespace kinetra::nodestack
