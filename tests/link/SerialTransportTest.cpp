// The drive link with the serial transport, end to end: Dravex2 and the serial back-end over a
// pseudo-terminal on which simulated drives answer. Scans, connects, register transfers of every
// width, the posted statusword, store and restore, node-id and bit-rate changes, drives and lines
// that go away, and the transport's own duties (loading the back-end, closing at exit).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/StatuswordDrive.h"
#include "FakeTransport.h"
#include "SimPort.h"
#include "TestWindow.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/sim/Sim.h"

#include <dlfcn.h>

#include "kinetra/dravex/dravex2.h"

namespace {
// Armed, the next install of a statusword handler (not a removal) fails once.
std::atomic<bool> failNextStatuswordHandler{false};
}  // namespace

// Stands in front of Dravex2's own function (the link binds to the executable's definition first)
// and passes every call on to it unless armed.
extern "C" int drxMCCEDCSetStatusWordEventHandler(int node, DrxRegisterEventHandler handler) {
    using Function = int (*)(int, DrxRegisterEventHandler);
    static const auto next =
        reinterpret_cast<Function>(dlsym(RTLD_NEXT, "drxMCCEDCSetStatusWordEventHandler"));
    if (handler != nullptr && failNextStatuswordHandler.exchange(false)) {
        return DRX_ERR_FAILED;
    }
    return next(node, handler);
}

namespace {

using kinetra::serialpath::test::PortListOverride;
using kinetra::serialpath::test::WaitUntil;
using kinetra::sim::SerialLine;
using kinetra::sim::SimDrive;
using kinetra::test::StatuswordOnChangeDrive;
namespace sim = kinetra::sim;

const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

// The serial port list holds only the simulator's terminal: COM index 0.
constexpr std::int32_t kComIndex = 0;
constexpr std::int32_t kChannel = 0;
constexpr std::int32_t kBaud115200 = 0;
constexpr std::int32_t kBaud9600 = 1;
constexpr std::int32_t kBoardTypeUnused = 0;
constexpr std::int32_t kTransferMs = 200;
// Time-out of a read the drive answers: generous, so that a busy machine still meets it.
constexpr std::int32_t kAnswerMs = 5000;
// Bound of every wait for a message or a thread in these tests.
constexpr int kBoundMs = 10000;

std::string DriveText(const SimDrive& drive, std::uint16_t index) {
    const auto value = drive.Peek(index, 0);
    std::string text;
    for (int i = 0; value && i < 8; ++i) {
        const char c = static_cast<char>(value->Bits() >> (8 * i));
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

class SerialTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InstallSerialTransport());
        SerialNodeMap.Clear();
        ConnectedDriveInfo = nullptr;
        LinkSetNotifyWindow(WindowHandle(&window));
        ports = std::make_unique<PortListOverride>(line.SlavePath());
        ASSERT_EQ(LinkInit(kTransportSerial), kLinkOk);
    }

    void TearDown() override {
        if (CurrentTransport.load() != kTransportNone) {
            LinkDisconnect();
        }
        LinkClose(kTransportSerial);
        LinkInstallSerialTransport(nullptr);
        SerialNodeMap.Clear();
        ConnectedDriveInfo = nullptr;
    }

    std::shared_ptr<SimDrive> Add(DriveFamily family, std::uint8_t nodeId) {
        return line.AddDrive(StatuswordOnChangeDrive(family, nodeId));
    }

    std::int32_t Scan(std::uint8_t nodeId = kScanAllNodes, std::int32_t baud = kBaud115200) {
        return LinkScanNetwork(kTransportSerial, kBoardTypeUnused, kComIndex, kChannel, baud, nodeId, 0);
    }

    std::int32_t Connect(std::uint8_t nodeId, std::int32_t baud = kBaud115200) {
        return LinkConnect(kTransportSerial, kBoardTypeUnused, kComIndex, kChannel, baud, nodeId);
    }

