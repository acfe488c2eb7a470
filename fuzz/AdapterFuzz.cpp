// The three CAN-adapter stand-ins on one virtual CAN bus with a peer: the peer sends frames of any
// identifier, length, kind and content, the adapters write whatever their callers may pass (any
// identifier, length code, flags and type), and error frames and bus states come between. Every
// frame one side sends must reach every other side unchanged through each library's own receive
// records, each sender's frames in their order; every refused write must leave the bus alone.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "kinetra/adapters/canlib32.h"
#include "kinetra/adapters/pcan_usb.h"
#include "kinetra/adapters/vcinpl.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/hub/HubClient.h"
#include "kinetra/hub/HubProtocol.h"

namespace {

using kinetra::fuzz::Input;
using namespace kinetra;
using namespace kinetra::adapters;
using hub::CanFrame;
using Clock = std::chrono::steady_clock;

constexpr auto kArrivalBound = std::chrono::seconds(20);  // generous, for a loaded machine

bool Same(const CanFrame& a, const CanFrame& b) {
    return a.id == b.id && a.extended == b.extended && a.remote == b.remote && a.len == b.len &&
           (a.remote || std::memcmp(a.data, b.data, a.len) == 0);
}

// One side of the bus: what it must still receive, and how it reads its next frame (nullopt: none
// yet; events and status messages are skipped by the readers).
enum Side { kPeer, kCanlib, kPcan, kVci, kSides };

hub::Hub& TheHub() {
    static hub::Hub* const hub = [] {
        hub::HubOptions options;
        options.port = 0;
        auto* started = new hub::Hub(options);
        FUZZ_CHECK(started->Start() == 0);
        setenv("KINETRA_CAN_HUB", started->Address().c_str(), 1);
        return started;
    }();
    return *hub;
}

struct Bus {
    hub::HubClient peer;
    canlib::CanHandle canlib = -1;
    vci::VciHandle device = 0, channel = 0, control = 0;
    // What each side is still owed, by sender: frames of one sender arrive in their order, those
    // of different senders in any order (each races to the bus on its own).
    std::array<std::array<std::deque<CanFrame>, kSides>, kSides> expected;

