// The NMT module and the NMT master over the COB layer and a fake bridge, with the stack clock
// driven by the test: commands by state, NMT frames, the slave table, node guarding, boot-up and
// the shared error-control COB; then the library's own modules in a running stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverSetup.h"
#include "StackMemory.h"
#include "FakeBridge.h"
#include "FakeStack.h"
#include "Nmt.h"
#include "SdoDictionary.h"

namespace kinetra::nodestack::test {
namespace {

// The test sets this value, and once SetUp installs Clock through CcmUseClock every time the NMT
// master reads moves only when a test writes it. Units are 0.1 ms, so 1000 is 100 ms.
std::atomic<std::uint32_t> now{1000};
std::uint32_t Clock() {
    return now.load();
}

// StateChanged appends each event to this list and the NMT state read at that moment to
// statesSeen. SetUp and Enter clear both, so a test sees only its own command's events.
std::vector<int> stateEvents;
std::vector<std::uint8_t> statesSeen;
// The event StateChanged reports as failed, or -1 for none. The failure code is 60 plus the event,
// so event 3 gives 63, which AFailingStateChangeIsReportedAndTheCommandGoesOn expects both as the
// command's result and in the error record.
int failingEvent = -1;
// Copies of the records CanEvent receives with CCM_EVENT_NMT_STATE_CHANGE, kept by value so the
// test can read them after the callback returns.
std::vector<NmtErrorRecord> nmtErrors;
std::vector<std::pair<std::uint32_t, std::uint32_t>> masterEvents;  // node, event
int resetNodeGuardCalls = 0;

// Records the event and the current state before returning, so a failing event still appears in
// both lists.
int StateChanged(int event) {
    stateEvents.push_back(event);
    statesSeen.push_back(NmtState());
    return event == failingEvent ? 60 + event : 0;
}

// Only state-change records are kept; every other code is ignored and still returns 0.
int CanEvent(void* info, int code) {
    if (code == CCM_EVENT_NMT_STATE_CHANGE) {
        nmtErrors.push_back(*static_cast<NmtErrorRecord*>(info));
    }
    return 0;
}

// Keeps the master's (node, event) pairs in call order, for example {5, 49} for a guarding answer
// from node 5.
int MasterEvent(std::uint32_t node, std::uint32_t event) {
    masterEvents.emplace_back(node, event);
    return 0;
}

// Counts calls so the error-control test can check that switching protocols invokes the
// reset-node-guard callback exactly once.
int ResetNodeGuard() {
    ++resetNodeGuardCalls;
    return 0;
}

// The master's own node id. 127 is the highest id NmtAddInstance accepts, since 128 is refused.
// Its error-control COB is 0x700 + 127 = 0x77F.
constexpr std::uint8_t kOwnNode = 127;
constexpr std::uint32_t kDirectBoard = 4;  // read on the caller's thread

// Each test gets a fresh driver, COB layer, NMT module and NMT master over one FakeBridge, with no
// receive thread: frames are dispatched only when Receive calls the COB layer.
class Nmt : public ::testing::Test {
  protected:
    // The clock is installed before any instance exists. The instances are then created in the
    // order driver, COB layer, NMT, master, and TearDown removes them in reverse. An ASSERT
    // failure here stops the test before it runs.
    void SetUp() override {
        stateEvents.clear();
        statesSeen.clear();
        nmtErrors.clear();
        masterEvents.clear();
        failingEvent = -1;
        resetNodeGuardCalls = 0;
        // Resetting to 1000 makes each test's guard timing start at 100 ms, whatever the previous
        // test left behind.
        now = 1000;
        CcmUseClock(&Clock);
        ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
        // Gives the COB layer 140 receive entries and 20 transmit entries. Defined and SharedCob
        // scan the receive entries directly.
        CobTables tables{receive.data(), static_cast<std::uint32_t>(receive.size()), transmit.data(),
                         static_cast<std::uint32_t>(transmit.size()), nullptr};
        ASSERT_EQ(CobAddInstance(&tables), CCM_OK);
        const NmtParams nmt{kOwnNode, &StateChanged, &CanEvent};
        ASSERT_EQ(NmtInit(&nmt), CCM_OK);
        // A table of four slave records. SlaveTable fills it until the fifth node is refused.
        const NmtmParams master{&MasterEvent, slaves.data(), static_cast<std::uint8_t>(slaves.size())};
        ASSERT_EQ(NmtmInit(&master), CCM_OK);
    }
    // Removing the clock last means nothing after this fixture reads the test's clock.
    void TearDown() override {
        NmtmDeleteInstance();
        NmtDeleteInstance();
        CdrvDeleteInstance();
        CcmUseClock(nullptr);
    }

