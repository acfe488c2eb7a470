// The main frame: menus, shortcuts, toolbars, status bar and docking panes as built; the enable
// rules in each link state; the saved layout; the configuration commands; the frame's own window
// messages and the start-up timer.
#include <QAction>
#include <QComboBox>
#include <QDockWidget>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QtTest/QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ShellTestSupport.h"
#include "kinetra/dictionary/ConfigurationFile.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "panes/DockingPanes.h"
#include "panes/NetExplorerPane.h"
#include "panes/OutputPane.h"
#include "sheets/OptionsSheet.h"
#include "shell/CommandIds.h"
#include "shell/KinetraDoc.h"
#include "shell/ProgramSettings.h"
#include "shell/ShellMessages.h"
#include "ui/AutoHideBar.h"
#include "ui/PaneCaption.h"
#include "ui/SlidingPane.h"

namespace {

// Zero marks a separator in the tables below. Ids above zero are command ids matched against
// object names, and -1 marks an entry checked only by its text or count.
constexpr int kSeparator = 0;

// One entry of a menu or toolbar: a command id with its text, or a separator.
struct Item {
    // A command id, kSeparator, or -1 for an entry with no command id.
    int id;
    const char* text;
};

// Adds nothing to ShellTest and only gives these tests their suite name.
class MainFrameTest : public ShellTest {};

// Frees a load stuck opening a named pipe that has no writer, so that such a fault fails the test
// instead of hanging it: after a generous deadline it opens the pipe for writing (which succeeds
// only while a reader waits in open) and closes it again, until the watch ends.
class PipeWatchdog {
  public:
    // The thread starts in the initializer list. path_ and the other members are declared before
    // thread_, so they are built before Watch runs.
    explicit PipeWatchdog(const QString& path)
        : path_(QFile::encodeName(path)), thread_([this] { Watch(); }) {}
    // Ending the watch in the destructor joins the thread even when a test leaves its scope early.
    ~PipeWatchdog() { Finish(); }
    PipeWatchdog(const PipeWatchdog&) = delete;
    PipeWatchdog& operator=(const PipeWatchdog&) = delete;

