#include "ui/DialogFit.h"

#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace {

ScreenAreaHandler& Handler() {
    static ScreenAreaHandler handler;
    return handler;
}

QRect ScreenArea(const QWidget& window) {
    if (const ScreenAreaHandler& handler = Handler()) {
        return handler(window);
    }
    QScreen* screen = window.screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

// The smallest size at which layout shows its controls whole, within room where it can: the
// minimum width, widened in steps while the height that width needs does not fit room.
QSize WholeMinimum(const QLayout& layout, QSize room) {
    const QSize minimum = layout.totalMinimumSize();
    if (!layout.hasHeightForWidth()) {
        return minimum;
    }
    const auto heightAt = [&](int width) {
        return std::max(minimum.height(), layout.totalMinimumHeightForWidth(width));
    };
    constexpr int kWidthStep = 20;
    int width = minimum.width();
    int height = heightAt(width);
    while (height > room.height() && width < room.width()) {
        width = std::min(room.width(), width + kWidthStep);
        height = heightAt(width);
    }
    return {width, height};
}

// Keeps the minimum of a dialog (and of its scrolled content) whole as the content's layout
// changes.
class DialogFit final : public QObject {
  public:
    DialogFit(QDialog& dialog, QWidget& content, QScrollArea* scroll)
        : QObject(&dialog), dialog_(dialog), content_(content), scroll_(scroll) {
        content_.installEventFilter(this);
        Apply();
    }

    void Apply() {
        const QSize room = DialogRoom(dialog_);
        const QSize whole = WholeMinimum(*content_.layout(), room);
        if (scroll_ == nullptr) {
            dialog_.setMinimumSize(whole);
            return;
        }
        content_.setMinimumSize(whole);
        const int frame = 2 * scroll_->frameWidth();
        dialog_.setMinimumSize((whole + QSize(frame, frame)).boundedTo(room));
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &content_ && event->type() == QEvent::LayoutRequest) {
            Apply();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QDialog& dialog_;
    QWidget& content_;
    QScrollArea* scroll_;
};

}  // namespace

ScreenAreaHandler SetScreenAreaHandler(ScreenAreaHandler handler) {
    ScreenAreaHandler previous = std::move(Handler());
    Handler() = std::move(handler);
    return previous;
}

QSize DialogRoom(const QWidget& window) {
    const QRect area = ScreenArea(window);
    return {std::max(0, area.width() - 2 * kWindowBorderAllowance),
            std::max(0, area.height() - kWindowTitleBarAllowance - 2 * kWindowBorderAllowance)};
}

void FitDialogToScreen(QDialog& dialog, QSize preferred) {
    QLayout* layout = dialog.layout();
    if (layout == nullptr) {
        return;
    }
    dialog.ensurePolished();
    const QSize room = DialogRoom(dialog);
    const QSize whole = WholeMinimum(*layout, room);
    QScrollArea* scroll = nullptr;
    QWidget* content = &dialog;
    if (whole.width() > room.width() || whole.height() > room.height()) {
        // The content cannot shrink into the room: it scrolls inside the dialog.
        // The layout and its controls move into a body; the focus then goes through the controls
        // in the order it went before.
        std::vector<QPointer<QWidget>> focusOrder;
        for (QWidget* next = dialog.nextInFocusChain(); next != &dialog; next = next->nextInFocusChain()) {
            focusOrder.emplace_back(next);
        }
        auto* body = new QWidget;
        body->setLayout(layout);  // takes the layout over from the dialog, with its widgets
        scroll = new QScrollArea(&dialog);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setFocusPolicy(Qt::NoFocus);  // the controls take the focus, and it scrolls to them
        scroll->setWidgetResizable(true);
        scroll->setWidget(body);
        auto* frame = new QVBoxLayout(&dialog);
        frame->setContentsMargins(0, 0, 0, 0);
        frame->addWidget(scroll);
        content = body;
        for (std::size_t i = 1; i < focusOrder.size(); ++i) {
            if (focusOrder[i - 1] != nullptr && focusOrder[i] != nullptr) {
                QWidget::setTabOrder(focusOrder[i - 1], focusOrder[i]);
            }
        }
    }
    new DialogFit(dialog, *content, scroll);

    const QSize minimum = dialog.minimumSize();
    const int width = std::clamp(preferred.width(), minimum.width(), std::max(minimum.width(), room.width()));
    int height = preferred.height();
    if (scroll == nullptr && layout->hasHeightForWidth()) {
        height = std::max(height, layout->totalMinimumHeightForWidth(width));
    }
    height = std::clamp(height, minimum.height(), std::max(minimum.height(), room.height()));
    dialog.resize(width, height);
}
