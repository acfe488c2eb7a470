// The stack frame with a fake bridge and minimal stand-ins of the protocol modules: start-up codes
// and order, the process thread's timers and events, CAN status handling, PDO length errors and
// repeated start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ccm.h"
#include "DriverSetup.h"
#include "FakeBridge.h"
#include "StackMemory.h"
#include "ThreadCount.h"

namespace kinetra::nodestack::test {
namespace {

// What the stand-ins and callbacks saw, in order, from any thread.
class Recorder {
  public:
    void Add(const std::string& entry) {
        std::lock_guard guard(lock_);
        entries_.push_back(entry);
        changed_.notify_all();
    }
    std::vector<std::string> Entries() {
        std::lock_guard guard(lock_);
        return entries_;
    }
    void Clear() {
        std::lock_guard guard(lock_);
        entries_.clear();
    }
    int Count(const std::string& entry) {
        std::lock_guard guard(lock_);
        return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
    }
    bool WaitFor(const std::string& entry, int times = 1) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] {
            return std::count(entries_.begin(), entries_.end(), entry) >= times;
        });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

Recorder& recorder = *new Recorder;  // outlives the stack's shut-down at exit
std::atomic<int> obdResult{0};
std::atomic<int> errorRegisterResult{0};
std::atomic<int> nmtInitResult{0};
std::atomic<std::uint32_t> lssNextDue{kCcmNotDue};
std::atomic<std::uint32_t> sdocNextDue{kCcmNotDue};
std::atomic<int> errorCallbackResult{CCM_ERROR_CALLBACK_CONTINUE};
std::uint8_t errorRegister = 0;
CcmStateChangeCallback stateChanged = nullptr;
CcmModuleParams seenParams{};
std::atomic<std::thread::id> appThread{};
std::atomic<bool> shutDownFromCallback{false};
std::atomic<int> callbackShutDownResult{-1};

// Slots and tables the application hands over.
StackMemory memory;
std::uint32_t queueBSlots = 10;

int ModuleConfig(CcmModuleParams* params) {
    recorder.Add("config");
    memory.Fill(params, queueBSlots);
    return 0;
}

void NmtEvent(int event) {
    recorder.Add("nmt event " + std::to_string(event));
}

int AppEvent(int source, int event, std::uintptr_t info, int, int) {
    std::string entry = "app " + std::to_string(source) + " " + std::to_string(event);
    if (source == CCM_SOURCE_CAN && event == CCM_EVENT_CAN_STATUS) {
        entry += " " + std::to_string(*reinterpret_cast<std::uint16_t*>(info));
    }
    if (source == CCM_SOURCE_STARTED) {
        appThread.store(std::this_thread::get_id());
        if (shutDownFromCallback.exchange(false)) {
            callbackShutDownResult.store(CcmShutDownCANopen());
        }
    }
    recorder.Add(entry);
    return 0;
}

int ErrorCallback(void*, int code) {
    recorder.Add("error callback " + std::to_string(code));
    return errorCallbackResult.load();
}

// Stand-in modules: each notes its calls; the NMT stand-in raises the master's start-up events.
#define STAND_IN(name)                                       \
    int name##Add(CcmModuleParams*) {                        \
        recorder.Add(#name);                                 \
        return 0;                                            \
    }                                                        \
    int name##Process(std::uint32_t*) {                      \
        recorder.Add(#name " process");                      \
        return 0;                                            \
    }                                                        \
    int name##Nmt(int event) {                               \
        recorder.Add(#name " nmt " + std::to_string(event)); \
        return 0;                                            \
    }                                                        \
    int name##Delete() {                                     \
        recorder.Add(#name " delete");                       \
        std::fputs(#name " deleted\n", stderr);              \
        return 0;                                            \
    }                                                        \
    const CcmModule name##Module{&name##Add, &name##Process, &name##Nmt, &name##Delete};

STAND_IN(nmtm)
STAND_IN(hbc)
STAND_IN(hbp)
STAND_IN(emcp)
STAND_IN(emcc)
STAND_IN(sdos)
#undef STAND_IN

int ObdAdd(CcmModuleParams*) {
    recorder.Add("obd");
    return obdResult.load();
}
int ObdGetEntry(std::uint16_t index, std::uint8_t subindex, void** value) {
    recorder.Add("entry " + std::to_string(index) + "." + std::to_string(subindex));
    *value = &errorRegister;
    return errorRegisterResult.load();
}
int ObdAccessOdPart(std::uint8_t parts, std::uint8_t operation) {
    recorder.Add("od part " + std::to_string(parts) + " op " + std::to_string(operation));
    return 0;
}
int LssmAdd(CcmModuleParams*) {
    recorder.Add("lssm");
    return 0;
}
int LssmProcess(std::uint32_t* nextDue) {
    recorder.Add("lssm process");
    *nextDue = std::min(*nextDue, lssNextDue.load());
    return 0;
}
int NmtAdd(CcmModuleParams* params) {
    recorder.Add("nmt");
    stateChanged = params->nmtStateChanged;
    return 0;
}
int NmtExecCommand(std::uint32_t command) {
    recorder.Add("nmt command " + std::to_string(command));
    for (const int event : {1, 2, 3, 4, 5, 16}) {
        stateChanged(event);
    }
    return nmtInitResult.load();
}
int SdocAdd(CcmModuleParams*) {
    recorder.Add("sdoc");
    return 0;
}
int SdocProcess(std::uint32_t* nextDue) {
    recorder.Add("sdoc process");
    *nextDue = std::min(*nextDue, sdocNextDue.load());
    return 0;
}
int SdocNmt(int event) {
    recorder.Add("sdoc nmt " + std::to_string(event));
    return 0;
}
int PdoAdd(CcmModuleParams* params) {
    recorder.Add("pdo");
    seenParams = *params;
    return 0;
}
int PdoNmt(int event) {
    recorder.Add("pdo nmt " + std::to_string(event));
    return 0;
}
int PdoAsync(std::uint32_t*) {
    recorder.Add("pdo async");
    return 0;
}
// The producer stand-in's run asks to run again after `producerDue`.
std::atomic<std::uint32_t> producerDue{kCcmNotDue};
int ProducerProcess(std::uint32_t* nextDue) {
    hbpProcess(nextDue);
    *nextDue = std::min(*nextDue, producerDue.load());
    return 0;
}
std::atomic<std::uint32_t> syncCycle{kCcmNotDue};
int ProcessSync(std::uint32_t* nextDue) {
    recorder.Add("sync");
    *nextDue = syncCycle.load();
    return 0;
}

int EmcpSend(std::uint16_t code, std::uint8_t reg, std::uint32_t info) {
    char text[64];
    std::snprintf(text, sizeof text, "emcy %04X %02X %X", code, reg, info);
    recorder.Add(text);
    return 0;
}

CcmModules StandIns() {
    CcmModules m{};
    m.obd = {&ObdAdd, nullptr, nullptr, nullptr};
    m.lssm = {&LssmAdd, &LssmProcess, nullptr, nullptr};
    m.nmt = {&NmtAdd, nullptr, nullptr, nullptr};
    m.nmtm = nmtmModule;
    m.hbc = hbcModule;
    m.hbp = {hbpModule.AddInstance, &ProducerProcess, hbpModule.NmtEvent, hbpModule.DeleteInstance};
    m.emcp = emcpModule;
    m.emcc = emccModule;
    m.sdos = sdosModule;
    m.sdoc = {&SdocAdd, &SdocProcess, &SdocNmt, nullptr};
    m.pdo = {&PdoAdd, &PdoAsync, &PdoNmt, nullptr};
    m.ObdGetEntry = &ObdGetEntry;
    m.ObdAccessOdPart = &ObdAccessOdPart;
    m.NmtExecCommand = &NmtExecCommand;
    m.EmcpSendEmergency = &EmcpSend;
    m.PdoProcessSync = &ProcessSync;
    return m;
}
const CcmModules standIns = StandIns();

class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        recorder.Clear();
        obdResult = 0;
        errorRegisterResult = 0;
        nmtInitResult = 0;
        lssNextDue = kCcmNotDue;
        sdocNextDue = kCcmNotDue;
        errorCallbackResult = CCM_ERROR_CALLBACK_CONTINUE;
        errorRegister = 0;
        queueBSlots = 10;
        producerDue = kCcmNotDue;
        syncCycle = kCcmNotDue;
        CcmRegisterErrorCallback(nullptr);
        CcmUseModules(&standIns);
        StartSanitizerHelper();
        baseThreads = ThreadCount();
        record = StackRecord(127, &ModuleConfig, &AppEvent);
        record.btrValue = 18;
        record.driverParam35 = 0xFFFFFFFF;
        record.nmtEvent = &NmtEvent;
    }
    void TearDown() override {
        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
        CcmUseModules(nullptr);
        CcmRegisterErrorCallback(nullptr);
    }

