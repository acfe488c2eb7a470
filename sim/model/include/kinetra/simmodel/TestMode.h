// The test mode of operation (-1): the drive applies a test voltage to the windings without any
// loop. A brushless or stepper motor gets a voltage vector of the test amplitude turning at the
// test's electrical frequency, which drags the rotor along in the positive direction; a DC motor
// gets the test voltage as a constant voltage.
//
// Threads: a plain value type without locks.
#pragma once

#include "kinetra/simmodel/MotorLoad.h"

namespace kinetra::simmodel {

struct TestExcitationSettings {
    double amplitude = 0.0;  // V, signed
    double frequency = 0.0;  // Hz, electrical
};

class TestExcitation {
  public:
    void Reset() { angle_ = 0.0; }
    // The voltage vector for the next dt seconds.
    Vec2 Step(double dt, const TestExcitationSettings& settings, Winding winding);

  private:
    double angle_ = 0.0;
};

}  // namespace kinetra::simmodel
