// The program as assistive technology (a screen reader, a GUI test robot) sees and drives it,
// through the widgets' accessible interfaces: every control of the main frame (menus, toolbars,
// status bar, view), of its panes, of each network wizard page and of the drive-test dialogs and
// motor assistants carries its label as its name;
// the context menus read the same on every opening; and controls set through the interfaces count
// when their page is confirmed.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSpinBox>
#include <QTreeWidget>

#include <string>
#include <vector>

#include "AccessibleControls.h"
#include "ShellTestSupport.h"
#include "assistants/HomingTestDlg.h"
#include "assistants/MotionTestDlg.h"
#include "assistants/MotorTypeCalculator.h"
#include "assistants/OptionPickerDlg.h"
#include "assistants/SwapModeCalculator.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "network/NetworkPages.h"
#include "network/NetworkWizard.h"
#include "network/NodeCommandDialogs.h"
#include "panes/DormantPanes.h"
#include "panes/NetExplorerPane.h"
#include "panes/OutputPane.h"
#include "shell/CommandIds.h"
#include "shell/ShellMessages.h"
#include "ui/PropertyGrid.h"
#include "ui/ReportView.h"

namespace {

// The first control under root with this role and announced label, as a robot finds it; null
// when there is none.
QAccessibleInterface* FindControl(QAccessibleInterface* root, QAccessible::Role role, const QString& label) {
    // Depth-first search in child order. A null or invalid interface ends that branch, and a
    // matching node is returned before its children are visited.
    if (root == nullptr || !root->isValid()) {
        return nullptr;
    }
    if (root->role() == role && AnnouncedLabel(root) == label) {
        return root;
    }
    // When HasOwnParts is true for a role, that node's children are not searched, so nothing
    // inside such a control is ever returned.
    if (HasOwnParts(root->role())) {
        return nullptr;
    }
    for (int i = 0; i < root->childCount(); ++i) {
        if (QAccessibleInterface* found = FindControl(root->child(i), role, label)) {
            return found;
        }
    }
    return nullptr;
}

// Two serial port names that fill the RS232 page's port list.
const QStringList kPorts = {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")};

// Runs a control's action (press, toggle) through its accessible interface; false when the
// control has no such action.
bool DoAction(QAccessibleInterface* control, const QString& action) {
    // A null control returns false just like a missing action. A failed FindControl passed
    // straight in therefore fails the surrounding ASSERT instead of crashing.
    QAccessibleActionInterface* actions = control != nullptr ? control->actionInterface() : nullptr;
    if (actions == nullptr || !actions->actionNames().contains(action)) {
        return false;
    }
    actions->doAction(action);
    return true;
}

class AccessibilityTest : public ShellTest {
  protected:
    // Tests add nodes to the shared SerialNodeMap, so it is cleared after the base teardown to
    // keep those nodes out of later tests.
    void TearDown() override {
        ShellTest::TearDown();
        SerialNodeMap.Clear();
    }
};

// --- names --------------------------------------------------------------------------------------------

TEST_F(AccessibilityTest, EveryControlOfTheMainFrameAndItsPanesHasAName) {
    CMainFrame& frame = Start();
    // Start does not wait on its own, so the walk waits until the startup timer is no longer
    // pending.
    ASSERT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
    // Both panes are opened and the pending events processed, so the walk below covers them.
    frame.OnViewNetworkExplorer();
    frame.OnViewOutput();
    ProcessEvents();
    const Controls controls = ControlsOf(&frame);
    // Comparing to an empty vector makes a failure print the description of each nameless control.
    EXPECT_EQ(controls.nameless, std::vector<std::string>{});
    // The walk reached the menus, toolbars, status bar, view and panes.
    for (const char* label :
         {"Network wizard...", "Configuration", "FSA Command:", "More commands", "Scan progress",
          "Register grid", "Network Explorer", "Register groups", "Output", "Clean all messages"}) {
        // Each expected label proves the walk reached that part of the frame: the menus, the
        // toolbars, the status bar, the view or a pane.
        EXPECT_TRUE(controls.labels.contains(QLatin1String(label))) << label;
    }
}

TEST_F(AccessibilityTest, EveryControlOfTheToolsAndHelpDialogsAndTheDormantPanesHasAName) {
    CMainFrame& frame = StartSettled();
    std::vector<Controls> seen;
    // Each modal dialog is shown and walked instead of run, then rejected so nothing is written.
    // seen holds the dialogs in trigger order: Options first, About second.
    SetModalDialogHandler([&](QDialog& dialog) {
        dialog.show();
        seen.push_back(ControlsOf(&dialog));
        return int{QDialog::Rejected};
    });
    frame.Action(kCmdOptions)->trigger();
    frame.Action(kCmdAbout)->trigger();
    RestoreDialogs();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].nameless, std::vector<std::string>{});
    for (const char* label :
         {"Save to non-volatile memory automatically after download to drive",
          "Help folder (opened on F1 key pressed event):", "Select a folder", "OK", "Cancel"}) {
        EXPECT_TRUE(seen[0].labels.contains(QLatin1String(label))) << label;
    }
    EXPECT_EQ(seen[1].nameless, std::vector<std::string>{});