    // Waits (running the main thread's events) for a posted statusword of that value.
    bool StatuswordPosted(std::uint16_t statusword) {
        return ProcessEventsUntil(
            [&] {
                for (const TestWindow::Message& m : window.Messages()) {
                    if (m.id == WM_LINK_STATUSWORD && m.wParam == static_cast<WParam>(kTransportSerial) &&
                        LinkStatuswordOf(m.lParam) == statusword && !m.sent) {
                        return true;
                    }
                }
                return false;
            },
            kBoundMs);
    }

    template <class T>
    T Read(std::uint16_t index, std::uint8_t subindex) {
        T value{};
        EXPECT_EQ(LinkReadRegister(index, subindex, &value, sizeof value, kAnswerMs), kLinkOk)
            << std::hex << index << ":" << static_cast<int>(subindex);
        return value;
    }

    template <class T>
    void Write(std::uint16_t index, std::uint8_t subindex, T value) {
        EXPECT_EQ(LinkWriteRegister(index, subindex, &value, sizeof value, kTransferMs), kLinkOk)
            << std::hex << index << ":" << static_cast<int>(subindex);
    }

    SerialLine line;
    TestWindow window;
    std::unique_ptr<PortListOverride> ports;
};

// --- scan and connect ------------------------------------------------------------------------

TEST_F(SerialTransportTest, ScanFindsTwoDrivesInAscendingOrderWithTheirIdentities) {
    const auto k388 = Add(DriveFamily::kK388, 9);
    const auto k204 = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Scan(), kLinkOk);
    EXPECT_TRUE(ProcessEventsUntil([&] { return window.Count(WM_LINK_SCANSTEP) == 3; }, kBoundMs));

    std::vector<std::uint8_t> ids;
    for (const auto& [id, info] : SerialNodeMap) {
        ids.push_back(id);
    }
    ASSERT_EQ(ids, (std::vector<std::uint8_t>{3, 9}));
    const struct {
        std::uint8_t id;
        const SimDrive& drive;
        std::uint32_t productCode;
    } expected[] = {{3, *k204, kProductCodeK204First}, {9, *k388, kProductCodeK388}};
    for (const auto& e : expected) {
        SCOPED_TRACE(static_cast<int>(e.id));
        const NodeInfo& info = *SerialNodeMap.FindNode(e.id);
        EXPECT_EQ(info.deviceType, sim::kDeviceTypeServoDrive);
        EXPECT_EQ(info.deviceName.view(), DriveText(e.drive, sim::kDeviceNameIndex));
        EXPECT_EQ(info.hardwareVersion.view(), DriveText(e.drive, sim::kHardwareVersionIndex));
        EXPECT_EQ(info.firmwareVersion.view(), DriveText(e.drive, sim::kSoftwareVersionIndex));
        EXPECT_FALSE(info.deviceName.empty());
        EXPECT_EQ(info.vendorId, sim::kSimVendorId);
        EXPECT_EQ(info.productCode, e.productCode);
        EXPECT_EQ(info.revision, sim::kSimRevision);
        EXPECT_EQ(info.serialNumber, e.drive.Peek(sim::kIdentityIndex, sim::kIdentitySerialSub)->Bits());
        EXPECT_EQ(info.connected, 0);
    }
    EXPECT_EQ(SerialCurrentHandles().channel, 0) << "the scan closed its channel";
}

TEST_F(SerialTransportTest, ScanOfOneNodeIdAndOfAnEmptyLine) {
    Add(DriveFamily::kK204, 3);
    Add(DriveFamily::kK204, 4);
    ASSERT_EQ(Scan(4), kLinkOk);
    ASSERT_EQ(SerialNodeMap.size(), 1u);
    EXPECT_NE(SerialNodeMap.FindNode(4), nullptr);

    // A node id nobody has: the connect's reads time out and the scan fails.
    EXPECT_EQ(Scan(20), kScanFailed);
}

