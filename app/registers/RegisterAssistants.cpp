/*
 * Maps a register (index and subindex) to the assistant dialog its "..." button opens, and runs
 * that dialog. FindRegisterAssistant scans a fixed table in order. RunRegisterAssistant first asks
 * CreateOptionPicker for a picker and falls back to its own switch only for the motor-type,
 * swap-mode and loop-tuning dialogs, each run modally on the caller's thread.
 */
#include "registers/RegisterAssistants.h"

#include "assistants/MotorTypeCalculator.h"
#include "assistants/OptionPickerDlg.h"
#include "assistants/SwapModeCalculator.h"
#include "shell/KinetraApp.h"
#include "tuning/LoopDialogs.h"
#include "ui/ModalDialogs.h"

#include <array>
#include <memory>
#include <optional>

namespace {

// One table row; a row without a subindex covers every subindex of its index.
struct AssistantRow {
    std::uint16_t index;
    std::optional<std::uint8_t> subindex;  // none: every subindex
    RegisterAssistant assistant;
};

// Placed where a subindex goes, it leaves the row's optional empty, so that row matches any
// subindex.
constexpr std::nullopt_t kAnySubindex = std::nullopt;

using enum RegisterAssistant;
// The array size must equal the number of rows listed, so adding a row means raising it. Row order
// matters only where one index has several rows, because the first match wins.
constexpr std::array<AssistantRow, 24> kAssistantTable = {{
    {0x2000, 3, kDaisyChainModeCalculator},
    {0x2000, 4, kBaseFormatCalculator},
    {0x2000, 5, kStatusWordModeCalculator},
    {0x2100, kAnySubindex, kPhasingTypeCalculator},
    {0x2103, kAnySubindex, kShuntCalculator},
    {0x2305, 1, kCommutationSensorCalculator},
    {0x2305, 2, kPhasingTypeCalculator},
    {0x2310, 1, kTorqueSensorCalculator},
    {0x2310, 2, kVelocitySensorCalculator},
    {0x2310, 3, kPositionSensorCalculator},
    {0x2311, kAnySubindex, kSwapModeCalculator},
    {0x2312, kAnySubindex, kPositionEncTypeCalculator},
    {0x2330, kAnySubindex, kCommandSourceCalculator},
    {0x2400, kAnySubindex, kSysPolarityCalculator},
    {0x2430, kAnySubindex, kCommandSourceCalculator},
    {0x2500, kAnySubindex, kDlgPLoop},
    {0x2501, kAnySubindex, kDlgVLoop},
    {0x2503, kAnySubindex, kDlgILoop},
    {0x2700, 1, kMicroStepsCalculator},
    {0x2A05, 1, kBrakeCalculator},
    {0x607E, kAnySubindex, kPolarityCalculator},
    {0x6086, kAnySubindex, kMotionProfileTypeCalculator},
    {0x6088, kAnySubindex, kTorqueProfileTypeCalculator},
    {0x6402, kAnySubindex, kMotorTypeCalculator},
}};

}  // namespace

// Linear scan where the first match wins. Example: 0x2000:4 hits the second row and gives
// kBaseFormatCalculator, 0x2000:6 matches no row and falls through to kNone, and 0x2311 gives
// kSwapModeCalculator for any subindex.
RegisterAssistant FindRegisterAssistant(std::uint16_t index, std::uint8_t subindex) {
    for (const AssistantRow& row : kAssistantTable) {
        if (row.index == index && (!row.subindex || *row.subindex == subindex)) {
            return row.assistant;
        }
    }
    return RegisterAssistant::kNone;
}

bool RunRegisterAssistant(RegisterAssistant assistant) {
    // A picker, when the factory makes one, takes precedence over the switch below; the unique_ptr
    // destroys it after the modal run.
    if (std::unique_ptr<OptionPickerDlg> picker = CreateOptionPicker(assistant)) {
        RunModalDialog(*picker);
        return true;
    }
    switch (assistant) {
        case RegisterAssistant::kMotorTypeCalculator: {
            CKinetraApp* app = KinetraApp();
            CMotorTypeCalculator dialog(app != nullptr ? app->DriveScaling : DriveScaling{});
            RunModalDialog(dialog);
            return true;
        }
        case RegisterAssistant::kSwapModeCalculator: {
            CSwapModeCalculator dialog;
            RunModalDialog(dialog);
            return true;
        }
        case RegisterAssistant::kDlgPLoop:
        case RegisterAssistant::kDlgVLoop:
        case RegisterAssistant::kDlgILoop: {
            CKinetraApp* app = KinetraApp();
            // Scaling is copied, but the inputs are bound by reference. The dialog edits the
            // application's TuningInputs, or, with no application, a local set that is dropped on
            // return.
            const ::DriveScaling scaling = app != nullptr ? app->DriveScaling : ::DriveScaling{};
            ::TuningInputs fallbackInputs;
            ::TuningInputs& inputs = app != nullptr ? app->TuningInputs : fallbackInputs;
            std::unique_ptr<LoopTuningDialog> dialog;
            if (assistant == RegisterAssistant::kDlgPLoop) {
                dialog = std::make_unique<CDlgPLoop>(scaling, inputs);
            } else if (assistant == RegisterAssistant::kDlgVLoop) {
                dialog = std::make_unique<CDlgVLoop>(scaling, inputs);
            } else {
                dialog = std::make_unique<CDlgILoop>(scaling, inputs);
            }
            RunModalDialog(*dialog);
            return true;
        }
        // kNone, and any assistant that neither the factory nor this switch handles, reports that
        // no dialog ran.
        default:
            return false;
    }
}
