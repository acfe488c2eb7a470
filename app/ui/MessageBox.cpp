// The real message boxes and the replaceable handler in front of them.
#include "ui/MessageBox.h"

#include "ui/InputHold.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QWidget>

#include <mutex>

namespace {

std::mutex& HandlerMutex() {
    static std::mutex mutex;
    return mutex;
}

MessageBoxHandler& Handler() {
    static MessageBoxHandler handler;
    return handler;
}

QMessageBox::Icon QtIcon(MessageBoxIcon icon) {
    switch (icon) {
        case MessageBoxIcon::kInformation:
            return QMessageBox::Information;
        case MessageBoxIcon::kWarning:
            return QMessageBox::Warning;
        case MessageBoxIcon::kError:
            return QMessageBox::Critical;
        case MessageBoxIcon::kQuestion:
            return QMessageBox::Question;
        case MessageBoxIcon::kNone:
            break;
    }
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons QtButtons(MessageBoxButtons buttons) {
    switch (buttons) {
        case MessageBoxButtons::kOkCancel:
            return QMessageBox::Ok | QMessageBox::Cancel;
        case MessageBoxButtons::kYesNo:
            return QMessageBox::Yes | QMessageBox::No;
        case MessageBoxButtons::kYesNoCancel:
            return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        case MessageBoxButtons::kOk:
            break;
    }
    return QMessageBox::Ok;
}

MessageBoxResult ShowRealBox(const QString& text, MessageBoxIcon icon, MessageBoxButtons buttons) {
    QMessageBox box(QtIcon(icon), QApplication::applicationName(), text, QtButtons(buttons),
                    QApplication::activeWindow());
    switch (box.exec()) {
        case QMessageBox::Ok:
            return MessageBoxResult::kOk;
        case QMessageBox::Yes:
            return MessageBoxResult::kYes;
        case QMessageBox::No:
            return MessageBoxResult::kNo;
        default:
            break;
    }
    // Closed without a button: the box's escape answer.
    switch (buttons) {
        case MessageBoxButtons::kYesNo:
            return MessageBoxResult::kNo;
        case MessageBoxButtons::kOk:
            return MessageBoxResult::kOk;
        case MessageBoxButtons::kOkCancel:
        case MessageBoxButtons::kYesNoCancel:
            break;
    }
    return MessageBoxResult::kCancel;
}

}  // namespace

MessageBoxResult ShowMessageBox(const QString& text, MessageBoxIcon icon, MessageBoxButtons buttons) {
    MessageBoxHandler handler;
    {
        std::lock_guard lock(HandlerMutex());
        handler = Handler();
    }
    if (!handler) {
        handler = ShowRealBox;
    }
    // While the box shows, no window holds the mouse and no wait cursor hides it.
    const auto show = [&] {
        const InputHold::Suspension released;
        return handler(text, icon, buttons);
    };
    QCoreApplication* const application = QCoreApplication::instance();
    if (application == nullptr || QThread::currentThread() == application->thread()) {
        return show();
    }
    MessageBoxResult result = MessageBoxResult::kCancel;
    QMetaObject::invokeMethod(
        application, [&] { result = show(); }, Qt::BlockingQueuedConnection);
    return result;
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard lock(HandlerMutex());
    MessageBoxHandler previous = std::move(Handler());
    Handler() = std::move(handler);
    return previous;
}
