// The CAN transport through the drive link, over Nodestack, Canbridge, the Vcigate back-end and its
// adapter stand-in, against simulated drives on the virtual CAN bus.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "CanBus.h"
#include "FakeTransport.h"
#include "PatientCanTransport.h"
#include "TestWindow.h"
#include "WaitUntil.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/MasterDictionary.h"

namespace {

const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

using kinetra::simcan::HubDrive;
using kinetra::test::CanBus;
using kinetra::test::CanDriveConfig;
using kinetra::test::kCanBitTiming;
using kinetra::test::kCanBoard;
using kinetra::test::kCanChannel;
using kinetra::test::kCanDevice;

constexpr std::uint8_t kNode = 5;
constexpr std::uint16_t kStatuswordIndex = 0x6041;
constexpr std::uint16_t kTargetPositionIndex = 0x607A;
// The time-out of a transfer the test runs itself (not through the link) that a drive or the test's
// own server answers: a loaded machine may hold the answer up past the program's 100 ms, so it is
// waited for as the link's transfers in these tests are (PatientCanTransport.h).
constexpr std::uint32_t kAnsweredTimeout = static_cast<std::uint32_t>(kinetra::test::kPatientCanFloorMs) * 10;

// A participant that plays node `node` for SDO uploads: on a thread of its own it answers each
// upload request with expedited(index, subindex) (the 4-byte value, or nullopt for an abort
// "object does not exist"), after holding the answer back by delay(index) (a drive on a loaded
// machine).
class SdoUploadNode {
  public:
    using Value = std::function<std::optional<std::uint32_t>(std::uint16_t, std::uint8_t)>;
    using Delay = std::function<std::chrono::milliseconds(std::uint16_t)>;

    SdoUploadNode(const std::string& hubAddress, std::uint8_t node, Value expedited, Delay delay)
        : joined_(client_.Open("can0", 1000, hubAddress) == 0) {
        if (joined_) {
            thread_ = std::thread([this, node, expedited = std::move(expedited), delay = std::move(delay)] {
                Answer(node, expedited, delay);
            });
        }
    }
    ~SdoUploadNode() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    SdoUploadNode(const SdoUploadNode&) = delete;
    SdoUploadNode& operator=(const SdoUploadNode&) = delete;

    bool Joined() const { return joined_; }
    // How many upload requests it took.
    int Asked() const { return asked_.load(); }

  private:
    void Answer(std::uint8_t node, const Value& expedited, const Delay& delay) {
        while (!stop_.load()) {
            kinetra::hub::HubMessage message;
            if (client_.Receive(message, 50) != kinetra::hub::ReceiveResult::kMessage ||
                message.kind != kinetra::hub::HubMessage::Kind::kFrame || message.frame.id != 0x600u + node ||
                message.frame.data[0] != 0x40) {
                continue;
            }
            ++asked_;
            const std::uint8_t* request = message.frame.data;
            const auto index = static_cast<std::uint16_t>(request[1] | request[2] << 8);
            std::this_thread::sleep_for(delay(index));
            const std::optional<std::uint32_t> value = expedited(index, request[3]);
            kinetra::hub::CanFrame answer =
                kinetra::simcan::testing::ParseFrame(value ? "580#4300000000000000" : "580#8000000000000206");
            answer.id += node;
            std::copy(request + 1, request + 4, answer.data + 1);
            for (int i = 0; value && i < 4; ++i) {
                answer.data[4 + i] = static_cast<std::uint8_t>(*value >> (8 * i));
            }
            client_.Send(answer);
        }
    }

    kinetra::hub::HubClient client_;
    bool joined_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> asked_{0};
    std::thread thread_;
};

class CanTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.Start());
        // Transfers through the link wait for a late answer on a busy machine, except in the tests
        // of drives that stop answering (SetCanPatience(false)).
        ASSERT_TRUE(kinetra::test::InstallPatientCanTransport());
        LinkInstallSleep([](std::int32_t) {});
        CanNodeMap.Clear();
        LinkSetNotifyWindow(WindowHandle(&window));
    }
    void TearDown() override {
        if (CurrentTransport.load() == kTransportCan) {
            LinkDisconnect();
        }
        LinkInstallSleep(nullptr);
        bus.Stop();
        CanNodeMap.Clear();
    }

    std::int32_t Connect(std::uint8_t node) {
        return LinkConnect(kTransportCan, kCanBoard, kCanDevice, kCanChannel, kCanBitTiming, node);
    }

    std::int32_t Scan(std::uint8_t node, std::int32_t lss = 0) {
        return LinkScanNetwork(kTransportCan, kCanBoard, kCanDevice, kCanChannel, kCanBitTiming, node, lss);
    }

    // A k388 drive at kNode with serial number kLssSerial on the bus and the bus opened (the LSS
    // sequence tests); null when either failed.
    static constexpr std::uint32_t kLssSerial = 10;
    HubDrive* OpenBusWithLssDrive() {
        HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK388, kNode, kLssSerial));
        if (drive == nullptr || CanOpen(kCanBoard, kCanDevice, kCanChannel, kCanBitTiming) != kCanOk) {
            return nullptr;
        }
        return drive;
    }
    static LssIdentity LssDriveIdentity() {
        return {kinetra::link::kMasterVendorId, kProductCodeK388, kinetra::sim::kSimRevision, kLssSerial};
    }

    // The messages the window got, after letting the event loop deliver what was posted.
    std::size_t Delivered(std::uint32_t id) {
        QCoreApplication::processEvents();
        return window.Count(id);
    }

    CanBus bus;
    TestWindow window;
};

