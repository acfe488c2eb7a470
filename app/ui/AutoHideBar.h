// The tabs of panes hidden to a frame edge (auto-hide) and the narrow bar on that edge that holds
// them.
//
// AutoHideTab is a focusable button that shows the pane's icon and name as a tab of the edge (its
// text turned for the left and right edges) and clicks on Space, Enter and Return as well as the
// mouse. Assistive technology sees a button named as the pane, expanded while its pane is slid out,
// with a press action.
// AutoHideBar is a toolbar that the main window keeps at one of its four edges, outside the docked
// panes; it lines up the tabs it is given and shows only while it holds one.
//
// Threads: GUI thread only.
#pragma once

#include <QAbstractButton>
#include <QToolBar>

#include <vector>

class QBoxLayout;
class QStyleOptionTab;

class AutoHideTab final : public QAbstractButton {
    Q_OBJECT

  public:
    // The tab of pane paneId (its objectName "AutoHideTab" + id) for a bar on edge.
    AutoHideTab(int paneId, const QString& title, const QIcon& icon, Qt::DockWidgetArea edge,
                QWidget* parent = nullptr);

    int PaneId() const { return paneId_; }
    Qt::DockWidgetArea Edge() const { return edge_; }
    // Whether the tab's pane is slid out (the tab is drawn selected).
    bool IsShown() const { return shown_; }
    void SetShown(bool shown);
    // Turns the tab for another edge.
    void SetEdge(Qt::DockWidgetArea edge);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void InitStyleOption(QStyleOptionTab* option) const;

    int paneId_;
    Qt::DockWidgetArea edge_;
    bool shown_ = false;
};

class AutoHideBar final : public QToolBar {
    Q_OBJECT

  public:
    // The bar of edge (objectName "AutoHideBar" + the edge's number, so that the main window's
    // saved state names it); it can neither be moved nor float.
    AutoHideBar(Qt::DockWidgetArea edge, QWidget* parent = nullptr);

    Qt::DockWidgetArea Edge() const { return edge_; }
    // Shows exactly these tabs, in this order; the bar shows while it holds one. Tabs it held
    // before and does not get again are hidden (they stay with the bar until given elsewhere).
    void SetTabs(const std::vector<AutoHideTab*>& tabs);
    const std::vector<AutoHideTab*>& Tabs() const { return tabs_; }

  private:
    Qt::DockWidgetArea edge_;
    QWidget* holder_;
    QBoxLayout* layout_;
    std::vector<AutoHideTab*> tabs_;
};

// The toolbar area of a frame edge.
Qt::ToolBarArea ToolBarAreaOf(Qt::DockWidgetArea edge);
// Whether an edge is left or right (its tabs and panes stand upright).
bool IsSideEdge(Qt::DockWidgetArea edge);
