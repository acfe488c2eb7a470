// The main frame's docking panes: their creation, the saved layout, the View commands, the focus
// round of F6 and Shift+F6, and the command bars' context menu with the Customize dialog.
#include <QApplication>
#include <QDockWidget>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>

#include <array>
#include <vector>

#include "panes/DockingPanes.h"
#include "panes/NetExplorerPane.h"
#include "panes/OutputPane.h"
#include "sheets/CommandBarCustomizer.h"
#include "sheets/CustomizeDialog.h"
#include "shell/CommandIds.h"
#include "shell/KinetraApp.h"
#include "shell/MainFrame.h"
#include "shell/ProgramSettings.h"
#include "shell/ShellMessages.h"
#include "ui/ModalDialogs.h"
#include "ui/PaneBorder.h"

namespace {

// The panes in the order F6 visits them after the view, and the order of their creation.
constexpr std::array<int, 3> kPaneIds = {kPaneNetworkExplorer, kPaneRegisterGroups, kPaneOutput};

constexpr std::array<int, 4> kToolBarIds = {kToolbarConfiguration, kToolbarControl, kToolbarMotion,
                                            kToolbarHelp};

}  // namespace

// --- creation and layout ---------------------------------------------------------------------------

void CMainFrame::CreateDockingPanes() {
    struct Pane {
        int id;
        const char* title;
        QStyle::StandardPixmap icon;
    };
    const Pane panes[] = {
        {kPaneNetworkExplorer, "Network Explorer", QStyle::SP_DriveNetIcon},
        {kPaneRegisterGroups, "Register groups", QStyle::SP_DirIcon},
        {kPaneOutput, "Output", QStyle::SP_FileDialogDetailedView},
    };
    connect(docks_, &DockingPaneManager::paneShown, this, &CMainFrame::OnPaneShown);
    for (const Pane& pane : panes) {
        docks_->CreatePane(pane.id, QString::fromLatin1(pane.title), style()->standardIcon(pane.icon));
    }

    networkExplorer_ = CreateNetworkExplorer(docks_->Dock(kPaneNetworkExplorer));
    docks_->SetPaneWindow(kPaneNetworkExplorer, networkExplorer_);
    outputPane_ = new CXTPOfficeBorder<COutputPane>(&app_.MessageLogRows(), docks_->Dock(kPaneOutput));
    outputPane_->setWindowTitle(QStringLiteral("Output Window"));
    docks_->SetPaneWindow(kPaneOutput, outputPane_);
    // The register groups pane's window is created when the pane is first shown.
}

void CMainFrame::RestoreLayout() {
    const QByteArray layout = ProgramSettings(settings_).Profile(VersionedProfileName(kLayoutProfile));
    if (layout.isEmpty() || !docks_->RestoreState(layout, kLayoutStateVersion)) {
        return;
    }
    ArrangeToolBars();
}

void CMainFrame::SaveLayout() {
    ProgramSettings profile(settings_);
    profile.SetProfile(VersionedProfileName(kCommandBarsProfile), saveState(kLayoutStateVersion));
    profile.SetProfile(VersionedProfileName(kLayoutProfile), docks_->SaveState(kLayoutStateVersion));
}

void CMainFrame::ResetLayout() {
    docks_->Reset();
    ArrangeToolBars();
    statusBar()->show();
    UpdateCommandUi();
}

void CMainFrame::OnPaneShown(int paneId) {
    if (paneId != kPaneRegisterGroups) {
        CreateDormantPaneWindow(paneId);
        return;
    }
    if (registerGroupsPane_ == nullptr) {
        registerGroupsPane_ = CreateRegisterGroupsPane(docks_->Dock(kPaneRegisterGroups));
        docks_->SetPaneWindow(kPaneRegisterGroups, registerGroupsPane_);
        return;
    }
    // Shown again: the view shows the focused group item's registers again.
    if (auto* groups = dynamic_cast<RegisterGroupsPaneInterface*>(registerGroupsPane_)) {
        if (const int item = groups->FocusedItem(); item != 0) {
            PostToView(WM_SHOW_REGISTER_GROUPS, static_cast<WParam>(item));
        }
    }
}

QDockWidget* CMainFrame::DockingPane(int paneId) const {
    return docks_->Dock(paneId);
}

QWidget* CMainFrame::PaneWindow(int paneId) const {
    return docks_->PaneWindow(paneId);
}

// --- View commands and the focus round ------------------------------------------------------------

void CMainFrame::OnViewNetworkExplorer() {
    docks_->ShowPane(kPaneNetworkExplorer);
}

void CMainFrame::OnViewOutput() {
    docks_->ShowPane(kPaneOutput);
}

void CMainFrame::OnViewRegisterGroups() {
    docks_->ShowPane(kPaneRegisterGroups);
}

