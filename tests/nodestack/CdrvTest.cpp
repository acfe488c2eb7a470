// The CAN driver layer against a fake bridge: start-up codes, the bridge record, filters and
// queues on the receive thread, the CAN status word, sending and bit-rate changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "DriverSetup.h"
#include "FakeBridge.h"

namespace kinetra::nodestack::test {
namespace {

class Cdrv : public ::testing::Test {
  protected:
    void TearDown() override { CdrvDeleteInstance(); }

    // Sets the receive filter (and the queue-A map) for an identifier.
    static void Listen(std::uint32_t id, bool queueA = false) {
        const CdrvFrame frame = FrameOf(id, static_cast<std::uint8_t>(CDRV_KIND_DATA | (queueA ? 0x40 : 0)));
        CdrvDefineCanId(&frame);
    }

    std::uint16_t Status() {
        std::uint16_t status = 0;
        CdrvGetStatus(&status);
        return status;
    }

    // Takes every queued frame out, in the order the process thread would.
    std::vector<CdrvFrame> Drain() {
        std::vector<CdrvFrame> frames;
        CdrvFrame* frame = nullptr;
        for (int result = CdrvReadMsg(&frame); result != CCM_NO_MESSAGE; result = CdrvReadMsg(&frame)) {
            frames.push_back(*frame);
            CdrvReleaseMsg(frame);
        }
        return frames;
    }

    bool WaitForStatus(std::uint16_t bits) {
        return bridge.WaitUntil([&] { return (Status() & bits) == bits; });
    }