TEST_F(CanTransportTest, ConnectsNodeFiveFrameByFrame) {
    ASSERT_NE(bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kNode)), nullptr);
    ASSERT_TRUE(bus.Listen());
    bus.Frames();  // the drive's own boot-up
    ASSERT_EQ(Connect(kNode), kLinkOk);
    EXPECT_EQ(CanSdoNodeId(), kNode);

    // The stack was started as master 127 with the network settings and the transport's callbacks.
    const CcmInitRecord& record = CanLastStartRecord();
    EXPECT_EQ(record.nodeId, kCanMasterNodeId);
    EXPECT_EQ(record.bitTimingIndex, static_cast<std::uint32_t>(kCanBitTiming));
    EXPECT_EQ(record.btrTable, kCanBtrTable);
    EXPECT_EQ(record.boardType, static_cast<std::uint32_t>(kCanBoard));
    EXPECT_EQ(record.device, kCanDevice);
    EXPECT_EQ(record.channel, kCanChannel);
    EXPECT_EQ(record.nmtMaster, 1u);
    EXPECT_EQ(record.moduleConfig, &ConfigureStackModules);
    EXPECT_EQ(record.appEvent, &CanEventCallback);
    EXPECT_EQ(record.nmtEvent, &CanNmtCallback);

    // The master's statusword RPDO: 0x185 (no remote request) into 0x5041:5.
    const PdoRecord& rpdo = kinetra::link::MasterRpdo(0);
    EXPECT_EQ(rpdo.cobId, 0x40000185u);
    ASSERT_EQ(rpdo.mappingCount, 1);
    EXPECT_EQ(rpdo.mapping[0].value, 0x50410510u);

    const std::vector<std::string> expected = {
        "000#8205",  // NMT reset communication of node 5
        "705#00",    // its boot-up
        "605#4001180100000000",
        "585#4301180185020080",  // TPDO 2 off: read, set bit 31, write
        "605#2301180185020080",
        "585#6001180100000000",  //
        "605#4002180100000000",
        "585#4302180185030080",  // TPDO 3
        "605#2302180185030080",
        "585#6002180100000000",  //
        "605#4003180100000000",
        "585#4303180185040080",  // TPDO 4
        "605#2303180185040080",
        "585#6003180100000000",  //
        "605#2300180185010080",
        "585#6000180100000000",  // TPDO 1 off while it changes
        "605#2F001802FF000000",
        "585#6000180200000000",  // asynchronous
        "605#2B00180300000000",
        "585#6000180300000000",  // no inhibit time
        "605#2B00180500000000",
        "585#6000180500000000",  // no event timer
        "605#2F001A0000000000",
        "585#60001A0000000000",  // mapping cleared
        "605#23001A0110004160",
        "585#60001A0100000000",  // 0x6041:0, 16 bits
        "605#2F001A0001000000",
        "585#60001A0000000000",  // one entry
        "605#2300180185010000",
        "585#6000180100000000",  // TPDO 1 on at 0x185
        "000#0100",              // start all nodes
    };
    std::vector<std::string> frames = bus.Frames();
    ASSERT_GE(frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(frames[i], expected[i]) << "frame " << i;
    }
    // Operational, the drive sends its statusword in TPDO 1.
    ASSERT_GT(frames.size(), expected.size());
    EXPECT_EQ(frames[expected.size()].substr(0, 4), "185#");
}

TEST_F(CanTransportTest, StatuswordReachesTheWindowForTheConnectedNodeOnly) {
    ASSERT_NE(bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kNode)), nullptr);
    ASSERT_EQ(Connect(kNode), kLinkOk);
    std::uint16_t controlword = 0;
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandShutdown, 0, &controlword, 200), kLinkOk);
    ASSERT_TRUE(kinetra::test::WaitUntil([this] { return Delivered(WM_LINK_STATUSWORD) > 0; }, 5000));
    for (const TestWindow::Message& m : window.Messages()) {
        if (m.id == WM_LINK_STATUSWORD) {
            EXPECT_EQ(m.wParam, static_cast<WParam>(kTransportCan));
            EXPECT_EQ(LinkStatuswordNodeOf(m.lParam), kNode);
        }
    }
    // A statusword of a node that is not the connected one is not passed on.
    const std::size_t before = Delivered(WM_LINK_STATUSWORD);
    CanStatuswordCallback(kNode + 1);
    EXPECT_EQ(Delivered(WM_LINK_STATUSWORD), before);
}

