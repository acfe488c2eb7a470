// The bridge's fixed tables: board type to back-end file, bit-timing index to back-end bit rate,
// and the maps of receive results and channel status to the stack's codes.
#pragma once

#include <cstdint>
#include <optional>

#include "kinetra/backend/BackendInterface.h"
#include "kinetra/canbridge/canbridge.h"

namespace kinetra::canbridge {

// The Windows-era library name of the back-end for a board type ("Usbgate.dll"), or null when the
// board type is refused.
const char* BackendNameForBoard(std::uint32_t boardType);

// The back-end bit-rate code of a CiA 305 bit-timing index; none for 800 kbit/s (index 1), which the
// back-ends cannot set, and for every index from 7 on.
std::optional<backend::BackendBitRate> BitRateForTimingIndex(std::uint8_t bitTimingIndex);

// The CDrv_ReadEx result of a back-end receive result other than success.
int ReadResultForReceiveError(int backendResult);

// The CDrv_ReadEx result of one back-end receive, with the frame written only for CDRV_OK: a data
// or remote frame is one; an error frame is a failure; an adapter event is no frame.
int ReadResultOfReceive(int backendResult, const backend::ChannelMessage& message, CdrvMessage* frame);

// The CDrv_StatusEx result of a ChannelStatus bit set: each condition mapped to its own bit.
int StatusResultForChannelStatus(unsigned channelStatus);

}  // namespace kinetra::canbridge
