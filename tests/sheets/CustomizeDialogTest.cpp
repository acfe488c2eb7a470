// The command bars' context menu and the Customize dialog in the running program: toolbars and
// panes shown and hidden through the dialog's boxes, and the reset to the built-in layout; commands
// added to toolbars and menus by keyboard and by drag and drop, removed and reset; keys assigned,
// refused, removed and reset; none of it kept for the next start.
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDockWidget>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QtTest/QTest>

#include "ShellTestSupport.h"
#include "panes/DockingPanes.h"
#include "sheets/CommandBarCustomizer.h"
#include "sheets/CustomizeDialog.h"
#include "sheets/CustomizePages.h"
#include "shell/CommandIds.h"
#include "ui/AutoHideBar.h"

namespace {

// Clicks a box on its check mark, as a user does.
void ClickBox(QCheckBox* box) {
    // x is a fixed 8 pixels from the left edge and y half the height, so for a 20 pixel high box
    // the click lands at 8,10.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// Fixture that adds a way to drive the Customize dialog to ShellTest.
class CustomizeTest : public ShellTest {
  protected:
    // Runs the Customize command with a dialog handler that shows the dialog and lets work drive
    // it; false when no Customize dialog opened.
    bool RunCustomize(CMainFrame& frame, const std::function<void(CustomizeDialog&)>& work) {
        bool opened = false;
        // The modal dialog is shown without its own event loop so work can drive it with events;
        // if work leaves it open, the Close button closes it.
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
                // Any other dialog is rejected so it cannot hold up the Customize run.
                dialog.reject();
            }
            // The dialog's result becomes the modal run's return value.
            return dialog.result();
        });
        frame.Action(kCmdCustomize)->trigger();
        // Restored before returning, so later dialogs in the test do not reach this handler.
        RestoreDialogs();
        return opened;
    }
};

