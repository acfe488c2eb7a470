// The PDO module inside the stack: receive and transmit PDOs, their mapping onto dictionary
// variables, and the SYNC producer and consumer. Everything runs under CcmProcessLock; the change
// check and the asynchronous pass also under PdoProcessLock.
#pragma once

#include "Ccm.h"

namespace kinetra::nodestack {

// CiA 301 abort codes the PDO object callbacks give.
inline constexpr std::uint32_t kAbortNotWritable = 0x06010002;
inline constexpr std::uint32_t kAbortUnsupportedAccess = 0x06010000;
inline constexpr std::uint32_t kAbortNotMappable = 0x06040041;
inline constexpr std::uint32_t kAbortMappingLength = 0x06040042;
inline constexpr std::uint32_t kAbortIncompatible = 0x06040043;
inline constexpr std::uint32_t kAbortValueRange = 0x06090030;

}  // namespace kinetra::nodestack
