// The main frame's scans, connect handling and transfer commands with the link's fake transports:
// scan reports per result, the duplicate-node-id conflict, scans refused while one runs, the order
// of scan-done and connect result, the set-up of a connected drive per family, firmware and
// answer, a drive of unknown product, the end of a connection, and upload and download commands.
#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "../support/Gate.h"
#include "ShellTestSupport.h"
#include "kinetra/dictionary/ConfigurationFile.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "shell/CommandIds.h"
#include "shell/KinetraDoc.h"
#include "shell/ProgramSettings.h"
#include "shell/ShellMessages.h"

namespace {

using kinetra::test::Gate;

// Bound of every wait for the scan worker and the frame's handlers.
constexpr int kBoundMs = 10000;

// Node of every serial connect in these tests; the rows "Failed to connect with node ID 3." and
// the log's node column "3" follow from it.
constexpr std::uint8_t kSerialNode = 3;
// A product code that none of the shown tests maps to a family; the unknown-product test uses it
// to show that the connection stays while the dictionary is left alone.
constexpr std::uint32_t kUnknownProductCode = 0x0BAD0001;
// The scan report rows start with this text in brackets, so every expected serial row such as
// "[/dev/pts/9, 115200 bps] Scanning finished..." must change with it.
const QString kSerialSettings = QStringLiteral("/dev/pts/9, 115200 bps");
// The same for the CAN rows: "[Usbgate, 1 Mbps, 0, 0] Scanning finished..." repeats this text
// between brackets.
const QString kCanSettings = QStringLiteral("Usbgate, 1 Mbps, 0, 0");

// One dictionary register as collected from ForEachRegisterEntry: its address (index and subindex)
// and its width in bytes, which decides how the fake stores its answer.
struct DriveRegister {
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint8_t size;
};

// The registers of every family's dictionary (collected once, before any frame exists).
const std::vector<DriveRegister>& DriveRegisters() {
    // The lambda runs once per process, on the first call, so the dictionaries are built only for
    // collection; an address found in more than one dictionary is pushed once per dictionary and
    // written to the fake again with the same value.
    static const std::vector<DriveRegister> registers = [] {
        std::vector<DriveRegister> all;
        // Appends every entry of the dictionary currently built; it is called after each build, so
        // the three builds add up instead of replacing one another.
        const auto collect = [&all] {
            ForEachRegisterEntry([&all](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
                all.push_back({i, s, e.size});
            });
        };
        BuildDictionaryK204();
        collect();
        BuildDictionaryK388();
        collect();
        // A local node with firmware "0.5" stands in as the connected drive, so the second K388
        // build follows the older firmware generation and its registers join the list.
        NodeMap nodes;
        NodeInfo& oldDrive = nodes.FindOrAddNode(1);
        oldDrive.firmwareVersion.Set("0.5");
        ConnectedDriveInfo = &oldDrive;
        BuildDictionaryK388();
        collect();
        // The global must be reset before the local node map ends with the block; otherwise it
        // would point at a destroyed node.
        ConnectedDriveInfo = nullptr;
        // Leaves no dictionary behind, so each frame builds its own on start-up.
        ClearDictionary();
        return all;
    }();
    return registers;
}

// What the drive answers: a value per register that fits every width.
std::int64_t DriveValue(std::uint16_t index, std::uint8_t subindex) {
    // The result always lies in 5..94, so it fits an 8-bit register and never overflows any width
    // or sign. Example: index 0x6041 (24641), subindex 0 gives 73923 % 90 + 5 = 38. The arithmetic
    // runs in int, where 65535 * 3 + 255 cannot overflow.
    return (index * 3 + subindex) % 90 + 5;
}

// Picks the fake's store width from size: 1 and 2 give 8- and 16-bit values, and every other size
// is stored as 32 bits.
void SetDriveRegister(std::uint16_t index, std::uint8_t subindex, std::uint8_t size, std::int64_t value) {
    FakeTransport& fake = FakeTransport::Instance();
    switch (size) {
        case 1:
            fake.SetRegister(index, subindex, static_cast<std::uint8_t>(value));
            break;
        case 2:
            fake.SetRegister(index, subindex, static_cast<std::uint16_t>(value));
            break;
        default:
            fake.SetRegister(index, subindex, static_cast<std::uint32_t>(value));
            break;
    }
}

// Fixture for the frame's connect handling: it points the network settings at fixed texts, makes
// the fake drive answer every known register, and offers helpers that read the log rows, the
// recorded boxes and the stored settings.
class ConnectTest : public ShellTest {
  protected:
    // The settings texts are set before any frame exists, since the scan rows quote them.
    void SetUp() override {
        ShellTest::SetUp();
        NetworkSettings.serialSettingsText = kSerialSettings;
        NetworkSettings.canSettingsText = kCanSettings;
        // Filling comes after the base SetUp, so a connect's reads succeed unless a test calls
        // FailRead.
        FillDrive();
    }