TEST_F(CustomizeTest, TheCommandBarsContextMenuListsTheToolbarsAndCustomize) {
    CMainFrame& frame = Start();
    // createPopupMenu hands ownership to the caller; unique_ptr deletes the menu at the end.
    std::unique_ptr<QMenu> menu(frame.createPopupMenu());
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> items = menu->actions();
    const QStringList toolbars = {"Configuration", "Control", "Motion", "Help"};
    // Four toolbar entries, a separator and Customize: six items.
    ASSERT_EQ(items.size(), toolbars.size() + 2);
    for (int i = 0; i < toolbars.size(); ++i) {
        EXPECT_EQ(items[i]->text(), toolbars[i]);
        EXPECT_TRUE(items[i]->isCheckable());
        // Help is the only toolbar hidden at start, so its entry alone is unchecked.
        EXPECT_EQ(items[i]->isChecked(), toolbars[i] != QStringLiteral("Help"));
    }
    EXPECT_TRUE(items[toolbars.size()]->isSeparator());
    EXPECT_EQ(items.back(), frame.Action(kCmdCustomize));
    EXPECT_EQ(items.back()->text(), QStringLiteral("Customize..."));
    // The object name is the command id as text.
    EXPECT_EQ(items.back()->objectName(), QStringLiteral("35001"));

    // A right click on a toolbar opens it.
    QToolBar* bar = frame.ToolBar(kToolbarConfiguration);
    // The toolbar is a child of the frame, so its geometry centre is already in frame coordinates;
    // the global point is mapped from it.
    const QPoint at = bar->geometry().center();
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, frame.mapToGlobal(at));
    QApplication::sendEvent(&frame, &click);
    // WaitFor polls until a popup is up before it is inspected.
    ASSERT_TRUE(WaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->actions().contains(frame.Action(kCmdCustomize)));
    // Closed so the popup does not outlive the test.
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
            // The accessible name equals the box text, so assistive tools read the same label.
            EXPECT_EQ(QAccessible::queryAccessibleInterface(box)->text(QAccessible::Name), box->text());
        }
        for (const int id : {kPaneNetworkExplorer, kPaneRegisterGroups, kPaneOutput}) {
            QCheckBox* box = dialog.PaneBox(id);
            ASSERT_NE(box, nullptr) << id;
            EXPECT_TRUE(box->isChecked()) << id;
            EXPECT_EQ(box->text(), frame.DockingPane(id)->windowTitle());
        }
        EXPECT_EQ(dialog.ResetButton()->accessibleName(), QStringLiteral("Reset Layout"));

        // Each click acts on the frame at once, while the dialog is still open.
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
        // Reopening gives the auto-hide tab back but leaves the pane slid in.
        EXPECT_EQ(panes.SlidOutPane(), 0) << "opened, not shown";
        ClickBox(dialog.PaneBox(kPaneRegisterGroups));
        EXPECT_FALSE(frame.DockingPane(kPaneRegisterGroups)->isVisible());
        ClickBox(dialog.PaneBox(kPaneNetworkExplorer));
        EXPECT_FALSE(panes.Tab(kPaneNetworkExplorer)->isVisible());
    });
    // The changes made through the boxes remain after the dialog closes.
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
    // Motion is moved to the left area, away from its built-in top position.
    frame.addToolBar(Qt::LeftToolBarArea, frame.ToolBar(kToolbarMotion));
    frame.ToolBar(kToolbarControl)->hide();
    frame.ToolBar(kToolbarHelp)->show();
    frame.statusBar()->hide();
    panes.Pin(kPaneNetworkExplorer);
    frame.addDockWidget(Qt::BottomDockWidgetArea, frame.DockingPane(kPaneNetworkExplorer));
    panes.Unpin(kPaneRegisterGroups);
    panes.Pin(kPaneOutput);
    frame.DockingPane(kPaneOutput)->setFloating(true);
    // Register Groups is first unpinned and then closed, so its box starts unchecked.
    panes.ClosePane(kPaneRegisterGroups);

    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        EXPECT_FALSE(dialog.PaneBox(kPaneRegisterGroups)->isChecked());
        // Reset acts on the frame and refreshes the boxes: each box is checked except Help's,
        // whose object name is its toolbar id.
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
    // A default-constructed PaneLayout is the built-in layout reset is compared against.
    const PaneLayout built;
    for (const PaneLayoutEntry& entry : built.Entries()) {
        EXPECT_EQ(panes.IsAutoHidden(entry.id), entry.autoHidden) << entry.id;
        EXPECT_TRUE(panes.IsOpen(entry.id)) << entry.id;
        EXPECT_EQ(frame.dockWidgetArea(frame.DockingPane(entry.id)), entry.edge) << entry.id;
        EXPECT_FALSE(frame.DockingPane(entry.id)->isFloating()) << entry.id;
        // Auto-hidden entries show their tab and hide their dock widget; docked entries the
        // reverse.
        EXPECT_EQ(panes.Tab(entry.id)->isVisible(), entry.autoHidden) << entry.id;
        EXPECT_EQ(frame.DockingPane(entry.id)->isVisible(), !entry.autoHidden) << entry.id;
        EXPECT_EQ(panes.Layout().Find(entry.id)->slideSize, entry.slideSize) << entry.id;
    }
    EXPECT_FALSE(panes.Bar(Qt::RightDockWidgetArea)->isVisible());
}

// Row texts in list order; an empty list gives an empty result.
QStringList Texts(const QListWidget& list) {
    QStringList texts;
    for (int row = 0; row < list.count(); ++row) {
        texts.append(list.item(row)->text());
    }
    return texts;
}

// Item texts in index order; an empty combo box gives an empty result.
QStringList Texts(const QComboBox& list) {
    QStringList texts;
    for (int index = 0; index < list.count(); ++index) {
        texts.append(list.itemText(index));
    }
    return texts;
}

// The toolbars and menus the commands page adds to, as built.
QStringList BuiltInTargets() {
    // The menu bar, then the four toolbars, then each menu by path, levels joined by " > ".
    return {"Menu Bar",
            "Configuration",
            "Control",
            "Motion",
            "Help",
            "Menu Bar > Configuration",
            "Menu Bar > Network",
            "Menu Bar > Motion",
            "Menu Bar > View",
            "Menu Bar > View > Toolbars",
            "Menu Bar > Tools",
            "Menu Bar > Help"};
}

