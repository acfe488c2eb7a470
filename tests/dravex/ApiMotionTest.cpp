// libdravex2.so's motion commands and waits over the fake back-ends: a scripted drive answers the
// controlword and command-word writes with statuswords, as a drive that reports its statusword
// on every change does.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "DravexFixture.h"

namespace kinetra::dravex::test {
namespace {

namespace be = backend;

// With subindex 0, an address is just its index, so these constants serve both as register and as
// address.
constexpr std::uint32_t kControlword = 0x6040;
constexpr std::uint32_t kStatusword = 0x6041;
constexpr std::uint32_t kPhasingCommand = 0x2220;
// Long enough never to end a wait that is meant to succeed.
constexpr int kLongMs = 5000;
// Ends a wait that is meant to time out.
constexpr int kShortMs = 50;

// Tests that loop over a table call CloseAll at the end of each case and SetUpNode at the start of
// the next, so each case gets a freshly opened library.
class MotionTest : public DravexTest, public ::testing::WithParamInterface<BackendVariant> {
  protected:
    // Stopping the drive thread first matters: destroying a joinable std::thread calls
    // std::terminate, and the thread still reads the sent log.
    void TearDown() override { CloseAll(); }

    // Stops the drive and closes what the set-up opened, so that a table's next case starts anew.
    void CloseAll() {
        // StopDrive does nothing harmful on an already joined or never started thread, so CloseAll
        // can run after each table case and again in TearDown.
        StopDrive();
        DravexTest::TearDown();
        channel = 0;
        device = 0;
        library = 0;
    }

    // Connects node 1 with the controlword and statusword the drive answers reads with.
    void SetUpNode(std::uint16_t controlword, std::uint16_t statusword) {
        hideMarkerReads = true;
        Open(GetParam());
        Start();
        ASSERT_EQ(Connect(1, &node), 0);
        // Both answers are 2-byte values that the fake returns to any read of these registers
        // until changed.
        fake->setAnswer(1, kControlword, controlword, 2);
        fake->setAnswer(1, kStatusword, statusword, 2);
        first = SentCount();
    }

    // The drive reports a new statusword: the value it sends by itself and answers reads with.
    void Report(std::uint16_t statusword) {
        // Setting the answer before pushing means a read issued after the push cannot come back
        // with an older statusword than the one just reported.
        fake->setAnswer(1, kStatusword, statusword, 2);
        PushValue(1, kStatusword, statusword, 2);
    }

    // Runs a drive that sees every message sent from now on, in order, on its own thread (the
    // fake answers the marker reads, as every drive does, in their place among the answers). Once
    // stopped, it still sees every message sent before, however far behind its thread was.
    void StartDrive(std::function<void(const Sent&)> react) {
        stopDrive = false;
        // `seen` starts at the current count, so the drive reacts only to messages sent from now
        // on. The lambda is mutable because it advances its own copy of `seen`.
        drive = std::thread([this, seen = SentCount(), react = std::move(react)]() mutable {
            for (;;) {
                // The flag is read before the wait, so the pass after a stop is seen uses a 0 ms
                // wait. It drains every message already sent and returns only when none is left.
                const bool stopping = stopDrive;
                // WaitSent returning 1 means message `seen` exists; otherwise the 10 ms poll ran
                // out and the loop checks the flag again.
                if (WaitSent(seen + 1, stopping ? 0 : 10) == 1) {
                    react(SentMessage(seen++));
                } else if (stopping) {
                    return;
                }
            }
        });
    }

    void StopDrive() {
        // The flag is atomic because the drive thread reads it while the test thread sets it.
        stopDrive = true;
        if (drive.joinable()) {
            drive.join();
        }
    }

    // The controlword values written from sent message `from` on.
    std::vector<std::uint16_t> ControlwordWrites(int from) const {
        std::vector<std::uint16_t> writes;
        for (int i = from; i < SentCount(); ++i) {
            const Sent sent = SentMessage(i);
            if (sent.op == 'W' && sent.address == kControlword) {
                // Only the low 16 bits are kept, the controlword's width, so the result compares
                // directly against the tables' uint16_t lists.
                writes.push_back(static_cast<std::uint16_t>(sent.value));
            }
        }
        return writes;
    }

