// The node commands end to end: the program's main frame with a real transport against simulated
// drives, driven through the explorer's node menu, the node commands' dialogs and the "Control"
// toolbar. A node-id change that the drive keeps across a power cycle once stored, a bit-rate
// change that the drive takes after a store and a reset, the restore of the defaults with and
// without the reset, every controlword command, the fault reset, and a drive that does not answer
// (or refuses one step): one error row each and never a success. The device type a node-id change
// keeps, and the state the status bar shows after every controlword command, node command and
// motion test of a drive that does not send its statusword by itself.
//
// The tests run once per network (the fixture's parameter): the serial line on a pseudo-terminal
// and the virtual CAN bus; each network is a DriveNetwork.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/StatuswordDrive.h"
#include "CanBus.h"
#include "PatientCanTransport.h"
#include "PatientSerialTransport.h"
#include "ShellTestSupport.h"
#include "SimPort.h"
#include "assistants/DriveTestDialog.h"
#include "assistants/MotionTestDlg.h"
#include "drivetests/DriveTestSteps.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/sim/MotionTicker.h"
#include "kinetra/sim/Sim.h"
#include "kinetra/simcan/CanopenCodes.h"
#include "network/NodeCommandDialogs.h"
#include "panes/NetExplorerPane.h"
#include "shell/CommandIds.h"
#include "shell/MainFrame.h"
#include "shell/ProgramSettings.h"

namespace {

using kinetra::serialpath::test::PortListOverride;
using kinetra::sim::Cia402State;
using kinetra::sim::SerialLine;
using kinetra::sim::SimDrive;
namespace sim = kinetra::sim;

// Bound of every wait for the scan worker, the drive and the frame's handlers.
constexpr int kBoundMs = 20000;
// Answer time-out of a read the drive answers (generous, for a loaded machine), and of a read whose
// silence is expected.
constexpr int kReadMs = 5000;
constexpr int kSilentReadMs = 500;

constexpr std::uint8_t kNode = 3;
constexpr std::uint8_t kNewNode = 7;

const QString kUploadQuestion = QLatin1String(kUploadQuestionText);
const QString kResetNow = QStringLiteral(
    "The restored values will be set valid after the device is reset or power cycled.\nReset the device "
    "now?");
const QString kDisconnect = QLatin1String(kDisconnectQuestionText);
const QString kCanReset = QStringLiteral(
    "Change node-ID will reset CANopen device (NMT service reset communication).\nContinue anyway?");

// A register every family stores, and a value that is not its default.
constexpr std::uint16_t kStoredIndex = 0x6075;
constexpr std::int64_t kStoredValue = 5000;

// --- networks ----------------------------------------------------------------------------------------

// What the tests need of the network their drive is on. The serial line is below; a CAN bus adds
// its own and joins the fixture's parameters.
class DriveNetwork {
  public:
    virtual ~DriveNetwork() = default;
    virtual Transport Kind() const = 0;
    // A drive of the family at the node id, at the network's first bit rate.
    virtual std::shared_ptr<SimDrive> AddDrive(DriveFamily family, std::uint8_t node) = 0;
    // Sets the network settings of the network at a bit-rate code, as its page would.
    virtual void Configure(std::uint8_t baudCode) = 0;
    // The bit rates of the network's table: the first is in use at the start.
    virtual std::uint8_t FirstBaudCode() const = 0;
    virtual std::uint8_t OtherBaudCode() const = 0;
    // The node id and bit-rate code the drive uses on the network.
    virtual std::uint8_t NodeIdOf(const SimDrive& drive) const = 0;
    virtual std::uint8_t BaudCodeOf(const SimDrive& drive) const = 0;
    // The drive answers nothing / answers again.
    virtual void Silence(const SimDrive& drive, bool silent) = 0;
    // Switches the drive off and on; returns once it is back on the network.
    virtual void PowerCycle(SimDrive& drive) = 0;
    // Only the given step fails on the network: the reset, or the store.
    virtual void FailReset(SimDrive& drive) = 0;
    virtual void FailStore(SimDrive& drive) = 0;
    // The connected drive sends its statusword only when asked from now on.
    virtual void MuteStatusword(SimDrive& drive) = 0;
};

class SerialNetwork final : public DriveNetwork {
  public:
    SerialNetwork() : ports_(line_.SlavePath()) {}

