// The program's message boxes: one function that every part of the program calls for a modal
// message box or question, and that tests replace so that none of them ever blocks on a box.
//
// Threads: ShowMessageBox may be called from any thread. Off the GUI thread it hands the box to
// the GUI thread and blocks until the user has answered (the GUI thread must be running its event
// loop and must not wait for the caller). The handler is swapped under an internal mutex, which is
// not held while a box is shown.
#pragma once

#include <QString>

#include <functional>

// The icon of a box.
enum class MessageBoxIcon {
    kNone,
    kInformation,
    kWarning,
    kError,
    kQuestion,
};

// The buttons of a box.
enum class MessageBoxButtons {
    kOk,
    kOkCancel,
    kYesNo,
    kYesNoCancel,
};

// The button that closed a box (the numbers of the classic dialog results).
enum class MessageBoxResult {
    kOk = 1,
    kCancel = 2,
    kYes = 6,
    kNo = 7,
};

using MessageBoxHandler =
    std::function<MessageBoxResult(const QString& text, MessageBoxIcon icon, MessageBoxButtons buttons)>;

// Shows a modal box titled with the application's name over the active window and returns the
// button pressed (closing the box answers Cancel, or No for a Yes/No box, or OK). Every InputHold
// lets go of the mouse and the wait cursor while the box shows, also when the handler is replaced.
MessageBoxResult ShowMessageBox(const QString& text, MessageBoxIcon icon = MessageBoxIcon::kNone,
                                MessageBoxButtons buttons = MessageBoxButtons::kOk);

// Replaces the function behind ShowMessageBox; null puts back the real boxes. Returns the handler
// that was installed before (null for the real boxes).
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
