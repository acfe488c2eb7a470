// The docking-pane manager: docks, edge tabs and panes that slide out from their edge.
#include "panes/DockingPanes.h"

#include <QApplication>
#include <QDockWidget>
#include <QEvent>
#include <QIcon>
#include <QLayout>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QTimer>

#include "ui/AutoHideBar.h"
#include "ui/PaneCaption.h"
#include "ui/SlidingPane.h"

namespace {

// The four edges in a fixed order: one bar is made for each, and PlaceBars places the bars in this
// order.
constexpr Qt::DockWidgetArea kEdges[] = {Qt::LeftDockWidgetArea, Qt::RightDockWidgetArea,
                                         Qt::TopDockWidgetArea, Qt::BottomDockWidgetArea};

// What a pane slid out leaves free of the window beside it.
constexpr int kMinRoomBeside = 40;

// A pane's place pressed flat against its edge: where a slide out starts and a slide back ends.
QRect Collapsed(QRect place, Qt::DockWidgetArea edge) {
    // Keeps the side that touches the edge and shrinks the rest onto it. A right-edge place from x
    // 500 to 699 becomes left 699, width 1, because QRect's right() is inclusive.
    switch (edge) {
        case Qt::LeftDockWidgetArea:
            place.setWidth(0);
            break;
        case Qt::RightDockWidgetArea:
            place.setLeft(place.right());
            break;
        case Qt::TopDockWidgetArea:
            place.setHeight(0);
            break;
        default:
            place.setTop(place.bottom());
            break;
    }
    return place;
}

}  // namespace

// The manager is a child of the window, so the window deletes it. Each edge's bar is filtered so
// that bar moves and resizes keep the slid-out pane against it.
DockingPaneManager::DockingPaneManager(QMainWindow& window) : QObject(&window), window_(window) {
    for (const Qt::DockWidgetArea edge : kEdges) {
        auto* bar = new AutoHideBar(edge, &window_);
        bar->installEventFilter(this);
        bars_[edge] = bar;
    }
    // The window's own Resize and Move events reach eventFilter, where PlaceSlider follows them.
    window_.installEventFilter(this);

    hoverTimer_ = new QTimer(this);
    hoverTimer_->setSingleShot(true);
    hoverTimer_->setInterval(kHoverDelayMs);
    // When the delay ends, the pane slides out only if the mouse is still on its tab and the pane
    // is not out already. It slides out without focus, so it counts as shown by hover.
    connect(hoverTimer_, &QTimer::timeout, this, [this] {
        const Pane* pane = Find(hoverCandidate_);
        if (pane != nullptr && pane->tab->underMouse() && slidOut_ != hoverCandidate_) {
            SlideOut(hoverCandidate_, false);
        }
    });
    leaveTimer_ = new QTimer(this);
    leaveTimer_->setSingleShot(true);
    leaveTimer_->setInterval(kLeaveDelayMs);
    // OnLeaveTimeout decides whether a pane shown by hover slides back once the mouse has left it.
    connect(leaveTimer_, &QTimer::timeout, this, &DockingPaneManager::OnLeaveTimeout);

    // One animation drives every slide, and StartSlide retargets it for each one. Its finished
    // signal lets FinishSlide hide a pane that has slid back.
    slide_ = new QPropertyAnimation(this);
    slide_->setPropertyName("geometry");
    slide_->setDuration(kSlideMs);
    slide_->setEasingCurve(QEasingCurve::OutCubic);
    connect(slide_, &QPropertyAnimation::finished, this, &DockingPaneManager::FinishSlide);

    // Only the widget that gained the focus matters; OnFocusChanged uses it to keep or slide back
    // the pane that is out.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { OnFocusChanged(now); });
}

DockingPaneManager::~DockingPaneManager() {
    // The application-wide filter is installed only while a pane is out. Removing it here covers a
    // manager destroyed while a pane is still out.
    qApp->removeEventFilter(this);
}

// --- panes -------------------------------------------------------------------------------------------

