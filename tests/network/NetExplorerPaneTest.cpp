// The network explorer pane with the link's fake transports: the fixed tree, node items filled
// from the node maps in node-id order with their identity lines, the connected item, the context
// menus by item, Connect and its refusals (an item without a node id is never connected), and in
// the running program the node commands' rules, Connect and Disconnect through the menus.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTreeWidget>

#include <map>
#include <memory>
#include <string>

#include "ShellTestSupport.h"
#include "TestWindow.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "network/NetworkSettings.h"
#include "panes/NetExplorerPane.h"
#include "shell/CommandIds.h"

namespace {

// Collects the column-0 texts of an item's direct children in tree order, so a test can compare a
// whole level (the three networks, or a node's identity lines) in one check.
QStringList ChildTexts(const QTreeWidgetItem* item) {
    QStringList texts;
    for (int i = 0; i < item->childCount(); ++i) {
        texts.push_back(item->child(i)->text(0));
    }
    return texts;
}

// The command ids and separators (0) of a menu's entries.
std::vector<int> MenuEntries(const QMenu* menu) {
    // Each action's object name holds its command id, as the actions made by Pane() are named, so
    // parsing it back gives the id. QString::toInt yields 0 for a name that is not a number, which
    // would look the same as a separator.
    std::vector<int> entries;
    for (const QAction* action : menu->actions()) {
        entries.push_back(action->isSeparator() ? 0 : action->objectName().toInt());
    }
    return entries;
}

// Runs each test against a standalone pane whose commands come from the fixture. It clears both
// node maps around every test because the maps are global: FillNetworkTree reads them, and drives
// left by one test would appear in the next.
class NetExplorerPaneTest : public ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
    }
    void TearDown() override {
        // The pane goes first. Members are destroyed in reverse order, so without this reset
        // actions_ would be destroyed while pane_ still held pointers to the QActions it received
        // through commands.action.
        pane_.reset();
        ShellTest::TearDown();
        // Cleared again after the base teardown so no drive added here is seen by later suites.
        CanNodeMap.Clear();
        SerialNodeMap.Clear();
    }

    // A pane on its own, with actions of its own in place of the frame's.
    CNetExplorerPane& Pane() {
        // The action callback creates a QAction lazily, once per id, and keeps it in actions_.
        // Asking twice for the same id returns the same action, and its object name is the id,
        // which MenuEntries reads back.
        CNetExplorerPane::Commands commands;
        commands.action = [this](int id) {
            auto& action = actions_[id];
            if (!action) {
                action = std::make_unique<QAction>(QString::number(id));
                action->setObjectName(QString::number(id));
            }
            return action.get();
        };
        // Every refresh the pane requests is counted in updates_. The right-click test checks that
        // opening a menu raised this count.
        commands.update = [this] { ++updates_; };
        // A second call replaces the earlier pane, destroying it.
        pane_ = std::make_unique<CNetExplorerPane>(std::move(commands));
        // The pane is sized and shown, and events are processed, so the tree has a laid-out
        // viewport. RightClick needs this because visualItemRect depends on real geometry.
        pane_->resize(300, 600);
        pane_->show();
        ProcessEvents();
        return *pane_;
    }

    // Right-clicks an item where the tree shows it.
    static void RightClick(CNetExplorerPane& pane, QTreeWidgetItem* item) {
        // Scrolling first puts the item inside the viewport, so the centre of its visual rect is a
        // point over that item. OnTreeRightClick then receives that viewport point, as a real
        // click would deliver it.
        pane.Tree()->scrollToItem(item);
        pane.OnTreeRightClick(pane.Tree()->visualItemRect(item).center());
    }

    // Fills one record with fixed identity values, except the name (built from the node id) and
    // the product code. FindOrAddNode means a repeated node id overwrites its record rather than
    // adding one. The record is returned so a caller can set more fields, such as connected.
    static NodeInfo& Drive(NodeMap& map, std::uint8_t node, std::uint32_t productCode) {
        NodeInfo& record = map.FindOrAddNode(node);
        record.deviceType = 0x00020192;
        record.deviceName.Set("Drive " + std::to_string(node));
        record.hardwareVersion.Set("HW 2");
        record.firmwareVersion.Set("1.7");
        record.vendorId = 5;
        record.productCode = productCode;
        record.revision = 0x10001;
        record.serialNumber = 0xAB;
        return record;
    }

    std::unique_ptr<CNetExplorerPane> pane_;
    std::map<int, std::unique_ptr<QAction>> actions_;
    int updates_ = 0;
};