    // Brings the master into `state` from a fresh initialisation and forgets the events.
    static void Enter(std::uint8_t state) {
        // Every path starts with INITIALISE, which CommandByState shows ending in pre-operational.
        // One more command then reaches operational, stopped or initialising, and pre-operational
        // needs none.
        NmtExecCommand(NMT_CMD_INITIALISE);
        if (state == NMT_STATE_OPERATIONAL) {
            NmtExecCommand(NMT_CMD_START);
        } else if (state == NMT_STATE_STOPPED) {
            NmtExecCommand(NMT_CMD_STOP);
        } else if (state == NMT_STATE_INITIALISING) {
            NmtExecCommand(NMT_CMD_INITIALISE_ONLY);
        }
        ASSERT_EQ(NmtState(), state);
        // Clearing after the state is reached leaves only the events of the command under test.
        stateEvents.clear();
        statesSeen.clear();
    }

    // Delivers frames and lets the COB layer dispatch them (read directly: no receive thread).
    void Receive(const std::vector<CdrvMessage>& frames) {
        // Asks the COB layer for one more frame than was delivered, so the count limit never
        // leaves a delivered frame behind. Pending then confirms the queue was emptied.
        bridge.Deliver(frames);
        ASSERT_EQ(CobProcessRecvQueue(static_cast<std::uint8_t>(frames.size() + 1)), CCM_OK);
        EXPECT_EQ(bridge.Pending(), 0u);
    }

    // Runs the master's guarding pass at `at` (0.1 ms) and returns its next-due time.
    static std::uint32_t ProcessAt(std::uint32_t at) {
        // The result is the time left until the next due point, not an absolute time. With a 100
        // ms guard time (1000 ticks) configured at 1000, a pass at 1400 returns 600, and a pass at
        // 2000 sends a request and returns 1000.
        now = at;
        std::uint32_t next = kCcmNotDue;
        NmtmProcess(&next);
        return next;
    }

    // Returns the frames sent after index `from`. The min clamp turns a `from` past the end into
    // an empty result instead of an invalid iterator.
    std::vector<CdrvMessage> SentSince(std::size_t from) const {
        const std::vector<CdrvMessage> sent = bridge.Sent();
        return {sent.begin() + static_cast<std::ptrdiff_t>(std::min(from, sent.size())), sent.end()};
    }

    FakeBridge bridge;
    DriverSetup setup{10, 10, kDirectBoard};
    std::vector<CobEntry> receive = std::vector<CobEntry>(140);
    std::vector<CobEntry> transmit = std::vector<CobEntry>(20);
    std::vector<NmtmSlave> slaves = std::vector<NmtmSlave>(4);
};

// Each case gives a command, its starting state, the state-change events expected in order, and
// the end state. The reset commands enter the 1–5 sequence later the narrower they are: INITIALISE
// at 1, RESET_NODE at 2, RESET_COMMUNICATION at 3. Repeating START, STOP or PRE_OPERATIONAL in
// their own state, or sending the unknown 0x42, returns CCM_OK with no event.
TEST_F(Nmt, CommandByState) {
    struct Case {
        std::uint32_t command;
        std::uint8_t from;
        std::vector<int> events;
        std::uint8_t to;
    };
    const std::vector<int> none;
    constexpr std::uint8_t pre = NMT_STATE_PRE_OPERATIONAL, op = NMT_STATE_OPERATIONAL,
                           stop = NMT_STATE_STOPPED, init = NMT_STATE_INITIALISING;
    const std::vector<Case> cases = {
        {NMT_CMD_INITIALISE, pre, {1, 2, 3, 4, 5, 16}, pre},
        {NMT_CMD_INITIALISE, op, {1, 2, 3, 4, 5, 16}, pre},
        {NMT_CMD_RESET_NODE, op, {2, 3, 4, 5, 16}, pre},
        {NMT_CMD_RESET_NODE, stop, {2, 3, 4, 5, 16}, pre},
        {NMT_CMD_RESET_COMMUNICATION, op, {3, 4, 5, 16}, pre},
        {NMT_CMD_RESET_COMMUNICATION, pre, {3, 4, 5, 16}, pre},
        {NMT_CMD_INITIALISE_ONLY, op, {1, 2, 3, 4}, init},
        {NMT_CMD_INITIALISATION_DONE, init, {5, 16}, pre},
        {NMT_CMD_INITIALISATION_DONE, op, {5, 16}, pre},
        {NMT_CMD_INITIALISATION_DONE, pre, {5}, init},
        {NMT_CMD_START, pre, {32}, op},
        {NMT_CMD_START, stop, {32}, op},
        {NMT_CMD_START, op, none, op},
        {NMT_CMD_STOP, pre, {48}, stop},
        {NMT_CMD_STOP, op, {48}, stop},
        {NMT_CMD_STOP, stop, none, stop},
        {NMT_CMD_PRE_OPERATIONAL, op, {16}, pre},
        {NMT_CMD_PRE_OPERATIONAL, stop, {16}, pre},
        {NMT_CMD_PRE_OPERATIONAL, pre, none, pre},
        {0x42, op, none, op},
        {0x42, stop, none, stop},
    };
    // Every case starts from Enter, so no case depends on the state an earlier one left.
    for (const Case& c : cases) {
        Enter(c.from);
        EXPECT_EQ(NmtExecCommand(c.command), CCM_OK);
        EXPECT_EQ(stateEvents, c.events) << "command " << c.command << " from " << int(c.from);
        EXPECT_EQ(NmtState(), c.to) << "command " << c.command << " from " << int(c.from);
        // The object dictionary's node state must match the NMT state after every case.
        EXPECT_EQ(ObdGetNodeState(), c.to) << "the dictionary keeps the same state";
    }
}

// By the CANopen state codes, events 1–5 see 0 (initialising). Event 16 sees 127
// (pre-operational), 32 sees 5 (operational) and 48 sees 4 (stopped), so each later event already
// sees its target state.
TEST_F(Nmt, EventsOneToFiveRunInInitialisingAndTheOthersInTheirNewState) {
    Enter(NMT_STATE_OPERATIONAL);
    NmtExecCommand(NMT_CMD_INITIALISE);
    NmtExecCommand(NMT_CMD_START);
    NmtExecCommand(NMT_CMD_STOP);
    EXPECT_EQ(statesSeen, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 127, 5, 4}));
}