QDockWidget* DockingPaneManager::CreatePane(int id, const QString& title, const QIcon& icon) {
    // Only an id with a built-in layout entry makes a pane, and each id is made only once. Both
    // other cases return nullptr.
    const PaneLayoutEntry* builtIn = BuiltInPaneEntry(id);
    if (builtIn == nullptr || Find(id) != nullptr) {
        return nullptr;
    }
    Pane pane;
    pane.dock = new QDockWidget(title, &window_);
    pane.dock->setObjectName(QString::number(id));
    pane.dock->setWindowIcon(icon);
    auto* caption = new PaneCaption(title, icon, pane.dock);
    pane.dock->setTitleBarWidget(caption);
    // The dock first goes to its built-in edge hidden. Apply below then shows it, or turns it into
    // an auto-hidden pane.
    window_.addDockWidget(builtIn->edge, pane.dock);
    pane.dock->hide();

    // The tab belongs to its edge's bar and stays hidden until RefreshTabs hands it to the bar.
    pane.tab = new AutoHideTab(id, title, icon, builtIn->edge, bars_[builtIn->edge]);
    pane.tab->hide();
    pane.tab->installEventFilter(this);
    pane.slider = new SlidingPane(id, title, icon, &window_);
    pane.slider->installEventFilter(this);
    panes_[id] = pane;

    // The pins ask; the pane's state, set by Apply, is what they then show.
    connect(caption, &PaneCaption::autoHideToggled, this, [this, id, caption](bool autoHidden) {
        // Unpin can decline, for a floating or already auto-hidden pane. The caption therefore
        // shows the layout's state after the call, not the click.
        if (autoHidden) {
            Unpin(id);
        }
        caption->SetAutoHidden(layout_.AutoHidden(id));
    });
    connect(caption, &PaneCaption::closeClicked, this, [this, id] { ClosePane(id); });
    connect(pane.dock, &QDockWidget::topLevelChanged, caption,
            [caption](bool floating) { caption->SetAutoHideAvailable(!floating); });
    // Only the change to visible matters here: OnDockVisible sizes a dock shown for the first
    // time, or docks again an auto-hidden pane shown by other means.
    connect(pane.dock, &QDockWidget::visibilityChanged, this, [this, id](bool visible) {
        if (visible) {
            OnDockVisible(id);
        }
    });
    connect(pane.tab, &AutoHideTab::clicked, this, [this, id] { OnTabClicked(id); });
    connect(pane.slider->Caption(), &PaneCaption::autoHideToggled, this, [this, id](bool autoHidden) {
        if (!autoHidden) {
            Pin(id);
        }
        // Whatever the click did, the slider's caption goes back to auto-hidden. If Pin ran, the
        // slider is no longer in use; otherwise the pane is still auto-hidden.
        Find(id)->slider->Caption()->SetAutoHidden(true);
    });
    connect(pane.slider->Caption(), &PaneCaption::closeClicked, this, [this, id] { ClosePane(id); });
    connect(pane.slider, &SlidingPane::escapePressed, this, [this, id] {
        // The remembered widget is used only while it still exists and is visible.
        SlideIn();
        // Back where the focus was before, else on the pane's tab.
        QWidget* back =
            focusBefore_ != nullptr && focusBefore_->isVisible() ? focusBefore_.data() : Find(id)->tab;
        back->setFocus(Qt::OtherFocusReason);
    });
    // The dragged size becomes the pane's slide size. A running slide is ended first, because
    // PlaceSlider skips running slides; this lets the new size take effect at once.
    connect(pane.slider, &SlidingPane::sizeDragged, this, [this, id](int size) {
        layout_.SetSlideSize(id, size);
        if (slidOut_ == id) {
            FinishSlide();
            PlaceSlider();
        }
    });

    // Apply puts the pane into its built-in state, docked or auto-hidden. RefreshTabs then gives
    // the edge bar the pane's tab if the pane is auto-hidden and open.
    Apply(*builtIn);
    RefreshTabs();
    return pane.dock;
}