    Transport Kind() const override { return kTransportSerial; }
    std::shared_ptr<SimDrive> AddDrive(DriveFamily family, std::uint8_t node) override {
        return line_.AddDrive(kinetra::test::StatuswordOnChangeDrive(family, node));
    }
    void Configure(std::uint8_t baudCode) override {
        NetworkSettings.serialComIndex = 0;
        NetworkSettings.serialBaudCode = baudCode;
        NetworkSettings.serialSettingsText =
            QString::fromStdString(line_.SlavePath()) + QStringLiteral(", ") +
            QLatin1String(SerialBaudTable[*SerialBaudEntryOf(baudCode)].text);
    }
    std::uint8_t FirstBaudCode() const override { return SerialBaudTable[0].code; }
    std::uint8_t OtherBaudCode() const override { return SerialBaudTable[1].code; }
    std::uint8_t NodeIdOf(const SimDrive& drive) const override { return drive.NodeId(); }
    std::uint8_t BaudCodeOf(const SimDrive& drive) const override { return drive.ActiveBaudCode(); }
    void Silence(const SimDrive& drive, bool silent) override {
        kinetra::test::SerialReadFloorMs() = silent ? 0 : kinetra::test::kPatientReadFloorMs;
        line_.SetFault(
            drive, sim::LineFault{silent ? sim::LineFault::Kind::kNoAnswer : sim::LineFault::Kind::kNone});
    }
    void PowerCycle(SimDrive& drive) override { drive.PowerCycle(); }
    // The serial reset is confirmed by the node id the drive answers just before it, the store by
    // an answer to a read of the store register after it.
    void FailReset(SimDrive& drive) override {
        drive.SetAccessFault(sim::kSerialSettingsIndex, sim::kSerialNodeIdSub, sim::AccessDirection::kRead,
                             sim::AccessFault::kSilence);
    }
    void FailStore(SimDrive& drive) override {
        drive.SetAccessFault(sim::kStoreParametersIndex, sim::kStoreAllSub, sim::AccessDirection::kRead,
                             sim::AccessFault::kSilence);
    }
    // As the README's first example runs it: no statusword notification.
    void MuteStatusword(SimDrive& drive) override {
        ASSERT_TRUE(drive.SetValue(sim::kSerialSettingsIndex, sim::kSerialStatuswordModeSub,
                                   sim::kStatuswordOnRequest));
    }

  private:
    SerialLine line_;
    PortListOverride ports_;
};

// The virtual CAN bus with the program's CAN transport, reached through the Vcigate back-end. Its
// transfers wait for a late answer on a busy machine, except while the drive is silenced.
class CanNetwork final : public DriveNetwork {
  public:
    CanNetwork() { started_ = bus_.Start() && kinetra::test::InstallPatientCanTransport(); }
    ~CanNetwork() override { bus_.Stop(); }

    bool Started() const { return started_; }

    Transport Kind() const override { return kTransportCan; }
    std::shared_ptr<SimDrive> AddDrive(DriveFamily family, std::uint8_t node) override {
        auto state = std::make_shared<DriveState>();
        kinetra::simcan::HubDrive* hub = bus_.AddDrive(
            kinetra::test::CanDriveConfig(family, node), [state](kinetra::simcan::HubDrive& drive) {
                // The node id at a reset stays the LSS slave's; the hook counts the power-ons and
                // resets and keeps a drive whose reset is to fail from coming back on the bus.
                state->lssNodeIdAtReset = drive.Services().Plug({}).nodeIdAtReset;
                kinetra::simcan::CanDriveHooks hooks;
                hooks.nodeIdAtReset = [state](kinetra::simcan::ResetKind kind) {
                    if (kind != kinetra::simcan::ResetKind::kApplication) {
                        return state->lssNodeIdAtReset(kind);
                    }
                    ++state->boots;
                    return state->failReset ? kinetra::simcan::kUnconfiguredNodeId
                                            : state->lssNodeIdAtReset(kind);
                };
                drive.SetHooks(std::move(hooks));
            });
        if (hub == nullptr) {
            return nullptr;
        }
        drives_.push_back({hub, state});
        return hub->Can().Drive();
    }
    void Configure(std::uint8_t baudCode) override {
        NetworkSettings.canBoardType = kinetra::test::kCanBoard;
        NetworkSettings.canDevice = kinetra::test::kCanDevice;
        NetworkSettings.canChannel = kinetra::test::kCanChannel;
        NetworkSettings.canBaudCode = baudCode;
        NetworkSettings.canSettingsText = CanSettingsTextOf(
            QLatin1String(InterfaceTable[*CanInterfaceEntryOf(kinetra::test::kCanBoard)].name),
            QLatin1String(CanBaudTable[*CanBaudEntryOf(baudCode)].text), kinetra::test::kCanDevice,
            kinetra::test::kCanChannel);
    }
    std::uint8_t FirstBaudCode() const override { return CanBaudTable[0].code; }
    std::uint8_t OtherBaudCode() const override { return CanBaudTable[1].code; }
    std::uint8_t NodeIdOf(const SimDrive& drive) const override { return Of(drive).hub->Can().NodeId(); }
    std::uint8_t BaudCodeOf(const SimDrive& drive) const override {
        return static_cast<std::uint8_t>(sim::CanBitTimingOfKbit(Of(drive).hub->BitRateKbit()));
    }
    void Silence(const SimDrive& drive, bool silent) override {
        kinetra::test::SetCanPatience(!silent);
        Of(drive).hub->Can().SetFault(kinetra::simcan::CanFault{
            silent ? kinetra::simcan::CanFault::Kind::kNoAnswer : kinetra::simcan::CanFault::Kind::kNone});
    }
    // The front-end takes the power cycle up on its own thread: wait until it has booted again.
    void PowerCycle(SimDrive& drive) override {
        const Entry& entry = Of(drive);
        const int before = entry.state->boots;
        drive.PowerCycle();
        EXPECT_TRUE(WaitFor([&] { return entry.state->boots > before; }, kBoundMs));
        entry.hub->Can().NodeId();  // the boot runs under the front-end's lock: this waits it out
    }
    // The reset is confirmed by the drive's boot-up, which a failing reset never sends; the store is
    // the SDO write of its signature, which the drive refuses.
    void FailReset(SimDrive& drive) override { Of(drive).state->failReset = true; }
    void FailStore(SimDrive& drive) override {
        Of(drive).hub->Can().SetSdoAbort(sim::kStoreParametersIndex, sim::kStoreAllSub, kStoreRefused);
    }
    // Its TPDO 1, which carries the statusword, switched off through the program's SDO client.
    void MuteStatusword(SimDrive& drive) override {
        const std::uint32_t off = kPdoNotValid | (kinetra::simcan::kTpdoCobBase[0] + NodeIdOf(drive));
        ASSERT_EQ(LinkWriteRegister(kTpdo1CommunicationIndex, kPdoCobIdSub, &off, sizeof off, kReadMs),
                  kLinkOk);
    }

