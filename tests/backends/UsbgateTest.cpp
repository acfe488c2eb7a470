// Usbgate's own mappings as tables (adapter reads, messages both ways, status, results, the version
// text), and the back-end over the USB adapter stand-in: the started state, the 11-bit frame type,
// injected failures and results of every adapter call, a receive that ends by its time-out without
// spinning, and bus off on send.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "kinetra/adapters/pcan_usb.h"
#include "kinetra/usbgate/Usbgate.h"

namespace kinetra::usbgate {
namespace {

namespace be = backend;
using namespace adapters::pcan;
using be::ChannelMessage;
using be::testing::BackendApi;
using be::testing::BackendHubFixture;
using be::testing::BackendSide;
using be::testing::Frame;
using be::testing::kUsbgate;
using be::testing::kWaitMs;
using hub::testing::MakeFrame;
using hub::testing::NextFrame;
using Kind = ReadOutcome::Kind;

PcanMessage Message(std::uint32_t id, std::uint8_t type, std::uint8_t length,
                    std::initializer_list<std::uint8_t> data) {
    PcanMessage message{};
    message.id = id;
    message.type = type;
    message.length = length;
    std::copy(data.begin(), data.end(), message.data);
    return message;
}

// ---------------------------------------------------------------------------------------------
// Mappings

TEST(UsbgateMapping, WhatAnAdapterReadMeans) {
    const struct {
        PcanResult result;
        Kind kind;
        int error;
    } cases[] = {
        {kPcanOk, Kind::kMessage, be::BACKEND_OK},
        {kPcanNoDriver, Kind::kError, be::BACKEND_ERR_RECEIVE},
        {kPcanNoDriver | kPcanQueueEmpty, Kind::kError, be::BACKEND_ERR_RECEIVE},
        {kPcanQueueEmpty, Kind::kEmpty, be::BACKEND_OK},
        {kPcanQueueEmpty | kPcanBusLight, Kind::kEmpty, be::BACKEND_OK},
        {kPcanBusLight, Kind::kError, be::BACKEND_ERR_BUS_LIGHT},
        {kPcanBusHeavy, Kind::kError, be::BACKEND_ERR_BUS_HEAVY},
        {kPcanBusLight | kPcanBusHeavy, Kind::kError, be::BACKEND_ERR_BUS_LIGHT},
        {kPcanQueueOverrun, Kind::kError, be::BACKEND_ERR_RECEIVE_QUEUE_OVERRUN},
        {kPcanBusOff, Kind::kError, be::BACKEND_ERR_BUS_OFF},
        {kPcanOverrun, Kind::kError, be::BACKEND_ERR_RECEIVE_OVERRUN},
        {kPcanTransmitFull, Kind::kRetry, be::BACKEND_OK},
        {kPcanQueueTransmitFull, Kind::kRetry, be::BACKEND_OK},
        {kPcanIllegalHw, Kind::kRetry, be::BACKEND_OK},
    };
    for (const auto& c : cases) {
        const ReadOutcome outcome = ReadOutcomeOf(c.result);
        EXPECT_EQ(outcome.kind, c.kind) << std::hex << c.result;
        EXPECT_EQ(outcome.error, c.error) << std::hex << c.result;
    }
}

TEST(UsbgateMapping, ReceivedMessages) {
    const struct {
        const char* name;
        PcanMessage message;
        int result;
        ChannelMessage expected;
    } cases[] = {
        {"standard", Message(0x123, kPcanMessageStandard, 3, {1, 2, 3, 9}), be::BACKEND_OK,
         Frame(0x123, {1, 2, 3})},
        {"extended", Message(0x1ABCDEF0, kPcanMessageExtended, 1, {7}), be::BACKEND_OK,
         Frame(0x1ABCDEF0, {7}, be::CHANNEL_MESSAGE_EXTENDED)},
        {"length above 8", Message(0x100, kPcanMessageStandard, 12, {1, 2, 3, 4, 5, 6, 7, 8}), be::BACKEND_OK,
         Frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"remote: the requested length, no data", Message(0x701, kPcanMessageRemote, 2, {5, 6}),
         be::BACKEND_OK, Frame(0x701, {0, 0}, be::CHANNEL_MESSAGE_REMOTE)},
        {"extended remote is a frame", Message(0x18FF0001, kPcanMessageRemote | kPcanMessageExtended, 0, {}),
         be::BACKEND_OK, Frame(0x18FF0001, {}, be::CHANNEL_MESSAGE_REMOTE | be::CHANNEL_MESSAGE_EXTENDED)},
        {"status: the fourth data byte", Message(0, kPcanMessageStatus, 4, {0, 0, 0, kPcanBusHeavy}),
         be::BACKEND_OK, Frame(kPcanBusHeavy, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
        {"unknown type", Message(0x5, 0x04, 1, {1}), be::BACKEND_ERR_RECEIVE, Frame(0, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelMessage frame;
        std::memset(&frame, 0xEE, sizeof frame);  // nothing of an earlier frame stays
        EXPECT_EQ(FromPcanMessage(c.message, &frame), c.result);
        EXPECT_EQ(frame.identifier, c.expected.identifier);
        EXPECT_EQ(frame.flags, c.expected.flags);
        EXPECT_EQ(frame.length, c.expected.length);
        EXPECT_EQ(std::memcmp(frame.data, c.expected.data, sizeof frame.data), 0);
    }
}

TEST(UsbgateMapping, SentMessages) {
    ChannelMessage tooLong = Frame(0x321, {1, 2, 3, 4, 5, 6, 7, 8});
    tooLong.length = 12;
    const struct {
        const char* name;
        ChannelMessage frame;
        PcanMessage expected;
    } cases[] = {
        {"standard", Frame(0x123, {1, 2, 3}), Message(0x123, kPcanMessageStandard, 3, {1, 2, 3})},
        {"extended", Frame(0x5, {9}, be::CHANNEL_MESSAGE_EXTENDED),
         Message(0x5, kPcanMessageExtended, 1, {9})},
        {"identifier above 11 bits", Frame(0x1400C0DE, {}), Message(0x1400C0DE, kPcanMessageExtended, 0, {})},
        {"length above 8", tooLong, Message(0x321, kPcanMessageStandard, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"remote with length 0", Frame(0x601, {1, 2}, be::CHANNEL_MESSAGE_REMOTE),
         Message(0x601, kPcanMessageRemote, 0, {})},
        {"extended remote", Frame(0x18FF0001, {}, be::CHANNEL_MESSAGE_REMOTE | be::CHANNEL_MESSAGE_EXTENDED),
         Message(0x18FF0001, kPcanMessageRemote | kPcanMessageExtended, 0, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PcanMessage message = ToPcanMessage(c.frame);
        EXPECT_EQ(message.id, c.expected.id);
        EXPECT_EQ(message.type, c.expected.type);
        EXPECT_EQ(message.length, c.expected.length);
        EXPECT_EQ(std::memcmp(message.data, c.expected.data, sizeof message.data), 0);
    }
}

TEST(UsbgateMapping, StatusBitsCombine) {
    const struct {
        PcanResult status;
        unsigned expected;
    } cases[] = {
        {kPcanOk, 0},
        {kPcanOverrun, be::CHANNEL_STATUS_DATA_OVERRUN},
        {kPcanBusHeavy, be::CHANNEL_STATUS_ERROR_WARNING},
        {kPcanBusOff, be::CHANNEL_STATUS_BUS_OFF},
        {kPcanNoDriver, be::CHANNEL_STATUS_INIT_MODE},
        {kPcanOverrun | kPcanBusOff, be::CHANNEL_STATUS_DATA_OVERRUN | be::CHANNEL_STATUS_BUS_OFF},
        {kPcanOverrun | kPcanBusHeavy | kPcanBusOff | kPcanNoDriver,
         be::CHANNEL_STATUS_DATA_OVERRUN | be::CHANNEL_STATUS_ERROR_WARNING | be::CHANNEL_STATUS_BUS_OFF |
             be::CHANNEL_STATUS_INIT_MODE},
        {kPcanBusLight, 0},
        {kPcanQueueEmpty, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusBitsOf(c.status), c.expected) << std::hex << c.status;
    }
}

TEST(UsbgateMapping, OpenAndSendResults) {
    const struct {
        PcanResult result;
        int open;
        int send;
    } cases[] = {
        {256, be::BACKEND_ERR_CHANNEL_OPEN, be::BACKEND_ERR_SEND},
        {8192, be::BACKEND_ERR_CHANNEL_OPEN, be::BACKEND_ERR_SEND},
        {512, be::BACKEND_ERR_NO_CHANNEL, be::BACKEND_ERR_SEND},
        {5120, be::BACKEND_ERR_NO_CHANNEL, be::BACKEND_ERR_SEND},
        {kPcanBusOff, be::BACKEND_ERR_ADAPTER_LIBRARY, be::BACKEND_ERR_BUS_OFF},
        {kPcanQueueTransmitFull, be::BACKEND_ERR_ADAPTER_LIBRARY, be::BACKEND_ERR_TRANSMIT_QUEUE_FULL},
        {kPcanIllegalParameterValue, be::BACKEND_ERR_ADAPTER_LIBRARY, be::BACKEND_ERR_SEND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenErrorOf(c.result), c.open) << c.result;
        EXPECT_EQ(SendErrorOf(c.result), c.send) << c.result;
    }
    EXPECT_EQ(FrameTypeOf(be::LIBRARY_MODE_STANDARD), kPcanInitStandard);
    EXPECT_EQ(FrameTypeOf(be::LIBRARY_MODE_EXTENDED), kPcanInitExtended);
    EXPECT_EQ(FrameTypeOf(0), kPcanInitExtended);
}

TEST(UsbgateMapping, VersionTextLines) {
    const struct {
        const char* text;
        bool ok;
        const char16_t* version;
        const char16_t* manufacturer;
    } cases[] = {
        {"4.2.0.117\nVirtual CAN bus adapter driver\nChannel can0\nKinetra virtual CAN", true, u"4.2.0.117",
         u"Kinetra virtual CAN"},
        {"1.0\r\ndriver\r\nchannel\r\nMaker\r\n", true, u"1.0", u"Maker"},
        {"a\nb\nc\nd\ne", true, u"a", u"d"},
        {"1.0\ndriver\nchannel", false, u"", u""},
        {"", false, u"", u""},
        {"\ndriver\nchannel\nMaker", false, u"", u""},
        {"1.0\ndriver\nchannel\n", false, u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::u16string version;
        std::u16string manufacturer;
        EXPECT_EQ(SplitVersionText(c.text, &version, &manufacturer), c.ok);
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(manufacturer, c.manufacturer);
    }
}

// ---------------------------------------------------------------------------------------------
// Over the USB adapter stand-in

class UsbgateTest : public BackendHubFixture {
  protected:
    void TearDown() override {
        kinetraPcanFail("");
        side.CloseAll();
        BackendHubFixture::TearDown();
    }

    const BackendApi& api() { return side.api(); }

    BackendSide side{kUsbgate};
};

TEST_F(UsbgateTest, ReceiveAndSendNeedAStartedChannel) {
    side.OpenDevice();
    const int channel = side.OpenChannel(0, be::BACKEND_BITRATE_1M, false);
    ChannelMessage frame = Frame(0x123, {1});
    const auto expectNotStarted = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(api().channelReceiveMessage(channel, 0, &frame), be::BACKEND_ERR_NOT_STARTED);
        EXPECT_EQ(api().channelSendMessage(channel, 0, &frame), be::BACKEND_ERR_NOT_STARTED);
    };
    expectNotStarted("before channelStart");
    ASSERT_EQ(api().channelStart(channel), be::BACKEND_OK);
    EXPECT_EQ(api().channelSendMessage(channel, 0, &frame), be::BACKEND_OK);
    ASSERT_EQ(api().channelStop(channel), be::BACKEND_OK);
    expectNotStarted("after channelStop");
    ASSERT_EQ(api().channelStart(channel), be::BACKEND_OK);
    ASSERT_EQ(api().channelClose(channel), be::BACKEND_OK);
    side.Forget(channel);
    expectNotStarted("after channelClose");
}

// Library mode 1 initialises the adapter for 11-bit frames: 29-bit frames are neither sent nor heard.
TEST_F(UsbgateTest, TheFirstLibraryModeStaysAndModeOneKeepsToElevenBitFrames) {
    ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_STANDARD), be::BACKEND_OK);
    const int channel = side.OpenStarted(be::LIBRARY_MODE_EXTENDED);
    hub::HubClient peer;
    JoinPeer(peer);
    ChannelMessage extended = Frame(0x1ABCDEF0, {1}, be::CHANNEL_MESSAGE_EXTENDED);
    EXPECT_EQ(api().channelSendMessage(channel, 0, &extended), be::BACKEND_ERR_SEND);
    ChannelMessage wide = Frame(0x1400C0DE, {1});
    EXPECT_EQ(api().channelSendMessage(channel, 0, &wide), be::BACKEND_ERR_SEND);
    ChannelMessage standard = Frame(0x123, {1});
    EXPECT_EQ(api().channelSendMessage(channel, 0, &standard), be::BACKEND_OK);
    EXPECT_EQ(NextFrame(peer).id, 0x123U);

    ASSERT_TRUE(peer.Send(MakeFrame(0x0ABCDEF0, {2}, true)));
    ASSERT_TRUE(peer.Send(MakeFrame(0x124, {3})));
    const auto received = side.ReceiveFrame(channel);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->identifier, 0x124U);
}

struct FailureCase {
    const char* failure;  // failure table of the stand-in
    const char* call;
    std::function<int(const BackendApi&, int channel)> run;
    int expected;
};

TEST_F(UsbgateTest, AdapterResultsGiveTheirCodes) {
    const auto count = [](const BackendApi& a, int) {
        int n = -1;
        const int result = a.getNumDevices(&n);
        EXPECT_EQ(n, result == be::BACKEND_OK ? 1 : 0);
        return result;
    };
    const auto info = [](const BackendApi& a, int) {
        be::DeviceInfo record{};
        return a.deviceGetInfo(0, &record);
    };
    const auto openDevice = [](const BackendApi& a, int) {
        int device = -1;
        return a.deviceOpen(0, &device);
    };
    const auto closeDevice = [](const BackendApi& a, int) { return a.deviceClose(0); };
    const auto setParam = [](const BackendApi& a, int channel) {
        unsigned code = be::BACKEND_BITRATE_1M;
        return a.channelSetParam(channel, 0, &code);
    };
    const auto status = [](const BackendApi& a, int channel) {
        unsigned bits = 0xFF;
        EXPECT_EQ(a.channelGetStatus(channel, &bits), be::BACKEND_OK);
        return static_cast<int>(bits);
    };
    const auto receive = [](const BackendApi& a, int channel) {
        ChannelMessage frame{};
        return a.channelReceiveMessage(channel, 100, &frame);
    };
    const auto send = [](const BackendApi& a, int channel) {
        ChannelMessage frame = Frame(0x123, {1});
        return a.channelSendMessage(channel, 0, &frame);
    };
    const FailureCase cases[] = {
        {"pcanVersionInfo*1", "getNumDevices", count, be::BACKEND_ERR_NO_DEVICE},
        {"pcanVersionInfo*1", "deviceGetInfo", info, be::BACKEND_ERR_NO_DEVICE},
        {"pcanVersionInfo*1", "deviceOpen", openDevice, be::BACKEND_ERR_NO_DEVICE},
        {"pcanVersionInfo*1", "deviceClose", closeDevice, be::BACKEND_ERR_NO_DEVICE},
        {"pcanInit*1", "channelSetParam: a refused bit rate", setParam, be::BACKEND_ERR_PARAM_WRITE},
        {"pcanStatus=0x12*1", "channelGetStatus", status,
         be::CHANNEL_STATUS_DATA_OVERRUN | be::CHANNEL_STATUS_BUS_OFF},
        {"pcanStatus=0x21A*1", "channelGetStatus", status,
         be::CHANNEL_STATUS_DATA_OVERRUN | be::CHANNEL_STATUS_ERROR_WARNING | be::CHANNEL_STATUS_BUS_OFF |
             be::CHANNEL_STATUS_INIT_MODE},
        {"pcanRead=0x200*1", "receive", receive, be::BACKEND_ERR_RECEIVE},
        {"pcanRead=4*1", "receive", receive, be::BACKEND_ERR_BUS_LIGHT},
        {"pcanRead=8*1", "receive", receive, be::BACKEND_ERR_BUS_HEAVY},
        {"pcanRead=0x40*1", "receive", receive, be::BACKEND_ERR_RECEIVE_QUEUE_OVERRUN},
        {"pcanRead=0x10*1", "receive", receive, be::BACKEND_ERR_BUS_OFF},
        {"pcanRead=2*1", "receive", receive, be::BACKEND_ERR_RECEIVE_OVERRUN},
        {"pcanRead=1", "receive: unknown results end by the time-out", receive, be::BACKEND_ERR_NO_MESSAGE},
        {"pcanWrite=16*1", "send", send, be::BACKEND_ERR_BUS_OFF},
        {"pcanWrite=128*1", "send", send, be::BACKEND_ERR_TRANSMIT_QUEUE_FULL},
        {"pcanWrite*1", "send", send, be::BACKEND_ERR_SEND},
    };
    const int channel = side.OpenStarted();
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " with " + c.failure);
        ASSERT_EQ(kinetraPcanFail(c.failure), 0);
        EXPECT_EQ(c.run(api(), channel), c.expected);
        ASSERT_EQ(kinetraPcanFail(""), 0);
    }
}

TEST_F(UsbgateTest, ChannelOpenResults) {
    ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
    const struct {
        const char* failure;
        int expected;
    } cases[] = {
        {"pcanInit=256*1", be::BACKEND_ERR_CHANNEL_OPEN},
        {"pcanInit=8192*1", be::BACKEND_ERR_CHANNEL_OPEN},
        {"pcanInit=512*1", be::BACKEND_ERR_NO_CHANNEL},
        {"pcanInit=5120*1", be::BACKEND_ERR_NO_CHANNEL},
        {"pcanInit=0x8000*1", be::BACKEND_ERR_ADAPTER_LIBRARY},
        // The queues could not be emptied: the adapter is closed again.
        {"pcanResetClient=0x8000*1", be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"pcanResetClient=5120*1", be::BACKEND_ERR_NO_CHANNEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        ASSERT_EQ(kinetraPcanFail(c.failure), 0);
        int channel = -1;
        EXPECT_EQ(api().channelOpen(0, 0, &channel), c.expected);
        EXPECT_EQ(channel, -1);
        EXPECT_EQ(pcanStatus(), kPcanNoDriver);  // the adapter is not left initialised
    }
    int channel = -1;
    ASSERT_EQ(api().channelOpen(0, 0, &channel), be::BACKEND_OK);
    EXPECT_EQ(pcanStatus(), kPcanOk);
    ASSERT_EQ(kinetraPcanFail("pcanClose*1"), 0);
    EXPECT_EQ(api().channelClose(channel), be::BACKEND_ERR_CHANNEL_CLOSE);
    EXPECT_EQ(api().channelClose(channel), be::BACKEND_OK);
}

// A receive polls the adapter, which never waits; between empty polls it sleeps.
TEST_F(UsbgateTest, AWaitingReceiveDoesNotSpin) {
    const int channel = side.OpenStarted();
    side.Drain(channel);
    constexpr int kTimeoutMs = 300;
    timespec cpuBefore{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    const auto start = std::chrono::steady_clock::now();
    ChannelMessage frame{};
    EXPECT_EQ(api().channelReceiveMessage(channel, kTimeoutMs, &frame), be::BACKEND_ERR_NO_MESSAGE);
    const auto wall = std::chrono::steady_clock::now() - start;
    timespec cpuAfter{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    const auto cpu = std::chrono::seconds(cpuAfter.tv_sec - cpuBefore.tv_sec) +
                     std::chrono::nanoseconds(cpuAfter.tv_nsec - cpuBefore.tv_nsec);
    EXPECT_GE(wall, std::chrono::milliseconds(kTimeoutMs - 10));
    EXPECT_LT(cpu, wall / 2);
}

TEST_F(UsbgateTest, ASendOnABusThatIsOffIsRefused) {
    const int channel = side.OpenStarted();
    ASSERT_TRUE(hub_->InjectBusState("can0", hub::BusEvent::kBusOff));
    ChannelMessage frame = Frame(0x123, {1});
    EXPECT_TRUE(be::testing::WaitUntil(
        [&] { return api().channelSendMessage(channel, 0, &frame) == be::BACKEND_ERR_BUS_OFF; }));
    ASSERT_TRUE(hub_->InjectBusState("can0", hub::BusEvent::kBusOn));
    EXPECT_TRUE(be::testing::WaitUntil(
        [&] { return api().channelSendMessage(channel, 0, &frame) == be::BACKEND_OK; }));
}

}  // namespace
}  // namespace kinetra::usbgate