// Drags the command list's current entry onto bar and drops it at a point of the bar, as a
// drag from the list ends; true when the bar took it.
bool DropOn(CommandsPage& page, QWidget* bar, const QPoint& at) {
    // The drag data is what the list's own model gives for its current entry, the same data a real
    // drag from the list carries.
    const QModelIndex entry = page.Commands()->currentIndex();
    std::unique_ptr<QMimeData> data(page.Commands()->model()->mimeData({entry}));
    // No data means nothing can be dropped.
    if (data == nullptr) {
        return false;
    }
    // Enter, move and drop in the order Qt sends them in a drag; a bar that refuses the enter is
    // never sent the drop.
    QDragEnterEvent enter(at, Qt::CopyAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(bar, &enter);
    if (!enter.isAccepted()) {
        return false;
    }
    QDragMoveEvent move(at, Qt::CopyAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(bar, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, data.get(), Qt::LeftButton, {});
    QApplication::sendEvent(bar, &drop);
    return drop.isAccepted();
}

// Presses a key combination in the keyboard page's key box, as a user does.
void PressNewKey(KeyboardPage& page, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    // Cleared first so the pressed combination is the only key in the box, since QKeySequenceEdit
    // otherwise records several in a row.
    page.NewKey()->clear();
    page.NewKey()->setFocus();
    QTest::keyClick(page.NewKey(), key, modifiers);
}

TEST_F(CustomizeTest, TheSheetHasItsPagesAndEveryControlItsName) {
    CMainFrame& frame = Start();
    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        QTabWidget* pages = dialog.Pages();
        ASSERT_EQ(pages->count(), 3);
        EXPECT_EQ(pages->tabText(0), QStringLiteral("Tool&bars"));
        EXPECT_EQ(pages->tabText(1), QStringLiteral("Comma&nds"));
        EXPECT_EQ(pages->tabText(2), QStringLiteral("Ke&yboard"));
        const QList<QWidget*> controls = dialog.findChildren<QWidget*>();
        for (QWidget* control : controls) {
            // Buttons, lists, combo boxes and key boxes need an accessible name; widgets inside a
            // QKeySequenceEdit are skipped, the edit itself is still checked.
            const bool named = qobject_cast<QAbstractButton*>(control) != nullptr ||
                               qobject_cast<QListWidget*>(control) != nullptr ||
                               qobject_cast<QComboBox*>(control) != nullptr ||
                               qobject_cast<QKeySequenceEdit*>(control) != nullptr;
            if (named && control->parentWidget() != nullptr &&
                qobject_cast<QKeySequenceEdit*>(control->parentWidget()) == nullptr) {
                QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
                ASSERT_NE(face, nullptr);
                // The failure message names the class and object of the control with no name.
                EXPECT_FALSE(face->text(QAccessible::Name).isEmpty())
                    << control->metaObject()->className() << " " << control->objectName().toStdString();
            }
        }
        EXPECT_EQ(dialog.Commands()->Categories()->accessibleName(), QStringLiteral("Categories"));
        EXPECT_EQ(dialog.Commands()->Target()->accessibleName(), QStringLiteral("Toolbar or menu"));
        EXPECT_EQ(dialog.Keyboard()->NewKey()->accessibleName(), QStringLiteral("Press new shortcut key"));
    });
    ASSERT_TRUE(opened);
}

