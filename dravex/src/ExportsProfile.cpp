// Drive-profile register functions, generated from the tables in dravex2.h: every member is a thin
// wrapper over the node's register read and write.
#include <cstring>
#include <type_traits>

#include "Exports.h"
#include "Node.h"
#include "Registers.h"

using namespace kinetra::dravex;

namespace {

// Values of the mode of operation 0x6060.0.
enum ModeOfOperation : std::uint8_t {
    kOperationProfilePosition = 1,
    kOperationVelocity = 2,
    kOperationProfileVelocity = 3,
    kOperationHoming = 6,
    kOperationInterpolatedPosition = 7,
};

struct ModeMapping {
    int code;
    std::uint8_t operation;
};

// Searched both ways: by code when a mode is set, by operation byte when it is read back; a code
// or byte not listed gives DRX_ERR_INVALID_ARGUMENT.
constexpr ModeMapping kModes[] = {
    {DRX_MODE_PROFILE_POSITION, kOperationProfilePosition},           {DRX_MODE_VELOCITY, kOperationVelocity},
    {DRX_MODE_PROFILE_VELOCITY, kOperationProfileVelocity},           {DRX_MODE_HOMING, kOperationHoming},
    {DRX_MODE_INTERPOLATED_POSITION, kOperationInterpolatedPosition},
};

// Controlword bit that profile velocity mode sets.
constexpr std::uint16_t kControlwordProfileVelocityBit = 0x0020;

constexpr std::uint32_t kRegModeOfOperation = RegisterAddress(0x6060, 0);
constexpr int kModeOfOperationBytes = 1;
constexpr int kControlwordBytes = 2;
// Each command writes its fixed word as a 4-byte value and reads nothing back.
constexpr int kCommandWordBytes = 4;
constexpr int kControlParamBytes = 4;
// Subindices of the three control parameters, in the order a, b, c of SetControlParams and
// GetControlParams.
constexpr std::uint8_t kControlParamSubindices[] = {1, 2, 3};

// Bytes a setter of the kind writes: those of its value type.
template <DrxValueKind Kind>
constexpr int kSetBytes = static_cast<int>(sizeof(DrxSetValue<Kind>));

// The node of the handle when it is connected and out is given: 0, the node error, or
// DRX_ERR_INVALID_ARGUMENT.
int CheckedNode(int nodeHandle, const void* out, std::shared_ptr<NodeRecord>* node) {
    // The connection is checked before the out pointer, so a disconnected node with a null out
    // gives the node error rather than DRX_ERR_INVALID_ARGUMENT.
    const int found = FindConnectedNode(nodeHandle, node);
    if (found != DRX_OK) {
        return found;
    }
    return out == nullptr ? DRX_ERR_INVALID_ARGUMENT : DRX_OK;
}

// Stores a received value as the kind says: the low bytes of the setter's value type, widened to
// the stored type (so INT_I16 sign-extends and INT_U8 zero-extends); texts copy the received bytes
// and a NUL.
template <DrxValueKind Kind>
void StoreValue(const RegisterValue& value, DrxGetOut<Kind>* out) {
    // Texts take at most kMaxMessageLength bytes, byte i from bits 8i to 8i+7, then a NUL, so out
    // must hold kMaxMessageLength + 1 chars.
    if constexpr (Kind == DRX_KIND_TEXT8) {
        const std::size_t length = value.length < kMaxMessageLength ? value.length : kMaxMessageLength;
        for (std::size_t i = 0; i < length; ++i) {
            out[i] = static_cast<char>(static_cast<std::uint8_t>(value.value >> (8 * i)));
        }
        out[length] = '\0';
    } else {
        using Value = DrxSetValue<Kind>;
        using Unsigned = std::make_unsigned_t<Value>;
        *out = static_cast<DrxGetOut<Kind>>(static_cast<Value>(static_cast<Unsigned>(value.value)));
    }
}

// The value goes out through its unsigned type, so a negative value is sent as its
// two's-complement bits zero-extended into the 64-bit word: a 16-bit -1 becomes 0xFFFF with length
// 2.
template <DrxValueKind Kind>
int SetRegister(int nodeHandle, std::uint32_t address, DrxSetValue<Kind> value) {
    return Guarded([&] {
        using Unsigned = std::make_unsigned_t<DrxSetValue<Kind>>;
        return WriteRegister(nodeHandle, address, static_cast<Unsigned>(value), kSetBytes<Kind>);
    });
}

// With kDrainFirst, ReadRegister first waits for the channel's send queue to drain with the same
// timeout; out is written only when the read succeeds, and is left untouched on a timeout.
template <DrxValueKind Kind, bool kDrainFirst>
int GetRegister(int nodeHandle, std::uint32_t address, DrxGetOut<Kind>* out, int timeoutMs) {
    return Guarded([&] {
        std::shared_ptr<NodeRecord> node;
        const int checked = CheckedNode(nodeHandle, out, &node);
        if (checked != DRX_OK) {
            return checked;
        }
        RegisterValue value;
        // The handle-based ReadRegister is not used, since the node is already resolved and
        // checked by CheckedNode.
        const int result = ReadRegister(node, address, timeoutMs, &value, kDrainFirst);
        if (result == DRX_OK) {
            StoreValue<Kind>(value, out);
        }
        return result;
    });
}

// Writes go out one after another and stop at the first failure: if b fails, a is already written
// on the drive and c is never sent.
int SetControlParams(int nodeHandle, std::uint16_t index, std::int32_t a, std::int32_t b, std::int32_t c) {
    return Guarded([&] {
        const std::int32_t values[] = {a, b, c};
        for (std::size_t i = 0; i < std::size(values); ++i) {
            const int written = WriteRegister(nodeHandle, RegisterAddress(index, kControlParamSubindices[i]),
                                              static_cast<std::uint32_t>(values[i]), kControlParamBytes);
            if (written != DRX_OK) {
                return written;
            }
        }
        return DRX_OK;
    });
}

int GetControlParams(int nodeHandle, std::uint16_t index, std::int32_t* a, std::int32_t* b, std::int32_t* c,
                     int timeoutMs) {
    return GuardedOnNode(nodeHandle, [&](const std::shared_ptr<NodeRecord>& node) {
        // All three pointers are checked before any read, so a null among them writes nothing; a
        // read failing later still leaves the earlier outputs written.
        std::int32_t* const outs[] = {a, b, c};
        for (std::int32_t* out : outs) {
            if (out == nullptr) {
                return DRX_ERR_INVALID_ARGUMENT;
            }
        }
        for (std::size_t i = 0; i < std::size(outs); ++i) {
            RegisterValue value;
            const int result =
                ReadRegister(node, RegisterAddress(index, kControlParamSubindices[i]), timeoutMs, &value);
            if (result != DRX_OK) {
                return result;
            }
            *outs[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.value));
        }
        return DRX_OK;
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Generated members

#define DRX_PROFILE_DEFINE_GETTER(family, name, index, subindex, kind, drain)                               \
    DRX_API int drxMC##family##Get##name(int node, DrxGetOut<DRX_KIND_##kind>* out, int timeoutMs) {        \
        return GetRegister<DRX_KIND_##kind, drain>(node, RegisterAddress(index, subindex), out, timeoutMs); \
    }
// RW entries get a setter plus a plain getter; RO entries get a plain getter only; RO_DRAIN
// entries get a getter that drains the send queue first.
#define DRX_PROFILE_DEFINE_RW(family, name, index, subindex, kind)                          \
    DRX_API int drxMC##family##Set##name(int node, DrxSetValue<DRX_KIND_##kind> value) {    \
        return SetRegister<DRX_KIND_##kind>(node, RegisterAddress(index, subindex), value); \
    }                                                                                       \
    DRX_PROFILE_DEFINE_GETTER(family, name, index, subindex, kind, false)
#define DRX_PROFILE_DEFINE_RO(family, name, index, subindex, kind) \
    DRX_PROFILE_DEFINE_GETTER(family, name, index, subindex, kind, false)
#define DRX_PROFILE_DEFINE_RO_DRAIN(family, name, index, subindex, kind) \
    DRX_PROFILE_DEFINE_GETTER(family, name, index, subindex, kind, true)
// The access token is pasted into the macro name, so a table entry's access must be RW, RO or
// RO_DRAIN to expand at all.
#define DRX_PROFILE_DEFINE(access, family, name, index, subindex, kind) \
    DRX_PROFILE_DEFINE_##access(family, name, index, subindex, kind)
#define DRX_PROFILE_DEFINE_COMMAND(family, name, index, subindex, word)                                      \
    DRX_API int drxMC##family##name(int node) {                                                              \
        return Guarded(                                                                                      \
            [&] { return WriteRegister(node, RegisterAddress(index, subindex), word, kCommandWordBytes); }); \
    }