    FakeBridge bridge;
};

TEST_F(Cdrv, StartUpCodes) {
    struct Case {
        const char* what;
        std::uint32_t index;
        std::uint8_t channel;
        int version;
        int bridgeResult;
        int expected;
    };
    const Case cases[] = {
        {"opened", 2, 0, 1, 0, CCM_OK},
        {"no BTR word for the rate", 1, 0, 1, 0, CCM_ERR_NO_BTR},
        {"index past the table", 9, 0, 1, 0, CCM_ERR_NO_BTR},
        {"index far past the table", 200, 0, 1, 0, CCM_ERR_NO_BTR},
        {"channel 1 with an old bridge", 2, 1, 1, 0, CCM_ERR_CHANNEL_VERSION},
        {"channel 1 with a version 4 bridge", 2, 1, 4, 0, CCM_OK},
        {"bridge answers 0x100", 2, 0, 1, 0x100, CCM_ERR_BRIDGE_0X100},
        {"bridge refuses", 2, 0, 1, 0x800, CCM_ERR_BRIDGE_REFUSED},
        {"back-end not loadable", 2, 0, 1, 0x2000, CCM_ERR_BRIDGE_NOT_LOADABLE},
        {"other failure", 2, 0, 1, 0x4000, CCM_ERR_DRIVER_START},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverSetup setup;
        setup.params.bitTimingIndex = c.index;
        setup.params.channel = c.channel;
        bridge.SetVersion(c.version);
        bridge.SetInitializeResult(c.bridgeResult);
        bridge.ClearLog();
        EXPECT_EQ(CdrvAddInstance(&setup.params), c.expected);
        EXPECT_EQ(CdrvHasReceiveThread(), c.expected == CCM_OK);
        const bool reachedBridge = c.expected != CCM_ERR_NO_BTR && c.expected != CCM_ERR_CHANNEL_VERSION;
        EXPECT_EQ(bridge.Count("init"), reachedBridge ? 1 : 0);
        EXPECT_EQ(CdrvDeleteInstance(), CCM_OK);
        EXPECT_EQ(bridge.Count("shutdown"), c.expected == CCM_OK ? 1 : 0);
    }
}

TEST_F(Cdrv, FillsTheBridgeRecord) {
    DriverSetup setup;
    setup.params.bitTimingIndex = 4;
    setup.params.device = 3;
    setup.params.channel = 1;
    setup.params.driverParam35 = 0xFFFFFFFF;
    setup.params.driverParam9 = 18;
    bridge.SetVersion(4);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    const CdrvInitRecord record = bridge.LastInitRecord();
    EXPECT_EQ(record.size, sizeof(CdrvInitRecord));
    EXPECT_EQ(record.boardType, kVcigate);
    EXPECT_EQ(record.device, 3);
    EXPECT_EQ(record.channel, 1);
    EXPECT_EQ(record.bitTimingIndex, 4);
    EXPECT_EQ(record.btr0, 0x03);
    EXPECT_EQ(record.btr1, 0x1C);
    EXPECT_EQ(record.fixed26, 26);
    EXPECT_EQ(record.idMask, 0x7FFu);
    EXPECT_EQ(record.driverParam35, 0xFFFFFFFFu);
    EXPECT_EQ(record.driverParam9, 18);
    EXPECT_EQ(record.driverEvent, &CdrvDriverEvent);
}

TEST_F(Cdrv, FilterAndQueues) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    Listen(0x581);
    Listen(0x7E4, true);
    Listen(0x081);
    bridge.Deliver({
        FakeBridge::Data(0x582, {1}),                               // not in the filter
        FakeBridge::Data(0x581, {1, 2, 3}, CDRV_MESSAGE_EXTENDED),  // 29-bit: dropped
        FakeBridge::Data(0x581, {4, 5}),                            // queue B
        FakeBridge::Data(0x7E4, {9}),                               // queue A
        FakeBridge::Data(0x881, {7}),                               // passes by its low 11 bits
    });
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    ASSERT_TRUE(setup.processEvent.Wait(10000));
    const std::vector<CdrvFrame> frames = Drain();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].id, 0x7E4u);
    EXPECT_EQ(frames[0].kind, CDRV_KIND_DATA | CDRV_KIND_QUEUE_A);
    EXPECT_EQ(frames[1].id, 0x581u);
    EXPECT_EQ(frames[1].kind, CDRV_KIND_DATA);
    EXPECT_EQ(frames[1].length, 2);
    EXPECT_EQ(frames[1].data[1], 5);
    EXPECT_EQ(frames[2].id, 0x881u);  // the slot keeps the full identifier
    CdrvFrame* frame = nullptr;
    EXPECT_EQ(CdrvReadMsg(&frame), CCM_NO_MESSAGE);
}

TEST_F(Cdrv, UndefinedIdentifierLeavesTheFilter) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    Listen(0x181, true);
    const CdrvFrame defined = FrameOf(0x181, CDRV_KIND_DATA);
    CdrvUndefineCanId(&defined);
    bridge.Deliver({FakeBridge::Data(0x181, {1})});
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    EXPECT_TRUE(Drain().empty());
}

TEST_F(Cdrv, TenAcceptedFramesAWakeAndFilteredOnesDoNotCount) {
    DriverSetup setup(20, 20);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    Listen(0x181);
    std::vector<CdrvMessage> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back(FakeBridge::Data(0x300, {1}));  // not listened to
    }
    for (int i = 0; i < 15; ++i) {
        frames.push_back(FakeBridge::Data(0x181, {static_cast<std::uint8_t>(i)}));
    }
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Count("status") > 0; }));
    bridge.ClearLog();
    bridge.Deliver(frames);
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    // The pass that read the first frame ends with its status poll after 10 accepted frames.
    const std::vector<std::string> log = bridge.Log();
    const auto first = std::find(log.begin(), log.end(), "read " + std::to_string(0x300));
    ASSERT_NE(first, log.end());
    const auto poll = std::find(first, log.end(), "status");
    ASSERT_NE(poll, log.end());
    EXPECT_EQ(std::count(first, poll, "read " + std::to_string(0x181)), 10);
    EXPECT_EQ(std::count(first, poll, "read " + std::to_string(0x300)), 5);
    EXPECT_EQ(Drain().size(), 15u);
}

