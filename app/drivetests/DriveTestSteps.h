// The steps every drive test takes with the connected drive: single register transfers with a
// short time-out and a log row for each failure, ending the stand-alone program, enabling
// operation and waiting for it, switching the mode of operation, handing a new set-point to the
// profile generator, stopping, the end of a test (its targets left at zero and the stop confirmed
// by the statusword), the watch over a running test's polls, the test excitation, and the offer to
// keep tested values.
//
// Threads: every step may run on any thread (the test dialogs call them on the GUI thread, the
// loop-test workers on their own). The link serialises the transfers; failure rows go through
// AddMessage, which any thread may call. The boxes of WaitOperationEnabled and ReportTestEnd are
// shown at once on the GUI thread and handed to it, without waiting, from any other thread.
// OfferDictionaryApply asks a question and writes the dictionary: GUI thread only.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/LinkConstants.h"
#include "kinetra/scaling/RegisterIdMap.h"

// Time-out of every transfer of the drive tests.
inline constexpr std::int32_t kTestTransferTimeoutMs = 200;

// CiA 402 registers and words of the tests.
inline constexpr std::uint16_t kStatuswordRegister = 0x6041;
inline constexpr std::uint16_t kModeOfOperationRegister = 0x6060;
inline constexpr std::uint16_t kPositionActualRegister = 0x6063;
inline constexpr std::uint16_t kTargetPositionRegister = 0x607A;
inline constexpr std::uint16_t kStandAloneProgramIndex = 0x2C02;
inline constexpr std::uint8_t kStandAloneEndSubindex = 3;
inline constexpr std::uint16_t kExcitationFrequencyIndex = 0x2D00;
inline constexpr std::uint8_t kExcitationFrequencySubindex = 2;
inline constexpr std::uint16_t kOperationEnabledMask = 0x406F;
inline constexpr std::uint16_t kOperationEnabledValue = 0x4027;
inline constexpr std::uint16_t kStopControlword = 7;

// Modes of operation the tests write.
inline constexpr std::int8_t kModeProfilePosition = 1;
inline constexpr std::int8_t kModeProfileVelocity = 3;
inline constexpr std::int8_t kModeProfileTorque = 4;
inline constexpr std::int8_t kModeHoming = 6;
inline constexpr std::int8_t kModeTest = -1;

// The time-out box of the wait.
inline constexpr char kOperationEnabledTimeoutText[] = "Transition to 'Operation enabled' status not posible.";
// The question of OfferDictionaryApply.
inline constexpr char kApplyTestedValuesText[] =
    "Apply new configure parameters to current configuration?\n\n"
    "New configuration will not be downloaded to drive.";

enum class TransferDirection { kRead, kWrite };

// Whether a drive is connected, and its family (kNone with none or an unknown product code).
bool DriveConnected();
DriveFamily ConnectedFamily();
// Whether the connected drive has the first product code of family k204.
bool ConnectedIsK204First();

// One error row: "Upload from drive failed - ..." or "Download to drive failed - ...".
void ReportTransferFailure(TransferDirection direction, std::uint16_t index, std::uint8_t subindex);

// One transfer of width bytes (1, 2 or 4) with the tests' time-out; a failure is reported. True on
// success.
bool ReadTestRegister(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t width);
bool WriteTestRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer, std::int32_t width);

// The same at the width of T; a failed read leaves value untouched.
template <class T>
bool ReadTestValue(std::uint16_t index, std::uint8_t subindex, T& value) {
    return ReadTestRegister(index, subindex, &value, static_cast<std::int32_t>(sizeof(T)));
}
template <class T>
bool WriteTestValue(std::uint16_t index, std::uint8_t subindex, T value) {
    return WriteTestRegister(index, subindex, &value, static_cast<std::int32_t>(sizeof(T)));
}

// The same for a register named by a key of the register-id map, resolved at each use.
template <class T>
bool ReadTestValue(RegisterKey key, T& value) {
    const RegisterId id = FindRegisterId(key);
    return ReadTestValue(id.index, id.subindex, value);
}
template <class T>
bool WriteTestValue(RegisterKey key, T value) {
    const RegisterId id = FindRegisterId(key);
    return WriteTestValue(id.index, id.subindex, value);
}

