// The register groups pane: the docking pane "Register groups", a task panel of three groups of
// links ("Motor", "Motion", "Environment"), each link standing for a register group item
// (RegisterGroups.h). Clicking a link (or pressing Enter or Space on it) posts
// WM_SHOW_REGISTER_GROUPS with the link's item id to the view, which then shows that item's
// registers. A right click does nothing. Only the first group starts open.
//
// The main frame selects the first link at start-up (SelectFirstItem) and, when the pane is shown
// again, re-sends the focused link (FocusedItem); the pane does neither by itself.
//
// Threads: GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include "shell/MainFrame.h"

class QTreeWidget;
class QTreeWidgetItem;

class CRegGroupsPane : public QWidget, public RegisterGroupsPaneInterface {
    Q_OBJECT

  public:
    // The task panel's id (its objectName).
    static constexpr int kTaskPanelId = 125;

    // view receives WM_SHOW_REGISTER_GROUPS; it may be null (then nothing is posted).
    explicit CRegGroupsPane(QObject* view, QWidget* parent = nullptr);

    QTreeWidget* TaskPanel() const { return panel_; }
    // The link of a RegisterGroupItem id, or null.
    QTreeWidgetItem* Link(int item) const;
    // The group heading of a group id (300, 303, 304), or null.
    QTreeWidgetItem* Group(int group) const;

    // RegisterGroupsPaneInterface
    int SelectFirstItem() override;
    int FocusedItem() const override;

    // A link was clicked: the view shows its item's registers.
    void OnLinkClicked(int item);

  private:
    QPointer<QObject> view_;
    QTreeWidget* panel_;
};
