// The network wizard and the network explorer end to end: the program's main frame with the real
// serial transport (Dravex2 and the serial back-end) on a pseudo-terminal with simulated drives,
// and without a CAN transport. The wizard opened by the start-up timer scans the serial line, the
// explorer lists the drives, a drive is connected from the explorer, the status bar shows its
// state, and it is disconnected again; the wizard's connect mode; a CAN scan that fails and is
// reported; a machine without serial ports. Over CAN, with the program's CAN transport against
// simulated drives on a virtual CAN bus: the wizard's SDO scan, the LSS scan, connect, upload, an
// edit in the grid, download, store and power cycle, the statusword in the status bar; a node-id
// change towards the id of another drive, refused; a scan of a bus that is off, failed and reported;
// the bus going away under the connected drive and coming back, logged.
// Later scans and connects open the port the serial page chose, wherever the port list has it now.
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../support/StatuswordDrive.h"
#include "CanBus.h"
#include "PatientCanTransport.h"
#include "PatientSerialTransport.h"
#include "ShellTestSupport.h"
#include "SimPort.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/sim/Sim.h"
#include "network/NetworkPages.h"
#include "network/NetworkWizard.h"
#include "network/NodeCommandDialogs.h"
#include "panes/DockingPanes.h"
#include "panes/NetExplorerPane.h"
#include "registers/KinetraView.h"
#include "registers/RegisterGroups.h"
#include "shell/CommandIds.h"
#include "shell/ShellMessages.h"
#include "ui/ReportGrid.h"
#include "ui/ReportModel.h"

namespace {

using kinetra::serialpath::test::PortListOverride;
using kinetra::sim::DriveConfig;
using kinetra::sim::SerialLine;
using kinetra::sim::SimDrive;
namespace sim = kinetra::sim;

// Bound of every wait for the scan worker, the drives and the frame's handlers.
constexpr int kBoundMs = 20000;

constexpr std::uint8_t kK204Node = 2;
constexpr std::uint8_t kK388Node = 5;

const QString kUploadQuestion = QStringLiteral("Upload actual values from drive?");

class NetworkEndToEndTest : public ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Reads wait for a late answer on a busy machine (no test here silences a serial drive).
        ASSERT_TRUE(kinetra::test::InstallPatientSerialTransport());
        // No CAN transport is built: the link's own table answers every CAN open with a failure.
        ASSERT_TRUE(LinkInstallCanTransport(nullptr));
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
        answers_[kUploadQuestion] = MessageBoxResult::kNo;
    }

    void TearDown() override {
        ShellTest::TearDown();  // disconnects and closes the serial library
        ports_.reset();
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
    }

    std::shared_ptr<SimDrive> AddDrive(DriveFamily family, std::uint8_t node) {
        return line_.AddDrive(kinetra::test::StatuswordOnChangeDrive(family, node));
    }

    // Starts the program with the wizard's pages run by pages (by page id); every page the map
    // does not name is cancelled. Waits until the start-up timer has run the wizard.
    CMainFrame& StartWithWizard(std::map<std::string, std::function<void(QDialog&)>> pages) {
        pages_ = std::move(pages);
        SetModalDialogHandler([this](QDialog& dialog) {
            const std::string id = dialog.objectName().toStdString();
            shown_.push_back(id);
            const auto found = pages_.find(id);
            if (found == pages_.end()) {
                return CancelDialog(dialog);
            }
            found->second(dialog);
            return dialog.result();
        });
        CMainFrame& frame = Start();
        EXPECT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }, kBoundMs));
        RestoreDialogs();
        return frame;
    }

    // The first page's choice and "Next >".
    static std::function<void(QDialog&)> Choose(int radio) {
        return [radio](QDialog& page) {
            Control<QRadioButton>(page, radio)->click();
            Control<QPushButton>(page, kIdOk)->click();
        };
    }

    bool HasRow(MessageType type, const QString& text) const {
        const auto rows = LogRows();
        return std::any_of(rows.begin(), rows.end(),
                           [&](const LogRow& row) { return row.type == type && row.text == text; });
    }

    // The log's rows, one a line, for a failure's message.
    std::string RowTexts() const {
        std::string text;
        for (const LogRow& row : LogRows()) {
            text += row.text.toStdString() + "\n";
        }
        return text;
    }

    static QStringList NodeTexts(CNetExplorerPane& explorer, Transport network) {
        QStringList texts;
        for (const QTreeWidgetItem* item : explorer.NodeItems(network)) {
            texts.push_back(item->text(0));
        }
        return texts;
    }

    SerialLine line_;
    std::unique_ptr<PortListOverride> ports_;
    std::map<std::string, std::function<void(QDialog&)>> pages_;
    std::vector<std::string> shown_;
};