    // Every register of both families and both k388 firmware generations, the scaling registers,
    // the controlword, the statusword and the store register answer on the fake.
    static void FillDrive() {
        // Writes DriveValue at every collected address; the upload test compares each entry
        // against the same formula.
        for (const DriveRegister& r : DriveRegisters()) {
            SetDriveRegister(r.index, r.subindex, r.size, DriveValue(r.index, r.subindex));
        }
        // These fixed answers come after the loop, so they replace any DriveValue at the same
        // address; this is why the upload test skips the statusword.
        Fake().SetRegister<std::uint16_t>(0x2FF0, 1, 1000);
        Fake().SetRegister<std::uint16_t>(0x2FF0, 2, 2000);
        Fake().SetRegister<std::uint8_t>(0x2FFD, 0, 0);
        // A controlword of zero is what the greeting reads before it writes its two commands.
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0000);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0250);
        Fake().SetRegister<std::uint32_t>(0x1010, 1, 1);
    }

    // Connects the serial node through the fake (which forgets its registers) and fills the drive
    // again.
    static void ConnectSerialDrive() {
        // The order matters: filling before the connect would be lost, because the connect makes
        // the fake forget its registers.
        ConnectSerial(kSerialNode);
        FillDrive();
    }

    // The serial scan finds one drive of this identity at node.
    void SerialDriveFound(std::uint8_t node, std::uint32_t productCode, const char* firmware) {
        // The action runs later, when the scan calls enumerate, so node, product code and firmware
        // are captured by value rather than by reference to this call's parameters.
        Fake().SetAction(FakeSide::kSerial, "enumerate", [node, productCode, firmware] {
            NodeInfo& drive = SerialNodeMap.FindOrAddNode(node);
            drive.productCode = productCode;
            drive.firmwareVersion.Set(firmware);
        });
    }

    // Starts the program and lets the start-up timer greet, so that no row of its own follows.
    CMainFrame& StartFrame() {
        // Waiting for the start-up timer keeps its greeting row ahead of the rows under test, so
        // checks of rows.back() see the scan or connect row.
        CMainFrame& frame = Start();
        EXPECT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }, kBoundMs));
        return frame;
    }

    // Scans the serial network for node and connects it, through the frame; waits until the
    // frame has handled everything.
    void ScanAndConnect(CMainFrame& frame, std::uint8_t node) {
        // A nonzero node turns the scan into a scan-and-connect; the frame refuses (false) while
        // another scan runs.
        ASSERT_TRUE(frame.StartSerialScan(node));
        // The connect result is handled before ScanRunning turns false (see
        // ScanDoneIsHandledBeforeTheConnectResult), so the drive's set-up is finished when this
        // wait ends.
        ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    }

    // Exact match on both type and text; a row whose text only starts with the given text does not
    // count.
    bool HasRow(MessageType type, const QString& text) const {
        for (const LogRow& row : LogRows()) {
            if (row.type == type && row.text == text) {
                return true;
            }
        }
        return false;
    }
    // Counts by prefix, e.g. "[" counts the scan report rows, since only they start with the
    // bracketed settings.
    int CountRows(const QString& prefix) const {
        int count = 0;
        for (const LogRow& row : LogRows()) {
            count += row.text.startsWith(prefix) ? 1 : 0;
        }
        return count;
    }
    // Counts the recorded boxes whose text equals text exactly; boxes_ keeps every box since the
    // last clear.
    std::size_t BoxesWith(const char* text) const {
        std::size_t count = 0;
        for (const Box& box : boxes_) {
            count += box.text == QLatin1String(text) ? 1 : 0;
        }
        return count;
    }
    // The number of dictionary entries tells which dictionary is built: 72 for K388 firmware 1.0,
    // 68 for 0.5 and 130 for the second K204, as the tests below expect.
    static std::size_t EntryCount() {
        std::size_t count = 0;
        ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, RegisterEntry&) { ++count; });
        return count;
    }
    // The drive map is read back through ProgramSettings from the stored settings, so it shows
    // what a connect persisted.
    std::uint32_t StoredDriveMap() const { return ProgramSettings(app_->Settings()).DriveMap(); }
    // Keys live under the "Settings/" group; the check shows whether a connect stored the value at
    // all, whatever the value is.
    bool SettingStored(const char* key) const {
        return app_->Settings().contains(QStringLiteral("Settings/") + QLatin1String(key));
    }
    // Looks through the names the fake recorded for one side, in call order.
    static bool Called(FakeSide side, const char* name) {
        for (const std::string& call : Fake().CallNames(side)) {
            if (call == name) {
                return true;
            }
        }
        return false;
    }

    // The answers_ map is keyed by box text, so this must equal the frame's question exactly.
    const QString uploadQuestion_ = QStringLiteral("Upload actual values from drive?");
};

// --- scans -----------------------------------------------------------------------------------------

TEST_F(ConnectTest, WholeNetworkScanLogsTheDevicesFoundAndShowsItsProgress) {
    // The gate holds the scan worker inside sdoScan, so the frame's in-progress state can be
    // checked while the scan runs.
    CMainFrame& frame = StartFrame();
    Gate gate;
    Fake().SetAction(FakeSide::kCan, "sdoScan", [&gate] {
        gate.Wait();
        CanNodeMap.FindOrAddNode(2);
        CanNodeMap.FindOrAddNode(7);
    });
    frame.Action(kCmdScanCanNetworkSdo)->trigger();
    // Once the worker reaches the gate, the frame has already switched to its scanning state.
    ASSERT_TRUE(WaitFor([&] { return gate.Reached(); }, kBoundMs));
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Scanning Network"));
    EXPECT_TRUE(frame.StatusPane(3)->isVisible());
    // The whole-network SDO scan starts with a progress range of 127 and a value of 0.
    EXPECT_EQ(frame.ProgressControl()->maximum(), 127);
    EXPECT_EQ(frame.ProgressControl()->value(), 0);
    EXPECT_EQ(frame.LastScanRequest().transport, kTransportCan);
    EXPECT_EQ(frame.LastScanRequest().boardType, NetworkSettings.canBoardType);
    // The worker then adds nodes 2 and 7, which gives "2 device(s) found" in the final row.
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));

    const std::vector<LogRow> rows = LogRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().type, kMessageInformation);
    EXPECT_EQ(rows.back().text,
              QStringLiteral("[Usbgate, 1 Mbps, 0, 0] Scanning finished successfully - 2 device(s) found."));
    const MessageLogModel& log = app_->MessageLogRows();
    // A scan report is about the network, not a node, so its node column shows "-".
    EXPECT_EQ(log.RowAt(log.rowCount() - 1).node, QStringLiteral("-"));
    EXPECT_EQ(log.RowAt(log.rowCount() - 1).transport, QStringLiteral("CANopen"));
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
    EXPECT_FALSE(frame.StatusPane(3)->isVisible());
    EXPECT_TRUE(boxes_.empty());
    // A scan with no node to connect leaves no transport selected.
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
}