TEST_F(CanTransportTest, ReadsAndWritesRegistersAndReportsAborts) {
    ASSERT_NE(bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kNode)), nullptr);
    ASSERT_EQ(Connect(kNode), kLinkOk);
    const std::int32_t target = -123456;
    ASSERT_EQ(LinkWriteRegister(kTargetPositionIndex, 0, &target, 4, 200), kLinkOk);
    std::int32_t read = 0;
    ASSERT_EQ(LinkReadRegister(kTargetPositionIndex, 0, &read, 4, 200), kLinkOk);
    EXPECT_EQ(read, target);
    std::uint16_t statusword = 0;
    EXPECT_EQ(LinkReadRegister(kStatuswordIndex, 0, &statusword, 2, 200), kLinkOk);

    // The drive aborts a read of an object it does not have: -4 from the transfer, -1 above it.
    std::uint32_t none = 0;
    EXPECT_EQ(RunSdoTransfer(kCanSdoClientBase + kNode, SDO_UPLOAD, 0x5FFF, 0, &none, 4, kAnsweredTimeout),
              kSdoAbortedByDrive);
    EXPECT_EQ(CanReadRegister(0x5FFF, 0, &none, 4, kAnsweredTimeout), kCanFailed);
    EXPECT_EQ(LinkReadRegister(0x5FFF, 0, &none, 4, 200), kTransferFailed);
    // The read-only statusword refuses a write.
    EXPECT_EQ(LinkWriteRegister(kStatuswordIndex, 0, &statusword, 2, 200), kTransferFailed);
    // Transfers go on after the aborts.
    EXPECT_EQ(LinkReadRegister(kTargetPositionIndex, 0, &read, 4, 200), kLinkOk);
}

// Reads answered by a scripted SDO server on the bus (node 7), frame by frame: a register read takes
// only a whole value of its width, and leaves the caller's value alone when it fails; a text takes
// what the server sends, but not less than the size the server announced.
TEST_F(CanTransportTest, ReadsAnsweredFrameByFrame) {
    struct Step {
        const char* request;  // what the master sends
        const char* answer;   // the server's answer; empty: none
    };
    struct Row {
        const char* name;
        std::int32_t width;  // a register of this many bytes; 0: a text
        std::vector<Step> steps;
        std::int32_t result;
        std::uint32_t value;  // the register's value after the read (kUntouched: as it was)
        const char* text;     // the text read
    };
    constexpr std::uint32_t kUntouched = 0xA5A5A5A5;
    const std::vector<Row> rows = {
        {"a 4-byte register answered whole",
         4,
         {{"607#4000200100000000", "587#4300200144332211"}},
         kCanOk,
         0x11223344,
         ""},
        {"a 4-byte register answered with 1 byte",
         4,
         {{"607#4000200100000000", "587#4F00200112000000"}},
         kCanFailed,
         kUntouched,
         ""},
        {"a 4-byte register answered with 2 bytes",
         4,
         {{"607#4000200100000000", "587#4B00200134120000"}},
         kCanFailed,
         kUntouched,
         ""},
        {"a 2-byte register answered whole",
         2,
         {{"607#4000200100000000", "587#4B00200134120000"}},
         kCanOk,
         0xA5A51234,
         ""},
        {"a 2-byte register answered without a size",
         2,
         {{"607#4000200100000000", "587#4200200134127856"}},
         kCanOk,
         0xA5A51234,
         ""},
        {"a 1-byte register answered with 4 bytes",
         1,
         {{"607#4000200100000000", "587#4300200144332211"}, {"607#8000200105000405", ""}},
         kCanFailed,
         kUntouched,
         ""},
        {"a text answered in full",
         0,
         {{"607#4008100000000000", "587#4108100005000000"}, {"607#6000000000000000", "587#054B696E65740000"}},
         kCanOk,
         kUntouched,
         "Kinet"},
        {"a text that ends short of its announced size",
         0,
         {{"607#4008100000000000", "587#4108100014000000"},
          {"607#6000000000000000", "587#0141424344454647"},
          {"607#8008100010000706", ""}},
         kCanFailed,
         kUntouched,
         ""},
    };
    constexpr std::uint8_t kServer = 7;
    kinetra::hub::HubClient server;
    ASSERT_EQ(server.Open("can0", 1000, bus.Hub().Address()), 0);
    ASSERT_EQ(CanOpen(kCanBoard, kCanDevice, kCanChannel, kCanBitTiming), kCanOk);
    ASSERT_EQ(DefineSdoClient(kServer, kCanSdoClientBase + kServer, kCanSdoTimeout), kCanOk);
    CanSelectNode(kServer);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint32_t value = kUntouched;
        char text[kCanTextBytes + 1] = {};
        auto read = std::async(std::launch::async, [&] {
            if (row.width == 0) {
                return CanReadText(0x1008, 0, text, static_cast<std::int32_t>(kCanTextBytes),
                                   kAnsweredTimeout);
            }
            return CanReadRegister(0x2000, 1, &value, row.width, kAnsweredTimeout);
        });
        for (const Step& step : row.steps) {
            std::optional<std::string> frame;
            do {
                frame = kinetra::simcan::testing::NextFrame(server);
            } while (frame && frame->rfind("607#", 0) != 0);
            ASSERT_TRUE(frame) << step.request;
            EXPECT_EQ(*frame, step.request);
            if (*step.answer != 0) {
                ASSERT_TRUE(server.Send(kinetra::simcan::testing::ParseFrame(step.answer)));
            }
        }
        EXPECT_EQ(read.get(), row.result);
        if (row.width != 0) {
            EXPECT_EQ(value, row.value);
        } else if (row.result == kCanOk) {
            EXPECT_STREQ(text, row.text);
        }
    }
    EXPECT_EQ(CanClose(), kCanOk);
}