TEST_F(Cdrv, FullQueueLosesTheFrameAndSaysSo) {
    DriverSetup setup(2, 3);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    Listen(0x181);
    Listen(0x0E0, true);
    bridge.Deliver({FakeBridge::Data(0x181, {1}), FakeBridge::Data(0x181, {2}), FakeBridge::Data(0x181, {3}),
                    FakeBridge::Data(0x181, {4})});
    ASSERT_TRUE(WaitForStatus(CAN_STATUS_QUEUE_B_FULL));
    EXPECT_EQ(Status() & CAN_STATUS_QUEUE_A_FULL, 0);
    const std::vector<CdrvFrame> kept = Drain();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[2].data[0], 3);
    bridge.Deliver(
        {FakeBridge::Data(0x0E0, {1}), FakeBridge::Data(0x0E0, {2}), FakeBridge::Data(0x0E0, {3})});
    ASSERT_TRUE(WaitForStatus(CAN_STATUS_QUEUE_A_FULL));
    EXPECT_EQ(Drain().size(), 2u);
    CdrvResetStatus(CAN_STATUS_QUEUE_A_FULL | CAN_STATUS_QUEUE_B_FULL | CAN_STATUS_FIRST_FRAME);
    EXPECT_EQ(Status(), 0);
}

TEST_F(Cdrv, LongLengthIsBoundedAndTheFrameClearedBeforeEachRead) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    Listen(0x181);
    CdrvMessage tooLong = FakeBridge::Data(0x181, {1, 2, 3, 4, 5, 6, 7, 8});
    tooLong.length = 15;
    CdrvMessage remote{};
    remote.identifier = 0x181;
    remote.flags = CDRV_MESSAGE_REMOTE;
    bridge.Deliver({tooLong, remote});
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    const std::vector<CdrvFrame> frames = Drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].length, 8);
    EXPECT_EQ(frames[1].kind, CDRV_KIND_REMOTE);
    EXPECT_EQ(frames[1].length, 0);
    for (const std::uint8_t byte : frames[1].data) {
        EXPECT_EQ(byte, 0);  // nothing of the frame read before
    }
}

TEST_F(Cdrv, BridgeStatusBecomesTheCanStatusWord) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    struct Step {
        int bridgeStatus;
        std::uint16_t expected;
    };
    const Step steps[] = {
        {0x08, CAN_STATUS_WARNING},
        {0x00, CAN_STATUS_WARNING_LEFT},
        {0x40, CAN_STATUS_OVERRUN},
        {0x04, CAN_STATUS_BIT04_SET},
        {0x00, CAN_STATUS_BIT04_LEFT},
        {0x10 | 0x08, CAN_STATUS_BUS_OFF | CAN_STATUS_WARNING},  // combined conditions, bit by bit
        {0x00, CAN_STATUS_BUS_OFF_LEFT | CAN_STATUS_WARNING_LEFT},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.bridgeStatus);
        bridge.SetStatus(step.bridgeStatus);
        ASSERT_TRUE(WaitForStatus(step.expected));
        EXPECT_EQ(Status(), step.expected);
        CdrvResetStatus(step.expected);
        if ((step.expected & CAN_STATUS_BUS_OFF) != 0) {
            EXPECT_EQ(Status(), CAN_STATUS_BUS_OFF) << "bus off stays while the bridge reports it";
        } else {
            EXPECT_EQ(Status(), 0);
        }
    }
}

