// The loop-test engine on the link's fake: the exact writes of each monitor sequence, a failure
// at every step, the waits it computes, the online direction, the logger read-back into the chart
// models and the log file, and the worker's start, stop and result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QObject>
#include <QTemporaryDir>

#include <mutex>

#include "DriveTestSupport.h"
#include "ShellTestSupport.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/DriveLink.h"
#include "tuning/LoopChartModel.h"
#include "tuning/LoopLogFile.h"
#include "tuning/LoopTestEngine.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

constexpr std::uint16_t kEnabled = 0x4027;
constexpr double kPeriod1ms = 0.001;

std::string Cw(std::uint16_t value) {
    return "6040:0=" + std::to_string(value) + "/2";
}

// The controlwords of the enable (shutdown, switch on, enable operation on 0x0006).
std::vector<std::string> EnableWrites() {
    const std::uint16_t shutdown = DriveCommandControlword(kDriveCommandShutdown, 0x0006);
    const std::uint16_t switchOn = DriveCommandControlword(kDriveCommandSwitchOn, shutdown);
    const std::uint16_t enabled = DriveCommandControlword(kDriveCommandEnableOperation, switchOn);
    return {"2C02:3=0/4", Cw(shutdown), Cw(switchOn), Cw(enabled)};
}

class LoopTestEngineTest : public DriveTestFixture {
  protected:
    void SetUp() override {
        DriveTestFixture::SetUp();
        ConnectDrive(kProductCodeK204First);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        Fake().SetRegister<std::uint32_t>(0x2306, 1, 0);  // phasing time
        const auto start = std::chrono::steady_clock::now();
        SetLoopTestClock({[this, start] { return start + std::chrono::microseconds(waitedUs_.load()); },
                          [this, start](std::chrono::steady_clock::time_point deadline, const LoopAbort& abort) {
                              const std::int64_t us =
                                  std::chrono::duration_cast<std::chrono::microseconds>(deadline - NowOf(start)).count();
                              {
                                  std::lock_guard lock(waitMutex_);
                                  waitsUs_.push_back(us);
                              }
                              if (us > 0) {
                                  waitedUs_ += us;
                              }
                              if (onWait_) {
                                  onWait_(abort);
                              }
                          }});
    }
    void TearDown() override {
        SetLoopTestClock({});
        DriveTestFixture::TearDown();
    }

    std::chrono::steady_clock::time_point NowOf(std::chrono::steady_clock::time_point start) const {
        return start + std::chrono::microseconds(waitedUs_.load());
    }
    std::vector<std::int64_t> WaitsMs() const {
        std::lock_guard lock(waitMutex_);
        std::vector<std::int64_t> ms;
        for (const std::int64_t us : waitsUs_) {
            ms.push_back(us / 1000);
        }
        return ms;
    }

    LoopTestContext Context(LoopKind kind, const LoopTestValues& values, std::vector<LoopGain> gains = {}) {
        values_ = values;
        gains_ = std::move(gains);
        LoopTestContext context;
        context.kind = kind;
        context.loopPeriodS = kind == LoopKind::kCurrent ? 0.0001 : kPeriod1ms;
        context.abort = &abort_;
        context.reverse = &reverse_;
        context.values = [this] { return values_; };
        context.gains = [this] { return gains_; };
        return context;
    }

    static LoopTestValues PositionValues() {
        LoopTestValues values = InitialLoopTestValues(LoopKind::kPosition);
        values.velocity = 1000;
        values.acceleration = 5000;
        values.deceleration = 6000;
        values.displacement = 100;
        values.acquisitionTime = 10;
        return values;
    }
    static LoopTestValues VelocityValues() {
        LoopTestValues values = InitialLoopTestValues(LoopKind::kVelocity);
        values.velocity = 1000;
        values.acceleration = 500000;
        values.deceleration = 500000;
        values.acquisitionTime = 10;
        return values;
    }

    // The finish after a sequence whose last controlword write was cw: operation disabled, the
    // logger stopped and the loop's target left at zero.
    static std::vector<std::string> FinishWrites(std::uint16_t cw, LoopKind kind = LoopKind::kPosition) {
        std::vector<std::string> writes = {Cw(DriveCommandControlword(kDriveCommandDisableOperation, cw)),
                                           "2C50:2=0/1"};
        if (kind == LoopKind::kVelocity) {
            writes.push_back("60FF:0=0/4");
        } else if (kind == LoopKind::kCurrent) {
            writes.push_back("6071:0=0/2");
        }
        return writes;
    }

