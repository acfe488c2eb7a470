#include "LoopTestEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "drivetests/DriveTestSteps.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/scaling/RegisterIdMap.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kLoggerPeriodSubindex = 1;
constexpr std::uint8_t kLoggerRunSubindex = 2;
constexpr std::uint8_t kLoggerCountSubindex = 2;
constexpr std::uint8_t kLoggerSelectSubindex = 3;
constexpr std::uint8_t kLoggerActualSubindex = 4;
constexpr std::uint8_t kLoggerDemandSubindex = 5;
constexpr std::uint8_t kLoggerTorqueSubindex = 6;
constexpr std::uint16_t kRelativeClearMask = 0xFFAF;   // bits 4 (new set-point) and 6 (relative)
constexpr std::uint16_t kRelativeTriggerBits = 0x70;   // bits 4, 5 (change at once) and 6
// The controlword of operation enabled: disable operation on it gives operation disabled.
constexpr std::int32_t kEnabledControlword = 0x000F;
// Longest wait a step computes, so that no deadline overflows the clock.
constexpr std::int64_t kLongestWaitUs = std::int64_t{1} << 50;

std::mutex clockMutex;
LoopTestClock loopClock;

Clock::time_point Now() {
    std::function<Clock::time_point()> now;
    {
        std::lock_guard lock(clockMutex);
        now = loopClock.now;
    }
    return now ? now() : Clock::now();
}

void WaitUntil(Clock::time_point deadline, const LoopAbort& abort) {
    std::function<void(Clock::time_point, const LoopAbort&)> wait;
    {
        std::lock_guard lock(clockMutex);
        wait = loopClock.waitUntil;
    }
    if (wait) {
        wait(deadline, abort);
    } else {
        abort.WaitUntil(deadline);
    }
}

// Waits microseconds (bounded) from now, or until the abort flag is set.
void WaitFor(std::int64_t microseconds, const LoopAbort& abort) {
    WaitUntil(Now() + std::chrono::microseconds(std::clamp<std::int64_t>(microseconds, 0, kLongestWaitUs)), abort);
}

std::int32_t Saturated(double value) {
    if (!std::isfinite(value)) {
        return value > 0 ? std::numeric_limits<std::int32_t>::max() : 0;
    }
    const double truncated = std::trunc(value);
    return static_cast<std::int32_t>(std::clamp(truncated, double{std::numeric_limits<std::int32_t>::min()},
                                                double{std::numeric_limits<std::int32_t>::max()}));
}

std::int32_t Negated(std::int32_t value) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(-std::int64_t{value}, std::numeric_limits<std::int32_t>::max()));
}

// A dictionary value read as unsigned 32-bit; 0 when the register is absent.
double DictionaryUnsigned(std::uint16_t index) {
    const RegisterEntry* entry = FindRegisterEntry(index, 0);
    if (entry == nullptr) {
        return 0.0;
    }
    const std::optional<std::int64_t> value = ReadEntryValue(*entry);
    return value ? static_cast<double>(static_cast<std::uint32_t>(*value)) : 0.0;
}

struct LoopWrite {
    std::uint16_t index;
    std::uint8_t subindex;
    std::int32_t width;
    std::int64_t value;
};

// Writes in order, checking the abort flag before each write. False at the first failure or abort.
bool WriteAll(const std::vector<LoopWrite>& writes, const LoopAbort& abort) {
    for (const LoopWrite& write : writes) {
        if (abort.IsSet() || !WriteValueAtWidth(write.index, write.subindex, write.width, write.value)) {
            return false;
        }
    }
    return true;
}

bool StartLogger(std::int32_t acquisitionTime, const LoopAbort& abort) {
    return WriteAll({{kLoggerControlIndex, kLoggerPeriodSubindex, 2, acquisitionTime},
                     {kLoggerControlIndex, kLoggerRunSubindex, 1, 1}},
                    abort);
}

// The profile registers of the position loop's move and cycle.
std::vector<LoopWrite> PositionProfileWrites(const LoopTestValues& v) {
    return {{kMaxAccelerationIndex, 0, 4, v.acceleration},          {kMaxDecelerationIndex, 0, 4, v.deceleration},
            {kMaxProfileVelocityIndex, 0, 4, v.velocity},           {kProfileAccelerationIndex, 0, 4, v.acceleration},
            {kProfileDecelerationIndex, 0, 4, v.deceleration}, {kProfileVelocityIndex, 0, 4, v.velocity}};
}