    void ExpectRead(int index, std::uint32_t address) const {
        const Sent sent = SentMessage(index);
        EXPECT_EQ(sent.op, 'R') << index;
        EXPECT_EQ(sent.address, address) << index;
    }

    int node = 0;
    // Recorded after the set-up answers are in place, so index `first` is the first message of the
    // call under test.
    int first = 0;  // the first message sent after the set-up
    std::thread drive;
    std::atomic<bool> stopDrive{false};
};

std::string VariantName(const ::testing::TestParamInfo<BackendVariant>& info) {
    return info.param.name;
}

bool IsWrite(const Sent& sent, std::uint32_t address) {
    return sent.op == 'W' && sent.address == address;
}

// ---------------------------------------------------------------------------------------------
// State commands

TEST_P(MotionTest, StateCommandWritesItsControlwordAndWaitsForItsTargetState) {
    // Per case: the drive holds `controlword` and `statusword`, the command must write exactly
    // `writes`, and only the last of them makes the drive report `reached`. In both fault-reset
    // cases the pair is the held controlword with 0x0080 cleared, then set: 0x008F gives 0x000F
    // then 0x008F, and 0x0007 gives 0x0007 then 0x0087.
    const struct {
        const char* name;
        int command;
        std::uint16_t controlword;  // what the drive holds
        std::uint16_t statusword;
        std::vector<std::uint16_t> writes;
        std::uint16_t reached;  // the drive's answer to the last write
    } cases[] = {
        {"enable from switched on", DRX_COMMAND_ENABLE_OPERATION, 0x417F, 0x0233, {0x010F}, 0x0237},
        {"switch on from ready", DRX_COMMAND_SWITCH_ON, 0x00FE, 0x0231, {0x0077}, 0x0233},
        {"switch on, warning set", DRX_COMMAND_SWITCH_ON, 0x0006, 0x0231, {0x0007}, 0x02B3},
        {"quick stop", DRX_COMMAND_QUICK_STOP, 0x010F, 0x0237, {0x010B}, 0x0217},
        {"fault reset to switch on disabled",
         DRX_COMMAND_FAULT_RESET,
         0x008F,
         0x0218,
         {0x000F, 0x008F},
         0x0250},
        {"fault reset to switched on", DRX_COMMAND_FAULT_RESET, 0x0007, 0x0218, {0x0007, 0x0087}, 0x0233},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUpNode(c.controlword, c.statusword);
        std::atomic<std::size_t> writes{0};
        StartDrive([&](const Sent& sent) {
            // The count fires only on the last expected write, so a command that stopped early
            // would never see its target and would time out instead.
            if (IsWrite(sent, kControlword) && ++writes == c.writes.size()) {
                Report(0x0200);  // passes through a state that is no target first
                Report(c.reached);
            }
        });
        // The command is expected to read the controlword, then the statusword, then write; hence
        // the count of 2 plus the writes.
        EXPECT_EQ(drxMCCEDCStatusCommand(node, c.command, kLongMs), 0);
        StopDrive();
        ExpectRead(first, kControlword);
        ExpectRead(first + 1, kStatusword);
        EXPECT_EQ(ControlwordWrites(first), c.writes);
        EXPECT_EQ(SentCount(), first + 2 + static_cast<int>(c.writes.size()));
        CloseAll();
    }
}

TEST_P(MotionTest, StateCommandInATargetStateWritesNothing) {
    const struct {
        int command;
        std::uint16_t statusword;
    } cases[] = {
        {DRX_COMMAND_ENABLE_OPERATION, 0x0237},
        {DRX_COMMAND_SWITCH_ON, 0x0233},
        {DRX_COMMAND_SWITCH_ON, 0x02B3},
        {DRX_COMMAND_QUICK_STOP, 0x0217},
        {DRX_COMMAND_FAULT_RESET, 0x0250},
        {DRX_COMMAND_FAULT_RESET, 0x0270},  // switch on disabled with the quick-stop bit
        {DRX_COMMAND_FAULT_RESET, 0x0233},
    };
    // One connection serves every case. Only the statusword answer changes, set before each call.
    SetUpNode(0x000F, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusword);
        fake->setAnswer(1, kStatusword, c.statusword, 2);
        const int before = SentCount();
        EXPECT_EQ(drxMCCEDCStatusCommand(node, c.command, kLongMs), 0);
        // In a target state the command makes its two reads and no write.
        ASSERT_EQ(SentCount(), before + 2);
        ExpectRead(before, kControlword);
        ExpectRead(before + 1, kStatusword);
    }
}

TEST_P(MotionTest, StateCommandOutsideTheTableIsRefusedAfterTheControlwordRead) {
    SetUpNode(0x000F, 0x0233);
    for (int command : {4, -1, 100}) {
        const int before = SentCount();
        // Commands 4, -1 and 100 are rejected with this code, but only after the controlword read,
        // the one message counted.
        EXPECT_EQ(drxMCCEDCStatusCommand(node, command, kLongMs), static_cast<int>(0xC020000Du)) << command;
        ASSERT_EQ(SentCount(), before + 1);
        ExpectRead(before, kControlword);
    }
}

TEST_P(MotionTest, StateCommandTimesOutWhenTheDriveStaysAway) {
    // The drive answers the write with the statusword it already had, so the 50 ms budget runs
    // out.
    SetUpNode(0x0006, 0x0231);
    StartDrive([&](const Sent& sent) {
        if (IsWrite(sent, kControlword)) {
            Report(0x0231);
        }
    });
    EXPECT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_ENABLE_OPERATION, kShortMs), DRX_WARN_TIMEOUT);
    StopDrive();
    // Exactly one write goes out; a timeout does not repeat it.
    EXPECT_EQ(ControlwordWrites(first), std::vector<std::uint16_t>{0x000F});
}

