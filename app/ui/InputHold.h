// The wait cursor, and the mouse grab of a window, while a step blocks the GUI thread. A message
// box must not open under them: a window that holds the mouse takes the clicks meant for the
// box's buttons, and the wait cursor hides that the box waits for the user. So every box that
// ShowMessageBox shows suspends every hold until it is answered, and the holds that still exist
// then take the cursor and the mouse again.
//
// Threads: GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

class InputHold {
  public:
    // Shows the wait cursor and, when window is given, grabs the mouse for it (unless a box is
    // showing: then both are taken once the last box is answered).
    explicit InputHold(QWidget* window = nullptr);
    ~InputHold();
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

    // Lets go of every hold for its lifetime; nests.
    class Suspension {
      public:
        Suspension();
        ~Suspension();
        Suspension(const Suspension&) = delete;
        Suspension& operator=(const Suspension&) = delete;
    };

  private:
    void Take();
    void Release();

    QPointer<QWidget> window_;
    bool grabbed_ = false;
    bool cursorShown_ = false;
};
