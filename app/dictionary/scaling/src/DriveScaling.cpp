#include "kinetra/scaling/DriveScaling.h"

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "messagelog/MessageLog.h"

namespace {

// Scaling registers of the drive.
constexpr std::uint16_t kSenseIndex = 0x2FF0;
constexpr std::uint8_t kSenseResistanceSubindex = 1;
constexpr std::uint8_t kSenseGainSubindex = 2;
constexpr std::uint16_t kCurrentRangeIndex = 0x2FFD;  // "Maximum current range", family k204
constexpr std::uint8_t kCurrentRangeSubindex = 0;
constexpr std::int32_t kReadTimeoutMs = 200;

constexpr double kResistanceUnitsPerOhm = 100000.0;
constexpr double kGainUnitsPerUnit = 100.0;
constexpr std::int32_t kRangeFactorStep = 2;

constexpr double kCurrentGainFixedPoint = 65536.0;
constexpr double kOldGainFixedPoint = 10000.0;
constexpr double kCurrentLoopGainScale = 16.0;

// The members a family and firmware fix; a family names only where it differs from the values of
// current firmware here.
struct FixedScaling {
    std::int32_t adcBits = 10;
    double adcReference = 3.3;
    std::int32_t voltageBits = 15;
    double positionGainScale = kCurrentGainFixedPoint;  // every element
    double velocityGainScale = kCurrentGainFixedPoint;  // every element
    std::array<double, 2> currentGainScale = {kCurrentLoopGainScale, kCurrentLoopGainScale};
    double positionLoopPeriod = 0.001;
    double velocityLoopPeriod = 0.001;
    double currentLoopPeriod = 0.0001;
};

constexpr FixedScaling kK204Scaling = {.adcReference = 3.0};
constexpr FixedScaling kK388Scaling = {};
constexpr FixedScaling kOldK388Scaling = {.positionGainScale = kOldGainFixedPoint,
                                          .velocityGainScale = kOldGainFixedPoint,
                                          .currentGainScale = {kCurrentLoopGainScale, kOldGainFixedPoint},
                                          .positionLoopPeriod = 0.0002,
                                          .velocityLoopPeriod = 0.0002};
// Old k388 firmware has no scaling registers; its hardware is fixed.
constexpr double kOldK388SenseResistance = 0.01;
constexpr double kOldK388SenseGain = 34.84;

void SetFixed(DriveScaling& scaling, const FixedScaling& fixed) {
    scaling.adcBits = fixed.adcBits;
    scaling.adcReference = fixed.adcReference;
    scaling.voltageBits = fixed.voltageBits;
    scaling.positionGainScale.fill(fixed.positionGainScale);
    scaling.velocityGainScale.fill(fixed.velocityGainScale);
    scaling.currentGainScale = fixed.currentGainScale;
    scaling.positionLoopPeriod = fixed.positionLoopPeriod;
    scaling.velocityLoopPeriod = fixed.velocityLoopPeriod;
    scaling.currentLoopPeriod = fixed.currentLoopPeriod;
}

// Reads one register of sizeof(T) bytes; logs the failure.
template <class T>
bool ReadScalingRegister(std::uint16_t index, std::uint8_t subindex, T& value) {
    if (LinkReadRegister(index, subindex, &value, static_cast<std::int32_t>(sizeof(T)), kReadTimeoutMs) < 0) {
        AddMessage(kMessageError, UploadFailedText(index, subindex));
        return false;
    }
    return true;
}

// The gain multiplier of "Maximum current range" v: 1 for 0, else 2 x v (computed in int, so
// every v from 1 to 255 gives a non-zero factor).
std::int32_t RangeFactor(std::uint8_t range) {
    return range == 0 ? 1 : kRangeFactorStep * static_cast<std::int32_t>(range);
}

}  // namespace

std::int32_t ReadDriveScaling(DriveScaling& scaling) {
    if (ConnectedDriveInfo == nullptr) {
        return kScalingNoDrive;
    }
    const DriveFamily family = FamilyOfProductCode(ConnectedDriveInfo->productCode);
    if (family == DriveFamily::kNone) {
        return kScalingOk;
    }
    if (family == DriveFamily::kK388 && IsOldK388Firmware()) {
        scaling.senseResistance = kOldK388SenseResistance;
        scaling.senseGain = kOldK388SenseGain;
        SetFixed(scaling, kOldK388Scaling);
        return kScalingOk;
    }

    std::uint16_t resistance = 0;
    if (!ReadScalingRegister(kSenseIndex, kSenseResistanceSubindex, resistance)) {
        return kScalingReadFailed;
    }
    scaling.senseResistance = resistance / kResistanceUnitsPerOhm;

    std::uint16_t gain = 0;
    if (!ReadScalingRegister(kSenseIndex, kSenseGainSubindex, gain)) {
        return kScalingReadFailed;
    }
    scaling.senseGain = gain / kGainUnitsPerUnit;

    if (family == DriveFamily::kK204) {
        std::uint8_t range = 0;
        if (!ReadScalingRegister(kCurrentRangeIndex, kCurrentRangeSubindex, range)) {
            return kScalingReadFailed;
        }
        scaling.senseGain *= RangeFactor(range);
    }
    SetFixed(scaling, family == DriveFamily::kK204 ? kK204Scaling : kK388Scaling);
    return kScalingOk;
}