    // Ends the watch; true when a stuck open had to be freed.
    bool Finish() {
        {
            // done_ is set under the lock, so Watch cannot miss it between testing its predicate
            // and starting to wait.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        // A second Finish, such as the destructor's after a test called it, finds the thread
        // already joined and skips the join.
        if (thread_.joinable()) {
            thread_.join();
        }
        // freed_ is read only after the join, so the watch thread's last write to it is seen.
        return freed_;
    }

  private:
    void Watch() {
        using namespace std::chrono_literals;
        std::unique_lock lock(mutex_);
        // A true result means Finish came within the 10 seconds, and no open is ever tried.
        if (changed_.wait_for(lock, 10s, [this] { return done_; })) {
            return;
        }
        while (!done_) {
            // With O_NONBLOCK, a write-open of a FIFO fails at once when no reader is in open, so
            // the watch thread itself never blocks here.
            const int writer = ::open(path_.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                // A successful open means a reader was waiting in open; that reader is now
                // released and the watch records it.
                freed_ = true;
                ::close(writer);
            }
            // The lock is released while waiting, so Finish can set done_ between the 100 ms
            // retries.
            changed_.wait_for(lock, 100ms, [this] { return done_; });
        }
    }

    // The path in the file-system encoding, as ::open takes it.
    const QByteArray path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    // Written only by the watch thread under the lock and read by Finish after the join.
    bool freed_ = false;
    // Declared last, so every member that Watch uses already exists when the thread starts.
    std::thread thread_;
};

// --- menus, shortcuts, toolbars, status bar, panes ----------------------------------------------

TEST_F(MainFrameTest, MenuBarHoldsTheMenusAndItemsInOrder) {
    CMainFrame& frame = Start();
    struct Menu {
        const char* title;
        std::vector<Item> items;
    };
    // The menus in order. Each text carries its shortcut after a tab, kSeparator items must be
    // separators, and the -1 entry is the Toolbars submenu, checked by text only.
    const std::vector<Menu> expected = {
        {"&Configuration",
         {{32792, "&Load...\tCtrl+L"},
          {kSeparator, ""},
          {32793, "&Save...\tCtrl+S"},
          {32862, "Save &As..."},
          {kSeparator, ""},
          {32789, "Upload from drive..."},
          {32790, "Download to drive..."},
          {32791, "Download modified to drive..."}}},
        {"&Network", {{32773, "Network wizard..."}}},
        {"&Motion", {{33102, "Test Motion Modes\tCtrl+T"}, {33103, "Test Homing Mode\tCtrl+H"}}},
        {"&View",
         {{32851, "Network Explorer\tAlt+2"},
          {32852, "Output\tAlt+3"},
          {kSeparator, ""},
          {32856, "Registers\tAlt+4"},
          {kSeparator, ""},
          {-1, "&Toolbars"}}},
        {"&Tools", {{32860, "Options..."}}},
        {"&Help", {{32863, "Help &Folder\tF1"}, {kSeparator, ""}, {57664, "&About Kinetra..."}}},
    };

    QMenuBar* bar = frame.menuBar();
    // The menu bar, the status bar, toolbars and commands all carry their ids as decimal object
    // names.
    EXPECT_EQ(bar->objectName(), QStringLiteral("128"));
    const QList<QAction*> menus = bar->actions();
    // Stops the test before indexing when the counts differ, so the loops never read past the
    // list.
    ASSERT_EQ(menus.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t m = 0; m < expected.size(); ++m) {
        QAction* menuAction = menus[static_cast<qsizetype>(m)];
        EXPECT_EQ(menuAction->text(), QLatin1String(expected[m].title));
        ASSERT_NE(menuAction->menu(), nullptr);
        const QList<QAction*> items = menuAction->menu()->actions();
        ASSERT_EQ(items.size(), static_cast<qsizetype>(expected[m].items.size())) << expected[m].title;
        for (std::size_t i = 0; i < expected[m].items.size(); ++i) {
            QAction* item = items[static_cast<qsizetype>(i)];
            const Item& want = expected[m].items[i];
            if (want.id == kSeparator) {
                EXPECT_TRUE(item->isSeparator()) << expected[m].title << " item " << i;
                continue;
            }
            EXPECT_EQ(item->text(), QLatin1String(want.text)) << expected[m].title << " item " << i;
            // Only positive ids are matched, so the -1 submenu entry is checked by its text alone.
            if (want.id > 0) {
                EXPECT_EQ(item->objectName(), QString::number(want.id));
                // frame.Action must hand back the very action the menu shows, so enable and check
                // states set through it reach the menu item.
                EXPECT_EQ(frame.Action(want.id), item);
            }
        }
    }

    // The "&Toolbars" popup.
    QMenu* toolbars = frame.findChild<QMenu*>(QStringLiteral("Toolbars"));
    // The submenu is looked up by its object name and holds the two bar toggles with their ids.
    ASSERT_NE(toolbars, nullptr);
    ASSERT_EQ(toolbars->actions().size(), 2);
    EXPECT_EQ(toolbars->actions()[0]->text(), QStringLiteral("&Toolbar"));
    EXPECT_EQ(toolbars->actions()[0]->objectName(), QStringLiteral("59392"));
    EXPECT_EQ(toolbars->actions()[1]->text(), QStringLiteral("&Status Bar"));
    EXPECT_EQ(toolbars->actions()[1]->objectName(), QStringLiteral("59393"));
}

TEST_F(MainFrameTest, AcceleratorsAreTheTableOnly) {
    CMainFrame& frame = Start();
    // The whole accelerator table. The F6 and Shift+F6 ids have no menu item; the pane test below
    // presses those keys.
    const std::map<int, QKeySequence> accelerators = {
        {32792, QKeySequence(QStringLiteral("Ctrl+L"))}, {32793, QKeySequence(QStringLiteral("Ctrl+S"))},
        {33102, QKeySequence(QStringLiteral("Ctrl+T"))}, {33103, QKeySequence(QStringLiteral("Ctrl+H"))},
        {32851, QKeySequence(QStringLiteral("Alt+2"))},  {32852, QKeySequence(QStringLiteral("Alt+3"))},
        {32856, QKeySequence(QStringLiteral("Alt+4"))},  {32863, QKeySequence(QStringLiteral("F1"))},
        {57680, QKeySequence(QStringLiteral("F6"))},     {57681, QKeySequence(QStringLiteral("Shift+F6"))},
    };
    for (const auto& [id, keys] : accelerators) {
        QAction* action = frame.Action(id);
        ASSERT_NE(action, nullptr) << id;
        EXPECT_EQ(action->shortcut(), keys) << id;
        // An action added to the frame itself fires its shortcut whichever child has the focus.
        EXPECT_TRUE(frame.actions().contains(action)) << id << " works wherever the focus is";
    }
    // Every other command has no key.
    for (QAction* action : frame.findChildren<QAction*>()) {
        // An object name that is not a number gives toInt 0, which the table lacks, so such
        // actions must have no shortcut either.
        if (!accelerators.contains(action->objectName().toInt())) {
            EXPECT_TRUE(action->shortcut().isEmpty()) << action->objectName().toStdString();
        }
    }
}

TEST_F(MainFrameTest, AcceleratorKeysRunTheirCommands) {
    CMainFrame& frame = Start();
    frame.activateWindow();
    // Key clicks reach the frame's shortcuts only once it is the active window, so the test waits
    // for that first.
    ASSERT_TRUE(WaitFor([&] { return frame.isActiveWindow(); }));
    ASSERT_FALSE(frame.OutputPane()->isVisible());
    QTest::keyClick(&frame, Qt::Key_3, Qt::AltModifier);
    EXPECT_TRUE(WaitFor([&] { return frame.OutputPane()->isVisible(); }));

    // Ctrl+S with the document still "Default" asks where to save.
    QTest::keyClick(&frame, Qt::Key_S, Qt::ControlModifier);
    // The file dialog is recorded in dialogs_ instead of shown, so the key's effect can be
    // counted.
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(dialogs_[0].save);

    // Ctrl+T runs the motion test's command (with no drive connected, it logs its failed read).
    ConnectedDriveInfo = nullptr;
    // Setting DriveReady enables the motion command; UpdateCommandUi applies that before the key
    // is pressed.
    app_->DriveReady = 1;
    frame.UpdateCommandUi();
    // Counts only error rows, so information rows written meanwhile do not change the result.
    const auto errorRows = [&] {
        const std::vector<LogRow> rows = LogRows();
        return std::count_if(rows.begin(), rows.end(),
                             [](const LogRow& row) { return row.type == kMessageError; });
    };
    ASSERT_EQ(errorRows(), 0);
    QTest::keyClick(&frame, Qt::Key_T, Qt::ControlModifier);
    ProcessEvents();
    EXPECT_EQ(errorRows(), 1);
}

// Every key that a menu shows after an item's text runs that item's command, wherever the focus
// is in the window; the two motion-menu keys open their tests.
TEST_F(MainFrameTest, EveryShortcutAMenuShowsRunsItsCommand) {
    CMainFrame& frame = StartSettled();
    // Replaced so that F1 runs its command without opening a real folder.
    SetFolderOpener([](const QUrl&) { return true; });
    // A drive whose command source is 'Network', so that the motion test opens.
    NodeInfo& drive = SerialNodeMap.FindOrAddNode(3);
    drive.productCode = kProductCodeK204First;
    ConnectSerial(3);
    ConnectedDriveInfo = &drive;
    // The map must be built for this product code before FindRegisterId can look up the
    // command-source register.
    ASSERT_EQ(BuildRegisterIdMap(), kRegisterIdMapOk);
    const RegisterId source = FindRegisterId(kRegisterKeyCommandSource);
    // Writes 0 to the fake drive's command-source register. The motion-test case further down
    // shows that 1 is refused.
    Fake().SetRegister<std::uint8_t>(source.index, source.subindex, 0);
    app_->DriveReady = 1;
    std::vector<std::string> opened;
    // Each modal dialog is recorded by object name and rejected at once, so the key loop goes on
    // without blocking.
    SetModalDialogHandler([&](QDialog& dialog) {
        opened.push_back(dialog.objectName().toStdString());
        dialog.reject();
        return dialog.result();
    });
    frame.activateWindow();
    ASSERT_TRUE(WaitFor([&] { return frame.isActiveWindow(); }));

    std::map<std::string, int> runs;  // key: how often its item ran
    for (QMenu* menu : frame.findChildren<QMenu*>()) {
        for (QAction* item : menu->actions()) {
            // The text after the tab is the key. For example, "Test Motion Modes\tCtrl+T" gives
            // "Ctrl+T", and items with no tab give an empty string and are skipped.
            const QString key = item->text().section(QLatin1Char('\t'), 1);
            if (key.isEmpty()) {
                continue;
            }
            // Enable states are refreshed before each key, since an earlier command may have
            // changed them.
            frame.UpdateCommandUi();
            ASSERT_TRUE(item->isEnabled()) << key.toStdString();
            QSignalSpy triggered(item, &QAction::triggered);
            // The focus is put back on the frame each time, because an earlier command may have
            // moved it into a pane or dialog.
            frame.setFocus();
            QTest::keySequence(&frame, QKeySequence(key));
            ProcessEvents();
            // Counting triggered signals catches both a key that ran nothing and a key that ran
            // its item twice.
            runs[key.toStdString()] += static_cast<int>(triggered.size());
        }
    }
    // Every key must run exactly once. A 2 would mean that two menu items share one key, and a
    // missing key would mean no menu shows it.
    const std::map<std::string, int> expected = {{"Ctrl+L", 1}, {"Ctrl+S", 1}, {"Ctrl+T", 1}, {"Ctrl+H", 1},
                                                 {"Alt+2", 1},  {"Alt+3", 1},  {"Alt+4", 1},  {"F1", 1}};
    EXPECT_EQ(runs, expected);
    // Only the two motion-menu keys open modal dialogs here.
    EXPECT_EQ(opened, (std::vector<std::string>{"269", "285"})) << "the motion test and the homing test";
    // Put back so that later tests get the usual folder opener, dialogs, drive pointer and node
    // map.
    SetFolderOpener(nullptr);
    RestoreDialogs();
    ConnectedDriveInfo = nullptr;
    SerialNodeMap.Clear();
}

TEST_F(MainFrameTest, NextAndPreviousPaneMoveTheFocusBetweenOpenPanes) {
    CMainFrame& frame = Start();
    frame.activateWindow();
    ASSERT_TRUE(WaitFor([&] { return frame.isActiveWindow(); }));
    // Opening Output and then Network Explorer leaves the explorer with the focus, which the first
    // check below needs.
    frame.Action(kCmdViewOutput)->trigger();
    frame.Action(kCmdViewNetworkExplorer)->trigger();
    ProcessEvents();
    // Maps the focus widget to the id of the pane window holding it, or to 0 when no pane holds
    // it.
    const auto focusedPane = [&]() -> int {
        QWidget* focus = QApplication::focusWidget();
        for (const int id : {kPaneNetworkExplorer, kPaneRegisterGroups, kPaneOutput}) {
            QWidget* window = frame.PaneWindow(id);
            if (focus != nullptr && (focus == window || window->isAncestorOf(focus))) {
                return id;
            }
        }
        return 0;
    };
    // The view takes no focus while it is disabled; F6 goes round the three open panes, sliding
    // out those hidden to their edges, one at a time.
    DockingPaneManager& panes = frame.DockingPanes();
    ASSERT_EQ(focusedPane(), kPaneNetworkExplorer);
    // Register groups is docked and shown, so moving the focus to it slides no pane out.
    QTest::keyClick(&frame, Qt::Key_F6);
    EXPECT_EQ(focusedPane(), kPaneRegisterGroups);
    EXPECT_EQ(panes.SlidOutPane(), 0);
    // Output is hidden to its edge, so giving it the focus slides it out.
    QTest::keyClick(&frame, Qt::Key_F6);
    EXPECT_EQ(focusedPane(), kPaneOutput);
    EXPECT_EQ(panes.SlidOutPane(), kPaneOutput);
    // Going round to the explorer slides the explorer out and Output back in, so only one pane is
    // out at a time.
    QTest::keyClick(&frame, Qt::Key_F6);
    EXPECT_EQ(focusedPane(), kPaneNetworkExplorer);
    EXPECT_EQ(panes.SlidOutPane(), kPaneNetworkExplorer);
    // Shift+F6 runs the round backwards, from the explorer to Output.
    QTest::keyClick(&frame, Qt::Key_F6, Qt::ShiftModifier);
    EXPECT_EQ(focusedPane(), kPaneOutput);
    EXPECT_EQ(panes.SlidOutPane(), kPaneOutput);
}

TEST_F(MainFrameTest, ToolbarsInTheirOrderWithTheirCommands) {
    CMainFrame& frame = Start();
    struct Bar {
        int id;
        const char* title;
        bool visible;
        std::vector<int> items;  // command ids, kSeparator, or -1 for a widget
    };
    // Bars with id, title, start visibility and items. In Control, -1 is the widget entry, matched
    // only by its place.
    const std::vector<Bar> expected = {
        {32797, "Configuration", true, {32792, 32793, kSeparator, 32789, 32790, 32791}},
        {242, "Control", true, {33009, kSeparator, 33008, -1, 33007}},
        {244, "Motion", true, {33102, 33103}},
        {32798, "Help", false, {32863}},
    };
    // The right edge of the last visible bar. Starting at -1 lets the first bar sit at x 0.
    int previousRight = -1;
    for (const Bar& want : expected) {
        QToolBar* bar = frame.ToolBar(want.id);
        ASSERT_NE(bar, nullptr) << want.id;
        EXPECT_EQ(bar->objectName(), QString::number(want.id));
        EXPECT_EQ(bar->windowTitle(), QLatin1String(want.title));
        EXPECT_EQ(frame.toolBarArea(bar), Qt::TopToolBarArea);
        EXPECT_EQ(bar->isVisible(), want.visible) << want.title;
        const QList<QAction*> actions = bar->actions();
        ASSERT_EQ(actions.size(), static_cast<qsizetype>(want.items.size())) << want.title;
        for (std::size_t i = 0; i < want.items.size(); ++i) {
            QAction* action = actions[static_cast<qsizetype>(i)];
            if (want.items[i] == kSeparator) {
                EXPECT_TRUE(action->isSeparator());
            } else if (want.items[i] > 0) {
                EXPECT_EQ(action->objectName(), QString::number(want.items[i])) << want.title << " " << i;
            }
        }
        // Hidden bars are left out of the row check and do not move previousRight.
        if (want.visible) {
            // Each bar right of the one before, on one row.
            EXPECT_GT(bar->geometry().left(), previousRight) << want.title;
            previousRight = bar->geometry().right();
        }
    }

    QLabel* label = frame.ToolBar(kToolbarControl)->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("FSA Command:"));
    QComboBox* list = frame.FsaCommandList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->objectName(), QStringLiteral("33007"));
    // The list has a fixed width of 150 pixels, whatever the frame's width.
    EXPECT_EQ(list->width(), 150);
    const QStringList entries = {"Shutdown",         "Switch On",  "Switch On+Enable Operation",
                                 "Disable Voltage",  "Quick Stop", "Disable Operation",
                                 "Enable Operation", "Fault Reset"};
    ASSERT_EQ(list->count(), entries.size());
    for (int i = 0; i < list->count(); ++i) {
        EXPECT_EQ(list->itemText(i), entries[i]);
    }
    // The list starts on "Switch On", index 1, and the frame reports that same index.
    EXPECT_EQ(list->currentIndex(), 1);
    EXPECT_EQ(frame.FsaCommandIndex(), 1);