TEST_F(Cdrv, FirstFrameAfterStartAndAfterRestart) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    bridge.Deliver({FakeBridge::Data(0x123, {1})});  // not even listened to
    ASSERT_TRUE(WaitForStatus(CAN_STATUS_FIRST_FRAME));
    CdrvResetStatus(CAN_STATUS_FIRST_FRAME);
    bridge.Deliver({FakeBridge::Data(0x123, {2})});
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    EXPECT_EQ(Status(), 0) << "only the first frame sets it";
    EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_OK);
    EXPECT_EQ(bridge.Count("reinit"), 1);
    bridge.Deliver({FakeBridge::Data(0x123, {3})});
    EXPECT_TRUE(WaitForStatus(CAN_STATUS_FIRST_FRAME));
    bridge.SetReinitResult(0x800);
    EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_ERR_DRIVER_START);
}

TEST_F(Cdrv, SendsDataAndRemoteRequests) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    CdrvFrame data = FrameOf(0x601, COB_TYPE_SEND);
    data.length = 3;
    data.data[0] = 0x40;
    data.data[7] = 0x77;
    CdrvFrame request = FrameOf(0x701, COB_TYPE_RECEIVE_RTR);
    request.length = 1;
    request.data[0] = 0x55;
    EXPECT_EQ(CdrvWriteMsg(&data), CCM_OK);
    EXPECT_EQ(CdrvWriteMsg(&request), CCM_OK);
    const std::vector<CdrvMessage> sent = bridge.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].identifier, 0x601u);
    EXPECT_EQ(sent[0].flags, 0);
    EXPECT_EQ(sent[0].length, 3);
    EXPECT_EQ(sent[0].data[7], 0x77);
    EXPECT_EQ(sent[1].flags, CDRV_MESSAGE_REMOTE);
    EXPECT_EQ(sent[1].data[0], 0);
}

TEST_F(Cdrv, BusyBridgeLeavesTheDriverUsable) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    const CdrvFrame frame = FrameOf(0x601, COB_TYPE_SEND);
    bridge.SetWriteResult(0x80);
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_ERR_DRIVER_BUSY);
    bridge.SetWriteResult(0);
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_OK);
    EXPECT_EQ(CdrvReset(CDRV_RESET_QUEUE_A), CCM_OK);
}

// A failed send latches the driver until the stack is shut down and started again; the bridge is
// closed at the shut-down all the same.
TEST_F(Cdrv, FailedSendLatchesTheDriverUntilTheNextStart) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    const CdrvFrame frame = FrameOf(0x601, COB_TYPE_SEND);
    bridge.SetWriteResult(0x1000);
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_ERR_DRIVER_FAILED);
    bridge.SetWriteResult(0);
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_ERR_DRIVER_FAILED);
    EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_ERR_DRIVER_FAILED);
    EXPECT_EQ(bridge.Count("write"), 1);
    EXPECT_EQ(CdrvDeleteInstance(), CCM_ERR_DRIVER_FAILED);
    EXPECT_EQ(bridge.Count("shutdown"), 1);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_OK);
    EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_OK);
}

// A controller that cannot be restarted (its adapter cannot go on bus while the bus is away) is
// off the bus: bus-off stays in the status word, whatever the bridge then reports of its stopped
// controller, and the process thread is woken again and again for the next try, until one works.
TEST_F(Cdrv, AControllerThatCouldNotBeRestartedStaysBusOffAndIsTriedAgain) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    bridge.SetStatus(0x10);
    ASSERT_TRUE(WaitForStatus(CAN_STATUS_BUS_OFF));
    bridge.SetReinitResult(0x800);
    bridge.SetStatus(0x2000);  // a stopped controller: no bus-off bit
    EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_ERR_DRIVER_START);
    setup.processEvent.Wait(0);  // a wake from before
    for (int wake = 0; wake < 2; ++wake) {
        ASSERT_TRUE(setup.processEvent.Wait(10000)) << wake;
    }
    EXPECT_EQ(Status(), CAN_STATUS_BUS_OFF);

    bridge.SetReinitResult(0);
    bridge.SetStatus(0);
    EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_OK);
    ASSERT_TRUE(WaitForStatus(CAN_STATUS_BUS_OFF_LEFT));
    EXPECT_EQ(Status(), CAN_STATUS_BUS_OFF_LEFT);
}

