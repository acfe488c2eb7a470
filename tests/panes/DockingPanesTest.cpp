// The docking panes in the running program, through their widgets: the panes hidden to their frame
// edges as tabs there, sliding out on a click, a key, an accessible press or a mouse rest and back
// when left; pinning and unpinning; the pane states in the saved layout, older layouts included.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDockWidget>
#include <QLabel>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest/QTest>

#include "ShellTestSupport.h"
#include "panes/DockingPanes.h"
#include "panes/NetExplorerPane.h"
#include "panes/OutputPane.h"
#include "panes/RegGroupsPane.h"
#include "registers/KinetraView.h"
#include "shell/CommandIds.h"
#include "shell/ProgramSettings.h"
#include "ui/AutoHideBar.h"
#include "ui/PaneCaption.h"
#include "ui/SlidingPane.h"

namespace {

// The two panes that start at their frame edges.
struct EdgePane {
    const char* name;
    int id;
    const char* title;
    Qt::DockWidgetArea edge;
    int slideSize;
};

void PrintTo(const EdgePane& value, std::ostream* out) {
    *out << value.name;
}

const EdgePane kExplorer{"explorer", kPaneNetworkExplorer, "Network Explorer", Qt::LeftDockWidgetArea, 250};
const EdgePane kOutput{"output", kPaneOutput, "Output", Qt::BottomDockWidgetArea, 200};

// A point of the view that a pane slid out from edge does not cover, in the view's coordinates.
QPoint UncoveredViewPoint(CMainFrame& frame, Qt::DockWidgetArea edge) {
    const QRect view = frame.ActiveView()->rect();
    return edge == Qt::BottomDockWidgetArea ? QPoint(view.center().x(), 5)
                                            : QPoint(view.right() - 5, view.center().y());
}

class DockingPanesTest : public ShellTest {
  protected:
    // Starts the program and waits until its window has its place on the screen.
    CMainFrame& StartShown() {
        CMainFrame& frame = Start();
        frame.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&frame));
        EXPECT_TRUE(WaitFor([&] { return frame.isActiveWindow(); }));
        ProcessEvents();
        return frame;
    }

    static bool HoldsFocus(const QWidget* widget) {
        const QWidget* focus = QApplication::focusWidget();
        return focus != nullptr && (focus == widget || widget->isAncestorOf(focus));
    }

    // Waits until the pane slid out has come to rest.
    static bool SlidOutAndResting(DockingPaneManager& panes, int id) {
        return WaitFor(
            [&] { return panes.SlidOutPane() == id && !panes.Sliding() && panes.Slider(id)->isVisible(); });
    }
    static bool SlidBack(DockingPaneManager& panes, int id) {
        return WaitFor([&] { return panes.SlidOutPane() == 0 && !panes.Slider(id)->isVisible(); });
    }

    void WriteLayout(const QByteArray& layout) const {
        auto settings = OpenSettings();
        settings->setValue(QStringLiteral("Kinetra_Layout1.8.1.0"), layout);
        settings->sync();
    }
};

class EdgePaneTest : public DockingPanesTest, public ::testing::WithParamInterface<EdgePane> {};

// --- at start ------------------------------------------------------------------------------------