    // The frame's index is checked after an update pass, by which time a selection made in the
    // list has reached it.
    list->setCurrentIndex(4);
    frame.UpdateCommandUi();
    EXPECT_EQ(frame.FsaCommandIndex(), 4);
}

TEST_F(MainFrameTest, StatusBarHasFourPanesAndTheProgressControl) {
    CMainFrame& frame = Start();
    QStatusBar* bar = frame.statusBar();
    EXPECT_EQ(bar->objectName(), QStringLiteral("59393"));
    // Object names of panes 0 to 3. Pane 3 shares its name with the progress control placed inside
    // it.
    const char* ids[] = {"102", "8144", "8142", "101"};
    for (int pane = 0; pane < 4; ++pane) {
        QLabel* label = frame.StatusPane(pane);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->objectName(), QLatin1String(ids[pane]));
        EXPECT_TRUE(label->isVisible());
        // Panes 0, 1 and 3 have a fixed width of 200, while pane 2 is left to stretch.
        if (pane != 2) {
            EXPECT_EQ(label->width(), 200) << pane;
        }
    }
    // A normal window 1400 wide leaves pane 2 well over 200 after the three fixed 200-wide panes.
    frame.showNormal();
    frame.resize(1400, 700);
    ASSERT_TRUE(WaitFor([&] { return frame.StatusPane(2)->width() > 200; })) << "pane 2 takes the room left";
    EXPECT_LT(frame.StatusPane(0)->x(), frame.StatusPane(1)->x());
    EXPECT_LT(frame.StatusPane(1)->x(), frame.StatusPane(2)->x());
    EXPECT_LT(frame.StatusPane(2)->x(), frame.StatusPane(3)->x());

    QProgressBar* progress = frame.ProgressControl();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->objectName(), QStringLiteral("101"));
    // The progress control lives inside pane 3 rather than as a pane of its own.
    EXPECT_EQ(progress->parentWidget(), frame.StatusPane(3));
    EXPECT_TRUE(progress->isVisible());
}

