// The node commands of the main frame with the link's fake transports, over CAN and the serial
// line: the node-id and bit-rate dialogs through their widgets, the questions each command asks,
// the transport calls in their order, and the one log row of every outcome.
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ShellTestSupport.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "network/NodeCommandDialogs.h"
#include "panes/NetExplorerPane.h"
#include "shell/CommandIds.h"

namespace {

// Upper bound in milliseconds for WaitFor in SetUp; if the startup timer is still pending after
// this long, the ASSERT ends SetUp.
constexpr int kBoundMs = 10000;
// Id of the drive connected in SetUp; the node-id dialog must open with this value.
constexpr std::uint8_t kNode = 4;
// Id chosen in the node-id dialog; the expected log text "changed to 9" and tree text "Node ID: 9"
// both follow from it.
constexpr std::uint8_t kNewNode = 9;
// Cursor position set before a dialog is triggered, so that the dialog's position can be compared
// with the cursor.
constexpr QPoint kCursor(123, 45);

// Must match the shown question exactly: it is both the key into answers_ and the text compared
// with boxes_.
const QString kCanReset = QStringLiteral(
    "Change node-ID will reset CANopen device (NMT service reset communication).\nContinue anyway?");
// Asked after a successful restore; its answer in answers_ decides whether a reset follows.
const QString kResetNow = QStringLiteral(
    "The restored values will be set valid after the device is reset or power cycled.\nReset the device "
    "now?");
const QString kDisconnect = QLatin1String(kDisconnectQuestionText);
const QString kBaudWarning = QLatin1String(kBaudRateChangeWarningText);

// Does nothing when the dialog has no control with that id; the handlers then still return
// dialog.result().
void Click(QDialog& dialog, int button) {
    if (QPushButton* b = Control<QPushButton>(dialog, button)) {
        b->click();
    }
}

// One log row reduced to type and text; the defaulted == lets whole vectors of rows be compared
// with EXPECT_EQ.
struct Row {
    MessageType type;
    QString text;
    bool operator==(const Row&) const = default;
};

// Lets googletest print a Row in a failure message, with the type as its integer value.
void PrintTo(const Row& row, std::ostream* out) {
    *out << int{row.type} << ":" << row.text.toStdString();
}

// Parameterized by transport, so each TEST_P runs once over CAN and once over the serial line,
// with Can() and Side() choosing the matching fake names and results.
class NodeCommandsTest : public ShellTest, public ::testing::WithParamInterface<Transport> {
  protected:
    // Order matters here: the settings texts are set before Start, the startup timer must finish
    // before the test acts, the node is marked connected before the tree is filled, and
    // rowsBefore_ is taken last so that rows logged by setup are not counted as the command's.
    void SetUp() override {
        ShellTest::SetUp();
        NetworkSettings.serialSettingsText = QStringLiteral("/dev/pts/9, 115200 bps");
        NetworkSettings.canSettingsText = QStringLiteral("Usbgate, 1 Mbps, 0, 0");
        frame_ = &Start();
        ASSERT_TRUE(WaitFor([&] { return !frame_->StartupTimerPending(); }, kBoundMs));
        // The connected drive, listed, shown connected and selected in the explorer, set up.
        if (GetParam() == kTransportCan) {
            // Connects the fake CAN transport to the node.
            ConnectCan(kNode);
            CanNodeMap.FindOrAddNode(kNode).connected = 1;
        } else {
            ConnectSerial(kNode);
            SerialNodeMap.FindOrAddNode(kNode).connected = 1;
        }
        // The tree is filled only after the node is marked connected, so that ConnectedItem
        // exists; the ASSERT_NE ends SetUp otherwise.
        CNetExplorerPane& explorer = *frame_->NetworkExplorer();
        explorer.FillNetworkTree(GetParam());
        ASSERT_NE(explorer.ConnectedItem(), nullptr);
        explorer.Tree()->setCurrentItem(explorer.ConnectedItem());
        // The controlword commands need a set-up drive; CommandsOutsideTheirRuleDoNothing clears
        // this flag to turn them off.
        app_->DriveReady = 1;
        // Seeds the registers the commands read, before the command state is refreshed.
        Fake().SetRegister<std::uint16_t>(0x6040, 0, kControlword);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kStatusword);
        Fake().SetRegister<std::uint32_t>(0x1010, 1, 1);
        Fake().SetRegister<std::uint32_t>(0x1011, 1, 1);
        // Recomputes which actions are enabled from the selection and drive state set just above.
        frame_->UpdateCommandUi();
        // Start of this test's rows: NewRows reports only rows logged after this index.
        rowsBefore_ = LogRows().size();
    }