  private:
    // CiA 301 abort: data cannot be transferred or stored to the application.
    static constexpr std::uint32_t kStoreRefused = 0x08000020;
    static constexpr std::uint16_t kTpdo1CommunicationIndex = 0x1800;
    static constexpr std::uint8_t kPdoCobIdSub = 1;
    static constexpr std::uint32_t kPdoNotValid = 0x80000000;

    struct DriveState {
        std::function<std::uint8_t(kinetra::simcan::ResetKind)> lssNodeIdAtReset;
        std::atomic<int> boots{0};
        std::atomic<bool> failReset{false};
    };
    struct Entry {
        kinetra::simcan::HubDrive* hub;
        std::shared_ptr<DriveState> state;
    };
    const Entry& Of(const SimDrive& drive) const {
        const auto it = std::find_if(drives_.begin(), drives_.end(), [&](const Entry& entry) {
            return entry.hub->Can().Drive().get() == &drive;
        });
        EXPECT_NE(it, drives_.end());
        return *it;
    }

    kinetra::test::CanBus bus_;
    bool started_ = false;
    std::vector<Entry> drives_;
};

std::unique_ptr<DriveNetwork> MakeNetwork(Transport transport) {
    if (transport == kTransportSerial) {
        return std::make_unique<SerialNetwork>();
    }
    auto can = std::make_unique<CanNetwork>();
    return can->Started() ? std::move(can) : nullptr;
}

// --- fixture -----------------------------------------------------------------------------------------

class NodeCommandsEndToEndTest : public ShellTest, public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        network_ = MakeNetwork(GetParam());
        ASSERT_NE(network_, nullptr);
        // Reads wait for a late answer on a busy machine, except while the drive is silenced.
        ASSERT_TRUE(kinetra::test::InstallPatientSerialTransport());
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
        answers_[kUploadQuestion] = MessageBoxResult::kNo;
        answers_[kCanReset] = MessageBoxResult::kYes;
        drive_ = network_->AddDrive(DriveFamily::kK204, kNode);
        ASSERT_NE(drive_, nullptr);
        frame_ = &Start();
        ASSERT_TRUE(WaitFor([&] { return !frame_->StartupTimerPending(); }, kBoundMs));
        ConnectAt(network_->FirstBaudCode(), kNode);
    }

    void TearDown() override {
        RestoreDialogs();
        ShellTest::TearDown();  // disconnects and closes the transport's library
        network_.reset();
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
    }

    // Scans the network at a bit rate for node and connects it through the frame (a connect that
    // failed tried again, ScanUntilConnected); selects its explorer item.
    void ConnectAt(std::uint8_t baudCode, std::uint8_t node) {
        network_->Configure(baudCode);
        ASSERT_TRUE(ScanUntilConnected(
            *frame_,
            [this, node] {
                return GetParam() == kTransportCan ? frame_->StartCanScan(node, 0)
                                                   : frame_->StartSerialScan(node);
            },
            [node] { return CurrentNodeId.load() == node; }, kBoundMs));
        ASSERT_EQ(CurrentNodeId.load(), node);
        ASSERT_EQ(app_->DriveReady, 1);
        CNetExplorerPane& explorer = Explorer();
        ASSERT_NE(explorer.ConnectedItem(), nullptr);
        explorer.Tree()->setCurrentItem(explorer.ConnectedItem());
        rowsBefore_ = LogRows().size();
    }

    CNetExplorerPane& Explorer() const { return *frame_->NetworkExplorer(); }

    // Right-clicks the connected drive's item and triggers an entry of its menu; false when the
    // entry is disabled.
    bool RunFromMenu(int command) {
        QTreeWidgetItem* item = Explorer().ConnectedItem();
        EXPECT_NE(item, nullptr);
        return item != nullptr && RunFromExplorerMenu(Explorer(), item, command);
    }

    // The node-id command with the dialog filled in and confirmed.
    void ChangeNodeId(std::uint8_t newId, bool save) {
        SetModalDialogHandler([newId, save](QDialog& dialog) {
            Control<QSpinBox>(dialog, kIdNodeIdEdit)->setValue(newId);
            Control<QCheckBox>(dialog, kIdSaveToNvmCheck)->setChecked(save);
            Control<QPushButton>(dialog, kIdDialogOk)->click();
            return dialog.result();
        });
        EXPECT_TRUE(RunFromMenu(kCmdChangeNodeId));
        RestoreDialogs();
    }

    // The bit-rate command with the entry of a code chosen and confirmed.
    void ChangeBaudRate(std::uint8_t code) {
        const auto entry = GetParam() == kTransportCan ? CanBaudEntryOf(code) : SerialBaudEntryOf(code);
        ASSERT_TRUE(entry.has_value());
        SetModalDialogHandler([row = static_cast<int>(*entry)](QDialog& dialog) {
            Control<QComboBox>(dialog, kIdNewBaudCombo)->setCurrentIndex(row);
            Control<QPushButton>(dialog, kIdDialogOk)->click();
            return dialog.result();
        });
        EXPECT_TRUE(RunFromMenu(kCmdChangeBaudRate));
        RestoreDialogs();
    }

    // A toolbar command, as its button gives it.
    void RunFromToolbar(int command) {
        frame_->UpdateCommandUi();
        ASSERT_TRUE(frame_->Action(command)->isEnabled()) << command;
        frame_->Action(command)->trigger();
    }
    void SendFsaCommand(DriveCommand command) {
        frame_->FsaCommandList()->setCurrentIndex(command);
        frame_->UpdateCommandUi();
        ASSERT_EQ(frame_->FsaCommandIndex(), command);
        RunFromToolbar(kCmdSendFsaCommand);
    }

    // The rows logged since the connect (or the last mark).
    std::vector<LogRow> NewRows() const {
        const auto all = LogRows();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(rowsBefore_, all.size())), all.end()};
    }
    std::vector<std::string> NewRowTexts() const {
        std::vector<std::string> texts;
        for (const LogRow& row : NewRows()) {
            texts.push_back(std::to_string(int{row.type}) + " " + row.text.toStdString());
        }
        return texts;
    }
    static std::string Info(const char* text) {
        return std::to_string(int{kMessageInformation}) + " " + text;
    }
    static std::string Error(const char* text) { return std::to_string(int{kMessageError}) + " " + text; }
    static std::string Warning(const char* text) { return std::to_string(int{kMessageWarning}) + " " + text; }
    void Mark() { rowsBefore_ = LogRows().size(); }

    // Whether the status bar comes to show the drive state text.
    bool ShowsState(const char* state) const {
        return WaitFor([&] { return frame_->StatusPane(1)->text() == QLatin1String(state); }, kBoundMs);
    }
    std::string ShownState() const { return frame_->StatusPane(1)->text().toStdString(); }

    // Whether the connected drive answers a read through the link. A read whose silence is
    // expected (kSilentReadMs) waits no longer than that.
    static bool DriveAnswers(int timeoutMs = kReadMs) {
        const std::uint32_t canFloor = kinetra::test::CanTransferFloor().load();
        const std::int32_t serialFloor = kinetra::test::SerialReadFloorMs().load();
        if (timeoutMs == kSilentReadMs) {
            kinetra::test::CanTransferFloor() = 0;
            kinetra::test::SerialReadFloorMs() = 0;
        }
        std::uint32_t deviceType = 0;
        const bool answered = LinkReadRegister(0x1000, 0, &deviceType, sizeof deviceType, timeoutMs) == kLinkOk;
        kinetra::test::CanTransferFloor() = canFloor;
        kinetra::test::SerialReadFloorMs() = serialFloor;
        return answered;
    }

    std::unique_ptr<DriveNetwork> network_;
    std::shared_ptr<SimDrive> drive_;
    CMainFrame* frame_ = nullptr;
    std::size_t rowsBefore_ = 0;
};