TEST_P(MotionTest, FaultResetStopsAtItsFirstFailedWrite) {
    SetUpNode(0x0000, 0x0218);
    // With no standing answers, the reads are answered only by the drive thread below.
    fake->clearAnswers();
    ScriptMarkerAnswers(1);
    // The drive answers the state read once the first write is armed to fail.
    StartDrive([&](const Sent& sent) {
        if (sent.op == 'R' && sent.address == kStatusword) {
            fake->failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, be::BACKEND_ERR_BUS_OFF, 1);
            PushValue(1, kStatusword, 0x0218, 2);
        } else if (sent.op == 'R' && sent.address == kControlword) {
            // The controlword read gets its answer by push too, since the answers were cleared.
            PushValue(1, kControlword, 0x0000, 2);
        }
    });
    // The bus-off that the back-end returned for the armed send is what the command returns,
    // through DrxBackendError.
    EXPECT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_FAULT_RESET, kLongMs),
              DrxBackendError(be::BACKEND_ERR_BUS_OFF));
    StopDrive();
    // Only the two reads are counted: the failed write is not logged as sent, and no second
    // fault-reset write follows it.
    EXPECT_EQ(SentCount(), first + 2);
    EXPECT_TRUE(ControlwordWrites(first).empty());
}

// ---------------------------------------------------------------------------------------------
// The statusword waits

TEST_P(MotionTest, AStatuswordThatLastsOnlyUntilTheNextIsNotMissed) {
    SetUpNode(0x000F, 0x0233);
    StartDrive([&](const Sent& sent) {
        if (IsWrite(sent, kControlword)) {
            // Operation enabled, and at once a fault: the wait still sees the first.
            Report(0x0237);
            Report(0x021F);
            Report(0x0218);
        }
    });
    EXPECT_EQ(drxMCCEDCStatusCommand(node, DRX_COMMAND_ENABLE_OPERATION, kLongMs), 0);
}

