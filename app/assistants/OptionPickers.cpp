#include "assistants/OptionPickers.h"

#include <array>

#include "kinetra/dictionary/RegisterDictionary.h"

namespace {

using enum RegisterAssistant;

constexpr std::uint64_t kByteMask = 0xFF;
constexpr std::uint64_t kWordMask = 0xFFFF;

// --- options, in dialog order ------------------------------------------------------------------

constexpr std::array<PickerOption, 2> kBaseFormatOptions = {{{"Hexadecimal", 1278}, {"Decimal", 1279}}};
constexpr std::array<PickerOption, 2> kAvailabilityOptions = {{{"Non-available", 1235}, {"Available", 1236}}};
constexpr std::array<PickerOption, 6> kCommandSourceOptions = {{
    {"Network", 1227},
    {"Analog input", 1228},
    {"PWM", 1229},
    {"Step && Direction", 1230},
    {"Up && Down", 1231},
    {"Electronic gearing", 1232},
}};
// Shared by the commutation and position sensors.
constexpr std::array<PickerOption, 10> kSensorOptions = {{
    {"Incremental encoder", 1219},
    {"Digital Halls", 1220},
    {"Analog Halls", 1221},
    {"Onboard BackEMF sensor", 1222, true},
    {"Analog input", 1173},
    {"Absolute encoder", 1174, true},
    {"SinCos encoder", 1175, true},
    {"PWM encoder", 1176},
    {"Resolver", 1177, true},
    {"None", 1178},
}};
constexpr std::array<PickerOption, 2> kDaisyChainOptions = {{{"Disabled", 1276}, {"Enabled", 1277}}};
constexpr std::array<PickerOption, 9> kMicroStepsOptions = {{
    {"Full step", 1262},
    {"Half step", 1263},
    {"1/4 step", 1264},
    {"1/8 step", 1265},
    {"1/16 step", 1266},
    {"1/32 step", 1267},
    {"1/64 step", 1268},
    {"1/128 step", 1269},
    {"1/256 step", 1270},
}};
constexpr std::array<PickerOption, 1> kTrapezoidalOptions = {{{"Trapezoidal profile", 1283}}};
constexpr std::array<PickerOption, 4> kPhasingTypeOptions = {{
    {"Forced", 1169},
    {"Digital Halls transition", 1170},
    {"Known alingment", 1171},
    {"Non-incremental sensor", 1172},
}};
constexpr std::array<PickerOption, 2> kPositionPolarityOptions = {{
    {"Positive", 1176, false, "Position values will be multiplied by 1."},
    {"Negative", 1177, false, "Position values will be multiplied by -1."},
}};
constexpr std::array<PickerOption, 2> kVelocityPolarityOptions = {{
    {"Positive", 1160, false, "Velocity values will be multiplied by 1."},
    {"Negative", 1162, false, "Velocity values will be multiplied by -1."},
}};
constexpr std::array<PickerOption, 5> kPositionEncTypeOptions = {{
    {"No encoder", 1166},
    {"2 channels (A, B) single endeded.", 1167},
    {"3 channels (A, B, I) single endeded.", 1168},
    {"2 channels (A+, A-, B+, B-) differential.", 1162},
    {"3 channels (A+, A-, B+, B-, I+, I-) differential.", 1164},
}};
constexpr std::array<PickerOption, 2> kStatusWordModeOptions = {{
    {"Statusword notification only on request", 1280},
    {"Statusword is automatically sent using UART when a change occurred", 1281},
}};
constexpr std::array<PickerOption, 2> kSysPolarityOptions = {{{"Normal polarity", 1178}, {"Reversed polarity", 1179}}};
constexpr std::array<PickerOption, 2> kTorqueSensorOptions = {{
    {"Onboard current sensors", 1226},
    {"External torque sensor", 1225, true},
}};
constexpr std::array<PickerOption, 3> kVelocitySensorOptions = {{
    {"Estimated from position sensor", 1224},
    {"DC tachometer", 1223},
    {"None", 1178},
}};

// --- groups ------------------------------------------------------------------------------------

// A picker's only group: its options without a box.
template <const auto& Options>
constexpr std::array<PickerGroup, 1> kOneGroup = {{{nullptr, Options}}};

constexpr std::array<PickerGroup, 2> kPolarityGroups = {{
    {"Position", kPositionPolarityOptions, 0x80},
    {"Velocity", kVelocityPolarityOptions, 0x40},
}};

// --- the pickers, by class name ----------------------------------------------------------------

// One picker a row: kept as written, for reading.
// clang-format off
constexpr std::array<OptionPicker, 17> kPickers = {{
    {kBaseFormatCalculator, "CBaseFormatCalculator", 281, "Base format",
     "Specify the format of the value field in UART communications:", {0x2000, 4}, std::nullopt, PickerRule::kTwoWay,
     kOneGroup<kBaseFormatOptions>},
    {kBrakeCalculator, "CBrakeCalculator", 278, "Brake configuration", "Configure brake options:", {0x2A05, 1},
     std::nullopt, PickerRule::kTwoWay, kOneGroup<kAvailabilityOptions>},
    {kCommandSourceCalculator, "CCommandSourceCalculator", 275, "Command source",
     "Specify the command source for the motion:", {}, kRegisterKeyCommandSource, PickerRule::kIndex,
     kOneGroup<kCommandSourceOptions>},
    {kCommutationSensorCalculator, "CCommutationSensorCalculator", 271, "Commutation sensor",
     "Specify the sensor used for commutation (only used for electronically commutated motors):", {0x2305, 1},
     std::nullopt, PickerRule::kIndex, kOneGroup<kSensorOptions>},
    {kDaisyChainModeCalculator, "CDaisyChainModeCalculator", 280, "Daisy chain mode",
     "Specify the daisy chain mode used in UART communication:", {0x2000, 3}, std::nullopt, PickerRule::kTwoWay,
     kOneGroup<kDaisyChainOptions>},
    {kMicroStepsCalculator, "CMicroStepsCalculator", 279, "Number of microsteps bits",
     "Specify the number of bits used by microstepping algorithm:", {0x2700, 1}, std::nullopt, PickerRule::kIndex,
     kOneGroup<kMicroStepsOptions>},
    {kMotionProfileTypeCalculator, "CMotionProfileTypeCalculator", 283, "Motion profile type",
     "Specify the type of motion profile used to perform a profiled motion:", {0x6086, 0}, std::nullopt,
     PickerRule::kConstant, kOneGroup<kTrapezoidalOptions>},
    {kPhasingTypeCalculator, "CPhasingTypeCalculator", 249, "Phasing type",
     "Specify the initial angle determination method (only used for BLAC motors):", {}, kRegisterKeyPhasingType,
     PickerRule::kIndex, kOneGroup<kPhasingTypeOptions>},
    {kPolarityCalculator, "CPolarityCalculator", 254, "Polarity", "Specify the position and velocity polarity:",
     {0x607E, 0}, std::nullopt, PickerRule::kBits, kPolarityGroups},
    {kPositionEncTypeCalculator, "CPositionEncTypeCalculator", 248, "Position encoder type",
     "Specify the position encoder type:", {0x2312, 0}, std::nullopt, PickerRule::kIndex, kOneGroup<kPositionEncTypeOptions>},
    {kPositionSensorCalculator, "CPositionSensorCalculator", 272, "Position sensor",
     "Specify the sensor used for the position servo loop:", {0x2310, 3}, std::nullopt, PickerRule::kIndex,
     kOneGroup<kSensorOptions>},
    {kShuntCalculator, "CShuntCalculator", 277, "Shunt configuration", "Configure external shunt:", {0x2103, 1},
     std::nullopt, PickerRule::kTwoWay, kOneGroup<kAvailabilityOptions>},
    {kStatusWordModeCalculator, "CStatusWordModeCalculator", 282, "Statusword mode",
     "Specify the the behavior of the statusword notification mechanism:", {0x2000, 5}, std::nullopt,
     PickerRule::kTwoWay, kOneGroup<kStatusWordModeOptions>},
    {kSysPolarityCalculator, "CSysPolarityCalculator", 255, "System polarity",
     "The system polarity is used in all modes. The direction of torque, velocity and position will be changed:",
     {0x2400, 0}, std::nullopt, PickerRule::kTwoWay, kOneGroup<kSysPolarityOptions>, {0, 0xFF}},
    {kTorqueProfileTypeCalculator, "CTorqueProfileTypeCalculator", 284, "Torque profile type",
     "Specify the configured type of profile used to perform a torque change:", {0x6088, 0}, std::nullopt,
     PickerRule::kConstant, kOneGroup<kTrapezoidalOptions>},
    {kTorqueSensorCalculator, "CTorqueSensorCalculator", 274, "Torque sensor",
     "Specify the sensor used for the torque loop:", {0x2310, 1}, std::nullopt, PickerRule::kIndex,
     kOneGroup<kTorqueSensorOptions>},
    {kVelocitySensorCalculator, "CVelocitySensorCalculator", 273, "Velocity sensor",
     "Specify the sensor used for the velocity servo loop:", {0x2310, 2}, std::nullopt, PickerRule::kIndex,
     kOneGroup<kVelocitySensorOptions>},
}};
// clang-format on

// The option of group at position, if it is selectable.
bool Selectable(const PickerGroup& group, int position) {
    return position >= 0 && static_cast<std::size_t>(position) < group.options.size() &&
           !group.options[static_cast<std::size_t>(position)].disabled;
}

}  // namespace