    // RestoreDialogs runs before the base TearDown.
    void TearDown() override {
        RestoreDialogs();
        ShellTest::TearDown();
    }

    bool Can() const { return GetParam() == kTransportCan; }
    // The fake keeps call names and results per side, so every lookup and SetResult goes through
    // this choice.
    FakeSide Side() const { return Can() ? FakeSide::kCan : FakeSide::kSerial; }

    // The rows the command added.
    std::vector<Row> NewRows() const {
        // Copies rows from rowsBefore_ to the end; if nothing was logged since, the result is
        // empty.
        std::vector<Row> rows;
        const auto all = LogRows();
        for (std::size_t i = rowsBefore_; i < all.size(); ++i) {
            rows.push_back({all[i].type, all[i].text});
        }
        return rows;
    }
    // Texts of the message boxes shown, in the order they were shown.
    std::vector<QString> BoxTexts() const {
        std::vector<QString> texts;
        for (const Box& box : boxes_) {
            texts.push_back(box.text);
        }
        return texts;
    }
    // The node commands the fake was asked for, in order (register transfers left out).
    std::vector<std::string> NodeCalls() const {
        // Only these names are kept, in call order. For example, recorded calls readRegister,
        // changeNodeId, lssStore and storeParameters give changeNodeId, lssStore, storeParameters.
        static const std::vector<std::string> commands = {"changeNodeId",    "setNodeId", "changeBitRate",
                                                          "setBaudRate",     "lssStore",  "storeParameters",
                                                          "restoreDefaults", "resetNode"};
        std::vector<std::string> calls;
        for (const std::string& name : Fake().CallNames(Side())) {
            if (std::find(commands.begin(), commands.end(), name) != commands.end()) {
                calls.push_back(name);
            }
        }
        return calls;
    }
    // Keeps every write to index 0x6040, whatever the subindex, truncated to 16 bits.
    std::vector<std::uint16_t> ControlwordWrites() const {
        std::vector<std::uint16_t> words;
        for (const FakeWrite& write : Fake().Writes()) {
            if (write.index == 0x6040) {
                words.push_back(static_cast<std::uint16_t>(FakeTransport::SignedValue(write)));
            }
        }
        return words;
    }
    // Over CAN a store is lssStore followed by storeParameters; over the serial line it is
    // storeParameters alone.
    std::string StoreCalls() const { return Can() ? "lssStore,storeParameters" : "storeParameters"; }
    // Comma-joined, with no leading or trailing comma: {"a", "b"} gives "a,b" and an empty list
    // gives "".
    static std::string Joined(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) {
            text += (text.empty() ? "" : ",") + name;
        }
        return text;
    }
    // An empty QString when no tree item is marked connected.
    QString ConnectedItemText() const {
        const QTreeWidgetItem* item = frame_->NetworkExplorer()->ConnectedItem();
        return item != nullptr ? item->text(0) : QString();
    }

    // Runs the node-id dialog with a new id and the save box as given, then OK.
    void ChangeNodeId(int newId, bool save) {
        // The handler takes the place of the modal run: it sets the spin box and the save box,
        // clicks OK, and its return value is taken as the dialog's result.
        SetModalDialogHandler([newId, save](QDialog& dialog) {
            Control<QSpinBox>(dialog, kIdNodeIdEdit)->setValue(newId);
            Control<QCheckBox>(dialog, kIdSaveToNvmCheck)->setChecked(save);
            Click(dialog, kIdDialogOk);
            return dialog.result();
        });
        // Only the CAN path asks this question; over the serial line the answer is never read.
        answers_[kCanReset] = MessageBoxResult::kYes;
        frame_->Action(kCmdChangeNodeId)->trigger();
    }

    // Runs the bit-rate dialog choosing the entry at row, then OK.
    void ChangeBaudRate(int row) {
        // Row 0 is the rate in use with the default codes, which
        // TheRateInUseClosesTheDialogWithoutWarningOrCommand relies on.
        SetModalDialogHandler([row](QDialog& dialog) {
            Control<QComboBox>(dialog, kIdNewBaudCombo)->setCurrentIndex(row);
            Click(dialog, kIdDialogOk);
            return dialog.result();
        });
        frame_->Action(kCmdChangeBaudRate)->trigger();
    }

    // The list index is set before UpdateCommandUi, so that the frame reads the new command; the
    // ASSERT ends only this helper, not the calling test.
    void SelectFsaCommand(int command) {
        frame_->FsaCommandList()->setCurrentIndex(command);
        frame_->UpdateCommandUi();
        ASSERT_EQ(frame_->FsaCommandIndex(), command);
    }

    // Controlword seeded in 0x6040; the expected writes are derived from it by
    // DriveCommandControlword.
    static constexpr std::uint16_t kControlword = 0x000F;
    static constexpr std::uint16_t kStatusword = 0x0237;  // operation enabled
    // Frame started in SetUp.
    CMainFrame* frame_ = nullptr;
    // Tests that trigger several commands move this index before each one, so that NewRows holds
    // only that command's rows.
    std::size_t rowsBefore_ = 0;
};