std::vector<LoopWrite> VelocityProfileWrites(const LoopTestValues& v) {
    return {{kMaxAccelerationIndex, 0, 4, v.acceleration},
            {kMaxDecelerationIndex, 0, 4, v.deceleration},
            {kProfileAccelerationIndex, 0, 4, v.acceleration},
            {kProfileDecelerationIndex, 0, 4, v.deceleration}};
}

std::int8_t ModeOf(LoopKind kind) {
    switch (kind) {
        case LoopKind::kCurrent:
            return kModeProfileTorque;
        case LoopKind::kVelocity:
            return kModeProfileVelocity;
        case LoopKind::kPosition:
            break;
    }
    return kModeProfilePosition;
}

bool DownloadContextGains(const LoopTestContext& context) {
    if (!context.gains) {
        return true;
    }
    std::vector<LoopGain> downloaded;
    const bool ok = DownloadLoopGains(context.gains(), false, &downloaded);
    if (context.downloaded && !downloaded.empty()) {
        context.downloaded(downloaded);
    }
    return ok;
}

bool WaitCapture(const LoopTestContext& context, Clock::time_point deadline) {
    WaitUntil(deadline, *context.abort);
    return true;
}

Clock::time_point CaptureDeadline(const LoopTestContext& context, const LoopTestValues& values) {
    return Now() + std::chrono::milliseconds(CaptureTimeMs(context.loopPeriodS, values.acquisitionTime, values.moveTime));
}

// The move of a monitor test after the drive was enabled (the current loop's logger and limits
// were written before the enable).
bool RunMonitorMove(const LoopTestContext& context) {
    const LoopAbort& abort = *context.abort;
    const LoopTestValues values = context.values();
    switch (context.kind) {
        case LoopKind::kPosition: {
            std::vector<LoopWrite> writes = PositionProfileWrites(values);
            writes.push_back({kTargetPositionRegister, 0, 4, values.displacement});
            if (!StartLogger(values.acquisitionTime, abort) || !WriteAll(writes, abort) || abort.IsSet() ||
                !TriggerRelativeSetPoint()) {
                return false;
            }
            return WaitCapture(context, CaptureDeadline(context, values));
        }
        case LoopKind::kVelocity: {
            if (!StartLogger(values.acquisitionTime, abort) || !WriteAll(VelocityProfileWrites(values), abort)) {
                return false;
            }
            const Clock::time_point deadline = CaptureDeadline(context, values);
            if (!WriteAll({{kLoopTargetVelocityIndex, 0, 4, values.velocity}}, abort)) {
                return false;
            }
            return WaitCapture(context, deadline);
        }
        case LoopKind::kCurrent: {
            const Clock::time_point deadline = CaptureDeadline(context, values);
            if (!WriteAll({{kLoopTargetTorqueIndex, 0, 2, values.targetTorque}}, abort)) {
                return false;
            }
            return WaitCapture(context, deadline);
        }
    }
    return false;
}

// The current loop's preparation: the logger starts before the drive is enabled.
bool PrepareTorqueStep(const LoopTestContext& context) {
    const LoopTestValues values = context.values();
    return StartLogger(values.acquisitionTime, *context.abort) &&
           WriteAll({{kMaxTorqueIndex, 0, 2, values.targetTorque},
                     {kMaxCurrentIndex, 0, 2, values.targetTorque},
                     {kTorqueSlopeIndex, 0, 4, values.torqueSlope}},
                    *context.abort);
}

// The direction's target; after a successful write the direction flips.
bool WriteDirectedTarget(const LoopTestContext& context, std::uint16_t index, std::int32_t value) {
    const bool reverse = context.reverse != nullptr && context.reverse->load();
    if (!WriteAll({{index, 0, 4, reverse ? Negated(value) : value}}, *context.abort)) {
        return false;
    }
    if (context.reverse != nullptr) {
        context.reverse->store(!reverse);
    }
    return true;
}

