// The NMT module (the master's own NMT state and error-control COB) and the NMT master (slave
// table, NMT commands, boot-up detection and node guarding) inside the stack.
#pragma once

#include <cstdint>

#include "Ccm.h"

namespace kinetra::nodestack {

// The master's NMT state and node id.
std::uint8_t NmtState();
std::uint8_t NmtNodeId();

// A slave's 0x700 + n COB may be watched by the NMT master (side 0) and the heartbeat consumer
// (side 1). Each side installs its receive hook and watch test; the dispatcher of the one COB
// calls the master's hook and, if that returned 0, the heartbeat consumer's.
inline constexpr std::uint32_t kNmtSideMaster = 0;
inline constexpr std::uint32_t kNmtSideHeartbeat = 1;
using NmtErrCtrlHook = int (*)(std::uint8_t node, const std::uint8_t* data, std::uint8_t length);
void NmtInstallErrCtrlSide(std::uint32_t side, NmtErrCtrlHook hook, NmtWatchTest watch);

// The sharing rule for side's record `cob` (COB-ID 0x700 + n, length and type set): frees the COB
// unless the other side still watches the node, then (unless freeOnly) defines it again with the
// dispatcher as callback. The COB is held per node, so whichever side goes last frees it.
int NmtShareErrCtrlCob(std::uint32_t side, CobParam& cob, bool freeOnly);

}  // namespace kinetra::nodestack
