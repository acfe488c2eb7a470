// PDOs and SYNC over the COB layer and a fake bridge, with a stand-in dictionary and the stack
// clock driven by the test: the statusword RPDO, mapping and configuration refusals, length
// errors, inhibit time, event timer, SYNC production, cyclic TPDOs, the SYNC window and NMT events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "DriverSetup.h"
#include "StackMemory.h"
#include "FakeBridge.h"
#include "Nmt.h"
#include "PdoLayers.h"
#include "StandInDictionary.h"

namespace kinetra::nodestack::test {
namespace {

// The stack clock in 0.1 ms ticks: SetUp puts it back to 1000, and tests set `now` directly to
// choose the time of each step. With `step` at 0 the clock stands still.
std::atomic<std::uint32_t> now{1000};
std::atomic<std::uint32_t> step{0};  // added to the clock at each reading
// Gives the current reading and then moves the clock on by `step`. With `step` 6, three readings
// give t, t+6 and t+12.
std::uint32_t Clock() {
    return now.fetch_add(step.load());
}

// One reported PDO event as EventCallback copies it. The defaulted equality lets whole event lists
// be compared with EXPECT_EQ.
struct PdoEvent {
    int code;
    std::uint16_t index;
    std::uint16_t mappedIndex;
    std::uint8_t error;
    bool operator==(const PdoEvent&) const = default;
};
// These globals are filled by the free callbacks below, because the stack calls plain functions.
// SetUp empties them before each test.
std::vector<PdoEvent> pdoEvents;
std::vector<std::uint16_t> pdoCallbacks;
std::vector<std::uint32_t> variableCallbacks;
int syncCallbacks = 0;

// `info` is taken to be a PdoEventRecord. Only its communication index, mapped index and error are
// kept, next to the event code.
int EventCallback(void* info, int code) {
    const auto* record = static_cast<const PdoEventRecord*>(info);
    pdoEvents.push_back({code, record->communicationIndex, record->mappedIndex, record->error});
    return 0;
}
int PdoCalled(std::uint16_t index) {
    pdoCallbacks.push_back(index);
    return 0;
}
int VariableCalled(std::uint32_t argument) {
    variableCallbacks.push_back(argument);
    return 0;
}
void SyncCalled() {
    ++syncCallbacks;
}

constexpr std::uint32_t kStatuswordMapping = 0x50410510;  // 0x5041 sub 5, 16 bits
// Same layout as the statusword mapping: index 0x6000, sub 0, 32 bits. It gives a 4-byte PDO, as
// NmtEvents checks.
constexpr std::uint32_t kU32Mapping = 0x60000020;

// Builds one table row. Its flags mark the COB-ID, transmission type and mapping as given, plus
// `extraFlags` for a callback, inhibit time or event timer. `mappingCount` keeps the full vector
// size, but at most eight words are copied.
PdoTabEntry Entry(std::uint16_t index, std::uint32_t cobId, std::uint8_t type, std::vector<std::uint32_t> mapping,
                  std::uint8_t extraFlags = 0) {
    PdoTabEntry e{};
    e.flags = static_cast<std::uint8_t>(PDO_TAB_COB_ID | PDO_TAB_TRANSMISSION_TYPE | PDO_TAB_MAPPING | extraFlags);
    e.communicationIndex = index;
    e.cobId = cobId;
    e.transmissionType = type;
    e.mappingCount = static_cast<std::uint8_t>(mapping.size());
    for (std::size_t i = 0; i < mapping.size() && i < 8; ++i) {
        e.mapping[i] = mapping[i];
    }
    return e;
}

// The frames the stack sent on one identifier.
std::vector<CdrvMessage> SentFrames(const FakeBridge& bridge, std::uint32_t id) {
    std::vector<CdrvMessage> out;
    for (const CdrvMessage& m : bridge.Sent()) {
        if (m.identifier == id) {
            out.push_back(m);
        }
    }
    return out;
}

class Pdo : public PdoLayers {
  protected:
    // The clock and the module table are installed before StartLayers. PdoInit then binds two RPDO
    // and two TPDO records, with EventCallback and at most eight mapped objects per PDO.
    void SetUp() override {
        pdoEvents.clear();
        pdoCallbacks.clear();
        variableCallbacks.clear();
        syncCallbacks = 0;
        now = 1000;
        step = 0;
        CcmUseClock(&Clock);
        CcmUseModules(&od.modules);
        ASSERT_NO_FATAL_FAILURE(StartLayers());
        const PdoParams params{od.rpdo, 2, od.tpdo, 2, &EventCallback, 8};
        ASSERT_EQ(PdoInit(&params), CCM_OK);
    }
    // Takes the steps down in the reverse order of SetUp: the PDO instance first, the clock last.
    void TearDown() override {
        PdoDeleteInstance();
        StopLayers();
        CcmUseModules(nullptr);
        CcmUseClock(nullptr);
    }