TEST_F(NetExplorerPaneTest, FixedItemsAtCreation) {
    CNetExplorerPane& pane = Pane();
    QTreeWidget* tree = pane.Tree();
    EXPECT_EQ(tree->objectName(), QStringLiteral("1041"));
    EXPECT_EQ(pane.windowTitle(), QStringLiteral("Network Explorer"));
    ASSERT_EQ(tree->topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree->topLevelItem(0);
    EXPECT_EQ(root, pane.RootItem());
    EXPECT_EQ(root->text(0), QStringLiteral("Controllers"));
    EXPECT_TRUE(root->isExpanded());
    EXPECT_EQ(ChildTexts(root), (QStringList{QStringLiteral("CAN network"), QStringLiteral("RS232 network"),
                                             QStringLiteral("Virtual network")}));
    EXPECT_EQ(CNetExplorerPane::ImageOf(root), kImageRoot);
    EXPECT_EQ(CNetExplorerPane::ImageOf(pane.CanNetworkItem()), kImageNetwork);
    EXPECT_EQ(CNetExplorerPane::ImageOf(pane.SerialNetworkItem()), kImageNetwork);
    EXPECT_EQ(CNetExplorerPane::ImageOf(pane.VirtualNetworkItem()), kImageVirtualNetwork);
    // The virtual network is drawn grey, RGB 200 on each channel.
    EXPECT_EQ(pane.VirtualNetworkItem()->foreground(0).color(), QColor(0xC8, 0xC8, 0xC8));
    EXPECT_EQ(pane.ConnectedItem(), nullptr);
    // Node id 0 marks an item that is not a drive. The root and both networks carry it.
    for (QTreeWidgetItem* item : {root, pane.CanNetworkItem(), pane.SerialNetworkItem()}) {
        EXPECT_EQ(CNetExplorerPane::NodeIdOf(item), 0) << item->text(0).toStdString();
    }
}

// Node 7 is added before node 2, yet the items come out 2 then 7, so the order follows the node
// ids, not insertion. The identity lines show hex without leading zeros (0x00BC614E becomes
// 0xBC614E, 0x00020192 becomes 0x20192), while vendor 5 is padded to two digits as 0x05.
TEST_F(NetExplorerPaneTest, ScanResultsShowInNodeIdOrderWithTheirIdentity) {
    CNetExplorerPane& pane = Pane();
    Drive(CanNodeMap, 7, 0x1234);
    Drive(CanNodeMap, 2, 0x00BC614E);
    Drive(SerialNodeMap, 3, 0x1);
    // Only the CAN network is filled. The serial drive in SerialNodeMap must not appear.
    pane.FillNetworkTree(kTransportCan);

    const std::vector<QTreeWidgetItem*> nodes = pane.NodeItems(kTransportCan);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]->text(0), QStringLiteral("Controller Node ID: 2"));
    EXPECT_EQ(nodes[1]->text(0), QStringLiteral("Controller Node ID: 7"));
    EXPECT_EQ(CNetExplorerPane::NodeIdOf(nodes[0]), 2);
    EXPECT_EQ(CNetExplorerPane::NodeIdOf(nodes[1]), 7);
    EXPECT_TRUE(pane.CanNetworkItem()->isExpanded());
    EXPECT_TRUE(pane.NodeItems(kTransportSerial).empty()) << "only the scanned network is filled";
    for (QTreeWidgetItem* node : nodes) {
        EXPECT_TRUE(node->isExpanded());
        EXPECT_EQ(CNetExplorerPane::ImageOf(node), kImageNode);
        EXPECT_FALSE(node->font(0).bold());
        ASSERT_EQ(node->childCount(), kIdentityItemCount);
        for (int i = 0; i < kIdentityItemCount; ++i) {
            EXPECT_EQ(CNetExplorerPane::ImageOf(node->child(i)), kImageIdentity);
            // Identity lines carry node id 0, which is why Connect refuses them later.
            EXPECT_EQ(CNetExplorerPane::NodeIdOf(node->child(i)), 0);
        }
    }
    EXPECT_EQ(
        ChildTexts(nodes[0]),
        (QStringList{QStringLiteral("Device type: 0x20192"), QStringLiteral("Device name: Drive 2"),
                     QStringLiteral("Hardware version: HW 2"), QStringLiteral("Firmware version: 1.7"),
                     QStringLiteral("Vendor ID: 0x05"), QStringLiteral("Product code: 0xBC614E"),
                     QStringLiteral("Revision number: 0x10001"), QStringLiteral("Serial number: 0xAB")}));
    // Child 5 is the product-code line: 0x1234 prints as-is.
    EXPECT_EQ(nodes[1]->child(5)->text(0), QStringLiteral("Product code: 0x1234"));

    // A new scan's refill replaces the node items.
    CanNodeMap.EraseNode(2);
    // The refill removes all earlier node items rather than adding to them, so the erased node 2
    // disappears.
    pane.FillNetworkTree(kTransportCan);
    ASSERT_EQ(pane.NodeItems(kTransportCan).size(), 1u);
    EXPECT_EQ(pane.NodeItems(kTransportCan)[0]->text(0), QStringLiteral("Controller Node ID: 7"));
}