const Row kStoreFailed{kMessageError, QStringLiteral("Save to non-volatile memory process failed.")};

// --- node id ---------------------------------------------------------------------------------------

TEST_P(NodeCommandsTest, NodeIdDialogStartsAtTheCurrentIdWithTheSaveBoxTicked) {
    // Set by the handler, so that a dialog that never opened cannot pass with none of the checks
    // inside having run.
    bool seen = false;
    QCursor::setPos(kCursor);
    SetModalDialogHandler([&](QDialog& dialog) {
        seen = true;
        EXPECT_EQ(dialog.pos(), QCursor::pos()) << "opens at the mouse cursor";
        EXPECT_EQ(dialog.objectName(), QString::number(kDlgChangeNodeId));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("New node ID"));
        QSpinBox* spin = Control<QSpinBox>(dialog, kIdNodeIdEdit);
        EXPECT_EQ(spin->value(), kNode);
        EXPECT_EQ(spin->minimum(), 1);
        EXPECT_EQ(spin->maximum(), 127);
        EXPECT_FALSE(spin->accessibleName().isEmpty());
        QCheckBox* save = Control<QCheckBox>(dialog, kIdSaveToNvmCheck);
        EXPECT_TRUE(save->isChecked());
        EXPECT_EQ(save->accessibleName(), QStringLiteral("Save to non-volatile memory"));
        // Cancelled, so afterwards the command must have made no call, logged no row and asked
        // nothing.
        Click(dialog, kIdDialogCancel);
        return dialog.result();
    });
    frame_->Action(kCmdChangeNodeId)->trigger();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(NodeCalls().empty());
    EXPECT_TRUE(NewRows().empty());
    EXPECT_TRUE(boxes_.empty());
}

TEST_P(NodeCommandsTest, NodeIdChangeWithTheBoxTickedStoresAfterwardsAndLogsOnlyTheChange) {
    ChangeNodeId(kNewNode, true);
    // CAN expects "changeNodeId,lssStore,storeParameters", the serial line
    // "setNodeId,storeParameters": the store always follows the change.
    EXPECT_EQ(Joined(NodeCalls()), (Can() ? "changeNodeId," : "setNodeId,") + StoreCalls());
    EXPECT_EQ(CurrentNodeId.load(), kNewNode);
    // The explorer's connected item is renamed with the new id.
    EXPECT_EQ(ConnectedItemText(), QStringLiteral("Controller Node ID: 9"));
    // A successful store adds no row of its own; only the change is logged.
    EXPECT_EQ(
        NewRows(),
        (std::vector<Row>{{kMessageInformation, QStringLiteral("Node ID successfully changed to 9.")}}));
    // Over CAN the change resets the node's communication: asked first, with a warning.
    if (Can()) {
        // The one question is a Yes/No warning, answered Yes by ChangeNodeId.
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].text, kCanReset);
        EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kWarning);
        EXPECT_EQ(boxes_[0].buttons, MessageBoxButtons::kYesNo);
    } else {
        EXPECT_TRUE(boxes_.empty());
    }
}