constexpr int kRs232Radio = 1140;
constexpr int kCanRadio = 1019;

TEST_F(NetworkEndToEndTest, WizardScanThenConnectAndDisconnectFromTheExplorer) {
    const auto k204 = AddDrive(DriveFamily::kK204, kK204Node);
    const auto k388 = AddDrive(DriveFamily::kK388, kK388Node);
    ports_ = std::make_unique<PortListOverride>(line_.SlavePath());
    const QString port = QString::fromStdString(line_.SlavePath());

    QStringList offered;
    CMainFrame& frame = StartWithWizard({
        {"200", Choose(kRs232Radio)},
        {"199",
         [&](QDialog& page) {
             QComboBox* ports = Control<QComboBox>(page, 1037);
             for (int i = 0; i < ports->count(); ++i) {
                 offered.push_back(ports->itemText(i));
             }
             Control<QRadioButton>(page, 1137)->click();
             Control<QPushButton>(page, kIdOk)->click();
         }},
    });
    EXPECT_EQ(shown_, (std::vector<std::string>{"200", "199"}));
    EXPECT_EQ(offered, QStringList{port});

    // The scan of the whole line finds both drives; the explorer lists them with their identity.
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_EQ(NetworkSettings.serialSettingsText, port + QStringLiteral(", 115200 bps"));
    EXPECT_TRUE(
        HasRow(kMessageInformation, QStringLiteral("[") + port +
                                        QStringLiteral(", 115200 bps] Scanning finished successfully - "
                                                       "2 device(s) found.")));
    CNetExplorerPane& explorer = *frame.NetworkExplorer();
    ASSERT_EQ(NodeTexts(explorer, kTransportSerial), (QStringList{QStringLiteral("Controller Node ID: 2"),
                                                                  QStringLiteral("Controller Node ID: 5")}));
    EXPECT_TRUE(explorer.SerialNetworkItem()->isExpanded());
    QTreeWidgetItem* drive = explorer.NodeItems(kTransportSerial).at(1);
    ASSERT_EQ(drive->childCount(), kIdentityItemCount);
    EXPECT_EQ(drive->child(5)->text(0), QString::asprintf("Product code: 0x%02X", kProductCodeK388));
    const NodeInfo* record = SerialNodeMap.FindNode(kK388Node);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(record->deviceName.empty());
    EXPECT_EQ(drive->child(1)->text(0),
              QStringLiteral("Device name: ") + QLatin1String(record->deviceName.c_str()));
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));

    // Connect from the explorer: the drive is greeted and the status bar shows its state.
    frame.OnViewNetworkExplorer();
    ProcessEvents();
    ASSERT_TRUE(RunFromExplorerMenu(explorer, drive, kCmdConnectNode));
    ASSERT_TRUE(WaitFor(
        [&] {
            return frame.StatusPane(0)->text() == QStringLiteral("Connected") &&
                   frame.StatusPane(1)->text() == QStringLiteral("SWITCHEDON");
        },
        kBoundMs));
    EXPECT_EQ(CurrentNodeId.load(), kK388Node);
    EXPECT_EQ(k388->State(), sim::Cia402State::kSwitchedOn);
    EXPECT_EQ(k204->State(), sim::Cia402State::kSwitchOnDisabled) << "only the chosen drive";
    EXPECT_EQ(explorer.ConnectedItem(), drive);
    EXPECT_TRUE(drive->font(0).bold());
    EXPECT_EQ(app_->LoadedProductCode, kProductCodeK388);
    EXPECT_EQ(app_->DriveReady, 1);
    EXPECT_TRUE(HasRow(kMessageInformation, QStringLiteral("Connection established.")));

    // The other drive cannot be connected meanwhile; the connected one is disconnected from its item.
    EXPECT_FALSE(RunFromExplorerMenu(explorer, explorer.NodeItems(kTransportSerial).at(0), kCmdConnectNode));
    ASSERT_TRUE(RunFromExplorerMenu(explorer, drive, kCmdDisconnectNode));
    ASSERT_TRUE(
        WaitFor([&] { return frame.StatusPane(0)->text() == QStringLiteral("Not Connected"); }, kBoundMs));
    EXPECT_EQ(SerialConnected.load(), 0);
    EXPECT_EQ(explorer.ConnectedItem(), nullptr);
    EXPECT_FALSE(drive->font(0).bold());
    EXPECT_EQ(frame.StatusPane(1)->text(), QStringLiteral("N/A"));
    EXPECT_TRUE(HasRow(kMessageWarning, QStringLiteral("Node has been disconnected.")));
    EXPECT_EQ(app_->DriveReady, 0);
    for (const LogRow& row : LogRows()) {
        EXPECT_NE(row.type, kMessageError) << row.text.toStdString();
    }
}