    // Most PDO traffic is ignored until the node is operational, so tests call this before they
    // send or receive.
    static void Operational() {
        NmtExecCommand(NMT_CMD_START);
        ASSERT_EQ(NmtState(), NMT_STATE_OPERATIONAL);
    }

    std::vector<CdrvMessage> SentOn(std::uint32_t id) const { return SentFrames(bridge, id); }

    // One pass of the process thread's PDO steps at `at`: change check, then asynchronous pass.
    static std::uint32_t PassAt(std::uint32_t at) {
        now = at;
        std::uint8_t due = 0;
        PdoProcessCheckVar(0, &due);
        std::uint32_t next = kCcmNotDue;
        PdoProcessAsync(&next);
        return next;
    }

    StandInDictionary od;
};

TEST_F(Pdo, RecordsAreBoundInDictionaryOrder) {
    EXPECT_EQ(od.rpdo[0].communicationIndex, 0x1400);
    EXPECT_EQ(od.rpdo[1].communicationIndex, 0x1401);
    EXPECT_EQ(od.tpdo[0].communicationIndex, 0x1800);
    EXPECT_EQ(od.tpdo[1].communicationIndex, 0x1801);
    // A mapping index 0x1600 reaches the same record as 0x1400. Only two records exist on each
    // side, so 0x1402 is not found.
    EXPECT_EQ(PdoDefineCallback(0x1600, &PdoCalled), CCM_OK) << "the mapping index names the same PDO";
    EXPECT_EQ(od.rpdo[0].callback, &PdoCalled);
    EXPECT_EQ(PdoDefineCallback(0x1402, &PdoCalled), PDO_ERR_NOT_FOUND);
    // This asks for a maximum of 4 mapped objects against the 8 already in use, and PdoAddInstance
    // refuses it.
    const PdoParams wrong{od.rpdo, 2, od.tpdo, 2, &EventCallback, 4};
    EXPECT_EQ(PdoAddInstance(&wrong), PDO_ERR_MAX_MAPPING);
    EXPECT_EQ(PdoInit(nullptr), CCM_OK);
}

TEST_F(Pdo, StatuswordReachesItsVariableAndCallbacks) {
    od.statuswords[5].callback = &VariableCalled;
    od.statuswords[5].argument = 5;
    // The statusword mapping is 16 bits, so the COB length becomes 2 bytes.
    const PdoTabEntry entry = Entry(0x1400, 0x185, 255, {kStatuswordMapping}, PDO_TAB_CALLBACK);
    PdoTabEntry withCallback = entry;
    withCallback.callback = &PdoCalled;
    ASSERT_EQ(CcmDefinePdoTab(&withCallback, 1), CCM_OK);
    EXPECT_NE(od.rpdo[0].flags & PDO_FLAG_VALID, 0);
    EXPECT_EQ(od.rpdo[0].cob.length, 2);

    // The bytes 0x37 and 0x06 are unpacked little-endian to 0x0637.
    Receive({FakeBridge::Data(0x185, {0x37, 0x06})});
    EXPECT_EQ(od.scratch16[5], 0) << "ignored while pre-operational";
    EXPECT_TRUE(pdoCallbacks.empty());

    Operational();
    Receive({FakeBridge::Data(0x185, {0x37, 0x06})});
    EXPECT_EQ(od.scratch16[5], 0x0637);
    EXPECT_EQ(variableCallbacks, (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(pdoCallbacks, (std::vector<std::uint16_t>{0x1400}));
    Receive({FakeBridge::Data(0x186, {0x00, 0x00})});
    EXPECT_EQ(od.scratch16[5], 0x0637) << "another node's TPDO is not this RPDO";
    EXPECT_TRUE(pdoEvents.empty());
}

TEST_F(Pdo, MappingLengthsGiveTheCobLength) {
    // The three mappings are 16 + 32 + 8 bits, which is 56 bits or 7 bytes. The last one is a
    // dummy entry, whose byte is discarded.
    const PdoTabEntry entry = Entry(0x1401, 0x200 + 3, 255, {kStatuswordMapping, kU32Mapping, 0x00050008});
    ASSERT_EQ(CcmDefinePdoTab(&entry, 1), CCM_OK);
    EXPECT_EQ(od.rpdo[1].cob.length, 7);
    Operational();
    // Bytes 0x01 0x02 go to the statusword as 0x0201, the next four go to u32Value as 0x40302010,
    // and 0x99 falls on the dummy entry.
    Receive({FakeBridge::Data(0x203, {0x01, 0x02, 0x10, 0x20, 0x30, 0x40, 0x99})});
    EXPECT_EQ(od.scratch16[5], 0x0201);
    EXPECT_EQ(od.u32Value, 0x40302010u);
}

TEST_F(Pdo, ConfigurationRefusals) {
    struct Case {
        const char* what;
        std::uint16_t index;
        std::uint8_t sub;
        std::uint32_t value;
        std::uint32_t size;
        int result;
        std::uint32_t abort;
    };
    // RPDO 0x1400 and TPDO 0x1800 valid, RPDO 0x1400 with two mapped objects; TPDO 0x1801
    // invalid with nothing mapped.
    const PdoTabEntry entries[] = {Entry(0x1400, 0x185, 255, {kStatuswordMapping, 0x50410610}),
                                   Entry(0x1800, 0x181, 255, {kU32Mapping})};
    ASSERT_EQ(CcmDefinePdoTab(entries, 2), CCM_OK);
    const std::vector<Case> cases = {
        {"type 245", 0x1800, 2, 245, 1, OBD_ERR_TRANSMISSION_TYPE, 0x06090030},
        {"inhibit time while valid", 0x1400, 3, 10, 2, OBD_ERR_READ_ONLY, 0x06010002},
        {"mapping while valid", 0x1600, 1, kU32Mapping, 4, OBD_ERR_READ_ONLY, 0x06010002},
        {"COB-ID of another TPDO", 0x1801, 1, 0x181, 4, COB_ERR_ID_USED, 0x06040043},
        {"COB-ID not usable", 0x1801, 1, 0x1000, 4, COB_ERR_ID_NOT_USABLE, 0x06040043},
        {"nine entries", 0x1A01, 0, 9, 1, PDO_ERR_MAPPING_SIZE, 0x06040042},
        {"read-only object into an RPDO", 0x1601, 1, 0x60010008, 4, OBD_ERR_NO_WRITE, 0x06040041},
        {"object not mappable", 0x1A01, 1, 0x60020020, 4, OBD_ERR_NO_WRITE, 0x06040041},
        {"size other than the object's", 0x1A01, 1, 0x60000010, 4, OBD_ERR_NO_WRITE, 0x06040041},
        {"no such object", 0x1A01, 1, 0x70000020, 4, OBD_ERR_NO_WRITE, 0x06040041},
        {"dummy entry in a TPDO", 0x1A01, 1, 0x00050008, 4, OBD_ERR_NO_WRITE, 0x06040041},
    };
    for (const Case& c : cases) {
        od.lastAbort = 0;
        EXPECT_EQ(od.modules.ObdWriteEntry(c.index, c.sub, &c.value, c.size), c.result) << c.what;
        EXPECT_EQ(od.lastAbort, c.abort) << c.what;
    }
    // Sub 1 while sub 0 is 2.
    od.rpdo[0].flags &= static_cast<std::uint8_t>(~PDO_FLAG_VALID);
    od.lastAbort = 0;
    const std::uint32_t value = kU32Mapping;
    EXPECT_EQ(od.modules.ObdWriteEntry(0x1600, 1, &value, 4), OBD_ERR_NO_WRITE);
    EXPECT_EQ(od.lastAbort, 0x06010000u);
    // 72 bits.
    const PdoTabEntry tooLong =
        Entry(0x1801, 0x281, 255, {kU32Mapping, kU32Mapping, 0x50410110}, 0);
    EXPECT_EQ(CcmDefinePdoTab(&tooLong, 1), PDO_ERR_MAPPING_SIZE);
    EXPECT_EQ(od.lastAbort, 0x06040042u);
}

TEST_F(Pdo, ATableWithMoreThanEightMappingEntriesWritesNothing) {
    // The first row is well formed, but the second claims nine mapping entries. The whole table is
    // checked before anything is written, so `writes` stays 0 and RPDO 0x1400 never becomes valid.
    PdoTabEntry entries[2] = {Entry(0x1400, 0x185, 255, {kStatuswordMapping}),
                              Entry(0x1401, 0x186, 255, {kStatuswordMapping})};
    entries[1].mappingCount = 9;
    od.writes = 0;
    EXPECT_EQ(CcmDefinePdoTab(entries, 2), PDO_ERR_MAPPING_SIZE);
    EXPECT_EQ(od.writes, 0);
    EXPECT_EQ(od.rpdo[0].flags & PDO_FLAG_VALID, 0);
}

TEST_F(Pdo, AShortRpdoIsReportedOnceAndNeverUnpacked) {
    const PdoTabEntry entry = Entry(0x1400, 0x185, 255, {kU32Mapping}, PDO_TAB_CALLBACK);
    PdoTabEntry withCallback = entry;
    withCallback.callback = &PdoCalled;
    ASSERT_EQ(CcmDefinePdoTab(&withCallback, 1), CCM_OK);
    Operational();
    // A 2-byte frame is short for a 4-byte mapping. The first one reports a length event; the
    // repeat of the same fault adds none.
    Receive({FakeBridge::Data(0x185, {0x11, 0x22})});
    Receive({FakeBridge::Data(0x185, {0x11, 0x22})});
    EXPECT_EQ(pdoEvents, (std::vector<PdoEvent>{{CCM_EVENT_PDO_LENGTH, 0x1400, 0, 0x40}}));
    EXPECT_EQ(od.u32Value, 0u) << "a short frame is never unpacked";
    EXPECT_TRUE(pdoCallbacks.empty());
    // A frame of the right length reports one more length event with error 0. Its bytes are then
    // unpacked to 0x44332211 and the PDO callback runs.
    Receive({FakeBridge::Data(0x185, {0x11, 0x22, 0x33, 0x44})});
    EXPECT_EQ(pdoEvents, (std::vector<PdoEvent>{{CCM_EVENT_PDO_LENGTH, 0x1400, 0, 0x40},
                                                {CCM_EVENT_PDO_LENGTH, 0x1400, 0, 0}}));
    EXPECT_EQ(od.u32Value, 0x44332211u);
    EXPECT_EQ(pdoCallbacks, (std::vector<std::uint16_t>{0x1400}));
}

TEST_F(Pdo, InhibitTimeSpacesChanges) {
    // An inhibit time of 100 ticks is 10 ms. Together with the 1 ms changes, this allows about one
    // send per 10 ms.
    PdoTabEntry entry = Entry(0x1800, 0x181, 255, {kU32Mapping}, PDO_TAB_INHIBIT_TIME);
    entry.inhibitTime = 100;  // 10 ms
    ASSERT_EQ(CcmDefinePdoTab(&entry, 1), CCM_OK);
    Operational();
    std::vector<std::uint32_t> sentAt;
    std::size_t seen = 0;
    for (std::uint32_t ms = 0; ms < 100; ++ms) {
        od.u32Value = ms + 1;  // changes every 1 ms
        // Each ms is 10 ticks, so the passes run from 2000 to 2990. The next due time must never
        // be further off than the inhibit time.
        const std::uint32_t next = PassAt(2000 + ms * 10);
        EXPECT_LE(next, 100u);
        const std::vector<CdrvMessage> sent = SentOn(0x181);
        if (sent.size() > seen) {
            sentAt.push_back(ms);
            seen = sent.size();
        }
    }
    // Over 100 ms with a 10 ms spacing there are 9 or 10 sends, depending on where the first
    // falls.
    ASSERT_GE(sentAt.size(), 9u);
    EXPECT_LE(sentAt.size(), 10u);
    for (std::size_t i = 1; i < sentAt.size(); ++i) {
        EXPECT_GE(sentAt[i] - sentAt[i - 1], 10u) << "send " << i;
    }
    const std::vector<CdrvMessage> sent = SentOn(0x181);
    EXPECT_EQ(sent.back().length, 4);
}

TEST_F(Pdo, EventTimerSendsWithoutChange) {
    // Type 254 with a 50 ms event timer, which is 500 ticks.
    PdoTabEntry entry = Entry(0x1800, 0x181, 254, {kU32Mapping}, PDO_TAB_EVENT_TIMER);
    entry.eventTimer = 50;  // ms
    ASSERT_EQ(CcmDefinePdoTab(&entry, 1), CCM_OK);
    Operational();
    PassAt(2000);
    const std::size_t first = SentOn(0x181).size();
    // The first send at 2000 makes 2500 the next due time, and 2500 - 2200 is 300.
    EXPECT_EQ(PassAt(2200), 300u) << "the rest of the event time";
    // From 2000 to 4000 is 200 ms, so the timer fires at 2500, 3000, 3500 and 4000.
    for (std::uint32_t at = 2010; at <= 4000; at += 10) {
        PassAt(at);
    }
    EXPECT_EQ(SentOn(0x181).size() - first, 4u) << "every 50 ms over 200 ms";
}

TEST_F(Pdo, SyncProducerAndCyclicTpdo) {
    // Transmission type 3 sends the TPDO at every third SYNC.
    const PdoTabEntry entry = Entry(0x1800, 0x181, 3, {kU32Mapping});
    ASSERT_EQ(CcmDefinePdoTab(&entry, 1), CCM_OK);
    ASSERT_EQ(PdoSetSyncCallback(&SyncCalled), CCM_OK);
    now = 5000;
    // A 10000 µs period is 100 ticks, so the first cycle falls due 100 ticks after 5000.
    ASSERT_EQ(CcmConfigSyncProducer(0x80, 10000), CCM_OK);  // 10 ms
    std::uint32_t next = kCcmNotDue;
    EXPECT_EQ(PdoProcessSync(&next), CCM_OK);
    EXPECT_EQ(next, 100u);
    EXPECT_TRUE(SentOn(0x80).empty()) << "not before the first cycle";
    Operational();
    // The passes at 5100 to 5900 each produce one SYNC, nine in all, and each one sets the next
    // due time a full cycle ahead.
    for (std::uint32_t k = 1; k <= 9; ++k) {
        now = 5000 + k * 100;
        next = kCcmNotDue;
        PdoProcessSync(&next);
        EXPECT_EQ(next, 100u);
    }
    // Halfway into the tenth cycle no SYNC is due yet: 6000 - 5950 leaves 50 ticks.
    now = 5950;
    PdoProcessSync(&next);
    EXPECT_EQ(next, 50u) << "the rest of the cycle";
    const std::vector<CdrvMessage> syncs = SentOn(0x80);
    ASSERT_EQ(syncs.size(), 9u);
    EXPECT_EQ(syncs[0].length, 0);
    EXPECT_EQ(SentOn(0x181).size(), 3u) << "every third SYNC";
    EXPECT_EQ(syncCallbacks, 9);
}

TEST_F(Pdo, SyncConsumerRunsSynchronousRpdosAtTheSync) {
    ASSERT_EQ(CcmConfigSyncConsumer(0x80, 0), CCM_OK);
    // With type 0 the received data and the callback are held back until the next SYNC.
    const PdoTabEntry entry = Entry(0x1400, 0x185, 0, {kU32Mapping}, PDO_TAB_CALLBACK);
    PdoTabEntry withCallback = entry;
    withCallback.callback = &PdoCalled;
    ASSERT_EQ(CcmDefinePdoTab(&withCallback, 1), CCM_OK);
    Operational();
    Receive({FakeBridge::Data(0x185, {1, 0, 0, 0})});
    EXPECT_TRUE(pdoCallbacks.empty()) << "callbacks wait for the SYNC";
    // At the SYNC the held frame is unpacked, here 1 into u32Value, and then the callback runs.
    Receive({FakeBridge::Data(0x80, {})});
    EXPECT_EQ(pdoCallbacks, (std::vector<std::uint16_t>{0x1400}));
    EXPECT_EQ(od.u32Value, 1u);
    Receive({FakeBridge::Data(0x80, {})});
    EXPECT_EQ(pdoCallbacks.size(), 1u) << "nothing received since";
}

TEST_F(Pdo, SyncWindowEndsTheHandler) {
    const PdoTabEntry entries[] = {Entry(0x1800, 0x181, 1, {kU32Mapping}), Entry(0x1801, 0x182, 1, {kU32Mapping})};
    ASSERT_EQ(CcmDefinePdoTab(entries, 2), CCM_OK);
    // A 1000 µs window is 10 ticks.
    ASSERT_EQ(CcmConfigSyncConsumer(0x80, 1000), CCM_OK);  // 1 ms window
    Operational();
    // Successive readings are 6 ticks apart. The first TPDO goes out inside the 10-tick window and
    // the second falls outside it.
    step = 6;  // every reading of the clock takes 0.6 ms: the second TPDO is past the window
    Receive({FakeBridge::Data(0x80, {})});
    step = 0;
    // The expected events name the unsent TPDO 0x1801 first and then the RPDO record 0x1400, in
    // that order.
    EXPECT_EQ(pdoEvents, (std::vector<PdoEvent>{{CCM_EVENT_SYNC_WINDOW, 0x1801, 0, 0},
                                                {CCM_EVENT_SYNC_WINDOW, 0x1400, 0, 0}}));
    EXPECT_EQ(SentOn(0x181).size(), 1u);
    EXPECT_TRUE(SentOn(0x182).empty());
}

TEST_F(Pdo, NmtEvents) {
    // Type 255 is event-driven and type 253 is sent only on remote request.
    const PdoTabEntry entries[] = {Entry(0x1800, 0x181, 255, {kU32Mapping}), Entry(0x1801, 0x182, 253, {kU32Mapping})};
    ASSERT_EQ(CcmDefinePdoTab(entries, 2), CCM_OK);
    Operational();
    EXPECT_EQ(PdoNmtEvent(NMT_EVENT_OPERATIONAL), CCM_OK);
    EXPECT_EQ(SentOn(0x181).size(), 1u) << "an event-driven TPDO is sent once";
    EXPECT_TRUE(SentOn(0x182).empty()) << "a remote-only TPDO is armed";
    // Resetting communication clears the TPDO's flags and frees its COB handle. The way up builds
    // it again from the parameters it kept, with the same 4-byte length.
    EXPECT_EQ(PdoNmtEvent(NMT_EVENT_RESET_COMM_DOWN), CCM_OK);
    EXPECT_EQ(od.tpdo[0].flags, 0);
    EXPECT_EQ(od.tpdo[0].cob.handle, COB_NO_HANDLE);
    EXPECT_EQ(PdoNmtEvent(NMT_EVENT_RESET_COMM_UP), CCM_OK);
    EXPECT_NE(od.tpdo[0].flags & PDO_FLAG_VALID, 0) << "rebuilt from its stored parameters";
    EXPECT_EQ(od.tpdo[0].cob.length, 4);
    EXPECT_EQ(CcmSendPdo(0x1800), CCM_OK);
    EXPECT_EQ(SentOn(0x181).size(), 2u);
    // Only two TPDOs are bound, so 0x1802 has no record.
    EXPECT_EQ(CcmSendPdo(0x1802), PDO_ERR_NOT_FOUND);
}

TEST_F(Pdo, SignalledVariables) {
    const PdoTabEntry entry = Entry(0x1800, 0x181, 255, {kU32Mapping});
    ASSERT_EQ(CcmDefinePdoTab(&entry, 1), CCM_OK);
    Operational();
    std::uint32_t other = 0;
    // Only a variable that is mapped into a PDO can be signalled. A local that no PDO maps is
    // refused.
    EXPECT_EQ(CcmSignalVar(&other), PDO_ERR_NO_VARIABLE);
    EXPECT_EQ(CcmSignalVar(&od.u32Value), CCM_OK);
    EXPECT_NE(od.tpdo[0].flags & PDO_FLAG_CHANGED, 0);
    // The CHANGED flag set by the signal makes the next pass send the TPDO.
    PassAt(3000);
    EXPECT_EQ(SentOn(0x181).size(), 1u);
}


// PDOs and SYNC in a running stack: the process thread, its SYNC timer and the receive path.
struct StackSeen {
    std::mutex lock;
    std::condition_variable changed;
    int syncs = 0;
    std::vector<std::uint16_t> pdos;
};
StackSeen& seen = *new StackSeen;  // outlives the stack's shut-down at exit
StandInDictionary* stackOd = nullptr;
StackMemory& stackTables = *new StackMemory(10, 20);  // outlives the stack's shut-down at exit

// Called by the stack while it starts. It fills the common tables first and then points the PDO
// tables at the current fixture's dictionary, so `stackOd` must be set before StartStack.
int StackConfig(CcmModuleParams* p) {
    stackTables.Fill(p);
    p->rpdoTable = stackOd->rpdo;
    p->rpdoCount = 2;
    p->tpdoTable = stackOd->tpdo;
    p->tpdoCount = 2;
    return 0;
}

// Runs on a stack thread. The count is changed under the lock and waiters are woken, so WaitFor
// sees every SYNC.
int StackAppEvent(int source, int, std::uintptr_t, int, int) {
    std::lock_guard guard(seen.lock);
    if (source == CCM_SOURCE_SYNC) {
        ++seen.syncs;
    }
    CountStart(source);
    seen.changed.notify_all();
    return 0;
}

// Records each PDO callback under the same lock and notify that WaitFor uses.
int StackPdoCalled(std::uint16_t index) {
    std::lock_guard guard(seen.lock);
    seen.pdos.push_back(index);
    seen.changed.notify_all();
    return 0;
}

class PdoInStack : public ::testing::Test {
  protected:
    // `stackOd` is set before StartStack because StackConfig reads it while the stack starts up.
    void SetUp() override {
        {
            std::lock_guard guard(seen.lock);
            seen.syncs = 0;
            seen.pdos.clear();
        }
        stackOd = &od;
        CcmUseModules(&od.modules);
        // The master's own initialisation on the process thread resets the PDOs: configure after it.
        ASSERT_EQ(StartStack(StackRecord(127, &StackConfig, &StackAppEvent),
                             [this](const auto& started) { return WaitFor(started); }),
                  CCM_OK);
    }
    // The stack is shut down before the module table is removed, since its threads may still use
    // it.
    void TearDown() override {
        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
        CcmUseModules(nullptr);
    }

    // Waits under the lock until `done` holds. It gives up after 10 seconds and then returns
    // false.
    template <typename Done>
    bool WaitFor(Done done) {
        std::unique_lock guard(seen.lock);
        return seen.changed.wait_for(guard, std::chrono::seconds(10), done);
    }

    FakeBridge bridge;
    StandInDictionary od;
};

TEST_F(PdoInStack, SyncProducerAndTheStatuswordRpdo) {
    PdoTabEntry entry = Entry(0x1400, 0x185, 255, {kStatuswordMapping}, PDO_TAB_CALLBACK);
    entry.callback = &StackPdoCalled;
    ASSERT_EQ(CcmDefinePdoTab(&entry, 1), CCM_OK);
    ASSERT_EQ(CcmInitSyncConsumer(), CCM_OK);  // the SYNC relay to the application
    // 5000 µs is a SYNC every 5 ms.
    ASSERT_EQ(CcmConfigSyncProducer(0x80, 5000), CCM_OK);  // 5 ms
    ASSERT_TRUE(bridge.WaitUntil([&] { return SentFrames(bridge, 0x80).size() >= 2; })) << "SYNCs while pre-operational";
    {
        // The first SYNC's handler has run before the second SYNC was sent.
        std::lock_guard guard(seen.lock);
        EXPECT_EQ(seen.syncs, 0) << "no SYNC handling before operational";
    }

    ASSERT_EQ(CcmSendNmtCommand(0, NMT_CMD_START), CCM_OK);
    // SYNCs reach the application once the node is operational, as NMT start sets it.
    EXPECT_TRUE(WaitFor([] { return seen.syncs >= 3; }));
    bridge.Deliver({FakeBridge::Data(0x185, {0x37, 0x06})});
    EXPECT_TRUE(WaitFor([] { return !seen.pdos.empty(); }));
    // The process thread writes scratch16, so it is read inside the PDO critical section.
    CcmEnterCriticalSectionPdoProcess();
    EXPECT_EQ(od.scratch16[5], 0x0637);
    CcmLeaveCriticalSectionPdoProcess();
}

}  // namespace
}  // namespace kinetra::nodestack::test
