// Vcigate's translations between the interface's records and the VCI library's.
#include <cstring>
#include <iterator>

#include "kinetra/backend/BackendSupport.h"
#include "kinetra/vcigate/Vcigate.h"

namespace kinetra::vcigate {

using namespace adapters::vci;
namespace be = backend;

// Looks up the name that kVciFunctions gives an ordinal; BindAdapter hands this function to
// BindOrdinal as a template argument.
const char* VciFunctionName(int ordinal) {
    return be::NameOfOrdinal(kVciFunctions, ordinal);
}

// Searches codes 0 through kVcigateReadBackMax inclusive and returns the first whose bus timing
// matches both register values. A pair found only beyond that range, or nowhere, gives nullopt;
// channelGetParam passes that on to PutBitRateRead.
std::optional<unsigned> BitRateCodeOf(std::uint8_t btr0, std::uint8_t btr1) {
    for (unsigned code = 0; code <= kVcigateReadBackMax; ++code) {
        if (kVcigateBusTimings[code].btr0 == btr0 && kVcigateBusTimings[code].btr1 == btr1) {
            return code;
        }
    }
    return std::nullopt;
}

// Only the standard and extended library modes have a VCI operating mode. Any other mode gives
// nullopt, which channelSetParam reports as BACKEND_ERR_PARAM_UNSUPPORTED.
std::optional<std::uint8_t> OperatingModeOf(int libraryMode) {
    switch (libraryMode) {
        case be::LIBRARY_MODE_STANDARD:
            return kVciModeStandard;
        case be::LIBRARY_MODE_EXTENDED:
            return kVciModeExtended;
        default:
            return std::nullopt;
    }
}

int FromVciMessage(const VciMessage& message, be::ChannelMessage* frame) {
    // Zeroing comes first so that every field a case below leaves unset reads as zero, including
    // the data of a remote or status frame.
    std::memset(frame, 0, sizeof *frame);
    // The low byte of info holds the message type. The higher bits carry the extended, remote and
    // length fields read below.
    switch (message.info & 0xFFU) {
        case kVciMessageData: {
            frame->identifier = message.identifier;
            if ((message.info & kVciInfoExtended) != 0) {
                frame->flags |= be::CHANNEL_MESSAGE_EXTENDED;
            }
            // The length field is clamped before it is used as the memcpy count, so the copy never
            // exceeds what ClampLength allows.
            frame->length = be::ClampLength((message.info & kVciInfoLengthMask) >> kVciInfoLengthShift);
            if ((message.info & kVciInfoRemote) != 0) {
                frame->flags |= be::CHANNEL_MESSAGE_REMOTE;  // the requested length, no data
            } else {
                std::memcpy(frame->data, message.data, frame->length);
            }
            return be::BACKEND_OK;
        }
        // Info and status messages both become status events, and both carry only their first data
        // byte, moved into identifier.
        case kVciMessageInfo:
        case kVciMessageStatus:
            frame->flags = be::CHANNEL_MESSAGE_STATUS_EVENT;
            frame->identifier = message.data[0];
            return be::BACKEND_OK;
        case kVciMessageError:
            frame->flags = be::CHANNEL_MESSAGE_ERROR_FRAME;
            frame->identifier = message.data[0];
            return be::BACKEND_OK;
        // Any other message type fails, and the frame is left zeroed.
        default:
            return be::BACKEND_ERR_RECEIVE;
    }
}

VciMessage ToVciMessage(const be::ChannelMessage& frame) {
    VciMessage message{};
    message.identifier = frame.identifier;
    message.info = kVciMessageData;
    if (be::SendsExtended(frame)) {
        message.info |= kVciInfoExtended;
    }
    // A remote frame returns here with a length field of zero and no data, whatever frame.length
    // says.
    if ((frame.flags & be::CHANNEL_MESSAGE_REMOTE) != 0) {
        message.info |= kVciInfoRemote;  // length 0
        return message;
    }
    // The same clamp as on receive bounds both the length field and the copy into message.data.
    const std::uint8_t length = be::ClampLength(frame.length);
    message.info |= static_cast<std::uint32_t>(length) << kVciInfoLengthShift;
    std::memcpy(message.data, frame.data, length);
    return message;
}

// Only the five bits in kCopied pass through. The static_assert proves they sit at the same
// positions as the back-end's flags, so a mask is enough and no bit needs translating; if they
// ever differ, the build stops.
unsigned StatusBitsOf(const VciLineStatus& line) {
    constexpr std::uint32_t kCopied = kVciStatusTransmitPending | kVciStatusOverrun | kVciStatusErrorWarning |
                                      kVciStatusBusOff | kVciStatusInitMode;
    static_assert(kVciStatusTransmitPending == be::CHANNEL_STATUS_TRANSMIT_PENDING &&
                  kVciStatusOverrun == be::CHANNEL_STATUS_DATA_OVERRUN &&
                  kVciStatusErrorWarning == be::CHANNEL_STATUS_ERROR_WARNING &&
                  kVciStatusBusOff == be::CHANNEL_STATUS_BUS_OFF &&
                  kVciStatusInitMode == be::CHANNEL_STATUS_INIT_MODE);
    unsigned status = line.status & kCopied;
    // Only a load of exactly 100 sets the full-bus flag.
    if (line.busLoad == 100) {
        status |= be::CHANNEL_STATUS_BUS_LOAD_FULL;
    }
    return status;
}

// A timeout and an empty queue both become BACKEND_ERR_NO_MESSAGE. Every other failure becomes
// BACKEND_ERR_RECEIVE.
int ReceiveErrorOf(VciResult result) {
    return result == kVciErrorTimeout || result == kVciErrorNoMessage ? be::BACKEND_ERR_NO_MESSAGE
                                                                      : be::BACKEND_ERR_RECEIVE;
}

// Only a timeout gets its own code; every other failure is BACKEND_ERR_SEND.
int SendErrorOf(VciResult result) {
    return result == kVciErrorTimeout ? be::BACKEND_ERR_SEND_TIMEOUT : be::BACKEND_ERR_SEND;
}

}  // namespace kinetra::vcigate