TEST_F(SerialTransportTest, ScanOfALineWithoutDrivesFindsNothing) {
    ASSERT_EQ(Scan(), kLinkOk);
    EXPECT_TRUE(SerialNodeMap.empty());
}

TEST_F(SerialTransportTest, ConnectMarksTheRecordAndTransfersRegistersOfEveryWidth) {
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Scan(), kLinkOk);
    ASSERT_EQ(Connect(3), kLinkOk);
    EXPECT_EQ(CurrentNodeId.load(), 3);
    EXPECT_EQ(SerialNodeMap.FindNode(3)->connected, 1);

    Write<std::uint8_t>(0x2301, 0, 9);             // 1 byte
    Write<std::uint16_t>(0x6066, 0, 0xBEEF);       // 2 bytes
    Write<std::int32_t>(0x607A, 0, -123456);       // 4 bytes, signed
    Write<std::uint32_t>(0x6075, 0, 0xFFFFFFF0u);  // 4 bytes, unsigned
    EXPECT_EQ(Read<std::uint8_t>(0x2301, 0), 9);
    EXPECT_EQ(Read<std::uint16_t>(0x6066, 0), 0xBEEF);
    EXPECT_EQ(Read<std::int32_t>(0x607A, 0), -123456);
    EXPECT_EQ(Read<std::uint32_t>(0x6075, 0), 0xFFFFFFF0u);
    EXPECT_EQ(drive->Peek(0x2301, 0)->value, 9);
    EXPECT_EQ(drive->Peek(0x607A, 0)->value, -123456);

    std::uint32_t untouched = 0xA5A5A5A5;
    EXPECT_EQ(LinkReadRegister(0x2FFF, 0, &untouched, 4, kTransferMs), kTransferFailed)
        << "a register Dravex2 does not cache";
    EXPECT_EQ(untouched, 0xA5A5A5A5u);

    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    EXPECT_EQ(SerialNodeMap.FindNode(3)->connected, 0);
    EXPECT_EQ(window.Count(WM_LINK_CONNECTION), 1u);
}

TEST_F(SerialTransportTest, ConnectToANodeThatDoesNotAnswerClosesThePortAgain) {
    Add(DriveFamily::kK204, 3);
    EXPECT_EQ(Connect(5), kConnectNodeFailed);
    const SerialHandles handles = SerialCurrentHandles();
    EXPECT_EQ(handles.channel, 0);
    EXPECT_EQ(handles.device, 0);
    // The port was given back: it opens again.
    EXPECT_EQ(Connect(3), kLinkOk);
}

TEST_F(SerialTransportTest, ConnectToAPortThatIsNotListedFails) {
    EXPECT_EQ(LinkConnect(kTransportSerial, kBoardTypeUnused, 7, kChannel, kBaud115200, 1),
              kConnectOpenFailed);
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
}

TEST_F(SerialTransportTest, ConnectWithoutAScanReadsNoIdentityAndRefusesTheBitRate) {
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Connect(3), kLinkOk);
    EXPECT_TRUE(SerialNodeMap.empty());
    EXPECT_EQ(LinkSetBaudRate(kBaud9600), kNodeCommandFailed);
    EXPECT_EQ(drive->Peek(sim::kSerialSettingsIndex, sim::kSerialBaudCodeSub)->value, sim::kBaudCode115200);
}

// --- statusword ------------------------------------------------------------------------------