TEST_P(EdgePaneTest, AtStartThePaneIsATabOnItsEdgeAndOneClickShowsItOverTheView) {
    const EdgePane& pane = GetParam();
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    AutoHideTab* tab = panes.Tab(pane.id);
    AutoHideBar* bar = panes.Bar(pane.edge);
    QWidget* view = frame.ActiveView();

    // The tab: on the bar at its frame edge, outside the view, with the pane's name and icon.
    ASSERT_TRUE(tab->isVisible());
    EXPECT_EQ(tab->text(), QLatin1String(pane.title));
    EXPECT_EQ(tab->accessibleName(), QLatin1String(pane.title));
    EXPECT_FALSE(tab->icon().isNull());
    EXPECT_TRUE(bar->isAncestorOf(tab));
    EXPECT_EQ(frame.toolBarArea(bar), ToolBarAreaOf(pane.edge));
    const QRect barRect = bar->geometry();
    const QRect viewRect = view->geometry();
    if (pane.edge == Qt::LeftDockWidgetArea) {
        EXPECT_EQ(barRect.left(), 0);
        EXPECT_LT(barRect.right(), viewRect.left());
        EXPECT_GT(tab->height(), tab->width()) << "an upright tab on a side edge";
    } else {
        EXPECT_GT(barRect.top(), viewRect.bottom());
        EXPECT_LT(barRect.bottom(), frame.statusBar()->geometry().top());
        EXPECT_GT(tab->width(), tab->height());
    }
    EXPECT_FALSE(frame.PaneWindow(pane.id)->isVisible());
    EXPECT_FALSE(frame.DockingPane(pane.id)->isVisible());

    // One click: the pane slides out from the bar over the view, in its slide size, with the focus.
    QTest::mouseClick(tab, Qt::LeftButton);
    ASSERT_TRUE(SlidOutAndResting(panes, pane.id));
    SlidingPane* slider = panes.Slider(pane.id);
    EXPECT_FALSE(panes.SlidOutByHover());
    EXPECT_TRUE(tab->IsShown());
    EXPECT_TRUE(frame.PaneWindow(pane.id)->isVisible());
    EXPECT_TRUE(slider->isAncestorOf(frame.PaneWindow(pane.id)));
    EXPECT_TRUE(HoldsFocus(frame.PaneWindow(pane.id)));
    const QRect out = slider->geometry();
    EXPECT_TRUE(out.intersects(viewRect));
    if (pane.edge == Qt::LeftDockWidgetArea) {
        EXPECT_EQ(out.left(), barRect.right() + 1);
        EXPECT_EQ(out.width(), pane.slideSize);
        EXPECT_EQ(out.height(), barRect.height());
    } else {
        EXPECT_EQ(out.bottom(), barRect.top() - 1);
        EXPECT_EQ(out.height(), pane.slideSize);
        EXPECT_EQ(out.width(), barRect.width());
    }
    // On top: what the frame shows at the pane's middle is the pane.
    QWidget* shown = frame.childAt(out.center());
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown == slider || slider->isAncestorOf(shown));
}

TEST_P(EdgePaneTest, RestingTheMouseOnTheTabSlidesThePaneOutAndLeavingItSlidesItBack) {
    const EdgePane& pane = GetParam();
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    QWidget* focusBefore = QApplication::focusWidget();

    QTest::mouseMove(panes.Tab(pane.id));
    ASSERT_TRUE(SlidOutAndResting(panes, pane.id));
    EXPECT_TRUE(panes.SlidOutByHover());
    EXPECT_EQ(QApplication::focusWidget(), focusBefore) << "a mouse rest leaves the focus where it was";

    // Over the pane it stays; leaving it for the view slides it back.
    QTest::mouseMove(panes.Slider(pane.id));
    EXPECT_FALSE(WaitFor([&] { return panes.SlidOutPane() == 0; }, 3 * DockingPaneManager::kLeaveDelayMs))
        << "the pane slid back with the mouse on it";
    QTest::mouseMove(frame.ActiveView(), UncoveredViewPoint(frame, pane.edge));
    EXPECT_TRUE(SlidBack(panes, pane.id));
    EXPECT_FALSE(panes.Tab(pane.id)->IsShown());
}

TEST_P(EdgePaneTest, APaneSlidOutByTheMouseAndClickedIntoStaysWhenTheMouseLeaves) {
    const EdgePane& pane = GetParam();
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    QTest::mouseMove(panes.Tab(pane.id));
    ASSERT_TRUE(SlidOutAndResting(panes, pane.id));
    QTest::mouseMove(panes.Slider(pane.id));
    QWidget* window = frame.PaneWindow(pane.id);
    QWidget* inside = window->focusProxy() != nullptr ? window->focusProxy() : window;
    QTest::mouseClick(inside, Qt::LeftButton);
    inside->setFocus(Qt::MouseFocusReason);  // where the click puts the focus in a real pane
    ASSERT_TRUE(HoldsFocus(window));
    EXPECT_FALSE(panes.SlidOutByHover());

    QTest::mouseMove(frame.ActiveView(), UncoveredViewPoint(frame, pane.edge));
    EXPECT_FALSE(WaitFor([&] { return panes.SlidOutPane() == 0; }, 3 * DockingPaneManager::kLeaveDelayMs))
        << "worked in, the pane stays until the focus or a click goes elsewhere";
}