    int Start() {
        const int result = CcmInitCANopen(&record, 1);
        if (result == CCM_OK) {
            EXPECT_TRUE(recorder.WaitFor("app 2 0"));
        }
        return result;
    }

    // Defines a receive COB from the application's thread.
    static std::uint16_t Listen(std::uint32_t id) {
        CobParam param{};
        param.cobId = id;
        param.type = COB_TYPE_RECEIVE;
        param.length = 8;
        param.handle = COB_NO_HANDLE;
        EXPECT_EQ(CobDefine(&param), CCM_OK);
        return param.handle;
    }

    FakeBridge bridge;
    CcmInitRecord record{};
    int baseThreads = 0;
};

TEST_F(Frame, StartUpOrder) {
    ASSERT_EQ(Start(), CCM_OK);
    std::vector<std::string> expected = {"config", "obd",  "entry 4097.0", "lssm",         "nmt",
                                         "nmtm",   "hbc",  "hbp",          "emcp",         "emcc",
                                         "sdos",   "sdoc", "pdo",          "nmt command 0"};
    for (const int event : {1, 2, 3, 4, 5, 16}) {
        if (event == 2) {
            expected.push_back("od part 6 op 2");  // manufacturer and profile areas
        } else if (event == 4) {
            expected.push_back("od part 1 op 2");  // communication area
        }
        for (const char* module : {"sdos", "hbc", "hbp", "pdo", "emcp", "sdoc"}) {
            expected.push_back(std::string(module) + " nmt " + std::to_string(event));
        }
        expected.push_back("nmt event " + std::to_string(event));
    }
    expected.push_back("app 2 0");
    std::vector<std::string> seen = recorder.Entries();
    seen.resize(std::min(seen.size(), expected.size()));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(bridge.Count("init"), 1);
    EXPECT_EQ(bridge.Count("reinit"), 2) << "controller restarted on events 2 and 4";
    EXPECT_NE(appThread.load(), std::this_thread::get_id());
    EXPECT_EQ(ThreadCount(), baseThreads + 2);
}

