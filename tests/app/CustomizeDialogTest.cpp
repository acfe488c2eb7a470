// The command bars' context menu and the Customize dialog in the running program: toolbars and
// panes shown and hidden through the dialog's boxes, and the reset to the built-in layout.
#include <QAccessible>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDockWidget>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>
#include <QtTest/QTest>

#include "CommandIds.h"
#include "CustomizeDialog.h"
#include "DockingPanes.h"
#include "ShellTestSupport.h"
#include "ui/AutoHideBar.h"

namespace {

// Clicks a box on its check mark, as a user does.
void ClickBox(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

class CustomizeTest : public ShellTest {
  protected:
    // Runs the Customize command with a dialog handler that shows the dialog and lets work drive
    // it; false when no Customize dialog opened.
    bool RunCustomize(CMainFrame& frame, const std::function<void(CustomizeDialog&)>& work) {
        bool opened = false;
        SetModalDialogHandler([&](QDialog& dialog) {
            auto* customize = dynamic_cast<CustomizeDialog*>(&dialog);
            if (customize != nullptr) {
                opened = true;
                dialog.show();
                work(*customize);
                if (dialog.isVisible()) {
                    QTest::mouseClick(customize->CloseButton(), Qt::LeftButton);
                }
            } else {
                dialog.reject();
            }
            return dialog.result();
        });
        frame.Action(kCmdCustomize)->trigger();
        RestoreDialogs();
        return opened;
    }
};

TEST_F(CustomizeTest, TheCommandBarsContextMenuListsTheToolbarsAndCustomize) {
    CMainFrame& frame = Start();
    std::unique_ptr<QMenu> menu(frame.createPopupMenu());
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> items = menu->actions();
    const QStringList toolbars = {"Configuration", "Control", "Motion", "Help"};
    ASSERT_EQ(items.size(), toolbars.size() + 2);
    for (int i = 0; i < toolbars.size(); ++i) {
        EXPECT_EQ(items[i]->text(), toolbars[i]);
        EXPECT_TRUE(items[i]->isCheckable());
        EXPECT_EQ(items[i]->isChecked(), toolbars[i] != QStringLiteral("Help"));
    }
    EXPECT_TRUE(items[toolbars.size()]->isSeparator());
    EXPECT_EQ(items.back(), frame.Action(kCmdCustomize));
    EXPECT_EQ(items.back()->text(), QStringLiteral("Customize..."));
    EXPECT_EQ(items.back()->objectName(), QStringLiteral("35001"));

    // A right click on a toolbar opens it.
    QToolBar* bar = frame.ToolBar(kToolbarConfiguration);
    const QPoint at = bar->geometry().center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, frame.mapToGlobal(at));
    QApplication::sendEvent(&frame, &click);
    ASSERT_TRUE(WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->actions().contains(frame.Action(kCmdCustomize)));
    shown->close();
}

TEST_F(CustomizeTest, BoxesShowAndHideToolbarsAndPanesAtOnce) {
    CMainFrame& frame = Start();
    DockingPaneManager& panes = frame.DockingPanes();
    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        // The boxes as the frame is, each named as its toolbar or pane.
        const std::pair<int, bool> toolbars[] = {{kToolbarConfiguration, true},
                                                 {kToolbarControl, true},
                                                 {kToolbarMotion, true},
                                                 {kToolbarHelp, false}};
        for (const auto& [id, shown] : toolbars) {
            QCheckBox* box = dialog.ToolBarBox(id);
            ASSERT_NE(box, nullptr) << id;
            EXPECT_EQ(box->isChecked(), shown) << id;
            EXPECT_EQ(box->text(), frame.ToolBar(id)->windowTitle());
            EXPECT_EQ(QAccessible::queryAccessibleInterface(box)->text(QAccessible::Name), box->text());
        }
        for (const int id : {kPaneNetworkExplorer, kPaneRegisterGroups, kPaneOutput}) {
            QCheckBox* box = dialog.PaneBox(id);
            ASSERT_NE(box, nullptr) << id;
            EXPECT_TRUE(box->isChecked()) << id;
            EXPECT_EQ(box->text(), frame.DockingPane(id)->windowTitle());
        }
        EXPECT_EQ(dialog.ResetButton()->accessibleName(), QStringLiteral("Reset Layout"));

        ClickBox(dialog.ToolBarBox(kToolbarControl));
        EXPECT_TRUE(frame.ToolBar(kToolbarControl)->isHidden());
        ClickBox(dialog.ToolBarBox(kToolbarHelp));
        EXPECT_TRUE(frame.ToolBar(kToolbarHelp)->isVisible());

        // An auto-hidden pane closed loses its tab and gets it back; a docked one is hidden and shown.
        ClickBox(dialog.PaneBox(kPaneOutput));
        EXPECT_FALSE(panes.IsOpen(kPaneOutput));
        EXPECT_FALSE(panes.Tab(kPaneOutput)->isVisible());
        ClickBox(dialog.PaneBox(kPaneOutput));
        EXPECT_TRUE(panes.Tab(kPaneOutput)->isVisible());
        EXPECT_EQ(panes.SlidOutPane(), 0) << "opened, not shown";
        ClickBox(dialog.PaneBox(kPaneRegisterGroups));
        EXPECT_FALSE(frame.DockingPane(kPaneRegisterGroups)->isVisible());
        ClickBox(dialog.PaneBox(kPaneNetworkExplorer));
        EXPECT_FALSE(panes.Tab(kPaneNetworkExplorer)->isVisible());
    });
    ASSERT_TRUE(opened);
    EXPECT_TRUE(frame.ToolBar(kToolbarControl)->isHidden());
    EXPECT_FALSE(panes.IsOpen(kPaneRegisterGroups));
    EXPECT_FALSE(panes.IsOpen(kPaneNetworkExplorer));
    EXPECT_TRUE(panes.IsOpen(kPaneOutput));
}