TEST_F(ConnectTest, LssScanShowsFourStepsAndSerialScanThree) {
    // Node 0 asks for a scan alone, with no connect, on both networks.
    CMainFrame& frame = StartFrame();
    ASSERT_TRUE(frame.StartCanScan(0, 1));
    // The LSS scan reports four steps, against three for the serial scan below.
    EXPECT_EQ(frame.ProgressControl()->maximum(), 4);
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_TRUE(Called(FakeSide::kCan, "lssScan"));
    EXPECT_FALSE(Called(FakeSide::kCan, "sdoScan"));
    ASSERT_TRUE(frame.StartSerialScan(0));
    EXPECT_EQ(frame.ProgressControl()->maximum(), 3);
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    // The serial scan's three steps arrived before its done message.
    EXPECT_EQ(frame.ProgressControl()->value(), 3);
}

// One failing serial scan: the fake entry to fail, the result it returns, the expected end of the
// error row and whether the port box shows. The logged code belongs to the failing stage, not to
// the injected result: open's -3 logs code -1, enumerate's -1 logs -2 and close's -2 logs -3.
struct ScanFailureCase {
    const char* name;
    const char* entry;  // the serial fake entry that fails
    std::int32_t result;
    const char* text;
    bool portBox;
};

class ScanFailureTest : public ConnectTest, public ::testing::WithParamInterface<ScanFailureCase> {};

TEST_P(ScanFailureTest, LoggedWithItsCode) {
    const ScanFailureCase& c = GetParam();
    CMainFrame& frame = StartFrame();
    // Makes that one entry return c.result; every other entry keeps its normal answer.
    Fake().SetResult(FakeSide::kSerial, c.entry, c.result);
    frame.Action(kCmdScanSerialNetwork)->trigger();
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_TRUE(HasRow(kMessageError,
                       QStringLiteral("[/dev/pts/9, 115200 bps] Scanning finished") + QLatin1String(c.text)));
    // Only a failed open shows the port box; a failed enumerate or close only logs.
    EXPECT_EQ(BoxesWith("Unable to open communication port."), c.portBox ? 1u : 0u);
    if (c.portBox) {
        EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kError);
    }
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
}

// The name lambda turns each case's name into the test name, e.g. LoggedWithItsCode/open.
INSTANTIATE_TEST_SUITE_P(
    Results, ScanFailureTest,
    ::testing::Values(
        ScanFailureCase{"open", "open", -3, " with error: Unable to open communication port (code -1).",
                        true},
        ScanFailureCase{"scan", "enumerate", -1, " with error: Failed scanning network (code -2).", false},
        ScanFailureCase{"close", "close", -2, " with error: Failed closing port (code -3).", false}),
    [](const auto& param) { return std::string(param.param.name); });

// Duplicate node IDs are an error whether or not the user agrees to reassign the IDs.
TEST_F(ConnectTest, DuplicateNodeIdsAreLoggedAsAnErrorWhateverTheAnswer) {
    CMainFrame& frame = StartFrame();
    // The result reports the conflict, while the action still adds node 4 to the node map.
    Fake().SetResult(FakeSide::kCan, "lssScan", kScanDuplicateNodeIds);
    Fake().SetAction(FakeSide::kCan, "lssScan", [] { CanNodeMap.FindOrAddNode(4); });
    const QString question = QStringLiteral(
        "Network conflict.\nMultiple nodes have been detected with same ID.\nAutomatically reasign different "
        "IDs?");
    // The same scan runs once per answer, with the recorded boxes cleared each time, so each pass
    // must show exactly one box.
    for (const MessageBoxResult answer : {MessageBoxResult::kYes, MessageBoxResult::kNo}) {
        answers_[question] = answer;
        boxes_.clear();
        frame.Action(kCmdScanCanNetworkLss)->trigger();
        ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, question);
        EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kWarning);
        EXPECT_EQ(boxes_[0].buttons, MessageBoxButtons::kYesNo);
        const std::vector<LogRow> rows = LogRows();
        ASSERT_FALSE(rows.empty());
        // The answer is streamed so that a failure shows which pass it came from.
        EXPECT_EQ(rows.back().type, kMessageError) << static_cast<int>(answer);
        EXPECT_EQ(rows.back().text,
                  QStringLiteral("[Usbgate, 1 Mbps, 0, 0] Scanning finished with error code: -5."));
    }
    // The drives found stay in the node map for the explorer.
    EXPECT_NE(CanNodeMap.FindNode(4), nullptr);
}

// The gate keeps the serial scan running, so every refusal below is tested against a live scan.
TEST_F(ConnectTest, ScansAndConnectsAreRefusedWhileAScanRuns) {
    CMainFrame& frame = StartFrame();
    Gate gate;
    Fake().SetAction(FakeSide::kSerial, "enumerate", [&gate] { gate.Wait(); });
    ASSERT_TRUE(frame.StartSerialScan(0));
    ASSERT_TRUE(WaitFor([&] { return gate.Reached(); }, kBoundMs));
    EXPECT_TRUE(frame.ScanRunning());
    // Enabled states are refreshed only by UpdateCommandUi, so it must run before the actions are
    // checked.
    frame.UpdateCommandUi();
    for (const int id :
         {kCmdScanSerialNetwork, kCmdScanCanNetworkSdo, kCmdScanCanNetworkLss, kCmdNetworkWizard,
          kCmdConfigureSerialNetwork, kCmdConfigureCanNetwork, kCmdConnectNode}) {
        EXPECT_FALSE(frame.Action(id)->isEnabled()) << id;
    }
    // A snapshot of the running scan's request; a scan that started anyway would replace it.
    const ScanRequest running = frame.LastScanRequest();
    EXPECT_FALSE(frame.StartSerialScan(5));
    EXPECT_FALSE(frame.StartCanScan(0, 1));
    // The handler is called directly, bypassing the disabled action, so its own check is what must
    // refuse.
    frame.OnScanCanNetworkSdo();
    EXPECT_EQ(frame.LastScanRequest().transport, running.transport);
    EXPECT_EQ(frame.LastScanRequest().nodeId, running.nodeId);

    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    frame.UpdateCommandUi();
    // After the scan the scan and connect commands are enabled again; the configure commands are
    // not checked here.
    for (const int id : {kCmdScanSerialNetwork, kCmdScanCanNetworkSdo, kCmdScanCanNetworkLss,
                         kCmdNetworkWizard, kCmdConnectNode}) {
        EXPECT_TRUE(frame.Action(id)->isEnabled()) << id;
    }
    // Neither refused CAN scan got as far as opening the CAN port.
    EXPECT_FALSE(Called(FakeSide::kCan, "open"));
    // Exactly one scan report: the serial scan's.
    EXPECT_EQ(CountRows(QStringLiteral("[")), 1);
}