TEST_F(Frame, StackWritesItsOwnModuleParameters) {
    record.nodeId = 5;
    record.device = 2;
    ASSERT_EQ(Start(), CCM_OK);
    EXPECT_EQ(seenParams.driver.boardType, kVcigate);
    EXPECT_EQ(seenParams.driver.device, 2);
    EXPECT_EQ(seenParams.driver.bitTimingIndex, 2u);
    EXPECT_EQ(seenParams.driver.btrValue, 18);
    EXPECT_NE(seenParams.driver.receiveEvent, nullptr);
    EXPECT_EQ(seenParams.driver.queueA, memory.queueA.data()) << "the application's fields stay";
    EXPECT_EQ(seenParams.cob.canEvent, &CcmCanEvent);
    EXPECT_EQ(seenParams.nmtNodeId, 5);
    EXPECT_EQ(seenParams.hbpNodeId, 5);
    EXPECT_EQ(seenParams.nmtStateChanged, &CcmNmtStateChanged);
    EXPECT_EQ(seenParams.sdosTimeout, 5000u);
    EXPECT_EQ(seenParams.sdocTimeout, 5000u);
    EXPECT_EQ(seenParams.lssTimeout, 100u);
    EXPECT_EQ(seenParams.lssStep, 10u);
    EXPECT_EQ(seenParams.pdoMaxMapping, 8);
    EXPECT_EQ(seenParams.pdoEvent, &CcmCanEvent);
    EXPECT_EQ(bridge.LastInitRecord().driverParam35, 0xFFFFFFFFu);
}

TEST_F(Frame, FailedNmtInitialisationIsReportedFirst) {
    nmtInitResult = 71;
    ASSERT_EQ(Start(), CCM_OK);
    const std::vector<std::string> seen = recorder.Entries();
    const auto failed = std::find(seen.begin(), seen.end(), "app 18 71");
    ASSERT_NE(failed, seen.end());
    EXPECT_EQ(*(failed + 1), "app 2 0");
}

