// A pane slid out from its frame edge.
#include "ui/SlidingPane.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>

#include "ui/AutoHideBar.h"
#include "ui/PaneCaption.h"

namespace {

// Thickness of the grip that drags the size.
constexpr int kGripThickness = 5;

}  // namespace

SlidingPane::SlidingPane(int paneId, const QString& title, const QIcon& icon, QWidget* parent)
    : QFrame(parent), paneId_(paneId) {
    setObjectName(QStringLiteral("SlidingPane%1").arg(paneId));
    setAccessibleName(title);
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setLineWidth(1);
    setAutoFillBackground(true);

    body_ = new QWidget(this);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(0);
    caption_ = new PaneCaption(title, icon, body_);
    caption_->SetAutoHidden(true);
    bodyLayout_->addWidget(caption_);

    grip_ = new QWidget(this);
    grip_->setObjectName(QStringLiteral("SlidingPaneGrip"));
    grip_->installEventFilter(this);

    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(1, 1, 1, 1);
    layout_->setSpacing(0);
    SetEdge(Qt::LeftDockWidgetArea);
    hide();
}

void SlidingPane::SetContent(QWidget* window) {
    if (content_ != nullptr) {
        bodyLayout_->removeWidget(content_);
    }
    content_ = window;
    if (content_ != nullptr) {
        bodyLayout_->addWidget(content_, 1);
        content_->show();
    }
}

QWidget* SlidingPane::TakeContent() {
    QWidget* window = content_;
    if (window != nullptr) {
        bodyLayout_->removeWidget(window);
        window->hide();
        content_ = nullptr;
    }
    return window;
}

void SlidingPane::SetEdge(Qt::DockWidgetArea edge) {
    edge_ = edge;
    layout_->removeWidget(body_);
    layout_->removeWidget(grip_);
    const bool side = IsSideEdge(edge);
    layout_->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // The grip faces the view: right of a pane from the left edge, above one from the bottom.
    const bool gripFirst = edge == Qt::RightDockWidgetArea || edge == Qt::BottomDockWidgetArea;
    if (gripFirst) {
        layout_->addWidget(grip_);
        layout_->addWidget(body_, 1);
    } else {
        layout_->addWidget(body_, 1);
        layout_->addWidget(grip_);
    }
    if (side) {
        grip_->setFixedSize(kGripThickness, QWIDGETSIZE_MAX);
        grip_->setMinimumHeight(0);
        grip_->setCursor(Qt::SizeHorCursor);
    } else {
        grip_->setFixedSize(QWIDGETSIZE_MAX, kGripThickness);
        grip_->setMinimumWidth(0);
        grip_->setCursor(Qt::SizeVerCursor);
    }
}

void SlidingPane::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        emit escapePressed();
        return;
    }
    QFrame::keyPressEvent(event);
}

bool SlidingPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched != grip_) {
        return QFrame::eventFilter(watched, event);
    }
    const bool side = IsSideEdge(edge_);
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton) {
                return false;
            }
            dragging_ = true;
            dragStart_ = mouse->globalPosition().toPoint();
            dragStartSize_ = side ? width() : height();
            return true;
        }
        case QEvent::MouseMove: {
            if (!dragging_) {
                return false;
            }
            const QPoint moved = static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - dragStart_;
            // Dragging away from the edge makes the pane larger.
            int delta = side ? moved.x() : moved.y();
            if (edge_ == Qt::RightDockWidgetArea || edge_ == Qt::BottomDockWidgetArea) {
                delta = -delta;
            }
            emit sizeDragged(dragStartSize_ + delta);
            return true;
        }
        case QEvent::MouseButtonRelease:
            dragging_ = false;
            return true;
        default:
            return false;
    }
}