TEST_F(CustomizeTest, CommandsPageListsTheMenusCategoriesAllCommandsBuiltInMenusAndNewMenu) {
    CMainFrame& frame = Start();
    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        CommandsPage& page = *dialog.Commands();
        // The menu categories in menu bar order, then the three fixed ones.
        EXPECT_EQ(Texts(*page.Categories()),
                  QStringList({"Configuration", "Network", "Motion", "View", "Tools", "Help", "All Commands",
                               "Built-in Menus", "New Menu"}));

        // A menu's category: its commands in menu order, with the frame's icons.
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("Configuration")));
        EXPECT_EQ(Texts(*page.Commands()),
                  QStringList({"Load...", "Save...", "Save As...", "Upload from drive...",
                               "Download to drive...", "Download modified to drive..."}));
        // Icons compared by cache key, so the list shows the command's own icon.
        EXPECT_EQ(page.Commands()->item(0)->icon().cacheKey(),
                  frame.Action(kCmdLoadConfiguration)->icon().cacheKey());
        // A submenu's commands belong to its menu's category.
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("View")));
        EXPECT_EQ(Texts(*page.Commands()),
                  QStringList({"Network Explorer", "Output", "Registers", "Toolbar", "Status Bar"}));

        // Every command, those of no menu too, sorted; the toolbar's list is no command.
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("All Commands")));
        const QStringList all = Texts(*page.Commands());
        for (const char* text : {"Fault Reset", "Send FSA Command", "Connect", "Next Pane", "Load..."}) {
            EXPECT_TRUE(all.contains(QString::fromLatin1(text))) << text;
        }
        QStringList sorted = all;
        // Case-insensitive sort; the list must already be in that order.
        std::sort(sorted.begin(), sorted.end(),
                  [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        EXPECT_EQ(all, sorted);
        // No entry has empty text.
        EXPECT_FALSE(all.contains(QString()));
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("Built-in Menus")));
        EXPECT_EQ(Texts(*page.Commands()),
                  QStringList({"Configuration", "Network", "Motion", "View", "Tools", "Help"}));
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("New Menu")));
        EXPECT_EQ(Texts(*page.Commands()), QStringList({"New Menu"}));

        EXPECT_EQ(Texts(*page.Target()), BuiltInTargets());
    });
    ASSERT_TRUE(opened);
}

TEST_F(CustomizeTest, AddPutsACommandOnAToolbarAfterTheSelectedItemAndRemoveTakesItOff) {
    CMainFrame& frame = Start();
    QToolBar* motion = frame.ToolBar(kToolbarMotion);
    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        CommandsPage& page = *dialog.Commands();
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("All Commands")));
        ASSERT_TRUE(page.SelectCommand(QStringLiteral("Fault Reset")));
        // Index 3 of the target list is Motion: Menu Bar 0, Configuration 1, Control 2, Motion 3.
        page.Target()->setCurrentIndex(3);
        ASSERT_EQ(page.Target()->currentText(), QStringLiteral("Motion"));
        EXPECT_EQ(Texts(*page.Contents()), QStringList({"Test Motion Modes", "Test Homing Mode"}));
        // Row 0 selected, so Add inserts after Test Motion Modes, giving Test Motion Modes, Fault
        // Reset, Test Homing Mode.
        page.Contents()->setCurrentRow(0);
        QTest::mouseClick(page.AddButton(), Qt::LeftButton);
        EXPECT_EQ(motion->actions(),
                  QList<QAction*>({frame.Action(kCmdTestMotionModes), frame.Action(kCmdFaultReset),
                                   frame.Action(kCmdTestHomingMode)}));
        EXPECT_TRUE(
            WaitFor([&] { return motion->widgetForAction(frame.Action(kCmdFaultReset))->isVisible(); }));
        EXPECT_EQ(Texts(*page.Contents()),
                  QStringList({"Test Motion Modes", "Fault Reset", "Test Homing Mode"}));
        EXPECT_EQ(page.Contents()->currentItem()->text(), QStringLiteral("Fault Reset"));
        EXPECT_EQ(page.Status()->text(), QStringLiteral("Added \"Fault Reset\" to \"Motion\"."));

        // Into a menu, by keyboard only: the target list and Add's mnemonic.
        ASSERT_TRUE(page.SelectCommand(QStringLiteral("Options...")));
        ASSERT_TRUE(page.SelectTarget(QStringLiteral("Menu Bar > View > Toolbars")));
        // No contents row selected, so Add puts Options... last in the Toolbars menu.
        page.Contents()->setCurrentRow(-1);
        dialog.Pages()->setCurrentWidget(&page);
        // The dialog must be the active window for the Alt+A mnemonic to reach Add.
        dialog.activateWindow();
        ASSERT_TRUE(WaitFor([&] { return dialog.isActiveWindow(); }));
        page.Commands()->setFocus();
        QTest::keyClick(page.Commands(), Qt::Key_A, Qt::AltModifier);
        QMenu* toolbars = frame.menuBar()->findChild<QMenu*>(QStringLiteral("Toolbars"));
        ASSERT_NE(toolbars, nullptr);
        // A mnemonic clicks its button after a short flash.
        EXPECT_TRUE(WaitFor([&] { return toolbars->actions().last() == frame.Action(kCmdOptions); }));

        // Delete in the contents list takes the selected item off.
        ASSERT_TRUE(page.SelectTarget(QStringLiteral("Motion")));
        // Row 1 is Fault Reset after the add above.
        page.Contents()->setCurrentRow(1);
        page.Contents()->setFocus();
        QTest::keyClick(page.Contents(), Qt::Key_Delete);
        EXPECT_FALSE(motion->actions().contains(frame.Action(kCmdFaultReset)));
        EXPECT_EQ(page.Status()->text(), QStringLiteral("Removed \"Fault Reset\" from \"Motion\"."));
        // Remove takes off a built-in command too.
        page.Contents()->setCurrentRow(0);
        QTest::mouseClick(page.RemoveButton(), Qt::LeftButton);
        EXPECT_EQ(motion->actions(), QList<QAction*>({frame.Action(kCmdTestHomingMode)}));
    });
    ASSERT_TRUE(opened);
    // Changes outlast the dialog for the session.
    EXPECT_EQ(motion->actions(), QList<QAction*>({frame.Action(kCmdTestHomingMode)}));
}