TEST_F(Frame, StartUpFailures) {
    struct Case {
        const char* what;
        std::uint8_t nodeId;
        std::uint32_t nmtMaster;
        int bridgeResult;
        int obd;
        int entry;
        int expected;
        bool driverOpened;
    };
    const Case cases[] = {
        {"node id 0xFF", 0xFF, 1, 0, 0, 0, CCM_ERR_NODE_ID, true},
        {"NMT master flag 0", 1, 0, 0, 0, 0, CCM_ERR_NMT_MASTER_FLAG, true},
        {"bridge refuses", 1, 1, 0x800, 0, 0, CCM_ERR_BRIDGE_REFUSED, false},
        {"dictionary refuses", 1, 1, 0, 63, 0, 63, true},
        {"no error register", 1, 1, 0, 0, 49, 49, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.Clear();
        bridge.ClearLog();
        record.nodeId = c.nodeId;
        record.nmtMaster = c.nmtMaster;
        bridge.SetInitializeResult(c.bridgeResult);
        obdResult = c.obd;
        errorRegisterResult = c.entry;
        EXPECT_EQ(CcmInitCANopen(&record, 1), c.expected);
        EXPECT_EQ(bridge.Count("shutdown"), c.driverOpened ? 1 : 0);
        EXPECT_EQ(recorder.Count("obd"), c.driverOpened ? 1 : 0);
        EXPECT_TRUE(ThreadsBackTo(baseThreads)) << "no thread runs";
        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
        EXPECT_EQ(bridge.Count("shutdown"), c.driverOpened ? 1 : 0) << "nothing left to shut down";
    }
    bridge.SetInitializeResult(0);
    obdResult = 0;
    errorRegisterResult = 0;
    record.nodeId = 1;
    record.nmtMaster = 1;
    EXPECT_EQ(Start(), CCM_OK) << "a start after a failed one";
}

TEST_F(Frame, SecondStartIsRefusedWhileRunning) {
    ASSERT_EQ(Start(), CCM_OK);
    EXPECT_EQ(CcmInitCANopen(&record, 1), CCM_ERR_RUNNING);
    EXPECT_EQ(bridge.Count("init"), 1);
    EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
    EXPECT_TRUE(ThreadsBackTo(baseThreads));
    EXPECT_EQ(Start(), CCM_OK);
}

TEST_F(Frame, ShutDownOrder) {
    ASSERT_EQ(Start(), CCM_OK);
    recorder.Clear();
    EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
    const std::vector<std::string> expected = {"sdos delete", "emcc delete", "emcp delete", "hbc delete",
                                               "nmtm delete"};
    std::vector<std::string> deletes;
    for (const std::string& entry : recorder.Entries()) {
        if (entry.ends_with(" delete")) {
            deletes.push_back(entry);
        }
    }
    EXPECT_EQ(deletes, expected);
    EXPECT_EQ(bridge.Count("shutdown"), 1);
    EXPECT_TRUE(ThreadsBackTo(baseThreads));
}

TEST_F(Frame, TimersRunTheModules) {
    ASSERT_EQ(Start(), CCM_OK);
    for (const char* module :
         {"lssm process", "sdoc process", "sdos process", "hbc process", "nmtm process", "pdo async"}) {
        EXPECT_TRUE(recorder.WaitFor(module)) << module;
    }
}

TEST_F(Frame, NextDueZeroRunsAgainAndNoneWaitsForAnEvent) {
    ASSERT_EQ(Start(), CCM_OK);
    ASSERT_TRUE(recorder.WaitFor("sdoc process"));
    // The start-up timers have all fired once the PDO timer's has: the SDO client's, armed first
    // for the same time, comes before it.
    ASSERT_TRUE(recorder.WaitFor("pdo async"));
    const int sdocRuns = recorder.Count("sdoc process");
    const int lssRuns = recorder.Count("lssm process");
    lssNextDue = 0;
    CcmSendThreadEvent(CCM_FLAG_LSS_EVENT);
    EXPECT_TRUE(recorder.WaitFor("lssm process", lssRuns + 50)) << "next-due 0 runs again at once";
    EXPECT_EQ(recorder.Count("sdoc process"), sdocRuns) << "a module with nothing due waits";
    // A handle always due wins every wait over the ones after it, so LSS is made idle first.
    lssNextDue = kCcmNotDue;
    CcmSendThreadEvent(CCM_FLAG_LSS_EVENT);
    CcmSendThreadEvent(CCM_FLAG_SDOC_EVENT);
    EXPECT_TRUE(recorder.WaitFor("sdoc process", sdocRuns + 1));
}

// A module due again at once on every turn wins every wait over the stop handle; the shut-down
// still ends the process thread.
TEST_F(Frame, ShutDownEndsAStackWhoseModuleIsDueAgainAtOnce) {
    ASSERT_EQ(Start(), CCM_OK);
    const int lssRuns = recorder.Count("lssm process");
    lssNextDue = 0;
    CcmSendThreadEvent(CCM_FLAG_LSS_EVENT);
    ASSERT_TRUE(recorder.WaitFor("lssm process", lssRuns + 50));
    auto shutDown = std::async(std::launch::async, [] { return CcmShutDownCANopen(); });
    const bool ended = shutDown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    lssNextDue = kCcmNotDue;  // a stack that missed the stop ends now, so the test does not hang
    EXPECT_TRUE(ended) << "the stop waited behind a module that is always due";
    EXPECT_EQ(shutDown.get(), CCM_OK);
}

TEST_F(Frame, ShutDownFromTheProcessThreadDoesNotWaitForItself) {
    shutDownFromCallback = true;
    ASSERT_EQ(Start(), CCM_OK);
    EXPECT_EQ(callbackShutDownResult.load(), CCM_OK);
    EXPECT_EQ(ThreadCount(), baseThreads + 2) << "the stack still runs";
    EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
    EXPECT_TRUE(ThreadsBackTo(baseThreads));
}

TEST_F(Frame, ConnectToNetRunsTheMastersInitialisationOnTheCallersThread) {
    ASSERT_EQ(Start(), CCM_OK);
    recorder.Clear();
    nmtInitResult = 70;
    EXPECT_EQ(CcmConnectToNet(), 70);
    EXPECT_EQ(recorder.Count("nmt command 0"), 1);
    EXPECT_EQ(recorder.Count("nmt event 16"), 1);
}

TEST_F(Frame, HeartbeatProducerRunsOnItsEventAndAgainWhenDue) {
    ASSERT_EQ(Start(), CCM_OK);
    ASSERT_TRUE(recorder.WaitFor("hbp process")) << "the first run after start";
    producerDue = 20;  // 2 ms
    CcmSendThreadEvent(CCM_FLAG_HBP_EVENT);
    const int runs = recorder.Count("hbp process");
    EXPECT_TRUE(recorder.WaitFor("hbp process", runs + 3)) << "and then at its next-due time";
}

TEST_F(Frame, NewSyncCycleMakesTheSyncTimerPeriodic) {
    ASSERT_EQ(Start(), CCM_OK);
    ASSERT_TRUE(recorder.WaitFor("sync"));
    syncCycle = 20;  // 2 ms
    CcmSendThreadEvent(CCM_FLAG_SYNC_CONFIG);
    const int runs = recorder.Count("sync");
    EXPECT_TRUE(recorder.WaitFor("sync", runs + 5)) << "the periodic timer keeps running SYNC";
}

TEST_F(Frame, AppEventFlagCallsBackOnTheCallersThread) {
    ASSERT_EQ(Start(), CCM_OK);
    EXPECT_EQ(CcmSendThreadEvent(CCM_FLAG_APP_EVENT), CCM_OK);
    EXPECT_EQ(recorder.Count("app 2 0"), 2);
    EXPECT_EQ(appThread.load(), std::this_thread::get_id());
}

TEST_F(Frame, OverrunAndWarningSendEmergencies) {
    errorRegister = 0x01;
    ASSERT_EQ(Start(), CCM_OK);
    bridge.SetStatus(0x40);
    EXPECT_TRUE(recorder.WaitFor("emcy 8110 11 0"));
    bridge.SetStatus(0x40 | 0x08);
    EXPECT_TRUE(recorder.WaitFor("emcy 8120 11 0"));
    bridge.SetStatus(0x40);
    EXPECT_TRUE(recorder.WaitFor("emcy 0000 00 0")) << "warning left: error register 1 is sent as 0";
    EXPECT_EQ(recorder.Count("emcy 8120 11 0"), 1) << "handled bits are cleared";
}

TEST_F(Frame, FullReceiveQueueSendsAnEmergency) {
    queueBSlots = 2;
    ASSERT_EQ(Start(), CCM_OK);
    Listen(0x181);
    std::vector<CdrvMessage> frames;
    for (std::uint8_t i = 0; i < 6; ++i) {
        frames.push_back(FakeBridge::Data(0x181, {i}));
    }
    bridge.Deliver(frames);
    EXPECT_TRUE(recorder.WaitFor("emcy 8110 11 0"));
}

TEST_F(Frame, BusOffRestartsTheControllerOnEveryFrameWake) {
    ASSERT_EQ(Start(), CCM_OK);
    const int restarts = bridge.Count("reinit");
    bridge.SetStatus(0x10);
    EXPECT_TRUE(recorder.WaitFor("app 65535 37 16"));
    for (int frame = 1; frame <= 3; ++frame) {
        bridge.Deliver({FakeBridge::Data(0x123, {0})});
        ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Count("reinit") >= restarts + 1 + frame; }))
            << frame;
    }
    EXPECT_EQ(recorder.Count("emcy 8140 11 0"), 0);
    // Bus off left after frames arrived: reported at once, and only once.
    bridge.SetStatus(0);
    EXPECT_TRUE(recorder.WaitFor("emcy 8140 11 0"));
    bridge.Deliver({FakeBridge::Data(0x123, {1})});
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    std::uint16_t status = 0xFFFF;
    EXPECT_TRUE(bridge.WaitUntil([&] {
        CdrvGetStatus(&status);
        return status == 0;
    })) << status;
    EXPECT_EQ(recorder.Count("emcy 8140 11 0"), 1);
}