    LoopAbort abort_;
    std::atomic<bool> reverse_{false};
    LoopTestValues values_;
    std::vector<LoopGain> gains_;
    std::function<void(const LoopAbort&)> onWait_;
    mutable std::mutex waitMutex_;
    std::vector<std::int64_t> waitsUs_;
    std::atomic<std::int64_t> waitedUs_{0};
};

std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The writes of each monitor sequence up to its finish, as a successful run makes them.
struct MonitorCase {
    LoopKind kind;
    std::vector<std::string> writes;  // before the finish
    std::uint16_t lastControlword;
    std::int64_t captureMs;
};

std::vector<MonitorCase> MonitorCases() {
    const std::uint16_t enabled = 0x000F;
    return {
        {LoopKind::kPosition,
         Joined({{"6060:0=1/1"},
                 EnableWrites(),
                 {"2500:1=10/4", "2500:2=20/4", "2C50:1=10/2", "2C50:2=1/1", "60C5:0=5000/4", "60C6:0=6000/4",
                  "607F:0=1000/4", "6083:0=5000/4", "6084:0=6000/4", "6081:0=1000/4", "607A:0=100/4", Cw(0x000F),
                  Cw(0x007F)}}),
         0x007F, 1000},
        {LoopKind::kVelocity,
         Joined({{"6060:0=3/1"},
                 EnableWrites(),
                 {"2501:1=10/4", "2501:2=20/4", "2C50:1=10/2", "2C50:2=1/1", "60C5:0=500000/4", "60C6:0=500000/4",
                  "6083:0=500000/4", "6084:0=500000/4", "60FF:0=1000/4"}}),
         enabled, 250},
        {LoopKind::kCurrent,
         Joined({{"6060:0=4/1", "2C50:1=1/2", "2C50:2=1/1", "6072:0=500/2", "6073:0=500/2", "6087:0=10000000/4"},
                 EnableWrites(),
                 {"6071:0=500/2"}}),
         enabled, 10},
    };
}

TEST_F(LoopTestEngineTest, EachMonitorSequenceWritesInOrderAndWaitsItsCaptureTime) {
    for (const MonitorCase& c : MonitorCases()) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Fake().Reset();
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        Fake().SetRegister<std::uint32_t>(0x2306, 1, 0);
        waitsUs_.clear();
        const std::uint16_t gainIndex = c.kind == LoopKind::kVelocity ? 0x2501 : 0x2500;
        const LoopTestValues values = c.kind == LoopKind::kPosition   ? PositionValues()
                                      : c.kind == LoopKind::kVelocity ? VelocityValues()
                                                                      : InitialLoopTestValues(LoopKind::kCurrent);
        const LoopTestContext context =
            Context(c.kind, values,
                    c.kind == LoopKind::kCurrent ? std::vector<LoopGain>{}
                                                 : std::vector<LoopGain>{{gainIndex, 1, 4, 10}, {gainIndex, 2, 4, 20}});
        EXPECT_TRUE(RunMonitorTest(context));
        EXPECT_THAT(WriteTexts(),
                    ElementsAreArray(Joined({c.writes, FinishWrites(c.lastControlword, c.kind)})));
        EXPECT_THAT(WaitsMs(), ElementsAre(c.captureMs));
        EXPECT_THAT(LogTexts(), IsEmpty());
    }
}

