// The simulated drive on the virtual CAN bus: a HubDrive and a plain participant on a hub of the
// test's own, frames both ways, the drive's bit rate, and the hub going away and coming back.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "CanDriveHarness.h"
#include "HubPeer.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/simcan/HubDrive.h"

namespace kinetra::simcan::testing {
namespace {

class HubDriveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hub = StartHub();
        ASSERT_TRUE(hub);
    }

    std::unique_ptr<HubDrive> MakeDrive(std::uint8_t node = 5, unsigned kbit = hub::kDefaultBitRateKbit,
                                        std::string address = {}) {
        HubDriveOptions options;
        options.bus = "can0";
        options.hubAddress = address.empty() ? hub->Address() : address;
        options.reconnectInterval = std::chrono::milliseconds(20);
        options.connectTimeoutMs = kWaitMs;  // a busy machine may take longer than the drive's second
        sim::DriveConfig config = Drive(DriveFamily::kK204, node);
        config.canBitTiming = static_cast<std::uint8_t>(sim::CanBitTimingOfKbit(kbit));
        return std::make_unique<HubDrive>(std::make_shared<sim::SimDrive>(config), options);
    }

    // A new hub on the port of the one before.
    void RestartHub(std::uint16_t port) {
        hub = StartHub(port);
        ASSERT_TRUE(hub);
    }

    // Joins a participant beside the drive (both on can0 before anything is sent).
    void JoinBesideTheDrive(hub::HubClient& master) {
        ASSERT_EQ(master.Open("can0", hub::kDefaultBitRateKbit, hub->Address()), 0);
        ASSERT_TRUE(hub->WaitForParticipants("can0", 2, kWaitMs));
    }

    // Sends a request and returns the first frame that comes back.
    std::optional<std::string> Ask(hub::HubClient& client, std::string_view request) {
        EXPECT_TRUE(client.Send(ParseFrame(request)));
        return NextFrame(client);
    }

    std::unique_ptr<hub::Hub> hub;
};

TEST_F(HubDriveTest, AnswersOverTheBusAndReportsByItself) {
    hub::HubClient master;
    ASSERT_EQ(master.Open("can0", hub::kDefaultBitRateKbit, hub->Address()), 0);
    auto drive = MakeDrive();
    ASSERT_EQ(drive->Start(), 0);
    EXPECT_TRUE(drive->Connected());
    EXPECT_EQ(NextFrame(master), "705#00");
    EXPECT_EQ(Ask(master, "605#4000100000000000"), "585#4300100092010200");
    EXPECT_EQ(Ask(master, "705#R1"), "705#7F");
    EXPECT_EQ(Ask(master, "000#0105"), "185#5002");
    // A drive fault from another thread: the drive's threads send the emergency and the PDO (the
    // timer thread may see the new statusword before the event thread sends the emergency, so the
    // two come in either order).
    drive->Can().Drive()->InjectFault(0x2310);
    std::multiset<std::string> reports;
    for (int i = 0; i < 2; ++i) {
        reports.insert(NextFrame(master).value_or("none"));
    }
    EXPECT_EQ(reports, (std::multiset<std::string>{"085#1023030000000000", "185#1802"}));
    EXPECT_EQ(Ask(master, "605#2B17100014000000"), "585#6017100000000000");  // heartbeat 20 ms
    EXPECT_EQ(NextFrame(master), "705#05");
    EXPECT_EQ(NextFrame(master), "705#05");
    drive->Stop();
    EXPECT_FALSE(drive->Connected());
}

TEST_F(HubDriveTest, FollowsItsBitRate) {
    hub::HubClient fast;
    hub::HubClient slow;
    ASSERT_EQ(fast.Open("can0", 1000, hub->Address()), 0);
    ASSERT_EQ(slow.Open("can0", 500, hub->Address()), 0);
    auto drive = MakeDrive();
    ASSERT_EQ(drive->Start(), 0);
    EXPECT_EQ(NextFrame(fast), "705#00");
    // What LSS activate bit timing does: silent for 50 ms, then at 500 kbit/s, silent for 50 ms.
    drive->Can().ActivateBitTiming(500, std::chrono::milliseconds(50));
    ASSERT_TRUE(WaitFor([&] { return drive->BitRateKbit() == 500; }));
    ASSERT_TRUE(WaitFor([&] { return drive->Can().NextDue() == std::nullopt; }));
    EXPECT_EQ(Ask(slow, "605#4000100000000000"), "585#4300100092010200");
    ASSERT_TRUE(fast.Send(ParseFrame("605#4000100000000000")));
    EXPECT_EQ(NextFrame(fast, kQuietMs), std::nullopt);  // at another rate the drive is silent
}

TEST_F(HubDriveTest, StartsAtTheGivenRate) {
    hub::HubClient slow;
    ASSERT_EQ(slow.Open("can0", 125, hub->Address()), 0);
    auto drive = MakeDrive(9, 125);
    ASSERT_EQ(drive->Start(), 0);
    EXPECT_EQ(NextFrame(slow), "709#00");
    EXPECT_EQ(Ask(slow, "609#4000100000000000"), "589#4300100092010200");
}

TEST_F(HubDriveTest, SurvivesTheHubGoingAway) {
    auto drive = MakeDrive();
    ASSERT_EQ(drive->Start(), 0);
    const std::uint16_t port = hub->Port();
    hub->Stop();
    ASSERT_TRUE(WaitFor([&] { return !drive->Connected(); }));
    RestartHub(port);
    ASSERT_TRUE(WaitFor([&] { return drive->Connected(); }));
    hub::HubClient master;
    JoinBesideTheDrive(master);
    // No boot-up: the drive ran on while the bus was gone.
    EXPECT_EQ(Ask(master, "605#4000100000000000"), "585#4300100092010200");
}

TEST_F(HubDriveTest, StartsWithoutAHubAndJoinsWhenOneComes) {
    const std::uint16_t port = hub->Port();
    const std::string address = hub->Address();
    hub->Stop();
    auto drive = MakeDrive(5, hub::kDefaultBitRateKbit, address);
    EXPECT_EQ(drive->Start(), -ECONNREFUSED);
    RestartHub(port);
    ASSERT_TRUE(WaitFor([&] { return drive->Connected(); }));
    hub::HubClient master;
    JoinBesideTheDrive(master);
    EXPECT_EQ(Ask(master, "000#8205"), "705#00");
}

}  // namespace
}  // namespace kinetra::simcan::testing
