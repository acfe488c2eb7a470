// The simulated drive's NMT slave, heartbeat, node guarding and emergencies frame by frame, the
// drive's power, the faults a test can inject and the hooks the LSS slave and the register
// protocol plug into.
#include <gtest/gtest.h>

#include "CanDriveHarness.h"
#include "kinetra/sim/SimConstants.h"

namespace kinetra::simcan::testing {
namespace {

// Before Start the front-end neither answers an SDO nor sends anything, even after a second of
// polls; Start sends the boot-up heartbeat on 0x700 plus node 5 with state byte 0 and leaves it
// pre-operational.
TEST(CanNmt, BootUpOnStartAndNothingBefore) {
    CanBench bench;
    bench.Send("605#4000100000000000");
    bench.Advance(1s);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.can.Start();
    EXPECT_EQ(bench.Take(), Frames{"705#00"});
    EXPECT_EQ(bench.can.State(), NmtState::kPreOperational);
    EXPECT_EQ(bench.can.NodeId(), 5);
}

// Node guarding answers with the state in the low seven bits (7F pre-operational, 05 operational,
// 04 stopped) and bit 0x80 toggling on each answer. An NMT command must be exactly two bytes,
// command then node, with node 0 meaning all nodes. Starting sends the statusword PDO once; a
// second start sends nothing.
TEST(CanNmt, CommandsAddressedAndBroadcastAndWhatEachStateAllows) {
    CanBench bench;
    bench.StartQuietly();
    bench.Run({
        {"705#R1", {"705#7F"}},      // guarding: pre-operational, toggle 0
        {"705#R1", {"705#FF"}},      // toggle 1
        {"000#0105", {"185#5002"}},  // start: the statusword PDO once
        {"705#R1", {"705#05"}},
        {"000#0106", {}},              // another node
        {"000#0205", {}},              // stop
        {"705#R1", {"705#84"}},        // guarding still answers
        {"605#4000100000000000", {}},  // no SDO while stopped
        {"000#010500", {}},            // three bytes: not an NMT command
        {"000#01", {}},                // one byte neither
        {"000#0305", {}},              // no such command
        {"705#R1", {"705#04"}},
        {"000#8000", {}},                                    // all nodes: pre-operational
        {"605#4000100000000000", {"585#4300100092010200"}},  // SDO again
        {"000#0100", {"185#5002"}},                          // all nodes: start
        {"000#0100", {}},                                    // already operational
        {"705#R1", {"705#85"}},
        {"000#8205", {"705#00"}},  // reset communication: boot-up
        {"705#R1", {"705#7F"}},    // pre-operational, toggle from 0
    });
}

// Reset node returns the drive model to its stored state: after it the statusword reads switch on
// disabled again, and 0x2701 sub 1 reads back its stored value rather than the unsaved write.
TEST(CanNmt, ResetNodeResetsTheDriveModel) {
    CanBench bench;
    bench.StartQuietly();
    bench.Run({
        {"605#2B40600006000000", {"585#6040600000000000"}},
        {"605#2B02270164000000", {"585#6002270100000000"}},  // not stored
        {"000#8100", {"705#00"}},
        {"605#4041600000000000", {"585#4B41600050020000"}},  // switch on disabled again
        {"605#4002270100000000", {"585#4B022701E8030000"}},  // the stored value again
    });
}

// While powered off, SDO, guarding and NMT frames are ignored and polling sends nothing; after
// PowerOn a single Poll is enough for the boot-up, and SDO answers again on node 5.
TEST(CanNmt, PowerCycleBootsAndPowerOffSilences) {
    CanBench bench;
    bench.StartQuietly();
    bench.drive->PowerOff();
    bench.Run({{"605#4000100000000000", {}}, {"705#R1", {}}, {"000#8205", {}}});
    bench.Advance(10ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.drive->PowerOn();
    bench.can.Poll();
    EXPECT_EQ(bench.Take(), Frames{"705#00"});
    bench.Run({{"605#4000100000000000", {"585#4300100092010200"}}});
}

// Writing 0x1017 starts a heartbeat whose first frame is due one period after the write, so
// nothing at 99 ms and "705#7F" at 100 ms. While heartbeats are produced, guarding requests get no
// answer.
TEST(CanHeartbeat, ProducedAtTheConfiguredPeriodAndReplacesGuarding) {
    CanBench bench;
    bench.StartQuietly();
    bench.Run({{"605#2B17100064000000", {"585#6017100000000000"}}});  // 0x1017 = 100 ms
    bench.Advance(99ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.Advance(1ms);
    EXPECT_EQ(bench.Take(), Frames{"705#7F"});
    bench.Run({{"705#R1", {}}, {"000#0105", {"185#5002"}}});
    bench.Advance(100ms);
    EXPECT_EQ(bench.Take(), Frames{"705#05"});
    bench.Run({{"000#0205", {}}});
    // Polling every 10 ms for 300 ms reaches three due times, 100 ms apart, each reporting the
    // stopped state.
    bench.Advance(300ms, 10ms);
    EXPECT_EQ(bench.Take(), (Frames{"705#04", "705#04", "705#04"}));
    // SDO is refused while stopped, so the period is read back only after the node goes
    // pre-operational; setting it to 0 ends the heartbeat and guarding answers again.
    bench.Run({
        {"605#4017100000000000", {}},  // stopped: no SDO
        {"000#8005", {}},
        {"605#4017100000000000", {"585#4B17100064000000"}},
        {"605#2B17100000000000", {"585#6017100000000000"}},  // off
        {"705#R1", {"705#7F"}},
    });
    bench.Advance(1s, 10ms);
    EXPECT_EQ(bench.Take(), Frames{});
}

// Reset communication reloads the heartbeat period from stored values: an unsaved 50 ms period is
// lost, one stored through 0x1010 sub 1 gives a heartbeat 50 ms after the reset, and after a write
// to 0x1011 sub 1 the next reset takes the factory setting, which has no heartbeat.
TEST(CanHeartbeat, ResetCommunicationTakesTheStoredPeriod) {
    CanBench bench;
    bench.StartQuietly();
    bench.Run({
        {"605#2B17100032000000", {"585#6017100000000000"}}, {"000#8205", {"705#00"}},  // not stored: gone
    });
    bench.Advance(1s, 10ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.Run({
        {"605#2B17100032000000", {"585#6017100000000000"}},
        {"605#2310100173617665", {"585#6010100100000000"}},
        {"000#8205", {"705#00"}},
    });
    bench.Advance(50ms);
    EXPECT_EQ(bench.Take(), Frames{"705#7F"});
    bench.Run({
        {"605#231110016C6F6164", {"585#6011100100000000"}},  // restore: factory at the next reset
        {"000#8205", {"705#00"}},
    });
    bench.Advance(1s, 10ms);
    EXPECT_EQ(bench.Take(), Frames{});
}

// A drive fault while operational sends an emergency on 0x080 plus node, error code low byte
// first, then the statusword PDO. 0x1001 and 0x1003 then hold the error register, one history
// entry and the code. A fault-reset controlword is answered, then followed by an all-zero
// emergency and the statusword back in switch on disabled.
TEST(CanEmergency, DriveFaultAndItsResetWithHistory) {
    CanBench bench;
    bench.StartQuietly();
    bench.Run({{"000#0105", {"185#5002"}}});
    bench.drive->InjectFault(0x2310);
    bench.can.Poll();
    // Error code 0x2310, error register generic + current, then the statusword in fault.
    EXPECT_EQ(bench.Take(), (Frames{"085#1023030000000000", "185#1802"}));
    bench.Run({
        {"605#4001100000000000", {"585#4F01100003000000"}},
        {"605#4003100000000000", {"585#4F03100001000000"}},
        {"605#4003100100000000", {"585#4303100110230000"}},
        {"605#2B40600080000000", {"585#6040600000000000", "085#0000000000000000", "185#5002"}},
    });
}

// A fault raised while stopped is never sent, not even after the node goes pre-operational.
// Changing the identifier of a valid emergency COB-ID is refused with an abort, while setting bit
// 31 is accepted and keeps later faults from being sent.
TEST(CanEmergency, NotWhileStoppedNorWithAnInvalidCobId) {
    CanBench bench;
    bench.StartQuietly();
    bench.Run({{"000#0205", {}}});
    bench.drive->InjectFault(0x3210);
    bench.can.Poll();
    EXPECT_EQ(bench.Take(), Frames{});
    bench.Run({
        {"000#8005", {}},
        {"605#2B40600080000000", {"585#6040600000000000"}},  // reset while the fault was unsent
        {"605#2314100081000000", {"585#8014100030000906"}},  // a valid COB-ID keeps its identifier
        {"605#2314100085000080", {"585#6014100000000000"}},  // bit 31: no emergency
    });
    bench.drive->InjectFault(0x4210);
    bench.can.Poll();
    EXPECT_EQ(bench.Take(), Frames{});
    // Once the COB-ID is valid again with identifier 0x81, the next fault goes out on 0x081
    // instead of 0x085.
    bench.Run({
        {"605#2B40600080000000", {"585#6040600000000000"}},
        {"605#2314100081000000", {"585#6014100000000000"}},
    });
    bench.drive->InjectFault(0x4210);
    bench.can.Poll();
    EXPECT_EQ(bench.Take(), Frames{"081#1042090000000000"});
}

// kNoAnswer with count 1 drops one answer and then answers normally. kLate holds its answer for
// the delay, and later answers queue behind it. kMute drops every outgoing frame, heartbeats
// included, while incoming frames are still acted on.
TEST(CanFaults, NoAnswerLateAnswersAndMute) {
    CanBench bench;
    bench.StartQuietly();
    bench.can.SetFault(Fault(CanFault::Kind::kNoAnswer, 0ms, 1));
    bench.Run({
        {"605#4000100000000000", {}},
        {"605#4000100000000000", {"585#4300100092010200"}},
    });
    bench.can.SetFault(Fault(CanFault::Kind::kLate, 50ms, 1));
    bench.Run({{"605#4000100000000000", {}}, {"605#4018100100000000", {}}});
    bench.Advance(49ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.Advance(1ms);
    // The second answer was not late itself, but waits behind the first.
    EXPECT_EQ(bench.Take(), (Frames{"585#4300100092010200", "585#431810017A050000"}));
    bench.can.SetFault(Fault(CanFault::Kind::kMute));
    bench.Run({{"605#2B17100064000000", {}}, {"000#0105", {}}});
    bench.Advance(300ms, 10ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.can.SetFault({});
    // After the mute ends, the heartbeat keeps its 100 ms period and reports operational, which
    // shows that the start and the 0x1017 write were handled while muted.
    bench.Advance(100ms, 10ms);
    EXPECT_EQ(bench.Take(), Frames{"705#05"});  // it heard the start and the heartbeat time
}

// A chosen object and subindex answers both uploads and downloads with the given abort code; other
// subindices of the same object are unaffected. kAbortNone removes one entry and ClearSdoAborts
// removes all of them.
TEST(CanFaults, AbortsForChosenObjects) {
    CanBench bench;
    bench.StartQuietly();
    bench.can.SetSdoAbort(0x6041, 0, 0x08000022);
    bench.can.SetSdoAbort(0x1018, 1, kAbortGeneral);
    bench.Run({
        {"605#4041600000000000", {"585#8041600022000008"}},
        {"605#2B41600000000000", {"585#8041600022000008"}},
        {"605#4018100100000000", {"585#8018100100000008"}},
        {"605#4018100200000000", {"585#4318100200010402"}},
    });
    bench.can.SetSdoAbort(0x6041, 0, kAbortNone);
    bench.Run({{"605#4041600000000000", {"585#4B41600050020000"}}});
    bench.can.ClearSdoAborts();
    bench.Run({{"605#4018100100000000", {"585#431810017A050000"}}});
}

// Unlike kMute, a drive that is not present also ignores incoming frames: the heartbeat period it
// already had resumes once it is back, but the state stays pre-operational because the start was
// lost.
TEST(CanFaults, ADriveThatDisappearsHearsAndSendsNothing) {
    CanBench bench;
    bench.StartQuietly();
    bench.Run({{"605#2B17100064000000", {"585#6017100000000000"}}});
    bench.can.SetPresent(false);
    EXPECT_FALSE(bench.can.Present());
    bench.Run({{"000#0105", {}}, {"605#4000100000000000", {}}});
    bench.Advance(500ms, 10ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.can.SetPresent(true);
    bench.Advance(100ms, 10ms);
    EXPECT_EQ(bench.Take(), Frames{"705#7F"});  // still pre-operational: the start was not heard
}

// LSS master requests on 0x7E5 reach the lss handler even while stopped, and 29-bit frames reach
// the extended handler. Slave answers on 0x7E4 and a remote frame on 0x7E5 reach neither handler.
TEST(CanHooks, LssAndExtendedFramesGoToTheirHandlers) {
    CanBench bench;
    Frames lss;
    Frames extended;
    CanDriveHooks hooks;
    hooks.lss = [&lss](const CanFrame& f) {
        lss.push_back(FormatFrame(f));
        return true;
    };
    hooks.extended = [&extended](const CanFrame& f) {
        extended.push_back(FormatFrame(f));
        return true;
    };
    bench.can.SetHooks(hooks);
    bench.StartQuietly();
    bench.Run({
        {"7E5#0401000000000000", {}},
        {"01406041#R", {}},
        {"000#0205", {}},
        {"7E5#5E00000000000000", {}},  // stopped: LSS still hears
        {"7E4#5E05000000000000", {}},  // a slave's answer is nobody's business here
        {"7E5#R", {}},
    });
    EXPECT_EQ(lss, (Frames{"7E5#0401000000000000", "7E5#5E00000000000000"}));
    EXPECT_EQ(extended, Frames{"01406041#R"});
}

// nodeIdAtReset is asked with kApplication at Start and with kCommunication at reset
// communication, so a new id takes effect only at that reset. The SDO, emergency and TPDO 1
// COB-IDs and the SDO server entry 0x1200 sub 1 all move to node 7.
TEST(CanHooks, NodeIdTakesEffectAtResetAndCobIdsFollow) {
    CanBench bench;
    std::uint8_t pending = 5;
    std::vector<ResetKind> asked;
    CanDriveHooks hooks;
    hooks.nodeIdAtReset = [&](ResetKind kind) {
        asked.push_back(kind);
        return pending;
    };
    bench.can.SetHooks(hooks);
    bench.StartQuietly();
    pending = 7;
    bench.Run({
        {"605#4000100000000000", {"585#4300100092010200"}},  // no change before the reset
        {"000#8205", {"707#00"}},
        {"605#4000100000000000", {}},
        {"607#4014100000000000", {"587#4314100087000000"}},  // emergency 0x80 + 7
        {"607#4000180100000000", {"587#4300180187010000"}},  // TPDO 1 0x180 + 7
        {"607#4000120100000000", {"587#4300120107060000"}},
        {"000#0107", {"187#5002"}},
    });
    bench.drive->InjectFault(0x5530);
    bench.can.Poll();
    EXPECT_EQ(bench.Take(), (Frames{"087#3055010000000000", "187#1802"}));
    EXPECT_EQ(asked, (std::vector<ResetKind>{ResetKind::kApplication, ResetKind::kCommunication}));
}

// A COB-ID written and stored under node 5 keeps its written value after a reset to node 9, while
// the predefined emergency COB-ID moves to 0x80 plus 9.
TEST(CanHooks, StoredCobIdsThatFollowedTheNodeIdKeepFollowing) {
    CanBench bench;
    std::uint8_t pending = 5;
    CanDriveHooks hooks;
    hooks.nodeIdAtReset = [&](ResetKind) { return pending; };
    bench.can.SetHooks(hooks);
    bench.StartQuietly();
    bench.Run({
        {"605#2300180185020080", {"585#6000180100000000"}},  // TPDO 1 off, on 0x285
        {"605#2310100173617665", {"585#6010100100000000"}},  // stored with node id 5
    });
    pending = 9;
    bench.Run({
        {"000#8205", {"709#00"}},
        {"609#4000180100000000", {"589#4300180185020080"}},  // written: stays
        {"609#4014100000000000", {"589#4314100089000000"}},  // predefined: follows
    });
}

// With no node id from the hook there is no boot-up, the state stays initialising and NMT frames
// are ignored, but LSS frames still reach their handler. The handler's result is always true
// because the counter starts at 0. A direct ResetCommunication then boots on node 9.
TEST(CanHooks, AnUnconfiguredDriveWaitsForLssOnly) {
    CanBench bench;
    std::uint8_t pending = kUnconfiguredNodeId;
    int lssFrames = 0;
    CanDriveHooks hooks;
    hooks.lss = [&lssFrames](const CanFrame&) { return ++lssFrames > 0; };
    hooks.nodeIdAtReset = [&](ResetKind) { return pending; };
    bench.can.SetHooks(hooks);
    bench.can.Start();
    EXPECT_EQ(bench.Take(), Frames{});
    EXPECT_EQ(bench.can.NodeId(), kUnconfiguredNodeId);
    EXPECT_EQ(bench.can.State(), NmtState::kInitialising);
    bench.Run({{"000#8200", {}}, {"000#0100", {}}, {"7E5#4C00000000000000", {}}});
    EXPECT_EQ(lssFrames, 1);
    pending = 9;
    bench.can.ResetCommunication();
    EXPECT_EQ(bench.Take(), Frames{"709#00"});
    bench.Run({{"609#4000100000000000", {"589#4300100092010200"}}});
}

// ActivateBitTiming goes silent at once, reports the new rate after the first delay, and stays
// silent for a second delay of the same length. The 20 ms heartbeat comes out once at the end of
// that second delay, not as a backlog. A delay of zero reports the rate at once.
TEST(CanHooks, ActivateBitTimingFallsSilentForBothSwitchDelays) {
    CanBench bench;
    std::vector<unsigned> rates;
    CanDriveHooks hooks;
    hooks.bitRateChanged = [&rates](unsigned kbit) { rates.push_back(kbit); };
    bench.can.SetHooks(hooks);
    bench.StartQuietly();
    bench.Run({{"605#2B17100014000000", {"585#6017100000000000"}}});  // heartbeat 20 ms
    bench.can.ActivateBitTiming(500, 100ms);
    bench.Run({{"605#4000100000000000", {}}});
    bench.Advance(99ms);
    EXPECT_TRUE(rates.empty());
    bench.Advance(1ms);
    EXPECT_EQ(rates, std::vector<unsigned>{500});
    bench.Advance(99ms);
    EXPECT_EQ(bench.Take(), Frames{});
    bench.Advance(1ms);  // the heartbeat due at the end of the second delay goes out
    EXPECT_EQ(bench.Take(), Frames{"705#7F"});
    bench.can.ActivateBitTiming(250, 0ms);
    EXPECT_EQ(rates, (std::vector<unsigned>{500, 250}));
}

// At Start the node id is asked before the bit rate, and the power-on rate is reported through
// bitRateChanged. A power cycle calls the wake hook at least twice and makes the front-end due at
// once, so a single Poll sends the boot-up and reports the rate again.
TEST(CanHooks, BitRateAtPowerOnAndWakeOnDriveEvents) {
    CanBench bench;
    std::vector<unsigned> rates;
    int wakes = 0;
    std::vector<std::string> asked;
    CanDriveHooks hooks;
    hooks.nodeIdAtReset = [&asked](ResetKind) {
        asked.push_back("node id");
        return std::uint8_t{5};
    };
    hooks.bitRateAtPowerOn = [&asked] {
        asked.push_back("bit rate");
        return 125u;
    };
    hooks.bitRateChanged = [&rates](unsigned kbit) { rates.push_back(kbit); };
    hooks.wake = [&wakes] { ++wakes; };
    bench.can.SetHooks(hooks);
    bench.StartQuietly();
    EXPECT_EQ(rates, std::vector<unsigned>{125});
    // The node id first (an LSS slave reloads both at power-on when asked for it).
    EXPECT_EQ(asked, (std::vector<std::string>{"node id", "bit rate"}));
    bench.drive->PowerCycle();
    EXPECT_GE(wakes, 2);
    EXPECT_EQ(bench.can.NextDue(), bench.now);
    bench.can.Poll();
    EXPECT_EQ(bench.Take(), Frames{"705#00"});
    EXPECT_EQ(rates, (std::vector<unsigned>{125, 125}));
}

// options.nodeId overrides the drive's own node 2, so the boot-up goes out on 0x77F. The
// constructor throws invalid_argument for a null drive, a null send function or node id 128.
TEST(CanDriveOptionsTest, NodeIdOtherThanTheFactoryOneAndBadArguments) {
    CanDriveOptions options;
    options.nodeId = 0x7F;
    CanBench bench(Drive(DriveFamily::kK388, 2), options);
    bench.can.Start();
    EXPECT_EQ(bench.Take(), Frames{"77F#00"});
    auto drive = std::make_shared<sim::SimDrive>(Drive());
    EXPECT_THROW(CanDrive(nullptr, [](const CanFrame&) {}), std::invalid_argument);
    EXPECT_THROW(CanDrive(drive, nullptr), std::invalid_argument);
    options.nodeId = 128;
    EXPECT_THROW(CanDrive(
                     drive, [](const CanFrame&) {}, options),
                 std::invalid_argument);
}

}  // namespace
}  // namespace kinetra::simcan::testing