TEST_F(SerialTransportTest, AControlwordWritePostsTheNewStatusword) {
    Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Connect(3), kLinkOk);
    std::uint16_t controlword = 0;
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandShutdown, 0, &controlword, kTransferMs), kLinkOk);
    EXPECT_EQ(controlword, sim::kControlShutdown);
    EXPECT_TRUE(StatuswordPosted(sim::kStatuswordReadyToSwitchOn));
    ASSERT_EQ(
        LinkSendDriveCommand(kDriveCommandSwitchOnEnableOperation, controlword, &controlword, kTransferMs),
        kLinkOk);
    EXPECT_TRUE(StatuswordPosted(sim::kStatuswordOperationEnabled));
    for (const TestWindow::Message& m : window.Messages()) {
        if (m.id == WM_LINK_STATUSWORD) {
            EXPECT_EQ(m.thread, QThread::currentThread()) << "handled on the window's thread";
            EXPECT_EQ(LinkStatuswordNodeOf(m.lParam), 3) << "carries the node it came from";
        }
    }
}

// --- non-volatile memory ---------------------------------------------------------------------

TEST_F(SerialTransportTest, StoreThenPowerCycleKeepsAValueAndRestoreBringsBackTheDefault) {
    const auto drive = Add(DriveFamily::kK204, 3);
    const std::uint32_t factory = static_cast<std::uint32_t>(drive->Info(0x6075, 0)->defaultValue);
    ASSERT_EQ(Connect(3), kLinkOk);
    Write<std::uint32_t>(0x6075, 0, 5000);
    ASSERT_EQ(LinkStoreParameters(), kLinkOk);
    Write<std::uint32_t>(0x6075, 0, 6000);
    // Writes are not answered: a read makes sure the drive has taken them.
    EXPECT_EQ(Read<std::uint32_t>(0x6075, 0), 6000u);
    drive->PowerCycle();
    EXPECT_EQ(Read<std::uint32_t>(0x6075, 0), 5000u);

    ASSERT_EQ(LinkRestoreDefaults(), kLinkOk);
    EXPECT_EQ(Read<std::uint32_t>(0x6075, 0), 5000u) << "the defaults come with the next reset";
    ASSERT_EQ(LinkResetNode(), kLinkOk);
    EXPECT_TRUE(WaitUntil([&] { return drive->Peek(0x6075, 0)->value == factory; }));
    EXPECT_EQ(Read<std::uint32_t>(0x6075, 0), factory);
}

// --- node-id and bit-rate changes ------------------------------------------------------------

TEST_F(SerialTransportTest, NodeIdChangeMovesTheRecordAndTheStatuswordKeepsArriving) {
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Scan(), kLinkOk);
    ASSERT_EQ(Connect(3), kLinkOk);
    ConnectedDriveInfo = SerialNodeMap.FindNode(3);
    const std::string name(SerialNodeMap.FindNode(3)->deviceName.view());

    ASSERT_EQ(LinkSetNodeId(7), kLinkOk);
    EXPECT_EQ(CurrentNodeId.load(), 7);
    EXPECT_TRUE(WaitUntil([&] { return drive->NodeId() == 7; }));
    EXPECT_EQ(SerialNodeMap.FindNode(3), nullptr);
    const NodeInfo* moved = SerialNodeMap.FindNode(7);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->connected, 1);
    EXPECT_EQ(moved->deviceName.view(), name);
    EXPECT_EQ(moved->productCode, kProductCodeK204First);
    EXPECT_EQ(ConnectedDriveInfo, moved);

    // Transfers and the drive's own statusword reach the new node.
    EXPECT_EQ(Read<std::uint8_t>(sim::kSerialSettingsIndex, sim::kSerialNodeIdSub), 7);
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandShutdown, 0, nullptr, kTransferMs), kLinkOk);
    EXPECT_TRUE(StatuswordPosted(sim::kStatuswordReadyToSwitchOn));

    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    EXPECT_EQ(SerialNodeMap.FindNode(7)->connected, 0);
}