void DockingPaneManager::SetPaneWindow(int id, QWidget* window) {
    Pane* pane = Find(id);
    if (pane == nullptr) {
        return;
    }
    // The content goes to whichever holder matches the pane's current state. Apply moves it
    // between the dock and the slider when the state changes later.
    pane->window = window;
    if (layout_.AutoHidden(id)) {
        pane->slider->SetContent(window);
    } else {
        pane->dock->setWidget(window);
    }
}

const DockingPaneManager::Pane* DockingPaneManager::Find(int id) const {
    const auto found = panes_.find(id);
    return found == panes_.end() ? nullptr : &found->second;
}

DockingPaneManager::Pane* DockingPaneManager::Find(int id) {
    const auto found = panes_.find(id);
    return found == panes_.end() ? nullptr : &found->second;
}

QWidget* DockingPaneManager::PaneWindow(int id) const {
    const Pane* pane = Find(id);
    return pane == nullptr ? nullptr : pane->window;
}

QDockWidget* DockingPaneManager::Dock(int id) const {
    const Pane* pane = Find(id);
    return pane == nullptr ? nullptr : pane->dock;
}

AutoHideTab* DockingPaneManager::Tab(int id) const {
    const Pane* pane = Find(id);
    return pane == nullptr ? nullptr : pane->tab;
}

SlidingPane* DockingPaneManager::Slider(int id) const {
    const Pane* pane = Find(id);
    return pane == nullptr ? nullptr : pane->slider;
}

AutoHideBar* DockingPaneManager::Bar(Qt::DockWidgetArea edge) const {
    const auto found = bars_.find(edge);
    return found == bars_.end() ? nullptr : found->second;
}

// --- states --------------------------------------------------------------------------------------------

PaneLayout DockingPaneManager::Layout() const {
    // layout_ keeps the open flag of auto-hidden panes itself. For docked panes the dock decides;
    // isHidden is used so a pane in a hidden window still counts as open.
    PaneLayout layout = layout_;
    for (const auto& [id, pane] : panes_) {
        if (!layout.AutoHidden(id)) {
            layout.SetOpen(id, !pane.dock->isHidden());
        }
    }
    return layout;
}

bool DockingPaneManager::IsAutoHidden(int id) const {
    return layout_.AutoHidden(id);
}

bool DockingPaneManager::IsOpen(int id) const {
    return Layout().Open(id);
}

bool DockingPaneManager::IsShown(int id) const {
    const Pane* pane = Find(id);
    if (pane == nullptr) {
        return false;
    }
    // An auto-hidden pane counts as shown only while it is the one slid out. A docked one follows
    // isVisible, which also needs the window shown.
    return layout_.AutoHidden(id) ? slidOut_ == id : pane->dock->isVisible();
}

bool DockingPaneManager::Sliding() const {
    return slide_->state() == QAbstractAnimation::Running;
}

void DockingPaneManager::Apply(const PaneLayoutEntry& entry) {
    Pane* pane = Find(entry.id);
    if (pane == nullptr) {
        return;
    }
    // A pane that is out is pulled back without animation before its holder changes, so no slide
    // runs on a slider being emptied.
    if (slidOut_ == entry.id) {
        SlideIn(false);
    }
    layout_.Set(entry);
    // The cast relies on CreatePane having set a PaneCaption as each dock's title bar.
    auto* caption = static_cast<PaneCaption*>(pane->dock->titleBarWidget());
    if (entry.autoHidden) {
        // For an auto-hidden pane, the content leaves the dock before the slider takes it, the
        // dock is hidden, and the slider takes the entry's edge for its next slide.
        if (pane->dock->widget() != nullptr) {
            pane->dock->setWidget(nullptr);
        }
        pane->dock->hide();
        pane->slider->SetEdge(entry.edge);
        pane->slider->SetContent(pane->window);
        caption->SetAutoHidden(true);
        return;
    }
    caption->SetAutoHidden(false);
    // For a docked pane, the content comes back from the slider. The dock moves only when it sits
    // on another edge, then takes the entry's open flag.
    if (pane->slider->Content() != nullptr) {
        pane->slider->TakeContent();
    }
    if (window_.dockWidgetArea(pane->dock) != entry.edge) {
        window_.addDockWidget(entry.edge, pane->dock);
    }
    if (pane->window != nullptr && pane->dock->widget() != pane->window) {
        pane->dock->setWidget(pane->window);
    }
    pane->dock->setVisible(entry.open);
}