TEST_F(CustomizeTest, ACommandDroppedOnAToolbarOrTheMenuBarLandsBeforeTheItemUnderTheMouse) {
    CMainFrame& frame = Start();
    QToolBar* configuration = frame.ToolBar(kToolbarConfiguration);
    QAction* save = frame.Action(kCmdSaveConfiguration);
    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        CommandsPage& page = *dialog.Commands();
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("Motion")));
        ASSERT_TRUE(page.SelectCommand(QStringLiteral("Test Homing Mode")));
        // The drop point is the centre of Save's button, so the command lands before Save: Load,
        // Test Homing Mode, Save.
        const QPoint onSave = configuration->widgetForAction(save)->geometry().center();
        ASSERT_TRUE(DropOn(page, configuration, onSave));
        const QList<QAction*> items = configuration->actions();
        ASSERT_GE(items.size(), 3);
        EXPECT_EQ(items[0], frame.Action(kCmdLoadConfiguration));
        EXPECT_EQ(items[1], frame.Action(kCmdTestHomingMode));
        EXPECT_EQ(items[2], save);
        // The contents list follows.
        ASSERT_TRUE(page.SelectTarget(QStringLiteral("Configuration")));
        // Contents row 1 mirrors position 1 on the toolbar.
        EXPECT_EQ(page.Contents()->item(1)->text(), QStringLiteral("Test Homing Mode"));
        // The list keeps what was dragged from it.
        EXPECT_EQ(page.Commands()->currentItem()->text(), QStringLiteral("Test Homing Mode"));

        // A built-in menu dropped on the menu bar's free end goes last.
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("Built-in Menus")));
        ASSERT_TRUE(page.SelectCommand(QStringLiteral("Help")));
        QMenuBar* bar = frame.menuBar();
        // Two pixels short of the right end at half height lies past the last menu, so Help goes
        // last.
        ASSERT_TRUE(DropOn(page, bar, QPoint(bar->width() - 2, bar->height() / 2)));
        QMenu* help = bar->findChild<QMenu*>(QStringLiteral("Help"));
        // The Help menu is found by object name; the bar lists its menuAction.
        EXPECT_EQ(bar->actions().last(), help->menuAction());

        // Other data is not taken.
        QMimeData text;
        text.setText(QStringLiteral("Load..."));
        QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, &text, Qt::LeftButton, {});
        QApplication::sendEvent(configuration, &enter);
        EXPECT_FALSE(enter.isAccepted());
    });
    ASSERT_TRUE(opened);
    // Outside the dialog the bars take no drops.
    EXPECT_FALSE(configuration->acceptDrops());
    EXPECT_FALSE(frame.menuBar()->acceptDrops());
}