TEST_F(LoopTestEngineTest, AFailedWriteAtAnyStepEndsTheSequenceWithOneRowAndStillFinishes) {
    for (const MonitorCase& c : MonitorCases()) {
        for (std::size_t failing = 0; failing < c.writes.size(); ++failing) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " write " + std::to_string(failing));
            Fake().Reset();
            Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
            Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
            Fake().SetRegister<std::uint32_t>(0x2306, 1, 0);
            Fake().FailWriteAt(static_cast<int>(failing));
            log_.Clear();
            const std::uint16_t gainIndex = c.kind == LoopKind::kVelocity ? 0x2501 : 0x2500;
            const LoopTestValues values = c.kind == LoopKind::kPosition   ? PositionValues()
                                          : c.kind == LoopKind::kVelocity ? VelocityValues()
                                                                          : InitialLoopTestValues(LoopKind::kCurrent);
            const LoopTestContext context = Context(
                c.kind, values,
                c.kind == LoopKind::kCurrent ? std::vector<LoopGain>{}
                                             : std::vector<LoopGain>{{gainIndex, 1, 4, 10}, {gainIndex, 2, 4, 20}});
            EXPECT_FALSE(RunMonitorTest(context));
            const std::vector<std::string> writes = WriteTexts();
            const std::vector<std::string> finish = FinishWrites(0, c.kind);
            ASSERT_EQ(writes.size(), failing + 1 + finish.size());
            EXPECT_EQ(writes[failing], c.writes[failing]);
            // The logger is stopped and the target left at zero in every case.
            EXPECT_EQ(writes[failing + 2], "2C50:2=0/1");
            EXPECT_EQ(writes.back(), finish.back());
            const std::vector<QString> rows = LogTexts();
            ASSERT_EQ(rows.size(), 1U);
            EXPECT_TRUE(rows[0].startsWith(QStringLiteral("Download to drive failed - Register 0x")));
        }
    }
}

TEST_F(LoopTestEngineTest, AFailedReadOfTheEnableEndsTheTestAndTheFinishStillDisablesTheDrive) {
    for (const std::uint16_t failing : {std::uint16_t{0x6041}, std::uint16_t{0x6040}}) {
        Fake().Reset();
        Fake().SetRegister<std::uint32_t>(0x2306, 1, 0);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, kEnabled);
        Fake().SetRegister<std::uint16_t>(0x6040, 0, 0x0006);
        Fake().FailRead(failing, 0);
        log_.Clear();
        EXPECT_FALSE(RunMonitorTest(Context(LoopKind::kPosition, PositionValues())));
        // Without a readable controlword the drive is still sent disable operation, from
        // operation enabled.
        const std::vector<std::string> writes = WriteTexts();
        ASSERT_GE(writes.size(), 2U);
        EXPECT_EQ(writes[writes.size() - 2],
                  failing == 0x6040 ? FinishWrites(0x000F)[0] : FinishWrites(0x0006)[0]);
        EXPECT_EQ(writes.back(), "2C50:2=0/1");
    }
}

// A drive that reports a fault once the move was captured: the test fails (nothing to read back)
// with a row and a box saying why, and the finish still leaves the drive disabled at zero.
TEST_F(LoopTestEngineTest, AFaultAfterTheCaptureFailsTheTestWithTheReason) {
    LoopTestRecord record;
    LoopTestContext context = Context(LoopKind::kVelocity, VelocityValues());
    context.record = &record;
    onWait_ = [](const LoopAbort&) { Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0218); };
    EXPECT_FALSE(RunMonitorTest(context));
    EXPECT_TRUE(record.loggerStarted);
    EXPECT_TRUE(record.endConfirmed);
    EXPECT_THAT(LogTexts(), ElementsAre("The drive reported a fault: the test was ended."));
    ASSERT_TRUE(WaitForBoxes(1));
    EXPECT_EQ(Boxes()[0].text, "The drive reported a fault: the test was ended.");
    const std::vector<std::string> writes = WriteTexts();
    EXPECT_THAT(std::vector<std::string>(writes.end() - 3, writes.end()),
                ElementsAreArray(FinishWrites(0x000F, LoopKind::kVelocity)));
}

TEST_F(LoopTestEngineTest, TheFinishWithoutAControlwordStillDisablesAndStopsTheLogger) {
    Fake().FailRead(0x6040, 0);
    FinishLoopTest(kNoTestTargets);
    EXPECT_THAT(WriteTexts(), ElementsAreArray(FinishWrites(0x000F)));
    EXPECT_EQ(DriveCommandControlword(kDriveCommandDisableOperation, 0x000F), 0x0007);
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x6040,0x00."));
}

TEST_F(LoopTestEngineTest, TheCurrentLoopGainsAreMirroredAtTheirWidth) {
    std::vector<LoopGain> downloaded;
    EXPECT_TRUE(DownloadLoopGains({{0x2503, 1, 2, 100}, {0x2503, 2, 2, 328}}, true, &downloaded));
    EXPECT_THAT(WriteTexts(), ElementsAre("2503:1=100/2", "2502:1=100/2", "2503:2=328/2", "2502:2=328/2"));
    EXPECT_EQ(downloaded.size(), 2U);
    Fake().Reset();
    Fake().FailWrite(0x2502, 1);
    EXPECT_FALSE(DownloadLoopGains({{0x2503, 1, 2, 100}, {0x2503, 2, 2, 328}}, true, nullptr));
    EXPECT_THAT(WriteTexts(), ElementsAre("2503:1=100/2", "2502:1=100/2"));
    EXPECT_EQ(LogTexts().back(), "Download to drive failed - Register 0x2502,0x01.");
}

