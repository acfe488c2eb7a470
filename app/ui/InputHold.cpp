#include "ui/InputHold.h"

#include <QApplication>

#include <algorithm>
#include <vector>

namespace {

struct Holds {
    std::vector<InputHold*> active;  // in the order they were taken
    int suspensions = 0;
};

Holds& TheHolds() {
    static Holds holds;
    return holds;
}

}  // namespace

InputHold::InputHold(QWidget* window) : window_(window) {
    Holds& holds = TheHolds();
    holds.active.push_back(this);
    if (holds.suspensions == 0) {
        Take();
    }
}

InputHold::~InputHold() {
    Release();
    std::vector<InputHold*>& active = TheHolds().active;
    active.erase(std::remove(active.begin(), active.end(), this), active.end());
}

void InputHold::Take() {
    if (window_ != nullptr && !grabbed_) {
        window_->grabMouse();
        grabbed_ = true;
    }
    if (!cursorShown_) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        cursorShown_ = true;
    }
}

void InputHold::Release() {
    if (grabbed_) {
        if (window_ != nullptr) {
            window_->releaseMouse();
        }
        grabbed_ = false;
    }
    if (cursorShown_) {
        QApplication::restoreOverrideCursor();
        cursorShown_ = false;
    }
}

InputHold::Suspension::Suspension() {
    Holds& holds = TheHolds();
    if (holds.suspensions++ == 0) {
        for (auto hold = holds.active.rbegin(); hold != holds.active.rend(); ++hold) {
            (*hold)->Release();
        }
    }
}

InputHold::Suspension::~Suspension() {
    Holds& holds = TheHolds();
    if (--holds.suspensions == 0) {
        for (InputHold* hold : holds.active) {
            hold->Take();
        }
    }
}