// The master's own SDO server, read over the bus by a client there: 0x1200 shows the COB-IDs the
// server listens and answers on (master 127: 0x67F and 0x5FF).
TEST_F(CanTransportTest, MasterServerObjectShowsItsCobIdsOverTheBus) {
    kinetra::hub::HubClient client;
    ASSERT_EQ(client.Open("can0", 1000, bus.Hub().Address()), 0);
    ASSERT_EQ(CanOpen(kCanBoard, kCanDevice, kCanChannel, kCanBitTiming), kCanOk);
    const auto answerTo = [&client](const char* request) -> std::string {
        EXPECT_TRUE(client.Send(kinetra::simcan::testing::ParseFrame(request)));
        while (const auto frame = kinetra::simcan::testing::NextFrame(client)) {
            if (frame->rfind("5FF#", 0) == 0) {
                return *frame;
            }
        }
        return "no answer";
    };
    EXPECT_EQ(answerTo("67F#4000120000000000"), "5FF#4F00120002000000");
    EXPECT_EQ(answerTo("67F#4000120100000000"), "5FF#430012017F060000");
    EXPECT_EQ(answerTo("67F#4000120200000000"), "5FF#43001202FF050000");
    EXPECT_EQ(CanClose(), kCanOk);
}

TEST_F(CanTransportTest, TpdoWithNineEntriesIsRefusedWithoutWriting) {
    ASSERT_NE(bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kNode)), nullptr);
    ASSERT_EQ(Connect(kNode), kLinkOk);
    ASSERT_TRUE(bus.Listen());
    const std::uint32_t mapping[9] = {};
    EXPECT_EQ(ConfigureTpdo(kNode, 0x1801, 0x285, 255, mapping, 9, 0, 0), kTpdoTooManyEntries);
    for (const std::string& frame : bus.Frames()) {
        EXPECT_NE(frame.substr(0, 4), "605#") << frame;
    }
}

TEST_F(CanTransportTest, StackThatDoesNotStartFailsTheOpen) {
    // A board type without back-end, a bit-timing index past the table.
    EXPECT_EQ(CanOpen(16, kCanDevice, kCanChannel, kCanBitTiming), kCanFailed);
    EXPECT_EQ(CanOpen(kCanBoard, kCanDevice, kCanChannel, CDRV_BTR_TABLE_SIZE), kCanFailed);
    // Nothing of the failed starts stays behind; a node id outside 1..127 is refused at once.
    EXPECT_EQ(CanOpen(kCanBoard, kCanDevice, kCanChannel, kCanBitTiming), kCanOk);
    EXPECT_EQ(CanConnectNode(0, 0), kCanFailed);
    EXPECT_EQ(CanConnectNode(200, 0), kCanFailed);
    EXPECT_EQ(CanClose(), kCanOk);
}

TEST_F(CanTransportTest, SilentNodeFailsTheConnectAndTheStackIsClosed) {
    ASSERT_NE(bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kNode)), nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Connect(kNode + 1), kConnectNodeFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kCanBootUpWaitMs));
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
    // The stack was shut down: the next connect starts a new one.
    EXPECT_EQ(Connect(kNode), kLinkOk);
}