void CMainFrame::FocusPane(int step) {
    // The view and the open panes, in the order F6 visits them; a pane at its frame edge is
    // visited too and slides out.
    struct Stop {
        int paneId;  // 0 for the view
        QWidget* window;
    };
    std::vector<Stop> stops = {{0, ActiveView()}};
    for (const int id : kPaneIds) {
        QWidget* window = docks_->PaneWindow(id);
        const bool reachable = docks_->IsAutoHidden(id) ? docks_->IsOpen(id) : docks_->IsShown(id);
        if (window != nullptr && reachable) {
            stops.push_back({id, window});
        }
    }
    const int count = static_cast<int>(stops.size());
    const auto holdsFocus = [](QWidget* stop) {
        QWidget* focus = QApplication::focusWidget();
        return focus != nullptr && (focus == stop || stop->isAncestorOf(focus));
    };
    int current = -1;
    for (int i = 0; i < count; ++i) {
        if (holdsFocus(stops[static_cast<std::size_t>(i)].window)) {
            current = i;
        }
    }
    // The next stop that takes the focus: its own focus child, else its first focusable widget,
    // else the stop itself. A disabled stop (the view while no drive is connected) is passed over.
    for (int attempt = 1; attempt <= count; ++attempt) {
        const int first = step > 0 ? 0 : count - 1;
        const int next = current < 0 ? (first + step * (attempt - 1) + count) % count
                                     : ((current + step * attempt) % count + count) % count;
        const Stop& stop = stops[static_cast<std::size_t>(next)];
        if (!stop.window->isEnabled()) {
            continue;
        }
        if (stop.paneId != 0 && docks_->IsAutoHidden(stop.paneId)) {
            docks_->SlideOut(stop.paneId, false);
        }
        if (!stop.window->isVisible()) {
            continue;
        }
        QWidget* target = stop.window->focusWidget();
        if (target == nullptr) {
            for (QWidget* child : stop.window->findChildren<QWidget*>()) {
                if ((child->focusPolicy() & Qt::TabFocus) != 0 && child->isEnabled() && child->isVisible()) {
                    target = child;
                    break;
                }
            }
        }
        (target != nullptr ? target : stop.window)->setFocus(Qt::OtherFocusReason);
        if (holdsFocus(stop.window)) {
            return;
        }
    }
}

void CMainFrame::OnNextPane() {
    FocusPane(1);
}

void CMainFrame::OnPreviousPane() {
    FocusPane(-1);
}

// --- the command bars' context menu and Customize ---------------------------------------------------

QMenu* CMainFrame::createPopupMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("CommandBarsMenu"));
    for (const int id : kToolBarIds) {
        menu->addAction(toolBars_[id]->toggleViewAction());
    }
    menu->addSeparator();
    menu->addAction(actions_[kCmdCustomize]);
    return menu;
}

// What the Customize dialog changes: the frame's toolbars and panes.
class CMainFrame::CustomizeHostImpl final : public CustomizeHost {
  public:
    explicit CustomizeHostImpl(CMainFrame& frame) : frame_(frame) {}

    std::vector<CustomizeItem> ToolBars() const override {
        std::vector<CustomizeItem> items;
        for (const int id : kToolBarIds) {
            items.push_back({id, frame_.toolBars_.at(id)->windowTitle()});
        }
        return items;
    }
    bool ToolBarShown(int id) const override { return !frame_.toolBars_.at(id)->isHidden(); }
    void ShowToolBar(int id, bool shown) override {
        frame_.toolBars_.at(id)->setVisible(shown);
        frame_.UpdateCommandUi();
    }
    std::vector<CustomizeItem> Panes() const override {
        std::vector<CustomizeItem> items;
        for (const int id : kPaneIds) {
            items.push_back({id, frame_.docks_->Dock(id)->windowTitle()});
        }
        return items;
    }
    bool PaneOpen(int id) const override { return frame_.docks_->IsOpen(id); }
    void OpenPane(int id, bool open) override { frame_.docks_->SetPaneOpen(id, open); }
    void ResetLayout() override { frame_.ResetLayout(); }
    CommandBarCustomizer& CommandBars() override { return frame_.CommandBars(); }

  private:
    CMainFrame& frame_;
};

CommandBarCustomizer& CMainFrame::CommandBars() {
    if (commandBars_ == nullptr) {
        std::vector<QToolBar*> bars;
        for (const int id : kToolBarIds) {
            bars.push_back(toolBars_.at(id));
        }
        commandBars_ = new CommandBarCustomizer(*menuBar(), bars, actions_, *this);
    }
    return *commandBars_;
}

void CMainFrame::OnCustomize() {
    CustomizeHostImpl host(*this);
    CustomizeDialog dialog(host, this);
    RunModalDialog(dialog);
}