void DockingPaneManager::RefreshTabs() {
    // Each bar gets the tabs layout_ lists for its edge, in that order; ids without a pane are
    // skipped.
    for (const auto& [edge, bar] : bars_) {
        std::vector<AutoHideTab*> tabs;
        for (const int id : layout_.TabsOn(edge)) {
            if (const Pane* pane = Find(id)) {
                tabs.push_back(pane->tab);
            }
        }
        bar->SetTabs(tabs);
    }
    // Tabs of panes that are no longer at an edge.
    for (const auto& [id, pane] : panes_) {
        // A tab is hidden unless its pane is auto-hidden and open. Only the tab of the pane that
        // is out is marked shown.
        if (!(layout_.AutoHidden(id) && layout_.Open(id))) {
            pane.tab->hide();
        }
        pane.tab->SetShown(slidOut_ == id);
    }
}

// --- commands ------------------------------------------------------------------------------------------

void DockingPaneManager::ShowPane(int id) {
    Pane* pane = Find(id);
    if (pane == nullptr) {
        return;
    }
    // An auto-hidden pane that was closed gets its tab back before it slides out with the focus.
    if (layout_.AutoHidden(id)) {
        if (!layout_.Open(id)) {
            layout_.SetOpen(id, true);
            RefreshTabs();
        }
        SlideOut(id, true);
        return;
    }
    // Any pane that is out is pulled back first. Raising brings the dock in front of docks tabbed
    // with it.
    SlideIn(false);
    pane->dock->show();
    pane->dock->raise();
    FocusWindow(id);
}

void DockingPaneManager::SetPaneOpen(int id, bool open) {
    Pane* pane = Find(id);
    if (pane == nullptr) {
        return;
    }
    // Opening an auto-hidden pane only brings back its tab; the pane does not slide out.
    if (!open) {
        ClosePane(id);
    } else if (layout_.AutoHidden(id)) {
        layout_.SetOpen(id, true);
        RefreshTabs();
    } else {
        pane->dock->show();
    }
}

void DockingPaneManager::Pin(int id) {
    Pane* pane = Find(id);
    if (pane == nullptr || !layout_.AutoHidden(id)) {
        return;
    }
    // The focus is read before Apply, which hides the slider and moves the content out of it.
    const bool hadFocus = slidOut_ == id && InsideSlider(QApplication::focusWidget());
    // The entry's slideSize becomes the docked size, so the pane keeps the size it slid out with.
    PaneLayoutEntry entry = *layout_.Find(id);
    entry.autoHidden = false;
    entry.open = true;
    // Sized here, not by the first show.
    pane->sizedOnce = true;
    Apply(entry);
    RefreshTabs();
    ResizeDock(id, entry.slideSize);
    // After Apply, slidOut_ is nonzero only when another pane is out. The docked pane takes the
    // focus if it held it in the slider, or if no other pane is out.
    if (hadFocus || slidOut_ == 0) {
        FocusWindow(id);
    }
}

void DockingPaneManager::Unpin(int id) {
    Pane* pane = Find(id);
    // A floating dock cannot be auto-hidden; the caption's pin is likewise disabled while the dock
    // floats.
    if (pane == nullptr || layout_.AutoHidden(id) || pane->dock->isFloating()) {
        return;
    }
    const Qt::DockWidgetArea edge = window_.dockWidgetArea(pane->dock);
    // The dock's current width, or its height, becomes its slide size, depending on whether
    // IsSideEdge accepts the edge.
    const int size = IsSideEdge(edge) ? pane->dock->width() : pane->dock->height();
    layout_.Unpin(id, edge, size);
    Apply(*layout_.Find(id));
    RefreshTabs();
    // The focus goes to the tab, since the dock that held the focus is now hidden.
    pane->tab->setFocus(Qt::OtherFocusReason);
}

