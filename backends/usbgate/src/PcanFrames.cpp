// Usbgate's translations between the interface's records and the adapter library's.
#include <algorithm>
#include <cstring>

#include "kinetra/backend/BackendSupport.h"
#include "kinetra/usbgate/Usbgate.h"

namespace kinetra::usbgate {

using namespace adapters::pcan;
namespace be = backend;

// Looks the ordinal up in kPcanFunctions through be::NameOfOrdinal; BindAdapter passes this
// function to be::BindOrdinal for each ordinal it binds.
const char* PcanFunctionName(int ordinal) {
    return be::NameOfOrdinal(kPcanFunctions, ordinal);
}

int FrameTypeOf(int libraryMode) {
    // Only LIBRARY_MODE_STANDARD selects kPcanInitStandard; every other mode value, unknown ones
    // included, gets kPcanInitExtended.
    return libraryMode == be::LIBRARY_MODE_STANDARD ? kPcanInitStandard : kPcanInitExtended;
}

ReadOutcome ReadOutcomeOf(PcanResult result) {
    using Kind = ReadOutcome::Kind;
    // The checks run in a fixed order and the first that matches decides: kPcanNoDriver together
    // with kPcanQueueEmpty ends the receive with BACKEND_ERR_RECEIVE, and kPcanQueueEmpty together
    // with a bus bit counts as empty, so that bus condition goes unreported.
    if (result == kPcanOk) {
        return {Kind::kMessage, be::BACKEND_OK};
    }
    if ((result & kPcanNoDriver) != 0) {
        return {Kind::kError, be::BACKEND_ERR_RECEIVE};
    }
    if ((result & kPcanQueueEmpty) != 0) {
        return {Kind::kEmpty, be::BACKEND_OK};
    }
    // Bus and queue conditions, the first that holds in this order.
    const struct {
        PcanResult bit;
        int error;
    } conditions[] = {
        {kPcanBusLight, be::BACKEND_ERR_BUS_LIGHT},
        {kPcanBusHeavy, be::BACKEND_ERR_BUS_HEAVY},
        {kPcanQueueOverrun, be::BACKEND_ERR_RECEIVE_QUEUE_OVERRUN},
        {kPcanBusOff, be::BACKEND_ERR_BUS_OFF},
        {kPcanOverrun, be::BACKEND_ERR_RECEIVE_OVERRUN},
    };
    // Only the first set bit in the list is reported: with kPcanBusHeavy and kPcanBusOff both set,
    // the error is BACKEND_ERR_BUS_HEAVY.
    for (const auto& condition : conditions) {
        if ((result & condition.bit) != 0) {
            return {Kind::kError, condition.error};
        }
    }
    // A nonzero result carrying none of the known bits makes Poll read again instead of failing.
    return {Kind::kRetry, be::BACKEND_OK};
}

int FromPcanMessage(const PcanMessage& message, be::ChannelMessage* frame) {
    // Clearing first leaves the frame all zero for an unknown type, and zeroes the unused data
    // bytes and fields for every known type.
    std::memset(frame, 0, sizeof *frame);
    switch (message.type) {
        case kPcanMessageStandard:
        case kPcanMessageExtended:
            frame->identifier = message.id;
            frame->flags = message.type == kPcanMessageExtended ? be::CHANNEL_MESSAGE_EXTENDED : 0;
            frame->length = be::ClampLength(message.length);
            std::memcpy(frame->data, message.data, frame->length);
            return be::BACKEND_OK;
        case kPcanMessageRemote:
        // A remote frame arrives as the remote bit alone or combined with the extended bit; any
        // other combination falls to default.
        case kPcanMessageRemote | kPcanMessageExtended:
            frame->identifier = message.id;
            frame->flags = be::CHANNEL_MESSAGE_REMOTE;
            if ((message.type & kPcanMessageExtended) != 0) {
                frame->flags |= be::CHANNEL_MESSAGE_EXTENDED;
            }
            frame->length = be::ClampLength(message.length);  // the requested length, no data
            return be::BACKEND_OK;
        case kPcanMessageStatus:
            frame->flags = be::CHANNEL_MESSAGE_STATUS_EVENT;
            // A status message carries no identifier. Its fourth data byte is passed on as the
            // identifier, and the length stays 0.
            frame->identifier = message.data[3];
            return be::BACKEND_OK;
        default:
            return be::BACKEND_ERR_RECEIVE;
    }
}

PcanMessage ToPcanMessage(const be::ChannelMessage& frame) {
    // Value-initialised, so the data bytes past the copied length are zero.
    PcanMessage message{};
    message.id = frame.identifier;
    message.type = be::SendsExtended(frame) ? kPcanMessageExtended : kPcanMessageStandard;
    if ((frame.flags & be::CHANNEL_MESSAGE_REMOTE) != 0) {
        message.type |= kPcanMessageRemote;  // length 0
        return message;
    }
    // The remote flag takes precedence, so data in a remote frame is dropped; a data frame copies
    // only the clamped length.
    message.length = be::ClampLength(frame.length);
    std::memcpy(message.data, frame.data, message.length);
    return message;
}

unsigned StatusBitsOf(PcanResult status) {
    const struct {
        PcanResult bit;
        unsigned status;
    } conditions[] = {
        {kPcanOverrun, be::CHANNEL_STATUS_DATA_OVERRUN},
        {kPcanBusHeavy, be::CHANNEL_STATUS_ERROR_WARNING},
        {kPcanBusOff, be::CHANNEL_STATUS_BUS_OFF},
        {kPcanNoDriver, be::CHANNEL_STATUS_INIT_MODE},
    };
    unsigned bits = 0;
    // Unlike ReadOutcomeOf, every set bit contributes: kPcanOverrun with kPcanBusOff gives
    // DATA_OVERRUN | BUS_OFF. Bits not in the table, such as kPcanBusLight and kPcanQueueOverrun,
    // add nothing.
    for (const auto& condition : conditions) {
        if ((status & condition.bit) != 0) {
            bits |= condition.status;
        }
    }
    return bits;
}

int OpenErrorOf(PcanResult result) {
    // Matches whole values, not bits, so one of these values combined with another bit gives
    // BACKEND_ERR_ADAPTER_LIBRARY.
    switch (result) {
        case 256:
        case 8192:
            return be::BACKEND_ERR_CHANNEL_OPEN;
        case 512:
        case 5120:
            return be::BACKEND_ERR_NO_CHANNEL;
        default:
            return be::BACKEND_ERR_ADAPTER_LIBRARY;
    }
}

int SendErrorOf(PcanResult result) {
    // Also matches whole values: kPcanBusOff together with any other bit is reported as
    // BACKEND_ERR_SEND.
    switch (result) {
        case kPcanBusOff:
            return be::BACKEND_ERR_BUS_OFF;
        case kPcanQueueTransmitFull:
            return be::BACKEND_ERR_TRANSMIT_QUEUE_FULL;
        default:
            return be::BACKEND_ERR_SEND;
    }
}

bool SplitVersionText(std::string_view text, std::u16string* version, std::u16string* manufacturer) {
    constexpr std::size_t kVersionLine = 0;
    constexpr std::size_t kManufacturerLine = 3;
    std::string_view lines[kManufacturerLine + 1];
    std::size_t count = 0;
    std::size_t start = 0;
    // At most four lines are split and the rest are never read. Because start may equal size, a
    // final line feed yields one more, empty line: "a\nb\nc\n" gives a, b, c and an empty fourth
    // line, which then fails below.
    while (count <= kManufacturerLine && start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines[count++] = line;
        start = end + 1;
    }
    // Empty text yields a single empty line (count 1), so it fails here, as does any text with
    // fewer than four lines.
    if (count <= kManufacturerLine || lines[kVersionLine].empty() || lines[kManufacturerLine].empty()) {
        return false;
    }
    *version = be::WidenText(lines[kVersionLine]);
    *manufacturer = be::WidenText(lines[kManufacturerLine]);
    return true;
}

}  // namespace kinetra::usbgate
