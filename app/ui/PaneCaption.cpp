// The caption of a docking pane.
#include "ui/PaneCaption.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolButton>

namespace {

constexpr int kIconSize = 16;

// A push pin drawn in the caption's text colour: upright when the pane is pinned, on its side when
// it hides to its edge.
QIcon PinIcon(const QColor& colour, bool pinned) {
    QPixmap pixmap(kIconSize, kIconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!pinned) {
        painter.translate(kIconSize / 2.0, kIconSize / 2.0);
        painter.rotate(90);
        painter.translate(-kIconSize / 2.0, -kIconSize / 2.0);
    }
    painter.setPen(QPen(colour, 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(5.5, 1.5, 5, 6));             // the head
    painter.drawLine(QPointF(3, 7.5), QPointF(13, 7.5));  // its rim
    painter.drawLine(QPointF(8, 7.5), QPointF(8, 14.5));  // the needle
    return QIcon(pixmap);
}

}  // namespace

PaneCaption::PaneCaption(const QString& title, const QIcon& icon, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PaneCaption"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    icon_ = new QLabel(this);
    icon_->setPixmap(icon.pixmap(kIconSize, kIconSize));
    title_ = new QLabel(title, this);
    title_->setObjectName(QStringLiteral("PaneTitle"));

    const auto makeButton = [this](const QString& text, const QString& name) {
        auto* button = new QToolButton(this);
        button->setObjectName(name);
        button->setText(text);
        button->setToolTip(text);
        button->setAccessibleName(text);
        button->setAutoRaise(true);
        button->setIconSize(QSize(kIconSize - 4, kIconSize - 4));
        return button;
    };
    autoHide_ = makeButton(QStringLiteral("Auto Hide"), QStringLiteral("AutoHide"));
    autoHide_->setCheckable(true);
    close_ = makeButton(QStringLiteral("Close"), QStringLiteral("Close"));
    close_->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton, nullptr, this));
    SetAutoHidden(false);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 1, 1, 1);
    layout->setSpacing(4);
    layout->addWidget(icon_);
    layout->addWidget(title_, 1);
    layout->addWidget(autoHide_);
    layout->addWidget(close_);

    connect(autoHide_, &QToolButton::toggled, this, &PaneCaption::autoHideToggled);
    connect(close_, &QToolButton::clicked, this, &PaneCaption::closeClicked);
}

void PaneCaption::SetAutoHidden(bool autoHidden) {
    const QSignalBlocker quiet(autoHide_);
    autoHide_->setChecked(autoHidden);
    autoHide_->setIcon(PinIcon(palette().color(QPalette::ButtonText), !autoHidden));
}

void PaneCaption::SetAutoHideAvailable(bool available) {
    autoHide_->setVisible(available);
}