// Event 3 fails, yet events 4, 5 and 16 still run. The command returns the callback's 63, and one
// error record carries state 0, event 3 and result 63.
TEST_F(Nmt, AFailingStateChangeIsReportedAndTheCommandGoesOn) {
    Enter(NMT_STATE_PRE_OPERATIONAL);
    failingEvent = 3;
    EXPECT_EQ(NmtExecCommand(NMT_CMD_RESET_COMMUNICATION), 63);
    EXPECT_EQ(stateEvents, (std::vector<int>{3, 4, 5, 16}));
    ASSERT_EQ(nmtErrors.size(), 1u);
    EXPECT_EQ(nmtErrors[0].state, 0);
    EXPECT_EQ(nmtErrors[0].event, 3);
    EXPECT_EQ(nmtErrors[0].result, 63);
    EXPECT_EQ(NmtState(), NMT_STATE_PRE_OPERATIONAL);
}

// Ids 0, 128, 200 and 254 are refused. Null parameters to NmtInit and NmtmInit return CCM_OK but
// keep node 127.
TEST_F(Nmt, NodeIdOfTheMaster) {
    for (const std::uint8_t bad : {0, 128, 200, 254}) {
        const NmtParams params{bad, &StateChanged, &CanEvent};
        EXPECT_EQ(NmtAddInstance(&params), CCM_ERR_NODE_ID) << int(bad);
    }
    EXPECT_EQ(NmtInit(nullptr), CCM_OK);
    EXPECT_EQ(NmtmInit(nullptr), CCM_OK);
    EXPECT_EQ(NmtNodeId(), kOwnNode) << "a refused or null start-up changes nothing";
    EXPECT_EQ(ObdGetNodeId(), kOwnNode) << "the dictionary's node id (the default SDO server's)";
}

// Node 0 (all nodes) sends a frame and applies START or STOP locally. Node 5 only sends. The
// master's own id sends nothing and applies the command locally, and only there does
// RESET_COMMUNICATION run events 3, 4, 5, 16. Each frame has id 0 and two bytes: command, then
// node.
TEST_F(Nmt, CommandsOnTheBus) {
    struct Case {
        std::uint8_t node;
        std::uint8_t command;
        bool sent;
        std::vector<int> events;
    };
    const std::vector<Case> cases = {
        {0, NMT_CMD_START, true, {32}},
        {0, NMT_CMD_STOP, true, {48}},
        {0, NMT_CMD_PRE_OPERATIONAL, true, {}},
        {0, NMT_CMD_RESET_COMMUNICATION, true, {}},
        {0, NMT_CMD_RESET_NODE, true, {}},
        {5, NMT_CMD_START, true, {}},
        {5, NMT_CMD_RESET_NODE, true, {}},
        {kOwnNode, NMT_CMD_START, false, {32}},
        {kOwnNode, NMT_CMD_PRE_OPERATIONAL, false, {}},
        {kOwnNode, NMT_CMD_RESET_COMMUNICATION, false, {3, 4, 5, 16}},
    };
    for (const Case& c : cases) {
        Enter(NMT_STATE_PRE_OPERATIONAL);
        const std::size_t before = bridge.Sent().size();
        EXPECT_EQ(CcmSendNmtCommand(c.node, c.command), CCM_OK);
        const std::vector<CdrvMessage> sent = SentSince(before);
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u) << int(c.node) << " " << int(c.command);
            EXPECT_EQ(sent[0].identifier, 0u);
            EXPECT_EQ(sent[0].flags, 0);
            ASSERT_EQ(sent[0].length, 2);
            EXPECT_EQ(sent[0].data[0], c.command);
            EXPECT_EQ(sent[0].data[1], c.node);
        } else {
            EXPECT_TRUE(sent.empty()) << int(c.command);
        }
        EXPECT_EQ(stateEvents, c.events) << int(c.node) << " " << int(c.command);
    }
}

