// Motion commands and waits: the CiA 402 state commands, the set-point handshake, halt, motor
// phasing and the completion waits, each a controlword (or command word) write followed by a wait
// on the statusword the drive sends.
#include <cstdint>
#include <iterator>
#include <memory>

#include "Exports.h"
#include "Node.h"
#include "Registers.h"
#include "Waits.h"

using namespace kinetra::dravex;

namespace {

// The controlword is written as 2 bytes, while the phasing command word is written as 4.
constexpr int kControlwordBytes = 2;
constexpr int kCommandWordBytes = 4;
constexpr std::uint32_t kRegPhasingCommand = RegisterAddress(0x2220, 0);

// A state command: the controlword bits it keeps and sets, and whether the drive is where the
// command takes it.
struct StateCommand {
    std::uint16_t keep;
    std::uint16_t set;
    bool (*reached)(std::uint16_t statusword);
};

bool IsSwitchedOn(std::uint16_t sw) {
    const DrxStatusWordState state = DrxDecodeStatusWord(sw);
    return state == DRX_STATE_SWITCHED_ON || state == DRX_STATE_SWITCHED_ON_WARNING;
}

// A fault reset ends where a CiA 402 drive goes after it, switch on disabled, or switched on.
bool IsResetDone(std::uint16_t sw) {
    return IsSwitchedOn(sw) || DrxIsSwitchOnDisabled(sw);
}

// Indexed by the command argument of drxMCCEDCStatusCommand. The last entry clears bits 0x0080 and
// 0x000F; for a fault reset, the second write then raises kDrxControlwordFaultReset from this
// cleared word.
constexpr StateCommand kStateCommands[] = {
    {0xBF0F, 0x000F, [](std::uint16_t sw) { return DrxDecodeStatusWord(sw) == DRX_STATE_OPERATION_ENABLED; }},
    {0xFF77, 0x0007, IsSwitchedOn},
    {0xFF7B, 0x0002, [](std::uint16_t sw) { return DrxDecodeStatusWord(sw) == DRX_STATE_QUICK_STOP_ACTIVE; }},
    {0xFF7F, 0x0000, IsResetDone},
};

std::uint16_t Word(const RegisterValue& value) {
    // Keeps only the low 16 bits of the register value.
    return static_cast<std::uint16_t>(value.value);
}

int WriteControlword(const std::shared_ptr<NodeRecord>& node, std::uint16_t controlword) {
    return WriteRegister(node, kRegControlword, controlword, kControlwordBytes);
}

int ReadControlword(const std::shared_ptr<NodeRecord>& node, int timeoutMs, std::uint16_t* controlword) {
    RegisterValue value;
    const int read = ReadRegister(node, kRegControlword, timeoutMs, &value);
    // *controlword is written only on a successful read.
    if (read == DRX_OK) {
        *controlword = Word(value);
    }
    return read;
}

// Guarded, on the connected node of the handle and its controlword as read: the node checks' or
// the read's error, else the body's result.
template <typename Body>
int GuardedOnControlword(int nodeHandle, Body&& body) {
    return GuardedOnNode(nodeHandle, [&](const std::shared_ptr<NodeRecord>& node) {
        std::uint16_t controlword = 0;
        // The controlword is read with the fixed motion timeout, not the caller's timeout.
        const int read = ReadControlword(node, kDrxMotionReadTimeoutMs, &controlword);
        return read != DRX_OK ? read : body(node, controlword);
    });
}

// Guarded, on the connected node of the handle with its receive queue drained first, then a
// statusword wait that takes every value from now on, so that one arriving between the body's
// reads and its wait is not missed: the look-up's or the drain's error, else the body's result.
template <typename Body>
int GuardedWaitOnNode(int nodeHandle, Body&& body) {
    return Guarded([&] {
        std::shared_ptr<NodeRecord> node;
        const int drained = FindDrainedNode(nodeHandle, kDrxMotionReadTimeoutMs, &node);
        if (drained != DRX_OK) {
            return drained;
        }
        // The wait exists before the body's first read, so a statusword that arrives while the
        // body reads is still seen.
        StatuswordWait wait(node);
        return body(node, wait);
    });
}

// Waits until the statusword has the bit (see GuardedWaitOnNode); 0 at once when the read shows
// the bit.
int WaitForStatuswordBit(int nodeHandle, std::uint16_t bit, int timeoutMs) {
    return GuardedWaitOnNode(nodeHandle, [&](const std::shared_ptr<NodeRecord>& node, StatuswordWait& wait) {
        RegisterValue statusword;
        const int result = ReadRegister(node, kRegStatusword, kDrxMotionReadTimeoutMs, &statusword);
        // A failed read returns its error. A statusword that already has the bit returns DRX_OK
        // without waiting.
        if (result != DRX_OK || (Word(statusword) & bit) != 0) {
            return result;
        }
        return wait.Until(timeoutMs, BitsSet(bit));
    });
}

}  // namespace

