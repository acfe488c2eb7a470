// The main frame's scans, connect handling and parameter transfer: the scan commands and the scan
// worker's start, the handlers of the link's scan-done, connect-result and connection-end
// messages, and the upload and download commands.
#include <QApplication>
#include <QLabel>
#include <QProgressBar>

#include "kinetra/dictionary/ConfigurationFile.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ParameterTransfer.h"
#include "kinetra/scaling/DriveScaling.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "messagelog/MessageLog.h"
#include "network/NetworkSettings.h"
#include "panes/NetExplorerPane.h"
#include "shell/KinetraApp.h"
#include "shell/KinetraDoc.h"
#include "shell/MainFrame.h"
#include "shell/ProgramSettings.h"
#include "shell/ShellMessages.h"
#include "ui/MessageBox.h"
#include "ui/WaitCursor.h"

namespace {

// Status-bar pane of the scan's progress.
constexpr int kProgressStatusPane = 3;

// Progress ranges: the serial scan posts three steps; the CAN scans one per LSS stage or per node.
constexpr int kSerialScanSteps = 3;
constexpr int kCanLssScanSteps = 4;
// A CAN scan with lss 0 gets one progress step per possible node id. With any nonzero lss it gets
// kCanLssScanSteps.
constexpr int kCanSdoScanSteps = kMaxNodeId;

// The serial network's scan request carries no board type and channel.
constexpr std::int32_t kSerialBoardType = 0;
constexpr std::int32_t kSerialChannel = 0;
// These values fill the request's last field. StartCanScan treats any nonzero value as an LSS scan
// when it picks the progress range.
constexpr std::int32_t kSdoScan = 0;
constexpr std::int32_t kLssScan = 1;

// Clears a flag when the handler that owns it returns, whichever way.
class ClearOnExit {
  public:
    // The guard keeps only a reference, so the flag must outlive it. In OnConnectResult it guards
    // the member connectResultPending_, and every return path clears the flag.
    explicit ClearOnExit(bool& flag) : flag_(flag) {}
    ~ClearOnExit() { flag_ = false; }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;

  private:
    bool& flag_;
};

// Gives the settings text for the scan report. Any transport other than CAN or serial gets an
// empty string.
QString SettingsTextOf(Transport transport) {
    switch (transport) {
        case kTransportCan:
            return NetworkSettings.canSettingsText;
        case kTransportSerial:
            return NetworkSettings.serialSettingsText;
        default:
            return {};
    }
}

}  // namespace

// --- input capture and boxes ------------------------------------------------------------------------

void CMainFrame::CaptureInput(bool on) {
    // This only records the wish. ApplyInputCapture decides whether capture actually takes effect
    // now.
    inputCaptureWanted_ = on;
    ApplyInputCapture();
}

void CMainFrame::ApplyInputCapture() {
    // Capture is on only while it is wanted and no box is open. For example, wanted with
    // boxesShowing_ at 1 gives off, so the mouse is released and the cursor restored.
    const bool on = inputCaptureWanted_ && boxesShowing_ == 0;
    // The mouse is grabbed only while the frame is visible. If the frame is hidden, mouseCaptured_
    // stays false and a later call can grab it.
    if (on && !mouseCaptured_ && isVisible()) {
        grabMouse();
        mouseCaptured_ = true;
    } else if (!on && mouseCaptured_) {
        releaseMouse();
        mouseCaptured_ = false;
    }
    // QApplication override cursors stack, so waitCursorShown_ keeps exactly one wait cursor
    // pushed however often this runs.
    if (on && !waitCursorShown_) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        waitCursorShown_ = true;
    } else if (!on && waitCursorShown_) {
        QApplication::restoreOverrideCursor();
        waitCursorShown_ = false;
    }
}

MessageBoxResult CMainFrame::ShowBox(const QString& text, MessageBoxIcon icon, MessageBoxButtons buttons) {
    // The box deactivates the frame, whose activation handler asks for the capture again: the
    // count keeps it released until the box is answered.
    ++boxesShowing_;
    ApplyInputCapture();
    const MessageBoxResult answer = ShowMessageBox(text, icon, buttons);
    // The count is decremented before capture is reapplied. With nested boxes (count 2 falls to
    // 1), capture stays released until the last box is answered.
    --boxesShowing_;
    ApplyInputCapture();
    return answer;
}

bool CMainFrame::AskYesNo(const char* question, MessageBoxIcon icon) {
    // Only kYes counts as yes; any other way of closing the box counts as no.
    return ShowBox(QLatin1String(question), icon, MessageBoxButtons::kYesNo) == MessageBoxResult::kYes;
}