// The bridge's busy result is returned as CCM_ERR_DRIVER_BUSY, and the state still becomes
// operational. The write result is restored before the check, so later frames go out.
TEST_F(Nmt, ASendFailureIsReturnedBeforeTheLocalResult) {
    Enter(NMT_STATE_PRE_OPERATIONAL);
    bridge.SetWriteResult(CDRV_BRIDGE_BUSY);
    EXPECT_EQ(CcmSendNmtCommand(0, NMT_CMD_START), CCM_ERR_DRIVER_BUSY);
    bridge.SetWriteResult(CDRV_BRIDGE_OK);
    EXPECT_EQ(NmtState(), NMT_STATE_OPERATIONAL) << "applied locally all the same";
}

// Adding node 0 returns CCM_OK without taking a record. After 1 and 2, the call with 3, 4, 5 adds
// 3 and 4 and fails at 5. The earlier call with all five stops at node 1 and so never adds 3.
// Removing 2 frees a record that node 5 then takes.
TEST_F(Nmt, SlaveTable) {
    EXPECT_EQ(NmtmAddSlaveNode(0), CCM_OK);
    EXPECT_EQ(NmtmAddSlaveNode(128), NMTM_ERR_NODE_ID);
    const std::uint8_t nodes[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(CcmDefineSlaveTab(nodes, 2), CCM_OK);
    EXPECT_EQ(CcmDefineSlaveTab(nodes, 5), NMTM_ERR_SLAVE_PRESENT) << "stops at the first error";
    NmtmSlaveInfo info{};
    EXPECT_EQ(NmtmGetSlaveInfo(3, &info), NMTM_ERR_NO_SLAVE);
    EXPECT_EQ(CcmDefineSlaveTab(nodes + 2, 3), NMTM_ERR_TABLE_FULL) << "the 5th node in a table of 4";
    EXPECT_EQ(NmtmGetSlaveInfo(4, &info), CCM_OK);
    EXPECT_EQ(info.flags, NMTM_SLAVE_IN_USE);
    EXPECT_EQ(NmtmDeleteSlaveNode(0), CCM_OK);
    EXPECT_EQ(NmtmDeleteSlaveNode(200), NMTM_ERR_NODE_ID);
    EXPECT_EQ(NmtmDeleteSlaveNode(9), NMTM_ERR_NO_SLAVE);
    // Held in a variable because CcmRemoveSlave takes a pointer.
    const std::uint8_t two = 2;
    EXPECT_EQ(CcmRemoveSlave(&two), CCM_OK);
    EXPECT_EQ(CcmRemoveSlave(&two), NMTM_ERR_NO_SLAVE);
    EXPECT_EQ(NmtmAddSlaveNode(5), CCM_OK) << "the freed record is used again";
    // Ids 0 and 128 give NO_SLAVE here, not NODE_ID, just as the absent node 9 does.
    for (const std::uint8_t bad : {0, 128, 9}) {
        const NmtmLgm lgm{100, 3};
        EXPECT_EQ(NmtmConfigLgm(bad, &lgm), NMTM_ERR_NO_SLAVE) << int(bad);
        EXPECT_EQ(NmtmTriggerNodeGuard(bad), NMTM_ERR_NO_SLAVE) << int(bad);
        EXPECT_EQ(NmtmGetSlaveInfo(bad, &info), NMTM_ERR_NO_SLAVE) << int(bad);
    }
}

// Swaps in a 127-record table: every id 1–127 fits and a repeat of 127 is refused. The fixture's
// table is then put back, so TearDown deletes an instance whose table is the fixture's.
TEST_F(Nmt, ATableOf127TakesEveryNode) {
    NmtmDeleteInstance();
    std::vector<NmtmSlave> all(127);
    const NmtmParams master{&MasterEvent, all.data(), 127};
    ASSERT_EQ(NmtmAddInstance(&master), CCM_OK);
    for (std::uint8_t node = 1; node <= 127; ++node) {
        ASSERT_EQ(NmtmAddSlaveNode(node), CCM_OK) << int(node);
    }
    EXPECT_EQ(NmtmAddSlaveNode(127), NMTM_ERR_SLAVE_PRESENT);
    EXPECT_EQ(NmtmDeleteInstance(), CCM_OK);
    const NmtmParams back{&MasterEvent, slaves.data(), static_cast<std::uint8_t>(slaves.size())};
    ASSERT_EQ(NmtmAddInstance(&back), CCM_OK);
}

// Node 5's request goes out on 0x705 as a remote frame. In each answer, bit 7 is the toggle and
// the low seven bits the state, so 0x7F is pre-operational with toggle 0, 0xFF the same with
// toggle 1, and 0x85 operational with toggle 1.
TEST_F(Nmt, GuardingAnswersTogglesAndStates) {
    ASSERT_EQ(NmtmAddSlaveNode(5), CCM_OK);
    const NmtmLgm lgm{100, 3};  // 100 ms
    ASSERT_EQ(CcmConfigLgm(5, &lgm), CCM_OK);
    EXPECT_EQ(ProcessAt(1400), 600u) << "the rest of the guard period";
    std::size_t before = bridge.Sent().size();
    EXPECT_EQ(ProcessAt(2000), 1000u);
    std::vector<CdrvMessage> sent = SentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].identifier, 0x705u);
    EXPECT_EQ(sent[0].flags, CDRV_MESSAGE_REMOTE);

    Receive({FakeBridge::Data(0x705, {0x7F})});  // pre-operational, toggle 0
    Receive({FakeBridge::Data(0x705, {0xFF})});  // toggle 1
    // The first two answers produce a single event 49 between them.
    EXPECT_EQ(masterEvents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 49}}));
    Receive({FakeBridge::Data(0x705, {0x85})});  // toggle 1 again, operational
    // Repeating toggle 1 with a new state adds 50 and then 49. The last state, operational, is
    // stored with no retries counted.
    EXPECT_EQ(masterEvents,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 49}, {5, 50}, {5, 49}}));
    NmtmSlaveInfo info{};
    ASSERT_EQ(NmtmGetSlaveInfo(5, &info), CCM_OK);
    EXPECT_EQ(info.lastState, NMT_STATE_OPERATIONAL);
    EXPECT_EQ(info.retries, 0);
    EXPECT_NE(info.flags & NMTM_SLAVE_CHANGED, 0);
    EXPECT_NE(info.flags & NMTM_SLAVE_ANSWERED, 0);
    // Reading the info clears NMTM_SLAVE_CHANGED, so a second read sees it unset.
    ASSERT_EQ(NmtmGetSlaveInfo(5, &info), CCM_OK);
    EXPECT_EQ(info.flags & NMTM_SLAVE_CHANGED, 0) << "cleared by the read before";

    before = bridge.Sent().size();
    // The slave answered during the period, so the pass at 3000 only sends the next request and
    // raises no event.
    ProcessAt(3000);
    EXPECT_EQ(SentSince(before).size(), 1u) << "answered: the next request, no event";
    EXPECT_EQ(masterEvents.size(), 3u);
}