TEST_P(MotionTest, EveryWaitOnANodeSeesEveryStatuswordAfterItRegistered) {
    SetUpNode(0x000F, 0x0237);
    // Starting at 1 means a thread that never stored its result fails the check below.
    std::atomic<int> homing{1};
    std::atomic<int> motion{1};
    std::thread homingWait([&] { homing = drxMCMOHOWaitForHomingCompletion(node, kLongMs); });
    std::thread motionWait([&] { motion = drxMCMOPPWaitForMotionCompletion(node, kLongMs); });
    // Each wait registers before its statusword read goes out.
    ASSERT_EQ(WaitSent(first + 2, kLongMs), 1);
    // Each bit only for the length of one value.
    PushValue(1, kStatusword, 0x0637, 2);
    PushValue(1, kStatusword, 0x0337, 2);
    PushValue(1, kStatusword, 0x0237, 2);
    homingWait.join();
    motionWait.join();
    EXPECT_EQ(homing.load(), 0);
    EXPECT_EQ(motion.load(), 0);
}

TEST_P(MotionTest, AStreamOfOtherStatuswordsDoesNotStretchTheBudget) {
    SetUpNode(0x000F, 0x0237);
    std::atomic<bool> waiting{true};
    std::atomic<bool> streamEnded{false};
    // The drive keeps sending statuswords without the bit, for far longer than the wait's budget.
    std::thread stream([&] {
        // The stream starts only once the wait's statusword read is out, so every push falls
        // inside the wait.
        ASSERT_EQ(WaitSent(first + 1, kLongMs), 1);
        // The 20 s limit only bounds the thread in case the wait never returns.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waiting && std::chrono::steady_clock::now() < end) {
            PushValue(1, kStatusword, 0x0237, 2);
            WaitSent(SentCount() + 1, 1);  // paces the stream: never sent
        }
        // True only if the loop ended because the wait had returned, not because the 20 s ran out.
        streamEnded = !waiting;
    });
    // Every pushed 0x0237 lacks the bit, so the wait must still end at its own 100 ms budget.
    EXPECT_EQ(drxMCMOPVWaitForMotionCompletion(node, 100), DRX_WARN_TIMEOUT);
    waiting = false;
    stream.join();
    EXPECT_TRUE(streamEnded.load()) << "the wait outlasted the stream";
}

// ---------------------------------------------------------------------------------------------
// Run, halt, phasing

TEST_P(MotionTest, RunMotionRaisesBit4AndClearsItOnceTheDriveAcknowledges) {
    // The drive answers each controlword write with 0x1237 while the write carries the
    // new-setpoint bit, and with 0x0237 once it is cleared. Derived from the table: if the held
    // word has 0x0020 set, 0x0010 is raised in the first write and cleared in the second (0x002F
    // gives 0x003F then 0x002F). Otherwise the word is written with 0x0010 and 0x0100 cleared,
    // then with 0x0010 set, then cleared (0x011F gives 0x000F, 0x001F, 0x000F). In both cases
    // 0x0040 is kept.
    const struct {
        std::uint16_t controlword;
        std::vector<std::uint16_t> writes;
    } cases[] = {
        {0x002F, {0x003F, 0x002F}},          // change set immediately: bit 4 is raised at once
        {0x013F, {0x003F, 0x002F}},          // halt cleared
        {0x000F, {0x000F, 0x001F, 0x000F}},  // bit 4 first written low
        {0x011F, {0x000F, 0x001F, 0x000F}}, {0x004F, {0x004F, 0x005F, 0x004F}},  // relative kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controlword);
        SetUpNode(c.controlword, 0x0237);
        StartDrive([&](const Sent& sent) {
            if (IsWrite(sent, kControlword)) {
                Report((sent.value & kDrxControlwordNewSetpoint) != 0 ? 0x1237 : 0x0237);
            }
        });
        EXPECT_EQ(drxMCCEDCRunMotion(node), 0);
        StopDrive();
        ExpectRead(first, kControlword);
        EXPECT_EQ(ControlwordWrites(first), c.writes);
        // One controlword read plus the writes: RunMotion sends no statusword read.
        EXPECT_EQ(SentCount(), first + 1 + static_cast<int>(c.writes.size()));
        CloseAll();
    }
}

