/*
 * Defines the unit lists of the tuning inputs and converts values between units of one list. It
 * also reads the connected motor's type, pole pairs and encoder resolution from the register
 * dictionary. From these it derives the rotary encoder counts and whether the motor is linear.
 * Each list entry carries a factor to the list's base unit, which ConvertUnit uses.
 */
#include "TuningUnits.h"

#include <cmath>
#include <optional>

#include "kinetra/dictionary/RegisterDictionary.h"

namespace {

constexpr TuningUnit kSupplyVoltage[] = {{"mV", 0.001, 0}, {"V", 1.0, 1}};
constexpr TuningUnit kResistance[] = {{"mOhm", 0.001, 0}, {"Ohm", 1.0, 3}};
constexpr TuningUnit kInductance[] = {{"mH", 0.001, 2}, {"H", 1.0, 5}};
constexpr TuningUnit kInertia[] = {{"Kgm^2E-7", 0.0000001, 1}, {"Kgm^2", 1.0, 8}};
constexpr TuningUnit kMass[] = {{"g", 0.001, 0}, {"Kg", 1.0, 2}};
constexpr TuningUnit kRotaryFriction[] = {{"mNm/(rad/s)", 0.001, 4}, {"Nm/(rad/s)", 1.0, 7}};
constexpr TuningUnit kLinearFriction[] = {{"mN", 0.001, 0}, {"N", 1.0, 3}};
constexpr TuningUnit kTorqueConstant[] = {{"mNm/A", 0.001, 1}, {"Nm/A", 1.0, 4}};
constexpr TuningUnit kForceConstant[] = {{"mN/A", 0.001, 1}, {"N/A", 1.0, 4}};
constexpr TuningUnit kRotaryCounts[] = {{"Counts/rev", 1.0, 0}};
constexpr TuningUnit kLinearCounts[] = {{"Counts/mm", 1.0, 0}};
constexpr TuningUnit kBandwidth[] = {{"rad/s", 1.0, 0}};

constexpr std::uint16_t kMotorTypeIndex = 0x6402;
constexpr std::uint16_t kPolePairsIndex = 0x2301;
constexpr std::uint16_t kEncoderResolutionIndex = 0x608F;
constexpr std::uint8_t kEncoderIncrementsSubindex = 1;
// Motor types: the one whose counts per revolution come from its pole pairs, and the linear ones.
constexpr std::uint16_t kLinearHallMotor = 11;
constexpr std::uint16_t kLinearMotorTypes[] = {10, 11, 13};

std::uint16_t MotorType() {
    // An absent register gives motor type 0, which matches neither the linear-Hall type nor any
    // linear type.
    return static_cast<std::uint16_t>(FindRegisterValue(kMotorTypeIndex, 0).value_or(0));
}

}  // namespace

const TuningUnitList kSupplyVoltageUnits{kSupplyVoltage};
const TuningUnitList kResistanceUnits{kResistance};
const TuningUnitList kInductanceUnits{kInductance};
const TuningUnitList kInertiaUnits{kInertia};
const TuningUnitList kMassUnits{kMass};
const TuningUnitList kRotaryFrictionUnits{kRotaryFriction};
const TuningUnitList kLinearFrictionUnits{kLinearFriction};
const TuningUnitList kTorqueConstantUnits{kTorqueConstant};
const TuningUnitList kForceConstantUnits{kForceConstant};
const TuningUnitList kRotaryCountsUnits{kRotaryCounts};
const TuningUnitList kLinearCountsUnits{kLinearCounts};
const TuningUnitList kBandwidthUnits{kBandwidth};

double ConvertUnit(TuningUnitList list, int from, int to, double value) {
    const auto valid = [&](int i) { return i >= 0 && static_cast<std::size_t>(i) < list.size(); };
    // The same index, or an index outside the list, returns value unchanged.
    if (from == to || !valid(from) || !valid(to)) {
        return value;
    }
    const double fromFactor = list[static_cast<std::size_t>(from)].factor;
    const double toFactor = list[static_cast<std::size_t>(to)].factor;
    // Dividing the larger factor by the smaller and rounding keeps the ratio whole: mV to V
    // divides by round(1 / 0.001) = 1000, and V to mV multiplies by 1000.
    if (fromFactor >= toFactor) {
        return value * std::round(fromFactor / toFactor);
    }
    return value / std::round(toFactor / fromFactor);
}

std::int32_t RotaryEncoderCounts() {
    if (MotorType() == kLinearHallMotor) {
        // Six counts per pole pair: 4 pole pairs give 24 counts per revolution, and an absent
        // register gives 0.
        const auto polePairs = static_cast<std::uint8_t>(FindRegisterValue(kPolePairsIndex, 0).value_or(0));
        return 6 * static_cast<std::int32_t>(polePairs);
    }
    // An absent encoder-resolution register gives 0 counts.
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(FindRegisterValue(kEncoderResolutionIndex, kEncoderIncrementsSubindex).value_or(0)));
}

bool LinearMotorType() {
    const std::uint16_t type = MotorType();
    // Compares the motor type against each of the three types in kLinearMotorTypes.
    for (const std::uint16_t linear : kLinearMotorTypes) {
        if (type == linear) {
            return true;
        }
    }
    return false;
}
