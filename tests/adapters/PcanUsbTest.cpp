// The single-adapter USB stand-in against the hub: both adapters' functions by name, the version
// text, init and re-init at bit-timing words, frames both ways with a peer participant, standard
// mode, status messages and bus states, the receive queue's overrun, and injected failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AdapterTestSupport.h"
#include "kinetra/adapters/pcan_usb.h"

namespace kinetra::adapters {
namespace {

using namespace pcan;
using hub::BusEvent;
using hub::HubClient;
using hub::testing::MakeFrame;
using hub::testing::NextFrame;
using testing::AdapterFixture;
using testing::kWaitMs;

constexpr std::uint16_t kWord1M = 0x0014;
constexpr std::uint16_t kWord500k = 0x001C;
constexpr std::uint16_t kWord100k = 0x432F;

class PcanUsbTest : public AdapterFixture {
  protected:
    void TearDown() override {
        pcanClose();
        pcan2Close();
        kinetraPcanFail("");
        AdapterFixture::TearDown();
    }

    // Polls without waiting until a message comes or the deadline passes, as the back-end does.
    static PcanResult ReadPolling(PcanResult (*read)(PcanMessage*), PcanMessage* message) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        PcanResult result = kPcanQueueEmpty;
        while (result == kPcanQueueEmpty && std::chrono::steady_clock::now() < deadline) {
            result = read(message);
            if (result == kPcanQueueEmpty) {
                std::this_thread::yield();
            }
        }
        return result;
    }

    static PcanMessage Message(std::uint32_t id, std::uint8_t type, std::vector<std::uint8_t> data) {
        PcanMessage message{};
        message.id = id;
        message.type = type;
        message.length = static_cast<std::uint8_t>(data.size());
        std::copy(data.begin(), data.end(), message.data);
        return message;
    }
};

TEST(PcanUsbExportTest, BothAdaptersFunctionsAreExportedByName) {
    testing::ExpectExportsByName(PCAN_USB_PATH, kPcanFunctions, "kinetraPcanFail");
    testing::ExpectExportsByName(PCAN_USB_PATH, kPcan2Functions, "kinetraPcanFail");
}

TEST_F(PcanUsbTest, BeforeInitOnlyTheVersionAnswers) {
    PcanMessage message{};
    EXPECT_EQ(pcanRead(&message), kPcanNoDriver);
    EXPECT_EQ(pcanWrite(&message), kPcanNoDriver);
    EXPECT_EQ(pcanStatus(), kPcanNoDriver);
    EXPECT_EQ(pcanResetClient(), kPcanNoDriver);
    EXPECT_EQ(pcanClose(), kPcanNoDriver);
    char text[kPcanVersionTextSize] = {};
    ASSERT_EQ(pcanVersionInfo(text), kPcanOk);
    // Four lines: version, driver, channel, manufacturer.
    const std::string version = text;
    EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 3);
    EXPECT_EQ(version.substr(version.rfind('\n') + 1), "Kinetra virtual CAN");
    EXPECT_EQ(pcanVersionInfo(nullptr), kPcanIllegalParameterValue);
    ASSERT_EQ(pcan2VersionInfo(text), kPcanOk);
    EXPECT_NE(std::string(text).find("can1"), std::string::npos);
}

