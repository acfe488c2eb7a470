// The network explorer pane: its tree, items, images, context menus, connect and disconnect.
#include "panes/NetExplorerPane.h"

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/DriveLink.h"
#include "network/NetworkSettings.h"
#include "shell/CommandIds.h"
#include "ui/WaitCursor.h"

namespace {

// Where an item keeps its node id and its image index.
constexpr int kNodeIdRole = Qt::UserRole;
// The image index is stored beside the icon so that ImageOf can tell which of images_ an item
// shows, since icons themselves cannot be compared.
constexpr int kImageRole = Qt::UserRole + 1;

// The images' size in pixels.
constexpr int kImageSize = 16;

// The grey of the "Virtual network" item (red, green, blue).
const QColor kVirtualNetworkColour(0xC8, 0xC8, 0xC8);

// The connect of the explorer posts its result as the scan worker's connect does, but with 1 for
// any failure.
constexpr WParam kConnectResultSuccess = 0;
// Posted as the message's first parameter, with the node id as the second.
constexpr WParam kConnectResultFailure = 1;

// The serial network's connect carries no board type and channel.
constexpr std::int32_t kSerialBoardType = 0;
// Both are passed as zero for the serial transport, which takes its device from SerialDeviceIndex
// instead.
constexpr std::int32_t kSerialChannel = 0;

// The uint8_t is promoted to int for %d, so node 5 gives "Controller Node ID: 5".
QString NodeItemText(std::uint8_t nodeId) {
    return QString::asprintf("Controller Node ID: %d", nodeId);
}

// An identity text: the drive's 8-bit text.
QString IdentityText(const NodeText& text) {
    // c_str stops the text at its first NUL, and each byte maps to one character.
    return QString::fromLatin1(text.c_str());
}

// The node image with a green mark: the connected drive.
QIcon ConnectedNodeIcon(const QIcon& node) {
    // The style may have no pixmap for the node icon; it is then replaced by a transparent square
    // so the mark still shows.
    QPixmap pixmap = node.pixmap(kImageSize, kImageSize);
    if (pixmap.isNull()) {
        pixmap = QPixmap(kImageSize, kImageSize);
        pixmap.fill(Qt::transparent);
    }
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 1));
    painter.setBrush(QColor(0, 170, 0));
    // The rectangle (8, 8, 7, 7) fills the lower-right quarter, one pixel short so that the
    // 1-pixel white pen stays inside the 16-pixel pixmap.
    painter.drawEllipse(
        QRectF(kImageSize / 2.0, kImageSize / 2.0, kImageSize / 2.0 - 1, kImageSize / 2.0 - 1));
    // Painting must end before the pixmap is turned into an icon.
    painter.end();
    return QIcon(pixmap);
}

// The network image greyed: the virtual network.
QIcon GreyedIcon(const QIcon& icon) {
    // The style's disabled rendering is baked into a single pixmap, so the item shows grey in
    // every state, selected or not.
    return QIcon(icon.pixmap(kImageSize, kImageSize, QIcon::Disabled));
}

}  // namespace

