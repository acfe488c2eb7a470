#include "drivetests/DriveTestSteps.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <QThread>

#include <mutex>
#include <thread>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ParameterTransfer.h"
#include "messagelog/MessageLog.h"
#include "ui/MessageBox.h"

namespace {

constexpr std::uint16_t kSetPointClearMask = 0xFFAF;  // bits 4 (new set-point) and 6 (relative)
constexpr std::uint16_t kSetPointTriggerBits = 0x30;  // bits 4 and 5 (change set immediately)

std::mutex timingMutex;
DriveTestTiming timing;

std::chrono::steady_clock::time_point Now() {
    std::function<std::chrono::steady_clock::time_point()> now;
    {
        std::lock_guard lock(timingMutex);
        now = timing.now;
    }
    return now ? now() : std::chrono::steady_clock::now();
}

void Pause(std::int32_t milliseconds) {
    std::function<void(std::int32_t)> pause;
    {
        std::lock_guard lock(timingMutex);
        pause = timing.pause;
    }
    if (pause) {
        pause(milliseconds);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

// An error box shown at once on the GUI thread; from another thread handed to the GUI thread
// without waiting for the answer, so that a worker never blocks on the user.
void ShowErrorBox(const QString& text) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        ShowMessageBox(text, MessageBoxIcon::kError, MessageBoxButtons::kOk);
        return;
    }
    QMetaObject::invokeMethod(
        app, [text] { ShowMessageBox(text, MessageBoxIcon::kError, MessageBoxButtons::kOk); },
        Qt::QueuedConnection);
}

std::uint64_t WidthMask(std::int32_t width) {
    return width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
}

}  // namespace

bool DriveConnected() {
    return ConnectedDriveInfo != nullptr;
}

DriveFamily ConnectedFamily() {
    return ConnectedDriveInfo == nullptr ? DriveFamily::kNone : FamilyOfProductCode(ConnectedDriveInfo->productCode);
}

bool ConnectedIsK204First() {
    return ConnectedDriveInfo != nullptr && ConnectedDriveInfo->productCode == kProductCodeK204First;
}

void ReportTransferFailure(TransferDirection direction, std::uint16_t index, std::uint8_t subindex) {
    AddMessage(kMessageError, direction == TransferDirection::kRead ? UploadFailedText(index, subindex)
                                                                    : DownloadFailedText(index, subindex));
}

bool ReadTestRegister(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t width) {
    if (LinkReadRegister(index, subindex, buffer, width, kTestTransferTimeoutMs) < 0) {
        ReportTransferFailure(TransferDirection::kRead, index, subindex);
        return false;
    }
    return true;
}

bool WriteTestRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer, std::int32_t width) {
    if (LinkWriteRegister(index, subindex, buffer, width, kTestTransferTimeoutMs) < 0) {
        ReportTransferFailure(TransferDirection::kWrite, index, subindex);
        return false;
    }
    return true;
}

bool EndStandAloneProgram() {
    return WriteTestValue(kStandAloneProgramIndex, kStandAloneEndSubindex, std::uint32_t{0});
}

bool SendEnableOperation() {
    std::uint16_t controlword = 0;
    if (!ReadTestValue(kControlwordIndex, 0, controlword)) {
        return false;
    }
    if (LinkSendDriveCommand(kDriveCommandSwitchOnEnableOperation, controlword, nullptr, kTestTransferTimeoutMs) < 0) {
        ReportTransferFailure(TransferDirection::kWrite, kControlwordIndex, 0);
        return false;
    }
    return true;
}

bool EnableOperationForTest() {
    return EndStandAloneProgram() && SendEnableOperation();
}

WaitResult WaitOperationEnabled(std::int32_t pauseMs, const std::atomic<bool>* abort) {
    std::uint32_t phasingTime = 0;
    if (!ReadTestValue(kRegisterKeyPhasingTime, phasingTime)) {
        phasingTime = 0;
    }
    const auto deadline = Now() + std::chrono::milliseconds(OperationEnabledTimeoutMs(phasingTime));
    const auto aborted = [abort] { return abort != nullptr && abort->load(); };
    for (;;) {
        std::uint16_t statusword = 0;
        if (!ReadTestValue(kStatuswordRegister, 0, statusword)) {
            return WaitResult::kFailed;
        }
        if (IsOperationEnabled(statusword)) {
            return aborted() ? WaitResult::kAborted : WaitResult::kEnabled;
        }
        Pause(pauseMs);
        // An abort wins over the time-out: an aborted wait shows no box.
        if (aborted()) {
            return WaitResult::kAborted;
        }
        if (Now() >= deadline) {
            ShowErrorBox(QString::fromLatin1(kOperationEnabledTimeoutText));
            return WaitResult::kFailed;
        }
    }
}

bool SetTestModeOfOperation() {
    return WriteModeOfOperation(kModeTest);
}

bool WriteModeOfOperation(std::int8_t mode) {
    return WriteTestValue(kModeOfOperationRegister, 0, mode);
}

bool TriggerProfileSetPoint() {
    return TriggerSetPoint(kSetPointClearMask, kSetPointTriggerBits);
}