TEST_P(MotionTest, RunMotionWithoutAcknowledgeTimesOutAfterTheNodesTimeOutLeavingBit4Set) {
    SetUpNode(0x000F, 0x0237);
    const int ack = kShortMs;
    // The acknowledge timeout is a per-node parameter, shortened here to 50 ms so the missing
    // acknowledge ends quickly.
    ASSERT_EQ(drxMCSetParam(node, DRX_PARAM_SETPOINT_ACK_TIMEOUT, &ack), 0);
    StartDrive([&](const Sent& sent) {
        if (IsWrite(sent, kControlword)) {
            // 0x0637 lacks the 0x1000 that the drive in the run-motion table sets while the
            // new-setpoint bit is high.
            Report(0x0637);  // target reached, but no acknowledge
        }
    });
    // RunMotion returns this code when the acknowledge never comes.
    EXPECT_EQ(drxMCCEDCRunMotion(node), static_cast<int>(0x8020000Au));
    StopDrive();
    // No clearing write follows 0x001F, so 0x0010 stays set on the drive.
    EXPECT_EQ(ControlwordWrites(first), (std::vector<std::uint16_t>{0x000F, 0x001F}));
}

TEST_P(MotionTest, RunMotionStopsAtAFailedWrite) {
    SetUpNode(0x000F, 0x0237);
    fake->clearAnswers();
    StartDrive([&](const Sent& sent) {
        if (sent.op == 'R' && sent.address == kControlword) {
            // One send is armed to fail before the read is answered, so the failure lands on
            // RunMotion's first write.
            fake->failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, be::BACKEND_ERR_BUS_OFF, 1);
            PushValue(1, kControlword, 0x000F, 2);
        }
    });
    EXPECT_EQ(drxMCCEDCRunMotion(node), DrxBackendError(be::BACKEND_ERR_BUS_OFF));
    StopDrive();
    EXPECT_EQ(SentCount(), first + 1) << "no set-point after the failed first write";
}

TEST_P(MotionTest, HaltSetsBit8UntilTheTargetIsReached) {
    const struct {
        std::uint16_t controlword;
        std::uint16_t halt;
        std::uint16_t release;
    } cases[] = {{0x001F, 0x011F, 0x001F}, {0x010F, 0x010F, 0x000F}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controlword);
        SetUpNode(c.controlword, 0x1237);
        StartDrive([&](const Sent& sent) {
            // Only the write that carries the halt bit triggers the reports, not the release.
            if (IsWrite(sent, kControlword) && (sent.value & kDrxControlwordHalt) != 0) {
                Report(0x1237);
                Report(0x1637);
            }
        });
        EXPECT_EQ(drxMCCEDCHaltMotion(node, kLongMs), 0);
        StopDrive();
        ExpectRead(first, kControlword);
        // Order: controlword read, halt write, statusword read, release write; hence four
        // messages.
        ExpectRead(first + 2, kStatusword);  // confirms the standstill
        EXPECT_EQ(ControlwordWrites(first), (std::vector<std::uint16_t>{c.halt, c.release}));
        EXPECT_EQ(SentCount(), first + 4);
        CloseAll();
    }
}

TEST_P(MotionTest, HaltThatTimesOutLeavesTheHaltBitSet) {
    SetUpNode(0x001F, 0x1237);
    // With no drive thread the standing answer 0x1237 never changes, so the wait times out.
    EXPECT_EQ(drxMCCEDCHaltMotion(node, kShortMs), DRX_WARN_TIMEOUT);
    // A timed-out halt sends no release write.
    EXPECT_EQ(ControlwordWrites(first), std::vector<std::uint16_t>{0x011F});
}

