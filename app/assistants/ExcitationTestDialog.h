// The frame that the motor-type and encoder-swap assistants share around their test: the drive
// excites the motor from Start until the test stops, while a timer polls it. Every way of closing
// the dialog (close box, Escape, "Cancel", "Ok") stops a running test first, so the drive is never
// left enabled and excited; Enter in the test's fields is swallowed, elsewhere it goes to the
// default button.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>
#include <QTimer>

#include <vector>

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
    // Stops the test: controlword 7 (a failure is reported), the timer killed, idle, the control
    // table applied.
    void StopTest();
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
    std::vector<const QWidget*> enterFields_;
};
