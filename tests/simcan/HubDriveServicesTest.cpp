// End to end on the virtual CAN bus: a master of the test's own reaches simulated drives on the
// hub by LSS (finding them, changing node id and bit rate, storing) and by the register protocol
// in Dravex2's encoding.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CanDriveHarness.h"
#include "DravexFrames.h"
#include "HubPeer.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/simcan/HubDrive.h"

namespace kinetra::simcan::testing {
namespace {

// The LSS address of a family k388 drive with serial number 0x03880006, in request frames.
const std::vector<std::string> kSelectNode6 = {"7E5#407A050000000000", "7E5#4100018803000000",
                                               "7E5#4200000100000000", "7E5#4306008803000000"};
constexpr const char* kAllWaiting = "7E5#0400000000000000";
constexpr const char* kAllConfiguration = "7E5#0401000000000000";

class HubDriveServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hub = StartHub();
        ASSERT_TRUE(hub);
        ASSERT_EQ(master.Open("can0", hub::kDefaultBitRateKbit, hub->Address()), 0);
    }

    HubDrive& AddDrive(std::uint8_t node, DriveFamily family = DriveFamily::kK388) {
        HubDriveOptions options;
        options.bus = "can0";
        options.hubAddress = hub->Address();
        options.connectTimeoutMs = kWaitMs;  // a busy machine may take longer than the drive's second
        drives.push_back(
            std::make_unique<HubDrive>(std::make_shared<sim::SimDrive>(Drive(family, node)), options));
        EXPECT_EQ(drives.back()->Start(), 0);
        return *drives.back();
    }

    // Sends frames that get no answer, in order.
    void Tell(const std::vector<std::string>& frames) {
        for (const std::string& frame : frames) {
            ASSERT_TRUE(master.Send(ParseFrame(frame))) << frame;
        }
    }
    std::optional<std::string> Ask(const std::string& request) {
        EXPECT_TRUE(master.Send(ParseFrame(request)));
        return NextFrame(master);
    }
    // Selects drive 6 as the program's LSS sequences do: all waiting, then switch state selective.
    void SelectNode6() {
        Tell({kAllWaiting, kSelectNode6[0], kSelectNode6[1], kSelectNode6[2]});
        EXPECT_EQ(Ask(kSelectNode6[3]), "7E4#4400000000000000");
    }

    std::unique_ptr<hub::Hub> hub;
    hub::HubClient master;
    std::vector<std::unique_ptr<HubDrive>> drives;
};

TEST_F(HubDriveServicesTest, IdentificationReachesEveryDriveInRange) {
    AddDrive(6);
    AddDrive(7);
    AddDrive(8, DriveFamily::kK204);
    for (int boots = 0; boots < 3; ++boots) {
        ASSERT_TRUE(NextFrame(master).has_value());
    }
    // Family k388, any revision, serial numbers 0x03880000 to 0x038800FF: two drives answer.
    Tell({"7E5#467A050000000000", "7E5#4700018803000000", "7E5#4800000000000000", "7E5#49FFFFFFFF000000",
          "7E5#4A00008803000000"});
    EXPECT_EQ(Ask("7E5#4BFF008803000000"), "7E4#4F00000000000000");
    EXPECT_EQ(NextFrame(master), "7E4#4F00000000000000");
    EXPECT_EQ(NextFrame(master, kQuietMs), std::nullopt);
    // Serial numbers up to 0x03880006: one.
    Tell({"7E5#467A050000000000", "7E5#4700018803000000", "7E5#4800000000000000", "7E5#49FFFFFFFF000000",
          "7E5#4A00008803000000"});
    EXPECT_EQ(Ask("7E5#4B06008803000000"), "7E4#4F00000000000000");
    EXPECT_EQ(NextFrame(master, kQuietMs), std::nullopt);
}