// Guard time 50 ms (500 ticks). Its last field is 3: the passes at 2000 and 2500 each find no
// answer, raise 51 and send a request. The pass at 3000 raises 52, clears guarding and resets the
// last state to 0, so nothing follows and the next due time is kCcmNotDue.
TEST_F(Nmt, LifeTimeElapses) {
    ASSERT_EQ(NmtmAddSlaveNode(6), CCM_OK);
    const NmtmLgm lgm{50, 3};
    ASSERT_EQ(NmtmConfigLgm(6, &lgm), CCM_OK);
    ProcessAt(1500);  // first request; the configuration counts as answered
    const std::size_t before = bridge.Sent().size();
    for (const std::uint32_t at : {2000u, 2500u, 3000u, 3500u, 4000u}) {
        ProcessAt(at);
    }
    EXPECT_EQ(masterEvents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{6, 51}, {6, 51}, {6, 52}}));
    EXPECT_EQ(SentSince(before).size(), 2u) << "no request after the node is lost";
    NmtmSlaveInfo info{};
    ASSERT_EQ(NmtmGetSlaveInfo(6, &info), CCM_OK);
    EXPECT_EQ(info.flags & NMTM_SLAVE_GUARDING, 0);
    EXPECT_EQ(info.lastState, 0);
    EXPECT_EQ(ProcessAt(9000), kCcmNotDue);
}

// Boot-up frames (0x700 + node, one zero byte) give event 32 for node 7, which is unguarded, and
// node 8, which is guarded. Node 9 is not in the table and is ignored.
TEST_F(Nmt, BootupWithAndWithoutGuarding) {
    ASSERT_EQ(NmtmAddSlaveNode(7), CCM_OK);
    ASSERT_EQ(NmtmAddSlaveNode(8), CCM_OK);
    const NmtmLgm lgm{100, 2};
    ASSERT_EQ(NmtmConfigLgm(8, &lgm), CCM_OK);
    Receive({FakeBridge::Data(0x707, {0}), FakeBridge::Data(0x708, {0}), FakeBridge::Data(0x709, {0})});
    EXPECT_EQ(masterEvents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 32}, {8, 32}}));
    NmtmSlaveInfo info{};
    ASSERT_EQ(NmtmGetSlaveInfo(7, &info), CCM_OK);
    EXPECT_NE(info.flags & NMTM_SLAVE_BOOTUP, 0);
    // An unguarded slave's other frames are not answers to anything.
    Receive({FakeBridge::Data(0x707, {0x05}), FakeBridge::Data(0x707, {})});
    EXPECT_EQ(masterEvents.size(), 2u);
}