    // The five dormant panes are created and shown. The two posted messages are processed before
    // the second walk, so each pane is checked in the state those messages leave it in.
    for (int id : {kPaneLastErrors, kPaneEnvironment, kPaneViewer, kPaneWizards, kPaneHelp}) {
        QWidget* pane = frame.CreateDormantPaneWindow(id);
        ASSERT_NE(pane, nullptr);
        pane->show();
    }
    PostWindowMessage(frame.Handle(), WM_SHOW_REGISTER_PAGE, 1, 0);
    PostWindowMessage(frame.Handle(), WM_SHOW_REGISTER_HELP, 0x2500, 1);
    ProcessEvents();
    for (int id : {kPaneLastErrors, kPaneEnvironment, kPaneViewer, kPaneWizards, kPaneHelp}) {
        const Controls controls = ControlsOf(frame.DormantPaneWindow(id));
        // The pane id is streamed so a failure names the pane.
        EXPECT_EQ(controls.nameless, std::vector<std::string>{}) << id;
    }
}

TEST_F(AccessibilityTest, EveryControlOfTheNetworkWizardPagesHasAName) {
    // A settings store for the RS232 page. Every page here is built on its own, without the main
    // frame or the wizard.
    auto store = OpenSettings();
    CDlgNetworkWizard first;
    const Controls firstControls = ControlsOf(&first);
    EXPECT_EQ(firstControls.nameless, std::vector<std::string>{});
    EXPECT_TRUE(firstControls.labels.contains(QStringLiteral("CAN-CANopen network")));
    // Every page is built with each value of the flag, so both variants of each page are walked.
    for (const bool back : {true, false}) {
        CDlgRS232Configuration serial(kPorts, *store, back);
        const Controls serialControls = ControlsOf(&serial);
        EXPECT_EQ(serialControls.nameless, std::vector<std::string>{});
        EXPECT_TRUE(serialControls.labels.contains(QStringLiteral("COM port:")));
        // Without a port the port list is empty; its label still names it.
        CDlgRS232Configuration noPort(QStringList{}, *store, back);
        EXPECT_EQ(ControlsOf(&noPort).nameless, std::vector<std::string>{});
        CDlgCANConfiguration can(back);
        const Controls canControls = ControlsOf(&can);
        EXPECT_EQ(canControls.nameless, std::vector<std::string>{});
        EXPECT_TRUE(canControls.labels.contains(QStringLiteral("Channel:")));

        // The node-id field is named by the connect radio beside it.
        for (QDialog* page : std::initializer_list<QDialog*>{&serial, &can}) {
            // The node-id spin box, found by its object name, takes its accessible name from the
            // connect radio, not from a label of its own.
            auto* node = page->findChild<QSpinBox*>(QStringLiteral("1036"));
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(QAccessible::queryAccessibleInterface(node)->text(QAccessible::Name).toStdString(),
                      "Connect to drive with node ID:");
        }
    }
}