TEST_F(PcanUsbTest, FramesBothWaysAtTheBitTimingWordsRate) {
    ASSERT_EQ(pcanInit(kWord500k, kPcanInitExtended), kPcanOk);
    HubClient peer;
    JoinPeer(peer, 0, 500000);
    const PcanMessage sent[] = {
        Message(0x123, kPcanMessageStandard, {1, 2, 3}),
        Message(0x1ABCDEF0, kPcanMessageExtended, {0xFF}),
        Message(0x601, kPcanMessageRemote, {}),
        Message(0x18FF0001, kPcanMessageExtended | kPcanMessageRemote, {}),
    };
    for (const PcanMessage& message : sent) {
        ASSERT_EQ(pcanWrite(&message), kPcanOk);
    }
    EXPECT_TRUE(hub::testing::SameFrame(NextFrame(peer), MakeFrame(0x123, {1, 2, 3})));
    EXPECT_TRUE(hub::testing::SameFrame(NextFrame(peer), MakeFrame(0x1ABCDEF0, {0xFF}, true)));
    EXPECT_TRUE(NextFrame(peer).remote);
    const hub::CanFrame extendedRemote = NextFrame(peer);
    EXPECT_TRUE(extendedRemote.remote && extendedRemote.extended);

    ASSERT_TRUE(peer.Send(MakeFrame(0x581, {0x60, 0x00})));
    ASSERT_TRUE(peer.Send(MakeFrame(0x00000181, {7}, true)));
    ASSERT_TRUE(peer.Send(hub::testing::MakeRemote(0x701, 1, true)));
    PcanMessage message{};
    ASSERT_EQ(ReadPolling(pcanRead, &message), kPcanOk);
    EXPECT_EQ(message.id, 0x581U);
    EXPECT_EQ(message.type, kPcanMessageStandard);
    EXPECT_EQ(message.length, 2);
    ASSERT_EQ(ReadPolling(pcanRead, &message), kPcanOk);
    EXPECT_EQ(message.type, kPcanMessageExtended);
    EXPECT_EQ(message.data[0], 7);
    ASSERT_EQ(ReadPolling(pcanRead, &message), kPcanOk);
    EXPECT_EQ(message.type, kPcanMessageExtended | kPcanMessageRemote);
    EXPECT_EQ(pcanRead(&message), kPcanQueueEmpty);

    // Init again at another word: the new rate, empty queues.
    ASSERT_EQ(pcanInit(kWord100k, kPcanInitExtended), kPcanOk);
    HubClient peer100;
    JoinPeer(peer100, 0, 100000);
    ASSERT_TRUE(peer.Send(MakeFrame(0x100, {})));
    ASSERT_TRUE(peer100.Send(MakeFrame(0x101, {})));
    ASSERT_EQ(ReadPolling(pcanRead, &message), kPcanOk);
    EXPECT_EQ(message.id, 0x101U);
    EXPECT_EQ(pcanInit(0x0000, kPcanInitExtended), kPcanIllegalParameterValue);
    EXPECT_EQ(pcanInit(kWord1M, 7), kPcanIllegalParameterValue);
    const PcanMessage tooLong = Message(0x100, kPcanMessageStandard, {});
    PcanMessage bad = tooLong;
    bad.length = 9;
    EXPECT_EQ(pcanWrite(&bad), kPcanIllegalParameterValue);
    bad = Message(0x100, kPcanMessageStatus, {});
    EXPECT_EQ(pcanWrite(&bad), kPcanIllegalParameterValue);
}

TEST_F(PcanUsbTest, StandardModeNeitherHearsNorSendsExtendedFrames) {
    ASSERT_EQ(pcanInit(kWord1M, kPcanInitStandard), kPcanOk);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    const PcanMessage extended = Message(0x1ABCDEF0, kPcanMessageExtended, {});
    EXPECT_EQ(pcanWrite(&extended), kPcanIllegalParameterValue);
    ASSERT_TRUE(peer.Send(MakeFrame(0x1ABCDEF0, {}, true)));
    ASSERT_TRUE(peer.Send(MakeFrame(0x123, {})));
    PcanMessage message{};
    ASSERT_EQ(ReadPolling(pcanRead, &message), kPcanOk);
    EXPECT_EQ(message.id, 0x123U);
}

TEST_F(PcanUsbTest, BusEventsComeAsStatusMessagesAndBusOffRefusesWrites) {
    ASSERT_EQ(pcanInit(kWord1M, kPcanInitExtended), kPcanOk);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    EXPECT_EQ(pcanStatus(), kPcanOk);
    const std::pair<BusEvent, PcanResult> events[] = {
        {BusEvent::kErrorFrame, kPcanBusLight},
        {BusEvent::kErrorWarning, kPcanBusHeavy},
        {BusEvent::kErrorPassive, kPcanBusHeavy},
        {BusEvent::kBusOff, kPcanBusOff},
        {BusEvent::kBusOn, kPcanOk},
    };
    for (const auto& [event, status] : events) {
        if (event == BusEvent::kErrorFrame) {
            ASSERT_TRUE(hub_->InjectErrorFrame("can0"));
        } else {
            ASSERT_TRUE(hub_->InjectBusState("can0", event));
        }
        PcanMessage message{};
        ASSERT_EQ(ReadPolling(pcanRead, &message), kPcanOk);
        EXPECT_EQ(message.type, kPcanMessageStatus);
        EXPECT_EQ(message.data[3], status);
        if (event == BusEvent::kBusOff) {
            EXPECT_EQ(pcanStatus(), kPcanBusOff);
            const PcanMessage frame = Message(0x100, kPcanMessageStandard, {});
            EXPECT_EQ(pcanWrite(&frame), kPcanBusOff);
        }
    }
    EXPECT_EQ(pcanStatus(), kPcanOk);
}

