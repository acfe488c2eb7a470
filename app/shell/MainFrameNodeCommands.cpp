// The main frame's node commands: the connected drive's node id and bit rate, the restore of its
// defaults with the reset that follows, and the controlword commands of the "Control" toolbar.
// Every outcome is one row of the message log; no box reports a failure.
#include <QString>

#include <cstdint>

#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ParameterTransfer.h"
#include "messagelog/MessageLog.h"
#include "network/NetworkSettings.h"
#include "network/NodeCommandDialogs.h"
#include "panes/NetExplorerPane.h"
#include "shell/KinetraApp.h"
#include "shell/MainFrame.h"
#include "shell/ProgramSettings.h"
#include "ui/ModalDialogs.h"
#include "ui/WaitCursor.h"

namespace {

// Texts of the node commands' questions and log rows (the program's own).
constexpr char kCanNodeIdResetQuestionText[] =
    "Change node-ID will reset CANopen device (NMT service reset communication).\nContinue anyway?";
constexpr char kNodeIdFailedText[] = "Error changing Node ID.";
constexpr char kNodeIdChangedFormat[] = "Node ID successfully changed to %d.";
constexpr char kBaudRateFailedText[] = "Error changing baudrate.";
constexpr char kBaudRateChangedFormat[] = "Device baudrate successfully changed to %s.";
constexpr char kRestoreFailedText[] = "Restore default parameters process failed.";
constexpr char kRestoreDoneText[] = "Restore default parameters process completed successfully.";
constexpr char kResetNowQuestionText[] =
    "The restored values will be set valid after the device is reset or power cycled.\nReset the device now?";
constexpr char kResetDoneText[] = "Node reset completed successfully.";
constexpr char kFsaCommandSentText[] = "FSA Command sent";

// Time-out of the controlword transfers.
constexpr std::int32_t kControlwordTimeoutMs = 200;

void LogError(const char* text) {
    AddMessage(kMessageError, QLatin1String(text));
}

void LogInformation(const QString& text) {
    AddMessage(kMessageInformation, text);
}

// Reads the controlword into controlword; a failure logs the upload error.
bool ReadControlword(std::uint16_t& controlword) {
    if (LinkReadRegister(kControlwordIndex, kControlwordSubindex, &controlword, kControlwordSize,
                         kControlwordTimeoutMs) == kLinkOk) {
        return true;
    }
    AddMessage(kMessageError, UploadFailedText(kControlwordIndex, kControlwordSubindex));
    return false;
}

// Sends a controlword command starting from controlword, the controlword written into out. It
// counts once the drive holds what was written (over the serial line, where writes go unanswered,
// the drive must answer a read of it); a failure logs the download error.
bool SendDriveCommand(DriveCommand command, std::uint16_t controlword, std::uint16_t& out) {
    std::uint16_t written = 0;
    if (LinkSendDriveCommand(command, controlword, &written, kControlwordTimeoutMs) == kLinkOk &&
        ConfirmWrittenValue(kControlwordIndex, kControlwordSubindex, &written, kControlwordSize)) {
        out = written;
        return true;
    }
    AddMessage(kMessageError, DownloadFailedText(kControlwordIndex, kControlwordSubindex));
    return false;
}

}  // namespace

void CMainFrame::OnChangeNodeId() {
    // The command's rule: the explorer's selected item is the connected drive.
    if (!ExplorerSelectsConnectedDrive()) {
        return;
    }
    const std::uint8_t currentId = CurrentNodeId.load();
    CChangeNodeIDDlg dialog(currentId, this);
    if (RunModalDialog(dialog) != QDialog::Accepted || dialog.NewNodeId() == currentId) {
        return;
    }
    if (CurrentTransport.load() == kTransportCan &&
        !AskYesNo(kCanNodeIdResetQuestionText, MessageBoxIcon::kWarning)) {
        return;
    }
    const WaitCursor wait;
    if (LinkSetNodeId(dialog.NewNodeId()) < 0) {
        LogError(kNodeIdFailedText);
        RefreshDriveState(false);
        return;
    }
    // The selected item was the connected one; a connection end while the dialog showed would
    // have failed the change.
    if (QTreeWidgetItem* item = networkExplorer_->ConnectedItem()) {
        networkExplorer_->RenameNodeItem(item, CurrentNodeId.load());
    }
    // The drive now answers at the new id: the wizard's connect and the next start look there, as
    // they would after a connect to it.
    const int newId = CurrentNodeId.load();
    ProgramSettings profile(settings_);
    if (CurrentTransport.load() == kTransportSerial) {
        NetworkSettings.serialNodeId = newId;
        profile.SetSerialNodeId(newId);
    } else if (CurrentTransport.load() == kTransportCan) {
        NetworkSettings.canNodeId = newId;
        profile.SetCanNodeId(newId);
    }
    if (dialog.SaveToNvm() && !StoreParameters()) {
        LogError(kStoreFailedText);
    }
    LogInformation(QString::asprintf(kNodeIdChangedFormat, int{CurrentNodeId.load()}));
    RefreshDriveState(true);
}