TEST_F(AccessibilityTest, EveryControlOfTheNodeCommandDialogsHasAName) {
    CChangeNodeIDDlg nodeId(5);
    const Controls nodeIdControls = ControlsOf(&nodeId);
    EXPECT_EQ(nodeIdControls.nameless, std::vector<std::string>{});
    for (const char* label : {"New node ID", "Save to non-volatile memory", "OK", "Cancel"}) {
        // Joined lists every label found, so a missing label can be compared with what is actually
        // there.
        EXPECT_TRUE(nodeIdControls.labels.contains(QLatin1String(label)))
            << label << ": " << Joined(nodeIdControls.labels);
    }
    // The baud dialog is built for both transports from a default settings record.
    for (const Transport transport : {kTransportCan, kTransportSerial}) {
        NetworkSettingsRecord settings;
        CDlgChangeDeviceBaudrate baud(transport, settings);
        const Controls baudControls = ControlsOf(&baud);
        EXPECT_EQ(baudControls.nameless, std::vector<std::string>{});
        EXPECT_TRUE(baudControls.labels.contains(QStringLiteral("New baudrate:")))
            << Joined(baudControls.labels);
    }
}

TEST_F(AccessibilityTest, EveryControlOfTheDriveTestDialogsHasAName) {
    // Node 3 gets a product code, a serial connection and becomes the connected drive. Its
    // register map must build successfully before the drive-test dialogs are created.
    NodeInfo& drive = SerialNodeMap.FindOrAddNode(3);
    drive.productCode = kProductCodeK204First;
    ConnectSerial(3);
    ConnectedDriveInfo = &drive;
    ASSERT_EQ(BuildRegisterIdMap(), kRegisterIdMapOk);
    Fake().SetRegister<std::uint8_t>(0x2430, 0, 0);
    {
        CMotionTestDlg motion;
        const Controls controls = ControlsOf(&motion);
        EXPECT_EQ(controls.nameless, std::vector<std::string>{});
        for (const char* label :
             {"Profile Torque", "Step & Direction", "Plot demand value", "Torque slope (rt/1000)",
              "Target Torque (rt/1000)", "MIN (rt/1000)", "Start", "Done"}) {
            EXPECT_TRUE(controls.labels.contains(QLatin1String(label)))
                << label << ": " << Joined(controls.labels);
        }
        // Each dialog is rejected inside its own block before it is destroyed.
        motion.reject();
    }
    {
        CHomingTestDlg homing;
        const Controls controls = ControlsOf(&homing);
        EXPECT_EQ(controls.nameless, std::vector<std::string>{});
        for (const char* label : {"Homing method:", "Speed for switch search (inc/s)", "Go Home", "Clean"}) {
            EXPECT_TRUE(controls.labels.contains(QLatin1String(label)))
                << label << ": " << Joined(controls.labels);
        }
        homing.reject();
    }
    {
        CMotorTypeCalculator motorType{DriveScaling{}};
        const Controls controls = ControlsOf(&motorType);
        EXPECT_EQ(controls.nameless, std::vector<std::string>{});
        for (const char* label :
             {"3 phase sinusoidal PM brushless (BLAC)", "Vbus usage (%) applied during the test",
              "Electrical rotation frequency (Hz)", "Start", "Clean", "Ok"}) {
            EXPECT_TRUE(controls.labels.contains(QLatin1String(label)))
                << label << ": " << Joined(controls.labels);
        }
        motorType.reject();
    }
    {
        CSwapModeCalculator swap;
        const Controls controls = ControlsOf(&swap);
        EXPECT_EQ(controls.nameless, std::vector<std::string>{});
        for (const char* label :
             {"A & B channels are swapped", "Electrical rotation frequency", "Stop", "Cancel"}) {
            EXPECT_TRUE(controls.labels.contains(QLatin1String(label)))
                << label << ": " << Joined(controls.labels);
        }
        swap.reject();
    }
    // Reset because ConnectedDriveInfo points into SerialNodeMap, which TearDown clears.
    ConnectedDriveInfo = nullptr;
}

