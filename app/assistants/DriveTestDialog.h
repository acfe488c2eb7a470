// What the homing and motion test dialogs share: the dialog's frame (resource id, title, size
// grip), the polling timer, the chart, the buttons "Start", "Stop", "Clean" and "Done" with the
// resource ids both dialogs give them, the labels enabled only while no test runs, and the state
// of the test (running, finished) with the steps of stopping and closing.
//
// A dialog makes the chart and the buttons where they belong in its focus order, calls
// ConnectButtons once they exist, and finishes the test in its own destructor (Finish), where
// PutBack still reaches its own. Every end of a test (Stop, a failed start, a drive fault, a
// silent drive, closing) leaves the drive stopped with the test's targets at zero, and tells the
// user when the drive did not confirm it.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>
#include <QTimer>

#include <cstdint>
#include <optional>
#include <vector>

#include "drivetests/DriveTestSteps.h"

class QGridLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class TestChart;

// Resource ids both test dialogs give their shared controls.
enum DriveTestControl : int {
    kDriveTestChart = 1000,
    kDriveTestStart = 1241,
    kDriveTestStop = 1242,
    kDriveTestClean = 1258,
    kDriveTestDone = 1271,
    kDriveTestActualCaption = 1254,
};

class CDriveTestDialog : public QDialog {
  public:
    bool IsRunning() const { return running_; }
    TestChart* Chart() const { return chart_; }

    // Finishes the test before the dialog ends, however it ends.
    void done(int result) override;

  protected:
    CDriveTestDialog(const QString& id, const QString& title, QWidget* parent);

    // The chart (control kDriveTestChart), at least 480 x 300.
    TestChart* MakeChart();
    QPushButton* MakeStartButton() { return MakeTestButton(start_, kDriveTestStart, "Start"); }
    QPushButton* MakeStopButton() { return MakeTestButton(stop_, kDriveTestStop, "Stop"); }
    QPushButton* MakeCleanButton() { return MakeTestButton(clean_, kDriveTestClean, "Clean"); }
    QPushButton* MakeDoneButton() { return MakeTestButton(done_, kDriveTestDone, "Done"); }
    // "Start" runs OnStart, "Stop" OnStop, "Clean" clears the chart, "Done" accepts the dialog.
    void ConnectButtons();
    // A label with text in column 0 of row and its number field (control id) in column 1; the
    // label is enabled only while no test runs.
    QSpinBox* AddLabelledSpin(QGridLayout* grid, int row, int id, const char* text);

    // Fits the dialog to the screen once its controls are made: it opens with room for the chart
    // and never gets smaller than its controls need (DialogFit).
    void FitToScreen();
    // The controls every state sets alike: "Start", "Clean" and the idle labels while no test
    // runs, "Stop" and the actual-value caption while one runs, "Done" always.
    void ApplySharedControls();
    virtual void OnStart() = 0;
    // "Stop": EndTest as asked by the user.
    void OnStop() { EndTest(TestEnd::kStopped); }
    // Ends the test: the polling stops, the drive gets controlword 7 with the targets of the test
    // (targets_) left at zero and its statusword read back (EndDriveTest); unless the dialog is
    // finishing, the test is idle again and the control table applied; then the user is told why
    // the test ended and whether the drive did not confirm it (ReportTestEnd).
    void EndTest(TestEnd reason);
    // What the dialog resets when its test ends, before the drive is stopped.
    virtual void OnTestEnd() {}
    // One poll's check: a poll whose values could not be read (answered false) counts towards a
    // silent drive; one that read them reads the statusword too. A fault or a silent drive ends
    // the test (EndTest). The statusword when it was read and the test goes on.
    std::optional<std::uint16_t> PollStatusword(bool answered);
    virtual void OnTimer() = 0;
    virtual void ApplyControlTable() = 0;
    // Ends the test first, so that the motor never keeps moving while the registers are put
    // back and the user is asked, and then runs PutBack; only the first call acts.
    void Finish();
    // Puts back what the drive held at opening and, when the drive confirmed the end of the test
    // (endConfirmed), offers to keep the tested values.
    virtual void PutBack(bool endConfirmed) = 0;

    TestChart* chart_ = nullptr;
    QLabel* actualCaption_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* clean_ = nullptr;
    QPushButton* done_ = nullptr;
    std::vector<QWidget*> idleLabels_;
    QTimer timer_;

    bool running_ = false;
    bool finished_ = false;
    // The targets the test commanded that no confirmed end has left at zero yet.
    TestTargets targets_ = kNoTestTargets;
    // Whether the drive confirmed the last end of a test (true before any).
    bool endConfirmed_ = true;
    TestPollWatch pollWatch_;

  private:
    QPushButton* MakeTestButton(QPushButton*& slot, int id, const char* text);
};