bool TriggerSetPoint(std::uint16_t clearMask, std::uint16_t setBits) {
    std::uint16_t controlword = 0;
    if (!ReadTestValue(kControlwordIndex, 0, controlword)) {
        return false;
    }
    controlword &= clearMask;
    if (!WriteTestValue(kControlwordIndex, 0, controlword)) {
        return false;
    }
    controlword |= setBits;
    return WriteTestValue(kControlwordIndex, 0, controlword);
}

bool WriteStopControlword() {
    return WriteTestValue(kControlwordIndex, 0, kStopControlword);
}

bool WriteTestRegisterConfirmed(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                                std::int32_t width) {
    if (LinkWriteRegister(index, subindex, buffer, width, kTestTransferTimeoutMs) < 0 ||
        !ConfirmWrittenValue(index, subindex, buffer, width)) {
        ReportTransferFailure(TransferDirection::kWrite, index, subindex);
        return false;
    }
    return true;
}

bool ClearTestTargets(TestTargets targets) {
    bool cleared = true;
    if ((targets & kTestTargetTorque) != 0) {
        cleared = WriteTestValue(kTargetTorqueRegister, 0, std::int16_t{0}) && cleared;
    }
    if ((targets & kTestTargetVelocity) != 0) {
        cleared = WriteTestValue(kTargetVelocityRegister, 0, std::int32_t{0}) && cleared;
    }
    if ((targets & kTestTargetVoltage) != 0) {
        cleared = WriteTestValue(kRegisterKeyTestVoltage, std::int16_t{0}) && cleared;
    }
    return cleared;
}

bool ConfirmOperationDisabled() {
    const auto deadline = Now() + std::chrono::milliseconds(kStopConfirmTimeoutMs);
    for (;;) {
        // Read through the link's statusword read, so that the state shown is the one the end
        // left the drive in, also for a drive that sends its statusword only when asked.
        std::uint16_t statusword = 0;
        if (LinkReadStatusword(&statusword, kTestTransferTimeoutMs) < 0) {
            ReportTransferFailure(TransferDirection::kRead, kStatuswordRegister, 0);
            return false;
        }
        if ((statusword & kStatusOperationEnabled) == 0) {
            return true;
        }
        if (Now() >= deadline) {
            return false;
        }
        Pause(kStopConfirmPauseMs);
    }
}

bool SettleTestEnd(TestTargets targets) {
    const bool cleared = ClearTestTargets(targets);
    return ConfirmOperationDisabled() && cleared;
}

bool EndDriveTest(TestTargets targets) {
    WriteStopControlword();
    return SettleTestEnd(targets);
}

void ReportTestEnd(TestEnd reason, bool confirmed) {
    QStringList texts;
    if (reason == TestEnd::kDriveFault) {
        texts << QString::fromLatin1(kTestEndedByFaultText);
    } else if (reason == TestEnd::kDriveSilent) {
        texts << QString::fromLatin1(kTestEndedBySilenceText);
    }
    if (!confirmed) {
        texts << QString::fromLatin1(kDriveMayStillBeEnabledText);
    }
    if (texts.isEmpty()) {
        return;
    }
    for (const QString& text : texts) {
        AddMessage(kMessageError, text);
    }
    ShowErrorBox(texts.join(QLatin1Char('\n')));
}

TestPoll TestPollWatch::Poll(bool answered) {
    std::uint16_t statusword = 0;
    if (!answered || !ReadTestValue(kStatuswordRegister, 0, statusword)) {
        return {++failedInRow_ >= kSilentPolls ? std::optional<TestEnd>(TestEnd::kDriveSilent) : std::nullopt,
                std::nullopt};
    }
    failedInRow_ = 0;
    if ((statusword & kStatusFault) != 0) {
        return {TestEnd::kDriveFault, std::nullopt};
    }
    return {std::nullopt, statusword};
}

bool SetTestExcitation(std::int32_t percent, std::int32_t frequency) {
    if (!WriteTestValue(kRegisterKeyTestVoltage, TestVoltageWord(percent))) {
        return false;
    }
    if (!DriveConnected() || ConnectedFamily() == DriveFamily::kK388) {
        return true;
    }
    return WriteTestValue(kExcitationFrequencyIndex, kExcitationFrequencySubindex,
                          static_cast<std::uint16_t>(frequency));
}

bool TestedValuesDiffer(const std::vector<TestedValue>& values) {
    for (const TestedValue& value : values) {
        const std::uint64_t mask = WidthMask(value.width);
        if ((static_cast<std::uint64_t>(value.tested) & mask) != (static_cast<std::uint64_t>(value.saved) & mask)) {
            return true;
        }
    }
    return false;
}

bool OfferDictionaryApply(const std::vector<TestedValue>& values) {
    if (!TestedValuesDiffer(values)) {
        return false;
    }
    if (ShowMessageBox(QString::fromLatin1(kApplyTestedValuesText), MessageBoxIcon::kQuestion,
                       MessageBoxButtons::kYesNo) != MessageBoxResult::kYes) {
        return false;
    }
    for (const TestedValue& value : values) {
        SetRegisterValue(value.index, value.subindex, value.tested);
    }
    return true;
}

DriveTestTiming SetDriveTestTiming(DriveTestTiming replacement) {
    std::lock_guard lock(timingMutex);
    DriveTestTiming previous = std::move(timing);
    timing = std::move(replacement);
    return previous;
}
