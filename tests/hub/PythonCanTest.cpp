// python-can (its `socketcand` interface) as an independent peer on the hub: frames both ways with
// our participant and between two python-can peers, extended frames, bus and bit-rate separation,
// and nothing a plain client cannot parse.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "HubTestSupport.h"

namespace kinetra::hub {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HubFixture;
using testing::MakeFrame;
using testing::MakeRemote;
using testing::NextFrame;

// One python-can participant in a python process of its own.
class PythonPeer {
  public:
    PythonPeer(std::uint16_t port, const std::string& bus)
        : process_({KINETRA_PYTHON, KINETRA_PYTHON_CAN_PEER, std::to_string(port), bus}) {}

    // Waits for the peer to have opened its bus.
    bool Ready() { return process_.Started() && process_.ReadLine(20000ms) == "ready"; }

    std::string Command(const std::string& line) {
        if (!process_.WriteLine(line)) {
            return "(peer gone)";
        }
        return process_.ReadLine(20000ms).value_or("(no answer)");
    }

    std::string Send(std::uint32_t id, bool extended, const std::string& data) {
        char text[64];
        std::snprintf(text, sizeof text, "send %X %d %s", id, extended ? 1 : 0,
                      data.empty() ? "-" : data.c_str());
        return Command(text);
    }

    std::string Receive(double seconds = 5.0) { return Command("recv " + std::to_string(seconds)); }

    ~PythonPeer() {
        if (process_.Started()) {
            process_.WriteLine("quit");
            process_.ReadLine(5000ms);
            process_.Wait(5000ms);
        }
    }

  private:
    ChildProcess process_;
};

class PythonCanTest : public HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The interpreter and python-can come from Debian (scripts/install-deps.sh).
        ChildProcess probe({KINETRA_PYTHON, "-c", "import can; print(can.__version__)"});
        const auto version = probe.ReadLine(20000ms);
        ASSERT_TRUE(version.has_value()) << KINETRA_PYTHON << " cannot import python-can (python3-can)";
    }
};

TEST_F(PythonCanTest, FramesBothWaysWithOurParticipant) {
    HubClient ours;
    Join(ours, "can0");
    PythonPeer peer(Port(), "can0");
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(hub_->WaitForParticipants("can0", 2, testing::kWaitMs));

    // python-can -> ours. python-can writes bytes in lower case without leading zeros ("a" for
    // 0x0A) and an identifier without leading zeros, so a small extended identifier arrives as an
    // 11-bit one: only identifiers above 0x7FF are extended on its way.
    struct Case {
        std::uint32_t id;
        bool extended;
        std::string data;
        bool arrivesExtended;
    };
    const Case cases[] = {
        {0x123, false, "010AFF", false},
        {0x7FF, false, "", false},
        {0x000, false, "0001020304050607", false},
        {0x1ABCDEF0, true, "DEAD", true},
        {0x800, true, "", true},
        {0x005, true, "10", false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(peer.Send(c.id, c.extended, c.data), "sent");
        const CanFrame frame = NextFrame(ours);
        EXPECT_EQ(frame.id, c.id);
        EXPECT_EQ(frame.extended, c.arrivesExtended) << std::hex << c.id;
        EXPECT_FALSE(frame.remote);
        ASSERT_EQ(frame.len, c.data.size() / 2);
        for (std::size_t i = 0; i < frame.len; ++i) {
            EXPECT_EQ(frame.data[i], std::stoul(c.data.substr(2 * i, 2), nullptr, 16));
        }
    }

    // ours -> python-can, a remote frame and bus events among them.
    ASSERT_TRUE(ours.Send(MakeFrame(0x181, {0x37, 0x06})));
    ASSERT_TRUE(ours.Send(MakeFrame(0x18FF0001, {0x01, 0x0A}, true)));
    ASSERT_TRUE(hub_->InjectErrorFrame("can0"));
    ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kErrorPassive));
    ASSERT_TRUE(ours.Send(MakeRemote(0x601, 8)));
    ASSERT_TRUE(ours.Send(MakeFrame(0x000, {})));
    EXPECT_EQ(peer.Receive(), "frame 181 3706");
    EXPECT_EQ(peer.Receive(), "frame 18FF0001 010A");
    EXPECT_EQ(peer.Receive(), "frame 601 -");
    EXPECT_EQ(peer.Receive(), "frame 0 -");
    EXPECT_EQ(peer.Receive(0.2), "timeout");
    EXPECT_EQ(peer.Command("warnings"), "0");
}

TEST_F(PythonCanTest, TwoPythonCanPeersTalkThroughTheHub) {
    PythonPeer first(Port(), "can3");
    PythonPeer second(Port(), "can3");
    ASSERT_TRUE(first.Ready());
    ASSERT_TRUE(second.Ready());
    ASSERT_TRUE(hub_->WaitForParticipants("can3", 2, testing::kWaitMs));
    ASSERT_EQ(first.Send(0x701, false, "05"), "sent");
    ASSERT_EQ(second.Send(0x1FFFFFFF, true, "0102030405060708"), "sent");
    EXPECT_EQ(second.Receive(), "frame 701 05");
    EXPECT_EQ(first.Receive(), "frame 1FFFFFFF 0102030405060708");
    EXPECT_EQ(first.Command("warnings"), "0");
    EXPECT_EQ(second.Command("warnings"), "0");
}

TEST_F(PythonCanTest, APeerHearsOnlyItsBusAtTheDefaultBitRate) {
    PythonPeer peer(Port(), "can0");
    ASSERT_TRUE(peer.Ready());
    HubClient at500;
    HubClient onCan1;
    HubClient at1000;
    Join(at500, "can0", 500);
    Join(onCan1, "can1", 1000);
    Join(at1000, "can0", 1000);
    ASSERT_TRUE(hub_->WaitForParticipants("can0", 3, testing::kWaitMs));
    ASSERT_TRUE(at500.Send(MakeFrame(0x100, {1})));
    ASSERT_TRUE(onCan1.Send(MakeFrame(0x101, {2})));
    ASSERT_TRUE(at1000.Send(MakeFrame(0x102, {3})));
    EXPECT_EQ(peer.Receive(), "frame 102 03");
    EXPECT_EQ(peer.Receive(0.2), "timeout");

    // The peer's frame reaches only the participant at its rate on its bus: the others' next
    // message is a marker sent after it on their own bus and rate.
    ASSERT_EQ(peer.Send(0x200, false, "04"), "sent");
    EXPECT_EQ(NextFrame(at1000).id, 0x200U);
    HubClient marker500;
    HubClient markerCan1;
    Join(marker500, "can0", 500);
    Join(markerCan1, "can1", 1000);
    ASSERT_TRUE(marker500.Send(MakeFrame(0x7FE, {})));
    ASSERT_TRUE(markerCan1.Send(MakeFrame(0x7FD, {})));
    EXPECT_EQ(NextFrame(at500).id, 0x7FEU);
    EXPECT_EQ(NextFrame(onCan1).id, 0x7FDU);

    // A participant that switches to the default rate is heard by the peer.
    ASSERT_TRUE(at500.SetBitRate(1000));
    ASSERT_TRUE(at500.Send(MakeFrame(0x103, {5})));
    EXPECT_EQ(peer.Receive(), "frame 103 05");
    EXPECT_EQ(peer.Command("warnings"), "0");
}

}  // namespace
}  // namespace kinetra::hub
