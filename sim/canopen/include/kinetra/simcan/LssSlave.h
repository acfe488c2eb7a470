// The LSS slave of a simulated drive on CAN: the layer setting services of CiA 305, with which a
// master finds drives by their LSS address and sets their CAN node id and bit timing. Requests
// arrive on COB 0x7E5 (eight data bytes, byte 0 the command specifier); answers go out on 0x7E4,
// eight bytes with the unused ones 0.
//
// LSS address: the drive's identity 0x1018:1-4 (vendor id, product code, revision, serial number).
//
// Services, by LSS state (waiting / configuration):
// - switch state global (0x04, mode 0 waiting or 1 configuration): both; no answer.
// - switch state selective (0x40 vendor, 0x41 product, 0x42 revision, 0x43 serial number, in
//   this order): waiting only; the drive with that address enters configuration and answers 0x44.
// - configure node id (0x11, id): configuration; 1..127 or 0xFF (no id) becomes the pending node
//   id and is answered 0x11 0 0; any other id is answered 0x11 1 0 (node id out of range).
// - configure bit timing (0x13, table selector, table index): configuration; selector 0 with an
//   index of the table (SimConstants.h) becomes the pending bit timing, answered 0x13 0 0; others
//   are answered 0x13 1 0 (bit timing not supported).
// - activate bit timing (0x15, switch delay in ms, u16): configuration; no answer. The pending
//   bit timing becomes the active one and the CANopen front-end carries the switch out
//   (hooks.activateBitTiming): silent for the switch delay, then at the new rate, silent for the
//   delay again.
// - store configuration (0x17): configuration; the pending node id and bit timing go to the
//   drive's non-volatile memory, answered 0x17 0 0, or 0x17 2 0 (storage media access error)
//   when the store fails (RefuseStore).
// - inquire vendor id, product code, revision, serial number (0x5A-0x5D, the u32 in bytes 1-4)
//   and node id (0x5E, the active node id in byte 1): configuration.
// - identify remote slave (0x46 vendor, 0x47 product, 0x48 revision low, 0x49 revision high,
//   0x4A serial low, 0x4B serial high, in this order): both; a drive with that vendor and product
//   whose revision and serial number lie within the closed ranges answers 0x4F.
// - identify non-configured remote slave (0x4C): both; a drive without active and without pending
//   node id answers 0x50.
// Requests of another state, of another length, remote frames and unknown specifiers go
// unanswered; so does everything while the drive is off.
//
// Node id and bit timing: each has an active value (what the drive uses on the bus) and a pending
// one (what LSS configured). At power-on both come from the drive's non-volatile memory
// (SimDrive::StoredCanNodeId, StoredCanBitTiming): the CANopen front-end calls PowerOn at every
// power-on and reset node. The pending node id becomes active at the next NMT reset communication,
// which the front-end runs through ResetCommunication. A drive without active node id that leaves
// configuration for waiting with a pending one asks for that reset communication itself
// (hooks.resetCommunication). The pending bit timing becomes active at activate bit timing or, once
// stored, at the next power-on.
//
// Threads: every member may be called from any thread; one mutex guards the slave's state, and
// the drive is never called under it. The send function and the hooks run on the thread of the
// call that caused them, after that mutex is released, so they may call back into the slave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kinetra/hub/HubClient.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/CanopenCodes.h"

namespace kinetra::simcan {

enum class LssState : std::uint8_t { kWaiting, kConfiguration };

class LssSlave {
  public:
    using FrameSender = std::function<void(const hub::CanFrame&)>;

    struct Hooks {
        // Activate bit timing: the drive moves to the bit rate (kbit/s) with the switch delay.
        std::function<void(unsigned kbit, std::chrono::milliseconds switchDelay)> activateBitTiming;
        // A drive without node id got one: the CANopen front-end runs NMT reset communication.
        std::function<void()> resetCommunication;
    };

    // The slave of `drive` (which outlives it), in LSS waiting with node id and bit timing from
    // the drive's non-volatile memory. Answers go out through send.
    LssSlave(sim::SimDrive& drive, FrameSender send, Hooks hooks = {});
    LssSlave(const LssSlave&) = delete;
    LssSlave& operator=(const LssSlave&) = delete;

    // Takes a frame from the bus: true for a standard frame on COB 0x7E5 (whether or not it was
    // a valid request), false for any other frame.
    bool Receive(const hub::CanFrame& frame);

    // The drive powered on or was reset (reset node): LSS waiting, node id and bit timing active
    // and pending from the non-volatile memory.
    void PowerOn();
    // NMT reset communication: the pending node id becomes active. Returns the active node id.
    std::uint8_t ResetCommunication();

    LssState State() const;
    std::uint8_t ActiveNodeId() const;  // sim::kCanNodeIdUnconfigured: none
    std::uint8_t PendingNodeId() const;
    std::uint8_t ActiveBitTiming() const;
    std::uint8_t PendingBitTiming() const;
    unsigned BitRateKbit() const;  // of the active bit timing

    // Fault: store configuration fails with a storage media access error while on.
    void RefuseStore(bool refuse);

  private:
    // The LSS address, read from the drive before the slave's lock is taken (the drive is never
    // called under it), indexed by the subindex of 0x1018.
    struct Address {
        std::uint32_t value[sim::kIdentitySerialSub + 1] = {};
    };
    // What a call does outside the lock: the store, frames to send and hooks to call.
    struct Effects {
        std::optional<std::pair<std::uint8_t, std::uint8_t>> store;  // node id, bit timing
        std::vector<hub::CanFrame> frames;
        std::optional<std::pair<unsigned, std::chrono::milliseconds>> activation;  // kbit, delay
        bool resetCommunication = false;
    };

    Address ReadAddress() const;
    void Handle(const std::uint8_t* data, const Address& address, Effects& effects);
    void HandleSelective(std::uint8_t command, std::uint32_t value, const Address& address, Effects& effects);
    void HandleIdentify(std::uint8_t command, std::uint32_t value, const Address& address, Effects& effects);
    void Apply(Effects& effects);

    sim::SimDrive& drive_;
    const FrameSender send_;
    const Hooks hooks_;

    mutable std::mutex mutex_;  // guards everything below
    LssState state_ = LssState::kWaiting;
    std::uint8_t activeNodeId_ = sim::kCanNodeIdUnconfigured;
    std::uint8_t pendingNodeId_ = sim::kCanNodeIdUnconfigured;
    std::uint8_t activeBitTiming_ = sim::kCanBitTiming1000;
    std::uint8_t pendingBitTiming_ = sim::kCanBitTiming1000;
    int selectiveStep_ = 0;  // frames of switch state selective matched so far
    int identifyStep_ = 0;   // frames of identify remote slave matched so far
    bool refuseStore_ = false;
};

}  // namespace kinetra::simcan