TEST_F(ConnectTest, ScanCommandAsksBeforeItDisconnectsTheNodeOfItsNetwork) {
    CMainFrame& frame = StartFrame();
    // A connected serial node makes the serial scan ask first.
    ConnectSerial(kSerialNode);
    const QString question =
        QStringLiteral("This operation will disconnect the current connected node.\nContinue anyway?");
    // On No the scan does not start and the node stays connected.
    answers_[question] = MessageBoxResult::kNo;
    frame.Action(kCmdScanSerialNetwork)->trigger();
    EXPECT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kWarning);
    EXPECT_FALSE(frame.ScanRunning());
    EXPECT_EQ(SerialConnected.load(), 1);

    // On Yes the frame disconnects the node, and only then does the scan run its own open,
    // enumerate and close.
    answers_[question] = MessageBoxResult::kYes;
    frame.Action(kCmdScanSerialNetwork)->trigger();
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_EQ(SerialConnected.load(), 0);
    EXPECT_EQ(Fake().CallNames(FakeSide::kSerial),
              (std::vector<std::string>{"disconnectNode", "close", "open", "enumerate", "close"}));
    EXPECT_TRUE(HasRow(kMessageWarning, QStringLiteral("Node has been disconnected.")));
}

// A scan of the serial network asks nothing and leaves the CAN connection and the "Connected"
// status as they were.
TEST_F(ConnectTest, ScanOfOneNetworkKeepsTheConnectionOfTheOther) {
    CMainFrame& frame = StartFrame();
    ConnectCan(5);
    frame.Action(kCmdScanSerialNetwork)->trigger();
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(CanConnected.load(), 1);
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Connected"));
}

// --- scan and connect ------------------------------------------------------------------------------

TEST_F(ConnectTest, ScanDoneIsHandledBeforeTheConnectResult) {
    CMainFrame& frame = StartFrame();
    // The spy records the frame's messages in the order they arrive.
    MessageSpy spy(&frame);
    SerialDriveFound(kSerialNode, kProductCodeK204First, "1.0");
    ScanAndConnect(frame, kSerialNode);
    std::vector<std::uint32_t> order;
    // Only the two link messages are kept, so other traffic cannot change the order being checked.
    for (const MessageSpy::Message& m : spy.messages) {
        if (m.id == WM_LINK_SCANDONE || m.id == WM_LINK_CONNECTRESULT) {
            order.push_back(m.id);
        }
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{WM_LINK_SCANDONE, WM_LINK_CONNECTRESULT}));
    const std::vector<LogRow> rows = LogRows();
    int scanRow = -1;
    int connectRow = -1;
    // Keeps the last index of each row; the connect row must follow the scan report in the log as
    // well.
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        if (rows[i].text.startsWith(
                QStringLiteral("[/dev/pts/9, 115200 bps] Scanning finished successfully"))) {
            scanRow = i;
        }
        if (rows[i].text == QStringLiteral("Connection established.")) {
            connectRow = i;
        }
    }
    ASSERT_GE(scanRow, 0);
    EXPECT_GT(connectRow, scanRow);
}

TEST_F(ConnectTest, FailedConnectAfterASuccessfulScanShowsThePortErrorAndLogsTheNode) {
    CMainFrame& frame = StartFrame();
    SerialDriveFound(kSerialNode, kProductCodeK204First, "1.0");
    // The scan succeeds, but the connect step then fails with -1.
    Fake().SetResult(FakeSide::kSerial, "connectNode", -1);
    ScanAndConnect(frame, kSerialNode);
    EXPECT_TRUE(HasRow(
        kMessageInformation,
        QStringLiteral("[/dev/pts/9, 115200 bps] Scanning finished successfully - 1 device(s) found.")));
    EXPECT_EQ(BoxesWith("Unable to open communication port."), 1u);
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("Failed to connect with node ID 3.")));
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
    // A failed connect leaves the drive not ready.
    EXPECT_EQ(app_->DriveReady, 0);
}