CNetExplorerPane::CNetExplorerPane(Commands commands, QWidget* parent)
    : QWidget(parent), commands_(std::move(commands)) {
    setObjectName(QStringLiteral("CNetExplorerPane"));
    setWindowTitle(QStringLiteral("Network Explorer"));

    tree_ = new QTreeWidget(this);
    // The control id becomes the tree's object name, "1041".
    tree_->setObjectName(QString::number(kExplorerTreeId));
    tree_->setAccessibleName(windowTitle());
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setRootIsDecorated(true);
    tree_->setItemsExpandable(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setIconSize(QSize(kImageSize, kImageSize));
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The selection stays visible while the tree has no focus.
    QPalette colours = tree_->palette();
    // The inactive highlight colours are copied from the active ones, so the selection does not
    // fade when focus moves to another pane.
    colours.setColor(QPalette::Inactive, QPalette::Highlight,
                     colours.color(QPalette::Active, QPalette::Highlight));
    colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                     colours.color(QPalette::Active, QPalette::HighlightedText));
    tree_->setPalette(colours);
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, &CNetExplorerPane::OnTreeRightClick);

    // The tree covers the whole pane.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tree_);
    // Focus given to the pane is passed on to the tree.
    setFocusProxy(tree_);

    QStyle* const look = style();
    const QIcon network = look->standardIcon(QStyle::SP_DriveNetIcon);
    const QIcon node = look->standardIcon(QStyle::SP_DriveHDIcon);
    // The vector's order must match the kImage* indexes, from 0 to 6. The unused second entry
    // keeps those indexes aligned, and SetImage indexes this vector directly.
    images_ = {
        look->standardIcon(QStyle::SP_ComputerIcon),        // root
        look->standardIcon(QStyle::SP_DirIcon),             // (not used)
        network,                                            // network
        GreyedIcon(network),                                // virtual network
        node,                                               // node
        ConnectedNodeIcon(node),                            // connected node
        look->standardIcon(QStyle::SP_FileDialogInfoView),  // identity
    };

    // This must come after images_ is filled, because each SetImage call reads from it.
    CreateNetworkTree();
}

CNetExplorerPane::~CNetExplorerPane() = default;

void CNetExplorerPane::CreateNetworkTree() {
    // The root and the three network items are never removed here, so their pointers stay valid
    // for the whole life of the pane.
    root_ = new QTreeWidgetItem(tree_, {QStringLiteral("Controllers")});
    SetImage(root_, kImageRoot);
    canNetwork_ = new QTreeWidgetItem(root_, {QStringLiteral("CAN network")});
    SetImage(canNetwork_, kImageNetwork);
    serialNetwork_ = new QTreeWidgetItem(root_, {QStringLiteral("RS232 network")});
    SetImage(serialNetwork_, kImageNetwork);
    virtualNetwork_ = new QTreeWidgetItem(root_, {QStringLiteral("Virtual network")});
    SetImage(virtualNetwork_, kImageVirtualNetwork);
    // Nothing is ever added under the virtual network, since NetworkItemOf returns null for every
    // transport except CAN and serial.
    virtualNetwork_->setForeground(0, kVirtualNetworkColour);
    root_->setExpanded(true);
}

void CNetExplorerPane::SetImage(QTreeWidgetItem* item, int image) const {
    // The image must be one of the kImage* indexes.
    item->setData(0, kImageRole, image);
    item->setIcon(0, images_[static_cast<std::size_t>(image)]);
}

// --- look-ups -----------------------------------------------------------------------------------

QTreeWidgetItem* CNetExplorerPane::NetworkItemOf(Transport transport) const {
    // Because other transports give null, the public clear and fill calls do nothing for them.
    switch (transport) {
        case kTransportCan:
            return canNetwork_;
        case kTransportSerial:
            return serialNetwork_;
        default:
            return nullptr;
    }
}

std::uint8_t CNetExplorerPane::NodeIdOf(const QTreeWidgetItem* item) {
    if (item == nullptr) {
        return 0;
    }
    const QVariant id = item->data(0, kNodeIdRole);
    // An item that never had a node id stored (the root, a network or an identity line) has an
    // invalid variant and reads as 0.
    return id.isValid() ? static_cast<std::uint8_t>(id.toUInt()) : std::uint8_t{0};
}

int CNetExplorerPane::ImageOf(const QTreeWidgetItem* item) {
    // A null item gives -1.
    return item != nullptr ? item->data(0, kImageRole).toInt() : -1;
}

std::vector<QTreeWidgetItem*> CNetExplorerPane::NodeItems(Transport transport) const {
    std::vector<QTreeWidgetItem*> items;
    // An unknown transport gives an empty vector.
    if (QTreeWidgetItem* network = NetworkItemOf(transport)) {
        for (int i = 0; i < network->childCount(); ++i) {
            items.push_back(network->child(i));
        }
    }
    return items;
}

// --- node items ---------------------------------------------------------------------------------