// --- scans -----------------------------------------------------------------------------------------

NetworkExplorerInterface* CMainFrame::Explorer() const {
    return networkExplorer_;
}

void CMainFrame::ShowProgressPane(bool visible) {
    if (QLabel* pane = StatusPane(kProgressStatusPane)) {
        pane->setVisible(visible);
    }
}

bool CMainFrame::ScanRunning() const {
    // ScanRunning is true from StartScan until the scan-done message. For a one-node scan that
    // succeeded, it stays true until the connect-result handler returns. The scan, connect and
    // network-page commands all check it.
    return scanWorker_.Running() || scanDonePending_ || connectResultPending_;
}

bool CMainFrame::StartScan(int progressMaximum) {
    // The range is set before the worker starts, so the worker's progress posts land in the new
    // range.
    progress_->setRange(0, progressMaximum);
    progress_->setValue(0);
    ShowProgressPane(true);
    // If the worker fails to start, no pending flag is set. ScanRunning stays false, so the scan
    // can be tried again.
    if (!scanWorker_.Start(scanRequest_)) {
        ShowProgressPane(false);
        AddMessage(kMessageError, QLatin1String(kScanThreadFailedText));
        return false;
    }
    scanDonePending_ = true;
    ConnectionState = kStateScanning;
    UpdateConnectionStatus();
    return true;
}

bool CMainFrame::StartSerialScan(int nodeId) {
    if (ScanRunning()) {
        return false;
    }
    // The request is kept in a member because OnScanDone later reads its node id to decide whether
    // a connect result will follow.
    scanRequest_ = ScanRequest{handle_,          kTransportSerial,
                               kSerialBoardType, SerialDeviceIndex(),
                               kSerialChannel,   NetworkSettings.serialBaudCode,
                               nodeId,           kSdoScan};
    return StartScan(kSerialScanSteps);
}

bool CMainFrame::StartCanScan(int nodeId, int lss) {
    if (ScanRunning()) {
        return false;
    }
    scanRequest_ = ScanRequest{handle_,
                               kTransportCan,
                               NetworkSettings.canBoardType,
                               NetworkSettings.canDevice,
                               NetworkSettings.canChannel,
                               NetworkSettings.canBaudCode,
                               nodeId,
                               lss};
    // For example, lss 1 gives 4 steps and lss 0 gives kMaxNodeId steps.
    return StartScan(lss != 0 ? kCanLssScanSteps : kCanSdoScanSteps);
}

bool CMainFrame::PrepareScanOf(Transport transport) {
    if (ScanRunning()) {
        return false;
    }
    // Only the connection on the network about to be scanned is asked about; a drive on the other
    // network is left connected.
    const bool connected = (transport == kTransportCan ? CanConnected : SerialConnected).load() != 0;
    if (connected) {
        // A no leaves the connection and the tree untouched, and no scan starts.
        if (!AskYesNo(kDisconnectQuestionText, MessageBoxIcon::kWarning)) {
            return false;
        }
        // The state is set before LinkDisconnect, so the status bar shows the disconnect while it
        // runs.
        ConnectionState = kStateDisconnecting;
        UpdateConnectionStatus();
        LinkDisconnect();
    }
    // The tree of this network is cleared whether or not anything was disconnected.
    if (NetworkExplorerInterface* explorer = Explorer()) {
        explorer->ClearNetworkTree(transport);
    }
    return true;
}

void CMainFrame::OnScanSerialNetwork() {
    if (PrepareScanOf(kTransportSerial)) {
        // The result is ignored here; StartScan has already logged a failed worker start.
        StartSerialScan(kScanAllNodes);
    }
}

void CMainFrame::OnScanCanNetworkSdo() {
    if (PrepareScanOf(kTransportCan)) {
        StartCanScan(kScanAllNodes, kSdoScan);
    }
}

void CMainFrame::OnScanCanNetworkLss() {
    if (PrepareScanOf(kTransportCan)) {
        StartCanScan(kScanAllNodes, kLssScan);
    }
}

// --- the link's messages ------------------------------------------------------------------------