TEST_P(NodeCommandsTest, NodeIdChangeWithoutTheBoxStoresNothing) {
    // With the save box cleared, neither store call is made.
    ChangeNodeId(kNewNode, false);
    EXPECT_EQ(Joined(NodeCalls()), Can() ? "changeNodeId" : "setNodeId");
    EXPECT_EQ(
        NewRows(),
        (std::vector<Row>{{kMessageInformation, QStringLiteral("Node ID successfully changed to 9.")}}));
}

TEST_P(NodeCommandsTest, FailedStoreAfterANodeIdChangeIsLoggedBeforeTheChange) {
    // Makes the fake return -1 for this call name on this side, which the command treats as a
    // failure.
    Fake().SetResult(Side(), "storeParameters", -1);
    ChangeNodeId(kNewNode, true);
    // The id still changes: a failed store does not undo the change.
    EXPECT_EQ(CurrentNodeId.load(), kNewNode);
    // The store's error row comes first and the change's success row after it.
    EXPECT_EQ(NewRows(), (std::vector<Row>{
                             kStoreFailed,
                             {kMessageInformation, QStringLiteral("Node ID successfully changed to 9.")}}));
}

TEST_P(NodeCommandsTest, FailedNodeIdChangeLogsOneErrorAndChangesNothing) {
    // The change itself fails, so no store must follow.
    Fake().SetResult(Side(), Can() ? "changeNodeId" : "setNodeId", -1);
    const QString before = ConnectedItemText();
    ChangeNodeId(kNewNode, true);
    EXPECT_EQ(Joined(NodeCalls()), Can() ? "changeNodeId" : "setNodeId") << "no store after a failure";
    // The id and the tree text keep their old values.
    EXPECT_EQ(CurrentNodeId.load(), kNode);
    EXPECT_EQ(ConnectedItemText(), before);
    EXPECT_EQ(NewRows(), (std::vector<Row>{{kMessageError, QStringLiteral("Error changing Node ID.")}}));
}

TEST_P(NodeCommandsTest, OkWithTheCurrentIdChangesNothing) {
    // OK with an unchanged id returns before the CAN question, so not even a box is shown.
    ChangeNodeId(kNode, true);
    EXPECT_TRUE(NodeCalls().empty());
    EXPECT_TRUE(NewRows().empty());
    EXPECT_TRUE(boxes_.empty());
}

TEST_P(NodeCommandsTest, NoToTheCanResetQuestionChangesNothing) {
    // The save box keeps its initial ticked state here.
    SetModalDialogHandler([](QDialog& dialog) {
        Control<QSpinBox>(dialog, kIdNodeIdEdit)->setValue(kNewNode);
        Click(dialog, kIdDialogOk);
        return dialog.result();
    });
    // No is only read on the CAN path.
    answers_[kCanReset] = MessageBoxResult::kNo;
    frame_->Action(kCmdChangeNodeId)->trigger();
    if (Can()) {
        EXPECT_EQ(BoxTexts(), std::vector<QString>{kCanReset});
        EXPECT_TRUE(NodeCalls().empty());
        EXPECT_TRUE(NewRows().empty());
        EXPECT_EQ(CurrentNodeId.load(), kNode);
    } else {
        // A serial node-id change resets nothing: nothing is asked.
        EXPECT_TRUE(boxes_.empty());
        // The save box was left ticked, so the store follows the change.
        EXPECT_EQ(Joined(NodeCalls()), "setNodeId,storeParameters");
        EXPECT_EQ(CurrentNodeId.load(), kNewNode);
    }
}

// --- bit rate --------------------------------------------------------------------------------------