void CNetExplorerPane::ClearNetworkTree(QTreeWidgetItem* network) {
    network->setExpanded(false);
    while (network->childCount() > 0) {
        // Children are taken from the end, so the indexes of the remaining children do not shift
        // while the loop runs. Deleting a node item also deletes its identity children.
        QTreeWidgetItem* node = network->takeChild(network->childCount() - 1);
        // connected_ must not point at a deleted item. The link itself is left as it is.
        if (node == connected_) {
            connected_ = nullptr;  // its drive's item is gone, whatever the connection does
        }
        delete node;
    }
}

void CNetExplorerPane::ClearCanNetworkTree() {
    ClearNetworkTree(canNetwork_);
}

void CNetExplorerPane::ClearSerialNetworkTree() {
    ClearNetworkTree(serialNetwork_);
}

void CNetExplorerPane::SetIdentityTexts(QTreeWidgetItem* item, const NodeInfo& identity) const {
    // Each numeric field is printed in hex with at least two digits: 7 gives "0x07", and 0x1A5
    // gives "0x1A5".
    const QString texts[kIdentityItemCount] = {
        QString::asprintf("Device type: 0x%02X", identity.deviceType),
        QStringLiteral("Device name: ") + IdentityText(identity.deviceName),
        QStringLiteral("Hardware version: ") + IdentityText(identity.hardwareVersion),
        QStringLiteral("Firmware version: ") + IdentityText(identity.firmwareVersion),
        QString::asprintf("Vendor ID: 0x%02X", identity.vendorId),
        QString::asprintf("Product code: 0x%02X", identity.productCode),
        QString::asprintf("Revision number: 0x%02X", identity.revision),
        QString::asprintf("Serial number: 0x%02X", identity.serialNumber),
    };
    for (int i = 0; i < kIdentityItemCount; ++i) {
        // Existing lines are reused by position, so a second call rewrites the texts in place
        // instead of adding eight more lines.
        QTreeWidgetItem* line = i < item->childCount() ? item->child(i) : new QTreeWidgetItem(item);
        line->setText(0, texts[i]);
        SetImage(line, kImageIdentity);
    }
}

QTreeWidgetItem* CNetExplorerPane::AddNodeItem(QTreeWidgetItem* network, std::uint8_t nodeId,
                                               const NodeInfo& identity) {
    if (network == nullptr) {
        return nullptr;
    }
    // In node-id order among the network's drives.
    int position = 0;
    // Using <= places a new item after any items with the same id. For children with ids 2, 5 and
    // 9, a new 5 gets position 2, between 5 and 9.
    while (position < network->childCount() && NodeIdOf(network->child(position)) <= nodeId) {
        ++position;
    }
    auto* item = new QTreeWidgetItem({NodeItemText(nodeId)});
    network->insertChild(position, item);
    // The id is stored as unsigned so that NodeIdOf's toUInt reads it back unchanged.
    item->setData(0, kNodeIdRole, static_cast<unsigned>(nodeId));
    SetImage(item, kImageNode);
    SetIdentityTexts(item, identity);
    item->setExpanded(true);
    return item;
}

void CNetExplorerPane::RenameNodeItem(QTreeWidgetItem* item, std::uint8_t nodeId) {
    if (item == nullptr) {
        return;
    }
    // The item keeps its position, even if the new id breaks the node-id order.
    item->setText(0, NodeItemText(nodeId));
    item->setData(0, kNodeIdRole, static_cast<unsigned>(nodeId));
}