TEST_F(NetExplorerPaneTest, ConnectedRecordShowsBoldAndClearingForgetsTheItem) {
    CNetExplorerPane& pane = Pane();
    Drive(SerialNodeMap, 2, 1);
    // A record's connected flag makes the fill mark that item connected: bold, with the connected
    // image, and remembered as ConnectedItem.
    Drive(SerialNodeMap, 7, 1).connected = 1;
    pane.FillNetworkTree(kTransportSerial);
    const std::vector<QTreeWidgetItem*> nodes = pane.NodeItems(kTransportSerial);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(pane.ConnectedItem(), nodes[1]);
    EXPECT_TRUE(nodes[1]->font(0).bold());
    EXPECT_EQ(CNetExplorerPane::ImageOf(nodes[1]), kImageConnectedNode);
    EXPECT_FALSE(nodes[0]->font(0).bold());

    // The end of the connection.
    pane.ClearConnectedItem();
    EXPECT_EQ(pane.ConnectedItem(), nullptr);
    EXPECT_FALSE(nodes[1]->font(0).bold());
    EXPECT_EQ(CNetExplorerPane::ImageOf(nodes[1]), kImageNode);

    // A cleared network takes its connected item with it.
    pane.SetNodeItemConnected(nodes[0], true);
    ASSERT_EQ(pane.ConnectedItem(), nodes[0]);
    pane.ClearNetworkTree(kTransportSerial);
    EXPECT_TRUE(pane.NodeItems(kTransportSerial).empty());
    EXPECT_FALSE(pane.SerialNetworkItem()->isExpanded());
    EXPECT_EQ(pane.ConnectedItem(), nullptr);
    // With nothing connected, clearing has to be harmless.
    pane.ClearConnectedItem();  // nothing left to show plain
}

// The node map is changed after the fill. Connecting the item rewrites its identity lines from the
// map's current record: child 3 is the firmware line, child 5 the product code.
TEST_F(NetExplorerPaneTest, ShownConnectedItemTakesItsIdentityFromTheNodeMap) {
    CNetExplorerPane& pane = Pane();
    Drive(CanNodeMap, 4, 0x11);
    pane.FillNetworkTree(kTransportCan);
    QTreeWidgetItem* node = pane.NodeItems(kTransportCan).at(0);
    CanNodeMap.FindNode(4)->firmwareVersion.Set("2.0");
    CanNodeMap.FindNode(4)->productCode = 0x22;
    pane.SetNodeItemConnected(node, true);
    EXPECT_EQ(node->child(3)->text(0), QStringLiteral("Firmware version: 2.0"));
    EXPECT_EQ(node->child(5)->text(0), QStringLiteral("Product code: 0x22"));

    // Only one item shows connected.
    Drive(CanNodeMap, 5, 0x11);
    QTreeWidgetItem* other = pane.AddNodeItem(pane.CanNetworkItem(), 5, *CanNodeMap.FindNode(5));
    // Marking a second item connected clears the first one's bold, so at most one item shows
    // connected.
    pane.SetNodeItemConnected(other, true);
    EXPECT_EQ(pane.ConnectedItem(), other);
    EXPECT_FALSE(node->font(0).bold());
    // A null item is ignored, and the current connected item stays.
    pane.SetNodeItemConnected(nullptr, true);
    EXPECT_EQ(pane.ConnectedItem(), other);

    // A new node id renames the item.
    pane.RenameNodeItem(other, 33);
    EXPECT_EQ(other->text(0), QStringLiteral("Controller Node ID: 33"));
    EXPECT_EQ(CNetExplorerPane::NodeIdOf(other), 33);
}

