// The VCI stand-in against the hub: enumeration, controllers and message channels, frames both
// ways with a peer participant, bit rates, FIFOs and their limits, bus events, time-outs, a close
// that ends a waiting read, and injected failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"
#include "HubRelay.h"
#include "kinetra/adapters/vcinpl.h"

namespace kinetra::adapters {
namespace {

using namespace vci;
using hub::BusEvent;
using hub::HubClient;
using hub::testing::MakeFrame;
using hub::testing::MakeRemote;
using hub::testing::NextFrame;
using testing::AdapterFixture;
using testing::kWaitMs;

constexpr std::uint8_t kBtr1M[2] = {0x00, 0x14};
constexpr std::uint8_t kBtr500k[2] = {0x00, 0x1C};
constexpr std::uint8_t kBtr125k[2] = {0x03, 0x1C};

// Device 0 opened, one message channel and the control of one controller, closed in reverse.
class VciController {
  public:
    explicit VciController(std::uint32_t controller, std::uint16_t rxSize = 1024,
                           std::uint16_t txSize = 128) {
        EXPECT_EQ(vciInitialize(), kVciOk);
        VciHandle enumeration = 0;
        EXPECT_EQ(vciEnumOpen(&enumeration), kVciOk);
        VciDeviceInfo info{};
        EXPECT_EQ(vciEnumNext(enumeration, &info), kVciOk);
        EXPECT_EQ(vciEnumClose(enumeration), kVciOk);
        EXPECT_EQ(vciDeviceOpen(&info.deviceId, &device), kVciOk);
        EXPECT_EQ(vciChannelOpen(device, controller, 0, &channel), kVciOk);
        EXPECT_EQ(vciChannelInitialize(channel, rxSize, 1, txSize, 1), kVciOk);
        EXPECT_EQ(vciChannelActivate(channel, 1), kVciOk);
        EXPECT_EQ(vciControlOpen(device, controller, &control), kVciOk);
        // The library keeps a controller's timing for the process: start from 1 Mbit/s.
        EXPECT_EQ(Configure(kBtr1M), kVciOk);
    }
    ~VciController() {
        vciControlClose(control);
        vciChannelClose(channel);
        vciDeviceClose(device);
    }

    VciResult Configure(const std::uint8_t (&btr)[2], std::uint8_t mode = kVciModeStandard) {
        return vciControlInitialize(control, mode, btr[0], btr[1]);
    }

    // Starts the controller and takes the start information message.
    void Start() {
        ASSERT_EQ(vciControlStart(control, 1), kVciOk);
        VciMessage message{};
        ASSERT_EQ(vciChannelReadMessage(channel, kWaitMs, &message), kVciOk);
        EXPECT_EQ(message.info & 0xFFU, kVciMessageInfo);
        EXPECT_EQ(message.data[0], kVciInfoStart);
    }

    VciResult Send(const hub::CanFrame& frame, std::uint32_t timeoutMs = 0) {
        VciMessage message{};
        message.identifier = frame.id;
        message.info = kVciMessageData | (static_cast<std::uint32_t>(frame.len) << kVciInfoLengthShift) |
                       (frame.remote ? kVciInfoRemote : 0U) | (frame.extended ? kVciInfoExtended : 0U);
        std::memcpy(message.data, frame.data, 8);
        return vciChannelSendMessage(channel, timeoutMs, &message);
    }

    VciMessage Read(std::uint32_t timeoutMs = kWaitMs) {
        VciMessage message{};
        EXPECT_EQ(vciChannelReadMessage(channel, timeoutMs, &message), kVciOk);
        return message;
    }