TEST_F(CustomizeTest, MenusAndNewMenusGoOnBarsAndResetPutsEveryBarBackAsBuilt) {
    CMainFrame& frame = Start();
    QMenuBar* menuBar = frame.menuBar();
    // Snapshot before any change: the menu bar, each menu found under it and the four toolbars,
    // compared with their actions after the reset.
    std::vector<std::pair<QWidget*, QList<QAction*>>> built;
    built.emplace_back(menuBar, menuBar->actions());
    for (QMenu* menu : menuBar->findChildren<QMenu*>()) {
        built.emplace_back(menu, menu->actions());
    }
    for (const int id : {kToolbarConfiguration, kToolbarControl, kToolbarMotion, kToolbarHelp}) {
        built.emplace_back(frame.ToolBar(id), frame.ToolBar(id)->actions());
    }
    QToolBar* control = frame.ToolBar(kToolbarControl);

    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        CommandsPage& page = *dialog.Commands();
        // A built-in menu on a toolbar drops down at a click.
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("Built-in Menus")));
        ASSERT_TRUE(page.SelectCommand(QStringLiteral("View")));
        ASSERT_TRUE(page.SelectTarget(QStringLiteral("Control")));
        QTest::mouseClick(page.AddButton(), Qt::LeftButton);
        QMenu* view = menuBar->findChild<QMenu*>(QStringLiteral("View"));
        // A menu on a toolbar gets a QToolButton in InstantPopup mode, so one click drops it down.
        auto* button = qobject_cast<QToolButton*>(control->widgetForAction(view->menuAction()));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->popupMode(), QToolButton::InstantPopup);

        // A menu into itself or into its own submenu is refused.
        for (const char* target : {"Menu Bar > View", "Menu Bar > View > Toolbars"}) {
            ASSERT_TRUE(page.SelectTarget(QString::fromLatin1(target)));
            const int before = page.Contents()->count();
            QTest::mouseClick(page.AddButton(), Qt::LeftButton);
            EXPECT_EQ(page.Contents()->count(), before) << target;
            EXPECT_EQ(page.Status()->text(),
                      QStringLiteral("\"View\" cannot be added to \"%1\".").arg(QString::fromLatin1(target)));
        }

        // A new menu on the menu bar becomes a target of its own and takes commands.
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("New Menu")));
        ASSERT_TRUE(page.SelectTarget(QStringLiteral("Menu Bar")));
        page.Contents()->setCurrentRow(-1);
        // Two New Menus go on the end of the menu bar, and the target list names the second New
        // Menu 2. The target New Menu is the first one added, second last on the bar, as
        // actions()[size - 2] below shows.
        QTest::mouseClick(page.AddButton(), Qt::LeftButton);
        QTest::mouseClick(page.AddButton(), Qt::LeftButton);
        EXPECT_EQ(menuBar->actions().last()->text(), QStringLiteral("New Menu"));
        EXPECT_TRUE(Texts(*page.Target()).contains(QStringLiteral("New Menu 2")));
        ASSERT_TRUE(page.SelectTarget(QStringLiteral("New Menu")));
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("Network")));
        // With only the category chosen, Add puts Network wizard... into the new menu.
        QTest::mouseClick(page.AddButton(), Qt::LeftButton);
        EXPECT_EQ(Texts(*page.Contents()), QStringList({"Network wizard..."}));
        QMenu* added = menuBar->actions()[menuBar->actions().size() - 2]->menu();
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->actions(), QList<QAction*>({frame.Action(kCmdNetworkWizard)}));

        // The toolbar's own controls can go too, and come back with the reset.
        ASSERT_TRUE(page.SelectTarget(QStringLiteral("Control")));
        // The toolbar holds a separator, a label and the FSA command list besides commands, plus
        // View added above.
        EXPECT_EQ(Texts(*page.Contents()).join(u',').toStdString(),
                  "Fault Reset,(separator),Send FSA Command,FSA Command:,FSA Command list,View");
        page.Contents()->setCurrentRow(0);
        // Remove is clicked until the list is empty, which relies on each click taking one item
        // off.
        while (page.Contents()->count() > 0) {
            QTest::mouseClick(page.RemoveButton(), Qt::LeftButton);
        }
        EXPECT_TRUE(control->actions().isEmpty());

        // Reset restores every bar and drops the added menus from the target list.
        QTest::mouseClick(page.ResetButton(), Qt::LeftButton);
        EXPECT_EQ(Texts(*page.Target()), BuiltInTargets());
    });
    ASSERT_TRUE(opened);
    for (const auto& [bar, items] : built) {
        EXPECT_EQ(bar->actions(), items) << bar->objectName().toStdString();
    }
    // The FSA command list is back on the Control toolbar and shown again.
    EXPECT_TRUE(WaitFor([&] { return frame.FsaCommandList()->isVisible(); }));
    EXPECT_EQ(frame.FsaCommandList()->parentWidget(), control);
    // No menu named NewMenu is left anywhere under the frame.
    EXPECT_TRUE(menuBar->findChildren<QMenu*>(QStringLiteral("NewMenu")).isEmpty());
    EXPECT_TRUE(frame.findChildren<QMenu*>(QStringLiteral("NewMenu")).isEmpty());
}

