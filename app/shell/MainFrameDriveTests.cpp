// The main frame's drive-test commands: the motion-mode test and the homing test.
#include "assistants/HomingTestDlg.h"
#include "assistants/MotionTestDlg.h"
#include "drivetests/DriveTestSteps.h"
#include "shell/MainFrame.h"
#include "shell/ShellMessages.h"
#include "ui/MessageBox.h"
#include "ui/ModalDialogs.h"

namespace {

constexpr char kMotionTestSourceText[] =
    "Test Motion Modes Dialog requires command reference source set to 'Network'.\n"
    "Please review your drive configuration.";

// The command-source value that lets the motion test drive the motor ('Network').
constexpr std::uint8_t kCommandSourceNetwork = 0;

}  // namespace

void CMainFrame::OnTestMotionModes() {
    std::uint8_t source = 0;
    if (!ReadTestValue(kRegisterKeyCommandSource, source)) {
        return;
    }
    if (source != kCommandSourceNetwork) {
        ShowBox(QString::fromLatin1(kMotionTestSourceText), MessageBoxIcon::kError);
        return;
    }
    CMotionTestDlg dialog(this);
    RunModalDialog(dialog);
    PostToView(WM_VIEW_REFRESH);
}

void CMainFrame::OnTestHomingMode() {
    CHomingTestDlg dialog(this);
    RunModalDialog(dialog);
    PostToView(WM_VIEW_REFRESH);
}