// The hub goes away under the initialised adapter and comes back on its port: bus-off (writes
// refused) until the adapter has joined the new hub by itself, reported by status messages.
TEST_F(PcanUsbTest, AnAdapterWhoseHubGoesAwayIsBusOffUntilItJoinsTheNewHub) {
    ASSERT_EQ(pcanInit(kWord1M, kPcanInitExtended), kPcanOk);
    hub_->Stop();
    PcanMessage message{};
    ASSERT_EQ(ReadPolling(pcanRead, &message), kPcanOk);
    EXPECT_EQ(message.type, kPcanMessageStatus);
    EXPECT_EQ(message.data[3], kPcanBusOff);
    EXPECT_EQ(pcanStatus(), kPcanBusOff);
    const PcanMessage frame = Message(0x100, kPcanMessageStandard, {7});
    EXPECT_EQ(pcanWrite(&frame), kPcanBusOff);

    RestartHub();
    ASSERT_EQ(ReadPolling(pcanRead, &message), kPcanOk);
    EXPECT_EQ(message.type, kPcanMessageStatus);
    EXPECT_EQ(message.data[3], kPcanOk);
    EXPECT_EQ(pcanStatus(), kPcanOk);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    ASSERT_EQ(pcanWrite(&frame), kPcanOk);
    EXPECT_EQ(NextFrame(peer).id, 0x100U);
}

TEST_F(PcanUsbTest, AnOverflowingReceiveQueueReportsOneOverrun) {
    ASSERT_EQ(pcanInit(kWord1M, kPcanInitExtended), kPcanOk);
    HubClient peer;
    JoinPeer(peer, 0, 1000000);
    WaitForBus(0, 2);
    const std::uint32_t total = kPcanReceiveCapacity + 5;
    for (std::uint32_t i = 0; i < total; ++i) {
        ASSERT_TRUE(peer.Send(MakeFrame(0x100, {})));
    }
    // Once a second participant heard a marker sent after the frames, the hub has relayed them all;
    // a bus event injected then comes after them, so once the status shows it, the adapter has
    // taken every frame.
    HubClient witness;
    JoinPeer(witness, 0, 1000000);
    ASSERT_TRUE(peer.Send(MakeFrame(0x7FF, {})));
    ASSERT_TRUE(testing::SkipUntilFrame(witness, 0x7FF));
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kErrorWarning));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pcanStatus() != kPcanBusHeavy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(pcanStatus(), kPcanBusHeavy);
    // Every kept frame, then the overrun once.
    PcanMessage message{};
    std::uint32_t frames = 0;
    PcanResult result = kPcanOk;
    while ((result = ReadPolling(pcanRead, &message)) == kPcanOk) {
        ++frames;
    }
    EXPECT_EQ(result, kPcanQueueOverrun);
    EXPECT_EQ(frames, kPcanReceiveCapacity);
    ASSERT_TRUE(pcanResetClient() == kPcanOk);
    EXPECT_EQ(pcanRead(&message), kPcanQueueEmpty);
}

TEST_F(PcanUsbTest, TheSecondAdapterIsOnCan1) {
    ASSERT_EQ(pcan2Init(kWord1M, kPcanInitExtended), kPcanOk);
    ASSERT_EQ(pcanInit(kWord1M, kPcanInitExtended), kPcanOk);
    HubClient peer;
    JoinPeer(peer, 1, 1000000);
    const PcanMessage frame = Message(0x321, kPcanMessageStandard, {1});
    ASSERT_EQ(pcan2Write(&frame), kPcanOk);
    EXPECT_EQ(NextFrame(peer).id, 0x321U);
    ASSERT_TRUE(peer.Send(MakeFrame(0x322, {})));
    PcanMessage message{};
    ASSERT_EQ(ReadPolling(pcan2Read, &message), kPcanOk);
    EXPECT_EQ(message.id, 0x322U);
    EXPECT_EQ(pcanRead(&message), kPcanQueueEmpty);
    EXPECT_EQ(pcan2Close(), kPcanOk);
    EXPECT_EQ(pcan2Read(&message), kPcanNoDriver);
}

TEST_F(PcanUsbTest, WithoutAHubInitFailsAndInjectedFailuresReplaceResults) {
    hub_->Stop();
    EXPECT_EQ(pcanInit(kWord1M, kPcanInitExtended), kPcanIllegalHw);
    EXPECT_EQ(pcanStatus(), kPcanNoDriver);
    StartHub(hub::HubOptions{});
    setenv("KINETRA_CAN_HUB", Address().c_str(), 1);
    ASSERT_EQ(kinetraPcanFail("pcanVersionInfo*1,pcanInit=256*1,pcanRead=0x10"), 0);
    char text[kPcanVersionTextSize] = {};
    EXPECT_EQ(pcanVersionInfo(text), kPcanIllegalHw);
    EXPECT_EQ(pcanVersionInfo(text), kPcanOk);
    EXPECT_EQ(pcanInit(kWord1M, kPcanInitExtended), kPcanRegisterTest);
    EXPECT_EQ(pcanInit(kWord1M, kPcanInitExtended), kPcanOk);
    PcanMessage message{};
    EXPECT_EQ(pcanRead(&message), kPcanBusOff);
    EXPECT_EQ(pcan2Read(&message), kPcanNoDriver);  // only the named function fails
}

}  // namespace
}  // namespace kinetra::adapters
