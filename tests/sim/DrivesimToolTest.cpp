// kinetra-drivesim as its own process: prints and announces its terminal, serves the drives and
// withdraws on SIGTERM and SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "kinetra/portlist/PortList.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kinetra::sim::testing::RawClient;

class Drivesim {
  public:
    Drivesim(const std::vector<std::string>& arguments, const fs::path& runtimeFolder) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> args{KINETRA_DRIVESIM_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtimeFolder.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) {
                env.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~Drivesim() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

    // The first line of standard output, waiting at most the time-out.
    std::optional<std::string> FirstLine(std::chrono::milliseconds timeout) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{out_, POLLIN, 0};
            poll(&pfd, 1, 50);
            char c;
            if ((pfd.revents & POLLIN) != 0 && read(out_, &c, 1) == 1) {
                if (c == '\n') {
                    return text;
                }
                text.push_back(c);
            } else if ((pfd.revents & POLLHUP) != 0) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // The exit status once the process ended within the time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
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
        return static_cast<long long>(static_cast<std::int32_t>(std::stoul(line->substr(prefix.size()), nullptr, 16)));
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
    Drivesim sim({"--drive", "k999:1"}, runtime.Path());
    ASSERT_GT(sim.Pid(), 0);
    EXPECT_EQ(sim.Wait(5000ms), 2);
}

}  // namespace
