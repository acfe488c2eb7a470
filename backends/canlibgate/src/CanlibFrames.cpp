// Canlibgate's translations between the interface's records and CANlib's.
#include <cstdio>
#include <cstring>

#include "kinetra/backend/BackendSupport.h"
#include "kinetra/canlibgate/Canlibgate.h"

namespace kinetra::canlibgate {

using namespace adapters::canlib;
namespace be = backend;

std::optional<unsigned> BitRateCodeOf(long bitRate) {
    for (unsigned code = 0; code <= kCanlibgateReadBackMax; ++code) {
        if (kCanlibgateBitRates[code] == bitRate) {
            return code;
        }
    }
    return std::nullopt;
}

std::vector<DeviceChannels> GroupChannels(const std::vector<CanlibChannel>& channels) {
    std::vector<DeviceChannels> devices;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i == 0 || channels[i].cardType != channels[i - 1].cardType) {
            devices.emplace_back();
        }
        devices.back().push_back({channels[i].onCard, static_cast<int>(i)});
    }
    return devices;
}

std::u16string VersionText(const std::uint16_t (&parts)[4]) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(parts[3]),
                  static_cast<unsigned>(parts[2]), static_cast<unsigned>(parts[1]),
                  static_cast<unsigned>(parts[0]));
    return be::WidenText(text);
}

std::u16string SerialText(std::uint64_t serial) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(serial));
    return be::WidenText(text);
}

void FromCanlibMessage(long id, const std::uint8_t* data, unsigned dlc, unsigned flags,
                       be::ChannelMessage* frame) {
    std::memset(frame, 0, sizeof *frame);
    constexpr unsigned kEvents =
        kCanMsgNerr | kCanMsgErrHwOverrun | kCanMsgErrSwOverrun | kCanMsgWakeup | kCanMsgTxAck | kCanMsgTxRq;
    if ((flags & kCanMsgErrorFrame) != 0) {
        frame->flags = be::CHANNEL_MESSAGE_ERROR_FRAME;
        frame->identifier = flags;
        return;
    }
    if ((flags & kEvents) != 0) {
        frame->flags = be::CHANNEL_MESSAGE_STATUS_EVENT;
        frame->identifier = flags;
        return;
    }
    frame->identifier = static_cast<std::uint32_t>(id);
    if ((flags & kCanMsgExt) != 0) {
        frame->flags |= be::CHANNEL_MESSAGE_EXTENDED;
    }
    frame->length = be::ClampLength(dlc);
    if ((flags & kCanMsgRtr) != 0) {
        frame->flags |= be::CHANNEL_MESSAGE_REMOTE;  // the requested length, no data
    } else {
        std::memcpy(frame->data, data, frame->length);
    }
}

CanlibWrite ToCanlibWrite(const be::ChannelMessage& frame) {
    CanlibWrite write;
    write.id = static_cast<long>(frame.identifier);
    write.flags = be::SendsExtended(frame) ? kCanMsgExt : kCanMsgStd;
    if ((frame.flags & be::CHANNEL_MESSAGE_REMOTE) != 0) {
        write.flags |= kCanMsgRtr;  // length 0
        return write;
    }
    write.length = be::ClampLength(frame.length);
    std::memcpy(write.data, frame.data, write.length);
    return write;
}

unsigned StatusBitsOf(unsigned long canlibStatus) {
    unsigned status = 0;
    if ((canlibStatus & kCanStatTxPending) != 0) {
        status |= be::CHANNEL_STATUS_TRANSMIT_PENDING;
    }
    if ((canlibStatus & (kCanStatHwOverrun | kCanStatSwOverrun)) != 0) {
        status |= be::CHANNEL_STATUS_DATA_OVERRUN;
    }
    if ((canlibStatus & kCanStatErrorWarning) != 0) {
        status |= be::CHANNEL_STATUS_ERROR_WARNING;
    }
    if ((canlibStatus & kCanStatBusOff) != 0) {
        status |= be::CHANNEL_STATUS_BUS_OFF;
    }
    return status;
}

int ReceiveErrorOf(CanStatus status) {
    return status == kCanErrTimeout || status == kCanErrNoMessage ? be::BACKEND_ERR_NO_MESSAGE
                                                                  : be::BACKEND_ERR_RECEIVE;
}

int SendErrorOf(CanStatus status) {
    switch (status) {
        case kCanErrTxBufferOverflow:
            return be::BACKEND_ERR_TRANSMIT_QUEUE_FULL;
        case kCanErrTimeout:
            return be::BACKEND_ERR_SEND_TIMEOUT;
        default:
            return be::BACKEND_ERR_SEND;
    }
}

}  // namespace kinetra::canlibgate
