/*
 * Attaches an LSS slave and a register-message service to a CanDrive; both send their frames
 * through that CanDrive. Plug fills only the hook slots the caller left empty, so hooks the caller
 * supplies take precedence over these services. LSS bit-timing changes and communication resets
 * are passed back to the CanDrive.
 */
#include "kinetra/simcan/CanDriveServices.h"

namespace kinetra::simcan {

namespace {

// The LSS slave's bit-timing activation and communication reset are forwarded to the CanDrive.
LssSlave::Hooks LssHooks(CanDrive& can) {
    LssSlave::Hooks hooks;
    hooks.activateBitTiming = [&can](unsigned kbit, std::chrono::milliseconds delay) {
        can.ActivateBitTiming(kbit, delay);
    };
    hooks.resetCommunication = [&can] { can.ResetCommunication(); };
    return hooks;
}

}  // namespace

CanDriveServices::CanDriveServices(CanDrive& can)
    : can_(can),
      lss_(
          *can.Drive(), [&can](const CanFrame& frame) { can.Send(frame); }, LssHooks(can)),
      registers_(*can.Drive(), [&can](const CanFrame& frame) { can.Send(frame); }) {}

CanDriveHooks CanDriveServices::Plug(CanDriveHooks hooks) {
    if (!hooks.lss) {
        hooks.lss = [this](const CanFrame& frame) { return lss_.Receive(frame); };
    }
    if (!hooks.extended) {
        hooks.extended = [this](const CanFrame& frame) { return registers_.Receive(frame); };
    }
    if (!hooks.nodeIdAtReset) {
        // An application reset powers the LSS slave on again and reports its active node id. Any
        // other reset takes the node id that the LSS slave's communication reset returns.
        hooks.nodeIdAtReset = [this](ResetKind kind) {
            if (kind == ResetKind::kApplication) {
                lss_.PowerOn();
                return lss_.ActiveNodeId();
            }
            return lss_.ResetCommunication();
        };
    }
    if (!hooks.bitRateAtPowerOn) {
        hooks.bitRateAtPowerOn = [this] { return lss_.BitRateKbit(); };
    }
    if (!hooks.valueChanged) {
        // A value change is sent only when the register service turns the event into a frame.
        hooks.valueChanged = [this](const sim::DriveEvent& event) {
            if (const auto frame = registers_.ValueFrame(event)) {
                can_.Send(*frame, false);  // sent by itself, not an answer
            }
        };
    }
    return hooks;
}

}  // namespace kinetra::simcan
