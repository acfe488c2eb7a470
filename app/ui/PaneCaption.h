// The caption of a docking pane: its icon and name, the pin button "Auto Hide" (on: the pane hides
// to its frame edge; off: it stays docked) and the button "Close". The same caption heads a docked
// pane (as its dock's title bar) and a pane slid out from its frame edge.
//
// Mouse presses on the caption outside its buttons are left to the dock, so a docked pane is still
// dragged by its caption.
//
// Threads: GUI thread only.
#pragma once

#include <QWidget>

class QLabel;
class QToolButton;

class PaneCaption final : public QWidget {
    Q_OBJECT

  public:
    PaneCaption(const QString& title, const QIcon& icon, QWidget* parent = nullptr);

    QToolButton* AutoHideButton() const { return autoHide_; }
    QToolButton* CloseButton() const { return close_; }

    // Shows the pin as pinned (docked) or not (auto-hidden).
    void SetAutoHidden(bool autoHidden);
    // A floating pane cannot hide to an edge: its pin is hidden.
    void SetAutoHideAvailable(bool available);

  signals:
    // The pin was switched (by a click, a key or assistive technology): the pane is to hide to its
    // edge (true) or dock. Not sent for SetAutoHidden.
    void autoHideToggled(bool autoHidden);
    void closeClicked();

  private:
    QLabel* icon_;
    QLabel* title_;
    QToolButton* autoHide_;
    QToolButton* close_;
};
