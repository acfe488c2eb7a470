// The sixteen functions of every CAN back-end over its adapter stand-in and the hub: exports,
// initialisation, devices, channel handles, bit rates, frames both ways with a peer participant and
// with another back-end, remote and extended frames, time-outs, a send while a receive waits, a close
// that ends a waiting receive, bus events and status, null pointers, and locks that outlive closeLib.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BackendTestSupport.h"
#include "ElfExports.h"
#include "kinetra/hub/HubProtocol.h"

namespace kinetra::backend::testing {
namespace {

using hub::BusEvent;
using hub::HubClient;
using hub::testing::MakeFrame;
using hub::testing::MakeRemote;
using hub::testing::NextFrame;
using hub::testing::SameFrame;
using Clock = std::chrono::steady_clock;

// Every wait on a call running on another thread is bounded by this, so a back-end that hangs
// fails the test instead of stalling the run. LocksOutliveCloseLib also uses it as the deadline of
// its close-and-initialise loop.
constexpr auto kHangGuard = std::chrono::seconds(10);  // no call of a back-end may take this long

// Copies a DeviceInfo text field up to its first zero char16_t, so EXPECT_EQ compares contents
// rather than pointers.
std::u16string Text(const char16_t* field) {
    return std::u16string(field);
}

// Each test runs once for every BackendCase given at the instantiation below. GetParam() supplies
// both the back-end to load and the values the assertions expect from it.
class Conformance : public BackendHubFixture, public ::testing::WithParamInterface<const BackendCase*> {
  protected:
    void SetUp() override {
        // The base fixture is set up before the BackendSide is built, and TearDown undoes the two
        // in reverse order.
        BackendHubFixture::SetUp();
        side_ = std::make_unique<BackendSide>(*GetParam());
        // The test stops at once if the loaded api does not report itself Complete. The back-end's
        // path is printed with the failure.
        ASSERT_TRUE(side_->api().Complete()) << GetParam()->path;
    }
    void TearDown() override {
        // The side goes before the base fixture's TearDown runs, the reverse of SetUp.
        side_.reset();
        BackendHubFixture::TearDown();
    }

    BackendSide& side() { return *side_; }
    const BackendApi& api() { return side_->api(); }
    const BackendCase& backend() { return *GetParam(); }