TEST_F(MainFrameTest, ConnectionStatesShowInPaneZero) {
    CMainFrame& frame = Start();
    // ConnectionState is a plain field; UpdateConnectionStatus reads it and sets the pane texts,
    // colours and cursor.
    frame.ConnectionState = CMainFrame::kStateCreated;
    frame.UpdateConnectionStatus();
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
    EXPECT_EQ(frame.StatusPane(1)->text(), QStringLiteral("N/A"));
    EXPECT_TRUE(frame.StatusPane(2)->text().isEmpty());
    for (int pane = 0; pane < 4; ++pane) {
        // All four panes share one filled background colour, and autoFillBackground makes it
        // visible.
        EXPECT_EQ(frame.StatusPane(pane)->palette().color(QPalette::Window), QColor(134, 153, 183)) << pane;
        EXPECT_TRUE(frame.StatusPane(pane)->autoFillBackground());
    }

    // The scan and the disconnect show the wait cursor, "Connecting" leaves it as it is, "Connected"
    // and "Not Connected" put the arrow back.
    struct Step {
        int state;
        const char* text;
        bool busy;
    };
    // Connecting appears twice. After Scanning it keeps the wait cursor, and after Connected it
    // keeps the arrow, so Connecting itself never changes the cursor.
    const Step steps[] = {
        {CMainFrame::kStateScanning, "Scanning Network", true},
        {CMainFrame::kStateConnecting, "Connecting", true},
        {CMainFrame::kStateConnected, "Connected", false},
        {CMainFrame::kStateConnecting, "Connecting", false},
        {CMainFrame::kStateDisconnecting, "Disconnecting", true},
        {CMainFrame::kStateNotConnected, "Not Connected", false},
    };
    for (const Step& step : steps) {
        frame.ConnectionState = step.state;
        frame.UpdateConnectionStatus();
        EXPECT_EQ(frame.StatusPane(0)->text(), QLatin1String(step.text));
        EXPECT_EQ(QApplication::overrideCursor() != nullptr, step.busy) << step.text;
    }
}

