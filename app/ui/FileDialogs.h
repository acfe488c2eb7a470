// The program's file dialogs: one function that opens a modal open or save dialog and that tests
// replace, so that no test ever blocks on a dialog.
//
// Threads: GUI thread only.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// What a file dialog asks for.
struct FileDialogRequest {
    bool save = false;      // a save dialog (asks before overwriting) or an open dialog
    QString folder;         // initial folder; empty leaves the choice to the dialog
    QString filter;         // one name filter, such as "Kinetra configuration files (*.kcf)"
    QString defaultSuffix;  // added to a typed name without a suffix, without the dot
    // A folder browser instead: only existing file-system folders can be chosen; filter and
    // defaultSuffix are not used.
    bool directory = false;
    QString title;             // the dialog's caption; empty leaves the dialog's own
    QWidget* owner = nullptr;  // the window the dialog is modal to; null for none
};

using FileDialogHandler = std::function<QString(const FileDialogRequest& request)>;

// Runs the dialog over its owner window (none unless the request names one); the chosen full path, or empty when cancelled.
QString RunFileDialog(const FileDialogRequest& request);

// Replaces the function behind RunFileDialog; null puts back the real dialogs. Returns the handler
// that was installed before (null for the real dialogs).
FileDialogHandler SetFileDialogHandler(FileDialogHandler handler);
