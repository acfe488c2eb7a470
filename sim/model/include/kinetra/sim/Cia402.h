// The CiA 402 device control state machine of the simulated drives, as pure functions so that
// every transport front-end and the tests share one transition table.
//
// Threads: pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace kinetra::sim {

enum class Cia402State : std::uint8_t {
    kNotReadyToSwitchOn,
    kSwitchOnDisabled,
    kReadyToSwitchOn,
    kSwitchedOn,
    kOperationEnabled,
    kQuickStopActive,
    kFaultReactionActive,
    kFault,
};

// The statusword a powered drive shows in the state.
std::uint16_t StatuswordOf(Cia402State state);

// The states a drive passes through, in order, when the controlword changes from oldControlword
// to newControlword in state `state`; empty when the write changes no state. A fault reset (rising
// edge of bit 7) leaves the fault state only when faultActive is false. Quick stop active is kept
// until "enable operation" or "disable voltage" (the drive does not leave it by itself).
std::vector<Cia402State> ControlwordTransitions(Cia402State state, std::uint16_t oldControlword,
                                                std::uint16_t newControlword, bool faultActive);

// The states a drive passes through when a fault occurs in `state` (fault reaction active, then
// fault); empty when the drive is already in the fault reaction or the fault state.
std::vector<Cia402State> FaultTransitions(Cia402State state);

}  // namespace kinetra::sim