TEST_F(MainFrameTest, DockingPanesAtTheirEdgesAndOpenedFromTheViewMenu) {
    CMainFrame& frame = Start();
    DockingPaneManager& panes = frame.DockingPanes();
    struct Pane {
        int id;
        const char* title;
        Qt::DockWidgetArea area;
        bool autoHidden;
        int command;
    };
    // The explorer and Output start hidden to their edges, while Register groups starts docked and
    // shown.
    const Pane expected[] = {
        {4000, "Network Explorer", Qt::LeftDockWidgetArea, true, 32851},
        {4009, "Register groups", Qt::RightDockWidgetArea, false, 32856},
        {4002, "Output", Qt::BottomDockWidgetArea, true, 32852},
    };
    for (const Pane& pane : expected) {
        QDockWidget* dock = frame.DockingPane(pane.id);
        ASSERT_NE(dock, nullptr);
        EXPECT_EQ(dock->objectName(), QString::number(pane.id));
        EXPECT_EQ(dock->windowTitle(), QLatin1String(pane.title));
        EXPECT_EQ(frame.dockWidgetArea(dock), pane.area);
        // Docked and shown, or hidden to its edge as a tab there.
        EXPECT_EQ(dock->isVisible(), !pane.autoHidden) << pane.title;
        EXPECT_EQ(panes.IsAutoHidden(pane.id), pane.autoHidden) << pane.title;
        EXPECT_EQ(panes.Tab(pane.id)->isVisible(), pane.autoHidden) << pane.title;
        if (pane.autoHidden) {
            // The edge bar of an auto-hidden pane holds exactly one tab, that pane's own.
            EXPECT_EQ(panes.Bar(pane.area)->Tabs(), std::vector<AutoHideTab*>{panes.Tab(pane.id)})
                << pane.title;
            EXPECT_TRUE(panes.Bar(pane.area)->isVisible()) << pane.title;
        }
        EXPECT_TRUE(panes.IsOpen(pane.id)) << pane.title;
    }
    EXPECT_EQ(frame.PaneWindow(4002), frame.OutputPane());
    EXPECT_EQ(frame.PaneWindow(4000), static_cast<QWidget*>(frame.NetworkExplorer()));
    EXPECT_EQ(frame.DockingPane(4009)->widget(), frame.RegisterGroupsPane());
    EXPECT_NE(frame.RegisterGroupsPane(), nullptr) << "created when first shown";

    // Closed through its caption, each pane comes back by its View command, shown: docked, or
    // slid out from its edge.
    for (const Pane& pane : expected) {
        // The View command first shows the pane, so its close button is on screen. That button is
        // on the slider's caption for an auto-hidden pane, and on the dock's title bar otherwise.
        frame.Action(pane.command)->trigger();
        ASSERT_TRUE(panes.IsShown(pane.id)) << pane.title;
        PaneCaption* caption = pane.autoHidden
                                   ? panes.Slider(pane.id)->Caption()
                                   : static_cast<PaneCaption*>(frame.DockingPane(pane.id)->titleBarWidget());
        // Closing through the caption closes the pane and also hides its edge tab.
        QTest::mouseClick(caption->CloseButton(), Qt::LeftButton);
        EXPECT_FALSE(panes.IsOpen(pane.id)) << pane.title;
        EXPECT_FALSE(panes.IsShown(pane.id)) << pane.title;
        EXPECT_FALSE(panes.Tab(pane.id)->isVisible()) << pane.title;
        // Triggering again must restore the pane in its earlier docked or auto-hidden state.
        frame.Action(pane.command)->trigger();
        EXPECT_TRUE(panes.IsShown(pane.id)) << pane.title;
        EXPECT_EQ(panes.IsAutoHidden(pane.id), pane.autoHidden) << pane.title;
        EXPECT_TRUE(frame.PaneWindow(pane.id)->isVisible()) << pane.title;
    }
}

TEST_F(MainFrameTest, ToolbarAndStatusBarCommandsToggleTheBars) {
    CMainFrame& frame = Start();
    // An update pass sets the check marks from the bars' current visibility.
    frame.UpdateCommandUi();
    QAction* toolbar = frame.Action(kCmdViewToolbar);
    QAction* statusBar = frame.Action(kCmdViewStatusBar);
    EXPECT_TRUE(toolbar->isChecked());
    EXPECT_TRUE(statusBar->isChecked());

    // One Toolbar command hides all four bars at once.
    toolbar->trigger();
    for (const int id : {kToolbarConfiguration, kToolbarControl, kToolbarMotion, kToolbarHelp}) {
        EXPECT_FALSE(frame.ToolBar(id)->isVisible()) << id;
    }
    statusBar->trigger();
    EXPECT_FALSE(frame.statusBar()->isVisible());
    frame.UpdateCommandUi();
    EXPECT_FALSE(toolbar->isChecked());
    EXPECT_FALSE(statusBar->isChecked());

    // Showing them again brings back only the bars that start visible, so Help stays hidden.
    toolbar->trigger();
    statusBar->trigger();
    EXPECT_TRUE(frame.ToolBar(kToolbarControl)->isVisible());
    EXPECT_FALSE(frame.ToolBar(kToolbarHelp)->isVisible());
    EXPECT_TRUE(frame.statusBar()->isVisible());
}

TEST_F(MainFrameTest, WindowTitleFollowsTheDocument) {
    CMainFrame& frame = Start();
    EXPECT_EQ(app_->Document()->Title(), QStringLiteral("Default"));
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("Default - Kinetra"));
    app_->Document()->SetTitle(QStringLiteral("/tmp/drive.kcf"));
    EXPECT_EQ(frame.windowTitle(), QStringLiteral("/tmp/drive.kcf - Kinetra"));
}

// --- enable rules with the link ------------------------------------------------------------------

enum class Link { kNone, kCan, kSerial };

// One link state, made of which link is up and the DriveReady value given to the app.
struct RuleCase {
    const char* name;
    Link link;
    int driveReady;
};

// gtest calls this to print a parameter, so failure messages show the case name.
void PrintTo(const RuleCase& value, std::ostream* out) {
    *out << value.name;
}

class EnableRulesTest : public MainFrameTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(EnableRulesTest, CommandsFollowTheLinkAndTheDrive) {
    CMainFrame& frame = Start();
    const RuleCase& state = GetParam();
    // Node 5 on CAN and node 3 on serial; the rules depend only on which link is up.
    if (state.link == Link::kCan) {
        ConnectCan(5);
    } else if (state.link == Link::kSerial) {
        ConnectSerial(3);
    }
    app_->DriveReady = state.driveReady;
    frame.UpdateCommandUi();