// --- waits -------------------------------------------------------------------------------------

TEST_F(LoopTestEngineTest, CaptureTimesFollowThePeriodTheAcquisitionTimeAndTheMoveTime) {
    struct Case {
        double period;
        std::int32_t acquisition;
        std::int32_t move;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {0.001, 10, 1000, 1000},    // 2500 ms of samples, the move is shorter
        {0.001, 1, 1000, 250},      // the record holds 250 samples
        {0.0001, 1, 10, 10},        // current loop: min(25, 10)
        {0.0002, 50, 5000, 2500},
        {0.001, 10, -1, 2500},      // a negative move time compares as a large unsigned one
        {0.0, 10, 1000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureTimeMs(c.period, c.acquisition, c.move), c.expected) << c.period << " " << c.acquisition;
    }
    EXPECT_EQ(DefaultAcquisitionTime(0.001), 10);
    EXPECT_EQ(DefaultAcquisitionTime(0.0002), 50);
    EXPECT_EQ(DefaultAcquisitionTime(0.0), 0);
}

TEST_F(LoopTestEngineTest, StopWaitsAndVelocityCycleTimesFollowTheValues) {
    LoopTestValues values = InitialLoopTestValues(LoopKind::kVelocity);
    values.velocity = 1000;
    values.deceleration = 500000;
    struct Case {
        std::int32_t move;
        std::int32_t deceleration;
        std::int64_t hold;
        double ramp;
    };
    const Case cases[] = {
        {250, 500000, 248, 2.0},  // holds 248 ms, then 2 ms of ramp
        {1, 500000, 1, 2.0},      // shorter than the ramp: the whole move time, then the full ramp
        {250, 0, 250, 0.0},       // no deceleration: no ramp wait
    };
    for (const Case& c : cases) {
        values.moveTime = c.move;
        values.deceleration = c.deceleration;
        const VelocityCycleTiming timing = VelocityCycleTimes(values);
        EXPECT_EQ(timing.holdMs, c.hold) << c.move;
        EXPECT_DOUBLE_EQ(timing.rampMs, c.ramp) << c.move;
    }
    values.moveTime = 250;
    values.restTime = 1;
    EXPECT_EQ(StopWaitMs(LoopKind::kVelocity, LoopPlotMode::kOnline, values), 1375);
    EXPECT_EQ(StopWaitMs(LoopKind::kVelocity, LoopPlotMode::kMonitor, values), 275);
    EXPECT_EQ(StopWaitMs(LoopKind::kCurrent, LoopPlotMode::kOnline, InitialLoopTestValues(LoopKind::kCurrent)), 11);
    values.moveTime = -5;
    values.restTime = 0;
    EXPECT_EQ(StopWaitMs(LoopKind::kPosition, LoopPlotMode::kMonitor, values), 0);
}

TEST_F(LoopTestEngineTest, VelocityOnlineCyclesHoldThenCommandStandstillAndRestInAlternateDirections) {
    LoopTestValues values = VelocityValues();
    // Abort during the third cycle's hold, after its velocity write.
    onWait_ = [&](const LoopAbort&) {
        if (WaitsMs().size() == 1 + 3 * 2 + 1) {
            abort_.Set();
        }
    };
    EXPECT_TRUE(RunOnlineTest(Context(LoopKind::kVelocity, values, {{0x2501, 1, 4, 7}})));
    // The pause, then per cycle hold, ramp and rest; the aborted hold ends the test (its ramp and
    // rest waits end at once).
    EXPECT_THAT(WaitsMs(), ElementsAre(100, 248, 2, 1000, 248, 2, 1000, 248, 2, 1000));
    std::vector<std::string> velocities;
    for (const std::string& write : WriteTexts()) {
        if (write.rfind("60FF", 0) == 0) {
            velocities.push_back(write);
        }
    }
    // The aborted hold still commands standstill, and the finish leaves the target at zero.
    EXPECT_THAT(velocities, ElementsAre("60FF:0=1000/4", "60FF:0=0/4", "60FF:0=-1000/4", "60FF:0=0/4",
                                        "60FF:0=1000/4", "60FF:0=0/4", "60FF:0=0/4"));
    // Three cycles wrote their velocity: the next test starts in reverse.
    EXPECT_TRUE(reverse_.load());
}