// A single trigger sends one remote request on 0x709 and accepts exactly one answer. Once guarding
// is configured, the trigger returns CCM_OK but sends nothing.
TEST_F(Nmt, SingleGuardRequest) {
    ASSERT_EQ(NmtmAddSlaveNode(9), CCM_OK);
    const std::size_t before = bridge.Sent().size();
    ASSERT_EQ(CcmTriggerNodeGuard(9), CCM_OK);
    const std::vector<CdrvMessage> sent = SentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].identifier, 0x709u);
    EXPECT_EQ(sent[0].flags, CDRV_MESSAGE_REMOTE);
    Receive({FakeBridge::Data(0x709, {0x04})});
    Receive({FakeBridge::Data(0x709, {0x05})});
    EXPECT_EQ(masterEvents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{9, 49}}))
        << "one answer to one request";
    const NmtmLgm lgm{100, 2};
    ASSERT_EQ(NmtmConfigLgm(9, &lgm), CCM_OK);
    const std::size_t guarded = bridge.Sent().size();
    EXPECT_EQ(NmtmTriggerNodeGuard(9), CCM_OK);
    EXPECT_EQ(bridge.Sent().size(), guarded) << "nothing while guarding runs";
}

// The heartbeat consumer's side of a shared COB, as a test double: it watches the nodes listed.
std::vector<std::uint8_t> heartbeatNodes;
// Each frame the heartbeat side receives, as node and first data byte.
std::vector<std::pair<std::uint8_t, std::uint8_t>> heartbeatFrames;
// Returns 1 while the node is in heartbeatNodes and 0 otherwise. The NMT module consults it when
// deciding the shared COB's fate.
int HeartbeatWatches(std::uint8_t node) {
    return std::find(heartbeatNodes.begin(), heartbeatNodes.end(), node) != heartbeatNodes.end() ? 1 : 0;
}
// The length argument is ignored, and only the first byte is recorded.
int HeartbeatReceive(std::uint8_t node, const std::uint8_t* data, std::uint8_t) {
    heartbeatFrames.emplace_back(node, data[0]);
    return 0;
}

// Adds the heartbeat side to the master's fixture. It installs the side's callbacks and prepares a
// one-byte receive COB for 0x70A, node 10's error-control id.
class SharedCob : public Nmt {
  protected:
    void SetUp() override {
        Nmt::SetUp();
        heartbeatNodes.clear();
        heartbeatFrames.clear();
        NmtInstallErrCtrlSide(kNmtSideHeartbeat, &HeartbeatReceive, &HeartbeatWatches);
        heartbeat.cobId = 0x70A;
        heartbeat.type = COB_TYPE_RECEIVE;
        heartbeat.length = 1;
        heartbeat.handle = COB_NO_HANDLE;
    }
    // The heartbeat consumer starts or stops watching node 10.
    int HeartbeatWatch(bool watch) {
        if (watch) {
            heartbeatNodes.push_back(10);
        } else {
            heartbeatNodes.clear();
        }
        return NmtResetErrorControlCob(kNmtSideHeartbeat, &heartbeat, watch ? 0 : 1, &HeartbeatWatches);
    }
    // True while any in-use receive entry has id 0x70A.
    bool Defined() {
        return std::any_of(receive.begin(), receive.end(),
                           [](const CobEntry& e) { return e.inUse != 0 && e.frame.id == 0x70A; });
    }
    CobParam heartbeat{};
};

// Both sides watch node 10, yet only one receive entry exists for 0x70A. A single boot-up frame
// then reaches the master as event 32 and the heartbeat side as {10, 0}.
TEST_F(SharedCob, BothSidesHearTheFramesThroughOneCob) {
    ASSERT_EQ(HeartbeatWatch(true), CCM_OK);
    ASSERT_EQ(NmtmAddSlaveNode(10), CCM_OK);
    EXPECT_EQ(std::count_if(receive.begin(), receive.end(),
                            [](const CobEntry& e) { return e.inUse != 0 && e.frame.id == 0x70A; }),
              1);
    Receive({FakeBridge::Data(0x70A, {0})});
    EXPECT_EQ(masterEvents, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10, 32}}));
    EXPECT_EQ(heartbeatFrames, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{10, 0}}));
}