    Bus() {
        FUZZ_CHECK(peer.Open("can0", 1000, TheHub().Address()) == 0);
        canInitializeLibrary();
        canlib = canOpenChannel(0, 0);
        FUZZ_CHECK(canlib >= 0);
        FUZZ_CHECK(canSetBitrate(canlib, 1000000) == canlib::kCanOk);
        FUZZ_CHECK(canBusOn(canlib) == canlib::kCanOk);
        FUZZ_CHECK(pcanInit(0x0014, pcan::kPcanInitExtended) == pcan::kPcanOk);
        FUZZ_CHECK(vciInitialize() == vci::kVciOk);
        vci::VciHandle enumeration = 0;
        vci::VciDeviceInfo info{};
        FUZZ_CHECK(vciEnumOpen(&enumeration) == vci::kVciOk);
        FUZZ_CHECK(vciEnumNext(enumeration, &info) == vci::kVciOk);
        vciEnumClose(enumeration);
        FUZZ_CHECK(vciDeviceOpen(&info.deviceId, &device) == vci::kVciOk);
        FUZZ_CHECK(vciChannelOpen(device, 0, 0, &channel) == vci::kVciOk);
        FUZZ_CHECK(vciChannelInitialize(channel, 1024, 1, 128, 1) == vci::kVciOk);
        FUZZ_CHECK(vciChannelActivate(channel, 1) == vci::kVciOk);
        FUZZ_CHECK(vciControlOpen(device, 0, &control) == vci::kVciOk);
        // Both frame formats: every frame the peer sends must reach each library.
        FUZZ_CHECK(vciControlInitialize(control, vci::kVciModeStandard | vci::kVciModeExtended, 0x00, 0x14) ==
                   vci::kVciOk);
        FUZZ_CHECK(vciControlStart(control, 1) == vci::kVciOk);
        FUZZ_CHECK(TheHub().WaitForParticipants("can0", 4, 20000));
    }
    ~Bus() {
        vciControlClose(control);
        vciChannelClose(channel);
        vciDeviceClose(device);
        pcanClose();
        canClose(canlib);
        peer.Close();
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    void Sent(Side from, const CanFrame& frame) {
        for (int side = 0; side < kSides; ++side) {
            if (side != from) {
                expected[static_cast<std::size_t>(side)][from].push_back(frame);
            }
        }
    }

    std::optional<CanFrame> Next(Side side) {
        CanFrame frame;
        switch (side) {
            case kPeer: {
                hub::HubMessage message;
                while (peer.Receive(message, 0) == hub::ReceiveResult::kMessage) {
                    if (message.kind == hub::HubMessage::Kind::kFrame) {
                        return message.frame;
                    }
                }
                return std::nullopt;
            }
            case kCanlib:
                for (;;) {
                    long id = 0;
                    unsigned dlc = 0;
                    unsigned flags = 0;
                    if (canReadWait(canlib, &id, frame.data, &dlc, &flags, nullptr, 0) != canlib::kCanOk) {
                        return std::nullopt;
                    }
                    if ((flags & (canlib::kCanMsgStd | canlib::kCanMsgExt)) == 0) {
                        continue;  // an error frame or overrun message
                    }
                    frame.id = static_cast<std::uint32_t>(id);
                    frame.extended = (flags & canlib::kCanMsgExt) != 0;
                    frame.remote = (flags & canlib::kCanMsgRtr) != 0;
                    FUZZ_CHECK(dlc <= 8);
                    frame.len = static_cast<std::uint8_t>(dlc);
                    return frame;
                }
            case kPcan:
                for (;;) {
                    pcan::PcanMessage message{};
                    const pcan::PcanResult result = pcanRead(&message);
                    if (result == pcan::kPcanQueueEmpty) {
                        return std::nullopt;
                    }
                    if (result != pcan::kPcanOk || message.type == pcan::kPcanMessageStatus) {
                        continue;
                    }
                    FUZZ_CHECK(message.length <= 8);
                    frame.id = message.id;
                    frame.extended = (message.type & pcan::kPcanMessageExtended) != 0;
                    frame.remote = (message.type & pcan::kPcanMessageRemote) != 0;
                    frame.len = message.length;
                    std::memcpy(frame.data, message.data, 8);
                    return frame;
                }
            default:
                for (;;) {
                    vci::VciMessage message{};
                    if (vciChannelReadMessage(channel, 0, &message) != vci::kVciOk) {
                        return std::nullopt;
                    }
                    if ((message.info & 0xFFU) != vci::kVciMessageData) {
                        continue;
                    }
                    frame.id = message.identifier;
                    frame.extended = (message.info & vci::kVciInfoExtended) != 0;
                    frame.remote = (message.info & vci::kVciInfoRemote) != 0;
                    const std::uint32_t length =
                        (message.info & vci::kVciInfoLengthMask) >> vci::kVciInfoLengthShift;
                    FUZZ_CHECK(length <= 8);
                    frame.len = static_cast<std::uint8_t>(length);
                    std::memcpy(frame.data, message.data, 8);
                    return frame;
                }
        }
    }

    // Every side receives what it is owed, each sender's frames in their order, and nothing else.
    void Settle() {
        const auto deadline = Clock::now() + kArrivalBound;
        for (int side = 0; side < kSides; ++side) {
            auto& owed = expected[static_cast<std::size_t>(side)];
            auto pending = [&owed] {
                return std::any_of(owed.begin(), owed.end(),
                                   [](const auto& queue) { return !queue.empty(); });
            };
            while (pending()) {
                FUZZ_CHECK(Clock::now() < deadline);
                if (const auto frame = Next(static_cast<Side>(side))) {
                    const auto sender = std::find_if(owed.begin(), owed.end(), [&frame](const auto& queue) {
                        return !queue.empty() && Same(*frame, queue.front());
                    });
                    FUZZ_CHECK(sender != owed.end());
                    sender->pop_front();
                }
            }
        }
    }
};

CanFrame ReadFrame(Input& in) {
    CanFrame frame;
    const std::uint8_t shape = in.Byte();
    frame.extended = (shape & 0x80) != 0;
    frame.remote = (shape & 0x40) != 0;
    frame.len = static_cast<std::uint8_t>(shape % 9);
    frame.id = in.Word() & (frame.extended ? hub::kMaxExtendedId : hub::kMaxStandardId);
    for (std::uint8_t i = 0; i < frame.len && !frame.remote; ++i) {
        frame.data[i] = in.Byte();
    }
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    Bus bus;
    int steps = 0;
    while (!in.Empty() && ++steps < 64) {
        const std::uint8_t op = in.Byte();
        switch (op % 5) {
            case 0: {
                const CanFrame frame = ReadFrame(in);
                FUZZ_CHECK(bus.peer.Send(frame));
                bus.Sent(kPeer, frame);
                break;
            }
            case 1: {
                // canWrite as any caller may call it: any identifier, length code and flags.
                const long id = static_cast<std::int32_t>(in.Word());
                const unsigned dlc = in.Byte() % 20;
                const unsigned flags = in.Byte() & 0x0F;
                std::uint8_t bytes[8] = {};
                for (std::uint8_t& b : bytes) {
                    b = in.Byte();
                }
                if (canWrite(bus.canlib, id, bytes, dlc, flags) == canlib::kCanOk) {
                    CanFrame frame;
                    frame.id = static_cast<std::uint32_t>(id);
                    frame.extended = (flags & canlib::kCanMsgExt) != 0;
                    frame.remote = (flags & canlib::kCanMsgRtr) != 0;
                    frame.len = static_cast<std::uint8_t>(std::min(dlc, 8U));
                    std::memcpy(frame.data, bytes, 8);
                    FUZZ_CHECK(hub::IsValidFrame(frame));
                    bus.Sent(kCanlib, frame);
                }
                break;
            }
            case 2: {
                pcan::PcanMessage message{};
                message.id = in.Word();
                message.type = in.Byte();
                message.length = in.Byte() % 16;
                for (std::uint8_t& b : message.data) {
                    b = in.Byte();
                }
                if (pcanWrite(&message) == pcan::kPcanOk) {
                    CanFrame frame;
                    frame.id = message.id;
                    frame.extended = (message.type & pcan::kPcanMessageExtended) != 0;
                    frame.remote = (message.type & pcan::kPcanMessageRemote) != 0;
                    frame.len = message.length;
                    std::memcpy(frame.data, message.data, 8);
                    FUZZ_CHECK(hub::IsValidFrame(frame));
                    bus.Sent(kPcan, frame);
                }
                break;
            }
            case 3: {
                vci::VciMessage message{};
                message.identifier = in.Word();
                message.info = in.Word() & 0x00FF00FFU;
                for (std::uint8_t& b : message.data) {
                    b = in.Byte();
                }
                if (vciChannelSendMessage(bus.channel, 0, &message) == vci::kVciOk) {
                    CanFrame frame;
                    frame.id = message.identifier;
                    frame.extended = (message.info & vci::kVciInfoExtended) != 0;
                    frame.remote = (message.info & vci::kVciInfoRemote) != 0;
                    frame.len = static_cast<std::uint8_t>((message.info & vci::kVciInfoLengthMask) >>
                                                          vci::kVciInfoLengthShift);
                    std::memcpy(frame.data, message.data, 8);
                    FUZZ_CHECK(hub::IsValidFrame(frame));
                    bus.Sent(kVci, frame);
                }
                break;
            }
            default: {
                // Error frames and error states leave the frames flowing.
                const std::uint8_t what = in.Byte() % 3;
                if (what == 0) {
                    TheHub().InjectErrorFrame("can0");
                } else {
                    TheHub().InjectBusState(
                        "can0", what == 1 ? hub::BusEvent::kErrorWarning : hub::BusEvent::kErrorPassive);
                }
                break;
            }
        }
        // Settle now and then, so that no receive queue overflows.
        if (steps % 16 == 0) {
            bus.Settle();
        }
    }
    bus.Settle();
    TheHub().InjectBusState("can0", hub::BusEvent::kBusOn);
    return 0;
}