TEST_F(CustomizeTest, KeyboardPageAssignsRefusesRemovesAndResetsKeys) {
    CMainFrame& frame = Start();
    // The frame must be exposed and active so the keys pressed after the dialog reach it.
    frame.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    QAction* output = frame.Action(kCmdViewOutput);
    const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        KeyboardPage& page = *dialog.Keyboard();
        dialog.Pages()->setCurrentWidget(&page);
        EXPECT_EQ(Texts(*page.Category()), QStringList({"Configuration", "Network", "Motion", "View", "Tools",
                                                        "Help", "All Commands"}));
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("View")));
        ASSERT_TRUE(page.SelectCommand(QStringLiteral("Output")));
        EXPECT_EQ(Texts(*page.Keys()), QStringList({"Alt+3"}));

        // A key another command has is named and refused.
        PressNewKey(page, Qt::Key_S, Qt::ControlModifier);
        EXPECT_EQ(page.NewKey()->keySequence(), QKeySequence(QStringLiteral("Ctrl+S")));
        // Ctrl+S belongs to Save..., so Assign stays disabled.
        EXPECT_EQ(page.AssignedTo()->text(), QStringLiteral("Already assigned to \"Save...\""));
        EXPECT_FALSE(page.AssignButton()->isEnabled());
        // So is the command's own key, and the key that opens a menu of the menu bar.
        PressNewKey(page, Qt::Key_3, Qt::AltModifier);
        EXPECT_EQ(page.AssignedTo()->text(), QStringLiteral("Already assigned to \"Output\""));
        EXPECT_FALSE(page.AssignButton()->isEnabled());
        // Alt+V opens the View menu from the menu bar, so it is refused too.
        PressNewKey(page, Qt::Key_V, Qt::AltModifier);
        EXPECT_EQ(page.AssignedTo()->text(), QStringLiteral("Already assigned to the \"View\" menu"));
        EXPECT_FALSE(page.AssignButton()->isEnabled());

        // Ctrl+M is free, so Assign is enabled.
        PressNewKey(page, Qt::Key_M, Qt::ControlModifier);
        EXPECT_EQ(page.AssignedTo()->text(), QStringLiteral("Unassigned"));
        ASSERT_TRUE(page.AssignButton()->isEnabled());
        QTest::mouseClick(page.AssignButton(), Qt::LeftButton);
        // The new key is added after the command's existing key.
        EXPECT_EQ(Texts(*page.Keys()), QStringList({"Alt+3", "Ctrl+M"}));
        EXPECT_EQ(output->shortcuts(), QList<QKeySequence>({QKeySequence(QStringLiteral("Alt+3")),
                                                            QKeySequence(QStringLiteral("Ctrl+M"))}));
        // The key box is cleared after an assignment.
        EXPECT_TRUE(page.NewKey()->keySequence().isEmpty());

        // Removing the first key: the menu item shows the one left.
        page.Keys()->setCurrentRow(0);
        QTest::mouseClick(page.RemoveButton(), Qt::LeftButton);
        EXPECT_EQ(Texts(*page.Keys()), QStringList({"Ctrl+M"}));
        // The menu text shows the remaining shortcut after a tab.
        EXPECT_EQ(output->text(), QStringLiteral("Output\tCtrl+M"));

        // A command with no key at all gets one; its menu text follows.
        ASSERT_TRUE(page.SelectCategory(QStringLiteral("Network")));
        ASSERT_TRUE(page.SelectCommand(QStringLiteral("Network wizard...")));
        EXPECT_TRUE(Texts(*page.Keys()).isEmpty());
        // With no keys there is nothing to remove, so Remove is disabled.
        EXPECT_FALSE(page.RemoveButton()->isEnabled());
        // Alt+3 was freed by the removal above, so the wizard may take it.
        PressNewKey(page, Qt::Key_3, Qt::AltModifier);
        QTest::mouseClick(page.AssignButton(), Qt::LeftButton);
        EXPECT_EQ(frame.Action(kCmdNetworkWizard)->text(), QStringLiteral("Network wizard...\tAlt+3"));
    });
    ASSERT_TRUE(opened);

    // The new key works in the program; the removed one no longer runs its command.
    ASSERT_TRUE(WaitFor([&] { return frame.isActiveWindow(); }));
    QSignalSpy runs(output, &QAction::triggered);
    // Ctrl+M runs Output once; Alt+3 now belongs to the wizard, so Output's count stays 1.
    QTest::keyClick(&frame, Qt::Key_M, Qt::ControlModifier);
    EXPECT_EQ(runs.size(), 1);
    QTest::keyClick(&frame, Qt::Key_3, Qt::AltModifier);
    EXPECT_EQ(runs.size(), 1);

    const bool reopened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
        // Reset All restores every command's shortcuts and menu text as built.
        QTest::mouseClick(dialog.Keyboard()->ResetAllButton(), Qt::LeftButton);
    });
    ASSERT_TRUE(reopened);
    EXPECT_EQ(output->shortcuts(), QList<QKeySequence>({QKeySequence(QStringLiteral("Alt+3"))}));
    EXPECT_EQ(output->text(), QStringLiteral("Output\tAlt+3"));
    EXPECT_TRUE(frame.Action(kCmdNetworkWizard)->shortcuts().isEmpty());
    EXPECT_EQ(frame.Action(kCmdNetworkWizard)->text(), QStringLiteral("Network wizard..."));
}