TEST_F(ConnectTest, DriveOfAnotherFamilyRebuildsTheDictionaryAndUploadsOnYes) {
    // Stored before start-up, so the frame starts with the K204 dictionary and the K388 drive
    // forces a rebuild.
    PresetSetting(QStringLiteral("Settings/DEFDRIVEMAP"), kProductCodeK204First);
    CMainFrame& frame = StartFrame();
    // Spies on the active view to catch the refresh the set-up posts.
    MessageSpy view(frame.ActiveView());
    answers_[uploadQuestion_] = MessageBoxResult::kYes;
    SerialDriveFound(kSerialNode, kProductCodeK388, "1.0");
    ScanAndConnect(frame, kSerialNode);

    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Connected"));
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Connection established.")));
    EXPECT_EQ(BoxesWith("Upload actual values from drive?"), 1u);
    // The rebuilt K388 firmware 1.0 dictionary has 72 entries and lacks the address 0x2305,1.
    EXPECT_EQ(EntryCount(), 72u);
    EXPECT_EQ(FindRegisterEntry(0x2305, 1), nullptr);
    // After the upload every entry is available and unmodified and holds the drive's answer.
    ForEachRegisterEntry([](std::uint16_t i, std::uint8_t s, RegisterEntry& e) {
        EXPECT_EQ(e.available, 1);
        EXPECT_EQ(e.modified, 0);
        if (i != 0x6041) {  // the statusword answers as a drive in "switch on disabled"
            EXPECT_EQ(ReadEntryValue(e), DriveValue(i, s)) << std::hex << i << ":" << int{s};
        }
    });
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Upload from drive finished.")));
    EXPECT_EQ(app_->LoadedProductCode, kProductCodeK388);
    EXPECT_EQ(app_->LoadedFirmwareVersion, QStringLiteral("1.0"));
    EXPECT_EQ(app_->DefaultsFileName, DefaultsFilePath(DriveFamily::kK388));
    EXPECT_EQ(app_->DriveReady, 1);
    EXPECT_EQ(ConnectedDriveInfo, SerialNodeMap.FindNode(kSerialNode));
    EXPECT_DOUBLE_EQ(app_->DriveScaling.senseResistance, 0.01);
    // The register key resolves to the address of the connected firmware; firmware 0.5 gives
    // 0x2330,0 in the test below.
    EXPECT_EQ(FindRegisterId(kRegisterKeyCommandSource), (RegisterId{0x2430, 0}));
    EXPECT_EQ(StoredDriveMap(), kProductCodeK388);
    // The connect stores the serial node ID and, above, the drive map, so both are persisted.
    EXPECT_EQ(ProgramSettings(app_->Settings()).SerialNodeId(0), kSerialNode);
    ASSERT_TRUE(WaitFor([&] { return !view.WithId(WM_VIEW_REFRESH).empty(); }, kBoundMs));
    // The greeting: shutdown and switch on from the controlword read.
    std::vector<std::vector<std::uint8_t>> controlwords;
    // Only writes to the controlword are collected; the greeting writes 0x0006 and then 0x0007,
    // each as two little-endian bytes.
    for (const FakeWrite& w : Fake().Writes()) {
        if (w.index == 0x6040) {
            controlwords.push_back(w.bytes);
        }
    }
    EXPECT_EQ(controlwords, (std::vector<std::vector<std::uint8_t>>{{0x06, 0x00}, {0x07, 0x00}}));
    // With the drive ready, the state-machine command becomes available.
    frame.UpdateCommandUi();
    EXPECT_TRUE(frame.Action(kCmdSendFsaCommand)->isEnabled());
}

TEST_F(ConnectTest, DriveOfAnotherFamilyLoadsItsDefaultsFileOnNo) {
    CMainFrame& frame = StartFrame();
    // On No the frame loads the family's defaults file instead of reading the drive.
    answers_[uploadQuestion_] = MessageBoxResult::kNo;
    SerialDriveFound(kSerialNode, kProductCodeK204Second, "2.1");
    ScanAndConnect(frame, kSerialNode);
    const QString path = DefaultsFilePath(DriveFamily::kK204);
    EXPECT_EQ(app_->DefaultsFileName, path);
    EXPECT_TRUE(
        HasRow(kMessageInformation, QStringLiteral("Configuration '%1' loaded sucessfully.").arg(path)));
    EXPECT_EQ(CountRows(QStringLiteral("Upload from drive")), 0);
    // A load by the connect keeps the document title "Default".
    EXPECT_EQ(app_->Document()->Title(), QStringLiteral("Default"));
    EXPECT_EQ(EntryCount(), 130u);
    EXPECT_EQ(StoredDriveMap(), kProductCodeK204Second);
    EXPECT_EQ(app_->DriveReady, 1);
}

// Only the connect's load of the defaults file keeps the title: the user's Load of that same file,
// picked by its real path, names the document after it.
TEST_F(ConnectTest, LoadCommandOfTheDefaultsFileByItsRealPathNamesTheDocument) {
    CMainFrame& frame = StartFrame();
    answers_[uploadQuestion_] = MessageBoxResult::kNo;
    SerialDriveFound(kSerialNode, kProductCodeK204Second, "2.1");
    ScanAndConnect(frame, kSerialNode);
    ASSERT_EQ(app_->Document()->Title(), QStringLiteral("Default"));

    // canonicalFilePath is empty when the file does not exist, so the assertion also checks that
    // the defaults file is on disk.
    const QString realPath = QFileInfo(app_->DefaultsFileName).canonicalFilePath();
    ASSERT_FALSE(realPath.isEmpty());
    // The file dialog will return this path for the Load command.
    dialogAnswer_ = realPath;
    frame.Action(kCmdLoadConfiguration)->trigger();
    // boxes_ is not cleared, so the one box is the connect's upload question; the Load itself asks
    // nothing.
    EXPECT_EQ(boxes_.size(), 1u) << "only the upload question";
    EXPECT_EQ(app_->Document()->Title(), realPath);
    // The frame's title is the document title followed by " - Kinetra".
    EXPECT_EQ(frame.windowTitle(), realPath + QStringLiteral(" - Kinetra"));
}

TEST_F(ConnectTest, SameDriveAgainAndNoMarksEveryEntryModifiedWithoutLoadingDefaults) {
    CMainFrame& frame = StartFrame();
    answers_[uploadQuestion_] = MessageBoxResult::kYes;
    SerialDriveFound(kSerialNode, kProductCodeK204First, "1.0");
    ScanAndConnect(frame, kSerialNode);
    ASSERT_EQ(app_->LoadedProductCode, kProductCodeK204First);
    // Ends the first connection while keeping the dictionary and the loaded product.
    ASSERT_EQ(LinkDisconnect(), kLinkOk);

    answers_[uploadQuestion_] = MessageBoxResult::kNo;
    // Clearing the log makes the row counts below cover only the second connect.
    app_->MessageLogRows().Clear();
    ScanAndConnect(frame, kSerialNode);
    // The question is asked on both connects; boxes_ was not cleared in between.
    EXPECT_EQ(BoxesWith("Upload actual values from drive?"), 2u);
    // For the same drive, No keeps the dictionary and marks every entry modified, instead of
    // loading the defaults.
    ForEachRegisterEntry([](std::uint16_t, std::uint8_t, RegisterEntry& e) { EXPECT_EQ(e.modified, 1); });
    EXPECT_EQ(CountRows(QStringLiteral("Configuration")), 0);
    EXPECT_EQ(CountRows(QStringLiteral("Upload from drive")), 0);
    EXPECT_EQ(app_->DriveReady, 1);
}