// The bus went off, came back and went off again before the process thread reported it: the
// word carries bus-off and bus-off-left together. The application still hears of the bus-off,
// once for the episode.
TEST_F(Frame, BusOffReportedTogetherWithBusOffLeftReachesTheApplication) {
    ASSERT_EQ(Start(), CCM_OK);
    const int restarts = bridge.Count("reinit");
    for (int report = 0; report < 2; ++report) {
        std::uint16_t status = CAN_STATUS_BUS_OFF | CAN_STATUS_BUS_OFF_LEFT;
        std::lock_guard lock(CcmProcessLock());
        CcmCanEvent(&status, CCM_EVENT_CAN_STATUS);
    }
    EXPECT_EQ(recorder.Count("app 65535 37 16"), 1);
    EXPECT_EQ(bridge.Count("reinit"), restarts + 2) << "each report restarts the controller";
    EXPECT_EQ(recorder.Count("emcy 8140 11 0"), 0) << "no frame has arrived since";
}

TEST_F(Frame, BusOffLeftIsReportedWithTheFirstFrame) {
    ASSERT_EQ(Start(), CCM_OK);
    bridge.SetStatus(0x10);
    EXPECT_TRUE(recorder.WaitFor("app 65535 37 16"));
    bridge.SetStatus(0);
    std::uint16_t status = 0;
    ASSERT_TRUE(bridge.WaitUntil([&] {
        CdrvGetStatus(&status);
        return status == CAN_STATUS_BUS_OFF_LEFT;
    })) << status;
    EXPECT_EQ(recorder.Count("emcy 8140 11 0"), 0) << "not before a frame has arrived";
    bridge.Deliver({FakeBridge::Data(0x123, {1})});
    EXPECT_TRUE(recorder.WaitFor("emcy 8140 11 0"));
    bridge.Deliver({FakeBridge::Data(0x123, {2})});
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    EXPECT_TRUE(bridge.WaitUntil([&] {
        CdrvGetStatus(&status);
        return status == 0;
    })) << status;
    EXPECT_EQ(recorder.Count("emcy 8140 11 0"), 1);
}