TEST_F(CustomizeTest, CommandsAndKeysComeBackAsBuiltAtTheNextStart) {
    {
        CMainFrame& frame = Start();
        const bool opened = RunCustomize(frame, [&](CustomizeDialog& dialog) {
            CommandsPage& commands = *dialog.Commands();
            ASSERT_TRUE(commands.SelectCategory(QStringLiteral("Tools")));
            ASSERT_TRUE(commands.SelectTarget(QStringLiteral("Motion")));
            // With only the category chosen, the first Tools command, Options..., goes on Motion
            // and gets Ctrl+O, as the checks after the dialog show.
            QTest::mouseClick(commands.AddButton(), Qt::LeftButton);
            KeyboardPage& keys = *dialog.Keyboard();
            ASSERT_TRUE(keys.SelectCategory(QStringLiteral("Tools")));
            PressNewKey(keys, Qt::Key_O, Qt::ControlModifier);
            QTest::mouseClick(keys.AssignButton(), Qt::LeftButton);
        });
        ASSERT_TRUE(opened);
        ASSERT_EQ(frame.ToolBar(kToolbarMotion)->actions().size(), 3);
        ASSERT_EQ(frame.Action(kCmdOptions)->shortcuts().size(), 1);
        Stop();
    }
    // A fresh start shows the built toolbar and no key on Options..., so nothing changed was kept.
    CMainFrame& frame = Start();
    EXPECT_EQ(frame.ToolBar(kToolbarMotion)->actions(),
              QList<QAction*>({frame.Action(kCmdTestMotionModes), frame.Action(kCmdTestHomingMode)}));
    EXPECT_TRUE(frame.Action(kCmdOptions)->shortcuts().isEmpty());
    EXPECT_EQ(frame.Action(kCmdOptions)->text(), QStringLiteral("Options..."));
}

}  // namespace
