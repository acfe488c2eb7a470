// The CAN object table: identifier checks, defining and freeing COBs, sending by type, remote
// answers and the dispatch of received frames.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "DriverSetup.h"
#include "FakeBridge.h"

namespace kinetra::nodestack::test {
namespace {

struct Call {
    std::uintptr_t argument;
    std::uint32_t flag;
};
std::vector<Call> calls;
std::vector<std::pair<int, std::uint32_t>> canEvents;  // code, identifier of the record (or 0)

int Callback(std::uintptr_t argument, std::uint32_t flag) {
    calls.push_back({argument, flag});
    return 0;
}

// Records what the COB layer reports through its event hook. For a driver failure the hook gets
// the frame that could not be sent, and the test keeps its identifier. For a CAN status event it
// gets a pointer to the 16-bit status word, and the test keeps that word in the identifier slot.
// Any other code is kept with 0.
int CanEvent(void* info, int code) {
    std::uint32_t id = 0;
    if (code == CCM_EVENT_DRIVER_FAILED && info != nullptr) {
        id = static_cast<CdrvFrame*>(info)->id;
    } else if (code == CCM_EVENT_CAN_STATUS) {
        id = *static_cast<std::uint16_t*>(info);
    }
    canEvents.emplace_back(code, id);
    return 0;
}

// The default board type 4 starts no receive thread, so frames handed to the fake bridge are read
// only when CobProcessRecvQueue asks the driver for them. That is why these tests need no waiting.
class Cob : public ::testing::Test {
  protected:
    // In DriverSetup(a, b), a is the capacity of queue A and b that of queue B, as the full-queue
    // driver test shows with (2, 3). So each queue here holds ten frames.
    explicit Cob(std::uint32_t boardType = 4) : setup(10, 10, boardType) {}

    // The globals outlive each test and are shared by every case, so they are emptied first. The
    // driver is opened before the COB layer is handed both 130-entry tables and the CanEvent hook.
    void SetUp() override {
        calls.clear();
        canEvents.clear();
        ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
        CobTables tables{receive.data(), static_cast<std::uint32_t>(receive.size()), transmit.data(),
                         static_cast<std::uint32_t>(transmit.size()), &CanEvent};
        ASSERT_EQ(CobAddInstance(&tables), CCM_OK);
    }
    // CobDeleteInstance answers 0 and does nothing, so closing the driver is the whole tear-down.
    void TearDown() override { CdrvDeleteInstance(); }

    // COB_NO_HANDLE marks the parameter block as not yet defined. CobDefine then looks for a free
    // entry instead of treating it as one it already owns.
    static CobParam Param(std::uint32_t cobId, std::uint8_t type, std::uint8_t length = 8,
                          std::uintptr_t argument = 0) {
        CobParam param{};
        param.cobId = cobId;
        param.type = type;
        param.length = length;
        param.callback = &Callback;
        param.argument = argument;
        param.handle = COB_NO_HANDLE;
        return param;
    }

    // A remote request that asks for length bytes. A length of 0 makes the answering COB send its
    // own length.
    static CdrvMessage Remote(std::uint32_t id, std::uint8_t length = 0) {
        CdrvMessage message{};
        message.identifier = id;
        message.flags = CDRV_MESSAGE_REMOTE;
        message.length = length;
        return message;
    }

