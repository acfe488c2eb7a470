// kinetra-drivesim as its own process: prints and announces its terminal, serves the drives and
// withdraws on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DrivesimProcess.h"
#include "HubPeer.h"
#include "RawClient.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/portlist/PortList.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kinetra::sim::testing::DrivesimProcess;
using kinetra::sim::testing::RawClient;
using kinetra::simcan::testing::AskUntilAnswered;
using kinetra::simcan::testing::NextFrame;
using kinetra::simcan::testing::ParseFrame;
using kinetra::simcan::testing::SeeFrame;
using kinetra::simcan::testing::WaitFor;

// The tool under test, with the runtime folder its announcements go to.
class Drivesim : public DrivesimProcess {
  public:
    // canHub: the KINETRA_CAN_HUB it runs with (empty: the test's own environment).
    Drivesim(const std::vector<std::string>& arguments, const fs::path& runtimeFolder,
             const std::string& canHub = {})
        : DrivesimProcess(KINETRA_DRIVESIM_PATH, arguments, runtimeFolder,
                          canHub.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{"KINETRA_CAN_HUB=" + canHub}) {}
};

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "kinetra-drivesim-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

TEST(Drivesim, ServesAnnouncesAndStopsCleanly) {
    TempFolder runtime;
    for (int stopSignal : {SIGTERM, SIGINT}) {
        Drivesim sim({"--drive", "k204:1", "--drive", "k388:3,0x2000:4=1"}, runtime.Path());
        ASSERT_GT(sim.Pid(), 0);
        const auto path = sim.FirstLine(5000ms);
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path->rfind("/dev/", 0), 0u) << *path;

        // The announcement appears in the port list of this user.
        const fs::path announcement =
            runtime.Path() / "kinetra" / ("drivesim-" + std::to_string(sim.Pid()) + ".port");
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!fs::exists(announcement) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fs::exists(announcement));
        const auto announced = kinetra::portlist::AnnouncedPorts((runtime.Path() / "kinetra").string());
        EXPECT_EQ(announced, std::vector<std::string>{*path});

        RawClient client(*path);
        ASSERT_TRUE(client.IsOpen());
        ASSERT_TRUE(client.Send("0x00 R 0x21018\r"));
        EXPECT_EQ(client.ReadLine(), "0x01 W 0x21018 0x2040100");
        EXPECT_EQ(client.ReadLine(), "0x03 W 0x21018 59244800");

        kill(sim.Pid(), stopSignal);
        EXPECT_EQ(sim.Wait(5000ms), 0);
        EXPECT_FALSE(fs::exists(announcement));
    }
}