// While the controller is off the bus (bus-off, then a restart that failed) frames are dropped,
// as the bus would, rather than handed to an adapter that keeps them for when the bus is back;
// sending works again once the bus is back.
TEST_F(Cdrv, FramesAreDroppedWhileTheControllerIsOffTheBus) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    const CdrvFrame frame = FrameOf(0x601, COB_TYPE_SEND);
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_OK);
    bridge.SetStatus(0x10);
    ASSERT_TRUE(WaitForStatus(CAN_STATUS_BUS_OFF));
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_OK);
    bridge.SetReinitResult(0x800);
    bridge.SetStatus(0x2000);  // a stopped controller: no bus-off bit
    EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_ERR_DRIVER_START);
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_OK);
    EXPECT_EQ(bridge.Count("write"), 1) << "only the frame sent before the bus-off reached the bridge";

    bridge.SetReinitResult(0);
    bridge.SetStatus(0);
    EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_OK);
    ASSERT_TRUE(WaitForStatus(CAN_STATUS_BUS_OFF_LEFT));
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_OK);
    EXPECT_EQ(bridge.Count("write"), 2);
}

// A controller back on the bus sends the next frame before any status poll has seen it back
// (board type 4: nothing polls the status unasked), whether its restart worked or its adapter
// rejoined the bus by itself; a restart that worked shows in the status word at once. While the
// bridge still reports bus-off, frames are dropped.
TEST_F(Cdrv, TheNextFrameGoesOutOnceTheControllerIsBackOnTheBus) {
    const struct {
        const char* what;
        bool restart;
    } cases[] = {{"restart that worked", true}, {"adapter back by itself", false}};
    const CdrvFrame frame = FrameOf(0x601, COB_TYPE_SEND);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverSetup setup(10, 10, CDRV_BOARD_NO_THREAD);
        bridge.SetStatus(0);
        ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
        bridge.ClearLog();
        bridge.SetStatus(0x10);
        CdrvPollStatusDirect();
        ASSERT_EQ(Status(), CAN_STATUS_BUS_OFF);
        EXPECT_EQ(CdrvWriteMsg(&frame), CCM_OK);
        EXPECT_EQ(bridge.Count("write"), 0) << "dropped while the bridge reports bus-off";

        bridge.SetStatus(0);
        if (c.restart) {
            EXPECT_EQ(CdrvReset(CDRV_RESET_CONTROLLER), CCM_OK);
            EXPECT_EQ(Status(), CAN_STATUS_BUS_OFF_LEFT) << "the status is read after the restart";
        }
        EXPECT_EQ(CdrvWriteMsg(&frame), CCM_OK);
        EXPECT_EQ(bridge.Count("write"), 1) << "the first frame once the controller is back";
        EXPECT_EQ(CdrvDeleteInstance(), CCM_OK);
    }
}

TEST_F(Cdrv, BitRateChange) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    EXPECT_EQ(CdrvSetBaudrate(kBtrTable.data(), 18, 9), CCM_ERR_NO_BTR);
    EXPECT_EQ(CdrvSetBaudrate(kBtrTable.data(), 18, 1), CCM_ERR_NO_BTR);
    EXPECT_EQ(bridge.Count("shutdown"), 0);
    EXPECT_EQ(CdrvSetBaudrate(kBtrTable.data(), 18, 6), CCM_OK);
    EXPECT_EQ(bridge.Count("shutdown"), 1);
    EXPECT_EQ(bridge.Count("init"), 2);
    EXPECT_EQ(bridge.LastInitRecord().bitTimingIndex, 6);
    EXPECT_EQ(bridge.LastInitRecord().btr0, 0x09);
    bridge.SetInitializeResult(0x800);
    EXPECT_EQ(CdrvSetBaudrate(kBtrTable.data(), 18, 3), CCM_ERR_DRIVER_START);
    const CdrvFrame frame = FrameOf(0x601, COB_TYPE_SEND);
    EXPECT_EQ(CdrvWriteMsg(&frame), CCM_ERR_DRIVER_FAILED) << "the bridge stays closed";
    EXPECT_EQ(bridge.Count("write"), 0);
}