TEST_P(NodeCommandsTest, BitRateDialogListsTheTransportsRatesWithTheCurrentOneSelected) {
    // The second entry of each table is in use.
    NetworkSettings.canBaudCode = CanBaudTable[1].code;
    // Both codes are set because each run uses only one of the tables.
    NetworkSettings.serialBaudCode = SerialBaudTable[1].code;
    // Filled inside the handler and checked after the trigger returns, once the dialog is gone.
    QStringList listed;
    int selected = -1;
    QString label;
    QCursor::setPos(kCursor);
    SetModalDialogHandler([&](QDialog& dialog) {
        EXPECT_EQ(dialog.pos(), QCursor::pos()) << "opens at the mouse cursor";
        EXPECT_EQ(dialog.objectName(), QString::number(kDlgChangeBaudRate));
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Device baudrate"));
        QComboBox* list = Control<QComboBox>(dialog, kIdNewBaudCombo);
        for (int i = 0; i < list->count(); ++i) {
            listed.push_back(list->itemText(i));
        }
        selected = list->currentIndex();
        label = list->accessibleName();
        Click(dialog, kIdDialogCancel);
        return dialog.result();
    });
    frame_->Action(kCmdChangeBaudRate)->trigger();
    // Entries follow table order: four CAN rates, two serial ones.
    const QStringList expected = Can() ? QStringList{"1 Mbps", "500 Kbps", "250 Kbps", "125 Kbps"}
                                       : QStringList{"115200 bps", "9600 bps"};
    EXPECT_EQ(listed, expected);
    // Row 1 is selected, matching the codes set at the top of this test.
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(label, QStringLiteral("New baudrate:"));
    EXPECT_TRUE(NodeCalls().empty());
}

TEST_P(NodeCommandsTest, BitRateChangeWarnsThenSendsTheChosenCode) {
    // No answer is set for the warning, yet the command goes ahead, as the call list below shows.
    ChangeBaudRate(1);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, kBaudWarning);
    EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kWarning);
    EXPECT_EQ(boxes_[0].buttons, MessageBoxButtons::kOkCancel);
    EXPECT_EQ(Joined(NodeCalls()), Can() ? "changeBitRate" : "setBaudRate");
    // Code and text of table row 1, the row chosen through ChangeBaudRate(1).
    const std::uint8_t code = Can() ? CanBaudTable[1].code : SerialBaudTable[1].code;
    const QString text = QLatin1String(Can() ? CanBaudTable[1].text : SerialBaudTable[1].text);
    // Each rate call carries exactly one argument, the chosen code.
    for (const FakeCall& call : Fake().Calls()) {
        if (call.name == "changeBitRate" || call.name == "setBaudRate") {
            EXPECT_EQ(call.args, std::vector<std::int64_t>{code});
        }
    }
    EXPECT_EQ(NewRows(),
              (std::vector<Row>{{kMessageInformation,
                                 QStringLiteral("Device baudrate successfully changed to %1.").arg(text)}}));
    // The network keeps its rate until it is configured again.
    EXPECT_EQ(NetworkSettings.canBaudCode, 0);
    EXPECT_EQ(NetworkSettings.serialBaudCode, 0);
}

TEST_P(NodeCommandsTest, TheRateInUseClosesTheDialogWithoutWarningOrCommand) {
    // Row 0 is the rate in use: the dialog closes with no warning and no call.
    ChangeBaudRate(0);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_TRUE(NodeCalls().empty());
    EXPECT_TRUE(NewRows().empty());
}

TEST_P(NodeCommandsTest, CancelledWarningSendsNothing) {
    // Cancel to the warning stops the command before any transport call.
    answers_[kBaudWarning] = MessageBoxResult::kCancel;
    ChangeBaudRate(1);
    EXPECT_EQ(BoxTexts(), std::vector<QString>{kBaudWarning});
    EXPECT_TRUE(NodeCalls().empty());
    EXPECT_TRUE(NewRows().empty());
}

TEST_P(NodeCommandsTest, FailedBitRateChangeLogsOneError) {
    // A failed rate call gives one error row and no success row.
    Fake().SetResult(Side(), Can() ? "changeBitRate" : "setBaudRate", -1);
    ChangeBaudRate(1);
    EXPECT_EQ(NewRows(), (std::vector<Row>{{kMessageError, QStringLiteral("Error changing baudrate.")}}));
}

// --- restore and reset -----------------------------------------------------------------------------