TEST_F(LoopTestEngineTest, PositionOnlineCyclesMoveForwardAndBackAndDownloadTheGainsEachTime) {
    int waits = 0;
    onWait_ = [&](const LoopAbort&) {
        if (++waits == 1 + 2 * 2) {  // pause, then move and rest of two cycles
            abort_.Set();
        }
    };
    EXPECT_TRUE(RunOnlineTest(Context(LoopKind::kPosition, PositionValues(), {{0x2500, 1, 4, 9}})));
    std::vector<std::string> targets;
    int gainWrites = 0;
    for (const std::string& write : WriteTexts()) {
        if (write.rfind("607A", 0) == 0) {
            targets.push_back(write);
        }
        gainWrites += write == "2500:1=9/4" ? 1 : 0;
    }
    EXPECT_THAT(targets, ElementsAre("607A:0=100/4", "607A:0=-100/4"));
    EXPECT_EQ(gainWrites, 2);
    EXPECT_THAT(WaitsMs(), ElementsAre(100, 1000, 1000, 1000, 1000));
    EXPECT_FALSE(reverse_.load());  // two cycles: forward again
    EXPECT_EQ(WriteTexts().back(), "2C50:2=0/1");
}

// --- limits -------------------------------------------------------------------------------------

TEST_F(LoopTestEngineTest, LimitsAreRestoredOnlyWhereTheyWereRead) {
    Fake().SetRegister<std::int32_t>(0x60C5, 0, 111);
    Fake().SetRegister<std::int32_t>(0x607F, 0, 333);
    Fake().FailRead(0x60C6, 0);
    std::vector<SavedRegister> limits;
    EXPECT_TRUE(SaveLoopLimits(LoopKind::kPosition, limits));
    EXPECT_THAT(LogTexts(), ElementsAre("Upload from drive failed - Register 0x60C6,0x00."));
    Fake().Reset();
    Fake().FailWrite(0x60C5, 0);
    RestoreLoopLimits(limits);
    EXPECT_THAT(WriteTexts(), ElementsAre("60C5:0=111/4", "607F:0=333/4"));  // the next still written

    Fake().Reset();
    const RegisterId source = FindRegisterId(kRegisterKeyCommandSource);
    Fake().SetRegister<std::uint8_t>(source.index, source.subindex, 2);
    Fake().SetRegister<std::int16_t>(0x6072, 0, 1500);
    Fake().FailRead(0x6073, 0);
    EXPECT_FALSE(SaveLoopLimits(LoopKind::kCurrent, limits));
    EXPECT_EQ(ReadTexts().back(), "6073:0/2");  // 0x6087 is not read after the failure
    Fake().Reset();
    RestoreLoopLimits(limits);
    const std::string sourceText = QString::asprintf("%04X:%u=2/1", unsigned{source.index}, unsigned{source.subindex})
                                       .toStdString();
    EXPECT_THAT(WriteTexts(), ElementsAre(sourceText, "6072:0=1500/2"));
}

TEST_F(LoopTestEngineTest, DerivedValuesComeFromTheDictionaryOnlyWhereTheyAreZero) {
    ASSERT_EQ(SetRegisterValue(0x6080, 0, 10000), 0);
    ASSERT_EQ(SetRegisterValue(0x60C5, 0, 20000), 0);
    ASSERT_EQ(SetRegisterValue(0x60C6, 0, 30000), 0);
    LoopTestValues position = InitialLoopTestValues(LoopKind::kPosition);
    DeriveLoopTestValues(LoopKind::kPosition, position);
    EXPECT_EQ(position.velocity, 3000);
    EXPECT_EQ(position.acceleration, 6000);
    EXPECT_EQ(position.deceleration, 9000);
    EXPECT_EQ(position.displacement, 300);
    LoopTestValues velocity = InitialLoopTestValues(LoopKind::kVelocity);
    velocity.deceleration = 5;
    DeriveLoopTestValues(LoopKind::kVelocity, velocity);
    EXPECT_EQ(velocity.velocity, 3000);
    EXPECT_EQ(velocity.acceleration, 1500000);
    EXPECT_EQ(velocity.deceleration, 1500000);  // set with the acceleration
    position.displacement = 7;
    position.velocity = 1;
    DeriveLoopTestValues(LoopKind::kPosition, position);
    EXPECT_EQ(position.displacement, 7);
    EXPECT_EQ(position.velocity, 1);
}

