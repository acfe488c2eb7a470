#include "drivetests/MotorTests.h"

#include <cmath>
#include <limits>

#include "kinetra/scaling/DriveScaling.h"
#include "kinetra/scaling/RegisterIdMap.h"

std::int32_t PhaseTestPhaseCount = 3;

bool StartTestExcitation(std::int32_t percent, std::int32_t frequency) {
    SetTestModeOfOperation();
    return SetTestExcitation(percent, frequency) && DriveConnected() && EnableOperationForTest();
}

std::optional<PhaseCurrentScale> PhaseCurrentScale::Of(const DriveScaling& scaling) {
    const double product = scaling.senseResistance * scaling.senseGain;
    const double step = scaling.adcReference / std::ldexp(1.0, scaling.adcBits);
    if (!std::isfinite(product) || product <= 0.0 || !std::isfinite(step)) {
        return std::nullopt;
    }
    return PhaseCurrentScale(step, product);
}

std::int16_t PhaseCurrentScale::Milliamperes(std::int16_t raw) const {
    const double milliamperes = std::trunc(step_ * raw / product_ * 1000.0);
    constexpr double kLowest = std::numeric_limits<std::int16_t>::min();
    constexpr double kHighest = std::numeric_limits<std::int16_t>::max();
    if (std::isnan(milliamperes)) {
        return 0;
    }
    return static_cast<std::int16_t>(milliamperes < kLowest ? kLowest : milliamperes > kHighest ? kHighest : milliamperes);
}

std::optional<std::array<std::int16_t, 3>> ReadPhaseCurrents(std::int32_t phaseCount) {
    constexpr std::array<RegisterKey, 3> kMonitors = {kRegisterKeyPhaseACurrent, kRegisterKeyPhaseBCurrent,
                                                      kRegisterKeyPhaseCCurrent};
    std::array<std::int16_t, 3> raw{};
    for (std::size_t phase = 0; phase < kMonitors.size() && static_cast<std::int32_t>(phase) < phaseCount; ++phase) {
        if (!ReadTestValue(kMonitors[phase], raw[phase])) {
            return std::nullopt;
        }
    }
    return raw;
}

bool PhasingTypeOverride::Save() {
    std::uint8_t value = 0;
    if (!ReadTestValue(kRegisterKeyPhasingType, value)) {
        return false;
    }
    saved_ = value;
    return true;
}

bool PhasingTypeOverride::Force() const {
    return WriteTestValue(kRegisterKeyPhasingType, kPhasingTypeKnownAlignment);
}

bool PhasingTypeOverride::Restore() {
    if (!saved_) {
        return true;
    }
    const std::uint8_t value = *saved_;
    saved_.reset();
    return WriteTestValue(kRegisterKeyPhasingType, value);
}