TEST_F(NetworkEndToEndTest, WizardConnectModeScansTheOneDriveAndShowsItConnected) {
    AddDrive(DriveFamily::kK204, kK204Node);
    const auto k388 = AddDrive(DriveFamily::kK388, kK388Node);
    ports_ = std::make_unique<PortListOverride>(line_.SlavePath());

    CMainFrame& frame = StartWithWizard({
        {"200", Choose(kRs232Radio)},
        {"199",
         [](QDialog& page) {
             Control<QRadioButton>(page, 1138)->click();
             Control<QSpinBox>(page, 1036)->setValue(kK388Node);
             Control<QPushButton>(page, kIdOk)->click();
         }},
    });
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    ASSERT_TRUE(
        WaitFor([&] { return frame.StatusPane(1)->text() == QStringLiteral("SWITCHEDON"); }, kBoundMs));
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Connected"));
    EXPECT_EQ(CurrentNodeId.load(), kK388Node);
    EXPECT_EQ(k388->State(), sim::Cia402State::kSwitchedOn);

    // The scan of the one node refilled the tree with that drive, shown connected.
    CNetExplorerPane& explorer = *frame.NetworkExplorer();
    ASSERT_EQ(NodeTexts(explorer, kTransportSerial), QStringList{QStringLiteral("Controller Node ID: 5")});
    QTreeWidgetItem* item = explorer.NodeItems(kTransportSerial).at(0);
    EXPECT_EQ(explorer.ConnectedItem(), item);
    EXPECT_TRUE(item->font(0).bold());
    EXPECT_EQ(CNetExplorerPane::ImageOf(item), kImageConnectedNode);
    EXPECT_EQ(NetworkSettings.serialNodeId, kK388Node);

    // With the drive connected, the wizard's scan asks first and, on Yes, ends the connection.
    answers_[QString::fromLatin1(kDisconnectQuestionText)] = MessageBoxResult::kYes;
    SetModalDialogHandler([](QDialog& dialog) {
        if (dialog.objectName() == QStringLiteral("200")) {
            Choose(kRs232Radio)(dialog);
        } else {
            Control<QRadioButton>(dialog, 1137)->click();
            Control<QPushButton>(dialog, kIdOk)->click();
        }
        return dialog.result();
    });
    frame.OnNetworkWizard();
    RestoreDialogs();
    EXPECT_EQ(SerialConnected.load(), 0);
    EXPECT_TRUE(HasRow(kMessageWarning, QStringLiteral("Node has been disconnected.")));
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_EQ(NodeTexts(explorer, kTransportSerial), (QStringList{QStringLiteral("Controller Node ID: 2"),
                                                                  QStringLiteral("Controller Node ID: 5")}));
    EXPECT_EQ(explorer.ConnectedItem(), nullptr);
}