    VciHandle device = 0;
    VciHandle channel = 0;
    VciHandle control = 0;
};

using VcinplTest = AdapterFixture;

TEST(VcinplExportTest, EveryFunctionIsExportedByName) {
    testing::ExpectExportsByName(VCINPL_PATH, kVciFunctions, "kinetraVciFail");
}

TEST_F(VcinplTest, EnumerationGivesOneDeviceWithTwoControllers) {
    ASSERT_EQ(vciInitialize(), kVciOk);
    ASSERT_EQ(vciInitialize(), kVciOk);
    VciHandle enumeration = 0;
    ASSERT_EQ(vciEnumOpen(&enumeration), kVciOk);
    VciDeviceInfo info{};
    ASSERT_EQ(vciEnumNext(enumeration, &info), kVciOk);
    EXPECT_STREQ(info.manufacturer, "Kinetra virtual CAN");
    EXPECT_NE(std::string(info.description), "");
    EXPECT_NE(std::string(info.hardwareId), "");
    VciDeviceInfo none{};
    EXPECT_EQ(vciEnumNext(enumeration, &none), kVciErrorNoMoreItems);
    EXPECT_EQ(vciEnumClose(enumeration), kVciOk);
    EXPECT_EQ(vciEnumClose(enumeration), kVciErrorInvalidHandle);

    VciHandle device = 0;
    ASSERT_EQ(vciDeviceOpen(&info.deviceId, &device), kVciOk);
    VciDeviceCaps caps{};
    ASSERT_EQ(vciDeviceGetCaps(device, &caps), kVciOk);
    EXPECT_EQ(caps.controllerCount, 2);
    VciHandle channel = 0;
    EXPECT_EQ(vciChannelOpen(device, 2, 0, &channel), kVciErrorInvalidArgument);
    const std::uint64_t unknown = info.deviceId + 100;
    VciHandle other = 0;
    EXPECT_EQ(vciDeviceOpen(&unknown, &other), kVciErrorInvalidArgument);
    EXPECT_EQ(vciDeviceClose(device), kVciOk);
    EXPECT_EQ(vciDeviceClose(device), kVciErrorInvalidHandle);
    EXPECT_EQ(vciDeviceGetCaps(device, &caps), kVciErrorInvalidHandle);
}

TEST_F(VcinplTest, FramesBothWaysWithAPeerAtTheSameBitRate) {
    VciController vci(0);
    ASSERT_EQ(vci.Configure(kBtr500k, kVciModeStandard | kVciModeExtended), kVciOk);
    vci.Start();
    HubClient peer;
    JoinPeer(peer, 0, 500000);

    ASSERT_EQ(vci.Send(MakeFrame(0x123, {1, 2, 3})), kVciOk);
    ASSERT_EQ(vci.Send(MakeFrame(0x1ABCDEF0, {0xFF}, true)), kVciOk);
    ASSERT_EQ(vci.Send(MakeRemote(0x601, 8)), kVciOk);
    EXPECT_TRUE(hub::testing::SameFrame(NextFrame(peer), MakeFrame(0x123, {1, 2, 3})));
    EXPECT_TRUE(hub::testing::SameFrame(NextFrame(peer), MakeFrame(0x1ABCDEF0, {0xFF}, true)));
    EXPECT_TRUE(hub::testing::SameFrame(NextFrame(peer), MakeRemote(0x601, 8)));

    ASSERT_TRUE(peer.Send(MakeFrame(0x581, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00})));
    ASSERT_TRUE(peer.Send(MakeFrame(0x18FF0001, {}, true)));
    ASSERT_TRUE(peer.Send(MakeRemote(0x701, 1)));
    const VciMessage first = vci.Read();
    EXPECT_EQ(first.identifier, 0x581U);
    EXPECT_EQ(first.info, kVciMessageData | (8U << kVciInfoLengthShift));
    EXPECT_EQ(first.data[4], 0x92);
    const VciMessage second = vci.Read();
    EXPECT_EQ(second.identifier, 0x18FF0001U);
    EXPECT_EQ(second.info, kVciMessageData | kVciInfoExtended);
    const VciMessage third = vci.Read();
    EXPECT_EQ(third.info, kVciMessageData | kVciInfoRemote | (1U << kVciInfoLengthShift));
    EXPECT_LE(first.timestamp, second.timestamp);
    EXPECT_LE(second.timestamp, third.timestamp);

