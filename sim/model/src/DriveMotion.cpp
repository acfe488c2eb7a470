/*
 * Connects the drive's register map to a simulated ServoAxis. Refresh reads the settings registers
 * through the getter into ServoSettings and MotorParameters, but only while stale_ is set.
 * Controlword edges, mode changes and entered CiA 402 states are forwarded to the axis. Advance
 * runs the axis in steps of one outer period and calls the statusword callback after each step.
 * Publish then writes the actual values back through the setter. Writes to the accumulator
 * instruction registers run 32-bit arithmetic on accumulator_ and the general-purpose registers;
 * the fault switches go to the motor and axis.
 */
#include "DriveMotion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kinetra/families/RegisterTypes.h"
#include "kinetra/sim/MotionConstants.h"

namespace kinetra::sim {

namespace {

using simmodel::ServoSettings;

// Registers in milli units go through this factor: a 250 ms timeout becomes 0.25 s, and a 48 V bus
// is published as 48000.
constexpr double kMilli = 1.0e-3;
constexpr double kPerMille = 1000.0;

// Hardware of the families (and of old k388 firmware): loop periods, gain scales and the
// current measurement's reference, as the program's drive scaling knows them.
constexpr double kCurrentLoopPeriod = 1.0e-4;  // s
constexpr int kOuterDivider = 10;              // position and velocity loops every 1 ms
constexpr int kOuterDividerOldK388 = 2;        // every 0.2 ms
constexpr double kGainScale = 65536.0;
constexpr double kGainScaleOldK388 = 10000.0;
constexpr double kCurrentGainScale = 16.0;
constexpr double kAdcCounts = 1024.0;  // 10-bit current measurement
constexpr double kAdcReferenceK204 = 3.0;
constexpr double kAdcReferenceK388 = 3.3;
constexpr double kSenseResistanceOldK388 = 0.01;
constexpr double kSenseGainOldK388 = 34.84;
constexpr double kSenseResistanceUnit = 1.0e-5;  // 0x2FF0:1 in 10 micro-ohm
constexpr double kSenseGainUnit = 0.01;          // 0x2FF0:2 in hundredths

// Fall-backs where a register gives 0.
constexpr double kDefaultRatedCurrent = 3.52;  // A
constexpr double kDefaultRatedTorque = 0.31;   // Nm
constexpr double kDefaultCountsPerRevolution = 2000.0;

// Motor types of 0x6402.
constexpr std::int64_t kMotorTypeStepper = 9;
constexpr std::int64_t kMotorTypeBlac = 10;
constexpr std::int64_t kMotorTypeBldc = 11;

// A following-error window this large (or 0xFFFFFFFF) switches the check off.
constexpr std::int64_t kWindowOff = 0x7FFFFFFF;

// Every family reports three phase currents, A, B and C.
constexpr std::uint8_t kPhaseCount = 3;

// Where the gains of the velocity loop (family k204) and of the position loop sit.
constexpr DriveMotion::PidGainSubs kVelocityGainSubs{1, 2, 3, 4, 0, 5, 6};
constexpr DriveMotion::PidGainSubs kPositionGainSubs{1, 2, 3, 4, 5, 6, 7};

// Only k204 has a velocity loop. Old firmware runs the outer loops every 2 current-loop periods
// instead of 10. The bus voltage keeps the DriveHardware default.
simmodel::DriveHardware HardwareOf(DriveFamily family, bool oldFirmware) {
    simmodel::DriveHardware hardware;
    hardware.currentLoopPeriod = kCurrentLoopPeriod;
    hardware.outerLoopDivider = oldFirmware ? kOuterDividerOldK388 : kOuterDivider;
    hardware.hasVelocityLoop = family == DriveFamily::kK204;
    return hardware;
}

// The width comes from the data type, so callers give only index, subindex, type, default and
// access.
RegisterInfo MotionRegister(std::uint16_t index, std::uint8_t subindex, std::int32_t type, std::int64_t def,
                            bool readable, bool writable) {
    RegisterInfo info;
    info.index = index;
    info.subindex = subindex;
    info.dataType = type;
    info.width = RegisterTypeWidth(type);
    info.defaultValue = def;
    info.readable = readable;
    info.writable = writable;
    return info;
}

constexpr bool kRead = true;
constexpr bool kNoRead = false;
constexpr bool kWrite = true;
constexpr bool kNoWrite = false;

// An exact field-by-field comparison. Refresh calls SetMotor only when a parameter really changed,
// because a new motor restarts the currents from 0.
bool SameMotor(const simmodel::MotorParameters& a, const simmodel::MotorParameters& b) {
    return a.winding == b.winding && a.resistance == b.resistance && a.inductance == b.inductance &&
           a.torqueConstant == b.torqueConstant && a.polePairs == b.polePairs && a.inertia == b.inertia &&
           a.viscousFriction == b.viscousFriction && a.coulombFriction == b.coulombFriction &&
           a.countsPerRevolution == b.countsPerRevolution && a.rotorAngleAtPowerOn == b.rotorAngleAtPowerOn;
}

// Rounds to the nearest integer, then clamps to the type's range before converting, so an
// out-of-range value saturates at the lowest or highest value instead of wrapping.
std::int64_t Rounded(double value, std::int32_t type) {
    const double low = static_cast<double>(RegisterTypeLowest(type));
    const double high = static_cast<double>(RegisterTypeHighest(type));
    return static_cast<std::int64_t>(std::clamp(std::round(value), low, high));
}

// A profile rate of 0 takes the maximum; a maximum of 0 limits nothing.
double Rate(std::int64_t rate, std::int64_t maximum) {
    if (rate == 0) {
        return static_cast<double>(maximum);
    }
    return maximum > 0 ? static_cast<double>(std::min(rate, maximum)) : static_cast<double>(rate);
}

// When both are positive, the smaller wins. Otherwise the result is the larger of the two and 0,
// so (0, 3000) gives 3000 and (0, 0) gives 0, meaning no limit.
double SmallestLimit(std::int64_t a, std::int64_t b) {
    if (a > 0 && b > 0) {
        return static_cast<double>(std::min(a, b));
    }
    return static_cast<double>(std::max<std::int64_t>({a, b, 0}));
}

}  // namespace

// The constructor reads no register. The axis starts with the family's loop timing, hardware_ as
// its motor and a default axis layout.
DriveMotion::DriveMotion(DriveFamily family, bool oldFirmware, Getter get, Setter set, FaultRaiser raise)
    : family_(family),
      oldFirmware_(oldFirmware),
      get_(std::move(get)),
      set_(std::move(set)),
      raise_(std::move(raise)),
      axis_(HardwareOf(family, oldFirmware), hardware_, simmodel::AxisLayout{}) {}

// Lists the registers this class serves: fixed motion and logger registers, general-purpose
// registers, write-only instruction registers, then the phase-current and test registers in the
// family's layout.
std::vector<RegisterInfo> DriveMotion::Registers(DriveFamily family, bool /*oldFirmware*/) {
    std::vector<RegisterInfo> out = {
        MotionRegister(kPositionActualInternalIndex, 0, kRegisterTypeInt32, 0, kRead, kNoWrite),
        MotionRegister(kTargetTorqueIndex, 0, kRegisterTypeInt16, 0, kRead, kWrite),
        MotionRegister(kTorqueDemandIndex, 0, kRegisterTypeInt16, 0, kRead, kNoWrite),
        MotionRegister(kTorqueActualIndex, 0, kRegisterTypeInt16, 0, kRead, kNoWrite),
        MotionRegister(kPhasingCommandIndex, 0, kRegisterTypeUint32, 0, kNoRead, kWrite),
        MotionRegister(kLoggerControlIndex, kLoggerPeriodSub, kRegisterTypeUint16, 1, kRead, kWrite),
        MotionRegister(kLoggerControlIndex, kLoggerRunSub, kRegisterTypeUint8, 0, kRead, kWrite),
        MotionRegister(kLoggerDataIndex, kLoggerCountSub, kRegisterTypeUint8, 0, kRead, kNoWrite),
        MotionRegister(kLoggerDataIndex, kLoggerIndexSub, kRegisterTypeUint16, 0, kRead, kWrite),
    };
    // The three fields of the logger sample selected by the index register; all are read-only.
    for (std::uint8_t sub : {kLoggerActualSub, kLoggerDemandSub, kLoggerTorqueSub}) {
        out.push_back(MotionRegister(kLoggerDataIndex, sub, kRegisterTypeInt32, 0, kRead, kNoWrite));
    }
    for (std::uint8_t n = 1; n <= kGeneralPurposeCount; ++n) {
        out.push_back(MotionRegister(kGeneralPurposeIndex, n, kRegisterTypeInt32, 0, kRead, kWrite));
    }
    // Each instruction register takes subindexes 1 to its count; they can be written but not read
    // back.
    const std::pair<std::uint16_t, std::uint8_t> instructions[] = {
        {kAccumulatorInstructionIndex, kAccumulatorInstructionCount},
        {kSequenceInstructionIndex, kSequenceInstructionCount},
        {kMacroControlIndex, kMacroControlCount},
    };
    for (const auto& [index, count] : instructions) {
        for (std::uint8_t sub = 1; sub <= count; ++sub) {
            out.push_back(MotionRegister(index, sub, kRegisterTypeInt32, 0, kNoRead, kWrite));
        }
    }
    // k388 puts phases A, B and C at three consecutive indexes, each at subindex 0. The other
    // families use one index with subindexes 1 to 3; Publish writes the same layout.
    if (family == DriveFamily::kK388) {
        for (std::uint8_t phase = 0; phase < kPhaseCount; ++phase) {
            out.push_back(MotionRegister(static_cast<std::uint16_t>(kPhaseCurrentAIndexK388 + phase), 0,
                                         kRegisterTypeInt16, 0, kRead, kNoWrite));
        }
        out.push_back(MotionRegister(kTestVoltageIndexK388, 0, kRegisterTypeInt16, 0, kRead, kWrite));
    } else {
        for (std::uint8_t phase = 1; phase <= kPhaseCount; ++phase) {
            out.push_back(
                MotionRegister(kPhaseCurrentsIndexK204, phase, kRegisterTypeInt16, 0, kRead, kNoWrite));
        }
        out.push_back(MotionRegister(kTestExcitationIndexK204, kTestVoltageSubK204, kRegisterTypeInt16, 0,
                                     kRead, kWrite));
        out.push_back(MotionRegister(kTestExcitationIndexK204, kTestFrequencySubK204, kRegisterTypeUint16,
                                     kTestFrequencyDefault, kRead, kWrite));
    }
    return out;
}

// Refresh runs before axis_.PowerOn, so the axis powers on with the present settings and motor.
// The accumulator starts from 0 at each power-on.
void DriveMotion::PowerOn() {
    stale_ = true;
    accumulator_ = 0;
    Refresh();
    axis_.PowerOn();
    // Modes of operation is signed, so the test mode reads as -1.
    axis_.SetMode(static_cast<std::int8_t>(Get(kModesOfOperationIndex, 0)));
    set_(kDcLinkVoltageIndex, 0, Rounded(axis_.Hardware().busVoltage / kMilli, kRegisterTypeUint32));
    Publish();
}

simmodel::PidGains DriveMotion::PidGainsOf(std::uint16_t index, const PidGainSubs& subs, double scale) const {
    auto gain = [this, index](std::uint8_t sub) {
        return sub == 0 ? 0.0 : static_cast<double>(Get(index, sub));
    };
    simmodel::PidGains gains;
    gains.kp = gain(subs.proportional);
    gains.ki = gain(subs.integral);
    gains.kd = gain(subs.derivative);
    gains.antiWindup = gain(subs.antiWindup);
    gains.velocityFeedForward = gain(subs.velocityFeedForward);
    gains.accelerationFeedForward = gain(subs.accelerationFeedForward);
    gains.integralLimit = gain(subs.integralLimit);
    gains.scale = scale;
    return gains;
}

// Starts from hardware_ (resistance, inductance, inertia, friction, power-on angle) and overrides
// only what registers give. The torque constant is rated torque over rated current, e.g. 310 /
// 3520 = 0.088. When either register is 0, the fall-backs give the same 0.31 / 3.52.
simmodel::MotorParameters DriveMotion::MotorFromRegisters() const {
    simmodel::MotorParameters motor = hardware_;
    const std::int64_t type = Get(kMotorTypeIndex, 0);
    motor.winding = type == kMotorTypeBlac || type == kMotorTypeBldc ? simmodel::Winding::kThreePhase
                    : type == kMotorTypeStepper                      ? simmodel::Winding::kTwoPhase
                                                                     : simmodel::Winding::kDc;
    // A pole-pair register of 0 or below counts as 1.
    motor.polePairs = static_cast<int>(std::max<std::int64_t>(Get(kPolePairsIndex, 0), 1));
    const std::int64_t ratedCurrent = Get(kMotorRatedCurrentIndex, 0);
    const std::int64_t ratedTorque = Get(kMotorRatedTorqueIndex, 0);
    motor.torqueConstant = ratedCurrent > 0 && ratedTorque > 0
                               ? static_cast<double>(ratedTorque) / static_cast<double>(ratedCurrent)
                               : kDefaultRatedTorque / kDefaultRatedCurrent;
    // Counts per revolution are increments over revolutions, e.g. 4000 / 2 = 2000. Either being 0
    // or below falls back to 2000.
    const std::int64_t increments = Get(kEncoderResolutionIndex, 1);
    const std::int64_t revolutions = Get(kEncoderResolutionIndex, 2);
    motor.countsPerRevolution = increments > 0 && revolutions > 0
                                    ? static_cast<double>(increments) / static_cast<double>(revolutions)
                                    : kDefaultCountsPerRevolution;
    return motor;
}

// Rebuilds ServoSettings from scratch from the registers, hands them to the axis, then updates the
// motor if it changed.
void DriveMotion::Refresh() {
    if (!stale_) {
        return;
    }
    stale_ = false;
    const bool k204 = family_ == DriveFamily::kK204;
    ServoSettings s;

    // Old firmware has a fixed sense resistor and amplifier gain; newer firmware reads both from
    // registers in their units.
    double resistance = kSenseResistanceOldK388;
    double gain = kSenseGainOldK388;
    if (!oldFirmware_) {
        resistance = static_cast<double>(Get(kCurrentSenseIndex, kSenseResistanceSub)) * kSenseResistanceUnit;
        gain = static_cast<double>(Get(kCurrentSenseIndex, kSenseGainSub)) * kSenseGainUnit;
        if (k204) {
            const std::int64_t range = Get(kMaxCurrentRangeIndex, 0);
            // On k204 a nonzero current range multiplies the gain by twice the range; a range of 0
            // leaves it as it is.
            gain *= range == 0 ? 1.0 : 2.0 * static_cast<double>(range);
        }
    }
    // For old k388 firmware: 34.84 x 0.01 x 1024 / 3.3 is about 108.1 ADC counts per ampere.
    s.countsPerAmpere = gain * resistance * kAdcCounts / (k204 ? kAdcReferenceK204 : kAdcReferenceK388);
    const std::int64_t ratedCurrent = Get(kMotorRatedCurrentIndex, 0);
    // The rated current register is in mA: 3520 gives 3.52 A.
    s.ratedCurrent = ratedCurrent > 0 ? static_cast<double>(ratedCurrent) * kMilli : kDefaultRatedCurrent;

    const double scale = oldFirmware_ ? kGainScaleOldK388 : kGainScale;
    s.current.kp = static_cast<double>(Get(kTorqueParameterSetIndex, 1));
    s.current.ki = static_cast<double>(Get(kTorqueParameterSetIndex, 2));
    s.current.kpScale = kCurrentGainScale;
    // Old firmware scales the current loop's integral gain like its other gains; the proportional
    // gain keeps scale 16.
    s.current.kiScale = oldFirmware_ ? kGainScaleOldK388 : kCurrentGainScale;
    s.velocity = PidGainsOf(kVelocityGainsIndex, kVelocityGainSubs, scale);
    s.position = PidGainsOf(kPositionGainsIndex, kPositionGainSubs, scale);

    const auto maxTorque = static_cast<double>(Get(kMaxTorqueIndex, 0));
    const auto maxCurrent = static_cast<double>(Get(kMaxCurrentIndex, 0));
    // Each limit is the tightest of max torque, max current and its own register. Example: max
    // torque 2000, max current 1500 and positive limit 3000 give 1500; a negative limit of -3000
    // gives -1500. A max torque or max current of 0 gives a limit of 0.
    s.positiveTorqueLimit =
        std::min({maxTorque, maxCurrent, static_cast<double>(Get(kPositiveTorqueLimitIndex, 0))});
    s.negativeTorqueLimit =
        std::max({-maxTorque, -maxCurrent, static_cast<double>(Get(kNegativeTorqueLimitIndex, 0))});

    // The profile velocity is clipped to the velocity limit only when a limit exists.
    s.velocityLimit = SmallestLimit(Get(kMaxProfileVelocityIndex, 0), Get(kMaxMotorSpeedIndex, 0));
    const auto profileVelocity = static_cast<double>(Get(kProfileVelocityIndex, 0));
    s.profile.velocity = s.velocityLimit > 0.0 ? std::min(profileVelocity, s.velocityLimit) : profileVelocity;
    const std::int64_t maxAcceleration = Get(kMaxAccelerationIndex, 0);
    const std::int64_t maxDeceleration = Get(kMaxDecelerationIndex, 0);
    s.profile.acceleration = Rate(Get(kProfileAccelerationIndex, 0), maxAcceleration);
    s.profile.deceleration = Rate(Get(kProfileDecelerationIndex, 0), maxDeceleration);
    // Quick-stop deceleration has no maximum to clip it. When its register is 0, the max
    // deceleration is used instead.
    s.quickStopDeceleration = Rate(Get(kQuickStopDecelerationIndex, 0), 0);
    if (s.quickStopDeceleration == 0.0) {
        s.quickStopDeceleration = static_cast<double>(maxDeceleration);
    }
    s.torqueSlope = static_cast<double>(Get(kTorqueSlopeIndex, 0));
    s.targetVelocity = static_cast<double>(Get(kTargetVelocityIndex, 0));
    s.targetTorque = static_cast<double>(Get(kTargetTorqueIndex, 0));
    const std::uint16_t commandSource = oldFirmware_ ? kCommandSourceOldIndex : kCommandSourceIndex;
    // Targets count only when the command source register holds the network value; the register
    // index depends on the firmware.
    s.networkTargets = Get(commandSource, 0) == kCommandSourceNetwork;

    const std::int64_t window = Get(kFollowingErrorWindowIndex, 0);
    // -1 is the value the axis reads as no following-error check.
    s.followingErrorWindow = window >= kWindowOff ? -1.0 : static_cast<double>(window);
    s.followingErrorTime = static_cast<double>(Get(kFollowingErrorTimeoutIndex, 0)) * kMilli;
    s.positionWindow = static_cast<double>(Get(kPositionWindowIndex, 0));
    s.positionWindowTime = static_cast<double>(Get(kPositionWindowTimeIndex, 0)) * kMilli;
    s.velocityWindow = static_cast<double>(Get(kVelocityWindowIndex, 0));
    s.velocityWindowTime = static_cast<double>(Get(kVelocityWindowTimeIndex, 0)) * kMilli;
    s.velocityThreshold = static_cast<double>(Get(kVelocityThresholdIndex, 0));
    s.velocityThresholdTime = static_cast<double>(Get(kVelocityThresholdTimeIndex, 0)) * kMilli;

    s.homing.method = static_cast<int>(Get(kHomingMethodIndex, 0));
    s.homing.switchSpeed = static_cast<double>(Get(kHomingSpeedsIndex, 1));
    s.homing.zeroSpeed = static_cast<double>(Get(kHomingSpeedsIndex, 2));
    s.homing.acceleration = static_cast<double>(Get(kHomingAccelerationIndex, 0));
    s.homing.timeout = static_cast<double>(Get(kHomingExtraIndex, 1)) * kMilli;
    const std::int64_t homingTorque = Get(kHomingExtraIndex, 2);
    // A homing torque register of 0 or below falls back to the max torque register.
    s.homingTorqueLimit = homingTorque > 0 ? static_cast<double>(homingTorque) : maxTorque;
    s.homeOffset = static_cast<double>(Get(kHomeOffsetIndex, 0));

    // k204 and k388 keep the phasing type, time and current in different registers. The time is in
    // ms.
    const std::int64_t phasingCurrent = k204 ? Get(kForcedAlignmentIndexK204, 2) : Get(kPhasingIndexK388, 3);
    s.phasing.type =
        static_cast<int>(k204 ? Get(kCommutationIndexK204, kPhasingTypeSubK204) : Get(kPhasingIndexK388, 1));
    s.phasing.time =
        static_cast<double>(k204 ? Get(kForcedAlignmentIndexK204, 1) : Get(kPhasingIndexK388, 2)) * kMilli;
    // The current is in thousandths of rated current: 500 with 3.52 A rated gives 1.76 A.
    s.phasing.current = static_cast<double>(phasingCurrent) / kPerMille * s.ratedCurrent;

    const std::int64_t testVoltage =
        k204 ? Get(kTestExcitationIndexK204, kTestVoltageSubK204) : Get(kTestVoltageIndexK388, 0);
    // The register is a fraction of kTestVoltageFull, scaled to the bus voltage, keeping its sign.
    s.test.amplitude = static_cast<double>(testVoltage) / kTestVoltageFull * axis_.Hardware().busVoltage;
    // k388 has no frequency register, so it always uses the default.
    s.test.frequency = k204 ? static_cast<double>(Get(kTestExcitationIndexK204, kTestFrequencySubK204))
                            : kTestFrequencyDefault;
    s.encoderSwapSetting = Get(kEncoderSwapIndex, 0) != 0;
    // Settings go to the axis on every refresh. The motor is replaced only when a field differs,
    // so an unchanged motor keeps its currents.
    axis_.SetSettings(s);

    const simmodel::MotorParameters motor = MotorFromRegisters();
    if (!SameMotor(motor, axis_.Motor().Motor())) {
        axis_.Motor().SetMotor(motor);
    }
}

// The index register selects the i-th oldest sample. An index at or past the logger's count shows
// a default LoggerSample instead.
void DriveMotion::PublishLoggerSample() {
    const auto index = static_cast<std::size_t>(Get(kLoggerDataIndex, kLoggerIndexSub));
    const simmodel::LoggerSample* sample = axis_.Logger().Sample(index);
    const simmodel::LoggerSample none;
    const simmodel::LoggerSample& shown = sample != nullptr ? *sample : none;
    set_(kLoggerDataIndex, kLoggerActualSub, shown.actual);
    set_(kLoggerDataIndex, kLoggerDemandSub, shown.demand);
    set_(kLoggerDataIndex, kLoggerTorqueSub, shown.torque);
}

// Rounds every value to its register type. The same position goes to both position registers, and
// the torque in thousandths also becomes current actual.
void DriveMotion::Publish() {
    const auto position = Rounded(axis_.PositionActual(), kRegisterTypeInt32);
    set_(kPositionActualInternalIndex, 0, position);
    set_(kPositionActualIndex, 0, position);
    set_(kPositionDemandIndex, 0, Rounded(axis_.PositionDemand(), kRegisterTypeInt32));
    set_(kVelocityActualIndex, 0, Rounded(axis_.VelocityActual(), kRegisterTypeInt32));
    set_(kVelocityDemandIndex, 0, Rounded(axis_.VelocityDemand(), kRegisterTypeInt32));
    const auto torque = Rounded(axis_.TorqueActual(), kRegisterTypeInt16);
    set_(kTorqueActualIndex, 0, torque);
    set_(kCurrentActualIndex, 0, torque);
    set_(kTorqueDemandIndex, 0, Rounded(axis_.TorqueDemand(), kRegisterTypeInt16));
    const auto phases = axis_.PhaseCurrentCounts();
    for (std::uint8_t phase = 0; phase < kPhaseCount; ++phase) {
        const auto counts = Rounded(phases[phase], kRegisterTypeInt16);
        if (family_ == DriveFamily::kK388) {
            set_(static_cast<std::uint16_t>(kPhaseCurrentAIndexK388 + phase), 0, counts);
        } else {
            set_(kPhaseCurrentsIndexK204, static_cast<std::uint8_t>(phase + 1), counts);
        }
    }
    set_(kLoggerDataIndex, kLoggerCountSub, static_cast<std::int64_t>(axis_.Logger().Count()));
    set_(kLoggerControlIndex, kLoggerRunSub, axis_.Logger().Recording() ? 1 : 0);
    PublishLoggerSample();
}

// Handles phasing and logger control here and passes any other address to MacroInstruction. A
// nullopt result means neither handled the register.
std::optional<WriteResult> DriveMotion::Write(std::uint16_t index, std::uint8_t subindex,
                                              std::int64_t value) {
    switch (RegisterAddress(index, subindex)) {
        case RegisterAddress(kPhasingCommandIndex, 0):
            // Only the exact command word starts phasing. Refresh runs first, so phasing uses the
            // present phasing settings.
            if (static_cast<std::uint32_t>(value) != kPhasingCommandWord) {
                return WriteResult::kRefused;
            }
            Refresh();
            axis_.StartPhasing();
            return WriteResult::kOk;
        case RegisterAddress(kLoggerControlIndex, kLoggerRunSub):
            // 1 starts recording with the period register's value and discards earlier samples; 0
            // stops and keeps them; any other value is refused. Count and sample are republished
            // at once either way.
            if (value == 1) {
                Refresh();
                axis_.StartLogger(static_cast<std::uint32_t>(Get(kLoggerControlIndex, kLoggerPeriodSub)));
            } else if (value == 0) {
                axis_.StopLogger();
            } else {
                return WriteResult::kRefused;
            }
            set_(kLoggerDataIndex, kLoggerCountSub, static_cast<std::int64_t>(axis_.Logger().Count()));
            PublishLoggerSample();
            return WriteResult::kOk;
        case RegisterAddress(kLoggerDataIndex, kLoggerIndexSub):
            // The index must lie in [0, kDataLoggerCapacity). It is stored before the sample is
            // republished, because PublishLoggerSample reads it back through Get.
            if (value < 0 || static_cast<std::size_t>(value) >= simmodel::kDataLoggerCapacity) {
                return WriteResult::kRefused;
            }
            set_(index, subindex, value);
            PublishLoggerSample();
            return WriteResult::kOk;
        default:
            break;
    }
    return MacroInstruction(index, subindex, value);
}

std::optional<WriteResult> DriveMotion::MacroInstruction(std::uint16_t index, std::uint8_t subindex,
                                                         std::int64_t value) {
    if (index == kSequenceInstructionIndex || index == kMacroControlIndex) {
        // No macro program is stored in the drive: the sequence and macro-control instructions,
        // the end of program among them, are taken and have nothing to act on.
        return WriteResult::kOk;
    }
    if (index != kAccumulatorInstructionIndex) {
        return std::nullopt;
    }
    // Two's-complement arithmetic on 32 bits, wrapping as the drive's does.
    const auto operand = static_cast<std::int32_t>(value);
    const auto acc = static_cast<std::uint32_t>(accumulator_);
    const auto op = static_cast<std::uint32_t>(operand);
    auto store = [this](std::uint32_t bits) { accumulator_ = static_cast<std::int32_t>(bits); };
    auto isRegister = [operand] { return operand >= 1 && operand <= kGeneralPurposeCount; };
    constexpr int kBits = 32;
    // Subindexes 1 to 11: add, complement (operand ignored), divide, xor, multiply, and, or, store
    // to a general-purpose register, subtract, load from one, shift. Any other subindex is
    // refused.
    switch (subindex) {
        case 1:
            store(acc + op);
            break;
        case 2:
            store(~acc);
            break;
        case 3:
            // Dividing by 0 raises the error, and the lowest int32 divided by -1 would overflow;
            // both leave the accumulator unchanged. Otherwise division truncates toward zero: -7 /
            // 2 gives -3.
            if (operand == 0) {
                raise_(kErrorStandAloneDivideByZero);
            } else if (!(accumulator_ == std::numeric_limits<std::int32_t>::min() && operand == -1)) {
                accumulator_ /= operand;
            }
            break;
        case 4:
            store(acc ^ op);
            break;
        case 5:
            store(acc * op);
            break;
        case 6:
            store(acc & op);
            break;
        case 7:
            store(acc | op);
            break;
        case 8:
            // The operand must be a register number from 1 to kGeneralPurposeCount; otherwise the
            // write is refused and nothing changes.
            if (!isRegister()) {
                return WriteResult::kRefused;
            }
            set_(kGeneralPurposeIndex, static_cast<std::uint8_t>(operand), accumulator_);
            break;
        case 9:
            store(acc - op);
            break;
        case 10:
            if (!isRegister()) {
                return WriteResult::kRefused;
            }
            accumulator_ =
                static_cast<std::int32_t>(Get(kGeneralPurposeIndex, static_cast<std::uint8_t>(operand)));
            break;
        case 11:
            // Shift distances run from -31 to 31. A positive one shifts left and drops the high
            // bits; a negative one shifts the signed accumulator right by its magnitude.
            if (operand <= -kBits || operand >= kBits) {
                return WriteResult::kRefused;
            }
            if (operand >= 0) {
                store(acc << operand);
            } else {
                accumulator_ >>= -operand;
            }
            break;
        default:
            return WriteResult::kRefused;
    }
    return WriteResult::kOk;
}

// Refresh runs before the mode switch, so the new mode starts with the present settings.
void DriveMotion::ModeChanged(std::int8_t mode) {
    Refresh();
    axis_.SetMode(mode);
}

// Halt follows the bit's level on every change. The new-set-point bit acts only on its edges: the
// rising edge starts homing or hands over a set-point, and the falling edge ends the handshake.
void DriveMotion::ControlwordChanged(std::uint16_t before, std::uint16_t after) {
    Refresh();
    axis_.SetHalt((after & kControlHalt) != 0);
    const bool wasSet = (before & kControlNewSetPoint) != 0;
    const bool isSet = (after & kControlNewSetPoint) != 0;
    if (isSet && !wasSet) {
        if (axis_.Mode() == kModeHoming) {
            axis_.StartHoming();
            Publish();  // method 35 has moved the zero already
        } else {
            // Takes the target register as it stands at the edge, with the change-immediately and
            // relative bits of the same controlword.
            axis_.NewSetPoint(static_cast<double>(Get(kTargetPositionIndex, 0)),
                              (after & kControlChangeImmediately) != 0, (after & kControlRelative) != 0);
        }
    } else if (!isSet && wasSet) {
        axis_.ReleaseSetPoint();
    }
}

// Only OperationEnabled and QuickStopActive keep voltage on the motor; every other state switches
// the power stage off.
void DriveMotion::StateEntered(Cia402State state) {
    Refresh();
    switch (state) {
        case Cia402State::kOperationEnabled:
            axis_.SetPowerStage(simmodel::PowerStage::kEnabled);
            break;
        case Cia402State::kQuickStopActive:
            axis_.SetPowerStage(simmodel::PowerStage::kQuickStop);
            break;
        default:
            axis_.SetPowerStage(simmodel::PowerStage::kOff);
            break;
    }
}

// Runs the span in steps of at most one outer period, so the statusword callback sees each
// period's bits. For example, 2.5 ms with a 1 ms outer period runs 1, 1 and 0.5 ms, and the axis
// keeps any part shorter than a loop period for later. A span of 0 runs no step but still
// publishes.
void DriveMotion::Advance(std::chrono::nanoseconds span, const std::function<void()>& statusword) {
    Refresh();
    std::int64_t left = span.count();
    const std::int64_t chunk = axis_.OuterPeriodNanoseconds();
    while (left > 0) {
        const std::int64_t step = std::min(left, chunk);
        axis_.Advance(step);
        left -= step;
        statusword();
    }
    Publish();
}

// Only one phase can be open at a time: opening another replaces it. Clearing a phase closes it
// only if that phase is the one open.
void DriveMotion::SetFault(MotionFault fault, bool active) {
    simmodel::MotorLoad& motor = axis_.Motor();
    auto openPhase = [&motor, active](simmodel::Phase phase) {
        if (active) {
            motor.SetOpenPhase(phase);
        } else if (motor.OpenPhase() == phase) {
            motor.SetOpenPhase(std::nullopt);
        }
    };
    switch (fault) {
        case MotionFault::kNeverEnables:
            neverEnables_ = active;
            break;
        case MotionFault::kHomingTimeout:
            axis_.SetHomingSensorsDead(active);
            break;
        case MotionFault::kBlockedRotor:
            motor.SetBlocked(active);
            break;
        case MotionFault::kOpenPhaseA:
            openPhase(simmodel::Phase::kA);
            break;
        case MotionFault::kOpenPhaseB:
            openPhase(simmodel::Phase::kB);
            break;
        case MotionFault::kOpenPhaseC:
            openPhase(simmodel::Phase::kC);
            break;
    }
}

// Clears every injected fault at once, including any open phase.
void DriveMotion::ClearFaults() {
    neverEnables_ = false;
    axis_.SetHomingSensorsDead(false);
    axis_.Motor().SetBlocked(false);
    axis_.Motor().SetOpenPhase(std::nullopt);
}

// Marking stale forces Refresh to rebuild the motor from the new hardware and the motor registers.
void DriveMotion::SetMotorHardware(const simmodel::MotorParameters& motor) {
    hardware_ = motor;
    stale_ = true;
    Refresh();
}

// The layout goes straight to the motor load; position and speed are kept.
void DriveMotion::SetAxisLayout(const simmodel::AxisLayout& layout) {
    axis_.Motor().SetLayout(layout);
}

}  // namespace kinetra::sim
