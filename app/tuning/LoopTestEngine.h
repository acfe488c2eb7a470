// The loop tests of the three loop-tuning dialogs without their windows: the program-wide test
// values, the test steps on the drive (enable, gain download, monitor move, online cycle, finish),
// the worker that runs a test with cooperative abort, and the read-back of the drive's data logger.
//
// A test runs on one worker thread per dialog. It is stopped only by its abort flag, which the
// worker checks between transfers, in every wait (capture, cycle, rest and the 100 ms pause before
// the first online cycle) and in the wait for operation enabled; no thread is ever killed. Stop
// sets the flag, waits a bounded time for the worker, and then joins it in any case: the bounded
// wait only decides whether the test counts as ended in time (the current loop reads the logger
// back only then). A worker that ends unaborted posts its done message (lParam 0 or
// kLoopTestFailed) to the dialog's window; the result of a test is taken once, so a late done
// message of a stopped test is ignored, and a test that never started a worker has nothing to take.
// However a test ends, the worker leaves the drive with operation disabled and the loop's target at
// zero, reads the statusword back, and tells the user when the drive did not confirm that end or
// reported a fault (ReportTestEnd).
//
// Threads: LoopTestEngine's members are called on the GUI thread; its worker reads the values and
// gains through the engine's lock, so the dialog may change them while a test runs (they take
// effect at the next online cycle). The steps may run on any thread; they report each failed
// transfer with ReportTransferFailure (any thread). The read-back runs on the caller's thread (the
// GUI thread). The clock is program-wide; install a replacement only while no test runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "drivetests/TestSequences.h"
#include "kinetra/link/WindowMessage.h"

// The three loops and their dialogs.
enum class LoopKind { kCurrent, kVelocity, kPosition };

// The plot mode of the position and velocity dialogs (the radios' data-exchange values).
enum class LoopPlotMode : std::int32_t { kMonitor = 0, kOnline = 1 };

// Done messages of the workers (wParam 0; lParam 0 or kLoopTestFailed).
inline constexpr std::uint32_t WM_ILOOP_TEST_DONE = 0x610;
inline constexpr std::uint32_t WM_VLOOP_TEST_DONE = 0x613;
inline constexpr std::uint32_t WM_PLOOP_TEST_DONE = 0x615;
inline constexpr LParam kLoopTestFailed = -1;
std::uint32_t LoopTestDoneMessage(LoopKind kind);

// Registers of the loop tests.
inline constexpr std::uint16_t kPositionGainsIndex = 0x2500;
inline constexpr std::uint16_t kVelocityGainsIndex = 0x2501;
inline constexpr std::uint16_t kCurrentGainsMirrorIndex = 0x2502;
inline constexpr std::uint16_t kCurrentGainsIndex = 0x2503;
inline constexpr std::uint16_t kLoggerControlIndex = 0x2C50;  // :1 sample period, :2 run
inline constexpr std::uint16_t kLoggerDataIndex = 0x2C51;     // :2 count, :3 index, :4..6 sample
inline constexpr std::uint16_t kMaxAccelerationIndex = 0x60C5;
inline constexpr std::uint16_t kMaxDecelerationIndex = 0x60C6;
inline constexpr std::uint16_t kMaxProfileVelocityIndex = 0x607F;
inline constexpr std::uint16_t kMaxMotorSpeedIndex = 0x6080;
inline constexpr std::uint16_t kMaxTorqueIndex = 0x6072;
inline constexpr std::uint16_t kMaxCurrentIndex = 0x6073;
inline constexpr std::uint16_t kPositionDemandIndex = 0x6062;
inline constexpr std::uint16_t kVelocityDemandIndex = 0x606B;
inline constexpr std::uint16_t kVelocityActualIndex = 0x606C;

// The logger holds at most this many samples; the capture wait covers at most this many periods.
inline constexpr std::int32_t kLoggerCapturePeriods = 250;
// Pause before the first online cycle and of the wait for operation enabled.
inline constexpr std::int32_t kLoopTestPauseMs = 100;
// Period of the online plot timer.
inline constexpr std::int32_t kOnlineTimerMs = 100;