TEST_F(CanTransportTest, DriveGoneMidTransferGivesFailuresAndNoHang) {
    kinetra::test::SetCanPatience(false);
    HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kNode));
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(Connect(kNode), kLinkOk);
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            // The device name, four characters.
            char name[4] = {};
            const std::int32_t result = LinkReadRegister(0x1008, 0, name, sizeof name, 100);
            (result == kLinkOk ? reads : failures).fetch_add(1);
        }
    });
    ASSERT_TRUE(kinetra::test::WaitUntil([&] { return reads.load() > 5; }, 5000));
    drive->Can().SetPresent(false);
    EXPECT_TRUE(kinetra::test::WaitUntil([&] { return failures.load() >= 3; }, 10000));
    stop = true;
    reader.join();
    // The link's disconnect ends even though the drive is gone.
    EXPECT_EQ(LinkDisconnect(), kDisconnectNodeFailed);
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
}

// A read of the link that gave up before the drive's answer came: that answer comes while the next
// read of the same object runs and is not taken for it. The next read gives the value the drive
// holds now, or fails; never the value it held when the first read asked.
TEST_F(CanTransportTest, ALateAnswerIsNotTakenForTheNextReadOfTheObject) {
    HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kNode));
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(Connect(kNode), kLinkOk);
    kinetra::test::SetCanPatience(false);
    constexpr std::int32_t kBefore = 1111;
    constexpr std::int32_t kNow = 2222;
    ASSERT_EQ(drive->Can().Drive()->Write(kTargetPositionIndex, 0, kBefore), kinetra::sim::WriteResult::kOk);
    // The drive's next answer goes out 300 ms late, after the read's 200 ms.
    drive->Can().SetFault({kinetra::simcan::CanFault::Kind::kLate, std::chrono::milliseconds(300), 1});
    std::int32_t position = 0;
    EXPECT_EQ(LinkReadRegister(kTargetPositionIndex, 0, &position, 4, 200), kTransferFailed);
    ASSERT_EQ(drive->Can().Drive()->Write(kTargetPositionIndex, 0, kNow), kinetra::sim::WriteResult::kOk);
    const std::int32_t next = LinkReadRegister(kTargetPositionIndex, 0, &position, 4, 200);
    if (next == kLinkOk) {
        EXPECT_EQ(position, kNow) << "the answer to the read before";
    } else {
        EXPECT_EQ(next, kTransferFailed);
    }
    kinetra::test::SetCanPatience(true);
    position = 0;
    EXPECT_EQ(LinkReadRegister(kTargetPositionIndex, 0, &position, 4, 200), kLinkOk);
    EXPECT_EQ(position, kNow);
}

// The bus goes away under a connected drive and comes back on its port (an adapter pulled and
// plugged back), through each CAN back-end: while it is away every transfer fails at once as bus
// off, told apart from a drive that does not answer; the window hears of the bus-off and of its
// end; the drive, the adapter and the stack come back by themselves and transfers succeed again.
TEST_F(CanTransportTest, TheBusKilledAndRestartedUnderAConnectedDrive) {
    for (const std::int32_t board : {kCanBoard, 11, 17}) {
        SCOPED_TRACE(board);
        HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kNode));
        ASSERT_NE(drive, nullptr);
        ASSERT_EQ(LinkConnect(kTransportCan, board, kCanDevice, kCanChannel, kCanBitTiming, kNode), kLinkOk);
        std::int32_t position = 0;
        ASSERT_EQ(LinkReadRegister(kTargetPositionIndex, 0, &position, 4, 200), kLinkOk);
        const std::size_t reportsBefore = Delivered(WM_LINK_BUSSTATE);

        // No drive answers while the bus is away: the program's own time-outs.
        kinetra::test::SetCanPatience(false);
        bus.Hub().Stop();
        ASSERT_TRUE(kinetra::test::WaitUntil([] { return CanBusOff(); }, 5000));
        for (int read = 0; read < 3; ++read) {
            EXPECT_EQ(LinkReadRegister(kTargetPositionIndex, 0, &position, 4, 200), kTransferBusOff);
        }
        ASSERT_TRUE(kinetra::test::WaitUntil([&] { return Delivered(WM_LINK_BUSSTATE) > reportsBefore; }));
        EXPECT_EQ(window.Messages().back().wParam, static_cast<WParam>(kTransportCan));
        EXPECT_EQ(window.Messages().back().lParam, kLinkBusOff);

        ASSERT_TRUE(bus.RestartHub());
        EXPECT_TRUE(kinetra::test::WaitUntil(
            [&] { return LinkReadRegister(kTargetPositionIndex, 0, &position, 4, 200) == kLinkOk; }, 20000));
        kinetra::test::SetCanPatience(true);
        EXPECT_TRUE(kinetra::test::WaitUntil([&] { return !CanBusOff(); }));
        ASSERT_TRUE(
            kinetra::test::WaitUntil([&] { return Delivered(WM_LINK_BUSSTATE) > reportsBefore + 1; }));
        EXPECT_EQ(window.Messages().back().lParam, kLinkBusBack);
        std::uint16_t statusword = 0;
        EXPECT_EQ(LinkReadRegister(kStatuswordIndex, 0, &statusword, 2, 200), kLinkOk);

        // With the bus back, a drive that does not answer is no bus-off.
        kinetra::test::SetCanPatience(false);
        drive->Can().SetPresent(false);
        EXPECT_EQ(LinkReadRegister(kStatuswordIndex, 0, &statusword, 2, 200), kTransferFailed);
        drive->Can().SetPresent(true);
        LinkDisconnect();
        bus.Stop();
        ASSERT_TRUE(bus.Start());
        ASSERT_TRUE(kinetra::test::InstallPatientCanTransport());
    }
}