    // Owned by the fixture and built fresh for each test in SetUp.
    std::unique_ptr<BackendSide> side_;
};

TEST_P(Conformance, ExportsTheSixteenNamesOnly) {
    // Set equality fails on an extra export as well as on a missing one. A name repeated in
    // kBackendFunctionNames collapses into one.
    const std::set<std::string> expected(std::begin(kBackendFunctionNames), std::end(kBackendFunctionNames));
    EXPECT_EQ(kinetra::test::DynamicExports(backend().path), expected);
}

TEST_P(Conformance, EveryCallButInitializeAnswersNotInitialisedBeforeAndAfter) {
    // Makes every call except initializeLib, with getLibVersion made twice. The vector's
    // initialiser runs them in order before any result is checked, and each result is labelled
    // with its call's name.
    const auto everyCall = [this](int device, int channel) {
        int a = 0;
        int b = 0;
        unsigned value = 0;
        DeviceInfo info{};
        // A well-formed frame, so that a send can only be refused for the library not being
        // initialised.
        ChannelMessage frame = Frame(0x123, {1});
        const std::vector<std::pair<const char*, int>> results = {
            {"getLibVersion", api().getLibVersion(&a, &b)},
            {"getLibVersion with null pointers", api().getLibVersion(nullptr, nullptr)},
            {"closeLib", api().closeLib()},
            {"getNumDevices", api().getNumDevices(&a)},
            {"deviceGetInfo", api().deviceGetInfo(0, &info)},
            {"deviceOpen", api().deviceOpen(0, &a)},
            {"deviceClose", api().deviceClose(device)},
            {"channelOpen", api().channelOpen(device, 0, &a)},
            {"channelSetParam", api().channelSetParam(channel, kChannelParamBitRate, &value)},
            {"channelGetParam", api().channelGetParam(channel, kChannelParamBitRate, &value)},
            {"channelGetStatus", api().channelGetStatus(channel, &value)},
            {"channelStart", api().channelStart(channel)},
            {"channelStop", api().channelStop(channel)},
            {"channelClose", api().channelClose(channel)},
            {"channelReceiveMessage", api().channelReceiveMessage(channel, 0, &frame)},
            {"channelSendMessage", api().channelSendMessage(channel, 0, &frame)},
        };
        for (const auto& [name, result] : results) {
            EXPECT_EQ(result, BACKEND_ERR_NOT_INITIALISED) << name;
        }
    };
    // This trace stays active to the end of the test, so failures in the second pass carry both
    // labels.
    SCOPED_TRACE("before initializeLib");
    // Handles of 0 stand for values that were never given out.
    everyCall(0, 0);

    // A real session is opened here so that the second pass uses handles that were valid before
    // closeLib. This shows that closeLib invalidates them.
    const int channel = side().OpenStarted();
    const int device = side().device();
    side().CloseChannel(channel);
    ASSERT_EQ(api().deviceClose(device), BACKEND_OK);
    // The device was closed directly through the api, so the side is told to forget it.
    side().ForgetDevice(device);
    ASSERT_EQ(api().closeLib(), BACKEND_OK);
    SCOPED_TRACE("after closeLib");
    // Expects the same not-initialised answer as before the session, now with the session's former
    // device and channel handles.
    everyCall(device, channel);
}

// initializeLib is not counted: a second call in either mode succeeds, and one closeLib ends both.
// The second closeLib therefore answers not initialised. A later initializeLib starts a working
// session again.
TEST_P(Conformance, InitializeTwiceSucceedsAndCloseEndsItForAll) {
    EXPECT_EQ(api().initializeLib(LIBRARY_MODE_EXTENDED), BACKEND_OK);
    EXPECT_EQ(api().initializeLib(LIBRARY_MODE_STANDARD), BACKEND_OK);
    int count = 0;
    EXPECT_EQ(api().getNumDevices(&count), BACKEND_OK);
    EXPECT_EQ(api().closeLib(), BACKEND_OK);
    EXPECT_EQ(api().closeLib(), BACKEND_ERR_NOT_INITIALISED);
    EXPECT_EQ(api().getNumDevices(&count), BACKEND_ERR_NOT_INITIALISED);
    EXPECT_EQ(api().initializeLib(LIBRARY_MODE_EXTENDED), BACKEND_OK);
    EXPECT_EQ(api().getNumDevices(&count), BACKEND_OK);
}

TEST_P(Conformance, LibraryVersion) {
    ASSERT_EQ(api().initializeLib(LIBRARY_MODE_EXTENDED), BACKEND_OK);
    int major = -1;
    int minor = -1;
    ASSERT_EQ(api().getLibVersion(&major, &minor), BACKEND_OK);
    EXPECT_EQ(major, backend().versionMajor);
    EXPECT_EQ(minor, backend().versionMinor);
    // A null pointer in either position is refused, even though the other pointer is valid.
    EXPECT_EQ(api().getLibVersion(nullptr, &minor), BACKEND_ERR_NULL_POINTER);
    EXPECT_EQ(api().getLibVersion(&major, nullptr), BACKEND_ERR_NULL_POINTER);
}

TEST_P(Conformance, TheDeviceAndItsDescription) {
    ASSERT_EQ(api().initializeLib(LIBRARY_MODE_EXTENDED), BACKEND_OK);
    int count = -1;
    ASSERT_EQ(api().getNumDevices(&count), BACKEND_OK);
    // Every back-end case shows exactly one device, at index 0.
    EXPECT_EQ(count, 1);

    DeviceInfo info{};
    ASSERT_EQ(api().deviceGetInfo(0, &info), BACKEND_OK);
    EXPECT_EQ(Text(info.manufacturer), backend().manufacturer);
    EXPECT_EQ(Text(info.deviceName), backend().deviceName);
    EXPECT_EQ(Text(info.serialNumber), backend().serialNumber);
    EXPECT_EQ(Text(info.version), backend().version);
    EXPECT_EQ(info.channelCount, backend().channels);

    // Index 1 is one past the only device, while -1 and 1000 lie well outside. The sentinel -7
    // shows that a refused deviceOpen leaves its output untouched.
    for (const int index : {1, -1, 1000}) {
        EXPECT_EQ(api().deviceGetInfo(index, &info), BACKEND_ERR_NO_DEVICE) << index;
        int device = -7;
        EXPECT_EQ(api().deviceOpen(index, &device), BACKEND_ERR_NO_DEVICE) << index;
        EXPECT_EQ(device, -7);
    }
    // 12345 is a handle that was never given out.
    EXPECT_EQ(api().deviceClose(12345), BACKEND_ERR_NO_DEVICE);
}

TEST_P(Conformance, ChannelHandles) {
    side().OpenDevice();
    int handle = -7;
    // Opening the index one past the last channel answers differently from back-end to back-end,
    // so the expected code comes from the case.
    EXPECT_EQ(api().channelOpen(side().device(), backend().channels, &handle), backend().pastLastChannel);
    EXPECT_EQ(api().channelOpen(12345, 0, &handle), BACKEND_ERR_NO_DEVICE);
    // Only checked after both refused opens, so neither of them may write the output.
    EXPECT_EQ(handle, -7);

    std::vector<int> open;
    for (int index = 0; index < backend().channels; ++index) {
        // Every channel of the device is opened, so a reopen of channel 0 cannot simply take a
        // free index.
        open.push_back(side().OpenChannel(index, BACKEND_BITRATE_1M, false));
    }
    const int first = open.front();
    side().CloseChannel(first);
    const int again = side().OpenChannel(0, BACKEND_BITRATE_1M, false);
    // With counted handles, a handle is never reused. Without them, the handle is the channel
    // index, and reopening channel 0 gives 0 again.
    if (backend().countedChannelHandles) {
        // A closed handle is never valid again, nor given out again.
        EXPECT_EQ(std::set<int>(open.begin(), open.end()).size(), open.size());
        EXPECT_NE(again, first);
        for (const int earlier : open) {
            EXPECT_NE(again, earlier);
        }
        unsigned status = 0;
        // The closed handle is refused by the status, start and close calls alike.
        EXPECT_EQ(api().channelGetStatus(first, &status), BACKEND_ERR_NO_CHANNEL);
        EXPECT_EQ(api().channelStart(first), BACKEND_ERR_NO_CHANNEL);
        EXPECT_EQ(api().channelClose(first), BACKEND_ERR_NO_CHANNEL);
    } else {
        EXPECT_EQ(first, 0);
        EXPECT_EQ(again, 0);
    }
    unsigned status = 0;
    // These checks hold for both kinds of handle, because 12345 was never given out.
    EXPECT_EQ(api().channelGetStatus(12345, &status), BACKEND_ERR_NO_CHANNEL);
    EXPECT_EQ(api().channelStop(12345), BACKEND_ERR_NO_CHANNEL);
    EXPECT_EQ(api().channelClose(12345), BACKEND_ERR_NO_CHANNEL);
}

// Every bit rate: read back where the back-end can, and frames reach only participants at that rate.
TEST_P(Conformance, BitRatesReachOnlyPeersAtTheSameRate) {
    // Pairs each back-end rate code with its rate in bit/s, which is the form the hub participants
    // join with.
    const struct {
        unsigned code;
        std::uint32_t bitRate;
    } rates[] = {
        {BACKEND_BITRATE_1M, 1000000},  {BACKEND_BITRATE_500K, 500000}, {BACKEND_BITRATE_250K, 250000},
        {BACKEND_BITRATE_125K, 125000}, {BACKEND_BITRATE_100K, 100000}, {BACKEND_BITRATE_62K5, 62500},
        {BACKEND_BITRATE_50K, 50000},   {BACKEND_BITRATE_20K, 20000},   {BACKEND_BITRATE_10K, 10000},
    };
    // Standard mode, so the 11-bit frames sent and received below fit the mode.
    side().OpenDevice(LIBRARY_MODE_STANDARD);
    for (const auto& rate : rates) {
        SCOPED_TRACE(rate.bitRate);
        // One channel per rate, closed at the end of the iteration before the next rate opens it
        // again.
        const int channel = side().OpenChannel(0, rate.code);
        ASSERT_GE(channel, 0);
        // The sentinel 99 shows whether the read wrote anything.
        unsigned readBack = 99;
        const int read = api().channelGetParam(channel, kChannelParamBitRate, &readBack);
        if (!backend().readsBitRateBack) {
            EXPECT_EQ(read, BACKEND_ERR_PARAM_UNSUPPORTED);
        } else if (rate.code <= BACKEND_BITRATE_50K) {
            EXPECT_EQ(read, BACKEND_OK);
            EXPECT_EQ(readBack, rate.code);
        } else {
            EXPECT_EQ(read, BACKEND_ERR_PARAM_RANGE);
        }

        // For example, the 1M rate puts the other two participants at 500000 and every other rate
        // puts them at 1000000, so the rates always differ.
        const std::uint32_t otherRate = rate.bitRate == 1000000 ? 500000 : 1000000;
        HubClient peer;
        HubClient other;
        HubClient otherSender;
        JoinPeer(peer, 0, rate.bitRate);
        JoinPeer(other, 0, otherRate);
        JoinPeer(otherSender, 0, otherRate);
        // The identifier and data byte are derived from the rate code, so a frame left over from
        // an earlier rate could not match this one.
        ChannelMessage sent = Frame(0x100 + rate.code, {static_cast<std::uint8_t>(rate.code)});
        ASSERT_EQ(api().channelSendMessage(channel, 1000, &sent), BACKEND_OK);
        EXPECT_TRUE(
            SameFrame(NextFrame(peer), MakeFrame(0x100 + rate.code, {static_cast<std::uint8_t>(rate.code)})));
        // The participant at the other rate hears its own rate's traffic, not the back-end's frame.
        ASSERT_TRUE(otherSender.Send(MakeFrame(0x7EE, {})));
        // Had the back-end's frame leaked across rates, it would have reached `other` first, and
        // NextFrame would return 0x100 plus the code instead of 0x7EE.
        EXPECT_EQ(NextFrame(other).id, 0x7EEU);

        // Now the other direction: the peer at the channel's own rate sends, and the back-end must
        // hand its frame out.
        ASSERT_TRUE(peer.Send(MakeFrame(0x200 + rate.code, {0xAA})));
        const auto received = side().ReceiveFrame(channel);
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->identifier, 0x200 + rate.code);
        side().CloseChannel(channel);
    }
}

TEST_P(Conformance, ParameterRefusals) {
    side().OpenDevice();
    const int channel = side().OpenChannel(0, BACKEND_BITRATE_1M, false);
    // One past kBackendBitRateMax, the smallest value out of range.
    unsigned value = kBackendBitRateMax + 1;
    EXPECT_EQ(api().channelSetParam(channel, kChannelParamBitRate, &value), BACKEND_ERR_PARAM_RANGE);
    value = BACKEND_BITRATE_1M;
    // Parameter 1 is refused by both set and get, while the bit rate parameter is accepted.
    EXPECT_EQ(api().channelSetParam(channel, 1, &value), BACKEND_ERR_PARAM_UNSUPPORTED);
    EXPECT_EQ(api().channelGetParam(channel, 1, &value), BACKEND_ERR_PARAM_UNSUPPORTED);
    // The offset of 12345 turns a valid handle into one that was never given out.
    EXPECT_EQ(api().channelSetParam(channel + 12345, kChannelParamBitRate, &value), BACKEND_ERR_NO_CHANNEL);
    EXPECT_EQ(api().channelGetParam(channel + 12345, kChannelParamBitRate, &value), BACKEND_ERR_NO_CHANNEL);
}

TEST_P(Conformance, NullPointersAreRefused) {
    // A started channel and an opened device, so each call's only fault is its null pointer.
    const int channel = side().OpenStarted();
    int a = 0;
    const std::vector<std::pair<const char*, int>> results = {
        {"getLibVersion", api().getLibVersion(nullptr, &a)},
        {"getNumDevices", api().getNumDevices(nullptr)},
        {"deviceGetInfo", api().deviceGetInfo(0, nullptr)},
        {"deviceOpen", api().deviceOpen(0, nullptr)},
        {"channelOpen", api().channelOpen(side().device(), 0, nullptr)},
        {"channelSetParam", api().channelSetParam(channel, kChannelParamBitRate, nullptr)},
        {"channelGetStatus", api().channelGetStatus(channel, nullptr)},
        {"channelReceiveMessage", api().channelReceiveMessage(channel, 0, nullptr)},
        {"channelSendMessage", api().channelSendMessage(channel, 0, nullptr)},
    };
    for (const auto& [name, result] : results) {
        // The failing call's name comes with each mismatch.
        EXPECT_EQ(result, BACKEND_ERR_NULL_POINTER) << name;
    }
}

// What a peer participant receives of each frame the back-end sends.
TEST_P(Conformance, FramesToAPeer) {
    const int channel = side().OpenStarted();
    HubClient peer;
    JoinPeer(peer);
    ChannelMessage tooLong = Frame(0x321, {1, 2, 3, 4, 5, 6, 7, 8});
    // The length claims 12 bytes while data holds 8, and the case below expects exactly 8 on the
    // bus.
    tooLong.length = 12;
    const struct {
        const char* name;
        ChannelMessage sent;
        hub::CanFrame expected;
    } cases[] = {
        {"standard", Frame(0x123, {1, 2, 3}), MakeFrame(0x123, {1, 2, 3})},
        {"no data", Frame(0x7FF, {}), MakeFrame(0x7FF, {})},
        {"eight bytes", Frame(0x001, {8, 7, 6, 5, 4, 3, 2, 1}), MakeFrame(0x001, {8, 7, 6, 5, 4, 3, 2, 1})},
        {"length above 8 sends 8", tooLong, MakeFrame(0x321, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"extended", Frame(0x1ABCDEF0, {0xFF}, CHANNEL_MESSAGE_EXTENDED),
         MakeFrame(0x1ABCDEF0, {0xFF}, true)},
        {"extended with a small identifier", Frame(0x5, {0x55}, CHANNEL_MESSAGE_EXTENDED),
         MakeFrame(0x5, {0x55}, true)},
        {"identifier above 11 bits without the flag", Frame(0x1400C0DE, {9}),
         MakeFrame(0x1400C0DE, {9}, true)},
        {"remote goes with length 0", Frame(0x601, {1, 2, 3, 4, 5}, CHANNEL_MESSAGE_REMOTE),
         MakeRemote(0x601, 0)},
        {"extended remote", Frame(0x18FF0001, {}, CHANNEL_MESSAGE_REMOTE | CHANNEL_MESSAGE_EXTENDED),
         MakeRemote(0x18FF0001, 0, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The call is given a non-const copy, which leaves the const case table untouched.
        ChannelMessage sent = c.sent;
        ASSERT_EQ(api().channelSendMessage(channel, 1000, &sent), BACKEND_OK);
        const hub::CanFrame got = NextFrame(peer);
        // On a mismatch, the frame actually heard is printed in hex.
        EXPECT_TRUE(SameFrame(got, c.expected)) << std::hex << got.id << " ext " << got.extended << " rtr "
                                                << got.remote << " len " << int{got.len};
    }
}

// What the back-end hands out of each frame a peer participant sends, in each library mode: the
// adapter opened for one frame format may not hear the other (a frame of the mode's own format
// after each case shows what came through).
TEST_P(Conformance, FramesFromAPeer) {
    HubClient peer;
    JoinPeer(peer);
    const struct {
        const char* name;
        hub::CanFrame sent;
        ChannelMessage expected;
    } cases[] = {
        {"standard", MakeFrame(0x581, {0x43, 0x00, 0x10}), Frame(0x581, {0x43, 0x00, 0x10})},
        {"no data", MakeFrame(0x080, {}), Frame(0x080, {})},
        {"eight bytes", MakeFrame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}), Frame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"extended", MakeFrame(0x00000181, {7}, true), Frame(0x181, {7}, CHANNEL_MESSAGE_EXTENDED)},
        {"extended, 29 bits", MakeFrame(0x1FFFFFFF, {1, 2}, true),
         Frame(0x1FFFFFFF, {1, 2}, CHANNEL_MESSAGE_EXTENDED)},
        {"remote with a requested length", MakeRemote(0x701, 3),
         Frame(0x701, {0, 0, 0}, CHANNEL_MESSAGE_REMOTE)},
        {"extended remote", MakeRemote(0x18DA00F1, 0, true),
         Frame(0x18DA00F1, {}, CHANNEL_MESSAGE_REMOTE | CHANNEL_MESSAGE_EXTENDED)},
    };
    // Each mode opens a fresh started channel, and CloseAll ends it before the next mode.
    for (const int mode : {LIBRARY_MODE_STANDARD, LIBRARY_MODE_EXTENDED}) {
        SCOPED_TRACE(mode);
        const int channel = side().OpenStarted(mode);
        // The marker has the mode's own format, so it is always heard.
        const bool markerExtended = mode == LIBRARY_MODE_EXTENDED;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(peer.Send(c.sent));
            // The marker is sent right after the case frame. The back-end must hand it out next
            // whether or not the case frame was heard, so an unexpected or duplicated frame shows
            // up as a wrong marker.
            ASSERT_TRUE(peer.Send(MakeFrame(0x123, {0x4D}, markerExtended)));
            // Hears decides, per back-end and mode, whether a frame of this format reaches the
            // channel at all.
            if (Hears(backend(), mode, c.sent.extended)) {
                const auto got = side().ReceiveFrame(channel);
                ASSERT_TRUE(got.has_value());
                // The "extended" case keeps identifier 0x181 and its extended flag, so a small
                // identifier does not lose the flag.
                EXPECT_EQ(got->identifier, c.expected.identifier);
                EXPECT_EQ(got->flags, c.expected.flags);
                EXPECT_EQ(got->length, c.expected.length);
                // Remote frames are compared on length only: the case with requested length 3 must
                // come out with length 3 and no meaningful data.
                if ((got->flags & CHANNEL_MESSAGE_REMOTE) == 0) {
                    EXPECT_EQ(std::memcmp(got->data, c.expected.data, c.expected.length), 0);
                }
            }
            const auto marker = side().ReceiveFrame(channel);
            ASSERT_TRUE(marker.has_value());
            EXPECT_EQ(marker->identifier, 0x123U);
        }
        side().CloseAll();
    }
}

TEST_P(Conformance, ReceiveTimeOuts) {
    const int channel = side().OpenStarted();
    // Drain clears frames left from setup, so a time-out of 0 can only answer that no message is
    // there.
    side().Drain(channel);
    ChannelMessage frame{};
    EXPECT_EQ(api().channelReceiveMessage(channel, 0, &frame), BACKEND_ERR_NO_MESSAGE);

    // A time-out is waited for, a negative one is not waited for at all.
    constexpr int kTimeoutMs = 150;
    for (const int timeoutMs : {kTimeoutMs, -1}) {
        SCOPED_TRACE(timeoutMs);
        const Clock::time_point start = Clock::now();
        // The receive runs on another thread, so a back-end that ignores its time-out is caught by
        // wait_for instead of blocking the test.
        auto receive = std::async(std::launch::async, [&] {
            ChannelMessage received{};
            return api().channelReceiveMessage(channel, timeoutMs, &received);
        });
        ASSERT_EQ(receive.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(receive.get(), BACKEND_ERR_NO_MESSAGE);
        if (timeoutMs > 0) {
            // Only the positive time-out has a lower bound, with 10 ms of slack: 150 ms must take
            // at least 140 ms. The -1 case is bounded only by kHangGuard.
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeoutMs - 10));
        }
    }
}

