// What the homing and motion test dialogs share: the dialog's frame (resource id, title, size
// grip), the polling timer, the chart, the buttons "Start", "Stop", "Clean" and "Done" with the
// resource ids both dialogs give them, the labels enabled only while no test runs, and the state
// of the test (running, finished) with the steps of stopping and closing.
//
// A dialog makes the chart and the buttons where they belong in its focus order, calls
// ConnectButtons once they exist, and finishes the test in its own destructor (Finish), where
// PutBack still reaches its own.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>
#include <QTimer>

#include <vector>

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
    // Stops the drive (controlword 7) and the polling; unless the dialog is finishing, the test
    // is idle again and the control table applied.
    virtual void OnStop();
    virtual void OnTimer() = 0;
    virtual void ApplyControlTable() = 0;
    // Stops the test first, so that the motor never keeps moving while the registers are put
    // back and the user is asked, and then runs PutBack; only the first call acts.
    void Finish();
    // Puts back what the drive held at opening and offers to keep the tested values.
    virtual void PutBack() = 0;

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

  private:
    QPushButton* MakeTestButton(QPushButton*& slot, int id, const char* text);
};