TEST_P(MotionTest, MotorPhasingWritesItsCommandWordAndWaitsForBit7) {
    SetUpNode(0x000F, 0x0237);
    StartDrive([&](const Sent& sent) {
        if (IsWrite(sent, kPhasingCommand)) {
            Report(0x0237);
            Report(0x02B7);
        }
    });
    EXPECT_EQ(drxMCCEMDRunMotorPhasing(node, kLongMs), 0);
    StopDrive();
    ASSERT_EQ(SentCount(), first + 2);
    const Sent sent = SentMessage(first);
    EXPECT_TRUE(IsWrite(sent, kPhasingCommand));
    // The frame variant must send this command word as 4 bytes. The text line carries no length to
    // check.
    EXPECT_EQ(static_cast<std::uint32_t>(sent.value), kDrxPhasingCommandWord);
    if (!variant.lines) {
        EXPECT_EQ(sent.length, 4);
    }
    ExpectRead(first + 1, kStatusword);  // confirms the phasing

    // No drive thread runs now, so nothing is pushed. The call times out after adding a single
    // message.
    EXPECT_EQ(drxMCCEMDRunMotorPhasing(node, kShortMs), DRX_WARN_TIMEOUT);
    EXPECT_EQ(SentCount(), first + 3);
}

// A drive at its target (or phased) shows the bit before it takes the halt (or the phasing
// command); a statusword it sent just before arrives after the command went out. The statusword
// read that confirms it shows the drive still braking (phasing): the wait goes on to the next.
TEST_P(MotionTest, HaltAndPhasingWaitPastAStatuswordSentBeforeTheDriveTookThem) {
    const struct {
        const char* name;
        std::function<int(int)> call;
        std::uint32_t command;  // the register written
        std::uint16_t before;   // the drive's statusword before it took the command
        std::uint16_t during;
        std::uint16_t done;
    } cases[] = {
        {"halt", [](int n) { return drxMCCEDCHaltMotion(n, kLongMs); }, kControlword, 0x1637, 0x1237, 0x1637},
        {"phasing", [](int n) { return drxMCCEMDRunMotorPhasing(n, kLongMs); }, kPhasingCommand, 0x02B7,
         0x0237, 0x02B7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The controlword 0x001F gives the same halt and release writes as the first case in
        // HaltSetsBit8UntilTheTargetIsReached.
        SetUpNode(0x001F, c.before);
        std::atomic<int> confirmations{0};
        StartDrive([&](const Sent& sent) {
            if (IsWrite(sent, c.command) &&
                (c.command != kControlword || (sent.value & kDrxControlwordHalt))) {
                // From now on, reads return `during`, so the first confirming read shows the drive
                // not yet done.
                fake->setAnswer(1, kStatusword, c.during, 2);
                PushValue(1, kStatusword, c.before, 2);  // sent before the drive took the command
            } else if (sent.op == 'R' && sent.address == kStatusword && ++confirmations == 1) {
                Report(c.done);
            }
        });
        EXPECT_EQ(c.call(node), 0);
        StopDrive();
        EXPECT_EQ(confirmations.load(), 2);
        if (c.command == kControlword) {
            EXPECT_EQ(ControlwordWrites(first), (std::vector<std::uint16_t>{0x011F, 0x001F}));
            // The release must follow the second confirming read, so it is the last message sent.
            EXPECT_TRUE(IsWrite(SentMessage(SentCount() - 1), kControlword)) << "released after the second";
        }
        CloseAll();
    }
}

// ---------------------------------------------------------------------------------------------
// Completion waits

struct CompletionWait {
    const char* name;
    int (*fn)(int, int);
    std::uint16_t bit;
};

const CompletionWait kCompletionWaits[] = {
    {"homing", drxMCMOHOWaitForHomingCompletion, kDrxStatuswordHomingDone},
    {"profile position", drxMCMOPPWaitForMotionCompletion, kDrxStatuswordTargetReached},
    {"profile velocity", drxMCMOPVWaitForMotionCompletion, kDrxStatuswordTargetReached},
};

TEST_P(MotionTest, CompletionWaitReturnsAtOnceWhenTheBitIsSet) {
    SetUpNode(0x000F, 0);
    for (const CompletionWait& w : kCompletionWaits) {
        SCOPED_TRACE(w.name);
        // The bit is already in the answer, so the single statusword read is enough.
        fake->setAnswer(1, kStatusword, 0x0237 | w.bit, 2);
        const int before = SentCount();
        EXPECT_EQ(w.fn(node, kLongMs), 0);
        ASSERT_EQ(SentCount(), before + 1) << "one statusword read and nothing written";
        ExpectRead(before, kStatusword);
    }
}

TEST_P(MotionTest, CompletionWaitEndsWithTheFirstStatuswordThatHasItsBit) {
    SetUpNode(0x000F, 0x0237);
    for (const CompletionWait& w : kCompletionWaits) {
        SCOPED_TRACE(w.name);
        const int before = SentCount();
        std::atomic<int> result{1};
        std::thread waiter([&] { result = w.fn(node, kLongMs); });
        ASSERT_EQ(WaitSent(before + 1, kLongMs), 1);
        // The other two named bits without this wait's own, pushed first to show that they do not
        // end it.
        const auto other = static_cast<std::uint16_t>(
            (kDrxStatuswordHomingDone | kDrxStatuswordTargetReached | kDrxStatuswordPhasingDone) & ~w.bit);
        PushValue(1, kStatusword, 0x0237 | other, 2);
        PushValue(1, kStatusword, 0x0237 | w.bit, 2);
        waiter.join();
        EXPECT_EQ(result.load(), 0);
        // Pushed values end the wait without any further read.
        EXPECT_EQ(SentCount(), before + 1);
    }
}

TEST_P(MotionTest, CompletionWaitTimesOutWithoutItsBit) {
    SetUpNode(0x000F, 0x02B7);  // phasing done does not end any of them
    for (const CompletionWait& w : kCompletionWaits) {
        SCOPED_TRACE(w.name);
        // No drive thread runs, so each wait uses up its own 50 ms.
        EXPECT_EQ(w.fn(node, kShortMs), DRX_WARN_TIMEOUT);
    }
}

// ---------------------------------------------------------------------------------------------
// Profile-position control parameters

TEST_P(MotionTest, SetControlParamsChangesItsControlwordBits) {
    const struct {
        int which;
        std::uint8_t on;
        std::uint16_t controlword;
        std::uint16_t written;
    } cases[] = {
        {DRX_PP_CHANGE_SET_IMMEDIATELY, 1, 0x001F, 0x002F},
        {DRX_PP_CHANGE_SET_IMMEDIATELY, 0, 0x003F, 0x001F},
        {DRX_PP_CHANGE_SET_IMMEDIATELY, 7, 0x000F, 0x002F},
        {DRX_PP_RELATIVE, 1, 0x001F, 0x005F},
        {DRX_PP_RELATIVE, 0, 0x007F, 0x003F},
    };
    SetUpNode(0, 0x0237);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controlword);
        fake->setAnswer(1, kControlword, c.controlword, 2);
        const int before = SentCount();
        ASSERT_EQ(drxMCMOPPSetControlParams(node, c.which, c.on), 0);
        ExpectRead(before, kControlword);
        EXPECT_EQ(ControlwordWrites(before), std::vector<std::uint16_t>{c.written});
    }
    for (int which : {2, -1}) {
        const int before = SentCount();
        // A selector other than the two known ones is rejected with this code, after the
        // controlword read.
        EXPECT_EQ(drxMCMOPPSetControlParams(node, which, 1), static_cast<int>(0xC0200004u));
        ASSERT_EQ(SentCount(), before + 1) << "the read only";
        ExpectRead(before, kControlword);
    }
}