// --- node id -----------------------------------------------------------------------------------------

TEST_P(NodeCommandsEndToEndTest, NodeIdChangeIsKeptAcrossAPowerCycleOnlyOnceStored) {
    for (const bool save : {true, false}) {
        SCOPED_TRACE(save ? "stored" : "not stored");
        if (!save) {
            // Back to the first id, stored, and connected there again.
            ChangeNodeId(kNode, true);
            ASSERT_EQ(CurrentNodeId.load(), kNode) << ::testing::PrintToString(NewRowTexts());
            Mark();
        }
        ChangeNodeId(kNewNode, save);
        EXPECT_EQ(NewRowTexts(), std::vector<std::string>{Info("Node ID successfully changed to 7.")});
        EXPECT_EQ(CurrentNodeId.load(), kNewNode);
        EXPECT_EQ(network_->NodeIdOf(*drive_), kNewNode);
        EXPECT_EQ(Explorer().ConnectedItem()->text(0), QStringLiteral("Controller Node ID: 7"));
        EXPECT_TRUE(DriveAnswers()) << "the connection moved with the drive";

        network_->PowerCycle(*drive_);
        EXPECT_EQ(network_->NodeIdOf(*drive_), save ? kNewNode : kNode);
        if (save) {
            EXPECT_TRUE(DriveAnswers());
        } else {
            EXPECT_FALSE(DriveAnswers(kSilentReadMs));
        }
        if (!save) {
            break;
        }
    }
}

TEST_P(NodeCommandsEndToEndTest, NodeIdChangeOfASilentDriveFailsAndKeepsTheConnectionAtTheOldId) {
    network_->Silence(*drive_, true);
    ChangeNodeId(kNewNode, true);
    EXPECT_EQ(NewRowTexts(), std::vector<std::string>{Error("Error changing Node ID.")});
    EXPECT_EQ(CurrentNodeId.load(), kNode);
    EXPECT_EQ(Explorer().ConnectedItem()->text(0), QStringLiteral("Controller Node ID: 3"));
    network_->Silence(*drive_, false);
    // The drive was told its old id again in case only its answers were lost.
    EXPECT_TRUE(WaitFor([&] { return network_->NodeIdOf(*drive_) == kNode; }, kBoundMs));
    EXPECT_TRUE(DriveAnswers());
}

