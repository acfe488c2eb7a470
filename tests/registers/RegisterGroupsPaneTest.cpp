// The register groups pane in the running program: its links, the first link chosen at start-up,
// clicks and keys that switch the grid's page, right clicks that change nothing, and the focused
// link sent again when the pane is shown again.
#include <QDockWidget>
#include <QTest>
#include <QTreeWidget>

#include "ShellTestSupport.h"
#include "panes/RegGroupsPane.h"
#include "registers/KinetraView.h"
#include "registers/RegisterGroups.h"
#include "shell/CommandIds.h"
#include "shell/ShellMessages.h"
#include "ui/ReportGrid.h"
#include "ui/ReportModel.h"

namespace {

// Fixture shared by every test below; each test starts its own program through ShellTest and reads
// the pane and the grid from its frame.
class RegisterGroupsPaneTest : public ShellTest {
  protected:
    // Starts the program and waits until the start-up timer chose the first link.
    CMainFrame& StartAndWaitForFirstPage() {
        CMainFrame& frame = Start();
        // The start-up timer chooses the first link; until it has fired, the pane has no focused
        // link, and the checks below on FocusedItem would see nothing.
        EXPECT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
        // Handles the events queued while the timer fired, so that its choice has reached the pane
        // before the test looks. The grid may still fill later: tests that need rows wait for
        // them.
        ProcessEvents();
        return frame;
    }