    const bool connected = state.link != Link::kNone;
    const bool ready = state.driveReady != 0;
    // Upload and download commands need a link, 33000 is enabled only without one, and the FSA and
    // motion commands need a ready drive. The three scan ids stay off until settings text exists.
    const std::map<int, bool> expected = {
        {32773, true},      {32792, true},      {32793, true},       {32862, true},  {32789, connected},
        {32790, connected}, {32791, connected}, {32807, false},      {32809, true},  {32810, false},
        {32812, false},     {32813, true},      {33000, !connected}, {33001, false}, {33002, false},
        {33003, false},     {33004, false},     {33005, false},      {33007, ready}, {33008, ready},
        {33009, ready},     {33102, ready},     {33103, ready},      {32851, true},  {32852, true},
        {32856, true},      {32860, true},      {32863, true},       {57664, true},
    };
    for (const auto& [id, enabled] : expected) {
        ASSERT_NE(frame.Action(id), nullptr) << id;
        EXPECT_EQ(frame.Action(id)->isEnabled(), enabled) << id;
    }
    // The FSA list follows DriveReady alone, like the FSA commands.
    EXPECT_EQ(frame.FsaCommandList()->isEnabled(), ready);

    // Scans are offered once their network was configured.
    NetworkSettings.serialSettingsText = QStringLiteral("/dev/pts/3, 115200 bps");
    NetworkSettings.canSettingsText = QStringLiteral("Usbgate, 1 Mbps, 0, 0");
    frame.UpdateCommandUi();
    for (const int id : {32807, 32810, 32812}) {
        EXPECT_TRUE(frame.Action(id)->isEnabled()) << id;
    }
}

// The lambda gives each case its name as the test-name suffix, as in .../can_drive_ready.
INSTANTIATE_TEST_SUITE_P(LinkStates, EnableRulesTest,
                         ::testing::Values(RuleCase{"nothing_connected", Link::kNone, 0},
                                           RuleCase{"can_connected", Link::kCan, 0},
                                           RuleCase{"serial_connected", Link::kSerial, 0},
                                           RuleCase{"can_drive_ready", Link::kCan, 1},
                                           RuleCase{"serial_drive_ready", Link::kSerial, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(MainFrameTest, CommandsFollowADisconnect) {
    CMainFrame& frame = Start();
    ConnectSerial(3);
    frame.UpdateCommandUi();
    EXPECT_TRUE(frame.Action(kCmdUploadFromDrive)->isEnabled());
    EXPECT_FALSE(frame.Action(kCmdConnectNode)->isEnabled());
    // A real disconnect, followed by an update pass, swaps the two commands' states back.
    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    frame.UpdateCommandUi();
    EXPECT_FALSE(frame.Action(kCmdUploadFromDrive)->isEnabled());
    EXPECT_TRUE(frame.Action(kCmdConnectNode)->isEnabled());
}

// --- saved layout --------------------------------------------------------------------------------

TEST_F(MainFrameTest, LayoutOfThisVersionIsRestoredButToolbarsComeBackBuiltIn) {
    {
        CMainFrame& frame = Start();
        frame.DockingPanes().Pin(kPaneOutput);
        frame.DockingPane(kPaneRegisterGroups)->close();
        // Moving Motion to the left edge and changing the visibility of Help and Control checks
        // that the saved toolbar state is not restored.
        frame.removeToolBar(frame.ToolBar(kToolbarMotion));
        frame.addToolBar(Qt::LeftToolBarArea, frame.ToolBar(kToolbarMotion));
        frame.ToolBar(kToolbarHelp)->show();
        frame.ToolBar(kToolbarControl)->hide();
        // Stop closes the frame, which writes the two settings keys checked next.
        Stop();
    }
    {
        auto settings = OpenSettings();
        EXPECT_FALSE(settings->value(QStringLiteral("Kinetra_Layout1.8.1.0")).toByteArray().isEmpty());
        EXPECT_FALSE(settings->value(QStringLiteral("Kinetra_CommandBars1.8.1.0")).toByteArray().isEmpty());
    }
    CMainFrame& frame = Start();
    // Output was pinned and comes back docked and shown. Register groups stays closed, and the
    // explorer stays hidden to its edge.
    EXPECT_TRUE(frame.DockingPane(kPaneOutput)->isVisible());
    EXPECT_FALSE(frame.DockingPane(kPaneRegisterGroups)->isVisible());
    EXPECT_FALSE(frame.DockingPane(kPaneNetworkExplorer)->isVisible());
    // Whatever was saved, every toolbar comes back on top with its built-in visibility.
    for (const int id : {kToolbarConfiguration, kToolbarControl, kToolbarMotion, kToolbarHelp}) {
        EXPECT_EQ(frame.toolBarArea(frame.ToolBar(id)), Qt::TopToolBarArea) << id;
        EXPECT_EQ(frame.ToolBar(id)->isVisible(), id != kToolbarHelp) << id;
    }
}

TEST_F(MainFrameTest, LayoutSavedByAnotherVersionIsIgnored) {
    {
        CMainFrame& frame = Start();
        frame.DockingPanes().Pin(kPaneOutput);
        frame.DockingPane(kPaneRegisterGroups)->close();
        Stop();
    }
    {
        // The same layout, now under the name another version would use, and under this version's
        // name with another state version.
        auto settings = OpenSettings();
        // The layout key is moved to another version's name, so this version finds no layout of
        // its own.
        const QByteArray layout = settings->value(QStringLiteral("Kinetra_Layout1.8.1.0")).toByteArray();
        ASSERT_FALSE(layout.isEmpty());
        settings->remove(QStringLiteral("Kinetra_Layout1.8.1.0"));
        settings->setValue(QStringLiteral("Kinetra_Layout1.8.0.0"), layout);
        settings->sync();
    }
    {
        CMainFrame& frame = Start();
        // Ignoring the layout gives the defaults, with Output hidden to its edge and Register
        // groups shown.
        EXPECT_FALSE(frame.DockingPane(kPaneOutput)->isVisible());
        EXPECT_TRUE(frame.DockingPane(kPaneRegisterGroups)->isVisible());
        frame.DockingPanes().Pin(kPaneOutput);
        frame.DockingPane(kPaneRegisterGroups)->close();
        // Saved with a state version one below kLayoutStateVersion. QMainWindow::restoreState
        // refuses a version that does not match, so the defaults come back again.
        const QByteArray otherStateVersion = frame.saveState(kLayoutStateVersion - 1);
        Stop();
        auto settings = OpenSettings();
        settings->setValue(QStringLiteral("Kinetra_Layout1.8.1.0"), otherStateVersion);
        settings->sync();
    }
    CMainFrame& frame = Start();
    EXPECT_FALSE(frame.DockingPane(kPaneOutput)->isVisible());
    EXPECT_TRUE(frame.DockingPane(kPaneRegisterGroups)->isVisible());
}

// --- configuration commands ------------------------------------------------------------------------

TEST_F(MainFrameTest, SaveWithTheDefaultTitleAsksWhereAndKeepsThePath) {
    // The stored files path becomes the folder the save dialog opens at.
    PresetSetting(QStringLiteral("Settings/DEFFILESPATH"), folder_.filePath(QStringLiteral("earlier.kcf")));
    CMainFrame& frame = Start();
    const QString path = folder_.filePath(QStringLiteral("drive.kcf"));
    // The path that the recorded file dialog will return.
    dialogAnswer_ = path;
    frame.Action(kCmdSaveConfiguration)->trigger();

    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(dialogs_[0].save);
    EXPECT_EQ(dialogs_[0].folder, folder_.filePath(QStringLiteral("earlier.kcf")));
    EXPECT_EQ(dialogs_[0].filter, QStringLiteral("Kinetra configuration files (*.kcf)"));
    EXPECT_EQ(dialogs_[0].defaultSuffix, QStringLiteral("kcf"));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(frame.windowTitle(), path + QStringLiteral(" - Kinetra"));
    // The chosen path is kept as the files path for the next dialog.
    EXPECT_EQ(ProgramSettings(app_->Settings()).FilesPath(), path);
    const auto rows = LogRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().type, kMessageInformation);
    EXPECT_EQ(rows.back().text, QStringLiteral("Configuration successfully saved to file '%1'.").arg(path));

    // Ctrl+S now saves without asking.
    frame.Action(kCmdSaveConfiguration)->trigger();
    // The title is now a path rather than "Default", so no second dialog is recorded.
    EXPECT_EQ(dialogs_.size(), 1u);
}

TEST_F(MainFrameTest, LoadRefreshesTheViewAndAFailedLoadShowsTheErrorBox) {
    CMainFrame& frame = Start();
    MessageSpy view(frame.ActiveView());
    const QString path = folder_.filePath(QStringLiteral("drive.kcf"));
    ASSERT_TRUE(WriteConfigurationFile(path));
    dialogAnswer_ = path;
    frame.Action(kCmdLoadConfiguration)->trigger();
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_FALSE(dialogs_[0].save);
    EXPECT_EQ(dialogs_[0].filter, QStringLiteral("Kinetra Configuration files (*.kcf)"));
    // The view learns of the load by message, so the test waits rather than checking at once.
    EXPECT_TRUE(WaitFor([&] { return !view.WithId(WM_VIEW_REFRESH).empty(); }));
    EXPECT_EQ(app_->Document()->Title(), path);
    EXPECT_TRUE(boxes_.empty());

    // For a missing file, the load fails and the title keeps the earlier path, yet the picked path
    // is still stored.
    dialogAnswer_ = folder_.filePath(QStringLiteral("missing.kcf"));
    frame.Action(kCmdLoadConfiguration)->trigger();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, QStringLiteral("Unable to load drive configuration."));
    EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kError);
    EXPECT_EQ(app_->Document()->Title(), path);
    EXPECT_EQ(ProgramSettings(app_->Settings()).FilesPath(), dialogAnswer_);
}

