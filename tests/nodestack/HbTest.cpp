// The heartbeat consumer and producer through the whole stack with a fake bridge: timelines of
// heartbeats that start, stop and change state, the 0x1016 entries it refuses, the relay's
// application events and emergencies, and the master's own heartbeat on the stack's clock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "Ccm.h"
#include "EmcyObjects.h"
#include "FakeBridge.h"
#include "FakeStack.h"
#include "StackMemory.h"

namespace kinetra::nodestack::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kMaster = 127;
constexpr std::uint8_t kSubs = 4;
constexpr std::uint8_t kRecords = 3;  // 0x1016 sub 4 has no record
constexpr std::uint8_t kDepth = 2;

class HbDictionary : public EmcyObjects<kDepth> {
  public:
    HbDictionary() {
        consumer_[0] = {0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kFour, nullptr};
        for (std::uint8_t i = 0; i < kSubs; ++i) {
            consumer_[i + 1] = {static_cast<std::uint8_t>(i + 1), OBD_UNSIGNED32, OBD_READ | OBD_WRITE,
                                &kZero, &consumerTimes[i]};
        }
        int i = 0;
        ObdIndexRecord* next = &communication_[i];
        AddTo(next);
        i = static_cast<int>(next - communication_.data());
        communication_[i++] = {0x1016, kSubs + 1, consumer_.data(), &HbcCbConfigHeartbeat};
        communication_[i++] = {0x1017, 1, producer_, &HbpCbConfigHeartbeat};
        communication_[i] = {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&kEndMarker), nullptr};
    }
    HbDictionary(const HbDictionary&) = delete;
    HbDictionary& operator=(const HbDictionary&) = delete;

    void Configure(CcmModuleParams* params) {
        params->obdCommunication = communication_.data();
        EmcyObjects::Configure(params);
        params->hbcTable = records.data();
        params->hbcCount = kRecords;
        params->nmtmSlaveTable = slaves.data();
        params->nmtmSlaveCount = static_cast<std::uint8_t>(slaves.size());
    }

    std::uint32_t consumerTimes[kSubs]{};
    std::array<HbcRecord, kRecords> records{};
    std::array<NmtmSlave, 2> slaves{};
    std::uint16_t producerDefault = 0;  // 0x1017 at the next start, ms
    std::uint16_t producerTime = 0;

  private:
    static constexpr std::uint8_t kFour = kSubs;
    static constexpr std::uint32_t kZero = 0;
    static constexpr std::uint32_t kEndMarker = OBD_END_MARKER;

    std::array<ObdSubEntry, kSubs + 1> consumer_{};
    const ObdSubEntry producer_[1] = {{0, OBD_UNSIGNED16, OBD_READ | OBD_WRITE, &producerDefault, &producerTime}};
    std::array<ObdIndexRecord, 6> communication_{};
};

HbDictionary& dictionary = *new HbDictionary;  // outlives the stack's shut-down at exit
StackMemory& memory = *new StackMemory(20, 20);

// What the consumer and the relay reported, with the time of each report.
struct Reports {
    std::mutex lock;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> events;  // node id, event
    std::vector<Clock::time_point> times;
    std::vector<std::pair<int, std::uintptr_t>> app;  // event, node id
};
Reports& reports = *new Reports;

int ModuleConfig(CcmModuleParams* params) {
    memory.Fill(params);
    dictionary.Configure(params);
    return 0;
}

int AppEvent(int source, int event, std::uintptr_t info, int, int) {
    CountStart(source);
    if (source == 258) {
        std::lock_guard guard(reports.lock);
        reports.app.emplace_back(event, info);
    }
    return 0;
}

void Record(std::uint32_t nodeId, std::uint32_t event) {
    std::lock_guard guard(reports.lock);
    reports.events.emplace_back(nodeId, event);
    reports.times.push_back(Clock::now());
}

int RecordMaster(std::uint32_t nodeId, std::uint32_t event) {
    Record(nodeId, event + 1000);  // kept apart from the consumer's events
    return 0;
}