TEST_P(Conformance, ASendGoesOutWhileAReceiveWaits) {
    const int channel = side().OpenStarted(LIBRARY_MODE_STANDARD);
    HubClient peer;
    JoinPeer(peer);
    // 20000 ms is longer than kHangGuard, so the receive can only end on a frame.
    auto receive = std::async(std::launch::async, [&] { return side().ReceiveFrame(channel, 20000); });

    ChannelMessage sent = Frame(0x222, {2});
    ASSERT_EQ(api().channelSendMessage(channel, 1000, &sent), BACKEND_OK);
    EXPECT_TRUE(SameFrame(NextFrame(peer), MakeFrame(0x222, {2})));
    // The receive is still pending after the send, so the back-end's own frame was not handed to
    // its receive.
    ASSERT_EQ(receive.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The peer's frame is the one that must end the waiting receive.
    ASSERT_TRUE(peer.Send(MakeFrame(0x333, {3})));
    ASSERT_EQ(receive.wait_for(kHangGuard), std::future_status::ready);
    const auto received = receive.get();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->identifier, 0x333U);
}

TEST_P(Conformance, CloseEndsAWaitingReceive) {
    side().OpenDevice();
    // The close must come while the receive waits; a close that came first is tried again later.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        const int channel = side().OpenChannel();
        side().Drain(channel);
        // The flag is set just before the call, so it only shows that the thread is about to call.
        // The sleep of 20, 40, up to 100 ms gives the thread time to enter the wait.
        std::atomic<bool> calling{false};
        auto receive = std::async(std::launch::async, [&] {
            ChannelMessage frame{};
            calling = true;
            return api().channelReceiveMessage(channel, 20000, &frame);
        });
        ASSERT_TRUE(WaitUntil([&] { return calling.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
        const Clock::time_point closing = Clock::now();
        EXPECT_EQ(api().channelClose(channel), BACKEND_OK);  // while started: no stop comes first
        // The channel was closed directly through the api, so the side is told to forget it.
        side().Forget(channel);
        ASSERT_EQ(receive.wait_for(kHangGuard), std::future_status::ready);
        const int result = receive.get();
        // kHangGuard is 10 s, well under the receive's 20000 ms time-out, so a receive that ran on
        // to its own time-out fails here.
        EXPECT_LT(Clock::now() - closing, kHangGuard);
        // With counted handles, NO_CHANNEL means the close came first and the handle was already
        // gone, so another attempt waits longer.
        if (result == BACKEND_ERR_NO_CHANNEL && backend().countedChannelHandles) {
            continue;
        }
        // Otherwise the receive was ended by the close, and its answer must be the one the case
        // gives for a closed receive.
        EXPECT_EQ(result, backend().closedReceive);
        return;
    }
    FAIL() << "the close never found the receive waiting";
}

TEST_P(Conformance, BusEventsAndStatus) {
    const int channel = side().OpenStarted();
    HubClient peer;
    JoinPeer(peer);

    // The error frame is injected on the hub's bus, not sent by a participant.
    ASSERT_TRUE(hub_->InjectErrorFrame("can0"));
    // ReceiveEvent waits for an event carrying the back-end's error flags, which differ between
    // back-ends.
    const auto event = side().ReceiveEvent(channel, backend().errorFrameFlags);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->flags, backend().errorFrameFlags);
    EXPECT_EQ(event->identifier, backend().errorFrameIdentifier);
    EXPECT_EQ(event->length, 0);

    const struct {
        BusEvent state;
        unsigned expected;
    } states[] = {
        {BusEvent::kErrorWarning, CHANNEL_STATUS_ERROR_WARNING},
        {BusEvent::kBusOff, CHANNEL_STATUS_BUS_OFF},
        {BusEvent::kBusOn, 0},
    };
    // Only the two bus bits are compared, and other status bits are ignored.
    constexpr unsigned kBusBits = CHANNEL_STATUS_ERROR_WARNING | CHANNEL_STATUS_BUS_OFF;
    // The order matters: bus-on comes last and must clear both bits set by the earlier states.
    for (const auto& s : states) {
        SCOPED_TRACE(hub::BusEventName(s.state));
        ASSERT_TRUE(hub_->InjectBusState("can0", s.state));
        // The sentinel 0xFFFF has both bus bits set, so a status that was never written cannot
        // pass the bus-on case.
        unsigned status = 0xFFFF;
        // Polls, because the state reaches the back-end asynchronously.
        EXPECT_TRUE(WaitUntil([&] {
            return api().channelGetStatus(channel, &status) == BACKEND_OK &&
                   (status & kBusBits) == s.expected;
        })) << std::hex
            << status;
    }
}

// One thread waits on the channel and another takes what it holds without waiting (as Canbridge's
// receive thread and its readers do): a frame the waiting receive took is that thread's until it
// receives again, and meanwhile a receive on the other thread that does not wait finds none, so the
// next frame cannot overtake the one on its way. The next frame is held once the status shows a bus
// state that the hub reported after it (a witness heard the frame first).
TEST_P(Conformance, AReceiveThatDoesNotWaitNeverOvertakesTheFrameAWaitingReceiveTook) {
    const int channel = side().OpenStarted(LIBRARY_MODE_STANDARD);
    side().Drain(channel);
    HubClient peer;
    JoinPeer(peer);
    HubClient witness;
    JoinPeer(witness);
    std::promise<void> tookFirst;
    std::promise<void> receiveAgain;
    // The future is moved into the capture before the thread starts; the promise stays on this
    // thread.
    auto waiter = std::async(std::launch::async, [&, again = receiveAgain.get_future()] {
        const std::optional<ChannelMessage> first = side().ReceiveFrame(channel);  // waits
        tookFirst.set_value();
        again.wait();
        ChannelMessage second{};
        // A time-out of 0, so this receive only succeeds if 0x102 was held for this thread.
        const int result = api().channelReceiveMessage(channel, 0, &second);
        return std::make_tuple(first, result, second);
    });
    // The destructor releases the waiter even when an ASSERT returns early from the block below.
    // Without it, the std::async future's destructor would block on a waiter that never wakes.
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    };
    {
        const Release release{receiveAgain};
        ASSERT_TRUE(peer.Send(MakeFrame(0x101, {1})));
        ASSERT_EQ(tookFirst.get_future().wait_for(kHangGuard), std::future_status::ready);
        ASSERT_TRUE(peer.Send(MakeFrame(0x102, {2})));
        // The witness hears 0x101 and 0x102 in order, which shows that the hub has put both on the
        // bus.
        ASSERT_TRUE(SameFrame(NextFrame(witness), MakeFrame(0x101, {1})));
        ASSERT_TRUE(SameFrame(NextFrame(witness), MakeFrame(0x102, {2})));
        // The bus state follows 0x102. Once the status shows it, the back-end has taken in traffic
        // past 0x102.
        ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kErrorWarning));
        unsigned status = 0;
        ASSERT_TRUE(WaitUntil([&] {
            return api().channelGetStatus(channel, &status) == BACKEND_OK &&
                   (status & CHANNEL_STATUS_ERROR_WARNING) != 0;
        }));
        ChannelMessage taken{};
        // The frame in hand belongs to the waiter, so this receive on the other thread must find
        // nothing.
        EXPECT_EQ(api().channelReceiveMessage(channel, 0, &taken), BACKEND_ERR_NO_MESSAGE)
            << "took 0x" << std::hex << taken.identifier << " before the frame on its way was handed on";
    }
    ASSERT_EQ(waiter.wait_for(kHangGuard), std::future_status::ready);
    // first is the waited-for frame 0x101, and second must be 0x102, handed on only when the
    // waiter receives again.
    const auto [first, result, second] = waiter.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->identifier, 0x101U);
    EXPECT_EQ(result, BACKEND_OK);
    EXPECT_EQ(second.identifier, 0x102U);
}

