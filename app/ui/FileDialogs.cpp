// The real file dialogs and the replaceable handler in front of them.
#include "ui/FileDialogs.h"

#include <QFileDialog>
#include <QStringList>

namespace {

FileDialogHandler& Handler() {
    static FileDialogHandler handler;
    return handler;
}

QString RunRealDialog(const FileDialogRequest& request) {
    QFileDialog dialog(request.owner, request.title, request.folder, request.filter);
    if (request.directory) {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        dialog.setFileMode(request.save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
        dialog.setDefaultSuffix(request.defaultSuffix);
    }
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.front();
}

}  // namespace

QString RunFileDialog(const FileDialogRequest& request) {
    const FileDialogHandler& handler = Handler();
    return handler ? handler(request) : RunRealDialog(request);
}

FileDialogHandler SetFileDialogHandler(FileDialogHandler handler) {
    FileDialogHandler previous = std::move(Handler());
    Handler() = std::move(handler);
    return previous;
}
