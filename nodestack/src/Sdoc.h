// The SDO client as the stack frame drives it.
#pragma once

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// Takes the SDO client table of the module parameters.
int SdocStart(CcmModuleParams* params);

}  // namespace kinetra::nodestack