// A slave whose selection answer was lost (or came later than the answer time-out) is selected
// and does not answer a second selection, while the master, which heard nothing, still counts
// itself waiting: the sequence sends every slave back to waiting before it selects again.
TEST_F(CanTransportTest, LssSequenceGoesOnAfterALostSelectionAnswer) {
    HubDrive* drive = OpenBusWithLssDrive();
    ASSERT_NE(drive, nullptr);
    const LssIdentity identity = LssDriveIdentity();
    const kinetra::simcan::CanFault lostOnce{kinetra::simcan::CanFault::Kind::kNoAnswer, {}, 1};
    drive->Can().SetFault(lostOnce);
    std::uint8_t node = 0;
    EXPECT_EQ(LssInquireNodeId(&identity, &node), kCanOk);
    EXPECT_EQ(node, kNode);
    drive->Can().SetFault(lostOnce);
    EXPECT_EQ(LssStoreConfiguration(identity), kCanOk);
    EXPECT_EQ(CanClose(), kCanOk);
}

// A confirmed LSS service whose answer a loaded machine holds back for 400 ms is still
// taken: the service is asked again until an answer comes, not only for a few short time-outs.
// The master takes a selection answer only while it waits for one, not while it sends the
// selection's frames: the delays step a few milliseconds apart through less than a round of
// asking, so that the late answers of one of them come while the master sends, whatever a round's
// length on this machine.
TEST_F(CanTransportTest, LssServiceAnsweredLateIsTaken) {
    HubDrive* drive = OpenBusWithLssDrive();
    ASSERT_NE(drive, nullptr);
    ASSERT_TRUE(bus.Listen());
    const LssIdentity identity = LssDriveIdentity();
    std::uint8_t node = 0;
    ASSERT_EQ(LssInquireNodeId(&identity, &node), kCanOk);
    for (const int lateMs : {400, 404, 408, 412}) {
        SCOPED_TRACE(lateMs);
        // Every answer of the selection and the store late.
        drive->Can().SetFault(
            {kinetra::simcan::CanFault::Kind::kLate, std::chrono::milliseconds(lateMs), -1});
        EXPECT_EQ(LssStoreConfiguration(identity), kCanOk);
        drive->Can().SetFault({});
        // The drive's answers keep their order: once it answers a read of its serial number, the
        // late answers of the asks before are all out and none is taken for the next delay's.
        ASSERT_TRUE(bus.Listener().Send(kinetra::simcan::testing::ParseFrame("605#4018100400000000")));
        ASSERT_TRUE(kinetra::simcan::testing::SeeFrame(bus.Listener(), "585#431810040A000000"));
    }
    EXPECT_EQ(CanClose(), kCanOk);
}

TEST_F(CanTransportTest, NodeIdChangeReachesTheDriveOnItsOldId) {
    HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK388, kNode));
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(Scan(kNode), kLinkOk);
    ASSERT_NE(CanNodeMap.FindNode(kNode), nullptr);
    const std::uint32_t deviceType = CanNodeMap.FindNode(kNode)->deviceType;
    ASSERT_NE(deviceType, 0u);
    ASSERT_EQ(Connect(kNode), kLinkOk);
    ConnectedDriveInfo = CanNodeMap.FindNode(kNode);

    // The same id changes nothing.
    EXPECT_EQ(CanChangeNodeId(kNode), kCanOk);
    EXPECT_EQ(drive->Can().NodeId(), kNode);

    ASSERT_EQ(LinkSetNodeId(9), kLinkOk);
    EXPECT_EQ(drive->Can().NodeId(), 9);
    EXPECT_EQ(CurrentNodeId.load(), 9);
    EXPECT_EQ(CanSdoNodeId(), 9);
    EXPECT_EQ(CanNodeMap.FindNode(kNode), nullptr);
    const NodeInfo* moved = CanNodeMap.FindNode(9);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->connected, 1);
    EXPECT_EQ(ConnectedDriveInfo, moved);
    EXPECT_EQ(moved->productCode, kProductCodeK388);
    EXPECT_EQ(moved->deviceType, deviceType) << "the same drive";
    std::uint16_t statusword = 0;
    EXPECT_EQ(LinkReadRegister(kStatuswordIndex, 0, &statusword, 2, 200), kLinkOk);

    // A node without record: the change fails and nothing is sent.
    CanNodeMap.Clear();
    ASSERT_TRUE(bus.Listen());
    EXPECT_EQ(LinkSetNodeId(12), kNodeCommandFailed);
    EXPECT_TRUE(bus.Frames().empty());
    EXPECT_EQ(drive->Can().NodeId(), 9);
}