void CNetExplorerPane::SetNodeItemConnected(QTreeWidgetItem* item, bool connected) {
    if (item == nullptr) {
        return;
    }
    // The font is taken from the item so that only boldness changes.
    QFont font = item->font(0);
    if (!connected) {
        font.setBold(false);
        item->setFont(0, font);
        SetImage(item, kImageNode);
        connected_ = nullptr;
        return;
    }
    // One drive is connected at a time: an item shown connected before is shown plain.
    if (connected_ != nullptr && connected_ != item) {
        SetNodeItemConnected(connected_, false);
    }
    // The node map is chosen by the item's parent; an item under neither network keeps its texts.
    const NodeMap* nodes = nullptr;
    if (item->parent() == serialNetwork_) {
        nodes = &SerialNodeMap;
    } else if (item->parent() == canNetwork_) {
        nodes = &CanNodeMap;
    }
    if (nodes != nullptr) {
        // When the map holds no record for the id, the identity texts stay as they were.
        if (const NodeInfo* record = nodes->FindNode(NodeIdOf(item))) {
            SetIdentityTexts(item, *record);
        }
    }
    font.setBold(true);
    item->setFont(0, font);
    SetImage(item, kImageConnectedNode);
    connected_ = item;
}

void CNetExplorerPane::FillNetworkTree(QTreeWidgetItem* network, Transport transport) {
    ClearNetworkTree(network);
    // Any transport other than CAN reads SerialNodeMap, but the public overload only reaches this
    // for CAN or serial.
    const NodeMap& nodes = transport == kTransportCan ? CanNodeMap : SerialNodeMap;
    for (const auto& [nodeId, record] : nodes) {
        QTreeWidgetItem* item = AddNodeItem(network, nodeId, record);
        // If several records are marked connected, the last one filled stays connected, because
        // each call shows the previous one plain.
        if (record.connected != 0) {
            SetNodeItemConnected(item, true);
        }
    }
    // This reverses the collapse done by ClearNetworkTree.
    network->setExpanded(true);
}

void CNetExplorerPane::FillCanNetworkTree() {
    FillNetworkTree(canNetwork_, kTransportCan);
}

void CNetExplorerPane::FillSerialNetworkTree() {
    FillNetworkTree(serialNetwork_, kTransportSerial);
}

// --- NetworkExplorerInterface ---------------------------------------------------------------------

void CNetExplorerPane::ClearNetworkTree(Transport transport) {
    if (QTreeWidgetItem* network = NetworkItemOf(transport)) {
        ClearNetworkTree(network);
    }
}

void CNetExplorerPane::FillNetworkTree(Transport transport) {
    if (QTreeWidgetItem* network = NetworkItemOf(transport)) {
        FillNetworkTree(network, transport);
    }
}

void CNetExplorerPane::ClearConnectedItem() {
    // With no connected item this does nothing, because a null item is ignored.
    SetNodeItemConnected(connected_, false);
}

// --- connect and disconnect ---------------------------------------------------------------------------

bool CNetExplorerPane::SelectsConnectedItem() const {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    // The tree allows single selection only, so the front item is the whole selection.
    return connected_ != nullptr && !selected.isEmpty() && selected.front() == connected_;
}

bool CNetExplorerPane::ConnectSelectedNode(WindowHandle mainWindow) {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    QTreeWidgetItem* item = selected.isEmpty() ? nullptr : selected.front();
    // With no selection the item is null, the id is 0, and the connect is refused.
    const std::uint8_t nodeId = NodeIdOf(item);
    // Only a drive's item connects, and only while no drive is connected.
    if (nodeId == 0 || CanConnected.load() != 0 || SerialConnected.load() != 0) {
        return false;
    }
    // The item is non-null here, because a null item reads as node id 0.
    QTreeWidgetItem* network = item->parent();
    if (network != canNetwork_ && network != serialNetwork_) {
        return false;
    }

    std::int32_t result = kLinkOk;
    {
        // The wait cursor is scoped to the connect call, so the cursor is restored before the
        // result is posted.
        const WaitCursor wait;
        if (network == canNetwork_) {
            result = LinkConnect(kTransportCan, NetworkSettings.canBoardType, NetworkSettings.canDevice,
                                 NetworkSettings.canChannel, NetworkSettings.canBaudCode, nodeId);
        } else {
            result = LinkConnect(kTransportSerial, kSerialBoardType, SerialDeviceIndex(), kSerialChannel,
                                 NetworkSettings.serialBaudCode, nodeId);
        }
    }
    // The result is posted before the item is marked connected; a failure leaves the tree
    // unchanged.
    if (result == kLinkOk) {
        PostWindowMessage(mainWindow, WM_LINK_CONNECTRESULT, kConnectResultSuccess, nodeId);
        SetNodeItemConnected(item, true);
    } else {
        PostWindowMessage(mainWindow, WM_LINK_CONNECTRESULT, kConnectResultFailure, nodeId);
    }
    // True means a connect was attempted, not that it succeeded.
    return true;
}