TEST_F(AccessibilityTest, EveryControlOfTheOptionPickersAndThePropertyGridHasAName) {
    // The dictionary is built for the pickers and the grid, then cleared at the end of the test.
    BuildDictionaryK204();
    for (const OptionPicker& picker : OptionPickers()) {
        const std::unique_ptr<OptionPickerDlg> dialog = CreateOptionPicker(picker.assistant);
        ASSERT_NE(dialog, nullptr);
        const Controls controls = ControlsOf(dialog.get());
        // className names the picker that failed.
        EXPECT_EQ(controls.nameless, std::vector<std::string>{}) << picker.className;
        EXPECT_TRUE(controls.labels.contains(QStringLiteral("Ok"))) << Joined(controls.labels);
    }
    {
        // The command-source picker is also checked for its "Step & Direction" label.
        const std::unique_ptr<OptionPickerDlg> source =
            CreateOptionPicker(RegisterAssistant::kCommandSourceCalculator);
        const Controls controls = ControlsOf(source.get());
        EXPECT_TRUE(controls.labels.contains(QStringLiteral("Step & Direction"))) << Joined(controls.labels);
    }
    {
        // The grid is sized and shown, and the slider row is put into editing, so the walk also
        // covers the controls of the in-place editor.
        PropertyGrid grid;
        grid.resize(400, 300);
        grid.show();
        PropertyGridItem* category = grid.AddCategory(QStringLiteral("Gains"));
        PropertyGridItem* gain = category->AddTextRow(QStringLiteral("Position proportional constant"));
        gain->AddSlider(0, 100);
        category->AddNumberRow(QStringLiteral("Rest time"));
        ASSERT_TRUE(grid.EditItem(gain));
        const Controls controls = ControlsOf(&grid);
        EXPECT_EQ(controls.nameless, std::vector<std::string>{});
        EXPECT_TRUE(controls.labels.contains(QStringLiteral("Properties"))) << Joined(controls.labels);
    }
    ClearDictionary();
}

// --- menus on every opening ---------------------------------------------------------------------------

TEST_F(AccessibilityTest, ContextMenusReadTheSameOnEveryOpening) {
    CMainFrame& frame = Start();
    ASSERT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
    frame.OnViewNetworkExplorer();
    frame.OnViewOutput();
    ProcessEvents();
    CNetExplorerPane& explorer = *frame.NetworkExplorer();
    // A single serial node is added and the tree refilled, so the first serial node item exists.
    SerialNodeMap.FindOrAddNode(2);
    explorer.FillNetworkTree(kTransportSerial);
    QTreeWidgetItem* node = explorer.NodeItems(kTransportSerial).at(0);

    struct MenuCase {
        QTreeWidgetItem* item;
        QStringList labels;
    };
    const MenuCase cases[] = {
        {explorer.SerialNetworkItem(), {QStringLiteral("Configure..."), QStringLiteral("Scan network...")}},
        {explorer.CanNetworkItem(),
         {QStringLiteral("Configure..."), QStringLiteral("Scan network (via SDO)..."),
          QStringLiteral("Scan network (via LSS)...")}},
        {node,
         {QStringLiteral("Connect"), QStringLiteral("Disconnect"), QStringLiteral("Change device node-ID..."),
          QStringLiteral("Change device baudrate..."),
          QStringLiteral("Save all parameters to non-volatile memory"),
          QStringLiteral("Restore default parameters")}},
    };
    // Three rounds of all four menus. Labels are joined and compared as strings, so their order
    // must stay the same on every opening.
    for (int opening = 1; opening <= 3; ++opening) {
        for (const MenuCase& c : cases) {
            // The item is scrolled into view so that the centre of its visual rect is on screen
            // where the right-click lands.
            explorer.Tree()->scrollToItem(c.item);
            explorer.OnTreeRightClick(explorer.Tree()->visualItemRect(c.item).center());
            QMenu* menu = explorer.ContextMenu();
            ASSERT_NE(menu, nullptr);
            const Controls controls = ControlsOf(menu);
            EXPECT_EQ(controls.nameless, std::vector<std::string>{}) << "opening " << opening;
            EXPECT_EQ(Joined(controls.labels), Joined(c.labels)) << "opening " << opening;
            // Each menu is closed and events processed before the next one opens.
            menu->close();
            ProcessEvents();
        }

        // The output pane's menu, opened where the log is right-clicked.
        ReportView* log = frame.OutputPane()->ReportControl();
        // The signal is emitted directly with no real mouse event. The menu appears
        // asynchronously, which is why the test waits for it to become visible.
        emit log->customContextMenuRequested(log->rect().center());
        QMenu* menu = frame.OutputPane()->ContextMenu();
        ASSERT_TRUE(WaitFor([&] { return menu->isVisible(); }));
        const Controls controls = ControlsOf(menu);
        EXPECT_EQ(controls.nameless, std::vector<std::string>{}) << "opening " << opening;
        EXPECT_EQ(Joined(controls.labels), "Clean messages") << "opening " << opening;
        menu->close();
        ProcessEvents();
    }
}