// --- read-back ------------------------------------------------------------------------------------

class LoopReadBackTest : public LoopTestEngineTest {
  protected:
    // Samples of a position move from 1,000,000: actual, demand, torque.
    void InjectSamples(const std::vector<std::int32_t>& actual, const std::vector<std::int32_t>& demand,
                       const std::vector<std::int32_t>& torque) {
        Fake().SetRegister<std::uint8_t>(0x2C51, 2, static_cast<std::uint8_t>(actual.size()));
        Fake().ScriptRegister<std::int32_t>(0x2C51, 4, actual);
        Fake().ScriptRegister<std::int32_t>(0x2C51, 5, demand);
        Fake().ScriptRegister<std::int32_t>(0x2C51, 6, torque);
    }
};

TEST_F(LoopReadBackTest, PositionSamplesBecomeRelativePositionsDerivedVelocitiesAndAByteExactLogFile) {
    InjectSamples({1000000, 1000010, 1000030}, {1000005, 1000020, 1000040}, {-35, 0, 12});
    LoopChartModel velocity(LoopChartQuantity::kVelocity);
    LoopChartModel position(LoopChartQuantity::kPosition);
    velocity.SetupMonitor(1000, 1000);
    position.SetupMonitor(100, 1000);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    LoopLogFile file;
    const LoopReadBackResult result = ReadLoggerBack(
        LoopKind::kPosition, LoggerSamplePeriodS(10, kPeriod1ms), 1000000,
        [&](std::int32_t) {
            velocity.PrepareReadBack(10000, {});
            position.PrepareReadBack(100, {});
            ASSERT_TRUE(file.Open(path, LoopKind::kPosition));
        },
        [&](const LoopReadBackPoint& point) {
            AppendReadBackPoint(LoopKind::kPosition, point, &velocity, &position);
            file.WriteSample(point);
        });
    file.Close();
    EXPECT_TRUE(result.countRead);
    EXPECT_EQ(result.count, 3);
    EXPECT_EQ(result.read, 3);
    EXPECT_THAT(WriteTexts(), ElementsAre("2C51:3=0/2", "2C51:3=1/2", "2C51:3=2/2"));

    using Points = std::vector<std::pair<double, double>>;
    EXPECT_EQ(position.Series(kLoopSeriesActual).points, (Points{{0, 0}, {10, 0}, {20, 10}, {30, 30}}));
    EXPECT_EQ(position.Series(kLoopSeriesDemand).points, (Points{{0, 0}, {10, 5}, {20, 20}, {30, 40}}));
    EXPECT_EQ(position.Series(kLoopSeriesError).points, (Points{{0, 0}, {10, 5}, {20, 10}, {30, 10}}));
    EXPECT_EQ(position.Series(kLoopSeriesTorque).points, (Points{{0, 0}, {10, -35}, {20, 0}, {30, 12}}));
    EXPECT_EQ(velocity.Series(kLoopSeriesActual).points, (Points{{0, 0}, {10, 0}, {20, 1000}, {30, 2000}}));
    EXPECT_EQ(velocity.Series(kLoopSeriesDemand).points, (Points{{0, 0}, {10, 0}, {20, 1500}, {30, 2000}}));
    EXPECT_EQ(velocity.Series(kLoopSeriesError).points, (Points{{0, 0}, {10, 0}, {20, 500}, {30, 0}}));

    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll().toStdString(),
              "Time\tDemand Position\tActual Position\tError\tTorque\r\n"
              "0\t0\t0\t0\t0\r\n"
              "10.00\t5\t0\t5\t-35\r\n"
              "20.00\t20\t10\t10\t0\r\n"
              "30.00\t40\t30\t10\t12\r\n");
}