const OptionPicker* FindOptionPicker(RegisterAssistant assistant) {
    for (const OptionPicker& picker : kPickers) {
        if (picker.assistant == assistant) {
            return &picker;
        }
    }
    return nullptr;
}

std::span<const OptionPicker> OptionPickers() {
    return kPickers;
}

std::optional<RegisterId> PickerRegister(const OptionPicker& picker) {
    if (!picker.key) {
        return picker.fixedRegister;
    }
    // FindRegisterId never inserts; 0:0 is what it answers for a key that was never set.
    const RegisterId id = FindRegisterId(*picker.key);
    if (id == RegisterId{}) {
        return std::nullopt;
    }
    return id;
}

std::optional<std::int64_t> PickerCurrentValue(const OptionPicker& picker) {
    const std::optional<RegisterId> id = PickerRegister(picker);
    if (!id) {
        return std::nullopt;
    }
    const RegisterEntry* entry = FindRegisterEntry(id->index, id->subindex);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> value = ReadEntryValue(*entry);
    if (!value) {
        return std::nullopt;
    }
    const std::uint64_t mask = picker.rule == PickerRule::kConstant ? kWordMask : kByteMask;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(*value) & mask);
}

std::vector<int> PickerOpeningSelection(const OptionPicker& picker, std::optional<std::int64_t> value) {
    std::vector<int> selection(picker.groups.size(), -1);
    if (!value || picker.groups.empty()) {
        return selection;
    }
    int position = -1;
    switch (picker.rule) {
        case PickerRule::kIndex:
            position = static_cast<int>(*value);
            break;
        case PickerRule::kTwoWay:
            position = *value != 0 ? 1 : 0;
            break;
        case PickerRule::kConstant:
            position = *value == 0 ? 0 : -1;
            break;
        case PickerRule::kBits:
            for (std::size_t group = 0; group < picker.groups.size(); ++group) {
                selection[group] = (*value & picker.groups[group].bit) != 0 ? 1 : 0;
            }
            return selection;
    }
    if (Selectable(picker.groups.front(), position)) {
        selection.front() = position;
    }
    return selection;
}

std::optional<std::int64_t> PickerStoredValue(const OptionPicker& picker, const std::vector<int>& selection) {
    const int first = selection.empty() ? -1 : selection.front();
    switch (picker.rule) {
        case PickerRule::kIndex:
            if (first < 0) {
                return std::nullopt;
            }
            return first;
        case PickerRule::kTwoWay:
            return picker.twoWayValues[first == 1 ? 1 : 0];
        case PickerRule::kConstant:
            return 0;
        case PickerRule::kBits: {
            std::int64_t value = 0;
            for (std::size_t group = 0; group < picker.groups.size() && group < selection.size(); ++group) {
                if (selection[group] == 1) {
                    value |= picker.groups[group].bit;
                }
            }
            return value;
        }
    }
    return std::nullopt;
}

bool StorePickerSelection(const OptionPicker& picker, const std::vector<int>& selection) {
    const std::optional<RegisterId> id = PickerRegister(picker);
    const std::optional<std::int64_t> value = PickerStoredValue(picker, selection);
    if (!id || !value) {
        return false;
    }
    return SetRegisterValue(id->index, id->subindex, *value) == 0;
}