TEST_F(ConnectTest, SameProductWithOtherFirmwareRebuildsForThatFirmware) {
    CMainFrame& frame = StartFrame();
    answers_[uploadQuestion_] = MessageBoxResult::kYes;
    SerialDriveFound(kSerialNode, kProductCodeK388, "1.0");
    ScanAndConnect(frame, kSerialNode);
    ASSERT_EQ(EntryCount(), 72u);
    ASSERT_EQ(LinkDisconnect(), kLinkOk);

    // The same product with firmware 0.5 builds the older dictionary: 72 entries become 68.
    SerialDriveFound(kSerialNode, kProductCodeK388, "0.5");
    ScanAndConnect(frame, kSerialNode);
    EXPECT_EQ(EntryCount(), 68u);
    EXPECT_EQ(app_->LoadedFirmwareVersion, QStringLiteral("0.5"));
    EXPECT_EQ(FindRegisterId(kRegisterKeyCommandSource), (RegisterId{0x2330, 0}));
    // The scaling follows the firmware as well.
    EXPECT_DOUBLE_EQ(app_->DriveScaling.senseGain, 34.84);
}

TEST_F(ConnectTest, DriveOfUnknownProductStaysConnectedWithTheDictionaryAsItWas) {
    // The stored K388 map makes the frame start with the 72-entry dictionary, which the unknown
    // drive must leave as it is.
    PresetSetting(QStringLiteral("Settings/DEFDRIVEMAP"), kProductCodeK388);
    CMainFrame& frame = StartFrame();
    const std::size_t before = EntryCount();
    ASSERT_EQ(before, 72u);
    SerialDriveFound(kSerialNode, kUnknownProductCode, "1.0");
    ScanAndConnect(frame, kSerialNode);

    EXPECT_EQ(SerialConnected.load(), 1);
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Connected"));
    EXPECT_EQ(EntryCount(), before);
    EXPECT_EQ(BoxesWith("Upload actual values from drive?"), 0u);
    // No product is recorded as loaded, and the drive is not made ready.
    EXPECT_EQ(app_->LoadedProductCode, 0u);
    EXPECT_EQ(app_->DriveReady, 0);
    EXPECT_EQ(StoredDriveMap(), kProductCodeK388);
    // Neither the node nor a new drive map is stored for an unknown product.
    EXPECT_FALSE(SettingStored("DEFRS232NODE"));
    const std::vector<LogRow> rows = LogRows();
    ASSERT_FALSE(rows.empty());
    // "Connection established." is the last row: no greeting or upload row follows it.
    EXPECT_EQ(rows.back().text, QStringLiteral("Connection established."));
    frame.UpdateCommandUi();
    EXPECT_FALSE(frame.Action(kCmdSendFsaCommand)->isEnabled());
}

TEST_F(ConnectTest, FailedGreetingEndsTheSetUp) {
    CMainFrame& frame = StartFrame();
    SerialDriveFound(kSerialNode, kProductCodeK204First, "1.0");
    // The greeting's controlword read fails, which ends the set-up before the upload question.
    Fake().FailRead(0x6040, 0);
    ScanAndConnect(frame, kSerialNode);
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("Upload from drive failed - Register 0x6040,0x00.")));
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(app_->DriveReady, 0);
    // The link stays connected, but the drive is neither ready nor recorded as the connected
    // drive.
    EXPECT_EQ(ConnectedDriveInfo, nullptr);
    EXPECT_EQ(SerialConnected.load(), 1);
}

TEST_F(ConnectTest, FailedStatuswordReadStoresNoSettings) {
    CMainFrame& frame = StartFrame();
    MessageSpy view(frame.ActiveView());
    answers_[uploadQuestion_] = MessageBoxResult::kYes;
    SerialDriveFound(kSerialNode, kProductCodeK388, "1.0");
    // Only the statusword read fails, after the upload; the drive is still made ready.
    Fake().FailRead(0x6041, 0);
    ScanAndConnect(frame, kSerialNode);
    // Lets any posted refresh arrive before checking that none was sent.
    ProcessEvents();
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("Upload from drive failed - Register 0x6041,0x00.")));
    EXPECT_EQ(app_->DriveReady, 1);
    EXPECT_FALSE(SettingStored("DEFRS232NODE"));
    EXPECT_FALSE(SettingStored("DEFDRIVEMAP"));
    EXPECT_TRUE(view.WithId(WM_VIEW_REFRESH).empty());
}

TEST_F(ConnectTest, ConnectResultOfADriveNoScanIdentifiedOnlyGreetsIt) {
    CMainFrame& frame = StartFrame();
    // Connects node 9 directly, so no scan has filled in its identity; the fake forgets its
    // registers on connect, so FillDrive must follow.
    ConnectSerial(9);
    FillDrive();
    // A zero first parameter reports success, and the second carries the node ID.
    ASSERT_TRUE(PostWindowMessage(frame.Handle(), WM_LINK_CONNECTRESULT, 0, 9));
    ASSERT_TRUE(
        WaitFor([&] { return HasRow(kMessageInformation, QStringLiteral("Connection established.")); }));
    ProcessEvents();
    // Only the greeting's two controlword writes happen: no question, upload or set-up.
    EXPECT_EQ(Fake().Writes().size(), 2u);  // the greeting
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(app_->DriveReady, 0);
    EXPECT_EQ(ConnectedDriveInfo, nullptr);
}

TEST_F(ConnectTest, ConnectResultFromTheExplorerThatFailed) {
    CMainFrame& frame = StartFrame();
    // A nonzero first parameter, here 1, reports a failed connect; the row names node 12 from the
    // second parameter.
    ASSERT_TRUE(PostWindowMessage(frame.Handle(), WM_LINK_CONNECTRESULT, 1, 12));
    ASSERT_TRUE(
        WaitFor([&] { return HasRow(kMessageError, QStringLiteral("Failed to connect with node ID 12.")); }));
    EXPECT_EQ(BoxesWith("Unable to open communication port."), 1u);
}

// --- end of a connection -------------------------------------------------------------------------