void DockingPaneManager::ClosePane(int id) {
    Pane* pane = Find(id);
    if (pane == nullptr) {
        return;
    }
    // A docked pane closes as a dock. An auto-hidden pane keeps its entry, marked closed, so its
    // tab leaves the bar.
    if (!layout_.AutoHidden(id)) {
        pane->dock->close();
        return;
    }
    if (slidOut_ == id) {
        SlideIn(false);
    }
    layout_.SetOpen(id, false);
    RefreshTabs();
}

// --- sliding -------------------------------------------------------------------------------------------

void DockingPaneManager::SlideOut(int id, bool focus) {
    Pane* pane = Find(id);
    // Only an auto-hidden pane that is open, with its tab on a bar, slides out.
    if (pane == nullptr || !layout_.AutoHidden(id) || !layout_.Open(id)) {
        return;
    }
    hoverTimer_->stop();
    leaveTimer_->stop();
    // Only one pane is out at a time, so any other pane is pulled back at once.
    if (slidOut_ != 0 && slidOut_ != id) {
        SlideIn(false);
    }
    // Where Escape puts the focus back.
    if (QWidget* current = QApplication::focusWidget(); current != nullptr && !InsideSlider(current)) {
        focusBefore_ = current;
    }
    // A pane already out that is asked again with focus stops counting as hovered, so the leave
    // timer no longer pulls it back. Asked again by hover, the pane keeps its byHover_ flag.
    if (slidOut_ == id) {
        // Out already (by a mouse rest): now it keeps open and takes the focus.
        byHover_ = byHover_ && !focus;
        if (focus) {
            FocusWindow(id);
        }
        return;
    }
    emit paneShown(id);
    // A slide still running, such as another pane sliding back, is ended at its end state before
    // the animation is reused.
    FinishSlide();
    slidOut_ = id;
    byHover_ = !focus;
    // The application-wide filter sees presses in every widget, so a click anywhere else in the
    // frame can slide the pane back. SlideIn removes the filter.
    qApp->installEventFilter(this);

    // The pane starts pressed flat against its edge and grows to its full place. A left pane with
    // target x 20, width 300 starts at x 20 with width 0.
    const QRect target = SlideGeometry(id);
    const QRect start = Collapsed(target, layout_.Find(id)->edge);
    pane->slider->setGeometry(start);
    pane->slider->show();
    pane->slider->raise();
    StartSlide(pane->slider, start, target, false);
    pane->tab->SetShown(true);
    if (focus) {
        FocusWindow(id);
    }
}

void DockingPaneManager::SlideIn(bool animate) {
    hoverTimer_->stop();
    leaveTimer_->stop();
    if (slidOut_ == 0) {
        return;
    }
    Pane* pane = Find(slidOut_);
    slidOut_ = 0;
    byHover_ = false;
    qApp->removeEventFilter(this);
    pane->tab->SetShown(false);
    FinishSlide();
    // Without animation, or when the slider is already hidden, the slider is hidden at once.
    // Otherwise it shrinks onto its edge, and FinishSlide hides it.
    if (!animate || !pane->slider->isVisible()) {
        pane->slider->hide();
        return;
    }
    const QRect from = pane->slider->geometry();
    StartSlide(pane->slider, from, Collapsed(from, pane->slider->Edge()), true);
}

void DockingPaneManager::StartSlide(SlidingPane* slider, const QRect& from, const QRect& to, bool in) {
    // slidingIn_ tells FinishSlide whether the target must be hidden when the slide ends.
    slidingIn_ = in;
    slide_->setTargetObject(slider);
    slide_->setStartValue(from);
    slide_->setEndValue(to);
    slide_->start();
}