TEST_F(Frame, PdoLengthErrorsSendOneEmergencyEach) {
    errorRegister = 0x04;
    ASSERT_EQ(Start(), CCM_OK);
    const auto emergencies = [] {
        std::vector<std::string> sent;
        for (const std::string& entry : recorder.Entries()) {
            if (entry.starts_with("emcy")) {
                sent.push_back(entry);
            }
        }
        return sent;
    };
    PdoEventRecord first{0x1400, 0, 0, 0x40};
    PdoEventRecord second{0x1401, 0, 0, 0x40};
    CcmCanEvent(&first, CCM_EVENT_PDO_LENGTH);
    CcmCanEvent(&second, CCM_EVENT_PDO_LENGTH);
    CcmCanEvent(&first, CCM_EVENT_PDO_LENGTH);
    EXPECT_EQ(emergencies(), std::vector<std::string>{"emcy 8210 05 1400"});
    first.error = 0;
    CcmCanEvent(&first, CCM_EVENT_PDO_LENGTH);
    EXPECT_EQ(emergencies().size(), 1u) << "one PDO still in error";
    second.error = 0;
    CcmCanEvent(&second, CCM_EVENT_PDO_LENGTH);
    CcmCanEvent(&second, CCM_EVENT_PDO_LENGTH);
    EXPECT_EQ(emergencies(), (std::vector<std::string>{"emcy 8210 05 1400", "emcy 0000 04 0"}));
    EXPECT_EQ(recorder.Count("app 65535 122"), 6) << "every event also reaches the application";
}

