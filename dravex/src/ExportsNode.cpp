// Nodes, generic registers and register event handlers.
#include <cstring>

#include "Channel.h"
#include "Exports.h"
#include "Node.h"
#include "Registers.h"
#include "Tables.h"

using namespace kinetra::dravex;

namespace {

// Sizes the generic register getter and setter accept are 1, 2, 4 or 8 bytes, so the value fits
// one 64-bit raw word; 0, 3 or any other size is refused before a byte is copied.
bool IsRegisterSize(int size) {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// Used by all three handler setters, one handler per register address; NodeRecord::SetHandler
// erases the entry when handler is null, so passing nullptr removes a handler, and a registered
// handler also keeps StoreUnhandled from storing that address.
int SetHandler(int nodeHandle, std::uint32_t address, DrxRegisterEventHandler handler) {
    return GuardedOnNode(nodeHandle, [&](const std::shared_ptr<NodeRecord>& node) {
        node->SetHandler(address, handler);
        return DRX_OK;
    });
}

// The checks of a node parameter: its selector, then the value's pointer.
int CheckNodeParam(int which, const int* value) {
    // The selector is checked first, so a bad selector with a null pointer gives
    // DRX_ERR_BAD_SELECTOR, not DRX_ERR_INVALID_ARGUMENT.
    if (which != DRX_PARAM_SETPOINT_ACK_TIMEOUT && which != DRX_PARAM_SEND_TIMEOUT) {
        return DRX_ERR_BAD_SELECTOR;
    }
    return value == nullptr ? DRX_ERR_INVALID_ARGUMENT : DRX_OK;
}

}  // namespace

extern "C" {

// Checks run in this order: unknown channel, then a node id the channel has no record for
// (DRX_ERR_FAILED), then a null out pointer; only then is anything changed.
DRX_API int drxMCConnect(int channel, int nodeId, int timeoutMs, int* node) {
    return Guarded([&] {
        const auto record = FindChannel(channel);
        if (record == nullptr) {
            return DRX_ERR_UNKNOWN_CHANNEL;
        }
        const auto target = record->Node(nodeId);
        if (target == nullptr) {
            return DRX_ERR_FAILED;
        }
        if (node == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        // Connected must be set before the reads, since ReadRegister returns DRX_ERR_NOT_CONNECTED
        // otherwise; the node stays connected and *node stays set even when a read below fails.
        target->SetConnected(true);
        *node = target->Handle();
        // Both read values are discarded; the error field is read first, and its failure code is
        // returned without reading the statusword.
        RegisterValue value;
        const int errorField = ReadRegister(target, kRegErrorField, timeoutMs, &value);
        if (errorField != DRX_OK) {
            return errorField;
        }
        return ReadRegister(target, kRegStatusword, timeoutMs, &value);
    });
}

// Only the flag is cleared: the record and handle remain, and register reads and writes through it
// then return DRX_ERR_NOT_CONNECTED.
DRX_API int drxMCDisconnect(int node) {
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        record->SetConnected(false);
        return DRX_OK;
    });
}

DRX_API int drxMCSetParam(int node, int which, const int* value) {
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        if (const int checked = CheckNodeParam(which, value); checked != DRX_OK) {
            return checked;
        }
        // Timeouts are stored as given, with no range check; SendTimeoutMs is later passed to
        // every send on this node.
        if (which == DRX_PARAM_SETPOINT_ACK_TIMEOUT) {
            record->SetSetpointAckTimeoutMs(*value);
        } else {
            record->SetSendTimeoutMs(*value);
        }
        return DRX_OK;
    });
}

DRX_API int drxMCGetParam(int node, int which, int* value) {
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        if (const int checked = CheckNodeParam(which, value); checked != DRX_OK) {
            return checked;
        }
        *value = which == DRX_PARAM_SETPOINT_ACK_TIMEOUT ? record->SetpointAckTimeoutMs()
                                                         : record->SendTimeoutMs();
        return DRX_OK;
    });
}

DRX_API int DravexMCSetRegister(int node, std::uint16_t index, std::uint8_t subindex, const void* value,
                                int size) {
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        if (value == nullptr || !IsRegisterSize(size)) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        // The copy lands in a zeroed buffer that is then assembled little-endian, whatever the
        // host order: size 2 with bytes {0x34, 0x12} gives raw 0x1234.
        std::uint8_t bytes[8] = {};
        std::memcpy(bytes, value, static_cast<std::size_t>(size));
        std::uint64_t raw = 0;
        for (int i = 0; i < size; ++i) {
            raw |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        }
        return WriteRegister(record, RegisterAddress(index, subindex), raw, size);
    });
}

DRX_API int DravexMCGetRegister(int node, std::uint16_t index, std::uint8_t subindex, void* out, int size,
                                int timeoutMs) {
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        if (out == nullptr || !IsRegisterSize(size)) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        RegisterValue value;
        const int result = ReadRegister(record, RegisterAddress(index, subindex), timeoutMs, &value);
        if (result != DRX_OK) {
            return result;
        }
        // The 64-bit value is split little-endian and only its first size bytes are copied:
        // 0x11223344 read with size 2 writes {0x44, 0x33}.
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<std::uint8_t>(value.value >> (8 * i));
        }
        std::memcpy(out, bytes, static_cast<std::size_t>(size));
        return DRX_OK;
    });
}

DRX_API int DravexMCSetEventHandler(int node, std::uint16_t index, std::uint8_t subindex,
                                    DrxRegisterEventHandler handler) {
    return SetHandler(node, RegisterAddress(index, subindex), handler);
}

DRX_API int drxMCCEDCSetStatusWordEventHandler(int node, DrxRegisterEventHandler handler) {
    return SetHandler(node, kRegStatusword, handler);
}

DRX_API int drxMCCEDCSetErrorEventHandler(int node, DrxRegisterEventHandler handler) {
    return SetHandler(node, kRegErrorField, handler);
}

// *node is both input and output: it must name a connected node, and on success it is replaced
// with the handle of the record for newId.
DRX_API int drxMCCEDDSetNodeID(int* node, std::uint8_t newId) {
    return Guarded([&] {
        if (node == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        std::shared_ptr<NodeRecord> record;
        const int found = FindConnectedNode(*node, &record);
        if (found != DRX_OK) {
            return found;
        }
        const auto channel = record->Channel();
        // The node holds its channel weakly, so a channel already gone gives a null here and is
        // reported as DRX_ERR_FAILED, like a missing record for newId.
        const auto target = channel == nullptr ? nullptr : channel->Node(newId);
        if (target == nullptr) {
            return DRX_ERR_FAILED;  // refused before the drive is told
        }
        // The new id is written as one byte to the drive's node-id register; if the write fails,
        // neither record's connection changes.
        const int written = WriteRegister(record, kRegNodeId, newId, 1);
        if (written != DRX_OK) {
            return written;
        }
        // The old record is disconnected and the new one connected, so further calls must use the
        // handle written back below.
        record->SetConnected(false);
        target->SetConnected(true);
        *node = target->Handle();
        return DRX_OK;
    });
}

DRX_API int drxMCCESCGetLastError(int node, std::uint32_t* error) {
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        if (error == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        RegisterValue value;
        // No bus read is made: the value comes from the node's cache, and only the low 32 bits are
        // returned.
        if (!record->CachedValue(kRegErrorField, &value)) {
            return DRX_ERR_FAILED;
        }
        *error = static_cast<std::uint32_t>(value.value);
        return DRX_OK;
    });
}

}  // extern "C"