// The test values of one dialog, kept for the whole run of the program. Fields a loop does not
// use stay as they are. Position: velocity is the profile velocity; velocity loop: the target
// velocity.
struct LoopTestValues {
    std::int32_t velocity = 0;          // increments/s
    std::int32_t acceleration = 0;      // increments/s^2
    std::int32_t deceleration = 0;      // increments/s^2
    std::int32_t displacement = 0;      // increments (position loop)
    std::int32_t acquisitionTime = 0;   // loop periods per logger sample
    std::int32_t moveTime = 0;          // ms
    std::int32_t restTime = 0;          // s (online plot)
    std::int32_t targetTorque = 0;      // thousandths of rated torque (current loop)
    std::int32_t torqueSlope = 0;       // thousandths of rated torque per second (current loop)
};

// The values a loop starts with when the program starts.
LoopTestValues InitialLoopTestValues(LoopKind kind);
// The program-wide values of a loop's dialog (GUI thread).
LoopTestValues& RememberedLoopTestValues(LoopKind kind);

// Fills the values that are still 0 from the dictionary, as the grid is built for a connected
// drive: position loop velocity, acceleration and deceleration 0.3 x 0x6080:0 / 0x60C5:0 /
// 0x60C6:0 (unsigned, truncated) and displacement 0.1 x velocity; velocity loop target velocity
// 0.3 x 0x6080:0 and acceleration = deceleration = velocity / 0.002 when the acceleration is 0.
// Results saturate to the signed 32-bit range. The current loop derives nothing.
void DeriveLoopTestValues(LoopKind kind, LoopTestValues& values);
// The acquisition time a 0 becomes at opening: 0.01 s / period, truncated (0 for a period of 0).
std::int32_t DefaultAcquisitionTime(double loopPeriodS);

// Capture time in ms: period x 250 x acquisition time x 1000, truncated toward zero, and the
// smaller of that and the move time compared as unsigned 32-bit numbers (a negative move time is
// a large one). A period of 0 gives 0.
std::uint32_t CaptureTimeMs(double loopPeriodS, std::int32_t acquisitionTime, std::int32_t moveTime);

// How long Stop (and closing) waits for the worker, in ms: online plot (rest x 1000 + move) x 1.1,
// monitor and the current loop move x 1.1, truncated; computed in 64 bits, never negative.
std::int64_t StopWaitMs(LoopKind kind, LoopPlotMode mode, const LoopTestValues& values);

// The two waits of a velocity online cycle: ramp = target velocity / deceleration x 1000 ms, hold =
// move time - ramp when the move time is at least the ramp, else the move time (truncated). A
// deceleration of 0 gives a ramp of 0 (the drive stops at once as far as the wait knows).
struct VelocityCycleTiming {
    std::int64_t holdMs = 0;
    double rampMs = 0.0;
};
VelocityCycleTiming VelocityCycleTimes(const LoopTestValues& values);

// Seconds between two logger samples: acquisition time x loop period.
double LoggerSamplePeriodS(std::int32_t acquisitionTime, double loopPeriodS);

// --- clock ---------------------------------------------------------------------------------------

// The abort flag of one dialog's tests: set by Stop and closing, cleared by Start; every wait of
// the worker ends as soon as it is set. It carries why the test is ended (the dialog ends an
// online test for a drive fault or a silent drive), which the end of the sequence reports.
class LoopAbort {
  public:
    void Set(TestEnd reason = TestEnd::kStopped);
    void Clear();
    bool IsSet() const { return flag_.load(); }
    TestEnd Reason() const { return reason_.load(); }
    // The flag for WaitOperationEnabled.
    const std::atomic<bool>* Flag() const { return &flag_; }
    // Waits on the real clock until deadline or until the flag is set.
    void WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  private:
    std::atomic<bool> flag_{false};
    std::atomic<TestEnd> reason_{TestEnd::kStopped};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

// The clock of the tests' waits, replaceable for tests. now: the counter; waitUntil: returns when
// now() has reached deadline or the abort flag is set.
struct LoopTestClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point deadline, const LoopAbort& abort)> waitUntil;
};
// Installs a clock (members left null put back the real ones); returns the previous one.
LoopTestClock SetLoopTestClock(LoopTestClock clock);

// --- steps ---------------------------------------------------------------------------------------
// Each transfer has the tests' 200 ms time-out; each failure is reported once. A step returns true
// on success and stops at its first failure unless said otherwise.