TEST_F(NetExplorerPaneTest, RightClickShowsTheMenuOfTheItem) {
    CNetExplorerPane& pane = Pane();
    Drive(CanNodeMap, 3, 1);
    pane.FillNetworkTree(kTransportCan);
    QTreeWidgetItem* node = pane.NodeItems(kTransportCan).at(0);

    // No menu for the root, the virtual network and an identity line.
    for (QTreeWidgetItem* item : {pane.RootItem(), pane.VirtualNetworkItem(), node->child(2)}) {
        RightClick(pane, item);
        EXPECT_EQ(pane.ContextMenu(), nullptr) << item->text(0).toStdString();
        EXPECT_EQ(pane.Tree()->currentItem(), item) << "the item under the cursor is selected";
    }

    // One case per item with a menu: the menu's object name (its id) and its entries in order,
    // with 0 for each separator.
    struct MenuCase {
        QTreeWidgetItem* item;
        int menu;
        std::vector<int> entries;
    };
    const MenuCase cases[] = {
        {pane.SerialNetworkItem(), 153, {32809, 32807}},
        {pane.CanNetworkItem(), 154, {32813, 32810, 32812}},
        {node, 149, {33000, 33001, 0, 33002, 33003, 0, 33004, 33005}},
    };
    for (const MenuCase& c : cases) {
        const int updatesBefore = updates_;
        RightClick(pane, c.item);
        QMenu* menu = pane.ContextMenu();
        ASSERT_NE(menu, nullptr) << c.menu;
        EXPECT_TRUE(c.item->isSelected());
        EXPECT_EQ(menu->objectName(), QString::number(c.menu));
        EXPECT_EQ(MenuEntries(menu), c.entries);
        EXPECT_TRUE(menu->isVisible());
        EXPECT_GT(updates_, updatesBefore) << "the commands' states are brought up to date";
        // The open menu is closed and events processed before the next right-click opens another.
        menu->close();
        ProcessEvents();
    }
    RightClick(pane, node);
    ASSERT_NE(pane.ContextMenu(), nullptr);
    EXPECT_EQ(pane.ContextMenu()->title(), QStringLiteral("SlaveNodeMenu"));
}

TEST_F(NetExplorerPaneTest, ConnectRefusesEveryItemWithoutANodeId) {
    CNetExplorerPane& pane = Pane();
    Drive(SerialNodeMap, 3, 1);
    pane.FillNetworkTree(kTransportSerial);
    QTreeWidgetItem* node = pane.NodeItems(kTransportSerial).at(0);
    // An item under a network that carries no node id (node 0).
    QTreeWidgetItem* nameless = pane.AddNodeItem(pane.SerialNetworkItem(), 0, NodeInfo{});
    ASSERT_NE(nameless, nullptr);
    TestWindow window;
    const WindowHandle handle(&window);

    // Nothing selected at all is the first refusal.
    pane.Tree()->clearSelection();
    EXPECT_FALSE(pane.ConnectSelectedNode(handle)) << "nothing selected";
    for (QTreeWidgetItem* item :
         {pane.RootItem(), pane.SerialNetworkItem(), pane.VirtualNetworkItem(), node->child(0), nameless}) {
        pane.Tree()->setCurrentItem(item);
        EXPECT_FALSE(pane.ConnectSelectedNode(handle)) << item->text(0).toStdString();
    }
    ProcessEvents();
    // The fake transport recorded no call and the window got no connect result, so each refusal
    // happened before any transport was touched.
    EXPECT_TRUE(Fake().Calls().empty()) << "no connect was tried";
    EXPECT_EQ(window.Count(WM_LINK_CONNECTRESULT), 0u);
    EXPECT_EQ(pane.ConnectedItem(), nullptr);

    // Nor is a second drive connected while one is.
    ConnectCan(9);
    pane.Tree()->setCurrentItem(node);
    EXPECT_FALSE(pane.ConnectSelectedNode(handle));
    ProcessEvents();
    EXPECT_TRUE(Fake().Calls().empty());
    EXPECT_EQ(window.Count(WM_LINK_CONNECTRESULT), 0u);
}

// One connect per network, once answered by the drive and once refused. The open arguments are the
// expected values taken from NetworkSettings as set in the test.
struct ConnectCase {
    const char* name;
    Transport network;
    std::int32_t connectAnswer;      // what the fake's connectNode answers
    std::vector<std::int64_t> open;  // the expected arguments of the transport's open
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const ConnectCase& value, std::ostream* out) {
    *out << value.name;
}

