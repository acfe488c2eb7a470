// The stack as an outside C program uses it: the program (c/StackUser.c, compiled as C) loads
// libnodestack.so from bin/, which finds libcanbridge.so and the back-end beside it by itself. The
// test gives it a virtual CAN bus of its own, watches its heartbeat there as a peer, sends it an
// emergency that it takes through the relay as the header describes, and compares the record
// layouts the program saw with the C++ view of the same header.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>

#include "HubPeer.h"
#include "kinetra/hub/HubClient.h"
#include "kinetra/nodestack/nodestack.h"
#include "kinetra/platform/platform.h"

extern char** environ;

namespace kinetra::nodestack::test {
namespace {

const char kAnchor = 0;

// The program, running with a pipe on its standard input and one on its standard output.
class CProgram {
  public:
    bool Start(const std::string& folder) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = folder + "/nodestack_c_user";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        return spawned == 0;
    }

    // Closes its standard input (the program then stops the stack), waits up to 20 s for its end
    // and returns its exit code (-1: killed at the deadline) and everything it printed.
    int Finish(std::string& printed) {
        close(input_);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        char buffer[4096];
        for (ssize_t n; (n = read(output_, buffer, sizeof buffer)) > 0;) {
            printed.append(buffer, static_cast<std::size_t>(n));
        }
        close(output_);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

std::string Layout(const char* name, std::size_t size, std::size_t offset) {
    return "layout " + std::string(name) + " " + std::to_string(size) + " " + std::to_string(offset) + "\n";
}

TEST(StackFromC, StartsReadsWritesSendsItsHeartbeatAndTakesAnEmergency) {
    const auto hub = simcan::testing::StartHub();
    ASSERT_TRUE(hub);
    hub::HubClient peer;
    ASSERT_EQ(peer.Open("can0", hub::kDefaultBitRateKbit, hub->Address()), 0);
    setenv("KINETRA_CAN_HUB", hub->Address().c_str(), 1);
    CProgram program;
    ASSERT_TRUE(program.Start(platform::ModuleFolder(&kAnchor)));
    // The master's heartbeat (node 127, pre-operational) on the bus, twice.
    EXPECT_TRUE(simcan::testing::SeeFrame(peer, "77F#7F"));
    EXPECT_TRUE(simcan::testing::SeeFrame(peer, "77F#7F"));
    // An emergency of node 5: error code 0x8110, error register 0x11, five manufacturer bytes.
    EXPECT_TRUE(peer.Send(simcan::testing::ParseFrame("085#1081110102030405")));
    std::string printed;
    EXPECT_EQ(program.Finish(printed), 0) << printed;
    unsetenv("KINETRA_CAN_HUB");

    const std::string expected =
        Layout("CcmInitRecord", sizeof(CcmInitRecord), offsetof(CcmInitRecord, appEvent)) +
        Layout("CcmModuleParams", sizeof(CcmModuleParams), offsetof(CcmModuleParams, sdocTimeout)) +
        Layout("CobParam", sizeof(CobParam), offsetof(CobParam, lengthPtr)) +
        Layout("ObdSubEntry", sizeof(ObdSubEntry), offsetof(ObdSubEntry, current)) +
        Layout("HbcRecord", sizeof(HbcRecord), offsetof(HbcRecord, configuration)) +
        Layout("SdosServer", sizeof(SdosServer), offsetof(SdosServer, subindex)) +
        Layout("LssIdentifyRange", sizeof(LssIdentifyRange), offsetof(LssIdentifyRange, serialHigh)) +
        "version 0x3005\n"
        "start CCM_OK (0)\n"
        "0x2000 written 0x0000ABCD read 0x0000ABCD\n"
        "0x2000 write of 8 bytes refused: OBD_ERR_SIZE (58)\n"
        "0x2001 read refused: OBD_ERR_INDEX (49)\n"
        "heartbeat every 20 ms\n"
        "emergency of node 5: 10 81 11 01 02 03 04 05\n"
        "stopped, 0 failures\n";
    EXPECT_EQ(printed, expected);
}

}  // namespace
}  // namespace kinetra::nodestack::test