// The ways a pane slid out with a click goes back.
struct SlideBackCase {
    const char* name;
    std::function<void(CMainFrame&, const EdgePane&)> act;
    bool focusOnTab;  // the focus goes back to the tab (Escape, a second click)
};

void PrintTo(const SlideBackCase& value, std::ostream* out) {
    *out << value.name;
}

class SlideBackTest : public DockingPanesTest,
                      public ::testing::WithParamInterface<std::tuple<EdgePane, SlideBackCase>> {};

TEST_P(SlideBackTest, APaneSlidOutGoesBack) {
    const auto& [pane, how] = GetParam();
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    QTest::mouseClick(panes.Tab(pane.id), Qt::LeftButton);
    ASSERT_TRUE(SlidOutAndResting(panes, pane.id));
    how.act(frame, pane);
    EXPECT_TRUE(SlidBack(panes, pane.id));
    EXPECT_FALSE(panes.Tab(pane.id)->IsShown());
    EXPECT_TRUE(panes.Tab(pane.id)->isVisible()) << "still at its edge";
    if (how.focusOnTab) {
        EXPECT_EQ(QApplication::focusWidget(), panes.Tab(pane.id));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SlideBackTest,
    ::testing::Combine(
        ::testing::Values(kExplorer, kOutput),
        ::testing::Values(SlideBackCase{"click_on_the_view",
                                        [](CMainFrame& frame, const EdgePane& pane) {
                                            QTest::mouseClick(frame.ActiveView(), Qt::LeftButton, {},
                                                              UncoveredViewPoint(frame, pane.edge));
                                        },
                                        false},
                          SlideBackCase{"click_on_the_status_bar",
                                        [](CMainFrame& frame, const EdgePane&) {
                                            QTest::mouseClick(frame.StatusPane(0), Qt::LeftButton);
                                        },
                                        false},
                          SlideBackCase{"focus_into_another_pane",
                                        [](CMainFrame& frame, const EdgePane&) {
                                            FramePane(frame).TaskPanel()->setFocus(Qt::MouseFocusReason);
                                        },
                                        false},
                          SlideBackCase{"second_click_on_the_tab",
                                        [](CMainFrame& frame, const EdgePane& pane) {
                                            QTest::mouseClick(frame.DockingPanes().Tab(pane.id),
                                                              Qt::LeftButton);
                                        },
                                        true},
                          SlideBackCase{
                              "escape",
                              [](CMainFrame&, const EdgePane&) {
                                  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                              },
                              true})),
    [](const auto& param) {
        return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
    });

INSTANTIATE_TEST_SUITE_P(Panes, EdgePaneTest, ::testing::Values(kExplorer, kOutput),
                         [](const auto& param) { return std::string(param.param.name); });

// --- keyboard and assistive technology ---------------------------------------------------------------

TEST_F(DockingPanesTest, TheKeyboardReachesTheTabsAndOpensThem) {
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    for (const EdgePane& pane : {kExplorer, kOutput}) {
        AutoHideTab* tab = panes.Tab(pane.id);
        EXPECT_TRUE(tab->focusPolicy() & Qt::TabFocus);
        // Tab after Tab from the focus the program starts with reaches the tab.
        FrameView(frame).setEnabled(true);
        frame.ActiveView()->setFocus(Qt::OtherFocusReason);
        for (int press = 0; press < 200 && QApplication::focusWidget() != tab; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        ASSERT_EQ(QApplication::focusWidget(), tab) << pane.title;

        QTest::keyClick(tab, Qt::Key_Space);
        ASSERT_TRUE(SlidOutAndResting(panes, pane.id)) << pane.title;
        EXPECT_TRUE(HoldsFocus(frame.PaneWindow(pane.id))) << pane.title;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ASSERT_TRUE(SlidBack(panes, pane.id)) << pane.title;
        ASSERT_EQ(QApplication::focusWidget(), tab) << pane.title;
        QTest::keyClick(tab, Qt::Key_Return);
        ASSERT_TRUE(SlidOutAndResting(panes, pane.id)) << pane.title;
        panes.SlideIn(false);
    }
}

TEST_F(DockingPanesTest, AssistiveTechnologyFindsAndPressesTheTabsAndTheCaptionButtons) {
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    for (const EdgePane& pane : {kExplorer, kOutput}) {
        QAccessibleInterface* tab = QAccessible::queryAccessibleInterface(panes.Tab(pane.id));
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->text(QAccessible::Name), QLatin1String(pane.title));
        EXPECT_EQ(tab->role(), QAccessible::Button);
        EXPECT_FALSE(tab->state().invisible);
        EXPECT_TRUE(tab->state().focusable);
        EXPECT_TRUE(tab->state().collapsed);
        // The tab is part of the frame's tree.
        QAccessibleInterface* up = tab->parent();
        while (up != nullptr && up->object() != &frame) {
            up = up->parent();
        }
        EXPECT_NE(up, nullptr) << pane.title;

        QAccessibleActionInterface* actions = tab->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        actions->doAction(QAccessibleActionInterface::pressAction());
        ASSERT_TRUE(SlidOutAndResting(panes, pane.id)) << pane.title;
        EXPECT_TRUE(tab->state().expanded) << pane.title;

        PaneCaption* caption = panes.Slider(pane.id)->Caption();
        for (QToolButton* button : {caption->AutoHideButton(), caption->CloseButton()}) {
            QAccessibleInterface* control = QAccessible::queryAccessibleInterface(button);
            ASSERT_NE(control, nullptr);
            EXPECT_EQ(control->text(QAccessible::Name), button->text());
            EXPECT_FALSE(control->text(QAccessible::Name).isEmpty());
        }
        EXPECT_EQ(QAccessible::queryAccessibleInterface(panes.Slider(pane.id))->text(QAccessible::Name),
                  QLatin1String(pane.title));
        // "Auto Hide" switched off by assistive technology docks the pane.
        QAccessibleInterface* pin = QAccessible::queryAccessibleInterface(caption->AutoHideButton());
        EXPECT_TRUE(pin->state().checked);
        pin->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        ASSERT_TRUE(WaitFor([&] { return !panes.IsAutoHidden(pane.id); })) << pane.title;
        EXPECT_TRUE(frame.DockingPane(pane.id)->isVisible()) << pane.title;
    }
}

// --- pin and unpin -------------------------------------------------------------------------------------

TEST_P(EdgePaneTest, ThePinDocksThePaneAndTheDockedPanesPinHidesItAgain) {
    const EdgePane& pane = GetParam();
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    QDockWidget* dock = frame.DockingPane(pane.id);
    QTest::mouseClick(panes.Tab(pane.id), Qt::LeftButton);
    ASSERT_TRUE(SlidOutAndResting(panes, pane.id));
    QToolButton* pin = panes.Slider(pane.id)->Caption()->AutoHideButton();
    EXPECT_TRUE(pin->isChecked()) << "the pin shows the pane as auto-hidden";

    QTest::mouseClick(pin, Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return dock->isVisible(); }));
    EXPECT_FALSE(panes.IsAutoHidden(pane.id));
    EXPECT_EQ(panes.SlidOutPane(), 0);
    EXPECT_FALSE(panes.Slider(pane.id)->isVisible());
    EXPECT_EQ(dock->widget(), frame.PaneWindow(pane.id));
    EXPECT_TRUE(frame.PaneWindow(pane.id)->isVisible());
    EXPECT_EQ(frame.dockWidgetArea(dock), pane.edge);
    EXPECT_FALSE(panes.Tab(pane.id)->isVisible());
    EXPECT_FALSE(panes.Bar(pane.edge)->isVisible()) << "the bar holds no other tab";
    ProcessEvents();
    const int docked = pane.edge == Qt::LeftDockWidgetArea ? dock->width() : dock->height();
    EXPECT_NEAR(docked, pane.slideSize, 8) << "docked in its slide size";

    // The docked pane's own pin hides it to its edge again, sliding out as wide (high) as it was docked.
    auto* caption = static_cast<PaneCaption*>(dock->titleBarWidget());
    EXPECT_FALSE(caption->AutoHideButton()->isChecked());
    QTest::mouseClick(caption->AutoHideButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return panes.IsAutoHidden(pane.id) && panes.Tab(pane.id)->isVisible(); }));
    EXPECT_FALSE(dock->isVisible());
    EXPECT_EQ(panes.Layout().Find(pane.id)->slideSize, docked);
    EXPECT_EQ(QApplication::focusWidget(), panes.Tab(pane.id));
    frame.Action(pane.id == kPaneOutput ? kCmdViewOutput : kCmdViewNetworkExplorer)->trigger();
    ASSERT_TRUE(SlidOutAndResting(panes, pane.id));
}