void DockingPaneManager::FinishSlide() {
    // Ends a running slide where it was going: a pane sliding back is hidden.
    if (slide_->state() == QAbstractAnimation::Running) {
        slide_->stop();
        if (auto* target = qobject_cast<QWidget*>(slide_->targetObject())) {
            target->setGeometry(slide_->endValue().toRect());
        }
    }
    if (slidingIn_) {
        slidingIn_ = false;
        if (auto* target = qobject_cast<QWidget*>(slide_->targetObject())) {
            // The target is hidden unless it is the pane now out. This covers a pane asked out
            // again before its slide back had ended.
            if (slidOut_ == 0 || Find(slidOut_)->slider != target) {
                target->hide();
            }
        }
    }
}

QRect DockingPaneManager::SlideGeometry(int id) const {
    const PaneLayoutEntry& entry = *layout_.Find(id);
    AutoHideBar* bar = bars_.at(entry.edge);
    // A bar shown a moment ago has its place once the window's layout ran.
    if (window_.layout() != nullptr) {
        window_.layout()->activate();
    }
    const QRect edge = bar->geometry();
    const QRect frame = window_.rect();
    switch (entry.edge) {
        case Qt::LeftDockWidgetArea: {
            // The width is slideSize, capped so kMinRoomBeside pixels stay free to the right, and
            // never below kMinSlideSize. With window right 799, bar right 19 and slideSize 900,
            // the width is min(900, 799-19-40) = 740 at x 20.
            const int size = std::min(entry.slideSize, frame.right() - edge.right() - kMinRoomBeside);
            return {edge.right() + 1, edge.top(), std::max(size, kMinSlideSize), edge.height()};
        }
        case Qt::RightDockWidgetArea: {
            // The same cap as on the left, measured from the bar's left side to the window's left.
            const int size = std::max(std::min(entry.slideSize, edge.left() - kMinRoomBeside), kMinSlideSize);
            return {edge.left() - size, edge.top(), size, edge.height()};
        }
        case Qt::TopDockWidgetArea: {
            const int size = std::min(entry.slideSize, frame.bottom() - edge.bottom() - kMinRoomBeside);
            return {edge.left(), edge.bottom() + 1, edge.width(), std::max(size, kMinSlideSize)};
        }
        default: {
            const QWidget* top = window_.centralWidget();
            // The room is measured up to the central widget's top when there is one, else up to
            // the window's top.
            const int room = edge.top() - (top != nullptr ? top->geometry().top() : 0) - kMinRoomBeside;
            const int size = std::max(std::min(entry.slideSize, room), kMinSlideSize);
            return {edge.left(), edge.top() - size, edge.width(), size};
        }
    }
}

void DockingPaneManager::PlaceSlider() {
    // Not while a slide runs, because the animation sets the geometry itself.
    if (slidOut_ == 0 || Sliding()) {
        return;
    }
    Find(slidOut_)->slider->setGeometry(SlideGeometry(slidOut_));
}

void DockingPaneManager::OnTabClicked(int id) {
    // A click on the tab of a pane that was brought out by click or keyboard slides it back. A
    // click on a pane out by hover keeps it out and gives it the focus.
    if (slidOut_ == id && !byHover_) {
        SlideIn();
        return;
    }
    SlideOut(id, true);
    RefreshTabs();
}

void DockingPaneManager::OnDockVisible(int id) {
    Pane* pane = Find(id);
    if (layout_.AutoHidden(id)) {
        // Shown by other means than its caption's pin (the dock's own toggle): the pane is docked
        // again. A layout being restored sets the states itself.
        if (!restoring_) {
            // A restored layout sets the auto-hidden states itself, so the pane is not docked
            // while restoring_ is set.
            Pin(id);
        }
        return;
    }
    // A docked pane shown for the first time gets its built-in size, unless a restored layout has
    // already set the sizes.
    if (!layoutRestored_ && !pane->sizedOnce) {
        pane->sizedOnce = true;
        ResizeDock(id, BuiltInPaneEntry(id)->slideSize);
    }
    emit paneShown(id);
}

void DockingPaneManager::OnFocusChanged(QWidget* now) {
    if (slidOut_ == 0 || now == nullptr) {
        return;
    }
    if (InsideSlider(now)) {
        byHover_ = false;  // worked in: it stays until left
        return;
    }
    // The focus went to another window (a dialog, a menu): the pane stays; within the frame
    // anywhere but the pane and the edge tabs: it slides back.
    if (now->window() != &window_ || qobject_cast<AutoHideTab*>(now) != nullptr) {
        return;
    }
    SlideIn();
}

