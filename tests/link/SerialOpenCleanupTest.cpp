// The serial open's clean-up: each step of SerialOpen failing (channel open, parameter set, start,
// and the wait for a running channel: an error reported, or no run within the bound) closes what
// the open had opened, in order, and gives the open's result code; the link turns it into its own.
//
// The steps run through the real Dravex2, the serial back-end and a simulated drive on a
// pseudo-terminal. This test binary defines the Dravex2 channel functions that SerialOpen calls, so
// that its own definitions stand in front of libdravex2.so's: each call is recorded and passed on
// to the library (found with dlsym(RTLD_NEXT)), or fails without reaching it when a test says so.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "FakeTransport.h"
#include "SimPort.h"
#include "TestWindow.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/sim/Sim.h"

namespace {

// The step made to fail, if any.
enum class Step { kNone, kChannelOpen, kSetParams, kStartComm, kCommError, kNeverRunning };

struct DravexCall {
    std::string name;
    int handle;  // the device or channel the call was given, or the handle it gave
    int result;
    friend bool operator==(const DravexCall&, const DravexCall&) = default;
};

void PrintTo(const DravexCall& r, std::ostream* out) {
    *out << r.name << "(" << r.handle << ") = " << r.result;
}

std::mutex recordMutex;
Step failing = Step::kNone;        // guarded by recordMutex
std::vector<DravexCall> recorded;  // guarded by recordMutex

Step Failing() {
    std::lock_guard lock(recordMutex);
    return failing;
}

int Record(const char* name, int handle, int result) {
    std::lock_guard lock(recordMutex);
    recorded.push_back({name, handle, result});
    return result;
}

// Dravex2's own definition of a function.
template <class Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// --- the Dravex2 calls of SerialOpen and SerialClose -------------------------------------------

DRX_API int drxCIDeviceOpen(int library, int index, int* device) {
    const int result = Next<int (*)(int, int, int*)>("drxCIDeviceOpen")(library, index, device);
    return Record("drxCIDeviceOpen", result == DRX_OK ? *device : 0, result);
}

DRX_API int drxCIDeviceClose(int device) {
    return Record("drxCIDeviceClose", device, Next<int (*)(int)>("drxCIDeviceClose")(device));
}

DRX_API int drxCIChannelOpen(int device, int index, int* channel) {
    if (Failing() == Step::kChannelOpen) {
        return Record("drxCIChannelOpen", 0, DRX_ERR_FAILED);
    }
    const int result = Next<int (*)(int, int, int*)>("drxCIChannelOpen")(device, index, channel);
    return Record("drxCIChannelOpen", result == DRX_OK ? *channel : 0, result);
}

DRX_API int drxCIChannelSetParams(int channel, int id, void* value) {
    if (Failing() == Step::kSetParams) {
        return Record("drxCIChannelSetParams", channel, DRX_ERR_FAILED);
    }
    return Record("drxCIChannelSetParams", channel,
                  Next<int (*)(int, int, void*)>("drxCIChannelSetParams")(channel, id, value));
}

DRX_API int drxCIChannelStartComm(int channel, DrxChannelCallback callback) {
    if (Failing() == Step::kStartComm) {
        return Record("drxCIChannelStartComm", channel, DRX_ERR_FAILED);
    }
    return Record("drxCIChannelStartComm", channel,
                  Next<int (*)(int, DrxChannelCallback)>("drxCIChannelStartComm")(channel, callback));
}

// Not recorded: polled until the channel runs.
DRX_API int drxCIChannelGetCommStatus(int channel, int* status) {
    const int result = Next<int (*)(int, int*)>("drxCIChannelGetCommStatus")(channel, status);
    if (result == DRX_OK && Failing() == Step::kCommError) {
        *status = DRX_COMM_ERROR;
    } else if (result == DRX_OK && Failing() == Step::kNeverRunning) {
        *status = DRX_COMM_IDLE;
    }
    return result;
}

DRX_API int drxCIChannelStopComm(int channel) {
    return Record("drxCIChannelStopComm", channel, Next<int (*)(int)>("drxCIChannelStopComm")(channel));
}

DRX_API int drxCIChannelClose(int channel) {
    return Record("drxCIChannelClose", channel, Next<int (*)(int)>("drxCIChannelClose")(channel));
}

namespace {

using kinetra::serialpath::test::PortListOverride;
using kinetra::sim::SerialLine;

const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

constexpr std::uint8_t kComIndex = 0;
constexpr std::uint8_t kChannel = 0;
constexpr std::int32_t kBaud115200 = 0;
constexpr std::uint8_t kNodeId = 1;

struct CleanupCase {
    const char* name;
    Step failing;
    // Whether the channel was opened (and so is closed again) and whether it was started.
    bool channelOpened;
    bool started;
};

void PrintTo(const CleanupCase& c, std::ostream* out) {
    *out << c.name;
}

class SerialOpenCleanupTest : public ::testing::TestWithParam<CleanupCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InstallSerialTransport());
        LinkSetNotifyWindow(WindowHandle(&window_));
        ports_ = std::make_unique<PortListOverride>(line_.SlavePath());
        kinetra::sim::DriveConfig drive;
        drive.family = DriveFamily::kK204;
        drive.nodeId = kNodeId;
        line_.AddDrive(drive);
        ASSERT_EQ(LinkInit(kTransportSerial), kLinkOk);
        Fail(Step::kNone);
    }

    void TearDown() override {
        Fail(Step::kNone);
        if (CurrentTransport.load() != kTransportNone) {
            LinkDisconnect();
        }
        LinkClose(kTransportSerial);
        LinkInstallSerialTransport(nullptr);
    }

    static void Fail(Step step) {
        std::lock_guard lock(recordMutex);
        failing = step;
        recorded.clear();
    }

    static std::vector<DravexCall> Calls() {
        std::lock_guard lock(recordMutex);
        return recorded;
    }

    // The handle the recorded call of that name gave or was given; 0 when there was none.
    static int HandleOf(const char* name) {
        for (const DravexCall& r : Calls()) {
            if (r.name == name) {
                return r.handle;
            }
        }
        return 0;
    }

    TestWindow window_;
    SerialLine line_;
    std::unique_ptr<PortListOverride> ports_;
};