TEST_F(ConnectTest, EndOfAConnectionResetsTheDriveStateAndRefreshesTheView) {
    CMainFrame& frame = StartFrame();
    answers_[uploadQuestion_] = MessageBoxResult::kYes;
    SerialDriveFound(kSerialNode, kProductCodeK204First, "1.0");
    ScanAndConnect(frame, kSerialNode);
    ASSERT_EQ(app_->DriveReady, 1);
    // The spy is created after the connect, so it records only the refresh caused by the
    // disconnect.
    MessageSpy view(frame.ActiveView());

    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    EXPECT_EQ(app_->DriveReady, 0);
    EXPECT_EQ(ConnectedDriveInfo, nullptr);
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
    // Pane 1 falls back to "N/A" without a connected drive.
    EXPECT_EQ(frame.StatusPane(1)->text(), QStringLiteral("N/A"));
    const MessageLogModel& log = app_->MessageLogRows();
    const MessageLogModel::Row& row = log.RowAt(log.rowCount() - 1);
    EXPECT_EQ(row.type, kMessageWarning);
    EXPECT_EQ(row.message, QStringLiteral("Node has been disconnected."));
    // The disconnect row names the serial transport as "RS232" and the node as "3".
    EXPECT_EQ(row.transport, QStringLiteral("RS232"));
    EXPECT_EQ(row.node, QStringLiteral("3"));
    ASSERT_TRUE(WaitFor([&] { return !view.WithId(WM_VIEW_REFRESH).empty(); }));
    // The dictionary and the loaded family stay for the next connect.
    EXPECT_EQ(app_->LoadedProductCode, kProductCodeK204First);
}

// --- transfer commands ------------------------------------------------------------------------------

TEST_F(ConnectTest, UploadCommandReadsTheDictionaryAndRefreshesTheView) {
    CMainFrame& frame = StartFrame();
    ConnectSerialDrive();
    MessageSpy view(frame.ActiveView());
    // One read fails during the upload; the upload goes on past it.
    Fake().FailRead(0x6402, 0);
    frame.UpdateCommandUi();
    ASSERT_TRUE(frame.Action(kCmdUploadFromDrive)->isEnabled());
    frame.Action(kCmdUploadFromDrive)->trigger();
    // The failed entry is marked unavailable while the others stay available, and both the failure
    // row and the finish row are logged.
    EXPECT_EQ(FindRegisterEntry(0x6402, 0)->available, 0);
    EXPECT_EQ(FindRegisterEntry(0x2503, 1)->available, 1);
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("Upload from drive failed - Register 0x6402,0x00.")));
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Upload from drive finished.")));
    // The wait cursor is gone once the command returns.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return view.WithId(WM_VIEW_REFRESH).size() == 1; }));
}

// One download command: the setting that turns storing after it on or off, whether storing is
// expected, and whether only modified entries are written.
struct DownloadCase {
    const char* name;
    int command;
    const char* setting;
    bool store;
    bool modifiedOnly;
};

class DownloadCommandTest : public ConnectTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadCommandTest, WritesAndStoresAsTheSettingsSay) {
    const DownloadCase& c = GetParam();
    // Stored before start-up so the frame reads it; 1 turns storing on and 0 turns it off.
    PresetSetting(QStringLiteral("Settings/") + QLatin1String(c.setting), c.store ? 1 : 0);
    CMainFrame& frame = StartFrame();
    ConnectSerialDrive();
    // Clears every entry's modified mark, so only the change below counts as modified.
    ForEachRegisterEntry([](std::uint16_t, std::uint8_t, RegisterEntry& e) { e.modified = 0; });
    // A value other than the one the cell holds (the cells keep their values from test to test).
    const std::int64_t held = ReadEntryValue(*FindRegisterEntry(0x6402, 0)).value_or(0);
    // A result of 0 means the value was set, which also marks the entry modified.
    ASSERT_EQ(SetRegisterValue(0x6402, 0, held ^ 1), 0);
    ASSERT_EQ(FindRegisterEntry(0x6402, 0)->modified, 1);
    MessageSpy view(frame.ActiveView());

    frame.UpdateCommandUi();
    ASSERT_TRUE(frame.Action(c.command)->isEnabled());
    frame.Action(c.command)->trigger();
    // The modified-only download must write only 0x6402, exactly once; the full download writes
    // more than one register.
    std::size_t writes = 0;
    for (const FakeWrite& w : Fake().Writes()) {
        writes += 1;
        if (c.modifiedOnly) {
            EXPECT_EQ(w.index, 0x6402);
        }
    }
    EXPECT_EQ(writes == 1, c.modifiedOnly);
    // A successful download clears the entry's modified mark.
    EXPECT_EQ(FindRegisterEntry(0x6402, 0)->modified, 0);
    std::size_t stores = 0;
    // Counts the store calls on the serial side; exactly one is expected when storing is on.
    for (const std::string& name : Fake().CallNames(FakeSide::kSerial)) {
        stores += name == "storeParameters" ? 1 : 0;
    }
    EXPECT_EQ(stores, c.store ? 1u : 0u);
    EXPECT_EQ(
        HasRow(kMessageInformation, QStringLiteral("Save to non-volatile memory completed successfully.")),
        c.store);
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Download to drive finished.")));
    ASSERT_TRUE(WaitFor([&] { return view.WithId(WM_VIEW_REFRESH).size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DownloadCommandTest,
    ::testing::Values(DownloadCase{"all_and_store", kCmdDownloadToDrive, "SNVMAFTERDOWNLOAD", true, false},
                      DownloadCase{"all_no_store", kCmdDownloadToDrive, "SNVMAFTERDOWNLOAD", false, false},
                      DownloadCase{"modified_and_store", kCmdDownloadModifiedToDrive,
                                   "SNVMAFTERDOWNLOADMODIFIED", true, true},
                      DownloadCase{"modified_no_store", kCmdDownloadModifiedToDrive,
                                   "SNVMAFTERDOWNLOADMODIFIED", false, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ConnectTest, SaveToNvmCommandReportsAFailure) {
    CMainFrame& frame = StartFrame();
    ConnectSerialDrive();
    // The store call fails, and the handler is called directly, so the command's enabled state
    // plays no part.
    Fake().SetResult(FakeSide::kSerial, "storeParameters", -1);
    frame.OnSaveToNvm();
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("Save to non-volatile memory process failed.")));
}

// --- real boxes ------------------------------------------------------------------------------------

// A box of the scan and connect handling, shown as the real QMessageBox and answered by a mouse
// click on its button.
struct RealBoxCase {
    const char* name;
    const char* text;
    QMessageBox::StandardButton answer;
    // A plain function pointer takes only lambdas without captures, so the arrangements reach the
    // fake through FakeTransport::Instance() and use only globals.
    void (*arrange)();         // sets up the fake transports
    bool serialScanOfOneNode;  // a scan-and-connect of the serial node; else the command's scan
    int command;
};

class RealBoxTest : public ConnectTest, public ::testing::WithParamInterface<RealBoxCase> {};

// Each case must show exactly one real box, closed by a click, with no mouse grab and no wait
// cursor left behind.
TEST_P(RealBoxTest, TakesTheMouseClickOnItsButton) {
    const RealBoxCase& c = GetParam();
    CMainFrame& frame = StartFrame();
    ASSERT_TRUE(frame.isVisible());
    // The fake is arranged before the scan starts, so the worker sees the failure or the drive.
    c.arrange();
    // Without the scripted handler the frame shows the real QMessageBox, which the clicker then
    // answers with c.answer.
    SetMessageBoxHandler(nullptr);
    BoxClicker clicker(c.answer);
    if (c.serialScanOfOneNode) {
        ASSERT_TRUE(frame.StartSerialScan(kSerialNode));
    } else {
        frame.Action(c.command)->trigger();
    }
    // Both conditions are needed: the box can still be open after the scan has ended.
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning() && clicker.Idle(); }, kBoundMs));