void CMainFrame::OnChangeBaudRate() {
    if (!ExplorerSelectsConnectedDrive()) {
        return;
    }
    const Transport transport = CurrentTransport.load();
    NetworkSettings.newBaudCode =
        transport == kTransportCan ? NetworkSettings.canBaudCode : NetworkSettings.serialBaudCode;
    CDlgChangeDeviceBaudrate dialog(transport, NetworkSettings, this);
    if (RunModalDialog(dialog) != QDialog::Accepted) {
        return;
    }
    const WaitCursor wait;
    if (LinkSetBaudRate(NetworkSettings.newBaudCode) < 0) {
        LogError(kBaudRateFailedText);
        RefreshDriveState(false);
        return;
    }
    LogInformation(
        QString::asprintf(kBaudRateChangedFormat, NetworkSettings.newBaudText.toLatin1().constData()));
    RefreshDriveState(true);
}

void CMainFrame::OnRestoreDefaults() {
    if (!ExplorerSelectsConnectedDrive()) {
        return;
    }
    {
        const WaitCursor wait;
        if (LinkRestoreDefaults() < 0) {
            LogError(kRestoreFailedText);
            RefreshDriveState(false);
            return;
        }
    }
    LogInformation(QLatin1String(kRestoreDoneText));
    if (!AskYesNo(kResetNowQuestionText, MessageBoxIcon::kQuestion) ||
        !AskYesNo(kDisconnectQuestionText, MessageBoxIcon::kWarning)) {
        RefreshDriveState(true);
        return;
    }
    ResetNode();
    ConnectionState = kStateDisconnecting;
    UpdateConnectionStatus();
    LinkDisconnect();
}

void CMainFrame::ResetNode() {
    const WaitCursor wait;
    if (LinkResetNode() < 0) {
        LogError(kRestoreFailedText);
        return;
    }
    LogInformation(QLatin1String(kResetDoneText));
}

void CMainFrame::OnSendFsaCommand() {
    // The command's rule: the connected drive is set up.
    if (app_.DriveReady == 0) {
        return;
    }
    std::uint16_t controlword = 0;
    std::uint16_t written = 0;
    if (!ReadControlword(controlword) || !SendDriveCommand(fsaCommandIndex_, controlword, written)) {
        RefreshDriveState(false);
        return;
    }
    LogInformation(QLatin1String(kFsaCommandSentText));
    RefreshDriveState(true);
}

void CMainFrame::OnFaultReset() {
    if (app_.DriveReady == 0) {
        return;
    }
    // Fault reset, then shutdown from the controlword read, then switch on from the shutdown's
    // controlword; the first failure ends the sequence.
    std::uint16_t controlword = 0;
    std::uint16_t reset = 0;
    std::uint16_t shutdown = 0;
    std::uint16_t switchOn = 0;
    const bool sent = ReadControlword(controlword) &&
                      SendDriveCommand(kDriveCommandFaultReset, controlword, reset) &&
                      SendDriveCommand(kDriveCommandShutdown, controlword, shutdown) &&
                      SendDriveCommand(kDriveCommandSwitchOn, shutdown, switchOn);
    RefreshDriveState(sent);
}

void CMainFrame::RefreshDriveState(bool reportFailure) {
    if (LinkReadStatusword(nullptr, kControlwordTimeoutMs) == kTransferFailed && reportFailure) {
        AddMessage(kMessageError, UploadFailedText(kStatuswordIndex, kStatuswordSubindex));
    }
}