const Row kRestoreDone{kMessageInformation,
                       QStringLiteral("Restore default parameters process completed successfully.")};
// Logged both when the restore fails and when the later reset fails.
const Row kRestoreFailed{kMessageError, QStringLiteral("Restore default parameters process failed.")};
const Row kResetDone{kMessageInformation, QStringLiteral("Node reset completed successfully.")};
const Row kDisconnected{kMessageWarning, QStringLiteral("Node has been disconnected.")};

// One scenario: the answers to the two questions, which of the two calls fail, and the boxes,
// calls, rows and connection state expected afterwards.
struct RestoreCase {
    const char* name;
    MessageBoxResult resetNow;
    MessageBoxResult disconnect;
    bool restoreFails;
    bool resetFails;
    std::vector<QString> boxes;
    std::string calls;
    std::vector<Row> rows;
    bool connectedAfter;
};

TEST_P(NodeCommandsTest, RestoreDefaultsAsksBeforeTheResetAndLogsEachOutcomeOnce) {
    // Traced outcomes: a failed restore asks nothing; No to the reset asks nothing more; No to
    // disconnecting sends no reset; a failed reset still logs the restore, the failure and the
    // disconnection, in that order.
    const std::vector<RestoreCase> cases = {
        {"reset and disconnect",
         MessageBoxResult::kYes,
         MessageBoxResult::kYes,
         false,
         false,
         {kResetNow, kDisconnect},
         "restoreDefaults,resetNode",
         {kRestoreDone, kResetDone, kDisconnected},
         false},
        {"no reset",
         MessageBoxResult::kNo,
         MessageBoxResult::kYes,
         false,
         false,
         {kResetNow},
         "restoreDefaults",
         {kRestoreDone},
         true},
        {"reset but keep the connection",
         MessageBoxResult::kYes,
         MessageBoxResult::kNo,
         false,
         false,
         {kResetNow, kDisconnect},
         "restoreDefaults",
         {kRestoreDone},
         true},
        {"restore fails",
         MessageBoxResult::kYes,
         MessageBoxResult::kYes,
         true,
         false,
         {},
         "restoreDefaults",
         {kRestoreFailed},
         true},
        {"reset fails",
         MessageBoxResult::kYes,
         MessageBoxResult::kYes,
         false,
         true,
         {kResetNow, kDisconnect},
         "restoreDefaults,resetNode",
         {kRestoreDone, kRestoreFailed, kDisconnected},
         false},
    };
    // The cases run in order on one frame, so a case that disconnects leaves the next one to
    // reconnect.
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No transport means the previous case disconnected: the node is connected, listed and
        // selected again, as in SetUp.
        if (CurrentTransport.load() == kTransportNone) {
            Can() ? ConnectCan(kNode) : ConnectSerial(kNode);
            (Can() ? CanNodeMap : SerialNodeMap).FindOrAddNode(kNode).connected = 1;
            frame_->NetworkExplorer()->FillNetworkTree(GetParam());
            frame_->NetworkExplorer()->Tree()->setCurrentItem(frame_->NetworkExplorer()->ConnectedItem());
            app_->DriveReady = 1;
            frame_->UpdateCommandUi();
        }
        // Clears what the fake recorded, so that the calls seen belong to this case; the
        // statusword is then seeded again.
        Fake().Reset();
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kStatusword);
        // Boxes and rows are reset per case, so that each case sees only its own.
        boxes_.clear();
        rowsBefore_ = LogRows().size();
        answers_[kResetNow] = c.resetNow;
        answers_[kDisconnect] = c.disconnect;
        // Both results are set in every case, so a failure from one case cannot carry into the
        // next.
        Fake().SetResult(Side(), "restoreDefaults", c.restoreFails ? -1 : 0);
        Fake().SetResult(Side(), "resetNode", c.resetFails ? -1 : 0);
        frame_->Action(kCmdRestoreDefaults)->trigger();
        EXPECT_EQ(BoxTexts(), c.boxes);
        EXPECT_EQ(Joined(NodeCalls()), c.calls);
        EXPECT_EQ(NewRows(), c.rows);
        // Connection after the command must match the case; a disconnect also clears the frame's
        // state and the connected item.
        EXPECT_EQ(CurrentTransport.load() != kTransportNone, c.connectedAfter);
        if (!c.connectedAfter) {
            EXPECT_EQ(frame_->ConnectionState, CMainFrame::kStateNotConnected);
            EXPECT_EQ(frame_->NetworkExplorer()->ConnectedItem(), nullptr);
        }
    }
}

