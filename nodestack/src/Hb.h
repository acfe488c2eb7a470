// The heartbeat consumer and producer as the stack frame drives them.
#pragma once

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// Takes the consumer table and event callback of the module parameters.
int HbcStart(CcmModuleParams* params);
// Takes the producer's node id of the module parameters.
int HbpStart(CcmModuleParams* params);

}  // namespace kinetra::nodestack