LResult CMainFrame::OnScanDone(WParam transportParam, LParam resultParam) {
    const auto transport = static_cast<Transport>(transportParam);
    const auto result = static_cast<std::int32_t>(resultParam);
    // scanDonePending_ is cleared in the same step that may set connectResultPending_, so
    // ScanRunning() stays true with no gap between a one-node scan's end and its connect result.
    // Later scans and connects stay refused until OnConnectResult returns.
    scanDonePending_ = false;
    // A scan of one node that succeeded is followed by the connect's result.
    connectResultPending_ = result == kLinkOk && ScanRequestNodeId(scanRequest_) != kScanAllNodes;

    // Only a port-open failure or duplicate node ids raise a box; every result gets the log row
    // below.
    if (result == kScanOpenFailed) {
        ShowBox(QLatin1String(kPortErrorText), MessageBoxIcon::kError);
    } else if (result == kScanDuplicateNodeIds) {
        // No reassignment exists: whatever the answer, the conflict is logged as the error it is.
        AskYesNo(kDuplicateNodeIdsQuestionText, MessageBoxIcon::kWarning);
    }
    const NodeMap* nodes = NodeMapOfTransport(transport);
    // When the transport has no node map, the report counts 0 nodes and the tree is not filled.
    const ScanFinishedReport report =
        MakeScanFinishedReport(SettingsTextOf(transport), result, nodes != nullptr ? nodes->size() : 0);
    AddMessageRecord(report.type, transport, 0, report.text);

    ShowProgressPane(false);
    if (NetworkExplorerInterface* explorer = Explorer(); explorer != nullptr && nodes != nullptr) {
        explorer->FillNetworkTree(transport);
    }
    // The state follows CurrentNodeId, not the scan's result: any nonzero id shows as connected
    // and 0 as not connected.
    ConnectionState = CurrentNodeId.load() != 0 ? kStateConnected : kStateNotConnected;
    UpdateConnectionStatus();
    // The output pane is brought up for any result other than kLinkOk.
    ShowLogAfterFailure(result == kLinkOk);
    return 0;
}

LResult CMainFrame::OnConnectResult(WParam resultParam, LParam nodeIdParam) {
    // Scans stay refused until the set-up below has ended.
    const ClearOnExit connectHandled(connectResultPending_);
    const auto result = static_cast<std::int32_t>(static_cast<LParam>(resultParam));
    const auto nodeId = static_cast<int>(nodeIdParam);

    // A failed connect shows the port box and logs the node id. It returns with the drive info,
    // the dictionary and DriveReady untouched.
    if (result != kLinkOk) {
        ShowBox(QLatin1String(kPortErrorText), MessageBoxIcon::kError);
        ConnectionState = kStateNotConnected;
        UpdateConnectionStatus();
        AddMessage(kMessageError, QString::asprintf(kConnectFailedFormat, nodeId));
        return 0;
    }
    ConnectionState = kStateConnected;
    UpdateConnectionStatus();
    const Transport transport = CurrentTransport.load();
    AddMessageRecord(kMessageInformation, transport, static_cast<std::uint8_t>(nodeId),
                     QLatin1String(kConnectionEstablishedText));

    // If the greeting fails, the state stays Connected, but no drive info is set and DriveReady is
    // not set to 1.
    if (!GreetConnectedDrive()) {
        return 0;
    }

    NodeMap* nodes = NodeMapOfTransport(transport);
    NodeInfo* drive = nodes != nullptr ? nodes->FindNode(CurrentNodeId.load()) : nullptr;
    if (drive == nullptr) {
        return 0;  // a drive no scan identified: connected, nothing else set up
    }
    ConnectedDriveInfo = drive;
    const std::uint32_t productCode = drive->productCode;
    const QString firmware = QString::fromLatin1(drive->firmwareVersion.c_str());
    const DriveFamily family = FamilyOfProductCode(productCode);

    // The dictionary is reused only when the family is known and both the product code and the
    // firmware match the loaded ones. For example, the same product code with other firmware
    // rebuilds it.
    if (family != DriveFamily::kNone && productCode == app_.LoadedProductCode &&
        firmware == app_.LoadedFirmwareVersion) {
        // The dictionary already is this drive's.
        if (AskYesNo(kUploadQuestionText, MessageBoxIcon::kNone)) {
            UploadAll();
        } else {
            const WaitCursor wait;
            MarkEveryEntryModified();
        }
    } else {
        if (!BuildDictionaryOfFamily(family)) {
            return 0;  // a product of no family: connected with the dictionary as it was
        }
        // The dictionary is built for this drive and filled from it or from the family's defaults,
        // so the configuration file the document was named after (perhaps of the other family) no
        // longer holds it: Save asks for a file instead of overwriting that one.
        document_.OnNewDocument();
        // These are set after the document is reset, so the next connect of this same drive takes
        // the reuse branch above.
        app_.DefaultsFileName = DefaultsFilePath(family);
        app_.LoadedProductCode = productCode;
        app_.LoadedFirmwareVersion = firmware;
        if (AskYesNo(kUploadQuestionText, MessageBoxIcon::kNone)) {
            UploadAll();
        } else {
            LoadDefaultsFile();
        }
        // After a rebuild, the view is asked to show the focused group again, but only when an
        // item is focused (nonzero).
        if (auto* groups = dynamic_cast<RegisterGroupsPaneInterface*>(registerGroupsPane_)) {
            if (const int item = groups->FocusedItem(); item != 0) {
                PostToView(WM_SHOW_REGISTER_GROUPS, static_cast<WParam>(item));
            }
        }
    }

    // Both branches reach this point. Scaling and the register map are read before DriveReady is
    // set, and the controlword commands refuse to run while DriveReady is 0.
    ReadDriveScaling(app_.DriveScaling);
    BuildRegisterIdMap();
    app_.DriveReady = 1;

    // If the statusword read fails, neither the node id nor the drive map is saved to the profile.
    if (!ReadConnectedStatusword()) {
        return 0;
    }

    // The node id is saved under the key of the connected transport; any other transport saves
    // only the drive map.
    ProgramSettings profile(settings_);
    if (transport == kTransportSerial) {
        profile.SetSerialNodeId(CurrentNodeId.load());
    } else if (transport == kTransportCan) {
        profile.SetCanNodeId(CurrentNodeId.load());
    }
    profile.SetDriveMap(app_.LoadedProductCode);
    PostToView(WM_VIEW_REFRESH);
    return 0;
}

