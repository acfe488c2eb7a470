// kinetra-canhub as its own process: prints its port, serves participants, ends cleanly on
// SIGTERM and SIGINT, and refuses a taken port and bad arguments.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "HubTestSupport.h"
#include "PlainClient.h"
#include "kinetra/hub/HubProtocol.h"

namespace kinetra::hub {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::MakeFrame;
using testing::NextFrame;
using testing::PlainClient;

std::uint16_t ReadPort(ChildProcess& hub) {
    const auto line = hub.ReadLine(5000ms);
    if (!line) {
        ADD_FAILURE() << "kinetra-canhub printed no port";
        return 0;
    }
    const auto port = ParseDecimal(*line);
    EXPECT_TRUE(port && *port > 0 && *port < 65536) << *line;
    return port ? static_cast<std::uint16_t>(*port) : 0;
}

TEST(CanhubToolTest, ServesParticipantsAndEndsCleanlyOnEachSignal) {
    for (const int signal : {SIGTERM, SIGINT}) {
        ChildProcess hub({KINETRA_CANHUB_PATH, "--port", "0"});
        ASSERT_TRUE(hub.Started());
        const std::uint16_t port = ReadPort(hub);
        ASSERT_NE(port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        HubClient ours;
        ASSERT_EQ(ours.Open("can0", 1000, address), 0);
        PlainClient plain;
        ASSERT_TRUE(plain.Join(port, "can0"));
        ASSERT_TRUE(plain.Write("< send 123 2 a b >"));
        const CanFrame frame = NextFrame(ours);
        EXPECT_EQ(frame.id, 0x123U);
        EXPECT_EQ(frame.data[1], 0x0B);

        kill(hub.Pid(), signal);
        const auto status = hub.Wait(5000ms);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        HubMessage message;
        EXPECT_EQ(ours.Receive(message, testing::kWaitMs), ReceiveResult::kClosed);
    }
}

TEST(CanhubToolTest, BusTimeOptionStartsAHubThatPacesFrames) {
    ChildProcess hub({KINETRA_CANHUB_PATH, "--port", "0", "--bus-time"});
    const std::uint16_t port = ReadPort(hub);
    ASSERT_NE(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    HubClient a;
    HubClient b;
    ASSERT_EQ(a.Open("can0", 10, address), 0);
    ASSERT_EQ(b.Open("can0", 10, address), 0);
    // Two 8-byte frames at 10 kbit/s: the second ends at least its own bit time after the first.
    const CanFrame sent = MakeFrame(0x100, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(a.Send(sent));
    ASSERT_TRUE(a.Send(sent));
    const std::uint64_t first = NextFrame(b).timestampUs;
    const std::uint64_t second = NextFrame(b).timestampUs;
    EXPECT_GE(second - first, FrameBitCount(sent) * 100U - 1U);
}

TEST(CanhubToolTest, ATakenPortAndBadArgumentsAreRefused) {
    Hub taken(HubOptions{0});
    ASSERT_EQ(taken.Start(), 0);
    {
        ChildProcess hub({KINETRA_CANHUB_PATH, "--port", std::to_string(taken.Port())});
        const auto status = hub.Wait(5000ms);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(WEXITSTATUS(*status), 1);
    }
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--port", "65536"}, {"--port", "x"}, {"--port"}, {"--fast"}}) {
        std::vector<std::string> command{KINETRA_CANHUB_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ChildProcess hub(command);
        const auto status = hub.Wait(5000ms);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(WEXITSTATUS(*status), 2) << arguments.back();
    }
    ChildProcess help({KINETRA_CANHUB_PATH, "--help"});
    EXPECT_EQ(help.ReadLine(5000ms), "Usage: kinetra-canhub [--port N] [--bus-time]");
    const auto status = help.Wait(5000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace kinetra::hub
