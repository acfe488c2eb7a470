// The frame that the motor-type and encoder-swap assistants share around their test: the drive
// excites the motor from Start until the test stops, while a timer polls it. Every way of closing
// the dialog (close box, Escape, "Cancel", "Ok") stops a running test first, so the drive is never
// left enabled and excited (the end of a test leaves the test voltage at zero); Enter in the
// test's fields is swallowed, elsewhere it goes to the default button.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>
#include <QTimer>

#include <vector>

#include "drivetests/DriveTestSteps.h"

class QHBoxLayout;
class QPushButton;

class ExcitationTestDialog : public QDialog {
  public:
    bool IsRunning() const { return running_; }

    void done(int result) override;

  protected:
    ExcitationTestDialog(int periodMs, QWidget* parent);

    // The test has started: running, the control table applied, the timer started.
    void SetRunning();
    // Stops the test: the timer killed, controlword 7 (a failure is reported), the test voltage
    // left at zero and the drive's statusword read back, idle, the control table applied; then
    // the user is told why the test ended and whether the drive did not confirm it
    // (ReportTestEnd).
    void StopTest(TestEnd reason = TestEnd::kStopped);
    // One poll's check (TestPollWatch): a fault or a silent drive ends the test (StopTest). True
    // when the test goes on.
    bool PollDrive(bool answered);
    // Stops the timer only; the test keeps running.
    void StopTimer() { timer_.stop(); }
    // The fields in which Enter is swallowed.
    void SetEnterFields(std::vector<const QWidget*> fields) { enterFields_ = std::move(fields); }

    // The row of "Ok" (id 1, the default button: Enter outside the test fields acts as "Ok") and
    // "Cancel" (id 2), for the dialog's layout.
    QHBoxLayout* MakeOkCancel();
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }

    virtual void ApplyControlTable() = 0;
    virtual void OnTimer() = 0;
    // "Ok": stores the choice, then accepts.
    virtual void OnOk() = 0;

    void keyPressEvent(QKeyEvent* event) override;

  private:
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QTimer timer_;
    bool running_ = false;
    TestPollWatch pollWatch_;
    std::vector<const QWidget*> enterFields_;
};