void DockingPaneManager::OnLeaveTimeout() {
    // Only a pane out by hover slides back when the mouse leaves it.
    if (slidOut_ == 0 || !byHover_) {
        return;
    }
    const Pane* pane = Find(slidOut_);
    // The pane stays while the mouse is on it or on its tab, or while a popup is open.
    if (pane->slider->underMouse() || pane->tab->underMouse() ||
        QApplication::activePopupWidget() != nullptr) {
        return;
    }
    // A pane the focus has moved into stays out and no longer counts as hovered.
    if (InsideSlider(QApplication::focusWidget())) {
        byHover_ = false;
        return;
    }
    SlideIn();
}

bool DockingPaneManager::InsideSlider(const QWidget* widget) const {
    if (slidOut_ == 0 || widget == nullptr) {
        return false;
    }
    const SlidingPane* slider = Find(slidOut_)->slider;
    // isAncestorOf also covers every widget inside the pane's content.
    return widget == slider || slider->isAncestorOf(widget);
}

void DockingPaneManager::FocusWindow(int id) {
    const Pane* pane = Find(id);
    QWidget* target = pane->window;
    if (target == nullptr) {
        // Without content, the focus goes to the slider or to the dock, whichever matches the
        // pane's state.
        target = layout_.AutoHidden(id) ? static_cast<QWidget*>(pane->slider) : pane->dock;
    }
    target->setFocus(Qt::ShortcutFocusReason);
}

void DockingPaneManager::ResizeDock(int id, int size) {
    QDockWidget* dock = Find(id)->dock;
    const Qt::DockWidgetArea edge = window_.dockWidgetArea(dock);
    // A dock that is not in any of the window's dock areas is left at its size.
    if (edge == Qt::NoDockWidgetArea) {
        return;
    }
    // A dock on an edge IsSideEdge accepts is sized by width, any other by height.
    window_.resizeDocks({dock}, {size}, IsSideEdge(edge) ? Qt::Horizontal : Qt::Vertical);
}

bool DockingPaneManager::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            // A press in the frame outside the pane slid out and outside the tabs slides it back.
            // Told by where it is, as a press not taken by a widget goes on to its parents.
            auto* widget = qobject_cast<QWidget*>(watched);
            // Only presses in the frame's window count while a pane is out; presses in dialogs and
            // other windows are ignored.
            if (slidOut_ == 0 || widget == nullptr || widget->window() != &window_) {
                break;
            }
            const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
            const auto covers = [at](const QWidget* part) {
                return part->isVisible() && QRect(part->mapToGlobal(QPoint(0, 0)), part->size()).contains(at);
            };
            // The press counts as outside only if it is on neither the visible slider nor any
            // visible tab. A press on a tab is left to OnTabClicked.
            bool outside = !covers(Find(slidOut_)->slider);
            for (const auto& [id, pane] : panes_) {
                outside = outside && !covers(pane.tab);
            }
            if (outside) {
                SlideIn();
            }
            break;
        }
        case QEvent::Enter:
            // Entering a tab cancels a pending leave. Unless that tab's pane is already out, it
            // also starts the hover delay for the pane.
            if (auto* tab = qobject_cast<AutoHideTab*>(watched)) {
                leaveTimer_->stop();
                if (slidOut_ != tab->PaneId()) {
                    hoverCandidate_ = tab->PaneId();
                    hoverTimer_->start();
                }
            } else if (qobject_cast<SlidingPane*>(watched) != nullptr) {
                leaveTimer_->stop();
            }
            break;
        case QEvent::Leave:
            // Leaving a tab before the delay ends cancels the hover. Leaving a tab or the pane
            // while it is out by hover starts the leave delay, and OnLeaveTimeout checks the pane
            // again.
            if (qobject_cast<AutoHideTab*>(watched) != nullptr) {
                hoverTimer_->stop();
            }
            if ((qobject_cast<AutoHideTab*>(watched) != nullptr ||
                 qobject_cast<SlidingPane*>(watched) != nullptr) &&
                byHover_) {
                leaveTimer_->start();
            }
            break;
        case QEvent::Resize:
        case QEvent::Move:
            // When the window or a bar moves or resizes, the pane that is out is placed against
            // its bar again.
            if (watched == &window_ || qobject_cast<AutoHideBar*>(watched) != nullptr) {
                PlaceSlider();
            }
            break;
        default:
            break;
    }
    // The event always goes on to its target; the manager only watches.
    return QObject::eventFilter(watched, event);
}