bool RunOnlineCycle(const LoopTestContext& context) {
    const LoopAbort& abort = *context.abort;
    const LoopTestValues values = context.values();
    if (context.kind == LoopKind::kPosition) {
        if (!WriteAll(PositionProfileWrites(values), abort) ||
            !WriteDirectedTarget(context, kTargetPositionRegister, values.displacement)) {
            return false;
        }
        const Clock::time_point deadline = Now() + std::chrono::milliseconds(std::max(values.moveTime, 0));
        if (abort.IsSet() || !TriggerRelativeSetPoint()) {
            return false;
        }
        WaitUntil(deadline, abort);
        return true;
    }
    if (!WriteAll(VelocityProfileWrites(values), abort)) {
        return false;
    }
    const VelocityCycleTiming timing = VelocityCycleTimes(values);
    const Clock::time_point hold = Now() + std::chrono::milliseconds(std::max<std::int64_t>(timing.holdMs, 0));
    if (!WriteDirectedTarget(context, kLoopTargetVelocityIndex, values.velocity)) {
        return false;
    }
    WaitUntil(hold, abort);
    const Clock::time_point ramp = Now() + std::chrono::microseconds(static_cast<std::int64_t>(
                                               std::clamp(timing.rampMs * 1000.0, 0.0, double(kLongestWaitUs))));
    if (!WriteAll({{kLoopTargetVelocityIndex, 0, 4, 0}}, abort)) {
        return false;
    }
    WaitUntil(ramp, abort);
    return true;
}

bool EnableForSequence(const LoopTestContext& context) {
    return !context.abort->IsSet() && WriteModeOfOperation(ModeOf(context.kind)) &&
           EnableDriveForLoopTest(*context.abort) == LoopEnableResult::kEnabled;
}

}  // namespace

std::uint32_t LoopTestDoneMessage(LoopKind kind) {
    switch (kind) {
        case LoopKind::kCurrent:
            return WM_ILOOP_TEST_DONE;
        case LoopKind::kVelocity:
            return WM_VLOOP_TEST_DONE;
        case LoopKind::kPosition:
            break;
    }
    return WM_PLOOP_TEST_DONE;
}

LoopTestValues InitialLoopTestValues(LoopKind kind) {
    LoopTestValues values;
    switch (kind) {
        case LoopKind::kCurrent:
            values.targetTorque = 500;
            values.torqueSlope = 10000000;
            values.moveTime = 10;
            values.acquisitionTime = 1;
            break;
        case LoopKind::kVelocity:
            values.moveTime = 250;
            values.restTime = 1;
            break;
        case LoopKind::kPosition:
            values.moveTime = 1000;
            values.restTime = 1;
            break;
    }
    return values;
}

LoopTestValues& RememberedLoopTestValues(LoopKind kind) {
    static LoopTestValues current = InitialLoopTestValues(LoopKind::kCurrent);
    static LoopTestValues velocity = InitialLoopTestValues(LoopKind::kVelocity);
    static LoopTestValues position = InitialLoopTestValues(LoopKind::kPosition);
    switch (kind) {
        case LoopKind::kCurrent:
            return current;
        case LoopKind::kVelocity:
            return velocity;
        case LoopKind::kPosition:
            break;
    }
    return position;
}

void DeriveLoopTestValues(LoopKind kind, LoopTestValues& values) {
    constexpr double kProfileShare = 0.3;
    constexpr double kDisplacementSeconds = 0.1;
    constexpr double kRampSeconds = 0.002;
    if (kind == LoopKind::kCurrent) {
        return;
    }
    if (values.velocity == 0) {
        values.velocity = Saturated(DictionaryUnsigned(kMaxMotorSpeedIndex) * kProfileShare);
    }
    if (kind == LoopKind::kVelocity) {
        if (values.acceleration == 0) {
            values.acceleration = Saturated(values.velocity / kRampSeconds);
            values.deceleration = values.acceleration;
        }
        return;
    }
    if (values.acceleration == 0) {
        values.acceleration = Saturated(DictionaryUnsigned(kMaxAccelerationIndex) * kProfileShare);
    }
    if (values.deceleration == 0) {
        values.deceleration = Saturated(DictionaryUnsigned(kMaxDecelerationIndex) * kProfileShare);
    }
    if (values.displacement == 0) {
        values.displacement = Saturated(values.velocity * kDisplacementSeconds);
    }
}

std::int32_t DefaultAcquisitionTime(double loopPeriodS) {
    constexpr double kDefaultSampleSeconds = 0.01;
    return loopPeriodS > 0.0 ? Saturated(kDefaultSampleSeconds / loopPeriodS) : 0;
}

std::uint32_t CaptureTimeMs(double loopPeriodS, std::int32_t acquisitionTime, std::int32_t moveTime) {
    const double capture = std::trunc(loopPeriodS * kLoggerCapturePeriods * acquisitionTime * 1000.0);
    const std::uint32_t captureMs =
        std::isfinite(capture)
            ? static_cast<std::uint32_t>(std::clamp(capture, 0.0, double{std::numeric_limits<std::uint32_t>::max()}))
            : 0;
    return std::min(captureMs, static_cast<std::uint32_t>(moveTime));
}