    // Invalid messages are refused before they travel.
    VciMessage bad{};
    bad.identifier = 0x800;
    EXPECT_EQ(vciChannelSendMessage(vci.channel, 0, &bad), kVciErrorInvalidArgument);
    bad.identifier = 0x100;
    bad.info = kVciMessageData | (9U << kVciInfoLengthShift);
    EXPECT_EQ(vciChannelSendMessage(vci.channel, 0, &bad), kVciErrorInvalidArgument);
    bad.info = kVciMessageStatus;
    EXPECT_EQ(vciChannelSendMessage(vci.channel, 0, &bad), kVciErrorInvalidArgument);
}

// The operating mode chooses the frame formats the controller receives; a channel opened on a
// controller set before takes its mode too. Sending is not restricted.
TEST_F(VcinplTest, TheOperatingModeChoosesTheFramesTheControllerHears) {
    VciController vci(0);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    const struct {
        std::uint8_t mode;
        std::vector<std::uint32_t> heard;
    } cases[] = {
        {kVciModeStandard, {0x181}},
        {kVciModeExtended, {0x18FF0001}},
        {kVciModeStandard | kVciModeExtended, {0x18FF0001, 0x181}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        ASSERT_EQ(vci.Configure(kBtr1M, c.mode), kVciOk);
        VciHandle second = 0;
        ASSERT_EQ(vciChannelOpen(vci.device, 0, 0, &second), kVciOk);
        ASSERT_EQ(vciChannelInitialize(second, 16, 1, 16, 1), kVciOk);
        ASSERT_EQ(vciChannelActivate(second, 1), kVciOk);
        vci.Start();
        VciMessage message{};
        ASSERT_EQ(vciChannelReadMessage(second, kWaitMs, &message), kVciOk);  // the start
        ASSERT_EQ(message.data[0], kVciInfoStart);

        ASSERT_TRUE(peer.Send(MakeFrame(0x18FF0001, {1}, true)));
        ASSERT_TRUE(peer.Send(MakeFrame(0x181, {2})));
        // Marks the end of what was sent, in a format the mode hears.
        ASSERT_TRUE(peer.Send(MakeFrame(0x7E5, {3}, (c.mode & kVciModeStandard) == 0)));
        for (const VciHandle channel : {vci.channel, second}) {
            std::vector<std::uint32_t> heard;
            for (;;) {
                ASSERT_EQ(vciChannelReadMessage(channel, kWaitMs, &message), kVciOk);
                if (message.identifier == 0x7E5) {
                    break;
                }
                heard.push_back(message.identifier);
            }
            EXPECT_EQ(heard, c.heard);
        }
        ASSERT_EQ(vci.Send(MakeFrame(0x1ABCDEF0, {4}, true)), kVciOk);
        ASSERT_EQ(vci.Send(MakeFrame(0x123, {5})), kVciOk);
        EXPECT_EQ(NextFrame(peer).id, 0x1ABCDEF0U);
        EXPECT_EQ(NextFrame(peer).id, 0x123U);

        ASSERT_EQ(vciControlStart(vci.control, 0), kVciOk);
        EXPECT_EQ(vci.Read().data[0], kVciInfoStop);
        ASSERT_EQ(vciChannelClose(second), kVciOk);
    }
}

TEST_F(VcinplTest, EachControllerIsItsBusAndHearsOnlyItsBitRate) {
    VciController first(0);
    VciController second(1);
    ASSERT_EQ(first.Configure(kBtr500k), kVciOk);
    ASSERT_EQ(second.Configure(kBtr125k), kVciOk);
    first.Start();
    second.Start();
    HubClient on0At1000;
    HubClient on1At125;
    JoinPeer(on0At1000, 0, 1000000);
    JoinPeer(on1At125, 1, 125000);
    ASSERT_EQ(second.Send(MakeFrame(0x222, {2})), kVciOk);
    EXPECT_EQ(NextFrame(on1At125).id, 0x222U);
    ASSERT_TRUE(on0At1000.Send(MakeFrame(0x111, {1})));  // nobody at 1 Mbit/s on can0
    ASSERT_TRUE(on1At125.Send(MakeFrame(0x333, {3})));
    EXPECT_EQ(second.Read().identifier, 0x333U);
    VciMessage message{};
    EXPECT_EQ(vciChannelReadMessage(first.channel, 0, &message), kVciErrorNoMessage);

    // The line status reads the bus timing back; the controller hears 1 Mbit/s once set to it.
    VciLineStatus line{};
    ASSERT_EQ(vciControlGetStatus(first.control, &line), kVciOk);
    EXPECT_EQ(line.btr0, kBtr500k[0]);
    EXPECT_EQ(line.btr1, kBtr500k[1]);
    EXPECT_EQ(line.status, 0U);
    ASSERT_EQ(first.Configure(kBtr1M), kVciOk);  // stops the controller
    EXPECT_EQ(first.Read().data[0], kVciInfoStop);
    ASSERT_EQ(vciControlGetStatus(first.control, &line), kVciOk);
    EXPECT_EQ(line.status, kVciStatusInitMode);
    first.Start();
    ASSERT_TRUE(on0At1000.Send(MakeFrame(0x112, {})));
    EXPECT_EQ(first.Read().identifier, 0x112U);
    // Bus timings no controller can run.
    EXPECT_EQ(vciControlInitialize(first.control, kVciModeStandard, 0x00, 0x00), kVciErrorInvalidArgument);
    EXPECT_EQ(vciControlInitialize(first.control, 0, 0x00, 0x14), kVciErrorInvalidArgument);
}

TEST_F(VcinplTest, ReadsWaitUpToTheirTimeOutAndACloseEndsAWaitingRead) {
    VciController vci(0);
    vci.Start();
    VciMessage message{};
    EXPECT_EQ(vciChannelReadMessage(vci.channel, 0, &message), kVciErrorNoMessage);
    EXPECT_EQ(vciChannelReadMessage(vci.channel, 20, &message), kVciErrorTimeout);

    std::atomic<VciResult> result{kVciOk};
    std::thread reader([&] {
        VciMessage got{};
        result = vciChannelReadMessage(vci.channel, kVciInfinite, &got);
    });
    // A send on the same channel is not held up by the waiting read.
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    ASSERT_EQ(vci.Send(MakeFrame(0x100, {})), kVciOk);
    EXPECT_EQ(NextFrame(peer).id, 0x100U);
    ASSERT_EQ(vciChannelClose(vci.channel), kVciOk);
    reader.join();
    EXPECT_EQ(result.load(), kVciErrorInvalidHandle);
    EXPECT_EQ(vciChannelReadMessage(vci.channel, 0, &message), kVciErrorInvalidHandle);
}

TEST_F(VcinplTest, FramesWaitInTheTransmitFifoUntilTheControllerStarts) {
    VciController vci(0, 1024, 4);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    for (std::uint32_t id = 1; id <= 4; ++id) {
        ASSERT_EQ(vci.Send(MakeFrame(id, {})), kVciOk);
    }
    // Full: a send waits for its time-out.
    EXPECT_EQ(vci.Send(MakeFrame(5, {}), 20), kVciErrorTimeout);
    EXPECT_EQ(vci.Send(MakeFrame(5, {}), 0), kVciErrorTimeout);
    VciChannelStatus status{};
    ASSERT_EQ(vciChannelGetStatus(vci.channel, &status), kVciOk);
    EXPECT_EQ(status.txFillPercent, 100);
    EXPECT_EQ(status.line.status, kVciStatusTransmitPending | kVciStatusInitMode);
    EXPECT_EQ(peer.Pending(), 0U);

    // A send that waits gets room when the controller starts and sends.
    std::atomic<VciResult> waited{kVciErrorUnexpected};
    std::thread sender([&] { waited = vci.Send(MakeFrame(5, {}), kWaitMs); });
    vci.Start();
    sender.join();
    EXPECT_EQ(waited.load(), kVciOk);
    for (std::uint32_t id = 1; id <= 5; ++id) {
        EXPECT_EQ(NextFrame(peer).id, id);
    }
}

TEST_F(VcinplTest, AFullReceiveFifoReportsTheOverrunWhereTheGapIs) {
    VciController vci(0, 4);
    vci.Start();
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    for (std::uint32_t id = 1; id <= 10; ++id) {
        ASSERT_TRUE(peer.Send(MakeFrame(id, {})));
    }
    // The hub answers a command after every frame it relayed before it; the controller's reader
    // then has them all.
    HubClient witness;
    JoinPeer(witness, 0, 1000000);
    ASSERT_TRUE(peer.Send(MakeFrame(0x7FF, {})));
    ASSERT_TRUE(testing::SkipUntilFrame(witness, 0x7FF));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    VciChannelStatus status{};
    do {
        ASSERT_EQ(vciChannelGetStatus(vci.channel, &status), kVciOk);
    } while (status.rxOverrun == 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(vciChannelGetStatus(vci.channel, &status), kVciOk);
    EXPECT_EQ(status.rxOverrun, 1);
    EXPECT_EQ(status.rxFillPercent, 100);
    EXPECT_NE(status.line.status & kVciStatusOverrun, 0U);
    for (std::uint32_t id = 1; id <= 4; ++id) {
        EXPECT_EQ(vci.Read().identifier, id);
    }
    const VciMessage overrun = vci.Read();
    EXPECT_EQ(overrun.info & 0xFFU, kVciMessageStatus);
    EXPECT_EQ(overrun.data[0], kVciStatusOverrun);
}

TEST_F(VcinplTest, BusEventsArriveAsErrorAndStatusMessages) {
    VciController vci(0);
    vci.Start();
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    ASSERT_TRUE(hub_->InjectErrorFrame("can0"));
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kErrorWarning));
    VciMessage message = vci.Read();
    EXPECT_EQ(message.info & 0xFFU, kVciMessageError);
    EXPECT_EQ(message.data[0], kVciErrorFrameOther);
    message = vci.Read();
    EXPECT_EQ(message.info & 0xFFU, kVciMessageStatus);
    EXPECT_EQ(message.data[0], kVciStatusErrorWarning);
    VciLineStatus line{};
    ASSERT_EQ(vciControlGetStatus(vci.control, &line), kVciOk);
    EXPECT_EQ(line.status, kVciStatusErrorWarning);

    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOff));
    EXPECT_EQ(vci.Read().data[0], kVciStatusBusOff);
    // Bus-off: the frame waits in the FIFO and goes out when the bus is back.
    ASSERT_EQ(vci.Send(MakeFrame(0x200, {})), kVciOk);
    ASSERT_EQ(vciControlGetStatus(vci.control, &line), kVciOk);
    EXPECT_EQ(line.status, kVciStatusBusOff | kVciStatusTransmitPending);
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOn));
    EXPECT_EQ(vci.Read().data[0], 0);
    // The peer, one of ours, hears the bus events too; then the frame.
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kErrorFrame);
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kErrorWarning);
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kBusOff);
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kBusOn);
    EXPECT_EQ(NextFrame(peer).id, 0x200U);
}