// A change whose statusword handler cannot be put in place at the new id fails whole: the drive,
// the record, the transport and the link all stay at the old id.
TEST_F(SerialTransportTest, NodeIdChangeWithoutItsHandlersStaysAtTheOldId) {
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Scan(), kLinkOk);
    ASSERT_EQ(Connect(3), kLinkOk);
    failNextStatuswordHandler = true;
    EXPECT_EQ(LinkSetNodeId(7), kNodeCommandFailed);
    EXPECT_FALSE(failNextStatuswordHandler.load()) << "the install was tried";
    EXPECT_EQ(CurrentNodeId.load(), 3);
    EXPECT_NE(SerialNodeMap.FindNode(3), nullptr);
    EXPECT_EQ(SerialNodeMap.FindNode(7), nullptr);
    EXPECT_TRUE(WaitUntil([&] { return drive->NodeId() == 3; }));
    EXPECT_EQ(Read<std::uint8_t>(sim::kSerialSettingsIndex, sim::kSerialNodeIdSub), 3);
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandShutdown, 0, nullptr, kTransferMs), kLinkOk);
    EXPECT_TRUE(StatuswordPosted(sim::kStatuswordReadyToSwitchOn)) << "the handlers are back at the old id";
    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    EXPECT_EQ(SerialNodeMap.FindNode(3)->connected, 0);
}

TEST_F(SerialTransportTest, NodeIdChangeToAnIdInUseIsRefusedBeforeTheDriveIsTold) {
    const auto drive = Add(DriveFamily::kK204, 3);
    const auto other = Add(DriveFamily::kK388, 7);
    ASSERT_EQ(Scan(3), kLinkOk);
    ASSERT_EQ(Connect(3), kLinkOk);
    EXPECT_EQ(LinkSetNodeId(7), kNodeCommandFailed);
    EXPECT_EQ(CurrentNodeId.load(), 3);
    EXPECT_EQ(drive->NodeId(), 3);
    EXPECT_EQ(other->NodeId(), 7);
    EXPECT_EQ(Read<std::uint32_t>(0x1018, 2), kProductCodeK204First) << "still the connected drive";
    // A free id is taken as before.
    EXPECT_EQ(LinkSetNodeId(9), kLinkOk);
    EXPECT_EQ(CurrentNodeId.load(), 9);
    EXPECT_TRUE(WaitUntil([&] { return drive->NodeId() == 9; }));
}

TEST_F(SerialTransportTest, BitRateChangeTakesEffectAfterStoreAndReset) {
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Scan(), kLinkOk);
    ASSERT_EQ(Connect(3), kLinkOk);
    ASSERT_EQ(LinkSetBaudRate(kBaud9600), kLinkOk);
    ASSERT_EQ(LinkStoreParameters(), kLinkOk);
    ASSERT_EQ(LinkResetNode(), kLinkOk);
    EXPECT_TRUE(WaitUntil([&] { return drive->ActiveBaudCode() == sim::kBaudCode9600; }));
    std::uint8_t id = 0;
    EXPECT_EQ(LinkReadRegister(sim::kSerialSettingsIndex, sim::kSerialNodeIdSub, &id, 1, kTransferMs),
              kTransferFailed)
        << "silent at the old bit rate";
    ASSERT_EQ(LinkDisconnect(), kLinkOk);

    ASSERT_EQ(Connect(3, kBaud9600), kLinkOk);
    EXPECT_EQ(Read<std::uint8_t>(sim::kSerialSettingsIndex, sim::kSerialNodeIdSub), 3);
}