    FakeBridge bridge;
    DriverSetup setup;
    // Receive handles are plain indexes 0 to 129. Transmit handles are indexes OR'd with
    // COB_TRANSMIT_HANDLE.
    std::vector<CobEntry> receive = std::vector<CobEntry>(130);
    std::vector<CobEntry> transmit = std::vector<CobEntry>(130);
};

// 0 and 0x800 are refused: 0x800 needs a twelfth bit beyond the 0x7FF mask. Bit 29 makes an
// identifier unusable, while bit 31 makes it invalid. Bit 30 is ignored, so 0x40000581 still
// clashes with the defined 0x581. It passes only when checked against the very parameter block
// that owns it.
TEST_F(Cob, CheckCobIds) {
    CobParam defined = Param(0x581, COB_TYPE_RECEIVE);
    ASSERT_EQ(CobDefine(&defined), CCM_OK);
    CobParam other = Param(0x582, COB_TYPE_RECEIVE);
    struct Case {
        std::uint32_t cobId;
        const CobParam* param;
        int expected;
    };
    const Case cases[] = {
        {0, &other, COB_ERR_ID_NOT_USABLE},
        {0x800, &other, COB_ERR_ID_NOT_USABLE},
        {0x20000581, &other, COB_ERR_ID_NOT_USABLE},
        {0x80000582, &other, COB_ERR_ID_NOT_VALID},
        {0x40000582, &other, CCM_OK},  // bit 30 ignored
        {0x581, &other, COB_ERR_ID_USED},
        {0x40000581, &other, COB_ERR_ID_USED},
        {0x581, &defined, CCM_OK},  // its own identifier
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CobCheck(c.cobId, c.param), c.expected) << std::hex << c.cobId;
    }
}

// Defining a block that already holds its handle returns that handle again. A fresh block with the
// same identifier clashes only within the same table. A send type goes to the transmit table, so
// its first handle is COB_TRANSMIT_HANDLE with index 0.
TEST_F(Cob, DefineFindsOrRefuses) {
    CobParam first = Param(0x181, COB_TYPE_RECEIVE, 2);
    ASSERT_EQ(CobDefine(&first), CCM_OK);
    EXPECT_EQ(first.handle, 0);
    ASSERT_NE(first.data, nullptr);
    ASSERT_NE(first.lengthPtr, nullptr);
    EXPECT_EQ(*first.lengthPtr, 2);
    CobParam again = first;
    EXPECT_EQ(CobDefine(&again), CCM_OK);
    EXPECT_EQ(again.handle, first.handle);
    CobParam clash = Param(0x181, COB_TYPE_RECEIVE);
    EXPECT_EQ(CobDefine(&clash), COB_ERR_ID_USED);
    CobParam sameIdOtherTable = Param(0x181, COB_TYPE_SEND);
    ASSERT_EQ(CobDefine(&sameIdOtherTable), CCM_OK);
    EXPECT_EQ(sameIdOtherTable.handle, COB_TRANSMIT_HANDLE);
    for (const std::uint8_t type : {5, 8, 15}) {
        CobParam refused = Param(0x300, type);
        EXPECT_EQ(CobDefine(&refused), COB_ERR_TYPE) << int(type);
    }
}

// Identifiers 0x100 to 0x181 fill all 130 receive entries in order, so entry i gets handle i and
// the 131st define is refused. Once entry 129 is freed, the next define takes that same slot.
TEST_F(Cob, SixteenBitHandlesAddressEveryEntry) {
    std::vector<CobParam> params;
    for (std::uint32_t i = 0; i < receive.size(); ++i) {
        params.push_back(Param(0x100 + i, COB_TYPE_RECEIVE));
        ASSERT_EQ(CobDefine(&params.back()), CCM_OK) << i;
        EXPECT_EQ(params.back().handle, i);
    }
    CobParam full = Param(0x700, COB_TYPE_RECEIVE);
    EXPECT_EQ(CobDefine(&full), COB_ERR_TABLE_FULL);
    // The 130th entry receives like any other.
    bridge.Deliver({FakeBridge::Data(0x100 + 129, {0x42})});
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    EXPECT_EQ(params.back().data[0], 0x42);
    EXPECT_EQ(CobUndefine(params.back().handle), CCM_OK);
    EXPECT_EQ(CobDefine(&full), CCM_OK);
    EXPECT_EQ(full.handle, 129);
}

// CobSetParam caps the length at 8 data bytes. Undefining an entry that is already free, or
// COB_NO_HANDLE, still succeeds. After CobResetParam the block has no handle, so CobSetParam has
// nothing to update. The frame for the freed 0x181 then finds no COB and calls nothing.
TEST_F(Cob, UndefineSetParamAndReset) {
    CobParam param = Param(0x181, COB_TYPE_RECEIVE, 8, 1);
    ASSERT_EQ(CobDefine(&param), CCM_OK);
    param.length = 12;
    param.argument = 9;
    EXPECT_EQ(CobSetParam(&param), CCM_OK);
    EXPECT_EQ(*param.lengthPtr, 8) << "bounded to the data bytes";
    EXPECT_EQ(CobUndefine(param.handle), CCM_OK);
    EXPECT_EQ(CobUndefine(param.handle), CCM_OK);
    EXPECT_EQ(CobUndefine(COB_NO_HANDLE), CCM_OK);
    EXPECT_EQ(CobSetParam(&param), COB_ERR_NOT_DEFINED);
    EXPECT_EQ(CobSend(param.handle, 0), COB_ERR_NOT_DEFINED);
    CobResetParam(&param);
    EXPECT_EQ(param.handle, COB_NO_HANDLE);
    EXPECT_EQ(param.data, nullptr);
    EXPECT_EQ(CobSetParam(&param), CCM_OK);
    bridge.Deliver({FakeBridge::Data(0x181, {1})});
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Cob, SendByType) {
    struct Case {
        std::uint8_t type;
        std::uint32_t sendNow;
        int expected;
        bool sent;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {COB_TYPE_SEND, 0, CCM_OK, true, 0},
        {COB_TYPE_RECEIVE, 0, COB_ERR_TYPE, false, 0},
        {COB_TYPE_RECEIVE_RTR, 0, CCM_OK, true, CDRV_MESSAGE_REMOTE},
        {COB_TYPE_RTR_ANSWER, 0, CCM_OK, false, 0},
        {COB_TYPE_RTR_ANSWER_SEND, 0, CCM_OK, true, 0},
        {COB_TYPE_DEFINED_ONLY, 0, COB_ERR_TYPE, false, 0},
        {COB_TYPE_RTR_ANSWER_LATER, 0, CCM_OK, false, 0},
        {COB_TYPE_RTR_ANSWER_LATER, 1, CCM_OK, true, 0},
    };
    std::uint32_t id = 0x200;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        CobParam param = Param(++id, c.type, 2);
        // The fake bridge keeps every frame sent across all cases, so each case compares against
        // the count before it.
        const std::size_t before = bridge.Sent().size();
        if (c.type == COB_TYPE_RTR_ANSWER_LATER) {
            // Type 7 is defined through the remote-answer form of type 3 and its options.
            param.type = COB_TYPE_RTR_ANSWER;
            ASSERT_EQ(CobDefine(&param), CCM_OK);
            // Masking off the transmit-handle bit gives the table index: the handle
            // COB_TRANSMIT_HANDLE addresses entry 0.
            transmit[param.handle & ~COB_TRANSMIT_HANDLE].type = COB_TYPE_RTR_ANSWER_LATER;
        } else {
            ASSERT_EQ(CobDefine(&param), CCM_OK);
        }
        param.data[0] = 0xAB;
        EXPECT_EQ(CobSend(param.handle, c.sendNow), c.expected);
        const std::vector<CdrvMessage> sent = bridge.Sent();
        ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(sent.back().identifier, id);
            EXPECT_EQ(sent.back().flags, c.flags);
            EXPECT_EQ(sent.back().length, 2);
        }
    }
}