TEST_P(NodeCommandsEndToEndTest, FailedStoreAfterANodeIdChangeIsLoggedBesideTheChange) {
    network_->FailStore(*drive_);
    ChangeNodeId(kNewNode, true);
    EXPECT_EQ(NewRowTexts(), (std::vector<std::string>{Error("Save to non-volatile memory process failed."),
                                                       Info("Node ID successfully changed to 7.")}));
    EXPECT_EQ(CurrentNodeId.load(), kNewNode);
    EXPECT_TRUE(DriveAnswers());
}

// The node-id dialog from the keyboard alone: the id field has the focus, Enter confirms what was
// typed (a number beyond 127 is not taken past its valid digits), Escape changes nothing.
TEST_P(NodeCommandsEndToEndTest, NodeIdDialogIsDrivenByTheKeyboard) {
    struct Case {
        const char* typed;
        Qt::Key close;
        int fieldValue;  // what the field holds before the dialog closes
        std::uint8_t nodeId;
    };
    const Case cases[] = {
        {"9", Qt::Key_Return, 9, 9}, {"5", Qt::Key_Escape, 5, 9}, {"300", Qt::Key_Enter, 30, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        QString focused;
        int fieldValue = -1;
        int dialogResult = -1;
        SetModalDialogHandler([&](QDialog& dialog) {
            ShowActive(dialog);
            QWidget* field = QApplication::focusWidget();
            focused = field != nullptr ? field->accessibleName() : QString();
            if (field != nullptr) {
                QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClicks(field, QLatin1String(c.typed));
                fieldValue = Control<QSpinBox>(dialog, kIdNodeIdEdit)->value();
                QTest::keyClick(field, c.close);
            }
            dialogResult = dialog.result();
            return dialogResult;
        });
        Mark();
        EXPECT_TRUE(RunFromMenu(kCmdChangeNodeId));
        RestoreDialogs();
        EXPECT_EQ(focused, QStringLiteral("New node ID"));
        EXPECT_EQ(fieldValue, c.fieldValue);
        EXPECT_EQ(dialogResult, c.close == Qt::Key_Escape ? QDialog::Rejected : QDialog::Accepted);
        EXPECT_EQ(CurrentNodeId.load(), c.nodeId);
        EXPECT_EQ(network_->NodeIdOf(*drive_), c.nodeId);
        if (c.close == Qt::Key_Escape) {
            EXPECT_TRUE(NewRowTexts().empty());
        } else {
            EXPECT_EQ(NewRowTexts(),
                      std::vector<std::string>{Info(
                          ("Node ID successfully changed to " + std::to_string(c.nodeId) + ".").c_str())});
        }
    }
}

TEST_P(NodeCommandsEndToEndTest, NodeIdChangeMovesTheNodeIdOfTheSettings) {
    ChangeNodeId(kNewNode, true);
    ASSERT_EQ(CurrentNodeId.load(), kNewNode);
    const int settingsId =
        GetParam() == kTransportCan ? NetworkSettings.canNodeId : NetworkSettings.serialNodeId;
    EXPECT_EQ(settingsId, kNewNode) << "the wizard's connect looks at the new id";
    const ProgramSettings profile(app_->Settings());
    const int storedId = GetParam() == kTransportCan ? profile.CanNodeId(0) : profile.SerialNodeId(0);
    EXPECT_EQ(storedId, kNewNode) << "the next start looks at the new id";
}

TEST_P(NodeCommandsEndToEndTest, NodeIdChangeToTheIdOfAnotherDriveIsRefused) {
    const auto other = network_->AddDrive(DriveFamily::kK388, kNewNode);
    ChangeNodeId(kNewNode, true);
    EXPECT_EQ(NewRowTexts(), std::vector<std::string>{Error("Error changing Node ID.")});
    EXPECT_EQ(CurrentNodeId.load(), kNode);
    EXPECT_EQ(network_->NodeIdOf(*drive_), kNode);
    EXPECT_EQ(network_->NodeIdOf(*other), kNewNode);
    EXPECT_EQ(Explorer().ConnectedItem()->text(0), QStringLiteral("Controller Node ID: 3"));
    EXPECT_TRUE(DriveAnswers());
    std::uint32_t productCode = 0;
    ASSERT_EQ(LinkReadRegister(0x1018, 2, &productCode, sizeof productCode, kReadMs), kLinkOk);
    EXPECT_EQ(productCode, drive_->Peek(0x1018, 2)->value) << "still the connected drive";
}

// --- bit rate ----------------------------------------------------------------------------------------

TEST_P(NodeCommandsEndToEndTest, BitRateChangeTakesEffectAfterStoreAndReset) {
    const std::uint8_t first = network_->FirstBaudCode();
    const std::uint8_t other = network_->OtherBaudCode();
    ChangeBaudRate(other);
    ASSERT_EQ(NewRowTexts().size(), 1u);
    EXPECT_EQ(NewRows()[0].type, kMessageInformation);
    EXPECT_TRUE(NewRows()[0].text.startsWith(QStringLiteral("Device baudrate successfully changed to ")));
    // Nothing changes on the network before the store and the reset.
    EXPECT_EQ(network_->BaudCodeOf(*drive_), first);
    EXPECT_TRUE(DriveAnswers());

    Mark();
    ASSERT_TRUE(RunFromMenu(kCmdSaveToNvm));
    EXPECT_EQ(NewRowTexts(),
              std::vector<std::string>{Info("Save to non-volatile memory completed successfully.")});
    // A CAN drive sends its boot-up at the new rate already, which the master at the old rate
    // never hears: the reset goes out but is not confirmed.
    const std::int32_t reset = LinkResetNode();
    if (GetParam() == kTransportCan) {
        EXPECT_LT(reset, kLinkOk);
    } else {
        ASSERT_EQ(reset, kLinkOk);
    }
    EXPECT_TRUE(WaitFor([&] { return network_->BaudCodeOf(*drive_) == other; }, kBoundMs));
    EXPECT_FALSE(DriveAnswers(kSilentReadMs)) << "silent at the old rate";

    ASSERT_TRUE(RunFromMenu(kCmdDisconnectNode));
    ASSERT_TRUE(WaitFor([&] { return CurrentTransport.load() == kTransportNone; }, kBoundMs));
    ConnectAt(other, kNode);
    EXPECT_TRUE(DriveAnswers()) << "answers at the new rate";
}

TEST_P(NodeCommandsEndToEndTest, TheRateInUseSendsNothing) {
    ChangeBaudRate(network_->FirstBaudCode());
    EXPECT_TRUE(NewRowTexts().empty());
    EXPECT_TRUE(std::none_of(boxes_.begin(), boxes_.end(), [](const Box& box) {
        return box.text == QLatin1String(kBaudRateChangeWarningText);
    }));
}

// --- restore and reset -------------------------------------------------------------------------------

TEST_P(NodeCommandsEndToEndTest, RestoreWithResetBringsBackTheDefaultsAndEndsTheConnection) {
    const std::int64_t factory = drive_->Info(kStoredIndex, 0)->defaultValue;
    ASSERT_EQ(drive_->Write(kStoredIndex, 0, kStoredValue), sim::WriteResult::kOk);
    ASSERT_EQ(drive_->Write(sim::kStoreParametersIndex, sim::kStoreAllSub, sim::kStoreSignature),
              sim::WriteResult::kOk);
    answers_[kResetNow] = MessageBoxResult::kYes;
    answers_[kDisconnect] = MessageBoxResult::kYes;

    ASSERT_TRUE(RunFromMenu(kCmdRestoreDefaults));
    EXPECT_EQ(NewRowTexts(),
              (std::vector<std::string>{Info("Restore default parameters process completed successfully."),
                                        Info("Node reset completed successfully."),
                                        Warning("Node has been disconnected.")}));
    // Over the serial line the reset is a write the drive does not answer: it may still be on its
    // way when the command ends.
    EXPECT_TRUE(WaitFor([&] { return drive_->Peek(kStoredIndex, 0)->value == factory; }, kBoundMs))
        << drive_->Peek(kStoredIndex, 0)->value;
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
    EXPECT_EQ(frame_->StatusPane(0)->text(), QStringLiteral("Not Connected"));
    EXPECT_EQ(Explorer().ConnectedItem(), nullptr);
    EXPECT_EQ(app_->DriveReady, 0);
}

TEST_P(NodeCommandsEndToEndTest, RestoreWithoutResetTakesEffectAtTheNextPowerCycle) {
    const std::int64_t factory = drive_->Info(kStoredIndex, 0)->defaultValue;
    ASSERT_EQ(drive_->Write(kStoredIndex, 0, kStoredValue), sim::WriteResult::kOk);
    ASSERT_EQ(drive_->Write(sim::kStoreParametersIndex, sim::kStoreAllSub, sim::kStoreSignature),
              sim::WriteResult::kOk);
    answers_[kResetNow] = MessageBoxResult::kNo;

    ASSERT_TRUE(RunFromMenu(kCmdRestoreDefaults));
    EXPECT_EQ(NewRowTexts(),
              std::vector<std::string>{Info("Restore default parameters process completed successfully.")});
    EXPECT_EQ(CurrentNodeId.load(), kNode);
    EXPECT_EQ(drive_->Peek(kStoredIndex, 0)->value, kStoredValue);
    drive_->PowerCycle();
    EXPECT_EQ(drive_->Peek(kStoredIndex, 0)->value, factory);
}

// --- controlword commands ----------------------------------------------------------------------------

TEST_P(NodeCommandsEndToEndTest, EveryFsaCommandDrivesTheStateMachine) {
    struct Step {
        DriveCommand command;
        Cia402State state;
    };
    const Step steps[] = {
        {kDriveCommandDisableVoltage, Cia402State::kSwitchOnDisabled},
        {kDriveCommandShutdown, Cia402State::kReadyToSwitchOn},
        {kDriveCommandSwitchOn, Cia402State::kSwitchedOn},
        {kDriveCommandEnableOperation, Cia402State::kOperationEnabled},
        {kDriveCommandDisableOperation, Cia402State::kSwitchedOn},
        {kDriveCommandSwitchOnEnableOperation, Cia402State::kOperationEnabled},
        {kDriveCommandQuickStop, Cia402State::kQuickStopActive},
        // Without a fault the reset bit changes nothing; no other command is taken while it is set.
        {kDriveCommandFaultReset, Cia402State::kQuickStopActive},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(kDriveCommandTexts[step.command]);
        const std::uint16_t before = static_cast<std::uint16_t>(drive_->Peek(0x6040, 0)->value);
        Mark();
        SendFsaCommand(step.command);
        EXPECT_EQ(NewRowTexts(), std::vector<std::string>{Info("FSA Command sent")});
        EXPECT_EQ(drive_->Peek(0x6040, 0)->value, DriveCommandControlword(step.command, before));
        EXPECT_EQ(drive_->State(), step.state);
    }
}

TEST_P(NodeCommandsEndToEndTest, FaultResetClearsALatchedFaultAndSwitchesOn) {
    drive_->InjectFault(0x2310);
    ASSERT_EQ(drive_->State(), Cia402State::kFault);
    Mark();
    RunFromToolbar(kCmdFaultReset);
    EXPECT_EQ(drive_->State(), Cia402State::kSwitchedOn);
    for (const LogRow& row : NewRows()) {
        EXPECT_NE(row.type, kMessageError) << row.text.toStdString();
        EXPECT_NE(row.text, QStringLiteral("FSA Command sent"));
    }
}

// --- device type -------------------------------------------------------------------------------------

// The drive moved to another id and back is the same drive: connected again, the explorer shows
// the device type the scan read.
TEST_P(NodeCommandsEndToEndTest, NodeIdChangeAndBackKeepsTheDeviceType) {
    const auto deviceType =
        static_cast<std::uint32_t>(drive_->Peek(kDeviceTypeIndex, kDeviceTypeSubindex)->value);
    ASSERT_NE(deviceType, 0u);
    const std::string shown = QString::asprintf("Device type: 0x%02X", deviceType).toStdString();
    ASSERT_EQ(Explorer().ConnectedItem()->child(0)->text(0).toStdString(), shown);
    ChangeNodeId(kNewNode, true);
    ChangeNodeId(kNode, true);
    ASSERT_EQ(CurrentNodeId.load(), kNode) << ::testing::PrintToString(NewRowTexts());

    ASSERT_TRUE(RunFromMenu(kCmdDisconnectNode));
    ASSERT_TRUE(WaitFor([&] { return CurrentTransport.load() == kTransportNone; }, kBoundMs));
    const std::vector<QTreeWidgetItem*> items = Explorer().NodeItems(GetParam());
    ASSERT_EQ(items.size(), 1u);
    ASSERT_TRUE(RunFromExplorerMenu(Explorer(), items[0], kCmdConnectNode));
    ASSERT_TRUE(WaitFor([&] { return app_->DriveReady == 1; }, kBoundMs));
    ASSERT_EQ(Explorer().ConnectedItem(), items[0]);
    EXPECT_EQ(items[0]->text(0), QStringLiteral("Controller Node ID: 3"));
    EXPECT_EQ(items[0]->child(0)->text(0).toStdString(), shown);
    const NodeInfo* record = NodeMapOfTransport(GetParam())->FindNode(kNode);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->deviceType, deviceType);
}