// In both orders the COB stays while either side still watches, and it is freed only when the
// second side lets go.
TEST_F(SharedCob, WhicheverSideGoesLastFreesIt) {
    for (const bool masterFirst : {true, false}) {
        ASSERT_EQ(NmtmAddSlaveNode(10), CCM_OK);
        ASSERT_EQ(HeartbeatWatch(true), CCM_OK);
        if (masterFirst) {
            ASSERT_EQ(NmtmDeleteSlaveNode(10), CCM_OK);
            EXPECT_TRUE(Defined()) << "the heartbeat consumer still watches";
            ASSERT_EQ(HeartbeatWatch(false), CCM_OK);
        } else {
            ASSERT_EQ(HeartbeatWatch(false), CCM_OK);
            EXPECT_TRUE(Defined()) << "the master still watches";
            ASSERT_EQ(NmtmDeleteSlaveNode(10), CCM_OK);
        }
        EXPECT_FALSE(Defined()) << "master first: " << masterFirst;
    }
}

// The protocol starts as 0, and with no COB an update returns COB_ERR_NOT_DEFINED. Under protocol
// 4 an update is sent at once on 0x77F without the toggle bit, so 0x80 yields 0x7F. Under 2 the
// update waits for a remote request and is answered as 0xFF. Switching from 4 to 2 calls the
// reset-node-guard callback once.
TEST_F(Nmt, ErrorControlProtocolOfTheMaster) {
    Enter(NMT_STATE_PRE_OPERATIONAL);
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), 0);
    EXPECT_EQ(NmtUpdateErrCtrlData(0), COB_ERR_NOT_DEFINED);
    NmtSetResetNodeGuardCallback(&ResetNodeGuard);
    ASSERT_EQ(NmtSetActiveErrorProtocoll(4), CCM_OK);
    std::size_t before = bridge.Sent().size();
    EXPECT_EQ(NmtUpdateErrCtrlData(0x80), CCM_OK);
    std::vector<CdrvMessage> sent = SentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].identifier, 0x77Fu);
    EXPECT_EQ(sent[0].data[0], 0x7F) << "a heartbeat carries no toggle";
    ASSERT_EQ(NmtSetActiveErrorProtocoll(2), CCM_OK);
    EXPECT_EQ(resetNodeGuardCalls, 1);
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), 2);
    before = bridge.Sent().size();
    EXPECT_EQ(NmtUpdateErrCtrlData(0x80), CCM_OK);
    EXPECT_TRUE(SentSince(before).empty()) << "a guarding answer waits for the request";
    CdrvMessage request{};
    request.identifier = 0x77F;
    request.flags = CDRV_MESSAGE_REMOTE;
    Receive({request});
    sent = SentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data[0], 0xFF) << "state with the toggle";
    // Protocol 7 returns CCM_OK and leaves 2 in place, but the later boot-up failure shows the COB
    // was released anyway.
    EXPECT_EQ(NmtSetActiveErrorProtocoll(7), CCM_OK);
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), 2) << "unknown protocols change nothing";
    EXPECT_EQ(NmtTriggerBootup(), COB_ERR_NOT_DEFINED) << "the COB was freed all the same";
    ASSERT_EQ(NmtSetActiveErrorProtocoll(1), CCM_OK);
    before = bridge.Sent().size();
    EXPECT_EQ(NmtTriggerBootup(), CCM_OK);
    sent = SentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data[0], 0);
    // RESET_COMMUNICATION sets the protocol back to 0.
    NmtExecCommand(NMT_CMD_RESET_COMMUNICATION);
    EXPECT_EQ(NmtGetActiveErrorProtocoll(), 0) << "a reset ends the protocol";
}


// The library's own NMT modules in a running stack, with the fake bridge.
struct StackSeen {
    // Guards entries, which the stack's callbacks append from their own threads while the test
    // thread waits.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> entries;
    void Add(const std::string& entry) {
        std::lock_guard guard(lock);
        entries.push_back(entry);
        changed.notify_all();
    }
    // Blocks until the entry has been added, for at most 10 s, and returns false on timeout. The
    // predicate also accepts an entry added before the wait began.
    bool WaitFor(const std::string& entry) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] {
            return std::find(entries.begin(), entries.end(), entry) != entries.end();
        });
    }
};
StackSeen& seen = *new StackSeen;  // outlives the stack's shut-down at exit
StackMemory& stackTables = *new StackMemory(10, 140);  // outlives the stack's shut-down at exit
SdoDictionary& stackDictionary = *new SdoDictionary;  // the stack's own dictionary needs its tables
// Gives the stack's master 127 records, so any node 1–127 can be listed.
std::vector<NmtmSlave> stackSlaves(127);
// Set by StackNmtEvent's probe: -1 not yet probed, 1 the lock was held elsewhere, 0 the probe took
// it.
std::atomic<int> lockedElsewhere{-1};

// Points the stack at the test's tables, dictionary and slave table. Returning 0 lets the start go
// on.
int StackConfig(CcmModuleParams* p) {
    stackTables.Fill(p);
    stackDictionary.Configure(p);
    p->nmtmSlaveTable = stackSlaves.data();
    p->nmtmSlaveCount = 127;
    return 0;
}

