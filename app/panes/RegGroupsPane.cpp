// The register groups pane.
#include "panes/RegGroupsPane.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <functional>
#include <utility>

#include "kinetra/link/WindowMessage.h"
#include "registers/RegisterGroups.h"
#include "shell/ShellMessages.h"

namespace {

// Roles of the panel's items: a link's RegisterGroupItem id, a group heading's group id.
constexpr int kLinkItemRole = Qt::UserRole + 1;
// Set only on group headings; Group() finds a heading by it.
constexpr int kGroupIdRole = Qt::UserRole + 2;

// An item without kLinkItemRole, such as a heading, yields 0 because an invalid QVariant converts
// to 0. Click therefore treats 0 as a heading, so a link is reported only when its id is non-zero.
int LinkItemOf(const QTreeWidgetItem* item) {
    return item != nullptr ? item->data(0, kLinkItemRole).toInt() : 0;
}

// Margin in pixels around a link's text.
constexpr int kLinkMargin = 3;

// Draws a link as a task panel does: its caption in the link colour and, under it, its
// description, both wrapped to the panel's width.
class LinkDelegate final : public QStyledItemDelegate {
  public:
    // The panel is kept so that sizeHint can read its viewport width and indentation.
    explicit LinkDelegate(QTreeWidget* panel) : QStyledItemDelegate(panel), panel_(panel) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // Headings carry no link role and are drawn as plain items.
        if (!index.data(kLinkItemRole).isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem panel(option);
        initStyleOption(&panel, index);
        // The text is cleared so the style draws only the background, selection and focus; the two
        // text parts are then drawn by hand over it.
        panel.text.clear();
        QStyle* style = panel.widget != nullptr ? panel.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &panel, painter, panel.widget);

        const bool selected = (option.state & QStyle::State_Selected) != 0;
        // Items of a disabled panel take the Disabled colour group.
        const QPalette::ColorGroup group =
            (option.state & QStyle::State_Enabled) != 0 ? QPalette::Normal : QPalette::Disabled;
        const auto [caption, description] = Parts(index);
        const QRect area = option.rect.adjusted(kLinkMargin, kLinkMargin, -kLinkMargin, -kLinkMargin);
        painter->save();
        painter->setFont(option.font);
        painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Link));
        QRect used;
        // used receives the rectangle the caption took, so the description starts right under the
        // caption's wrapped lines.
        painter->drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, caption, &used);
        painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(area.adjusted(0, used.height(), 0, 0),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, description);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QSize base = QStyledItemDelegate::sizeHint(option, index);
        if (!index.data(kLinkItemRole).isValid()) {
            return base;
        }
        // Links sit one indentation in; their text wraps at the panel's edge.
        const int width = std::max(panel_->viewport()->width() - panel_->indentation() - 2 * kLinkMargin, 1);
        const QFontMetrics metrics(option.font);
        const auto [caption, description] = Parts(index);
        const auto height = [&](const QString& text) {
            return metrics.boundingRect(QRect(0, 0, width, INT_MAX), Qt::AlignLeft | Qt::TextWordWrap, text)
                .height();
        };
        // The height matches paint: caption and description wrapped to the same width, plus the
        // top and bottom margins; the width stays the base hint's.
        return {base.width(), height(caption) + height(description) + 2 * kLinkMargin};
    }

  private:
    static std::pair<QString, QString> Parts(const QModelIndex& index) {
        const QString text = index.data(Qt::DisplayRole).toString();
        // Splits at the first newline: "A\nB\nC" gives "A" and "B\nC"; text without a newline has
        // an empty description.
        return {text.section(QLatin1Char('\n'), 0, 0), text.section(QLatin1Char('\n'), 1)};
    }

    QTreeWidget* panel_;
};

// The task panel: group headings that open and close on a click, and links that report a left
// click or Enter / Space. Other mouse buttons change nothing, not even the focused link.
class GroupTaskPanel final : public QTreeWidget {
  public:
    // Set by the pane; while it is empty, link clicks are ignored.
    std::function<void(int item)> linkClicked;