    // The register groups the grid shows, in order of its rows (runs of one group count once).
    static std::vector<std::int32_t> ShownGroups(CMainFrame& frame) {
        // Reads the rows the view's report model holds now, so callers poll it with WaitFor while
        // the grid changes page.
        const ReportModel& rows = *FrameView(frame).Rows();
        std::vector<std::int32_t> groups;
        for (int record = 0; record < rows.RecordCount(); ++record) {
            const RegisterEntry* entry = FindRegisterEntry(CKinetraView::RowIndex(rows, record),
                                                           CKinetraView::RowSubindex(rows, record));
            // Rows with no register entry are skipped, and only a change of group adds one. Rows
            // of groups 17, 17, 16, 15, 15 give {17, 16, 15}, while 17, 16, 17 gives all three.
            if (entry != nullptr && (groups.empty() || groups.back() != entry->groupId)) {
                groups.push_back(entry->groupId);
            }
        }
        return groups;
    }
};

TEST_F(RegisterGroupsPaneTest, ThreeGroupsOfLinksWithTheirTexts) {
    CMainFrame& frame = StartAndWaitForFirstPage();
    CRegGroupsPane& pane = FramePane(frame);
    // The pane must be the very widget docked under kPaneRegisterGroups, not a copy or a wrapper.
    EXPECT_EQ(frame.DockingPane(kPaneRegisterGroups)->widget(), &pane);
    EXPECT_EQ(pane.windowTitle(), QStringLiteral("Register groups"));
    QTreeWidget* panel = pane.TaskPanel();
    EXPECT_EQ(panel->objectName(), QStringLiteral("125"));

    struct Link {
        int item;
        const char* text;
    };
    struct Group {
        int id;
        const char* caption;
        bool open;
        std::vector<Link> links;
    };
    // Headings and links in the order the panel shows them. Link order follows this table, not the
    // item numbers: Motor lists 400, 402, 401. Only Motor starts open.
    const Group groups[] = {
        {300,
         "Motor",
         true,
         {{400, "Motor parameters.\nDefine parameters of motor connected to the drive."},
          {402, "Commutation.\nDefine parameters for motor commutation process."},
          {401, "Feedbacks.\nDefine parameters for feedbacks used in the current and servo loops."}}},
        {303,
         "Motion",
         false,
         {{430, "Servo loops.\nPID regulators for torque, velocity and position digital servo loops."},
          {431, "Trajectory generator.\nParameters for velocity and position trajectory generator."},
          {432, "Homing.\nParameters for homing mode."},
          {433, "Torque profiler.\nParameters for torque profiler."},
          {434, "Motion limits.\nDefine limits of system."},
          {435, "Control functions.\nControl parameters for torque, velocity and position control."},
          {436, "Command sources.\nConfigure the command sources for the servo drive."}}},
        {304,
         "Environment",
         false,
         {{440, "Inputs & Outputs.\nDigital and analog input and output parameters."},
          {441, "UART configuration.\nParameters for UART communication interface."},
          {442, "Fault protections.\nFault protections configuration."}}},
    };
    ASSERT_EQ(panel->topLevelItemCount(), 3);
    for (int g = 0; g < 3; ++g) {
        const Group& expected = groups[g];
        QTreeWidgetItem* heading = panel->topLevelItem(g);
        // Group and Link look items up by id; each must return the same QTreeWidgetItem the tree
        // holds at that position.
        EXPECT_EQ(heading, pane.Group(expected.id));
        EXPECT_EQ(heading->text(0), QLatin1String(expected.caption));
        EXPECT_EQ(heading->isExpanded(), expected.open) << expected.caption;
        ASSERT_EQ(heading->childCount(), static_cast<int>(expected.links.size()));
        for (int l = 0; l < heading->childCount(); ++l) {
            QTreeWidgetItem* link = heading->child(l);
            EXPECT_EQ(link, pane.Link(expected.links[static_cast<std::size_t>(l)].item));
            EXPECT_EQ(link->text(0), QString::fromUtf8(expected.links[static_cast<std::size_t>(l)].text));
            // Link texts carry the description after the newline in the item text itself, so no
            // tooltip is set.
            EXPECT_TRUE(link->toolTip(0).isEmpty());
        }
    }
    // The loop items of the view have no link.
    for (const int item : {410, 411, 412}) {
        // These items have register groups of their own but no entry in the pane; clicking
        // anywhere in the panel can never show them.
        EXPECT_EQ(pane.Link(item), nullptr);
        EXPECT_FALSE(RegisterGroupIds(item).empty());
    }
}

TEST_F(RegisterGroupsPaneTest, StartUpChoosesTheFirstLinkAndTheGridShowsItsRegisters) {
    CMainFrame& frame = StartAndWaitForFirstPage();
    CRegGroupsPane& pane = FramePane(frame);
    // Start-up focuses Motor parameters both in the pane's own state and as the tree's current
    // item.
    EXPECT_EQ(pane.FocusedItem(), kGroupItemMotorParameters);
    EXPECT_EQ(pane.TaskPanel()->currentItem(), pane.Link(kGroupItemMotorParameters));
    ASSERT_TRUE(WaitFor([&] { return FrameView(frame).Rows()->RecordCount() > 0; }));
    EXPECT_EQ(ShownGroups(frame), (std::vector<std::int32_t>{0}));
    // With no drive connected, the grid shows the registers but stays disabled.
    EXPECT_FALSE(FrameView(frame).isEnabled()) << "no drive is connected";
}

TEST_F(RegisterGroupsPaneTest, ClickingALinkSwitchesTheGridsPage) {
    CMainFrame& frame = StartAndWaitForFirstPage();
    CRegGroupsPane& pane = FramePane(frame);
    // Records the messages the view receives, so the test can count the page switches the pane
    // posts.
    MessageSpy view(&FrameView(frame));

    ClickGroupLink(pane, kGroupItemServoLoops);
    // One link can show several groups: Servo loops shows 17, 16 and 15 in that row order.
    ASSERT_TRUE(WaitFor([&] { return ShownGroups(frame) == std::vector<std::int32_t>{17, 16, 15}; }));
    EXPECT_EQ(pane.FocusedItem(), kGroupItemServoLoops);
    const auto posted = view.WithId(WM_SHOW_REGISTER_GROUPS);
    // A single click posts exactly one WM_SHOW_REGISTER_GROUPS, whose wParam is the link's item
    // id.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wParam, WParam{kGroupItemServoLoops});

    ClickGroupLink(pane, kGroupItemFaultProtections);
    ASSERT_TRUE(WaitFor([&] { return ShownGroups(frame) == std::vector<std::int32_t>{36, 37, 38}; }));

    // Enter on the focused link chooses it as well.
    QTreeWidget* panel = pane.TaskPanel();
    // Sets the current item without a click, so only the Return key can choose the link.
    panel->setCurrentItem(pane.Link(kGroupItemUartConfiguration));
    QTest::keyClick(panel, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return ShownGroups(frame) == std::vector<std::int32_t>{18}; }));
}