TEST_P(MotionTest, GetControlParamsReadsItsControlwordBit) {
    SetUpNode(0x0060, 0x0237);
    std::uint8_t on = 0xEE;
    ASSERT_EQ(drxMCMOPPGetControlParams(node, DRX_PP_CHANGE_SET_IMMEDIATELY, &on, kLongMs), 0);
    // The result is the masked bit itself, 0x20 or 0x40, not 1.
    EXPECT_EQ(on, 0x20);
    ASSERT_EQ(drxMCMOPPGetControlParams(node, DRX_PP_RELATIVE, &on, kLongMs), 0);
    EXPECT_EQ(on, 0x40);
    // 0xFF9F has every bit set except 0x0020 and 0x0040, so both reads must give 0.
    fake->setAnswer(1, kControlword, 0xFF9F, 2);
    ASSERT_EQ(drxMCMOPPGetControlParams(node, DRX_PP_CHANGE_SET_IMMEDIATELY, &on, kLongMs), 0);
    EXPECT_EQ(on, 0);
    ASSERT_EQ(drxMCMOPPGetControlParams(node, DRX_PP_RELATIVE, &on, kLongMs), 0);
    EXPECT_EQ(on, 0);

    on = 0xEE;
    int before = SentCount();
    EXPECT_EQ(drxMCMOPPGetControlParams(node, 2, &on, kLongMs), static_cast<int>(0xC0200004u));
    // A rejected selector leaves the output untouched, though the read did go out.
    EXPECT_EQ(on, 0xEE);
    EXPECT_EQ(SentCount(), before + 1);
    before = SentCount();
    // A null output is refused before anything is sent.
    EXPECT_EQ(drxMCMOPPGetControlParams(node, DRX_PP_RELATIVE, nullptr, kLongMs), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SentCount(), before);
    fake->clearAnswers();
    // With no answers and a 0 ms budget the read times out, and the output keeps its value.
    EXPECT_EQ(drxMCMOPPGetControlParams(node, DRX_PP_RELATIVE, &on, 0), DRX_WARN_TIMEOUT);
    EXPECT_EQ(on, 0xEE);
}