class ExplorerConnectTest : public NetExplorerPaneTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ExplorerConnectTest, ConnectsWithTheNetworkSettingsAndPostsTheResult) {
    const ConnectCase& c = GetParam();
    // Set before the pane exists, these values are what the transport's open must receive: serial
    // {4, 0, 1}; CAN {board, 2, 1, 3}.
    NetworkSettings.canBoardType = kBoardTypeVcigate;
    NetworkSettings.canDevice = 2;
    NetworkSettings.canChannel = 1;
    NetworkSettings.canBaudCode = 3;
    NetworkSettings.serialComIndex = 4;
    NetworkSettings.serialBaudCode = 1;
    CNetExplorerPane& pane = Pane();
    NodeMap& nodes = c.network == kTransportCan ? CanNodeMap : SerialNodeMap;
    Drive(nodes, 6, 1);
    pane.FillNetworkTree(c.network);
    QTreeWidgetItem* node = pane.NodeItems(c.network).at(0);
    const FakeSide side = c.network == kTransportCan ? FakeSide::kCan : FakeSide::kSerial;
    Fake().SetResult(side, "connectNode", c.connectAnswer);
    TestWindow window;

    pane.Tree()->setCurrentItem(node);
    // ConnectSelectedNode returns true even when the drive refuses. The outcome arrives later as a
    // posted WM_LINK_CONNECTRESULT message.
    EXPECT_TRUE(pane.ConnectSelectedNode(WindowHandle(&window)));
    ProcessEvents();

    const std::vector<FakeCall> calls = Fake().Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "open");
    EXPECT_EQ(calls[0].args, c.open);
    // connectNode is searched for anywhere after open, so other calls may come between the two.
    const auto connect = std::find_if(calls.begin(), calls.end(),
                                      [](const FakeCall& call) { return call.name == "connectNode"; });
    ASSERT_NE(connect, calls.end());
    EXPECT_EQ(connect->args.at(0), 6);
    ASSERT_EQ(window.Count(WM_LINK_CONNECTRESULT), 1u);
    const bool success = c.connectAnswer == 0;
    // The result message carries 0 for success and 1 for failure in wParam, and the node id, 6, in
    // lParam. Only success marks the item connected and sets CurrentNodeId.
    EXPECT_EQ(window.Messages().back().wParam, success ? 0u : 1u);
    EXPECT_EQ(window.Messages().back().lParam, 6);
    EXPECT_EQ(pane.ConnectedItem(), success ? node : nullptr);
    EXPECT_EQ(node->font(0).bold(), success);
    EXPECT_EQ(CurrentNodeId.load(), success ? 6 : 0);
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Networks, ExplorerConnectTest,
    ::testing::Values(ConnectCase{"serial", kTransportSerial, 0, {4, 0, 1}},
                      ConnectCase{"serial_refused", kTransportSerial, -1, {4, 0, 1}},
                      ConnectCase{"can", kTransportCan, 0, {kBoardTypeVcigate, 2, 1, 3}},
                      ConnectCase{"can_refused", kTransportCan, -1, {kBoardTypeVcigate, 2, 1, 3}}),
    [](const ::testing::TestParamInfo<ConnectCase>& param) { return std::string(param.param.name); });

// --- in the running program ------------------------------------------------------------------------

class ExplorerInFrameTest : public NetExplorerPaneTest {
  protected:
    // Starts the frame, waits until the start-up timer has run, and shows the explorer. It then
    // fills the serial network with drives 2 and 7 straight from the node map, without any scan.
    CMainFrame& StartWithDrives() {
        CMainFrame& frame = Start();
        EXPECT_TRUE(WaitFor([&] { return !frame.StartupTimerPending(); }));
        frame.OnViewNetworkExplorer();
        ProcessEvents();
        Drive(SerialNodeMap, 2, 1);
        Drive(SerialNodeMap, 7, 1);
        frame.NetworkExplorer()->FillNetworkTree(kTransportSerial);
        // The greeting of a connected drive reads its controlword and statusword.
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0250);
        return frame;
    }

    // UpdateCommandUi runs first so the enabled states reflect the current selection and
    // connection. The order of the ids matches the idle, onConnected and onOther vectors.
    static std::vector<bool> NodeCommandStates(CMainFrame& frame) {
        frame.UpdateCommandUi();
        std::vector<bool> states;
        for (const int id : {kCmdConnectNode, kCmdDisconnectNode, kCmdChangeNodeId, kCmdChangeBaudRate,
                             kCmdSaveToNvm, kCmdRestoreDefaults}) {
            states.push_back(frame.Action(id)->isEnabled());
        }
        return states;
    }
};

