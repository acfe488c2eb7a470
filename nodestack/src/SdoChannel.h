// What the SDO client and the SDO servers share: the protocol's values and frame layout, and
// the COB pair of a channel. A channel's dictionary object has the COB-ID client to server in
// sub 1, the COB-ID server to client in sub 2 and the other node's id in sub 3; the records of
// both (SdocClient, SdosServer) and their entries name these fields alike.
#pragma once

#include <cstdint>
#include <cstring>

#include "Ccm.h"
#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {
namespace sdo {

constexpr std::uint32_t kDefaultTimeout = 5000;  // 0.5 s
constexpr std::uint32_t kExpiredDue = 10;        // 1 ms
constexpr std::uint8_t kToggle = 0x10;
// A transfer whose data ends before (or runs past) the size its initiate frame announced.
constexpr std::uint32_t kAbortLength = SDO_ABORT_LENGTH;

// The entry flags of the client and the servers share their bits.
constexpr std::uint8_t kSetReceiveId = SDOC_SET_RECEIVE_ID;
constexpr std::uint8_t kSetTransmitId = SDOC_SET_TRANSMIT_ID;
constexpr std::uint8_t kSetNodeId = SDOC_SET_NODE_ID;
constexpr std::uint8_t kCheckOnly = SDOC_CHECK_ONLY;
static_assert(kSetReceiveId == SDOS_SET_RECEIVE_ID && kSetTransmitId == SDOS_SET_TRANSMIT_ID &&
              kSetNodeId == SDOS_SET_NODE_ID && kCheckOnly == SDOS_CHECK_ONLY);

inline std::uint32_t U32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline void PutU32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The object index of an initiate or abort frame.
inline std::uint16_t Index(const std::uint8_t* frame) {
    return static_cast<std::uint16_t>(frame[1] | (frame[2] << 8));
}

// Starts a frame about an object: command byte, index, subindex, zeros.
inline void BeginFrame(std::uint8_t* frame, std::uint8_t command, std::uint16_t index,
                       std::uint8_t subindex) {
    std::memset(frame, 0, 8);
    frame[0] = command;
    frame[1] = static_cast<std::uint8_t>(index);
    frame[2] = static_cast<std::uint8_t>(index >> 8);
    frame[3] = subindex;
}

// The data bytes of a segment (its command byte counts the unused ones in bits 1-3).
inline std::uint32_t SegmentLength(std::uint8_t command) {
    return 7u - ((command >> 1) & 7u);
}

// The data bytes of an expedited transfer that states its size (in bits 2-3).
inline std::uint32_t ExpeditedLength(std::uint8_t command) {
    return 4u - ((command >> 2) & 3u);
}

// Writes the next segment of `left` bytes at `source` with the toggle bit: up to seven bytes, the
// last segment marked. Returns the bytes it carries.
std::uint32_t PutSegment(std::uint8_t* frame, std::uint8_t toggle, const std::uint8_t* source,
                         std::uint32_t left);

// ---------------------------------------------------------------------------------------------
// The COB pair of a channel

// One direction of a channel: its COB handle and data, the COB-ID its object shows and, for the
// receive direction, the COB's length byte and the handler of its frames.
struct CobSide {
    std::uint16_t& handle;
    std::uint8_t*& data;
    std::uint32_t& cobId;
    const std::uint8_t** length;  // receive only, else null
    CobCallback callback;         // receive only, else null
    std::uintptr_t argument;
};

// Frees a COB of a channel, if it has one.
void FreeCob(std::uint16_t& handle, std::uint8_t*& data);

// Checks `cobId` for one direction and, unless only checking, frees its old COB, keeps the COB-ID
// and defines the new COB (none for a COB-ID with bit 31 set).
int SetCob(const CobSide& side, std::uint32_t cobId, bool checkOnly);

// Frees both COBs of a channel; its COB-IDs read as not valid.
template <typename Channel>
void FreeCobs(Channel& c) {
    FreeCob(c.receiveHandle, c.receiveData);
    c.receiveLength = nullptr;
    FreeCob(c.transmitHandle, c.transmitData);
    c.cobIdClientToServer = kCobIdNotValid;
    c.cobIdServerToClient = kCobIdNotValid;
}

template <typename Channel>
bool HasBothCobs(const Channel& c) {
    return c.receiveHandle != COB_NO_HANDLE && c.transmitHandle != COB_NO_HANDLE;
}

// Whether the receive COB holds a whole frame. An SDO frame has 8 bytes; a shorter one would leave
// bytes of an earlier frame in the data, so it is not taken.
template <typename Channel>
bool FrameReceived(const Channel& c) {
    return c.receiveLength != nullptr && *c.receiveLength >= 8;
}

// Which end of the channel a record is: the client sends client to server, a server the other way.
enum class End { kClient, kServer };

// Checks, and unless only checking defines, the COBs an entry's flags name: the transmit COB, then
// the receive COB, whose frames go to `receive` with the record as its argument.
template <End end, typename Channel, typename Entry>
int SetCobs(Channel& c, const Entry& e, bool checkOnly, CobCallback receive) {
    constexpr bool client = end == End::kClient;
    constexpr auto transmitId = client ? &Channel::cobIdClientToServer : &Channel::cobIdServerToClient;
    constexpr auto receiveId = client ? &Channel::cobIdServerToClient : &Channel::cobIdClientToServer;
    constexpr auto entryTransmitId = client ? &Entry::cobIdClientToServer : &Entry::cobIdServerToClient;
    constexpr auto entryReceiveId = client ? &Entry::cobIdServerToClient : &Entry::cobIdClientToServer;
    if ((e.flags & kSetTransmitId) != 0) {
        if (const int result = SetCob({c.transmitHandle, c.transmitData, c.*transmitId, nullptr, nullptr, 0},
                                      e.*entryTransmitId, checkOnly);
            result != CCM_OK) {
            return result;
        }
    }
    if ((e.flags & kSetReceiveId) != 0) {
        return SetCob({c.receiveHandle, c.receiveData, c.*receiveId, &c.receiveLength, receive,
                       reinterpret_cast<std::uintptr_t>(&c)},
                      e.*entryReceiveId, checkOnly);
    }
    return CCM_OK;
}

// A write to sub 1-3 of a channel's object (its check, event 2, or the write itself, event 3) as
// the entry `e` names it (its record's index already set), given to `define`; another subindex is
// refused with `wrongSubindex`. A refused value or COB-ID sets the abort code.
template <End end, typename Entry>
int ConfigWrite(ObdCallbackParam& param, Entry e, std::uint8_t Entry::*nodeId, int wrongSubindex,
                int (*define)(const Entry*)) {
    constexpr bool client = end == End::kClient;
    std::uint32_t value = 0;
    if (param.data != nullptr) {
        std::memcpy(&value, param.data, param.subindex == 3 ? 1 : sizeof value);
    }
    switch (param.subindex) {
        case 1:
            e.flags = client ? kSetTransmitId : kSetReceiveId;
            e.cobIdClientToServer = value;
            break;
        case 2:
            e.flags = client ? kSetReceiveId : kSetTransmitId;
            e.cobIdServerToClient = value;
            break;
        case 3:
            e.flags = kSetNodeId;
            e.*nodeId = static_cast<std::uint8_t>(value);
            break;
        default:
            param.abortCode = kAbortSubindex;
            return wrongSubindex;
    }
    if (param.event == OBD_EVENT_CHECK_WRITE) {
        e.flags |= kCheckOnly;
    }
    const int result = define(&e);
    if (result != CCM_OK) {
        param.abortCode = result == COB_ERR_ID_NOT_USABLE ? kAbortValue : kAbortParameter;
    }
    return result;
}

// Calls `f` for every record of a module's table that the dictionary has bound to an index.
template <typename Record, typename F>
void ForEachBound(Record* records, std::uint8_t count, std::uint16_t Record::*index, F&& f) {
    for (std::uint8_t i = 0; records != nullptr && i < count; ++i) {
        if (records[i].*index != 0) {
            f(records[i]);
        }
    }
}

}  // namespace sdo
}  // namespace kinetra::nodestack