// --- the drive state shown ---------------------------------------------------------------------------

// A drive that sends its statusword only when asked: after every controlword command the status
// bar shows the state the command left the drive in.
TEST_P(NodeCommandsEndToEndTest, EachFsaCommandShowsTheStateOfADriveThatDoesNotSendIt) {
    ASSERT_TRUE(ShowsState("SWITCHEDON")) << ShownState();
    network_->MuteStatusword(*drive_);
    struct Step {
        DriveCommand command;
        const char* shown;
    };
    const Step steps[] = {
        {kDriveCommandSwitchOnEnableOperation, "OPERATIONENABLED"},
        {kDriveCommandShutdown, "READYTOSWITCHON"},
        {kDriveCommandSwitchOn, "SWITCHEDON"},
        {kDriveCommandEnableOperation, "OPERATIONENABLED"},
        {kDriveCommandDisableOperation, "SWITCHEDON"},
        {kDriveCommandDisableVoltage, "SWITCHON_DISABLED"},
    };
    Mark();
    for (const Step& step : steps) {
        SCOPED_TRACE(kDriveCommandTexts[step.command]);
        SendFsaCommand(step.command);
        EXPECT_TRUE(ShowsState(step.shown)) << ShownState();
    }
    // A fault the drive did not tell, and the fault reset that clears it.
    drive_->InjectFault(0x2310);
    RunFromToolbar(kCmdFaultReset);
    EXPECT_EQ(drive_->State(), Cia402State::kSwitchedOn);
    EXPECT_TRUE(ShowsState("SWITCHEDON")) << ShownState();
    for (const LogRow& row : NewRows()) {
        EXPECT_NE(row.type, kMessageError) << row.text.toStdString();
    }
}

