// The pieces of the motor phase-connection test and the encoder swap detection without windows:
// the motor types and the phases the test reads for each, the phasing type the two assistants
// force while they are open, the phase-current read and its conversion to milliamperes, and the
// swap mode that the detection's movement shows.
//
// Threads: as the steps (any thread; the assistants call them on the GUI thread).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "drivetests/DriveTestSteps.h"

struct DriveScaling;

// Registers of the two assistants.
inline constexpr std::uint16_t kMotorTypeIndex = 0x6402;
inline constexpr std::uint16_t kEncoderSwapIndex = 0x2311;
inline constexpr std::uint16_t kSensorSelectionIndex = 0x2310;
inline constexpr std::uint8_t kPositionSensorSubindex = 3;

// Values of the motor type 0x6402:0.
inline constexpr std::int64_t kMotorTypeDcBrushed = 13;
inline constexpr std::int64_t kMotorTypeBlac = 10;
inline constexpr std::int64_t kMotorTypeBldc = 11;
inline constexpr std::int64_t kMotorTypeStepper = 9;

// Phasing type "Known alingment": the drive takes the motor as phased, so a test may excite it.
inline constexpr std::uint8_t kPhasingTypeKnownAlignment = 2;

// The phases the test reads for a motor type: 3 for BLAC and BLDC, else 2.
constexpr std::int32_t PhaseCountOf(std::int64_t motorType) {
    return motorType == kMotorTypeBlac || motorType == kMotorTypeBldc ? 3 : 2;
}

// The phase count of the phase test for the rest of the run: 3 at program start, set by every
// Start.
extern std::int32_t PhaseTestPhaseCount;

// The start of an excitation test: the test mode of operation (its failure does not stop the
// start), the test voltage and frequency, and, with a drive connected, enabling operation without
// waiting for it. False at the first failure and with no drive connected.
bool StartTestExcitation(std::int32_t percent, std::int32_t frequency);

// The conversion of a raw phase-current monitor value r to milliamperes for the drive's scaling:
// r x (adcReference / 2^adcBits) / (senseResistance x senseGain) x 1000 in double precision, in
// that order, truncated toward zero and saturated to the signed 16-bit range.
class PhaseCurrentScale {
  public:
    // Nullopt when the resistance-gain product is zero, negative or not finite, or the ADC step
    // (reference over two to the ADC bits) is not finite: no current can be told then.
    static std::optional<PhaseCurrentScale> Of(const DriveScaling& scaling);

    std::int16_t Milliamperes(std::int16_t raw) const;

  private:
    PhaseCurrentScale(double step, double product) : step_(step), product_(product) {}

    double step_;
    double product_;
};

// The warning row of a scaling that Of refuses.
inline constexpr char kPhaseCurrentScalingText[] =
    "Phase currents cannot be shown: the drive's current scaling is not known.";

// Reads the phase-current monitors A, B and, with three phases, C (2 bytes each, signed) in that
// order. Nullopt at the first failing read (reported); a missing phase reads 0.
std::optional<std::array<std::int16_t, 3>> ReadPhaseCurrents(std::int32_t phaseCount);

// The drive's phasing type while an assistant is open: saved at opening, forced to "Known
// alingment", put back at closing. Only a saved value is put back.
class PhasingTypeOverride {
  public:
    // Reads the phasing type (1 byte); a failure is reported. True when saved.
    bool Save();
    // Writes "Known alingment" (1 byte); a failure is reported.
    bool Force() const;
    // Writes the saved value back when there is one (a failure is reported) and forgets it.
    bool Restore();
    bool Saved() const { return saved_.has_value(); }

  private:
    std::optional<std::uint8_t> saved_;
};

// How the position moved during the swap detection: the codes of the detection's done message.
enum class SwapMovement : std::int32_t { kGrew = 0, kFell = 1, kUnchanged = 2 };

constexpr SwapMovement MovementOf(std::int32_t start, std::int32_t now) {
    return start < now ? SwapMovement::kGrew : start > now ? SwapMovement::kFell : SwapMovement::kUnchanged;
}

// The swap mode (0 not swapped, 1 swapped) that a movement shows: the test drags the motor in its
// positive direction, so a growing position confirms the drive's swap mode and a falling one
// calls for the other (a non-zero drive swap mode counts as swapped). Nullopt when the position
// did not change.
constexpr std::optional<std::uint8_t> DetectedSwapMode(std::uint8_t driveSwapMode, SwapMovement movement) {
    const bool swapped = driveSwapMode != 0;
    switch (movement) {
        case SwapMovement::kGrew:
            return static_cast<std::uint8_t>(swapped ? 1 : 0);
        case SwapMovement::kFell:
            return static_cast<std::uint8_t>(swapped ? 0 : 1);
        case SwapMovement::kUnchanged:
            break;
    }
    return std::nullopt;
}