TEST_F(ExplorerInFrameTest, ConnectAndDisconnectFromTheMenusFollowTheConnectedItem) {
    CMainFrame& frame = StartWithDrives();
    CNetExplorerPane& explorer = *frame.NetworkExplorer();
    QTreeWidgetItem* two = explorer.NodeItems(kTransportSerial).at(0);
    QTreeWidgetItem* seven = explorer.NodeItems(kTransportSerial).at(1);

    // Not connected: Connect for every node, no other node command.
    explorer.Tree()->setCurrentItem(two);
    // Not connected: only Connect is enabled.
    const std::vector<bool> idle = {true, false, false, false, false, false};
    EXPECT_EQ(NodeCommandStates(frame), idle);

    // Connects node 7 through its context menu. The status pane turning to "Connected" marks the
    // end of the greeting.
    ASSERT_TRUE(RunFromExplorerMenu(explorer, seven, kCmdConnectNode));
    ASSERT_TRUE(WaitFor([&] { return frame.StatusPane(0)->text() == QStringLiteral("Connected"); }));
    EXPECT_EQ(CurrentNodeId.load(), 7);
    EXPECT_EQ(explorer.ConnectedItem(), seven);
    EXPECT_TRUE(seven->font(0).bold());
    const auto rows = LogRows();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const LogRow& row) {
        return row.type == kMessageInformation && row.text == QStringLiteral("Connection established.");
    }));

    // Connected: no Connect anywhere; the other node commands only on the connected drive's item.
    const std::vector<bool> onConnected = {false, true, true, true, true, true};
    const std::vector<bool> onOther = {false, false, false, false, false, false};
    EXPECT_EQ(NodeCommandStates(frame), onConnected) << "the connected item stays selected";
    explorer.Tree()->setCurrentItem(two);
    EXPECT_EQ(NodeCommandStates(frame), onOther);
    // On an item other than the connected one, both Connect and Disconnect are refused, and the
    // connection to node 7 is untouched.
    EXPECT_FALSE(RunFromExplorerMenu(explorer, two, kCmdConnectNode));
    EXPECT_FALSE(RunFromExplorerMenu(explorer, two, kCmdDisconnectNode));
    EXPECT_EQ(CurrentNodeId.load(), 7);

    // Disconnecting from the connected item restores the plain image and font, logs a warning, and
    // returns the commands to their idle states.
    ASSERT_TRUE(RunFromExplorerMenu(explorer, seven, kCmdDisconnectNode));
    EXPECT_EQ(CurrentNodeId.load(), 0);
    EXPECT_EQ(explorer.ConnectedItem(), nullptr);
    EXPECT_FALSE(seven->font(0).bold());
    EXPECT_EQ(CNetExplorerPane::ImageOf(seven), kImageNode);
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
    EXPECT_EQ(LogRows().back().type, kMessageWarning);
    EXPECT_EQ(LogRows().back().text, QStringLiteral("Node has been disconnected."));
    EXPECT_EQ(NodeCommandStates(frame), idle);
}

TEST_F(ExplorerInFrameTest, FailedConnectIsShownAndLogged) {
    CMainFrame& frame = StartWithDrives();
    CNetExplorerPane& explorer = *frame.NetworkExplorer();
    // A serial open answering -1 makes the connect fail at the port. The user sees the port-error
    // box, the log names node 7, and no item is marked connected.
    Fake().SetResult(FakeSide::kSerial, "open", -1);
    ASSERT_TRUE(RunFromExplorerMenu(explorer, explorer.NodeItems(kTransportSerial).at(1), kCmdConnectNode));
    ASSERT_TRUE(WaitFor([&] { return !boxes_.empty(); }));
    EXPECT_EQ(boxes_[0].text, QString::fromLatin1(kPortErrorText));
    EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kError);
    EXPECT_EQ(LogRows().back().type, kMessageError);
    EXPECT_EQ(LogRows().back().text, QStringLiteral("Failed to connect with node ID 7."));
    EXPECT_EQ(explorer.ConnectedItem(), nullptr);
    EXPECT_EQ(frame.StatusPane(0)->text(), QStringLiteral("Not Connected"));
}

}  // namespace