// Only 0x181 is defined, so the frame for 0x182 is dropped and just one callback fires, with flag
// 0 for received data. The received length of 3 replaces the defined 8 in the COB.
TEST_F(Cob, ReceivedDataReachesTheCob) {
    CobParam param = Param(0x181, COB_TYPE_RECEIVE, 8, 77);
    ASSERT_EQ(CobDefine(&param), CCM_OK);
    bridge.Deliver({FakeBridge::Data(0x181, {1, 2, 3}), FakeBridge::Data(0x182, {9})});
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argument, 77u);
    EXPECT_EQ(calls[0].flag, 0u);
    EXPECT_EQ(*param.lengthPtr, 3);
    EXPECT_EQ(param.data[2], 3);
}

// Flag 1 in the callback marks a remote request that was answered.
TEST_F(Cob, RemoteAnswers) {
    CobParam param = Param(0x701, COB_TYPE_RTR_ANSWER, 1, 5);
    ASSERT_EQ(CobDefine(&param), CCM_OK);
    param.data[0] = 0x7F;
    bridge.Deliver({Remote(0x701, 0)});
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    ASSERT_EQ(bridge.Sent().size(), 1u);
    EXPECT_EQ(bridge.Sent()[0].length, 1) << "a request of length 0 gets the COB's own length";
    EXPECT_EQ(bridge.Sent()[0].data[0], 0x7F);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flag, 1u);

    bridge.Deliver({Remote(0x701, 4)});
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    ASSERT_EQ(bridge.Sent().size(), 2u);
    EXPECT_EQ(bridge.Sent()[1].length, 4);
    EXPECT_EQ(*param.lengthPtr, 1) << "the COB keeps its own length";

    EXPECT_EQ(CobClearRtr(param.handle), CCM_OK);
    bridge.Deliver({Remote(0x701)});
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    EXPECT_EQ(bridge.Sent().size(), 2u) << "blocked until the next send";
    // CobSend on an answer-only COB puts nothing on the bus (see SendByType), but it lifts the
    // block set by CobClearRtr. So the next request is answered again: 2 sent, then 3.
    EXPECT_EQ(CobSend(param.handle, 0), CCM_OK);
    bridge.Deliver({Remote(0x701)});
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    EXPECT_EQ(bridge.Sent().size(), 3u);
    EXPECT_EQ(CobClearRtr(COB_TRANSMIT_HANDLE | 50), COB_ERR_NOT_DEFINED);
}