// closeLib and initializeLib on one thread while others call: nothing crashes, every answer is one
// of the documented ones.
TEST_P(Conformance, LocksOutliveCloseLib) {
    ASSERT_EQ(api().initializeLib(LIBRARY_MODE_EXTENDED), BACKEND_OK);
    // An adapter library that closeLib unloaded meanwhile may fail a call: BACKEND_ERR_ADAPTER_LIBRARY.
    const std::set<int> allowed = {BACKEND_OK, BACKEND_ERR_NOT_INITIALISED, BACKEND_ERR_NO_DEVICE,
                                   BACKEND_ERR_NO_CHANNEL, BACKEND_ERR_ADAPTER_LIBRARY};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> lastUnexpected{BACKEND_OK};
    std::atomic<int> rounds[2] = {0, 0};
    const auto caller = [&](std::atomic<int>& done) {
        while (!stop) {
            int count = 0;
            int device = -1;
            unsigned status = 0;
            DeviceInfo info{};
            const int results[] = {
                api().getNumDevices(&count),           api().deviceGetInfo(0, &info),
                api().deviceOpen(0, &device),          device >= 0 ? api().deviceClose(device) : BACKEND_OK,
                api().channelGetStatus(4242, &status),
            };
            for (const int result : results) {
                if (allowed.count(result) == 0) {
                    ++unexpected;
                    // Keeps just the latest unexpected code, for the failure message.
                    lastUnexpected = result;
                }
            }
            // Each thread counts its own rounds, so one starved caller cannot hide behind the
            // other.
            ++done;
        }
    };
    std::thread first(caller, std::ref(rounds[0]));
    std::thread second(caller, std::ref(rounds[1]));
    // Both callers go through many rounds while the back-end closes and opens under them.
    constexpr int kRounds = 300;
    const Clock::time_point deadline = Clock::now() + kHangGuard;
    // Closes and reopens until both callers have done 300 rounds or 10 s have passed. The results
    // are not checked, since the callers race with them.
    while ((rounds[0] < kRounds || rounds[1] < kRounds) && Clock::now() < deadline) {
        api().closeLib();
        api().initializeLib(LIBRARY_MODE_EXTENDED);
    }
    stop = true;
    first.join();
    second.join();
    // A caller that was starved or stuck under the closing and reopening falls short of 300
    // rounds.
    EXPECT_GE(rounds[0].load(), kRounds);
    EXPECT_GE(rounds[1].load(), kRounds);
    EXPECT_EQ(unexpected.load(), 0) << "last unexpected result 0x" << std::hex << lastUnexpected.load();
}