// --- pages driven through the interfaces --------------------------------------------------------------

TEST_F(AccessibilityTest, FirstPageTakesTheRadioCheckedThroughTheInterface) {
    struct Case {
        int before;
        const char* radio;
        int after;
    };
    // Each case gives the choice stored before, the radio toggled through its interface, and the
    // choice expected after Next.
    const Case cases[] = {
        {kWizardChoiceSerial, "CAN-CANopen network", kWizardChoiceCan},
        {kWizardChoiceCan, "RS232 network", kWizardChoiceSerial},
        {kWizardChoiceCan, "Virtual network", kWizardChoiceCan},  // no function: the choice stays
    };
    for (const Case& c : cases) {
        NetworkSettings.wizardChoice = c.before;
        CDlgNetworkWizard page;
        page.show();
        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&page);
        QAccessibleInterface* radio = FindControl(root, QAccessible::RadioButton, QLatin1String(c.radio));
        ASSERT_NE(radio, nullptr) << c.radio;
        // Toggled through the accessible action interface, not setChecked, the way an assistive
        // tool would do it.
        ASSERT_TRUE(DoAction(radio, QAccessibleActionInterface::toggleAction())) << c.radio;
        EXPECT_TRUE(radio->state().checked) << c.radio;
        ASSERT_TRUE(DoAction(FindControl(root, QAccessible::PushButton, QStringLiteral("Next >")),
                             QAccessibleActionInterface::pressAction()));
        // Next closes the page with kWizardNext. The test waits for the page to hide before
        // reading the result and the stored choice.
        ASSERT_TRUE(WaitFor([&] { return page.isHidden(); })) << c.radio;
        EXPECT_EQ(page.result(), kWizardNext) << c.radio;
        EXPECT_EQ(NetworkSettings.wizardChoice, c.after) << c.radio;
    }
}

TEST_F(AccessibilityTest, SerialPageFollowsAndReadsTheControlsSetThroughTheInterface) {
    // Starting in connect mode with node id 1 leaves the node-id field enabled, as checked at 650.
    NetworkSettings.serialMode = kSerialModeConnect;
    NetworkSettings.serialNodeId = 1;
    auto store = OpenSettings();
    CDlgRS232Configuration page(kPorts, *store, true);
    page.show();
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&page);
    const QString connectLabel = QStringLiteral("Connect to drive with node ID:");
    QAccessibleInterface* node =
        QAccessible::queryAccessibleInterface(page.findChild<QSpinBox*>(QStringLiteral("1036")));
    ASSERT_NE(node, nullptr);
    EXPECT_FALSE(node->state().disabled);

    // The node-id field follows the mode radio however it was checked.
    ASSERT_TRUE(DoAction(FindControl(root, QAccessible::RadioButton, QStringLiteral("Scan network")),
                         QAccessibleActionInterface::toggleAction()));
    EXPECT_TRUE(node->state().disabled);
    ASSERT_TRUE(DoAction(FindControl(root, QAccessible::RadioButton, connectLabel),
                         QAccessibleActionInterface::toggleAction()));
    EXPECT_FALSE(node->state().disabled);

    // "Go" reads the radio and the field as they are.
    ASSERT_NE(node->valueInterface(), nullptr);
    // The value is set through the value interface. Go must read this 9 and store it in
    // NetworkSettings.serialNodeId, together with connect mode as the result.
    node->valueInterface()->setCurrentValue(9);
    ASSERT_TRUE(DoAction(FindControl(root, QAccessible::PushButton, QStringLiteral("Go")),
                         QAccessibleActionInterface::pressAction()));
    ASSERT_TRUE(WaitFor([&] { return page.isHidden(); }));
    EXPECT_EQ(page.result(), kSerialModeConnect);
    EXPECT_EQ(NetworkSettings.serialNodeId, 9);
}

}  // namespace