// The port chosen on the serial page is the port the later scans and connects open, also when the
// machine's port list has changed since (an adapter plugged in or out moves the others in the
// list): the drives of another line are never reached in its name, and a port that is gone fails
// as a port that cannot be opened.
TEST_F(NetworkEndToEndTest, LaterScansAndConnectsOpenThePortChosenWhateverItsPlaceInTheList) {
    const auto k388 = AddDrive(DriveFamily::kK388, kK388Node);
    SerialLine other;  // another line, listed before the chosen one
    other.AddDrive(kinetra::test::StatuswordOnChangeDrive(DriveFamily::kK204, kK204Node));
    SerialLine added;  // a line whose adapter is plugged in later
    added.AddDrive(kinetra::test::StatuswordOnChangeDrive(DriveFamily::kK204, kK204Node));
    const std::string chosenPath = line_.SlavePath();
    const auto listPorts = [this](const std::vector<std::string>& paths) {
        std::string list;
        for (const std::string& path : paths) {
            list += (list.empty() ? "" : ":") + path;
        }
        ports_.reset();
        ports_ = std::make_unique<PortListOverride>(list);
    };
    listPorts({other.SlavePath(), chosenPath});
    const QString port = QString::fromStdString(chosenPath);

    CMainFrame& frame = StartWithWizard({
        {"200", Choose(kRs232Radio)},
        {"199",
         [&](QDialog& page) {
             QComboBox* ports = Control<QComboBox>(page, 1037);
             ports->setCurrentIndex(ports->findText(port));
             Control<QRadioButton>(page, 1137)->click();
             Control<QPushButton>(page, kIdOk)->click();
         }},
    });
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    CNetExplorerPane& explorer = *frame.NetworkExplorer();
    const QStringList chosenLine{QStringLiteral("Controller Node ID: %1").arg(kK388Node)};
    ASSERT_EQ(NodeTexts(explorer, kTransportSerial), chosenLine);
    const QString found = QStringLiteral("[") + port +
                          QStringLiteral(", 115200 bps] Scanning finished successfully - 1 device(s) found.");
    const auto scanRows = [&] {
        const auto rows = LogRows();
        return std::count_if(rows.begin(), rows.end(), [&](const LogRow& row) {
            return row.type == kMessageInformation && row.text == found;
        });
    };
    ASSERT_EQ(scanRows(), 1);
    EXPECT_FALSE(frame.DockingPanes().IsShown(kPaneOutput)) << "a scan that succeeded leaves the log away";
    frame.OnViewNetworkExplorer();
    ProcessEvents();

    // An adapter plugged in takes the chosen port's place in the list: the scan from the explorer's
    // menu and the connect still reach the chosen line.
    listPorts({added.SlavePath(), other.SlavePath(), chosenPath});
    ASSERT_TRUE(RunFromExplorerMenu(explorer, explorer.SerialNetworkItem(), kCmdScanSerialNetwork));
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_EQ(NodeTexts(explorer, kTransportSerial), chosenLine);
    EXPECT_EQ(scanRows(), 2);
    ASSERT_EQ(explorer.NodeItems(kTransportSerial).size(), 1);
    ASSERT_TRUE(RunFromExplorerMenu(explorer, explorer.NodeItems(kTransportSerial).at(0), kCmdConnectNode));
    ASSERT_TRUE(
        WaitFor([&] { return frame.StatusPane(0)->text() == QStringLiteral("Connected"); }, kBoundMs));
    EXPECT_EQ(app_->LoadedProductCode, kProductCodeK388);
    EXPECT_TRUE(WaitFor([&] { return k388->State() == sim::Cia402State::kSwitchedOn; }, kBoundMs));
    ASSERT_EQ(LinkDisconnect(), kLinkOk);

    // The ports before it unplugged: still found where it is now.
    listPorts({chosenPath});
    ASSERT_TRUE(RunFromExplorerMenu(explorer, explorer.SerialNetworkItem(), kCmdScanSerialNetwork));
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_EQ(NodeTexts(explorer, kTransportSerial), chosenLine);
    EXPECT_EQ(scanRows(), 3);

    // The chosen port unplugged: the port cannot be opened, and no other line is scanned instead.
    // The failure is in view: the message log is shown.
    listPorts({other.SlavePath(), added.SlavePath()});
    boxes_.clear();
    frame.DockingPanes().SlideIn(false);
    ASSERT_FALSE(frame.DockingPanes().IsShown(kPaneOutput));
    ASSERT_TRUE(RunFromExplorerMenu(explorer, explorer.SerialNetworkItem(), kCmdScanSerialNetwork));
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));
    EXPECT_TRUE(NodeTexts(explorer, kTransportSerial).isEmpty());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, QString::fromLatin1(kPortErrorText));
    EXPECT_TRUE(
        HasRow(kMessageError, QStringLiteral("[") + port +
                                  QStringLiteral(", 115200 bps] Scanning finished with error: Unable to open "
                                                 "communication port (code -1).")));
    EXPECT_TRUE(frame.DockingPanes().IsShown(kPaneOutput));
}

// A CAN page's action and the scan it starts, which fails without a CAN transport.
struct CanCase {
    const char* name;
    int radio;
};

void PrintTo(const CanCase& value, std::ostream* out) {
    *out << value.name;
}

class CanScanTest : public NetworkEndToEndTest, public ::testing::WithParamInterface<CanCase> {};

