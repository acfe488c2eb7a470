// The drive side of the register protocol, whatever carries it (text lines on the serial line,
// register frames on CAN): which requests reach a drive, what it does with them and which values
// it sends by itself.
//
// Threads: pure functions over a drive; usable from any thread (SimDrive locks itself).
#pragma once

#include <cstdint>
#include <optional>

#include "kinetra/sim/SimDrive.h"

namespace kinetra::sim {

// One request of the master.
struct Request {
    std::uint8_t nodeId = 0;  // 0: every drive of the line or bus
    bool write = false;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::int64_t value = 0;  // writes only
};

// Whether the request reaches the drive of node id `nodeId`: it names that node or every drive.
bool Addresses(const Request& request, std::uint8_t nodeId);

// Serves a request that reached the drive: a write is applied and not answered, a read is
// answered with the register's value. nullopt: nothing to answer (a write, a register that does
// not exist or cannot be read, a drive that is off). Refused writes change nothing.
std::optional<RegisterValue> ServeRequest(SimDrive& drive, const Request& request);

// Whether the drive sends the event's value by itself: a changed statusword or newest error of a
// powered drive whose statusword mode (0x2000:5) is "on change".
bool SendsByItself(const SimDrive& drive, const DriveEvent& event);

}  // namespace kinetra::sim