TEST_F(DockingPanesTest, ADockedPaneHiddenToItsEdgeGetsATabThereAndItsWindowOnFirstShow) {
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    panes.Unpin(kPaneRegisterGroups);
    ASSERT_TRUE(panes.IsAutoHidden(kPaneRegisterGroups));
    AutoHideBar* right = panes.Bar(Qt::RightDockWidgetArea);
    ASSERT_TRUE(WaitFor([&] { return right->isVisible(); }));
    EXPECT_EQ(right->Tabs(), std::vector<AutoHideTab*>{panes.Tab(kPaneRegisterGroups)});
    EXPECT_GT(right->geometry().left(), frame.ActiveView()->geometry().right());

    // Two panes on one edge: tabs in the layout's order.
    panes.Unpin(kPaneRegisterGroups);  // already at its edge: nothing changes
    panes.Pin(kPaneNetworkExplorer);
    frame.removeDockWidget(frame.DockingPane(kPaneNetworkExplorer));
    frame.addDockWidget(Qt::RightDockWidgetArea, frame.DockingPane(kPaneNetworkExplorer));
    frame.DockingPane(kPaneNetworkExplorer)->show();
    panes.Unpin(kPaneNetworkExplorer);
    EXPECT_EQ(right->Tabs(),
              (std::vector<AutoHideTab*>{panes.Tab(kPaneNetworkExplorer), panes.Tab(kPaneRegisterGroups)}));
    QTest::mouseClick(panes.Tab(kPaneRegisterGroups), Qt::LeftButton);
    ASSERT_TRUE(SlidOutAndResting(panes, kPaneRegisterGroups));
    EXPECT_LT(panes.Slider(kPaneRegisterGroups)->geometry().right(), right->geometry().left());
    EXPECT_TRUE(FramePane(frame).isVisible());
}

