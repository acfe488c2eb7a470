// The steps every drive test takes with the connected drive: single register transfers with a
// short time-out and a log row for each failure, ending the stand-alone program, enabling
// operation and waiting for it, switching the mode of operation, handing a new set-point to the
// profile generator, stopping, the test excitation, and the offer to keep tested values.
//
// Threads: every step may run on any thread (the test dialogs call them on the GUI thread, the
// loop-test workers on their own). The link serialises the transfers; failure rows go through
// AddMessage, which any thread may call. The time-out box of WaitOperationEnabled is shown at once
// on the GUI thread and handed to it, without waiting, from any other thread. OfferDictionaryApply
// asks a question and writes the dictionary: GUI thread only.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Once a test has stopped the drive: reads its statusword, which reaches the main frame as the
// words the drive sends do (LinkReadStatusword), so that the state shown is the one the test left
// the drive in, also for a drive that sends its statusword only when asked. A failed read is not
// reported here: the test's own transfers report a drive that does not answer.
void ShowDriveStateAfterTest();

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