// One gain register the dialog downloads, with the value the dictionary holds for it.
struct LoopGain {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::int32_t width = 4;
    std::int64_t value = 0;
};
// The gains of the dictionary's entries for the registers (absent entries are left out).
std::vector<LoopGain> DictionaryGains(const std::vector<std::pair<std::uint16_t, std::uint8_t>>& registers);

enum class LoopEnableResult { kEnabled, kFailed, kAborted };
// Statusword read, end of the stand-alone program, controlword read, shutdown, switch on and
// enable operation (each on the controlword the previous command made), then the wait for
// operation enabled with a 100 ms pause and the abort flag.
LoopEnableResult EnableDriveForLoopTest(const LoopAbort& abort);

// Writes each gain at its width; with mirror, a gain of 0x2503 is also written to 0x2502 with the
// same subindex. Stops at the first failure; downloaded (when given) receives each gain written.
bool DownloadLoopGains(const std::vector<LoopGain>& gains, bool mirror, std::vector<LoopGain>* downloaded);

// The controlword with bits 4 and 6 cleared, then with bits 4, 5 and 6 set: a relative move to
// the written target position, started at once.
bool TriggerRelativeSetPoint();

// The targets a loop's test commands: the current loop's target torque, the velocity loop's
// target velocity (the position loop's relative moves leave none).
TestTargets LoopTestTargets(LoopKind kind);

// Reads the controlword, sends disable operation on it, stops the logger, then leaves the targets
// at zero and reads the statusword back (SettleTestEnd). Every step runs whatever the others did;
// without a readable controlword disable operation is sent on controlword 0x000F (operation
// enabled), which gives the controlword of operation disabled. True when the drive confirmed the
// end.
bool FinishLoopTest(TestTargets targets);

// The limits a dialog reads when it opens and writes back when it closes (a register whose read
// failed is not written back). Position loop 0x60C5:0, 0x60C6:0, 0x607F:0 (each read whatever the
// others did; true); velocity loop 0x60C5:0, 0x60C6:0 and current loop the command source (1
// byte), 0x6072:0, 0x6073:0 (2 bytes) and 0x6087:0 (4 bytes), stopping at the first failure
// (false).
bool SaveLoopLimits(LoopKind kind, std::vector<SavedRegister>& limits);
// Writes back every limit that was read, each write confirmed (WriteTestRegisterConfirmed), each
// failure reported and the next still written.
void RestoreLoopLimits(const std::vector<SavedRegister>& limits);

// The current loop's preparation on opening: command source (register key 6) = 0 (network).
bool SelectNetworkCommandSource();

// --- monitor and online sequences ----------------------------------------------------------------

// What the worker records of a test for the dialog (any thread reads it).
struct LoopTestRecord {
    // The data logger was started for this test: its samples are this test's.
    std::atomic<bool> loggerStarted{false};
    // The drive confirmed the end of the test (FinishLoopTest).
    std::atomic<bool> endConfirmed{true};
};

// The sequence of one monitor test as the worker runs it, on the calling thread: mode of
// operation, enable, gains, the move and its capture wait, a statusword with the fault bit after
// it, then always FinishLoopTest and the report of the end (ReportTestEnd: a fault, the reason the
// abort flag carries, an end the drive did not confirm). True when every step before
// FinishLoopTest succeeded (an abort during the enable wait is a failure; an abort during the
// capture wait is not), the drive reported no fault and confirmed the end. gains is asked for the
// gains just before they are written.
struct LoopTestContext {
    LoopKind kind = LoopKind::kPosition;
    double loopPeriodS = 0.0;
    const LoopAbort* abort = nullptr;
    std::function<LoopTestValues()> values;
    std::function<std::vector<LoopGain>()> gains;
    // Receives the gains written by each download (from the worker's thread); may be null.
    std::function<void(const std::vector<LoopGain>&)> downloaded;
    // The direction toggle of the online cycles (false: forward); kept by the dialog's engine.
    std::atomic<bool>* reverse = nullptr;
    // Where the sequence records the test; may be null.
    LoopTestRecord* record = nullptr;
};
bool RunMonitorTest(const LoopTestContext& context);
// The online sequence: mode, enable, the 100 ms pause, then cycles (gains, one cycle, rest) until
// the abort flag is set; then always FinishLoopTest and the report of the end. True when it ended
// by the abort and the drive confirmed the end.
bool RunOnlineTest(const LoopTestContext& context);

// --- engine --------------------------------------------------------------------------------------

