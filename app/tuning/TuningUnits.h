// The unit lists beside the tuning pages' number edits, and the encoder counts the pages take from
// the register dictionary.
//
// Each list holds one or two units of one quantity. A unit has a factor that turns a number in it
// into the base unit and the number of decimals the edit shows while it is selected. Changing the
// unit of a shown number multiplies it by the power of ten between the two units.
//
// Threads: GUI thread (the dictionary reads); the tables are constant.
#pragma once

#include <QString>

#include <cstdint>
#include <span>

struct TuningUnit {
    const char* text;  // shown in the list
    double factor;     // a number in this unit times factor is the number in the base unit
    int decimals;      // decimals of the edit while the unit is selected ("%.<decimals>f")
};

using TuningUnitList = std::span<const TuningUnit>;

// Current-loop model inputs (base units V, ohm, H).
extern const TuningUnitList kSupplyVoltageUnits;
extern const TuningUnitList kResistanceUnits;
extern const TuningUnitList kInductanceUnits;
// Mechanical inputs by model (base units kg m^2 or kg, Nm/(rad/s) or N, Nm/A or N/A).
extern const TuningUnitList kInertiaUnits;
extern const TuningUnitList kMassUnits;
extern const TuningUnitList kRotaryFrictionUnits;
extern const TuningUnitList kLinearFrictionUnits;
extern const TuningUnitList kTorqueConstantUnits;
extern const TuningUnitList kForceConstantUnits;
extern const TuningUnitList kRotaryCountsUnits;
extern const TuningUnitList kLinearCountsUnits;
extern const TuningUnitList kBandwidthUnits;

// The number shown in unit `from` expressed in unit `to` of the same list (unchanged when they are
// the same unit). The factors of a list differ by a power of ten, which is applied as an exact
// whole multiplier or divisor so that 1 kg shows as exactly 1000 g and 1 Kgm^2 as 10000000 of
// the 1E-7 unit.
double ConvertUnit(TuningUnitList list, int from, int to, double value);

// The motor's encoder counts per revolution from the dictionary: six times the pole pairs
// (0x2301:0) for motor type 11 (0x6402:0), else the encoder increments (0x608F:1). Registers that
// are absent count as 0. Never creates a dictionary entry.
std::int32_t RotaryEncoderCounts();

// Whether the motor type (0x6402:0) is a linear motor's (10, 11 or 13), for which the linear model
// offers "Counts/mm". Absent counts as no.
bool LinearMotorType();
