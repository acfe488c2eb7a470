#include "kinetra/simmodel/Phasing.h"

namespace kinetra::simmodel {

void PhasingProcedure::Reset() {
    running_ = false;
    phased_ = false;
    elapsed_ = 0.0;
}

void PhasingProcedure::Start(const PhasingSettings& settings) {
    settings_ = settings;
    elapsed_ = 0.0;
    phased_ = false;
    running_ = true;
    if (settings.type == kPhasingKnownAlignment || settings.time <= 0.0) {
        running_ = false;
        phased_ = true;
    }
}

void PhasingProcedure::Step(double dt) {
    if (!running_) {
        return;
    }
    elapsed_ += dt;
    if (elapsed_ >= settings_.time) {
        running_ = false;
        phased_ = true;
    }
}

double PhasingProcedure::AlignmentCurrent() const {
    return running_ && settings_.type == kPhasingForced ? settings_.current : 0.0;
}

}  // namespace kinetra::simmodel
