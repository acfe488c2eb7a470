// The emergency producer and consumer as the stack frame drives them.
#pragma once

#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// Take their parts of the module parameters.
int EmcpStart(CcmModuleParams* params);
int EmccStart(CcmModuleParams* params);
// The frame's own emergencies: five zero manufacturer bytes, `info` into the error history.
int EmcpFrameEmergency(std::uint16_t code, std::uint8_t errorRegister, std::uint32_t info);

}  // namespace kinetra::nodestack
