// Tabs of auto-hidden panes and the edge bar that holds them.
#include "ui/AutoHideBar.h"

#include "ui/ToolBars.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QStyleOptionFocusRect>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QTabBar>

namespace {

QTabBar::Shape ShapeOf(Qt::DockWidgetArea edge) {
    switch (edge) {
        case Qt::LeftDockWidgetArea:
            return QTabBar::RoundedWest;
        case Qt::RightDockWidgetArea:
            return QTabBar::RoundedEast;
        case Qt::TopDockWidgetArea:
            return QTabBar::RoundedNorth;
        default:
            return QTabBar::RoundedSouth;
    }
}

// Room between the tabs of one bar.
constexpr int kTabSpacing = 2;

// What assistive technology sees of a tab: a button (not a check box) that is expanded while its
// pane is slid out.
class AutoHideTabAccessible final : public QAccessibleWidget {
  public:
    explicit AutoHideTabAccessible(AutoHideTab* tab) : QAccessibleWidget(tab, QAccessible::Button) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        const auto* tab = static_cast<const AutoHideTab*>(widget());
        state.expandable = true;
        state.expanded = tab->IsShown();
        state.collapsed = !tab->IsShown();
        state.pressed = tab->isDown();
        return state;
    }
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (widget()->isEnabled()) {
            names.prepend(pressAction());
        }
        return names;
    }
    void doAction(const QString& name) override {
        if (name == pressAction() && widget()->isEnabled()) {
            static_cast<AutoHideTab*>(widget())->animateClick();
            return;
        }
        QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface* AutoHideTabAccessibility(const QString& key, QObject* object) {
    if (key == QLatin1String(AutoHideTab::staticMetaObject.className())) {
        if (auto* tab = qobject_cast<AutoHideTab*>(object)) {
            return new AutoHideTabAccessible(tab);
        }
    }
    return nullptr;
}

// Installs the tabs' accessibility before the first tab exists (a tab's interface, once made, is
// kept for its life); gives back parent.
QWidget* WithAccessibility(QWidget* parent) {
    static const bool installed = (QAccessible::installFactory(&AutoHideTabAccessibility), true);
    Q_UNUSED(installed);
    return parent;
}

}  // namespace

Qt::ToolBarArea ToolBarAreaOf(Qt::DockWidgetArea edge) {
    switch (edge) {
        case Qt::LeftDockWidgetArea:
            return Qt::LeftToolBarArea;
        case Qt::RightDockWidgetArea:
            return Qt::RightToolBarArea;
        case Qt::TopDockWidgetArea:
            return Qt::TopToolBarArea;
        default:
            return Qt::BottomToolBarArea;
    }
}

bool IsSideEdge(Qt::DockWidgetArea edge) {
    return edge == Qt::LeftDockWidgetArea || edge == Qt::RightDockWidgetArea;
}

// --- the tab ---------------------------------------------------------------------------------------

AutoHideTab::AutoHideTab(int paneId, const QString& title, const QIcon& icon, Qt::DockWidgetArea edge,
                         QWidget* parent)
    : QAbstractButton(WithAccessibility(parent)), paneId_(paneId), edge_(edge) {
    setObjectName(QStringLiteral("AutoHideTab%1").arg(paneId));
    setText(title);
    setIcon(icon);
    setIconSize(QSize(16, 16));
    setAccessibleName(title);
    setToolTip(title);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void AutoHideTab::SetEdge(Qt::DockWidgetArea edge) {
    if (edge == edge_) {
        return;
    }
    edge_ = edge;
    updateGeometry();
    update();
}

void AutoHideTab::SetShown(bool shown) {
    if (shown == shown_) {
        return;
    }
    shown_ = shown;
    update();
    QAccessible::State changed;
    changed.expanded = true;
    changed.collapsed = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void AutoHideTab::InitStyleOption(QStyleOptionTab* option) const {
    option->initFrom(this);
    option->state &= ~QStyle::State_HasFocus;  // the focus frame is drawn on its own
    if (shown_) {
        option->state |= QStyle::State_Selected;
    }
    if (isDown()) {
        option->state |= QStyle::State_Sunken;
    }
    option->shape = ShapeOf(edge_);
    option->text = text();
    option->icon = icon();
    option->iconSize = iconSize();
    option->position = QStyleOptionTab::OnlyOneTab;
    option->selectedPosition = QStyleOptionTab::NotAdjacent;
}

QSize AutoHideTab::sizeHint() const {
    QStyleOptionTab option;
    InitStyleOption(&option);
    const int horizontalSpace = style()->pixelMetric(QStyle::PM_TabBarTabHSpace, &option, this);
    const int verticalSpace = style()->pixelMetric(QStyle::PM_TabBarTabVSpace, &option, this);
    const QFontMetrics metrics = fontMetrics();
    const int iconLength = icon().isNull() ? 0 : iconSize().width() + 4;
    const int length = metrics.size(Qt::TextShowMnemonic, text()).width() + iconLength + horizontalSpace;
    const int thickness = qMax(metrics.height(), iconSize().height()) + verticalSpace;
    const QSize contents = IsSideEdge(edge_) ? QSize(thickness, length) : QSize(length, thickness);
    return style()->sizeFromContents(QStyle::CT_TabBarTab, &option, contents, this);
}

void AutoHideTab::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionTab option;
    InitStyleOption(&option);
    painter.drawControl(QStyle::CE_TabBarTab, option);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(3, 3, -3, -3);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

void AutoHideTab::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// --- the bar ---------------------------------------------------------------------------------------

AutoHideBar::AutoHideBar(Qt::DockWidgetArea edge, QWidget* parent)
    : QToolBar(QStringLiteral("Auto-hidden panes"), parent), edge_(edge) {
    setObjectName(QStringLiteral("AutoHideBar%1").arg(static_cast<int>(edge)));
    setMovable(false);
    setFloatable(false);
    setAllowedAreas(ToolBarAreaOf(edge));
    setOrientation(IsSideEdge(edge) ? Qt::Vertical : Qt::Horizontal);
    toggleViewAction()->setVisible(false);
    holder_ = new QWidget(this);
    holder_->setObjectName(QStringLiteral("AutoHideTabs"));
    layout_ = new QBoxLayout(IsSideEdge(edge) ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, holder_);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(kTabSpacing);
    addWidget(holder_);
    NameToolBarExtension(*this);
    setVisible(false);
}

void AutoHideBar::SetTabs(const std::vector<AutoHideTab*>& tabs) {
    for (AutoHideTab* tab : tabs_) {
        layout_->removeWidget(tab);
        // A tab another bar took meanwhile is that bar's.
        if (tab->parentWidget() == holder_) {
            tab->hide();
        }
    }
    tabs_ = tabs;
    for (AutoHideTab* tab : tabs_) {
        tab->SetEdge(edge_);
        layout_->addWidget(tab);
        tab->show();
    }
    holder_->adjustSize();
    setVisible(!tabs_.empty());
}