TEST_F(CanTransportTest, NodeIdChangeToAnIdAnotherDriveAnswersAtIsRefused) {
    constexpr std::uint8_t kTaken = 9;
    HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK388, kNode));
    ASSERT_NE(drive, nullptr);
    HubDrive* other = bus.AddDrive(CanDriveConfig(DriveFamily::kK204, kTaken));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(Scan(kNode), kLinkOk);
    ASSERT_EQ(Connect(kNode), kLinkOk);

    EXPECT_EQ(LinkSetNodeId(kTaken), kNodeCommandFailed);
    EXPECT_EQ(drive->Can().NodeId(), kNode);
    EXPECT_EQ(other->Can().NodeId(), kTaken);
    EXPECT_EQ(CurrentNodeId.load(), kNode);
    EXPECT_EQ(CanSdoNodeId(), kNode);
    ASSERT_NE(CanNodeMap.FindNode(kNode), nullptr);
    EXPECT_EQ(CanNodeMap.FindNode(kTaken), nullptr);
    std::uint32_t productCode = 0;
    ASSERT_EQ(LinkReadRegister(0x1018, 2, &productCode, 4, 200), kLinkOk);
    EXPECT_EQ(productCode, kProductCodeK388) << "still the connected drive";
}

// Two drives at one id would both take the same SDO and PDO traffic: an id that a drive on the bus
// answers at is refused before anything changes, whether the last scan listed that drive or not.
TEST_F(CanTransportTest, NodeIdOfAnotherDriveOnTheBusIsRefused) {
    constexpr std::uint8_t kOther = 9;
    HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK388, kNode, 10));
    HubDrive* other = bus.AddDrive(CanDriveConfig(DriveFamily::kK388, kOther, 20));
    ASSERT_NE(drive, nullptr);
    ASSERT_NE(other, nullptr);
    // The last scan listed both drives. Each scan refills the map, so the record of the other
    // drive from a one-node scan of its id is put back after the scan of the drive connected to
    // (an LSS scan lists both too, but its walk over the identity space takes half a minute).
    ASSERT_EQ(Scan(kOther), kLinkOk);
    ASSERT_NE(CanNodeMap.FindNode(kOther), nullptr);
    const NodeInfo otherRecord = *CanNodeMap.FindNode(kOther);
    ASSERT_EQ(Scan(kNode), kLinkOk);
    CanNodeMap.FindOrAddNode(kOther) = otherRecord;
    ASSERT_EQ(Connect(kNode), kLinkOk);
    ConnectedDriveInfo = CanNodeMap.FindNode(kNode);

    EXPECT_EQ(LinkSetNodeId(kOther), kNodeCommandFailed);
    EXPECT_EQ(drive->Can().NodeId(), kNode);
    EXPECT_EQ(other->Can().NodeId(), kOther);
    EXPECT_EQ(CurrentNodeId.load(), kNode);
    ASSERT_NE(CanNodeMap.FindNode(kOther), nullptr);
    EXPECT_EQ(CanNodeMap.FindNode(kOther)->serialNumber, 20u);
    EXPECT_EQ(ConnectedDriveInfo, CanNodeMap.FindNode(kNode));

    // The same when the scan did not list the other drive.
    CanNodeMap.EraseNode(kOther);
    EXPECT_EQ(LinkSetNodeId(kOther), kNodeCommandFailed);
    EXPECT_EQ(drive->Can().NodeId(), kNode);

    // The connection still works, and a free id is taken.
    std::uint16_t statusword = 0;
    EXPECT_EQ(LinkReadRegister(kStatuswordIndex, 0, &statusword, 2, 200), kLinkOk);
    ASSERT_EQ(LinkSetNodeId(12), kLinkOk);
    EXPECT_EQ(drive->Can().NodeId(), 12);
    EXPECT_EQ(other->Can().NodeId(), kOther);
}