extern "C" {

DRX_API int drxMCCEDCStatusCommand(int node, int command, int timeoutMs) {
    return GuardedOnControlword(
        node, [&](const std::shared_ptr<NodeRecord>& record, std::uint16_t controlword) {
            // The command is checked only after the controlword read, so with an unreachable node
            // a bad command reports the read error.
            if (command < 0 || command >= static_cast<int>(std::size(kStateCommands))) {
                return DRX_ERR_BAD_SELECTOR;
            }
            const StateCommand& c = kStateCommands[command];
            const auto newControlword = static_cast<std::uint16_t>((controlword & c.keep) | c.set);

            RegisterValue statusword;
            int result = ReadRegister(record, kRegStatusword, timeoutMs, &statusword, true);
            // When the drive is already where the command takes it, nothing is written.
            if (result != DRX_OK || c.reached(Word(statusword))) {
                return result;
            }
            // The wait is made before the write, so the drive's answer to the write cannot be
            // missed.
            StatuswordWait wait(record);
            result = WriteControlword(record, newControlword);
            if (result == DRX_OK && command == DRX_COMMAND_FAULT_RESET) {
                // A fault reset takes two writes, so the fault-reset bit rises from the word just
                // written without it.
                result = WriteControlword(record, newControlword | kDrxControlwordFaultReset);
            }
            if (result != DRX_OK) {
                return result;
            }
            return wait.Until(timeoutMs, c.reached);
        });
}

DRX_API int drxMCCEDCRunMotion(int node) {
    return GuardedOnControlword(node, [&](const std::shared_ptr<NodeRecord>& record,
                                          std::uint16_t controlword) {
        // Values already queued are applied first, so an old set-point acknowledge in the queue
        // cannot satisfy the wait below.
        int result = DrainReceiveQueue(*record, kDrxMotionReadTimeoutMs);
        if (result != DRX_OK) {
            return result;
        }
        StatuswordWait wait(record);
        // The halt bit is cleared, so any earlier halt is released by these writes.
        controlword &= static_cast<std::uint16_t>(~kDrxControlwordHalt);
        if ((controlword & kDrxControlwordChangeSetImmediately) == 0) {
            controlword &= static_cast<std::uint16_t>(~kDrxControlwordNewSetpoint);
            result = WriteControlword(record, controlword);  // bit 4 rises from 0 with the next write
        }
        if (result == DRX_OK) {
            result = WriteControlword(record, controlword | kDrxControlwordNewSetpoint);
        }
        if (result != DRX_OK) {
            return result;
        }
        // Waits with the node's set-point acknowledge timeout, not a timeout from the caller.
        result = wait.Until(record->SetpointAckTimeoutMs(), BitsSet(kDrxStatuswordSetpointAcknowledge));
        if (result != DRX_OK) {
            return result;
        }
        // Drops the new-set-point bit once the drive has acknowledged, so the next run can raise
        // it again.
        return WriteControlword(record,
                                controlword & static_cast<std::uint16_t>(~kDrxControlwordNewSetpoint));
    });
}

DRX_API int drxMCCEDCHaltMotion(int node, int timeoutMs) {
    return GuardedWaitOnNode(node, [&](const std::shared_ptr<NodeRecord>& record, StatuswordWait& wait) {
        std::uint16_t controlword = 0;
        int result = ReadControlword(record, kDrxMotionReadTimeoutMs, &controlword);
        if (result == DRX_OK) {
            // The read value is kept so that the final write below clears only the halt bit.
            result = WriteControlword(record, controlword | kDrxControlwordHalt);
        }
        if (result != DRX_OK) {
            return result;
        }
        // On a failure or timeout here, the halt bit stays set in the drive.
        result = wait.UntilConfirmed(timeoutMs, BitsSet(kDrxStatuswordTargetReached));
        if (result != DRX_OK) {
            return result;
        }
        return WriteControlword(record, controlword & static_cast<std::uint16_t>(~kDrxControlwordHalt));
    });
}

DRX_API int drxMCCEMDRunMotorPhasing(int node, int timeoutMs) {
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        // The controlword is not read here; the wait is made before the command write so the
        // phasing-done statusword is not missed.
        StatuswordWait wait(record);
        const int result =
            WriteRegister(record, kRegPhasingCommand, kDrxPhasingCommandWord, kCommandWordBytes);
        if (result != DRX_OK) {
            return result;
        }
        return wait.UntilConfirmed(timeoutMs, BitsSet(kDrxStatuswordPhasingDone));
    });
}

