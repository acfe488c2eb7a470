// Register messages as Dravex2 puts them on a CAN back-end of library type 2 (29-bit frames), and
// back: its own encoder and decoder between its messages and the virtual bus's frames.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "Protocol.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/hub/HubClient.h"

namespace kinetra::simcan::testing {

inline hub::CanFrame EncodeForBus(const dravex::MCMessage& message) {
    backend::ChannelMessage encoded{};
    EXPECT_EQ(dravex::EncodeFrame(message, DRX_LIBRARY_CAN_29BIT, &encoded), DRX_OK);
    hub::CanFrame frame;
    frame.id = encoded.identifier;
    frame.extended = (encoded.flags & backend::CHANNEL_MESSAGE_EXTENDED) != 0;
    frame.remote = (encoded.flags & backend::CHANNEL_MESSAGE_REMOTE) != 0;
    frame.len = encoded.length;
    std::memcpy(frame.data, encoded.data, sizeof frame.data);
    return frame;
}

inline dravex::MCMessage DecodeFromBus(const hub::CanFrame& frame) {
    backend::ChannelMessage message{};
    message.identifier = frame.id;
    message.flags = static_cast<std::uint8_t>((frame.extended ? backend::CHANNEL_MESSAGE_EXTENDED : 0) |
                                              (frame.remote ? backend::CHANNEL_MESSAGE_REMOTE : 0));
    message.length = frame.len;
    std::memcpy(message.data, frame.data, sizeof message.data);
    dravex::MCMessage decoded;
    EXPECT_EQ(dravex::DecodeFrame(message, &decoded), dravex::FrameKind::Message);
    return decoded;
}

}  // namespace kinetra::simcan::testing
