// The thin frame of a docking pane's window: CXTPOfficeBorder<T> is the pane class T with a
// one-pixel 3-D rectangle around it (shadow at the top and left, highlight at the bottom and
// right) instead of a sunken edge. The border is the widget's contents margin, so the content area
// (contentsRect) is two pixels narrower and lower than the window and T's layout stays inside it.
//
// Threads: GUI thread only.
#pragma once

#include <QColor>
#include <QFrame>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QWidget>

#include <type_traits>
#include <utility>

// Width of the border in pixels.
inline constexpr int kPaneBorderWidth = 1;

// The border colour: index 1 for the top and left edges (the button shadow), 0 for the bottom and
// right edges (the button highlight).
inline QColor PaneBorderColour(const QPalette& palette, int index) {
    return index == 1 ? palette.color(QPalette::Dark) : palette.color(QPalette::Light);
}

template <class T>
class CXTPOfficeBorder final : public T {
    static_assert(std::is_base_of_v<QWidget, T>, "a pane window is a widget");

  public:
    template <class... Args>
    explicit CXTPOfficeBorder(Args&&... args) : T(std::forward<Args>(args)...) {
        // No frame of T's own: the border replaces it.
        if constexpr (std::is_base_of_v<QFrame, T>) {
            T::setFrameShape(QFrame::NoFrame);
        }
        T::setContentsMargins(kPaneBorderWidth, kPaneBorderWidth, kPaneBorderWidth, kPaneBorderWidth);
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        T::paintEvent(event);
        QPainter painter(this);
        const QRect frame = T::rect();
        painter.setPen(PaneBorderColour(T::palette(), 1));
        painter.drawLine(frame.topLeft(), frame.topRight());
        painter.drawLine(frame.topLeft(), frame.bottomLeft());
        painter.setPen(PaneBorderColour(T::palette(), 0));
        painter.drawLine(frame.bottomLeft(), frame.bottomRight());
        painter.drawLine(frame.topRight(), frame.bottomRight());
    }
};
