// The main frame's docking-pane manager: the docking panes as QDockWidgets, and panes hidden to
// their frame edge (auto-hide) as tabs on a narrow bar at that edge that slide the pane out over
// the view and back.
//
// Each pane is docked or auto-hidden, open or closed (PaneLayout.h holds the states, the built-in
// layout and the saved form). A docked pane is its QDockWidget, headed by a PaneCaption whose pin
// "Auto Hide" hides it to the edge it is docked at. An auto-hidden pane's dock is hidden; its tab
// (AutoHideTab) sits on the AutoHideBar of its edge and its window moves into its SlidingPane:
//   - clicking the tab (or Space or Enter on it, or its accessible press action) slides the pane
//     out and gives it the focus; it slides back when the focus moves elsewhere in the frame, on a
//     mouse press in the frame outside it, on Escape, or on a second click on the tab;
//   - resting the mouse on the tab slides the pane out without the focus; it slides back once the
//     mouse has left both tab and pane (unless the focus went into the pane meanwhile);
//   - the pin on the sliding pane's caption docks the pane again, at its edge, in its slide size.
// One pane is slid out at a time. The View menu's commands (ShowPane) open a closed pane in its
// last state and show it: an auto-hidden pane slides out with the focus.
//
// A pane's window is created by the frame when the pane is first shown (paneShown) and handed over
// with SetPaneWindow; it lives in the dock or in the sliding pane, as the state says.
//
// Threads: GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>

#include <map>

#include "panes/PaneLayout.h"

class AutoHideBar;
class AutoHideTab;
class QDockWidget;
class QIcon;
class QMainWindow;
class QPropertyAnimation;
class QRect;
class QTimer;
class SlidingPane;

class DockingPaneManager final : public QObject {
    Q_OBJECT

  public:
    // Mouse rest on a tab before its pane slides out, and time after the mouse left a pane slid
    // out by a mouse rest before it slides back.
    static constexpr int kHoverDelayMs = 300;
    static constexpr int kLeaveDelayMs = 400;
    // Duration of a slide.
    static constexpr int kSlideMs = 120;

    // Manages the panes of window, which must outlive the manager; the four edge bars are created
    // with it (PlaceBars puts them into the window).
    explicit DockingPaneManager(QMainWindow& window);
    ~DockingPaneManager() override;

    // Creates the docking pane id of the built-in layout (BuiltInPaneLayout) with its title and
    // icon, in its built-in state: its dock (objectName the id) at its built-in edge, its tab and
    // sliding pane.
    QDockWidget* CreatePane(int id, const QString& title, const QIcon& icon);
    // Gives the pane its window (null: none), in its dock or its sliding pane.
    void SetPaneWindow(int id, QWidget* window);

    QWidget* PaneWindow(int id) const;
    QDockWidget* Dock(int id) const;
    AutoHideTab* Tab(int id) const;
    SlidingPane* Slider(int id) const;
    AutoHideBar* Bar(Qt::DockWidgetArea edge) const;

    // The panes' states now (a docked pane is open while its dock is not hidden).
    PaneLayout Layout() const;
    bool IsAutoHidden(int id) const;
    bool IsOpen(int id) const;
    // The pane shows: docked and visible, or slid out.
    bool IsShown(int id) const;
    // The pane slid out (0: none) and whether it was slid out by a mouse rest.
    int SlidOutPane() const { return slidOut_; }
    bool SlidOutByHover() const { return slidOut_ != 0 && byHover_; }
    // A slide is under way.
    bool Sliding() const;

    // The View menu's command: opens the pane if it was closed and shows it with the focus (an
    // auto-hidden pane slides out).
    void ShowPane(int id);
    // Opens or closes the pane in its state, without showing or focusing it.
    void SetPaneOpen(int id, bool open);
    // Docks an auto-hidden pane at its edge in its slide size.
    void Pin(int id);
    // Hides a docked pane to the edge it is docked at, sliding out to its docked size; a floating
    // pane stays.
    void Unpin(int id);
    void ClosePane(int id);
    // Slides an open auto-hidden pane out, with the focus or as on a mouse rest.
    void SlideOut(int id, bool focus);
    // Slides the pane that is out back (at once, without the slide, when animate is false).
    void SlideIn(bool animate = true);

    // Puts the edge bars into the window at its four edges, outside its toolbars and docked panes;
    // run after the window's toolbars were (re)arranged.
    void PlaceBars();

    // The saved layout: the pane states and the window's state (QMainWindow::saveState(version)).
    QByteArray SaveState(int version) const;
    // Applies a saved layout (of this form or the older bare window state); false, with nothing
    // changed, when it is not one or the window refuses its state.
    bool RestoreState(const QByteArray& bytes, int version);
    // Whether a saved layout was applied (the panes keep its sizes when first shown).
    bool LayoutRestored() const { return layoutRestored_; }
    // Puts every pane back to its built-in edge and state.
    void Reset();

  signals:
    // The pane is being shown: its dock became visible or it slides out. A pane without a window
    // gets it from the receiver (SetPaneWindow) before it shows.
    void paneShown(int id);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Pane {
        QDockWidget* dock = nullptr;
        AutoHideTab* tab = nullptr;
        SlidingPane* slider = nullptr;
        QWidget* window = nullptr;
        bool sizedOnce = false;
    };

    const Pane* Find(int id) const;
    Pane* Find(int id);
    // Puts the pane's widgets into the state of its entry.
    void Apply(const PaneLayoutEntry& entry);
    void RefreshTabs();
    void OnTabClicked(int id);
    void OnDockVisible(int id);
    void OnFocusChanged(QWidget* now);
    void OnLeaveTimeout();
    void FinishSlide();
    void StartSlide(SlidingPane* slider, const QRect& from, const QRect& to, bool in);
    // Where the pane slid out stands, and its slide size within the window.
    QRect SlideGeometry(int id) const;
    void PlaceSlider();
    void ResizeDock(int id, int size);
    bool InsideSlider(const QWidget* widget) const;
    void FocusWindow(int id);

    QMainWindow& window_;
    std::map<int, Pane> panes_;
    std::map<Qt::DockWidgetArea, AutoHideBar*> bars_;
    PaneLayout layout_;
    bool layoutRestored_ = false;
    bool restoring_ = false;  // the window's state is being restored

    int slidOut_ = 0;
    bool byHover_ = false;
    int hoverCandidate_ = 0;
    QPointer<QWidget> focusBefore_;
    QTimer* hoverTimer_;
    QTimer* leaveTimer_;
    QPropertyAnimation* slide_;
    bool slidingIn_ = false;
};