// Load picks a named pipe that nothing writes to, then a device: each is refused at once with the
// reason, and the window goes on.
TEST_F(MainFrameTest, LoadRefusesANamedPipeAndADeviceAtOnce) {
    CMainFrame& frame = Start();
    const QString pipe = folder_.filePath(QStringLiteral("pipe.kcf"));
    // The pipe must exist before the load is triggered, so the load's own open is what would
    // block.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    {
        // Should the load block opening the pipe, the watchdog frees it, so the check below fails
        // instead of the test hanging.
        PipeWatchdog watchdog(pipe);
        dialogAnswer_ = pipe;
        frame.Action(kCmdLoadConfiguration)->trigger();
        // False means the watchdog never had to open the pipe for writing.
        EXPECT_FALSE(watchdog.Finish()) << "the load blocked opening the pipe";
    }
    dialogAnswer_ = QStringLiteral("/dev/null");
    frame.Action(kCmdLoadConfiguration)->trigger();

    ASSERT_EQ(boxes_.size(), 2u);
    EXPECT_EQ(boxes_[0].text,
              QStringLiteral("Unable to load drive configuration.\n'%1' is a named pipe, not a "
                             "configuration file.")
                  .arg(pipe));
    EXPECT_EQ(boxes_[1].text,
              QStringLiteral("Unable to load drive configuration.\n'/dev/null' is a device, not a "
                             "configuration file."));
    for (const Box& box : boxes_) {
        EXPECT_EQ(box.icon, MessageBoxIcon::kError);
    }
    // Both refused loads leave the title "Default", though the files path still follows the last
    // pick.
    EXPECT_EQ(app_->Document()->Title(), QStringLiteral("Default"));
    EXPECT_EQ(ProgramSettings(app_->Settings()).FilesPath(), QStringLiteral("/dev/null"));
}

// --- window messages and the start-up timer ------------------------------------------------------------

