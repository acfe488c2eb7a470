// The LSS slave and the register protocol's frames of a simulated drive on CAN, plugged into its
// CANopen front-end: frames on 0x7E5 go to the LSS slave and extended frames to the register
// frames; their answers go out as the drive's (CanDrive::Send, so the drive's silence and answer
// faults hold for them too); the node id at a reset and the bit rate at power-on come from the
// LSS slave (its pending node id at reset communication, the non-volatile memory at power-on and
// reset node); activate bit timing and the reset communication of a drive that just got its node
// id go to the front-end; the drive model's value changes reach the register frames.
//
// Threads: as CanDrive's; the plugged hooks run under the front-end's lock.
#pragma once

#include "kinetra/simcan/CanDrive.h"
#include "kinetra/simcan/LssSlave.h"
#include "kinetra/simcan/RegisterFrames.h"

namespace kinetra::simcan {

class CanDriveServices {
  public:
    // The services of `can`'s drive (the front-end outlives them).
    explicit CanDriveServices(CanDrive& can);
    CanDriveServices(const CanDriveServices&) = delete;
    CanDriveServices& operator=(const CanDriveServices&) = delete;

    // `hooks` with lss, extended, nodeIdAtReset, bitRateAtPowerOn and valueChanged leading to these
    // services; a hook that is set already stays as given.
    CanDriveHooks Plug(CanDriveHooks hooks);

    LssSlave& Lss() { return lss_; }
    RegisterFrames& Registers() { return registers_; }

  private:
    CanDrive& can_;
    LssSlave lss_;
    RegisterFrames registers_;
};

}  // namespace kinetra::simcan