// Writes 0 to 0x2C02:3 (4 bytes): ends a stand-alone program running on the drive.
bool EndStandAloneProgram();

// Reads the controlword and sends "switch on and enable operation" on it. Stops at the first
// failure, reporting it (a failed command as a failed write of 0x6040:0).
bool SendEnableOperation();

// EndStandAloneProgram, then SendEnableOperation.
bool EnableOperationForTest();

// Whether a statusword shows operation enabled with bit 14 (the drive's phasing) set.
constexpr bool IsOperationEnabled(std::uint16_t statusword) {
    return (statusword & kOperationEnabledMask) == kOperationEnabledValue;
}

// The wait's time-out in milliseconds for a phasing time: six times it, or 1000 ms for 0. 64-bit,
// so that no phasing time overflows it.
constexpr std::int64_t OperationEnabledTimeoutMs(std::uint32_t phasingTimeMs) {
    return phasingTimeMs == 0 ? 1000 : std::int64_t{phasingTimeMs} * 6;
}

enum class WaitResult { kEnabled, kFailed, kAborted };

// Waits until the statusword shows operation enabled, polling it every pauseMs. Failed when a
// statusword read fails (reported, no box) or the time-out passes (the time-out box); aborted as
// soon as abort (when given) is seen set, before any time-out box.
WaitResult WaitOperationEnabled(std::int32_t pauseMs, const std::atomic<bool>* abort = nullptr);

// Writes the test mode of operation (-1); a failure is reported, the result is the write's.
bool SetTestModeOfOperation();
// Writes a mode of operation (1 byte).
bool WriteModeOfOperation(std::int8_t mode);

// Hands a written target position to the profile generator: the controlword with bits 4 and 6
// cleared, then with bits 4 and 5 set. Stops at the first failure.
bool TriggerProfileSetPoint();

// The same with the bits given: reads the controlword, writes it ANDed with clearMask, then ORed
// with setBits. A failed read is reported as an upload failure of 0x6040:0, a failed write as a
// download failure.
bool TriggerSetPoint(std::uint16_t clearMask, std::uint16_t setBits);

// Writes controlword 7 (quick stop inactive, operation disabled); a failure is reported.
bool WriteStopControlword();

// --- the end of a test ---------------------------------------------------------------------------
// Whatever ends a test that moved the motor or drove current (done, stopped, closed, failed), the
// targets it commanded are left at zero in the drive, and the drive must show by its statusword
// that operation is no longer enabled; where it does not, the user is told that it may still be.

// The targets a test commands motion or current with (a set of flags).
using TestTargets = std::uint8_t;
inline constexpr TestTargets kNoTestTargets = 0;
inline constexpr TestTargets kTestTargetTorque = 1;    // 0x6071:0, 2 bytes
inline constexpr TestTargets kTestTargetVelocity = 2;  // 0x60FF:0, 4 bytes
inline constexpr TestTargets kTestTargetVoltage = 4;   // the test voltage (register key 5), 2 bytes

inline constexpr std::uint16_t kTargetTorqueRegister = 0x6071;
inline constexpr std::uint16_t kTargetVelocityRegister = 0x60FF;

// Why a running test ended.
enum class TestEnd { kStopped, kDriveFault, kDriveSilent };

// The texts of the row and the box that tell why a test ended, and that its end was not confirmed.
inline constexpr char kTestEndedByFaultText[] = "The drive reported a fault: the test was ended.";
inline constexpr char kTestEndedBySilenceText[] = "The drive stopped answering: the test was ended.";
inline constexpr char kDriveMayStillBeEnabledText[] =
    "The drive did not confirm the end of the test: it may still be enabled.";

// Statusword bits the end of a test and its polls look at.
inline constexpr std::uint16_t kStatusOperationEnabled = 0x0004;
inline constexpr std::uint16_t kStatusFault = 0x0008;
// How long the end of a test waits for the statusword to show operation disabled, and the pause
// between its reads.
inline constexpr std::int32_t kStopConfirmTimeoutMs = 1000;
inline constexpr std::int32_t kStopConfirmPauseMs = 50;

