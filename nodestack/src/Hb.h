// The heartbeat consumer as the stack frame drives it.
#pragma once

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// Takes the consumer table and event callback of the module parameters.
int HbcStart(CcmModuleParams* params);

}  // namespace kinetra::nodestack
