// The program's file dialogs: one function that opens a modal open or save dialog and that tests
// replace, so that no test ever blocks on a dialog.
//
// Threads: GUI thread only.
#pragma once

#include <QString>

#include <functional>

// What a file dialog asks for.
struct FileDialogRequest {
    bool save = false;      // a save dialog (asks before overwriting) or an open dialog
    QString folder;         // initial folder; empty leaves the choice to the dialog
    QString filter;         // one name filter, such as "Kinetra configuration files (*.kcf)"
    QString defaultSuffix;  // added to a typed name without a suffix, without the dot
};

using FileDialogHandler = std::function<QString(const FileDialogRequest& request)>;

// Runs the dialog without an owner window; the chosen full path, or empty when cancelled.
QString RunFileDialog(const FileDialogRequest& request);

// Replaces the function behind RunFileDialog; null puts back the real dialogs. Returns the handler
// that was installed before (null for the real dialogs).
FileDialogHandler SetFileDialogHandler(FileDialogHandler handler);
