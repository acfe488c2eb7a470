// The program's own modal dialogs: one function that runs a dialog modally and that tests
// replace, so that no test ever blocks on a dialog. The replacement gets the dialog, built and set
// up as for the user, drives its controls as a user would and returns the value the dialog ended
// with (QDialog::result() after its buttons were clicked).
//
// Threads: GUI thread only.
#pragma once

#include <functional>

class QDialog;

using ModalDialogHandler = std::function<int(QDialog& dialog)>;

// Runs the dialog modally (QDialog::exec) and returns the value it ended with.
int RunModalDialog(QDialog& dialog);

// Replaces the function behind RunModalDialog; null puts back the real modal loop. Returns the
// handler that was installed before (null for the real loop).
ModalDialogHandler SetModalDialogHandler(ModalDialogHandler handler);