TEST_P(CanScanTest, FailsAndIsReported) {
    ports_ = std::make_unique<PortListOverride>(line_.SlavePath());
    const int radio = GetParam().radio;
    CMainFrame& frame = StartWithWizard({
        {"200", Choose(kCanRadio)},
        {"201",
         [radio](QDialog& page) {
             Control<QRadioButton>(page, radio)->click();
             Control<QPushButton>(page, kIdOk)->click();
         }},
    });
    EXPECT_EQ(shown_, (std::vector<std::string>{"200", "201"}));
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kBoundMs));

    EXPECT_EQ(NetworkSettings.canSettingsText, QStringLiteral("Usbgate, 1 Mbps, 0, 0"));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, QStringLiteral("Unable to open communication port."));
    EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kError);
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("[Usbgate, 1 Mbps, 0, 0] Scanning finished with error: "
                                                     "Unable to open communication port (code -1).")));
    EXPECT_TRUE(frame.NetworkExplorer()->NodeItems(kTransportCan).empty());
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
    EXPECT_FALSE(frame.ProgressControl()->isVisible());
    for (const LogRow& row : LogRows()) {
        EXPECT_NE(row.text, QStringLiteral("Connection established."));
    }
}

INSTANTIATE_TEST_SUITE_P(CanPage, CanScanTest,
                         ::testing::Values(CanCase{"sdo_scan", 1142}, CanCase{"lss_scan", 1140},
                                           CanCase{"connect", 1138}),
                         [](const ::testing::TestParamInfo<CanCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(NetworkEndToEndTest, WithoutSerialPortsGoStaysDisabledAndNothingStarts) {
    AddDrive(DriveFamily::kK204, kK204Node);
    ports_ = std::make_unique<PortListOverride>("");  // the machine has no serial port
    bool checked = false;
    CMainFrame& frame = StartWithWizard({
        {"200", Choose(kRs232Radio)},
        {"199",
         [&](QDialog& page) {
             EXPECT_EQ(Control<QComboBox>(page, 1037)->count(), 0);
             QPushButton* go = Control<QPushButton>(page, kIdOk);
             EXPECT_FALSE(go->isEnabled());
             for (const int id : {1026, 1037, 1025, 1036, 1137, 1138, 1139}) {
                 EXPECT_FALSE(Control<QWidget>(page, id)->isEnabled()) << id;
             }
             QSignalSpy finished(&page, &QDialog::finished);
             go->click();
             EXPECT_EQ(finished.count(), 0) << "Go does not end the page";
             Control<QPushButton>(page, kIdCancel)->click();
             checked = true;
         }},
    });
    EXPECT_TRUE(checked);
    ProcessEvents();
    EXPECT_FALSE(frame.ScanRunning());
    EXPECT_TRUE(NetworkSettings.serialSettingsText.isEmpty());
    EXPECT_TRUE(boxes_.empty());
    frame.UpdateCommandUi();
    EXPECT_FALSE(frame.Action(kCmdScanSerialNetwork)->isEnabled()) << "the network was never configured";
}

// --- over CAN --------------------------------------------------------------------------------

// Scans of the whole bus wait one SDO time-out per silent node id, connects their settling times.
constexpr int kCanBoundMs = 60000;
constexpr std::uint16_t kEditedIndex = 0x6080;  // "Max motor speed", u32, on the motor page

class CanEndToEndTest : public NetworkEndToEndTest {
  protected:
    void SetUp() override {
        NetworkEndToEndTest::SetUp();
        ASSERT_TRUE(bus_.Start());  // the program's CAN transport in place of the empty table
        // Its transfers wait for a late answer on a busy machine, except while the bus is away.
        ASSERT_TRUE(kinetra::test::InstallPatientCanTransport());
        ports_ = std::make_unique<PortListOverride>(line_.SlavePath());
    }
    void TearDown() override {
        NetworkEndToEndTest::TearDown();  // disconnects
        bus_.Stop();
    }

    kinetra::test::CanBus bus_;
};

TEST_F(CanEndToEndTest, WizardScansConnectUploadEditDownloadStoreAndPowerCycle) {
    kinetra::simcan::HubDrive* k388 =
        bus_.AddDrive(kinetra::test::CanDriveConfig(DriveFamily::kK388, kK388Node, 0x51));
    ASSERT_NE(k388, nullptr);
    ASSERT_NE(bus_.AddDrive(kinetra::test::CanDriveConfig(DriveFamily::kK204, kK204Node, 0x22)), nullptr);
    SimDrive& drive = *k388->Can().Drive();

    // The wizard's CAN page with its defaults (Usbgate, 1 Mbit/s, adapter 0, channel 0) scans by SDO.
    CMainFrame& frame = StartWithWizard({{"200", Choose(kCanRadio)}, {"201", Choose(1142)}});
    EXPECT_EQ(shown_, (std::vector<std::string>{"200", "201"}));
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kCanBoundMs));
    EXPECT_EQ(NetworkSettings.canSettingsText, QStringLiteral("Usbgate, 1 Mbps, 0, 0"));
    CNetExplorerPane& explorer = *frame.NetworkExplorer();
    ASSERT_EQ(NodeTexts(explorer, kTransportCan), (QStringList{QStringLiteral("Controller Node ID: 2"),
                                                               QStringLiteral("Controller Node ID: 5")}));
    EXPECT_EQ(CanNodeMap.FindNode(kK388Node)->serialNumber, 0x51u);
    EXPECT_EQ(CanNodeMap.FindNode(kK388Node)->deviceName.view(), "K388");

    // The LSS scan finds both drives by their identities.
    ASSERT_TRUE(frame.StartCanScan(0, 1));
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kCanBoundMs));
    ASSERT_EQ(NodeTexts(explorer, kTransportCan), (QStringList{QStringLiteral("Controller Node ID: 2"),
                                                               QStringLiteral("Controller Node ID: 5")}))
        << RowTexts();
    EXPECT_EQ(CanNodeMap.FindNode(kK204Node)->serialNumber, 0x22u);
    EXPECT_TRUE(boxes_.empty());

    // The wizard's connect mode connects the drive with the upload: the status bar follows its
    // statusword.
    answers_[kUploadQuestion] = MessageBoxResult::kYes;
    SetModalDialogHandler([](QDialog& dialog) {
        if (dialog.objectName() == QStringLiteral("200")) {
            Choose(kCanRadio)(dialog);
        } else {
            Control<QRadioButton>(dialog, 1138)->click();
            Control<QSpinBox>(dialog, 1036)->setValue(kK388Node);
            Control<QPushButton>(dialog, kIdOk)->click();
        }
        return dialog.result();
    });
    frame.OnNetworkWizard();
    RestoreDialogs();
    ASSERT_TRUE(WaitFor(
        [&] {
            return frame.StatusPane(0)->text() == QStringLiteral("Connected") &&
                   frame.StatusPane(1)->text() == QStringLiteral("SWITCHEDON");
        },
        kCanBoundMs));
    EXPECT_EQ(CurrentTransport.load(), kTransportCan);
    EXPECT_EQ(CurrentNodeId.load(), kK388Node);
    EXPECT_EQ(app_->LoadedProductCode, kProductCodeK388);
    ASSERT_TRUE(
        WaitFor([&] { return HasRow(kMessageInformation, QStringLiteral("Upload from drive finished.")); },
                kCanBoundMs));
    // A state change the drive makes by itself reaches the status bar by PDO.
    std::uint16_t controlword = 0;
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandShutdown, 0, &controlword, 200), kLinkOk);
    EXPECT_TRUE(WaitFor([&] { return frame.StatusPane(1)->text() == QStringLiteral("READYTOSWITCHON"); },
                        kCanBoundMs));

    // An edit typed into the grid goes to the drive with download modified, which stores it.
    ClickGroupLink(FramePane(frame), kGroupItemMotorParameters);
    const ReportModel& rows = *FrameView(frame).Rows();
    ASSERT_TRUE(WaitFor([&] { return GridRecordOf(rows, kEditedIndex, 0) >= 0; }, kBoundMs));
    const int edited = GridRecordOf(rows, kEditedIndex, 0);
    const std::int64_t typed = drive.Peek(kEditedIndex, 0)->value + 17;
    frame.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    EXPECT_TRUE(FrameView(frame).isEnabled());
    EXPECT_EQ(app_->DriveReady, 1);
    ASSERT_NO_FATAL_FAILURE(TypeGridValue(FrameView(frame), edited, QString::number(typed)));
    EXPECT_EQ(GridValueColour(rows, edited), kRed);
    frame.UpdateCommandUi();
    ASSERT_TRUE(frame.Action(kCmdDownloadModifiedToDrive)->isEnabled());
    frame.Action(kCmdDownloadModifiedToDrive)->trigger();
    ASSERT_TRUE(WaitFor([&] { return drive.StoredValue(kEditedIndex, 0) == typed; }, kCanBoundMs));
    EXPECT_TRUE(
        WaitFor([&] { return HasRow(kMessageInformation, QStringLiteral("Download to drive finished.")); },
                kCanBoundMs));

    // After a power cycle the drive holds the stored value, and an upload shows it.
    drive.PowerCycle();
    ASSERT_TRUE(WaitFor([&] { return drive.Peek(kEditedIndex, 0).has_value(); }, kBoundMs));
    EXPECT_EQ(drive.Peek(kEditedIndex, 0)->value, typed);
    ASSERT_NO_FATAL_FAILURE(TypeGridValue(FrameView(frame), edited, QStringLiteral("1")));
    frame.UpdateCommandUi();
    ASSERT_TRUE(frame.Action(kCmdUploadFromDrive)->isEnabled());
    frame.Action(kCmdUploadFromDrive)->trigger();
    ASSERT_TRUE(WaitFor(
        [&] {
            return GridValueText(rows, edited) == QString::number(typed) &&
                   GridValueColour(rows, edited) == kBlack;
        },
        kCanBoundMs));
    for (const LogRow& row : LogRows()) {
        EXPECT_NE(row.type, kMessageError) << row.text.toStdString();
    }
}

