/*
 * Holds the communication objects kept outside the drive model in a CommParams value.
 * FindCommObject gives each entry's width and writability, ReadCommObject its value, and
 * WriteCommObject checks a new value before storing it; the TPDOs are addressed by their offset
 * from the communication and mapping base indexes. FactoryCommParams and RebaseCommParams produce
 * COB-IDs that depend on the node id. Mapping entries are checked through a caller-supplied
 * MappingCheck, since only the caller knows its other objects.
 */
#include "CommObjects.h"

namespace kinetra::simcan::detail {

namespace {

// Entry widths in bytes.
constexpr std::uint8_t kU8 = 1;
constexpr std::uint8_t kU16 = 2;
constexpr std::uint8_t kU32 = 4;
constexpr std::uint8_t kSdoServerHighestSub = 2;
constexpr std::uint8_t kSdoServerRequestSub = 1;
constexpr std::uint8_t kSdoServerResponseSub = 2;
// The low byte of a mapping entry is its length in bits.
constexpr std::uint32_t kMappingBitsMask = 0xFF;

struct IdRange {
    std::uint32_t first;
    std::uint32_t last;
};
// Inclusive identifier ranges that configurable COB-IDs may not use.
constexpr IdRange kRestrictedIds[] = {{0x000, 0x07F}, {0x101, 0x180}, {0x581, 0x5FF}, {0x601, 0x67F},
                                      {0x6E0, 0x6FF}, {0x701, 0x77F}, {0x780, 0x7FF}};

// Half-open range, so it accepts the base index up to base + kTpdoCount - 1.
bool IsTpdoCommunication(std::uint16_t index) {
    return index >= kTpdoCommunicationIndex && index < kTpdoCommunicationIndex + kTpdoCount;
}

bool IsTpdoMapping(std::uint16_t index) {
    return index >= kTpdoMappingIndex && index < kTpdoMappingIndex + kTpdoCount;
}

// The COB-ID rules shared by 0x1014 and the PDOs: a 29-bit identifier is not supported, and a
// valid object may not change its identifier (it has to be made invalid first).
std::uint32_t CheckCobId(std::uint32_t current, std::uint32_t value) {
    // The order of the checks matters. An extended identifier is refused even when the invalid bit
    // is set, and an invalid COB-ID is accepted with any identifier. A valid object cannot change
    // its identifier: a valid 0x181 cannot become 0x182 directly, but it can after first being
    // written with the invalid bit set.
    if ((value & kCobIdExtended) != 0) {
        return kAbortValueRange;
    }
    if ((value & kCobIdInvalid) != 0) {
        return kAbortNone;
    }
    const std::uint32_t id = value & kStandardIdMask;
    if (IsRestrictedCanId(id)) {
        return kAbortValueRange;
    }
    if ((current & kCobIdInvalid) == 0 && (current & kStandardIdMask) != id) {
        return kAbortValueRange;
    }
    return kAbortNone;
}

// Only a COB-ID whose identifier equals the predefined value for `from` moves; its flag bits,
// including the invalid bit, are kept. For example, with base 0x180, moving from 5 to 7 turns
// 0x185 into 0x187 but leaves 0x190 as it is.
std::uint32_t Rebase(std::uint32_t cobId, std::uint32_t base, std::uint8_t from, std::uint8_t to) {
    if ((cobId & kStandardIdMask) != base + from) {
        return cobId;
    }
    return (cobId & ~kStandardIdMask) | (base + to);
}

std::uint32_t WriteTpdoCommunication(TpdoParams& pdo, std::uint8_t subindex, std::uint32_t value) {
    switch (subindex) {
        case kPdoCobIdSub:
            if (const std::uint32_t code = CheckCobId(pdo.cobId, value)) {
                return code;
            }
            pdo.cobId = value;
            return kAbortNone;
        case kPdoTypeSub:
            // Reserved transmission types are refused and leave the type unchanged.
            if (value >= kPdoReservedFirst && value <= kPdoReservedLast) {
                return kAbortValueRange;
            }
            pdo.type = static_cast<std::uint8_t>(value);
            return kAbortNone;
        case kPdoInhibitSub:
            // The inhibit time may change only while the PDO does not exist.
            if (pdo.Valid()) {
                return kAbortValueRange;
            }
            // Only the low 16 bits of the written value are kept.
            pdo.inhibit = static_cast<std::uint16_t>(value);
            return kAbortNone;
        case kPdoEventTimerSub:
            pdo.eventTimer = static_cast<std::uint16_t>(value);
            return kAbortNone;
        // Sub 0 of the communication record is read-only.
        default:
            return kAbortReadOnly;
    }
}

// The mapping changes only while the PDO does not exist, and an entry only while sub 0 is 0
// (CiA 301's order: invalidate, sub 0 = 0, entries, sub 0 = count, validate).
std::uint32_t WriteTpdoMapping(TpdoParams& pdo, std::uint8_t subindex, std::uint32_t value,
                               const MappingCheck& checkMapping) {
    // No part of the mapping changes while the PDO is valid.
    if (pdo.Valid()) {
        return kAbortUnsupportedAccess;
    }
    // Setting the count checks mapping entries 1 to count: each must be non-zero, and their bit
    // lengths must sum to at most kPdoMaxBits. For example, entries of 16 and 32 bits give 48.
    if (subindex == 0) {
        if (value > kPdoMaxMapped) {
            return kAbortPdoLength;
        }
        unsigned bits = 0;
        for (std::uint32_t i = 0; i < value; ++i) {
            if (pdo.mapping[i] == 0) {
                return kAbortNotMappable;
            }
            bits += pdo.mapping[i] & kMappingBitsMask;
        }
        if (bits > kPdoMaxBits) {
            return kAbortPdoLength;
        }
        pdo.mappedCount = static_cast<std::uint8_t>(value);
        return kAbortNone;
    }
    // Entries change only while sub 0 is 0.
    if (pdo.mappedCount != 0) {
        return kAbortUnsupportedAccess;
    }
    // Writing 0 clears an entry without asking the caller's check.
    if (value != 0) {
        if (const std::uint32_t code = checkMapping(value)) {
            return code;
        }
    }
    // Subindex 1 is slot 0. FindCommObject has already limited subindex to kPdoMaxMapped.
    pdo.mapping[subindex - 1] = value;
    return kAbortNone;
}

}  // namespace

bool IsRestrictedCanId(std::uint32_t id) {
    for (const IdRange& range : kRestrictedIds) {
        if (id >= range.first && id <= range.last) {
            return true;
        }
    }
    return false;
}

// Only TPDO 1 starts valid; the others get their predefined identifier with the invalid bit set.
CommParams FactoryCommParams(std::uint8_t nodeId) {
    CommParams params;
    params.emergencyCobId = kEmergencyCobBase + nodeId;
    for (std::uint8_t n = 0; n < kTpdoCount; ++n) {
        params.tpdo[n].cobId = kTpdoCobBase[n] + nodeId;
        if (n != 0) {
            params.tpdo[n].cobId |= kCobIdInvalid;
        }
    }
    params.tpdo[0].mappedCount = 1;
    params.tpdo[0].mapping[0] = kStatuswordMapping;
    return params;
}

// Takes the parameters by value and returns a moved copy; the SYNC COB-ID and heartbeat are not
// touched.
CommParams RebaseCommParams(CommParams params, std::uint8_t fromNodeId, std::uint8_t toNodeId) {
    params.emergencyCobId = Rebase(params.emergencyCobId, kEmergencyCobBase, fromNodeId, toNodeId);
    for (std::uint8_t n = 0; n < kTpdoCount; ++n) {
        params.tpdo[n].cobId = Rebase(params.tpdo[n].cobId, kTpdoCobBase[n], fromNodeId, toNodeId);
    }
    return params;
}

bool IsCommObject(std::uint16_t index) {
    return index == kSyncCobIdIndex || index == kEmergencyCobIdIndex || index == kProducerHeartbeatIndex ||
           index == kSdoServerIndex || IsTpdoCommunication(index) || IsTpdoMapping(index);
}

std::uint32_t FindCommObject(std::uint16_t index, std::uint8_t subindex, CommEntry& entry) {
    // Records the entry and reports success, so each branch below can return in one step.
    auto found = [&entry](bool writable, std::uint8_t width) {
        entry = CommEntry{writable, width};
        return kAbortNone;
    };
    if (!IsCommObject(index)) {
        return kAbortNoObject;
    }
    if (index == kSyncCobIdIndex || index == kEmergencyCobIdIndex || index == kProducerHeartbeatIndex) {
        if (subindex != 0) {
            return kAbortNoSubindex;
        }
        // Of these three entries, the heartbeat time is 16 bits wide and the two COB-IDs are 32
        // bits.
        return found(true, index == kProducerHeartbeatIndex ? kU16 : kU32);
    }
    if (index == kSdoServerIndex) {
        if (subindex > kSdoServerHighestSub) {
            return kAbortNoSubindex;
        }
        // The SDO server entries are read-only: sub 0 is a byte and subs 1 and 2 are COB-IDs.
        return found(false, subindex == 0 ? kU8 : kU32);
    }
    if (IsTpdoCommunication(index)) {
        switch (subindex) {
            case 0:
                return found(false, kU8);
            case kPdoCobIdSub:
                return found(true, kU32);
            case kPdoTypeSub:
                return found(true, kU8);
            case kPdoInhibitSub:
            case kPdoEventTimerSub:
                return found(true, kU16);
            default:
                return kAbortNoSubindex;
        }
    }
    // Only the TPDO mapping records remain at this point.
    if (subindex > kPdoMaxMapped) {
        return kAbortNoSubindex;
    }
    return found(true, subindex == 0 ? kU8 : kU32);
}

// Works only for an entry that FindCommObject accepted; nothing here checks the range again.
std::uint32_t ReadCommObject(const CommParams& params, std::uint8_t nodeId, std::uint16_t index,
                             std::uint8_t subindex) {
    switch (index) {
        case kSyncCobIdIndex:
            return params.syncCobId;
        case kEmergencyCobIdIndex:
            return params.emergencyCobId;
        case kProducerHeartbeatIndex:
            return params.heartbeatMs;
        case kSdoServerIndex:
            // The SDO COB-IDs are derived from the node id and are not stored; sub 0 gives the
            // highest subindex.
            return subindex == kSdoServerRequestSub    ? kSdoRequestCobBase + nodeId
                   : subindex == kSdoServerResponseSub ? kSdoResponseCobBase + nodeId
                                                       : kSdoServerHighestSub;
        default:
            break;
    }
    if (IsTpdoCommunication(index)) {
        const TpdoParams& pdo = params.tpdo[index - kTpdoCommunicationIndex];
        switch (subindex) {
            case kPdoCobIdSub:
                return pdo.cobId;
            case kPdoTypeSub:
                return pdo.type;
            case kPdoInhibitSub:
                return pdo.inhibit;
            case kPdoEventTimerSub:
                return pdo.eventTimer;
            default:
                // Sub 0 reads the highest subindex of the communication record.
                return kPdoHighestSub;
        }
    }
    const TpdoParams& pdo = params.tpdo[index - kTpdoMappingIndex];
    return subindex == 0 ? pdo.mappedCount : pdo.mapping[subindex - 1];
}

std::uint32_t WriteCommObject(CommParams& params, std::uint16_t index, std::uint8_t subindex,
                              std::uint32_t value, const MappingCheck& checkMapping) {
    switch (index) {
        case kSyncCobIdIndex:
            // The drive consumes SYNC; it cannot be made a SYNC producer.
            if ((value & (kCobIdSyncProducer | kCobIdExtended)) != 0 ||
                IsRestrictedCanId(value & kStandardIdMask)) {
                return kAbortValueRange;
            }
            params.syncCobId = value;
            return kAbortNone;
        case kEmergencyCobIdIndex:
            if (const std::uint32_t code = CheckCobId(params.emergencyCobId, value)) {
                return code;
            }
            params.emergencyCobId = value;
            return kAbortNone;
        case kProducerHeartbeatIndex:
            // Only the low 16 bits of the written value are kept.
            params.heartbeatMs = static_cast<std::uint16_t>(value);
            return kAbortNone;
        default:
            break;
    }
    if (IsTpdoCommunication(index)) {
        return WriteTpdoCommunication(params.tpdo[index - kTpdoCommunicationIndex], subindex, value);
    }
    if (IsTpdoMapping(index)) {
        return WriteTpdoMapping(params.tpdo[index - kTpdoMappingIndex], subindex, value, checkMapping);
    }
    // The SDO server parameter is the only other object the front-end holds, and it cannot be
    // written.
    return kAbortReadOnly;
}

}  // namespace kinetra::simcan::detail