// The hub goes away under a started controller (the adapter's bus is gone) and comes back on its
// port: the controller reports bus-off, takes what is sent meanwhile (and drops it) and is on the
// bus again by itself, reporting it.
TEST_F(VcinplTest, AControllerWhoseHubGoesAwayIsBusOffUntilItJoinsTheNewHub) {
    VciController vci(0);
    vci.Start();
    hub_->Stop();
    VciMessage message = vci.Read();
    EXPECT_EQ(message.info & 0xFFU, kVciMessageStatus);
    EXPECT_EQ(message.data[0], kVciStatusBusOff);
    VciLineStatus line{};
    ASSERT_EQ(vciControlGetStatus(vci.control, &line), kVciOk);
    EXPECT_EQ(line.status & kVciStatusBusOff, kVciStatusBusOff);
    ASSERT_EQ(vci.Send(MakeFrame(0x201, {1})), kVciOk);

    RestartHub();
    message = vci.Read();
    EXPECT_EQ(message.info & 0xFFU, kVciMessageStatus);
    EXPECT_EQ(message.data[0], 0);  // error-active again
    ASSERT_EQ(vciControlGetStatus(vci.control, &line), kVciOk);
    EXPECT_EQ(line.status & kVciStatusBusOff, 0U);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    ASSERT_TRUE(peer.Send(MakeFrame(0x202, {2})));
    EXPECT_EQ(vci.Read().identifier, 0x202U);
    ASSERT_TRUE(hub_->WaitForParticipants("can0", 2, kWaitMs));
}