// The protocol answers no write: each node command counts only once the drive has answered.
TEST_F(SerialTransportTest, NodeCommandsToADriveThatDoesNotAnswerFail) {
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Scan(), kLinkOk);
    ASSERT_EQ(Connect(3), kLinkOk);
    line.SetFault(*drive, sim::LineFault{sim::LineFault::Kind::kNoAnswer});
    const struct {
        const char* name;
        std::function<std::int32_t()> command;
    } commands[] = {
        {"node id", [] { return LinkSetNodeId(7); }},
        {"bit rate", [] { return LinkSetBaudRate(kBaud9600); }},
        {"restore", [] { return LinkRestoreDefaults(); }},
        {"reset", [] { return LinkResetNode(); }},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.command(), kNodeCommandFailed);
        EXPECT_EQ(CurrentNodeId.load(), 3);
    }
    // The failed node-id change left the record and the connection at the old id; the drive, which
    // took the change without its answer getting through, was given its old id back.
    EXPECT_NE(SerialNodeMap.FindNode(3), nullptr);
    EXPECT_EQ(SerialNodeMap.FindNode(7), nullptr);
    line.SetFault(*drive, sim::LineFault{});
    EXPECT_EQ(drive->NodeId(), 3);
    EXPECT_EQ(Read<std::uint8_t>(sim::kSerialSettingsIndex, sim::kSerialNodeIdSub), 3);
    EXPECT_EQ(drive->State(), sim::Cia402State::kSwitchOnDisabled);
}

TEST_F(SerialTransportTest, BitRateCodeTheDriveRefusesFails) {
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Scan(), kLinkOk);
    ASSERT_EQ(Connect(3), kLinkOk);
    for (const std::int32_t code : {5, 256, -1}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(LinkSetBaudRate(code), kNodeCommandFailed);
        EXPECT_EQ(drive->Peek(sim::kSerialSettingsIndex, sim::kSerialBaudCodeSub)->value,
                  sim::kBaudCode115200);
    }
}

// --- drives and lines that go away -----------------------------------------------------------

// Reads in a loop on a worker thread until told to stop; counts outcomes.
class Reader {
  public:
    Reader() {
        thread_ = std::thread([this] {
            while (!stop_) {
                std::int32_t position = 0;
                const std::int32_t result =
                    LinkReadRegister(0x6064, 0, &position, sizeof position, kTransferMs);
                (result == kLinkOk ? successes_ : failures_)++;
            }
        });
    }
    ~Reader() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int Successes() const { return successes_; }
    int Failures() const { return failures_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> successes_{0};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

TEST_F(SerialTransportTest, ADriveThatDisappearsMidTransferGivesFailuresAndNoHang) {
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Connect(3), kLinkOk);
    Reader reader;
    ASSERT_TRUE(WaitUntil([&] { return reader.Successes() >= 20; }, kBoundMs));
    line.Detach(*drive);
    ASSERT_TRUE(WaitUntil([&] { return reader.Failures() >= 3; }, kBoundMs));
    // Once the drive is gone every read fails, each within its time-out.
    const int successes = reader.Successes();
    const int failures = reader.Failures();
    ASSERT_TRUE(WaitUntil([&] { return reader.Failures() >= failures + 3; }, kBoundMs));
    reader.Stop();
    EXPECT_EQ(reader.Successes(), successes);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(LinkDisconnect(), kLinkOk);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SerialTransportTest, ALineThatGoesAwayMidTransferGivesFailuresAndNoHang) {
    Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Connect(3), kLinkOk);
    Reader reader;
    ASSERT_TRUE(WaitUntil([&] { return reader.Successes() >= 20; }, kBoundMs));
    line.HangUp();
    ASSERT_TRUE(WaitUntil([&] { return reader.Failures() >= 3; }, kBoundMs));
    reader.Stop();
    std::uint16_t controlword = 0;
    EXPECT_EQ(LinkWriteRegister(0x6040, 0, &controlword, 2, kTransferMs), kTransferFailed);
    const auto started = std::chrono::steady_clock::now();
    // The channel ended in an error: its stop is refused, the close goes on.
    EXPECT_EQ(LinkDisconnect(), kLinkOk);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(SerialCurrentHandles().channel, 0);
}

// --- the transport's own duties --------------------------------------------------------------