// --- the saved layout ---------------------------------------------------------------------------------

TEST_F(DockingPanesTest, PinnedAutoHiddenAndClosedPanesAndSlideSizesSurviveTheSavedLayout) {
    {
        CMainFrame& frame = StartShown();
        DockingPaneManager& panes = frame.DockingPanes();
        panes.Pin(kPaneNetworkExplorer);
        panes.Unpin(kPaneRegisterGroups);
        // The output pane's grip dragged 60 pixels up makes it 60 pixels higher.
        QTest::mouseClick(panes.Tab(kPaneOutput), Qt::LeftButton);
        ASSERT_TRUE(SlidOutAndResting(panes, kPaneOutput));
        QWidget* grip = panes.Slider(kPaneOutput)->Grip();
        QTest::mousePress(grip, Qt::LeftButton, {}, QPoint(20, 2));
        QTest::mouseMove(grip, QPoint(20, -58));
        QTest::mouseRelease(grip, Qt::LeftButton, {}, QPoint(20, -58));
        EXPECT_EQ(panes.Slider(kPaneOutput)->height(), 260);
        EXPECT_EQ(panes.Layout().Find(kPaneOutput)->slideSize, 260);
        QTest::mouseClick(panes.Slider(kPaneOutput)->Caption()->CloseButton(), Qt::LeftButton);
        EXPECT_FALSE(panes.IsOpen(kPaneOutput));
        Stop();
    }
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    EXPECT_FALSE(panes.IsAutoHidden(kPaneNetworkExplorer));
    EXPECT_TRUE(frame.DockingPane(kPaneNetworkExplorer)->isVisible());
    EXPECT_EQ(frame.DockingPane(kPaneNetworkExplorer)->widget(), frame.PaneWindow(kPaneNetworkExplorer));
    EXPECT_TRUE(panes.IsAutoHidden(kPaneRegisterGroups));
    EXPECT_TRUE(panes.Tab(kPaneRegisterGroups)->isVisible());
    EXPECT_FALSE(frame.DockingPane(kPaneRegisterGroups)->isVisible());
    EXPECT_TRUE(panes.IsAutoHidden(kPaneOutput));
    EXPECT_FALSE(panes.IsOpen(kPaneOutput));
    EXPECT_FALSE(panes.Tab(kPaneOutput)->isVisible());
    EXPECT_FALSE(panes.Bar(Qt::BottomDockWidgetArea)->isVisible());

    frame.Action(kCmdViewOutput)->trigger();
    ASSERT_TRUE(SlidOutAndResting(panes, kPaneOutput));
    EXPECT_EQ(panes.Slider(kPaneOutput)->height(), 260);
    frame.Action(kCmdViewRegisterGroups)->trigger();
    ASSERT_TRUE(SlidOutAndResting(panes, kPaneRegisterGroups));
    EXPECT_TRUE(FramePane(frame).isVisible());
    EXPECT_TRUE(panes.Slider(kPaneRegisterGroups)->isAncestorOf(&FramePane(frame)));
}