// The same after each node command: the drive changed its state unseen before the command.
TEST_P(NodeCommandsEndToEndTest, EachNodeCommandShowsTheStateOfADriveThatDoesNotSendIt) {
    ASSERT_TRUE(ShowsState("SWITCHEDON")) << ShownState();
    network_->MuteStatusword(*drive_);
    answers_[kResetNow] = MessageBoxResult::kNo;
    struct Step {
        const char* name;
        std::function<void()> run;
        std::int64_t controlword;  // given to the drive behind the program's back
        const char* shown;
    };
    const std::vector<Step> steps = {
        {"store", [this] { EXPECT_TRUE(RunFromMenu(kCmdSaveToNvm)); }, sim::kControlShutdown,
         "READYTOSWITCHON"},
        {"bit rate", [this] { ChangeBaudRate(network_->OtherBaudCode()); }, sim::kControlSwitchOnCommand,
         "SWITCHEDON"},
        {"restore", [this] { EXPECT_TRUE(RunFromMenu(kCmdRestoreDefaults)); }, sim::kControlShutdown,
         "READYTOSWITCHON"},
        {"node id", [this] { ChangeNodeId(kNewNode, false); }, sim::kControlSwitchOnCommand, "SWITCHEDON"},
    };
    Mark();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(drive_->SetValue(sim::kControlwordIndex, 0, step.controlword));
        step.run();
        EXPECT_TRUE(ShowsState(step.shown)) << ShownState();
    }
    for (const LogRow& row : NewRows()) {
        EXPECT_NE(row.type, kMessageError) << row.text.toStdString();
    }
}