TEST_F(CustomizeTest, ResetPutsToolbarsStatusBarAndPanesBackAsBuilt) {
    CMainFrame& frame = Start();
    DockingPaneManager& panes = frame.DockingPanes();
    // Rearranged: a toolbar moved and hidden, the status bar hidden, panes pinned, unpinned, moved,
    // floated and closed.
    frame.removeToolBar(frame.ToolBar(kToolbarMotion));
    frame.addToolBar(Qt::LeftToolBarArea, frame.ToolBar(kToolbarMotion));
    frame.ToolBar(kToolbarControl)->hide();
    frame.ToolBar(kToolbarHelp)->show();
    frame.statusBar()->hide();
    panes.Pin(kPaneNetworkExplorer);
    frame.addDockWidget(Qt::BottomDockWidgetArea, frame.DockingPane(kPaneNetworkExplorer));
    panes.Unpin(kPaneRegisterGroups);
    panes.Pin(kPaneOutput);
    frame.DockingPane(kPaneOutput)->setFloating(true);
    panes.ClosePane(kPaneRegisterGroups);

    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        EXPECT_FALSE(dialog.PaneBox(kPaneRegisterGroups)->isChecked());
        QTest::mouseClick(dialog.ResetButton(), Qt::LeftButton);
        for (QCheckBox* box : dialog.findChildren<QCheckBox*>()) {
            EXPECT_EQ(box->isChecked(), box->objectName() != QString::number(kToolbarHelp))
                << box->text().toStdString();
        }
    });
    ASSERT_TRUE(opened);
    for (const int id : {kToolbarConfiguration, kToolbarControl, kToolbarMotion, kToolbarHelp}) {
        EXPECT_EQ(frame.toolBarArea(frame.ToolBar(id)), Qt::TopToolBarArea) << id;
        EXPECT_EQ(frame.ToolBar(id)->isVisible(), id != kToolbarHelp) << id;
    }
    EXPECT_TRUE(frame.statusBar()->isVisible());
    const PaneLayout built;
    for (const PaneLayoutEntry& entry : built.Entries()) {
        EXPECT_EQ(panes.IsAutoHidden(entry.id), entry.autoHidden) << entry.id;
        EXPECT_TRUE(panes.IsOpen(entry.id)) << entry.id;
        EXPECT_EQ(frame.dockWidgetArea(frame.DockingPane(entry.id)), entry.edge) << entry.id;
        EXPECT_FALSE(frame.DockingPane(entry.id)->isFloating()) << entry.id;
        EXPECT_EQ(panes.Tab(entry.id)->isVisible(), entry.autoHidden) << entry.id;
        EXPECT_EQ(frame.DockingPane(entry.id)->isVisible(), !entry.autoHidden) << entry.id;
        EXPECT_EQ(panes.Layout().Find(entry.id)->slideSize, entry.slideSize) << entry.id;
    }
    EXPECT_FALSE(panes.Bar(Qt::RightDockWidgetArea)->isVisible());
}

}  // namespace