std::int64_t StopWaitMs(LoopKind kind, LoopPlotMode mode, const LoopTestValues& values) {
    constexpr double kWaitMargin = 1.1;
    double testMs = values.moveTime;
    if (kind != LoopKind::kCurrent && mode == LoopPlotMode::kOnline) {
        testMs += static_cast<double>(values.restTime) * 1000.0;
    }
    return std::max<std::int64_t>(static_cast<std::int64_t>(std::trunc(testMs * kWaitMargin)), 0);
}

VelocityCycleTiming VelocityCycleTimes(const LoopTestValues& values) {
    VelocityCycleTiming timing;
    if (values.deceleration != 0) {
        timing.rampMs = static_cast<double>(values.velocity) / static_cast<double>(values.deceleration) * 1000.0;
    }
    const double move = values.moveTime;
    timing.holdMs = move >= timing.rampMs ? static_cast<std::int64_t>(std::trunc(move - timing.rampMs))
                                          : values.moveTime;
    return timing;
}

double LoggerSamplePeriodS(std::int32_t acquisitionTime, double loopPeriodS) {
    return acquisitionTime * loopPeriodS;
}

// --- clock ---------------------------------------------------------------------------------------

void LoopAbort::Set() {
    {
        std::lock_guard lock(mutex_);
        flag_.store(true);
    }
    changed_.notify_all();
}

void LoopAbort::Clear() {
    std::lock_guard lock(mutex_);
    flag_.store(false);
}

void LoopAbort::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return flag_.load(); });
}

LoopTestClock SetLoopTestClock(LoopTestClock replacement) {
    std::lock_guard lock(clockMutex);
    LoopTestClock previous = std::move(loopClock);
    loopClock = std::move(replacement);
    return previous;
}

// --- steps ---------------------------------------------------------------------------------------

std::vector<LoopGain> DictionaryGains(const std::vector<std::pair<std::uint16_t, std::uint8_t>>& registers) {
    std::vector<LoopGain> gains;
    for (const auto& [index, subindex] : registers) {
        const RegisterEntry* entry = FindRegisterEntry(index, subindex);
        if (entry == nullptr) {
            continue;
        }
        const std::optional<std::int64_t> value = ReadEntryValue(*entry);
        if (value) {
            gains.push_back({index, subindex, entry->size, *value});
        }
    }
    return gains;
}

LoopEnableResult EnableDriveForLoopTest(const LoopAbort& abort) {
    std::uint16_t statusword = 0;
    if (!ReadTestValue(kStatuswordRegister, 0, statusword) || abort.IsSet() || !EndStandAloneProgram() ||
        abort.IsSet()) {
        return abort.IsSet() ? LoopEnableResult::kAborted : LoopEnableResult::kFailed;
    }
    std::uint16_t controlword = 0;
    if (!ReadTestValue(kControlwordIndex, 0, controlword)) {
        return LoopEnableResult::kFailed;
    }
    for (const DriveCommand command : {kDriveCommandShutdown, kDriveCommandSwitchOn, kDriveCommandEnableOperation}) {
        if (abort.IsSet()) {
            return LoopEnableResult::kAborted;
        }
        if (LinkSendDriveCommand(command, controlword, &controlword, kTestTransferTimeoutMs) < 0) {
            ReportTransferFailure(TransferDirection::kWrite, kControlwordIndex, 0);
            return LoopEnableResult::kFailed;
        }
    }
    switch (WaitOperationEnabled(kLoopTestPauseMs, abort.Flag())) {
        case WaitResult::kEnabled:
            return LoopEnableResult::kEnabled;
        case WaitResult::kAborted:
            return LoopEnableResult::kAborted;
        case WaitResult::kFailed:
            break;
    }
    return LoopEnableResult::kFailed;
}

bool DownloadLoopGains(const std::vector<LoopGain>& gains, bool mirror, std::vector<LoopGain>* downloaded) {
    for (const LoopGain& gain : gains) {
        if (!WriteValueAtWidth(gain.index, gain.subindex, gain.width, gain.value)) {
            return false;
        }
        if (downloaded != nullptr) {
            downloaded->push_back(gain);
        }
        if (mirror && gain.index == kCurrentGainsIndex &&
            !WriteValueAtWidth(kCurrentGainsMirrorIndex, gain.subindex, gain.width, gain.value)) {
            return false;
        }
    }
    return true;
}

