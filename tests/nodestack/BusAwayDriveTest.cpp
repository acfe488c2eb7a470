// The master's bus goes away and comes back while the drive stays on it, through libnodestack.so,
// libcanbridge.so and each CAN back-end over its stand-in: the master's connection to the virtual
// CAN bus is cut (a relay between its adapter stand-in and the hub, as the adapter's cable pulled
// and plugged back), or the bus is off. The SDO downloads, the NMT command and the LSS
// identification tried meanwhile fail, and none of their frames reaches the bus when it is back,
// where transfers work again, from the first one on once the master's controller is back on the bus.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HubFixture.h"
#include "HubRelay.h"
#include "WaitUntil.h"

namespace kinetra::nodestack::test {
namespace {

using hub::testing::HubRelay;

constexpr std::uint8_t kNode = 1;
constexpr std::uint16_t kTargetPosition = 0x607A;
constexpr int kDownloadsWhileAway = 3;
// Serial numbers no drive has.
constexpr std::uint32_t kAbsentSerialLow = 0x00C0FFEE;
constexpr std::uint32_t kAbsentSerialHigh = 0x00C0FFEF;

// The program's client for the node: 100 ms answer time-out.
constexpr SdocClientEntry kClient{0x0F, 1000, 0x1281, 0x580u + kNode, 0x600u + kNode, kNode};

struct Result {
    std::uint32_t state = SDO_BUSY;
    std::uint32_t abortCode = 0;
};

// The stack's reports of a CAN status word that says bus-off (each one is followed by a restart of
// the controller), counted by the error callback.
std::atomic<int> busOffReports{0};

int CountBusOffReports(void* info, int code) {
    if (code == CCM_EVENT_CAN_STATUS && info != nullptr &&
        (*static_cast<const std::uint16_t*>(info) & CAN_STATUS_BUS_OFF) != 0) {
        busOffReports.fetch_add(1);
    }
    return CCM_ERROR_CALLBACK_CONTINUE;
}

// The stack's CAN status word.
std::uint16_t CanStatus() {
    std::uint16_t status = 0;
    CdrvGetStatus(&status);
    return status;
}

class BusAway : public HubFixture {
  protected:
    BusAway() : HubFixture({{kNode, {}}}, 1) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartHubAndDrives());
        ASSERT_EQ(peer.Open("can0", 1000, hub->Address()), 0);
        relay = std::make_unique<HubRelay>(hub->Port());
        ASSERT_TRUE(relay->Start());
        setenv("KINETRA_CAN_HUB", relay->Address().c_str(), 1);  // the master's stand-in only
    }
    void TearDown() override {
        CcmRegisterErrorCallback(nullptr);
        HubFixture::TearDown();
    }

    // One expedited transfer of the target position, polled to its end.
    Result Transfer(std::uint32_t direction, std::int32_t* value) {
        const SdoTransfer t{kNode, kTargetPosition, 0, value, 4, 0, direction, nullptr};
        Result result;
        if (CcmSdocStartTransfer(&t) != CCM_OK) {
            result.state = SDO_ABORTED_BY_CLIENT;
            return result;
        }
        EXPECT_TRUE(kinetra::test::WaitUntil(
            [&] {
                EXPECT_EQ(CcmSdocGetState(kNode, &result.state, &result.abortCode), CCM_OK);
                return result.state != SDO_BUSY;
            },
            simcan::testing::kWaitMs));
        return result;
    }
    bool Download(std::int32_t value) { return Transfer(SDO_DOWNLOAD, &value).state == SDO_DONE; }

    // The frames the peer hears until `last` (included); nullopt when it does not come.
    std::optional<std::vector<hub::CanFrame>> HeardUntil(const std::string& last) {
        std::vector<hub::CanFrame> frames;
        while (const auto message = NextMessage()) {
            if (message->kind != hub::HubMessage::Kind::kFrame) {
                continue;
            }
            frames.push_back(message->frame);
            if (simcan::testing::FormatFrame(message->frame) == last) {
                return frames;
            }
        }
        return std::nullopt;
    }

    std::optional<hub::HubMessage> NextMessage() {
        hub::HubMessage message;
        if (peer.Receive(message, simcan::testing::kWaitMs) != hub::ReceiveResult::kMessage) {
            return std::nullopt;
        }
        return message;
    }

    hub::HubClient peer;  // on the hub directly, as the drive: hears what reaches the bus
    std::unique_ptr<HubRelay> relay;
};

std::string DownloadRequest(std::int32_t value) {
    hub::CanFrame frame;
    frame.id = 0x600u + kNode;
    frame.len = 8;
    const std::uint8_t head[4] = {0x23, kTargetPosition & 0xFF, kTargetPosition >> 8, 0};
    std::memcpy(frame.data, head, 4);
    std::memcpy(frame.data + 4, &value, 4);
    return simcan::testing::FormatFrame(frame);
}

enum class Away { kConnectionCut, kBusOff };