TEST_F(Cdrv, ShutDownFailureIsReported) {
    DriverSetup setup;
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    bridge.SetShutDownResult(0x4000);
    EXPECT_EQ(CdrvDeleteInstance(), CCM_ERR_DRIVER_SHUTDOWN);
    EXPECT_FALSE(CdrvHasReceiveThread());
}

TEST_F(Cdrv, WithoutReceiveThreadTheReaderReadsTheBridge) {
    DriverSetup setup(10, 10, 4);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    EXPECT_FALSE(CdrvHasReceiveThread());
    Listen(0x181);
    Listen(0x0E0, true);
    bridge.Deliver({FakeBridge::Data(0x300, {1}), FakeBridge::Data(0x181, {2}, CDRV_MESSAGE_EXTENDED),
                    FakeBridge::Data(0x0E0, {3}), FakeBridge::Data(0x181, {4})});
    CdrvFrame* frame = nullptr;
    ASSERT_EQ(CdrvReadMsg(&frame), CCM_MESSAGE_QUEUE_A);
    EXPECT_EQ(frame->data[0], 3);
    CdrvReleaseMsg(frame);
    ASSERT_EQ(CdrvReadMsg(&frame), CCM_MESSAGE_QUEUE_B);
    EXPECT_EQ(frame->data[0], 4);
    EXPECT_EQ(CdrvReadMsg(&frame), CCM_NO_MESSAGE);
    EXPECT_EQ(Status(), CAN_STATUS_FIRST_FRAME);
}

// A bridge with a receive thread announces arrivals; one announcement has every frame it holds read,
// in passes of ten.
TEST_F(Cdrv, OneDriverEventHasEveryWaitingFrameRead) {
    DriverSetup setup(10, 30);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    Listen(0x181);
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Count("status") > 0; }));
    std::vector<CdrvMessage> frames;
    for (std::uint8_t i = 0; i < 25; ++i) {
        frames.push_back(FakeBridge::Data(0x181, {i}));
    }
    bridge.Deliver(frames);
    bridge.RaiseDriverEvent(CDRV_EVENT_RECEIVED);
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    EXPECT_TRUE(setup.processEvent.IsSet());
    const std::vector<CdrvFrame> read = Drain();
    ASSERT_EQ(read.size(), 25u);
    for (std::uint8_t i = 0; i < 25; ++i) {
        EXPECT_EQ(read[i].data[0], i);
    }
}

// The driver event reads what arrived on the announcing thread: when it returns, the frames are
// queued and the process thread woken, without a hand-off to the receive thread.
TEST_F(Cdrv, DriverEventQueuesTheFramesBeforeItReturns) {
    DriverSetup setup(10, 10);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    Listen(0x181);
    Listen(0x701, true);
    // The first announcement makes the receive thread sleep until the next one.
    bridge.RaiseDriverEvent(CDRV_EVENT_CONDITION);
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    setup.processEvent.Reset();
    const int pollsBefore = bridge.Count("status");
    bridge.Deliver(
        {FakeBridge::Data(0x181, {1}), FakeBridge::Data(0x701, {2}), FakeBridge::Data(0x181, {3})});
    bridge.RaiseDriverEvent(CDRV_EVENT_RECEIVED);
    if (!setup.processEvent.IsSet()) {
        // Only the receive thread's own timed pass, holding the read lock at that moment, may have
        // taken the reading over (its pass ends with a status poll).
        ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
        EXPECT_GT(bridge.Count("status"), pollsBefore);
        EXPECT_TRUE(setup.processEvent.IsSet());
    }
    const std::vector<CdrvFrame> read = Drain();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].data[0], 2);  // queue A first
    EXPECT_EQ(read[1].data[0], 1);
    EXPECT_EQ(read[2].data[0], 3);
}