// The test name is the back-end's own name, so one instance per back-end can be told apart.
INSTANTIATE_TEST_SUITE_P(Backends, Conformance, ::testing::Values(&kVcigate, &kCanlibgate, &kUsbgate),
                         [](const auto& param) { return std::string(param.param->name); });

// ---------------------------------------------------------------------------------------------
// Two back-ends on one bus

class BackendPair : public BackendHubFixture,
                    public ::testing::WithParamInterface<std::pair<const BackendCase*, const BackendCase*>> {
};

// Each library mode carries frames of its format between any two back-ends.
TEST_P(BackendPair, FramesBothWaysAt500kbit) {
    // Each side loads its own back-end, and both share the fixture's hub.
    BackendSide a(*GetParam().first);
    BackendSide b(*GetParam().second);
    const struct {
        int mode;
        std::vector<ChannelMessage> frames;
    } modes[] = {
        {LIBRARY_MODE_STANDARD, {Frame(0x181, {0x37, 0x02}), Frame(0x701, {}, CHANNEL_MESSAGE_REMOTE)}},
        {LIBRARY_MODE_EXTENDED,
         {Frame(0x0A5B5C5D, {1, 2, 3, 4, 5, 6, 7, 8}, CHANNEL_MESSAGE_EXTENDED),
          Frame(0x1F000001, {}, CHANNEL_MESSAGE_REMOTE | CHANNEL_MESSAGE_EXTENDED)}},
    };
    for (const auto& [mode, frames] : modes) {
        SCOPED_TRACE(mode);
        // Both ends open in the same mode at the same rate, so each hears the other's format.
        const int from = a.OpenStarted(mode, BACKEND_BITRATE_500K);
        const int to = b.OpenStarted(mode, BACKEND_BITRATE_500K);
        // Waits until the hub counts both participants on can0, so the first send cannot go out
        // before the receiver has joined.
        ASSERT_TRUE(hub_->WaitForParticipants("can0", 2, kWaitMs));
        // The first tuple sends from a to b, and the second sends back from b to a.
        for (const auto& [sender, senderChannel, receiver, receiverChannel] :
             {std::tuple<BackendSide*, int, BackendSide*, int>{&a, from, &b, to}, {&b, to, &a, from}}) {
            SCOPED_TRACE(std::string(sender->backend().name) + " to " + receiver->backend().name);
            for (const ChannelMessage& frame : frames) {
                ChannelMessage sent = frame;
                ASSERT_EQ(sender->api().channelSendMessage(senderChannel, 1000, &sent), BACKEND_OK);
                const auto got = receiver->ReceiveFrame(receiverChannel);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->identifier, frame.identifier);
                EXPECT_EQ(got->flags, frame.flags);
                EXPECT_EQ(got->length, frame.length);
                // The remote frames are built with no data, so the comparison covers only what
                // their length gives.
                EXPECT_EQ(std::memcmp(got->data, frame.data, frame.length), 0);
            }
        }
        // Both are closed before the next mode opens them again.
        a.CloseAll();
        b.CloseAll();
    }
}

// The three pairs cover every pair of the three back-ends. Since each test runs both ways, every
// back-end sends to and receives from each of the other two.
INSTANTIATE_TEST_SUITE_P(Backends, BackendPair,
                         ::testing::Values(std::make_pair(&kVcigate, &kCanlibgate),
                                           std::make_pair(&kCanlibgate, &kUsbgate),
                                           std::make_pair(&kUsbgate, &kVcigate)),
                         [](const auto& param) {
                             // Names each instance from its two back-ends joined by "And".
                             return std::string(param.param.first->name) + "And" + param.param.second->name;
                         });

}  // namespace
}  // namespace kinetra::backend::testing
