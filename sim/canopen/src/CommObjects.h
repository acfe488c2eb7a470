// The communication objects that the CANopen front-end keeps itself (the drive model holds every
// other object): SYNC COB-ID 0x1005, emergency COB-ID 0x1014, producer heartbeat time 0x1017, the
// SDO server parameter 0x1200 and the four transmit PDOs 0x1800-0x1803 / 0x1A00-0x1A03, with the
// CiA 301 rules for changing them.
//
// Threads: plain data and pure functions; CanDrive uses them under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "kinetra/simcan/CanopenCodes.h"

namespace kinetra::simcan::detail {

struct TpdoParams {
    std::uint32_t cobId = kCobIdInvalid;                 // sub 1
    std::uint8_t type = kPdoEventProfile;                // sub 2
    std::uint16_t inhibit = 0;                           // sub 3, in 0.1 ms
    std::uint16_t eventTimer = 0;                        // sub 5, in ms
    std::uint8_t mappedCount = 0;                        // mapping sub 0
    std::array<std::uint32_t, kPdoMaxMapped> mapping{};  // mapping subs 1-8

    bool Valid() const { return (cobId & kCobIdInvalid) == 0; }
};

struct CommParams {
    std::uint32_t syncCobId = kSyncCobIdDefault;
    std::uint32_t emergencyCobId = kCobIdInvalid;
    std::uint16_t heartbeatMs = 0;
    std::array<TpdoParams, kTpdoCount> tpdo{};
};

// The values a drive of node id `nodeId` leaves the factory with: emergency on 0x80 + node id,
// TPDO 1 on 0x180 + node id mapping the statusword (type 255), TPDOs 2-4 not valid, no heartbeat.
CommParams FactoryCommParams(std::uint8_t nodeId);

// The parameters with every COB-ID that follows the node id (its predefined value for
// `fromNodeId`) moved to the predefined value for `toNodeId`; other COB-IDs stay as written.
CommParams RebaseCommParams(CommParams params, std::uint8_t fromNodeId, std::uint8_t toNodeId);

// Whether the front-end holds object `index` (then the drive model is not asked for it).
bool IsCommObject(std::uint16_t index);

struct CommEntry {
    bool writable = false;
    std::uint8_t width = 0;  // bytes
};

// 0 and the entry, or kAbortNoObject / kAbortNoSubindex.
std::uint32_t FindCommObject(std::uint16_t index, std::uint8_t subindex, CommEntry& entry);
// The value of an existing entry (FindCommObject said so).
std::uint32_t ReadCommObject(const CommParams& params, std::uint8_t nodeId, std::uint16_t index,
                             std::uint8_t subindex);

// Checks one mapping value (index << 16 | subindex << 8 | bits): 0 or an abort code.
using MappingCheck = std::function<std::uint32_t(std::uint32_t mapping)>;

// Writes an existing writable entry after the CiA 301 checks: 0, or the abort code and nothing
// changed.
std::uint32_t WriteCommObject(CommParams& params, std::uint16_t index, std::uint8_t subindex,
                              std::uint32_t value, const MappingCheck& checkMapping);

// Whether an 11-bit identifier is one CiA 301 keeps out of configurable COB-IDs (NMT, SYNC and
// emergency of node 0, SDO, error control, LSS and the reserved ranges).
bool IsRestrictedCanId(std::uint32_t id);

}  // namespace kinetra::simcan::detail
