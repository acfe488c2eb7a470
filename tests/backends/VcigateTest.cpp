// Vcigate's own mappings as tables (VCI messages both ways, line status, bus timings, results), and
// the back-end over the VCI stand-in: its injected failures, what a failing step leaves behind,
// handles, the library mode, the controller's start message and the transmit queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "BackendTestSupport.h"
#include "kinetra/adapters/vcinpl.h"
#include "kinetra/vcigate/Vcigate.h"

namespace kinetra::vcigate {
namespace {

namespace be = backend;
using namespace adapters::vci;
using be::ChannelMessage;
using be::testing::BackendApi;
using be::testing::BackendHubFixture;
using be::testing::BackendSide;
using be::testing::Frame;
using be::testing::kVcigate;
using be::testing::kWaitMs;

// Starts from a value-initialised message, so the timestamp and any data bytes past the list stay
// zero. The caller's bytes are copied from data[0] with no size check, so callers pass no more
// bytes than message.data holds.
VciMessage Message(std::uint32_t id, std::uint32_t info, std::initializer_list<std::uint8_t> data) {
    VciMessage message{};
    message.identifier = id;
    message.info = info;
    std::copy(data.begin(), data.end(), message.data);
    return message;
}

// Moves a byte count into the length field of info so it can be ORed with a message type and
// flags, as in kVciMessageData | Length(3) | kVciInfoExtended.
constexpr std::uint32_t Length(std::uint32_t length) {
    return length << kVciInfoLengthShift;
}

// ---------------------------------------------------------------------------------------------
// Mappings

TEST(VcigateMapping, ReceivedMessages) {
    // Each row is a VCI message with the result and frame FromVciMessage must give. The "data" row
    // carries four bytes but a length of 3, so the fourth byte (9) must not reach the frame. A
    // length field of 15 is cut to 8. A remote message keeps its requested length (2) but zeroes
    // its data. Information, status and error messages move their first data byte into the
    // identifier and set the matching flag. The unknown type 4 fails with BACKEND_ERR_RECEIVE and
    // must still leave an all-zero frame.
    const struct {
        const char* name;
        VciMessage message;
        int result;
        ChannelMessage expected;
    } cases[] = {
        {"data", Message(0x123, kVciMessageData | Length(3), {1, 2, 3, 9}), be::BACKEND_OK,
         Frame(0x123, {1, 2, 3})},
        {"extended data", Message(0x1ABCDEF0, kVciMessageData | Length(1) | kVciInfoExtended, {7}),
         be::BACKEND_OK, Frame(0x1ABCDEF0, {7}, be::CHANNEL_MESSAGE_EXTENDED)},
        {"length field above 8", Message(0x100, kVciMessageData | Length(15), {1, 2, 3, 4, 5, 6, 7, 8}),
         be::BACKEND_OK, Frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"remote: the requested length, no data",
         Message(0x701, kVciMessageData | Length(2) | kVciInfoRemote, {5, 6}), be::BACKEND_OK,
         Frame(0x701, {0, 0}, be::CHANNEL_MESSAGE_REMOTE)},
        {"extended remote", Message(0x18FF0001, kVciMessageData | kVciInfoRemote | kVciInfoExtended, {}),
         be::BACKEND_OK, Frame(0x18FF0001, {}, be::CHANNEL_MESSAGE_REMOTE | be::CHANNEL_MESSAGE_EXTENDED)},
        {"information", Message(0, kVciMessageInfo | Length(1), {kVciInfoStart}), be::BACKEND_OK,
         Frame(kVciInfoStart, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
        {"status", Message(0, kVciMessageStatus | Length(1), {kVciStatusBusOff}), be::BACKEND_OK,
         Frame(kVciStatusBusOff, {}, be::CHANNEL_MESSAGE_STATUS_EVENT)},
        {"error", Message(0, kVciMessageError | Length(1), {kVciErrorFrameOther}), be::BACKEND_OK,
         Frame(kVciErrorFrameOther, {}, be::CHANNEL_MESSAGE_ERROR_FRAME)},
        {"unknown type", Message(0x5, 4 | Length(1), {1}), be::BACKEND_ERR_RECEIVE, Frame(0, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelMessage frame;
        // Filling with 0xEE before each call makes any field the mapping leaves unwritten show up
        // as 0xEE instead of a lucky zero. This also covers the failing row, whose expected frame
        // is all zeros.
        std::memset(&frame, 0xEE, sizeof frame);  // nothing of an earlier frame stays
        EXPECT_EQ(FromVciMessage(c.message, &frame), c.result);
        EXPECT_EQ(frame.identifier, c.expected.identifier);
        EXPECT_EQ(frame.flags, c.expected.flags);
        EXPECT_EQ(frame.length, c.expected.length);
        // Compares the whole data array, not just the first length bytes, so bytes past the length
        // must be zero as well.
        EXPECT_EQ(std::memcmp(frame.data, c.expected.data, sizeof frame.data), 0);
    }
}

TEST(VcigateMapping, SentMessages) {
    // A length of 12 is more than the eight bytes Frame filled, so this row checks that the length
    // sent is cut to 8.
    ChannelMessage tooLong = Frame(0x321, {1, 2, 3, 4, 5, 6, 7, 8});
    tooLong.length = 12;
    // Each row is a channel frame and the VCI message ToVciMessage must build from it. An
    // identifier such as 0x1400C0DE, which needs more than 11 bits, gets kVciInfoExtended without
    // the frame's extended flag. A remote frame drops both its data and its length: the {1, 2, 3}
    // row expects no Length bits and no data.
    const struct {
        const char* name;
        ChannelMessage frame;
        VciMessage expected;
    } cases[] = {
        {"data", Frame(0x123, {1, 2, 3}), Message(0x123, kVciMessageData | Length(3), {1, 2, 3})},
        {"extended", Frame(0x5, {9}, be::CHANNEL_MESSAGE_EXTENDED),
         Message(0x5, Length(1) | kVciInfoExtended, {9})},
        {"identifier above 11 bits", Frame(0x1400C0DE, {}), Message(0x1400C0DE, kVciInfoExtended, {})},
        {"length above 8", tooLong, Message(0x321, Length(8), {1, 2, 3, 4, 5, 6, 7, 8})},
        {"remote with length 0", Frame(0x601, {1, 2, 3}, be::CHANNEL_MESSAGE_REMOTE),
         Message(0x601, kVciInfoRemote, {})},
        {"extended remote", Frame(0x18FF0001, {}, be::CHANNEL_MESSAGE_REMOTE | be::CHANNEL_MESSAGE_EXTENDED),
         Message(0x18FF0001, kVciInfoRemote | kVciInfoExtended, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VciMessage message = ToVciMessage(c.frame);
        // Every sent message carries a zero timestamp, whatever the frame held.
        EXPECT_EQ(message.timestamp, 0U);
        EXPECT_EQ(message.identifier, c.expected.identifier);
        EXPECT_EQ(message.info, c.expected.info);
        // As on the receive side, the whole data array is compared, so a remote frame's bytes 1,
        // 2, 3 must not leak into the message.
        EXPECT_EQ(std::memcmp(message.data, c.expected.data, sizeof message.data), 0);
    }
}

// Each named VCI status bit maps to one channel status bit, and several bits combine. Bus load
// sets CHANNEL_STATUS_BUS_LOAD_FULL at 100 but not at 99. The last row checks that status bits
// with no name in the interface are dropped.
TEST(VcigateMapping, LineStatusBits) {
    const struct {
        std::uint32_t status;
        std::uint8_t busLoad;
        unsigned expected;
    } cases[] = {
        {0, 0, 0},
        {kVciStatusTransmitPending, 0, be::CHANNEL_STATUS_TRANSMIT_PENDING},
        {kVciStatusOverrun, 0, be::CHANNEL_STATUS_DATA_OVERRUN},
        {kVciStatusErrorWarning, 0, be::CHANNEL_STATUS_ERROR_WARNING},
        {kVciStatusBusOff, 0, be::CHANNEL_STATUS_BUS_OFF},
        {kVciStatusInitMode, 0, be::CHANNEL_STATUS_INIT_MODE},
        {kVciStatusErrorWarning | kVciStatusBusOff | kVciStatusTransmitPending, 0,
         be::CHANNEL_STATUS_ERROR_WARNING | be::CHANNEL_STATUS_BUS_OFF | be::CHANNEL_STATUS_TRANSMIT_PENDING},
        {0, 99, 0},
        {0, 100, be::CHANNEL_STATUS_BUS_LOAD_FULL},
        {kVciStatusOverrun, 100, be::CHANNEL_STATUS_DATA_OVERRUN | be::CHANNEL_STATUS_BUS_LOAD_FULL},
        {0xFFFFFF00, 0, 0},  // bits the interface does not name
    };
    for (const auto& c : cases) {
        VciLineStatus line{};
        line.status = c.status;
        line.busLoad = c.busLoad;
        // int{} prints the std::uint8_t load as a number rather than as a character.
        EXPECT_EQ(StatusBitsOf(line), c.expected)
            << std::hex << c.status << " load " << std::dec << int{c.busLoad};
    }
}

TEST(VcigateMapping, BusTimingsReadBackAsCodesZeroToSix) {
    // Indexes kVcigateBusTimings by every code from 0 to kBackendBitRateMax, so that table needs
    // kBackendBitRateMax + 1 entries. Only codes up to BACKEND_BITRATE_50K must read back to the
    // same code; the timings of higher codes must not be recognised.
    for (unsigned code = 0; code <= be::kBackendBitRateMax; ++code) {
        const BusTiming timing = kVcigateBusTimings[code];
        const std::optional<unsigned> readBack = BitRateCodeOf(timing.btr0, timing.btr1);
        if (code <= be::BACKEND_BITRATE_50K) {
            EXPECT_EQ(readBack, code);
        } else {
            EXPECT_FALSE(readBack.has_value()) << code;
        }
    }
    // A register pair that is not in the timing table gives no code at all, rather than a nearest
    // match.
    EXPECT_FALSE(BitRateCodeOf(0x00, 0x2F).has_value());
}

TEST(VcigateMapping, OperatingModesAndResults) {
    // Only the standard and extended library modes have a VCI operating mode; 0 and 3 give none.
    EXPECT_EQ(OperatingModeOf(be::LIBRARY_MODE_STANDARD), kVciModeStandard);
    EXPECT_EQ(OperatingModeOf(be::LIBRARY_MODE_EXTENDED), kVciModeExtended);
    EXPECT_FALSE(OperatingModeOf(0).has_value());
    EXPECT_FALSE(OperatingModeOf(3).has_value());

    // The same VCI result can map differently in each direction. A time-out is "no message" when
    // receiving but BACKEND_ERR_SEND_TIMEOUT when sending. "No message" becomes the generic
    // BACKEND_ERR_SEND on the send side. Other results fall back to the generic receive or send
    // error.
    const struct {
        VciResult result;
        int receive;
        int send;
    } results[] = {
        {kVciErrorTimeout, be::BACKEND_ERR_NO_MESSAGE, be::BACKEND_ERR_SEND_TIMEOUT},
        {kVciErrorNoMessage, be::BACKEND_ERR_NO_MESSAGE, be::BACKEND_ERR_SEND},
        {kVciErrorInvalidHandle, be::BACKEND_ERR_RECEIVE, be::BACKEND_ERR_SEND},
        {kVciErrorUnexpected, be::BACKEND_ERR_RECEIVE, be::BACKEND_ERR_SEND},
    };
    for (const auto& r : results) {
        EXPECT_EQ(ReceiveErrorOf(r.result), r.receive) << std::hex << r.result;
        EXPECT_EQ(SendErrorOf(r.result), r.send) << std::hex << r.result;
    }
}

TEST(VcigateMapping, EveryOrdinalHasItsNameInTheVciLibrary) {
    // Lists every ordinal the back-end looks up, so each must have a function name to resolve.
    for (const VciOrdinal ordinal :
         {VCI_INITIALIZE, VCI_ENUM_OPEN, VCI_ENUM_CLOSE, VCI_ENUM_NEXT, VCI_DEVICE_OPEN, VCI_DEVICE_CLOSE,
          VCI_DEVICE_GET_CAPS, VCI_CONTROL_OPEN, VCI_CONTROL_CLOSE, VCI_CONTROL_GET_STATUS,
          VCI_CONTROL_INITIALIZE, VCI_CONTROL_START, VCI_CHANNEL_OPEN, VCI_CHANNEL_CLOSE,
          VCI_CHANNEL_GET_STATUS, VCI_CHANNEL_INITIALIZE, VCI_CHANNEL_ACTIVATE, VCI_CHANNEL_READ_MESSAGE,
          VCI_CHANNEL_SEND_MESSAGE}) {
        EXPECT_NE(VciFunctionName(ordinal), nullptr) << ordinal;
    }
    // An ordinal outside the list gives nullptr rather than some name.
    EXPECT_EQ(VciFunctionName(9999), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Over the VCI stand-in

class VcigateTest : public BackendHubFixture {
  protected:
    void TearDown() override {
        // Clears any injected failure first, so the closes in CloseAll and the base TearDown
        // cannot trip over one a test left set.
        kinetraVciFail("");
        side.CloseAll();
        BackendHubFixture::TearDown();
    }

    const BackendApi& api() { return side.api(); }

    // Whether controller 0 of the first VCI device is free: no message channel and no control left
    // open on it (an exclusive message channel opens only then).
    static bool ControllerZeroIsFree() {
        // Works straight on the VCI functions rather than the back-end. It initialises, takes the
        // first enumerated device and closes the enumeration before opening the device. It then
        // tries to open both a message channel and a control on controller 0. Whatever it opens it
        // closes again, so the probe leaves nothing open.
        VciHandle enumeration = 0;
        VciDeviceInfo info{};
        VciHandle device = 0;
        if (vciInitialize() != kVciOk || vciEnumOpen(&enumeration) != kVciOk ||
            vciEnumNext(enumeration, &info) != kVciOk || vciEnumClose(enumeration) != kVciOk ||
            vciDeviceOpen(&info.deviceId, &device) != kVciOk) {
            // ADD_FAILURE marks the test failed even where the caller only checks the returned
            // false.
            ADD_FAILURE() << "the VCI stand-in did not open its device";
            return false;
        }
        VciHandle channel = 0;
        VciHandle control = 0;
        const bool channelFree = vciChannelOpen(device, 0, 1, &channel) == kVciOk;
        const bool controlFree = vciControlOpen(device, 0, &control) == kVciOk;
        if (channelFree) {
            vciChannelClose(channel);
        }
        if (controlFree) {
            vciControlClose(control);
        }
        vciDeviceClose(device);
        // Both opens must succeed: a channel or control the back-end left open on controller 0
        // makes its open here fail.
        return channelFree && controlFree;
    }

    BackendSide side{kVcigate};
};

// Where a failure is injected: what is open by then.
enum class Stage { kLoaded, kInitialised, kDeviceOpen, kChannelOpen, kStarted };

struct FailureCase {
    // The string is handed to kinetraVciFail as it stands.
    const char* failure;  // failure table of the stand-in
    // Stage says how much the loop opens before the failure is set, so the setup calls cannot trip
    // over it.
    Stage stage;
    const char* call;
    // Called twice per case, first with the failure set and then without it. The channel argument
    // is -1 for stages before kChannelOpen.
    std::function<int(const BackendApi&, int device, int channel)> run;
    int expected;
};

TEST_F(VcigateTest, InjectedFailuresGiveTheirCodesAndLeaveTheBackEndUsable) {
    const auto initialise = [](const BackendApi& a, int, int) { return a.initializeLib(2); };
    const auto count = [](const BackendApi& a, int, int) {
        int n = 0;
        // Only the result matters here; the count itself is not checked.
        return a.getNumDevices(&n);
    };
    const auto info = [](const BackendApi& a, int, int) {
        be::DeviceInfo record{};
        return a.deviceGetInfo(0, &record);
    };
    // The opens close again what they opened.
    const auto openDevice = [](const BackendApi& a, int, int) {
        int device = 0;
        const int result = a.deviceOpen(0, &device);
        return result == be::BACKEND_OK ? a.deviceClose(device) : result;
    };
    const auto openChannel = [](const BackendApi& a, int device, int) {
        int channel = 0;
        const int result = a.channelOpen(device, 0, &channel);
        return result == be::BACKEND_OK ? a.channelClose(channel) : result;
    };
    const auto setParam = [](const BackendApi& a, int, int channel) {
        unsigned code = be::BACKEND_BITRATE_500K;
        // Parameter 0 is the bit rate code; 500K differs from the 1M the channel was opened with.
        return a.channelSetParam(channel, 0, &code);
    };
    const auto getParam = [](const BackendApi& a, int, int channel) {
        unsigned code = 0;
        return a.channelGetParam(channel, 0, &code);
    };
    const auto status = [](const BackendApi& a, int, int channel) {
        // Starting from 0xFF, the check needs the failing call to write zero. It also needs the
        // started channel of the second run to report no status bits.
        unsigned bits = 0xFF;
        const int result = a.channelGetStatus(channel, &bits);
        EXPECT_EQ(bits, 0U);
        return result;
    };
    const auto start = [](const BackendApi& a, int, int channel) { return a.channelStart(channel); };
    const auto stop = [](const BackendApi& a, int, int channel) { return a.channelStop(channel); };
    const auto receive = [](const BackendApi& a, int, int channel) {
        ChannelMessage frame{};
        // In the second run a started channel has the controller's start event waiting, which lets
        // this succeed within 100 ms.
        return a.channelReceiveMessage(channel, 100, &frame);
    };
    const auto send = [](const BackendApi& a, int, int channel) {
        ChannelMessage frame = Frame(0x123, {1});
        return a.channelSendMessage(channel, 100, &frame);
    };
    // The code depends on the call as well as on the failing VCI function. vciEnumOpen gives
    // BACKEND_ERR_ENUMERATION under getNumDevices but BACKEND_ERR_NO_DEVICE under deviceGetInfo.
    // vciEnumClose gives BACKEND_ERR_ADAPTER_LIBRARY under deviceGetInfo and deviceOpen.
    // vciChannelActivate is BACKEND_ERR_CHANNEL_QUEUES during channelOpen but a start or stop
    // error later.
    const FailureCase cases[] = {
        {"vciInitialize*1", Stage::kLoaded, "initializeLib", initialise, be::BACKEND_ERR_LIBRARY_OPEN},
        {"vciEnumOpen*1", Stage::kInitialised, "getNumDevices", count, be::BACKEND_ERR_ENUMERATION},
        {"vciEnumNext*1", Stage::kInitialised, "getNumDevices", count, be::BACKEND_ERR_ENUMERATION},
        {"vciEnumClose*1", Stage::kInitialised, "getNumDevices", count, be::BACKEND_ERR_ENUMERATION},
        {"vciEnumOpen*1", Stage::kInitialised, "deviceGetInfo", info, be::BACKEND_ERR_NO_DEVICE},
        {"vciEnumNext*1", Stage::kInitialised, "deviceGetInfo", info, be::BACKEND_ERR_NO_DEVICE},
        {"vciDeviceOpen*1", Stage::kInitialised, "deviceGetInfo", info, be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"vciDeviceGetCaps*1", Stage::kInitialised, "deviceGetInfo", info, be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"vciDeviceClose*1", Stage::kInitialised, "deviceGetInfo", info, be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"vciEnumClose*1", Stage::kInitialised, "deviceGetInfo", info, be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"vciEnumNext*1", Stage::kInitialised, "deviceOpen", openDevice, be::BACKEND_ERR_NO_DEVICE},
        {"vciEnumClose*1", Stage::kInitialised, "deviceOpen", openDevice, be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"vciDeviceOpen*1", Stage::kInitialised, "deviceOpen", openDevice, be::BACKEND_ERR_DEVICE_OPEN},
        {"vciChannelOpen*1", Stage::kDeviceOpen, "channelOpen", openChannel, be::BACKEND_ERR_CHANNEL_OPEN},
        {"vciChannelInitialize*1", Stage::kDeviceOpen, "channelOpen", openChannel,
         be::BACKEND_ERR_CHANNEL_QUEUES},
        {"vciChannelActivate*1", Stage::kDeviceOpen, "channelOpen", openChannel,
         be::BACKEND_ERR_CHANNEL_QUEUES},
        {"vciControlOpen*1", Stage::kDeviceOpen, "channelOpen", openChannel, be::BACKEND_ERR_CHANNEL_OPEN},
        {"vciControlInitialize*1", Stage::kChannelOpen, "channelSetParam", setParam,
         be::BACKEND_ERR_PARAM_WRITE},
        {"vciControlGetStatus*1", Stage::kChannelOpen, "channelGetParam", getParam,
         be::BACKEND_ERR_PARAM_READ},
        {"vciChannelGetStatus*1", Stage::kChannelOpen, "channelGetStatus", status,
         be::BACKEND_ERR_ADAPTER_LIBRARY},
        {"vciChannelActivate*1", Stage::kChannelOpen, "channelStart", start, be::BACKEND_ERR_CHANNEL_START},
        {"vciControlStart*1", Stage::kChannelOpen, "channelStart", start, be::BACKEND_ERR_CHANNEL_START},
        {"vciControlStart*1", Stage::kStarted, "channelStop", stop, be::BACKEND_ERR_CHANNEL_STOP},
        {"vciChannelActivate*1", Stage::kStarted, "channelStop", stop, be::BACKEND_ERR_CHANNEL_STOP},
        {"vciChannelReadMessage*1", Stage::kStarted, "receive", receive, be::BACKEND_ERR_RECEIVE},
        {"vciChannelReadMessage=0xE001000B*1", Stage::kStarted, "receive", receive,
         be::BACKEND_ERR_NO_MESSAGE},
        {"vciChannelReadMessage=0xE0010012*1", Stage::kStarted, "receive", receive,
         be::BACKEND_ERR_NO_MESSAGE},
        {"vciChannelSendMessage*1", Stage::kStarted, "send", send, be::BACKEND_ERR_SEND},
        {"vciChannelSendMessage=0xE001000B*1", Stage::kStarted, "send", send, be::BACKEND_ERR_SEND_TIMEOUT},
    };
    // Each case builds its stage from nothing, because the previous case ended with CloseAll.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " with " + c.failure);
        int channel = -1;
        // Stages build on each other through the enum's order. Extended mode is used so that
        // channelSetParam can set a bit rate.
        if (c.stage >= Stage::kInitialised) {
            ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
        }
        if (c.stage >= Stage::kDeviceOpen) {
            side.OpenDevice();
        }
        if (c.stage >= Stage::kChannelOpen) {
            // The channel is opened at 1M and started only for kStarted; at kChannelOpen it stays
            // in initialisation mode.
            channel = side.OpenChannel(0, be::BACKEND_BITRATE_1M, c.stage == Stage::kStarted);
        }
        // Zero means the failure was accepted. It is set only now, after setup, so it hits the
        // call under test alone.
        ASSERT_EQ(kinetraVciFail(c.failure), 0);
        EXPECT_EQ(c.run(api(), side.device(), channel), c.expected);
        kinetraVciFail("");
        // Nothing is left half done: the same call works now (the device is closed again where
        // it opened, the stopped channel is started again).
        if (c.stage == Stage::kChannelOpen || c.stage == Stage::kStarted) {
            // The result is ignored because the channel may already be running, for example after
            // a failed receive or send.
            api().channelStart(channel);
        }
        // The second run must succeed with no extra repair. This shows the failing call left no
        // handle or state behind that blocks a retry.
        EXPECT_EQ(c.run(api(), side.device(), channel), be::BACKEND_OK);
        side.CloseAll();
        // After CloseAll, controller 0 must be free, so neither the failing path nor the retry
        // kept a VCI channel or control open.
        EXPECT_TRUE(ControllerZeroIsFree());
    }
}

TEST_F(VcigateTest, AFailedInitialisationLeavesTheBackEndUninitialised) {
    ASSERT_EQ(kinetraVciFail("vciInitialize*1"), 0);
    // The failure is injected before anything is initialised, so the first initialisation fails.
    EXPECT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_ERR_LIBRARY_OPEN);
    int major = 0;
    int minor = 0;
    // A failed initialisation must not leave the back-end half initialised: version queries still
    // report BACKEND_ERR_NOT_INITIALISED.
    EXPECT_EQ(api().getLibVersion(&major, &minor), be::BACKEND_ERR_NOT_INITIALISED);
    // This succeeds without clearing the injection, so it triggered only for the first
    // vciInitialize.
    EXPECT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
}

TEST_F(VcigateTest, AChannelOpenThatFailsHalfWayClosesWhatItOpened) {
    side.OpenDevice();
    // Each failure hits a different step of channelOpen, after the VCI channel or control may
    // already be open.
    for (const char* failure : {"vciChannelInitialize*1", "vciChannelActivate*1", "vciControlOpen*1"}) {
        SCOPED_TRACE(failure);
        ASSERT_EQ(kinetraVciFail(failure), 0);
        int channel = -1;
        EXPECT_NE(api().channelOpen(side.device(), 0, &channel), be::BACKEND_OK);
        // A failed open leaves the caller's handle untouched.
        EXPECT_EQ(channel, -1);
        // Whatever the failed open had opened on controller 0 must be closed again.
        EXPECT_TRUE(ControllerZeroIsFree());
    }
}

TEST_F(VcigateTest, AChannelCloseThatFailsCanBeFinishedLater) {
    side.OpenDevice();
    for (const char* failure : {"vciChannelClose*1", "vciControlClose*1"}) {
        SCOPED_TRACE(failure);
        const int channel = side.OpenChannel(0);
        ASSERT_EQ(kinetraVciFail(failure), 0);
        // The failed close must keep the channel registered with its VCI handles. That is why the
        // controller is still busy and why the second close can finish the job.
        EXPECT_EQ(api().channelClose(channel), be::BACKEND_ERR_CHANNEL_CLOSE);
        EXPECT_FALSE(ControllerZeroIsFree());
        EXPECT_EQ(api().channelClose(channel), be::BACKEND_OK);
        // The channel is closed by now, so Forget keeps CloseAll in TearDown from closing it a
        // third time.
        side.Forget(channel);
        EXPECT_TRUE(ControllerZeroIsFree());
        // Once fully closed, the handle is unknown to the back-end.
        EXPECT_EQ(api().channelClose(channel), be::BACKEND_ERR_NO_CHANNEL);
    }
}

TEST_F(VcigateTest, DeviceHandlesCountUpAndAreNeverGivenTwice) {
    ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
    int first = 0;
    ASSERT_EQ(api().deviceOpen(0, &first), be::BACKEND_OK);
    // Handles start at 1 or above, so 0 is never a valid device.
    EXPECT_GE(first, 1);
    ASSERT_EQ(api().deviceClose(first), be::BACKEND_OK);
    // A closed handle is not reused in place: closing it again reports BACKEND_ERR_NO_DEVICE.
    EXPECT_EQ(api().deviceClose(first), be::BACKEND_ERR_NO_DEVICE);
    int second = 0;
    ASSERT_EQ(api().deviceOpen(0, &second), be::BACKEND_OK);
    EXPECT_GT(second, first);
    ASSERT_EQ(kinetraVciFail("vciDeviceClose*1"), 0);
    // A failed close keeps the handle registered, unlike a successful one.
    EXPECT_EQ(api().deviceClose(second), be::BACKEND_ERR_DEVICE_CLOSE);
    EXPECT_EQ(api().deviceClose(second), be::BACKEND_OK);  // still registered after the failure

    // Also across closeLib: a new initialisation forgets the handles but goes on counting.
    ASSERT_EQ(api().closeLib(), be::BACKEND_OK);
    ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
    int third = 0;
    ASSERT_EQ(api().deviceOpen(0, &third), be::BACKEND_OK);
    EXPECT_GT(third, second);
    EXPECT_EQ(api().deviceClose(third), be::BACKEND_OK);
}

TEST_F(VcigateTest, TheFirstLibraryModeStaysAndOnlyModesOneAndTwoSetABitRate) {
    // Mode 0 is accepted here even though OperatingModeOf has no VCI mode for it.
    ASSERT_EQ(api().initializeLib(0), be::BACKEND_OK);
    // The second initialisation reports success but keeps mode 0, which is why setting a bit rate
    // below is unsupported.
    ASSERT_EQ(api().initializeLib(be::LIBRARY_MODE_EXTENDED), be::BACKEND_OK);
    int device = 0;
    ASSERT_EQ(api().deviceOpen(0, &device), be::BACKEND_OK);
    int channel = 0;
    ASSERT_EQ(api().channelOpen(device, 0, &channel), be::BACKEND_OK);
    unsigned code = be::BACKEND_BITRATE_1M;
    // Under mode 0 the bit rate cannot be set, yet the channel can still be opened and closed
    // normally.
    EXPECT_EQ(api().channelSetParam(channel, 0, &code), be::BACKEND_ERR_PARAM_UNSUPPORTED);
    EXPECT_EQ(api().channelClose(channel), be::BACKEND_OK);
    EXPECT_EQ(api().deviceClose(device), be::BACKEND_OK);
    EXPECT_EQ(api().closeLib(), be::BACKEND_OK);

    // Each mode is initialised fresh through side after closeLib, and a channel is opened at 250K
    // under it.
    for (const int mode : {be::LIBRARY_MODE_STANDARD, be::LIBRARY_MODE_EXTENDED}) {
        SCOPED_TRACE(mode);
        side.OpenDevice(mode);
        side.OpenChannel(0, be::BACKEND_BITRATE_250K);
        side.CloseAll();
    }
}

TEST_F(VcigateTest, TheControllerIsInInitialisationModeUntilStartedAndTellsItsStart) {
    side.OpenDevice();
    // Opened without starting, the controller stays in initialisation mode.
    const int channel = side.OpenChannel(0, be::BACKEND_BITRATE_1M, false);
    unsigned status = 0;
    ASSERT_EQ(api().channelGetStatus(channel, &status), be::BACKEND_OK);
    EXPECT_EQ(status & be::CHANNEL_STATUS_INIT_MODE, be::CHANNEL_STATUS_INIT_MODE);

    ASSERT_EQ(api().channelStart(channel), be::BACKEND_OK);
    ASSERT_EQ(api().channelGetStatus(channel, &status), be::BACKEND_OK);
    EXPECT_EQ(status & be::CHANNEL_STATUS_INIT_MODE, 0U);
    ChannelMessage event{};
    // Starting the controller queues an information event whose identifier is kVciInfoStart, and
    // that event reaches the channel as a status event.
    ASSERT_EQ(api().channelReceiveMessage(channel, kWaitMs, &event), be::BACKEND_OK);
    EXPECT_EQ(event.flags, be::CHANNEL_MESSAGE_STATUS_EVENT);
    EXPECT_EQ(event.identifier, kVciInfoStart);

    // Stopping puts the controller back into initialisation mode.
    ASSERT_EQ(api().channelStop(channel), be::BACKEND_OK);
    ASSERT_EQ(api().channelGetStatus(channel, &status), be::BACKEND_OK);
    EXPECT_EQ(status & be::CHANNEL_STATUS_INIT_MODE, be::CHANNEL_STATUS_INIT_MODE);
}

// Frames sent while the controller is stopped wait in the transmit queue of 128 frames; a full
// queue waits up to the send's time-out, and a negative time-out does not wait.
TEST_F(VcigateTest, AFullTransmitQueueWaitsUpToTheTimeOut) {
    side.OpenDevice();
    const int channel = side.OpenChannel(0, be::BACKEND_BITRATE_1M, false);
    // Each frame carries its index in data[0] so the order can be checked on the bus later. A zero
    // time-out is enough because the queue still has room.
    for (int i = 0; i < kVcigateTransmitQueue; ++i) {
        ChannelMessage frame = Frame(0x100, {static_cast<std::uint8_t>(i)});
        ASSERT_EQ(api().channelSendMessage(channel, 0, &frame), be::BACKEND_OK) << i;
    }
    unsigned status = 0;
    ASSERT_EQ(api().channelGetStatus(channel, &status), be::BACKEND_OK);
    // Queued frames that have not gone out show up as CHANNEL_STATUS_TRANSMIT_PENDING.
    EXPECT_EQ(status & be::CHANNEL_STATUS_TRANSMIT_PENDING, be::CHANNEL_STATUS_TRANSMIT_PENDING);

    // All three time-outs must fail with BACKEND_ERR_SEND_TIMEOUT once the queue is full.
    for (const int timeoutMs : {0, 100, -1}) {
        SCOPED_TRACE(timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        // The send runs on its own thread, so a send that never returns fails the test after 10 s
        // instead of hanging it. The lambda captures by reference, which holds because get() is
        // called before timeoutMs and channel go out of scope.
        auto send = std::async(std::launch::async, [&] {
            ChannelMessage frame = Frame(0x101, {});
            return api().channelSendMessage(channel, timeoutMs, &frame);
        });
        ASSERT_EQ(send.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(send.get(), be::BACKEND_ERR_SEND_TIMEOUT);
        if (timeoutMs > 0) {
            // Only positive time-outs get a minimum duration, with 10 ms of slack. For 100 ms, at
            // least 90 ms must pass.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs - 10));
        }
    }

    // On the bus the queue goes out in order.
    hub::HubClient peer;
    // The peer joins before the channel starts so it can see every queued frame.
    JoinPeer(peer);
    ASSERT_EQ(api().channelStart(channel), be::BACKEND_OK);
    for (int i = 0; i < kVcigateTransmitQueue; ++i) {
        const hub::CanFrame frame = hub::testing::NextFrame(peer);
        // The frame sent with index i must arrive i-th. The frames turned away while the queue was
        // full must not appear among them.
        ASSERT_EQ(frame.data[0], i);
    }
}

}  // namespace
}  // namespace kinetra::vcigate
