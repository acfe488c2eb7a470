// The register assistants that the register grid's "..." buttons open: which assistant belongs to
// which register, and the one entry point that runs it.
//
// RunRegisterAssistant runs the option pickers (assistants/OptionPickerDlg.h), the motor-type and
// encoder-swap assistants and the three loop-tuning dialogs (tuning/LoopDialogs.h).
//
// Threads: GUI thread (RunRegisterAssistant runs a modal dialog); FindRegisterAssistant is a pure
// look-up usable from any thread.
#pragma once

#include <cstdint>

// The assistant dialogs, by their class names.
enum class RegisterAssistant {
    kNone,
    kDaisyChainModeCalculator,
    kBaseFormatCalculator,
    kStatusWordModeCalculator,
    kPhasingTypeCalculator,
    kShuntCalculator,
    kCommutationSensorCalculator,
    kTorqueSensorCalculator,
    kVelocitySensorCalculator,
    kPositionSensorCalculator,
    kSwapModeCalculator,
    kPositionEncTypeCalculator,
    kCommandSourceCalculator,
    kSysPolarityCalculator,
    kDlgPLoop,
    kDlgVLoop,
    kDlgILoop,
    kMicroStepsCalculator,
    kBrakeCalculator,
    kPolarityCalculator,
    kMotionProfileTypeCalculator,
    kTorqueProfileTypeCalculator,
    kMotorTypeCalculator,
};

// The assistant of register index:subindex; kNone when it has none (any other index, and the
// subindexes of 0x2000, 0x2305, 0x2310, 0x2700 and 0x2A05 that the table does not list).
RegisterAssistant FindRegisterAssistant(std::uint16_t index, std::uint8_t subindex);

// Runs the assistant's dialog modally (RunModalDialog), without a parent window, and destroys it.
// True when a dialog ran; false for kNone.
bool RunRegisterAssistant(RegisterAssistant assistant);
