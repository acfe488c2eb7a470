// Register table of family k388, both firmware generations, in the order the dictionary is built.
#include <array>

#include "FamilyData.h"
#include "HelpTexts.h"
#include "SharedRows.h"

namespace {

// index, subindex, object name, entry name, type, default, group, listed, assistant, units, help,
// firmware
constexpr auto kRows = JoinRows(
    kMotorRows, kEncoderTypeRow, kEncoderSwapRow,
    std::to_array<FamilyRow>({
        {0x608F, 1, "Position encoder resolution", "Encoder increments", kRegisterTypeUint32, 2000, 5,
         kListed, kNoAssistant, "increments", "This object shall indicate the configured encoder increments.",
         kAllFirmware},
        {0x608F, 2, "Position encoder resolution", "Motor revolutions", kRegisterTypeUint32, 1, 5, kListed,
         kNoAssistant, "revolutions", "This object shall indicate the motor revolutions.", kAllFirmware},
        {0x2100, 1, "Phasing", "Motor phasing type", kRegisterTypeUint8, 1, 1, kListed, kAssistant, "-",
         "This object shall indicate the type of phasing performed in sinusoidal brushless motors.",
         kAllFirmware},
        {0x2100, 2, "Phasing", "Motor phasing time", kRegisterTypeUint32, 1000, 1, kListed, kNoAssistant,
         "milliseconds",
         "When using forced phasing this object determines the duration in milliseconds of the whole "
         "process.",
         kAllFirmware},
        {0x2100, 3, "Phasing", "Motor phasing current", kRegisterTypeUint32, 0, 1, kListed, kNoAssistant,
         "‰ rated current", kHelpPhasingCurrent, kAllFirmware},
        {0x2100, 4, "Phasing", "Motor phasing tolerance", kRegisterTypeUint8, 0, 1, kListed, kNoAssistant,
         "%", kHelpPhasingTolerance, kAllFirmware},
        {0x2100, 5, "Phasing", "Motor phasing initial rotor position", kRegisterTypeUint16, 0, 1, kListed,
         kNoAssistant, "2π / 65536", kHelpPhasingInitialPosition, kAllFirmware},
    }),
    kTorqueLoopRows, kPositionGainRows, kPositionFeedforwardRows,
    std::to_array<FamilyRow>({
        {0x2330, 0, "Command reference source", "Command reference source", kRegisterTypeUint8, 0, 10,
         kListed, kAssistant, "-", "", kOldFirmware},
        {0x2430, 0, "Command reference source", "Command reference source", kRegisterTypeUint8, 0, 10,
         kListed, kAssistant, "-", "", kCurrentFirmware},
        {0x2433, 1, "Step&Direction command source", "Step value", kRegisterTypeUint32, 1, 12, kListed,
         kNoAssistant, "increments", "", kCurrentFirmware},
        {0x2434, 1, "Analog input command source", "Analog input used", kRegisterTypeUint8, 1, 13, kListed,
         kNoAssistant, "-", "", kCurrentFirmware},
        {0x2434, 2, "Analog input command source", "Analog input offset", kRegisterTypeUint16, 2048, 13,
         kListed, kNoAssistant, "ADC counts", "", kCurrentFirmware},
        {0x2434, 3, "Analog input command source", "Velocity deadband", kRegisterTypeUint8, 1, 13, kListed,
         kNoAssistant, "%", "", kCurrentFirmware},
    }),
    kUartRows, ProfileRows(170000, 0, 0, 100000), kMotionProfileTypeRows, kLimitRows, kSupervisionRows,
    std::to_array<FamilyRow>({
        {0x2A02, 1, "General digital input/output", "Digital I/O polarity", kRegisterTypeUint16, 65535, 27,
         kListed, kNoAssistant, "-", "Set the polarity of the input/output digital general purpouse pins.",
         kAllFirmware},
        {0x2A02, 2, "General digital input/output", "Digital I/O value", kRegisterTypeUint16, 0, 27, kListed,
         kNoAssistant, "-", "Set/Read the value of the input/output digital general purpouse pins.",
         kAllFirmware},
        {0x2A03, 1, "Analog input 1 value", "Analog input 1 value", kRegisterTypeUint32, 0, 29, kUnlisted,
         kNoAssistant, "ADC counts",
         "This object indicates the result of the ADC for analog input1. The value is represented in counts "
         "of "
         "the ADC.",
         kAllFirmware},
    }),
    kAnalogOutput1Row,
    std::to_array<FamilyRow>({
        {0x2A04, 2, "Analog output", "Analog output 2 value-16bits-", kRegisterTypeUint32, 0, 30, kListed,
         kNoAssistant, "DAC counts",
         "This object allows to assign the value be converted by means of the Digital to Analog Converter "
         "(DAC).",
         kAllFirmware},
    }),
    kHomingRows, kStatuswordRow);
// JoinRows sizes the array as the sum of all joined blocks, shared ones included, so adding or
// removing a row in any block fails the build here until this count is changed. The count covers
// both firmware variants: 0x2330:0 (old) and 0x2430:0 (current) each appear once, and the
// step-and-direction and analog-input rows exist only for current firmware.
static_assert(kRows.size() == 73);

}  // namespace

// The span views the constexpr array, which has static storage duration and is never copied. The
// span and the row pointers that FindFamilyRow returns therefore stay valid for the whole run. Row
// order is the order in which the blocks are joined above.
std::span<const FamilyRow> K388Rows() {
    // To filter for one drive, a caller applies IsRowInVariant to each row. With old firmware, the
    // five kCurrentFirmware rows written out above drop out and 0x2330:0 stays; with current
    // firmware it is the reverse.
    return kRows;
}