TEST_F(LoopReadBackTest, VelocityAndCurrentSamplesArePlottedAsReadAndTheCurrentLogHasFourFields) {
    InjectSamples({900, 1000}, {1000, 1000}, {-7, 3});
    LoopChartModel velocity(LoopChartQuantity::kVelocity);
    std::vector<std::string> lines;
    ReadLoggerBack(LoopKind::kVelocity, LoggerSamplePeriodS(1, 0.0005), 0, nullptr,
                   [&](const LoopReadBackPoint& point) {
                       AppendReadBackPoint(LoopKind::kVelocity, point, &velocity, nullptr);
                       lines.push_back(LoopLogFile::SampleLine(LoopKind::kVelocity, point));
                   });
    EXPECT_THAT(lines, ElementsAre("0.50\t1000\t900\t100\t-7\r\n", "1.00\t1000\t1000\t0\t3\r\n"));
    EXPECT_EQ(velocity.Series(kLoopSeriesActual).points.back(), (std::pair<double, double>{1.0, 1000}));

    Fake().Reset();
    InjectSamples({480, 510}, {500, 500}, {});
    LoopChartModel torque(LoopChartQuantity::kTorque);
    torque.SetupMonitor(500, 10);
    lines.clear();
    ReadLoggerBack(LoopKind::kCurrent, LoggerSamplePeriodS(1, 0.0001), 0, nullptr,
                   [&](const LoopReadBackPoint& point) {
                       AppendReadBackPoint(LoopKind::kCurrent, point, &torque, nullptr);
                       lines.push_back(LoopLogFile::SampleLine(LoopKind::kCurrent, point));
                   });
    EXPECT_THAT(lines, ElementsAre("0.10\t500\t480\t20\r\n", "0.20\t500\t510\t-10\r\n"));
    EXPECT_THAT(ReadTexts(), ::testing::Not(::testing::Contains("2C51:6/4")));  // torque not read
    EXPECT_EQ(torque.SeriesCount(), 2);
    EXPECT_EQ(LoopLogFile::HeaderLine(LoopKind::kCurrent), "Time\tDemand Torque\tActual Torque\tError\r\n");
    EXPECT_EQ(LoopLogFile::ZeroLine(LoopKind::kCurrent), "0\t0\t0\t0\r\n");
}

TEST_F(LoopReadBackTest, AFailedTransferEndsTheReadBackAndTheFileKeepsTheLinesWritten) {
    InjectSamples({1, 2, 3}, {1, 2, 3}, {0, 0, 0});
    Fake().FailWriteAt(1);  // the select of the second sample
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    LoopLogFile file;
    const LoopReadBackResult result = ReadLoggerBack(
        LoopKind::kVelocity, 0.01, 0, [&](std::int32_t) { file.Open(path, LoopKind::kVelocity); },
        [&](const LoopReadBackPoint& point) { file.WriteSample(point); });
    file.Close();
    EXPECT_EQ(result.read, 1);
    EXPECT_THAT(LogTexts(), ElementsAre("Download to drive failed - Register 0x2C51,0x03."));
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll().count('\n'), 3);

    Fake().Reset();
    Fake().FailRead(0x2C51, 2);
    bool counted = false;
    EXPECT_FALSE(ReadLoggerBack(LoopKind::kVelocity, 0.01, 0, [&](std::int32_t) { counted = true; }, nullptr).countRead);
    EXPECT_FALSE(counted);
}

TEST_F(LoopReadBackTest, ALogFileThatCannotBeOpenedIsSkippedAndAnEmptyPathOpensNothing) {
    LoopLogFile file;
    EXPECT_FALSE(file.Open(QString(), LoopKind::kPosition));
    EXPECT_FALSE(file.Open(QStringLiteral("/nonexistent-folder/x/log.csv"), LoopKind::kPosition));
    file.WriteSample({});  // ignored
    EXPECT_FALSE(file.IsOpen());
}

// --- engine -----------------------------------------------------------------------------------------

class LoopEngineWorkerTest : public LoopTestEngineTest {
  protected:
    QObject window_;
    MessageSpy spy_{&window_};
};

TEST_F(LoopEngineWorkerTest, AMonitorTestPostsItsDoneOnceAndItsResultIsTakenOnce) {
    LoopTestEngine engine(LoopKind::kVelocity, kPeriod1ms);
    engine.SetValues(VelocityValues());
    engine.SetGains({{0x2501, 1, 4, 42}});
    EXPECT_FALSE(engine.TakeResult());  // nothing started
    ASSERT_TRUE(engine.Start(LoopPlotMode::kMonitor, WindowHandle(&window_)));
    ASSERT_TRUE(WaitFor([&] { return !spy_.WithId(WM_VLOOP_TEST_DONE).empty(); }, 10000));
    EXPECT_EQ(spy_.WithId(WM_VLOOP_TEST_DONE)[0].lParam, 0);
    EXPECT_TRUE(engine.TakeResult());
    EXPECT_FALSE(engine.TakeResult());
    const LoopTestEngine::StopOutcome stop = engine.Stop(1000);  // after the worker ended
    EXPECT_TRUE(stop.hadWorker);
    EXPECT_TRUE(stop.endedInTime);
    EXPECT_FALSE(engine.TakeResult());
    const std::vector<LoopGain> downloaded = engine.TakeDownloadedGains();
    ASSERT_EQ(downloaded.size(), 1U);
    EXPECT_EQ(downloaded[0].value, 42);
}