TEST_P(SerialOpenCleanupTest, AFailedStepClosesWhatWasOpenedAndGivesTheOpenFailure) {
    const CleanupCase& c = GetParam();
    Fail(c.failing);
    EXPECT_EQ(SerialOpen(kComIndex, kChannel, kBaud115200), kSerialOpenFailed);

    const int device = HandleOf("drxCIDeviceOpen");
    ASSERT_NE(device, 0);
    const int channel = HandleOf("drxCIChannelOpen");
    EXPECT_EQ(channel != 0, c.channelOpened);
    // What was opened is closed again, the channel before its device, and both closes succeed.
    std::vector<DravexCall> expected{{"drxCIDeviceOpen", device, DRX_OK}};
    if (!c.channelOpened) {
        expected.push_back({"drxCIChannelOpen", 0, DRX_ERR_FAILED});
    } else {
        expected.push_back({"drxCIChannelOpen", channel, DRX_OK});
        expected.push_back(
            {"drxCIChannelSetParams", channel, c.failing == Step::kSetParams ? DRX_ERR_FAILED : DRX_OK});
        if (c.failing != Step::kSetParams) {
            expected.push_back(
                {"drxCIChannelStartComm", channel, c.failing == Step::kStartComm ? DRX_ERR_FAILED : DRX_OK});
        }
        // A channel that never started refuses the stop; the close goes on.
        expected.push_back({"drxCIChannelStopComm", channel, c.started ? DRX_OK : DRX_ERR_CHANNEL_STATE});
        expected.push_back({"drxCIChannelClose", channel, DRX_OK});
    }
    expected.push_back({"drxCIDeviceClose", device, DRX_OK});
    EXPECT_EQ(Calls(), expected);

    const SerialHandles handles = SerialCurrentHandles();
    EXPECT_EQ(handles.device, 0);
    EXPECT_EQ(handles.channel, 0);
    // Dravex2 no longer knows them.
    Fail(Step::kNone);
    EXPECT_EQ(drxCIDeviceClose(device), DRX_ERR_UNKNOWN_DEVICE);
    if (c.channelOpened) {
        int status = DRX_COMM_IDLE;
        EXPECT_EQ(drxCIChannelGetCommStatus(channel, &status), DRX_ERR_UNKNOWN_CHANNEL);
    }
}

TEST_P(SerialOpenCleanupTest, TheLinkReportsAnOpenFailureAndThePortOpensAgain) {
    const CleanupCase& c = GetParam();
    Fail(c.failing);
    EXPECT_EQ(LinkConnect(kTransportSerial, 0, kComIndex, kChannel, kBaud115200, kNodeId),
              kConnectOpenFailed);
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
    EXPECT_EQ(SerialConnected.load(), 0);
    EXPECT_EQ(LinkScanNetwork(kTransportSerial, 0, kComIndex, kChannel, kBaud115200, kScanAllNodes, 0),
              kScanOpenFailed);

    // Nothing was left holding the port or Dravex2's records: the drive connects now.
    Fail(Step::kNone);
    EXPECT_EQ(LinkConnect(kTransportSerial, 0, kComIndex, kChannel, kBaud115200, kNodeId), kLinkOk);
    std::uint8_t nodeId = 0;
    EXPECT_EQ(LinkReadRegister(0x2000, 1, &nodeId, 1, 200), kLinkOk);
    EXPECT_EQ(nodeId, kNodeId);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SerialOpenCleanupTest,
    ::testing::Values(CleanupCase{"channel_open", Step::kChannelOpen, false, false},
                      CleanupCase{"parameter_set", Step::kSetParams, true, false},
                      CleanupCase{"start", Step::kStartComm, true, false},
                      CleanupCase{"channel_reports_an_error", Step::kCommError, true, true},
                      CleanupCase{"channel_never_runs", Step::kNeverRunning, true, true}),
    [](const ::testing::TestParamInfo<CleanupCase>& param) { return std::string(param.param.name); });

}  // namespace