// Each family gets a setter and a getter over the three subindices of one index.
#define DRX_PROFILE_DEFINE_CONTROL_PARAMS(family, index)                                                     \
    DRX_API int drxMC##family##SetControlParams(int node, std::int32_t a, std::int32_t b, std::int32_t c) {  \
        return SetControlParams(node, index, a, b, c);                                                       \
    }                                                                                                        \
    DRX_API int drxMC##family##GetControlParams(int node, std::int32_t* a, std::int32_t* b, std::int32_t* c, \
                                                int timeoutMs) {                                             \
        return GetControlParams(node, index, a, b, c, timeoutMs);                                            \
    }

extern "C" {

DRX_PROFILE_REGISTERS(DRX_PROFILE_DEFINE)
DRX_PROFILE_COMMANDS(DRX_PROFILE_DEFINE_COMMAND)
DRX_PROFILE_CONTROL_PARAMS(DRX_PROFILE_DEFINE_CONTROL_PARAMS)

// Two export names of one function.
DRX_API int drxMCCESCGetNodeID(int node, std::uint8_t* out, int timeoutMs)
    __attribute__((alias("drxMCCEDDGetNodeID")));

// ---------------------------------------------------------------------------------------------
// Members that do more

DRX_API int drxMCCEDCGetStatus(int node, int* state, int timeoutMs) {
    // The statusword read drains the send queue first; only its low 16 bits are decoded, and state
    // is written only on success.
    return Guarded([&] {
        std::shared_ptr<NodeRecord> record;
        const int checked = CheckedNode(node, state, &record);
        if (checked != DRX_OK) {
            return checked;
        }
        RegisterValue value;
        const int result = ReadRegister(record, kRegStatusword, timeoutMs, &value, true);
        if (result == DRX_OK) {
            *state = DrxDecodeStatusWord(static_cast<std::uint16_t>(value.value));
        }
        return result;
    });
}

// The controlword is read first with its own fixed timeout, so a read failure is returned even for
// a mode code that is unknown.
DRX_API int drxMCCEDCSetModeOfOperation(int node, int modeCode) {
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        RegisterValue controlword;
        const int read = ReadRegister(record, kRegControlword, kDrxModeControlwordTimeoutMs, &controlword);
        if (read != DRX_OK) {
            return read;
        }
        const ModeMapping* mode = nullptr;
        for (const ModeMapping& m : kModes) {
            if (m.code == modeCode) {
                mode = &m;
            }
        }
        if (mode == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        // Only profile velocity sets bit 0x0020; for every other mode the controlword read is
        // written back unchanged, without clearing that bit.
        auto newControlword = static_cast<std::uint16_t>(controlword.value);
        if (mode->code == DRX_MODE_PROFILE_VELOCITY) {
            newControlword |= kControlwordProfileVelocityBit;
        }
        // The mode byte is written before the controlword; if it fails, the controlword is left as
        // it was.
        const int written =
            WriteRegister(record, kRegModeOfOperation, mode->operation, kModeOfOperationBytes);
        if (written != DRX_OK) {
            return written;
        }
        return WriteRegister(record, kRegControlword, newControlword, kControlwordBytes);
    });
}

DRX_API int drxMCCEDCGetModeOfOperation(int node, int* modeCode, int timeoutMs) {
    return Guarded([&] {
        std::shared_ptr<NodeRecord> record;
        const int checked = CheckedNode(node, modeCode, &record);
        if (checked != DRX_OK) {
            return checked;
        }
        RegisterValue value;
        const int result = ReadRegister(record, kRegModeOfOperation, timeoutMs, &value);
        if (result != DRX_OK) {
            return result;
        }
        // The register is a signed byte: -1 and 255 are one value, and neither names a mode.
        const auto operation = static_cast<std::uint8_t>(value.value);
        // Example: an operation byte of 3 maps to DRX_MODE_PROFILE_VELOCITY; a byte not in the
        // table leaves modeCode untouched.
        for (const ModeMapping& m : kModes) {
            if (m.operation == operation) {
                *modeCode = m.code;
                return DRX_OK;
            }
        }
        return DRX_ERR_INVALID_ARGUMENT;
    });
}

}  // extern "C"