TEST_F(HubDriveServicesTest, NodeIdByLssTakesEffectAtResetCommunicationAndOutlivesPowerOnceStored) {
    HubDrive& drive = AddDrive(6);
    ASSERT_EQ(NextFrame(master), "706#00");
    SelectNode6();
    EXPECT_EQ(Ask("7E5#5E00000000000000"), "7E4#5E06000000000000");
    EXPECT_EQ(Ask("7E5#1109000000000000"), "7E4#1100000000000000");
    EXPECT_EQ(Ask("7E5#1100000000000000"), "7E4#1101000000000000");  // refused: stays 9
    Tell({kAllWaiting});
    EXPECT_EQ(Ask("000#8206"), "709#00");
    EXPECT_EQ(Ask("609#4000100000000000"), "589#4300100092010200");
    // Stored as the program stores: selective switch, store configuration, all waiting.
    SelectNode6();
    EXPECT_EQ(Ask("7E5#1700000000000000"), "7E4#1700000000000000");
    Tell({kAllWaiting});
    drive.Can().Drive()->PowerCycle();
    EXPECT_EQ(NextFrame(master), "709#00");
    EXPECT_EQ(drive.Can().NodeId(), 9);
}

// With a switch delay, and without one (then the drive moves while it handles the request on the
// connection's reader thread and goes on reading); a power cycle brings back the stored rate.
TEST_F(HubDriveServicesTest, ActivatedBitTimingMovesTheDriveAndAPowerCycleBringsBackTheStoredOne) {
    struct Case {
        const char* what;
        const char* activation;
    };
    const Case cases[] = {{"after 50 ms", "7E5#1532000000000000"}, {"at once", "7E5#1500000000000000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HubDrive& drive = AddDrive(6);
        hub::HubClient bystander;  // stays at 1000 kbit/s
        ASSERT_EQ(bystander.Open("can0", hub::kDefaultBitRateKbit, hub->Address()), 0);
        ASSERT_TRUE(hub->WaitForParticipants("can0", 3, kWaitMs));
        ASSERT_TRUE(AskUntilAnswered(master, "606#4000100000000000", "586#4300100092010200"));
        Tell({kAllConfiguration});
        EXPECT_EQ(Ask("7E5#1300020000000000"), "7E4#1300000000000000");  // 500 kbit/s
        Tell({c.activation});
        ASSERT_TRUE(master.SetBitRate(500));
        // The first request may overtake the activation while the master switches first.
        ASSERT_TRUE(AskUntilAnswered(master, "606#4000100000000000", "586#4300100092010200"));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Ask("606#4000100000000000"), "586#4300100092010200") << i;
        }
        EXPECT_EQ(drive.BitRateKbit(), 500u);
        while (NextFrame(bystander, kQuietMs)) {
        }
        ASSERT_TRUE(bystander.Send(ParseFrame("606#4000100000000000")));
        EXPECT_EQ(NextFrame(bystander, kQuietMs), std::nullopt) << "the drive is at 500 kbit/s";

        drive.Can().Drive()->PowerCycle();  // not stored
        EXPECT_TRUE(SeeFrame(bystander, "706#00"));
        EXPECT_EQ(drive.BitRateKbit(), 1000u);
        drives.clear();
        ASSERT_TRUE(master.SetBitRate(1000));
        while (NextFrame(master, kQuietMs)) {
        }
    }
}

TEST_F(HubDriveServicesTest, DravexRegisterFramesAreAnsweredOverTheBus) {
    HubDrive& drive = AddDrive(6);
    ASSERT_EQ(NextFrame(master), "706#00");
    auto send = [&](const dravex::MCMessage& message) { ASSERT_TRUE(master.Send(EncodeForBus(message))); };
    send(dravex::WriteMessage(6, 0x6040, 6, 2));
    send(dravex::ReadRequest(6, 0x6041));
    EXPECT_EQ(NextFrame(master), "01806041#3102");
    EXPECT_EQ(drive.Can().Drive()->State(), sim::Cia402State::kReadyToSwitchOn);
    send(dravex::ReadRequest(0, 0x12000));  // node ids of every drive
    EXPECT_EQ(NextFrame(master), "01812000#06");
}

}  // namespace
}  // namespace kinetra::simcan::testing