// A write that counts only once the drive holds the value: where the protocol leaves writes
// unconfirmed (the serial line), the drive must answer a read of the register with the value
// written, as a download's writes must. A failure is reported as a failed write.
bool WriteTestRegisterConfirmed(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                                std::int32_t width);
template <class T>
bool WriteTestValueConfirmed(std::uint16_t index, std::uint8_t subindex, T value) {
    return WriteTestRegisterConfirmed(index, subindex, &value, static_cast<std::int32_t>(sizeof(T)));
}

// Writes 0 to each of the targets; a failure is reported and the next target is still written.
// True when every write was taken. (Over the serial line, where writes go unanswered and the test
// voltage cannot be read back, the statusword read that follows shows that the drive took them:
// it answers in the order it was asked.)
bool ClearTestTargets(TestTargets targets);

// Reads the statusword (LinkReadStatusword: each word read reaches the main frame as the words the
// drive sends do) until it no longer shows operation enabled, pausing kStopConfirmPauseMs
// between reads, for at most kStopConfirmTimeoutMs. False when a read fails (reported) or the
// drive still shows operation enabled then.
bool ConfirmOperationDisabled();

// The end of a test after the drive was told to stop: the targets left at zero, then the
// statusword read back (ConfirmOperationDisabled). True when the drive confirmed the end.
bool SettleTestEnd(TestTargets targets);

// Controlword 7 (a failure is reported and the end goes on), then SettleTestEnd. True when the
// drive confirmed the end.
bool EndDriveTest(TestTargets targets);

// Tells the user why a test ended and whether its end is unconfirmed: one error row per reason
// (a fault or a silent drive; kDriveMayStillBeEnabledText when not confirmed) and one error box
// with them all. Nothing for a test stopped as asked and confirmed. On the GUI thread the box is
// shown at once; from another thread it is handed to the GUI thread without waiting.
void ReportTestEnd(TestEnd reason, bool confirmed);

// The polls of a running test: kSilentPolls failed polls in a row, or a statusword with the fault
// bit, end the test.
inline constexpr int kSilentPolls = 3;
struct TestPoll {
    std::optional<TestEnd> end;               // the test ends
    std::optional<std::uint16_t> statusword;  // read (and the test goes on)
};
class TestPollWatch {
  public:
    // One poll: answered tells whether the poll's own values were read; then the statusword is
    // read too (a failure is reported). A poll that did not read both counts towards a silent
    // drive (kDriveSilent once kSilentPolls polls in a row failed); a statusword with the fault
    // bit gives kDriveFault.
    TestPoll Poll(bool answered);
    void Reset() { failedInRow_ = 0; }

  private:
    int failedInRow_ = 0;
};

// Writes the test voltage (percent of full scale) and, for a connected drive that is not of
// family k388, the excitation frequency. Stops at the first failure.
bool SetTestExcitation(std::int32_t percent, std::int32_t frequency);
// The test voltage word of a percentage: percent x 0x7FFF / 100, truncated toward zero, low 16
// bits.
constexpr std::uint16_t TestVoltageWord(std::int32_t percent) {
    return static_cast<std::uint16_t>(static_cast<std::int64_t>(percent) * 0x7FFF / 100);
}

// One register that a test dialog lets the user set: the value last set in the dialog and the
// dictionary's value when the dialog opened, compared at width bytes.
struct TestedValue {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::int32_t width = 4;
    std::int64_t tested = 0;
    std::int64_t saved = 0;
};

// Whether any pair differs at its width.
bool TestedValuesDiffer(const std::vector<TestedValue>& values);

// When any pair differs, asks whether to keep the tested values in the configuration and on Yes
// stores each with SetRegisterValue, in order. True when they were stored.
bool OfferDictionaryApply(const std::vector<TestedValue>& values);

// The clock and the pause of the wait, replaceable for tests. Install while no step runs; null
// members put back the real ones.
struct DriveTestTiming {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::int32_t milliseconds)> pause;
};
DriveTestTiming SetDriveTestTiming(DriveTestTiming timing);