    ASSERT_EQ(clicker.Boxes().size(), 1u);
    const BoxClicker::Seen& box = clicker.Boxes().front();
    EXPECT_EQ(box.text, QLatin1String(c.text));
    EXPECT_FALSE(box.mouseGrabbed) << "the frame held the mouse while the box showed";
    EXPECT_FALSE(box.waitCursor) << "the wait cursor showed over the box";
    EXPECT_TRUE(box.closedByClick);
    // The scan's capture is gone with it.
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    // The answer reached the program.
    EXPECT_EQ(HasRow(kMessageInformation, QStringLiteral("Upload from drive finished.")),
              c.answer == QMessageBox::Yes && QLatin1String(c.text) == uploadQuestion_);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, RealBoxTest,
    ::testing::Values(
        RealBoxCase{"port_not_opened", "Unable to open communication port.", QMessageBox::Ok,
                    [] { FakeTransport::Instance().SetResult(FakeSide::kSerial, "open", -3); }, false,
                    kCmdScanSerialNetwork},
        RealBoxCase{
            "duplicate_ids_yes",
            "Network conflict.\nMultiple nodes have been detected with same ID.\nAutomatically "
            "reasign different IDs?",
            QMessageBox::Yes,
            [] { FakeTransport::Instance().SetResult(FakeSide::kCan, "lssScan", kScanDuplicateNodeIds); },
            false, kCmdScanCanNetworkLss},
        RealBoxCase{
            "duplicate_ids_no",
            "Network conflict.\nMultiple nodes have been detected with same ID.\nAutomatically "
            "reasign different IDs?",
            QMessageBox::No,
            [] { FakeTransport::Instance().SetResult(FakeSide::kCan, "lssScan", kScanDuplicateNodeIds); },
            false, kCmdScanCanNetworkLss},
        RealBoxCase{"connect_failed", "Unable to open communication port.", QMessageBox::Ok,
                    [] {
                        // The node is added with no product code set, and connectNode then fails
                        // with -1, which shows the port box.
                        FakeTransport::Instance().SetAction(FakeSide::kSerial, "enumerate",
                                                            [] { SerialNodeMap.FindOrAddNode(kSerialNode); });
                        FakeTransport::Instance().SetResult(FakeSide::kSerial, "connectNode", -1);
                    },
                    true, 0},
        RealBoxCase{"upload_yes", "Upload actual values from drive?", QMessageBox::Yes,
                    [] {
                        // A K204 product code with no firmware set is enough for the connect to
                        // ask the upload question.
                        FakeTransport::Instance().SetAction(FakeSide::kSerial, "enumerate", [] {
                            SerialNodeMap.FindOrAddNode(kSerialNode).productCode = kProductCodeK204First;
                        });
                    },
                    true, 0},
        RealBoxCase{"upload_no", "Upload actual values from drive?", QMessageBox::No,
                    [] {
                        FakeTransport::Instance().SetAction(FakeSide::kSerial, "enumerate", [] {
                            SerialNodeMap.FindOrAddNode(kSerialNode).productCode = kProductCodeK204First;
                        });
                    },
                    true, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// --- the frame goes away -----------------------------------------------------------------------------

TEST_F(ConnectTest, FrameWaitsForItsScanWorkerBeforeItGoesAway) {
    CMainFrame& frame = StartFrame();
    Gate gate;
    SerialDriveFound(kSerialNode, kProductCodeK204First, "1.0");
    // The gate holds the worker in its final close, after connectNode, so the frame is destroyed
    // while the worker is still running.
    Fake().SetAction(FakeSide::kSerial, "close", [&gate] { gate.Wait(); });
    ASSERT_TRUE(frame.StartSerialScan(kSerialNode));
    ASSERT_TRUE(WaitFor([&] { return gate.Reached(); }, kBoundMs));
    // Opens the gate after 50 ms from another thread; Stop blocks the test thread until the worker
    // is done.
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.Open();
    });
    Stop();  // destroys the frame, then disconnects what the worker connected
    // Joined before the fake's calls are read, so the opener thread is finished first.
    opener.join();
    const std::vector<std::string> calls = Fake().CallNames(FakeSide::kSerial);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "connectNode"), calls.end());
    // The library close comes after everything the worker did, so it is the last serial call.
    EXPECT_EQ(calls.back(), "closeLibrary");
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
}

}  // namespace