// The wizard's SDO scan while the bus is off: the drives cannot answer, and the scan ends as the
// failure it is, not as a bus without drives.
TEST_F(CanEndToEndTest, WizardScanOfABusThatIsOffFailsAndIsReported) {
    ASSERT_NE(bus_.AddDrive(kinetra::test::CanDriveConfig(DriveFamily::kK388, kK388Node, 0x51)), nullptr);
    ASSERT_TRUE(bus_.Hub().InjectBusState("can0", kinetra::hub::BusEvent::kBusOff));

    CMainFrame& frame = StartWithWizard({{"200", Choose(kCanRadio)}, {"201", Choose(1142)}});
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kCanBoundMs));
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("[Usbgate, 1 Mbps, 0, 0] Scanning finished with error: "
                                                     "Failed scanning network (code -2).")));
    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("SDO scan: the CAN controller went bus-off or the CAN "
                                                     "driver failed; drives may have been missed.")));
    for (const LogRow& row : LogRows()) {
        EXPECT_FALSE(row.text.contains(QStringLiteral("Scanning finished successfully")))
            << row.text.toStdString();
    }
    EXPECT_TRUE(boxes_.empty()) << "only a port that does not open shows a box";
    EXPECT_TRUE(frame.NetworkExplorer()->NodeItems(kTransportCan).empty());
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
    EXPECT_FALSE(frame.ProgressControl()->isVisible());
}