TEST_F(RegisterGroupsPaneTest, ARightClickChangesNothing) {
    CMainFrame& frame = StartAndWaitForFirstPage();
    CRegGroupsPane& pane = FramePane(frame);
    MessageSpy view(&FrameView(frame));
    // Row count before the right click, to prove the grid kept its page.
    const int rows = FrameView(frame).Rows()->RecordCount();

    ClickGroupLink(pane, kGroupItemHoming, Qt::RightButton);
    // Lets any message the right click might have posted arrive before the checks.
    ProcessEvents();
    EXPECT_TRUE(view.WithId(WM_SHOW_REGISTER_GROUPS).empty());
    EXPECT_EQ(pane.FocusedItem(), kGroupItemMotorParameters);
    EXPECT_EQ(ShownGroups(frame), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(FrameView(frame).Rows()->RecordCount(), rows);
}

TEST_F(RegisterGroupsPaneTest, ClickingAGroupHeadingOpensAndClosesIt) {
    CMainFrame& frame = StartAndWaitForFirstPage();
    CRegGroupsPane& pane = FramePane(frame);
    MessageSpy view(&FrameView(frame));
    QTreeWidget* panel = pane.TaskPanel();
    QTreeWidgetItem* motion = pane.Group(303);
    ASSERT_FALSE(motion->isExpanded());
    const QRect caption = panel->visualItemRect(motion);
    // On its caption, away from the open/close mark.
    QTest::mouseClick(panel->viewport(), Qt::LeftButton, {},
                      QPoint(caption.right() - 10, caption.center().y()));
    // A heading click toggles it at once, with no event loop run between.
    EXPECT_TRUE(motion->isExpanded());
    QTest::mouseClick(panel->viewport(), Qt::LeftButton, {},
                      QPoint(caption.right() - 10, caption.center().y()));
    EXPECT_FALSE(motion->isExpanded());
    ProcessEvents();
    // Opening and closing headings posts no page switch.
    EXPECT_TRUE(view.WithId(WM_SHOW_REGISTER_GROUPS).empty());
}

TEST_F(RegisterGroupsPaneTest, ShowingThePaneAgainShowsTheFocusedLinksRegistersAgain) {
    CMainFrame& frame = StartAndWaitForFirstPage();
    CRegGroupsPane& pane = FramePane(frame);
    ClickGroupLink(pane, kGroupItemHoming);
    ASSERT_TRUE(WaitFor([&] { return ShownGroups(frame) == std::vector<std::int32_t>{43}; }));

    // Something else empties the grid while the pane is closed.
    QDockWidget* dock = frame.DockingPane(kPaneRegisterGroups);
    dock->close();
    ASSERT_TRUE(PostWindowMessage(WindowHandle(&FrameView(frame)), WM_SHOW_REGISTER_GROUPS, 0, 0));
    // wParam 0 names no link, so this message empties the grid; the grid cannot keep showing group
    // 43 by itself.
    ASSERT_TRUE(WaitFor([&] { return FrameView(frame).Rows()->RecordCount() == 0; }));

    // Shows the closed dock again through its menu command; the pane then sends its focused link,
    // Homing, again, and group 43 returns.
    frame.Action(kCmdViewRegisterGroups)->trigger();
    ASSERT_TRUE(WaitFor([&] { return ShownGroups(frame) == std::vector<std::int32_t>{43}; }));
    // The same pane object is shown again, not a new one, so the focus kept from before the close
    // is still there.
    EXPECT_EQ(frame.RegisterGroupsPane(), &pane) << "the pane's window is made once";
}

TEST_F(RegisterGroupsPaneTest, FrameRefreshReachesTheGrid) {
    CMainFrame& frame = StartAndWaitForFirstPage();
    CKinetraView& view = FrameView(frame);
    ASSERT_TRUE(WaitFor([&] { return view.Rows()->RecordCount() > 0; }));
    // Once a drive is connected, the frame is told that a register changed; the grid is enabled
    // only if the frame passes that refresh on to it.
    ConnectCan(4);
    ASSERT_TRUE(PostWindowMessage(frame.Handle(), WM_REGISTER_EDITED, 0, 0));
    EXPECT_TRUE(WaitFor([&] { return view.isEnabled(); }));
}

}  // namespace
