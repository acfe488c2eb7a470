// The real modal loop and the replaceable handler in front of it.
#include "ui/ModalDialogs.h"

#include <QDialog>

namespace {

ModalDialogHandler& Handler() {
    static ModalDialogHandler handler;
    return handler;
}

}  // namespace

int RunModalDialog(QDialog& dialog) {
    // A copy: the handler may replace itself while it runs (a dialog opening another).
    const ModalDialogHandler handler = Handler();
    return handler ? handler(dialog) : dialog.exec();
}

ModalDialogHandler SetModalDialogHandler(ModalDialogHandler handler) {
    ModalDialogHandler previous = std::move(Handler());
    Handler() = std::move(handler);
    return previous;
}