void CNetExplorerPane::DisconnectSelectedNode() {
    const WaitCursor wait;
    // The tree is not touched here.
    LinkDisconnect();
}

// --- context menus ------------------------------------------------------------------------------------

QMenu* CNetExplorerPane::MenuOf(int menuId) {
    // Each menu is built once and shown again: its entries are the frame's actions, and assistive
    // technology knows an action by the menu it first met it in, so a menu rebuilt around the same
    // actions would read as entries of a menu that is gone.
    QMenu*& menu = menus_[menuId];
    // The first look-up through operator[] inserts a null pointer, which is then filled through
    // the reference.
    if (menu == nullptr) {
        menu = BuildMenu(menuId);
    }
    return menu;
}

QMenu* CNetExplorerPane::BuildMenu(int menuId) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QString::number(menuId));
    // Cleared only if menu_ still holds this menu, so hiding an older menu does not clear the
    // record of a newer one.
    connect(menu, &QMenu::aboutToHide, this, [this, menu] {
        if (menu_ == menu) {
            menu_ = nullptr;
        }
    });
    std::vector<int> entries;
    switch (menuId) {
        case kMenuSerialNetwork:
            entries = {kCmdConfigureSerialNetwork, kCmdScanSerialNetwork};
            break;
        case kMenuCanNetwork:
            entries = {kCmdConfigureCanNetwork, kCmdScanCanNetworkSdo, kCmdScanCanNetworkLss};
            break;
        case kMenuSlaveNode:
            menu->setTitle(QStringLiteral("SlaveNodeMenu"));
            // A zero entry stands for a separator.
            entries = {kCmdConnectNode, kCmdDisconnectNode, 0, kCmdChangeNodeId, kCmdChangeBaudRate, 0,
                       kCmdSaveToNvm,   kCmdRestoreDefaults};
            break;
        default:
            break;
    }
    for (const int id : entries) {
        if (id == 0) {
            menu->addSeparator();
        } else if (QAction* action = commands_.action ? commands_.action(id) : nullptr) {
            menu->addAction(action);
        }
    }
    if (commands_.update) {
        // Connected once per menu. Each right click also calls update directly before the popup.
        connect(menu, &QMenu::aboutToShow, this, commands_.update);
    }
    return menu;
}

void CNetExplorerPane::OnTreeRightClick(const QPoint& pos) {
    if (QTreeWidgetItem* hit = tree_->itemAt(pos)) {
        // Under single selection this also selects the item. A click on empty space keeps the
        // previous selection, so that item's menu is shown.
        tree_->setCurrentItem(hit);
    }
    if (menu_ != nullptr) {
        // A menu still open from an earlier right click is closed first.
        menu_->close();
        menu_ = nullptr;
    }
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    QTreeWidgetItem* item = selected.isEmpty() ? nullptr : selected.front();
    int menuId = 0;
    if (item == nullptr) {
        return;
    }
    if (item == serialNetwork_) {
        menuId = kMenuSerialNetwork;
    } else if (item == canNetwork_) {
        menuId = kMenuCanNetwork;
    } else if (NodeIdOf(item) != 0) {
        menuId = kMenuSlaveNode;
    } else {
        return;  // the root, the virtual network and identity lines have no menu
    }
    menu_ = MenuOf(menuId);
    if (commands_.update) {
        commands_.update();
    }
    // The position is in viewport coordinates and must be mapped to the screen for popup.
    menu_->popup(tree_->viewport()->mapToGlobal(pos));
}