// Runs when the link reports that a connection ended. It undoes what OnConnectResult set up: the
// explorer's connected item, DriveReady and ConnectedDriveInfo.
LResult CMainFrame::OnLinkConnection(WParam transportParam, LParam nodeIdParam) {
    if (NetworkExplorerInterface* explorer = Explorer()) {
        explorer->ClearConnectedItem();
    }
    ClearEnvironmentPane();
    AddMessageRecord(kMessageWarning, static_cast<Transport>(transportParam),
                     static_cast<std::uint8_t>(nodeIdParam), QLatin1String(kNodeDisconnectedText));
    // The grid disables itself while no node is connected.
    PostToView(WM_VIEW_REFRESH);
    // With DriveReady at 0, the FSA and fault-reset commands return at once.
    app_.DriveReady = 0;
    ConnectedDriveInfo = nullptr;
    ConnectionState = kStateNotConnected;
    UpdateConnectionStatus();
    return 0;
}

// --- parameter transfer ---------------------------------------------------------------------------

TransferSummary CMainFrame::UploadAll() {
    // The wait cursor lasts only as long as the transfer; the view refresh that follows is posted
    // after it.
    const WaitCursor wait;
    return UploadDictionary();
}

TransferSummary CMainFrame::DownloadAll(bool modifiedOnly) {
    const WaitCursor wait;
    return DownloadDictionary(modifiedOnly);
}

bool CMainFrame::StoreInDrive() {
    const WaitCursor wait;
    return StoreParametersInDrive();
}

void CMainFrame::ShowLogAfterFailure(bool succeeded) {
    if (!succeeded) {
        OnViewOutput();
    }
}

void CMainFrame::OnUploadFromDrive() {
    // The view is refreshed even after a failed upload. The log pane comes up when any entry
    // failed.
    const TransferSummary upload = UploadAll();
    PostToView(WM_VIEW_REFRESH);
    ShowLogAfterFailure(upload.failed == 0);
}

void CMainFrame::OnDownloadToDrive() {
    const TransferSummary download = DownloadAll(false);
    // The store runs only when the setting asks for it, thanks to short-circuiting. With the
    // setting off, stored is true, so only download failures bring up the log.
    const bool stored = !ProgramSettings(settings_).SaveNvmAfterDownload() || StoreInDrive();
    PostToView(WM_VIEW_REFRESH);
    ShowLogAfterFailure(download.failed == 0 && stored);
}

void CMainFrame::OnDownloadModifiedToDrive() {
    const TransferSummary download = DownloadAll(true);
    // This uses its own setting, separate from the full download's, to decide whether to store
    // after a modified-only download.
    const bool stored = !ProgramSettings(settings_).SaveNvmAfterDownloadModified() || StoreInDrive();
    PostToView(WM_VIEW_REFRESH);
    ShowLogAfterFailure(download.failed == 0 && stored);
}

void CMainFrame::OnSaveToNvm() {
    const bool stored = StoreInDrive();
    // A failed store is passed as false, so a statusword read failure after it is not logged a
    // second time.
    RefreshDriveState(stored);
    ShowLogAfterFailure(stored);
}
