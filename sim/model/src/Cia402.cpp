/*
 * Maps CiA 402 device states to their statusword values and works out which states a controlword
 * change or a fault passes through. Each transition function returns the states to enter in order,
 * so one change can walk through an intermediate state: "enable operation" sent in ReadyToSwitchOn
 * yields SwitchedOn and then OperationEnabled. An empty vector means the state stays. The
 * functions keep no state; the caller passes in the present state, both controlwords and whether a
 * fault is still active.
 */
#include "kinetra/sim/Cia402.h"

#include "kinetra/sim/SimConstants.h"

namespace kinetra::sim {

std::uint16_t StatuswordOf(Cia402State state) {
    switch (state) {
        case Cia402State::kNotReadyToSwitchOn:
            return kStatuswordNotReadyToSwitchOn;
        case Cia402State::kSwitchOnDisabled:
            return kStatuswordSwitchOnDisabled;
        case Cia402State::kReadyToSwitchOn:
            return kStatuswordReadyToSwitchOn;
        case Cia402State::kSwitchedOn:
            return kStatuswordSwitchedOn;
        case Cia402State::kOperationEnabled:
            return kStatuswordOperationEnabled;
        case Cia402State::kQuickStopActive:
            return kStatuswordQuickStopActive;
        case Cia402State::kFaultReactionActive:
            return kStatuswordFaultReactionActive;
        case Cia402State::kFault:
            return kStatuswordFault;
    }
    // Reached only for a value outside the enumerators; it falls back to the not-ready statusword.
    return kStatuswordNotReadyToSwitchOn;
}

namespace {

enum class Command { kNone, kShutdown, kSwitchOn, kEnableOperation, kDisableVoltage, kQuickStop };

// Decodes the device control command of a controlword whose fault-reset bit is clear. "Switch on"
// and "disable operation" share one pattern, as do "switch on + enable operation" and "enable
// operation"; the state tells them apart.
Command DecodeCommand(std::uint16_t cw) {
    // The patterns are tested in this order and the first match wins, so a controlword that fits
    // several masks takes the earliest command listed.
    if ((cw & kControlDisableVoltageMask) == kControlDisableVoltage) {
        return Command::kDisableVoltage;
    }
    if ((cw & kControlQuickStopMask) == kControlQuickStopCommand) {
        return Command::kQuickStop;
    }
    if ((cw & kControlShutdownMask) == kControlShutdown) {
        return Command::kShutdown;
    }
    if ((cw & kControlSwitchOnMask) == kControlSwitchOnCommand) {
        return Command::kSwitchOn;
    }
    if ((cw & kControlSwitchOnMask) == kControlEnableOperationCommand) {
        return Command::kEnableOperation;
    }
    return Command::kNone;
}

}  // namespace

std::vector<Cia402State> ControlwordTransitions(Cia402State state, std::uint16_t oldControlword,
                                                std::uint16_t newControlword, bool faultActive) {
    using S = Cia402State;
    // Only a 0-to-1 change of the fault-reset bit counts; holding the bit set does not reset
    // again.
    const bool resetEdge =
        (newControlword & kControlFaultReset) != 0 && (oldControlword & kControlFaultReset) == 0;
    if (state == S::kFault) {
        // Leaving the fault state needs both the reset edge and a fault that has cleared;
        // otherwise the drive stays in Fault.
        if (resetEdge && !faultActive) {
            return {S::kSwitchOnDisabled};
        }
        return {};
    }
    // While bit 7 is set no other command is taken; its rising edge acts only in the fault state.
    if ((newControlword & kControlFaultReset) != 0) {
        return {};
    }
    const Command command = DecodeCommand(newControlword);
    switch (state) {
        case S::kNotReadyToSwitchOn:
        // These states are not left by a controlword: power-up and fault reaction end by other
        // means, and Fault was handled above.
        case S::kFaultReactionActive:
        case S::kFault:
            return {};
        case S::kSwitchOnDisabled:
            if (command == Command::kShutdown) {
                return {S::kReadyToSwitchOn};
            }
            return {};
        case S::kReadyToSwitchOn:
            switch (command) {
                case Command::kSwitchOn:
                    return {S::kSwitchedOn};
                case Command::kEnableOperation:
                    // Two steps: the drive passes through SwitchedOn on its way to
                    // OperationEnabled.
                    return {S::kSwitchedOn, S::kOperationEnabled};
                case Command::kDisableVoltage:
                case Command::kQuickStop:
                    return {S::kSwitchOnDisabled};
                default:
                    return {};
            }
        case S::kSwitchedOn:
            switch (command) {
                case Command::kEnableOperation:
                    return {S::kOperationEnabled};
                case Command::kShutdown:
                    return {S::kReadyToSwitchOn};
                case Command::kDisableVoltage:
                // Before operation is enabled, quick stop acts like disable voltage.
                case Command::kQuickStop:
                    return {S::kSwitchOnDisabled};
                default:
                    return {};
            }
        case S::kOperationEnabled:
            switch (command) {
                case Command::kSwitchOn:
                    return {S::kSwitchedOn};
                case Command::kShutdown:
                    return {S::kReadyToSwitchOn};
                case Command::kDisableVoltage:
                    return {S::kSwitchOnDisabled};
                case Command::kQuickStop:
                    // Only from OperationEnabled does quick stop enter QuickStopActive.
                    return {S::kQuickStopActive};
                default:
                    return {};
            }
        case S::kQuickStopActive:
            switch (command) {
                // Enable operation leaves quick stop and resumes operation; shutdown and switch on
                // are ignored here.
                case Command::kEnableOperation:
                    return {S::kOperationEnabled};
                case Command::kDisableVoltage:
                    return {S::kSwitchOnDisabled};
                default:
                    return {};
            }
    }
    return {};
}

std::vector<Cia402State> FaultTransitions(Cia402State state) {
    // A fault already being handled adds no transitions; otherwise the drive passes through fault
    // reaction into Fault.
    if (state == Cia402State::kFaultReactionActive || state == Cia402State::kFault) {
        return {};
    }
    return {Cia402State::kFaultReactionActive, Cia402State::kFault};
}

}  // namespace kinetra::sim