TEST_F(Frame, ErrorCallbackIsConsultedFirst) {
    CcmRegisterErrorCallback(&ErrorCallback);
    errorCallbackResult = 5;
    PdoEventRecord pdo{0x1400, 0, 0, 0x40};
    EXPECT_EQ(CcmCanEvent(&pdo, CCM_EVENT_PDO_LENGTH), 5);
    EXPECT_EQ(recorder.Entries(), std::vector<std::string>{"error callback 122"});
    errorCallbackResult = CCM_ERROR_CALLBACK_CONTINUE;
    CcmCanEvent(&pdo, CCM_EVENT_PDO_LENGTH);
    EXPECT_EQ(recorder.Count("emcy 8210 01 1400"), 1);
    pdo.error = 0;
    CcmCanEvent(&pdo, CCM_EVENT_PDO_LENGTH);
}

TEST_F(Frame, FiftyStartsAndStopsLeaveNoThread) {
    for (int cycle = 0; cycle < 50; ++cycle) {
        recorder.Clear();
        ASSERT_EQ(Start(), CCM_OK) << cycle;
        ASSERT_EQ(CcmShutDownCANopen(), CCM_OK);
        ASSERT_TRUE(ThreadsBackTo(baseThreads)) << cycle;
    }
    EXPECT_EQ(bridge.Count("init"), 50);
    EXPECT_EQ(bridge.Count("shutdown"), 50);
}

TEST_F(Frame, RunningStackIsShutDownAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (CcmInitCANopen(&record, 1) != CCM_OK) {
                std::_Exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "sdos deleted");
}

TEST_F(Frame, VersionLocksAndWakeFlags) {
    EXPECT_EQ(CopGetStackVersion(), 0x3005);
    CcmEnterCriticalSectionCcmProcess();
    CcmEnterCriticalSectionSdocProcess();
    CcmEnterCriticalSectionPdoProcess();
    CcmLeaveCriticalSectionPdoProcess();
    CcmLeaveCriticalSectionSdocProcess();
    CcmLeaveCriticalSectionCcmProcess();
    EXPECT_EQ(CcmRegisterErrorCallback(&ErrorCallback), &ErrorCallback);
    EXPECT_EQ(CcmHandleFlag(22), 0x1);
    EXPECT_EQ(CcmHandleFlag(0), 0x800);
    EXPECT_EQ(CcmHandleFlag(19), 0x100000);
    EXPECT_LT(CcmHandleFlag(17), 0);
    EXPECT_EQ(CcmHandleFlag(23), 0);
    EXPECT_EQ(CcmHandleFlag(platform::kWaitTimeout), 0);
    EXPECT_EQ(CcmShutDownCANopen(), CCM_OK) << "also when nothing runs";
    EXPECT_EQ(CcmSendThreadEvent(0xFFFFFFFF), CCM_OK) << "nothing to wake when stopped";
}

}  // namespace
}  // namespace kinetra::nodestack::test