// The controller's own connection to the bus is cut while the bus goes on (the adapter's cable
// pulled) and comes back: what waited in its FIFO when the connection went, and what is sent
// while it is gone, is lost with it; only what is sent once it is back goes out.
TEST_F(VcinplTest, NothingWaitingOrSentWhileTheConnectionIsGoneGoesOutWhenItIsBack) {
    hub::testing::HubRelay relay(Port());
    ASSERT_TRUE(relay.Start());
    setenv("KINETRA_CAN_HUB", relay.Address().c_str(), 1);
    VciController vci(0);
    vci.Start();
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOff));
    EXPECT_EQ(vci.Read().data[0], kVciStatusBusOff);
    ASSERT_EQ(vci.Send(MakeFrame(0x301, {1})), kVciOk);  // waits in the FIFO

    relay.Cut();
    EXPECT_EQ(vci.Read().data[0], kVciStatusBusOff);  // the connection ended
    ASSERT_EQ(vci.Send(MakeFrame(0x302, {2})), kVciOk);
    VciLineStatus line{};
    ASSERT_EQ(vciControlGetStatus(vci.control, &line), kVciOk);
    EXPECT_EQ(line.status, kVciStatusBusOff);

    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOn));
    relay.Restore();
    EXPECT_EQ(vci.Read().data[0], 0);  // on the bus again by itself
    ASSERT_EQ(vci.Send(MakeFrame(0x303, {3})), kVciOk);
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kBusOff);
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kBusOn);
    EXPECT_EQ(NextFrame(peer).id, 0x303U);
}