TEST_F(LoopEngineWorkerTest, AFailedTestPostsMinusOne) {
    Fake().FailWrite(0x6060, 0);
    LoopTestEngine engine(LoopKind::kPosition, kPeriod1ms);
    engine.SetValues(PositionValues());
    ASSERT_TRUE(engine.Start(LoopPlotMode::kMonitor, WindowHandle(&window_)));
    ASSERT_TRUE(WaitFor([&] { return !spy_.WithId(WM_PLOOP_TEST_DONE).empty(); }, 10000));
    EXPECT_EQ(spy_.WithId(WM_PLOOP_TEST_DONE)[0].lParam, kLoopTestFailed);
}

TEST_F(LoopEngineWorkerTest, StopDuringTheEnableWaitEndsTheWorkerPostsNothingAndFinishes) {
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0233);  // switched on, never enabled
    Fake().SetRegister<std::uint32_t>(0x2306, 1, 1000000);  // the wait's own time-out is far away
    std::atomic<int> statusReads{0};
    SetDriveTestTiming({nullptr, [&](std::int32_t) {
                            ++statusReads;
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }});
    LoopTestEngine engine(LoopKind::kCurrent, 0.0001);
    ASSERT_TRUE(engine.Start(LoopPlotMode::kMonitor, WindowHandle(&window_)));
    ASSERT_TRUE(WaitFor([&] { return statusReads.load() >= 3; }, 10000));
    EXPECT_FALSE(engine.Start(LoopPlotMode::kMonitor, WindowHandle(&window_)));  // one worker at a time
    const LoopTestEngine::StopOutcome stop = engine.Stop(5000);
    EXPECT_TRUE(stop.hadWorker);
    EXPECT_TRUE(stop.endedInTime);
    EXPECT_FALSE(engine.HasWorker());
    ProcessEvents();
    EXPECT_THAT(spy_.WithId(WM_ILOOP_TEST_DONE), IsEmpty());
    EXPECT_TRUE(engine.TakeResult());  // Stop's read-back decision: once
    const std::vector<std::string> writes = WriteTexts();
    EXPECT_THAT(std::vector<std::string>(writes.end() - 2, writes.end()),
                ElementsAre("2C50:2=0/1", "6071:0=0/2"));
    EXPECT_THAT(Boxes(), IsEmpty());  // an aborted wait shows no time-out box
}

TEST_F(LoopEngineWorkerTest, AStopThatOutwaitsItsBoundStillJoinsTheWorker) {
    // A link that answers slowly: the worker cannot end within a 1 ms wait, but ends once its
    // transfer is over.
    Fake().SetTransferDelayUs(20000);
    LoopTestEngine engine(LoopKind::kPosition, kPeriod1ms);
    engine.SetValues(PositionValues());
    ASSERT_TRUE(engine.Start(LoopPlotMode::kOnline, WindowHandle(&window_)));
    ASSERT_TRUE(WaitFor([&] { return !Fake().Calls().empty(); }, 10000));
    const LoopTestEngine::StopOutcome stop = engine.Stop(1);
    EXPECT_TRUE(stop.hadWorker);
    EXPECT_FALSE(stop.endedInTime);
    EXPECT_FALSE(engine.HasWorker());  // joined all the same
    EXPECT_EQ(WriteTexts().back(), "2C50:2=0/1");
}

TEST_F(LoopEngineWorkerTest, StopWithoutAStartedWorkerHasNothingToReadBack) {
    LoopTestEngine engine(LoopKind::kPosition, kPeriod1ms);
    const LoopTestEngine::StopOutcome stop = engine.Stop(100);
    EXPECT_FALSE(stop.hadWorker);
    EXPECT_FALSE(engine.TakeResult());
}

}  // namespace
