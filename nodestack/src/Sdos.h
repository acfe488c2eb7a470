// The SDO servers as the stack frame drives them.
#pragma once

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// Takes the SDO server table and time-out of the module parameters.
int SdosStart(CcmModuleParams* params);

}  // namespace kinetra::nodestack