TEST_F(MainFrameTest, ScanStepsAdvanceTheProgressControlAndWrap) {
    CMainFrame& frame = Start();
    QProgressBar* progress = frame.ProgressControl();
    // A 0 to 3 range shows the wrap after four steps: 1, 2, 3, then 0 again.
    progress->setRange(0, 3);
    progress->setValue(0);
    for (const int expected : {1, 2, 3, 0}) {
        // Posted messages are handled later, so each step is awaited before the next one is
        // posted.
        ASSERT_TRUE(PostWindowMessage(frame.Handle(), WM_LINK_SCANSTEP, 0, 0));
        ASSERT_TRUE(WaitFor([&] { return progress->value() == expected; })) << expected;
    }
}

TEST_F(MainFrameTest, RegisterMessagesReachTheViewAndTheFrame) {
    CMainFrame& frame = Start();
    MessageSpy view(frame.ActiveView());
    MessageSpy self(&frame);
    // The frame passes the posted edit notice on to the active view as a single refresh.
    ASSERT_TRUE(PostWindowMessage(frame.Handle(), WM_REGISTER_EDITED, 0, 0));
    EXPECT_TRUE(WaitFor([&] { return view.WithId(WM_VIEW_REFRESH).size() == 1; }));

    LResult result = -1;
    // Sent messages return their result at once. Page request 9 returns 0, and of the two requests
    // only one leads to a help request, with 0x2000 in wParam and 3 in lParam.
    ASSERT_TRUE(SendWindowMessage(frame.Handle(), WM_SHOW_REGISTER_PAGE, 9, 0, &result));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(SendWindowMessage(frame.Handle(), WM_SHOW_REGISTER_PAGE, 3, 0, &result));
    ASSERT_TRUE(WaitFor([&] { return !self.WithId(WM_SHOW_REGISTER_HELP).empty(); }));
    // A further event pass lets a late second help message arrive before counting.
    ProcessEvents();
    const auto help = self.WithId(WM_SHOW_REGISTER_HELP);
    ASSERT_EQ(help.size(), 1u) << "grid type 3 asks for no help page";
    EXPECT_EQ(help[0].wParam, 0x2000u);
    EXPECT_EQ(help[0].lParam, 3);
}

TEST_F(MainFrameTest, StartupTimerGreetsOnceAfterCreation) {
    CMainFrame& frame = Start();
    // The start-up timer is already pending right after creation.
    EXPECT_TRUE(frame.StartupTimerPending());
    const QString greeting = QStringLiteral("Kinetra started successfully.Version 1.8.1.0R");
    const auto greeted = [&] {
        for (const LogRow& row : LogRows()) {
            if (row.text == greeting) {
                return row.type == kMessageInformation;
            }
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(greeted));
    // Once the greeting appears the timer is spent, and another event pass must not add a second
    // greeting.
    EXPECT_FALSE(frame.StartupTimerPending());
    ProcessEvents();
    int count = 0;
    for (const LogRow& row : LogRows()) {
        count += row.text == greeting ? 1 : 0;
    }
    EXPECT_EQ(count, 1);
}

// --- the motion test's precondition ------------------------------------------------------------------

// A k204 drive connected on the serial line as node 3, with the register-id map built for it.
class MainFrameMotionTest : public MainFrameTest {
  protected:
    // Builds the map before connecting. An ASSERT inside a helper leaves only the helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void ConnectK204() {
        NodeInfo& drive = nodes_.FindOrAddNode(3);
        drive.productCode = kProductCodeK204First;
        ConnectedDriveInfo = &drive;
        ASSERT_EQ(BuildRegisterIdMap(), kRegisterIdMapOk);
        ConnectSerial(3);
    }

    // ConnectedDriveInfo points into nodes_, so it is cleared before the fixture goes away.
    void TearDown() override {
        ConnectedDriveInfo = nullptr;
        MainFrameTest::TearDown();
    }

    NodeMap nodes_;
};

TEST_F(MainFrameMotionTest, MotionTestRefusesACommandSourceOtherThanNetwork) {
    CMainFrame& frame = Start();
    ASSERT_NO_FATAL_FAILURE(ConnectK204());

    // A 1 in the register the motion test reads refuses the dialog and shows one error box.
    Fake().SetRegister<std::uint8_t>(0x2430, 0, 1);
    frame.OnTestMotionModes();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text,
              QStringLiteral("Test Motion Modes Dialog requires command reference source set to "
                             "'Network'.\nPlease review your drive configuration."));
    EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kError);

    // A failed read shows no second box; it logs one error row that names the register.
    Fake().FailRead(0x2430, 0);
    frame.OnTestMotionModes();
    EXPECT_EQ(boxes_.size(), 1u);
    const auto rows = LogRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().type, kMessageError);
    EXPECT_EQ(rows.back().text, QStringLiteral("Upload from drive failed - Register 0x2430,0x00."));
}

TEST_F(MainFrameMotionTest, MotionAndHomingCommandsRunTheirDialogsAndRefreshTheView) {
    CMainFrame& frame = Start();
    ASSERT_NO_FATAL_FAILURE(ConnectK204());
    Fake().SetRegister<std::uint8_t>(0x2430, 0, 0);

    std::vector<QString> titles;
    // Each dialog is accepted at once, and its title recorded, so both commands run through to the
    // end.
    SetModalDialogHandler([&titles](QDialog& dialog) {
        titles.push_back(dialog.windowTitle());
        dialog.accept();
        return dialog.result();
    });
    MessageSpy spy(frame.ActiveView());
    frame.OnTestMotionModes();
    frame.OnTestHomingMode();
    // Restored right after the two commands, so later dialogs are not accepted by this handler.
    RestoreDialogs();
    EXPECT_THAT(titles, ::testing::ElementsAre("Test Motion Modes", "Homing Mode Test"));
    // Each closed dialog sends the view one refresh, so the test waits until both have arrived.
    ASSERT_TRUE(WaitFor([&] { return spy.WithId(WM_VIEW_REFRESH).size() == 2; }));
    // Each dialog stopped the drive when it closed.
    int stops = 0;
    for (const FakeWrite& write : Fake().Writes()) {
        // Counts writes of the bytes 7, 0 to index 0x6040; a count of two means one write per
        // dialog.
        stops += write.index == 0x6040 && write.bytes == std::vector<std::uint8_t>{7, 0} ? 1 : 0;
    }
    EXPECT_EQ(stops, 2);
}

}  // namespace
