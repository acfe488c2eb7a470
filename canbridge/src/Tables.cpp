/*
 * Translates between the bridge's codes and the back-end's: board type to library file name,
 * bit-timing index to bit rate, receive results to read results, and channel status bits to status
 * codes. The functions keep no state. ReadResultOfReceive falls back on ReadResultForReceiveError
 * for failed receives, and the receive thread and the reads pass every back-end receive through
 * it.
 */
#include "Tables.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kinetra::canbridge {
namespace be = backend;

const char* BackendNameForBoard(std::uint32_t boardType) {
    switch (boardType) {
        case CDRV_BOARD_USBGATE:
            return "Usbgate.dll";
        case CDRV_BOARD_CANLIBGATE:
            return "Canlibgate.dll";
        case CDRV_BOARD_VCIGATE:
            return "Vcigate.dll";
        default:
            return nullptr;
    }
}

std::optional<be::BackendBitRate> BitRateForTimingIndex(std::uint8_t bitTimingIndex) {
    // Indexed by the CiA 305 bit-timing index; 62.5 kbit/s has no index of its own.
    static constexpr std::array<std::optional<be::BackendBitRate>, 7> kRates = {
        be::BACKEND_BITRATE_1M,    // 0: 1 Mbit/s
        std::nullopt,              // 1: 800 kbit/s
        be::BACKEND_BITRATE_500K,  // 2
        be::BACKEND_BITRATE_250K,  // 3
        be::BACKEND_BITRATE_125K,  // 4
        be::BACKEND_BITRATE_100K,  // 5
        be::BACKEND_BITRATE_50K,   // 6
    };
    // Indices from 7 on give none without indexing past the seven entries; index 1 gives none from
    // its own entry.
    return bitTimingIndex < kRates.size() ? kRates[bitTimingIndex] : std::nullopt;
}

int ReadResultForReceiveError(int backendResult) {
    switch (backendResult) {
        case be::BACKEND_ERR_NO_MESSAGE:
            return CDRV_READ_EMPTY;
        case be::BACKEND_ERR_BUS_OFF:
            return CDRV_READ_BUS_OFF;
        case be::BACKEND_ERR_RECEIVE_OVERRUN:
        case be::BACKEND_ERR_RECEIVE_QUEUE_OVERRUN:
            return CDRV_READ_OVERRUN;
        case be::BACKEND_ERR_BUS_HEAVY:
            return CDRV_READ_BUS_HEAVY;
        case be::BACKEND_ERR_BUS_LIGHT:
            return CDRV_READ_BUS_LIGHT;
        default:
            return CDRV_ERR_FAILED;
    }
}

int ReadResultOfReceive(int backendResult, const be::ChannelMessage& message, CdrvMessage* frame) {
    if (backendResult != be::BACKEND_OK) {
        return ReadResultForReceiveError(backendResult);
    }
    // Error frames are tested before status events, so a message with both flags counts as a
    // failure.
    if ((message.flags & be::CHANNEL_MESSAGE_ERROR_FRAME) != 0) {
        return CDRV_ERR_FAILED;
    }
    if ((message.flags & be::CHANNEL_MESSAGE_STATUS_EVENT) != 0) {
        return CDRV_READ_EMPTY;
    }
    *frame = CdrvMessage{};
    frame->identifier = message.identifier;
    // Only the bits that the CDRV extended and remote masks select are kept from the back-end
    // flags.
    frame->flags = message.flags & (CDRV_MESSAGE_EXTENDED | CDRV_MESSAGE_REMOTE);
    // Bounds the copy below to the back-end's largest length. A remote frame keeps its length but
    // gets no data, which stays zero.
    frame->length = std::min(message.length, be::kChannelMessageMaxLength);
    if ((frame->flags & CDRV_MESSAGE_REMOTE) == 0) {
        std::memcpy(frame->data, message.data, frame->length);
    }
    return CDRV_OK;
}

int StatusResultForChannelStatus(unsigned channelStatus) {
    struct Bit {
        unsigned channel;
        int stack;
    };
    // A pending transmission is no condition for the stack.
    static constexpr Bit kBits[] = {
        {be::CHANNEL_STATUS_TRANSMIT_PENDING, 0},
        {be::CHANNEL_STATUS_DATA_OVERRUN, CDRV_STATUS_OVERRUN},
        {be::CHANNEL_STATUS_ERROR_WARNING, CDRV_STATUS_ERROR_WARNING},
        {be::CHANNEL_STATUS_BUS_OFF, CDRV_STATUS_BUS_OFF},
        {be::CHANNEL_STATUS_INIT_MODE, CDRV_STATUS_INIT_MODE},
        {be::CHANNEL_STATUS_BUS_LOAD_FULL, CDRV_STATUS_OTHER},
    };
    int result = 0;
    unsigned known = 0;
    // known gathers every listed bit, including transmit pending, which maps to 0: that bit adds
    // nothing and is never counted as unknown.
    for (const Bit& bit : kBits) {
        known |= bit.channel;
        if ((channelStatus & bit.channel) != 0) {
            result |= bit.stack;
        }
    }
    // Any unlisted bit adds CDRV_STATUS_OTHER. For example, data overrun plus an unlisted bit
    // gives CDRV_STATUS_OVERRUN | CDRV_STATUS_OTHER.
    if ((channelStatus & ~known) != 0) {
        result |= CDRV_STATUS_OTHER;
    }
    return result;
}

}  // namespace kinetra::canbridge