// The probe thread is joined before "nmt" is recorded, so once WaitFor sees the entry,
// lockedElsewhere already holds the probe's result.
void StackNmtEvent(int event) {
    if (event == NMT_EVENT_OPERATIONAL) {
        // Another thread cannot take the process lock while the command runs.
        std::thread probe([] {
            const bool taken = CcmProcessLock().try_lock();
            // A probe that took the lock releases it at once, so the stack is never left locked.
            if (taken) {
                CcmProcessLock().unlock();
            }
            lockedElsewhere.store(taken ? 0 : 1);
        });
        probe.join();
    }
    seen.Add("nmt " + std::to_string(event));
}

// Records the event as text such as "app 256 32 5 0 0" (source, event, info, a, b), which the
// tests wait for.
int StackAppEvent(int source, int event, std::uintptr_t info, int a, int b) {
    CountStart(source);
    seen.Add("app " + std::to_string(source) + " " + std::to_string(event) + " " + std::to_string(info) +
             " " + std::to_string(a) + " " + std::to_string(b));
    return 0;
}

class NmtInStack : public ::testing::Test {
  protected:
    // Clears entries under the lock because the previous stack's threads may still add to them.
    // The start counts only once the started event arrives.
    void SetUp() override {
        {
            std::lock_guard guard(seen.lock);
            seen.entries.clear();
        }
        record = StackRecord(127, &StackConfig, &StackAppEvent);
        record.nmtEvent = &StackNmtEvent;
        ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
        ASSERT_TRUE(seen.WaitFor("app 2 0 0 0 0")) << "the started event carries nothing";
    }
    void TearDown() override { EXPECT_EQ(CcmShutDownCANopen(), CCM_OK); }

    FakeBridge bridge;
    CcmInitRecord record{};
};

// Broadcast START runs under the process lock, reaches operational and puts id 0 with bytes {1, 0}
// on the bus. The bus check waits because the frame is written from the stack's own thread.
TEST_F(NmtInStack, StartsPreOperationalAndFollowsCommandsToAll) {
    EXPECT_EQ(NmtState(), NMT_STATE_PRE_OPERATIONAL);
    lockedElsewhere = -1;
    EXPECT_EQ(CcmSendNmtCommand(0, NMT_CMD_START), CCM_OK);
    EXPECT_TRUE(seen.WaitFor("nmt 32"));
    EXPECT_EQ(lockedElsewhere.load(), 1) << "the command runs under the process lock";
    EXPECT_EQ(NmtState(), NMT_STATE_OPERATIONAL);
    ASSERT_TRUE(bridge.WaitUntil([&] {
        for (const CdrvMessage& m : bridge.Sent()) {
            if (m.identifier == 0 && m.data[0] == 1 && m.data[1] == 0) {
                return true;
            }
        }
        return false;
    }));
}

// Node 5's boot-up frame reaches the application as source 256, event 32 and info 5. Node 6 is
// listed but never boots.
TEST_F(NmtInStack, BootupReachesTheApplicationThroughTheRelay) {
    ASSERT_EQ(CcmInitNmtm(), CCM_OK);
    const std::uint8_t nodes[] = {5, 6};
    ASSERT_EQ(CcmDefineSlaveTab(nodes, 2), CCM_OK);
    bridge.Deliver({FakeBridge::Data(0x705, {0})});
    EXPECT_TRUE(seen.WaitFor("app 256 32 5 0 0"));
}

// Nothing here calls NmtmProcess, so these events come from the stack's own thread. With 10 ms and
// 2, the first miss is reported with count 1 as event 51, and the second with count 2 as event 52.
TEST_F(NmtInStack, GuardingRunsOnTheProcessThread) {
    ASSERT_EQ(CcmInitNmtm(), CCM_OK);
    ASSERT_EQ(NmtmAddSlaveNode(6), CCM_OK);
    const NmtmLgm lgm{10, 2};  // 10 ms, nobody answers
    ASSERT_EQ(CcmConfigLgm(6, &lgm), CCM_OK);
    EXPECT_TRUE(seen.WaitFor("app 256 51 6 1 0"));
    EXPECT_TRUE(seen.WaitFor("app 256 52 6 2 0"));
}

// A start whose started event the wait gave up on (a loaded machine can outwait its bound) is shut
// down again: the failed test's stack does not run on into the next test.
TEST(StackStart, AStartNotReportedInTimeLeavesNoStackRunning) {
    FakeBridge bridge;
    CcmUseModules(nullptr);
    const CcmInitRecord record = StackRecord(127, &StackConfig, &StackAppEvent);
    // A wait that always gives up makes StartStack return -1. The following start succeeding shows
    // no stack was left running.
    EXPECT_EQ(StartStack(record, [](const auto&) { return false; }), -1);
    EXPECT_EQ(StartOnFakeBridge(bridge, record), CCM_OK) << "the stack of the failed start still runs";
    // Shuts the second stack down so the next test starts without one.
    EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
}
}  // namespace
}  // namespace kinetra::nodestack::test