    explicit GroupTaskPanel(QWidget* parent) : QTreeWidget(parent) {
        setItemDelegate(new LinkDelegate(this));
        // itemClicked comes from the mouse only; keys reach Click through keyPressEvent.
        connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { Click(item); });
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QTreeWidget::resizeEvent(event);
        // The links' text wraps anew.
        scheduleDelayedItemsLayout();
    }

    void mousePressEvent(QMouseEvent* event) override {
        // Other buttons are accepted and not passed to the base class, so neither the current item
        // nor the selection moves and no click signal follows.
        if (event->button() != Qt::LeftButton) {
            event->accept();
            return;
        }
        // A press on a heading's open/close mark toggles it already; its click must not again.
        QTreeWidgetItem* item = itemAt(event->position().toPoint());
        const bool wasExpanded = item != nullptr && item->isExpanded();
        QTreeWidget::mousePressEvent(event);
        // True when the base press changed the item's expansion, e.g. a press on a heading's
        // open/close mark; Click then consumes the flag instead of toggling back.
        toggledByPress_ = item != nullptr && item->isExpanded() != wasExpanded;
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Releases of other buttons are swallowed too, matching the press.
        if (event->button() != Qt::LeftButton) {
            event->accept();
            return;
        }
        QTreeWidget::mouseReleaseEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
                if (currentItem() != nullptr) {
                    // No mouse press came before this click, so a flag left over from an earlier
                    // press must not stop the toggle.
                    toggledByPress_ = false;
                    Click(currentItem());
                    event->accept();
                    return;
                }
                // With no current item these keys fall through to the tree's own handling.
                break;
            default:
                break;
        }
        QTreeWidget::keyPressEvent(event);
    }

  private:
    void Click(QTreeWidgetItem* item) {
        if (item == nullptr) {
            return;
        }
        // A link reports its id; a heading toggles unless its press already did. std::exchange
        // reads and clears the flag together, so it affects one click only.
        if (const int link = LinkItemOf(item); link != 0) {
            if (linkClicked) {
                linkClicked(link);
            }
        } else if (!std::exchange(toggledByPress_, false)) {
            item->setExpanded(!item->isExpanded());
        }
    }

    bool toggledByPress_ = false;
};

}  // namespace

CRegGroupsPane::CRegGroupsPane(QObject* view, QWidget* parent)
    : QWidget(parent), view_(view), panel_(new GroupTaskPanel(this)) {
    setObjectName(QStringLiteral("CRegGroupsPane"));
    setWindowTitle(QStringLiteral("Register groups"));

    // The panel's object name is its id as a decimal string, "125".
    panel_->setObjectName(QString::number(kTaskPanelId));
    panel_->setAccessibleName(windowTitle());
    panel_->setHeaderHidden(true);
    panel_->setColumnCount(1);
    panel_->setSelectionMode(QAbstractItemView::SingleSelection);
    panel_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panel_->setExpandsOnDoubleClick(false);
    panel_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The cast holds because panel_ was just created as a GroupTaskPanel; the callback is how the
    // panel's link clicks reach the pane.
    static_cast<GroupTaskPanel*>(panel_)->linkClicked = [this](int item) { OnLinkClicked(item); };

    for (const RegisterGroupSection& section : RegisterGroupSections()) {
        auto* group = new QTreeWidgetItem(panel_, {QString::fromLatin1(section.caption)});
        group->setData(0, kGroupIdRole, section.id);
        // Headings are enabled but not selectable, while the links under them are selectable and
        // never have children.
        group->setFlags(Qt::ItemIsEnabled);
        QFont bold = group->font(0);
        bold.setBold(true);
        group->setFont(0, bold);
        for (const RegisterGroupLink& link : section.links) {
            // The link's text: its caption and, under it, its description. No tooltip.
            auto* item = new QTreeWidgetItem(group, {QString::fromLatin1(link.caption) + QLatin1Char('\n') +
                                                     QString::fromLatin1(link.description)});
            item->setData(0, kLinkItemRole, link.item);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren);
        }
    }
    // topLevelItem returns null when there are no sections, so an empty list expands nothing.
    if (QTreeWidgetItem* first = panel_->topLevelItem(0)) {
        first->setExpanded(true);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel_);
    // Focus given to the pane goes to the panel, so the keyboard works as soon as the pane is
    // activated.
    setFocusProxy(panel_);
}

// Scans both levels in panel order and returns the first link with that id.
QTreeWidgetItem* CRegGroupsPane::Link(int item) const {
    for (int group = 0; group < panel_->topLevelItemCount(); ++group) {
        QTreeWidgetItem* heading = panel_->topLevelItem(group);
        for (int link = 0; link < heading->childCount(); ++link) {
            if (LinkItemOf(heading->child(link)) == item) {
                return heading->child(link);
            }
        }
    }
    return nullptr;
}

QTreeWidgetItem* CRegGroupsPane::Group(int group) const {
    for (int position = 0; position < panel_->topLevelItemCount(); ++position) {
        QTreeWidgetItem* heading = panel_->topLevelItem(position);
        if (heading->data(0, kGroupIdRole).toInt() == group) {
            return heading;
        }
    }
    return nullptr;
}

int CRegGroupsPane::SelectFirstItem() {
    QTreeWidgetItem* group = panel_->topLevelItem(0);
    // 0 means no link: there are no sections, or the first section is empty.
    if (group == nullptr || group->childCount() == 0) {
        return 0;
    }
    QTreeWidgetItem* first = group->child(0);
    // Setting the current item does not emit itemClicked, so nothing is posted here.
    panel_->setCurrentItem(first);
    return LinkItemOf(first);
}

int CRegGroupsPane::FocusedItem() const {
    // 0 when nothing is current or the current item is a heading.
    return LinkItemOf(panel_->currentItem());
}

void CRegGroupsPane::OnLinkClicked(int item) {
    // view_ is a QPointer, so a destroyed view reads as null and nothing is posted; the link id
    // travels as the message's wParam.
    if (view_ != nullptr) {
        PostWindowMessage(WindowHandle(view_.data()), WM_SHOW_REGISTER_GROUPS, static_cast<WParam>(item), 0);
    }
}