using Events = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class Hbc : public ::testing::Test {
  protected:
    void SetUp() override {
        record = StackRecord(kMaster, &ModuleConfig, &AppEvent);
        ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
        std::lock_guard guard(reports.lock);
        reports.events.clear();
        reports.times.clear();
        reports.app.clear();
    }
    void TearDown() override { EXPECT_EQ(CcmShutDownCANopen(), CCM_OK); }

    void Heartbeat(std::uint8_t node, Bytes bytes) {
        bridge.Deliver({FakeBridge::Data(0x700u + node, std::move(bytes))});
    }

    Events EventsSoFar() {
        std::lock_guard guard(reports.lock);
        return reports.events;
    }

    bool WaitForEvents(std::size_t count) {
        return bridge.WaitUntil([&] { return EventsSoFar().size() >= count; });
    }

    std::vector<Bytes> Sent(std::uint32_t id) const { return SentFrames(bridge, id); }

    FakeBridge bridge;
    CcmInitRecord record{};
};

// Node 5 at 100 ms: nothing before its first heartbeat, lost once after the time-out, a boot-up
// starts nothing, the next heartbeat starts the watch again.
TEST_F(Hbc, TimelineOfANodeThatStartsStopsAndReturns) {
    ASSERT_EQ(CcmInitHbcEx(&Record), CCM_OK);
    const HbcProducerEntry entry{100, 5, 1};
    ASSERT_EQ(CcmHbcDefineProducerTab(&entry, 1), CCM_OK);
    EXPECT_EQ(dictionary.consumerTimes[0], 0x00050064u);
    EXPECT_EQ(dictionary.records[0].timeout, 1000u);
    const Clock::time_point lastHeartbeat = Clock::now();  // before the stack can have the frame
    Heartbeat(5, {0x7F});
    ASSERT_TRUE(WaitForEvents(1));
    ASSERT_TRUE(WaitForEvents(2));
    {
        std::lock_guard guard(reports.lock);
        // The loss comes no sooner than the consumer time after the heartbeat (a little slack for
        // the clocks' granularity).
        EXPECT_GE(reports.times[1] - lastHeartbeat, std::chrono::milliseconds(90));
    }
    Heartbeat(5, {0x00});  // boot-up
    Heartbeat(5, {0x7F});
    ASSERT_TRUE(WaitForEvents(3));
    const Events events = EventsSoFar();  // a slow reader may see the next loss as well
    EXPECT_EQ(Events(events.begin(), events.begin() + 3),
              (Events{{5, HBC_EVENT_STARTED}, {5, HBC_EVENT_LOST}, {5, HBC_EVENT_STARTED}}));
}

TEST_F(Hbc, StateChangesAndFramesWithoutAState) {
    ASSERT_EQ(CcmInitHbcEx(&Record), CCM_OK);
    const HbcProducerEntry entry{5000, 6, 2};
    ASSERT_EQ(CcmHbcDefineProducerTab(&entry, 1), CCM_OK);
    Heartbeat(6, {});                  // no data byte: ignored
    Heartbeat(6, {0x05, 0xAA, 0xBB});  // any length: the first byte is the state
    ASSERT_TRUE(WaitForEvents(1));
    Heartbeat(6, {});
    Heartbeat(6, {0x05});
    Heartbeat(6, {0x7F});
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(EventsSoFar(), (Events{{6, HBC_EVENT_STARTED}, {6, HBC_EVENT_STATE_CHANGED}}));
    std::uint8_t state = 0;
    EXPECT_EQ(HbcGetNodeState(6, &state), CCM_OK);
    EXPECT_EQ(state, 0x7F);
    EXPECT_EQ(HbcGetNodeState(7, &state), HBC_ERR_NOT_WATCHED);
    EXPECT_EQ(HbcGetNodeState(0, &state), HBC_ERR_NOT_WATCHED);
}

