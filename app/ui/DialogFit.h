// How the program's resizable dialogs fit the screen: a minimum size at which the layout shows
// every control whole, kept as the content changes, and an opening size within the room the
// screen leaves; a dialog whose content cannot shrink into that room scrolls it.
//
// Threads: GUI thread only.
#pragma once

#include <QRect>
#include <QSize>

#include <functional>

class QDialog;
class QWidget;

// Room the window manager's frame takes around a window: its title bar and its borders.
inline constexpr int kWindowTitleBarAllowance = 30;
inline constexpr int kWindowBorderAllowance = 4;  // on each side

// The screen area a window may take (the available geometry of its screen, without panels),
// replaceable for tests; null puts back the real screen. Returns the handler installed before.
using ScreenAreaHandler = std::function<QRect(const QWidget& window)>;
ScreenAreaHandler SetScreenAreaHandler(ScreenAreaHandler handler);

// The size of a window's client area that fits that screen area with the window's frame.
QSize DialogRoom(const QWidget& window);

// Fits a dialog whose controls are laid out. Its minimum becomes the smallest size at which the
// layout shows every control whole: the layout's minimum width (widened while word-wrapped texts
// would need more height than the room has) and the height the layout needs at that width; the
// minimum follows the content as it changes. When that size does not fit the room, the content
// moves into a scroll area and the dialog's minimum is the room. The dialog opens at preferred,
// within the room and never below its minimum.
void FitDialogToScreen(QDialog& dialog, QSize preferred);
