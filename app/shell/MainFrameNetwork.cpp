// The main frame's network commands: the network wizard with its two configuration pages and the
// stand-alone "Configure..." commands, what the frame does with a page's result, and the network
// explorer's window with its Connect and Disconnect commands.
#include <QStringList>

#include "kinetra/link/DriveLink.h"
#include "network/NetworkPages.h"
#include "network/NetworkSettings.h"
#include "network/NetworkWizard.h"
#include "panes/NetExplorerPane.h"
#include "shell/MainFrame.h"
#include "ui/ModalDialogs.h"
#include "ui/PaneBorder.h"

// --- network explorer ---------------------------------------------------------------------------

CNetExplorerPane* CMainFrame::CreateNetworkExplorer(QWidget* parent) {
    // The explorer's menus hold the frame's actions, so their commands run here with the frame's
    // enable rules.
    CNetExplorerPane::Commands commands{[this](int id) { return Action(id); }, [this] { UpdateCommandUi(); }};
    return new CXTPOfficeBorder<CNetExplorerPane>(std::move(commands), parent);
}

bool CMainFrame::ExplorerSelectsConnectedDrive() const {
    return networkExplorer_ != nullptr && networkExplorer_->SelectsConnectedItem();
}

void CMainFrame::OnConnectNode() {
    // The command's rule: no drive connected and no scan on its way.
    if (networkExplorer_ == nullptr || ScanRunning()) {
        return;
    }
    networkExplorer_->ConnectSelectedNode(handle_);
}

void CMainFrame::OnDisconnectNode() {
    if (!ExplorerSelectsConnectedDrive()) {
        return;
    }
    networkExplorer_->DisconnectSelectedNode();
}

// --- network wizard -----------------------------------------------------------------------------

int CMainFrame::RunSerialPage(bool showBack) {
    CDlgRS232Configuration page(SerialPortNames(), settings_, showBack, this);
    return RunModalDialog(page);
}

int CMainFrame::RunCanPage(bool showBack) {
    CDlgCANConfiguration page(showBack, this);
    return RunModalDialog(page);
}

void CMainFrame::OnNetworkWizard() {
    // The pages start scans and connects: none while a scan is on its way.
    if (ScanRunning()) {
        return;
    }
    for (;;) {
        {
            CDlgNetworkWizard first(this);
            if (RunModalDialog(first) != kWizardNext) {
                return;
            }
        }
        // "< Back" shows the first page again, and then fresh pages that start from the settings.
        if (NetworkSettings.wizardChoice == kWizardChoiceCan) {
            const int result = RunCanPage(true);
            if (result != kPageBack) {
                ApplyNetworkPage(kTransportCan, result);
                return;
            }
        } else {
            const int result = RunSerialPage(true);
            if (result != kPageBack) {
                ApplyNetworkPage(kTransportSerial, result);
                return;
            }
        }
    }
}

void CMainFrame::OnConfigureSerialNetwork() {
    if (ScanRunning()) {
        return;
    }
    ApplyNetworkPage(kTransportSerial, RunSerialPage(false));
}

void CMainFrame::OnConfigureCanNetwork() {
    if (ScanRunning()) {
        return;
    }
    ApplyNetworkPage(kTransportCan, RunCanPage(false));
}

void CMainFrame::ApplyNetworkPage(Transport network, int result) {
    const PageAction action = PageActionOf(network, result, NetworkSettings);
    if (!action.act) {
        return;
    }
    bool disconnect = false;
    switch (action.disconnect) {
        case DisconnectScope::kAnyNetwork:
            disconnect = CurrentNodeId.load() != 0;
            break;
        case DisconnectScope::kSameNetwork:
            disconnect = (network == kTransportCan ? CanConnected : SerialConnected).load() != 0;
            break;
        case DisconnectScope::kNone:
            break;
    }
    if (disconnect) {
        ConnectionState = kStateDisconnecting;
        UpdateConnectionStatus();
        LinkDisconnect();
    }
    if (networkExplorer_ != nullptr) {
        networkExplorer_->ClearNetworkTree(network);
    }
    if (!action.scan) {
        return;
    }
    // A connect always runs as a scan of that one node followed by its connect.
    if (network == kTransportCan) {
        StartCanScan(action.scanNodeId, action.lss);
    } else {
        StartSerialScan(action.scanNodeId);
    }
}