// --- controlword commands --------------------------------------------------------------------------

TEST_P(NodeCommandsTest, EveryFsaCommandWritesItsControlwordAndIsReportedSent) {
    // Runs every command index from 0 to kDriveCommandCount - 1.
    for (int command = 0; command < kDriveCommandCount; ++command) {
        SCOPED_TRACE(kDriveCommandTexts[command]);
        Fake().Reset();
        // Reseeded each round, so every expected write is derived from the same kControlword.
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kStatusword);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, kControlword);
        rowsBefore_ = LogRows().size();
        SelectFsaCommand(command);
        ASSERT_TRUE(frame_->Action(kCmdSendFsaCommand)->isEnabled());
        frame_->Action(kCmdSendFsaCommand)->trigger();
        // Exactly one write to 0x6040, the command applied to the value read.
        EXPECT_EQ(ControlwordWrites(),
                  std::vector<std::uint16_t>{DriveCommandControlword(command, kControlword)});
        EXPECT_EQ(NewRows(), (std::vector<Row>{{kMessageInformation, QStringLiteral("FSA Command sent")}}));
    }
}

TEST_P(NodeCommandsTest, FsaCommandFailuresLogOneErrorAndNoSuccess) {
    const Row uploadFailed{kMessageError, QStringLiteral("Upload from drive failed - Register 0x6040,0x00.")};
    const Row downloadFailed{kMessageError,
                             QStringLiteral("Download to drive failed - Register 0x6040,0x00.")};
    // Shutdown stands for any command; the failures below come from the register, not the command.
    SelectFsaCommand(kDriveCommandShutdown);

    // A failed read of 0x6040 stops the command before any write.
    Fake().FailRead(0x6040, 0);
    frame_->Action(kCmdSendFsaCommand)->trigger();
    EXPECT_EQ(NewRows(), std::vector<Row>{uploadFailed});
    EXPECT_TRUE(ControlwordWrites().empty());

    // Removes the read failure, so that the next run fails at the write instead.
    Fake().ClearFailures(0x6040, 0);
    Fake().FailWrite(0x6040, 0);
    // Moved so that only the second run's rows are compared.
    rowsBefore_ = LogRows().size();
    frame_->Action(kCmdSendFsaCommand)->trigger();
    EXPECT_EQ(NewRows(), std::vector<Row>{downloadFailed});
}

// After a command the drive's statusword is read, so that the status bar shows the drive's state;
// a failed read is logged after a command that succeeded, and adds nothing to a command's own
// failure row.
TEST_P(NodeCommandsTest, TheStateIsReadAfterACommandAndAFailedReadIsLoggedOnce) {
    const Row uploadFailed{kMessageError, QStringLiteral("Upload from drive failed - Register 0x6040,0x00.")};
    const Row stateFailed{kMessageError, QStringLiteral("Upload from drive failed - Register 0x6041,0x00.")};
    SelectFsaCommand(kDriveCommandShutdown);
    // A successful command is followed by a read of the statusword, which must be the last call
    // made.
    frame_->Action(kCmdSendFsaCommand)->trigger();
    const std::vector<FakeCall> calls = Fake().Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().name, "readRegister");
    EXPECT_EQ(calls.back().args[0], 0x6041);

    // Only the statusword read fails now: its error row follows the success row.
    Fake().FailRead(0x6041, 0);
    rowsBefore_ = LogRows().size();
    frame_->Action(kCmdSendFsaCommand)->trigger();
    EXPECT_EQ(NewRows(),
              (std::vector<Row>{{kMessageInformation, QStringLiteral("FSA Command sent")}, stateFailed}));

    // The 0x6041 failure is still set, yet a command that fails at its own read adds only its own
    // row, with no state read error after it.
    Fake().FailRead(0x6040, 0);
    rowsBefore_ = LogRows().size();
    frame_->Action(kCmdSendFsaCommand)->trigger();
    EXPECT_EQ(NewRows(), std::vector<Row>{uploadFailed});
}