TEST(Drivesim, MotorsMoveInRealTime) {
    TempFolder runtime;
    // Phasing takes 100 ms; the drive turns in profile velocity mode once enabled.
    Drivesim sim({"--drive", "k204:1,0x2306:1=100", "--no-announce"}, runtime.Path());
    ASSERT_GT(sim.Pid(), 0);
    const auto path = sim.FirstLine(5000ms);
    ASSERT_TRUE(path.has_value());
    RawClient client(*path);
    ASSERT_TRUE(client.IsOpen());
    ASSERT_TRUE(client.Send("0x01 W 0x6060 3\r0x01 W 0x60FF 20000\r0x01 W 0x6040 6\r0x01 W 0x6040 15\r"));
    auto position = [&client]() -> std::optional<long long> {
        if (!client.Send("0x01 R 0x6063\r")) {
            return std::nullopt;
        }
        const auto line = client.ReadLine();
        const std::string prefix = "0x01 W 0x6063 0x";
        if (!line || line->rfind(prefix, 0) != 0) {
            return std::nullopt;
        }
        return static_cast<long long>(
            static_cast<std::int32_t>(std::stoul(line->substr(prefix.size()), nullptr, 16)));
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<long long> now = position();
    while (now && *now < 2000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        now = position();
    }
    ASSERT_TRUE(now.has_value());
    EXPECT_GE(*now, 2000) << "the ticker moves the motor while the process runs";
    kill(sim.Pid(), SIGTERM);
    EXPECT_EQ(sim.Wait(5000ms), 0);
}

TEST(Drivesim, RefusesABadDrive) {
    TempFolder runtime;
    // A second sign is no number: neither a value nor a node id is read past it; a number that
    // does not fit its register is refused too.
    for (const char* bad : {"k999:1", "k204:1,0x2000:5=--9223372036854775808", "k204:--5", "k204:-0x-5",
                            "k204:1,0x2000:5=-9223372036854775808"}) {
        Drivesim sim({"--drive", bad}, runtime.Path());
        ASSERT_GT(sim.Pid(), 0);
        EXPECT_EQ(sim.Wait(5000ms), 2) << bad;
    }
}

// The port list the program would offer, for scripts that put a line of their own first: exactly
// KINETRA_SERIAL_PORTS when it is set.
TEST(Drivesim, ListsTheSerialPortsAndExits) {
    TempFolder runtime;
    DrivesimProcess sim(KINETRA_DRIVESIM_PATH, {"--list-ports"}, runtime.Path(),
                        {std::string(kinetra::portlist::kPortsEnvironmentVariable) + "=/dev/a::/dev/b"});
    ASSERT_GT(sim.Pid(), 0);
    EXPECT_EQ(sim.FirstLine(5000ms), std::optional<std::string>("/dev/a"));
    EXPECT_EQ(sim.Wait(5000ms), 0);
}

// A TCP port on 127.0.0.1 that nobody listens on right now.
std::uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// A participant that joins once the bus is there: the tool may still be starting its hub.
void JoinWhenThere(kinetra::hub::HubClient& client, const std::string& address, unsigned kbit) {
    ASSERT_TRUE(WaitFor([&] { return client.Open("can0", kbit, address) == 0; }));
}

TEST(Drivesim, RunsDrivesOnCanAndTheSerialLineWithAHubOfItsOwn) {
    TempFolder runtime;
    const std::string address = "127.0.0.1:" + std::to_string(FreePort());
    Drivesim sim({"--drive", "k204:5,can=can0", "--drive", "k388:6,can=can0,kbit=500", "--drive", "k204:1",
                  "--no-announce"},
                 runtime.Path(), address);
    ASSERT_GT(sim.Pid(), 0);
    const auto path = sim.FirstLine(5000ms);
    ASSERT_TRUE(path.has_value());
    RawClient serial(*path);
    ASSERT_TRUE(serial.Send("0x01 R 0x1000\r"));
    EXPECT_EQ(serial.ReadLine(), "0x01 W 0x1000 0x20192");

    kinetra::hub::HubClient fast;
    kinetra::hub::HubClient slow;
    JoinWhenThere(fast, address, 1000);
    JoinWhenThere(slow, address, 500);
    EXPECT_TRUE(AskUntilAnswered(fast, "605#4018100400000000", "585#4318100405000402"));
    EXPECT_TRUE(AskUntilAnswered(slow, "606#4018100200000000", "586#4318100200018803"));
    // Reset communication at each rate: each drive hears only its own.
    ASSERT_TRUE(fast.Send(ParseFrame("000#8200")));
    EXPECT_TRUE(SeeFrame(fast, "705#00"));
    ASSERT_TRUE(slow.Send(ParseFrame("000#8200")));
    EXPECT_TRUE(SeeFrame(slow, "706#00"));

    kill(sim.Pid(), SIGTERM);
    EXPECT_EQ(sim.Wait(5000ms), 0);
    // Its hub went with it.
    kinetra::hub::HubClient late;
    EXPECT_NE(late.Open("can0", 1000, address), 0);
}

TEST(Drivesim, JoinsAHubThatIsThere) {
    TempFolder runtime;
    kinetra::hub::HubOptions options;
    options.port = 0;
    kinetra::hub::Hub hub(options);
    ASSERT_EQ(hub.Start(), 0);
    kinetra::hub::HubClient master;
    ASSERT_EQ(master.Open("can1", 1000, hub.Address()), 0);
    Drivesim sim({"--drive", "k388:9,can=can1"}, runtime.Path(), hub.Address());
    ASSERT_GT(sim.Pid(), 0);
    EXPECT_EQ(NextFrame(master), "709#00");
    ASSERT_TRUE(master.Send(ParseFrame("609#4000100000000000")));
    EXPECT_EQ(NextFrame(master), "589#4300100092010200");
    kill(sim.Pid(), SIGINT);
    EXPECT_EQ(sim.Wait(5000ms), 0);
    EXPECT_TRUE(hub.IsRunning());
}

TEST(Drivesim, RefusesAHubAddressItCannotServe) {
    TempFolder runtime;
    // Nobody answers there, and a hub of its own would listen on loopback only.
    Drivesim sim({"--drive", "k204:5,can=can0"}, runtime.Path(), "192.0.2.1:1");
    ASSERT_GT(sim.Pid(), 0);
    EXPECT_EQ(sim.Wait(10000ms), 1);
}

}  // namespace