// --- bars and layouts ----------------------------------------------------------------------------------

void DockingPaneManager::PlaceBars() {
    for (const Qt::DockWidgetArea edge : kEdges) {
        AutoHideBar* bar = bars_[edge];
        // A bar is shown only while it has tabs.
        const bool visible = !bar->Tabs().empty();
        // Removing the bar and adding it again puts it last in its tool bar area.
        window_.removeToolBar(bar);
        window_.addToolBar(ToolBarAreaOf(edge), bar);
        // The bar takes a row (column) of its own, outside the toolbars already there.
        if (edge == Qt::TopDockWidgetArea || edge == Qt::LeftDockWidgetArea) {
            window_.insertToolBarBreak(bar);
        }
        bar->setVisible(visible);
    }
}

QByteArray DockingPaneManager::SaveState(int version) const {
    // The pane layout is encoded around the window's own saved state, so RestoreState gets both
    // back from one array.
    return Layout().Encode(window_.saveState(version));
}

bool DockingPaneManager::RestoreState(const QByteArray& bytes, int version) {
    // Bytes that cannot be decoded leave everything unchanged and return false.
    const std::optional<SavedPaneLayout> decoded = DecodePaneLayout(bytes);
    if (!decoded) {
        return false;
    }
    SlideIn(false);
    // While restoring_ is set, OnDockVisible does not dock again an auto-hidden pane that
    // restoreState shows.
    restoring_ = true;
    const bool accepted = window_.restoreState(decoded->windowState, version);
    restoring_ = false;
    if (!accepted) {
        return false;
    }
    PaneLayout panes;
    // When the saved data holds no pane layout, each built-in pane is taken docked, with its
    // restored visibility and edge, through LegacyPaneEntry.
    if (decoded->panes) {
        panes = *decoded->panes;
    } else {
        for (const PaneLayoutEntry& builtIn : BuiltInPaneLayout()) {
            if (const Pane* pane = Find(builtIn.id)) {
                panes.Set(
                    LegacyPaneEntry(builtIn, !pane->dock->isHidden(), window_.dockWidgetArea(pane->dock)));
            }
        }
    }
    // Set before Apply, so docks shown from here on keep their restored sizes instead of taking
    // the built-in ones.
    layoutRestored_ = true;
    for (const PaneLayoutEntry& entry : panes.Entries()) {
        Apply(entry);
    }
    RefreshTabs();
    // A docked pane the restored state showed while it was still at its edge was not announced.
    for (const auto& [id, pane] : panes_) {
        if (!layout_.AutoHidden(id) && pane.dock->isVisible() && pane.window == nullptr) {
            emit paneShown(id);
        }
    }
    return true;
}

void DockingPaneManager::Reset() {
    SlideIn(false);
    for (const PaneLayoutEntry& entry : BuiltInPaneLayout()) {
        Pane* pane = Find(entry.id);
        if (pane == nullptr) {
            continue;
        }
        // A floating dock is docked again at its built-in edge before Apply sets its state.
        pane->dock->setFloating(false);
        window_.addDockWidget(entry.edge, pane->dock);
        Apply(entry);
        if (!entry.autoHidden) {
            // A docked pane gets its built-in size now; marking it as sized stops OnDockVisible
            // from resizing it again.
            pane->sizedOnce = true;
            ResizeDock(entry.id, entry.slideSize);
        }
    }
    RefreshTabs();
}