// A frame whose kind is 0 is neither data nor remote, and CobProcessMsg refuses it.
TEST_F(Cob, UnexpectedFrameKindIsRefused) {
    CdrvFrame frame = FrameOf(0x181, 0);
    EXPECT_EQ(CobProcessMsg(&frame), COB_ERR_TYPE);
}

// The failed state lasts for the life of the process, so it is tried in a child process.
TEST_F(Cob, DriverFailureIsReportedWithTheFrame) {
    // The threadsafe style runs the child as a fresh run of the test binary, which also repeats
    // SetUp there. The child must report its result through the exit code, so std::_Exit carries 0
    // only when the send failed and exactly one event named 0x601.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CobParam param = Param(0x601, COB_TYPE_SEND);
            CobDefine(&param);
            bridge.SetWriteResult(0x1000);
            const int result = CobSend(param.handle, 0);
            const bool ok = result == CCM_ERR_DRIVER_FAILED && canEvents.size() == 1 &&
                            canEvents[0] == std::make_pair(CCM_EVENT_DRIVER_FAILED, 0x601u);
            std::_Exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Bridge status 0x08 becomes CAN_STATUS_WARNING. Resetting that bit stops the reports even though
// the bridge still answers 0x08.
TEST_F(Cob, StatusIsReportedWhileSet) {
    bridge.SetStatus(0x08);
    EXPECT_EQ(CobProcessCANState(), CCM_OK);
    ASSERT_EQ(canEvents.size(), 1u);
    EXPECT_EQ(canEvents[0], std::make_pair(CCM_EVENT_CAN_STATUS, std::uint32_t{CAN_STATUS_WARNING}));
    EXPECT_EQ(CobProcessCANState(), CCM_OK);
    EXPECT_EQ(canEvents.size(), 2u) << "reported on every pass while it stays";
    CdrvResetStatus(CAN_STATUS_WARNING);
    EXPECT_EQ(CobProcessCANState(), CCM_OK);
    EXPECT_EQ(canEvents.size(), 2u);
}

// With kVcigate the driver runs its own receive thread, so frames reach the queues before the
// stack reads them, and the test waits for the bridge to settle.
class CobWithReceiveThread : public Cob {
  protected:
    CobWithReceiveThread() : Cob(kVcigate) {}
};

// One pass takes every frame in queue A but only five from queue B. Of the 8 low frames, 5 are
// handled now and the remaining 3 on the next call.
TEST_F(CobWithReceiveThread, QueueADrainedQueueBByBudget) {
    CobParam high = Param(0x0E0, COB_TYPE_RECEIVE | COB_OPTION_QUEUE_A, 8, 1);
    CobParam low = Param(0x181, COB_TYPE_RECEIVE, 8, 2);
    ASSERT_EQ(CobDefine(&high), CCM_OK);
    ASSERT_EQ(CobDefine(&low), CCM_OK);
    std::vector<CdrvMessage> frames;
    for (int i = 0; i < 8; ++i) {
        frames.push_back(FakeBridge::Data(0x181, {static_cast<std::uint8_t>(i)}));
    }
    for (int i = 0; i < 3; ++i) {
        frames.push_back(FakeBridge::Data(0x0E0, {static_cast<std::uint8_t>(i)}));
    }
    bridge.Deliver(frames);
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    int fromA = 0;
    int fromB = 0;
    // Argument 1 belongs to the queue-A COB and 2 to the queue-B COB, so the arguments count which
    // queue each call came from.
    for (const Call& call : calls) {
        (call.argument == 1 ? fromA : fromB) += 1;
    }
    EXPECT_EQ(fromA, 3);
    EXPECT_EQ(fromB, 5);
    calls.clear();
    EXPECT_EQ(CobProcessRecvQueue(5), CCM_OK);
    EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
}  // namespace kinetra::nodestack::test