class LoopTestEngine {
  public:
    // kind: the loop; loopPeriodS: its period from the drive scaling.
    LoopTestEngine(LoopKind kind, double loopPeriodS);
    // Aborts a running test and joins its worker.
    ~LoopTestEngine();
    LoopTestEngine(const LoopTestEngine&) = delete;
    LoopTestEngine& operator=(const LoopTestEngine&) = delete;

    LoopKind Kind() const { return kind_; }
    double LoopPeriodS() const { return loopPeriodS_; }

    // The values and gains the next download of a running or later test uses.
    void SetValues(const LoopTestValues& values);
    LoopTestValues Values() const;
    void SetGains(const std::vector<LoopGain>& gains);
    // Gains the worker wrote since the last call (the dialog clears their modified flags).
    std::vector<LoopGain> TakeDownloadedGains();

    // Clears the abort flag and starts a worker running the monitor or online sequence; when it
    // ends unaborted it posts the kind's done message to window. False when a worker still runs or
    // the thread did not start (nothing is running then).
    bool Start(LoopPlotMode mode, WindowHandle window);

    // The worker was started and its result not yet taken.
    bool HasPendingResult() const { return pending_; }
    // A worker thread exists (running or ended but not yet joined).
    bool HasWorker() const { return worker_.joinable(); }

    struct StopOutcome {
        bool hadWorker = false;   // a worker was started by the last Start
        bool endedInTime = false; // it ended within the wait (always joined afterwards)
    };
    // Sets the abort flag with the reason the test ends for, waits up to waitMs for the worker to
    // end, then joins it.
    StopOutcome Stop(std::int64_t waitMs, TestEnd reason = TestEnd::kStopped);

    // Whether the last test started the data logger (its samples are that test's), and whether
    // the drive confirmed its end.
    bool LoggerStarted() const { return record_.loggerStarted.load(); }
    bool EndConfirmed() const { return record_.endConfirmed.load(); }

    // Takes the result of the last started test: true once per started test (the done message or
    // Stop's read-back acts only then).
    bool TakeResult();

    // The abort flag (the dialog's online timer and read-back do not use it).
    const LoopAbort& Abort() const { return abort_; }
    // The direction of the next online cycle: false forward. Lives as long as the engine.
    bool Reverse() const { return reverse_.load(); }

  private:
    void Run(LoopPlotMode mode, WindowHandle window);

    const LoopKind kind_;
    const double loopPeriodS_;
    LoopAbort abort_;
    std::atomic<bool> reverse_{false};
    LoopTestRecord record_;
    mutable std::mutex mutex_;
    LoopTestValues values_;
    std::vector<LoopGain> gains_;
    std::vector<LoopGain> downloaded_;
    std::thread worker_;
    bool pending_ = false;
    std::mutex endMutex_;
    std::condition_variable endChanged_;
    bool ended_ = false;
};

// --- logger read-back ----------------------------------------------------------------------------

// One sample read back, with what the charts and the log file show of it. Times in ms; positions
// of the position loop relative to the start position; velocities of the position loop derived
// from consecutive positions (0 for the first sample). Values are combined in 64 bits.
struct LoopReadBackPoint {
    std::int32_t sample = 0;
    double timeMs = 0.0;
    std::int32_t actual = 0;      // the logger's values as read
    std::int32_t demand = 0;
    std::int32_t torque = 0;      // not read for the current loop (0)
    std::int64_t actualShown = 0; // actual (position loop: actual - start position)
    std::int64_t demandShown = 0;
    std::int64_t error = 0;       // demand - actual
    double actualVelocity = 0.0;  // position loop only
    double demandVelocity = 0.0;
};

struct LoopReadBackResult {
    bool countRead = false;   // the count was read
    std::int32_t count = 0;   // n
    std::int32_t read = 0;    // samples read completely
};

// Reads the logger back: the count 0x2C51:2 (1 byte), then per sample the index 0x2C51:3 and the
// values 0x2C51:4, :5 and (not for the current loop) :6. onCount runs once after the count was
// read, onSample after each sample; the first failed transfer is reported and ends the read-back.
LoopReadBackResult ReadLoggerBack(LoopKind kind, double samplePeriodS, std::int32_t startPosition,
                                  const std::function<void(std::int32_t count)>& onCount,
                                  const std::function<void(const LoopReadBackPoint&)>& onSample);
