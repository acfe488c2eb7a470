// kinetra-drivesim as its own process: prints and announces its terminal, serves the drives and
// withdraws on SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DrivesimProcess.h"
#include "RawClient.h"
#include "kinetra/portlist/PortList.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kinetra::sim::testing::DrivesimProcess;
using kinetra::sim::testing::RawClient;

// The tool under test, with the runtime folder its announcements go to.
class Drivesim : public DrivesimProcess {
  public:
    Drivesim(const std::vector<std::string>& arguments, const fs::path& runtimeFolder)
        : DrivesimProcess(KINETRA_DRIVESIM_PATH, arguments, runtimeFolder) {}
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

TEST(Drivesim, RefusesABadDrive) {
    TempFolder runtime;
    Drivesim sim({"--drive", "k999:1"}, runtime.Path());
    ASSERT_GT(sim.Pid(), 0);
    EXPECT_EQ(sim.Wait(5000ms), 2);
}

}  // namespace