// ---------------------------------------------------------------------------------------------
// Node checks

TEST_P(MotionTest, EveryCommandChecksItsNodeBeforeSendingAnything) {
    SetUpNode(0x000F, 0x0237);
    int other = 0;
    // As in the macro tests, this gives a handle that exists but is not connected.
    ASSERT_EQ(drxMCConnect(channel, 2, 0, &other), DRX_WARN_TIMEOUT);
    ASSERT_EQ(drxMCDisconnect(other), 0);
    std::uint8_t on = 0;
    const std::vector<std::pair<const char*, std::function<int(int)>>> commands = {
        {"StatusCommand", [](int n) { return drxMCCEDCStatusCommand(n, DRX_COMMAND_SWITCH_ON, 10); }},
        {"RunMotion", [](int n) { return drxMCCEDCRunMotion(n); }},
        {"HaltMotion", [](int n) { return drxMCCEDCHaltMotion(n, 10); }},
        {"RunMotorPhasing", [](int n) { return drxMCCEMDRunMotorPhasing(n, 10); }},
        {"WaitForHomingCompletion", [](int n) { return drxMCMOHOWaitForHomingCompletion(n, 10); }},
        {"MOPPWaitForMotionCompletion", [](int n) { return drxMCMOPPWaitForMotionCompletion(n, 10); }},
        {"MOPVWaitForMotionCompletion", [](int n) { return drxMCMOPVWaitForMotionCompletion(n, 10); }},
        {"SetControlParams", [](int n) { return drxMCMOPPSetControlParams(n, DRX_PP_RELATIVE, 1); }},
        {"GetControlParams", [&on](int n) { return drxMCMOPPGetControlParams(n, DRX_PP_RELATIVE, &on, 10); }},
    };
    const int before = SentCount();
    for (const auto& [name, call] : commands) {
        EXPECT_EQ(call(node + 1000), DRX_ERR_UNKNOWN_NODE) << name;
        // Unlike the macro instructions, every motion command here returns DRX_ERR_NOT_CONNECTED
        // for a disconnected node.
        EXPECT_EQ(call(other), DRX_ERR_NOT_CONNECTED) << name;
    }
    // Both refusals happen before any message is sent, for all nine commands.
    EXPECT_EQ(SentCount(), before);
}

// Every MotionTest runs once on the text-line back-end and once on 29-bit CAN frames.
INSTANTIATE_TEST_SUITE_P(Backends, MotionTest, ::testing::Values(kTextLines, kCan29), VariantName);

}  // namespace
}  // namespace kinetra::dravex::test