TEST_F(Hbc, ConsumerEntriesThatAreRefused) {
    const std::uint32_t node5 = 0x00050064;
    ASSERT_EQ(CcmWriteObject(0x1016, 1, &node5, 4), CCM_OK);
    EXPECT_EQ(CcmWriteObject(0x1016, 2, &node5, 4), HBC_ERR_WATCHED);
    for (const std::uint32_t bad : {0x00050000u, 0x00000064u, 0x00800064u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(CcmWriteObject(0x1016, 2, &bad, 4), HBC_ERR_ENTRY);
        ObdCallbackParam param{0x1016, 2, OBD_EVENT_CHECK_WRITE, const_cast<std::uint32_t*>(&bad), 0};
        EXPECT_EQ(HbcCbConfigHeartbeat(&param), HBC_ERR_ENTRY);
        EXPECT_EQ(param.abortCode, 0x06040043u);
    }
    const std::uint32_t node8 = 0x00080064;
    ObdCallbackParam param{0x1016, 4, OBD_EVENT_CHECK_WRITE, const_cast<std::uint32_t*>(&node8), 0};
    EXPECT_EQ(HbcCbConfigHeartbeat(&param), OBD_ERR_NO_WRITE) << "sub 4 has no record";
    EXPECT_EQ(param.abortCode, 0x08000000u);
    const std::uint32_t off = 0;
    ASSERT_EQ(CcmWriteObject(0x1016, 1, &off, 4), CCM_OK);
    EXPECT_EQ(CcmWriteObject(0x1016, 2, &node5, 4), CCM_OK) << "node 5 is free again";
    const HbcProducerEntry entries[] = {{100, 9, 3}, {0, 10, 1}, {100, 11, 1}};
    EXPECT_EQ(CcmHbcDefineProducerTab(entries, 3), HBC_ERR_ENTRY);
    EXPECT_EQ(dictionary.consumerTimes[2], 0x00090064u);
    EXPECT_EQ(dictionary.consumerTimes[0], 0u) << "stops at the first error";
}

// Through the relay: application events and the master's emergency 0x8130 while a node is lost.
TEST_F(Hbc, RelayRaisesEmergenciesAndApplicationEvents) {
    const std::uint32_t emcyId = 0x81;
    ASSERT_EQ(CcmWriteObject(0x1014, 0, &emcyId, 4), CCM_OK);
    {
        std::lock_guard lock(CcmProcessLock());
        ASSERT_EQ(EmcpNmtEvent(4), CCM_OK);
    }
    ASSERT_EQ(CcmInitHbc(), CCM_OK);
    const HbcProducerEntry entry{50, 5, 1};
    ASSERT_EQ(CcmHbcDefineProducerTab(&entry, 1), CCM_OK);
    Heartbeat(5, {0x05});
    ASSERT_TRUE(bridge.WaitUntil([&] { return Sent(emcyId).size() == 1; }));  // lost after 50 ms
    EXPECT_EQ(Hex(Sent(emcyId)[0]), Hex({0x30, 0x81, 0x11, 5, 0, 0, 0, 0}));
    Heartbeat(5, {0x05});
    ASSERT_TRUE(bridge.WaitUntil([&] { return Sent(emcyId).size() >= 2; }));
    EXPECT_EQ(Hex(Sent(emcyId)[1]), Hex({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(dictionary.history[0], 0x00058130u);
    // The relay raises the emergency before it passes the event on.
    ASSERT_TRUE(bridge.WaitUntil([&] {
        std::lock_guard guard(reports.lock);
        return reports.app.size() >= 3;
    }));
    std::lock_guard guard(reports.lock);
    EXPECT_EQ(reports.app[0], std::make_pair(static_cast<int>(HBC_EVENT_STARTED), std::uintptr_t{5}));
    EXPECT_EQ(reports.app[1], std::make_pair(static_cast<int>(HBC_EVENT_LOST), std::uintptr_t{5}));
    EXPECT_EQ(reports.app[2], std::make_pair(static_cast<int>(HBC_EVENT_STARTED), std::uintptr_t{5}));
}

// Node 5 guarded by the NMT master and watched by the heartbeat consumer: one 0x705 COB serves
// both, and whichever side stops watching last frees it.
TEST_F(Hbc, SharesTheErrorControlCobWithTheNmtMaster) {
    const auto defined = [] {
        CobParam probe{};
        probe.type = COB_TYPE_RECEIVE;
        probe.handle = COB_NO_HANDLE;
        return CobCheck(0x705, &probe) == COB_ERR_ID_USED;
    };
    const auto watch = [](std::uint32_t value) { return CcmWriteObject(0x1016, 1, &value, sizeof value); };
    ASSERT_EQ(CcmInitHbcEx(&Record), CCM_OK);
    ASSERT_EQ(NmtmSetEventCallback(&RecordMaster), CCM_OK);
    for (const bool masterFirst : {true, false}) {
        SCOPED_TRACE(masterFirst ? "master defines the COB" : "consumer defines the COB");
        {
            std::lock_guard guard(reports.lock);
            reports.events.clear();
        }
        if (masterFirst) {
            ASSERT_EQ(NmtmAddSlaveNode(5), CCM_OK);
            ASSERT_EQ(watch(0x00051388), CCM_OK);
        } else {
            ASSERT_EQ(watch(0x00051388), CCM_OK);
            ASSERT_EQ(NmtmAddSlaveNode(5), CCM_OK);
        }
        Heartbeat(5, {0x00});
        Heartbeat(5, {0x05});
        ASSERT_TRUE(WaitForEvents(2));
        EXPECT_EQ(EventsSoFar(), (Events{{5, 1000 + NMTM_EVENT_BOOTUP}, {5, HBC_EVENT_STARTED}}));
        if (masterFirst) {
            ASSERT_EQ(NmtmDeleteSlaveNode(5), CCM_OK);
            EXPECT_TRUE(defined()) << "the consumer still watches";
            Heartbeat(5, {0x7F});
            ASSERT_TRUE(WaitForEvents(3));
            EXPECT_EQ(EventsSoFar().back(), std::make_pair(std::uint32_t{5}, HBC_EVENT_STATE_CHANGED));
            ASSERT_EQ(watch(0), CCM_OK);
        } else {
            ASSERT_EQ(watch(0), CCM_OK);
            EXPECT_TRUE(defined()) << "the master still watches";
            Heartbeat(5, {0x00});
            ASSERT_TRUE(WaitForEvents(3));
            EXPECT_EQ(EventsSoFar().back(), std::make_pair(std::uint32_t{5}, 1000 + NMTM_EVENT_BOOTUP));
            ASSERT_EQ(NmtmDeleteSlaveNode(5), CCM_OK);
        }
        EXPECT_FALSE(defined());
    }
    NmtmSetEventCallback(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Heartbeat producer: the master (node 127) on COB-ID 0x77F.

constexpr std::uint32_t kOwnHeartbeat = 0x700 + kMaster;

std::atomic<std::uint32_t> stackNow{0};
std::uint32_t StackClock() {
    return stackNow.load();
}

class Hbp : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
        CcmUseClock(nullptr);
        dictionary.producerDefault = 0;
    }

    void Start(std::uint16_t producerMs) {
        dictionary.producerDefault = producerMs;
        const CcmInitRecord record = StackRecord(kMaster, &ModuleConfig, &AppEvent);
        ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
    }

    std::vector<Bytes> Heartbeats() const { return SentFrames(bridge, kOwnHeartbeat); }

    // One pass of the producer at stack time `at` (0.1 ms): its next-due time.
    static std::uint32_t ProduceAt(std::uint32_t at) {
        stackNow = at;
        std::uint32_t next = kCcmNotDue;
        EXPECT_EQ(HbpProcess(&next), CCM_OK);
        return next;
    }

    FakeBridge bridge;
};

// On the stack's clock: the first heartbeat one period after the initialisation, then one each
// period counted from the last one sent, and a new 0x1017 restarts the count.
TEST_F(Hbp, TimelineOnTheStackClock) {
    constexpr std::uint32_t kT0 = 100000;
    stackNow = kT0;
    CcmUseClock(&StackClock);
    Start(100);  // 100 ms = 1000 units
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), NMT_PROTOCOL_HEARTBEAT);
    EXPECT_EQ(ProduceAt(kT0 + 999), 1u);
    EXPECT_TRUE(Heartbeats().empty());
    EXPECT_EQ(ProduceAt(kT0 + 1000), 1000u);
    ASSERT_EQ(Heartbeats(), (std::vector<Bytes>{{NMT_STATE_PRE_OPERATIONAL}}));
    EXPECT_EQ(ProduceAt(kT0 + 1600), 400u);
    EXPECT_EQ(ProduceAt(kT0 + 2050), 1000u) << "late: the next period counts from this heartbeat";
    EXPECT_EQ(ProduceAt(kT0 + 3000), 50u);
    EXPECT_EQ(Heartbeats().size(), 2u);
    ASSERT_EQ(NmtExecCommand(NMT_CMD_START), CCM_OK);
    stackNow = kT0 + 3010;
    ASSERT_EQ(CcmConfigHbp(20), CCM_OK);
    EXPECT_EQ(dictionary.producerTime, 20);
    EXPECT_EQ(ProduceAt(kT0 + 3209), 1u);
    EXPECT_EQ(ProduceAt(kT0 + 3210), 200u);
    EXPECT_EQ(Heartbeats().back(), Bytes{NMT_STATE_OPERATIONAL}) << "the state at the time of sending";
    EXPECT_EQ(Heartbeats().size(), 3u);
}

// Off at the start; writing 0x1017 starts a heartbeat every period (no sooner than the period,
// checked on the steady clock with a little slack), writing 0 stops it.
TEST_F(Hbp, SwitchedOnAndOffThroughTheDictionary) {
    Start(0);
    EXPECT_NE(NmtGetActiveErrorProtocoll(), NMT_PROTOCOL_HEARTBEAT);
    EXPECT_TRUE(Heartbeats().empty());
    std::vector<Clock::time_point> times;
    const Clock::time_point written = Clock::now();
    ASSERT_EQ(CcmConfigHbp(30), CCM_OK);
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), NMT_PROTOCOL_HEARTBEAT);
    ASSERT_TRUE(bridge.WaitUntil([&] {
        const std::size_t count = SentFrames(bridge, kOwnHeartbeat).size();
        while (times.size() < count) {
            times.push_back(Clock::now());
        }
        return count >= 3;
    }));
    // A frame is noticed at or after its sending, so only the time since the write bounds it: the
    // n-th heartbeat cannot come before n producer periods (two noticed together say nothing).
    constexpr auto kSlack = std::chrono::milliseconds(2);
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_GE(times[n] - written, std::chrono::milliseconds(30) * static_cast<int>(n + 1) - kSlack) << n;
    }
    for (const Bytes& frame : Heartbeats()) {
        EXPECT_EQ(frame, Bytes{NMT_STATE_PRE_OPERATIONAL});
    }
    ASSERT_EQ(CcmConfigHbp(0), CCM_OK);
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), NMT_PROTOCOL_GUARDING) << "node-guarding answers instead";
    std::uint32_t next = kCcmNotDue;
    EXPECT_EQ(HbpProcess(&next), CCM_OK);
    EXPECT_EQ(next, kCcmNotDue) << "nothing due any more";
}

