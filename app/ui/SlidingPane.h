// A pane hidden to its frame edge, as it shows when it slides out over the main window's view: its
// caption (PaneCaption, with the pin "Auto Hide" on), the pane's window below it, and a grip on the
// side away from the edge that drags its size.
//
// The sliding pane is a child of the main window outside its layout; whoever slides it places it.
// Escape pressed inside it asks for it to slide back.
//
// Threads: GUI thread only.
#pragma once

#include <QFrame>

class PaneCaption;
class QBoxLayout;
class QVBoxLayout;

class SlidingPane final : public QFrame {
    Q_OBJECT

  public:
    // The sliding pane of pane paneId (objectName "SlidingPane" + id, accessible name the title).
    SlidingPane(int paneId, const QString& title, const QIcon& icon, QWidget* parent);

    int PaneId() const { return paneId_; }
    PaneCaption* Caption() const { return caption_; }
    // The grip that drags the pane's size.
    QWidget* Grip() const { return grip_; }

    // Puts window (or nothing) below the caption; the window it held before is left to its caller.
    void SetContent(QWidget* window);
    QWidget* Content() const { return content_; }
    // Takes the window out: it is hidden and no longer the pane's.
    QWidget* TakeContent();

    // The edge the pane slides out from; its grip is on the opposite side.
    void SetEdge(Qt::DockWidgetArea edge);
    Qt::DockWidgetArea Edge() const { return edge_; }

  signals:
    // The grip was dragged: the pane is to take size (its width from a left or right edge, its
    // height from a top or bottom one), not yet bounded.
    void sizeDragged(int size);
    void escapePressed();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    int paneId_;
    Qt::DockWidgetArea edge_ = Qt::LeftDockWidgetArea;
    PaneCaption* caption_;
    QWidget* body_;
    QVBoxLayout* bodyLayout_;
    QWidget* grip_;
    QBoxLayout* layout_;
    QWidget* content_ = nullptr;
    // The drag of the grip: where it started and the size then.
    QPoint dragStart_;
    int dragStartSize_ = 0;
    bool dragging_ = false;
};
