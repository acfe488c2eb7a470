// The main frame's Tools and Help commands (options, help folder, About) and its dormant panes.
#include "shell/MainFrame.h"

#include <QDockWidget>

#include "panes/DockingPanes.h"
#include "panes/DormantPanes.h"
#include "sheets/AboutBox.h"
#include "sheets/OptionsSheet.h"
#include "shell/CommandIds.h"
#include "shell/KinetraApp.h"
#include "ui/ModalDialogs.h"
#include "ui/PaneBorder.h"

// --- Tools and Help --------------------------------------------------------------------------------

void CMainFrame::OnOptions() {
    // Runs the options sheet over the frame's own settings store, with the frame as the sheet's
    // parent window.
    RunOptionsSheet(settings_, this);
}

void CMainFrame::OnHelpFolder() {
    OpenHelpFolder(settings_);
}

void CMainFrame::OnAbout() {
    // The About box lives on the stack, so it is destroyed as soon as RunModalDialog returns.
    CAboutDlg about(this);
    RunModalDialog(about);
}

// --- dormant panes ---------------------------------------------------------------------------------

QWidget* CMainFrame::DormantPaneWindow(int paneId) const {
    // Maps a pane id to its window if that pane has been built. An unknown id, or a pane not yet
    // created, gives null, so callers can use the result as an existence test. kPaneViewer is
    // served by the registers pane.
    switch (paneId) {
        case kPaneLastErrors:
            return lastErrorsPane_;
        case kPaneEnvironment:
            return environmentPane_;
        case kPaneViewer:
            return registersPane_;
        case kPaneWizards:
            return wizardsPane_;
        case kPaneHelp:
            return helpPane_;
        default:
            return nullptr;
    }
}

QWidget* CMainFrame::CreateDormantPaneWindow(int paneId) {
    // Creation is idempotent: a second call for the same id returns the window already built
    // rather than making another.
    if (QWidget* existing = DormantPaneWindow(paneId)) {
        return existing;
    }
    // In the pane's dock when one exists; otherwise kept hidden by the frame.
    QWidget* parent = docks_->Dock(paneId);
    // With no dock for this id, the frame itself becomes the parent.
    if (parent == nullptr) {
        parent = this;
    }
    QWidget* window = nullptr;
    switch (paneId) {
        case kPaneLastErrors:
            // Each case also stores the new window in its member, so DormantPaneWindow finds it on
            // the next call.
            window = lastErrorsPane_ = new CXTPOfficeBorder<CLastErrorsPane>(parent);
            break;
        case kPaneEnvironment:
            window = environmentPane_ = new CXTPOfficeBorder<CEnvironmentPane>(parent);
            break;
        case kPaneViewer:
            window = registersPane_ = new CRegistersPane(this, parent);
            break;
        case kPaneWizards:
            window = wizardsPane_ = new CWizardsPane(this, parent);
            break;
        case kPaneHelp:
            // The help pane is given the application's startup folder instead of the frame.
            window = helpPane_ = new CHelpPane(app_.StartupFolder, parent);
            break;
        // Unknown id: nothing is created, named or docked.
        default:
            return nullptr;
    }
    // The object name is the pane id as decimal text, e.g. id 5 gives "5".
    window->setObjectName(QString::number(paneId));
    // A pane parented to the frame has no dock to show it in, so it is hidden. Otherwise the dock
    // is told which window it now holds.
    if (parent == this) {
        window->hide();
    } else {
        docks_->SetPaneWindow(paneId, window);
    }
    return window;
}

void CMainFrame::ClearEnvironmentPane() {
    // Each of these forwards does nothing until CreateDormantPaneWindow has built the pane.
    if (environmentPane_) {
        environmentPane_->ClearEnvironmentPane();
    }
}

void CMainFrame::RefreshWatchValues() {
    if (environmentPane_) {
        environmentPane_->RefreshWatchValues();
    }
}

void CMainFrame::FillRegistersPane(WParam gridType) {
    if (registersPane_) {
        // A wParam past kLastGridType reaches FillRegisterGrid as -1; one at or below it passes
        // through as its int value.
        const int type = gridType <= static_cast<WParam>(kLastGridType) ? static_cast<int>(gridType) : -1;
        registersPane_->FillRegisterGrid(type);
    }
}

void CMainFrame::ShowRegisterInPanes(std::uint16_t index, std::uint8_t subindex) {
    // The two panes are updated independently: if one of them is missing, the other is still told.
    if (wizardsPane_) {
        wizardsPane_->ShowRegisterForm(index, subindex);
    }
    if (helpPane_) {
        helpPane_->ShowRegisterHelp(index, subindex);
    }
}