TEST_F(Hbp, RefusedWhileNodeGuardingExcludesHeartbeat) {
    Start(0);
    ASSERT_EQ(NmtSetActiveErrorProtocoll(NMT_PROTOCOL_GUARDING_ONLY), CCM_OK);
    EXPECT_EQ(CcmConfigHbp(1000), HBP_ERR_GUARDING);
    EXPECT_EQ(dictionary.producerTime, 0);
    const std::uint16_t value = 1000;
    ObdCallbackParam param{0x1017, 0, OBD_EVENT_CHECK_WRITE, const_cast<std::uint16_t*>(&value), 0};
    EXPECT_EQ(HbpCbConfigHeartbeat(&param), HBP_ERR_GUARDING);
    EXPECT_EQ(param.abortCode, 0x06010000u);
    EXPECT_EQ(CcmConfigHbp(0), CCM_OK) << "0 stays allowed";
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), NMT_PROTOCOL_GUARDING_ONLY);
}

TEST_F(Hbp, ExportsWithoutARecord) {
    EXPECT_EQ(HbpInit(nullptr), CCM_OK);
    EXPECT_EQ(HbpDeleteInstance(), CCM_OK);
    EXPECT_EQ(HbpNmtEvent(NMT_EVENT_PRE_OPERATIONAL), CCM_OK);
    EXPECT_EQ(HbpCbConfigHeartbeat(nullptr), OBD_ERR_INDEX)
        << "an object callback without its record refuses";
}

}  // namespace
}  // namespace kinetra::nodestack::test