DRX_API int drxMCMOHOWaitForHomingCompletion(int node, int timeoutMs) {
    return WaitForStatuswordBit(node, kDrxStatuswordHomingDone, timeoutMs);
}

DRX_API int drxMCMOPPWaitForMotionCompletion(int node, int timeoutMs) {
    return WaitForStatuswordBit(node, kDrxStatuswordTargetReached, timeoutMs);
}

DRX_API int drxMCMOPVWaitForMotionCompletion(int node, int timeoutMs) {
    return WaitForStatuswordBit(node, kDrxStatuswordTargetReached, timeoutMs);
}

DRX_API int drxMCMOPPSetControlParams(int node, int which, std::uint8_t on) {
    return GuardedOnControlword(node, [&](const std::shared_ptr<NodeRecord>& record,
                                          std::uint16_t controlword) {
        switch (which) {
            case DRX_PP_CHANGE_SET_IMMEDIATELY:
                // Turning change-set-immediately on also clears the new-set-point bit in the same
                // write. For example, 0x0010 with on becomes kDrxControlwordChangeSetImmediately
                // alone.
                controlword =
                    on != 0 ? static_cast<std::uint16_t>((controlword | kDrxControlwordChangeSetImmediately) &
                                                         ~kDrxControlwordNewSetpoint)
                            : static_cast<std::uint16_t>(controlword & ~kDrxControlwordChangeSetImmediately);
                break;
            case DRX_PP_RELATIVE:
                controlword = on != 0 ? static_cast<std::uint16_t>(controlword | kDrxControlwordRelative)
                                      : static_cast<std::uint16_t>(controlword & ~kDrxControlwordRelative);
                break;
            default:
                // An unknown selector returns before anything is written.
                return DRX_ERR_INVALID_ARGUMENT;
        }
        return WriteControlword(record, controlword);
    });
}

DRX_API int drxMCMOPPGetControlParams(int node, int which, std::uint8_t* on, int timeoutMs) {
    return Guarded([&] {
        std::shared_ptr<NodeRecord> record;
        int result = FindConnectedNode(node, &record);
        // The pointer is checked only once the node is found, so an unknown node reports the
        // look-up error first.
        if (result == DRX_OK && on == nullptr) {
            result = DRX_ERR_INVALID_ARGUMENT;
        }
        std::uint16_t controlword = 0;
        if (result == DRX_OK) {
            result = ReadControlword(record, timeoutMs, &controlword);
        }
        if (result != DRX_OK) {
            return result;
        }
        switch (which) {
            case DRX_PP_CHANGE_SET_IMMEDIATELY:
                *on = static_cast<std::uint8_t>(controlword & kDrxControlwordChangeSetImmediately);
                return DRX_OK;
            case DRX_PP_RELATIVE:
                *on = static_cast<std::uint8_t>(controlword & kDrxControlwordRelative);
                return DRX_OK;
            default:
                return DRX_ERR_INVALID_ARGUMENT;
        }
    });
}

}  // extern "C"