struct LegacyCase {
    const char* name;
    bool outputOpen;
    bool groupsOpen;
};

void PrintTo(const LegacyCase& value, std::ostream* out) {
    *out << value.name;
}

class LegacyLayoutTest : public DockingPanesTest, public ::testing::WithParamInterface<LegacyCase> {};

// A layout saved before panes could hide to their edges is the bare window state, with the two
// edge panes closed unless the user had opened them.
TEST_P(LegacyLayoutTest, StillLoadsWithClosedEdgePanesBackAtTheirEdges) {
    const LegacyCase& c = GetParam();
    QByteArray legacy;
    {
        CMainFrame& frame = StartShown();
        DockingPaneManager& panes = frame.DockingPanes();
        if (c.outputOpen) {
            panes.Pin(kPaneOutput);
        }
        if (!c.groupsOpen) {
            frame.DockingPane(kPaneRegisterGroups)->close();
        }
        legacy = frame.saveState(kLayoutStateVersion);
        Stop();
    }
    WriteLayout(legacy);
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    EXPECT_TRUE(panes.LayoutRestored());
    EXPECT_TRUE(panes.IsAutoHidden(kPaneNetworkExplorer));
    EXPECT_TRUE(panes.Tab(kPaneNetworkExplorer)->isVisible());
    EXPECT_EQ(panes.IsAutoHidden(kPaneOutput), !c.outputOpen);
    EXPECT_EQ(panes.Tab(kPaneOutput)->isVisible(), !c.outputOpen);
    EXPECT_EQ(frame.DockingPane(kPaneOutput)->isVisible(), c.outputOpen);
    EXPECT_FALSE(panes.IsAutoHidden(kPaneRegisterGroups));
    EXPECT_EQ(frame.DockingPane(kPaneRegisterGroups)->isVisible(), c.groupsOpen);
    EXPECT_EQ(panes.IsOpen(kPaneRegisterGroups), c.groupsOpen);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LegacyLayoutTest,
                         ::testing::Values(LegacyCase{"as_built", false, true},
                                           LegacyCase{"output_opened", true, true},
                                           LegacyCase{"groups_closed", false, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(DockingPanesTest, ADamagedLayoutLeavesTheBuiltInPanes) {
    {
        CMainFrame& frame = StartShown();
        frame.DockingPanes().Pin(kPaneOutput);
        Stop();
    }
    QByteArray saved = OpenSettings()->value(QStringLiteral("Kinetra_Layout1.8.1.0")).toByteArray();
    ASSERT_GT(saved.size(), 40);
    saved.chop(5);
    WriteLayout(saved);
    CMainFrame& frame = StartShown();
    DockingPaneManager& panes = frame.DockingPanes();
    EXPECT_FALSE(panes.LayoutRestored());
    EXPECT_TRUE(panes.IsAutoHidden(kPaneOutput));
    EXPECT_TRUE(panes.Tab(kPaneOutput)->isVisible());
    EXPECT_TRUE(panes.Tab(kPaneNetworkExplorer)->isVisible());
    EXPECT_TRUE(frame.DockingPane(kPaneRegisterGroups)->isVisible());
}

}  // namespace
