// The wait cursor while a step blocks the GUI thread, for the lifetime of the object; a message
// box shown meanwhile has the normal cursor (InputHold).
#pragma once

#include "ui/InputHold.h"

class WaitCursor {
  public:
    WaitCursor() : hold_(nullptr) {}

  private:
    InputHold hold_;
};