// The bus goes away under the connected drive and comes back on its port (the adapter pulled and
// plugged back): the log says when the bus went off and when it came back, and the upload between
// the two, whose reads asked no drive, fails with the usual rows in between; afterwards the drive
// answers again without a new connect.
TEST_F(CanEndToEndTest, TheBusGoingAwayAndComingBackIsLoggedAroundTheFailedTransfers) {
    ASSERT_NE(bus_.AddDrive(kinetra::test::CanDriveConfig(DriveFamily::kK388, kK388Node, 0x51)), nullptr);
    CMainFrame& frame =
        StartWithWizard({{"200", Choose(kCanRadio)}, {"201", [](QDialog& page) {
                                                          Control<QRadioButton>(page, 1138)->click();
                                                          Control<QSpinBox>(page, 1036)->setValue(kK388Node);
                                                          Control<QPushButton>(page, kIdOk)->click();
                                                      }}});
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning(); }, kCanBoundMs));
    // A connect of the wizard that failed is tried again from the frame, two scans more at most.
    ASSERT_TRUE(ScanUntilConnected(
        frame, [&frame] { return frame.StartCanScan(kK388Node, 0); },
        [this] { return app_->DriveReady == 1; }, kCanBoundMs, 2));
    ASSERT_EQ(app_->DriveReady, 1) << RowTexts();
    const QString busOff = QStringLiteral("Bus off occurred.");
    const QString busBack = QStringLiteral("Recovered from bus off.");
    const auto firstRow = [this](MessageType type, const QString& text) {
        const std::vector<LogRow> rows = LogRows();
        const auto found = std::find_if(rows.begin(), rows.end(), [&](const LogRow& row) {
            return row.type == type && row.text.startsWith(text);
        });
        return found == rows.end() ? -1 : static_cast<int>(found - rows.begin());
    };

    kinetra::test::SetCanPatience(false);
    bus_.Hub().Stop();
    ASSERT_TRUE(WaitFor([&] { return HasRow(kMessageError, busOff); }, kBoundMs));
    frame.UpdateCommandUi();
    ASSERT_TRUE(frame.Action(kCmdUploadFromDrive)->isEnabled());
    frame.Action(kCmdUploadFromDrive)->trigger();
    ASSERT_TRUE(
        WaitFor([&] { return HasRow(kMessageInformation, QStringLiteral("Upload from drive finished.")); },
                kCanBoundMs));
    const int failed = firstRow(kMessageError, QStringLiteral("Upload from drive failed - Register "));
    ASSERT_GE(failed, 0);
    EXPECT_LT(firstRow(kMessageError, busOff), failed);
    EXPECT_EQ(CurrentTransport.load(), kTransportCan);

    ASSERT_TRUE(bus_.RestartHub());
    std::uint16_t statusword = 0;
    EXPECT_TRUE(
        WaitFor([&] { return LinkReadRegister(0x6041, 0, &statusword, 2, 200) == kLinkOk; }, kCanBoundMs));
    ASSERT_TRUE(WaitFor([&] { return HasRow(kMessageInformation, busBack); }, kBoundMs));
    EXPECT_GT(firstRow(kMessageInformation, busBack), failed);
    EXPECT_EQ(LogRows()[static_cast<std::size_t>(firstRow(kMessageError, busOff))].type, kMessageError);
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Connected"));
}