// A stop drops what waits in the FIFO: a restart after a bus-off (stop, then start) sends nothing
// from before it.
TEST_F(VcinplTest, AStopDropsWhatWaitsToBeSent) {
    VciController vci(0);
    vci.Start();
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOff));
    EXPECT_EQ(vci.Read().data[0], kVciStatusBusOff);
    ASSERT_EQ(vci.Send(MakeFrame(0x311, {1})), kVciOk);  // waits in the FIFO
    ASSERT_EQ(vciControlStart(vci.control, 0), kVciOk);
    const VciMessage stop = vci.Read();
    EXPECT_EQ(stop.info & 0xFFU, kVciMessageInfo);
    EXPECT_EQ(stop.data[0], kVciInfoStop);
    VciLineStatus line{};
    ASSERT_EQ(vciControlGetStatus(vci.control, &line), kVciOk);
    EXPECT_EQ(line.status, kVciStatusInitMode);

    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOn));
    vci.Start();
    ASSERT_EQ(vci.Send(MakeFrame(0x312, {2})), kVciOk);
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kBusOff);
    EXPECT_EQ(hub::testing::NextEvent(peer), BusEvent::kBusOn);
    EXPECT_EQ(NextFrame(peer).id, 0x312U);
}

TEST_F(VcinplTest, AControllerHasOneControlAndNeedsTheHubToStart) {
    VciController vci(1);
    VciHandle second = 0;
    EXPECT_EQ(vciControlOpen(vci.device, 1, &second), kVciErrorAccessDenied);
    // A channel cannot be exclusive beside another.
    VciHandle channel = 0;
    EXPECT_EQ(vciChannelOpen(vci.device, 1, 1, &channel), kVciErrorAccessDenied);
    hub_->Stop();
    EXPECT_EQ(vciControlStart(vci.control, 1), kVciErrorNoBus);
    VciLineStatus line{};
    ASSERT_EQ(vciControlGetStatus(vci.control, &line), kVciOk);
    EXPECT_EQ(line.status, kVciStatusInitMode);
}

TEST_F(VcinplTest, InjectedFailuresReplaceTheResultOfTheChosenCalls) {
    ASSERT_EQ(kinetraVciFail("vciControlStart=0xE0010001*1, vciEnumNext"), 0);
    {
        VciHandle enumeration = 0;
        ASSERT_EQ(vciInitialize(), kVciOk);
        ASSERT_EQ(vciEnumOpen(&enumeration), kVciOk);
        VciDeviceInfo info{};
        EXPECT_EQ(vciEnumNext(enumeration, &info), kVciErrorUnexpected);
        EXPECT_EQ(vciEnumNext(enumeration, &info), kVciErrorUnexpected);
        EXPECT_EQ(vciEnumClose(enumeration), kVciOk);
    }
    ASSERT_EQ(kinetraVciFail("vciControlStart=0xE0010001*1"), 0);
    VciController vci(0);
    EXPECT_EQ(vciControlStart(vci.control, 1), kVciErrorUnexpected);
    EXPECT_EQ(vciControlStart(vci.control, 1), kVciOk);  // once only
    ASSERT_EQ(kinetraVciFail("vciChannelReadMessage=0xE001000B"), 0);
    VciMessage message{};
    EXPECT_EQ(vciChannelReadMessage(vci.channel, kVciInfinite, &message), kVciErrorTimeout);
    EXPECT_EQ(kinetraVciFail("vciChannelReadMessage=zz"), -1);  // malformed: the table stays
    EXPECT_EQ(vciChannelReadMessage(vci.channel, kVciInfinite, &message), kVciErrorTimeout);
    // Sixteen hex digits are the result's bit pattern; a seventeenth is refused.
    ASSERT_EQ(kinetraVciFail("vciChannelReadMessage=0xFFFFFFFFFFFFFFFF*1"), 0);
    EXPECT_EQ(vciChannelReadMessage(vci.channel, kVciInfinite, &message), static_cast<VciResult>(-1));
    EXPECT_EQ(kinetraVciFail("vciChannelReadMessage=0x1FFFFFFFFFFFFFFFF"), -1);
    ASSERT_EQ(kinetraVciFail(""), 0);
    EXPECT_EQ(vciChannelReadMessage(vci.channel, kWaitMs, &message), kVciOk);  // the start message
}

}  // namespace
}  // namespace kinetra::adapters