TEST_F(BusAway, NoFrameOfATransferTriedWhileTheBusWasAwayGoesOutWhenItIsBack) {
    const struct {
        std::uint32_t board;
        Away away;
    } cases[] = {
        {kVcigate, Away::kConnectionCut}, {17, Away::kConnectionCut}, {11, Away::kConnectionCut},
        {kVcigate, Away::kBusOff},        {17, Away::kBusOff},        {11, Away::kBusOff},
    };
    for (const auto& c : cases) {
        const bool cut = c.away == Away::kConnectionCut;
        SCOPED_TRACE(::testing::Message() << "board " << c.board << (cut ? ", connection cut" : ", bus off"));
        ASSERT_NO_FATAL_FAILURE(StartMaster(0, c.board));
        ASSERT_EQ(CcmSdocDefineClientTab(&kClient, 1), CCM_OK);
        const auto base = static_cast<std::int32_t>(c.board * 1000 + (cut ? 0 : 500));
        ASSERT_TRUE(kinetra::test::WaitUntil([&] { return Download(base); }, simcan::testing::kWaitMs));
        // What reached the bus before is no concern.
        ASSERT_TRUE(HeardUntil(DownloadRequest(base)));

        if (cut) {
            relay->Cut();
        } else {
            ASSERT_TRUE(hub->InjectBusState("can0", hub::BusEvent::kBusOff));
        }
        for (int i = 1; i <= kDownloadsWhileAway; ++i) {
            EXPECT_FALSE(Download(base + i)) << i;
        }
        NmtmSendCommand(kNode, NMT_CMD_PRE_OPERATIONAL);
        const LssIdentifyRange range{sim::kSimVendorId, 0, 0, 0xFFFFFFFF, kAbsentSerialLow,
                                     kAbsentSerialHigh};
        EXPECT_NE(CcmLssmIdentifySlave(&range), CCM_OK);
        if (cut) {
            relay->Restore();
        } else {
            ASSERT_TRUE(hub->InjectBusState("can0", hub::BusEvent::kBusOn));
        }

        const std::int32_t after = base + 100;  // its request is the last frame to hear
        ASSERT_TRUE(kinetra::test::WaitUntil([&] { return Download(after); }, simcan::testing::kWaitMs));
        const auto heard = HeardUntil(DownloadRequest(after));
        ASSERT_TRUE(heard);
        std::vector<std::string> late;
        for (const hub::CanFrame& frame : *heard) {
            const std::string text = simcan::testing::FormatFrame(frame);
            bool tried = text == "000#8001" || frame.id == 0x7E5;  // the NMT command, the LSS service
            for (int i = 1; i <= kDownloadsWhileAway; ++i) {
                tried = tried || text == DownloadRequest(base + i);
            }
            if (tried) {
                late.push_back(text);
            }
        }
        EXPECT_TRUE(late.empty()) << "frames tried while the bus was away went out when it was back: "
                                  << ::testing::PrintToString(late);
        std::int32_t value = 0;
        EXPECT_EQ(Transfer(SDO_UPLOAD, &value).state, SDO_DONE);
        EXPECT_EQ(value, after);

        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
        running = false;
    }
}

// Once the master's controller is back on the bus after its connection was cut, the first
// transfer succeeds: its request goes out rather than being dropped as if the bus were still away
// until the next status poll. Vcigate's and Canlibgate's controller leaves the hub at each restart
// and only a restart brings it back: it is back when the hub has it again (the restart that
// rejoined is then under way or done). Usbgate's restart leaves its adapter on the bus, which
// rejoins the hub by itself and tells the stack with a bus-on event: it is back when the stack's
// status word says bus-off left.
TEST_F(BusAway, TheFirstTransferOnceTheControllerIsBackSucceeds) {
    const struct {
        std::uint32_t board;
        bool restartRejoins;
    } cases[] = {{kVcigate, true}, {17, true}, {11, false}};
    CcmRegisterErrorCallback(&CountBusOffReports);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "board " << c.board);
        ASSERT_NO_FATAL_FAILURE(StartMaster(0, c.board));
        ASSERT_EQ(CcmSdocDefineClientTab(&kClient, 1), CCM_OK);
        const auto base = static_cast<std::int32_t>(c.board * 1000 + 700);
        ASSERT_TRUE(kinetra::test::WaitUntil([&] { return Download(base); }, simcan::testing::kWaitMs));

        busOffReports.store(0);
        relay->Cut();
        // The stack saw the bus away; where a restart leaves the hub, one restart is done (the
        // second report comes after it), so the adapter no longer tries to rejoin by itself.
        const int reports = c.restartRejoins ? 2 : 1;
        ASSERT_TRUE(kinetra::test::WaitUntil([&] { return busOffReports.load() >= reports; },
                                             simcan::testing::kWaitMs));
        ASSERT_TRUE(kinetra::test::WaitUntil([&] { return hub->Participants("can0") == 2; },
                                             simcan::testing::kWaitMs));
        relay->Restore();
        ASSERT_TRUE(hub->WaitForParticipants("can0", 3, simcan::testing::kWaitMs));
        if (!c.restartRejoins) {
            ASSERT_TRUE(kinetra::test::WaitUntil(
                [] {
                    return (CanStatus() & (CAN_STATUS_BUS_OFF | CAN_STATUS_BUS_OFF_LEFT)) ==
                           CAN_STATUS_BUS_OFF_LEFT;
                },
                simcan::testing::kWaitMs));
        }

        EXPECT_TRUE(Download(base + 1)) << "the first transfer once the controller is back";
        std::int32_t value = 0;
        EXPECT_EQ(Transfer(SDO_UPLOAD, &value).state, SDO_DONE);
        EXPECT_EQ(value, base + 1);

        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
        running = false;
    }
}

}  // namespace
}  // namespace kinetra::nodestack::test