bool TriggerRelativeSetPoint() {
    return TriggerSetPoint(kRelativeClearMask, kRelativeTriggerBits);
}

void FinishLoopTest() {
    std::uint16_t read = 0;
    const std::int32_t controlword = ReadTestValue(kControlwordIndex, 0, read) ? read : kEnabledControlword;
    if (LinkSendDriveCommand(kDriveCommandDisableOperation, controlword, nullptr, kTestTransferTimeoutMs) < 0) {
        ReportTransferFailure(TransferDirection::kWrite, kControlwordIndex, 0);
    }
    WriteTestValue(kLoggerControlIndex, kLoggerRunSubindex, std::uint8_t{0});
    ShowDriveStateAfterTest();
}

bool SaveLoopLimits(LoopKind kind, std::vector<SavedRegister>& limits) {
    limits.clear();
    switch (kind) {
        case LoopKind::kPosition:
            for (const std::uint16_t index : {kMaxAccelerationIndex, kMaxDecelerationIndex, kMaxProfileVelocityIndex}) {
                limits.push_back(SaveDriveRegister(index, 0, 4));
            }
            return true;
        case LoopKind::kVelocity:
            for (const std::uint16_t index : {kMaxAccelerationIndex, kMaxDecelerationIndex}) {
                limits.push_back(SaveDriveRegister(index, 0, 4));
                if (!limits.back().value) {
                    return false;
                }
            }
            return true;
        case LoopKind::kCurrent:
            break;
    }
    const RegisterId source = FindRegisterId(kRegisterKeyCommandSource);
    const SavedRegister registers[] = {{source.index, source.subindex, 1, std::nullopt},
                                       {kMaxTorqueIndex, 0, 2, std::nullopt},
                                       {kMaxCurrentIndex, 0, 2, std::nullopt},
                                       {kTorqueSlopeIndex, 0, 4, std::nullopt}};
    for (const SavedRegister& reg : registers) {
        limits.push_back(SaveDriveRegister(reg.index, reg.subindex, reg.width));
        if (!limits.back().value) {
            return false;
        }
    }
    return true;
}

void RestoreLoopLimits(const std::vector<SavedRegister>& limits) {
    for (const SavedRegister& reg : limits) {
        if (reg.value) {
            WriteValueAtWidth(reg.index, reg.subindex, reg.width, *reg.value);
        }
    }
}

bool SelectNetworkCommandSource() {
    return WriteTestValue(kRegisterKeyCommandSource, std::uint8_t{0});
}

// --- sequences -----------------------------------------------------------------------------------

bool RunMonitorTest(const LoopTestContext& context) {
    bool ok = false;
    if (context.kind == LoopKind::kCurrent) {
        ok = !context.abort->IsSet() && WriteModeOfOperation(kModeProfileTorque) && PrepareTorqueStep(context) &&
             EnableDriveForLoopTest(*context.abort) == LoopEnableResult::kEnabled && RunMonitorMove(context);
    } else {
        ok = EnableForSequence(context) && !context.abort->IsSet() && DownloadContextGains(context) &&
             RunMonitorMove(context);
    }
    FinishLoopTest();
    return ok;
}

bool RunOnlineTest(const LoopTestContext& context) {
    bool ok = EnableForSequence(context);
    if (ok) {
        WaitFor(std::int64_t{kLoopTestPauseMs} * 1000, *context.abort);
        while (!context.abort->IsSet()) {
            if (!DownloadContextGains(context) || !RunOnlineCycle(context)) {
                ok = context.abort->IsSet();
                break;
            }
            WaitFor(std::int64_t{context.values().restTime} * 1000000, *context.abort);
        }
    }
    FinishLoopTest();
    return ok;
}

// --- engine --------------------------------------------------------------------------------------

LoopTestEngine::LoopTestEngine(LoopKind kind, double loopPeriodS)
    : kind_(kind), loopPeriodS_(loopPeriodS), values_(RememberedLoopTestValues(kind)) {}

