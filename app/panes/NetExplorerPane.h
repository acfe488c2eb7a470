// The network explorer: the "Network Explorer" pane's window. A tree (control 1041) of the
// configured networks and the drives a scan found on them, the connected drive shown bold, and the
// network and node commands in context menus. It is where the user connects to and disconnects
// from a single drive directly.
//
// Tree: root "Controllers" > "CAN network", "RS232 network", "Virtual network" (greyed, without
// function) > one "Controller Node ID: %d" item per drive, in node-id order > eight identity items
// from the drive's NodeInfo. Every node item carries its node id (NodeIdOf); an item without one
// is never connected. Each item's image index (kImage*) is kept with it (ImageOf).
//
// The context menus hold the main frame's actions, so their commands run the frame's handlers with
// the frame's enable rules: menu "153" for the "RS232 network" item, "154" for the "CAN network"
// item, "149" ("SlaveNodeMenu") for a node item; each is built once and shown again at every right
// click.
//
// Threads: GUI thread only. The node maps it reads are written by the scan worker only while a scan
// runs; the frame refills the tree after the scan's done message.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "kinetra/link/WindowMessage.h"
#include "panes/NetworkExplorerInterface.h"

class QAction;
class QTreeWidget;
class QTreeWidgetItem;
struct NodeInfo;

// Control id of the tree, and ids of the context menus.
inline constexpr int kExplorerTreeId = 1041;
inline constexpr int kMenuSerialNetwork = 153;
inline constexpr int kMenuCanNetwork = 154;
inline constexpr int kMenuSlaveNode = 149;

// The images of the tree's items (16 x 16 each).
inline constexpr int kImageRoot = 0;
inline constexpr int kImageNetwork = 2;
inline constexpr int kImageVirtualNetwork = 3;
inline constexpr int kImageNode = 4;
inline constexpr int kImageConnectedNode = 5;
inline constexpr int kImageIdentity = 6;
inline constexpr int kImageCount = 7;

// The number of identity items under a node item.
inline constexpr int kIdentityItemCount = 8;

class CNetExplorerPane : public QWidget, public NetworkExplorerInterface {
    Q_OBJECT

  public:
    // What the pane needs of the main frame: the action of a command id (null leaves the entry
    // out), and bringing the actions' enabled states up to date before a menu shows.
    struct Commands {
        std::function<QAction*(int commandId)> action;
        std::function<void()> update;
    };

    explicit CNetExplorerPane(Commands commands, QWidget* parent = nullptr);
    ~CNetExplorerPane() override;

    QTreeWidget* Tree() const { return tree_; }
    QTreeWidgetItem* RootItem() const { return root_; }
    QTreeWidgetItem* CanNetworkItem() const { return canNetwork_; }
    QTreeWidgetItem* SerialNetworkItem() const { return serialNetwork_; }
    QTreeWidgetItem* VirtualNetworkItem() const { return virtualNetwork_; }
    // The node item shown as connected, or null.
    QTreeWidgetItem* ConnectedItem() const { return connected_; }
    // The network item of a transport, or null.
    QTreeWidgetItem* NetworkItemOf(Transport transport) const;

    // The node id a node item carries; 0 for any other item and for null.
    static std::uint8_t NodeIdOf(const QTreeWidgetItem* item);
    // An item's image index (kImage*).
    static int ImageOf(const QTreeWidgetItem* item);
    // The node items under a network item, in tree order.
    std::vector<QTreeWidgetItem*> NodeItems(Transport transport) const;

    // Collapses the network item and deletes its node items with their identity items.
    void ClearCanNetworkTree();
    void ClearSerialNetworkTree();
    // Adds a node item with its eight identity items under a network item, in node-id order, and
    // expands it.
    QTreeWidgetItem* AddNodeItem(QTreeWidgetItem* network, std::uint8_t nodeId, const NodeInfo& identity);
    // Gives a node item a new node id and its text.
    void RenameNodeItem(QTreeWidgetItem* item, std::uint8_t nodeId);
    // Shows a node item connected (bold, image 5, identity texts rewritten from its network's node
    // map) or not (plain, image 4; the connected item is none afterwards). Null does nothing.
    void SetNodeItemConnected(QTreeWidgetItem* item, bool connected);
    // Rebuilds a network's node items from its node map; a record marked connected becomes the
    // connected item.
    void FillCanNetworkTree();
    void FillSerialNetworkTree();

    // Whether the selected item is the connected item (the rule of the node commands).
    bool SelectsConnectedItem() const;

    // Connects the selected node item's drive with the network settings of its network, on this
    // thread under the wait cursor, then posts WM_LINK_CONNECTRESULT (0 success, 1 failure, node
    // id) to mainWindow; on success the item is shown connected. Refused (false, nothing posted)
    // when the selection is no node item carrying a node id, or a drive is connected already.
    bool ConnectSelectedNode(WindowHandle mainWindow);
    // Disconnects the connected drive under the wait cursor; the frame's connection-end handler
    // shows the item plain again.
    void DisconnectSelectedNode();

    // The right click at pos (the tree viewport's coordinates): selects the item there, if any,
    // and shows the selected item's context menu at pos.
    void OnTreeRightClick(const QPoint& pos);
    // The context menu showing, or null.
    QMenu* ContextMenu() const { return menu_; }

    // NetworkExplorerInterface.
    void ClearNetworkTree(Transport transport) override;
    void FillNetworkTree(Transport transport) override;
    void ClearConnectedItem() override;

  private:
    void CreateNetworkTree();
    void ClearNetworkTree(QTreeWidgetItem* network);
    void FillNetworkTree(QTreeWidgetItem* network, Transport transport);
    void SetImage(QTreeWidgetItem* item, int image) const;
    void SetIdentityTexts(QTreeWidgetItem* item, const NodeInfo& identity) const;
    // The context menu of a menu id, built on first use.
    QMenu* MenuOf(int menuId);
    QMenu* BuildMenu(int menuId);

    Commands commands_;
    QTreeWidget* tree_ = nullptr;
    std::vector<QIcon> images_;
    QTreeWidgetItem* root_ = nullptr;
    QTreeWidgetItem* canNetwork_ = nullptr;
    QTreeWidgetItem* serialNetwork_ = nullptr;
    QTreeWidgetItem* virtualNetwork_ = nullptr;
    QTreeWidgetItem* connected_ = nullptr;
    std::map<int, QMenu*> menus_;  // the context menus built so far, children of the pane
    QPointer<QMenu> menu_;         // the one showing
};