// The node-id command over CAN towards the id of another drive on the bus, which the one-node scan
// of the wizard's connect mode did not list: refused and reported, both drives stay where they were.
TEST_F(CanEndToEndTest, NodeIdOfAnotherDriveIsRefusedAndReported) {
    kinetra::simcan::HubDrive* k388 =
        bus_.AddDrive(kinetra::test::CanDriveConfig(DriveFamily::kK388, kK388Node, 0x51));
    kinetra::simcan::HubDrive* k204 =
        bus_.AddDrive(kinetra::test::CanDriveConfig(DriveFamily::kK204, kK204Node, 0x22));
    ASSERT_NE(k388, nullptr);
    ASSERT_NE(k204, nullptr);
    CMainFrame& frame =
        StartWithWizard({{"200", Choose(kCanRadio)}, {"201", [](QDialog& page) {
                                                          Control<QRadioButton>(page, 1138)->click();
                                                          Control<QSpinBox>(page, 1036)->setValue(kK388Node);
                                                          Control<QPushButton>(page, kIdOk)->click();
                                                      }}});
    ASSERT_TRUE(WaitFor([&] { return !frame.ScanRunning() && app_->DriveReady == 1; }, kCanBoundMs));
    CNetExplorerPane& explorer = *frame.NetworkExplorer();
    ASSERT_EQ(NodeTexts(explorer, kTransportCan), QStringList{QStringLiteral("Controller Node ID: 5")});
    ASSERT_NE(explorer.ConnectedItem(), nullptr);
    explorer.Tree()->setCurrentItem(explorer.ConnectedItem());

    answers_[QStringLiteral(
        "Change node-ID will reset CANopen device (NMT service reset communication).\n"
        "Continue anyway?")] = MessageBoxResult::kYes;
    SetModalDialogHandler([](QDialog& dialog) {
        Control<QSpinBox>(dialog, kIdNodeIdEdit)->setValue(kK204Node);
        Control<QPushButton>(dialog, kIdDialogOk)->click();
        return dialog.result();
    });
    EXPECT_TRUE(RunFromExplorerMenu(explorer, explorer.ConnectedItem(), kCmdChangeNodeId));
    RestoreDialogs();

    EXPECT_TRUE(HasRow(kMessageError, QStringLiteral("Error changing Node ID.")));
    EXPECT_FALSE(HasRow(kMessageInformation, QStringLiteral("Node ID successfully changed to 2.")));
    EXPECT_EQ(CurrentNodeId.load(), kK388Node);
    EXPECT_EQ(k388->Can().NodeId(), kK388Node);
    EXPECT_EQ(k204->Can().NodeId(), kK204Node);
    EXPECT_EQ(NodeTexts(explorer, kTransportCan), QStringList{QStringLiteral("Controller Node ID: 5")});
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Connected"));
}

}  // namespace
