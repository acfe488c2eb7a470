/*
 * Maps extended CAN frames onto register requests of the simulated drive and back. Receive takes
 * the node id and the register address from the identifier, with the index in the low 16 bits and
 * the subindex above them. A remote frame becomes a read and a data frame a write, and requests
 * addressed to this drive go to ServeRequest. A value it returns is sent back as a data frame at
 * the register's width. ValueFrame builds the same kind of frame for drive events that
 * SendsByItself accepts.
 */
#include "kinetra/simcan/RegisterFrames.h"

#include <algorithm>
#include <utility>

#include "kinetra/sim/RegisterRequest.h"

namespace kinetra::simcan {

using namespace sim;

namespace {

constexpr std::size_t kMaxFrameBytes = 8;

// The value of a write's data bytes, as the register text lines carry it: 1, 2 and 4 bytes
// sign-extended, other lengths unsigned.
std::int64_t WriteValue(const hub::CanFrame& frame) {
    // A len above 8 is clamped. Two bytes 0xFE 0xFF give -2; three bytes 0xFE 0xFF 0xFF give
    // 16777214, since a 3-byte value is not sign-extended.
    const std::size_t length = std::min<std::size_t>(frame.len, kMaxFrameBytes);
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < length; ++i) {
        raw |= static_cast<std::uint64_t>(frame.data[i]) << (8 * i);
    }
    switch (length) {
        case 1:
            return static_cast<std::int8_t>(raw);
        case 2:
            return static_cast<std::int16_t>(raw);
        case 4:
            return static_cast<std::int32_t>(raw);
        default:
            return static_cast<std::int64_t>(raw);
    }
}

// A data frame of the register's value, at its width.
hub::CanFrame ValueOf(std::uint8_t nodeId, std::uint32_t address, const RegisterValue& value) {
    hub::CanFrame frame;
    frame.id = RegisterFrameId(nodeId, address);
    frame.extended = true;
    // Width is clamped to 8 bytes, little-endian; a 2-byte value 0x1234 gives data 0x34 0x12.
    frame.len = static_cast<std::uint8_t>(std::min<std::size_t>(value.width, kMaxFrameBytes));
    const std::uint64_t bits = value.Bits();
    for (std::size_t i = 0; i < frame.len; ++i) {
        frame.data[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    return frame;
}

}  // namespace

RegisterFrames::RegisterFrames(SimDrive& drive, FrameSender send) : drive_(drive), send_(std::move(send)) {}

bool RegisterFrames::Receive(const hub::CanFrame& frame) {
    // Standard frames are left to others (false); every extended frame is taken (true), even when
    // it is ignored.
    if (!frame.extended) {
        return false;
    }
    Request request;
    request.nodeId =
        static_cast<std::uint8_t>((frame.id >> kRegisterFrameNodeShift) & kRegisterFrameNodeMask);
    const std::uint32_t address = frame.id & kRegisterFrameAddressMask;
    request.index = static_cast<std::uint16_t>(address & 0xFFFF);
    request.subindex = static_cast<std::uint8_t>(address >> 16);
    request.write = !frame.remote;
    if (request.write) {
        // A data frame with no bytes is taken but makes no request.
        if (frame.len == 0) {
            return true;
        }
        request.value = WriteValue(frame);
    }
    const std::uint8_t nodeId = drive_.NodeId();
    // Requests the drive does not answer to are taken silently.
    if (!Addresses(request, nodeId)) {
        return true;
    }
    // The answer's identifier uses this drive's node id and is sent only when ServeRequest yields
    // a value and a sender is set.
    if (const auto value = ServeRequest(drive_, request); value && send_) {
        send_(ValueOf(nodeId, address, *value));
    }
    return true;
}

std::optional<hub::CanFrame> RegisterFrames::ValueFrame(const DriveEvent& event) const {
    if (!SendsByItself(drive_, event)) {
        return std::nullopt;
    }
    return ValueOf(event.nodeId, RegisterAddress(event.index, event.subindex), event.value);
}

}  // namespace kinetra::simcan
