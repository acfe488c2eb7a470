// The register protocol of the drives in its CAN-frame encoding, answered by a simulated drive on
// CAN: an extended (29-bit) identifier carries the node id in bits 22-28 and the register address
// in bits 0-21 (index in bits 0-15, subindex bits 0-5 in bits 16-21).
//
// - A remote frame reads the register: the drive answers with a data frame of its own node id and
//   the same address, carrying the register's value at its width (1, 2, 4 or 8 bytes, least
//   significant first).
// - A data frame writes its bytes to the register, unanswered: 1, 2 and 4 bytes are taken as a
//   signed number of that width, other lengths as the unsigned number of their bytes (as the
//   register text lines carry writes); a data frame without bytes is ignored.
// - Node id 0 addresses every drive. The node id is the drive's register-protocol node id
//   (0x2000:1), the same as on the serial line.
// - With 0x2000:5 = 1 the drive sends its statusword and newest error as data frames by itself
//   whenever they change (ValueFrame).
// What the drive does with a request is the serial line's (RegisterRequest.h).
//
// Threads: no state besides the drive; every member may be called from any thread. The send
// function runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "kinetra/hub/HubClient.h"
#include "kinetra/sim/SimDrive.h"

namespace kinetra::simcan {

inline constexpr int kRegisterFrameNodeShift = 22;
inline constexpr std::uint32_t kRegisterFrameNodeMask = 0x7F;
inline constexpr std::uint32_t kRegisterFrameAddressMask = 0x3FFFFF;

// The identifier of a register frame: node id and register address (sim::RegisterAddress; subindex
// bits above bit 5 do not travel).
constexpr std::uint32_t RegisterFrameId(std::uint8_t nodeId, std::uint32_t address) {
    return ((nodeId & kRegisterFrameNodeMask) << kRegisterFrameNodeShift) |
           (address & kRegisterFrameAddressMask);
}

class RegisterFrames {
  public:
    using FrameSender = std::function<void(const hub::CanFrame&)>;

    // The register frames of `drive` (which outlives them); answers go out through send.
    RegisterFrames(sim::SimDrive& drive, FrameSender send);

    // Takes a frame from the bus: true for every extended frame (the register protocol's), false
    // for a standard one.
    bool Receive(const hub::CanFrame& frame);
    // The frame the drive sends by itself for an event of the model (a change in statusword-on-
    // change mode), or nullopt. Call it outside the model's lock (SimDrive.h).
    std::optional<hub::CanFrame> ValueFrame(const sim::DriveEvent& event) const;

    sim::SimDrive& drive_;
    const FrameSender send_;
};

}  // namespace kinetra::simcan