// A bridge ends its receive thread inside its shut-down and waits for it, while the layer holds
// its locks for a bit-rate change; an announcement then leaves the reading to the receive thread
// instead of waiting for those locks.
TEST_F(Cdrv, DriverEventDuringABitRateChangeLeavesTheReadingToTheReceiveThread) {
    DriverSetup setup(10, 10);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    Listen(0x181);
    bridge.RaiseDriverEvent(CDRV_EVENT_CONDITION);
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    bridge.SetShutDownHook([this] {
        bridge.Deliver({FakeBridge::Data(0x181, {9})});
        std::thread announcer([this] { bridge.RaiseDriverEvent(CDRV_EVENT_RECEIVED); });
        announcer.join();
    });
    EXPECT_EQ(CdrvSetBaudrate(kBtrTable.data(), 18, 6), CCM_OK);
    bridge.SetShutDownHook(nullptr);
    ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
    const std::vector<CdrvFrame> read = Drain();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].data[0], 9);
}

// Without a receive thread the driver event wakes the process thread, for the layer's own device
// and the two events only.
TEST_F(Cdrv, DriverEventsCountForTheOwnDeviceAndTheirTwoKindsOnly) {
    DriverSetup setup(10, 10, 4);
    ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
    struct Case {
        int device;
        int event;
        bool wakes;
    };
    const Case cases[] = {
        {FakeBridge::kHandle, CDRV_EVENT_RECEIVED, true},
        {FakeBridge::kHandle, CDRV_EVENT_CONDITION, true},
        {FakeBridge::kHandle + 1, CDRV_EVENT_RECEIVED, false},
        {-1, CDRV_EVENT_RECEIVED, false},
        {FakeBridge::kHandle, 1, false},
        {FakeBridge::kHandle, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " " << c.event);
        setup.processEvent.Reset();
        bridge.RaiseDriverEvent(c.event, c.device);
        EXPECT_EQ(setup.processEvent.IsSet(), c.wakes);
    }
    CdrvDeleteInstance();
    setup.processEvent.Reset();
    bridge.RaiseDriverEvent(CDRV_EVENT_RECEIVED);
    EXPECT_FALSE(setup.processEvent.IsSet());
}

// The bridge's thread may announce at any moment, also while the layer opens and closes.
TEST_F(Cdrv, DriverEventsWhileTheLayerOpensAndClosesAreHarmless) {
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
        while (!stop.load()) {
            CdrvDriverEvent(FakeBridge::kHandle, CDRV_EVENT_RECEIVED, 0, 0);
        }
    });
    for (int round = 0; round < 20; ++round) {
        DriverSetup setup;
        ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
        Listen(0x181);
        bridge.Deliver({FakeBridge::Data(0x181, {static_cast<std::uint8_t>(round)})});
        ASSERT_TRUE(bridge.WaitUntil([&] { return bridge.Settled(); }));
        EXPECT_EQ(Drain().size(), 1u);
        EXPECT_EQ(CdrvDeleteInstance(), CCM_OK);
    }
    stop.store(true);
    announcer.join();
}

TEST_F(Cdrv, NoOperationExportsAnswerZero) {
    EXPECT_EQ(CdrvClearRtr(5), 0);
    EXPECT_EQ(CdrvGetDiagnostic(0), 0);
    EXPECT_EQ(CdrvUpdateMsg(123), 0);
    EXPECT_EQ(CdrvInit(nullptr), 0);
    EXPECT_EQ(CobInit(nullptr), 0);
    EXPECT_EQ(CobDeleteInstance(), 0);
}

}  // namespace
}  // namespace kinetra::nodestack::test