LoopTestEngine::~LoopTestEngine() {
    abort_.Set();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void LoopTestEngine::SetValues(const LoopTestValues& values) {
    std::lock_guard lock(mutex_);
    values_ = values;
}

LoopTestValues LoopTestEngine::Values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void LoopTestEngine::SetGains(const std::vector<LoopGain>& gains) {
    std::lock_guard lock(mutex_);
    gains_ = gains;
}

std::vector<LoopGain> LoopTestEngine::TakeDownloadedGains() {
    std::lock_guard lock(mutex_);
    return std::exchange(downloaded_, {});
}

bool LoopTestEngine::Start(LoopPlotMode mode, WindowHandle window) {
    if (worker_.joinable()) {
        std::unique_lock lock(endMutex_);
        if (!ended_) {
            return false;
        }
        lock.unlock();
        worker_.join();
    }
    abort_.Clear();
    {
        std::lock_guard lock(endMutex_);
        ended_ = false;
    }
    try {
        worker_ = std::thread([this, mode, window] { Run(mode, window); });
    } catch (const std::system_error&) {
        return false;
    }
    pending_ = true;
    return true;
}

void LoopTestEngine::Run(LoopPlotMode mode, WindowHandle window) {
    LoopTestContext context;
    context.kind = kind_;
    context.loopPeriodS = loopPeriodS_;
    context.abort = &abort_;
    context.reverse = &reverse_;
    context.values = [this] { return Values(); };
    if (kind_ != LoopKind::kCurrent) {
        context.gains = [this] {
            std::lock_guard lock(mutex_);
            return gains_;
        };
        context.downloaded = [this](const std::vector<LoopGain>& gains) {
            std::lock_guard lock(mutex_);
            downloaded_.insert(downloaded_.end(), gains.begin(), gains.end());
        };
    }
    const bool monitor = kind_ == LoopKind::kCurrent || mode == LoopPlotMode::kMonitor;
    const bool ok = monitor ? RunMonitorTest(context) : RunOnlineTest(context);
    if (!abort_.IsSet()) {
        PostWindowMessage(window, LoopTestDoneMessage(kind_), 0, ok ? 0 : kLoopTestFailed);
    }
    {
        std::lock_guard lock(endMutex_);
        ended_ = true;
    }
    endChanged_.notify_all();
}

LoopTestEngine::StopOutcome LoopTestEngine::Stop(std::int64_t waitMs) {
    StopOutcome outcome;
    abort_.Set();
    if (!worker_.joinable()) {
        return outcome;
    }
    outcome.hadWorker = true;
    {
        std::unique_lock lock(endMutex_);
        outcome.endedInTime =
            endChanged_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(waitMs, 0)), [this] { return ended_; });
    }
    worker_.join();
    return outcome;
}

bool LoopTestEngine::TakeResult() {
    return std::exchange(pending_, false);
}

// --- read-back -----------------------------------------------------------------------------------

LoopReadBackResult ReadLoggerBack(LoopKind kind, double samplePeriodS, std::int32_t startPosition,
                                  const std::function<void(std::int32_t count)>& onCount,
                                  const std::function<void(const LoopReadBackPoint&)>& onSample) {
    LoopReadBackResult result;
    std::uint8_t count = 0;
    if (!ReadTestValue(kLoggerDataIndex, kLoggerCountSubindex, count)) {
        return result;
    }
    result.countRead = true;
    result.count = count;
    if (onCount) {
        onCount(count);
    }
    const bool position = kind == LoopKind::kPosition;
    std::int64_t previousActual = 0;
    std::int64_t previousDemand = 0;
    for (std::int32_t i = 0; i < result.count; ++i) {
        LoopReadBackPoint point;
        point.sample = i;
        point.timeMs = (i + 1) * samplePeriodS * 1000.0;
        if (!WriteTestValue(kLoggerDataIndex, kLoggerSelectSubindex, static_cast<std::uint16_t>(i)) ||
            !ReadTestValue(kLoggerDataIndex, kLoggerActualSubindex, point.actual) ||
            !ReadTestValue(kLoggerDataIndex, kLoggerDemandSubindex, point.demand) ||
            (kind != LoopKind::kCurrent && !ReadTestValue(kLoggerDataIndex, kLoggerTorqueSubindex, point.torque))) {
            break;
        }
        point.actualShown = point.actual;
        point.demandShown = point.demand;
        point.error = std::int64_t{point.demand} - point.actual;
        if (position) {
            point.actualShown -= startPosition;
            point.demandShown -= startPosition;
            if (i > 0 && samplePeriodS > 0.0) {
                point.actualVelocity = static_cast<double>(point.actual - previousActual) / samplePeriodS;
                point.demandVelocity = static_cast<double>(point.demand - previousDemand) / samplePeriodS;
            }
            previousActual = point.actual;
            previousDemand = point.demand;
        }
        ++result.read;
        if (onSample) {
            onSample(point);
        }
    }
    return result;
}
