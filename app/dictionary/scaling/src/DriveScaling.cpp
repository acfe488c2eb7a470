#include "kinetra/scaling/DriveScaling.h"

#include "MessageLog.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"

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

// The members a family and firmware fix.
struct FixedScaling {
    std::int32_t adcBits;
    double adcReference;
    std::int32_t voltageBits;
    double positionGainScale;  // every element
    double velocityGainScale;  // every element
    std::array<double, 2> currentGainScale;
    double positionLoopPeriod;
    double velocityLoopPeriod;
    double currentLoopPeriod;
};

constexpr double kCurrentGainFixedPoint = 65536.0;
constexpr double kOldGainFixedPoint = 10000.0;
constexpr double kCurrentLoopGainScale = 16.0;

constexpr FixedScaling kK204Scaling = {10,
                                       3.0,
                                       15,
                                       kCurrentGainFixedPoint,
                                       kCurrentGainFixedPoint,
                                       {kCurrentLoopGainScale, kCurrentLoopGainScale},
                                       0.001,
                                       0.001,
                                       0.0001};
constexpr FixedScaling kK388Scaling = {10,
                                       3.3,
                                       15,
                                       kCurrentGainFixedPoint,
                                       kCurrentGainFixedPoint,
                                       {kCurrentLoopGainScale, kCurrentLoopGainScale},
                                       0.001,
                                       0.001,
                                       0.0001};
constexpr FixedScaling kOldK388Scaling = {10,
                                          3.3,
                                          15,
                                          kOldGainFixedPoint,
                                          kOldGainFixedPoint,
                                          {kCurrentLoopGainScale, kOldGainFixedPoint},
                                          0.0002,
                                          0.0002,
                                          0.0001};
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