TEST_F(SerialTransportTest, CloseAtExitStopsAndClosesAnOpenChannelBeforeFreeingTheBackend) {
    Add(DriveFamily::kK204, 3);
    ASSERT_EQ(Connect(3), kLinkOk);
    ASSERT_NE(SerialCurrentHandles().channel, 0);
    EXPECT_EQ(LinkClose(kTransportSerial), kLinkOk);
    const SerialHandles handles = SerialCurrentHandles();
    EXPECT_EQ(handles.library, 0);
    EXPECT_EQ(handles.device, 0);
    EXPECT_EQ(handles.channel, 0);
    EXPECT_EQ(handles.node, 0);
    // The link still takes the node for connected (it is not disconnected at exit), but transfers
    // fail instead of reaching a freed back-end.
    std::uint8_t id = 0;
    EXPECT_EQ(LinkReadRegister(sim::kSerialSettingsIndex, sim::kSerialNodeIdSub, &id, 1, kTransferMs),
              kTransferFailed);
    LinkDisconnect();

    // The port was given back, and the transport starts again.
    ASSERT_EQ(LinkInit(kTransportSerial), kLinkOk);
    EXPECT_EQ(Connect(3), kLinkOk);
}

TEST_F(SerialTransportTest, TheBackendIsLoadedFromBesideTheProgramNotFromTheWorkingFolder) {
    // A broken library of the back-end's name in the working folder must not be taken.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kinetra-serial-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    for (const char* name : {"librs232.so", "RS232.dll"}) {
        std::ofstream(folder / name) << "not a library";
    }
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    LinkClose(kTransportSerial);
    const std::int32_t init = LinkInit(kTransportSerial);
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(init, kLinkOk);
    Add(DriveFamily::kK204, 3);
    EXPECT_EQ(Connect(3), kLinkOk);
}

TEST_F(SerialTransportTest, InitTwiceKeepsTheLoadedBackend) {
    const int library = SerialCurrentHandles().library;
    ASSERT_NE(library, 0);
    EXPECT_EQ(LinkInit(kTransportSerial), kLinkOk);
    EXPECT_EQ(SerialCurrentHandles().library, library);
}

TEST_F(SerialTransportTest, WatchdogReportsADriveThatStopsAnswering) {
    // The link never asks for the watchdog; the transport's own connect does when told to.
    const auto drive = Add(DriveFamily::kK204, 3);
    ASSERT_EQ(SerialOpen(kComIndex, kChannel, kBaud115200), kSerialOk);
    const std::uint64_t before = line.LinesReceived();
    ASSERT_EQ(SerialConnectNode(3, 1), kSerialOk);
    // The watchdog's first read has been answered before the drive goes.
    ASSERT_TRUE(WaitUntil([&] { return line.LinesReceived() > before; }, kBoundMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line.Detach(*drive);
    EXPECT_TRUE(ProcessEventsUntil(
        [&] {
            for (const TestWindow::Message& m : window.Messages()) {
                if (m.id == WM_LINK_CONNECTION && !m.sent &&
                    m.wParam == static_cast<WParam>(kTransportSerial) && m.lParam == 3) {
                    return true;
                }
            }
            return false;
        },
        kBoundMs));
    EXPECT_EQ(SerialClose(), kSerialOk);
}

TEST_F(SerialTransportTest, StatuswordCallbackPostsTheLowSixteenBitsAndTheNode) {
    EXPECT_EQ(SerialStatuswordCallback(3, 0xABCD1237u, 0xFFFFFFFFu), 0);
    EXPECT_TRUE(StatuswordPosted(0x1237));
    EXPECT_EQ(LinkStatuswordNodeOf(window.Messages().back().lParam), 3);
    EXPECT_EQ(window.Messages().back().lParam, 0x031237) << "the node in bits 16..23";
    // A node id Dravex2 should never give is not passed on as one.
    EXPECT_EQ(SerialStatuswordCallback(300, 0x0250u, 0), 0);
    EXPECT_TRUE(StatuswordPosted(0x0250));
    EXPECT_EQ(LinkStatuswordNodeOf(window.Messages().back().lParam), 0);
}

}  // namespace