// The README's first example: a motion test, stopped, leaves the drive switched on, and the FSA
// command "Shutdown" after it readies it; the status bar shows each.
TEST_P(NodeCommandsEndToEndTest, AMotionTestEndShowsTheStateItLeftADriveThatDoesNotSendIt) {
    kinetra::sim::MotionTicker ticker;  // the drive's motor runs in real time
    ticker.Add(drive_);
    network_->MuteStatusword(*drive_);
    answers_[QLatin1String(kApplyTestedValuesText)] = MessageBoxResult::kNo;
    SendFsaCommand(kDriveCommandSwitchOnEnableOperation);
    ASSERT_TRUE(ShowsState("OPERATIONENABLED")) << ShownState();
    bool ran = false;
    bool stoppedShown = false;
    SetModalDialogHandler([&](QDialog& dialog) {
        auto& test = dynamic_cast<CDriveTestDialog&>(dialog);
        Control<QRadioButton>(dialog, kMotionVelocityRadio)->click();
        Control<QPushButton>(dialog, kDriveTestStart)->click();
        ran = test.IsRunning();
        Control<QPushButton>(dialog, kDriveTestStop)->click();
        stoppedShown = ShowsState("SWITCHEDON");
        Control<QPushButton>(dialog, kDriveTestDone)->click();
        return dialog.result();
    });
    RunFromToolbar(kCmdTestMotionModes);
    RestoreDialogs();
    ASSERT_TRUE(ran) << ::testing::PrintToString(NewRowTexts()) << boxes_.back().text.toStdString();
    EXPECT_TRUE(stoppedShown) << ShownState();
    EXPECT_EQ(drive_->State(), Cia402State::kSwitchedOn);
    SendFsaCommand(kDriveCommandShutdown);
    EXPECT_TRUE(ShowsState("READYTOSWITCHON")) << ShownState();
    ticker.Remove(*drive_);
}

// --- failures ----------------------------------------------------------------------------------------

TEST_P(NodeCommandsEndToEndTest, EachCommandOfASilentDriveLogsOneErrorAndNoSuccess) {
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string row;
    };
    const std::string controlwordRead = Error("Upload from drive failed - Register 0x6040,0x00.");
    const std::vector<Case> cases = {
        {"node id", [this] { ChangeNodeId(kNewNode, true); }, Error("Error changing Node ID.")},
        {"bit rate", [this] { ChangeBaudRate(network_->OtherBaudCode()); },
         Error("Error changing baudrate.")},
        {"store", [this] { RunFromMenu(kCmdSaveToNvm); },
         Error("Save to non-volatile memory process failed.")},
        {"restore", [this] { RunFromMenu(kCmdRestoreDefaults); },
         Error("Restore default parameters process failed.")},
        {"fsa command", [this] { SendFsaCommand(kDriveCommandShutdown); }, controlwordRead},
        {"fault reset", [this] { RunFromToolbar(kCmdFaultReset); }, controlwordRead},
    };
    answers_[kResetNow] = MessageBoxResult::kYes;
    answers_[kDisconnect] = MessageBoxResult::kYes;
    network_->Silence(*drive_, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mark();
        c.run();
        EXPECT_EQ(NewRowTexts(), std::vector<std::string>{c.row});
        EXPECT_EQ(CurrentNodeId.load(), kNode);
    }
}

TEST_P(NodeCommandsEndToEndTest, ControlwordTheDriveDoesNotTakeIsADownloadFailure) {
    drive_->SetAccessFault(0x6040, 0, sim::AccessDirection::kWrite, sim::AccessFault::kSilence);
    SendFsaCommand(kDriveCommandShutdown);
    EXPECT_EQ(NewRowTexts(),
              std::vector<std::string>{Error("Download to drive failed - Register 0x6040,0x00.")});
    Mark();
    RunFromToolbar(kCmdFaultReset);
    EXPECT_EQ(NewRowTexts(),
              std::vector<std::string>{Error("Download to drive failed - Register 0x6040,0x00.")});
}

TEST_P(NodeCommandsEndToEndTest, FailedResetAfterARestoreLogsOneErrorAndStillDisconnects) {
    network_->FailReset(*drive_);
    answers_[kResetNow] = MessageBoxResult::kYes;
    answers_[kDisconnect] = MessageBoxResult::kYes;
    ASSERT_TRUE(RunFromMenu(kCmdRestoreDefaults));
    EXPECT_EQ(NewRowTexts(),
              (std::vector<std::string>{Info("Restore default parameters process completed successfully."),
                                        Error("Restore default parameters process failed."),
                                        Warning("Node has been disconnected.")}));
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
}

INSTANTIATE_TEST_SUITE_P(Networks, NodeCommandsEndToEndTest,
                         ::testing::Values(kTransportSerial, kTransportCan),
                         [](const ::testing::TestParamInfo<Transport>& param) {
                             return std::string(param.param == kTransportCan ? "can" : "serial");
                         });

}  // namespace