TEST_P(NodeCommandsTest, FaultResetWritesResetShutdownAndSwitchOnAndLogsNothing) {
    // With bit 7 already set the drive first sees it cleared, for a rising edge.
    struct Case {
        std::uint16_t controlword;
        std::vector<std::uint16_t> writes;
    };
    // Shutdown applied to a word with bit 7 set, used by the second case.
    const std::uint16_t shutdownSet = DriveCommandControlword(kDriveCommandShutdown, 0x008F);
    // From 0x000F: writes 0x008F, then shutdown and switch-on built on 0x000F. From 0x008F: writes
    // 0x000F, then 0x008F, then shutdown and switch-on built on 0x008F.
    const Case cases[] = {
        {0x000F,
         {0x008F, DriveCommandControlword(kDriveCommandShutdown, 0x000F),
          DriveCommandControlword(kDriveCommandSwitchOn,
                                  DriveCommandControlword(kDriveCommandShutdown, 0x000F))}},
        {0x008F, {0x000F, 0x008F, shutdownSet, DriveCommandControlword(kDriveCommandSwitchOn, shutdownSet)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controlword);
        Fake().Reset();
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kStatusword);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, c.controlword);
        rowsBefore_ = LogRows().size();
        frame_->Action(kCmdFaultReset)->trigger();
        EXPECT_EQ(ControlwordWrites(), c.writes);
        // A fault reset that succeeds adds no log row.
        EXPECT_TRUE(NewRows().empty());
    }
}

TEST_P(NodeCommandsTest, FaultResetStopsAtTheFirstFailure) {
    // The 0x000F case makes three writes, so failing indices 0 to 2 cover each of them.
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        Fake().Reset();
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kStatusword);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, kControlword);
        // Makes the write at this index fail.
        Fake().FailWriteAt(failing);
        rowsBefore_ = LogRows().size();
        frame_->Action(kCmdFaultReset)->trigger();
        // failing + 1 writes are recorded: the failed write itself counts, and none follows it.
        EXPECT_EQ(ControlwordWrites().size(), static_cast<std::size_t>(failing + 1));
        EXPECT_EQ(NewRows(),
                  (std::vector<Row>{
                      {kMessageError, QStringLiteral("Download to drive failed - Register 0x6040,0x00.")}}));
    }
}

TEST_P(NodeCommandsTest, CommandsOutsideTheirRuleDoNothing) {
    // Another item selected: the node commands stay off; no drive set up: the controlword ones.
    frame_->NetworkExplorer()->Tree()->setCurrentItem(frame_->NetworkExplorer()->RootItem());
    app_->DriveReady = 0;
    frame_->UpdateCommandUi();
    for (const int id :
         {kCmdChangeNodeId, kCmdChangeBaudRate, kCmdRestoreDefaults, kCmdSendFsaCommand, kCmdFaultReset}) {
        EXPECT_FALSE(frame_->Action(id)->isEnabled()) << id;
    }
    // Any dialog that opens fails the test and is cancelled.
    SetModalDialogHandler([](QDialog& dialog) {
        ADD_FAILURE() << "dialog " << dialog.objectName().toStdString();
        return CancelDialog(dialog);
    });
    // The handlers are called directly, past the disabled actions, so that each must check its own
    // rule.
    frame_->OnChangeNodeId();
    frame_->OnChangeBaudRate();
    frame_->OnRestoreDefaults();
    frame_->OnSendFsaCommand();
    frame_->OnFaultReset();
    // No transport call is made at all, not even a register read.
    EXPECT_TRUE(Fake().Calls().empty());
    EXPECT_TRUE(NewRows().empty());
}

// Instance names end in "can" or "serial", taken from the parameter.
INSTANTIATE_TEST_SUITE_P(Transports, NodeCommandsTest, ::testing::Values(kTransportCan, kTransportSerial),
                         [](const ::testing::TestParamInfo<Transport>& param) {
                             return std::string(param.param == kTransportCan ? "can" : "serial");
                         });

}  // namespace
