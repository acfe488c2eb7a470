// Canlibgate's own mappings as tables (channel grouping, device texts, CANlib messages both ways,
// status, bit rates, results), and the back-end over the CANlib stand-in: devices from the adapters
// present, injected failures, a closeLib that fails, the transmit queue and the receive queue's
// overrun.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "kinetra/adapters/canlib32.h"
#include "kinetra/canlibgate/Canlibgate.h"

namespace kinetra::canlibgate {
namespace {

namespace be = backend;
using namespace adapters::canlib;
using be::ChannelMessage;
using be::testing::BackendApi;
using be::testing::BackendHubFixture;
using be::testing::BackendSide;
using be::testing::Frame;
using be::testing::kCanlibgate;
using be::testing::kWaitMs;
using hub::testing::MakeFrame;
using hub::testing::NextFrame;

// ---------------------------------------------------------------------------------------------
// Mappings

TEST(CanlibgateMapping, ChannelsOfOneCardTypeInARowFormOneDevice) {
    using Devices = std::vector<std::vector<std::pair<std::uint32_t, int>>>;
    const struct {
        const char* name;
        std::vector<CanlibChannel> channels;  // card type, number on the card
        Devices expected;                     // per device: {number on the card, CANlib index}
    } cases[] = {
        {"no channels", {}, {}},
        {"one adapter", {{1, 0}, {1, 1}}, {{{0, 0}, {1, 1}}}},
        {"two adapters of one type", {{1, 0}, {1, 1}, {1, 0}, {1, 1}}, {{{0, 0}, {1, 1}, {0, 2}, {1, 3}}}},
        {"two types", {{1, 0}, {1, 1}, {5, 0}}, {{{0, 0}, {1, 1}}, {{0, 2}}}},
        {"a type between two of another", {{1, 0}, {5, 0}, {1, 0}}, {{{0, 0}}, {{0, 1}}, {{0, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Devices got;
        for (const DeviceChannels& device : GroupChannels(c.channels)) {
            got.emplace_back();
            for (const DeviceChannel& channel : device) {
                got.back().emplace_back(channel.onCard, channel.canlibIndex);
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CanlibgateMapping, DeviceTextsAreWholeAndUnsigned) {
    const struct {
        std::uint16_t parts[4];  // lowest first
        const char16_t* expected;
    } versions[] = {
        {{34, 0, 12, 5}, u"5.12.0.34"},
        {{0, 0, 0, 0}, u"0.0.0.0"},
        {{65535, 65535, 65535, 65535}, u"65535.65535.65535.65535"},
    };
    for (const auto& v : versions) {
        EXPECT_EQ(VersionText(v.parts), v.expected);
    }
    const struct {
        std::uint64_t serial;
        const char16_t* expected;
    } serials[] = {
        {10001, u"10001"},
        {0x80000000ULL, u"2147483648"},
        {0xFFFFFFFFULL, u"4294967295"},
        {0x0000000100000000ULL, u"4294967296"},
        {0xFFFFFFFFFFFFFFFFULL, u"18446744073709551615"},
    };
    for (const auto& s : serials) {
        EXPECT_EQ(SerialText(s.serial), s.expected);
    }
}

TEST(CanlibgateMapping, ReceivedMessages) {
    const std::uint8_t data[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const struct {
        const char* name;
        long id;
        unsigned dlc;
        unsigned flags;
        ChannelMessage expected;
    } cases[] = {
        {"standard", 0x123, 3, kCanMsgStd, Frame(0x123, {1, 2, 3})},
        {"extended", 0x1ABCDEF0, 1, kCanMsgExt, Frame(0x1ABCDEF0, {1}, be::CHANNEL_MESSAGE_EXTENDED)},
        {"length above 8", 0x100, 15, kCanMsgStd, Frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"remote: the requested length, no data", 0x701, 2, kCanMsgStd | kCanMsgRtr,
         Frame(0x701, {0, 0}, be::CHANNEL_MESSAGE_REMOTE)},
        {"extended remote", 0x18FF0001, 0, kCanMsgExt | kCanMsgRtr,
         Frame(0x18FF0001, {}, be::CHANNEL_MESSAGE_REMOTE | be::CHANNEL_MESSAGE_EXTENDED)},
        {"error frame", 0, 0, kCanMsgErrorFrame,
         Frame(kCanMsgErrorFrame, {}, be::CHANNEL_MESSAGE_ERROR_FRAME)},
        {"error frame with other flags", 0x55, 2, kCanMsgErrorFrame | kCanMsgExt,
         Frame(kCanMsgErrorFrame | kCanMsgExt, {}, be::CHANNEL_MESSAGE_ERROR_FRAME)},
        {"error counter change", 0, 0, kCanMsgNerr, Frame(kCanMsgNerr, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
        {"hardware overrun", 0, 0, kCanMsgErrHwOverrun,
         Frame(kCanMsgErrHwOverrun, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
        {"software overrun", 0, 0, kCanMsgErrSwOverrun,
         Frame(kCanMsgErrSwOverrun, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
        {"wake-up", 0, 0, kCanMsgWakeup, Frame(kCanMsgWakeup, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
        {"transmit acknowledge", 0x181, 1, kCanMsgStd | kCanMsgTxAck,
         Frame(kCanMsgStd | kCanMsgTxAck, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
        {"transmit request", 0x181, 1, kCanMsgStd | kCanMsgTxRq,
         Frame(kCanMsgStd | kCanMsgTxRq, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelMessage frame;
        std::memset(&frame, 0xEE, sizeof frame);  // nothing of an earlier frame stays
        FromCanlibMessage(c.id, data, c.dlc, c.flags, &frame);
        EXPECT_EQ(frame.identifier, c.expected.identifier);
        EXPECT_EQ(frame.flags, c.expected.flags);
        EXPECT_EQ(frame.length, c.expected.length);
        EXPECT_EQ(std::memcmp(frame.data, c.expected.data, sizeof frame.data), 0);
    }
}

TEST(CanlibgateMapping, SentMessages) {
    ChannelMessage tooLong = Frame(0x321, {1, 2, 3, 4, 5, 6, 7, 8});
    tooLong.length = 12;
    const struct {
        const char* name;
        ChannelMessage frame;
        unsigned flags;
        unsigned length;
    } cases[] = {
        {"standard", Frame(0x123, {1, 2, 3}), kCanMsgStd, 3},
        {"extended", Frame(0x5, {9}, be::CHANNEL_MESSAGE_EXTENDED), kCanMsgExt, 1},
        {"identifier above 11 bits", Frame(0x1400C0DE, {9}), kCanMsgExt, 1},
        {"length above 8", tooLong, kCanMsgStd, 8},
        {"remote with length 0", Frame(0x601, {1, 2}, be::CHANNEL_MESSAGE_REMOTE), kCanMsgStd | kCanMsgRtr,
         0},
        {"extended remote", Frame(0x18FF0001, {}, be::CHANNEL_MESSAGE_REMOTE | be::CHANNEL_MESSAGE_EXTENDED),
         kCanMsgExt | kCanMsgRtr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CanlibWrite write = ToCanlibWrite(c.frame);
        EXPECT_EQ(write.id, static_cast<long>(c.frame.identifier));
        EXPECT_EQ(write.flags, c.flags);
        EXPECT_EQ(write.length, c.length);
        EXPECT_EQ(std::memcmp(write.data, c.frame.data, c.length), 0);
    }
}

TEST(CanlibgateMapping, StatusBits) {
    const struct {
        unsigned long canlib;
        unsigned expected;
    } cases[] = {
        {0, 0},
        {kCanStatErrorActive, 0},
        {kCanStatErrorPassive, 0},  // error passive is not reported
        {kCanStatRxPending, 0},
        {kCanStatTxPending, be::CHANNEL_STATUS_TRANSMIT_PENDING},
        {kCanStatHwOverrun, be::CHANNEL_STATUS_DATA_OVERRUN},
        {kCanStatSwOverrun, be::CHANNEL_STATUS_DATA_OVERRUN},
        {kCanStatErrorWarning, be::CHANNEL_STATUS_ERROR_WARNING},
        {kCanStatErrorPassive | kCanStatErrorWarning, be::CHANNEL_STATUS_ERROR_WARNING},
        {kCanStatBusOff, be::CHANNEL_STATUS_BUS_OFF},
        {kCanStatTxPending | kCanStatSwOverrun | kCanStatErrorWarning | kCanStatBusOff,
         be::CHANNEL_STATUS_TRANSMIT_PENDING | be::CHANNEL_STATUS_DATA_OVERRUN |
             be::CHANNEL_STATUS_ERROR_WARNING | be::CHANNEL_STATUS_BUS_OFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusBitsOf(c.canlib), c.expected) << std::hex << c.canlib;
    }
}

TEST(CanlibgateMapping, BitRatesReadBackAsCodesZeroToSix) {
    for (unsigned code = 0; code <= be::kBackendBitRateMax; ++code) {
        const std::optional<unsigned> readBack = BitRateCodeOf(kCanlibgateBitRates[code]);
        if (code <= be::BACKEND_BITRATE_50K) {
            EXPECT_EQ(readBack, code);
        } else {
            EXPECT_FALSE(readBack.has_value()) << code;
        }
    }
    EXPECT_FALSE(BitRateCodeOf(800000).has_value());
}

TEST(CanlibgateMapping, Results) {
    const struct {
        CanStatus status;
        int receive;
        int send;
    } cases[] = {
        {kCanErrTimeout, be::BACKEND_ERR_NO_MESSAGE, be::BACKEND_ERR_SEND_TIMEOUT},
        {kCanErrNoMessage, be::BACKEND_ERR_NO_MESSAGE, be::BACKEND_ERR_SEND},
        {kCanErrTxBufferOverflow, be::BACKEND_ERR_RECEIVE, be::BACKEND_ERR_TRANSMIT_QUEUE_FULL},
        {kCanErrInvalidHandle, be::BACKEND_ERR_RECEIVE, be::BACKEND_ERR_SEND},
        {kCanErrHardware, be::BACKEND_ERR_RECEIVE, be::BACKEND_ERR_SEND},
        {5, be::BACKEND_ERR_RECEIVE, be::BACKEND_ERR_SEND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceiveErrorOf(c.status), c.receive) << c.status;
        EXPECT_EQ(SendErrorOf(c.status), c.send) << c.status;
    }
}

// ---------------------------------------------------------------------------------------------
// Over the CANlib stand-in

class CanlibgateTest : public BackendHubFixture {
  protected:
    void TearDown() override {
        kinetraCanlibFail("");
        side.CloseAll();
        unsetenv("KINETRA_CANLIB_CHANNELS");
        BackendHubFixture::TearDown();
    }

    const BackendApi& api() { return side.api(); }

    BackendSide side{kCanlibgate};
};

TEST_F(CanlibgateTest, DevicesFollowTheAdaptersPresent) {
    const struct {
        const char* adapters;  // KINETRA_CANLIB_CHANNELS: card type and channels per adapter
        std::vector<int> channels;
        std::vector<std::u16string> serials;
    } cases[] = {
        {"1:2", {2}, {u"10001"}},
        {"1:2,1:2", {4}, {u"10001"}},
        {"1:2,5:1", {2, 1}, {u"10001", u"10002"}},
        {"1:1,5:1,1:1", {1, 1, 1}, {u"10001", u"10002", u"10003"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapters);
        setenv("KINETRA_CANLIB_CHANNELS", c.adapters, 1);
        ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
        int count = 0;
        ASSERT_EQ(api().getNumDevices(&count), be::BACKEND_OK);
        ASSERT_EQ(count, static_cast<int>(c.channels.size()));
        for (int index = 0; index < count; ++index) {
            be::DeviceInfo info{};
            ASSERT_EQ(api().deviceGetInfo(index, &info), be::BACKEND_OK);
            EXPECT_EQ(info.channelCount, c.channels[static_cast<std::size_t>(index)]);
            EXPECT_EQ(std::u16string(info.serialNumber), c.serials[static_cast<std::size_t>(index)]);
            int device = -1;
            ASSERT_EQ(api().deviceOpen(index, &device), be::BACKEND_OK);
            EXPECT_EQ(device, index);
            EXPECT_EQ(api().deviceClose(device), be::BACKEND_OK);
            EXPECT_EQ(api().deviceClose(device), be::BACKEND_OK);  // nothing to release
        }
        int device = -1;
        EXPECT_EQ(api().deviceOpen(count, &device), be::BACKEND_ERR_NO_DEVICE);
        EXPECT_EQ(api().deviceClose(count), be::BACKEND_ERR_NO_DEVICE);
        ASSERT_EQ(api().closeLib(), be::BACKEND_OK);
    }
}

// CANlib numbers channels across adapters: channel 0 of the second device is CANlib channel 2,
// which is on bus can2.
TEST_F(CanlibgateTest, AChannelOfTheSecondDeviceIsTheCanlibChannelAfterTheFirstDevicesChannels) {
    setenv("KINETRA_CANLIB_CHANNELS", "1:2,5:2", 1);
    ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
    int device = -1;
    ASSERT_EQ(api().deviceOpen(1, &device), be::BACKEND_OK);
    int channel = -1;
    ASSERT_EQ(api().channelOpen(device, 0, &channel), be::BACKEND_OK);
    side.ForgetDevice(device);
    unsigned code = be::BACKEND_BITRATE_1M;
    ASSERT_EQ(api().channelSetParam(channel, 0, &code), be::BACKEND_OK);
    ASSERT_EQ(api().channelStart(channel), be::BACKEND_OK);
    hub::HubClient peer;
    JoinPeer(peer, 2);
    ChannelMessage frame = Frame(0x2A, {2});
    ASSERT_EQ(api().channelSendMessage(channel, 0, &frame), be::BACKEND_OK);
    EXPECT_EQ(NextFrame(peer).id, 0x2AU);
    EXPECT_EQ(api().channelOpen(device, 2, &channel), be::BACKEND_ERR_NO_CHANNEL);
    EXPECT_EQ(api().channelOpen(device, -1, &channel), be::BACKEND_ERR_NO_CHANNEL);
}

struct FailureCase {
    const char* failure;  // failure table of the stand-in
    const char* call;
    std::function<int(const BackendApi&, int channel)> run;
    int expected;
    int again = be::BACKEND_OK;  // the same call without the failure
};

TEST_F(CanlibgateTest, InjectedFailuresGiveTheirCodesAndLeaveTheBackEndUsable) {
    const auto info = [](const BackendApi& a, int) {
        be::DeviceInfo record{};
        return a.deviceGetInfo(0, &record);
    };
    const auto setParam = [](const BackendApi& a, int channel) {
        unsigned code = be::BACKEND_BITRATE_1M;
        return a.channelSetParam(channel, 0, &code);
    };
    const auto getParam = [](const BackendApi& a, int channel) {
        unsigned code = 0;
        return a.channelGetParam(channel, 0, &code);
    };
    const auto status = [](const BackendApi& a, int channel) {
        unsigned bits = 0xFF;
        const int result = a.channelGetStatus(channel, &bits);
        EXPECT_EQ(bits, 0U);
        return result;
    };
    const auto start = [](const BackendApi& a, int channel) { return a.channelStart(channel); };
    const auto stop = [](const BackendApi& a, int channel) { return a.channelStop(channel); };
    const auto receive = [](const BackendApi& a, int channel) {
        ChannelMessage frame{};
        return a.channelReceiveMessage(channel, 0, &frame);
    };
    const auto send = [](const BackendApi& a, int channel) {
        ChannelMessage frame = Frame(0x123, {1});
        return a.channelSendMessage(channel, 0, &frame);
    };
    const FailureCase cases[] = {
        {"canGetChannelData*1", "deviceGetInfo", info, be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"canSetBitrate*1", "channelSetParam", setParam, be::BACKEND_ERR_PARAM_WRITE},
        {"canGetBusParams*1", "channelGetParam", getParam, be::BACKEND_ERR_PARAM_READ},
        {"canReadStatus*1", "channelGetStatus", status, be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"canBusOn*1", "channelStart", start, be::BACKEND_ERR_CHANNEL_START},
        {"canBusOff*1", "channelStop", stop, be::BACKEND_ERR_CHANNEL_STOP},
        {"canReadWait*1", "receive", receive, be::BACKEND_ERR_RECEIVE, be::BACKEND_ERR_NO_MESSAGE},
        {"canReadWait=-7*1", "receive", receive, be::BACKEND_ERR_NO_MESSAGE, be::BACKEND_ERR_NO_MESSAGE},
        {"canReadWait=-2*1", "receive", receive, be::BACKEND_ERR_NO_MESSAGE, be::BACKEND_ERR_NO_MESSAGE},
        {"canReadWait=-1*1", "receive", receive, be::BACKEND_ERR_RECEIVE, be::BACKEND_ERR_NO_MESSAGE},
        {"canWrite*1", "send", send, be::BACKEND_ERR_SEND},
        {"canWrite=-13*1", "send", send, be::BACKEND_ERR_TRANSMIT_QUEUE_FULL},
        {"canWrite=-7*1", "send", send, be::BACKEND_ERR_SEND_TIMEOUT},
    };
    const int channel = side.OpenStarted();
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " with " + c.failure);
        ASSERT_EQ(kinetraCanlibFail(c.failure), 0);
        EXPECT_EQ(c.run(api(), channel), c.expected);
        EXPECT_EQ(c.run(api(), channel), c.again);
        EXPECT_EQ(api().channelStart(channel), be::BACKEND_OK);
    }
}

TEST_F(CanlibgateTest, FailuresWhileInitialisingLeaveTheBackEndUninitialised) {
    for (const char* failure :
         {"canGetNumberOfChannels*1", "canGetChannelData*1", "canGetChannelData=-1*2"}) {
        SCOPED_TRACE(failure);
        ASSERT_EQ(kinetraCanlibFail(failure), 0);
        EXPECT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_ERR_LIBRARY_OPEN);
        int count = 0;
        EXPECT_EQ(api().getNumDevices(&count), be::BACKEND_ERR_NOT_INITIALISED);
        ASSERT_EQ(kinetraCanlibFail(""), 0);
        ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
        ASSERT_EQ(api().getNumDevices(&count), be::BACKEND_OK);
        EXPECT_EQ(count, 1);
        ASSERT_EQ(api().closeLib(), be::BACKEND_OK);
    }
}

TEST_F(CanlibgateTest, ChannelOpenAndCloseRefusedByCanlib) {
    side.OpenDevice();
    ASSERT_EQ(kinetraCanlibFail("canOpenChannel=-3*1"), 0);
    int channel = -1;
    EXPECT_EQ(api().channelOpen(side.device(), 0, &channel), be::BACKEND_ERR_CHANNEL_OPEN);
    EXPECT_EQ(channel, -1);

    channel = side.OpenChannel();
    ASSERT_EQ(kinetraCanlibFail("canClose*1"), 0);
    EXPECT_EQ(api().channelClose(channel), be::BACKEND_ERR_CHANNEL_CLOSE);
    unsigned status = 0;
    EXPECT_EQ(api().channelGetStatus(channel, &status), be::BACKEND_OK);  // still open
    EXPECT_EQ(api().channelClose(channel), be::BACKEND_OK);
    side.Forget(channel);
    EXPECT_EQ(api().channelGetStatus(channel, &status), be::BACKEND_ERR_NO_CHANNEL);
}

// A closeLib whose unload fails leaves the back-end initialised and usable, its locks in place.
TEST_F(CanlibgateTest, ACloseLibThatCannotUnloadLeavesTheBackEndUsable) {
    const int channel = side.OpenStarted();
    hub::HubClient peer;
    JoinPeer(peer);
    ASSERT_EQ(kinetraCanlibFail("canUnloadLibrary*1"), 0);
    EXPECT_EQ(api().closeLib(), be::BACKEND_ERR_LIBRARY_UNLOAD);

    int count = 0;
    EXPECT_EQ(api().getNumDevices(&count), be::BACKEND_OK);
    ChannelMessage frame = Frame(0x77, {7});
    EXPECT_EQ(api().channelSendMessage(channel, 0, &frame), be::BACKEND_OK);
    EXPECT_EQ(NextFrame(peer).id, 0x77U);
    ASSERT_TRUE(peer.Send(MakeFrame(0x78, {8})));
    const auto received = side.ReceiveFrame(channel);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->identifier, 0x78U);

    // The next close unloads, and CANlib closed the channel with it.
    EXPECT_EQ(api().closeLib(), be::BACKEND_OK);
    side.Forget(channel);
    EXPECT_EQ(api().getNumDevices(&count), be::BACKEND_ERR_NOT_INITIALISED);
}

// Off the bus frames wait in CANlib's transmit queue; a full queue refuses at once.
TEST_F(CanlibgateTest, AFullTransmitQueueRefusesTheFrame) {
    side.OpenDevice();
    const int channel = side.OpenChannel(0, be::BACKEND_BITRATE_1M, false);
    for (std::size_t i = 0; i < kCanlibTransmitCapacity; ++i) {
        ChannelMessage frame = Frame(0x100, {static_cast<std::uint8_t>(i)});
        ASSERT_EQ(api().channelSendMessage(channel, 0, &frame), be::BACKEND_OK) << i;
    }
    unsigned status = 0;
    ASSERT_EQ(api().channelGetStatus(channel, &status), be::BACKEND_OK);
    EXPECT_EQ(status & be::CHANNEL_STATUS_TRANSMIT_PENDING, be::CHANNEL_STATUS_TRANSMIT_PENDING);
    ChannelMessage frame = Frame(0x101, {});
    EXPECT_EQ(api().channelSendMessage(channel, 1000, &frame), be::BACKEND_ERR_TRANSMIT_QUEUE_FULL);
}

// A receive queue that overflowed reports the gap as a status event and as overrun status.
TEST_F(CanlibgateTest, AnOverflowingReceiveQueueIsReportedWhereTheGapIs) {
    const int channel = side.OpenStarted();
    hub::HubClient peer;
    JoinPeer(peer);
    const unsigned flood = static_cast<unsigned>(kCanlibReceiveCapacity) + 100;
    ASSERT_TRUE(hub_->InjectFlood("can0", MakeFrame(0x300, {3}), flood));

    // Once the queue overflowed, it holds its capacity of frames ahead of the gap.
    unsigned status = 0;
    ASSERT_TRUE(be::testing::WaitUntil([&] {
        return api().channelGetStatus(channel, &status) == be::BACKEND_OK &&
               (status & be::CHANNEL_STATUS_DATA_OVERRUN) != 0;
    }));
    std::size_t frames = 0;
    ChannelMessage received{};
    while (api().channelReceiveMessage(channel, kWaitMs, &received) == be::BACKEND_OK &&
           received.flags != be::CHANNEL_MESSAGE_STATUS_EVENT) {
        ASSERT_EQ(received.identifier, 0x300U);
        ++frames;
    }
    EXPECT_EQ(received.flags, be::CHANNEL_MESSAGE_STATUS_EVENT);
    EXPECT_EQ(received.identifier, kCanMsgErrSwOverrun);
    EXPECT_EQ(frames, kCanlibReceiveCapacity);
}

}  // namespace
}  // namespace kinetra::canlibgate