// A drive that is there but answers late (as a loaded machine makes one) still holds its id: its
// device type comes 300 ms after each request, later than the probe's two asks at the short SDO
// time-out took together, and the change to its id is refused all the same.
TEST_F(CanTransportTest, NodeIdOfADriveThatAnswersLateIsRefused) {
    constexpr std::uint8_t kSlow = 9;
    constexpr auto kAnswerDelay = std::chrono::milliseconds(300);
    HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK388, kNode));
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(Scan(kNode), kLinkOk);
    ASSERT_EQ(Connect(kNode), kLinkOk);

    // The slow drive: every upload request to node 9 is answered with the device type, late.
    SdoUploadNode slow(
        bus.Hub().Address(), kSlow,
        [](std::uint16_t, std::uint8_t) { return std::optional<std::uint32_t>(0x00020192); },
        [kAnswerDelay](std::uint16_t) { return kAnswerDelay; });
    ASSERT_TRUE(slow.Joined());

    EXPECT_EQ(LinkSetNodeId(kSlow), kNodeCommandFailed);
    EXPECT_GE(slow.Asked(), 1);
    EXPECT_EQ(drive->Can().NodeId(), kNode);
    EXPECT_EQ(CurrentNodeId.load(), kNode);
    EXPECT_EQ(CanSdoNodeId(), kNode);
    std::uint16_t statusword = 0;
    EXPECT_EQ(LinkReadRegister(kStatuswordIndex, 0, &statusword, 2, 200), kLinkOk);
}

// A node that answered the scan's first read is there: a later identity read whose answer a loaded
// machine holds back past the scan's 100 ms is asked again, and the scan takes the node's identity
// instead of failing.
TEST_F(CanTransportTest, SdoScanAsksANodeThatAnsweredAgainForALateIdentityRead) {
    constexpr std::uint8_t kSlow = 9;
    constexpr auto kAnswerDelay = std::chrono::milliseconds(300);
    struct Object {
        std::uint16_t index;
        std::uint8_t subindex;
        std::uint32_t value;
    };
    // The texts are four characters or fewer: expedited answers.
    static constexpr Object kObjects[] = {
        {0x1018, 1, kinetra::link::kMasterVendorId},
        {0x1000, 0, 0x00020192},
        {0x1018, 2, kProductCodeK388},
        {0x1018, 3, 0x00010002},
        {0x1018, 4, 0x00001234},
        {0x1008, 0, 0x3838334B},  // "K388"
        {0x1009, 0, 0x00003148},  // "H1"
        {0x100A, 0, 0x00003146},  // "F1"
    };
    ASSERT_EQ(CanOpen(kCanBoard, kCanDevice, kCanChannel, kCanBitTiming), kCanOk);

    // Node 9: each upload request answered at once with its object's value, except the first ask
    // of the device type (the scan's second read), answered late.
    std::atomic<int> deviceTypeAsks{0};
    SdoUploadNode node(
        bus.Hub().Address(), kSlow,
        [](std::uint16_t index, std::uint8_t subindex) -> std::optional<std::uint32_t> {
            for (const Object& o : kObjects) {
                if (o.index == index && o.subindex == subindex) {
                    return o.value;
                }
            }
            return std::nullopt;
        },
        [&deviceTypeAsks, kAnswerDelay](std::uint16_t index) {
            return index == 0x1000 && deviceTypeAsks++ == 0 ? kAnswerDelay : std::chrono::milliseconds(0);
        });
    ASSERT_TRUE(node.Joined());

    EXPECT_EQ(CanSdoScan(kSlow), kCanOk);
    EXPECT_GE(deviceTypeAsks.load(), 2);
    const NodeInfo* info = CanNodeMap.FindNode(kSlow);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->deviceType, 0x00020192u);
    EXPECT_EQ(info->productCode, kProductCodeK388);
    EXPECT_EQ(info->revision, 0x00010002u);
    EXPECT_EQ(info->serialNumber, 0x00001234u);
    EXPECT_EQ(info->deviceName.view(), "K388");
    EXPECT_EQ(info->hardwareVersion.view(), "H1");
    EXPECT_EQ(info->firmwareVersion.view(), "F1");
    EXPECT_EQ(CanClose(), kCanOk);
}

TEST_F(CanTransportTest, StoresResetsAndConfiguresTheBitRate) {
    HubDrive* drive = bus.AddDrive(CanDriveConfig(DriveFamily::kK388, kNode));
    ASSERT_NE(drive, nullptr);
    ASSERT_EQ(Scan(kNode), kLinkOk);
    ASSERT_EQ(Connect(kNode), kLinkOk);

    const std::int32_t target = 4321;
    ASSERT_EQ(LinkWriteRegister(kTargetPositionIndex, 0, &target, 4, 200), kLinkOk);
    EXPECT_EQ(LinkStoreParameters(), kLinkOk);
    EXPECT_EQ(LinkSetBaudRate(2), kLinkOk);  // 500 kbit/s, pending until stored and power-cycled
    EXPECT_EQ(drive->Can().Drive()->StoredCanBitTiming(), 0);
    EXPECT_EQ(LinkResetNode(), kLinkOk);
    EXPECT_EQ(LinkRestoreDefaults(), kLinkOk);
}

}  // namespace
