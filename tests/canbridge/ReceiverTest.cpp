// The bridge's receive thread, started when the record names a driver event callback: frames are
// announced as they arrive and read from its inbox (or, while the thread does not run, from the
// back-end), conditions are announced, a full inbox leaves frames in the back-end, shut-down ends
// the thread, and the callback may read inside the announcement.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "BridgeFixture.h"
#include "DriverEvents.h"
#include "WaitUntil.h"

namespace kinetra::canbridge::test {
namespace {

using kinetra::test::WaitUntil;

constexpr int kInboxFrames = 64;  // what the bridge's inbox holds

be::ChannelMessage BackendFrame(std::uint32_t identifier, std::uint8_t flags = 0) {
    be::ChannelMessage frame{};
    frame.identifier = identifier;
    frame.flags = flags;
    frame.length = 2;
    frame.data[0] = static_cast<std::uint8_t>(identifier);
    frame.data[1] = static_cast<std::uint8_t>(identifier >> 8);
    return frame;
}

class CanbridgeReceiverTest : public CanbridgeTest {
  protected:
    void SetUp() override {
        CanbridgeTest::SetUp();
        DriverEvents::Instance().Clear();
    }

    void StartWithCallback() {
        CdrvInitRecord record = Record(CDRV_BOARD_VCIGATE);
        record.driverEvent = &DriverEvents::Callback;
        ASSERT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_OK);
    }

    const FakeBackendControl& fake() const { return Fake(CDRV_BOARD_VCIGATE); }

    // Waits until the bridge called `event` for this channel `count` times.
    bool WaitForEvents(int event, std::size_t count) { return DriverEvents::Instance().WaitFor(handle_, event, count); }

    std::size_t Count(int event) const { return DriverEvents::Instance().Count(handle_, event); }

    // Reads until the bridge has nothing, expecting each frame of `ids` in order.
    void ExpectFrames(const std::vector<std::uint32_t>& ids) {
        for (const std::uint32_t id : ids) {
            CdrvMessage frame{};
            ASSERT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_OK) << "frame " << id;
            EXPECT_EQ(frame.identifier, id);
            EXPECT_EQ(frame.data[0], static_cast<std::uint8_t>(id));
        }
        CdrvMessage frame{};
        EXPECT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_READ_EMPTY);
    }
};

TEST_F(CanbridgeReceiverTest, FramesAreAnnouncedAsTheyArriveAndReadInOrder) {
    StartWithCallback();
    for (const std::uint32_t id : {0x181u, 0x581u, 0x701u}) {
        const be::ChannelMessage frame = BackendFrame(id);
        fake().pushFrame(handle_, &frame);
    }
    ASSERT_TRUE(WaitForEvents(CDRV_EVENT_RECEIVED, 3));
    // The thread waits in the back-end's receive rather than polling it.
    EXPECT_GT(fake().maxReceiveTimeout(), 0);
    ExpectFrames({0x181, 0x581, 0x701});
}

TEST_F(CanbridgeReceiverTest, WithoutACallbackEachReadTakesFromTheBackEndItself) {
    Start(CDRV_BOARD_VCIGATE);
    const be::ChannelMessage frame = BackendFrame(0x181);
    fake().pushFrame(handle_, &frame);
    ExpectFrames({0x181});
    EXPECT_EQ(fake().maxReceiveTimeout(), 0);
    EXPECT_EQ(fake().receivesWaiting(), 0);
}

TEST_F(CanbridgeReceiverTest, AFullInboxLeavesTheRestInTheBackEnd) {
    constexpr int kFrames = kInboxFrames + 36;
    StartWithCallback();
    for (int i = 0; i < kFrames; ++i) {
        const be::ChannelMessage frame = BackendFrame(0x100 + static_cast<std::uint32_t>(i));
        fake().pushFrame(handle_, &frame);
    }
    ASSERT_TRUE(WaitForEvents(CDRV_EVENT_RECEIVED, kInboxFrames));
    EXPECT_TRUE(WaitUntil([&] { return fake().receivedPending(handle_) == kFrames - kInboxFrames; }));
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < kFrames; ++i) {
        ids.push_back(0x100 + static_cast<std::uint32_t>(i));
    }
    // Reading makes room: the thread takes the rest, nothing lost and nothing out of order.
    for (const std::uint32_t id : ids) {
        CdrvMessage frame{};
        int result = CDRV_READ_EMPTY;
        ASSERT_TRUE(WaitUntil([&] { return (result = CDrv_ReadEx(handle_, &frame)) != CDRV_READ_EMPTY; }));
        ASSERT_EQ(result, CDRV_OK);
        EXPECT_EQ(frame.identifier, id);
    }
    ExpectFrames({});
}

TEST_F(CanbridgeReceiverTest, ConditionsAndAdapterEventsAreAnnouncedAndNeverRead) {
    StartWithCallback();
    const be::ChannelMessage status = BackendFrame(0x08, be::CHANNEL_MESSAGE_STATUS_EVENT);
    const be::ChannelMessage error = BackendFrame(0x04, be::CHANNEL_MESSAGE_ERROR_FRAME);
    fake().pushFrame(handle_, &status);
    fake().pushFrame(handle_, &error);
    fake().pushResult(handle_, be::BACKEND_ERR_BUS_OFF);
    fake().pushResult(handle_, be::BACKEND_ERR_RECEIVE);
    const be::ChannelMessage frame = BackendFrame(0x181);
    fake().pushFrame(handle_, &frame);
    ASSERT_TRUE(WaitForEvents(CDRV_EVENT_RECEIVED, 1));
    EXPECT_EQ(Count(CDRV_EVENT_CONDITION), 4u);
    ExpectFrames({0x181});
}

// While the thread does not get to run (a loaded machine), a read that finds the inbox empty takes
// what the back-end already holds, in order and without waiting; an adapter event found so is
// announced by the thread once it runs, and nothing is read twice.
TEST_F(CanbridgeReceiverTest, AReadTakesWhatTheBackEndHoldsWhileTheThreadDoesNotRun) {
    StartWithCallback();
    fake().holdWaitingReceives(1);
    for (const std::uint32_t id : {0x181u, 0x581u}) {
        const be::ChannelMessage frame = BackendFrame(id);
        fake().pushFrame(handle_, &frame);
    }
    const be::ChannelMessage status = BackendFrame(0x08, be::CHANNEL_MESSAGE_STATUS_EVENT);
    fake().pushFrame(handle_, &status);
    ExpectFrames({0x181, 0x581});
    EXPECT_EQ(fake().receivedPending(handle_), 0) << "the event was taken too";
    EXPECT_EQ(Count(CDRV_EVENT_RECEIVED), 0u);

    fake().holdWaitingReceives(0);
    ASSERT_TRUE(WaitForEvents(CDRV_EVENT_CONDITION, 1));
    const be::ChannelMessage later = BackendFrame(0x701);
    fake().pushFrame(handle_, &later);
    ASSERT_TRUE(WaitForEvents(CDRV_EVENT_RECEIVED, 1));
    ExpectFrames({0x701});
    EXPECT_EQ(Count(CDRV_EVENT_CONDITION), 1u);
}

TEST_F(CanbridgeReceiverTest, ShutDownEndsTheThreadAndARestartStartsItAgain) {
    StartWithCallback();
    ASSERT_TRUE(WaitUntil([&] { return fake().receivesWaiting() == 1; }));
    ASSERT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
    EXPECT_EQ(fake().receivesWaiting(), 0);
    const std::size_t announced = DriverEvents::Instance().Total();

    // As the stack changes the bit rate: shut down, then start again on a new channel.
    StartWithCallback();
    const be::ChannelMessage frame = BackendFrame(0x181);
    fake().pushFrame(handle_, &frame);
    ASSERT_TRUE(WaitForEvents(CDRV_EVENT_RECEIVED, 1));
    EXPECT_EQ(DriverEvents::Instance().Total(), announced + 1);
    ExpectFrames({0x181});
}

TEST_F(CanbridgeReceiverTest, AReadOfAnotherHandleGoesToTheBackEnd) {
    StartWithCallback();
    CdrvMessage frame{};
    EXPECT_EQ(CDrv_ReadEx(handle_ + 1, &frame), CDRV_ERR_FAILED);  // no such channel in the back-end
    EXPECT_EQ(CDrv_ReadEx(handle_, nullptr), CDRV_ERR_FAILED);
}

// A caller that reads inside the announcement, as the stack does: what it read, and a way to hold
// it inside one announcement.
struct ReadingCaller {
    static ReadingCaller& Instance() {
        static ReadingCaller caller;
        return caller;
    }
    static int Callback(int device, int, int, int) {
        ReadingCaller& c = Instance();
        if (c.hold.load()) {
            c.inside.store(true);
            WaitUntil([&c] { return !c.hold.load(); }, 10000);
        }
        CdrvMessage frame{};
        while (CDrv_ReadEx(device, &frame) == CDRV_OK) {
            std::lock_guard guard(c.lock);
            c.read.push_back(frame.identifier);
        }
        c.statusAnswers.fetch_add(CDrv_StatusEx(device) >= 0 ? 1 : 0);
        return 0;
    }
    void Reset() {
        std::lock_guard guard(lock);
        read.clear();
        statusAnswers.store(0);
        hold.store(false);
        inside.store(false);
    }
    std::vector<std::uint32_t> Read() {
        std::lock_guard guard(lock);
        return read;
    }

    std::mutex lock;
    std::vector<std::uint32_t> read;
    std::atomic<int> statusAnswers{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
};

// The callback reads the frames and the status inside the announcement, on the bridge's thread;
// a shut-down that comes meanwhile waits for that thread and neither of them hangs.
TEST_F(CanbridgeReceiverTest, TheCallbackReadsInsideTheAnnouncement) {
    ReadingCaller& caller = ReadingCaller::Instance();
    caller.Reset();
    CdrvInitRecord record = Record(CDRV_BOARD_VCIGATE);
    record.driverEvent = &ReadingCaller::Callback;
    ASSERT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_OK);
    for (const std::uint32_t id : {0x181u, 0x581u, 0x701u}) {
        const be::ChannelMessage frame = BackendFrame(id);
        fake().pushFrame(handle_, &frame);
    }
    ASSERT_TRUE(WaitUntil([&] { return caller.Read().size() == 3; }));
    EXPECT_EQ(caller.Read(), (std::vector<std::uint32_t>{0x181, 0x581, 0x701}));
    // The status read follows the frames in the callback: it may not have come yet.
    EXPECT_TRUE(WaitUntil([&] { return caller.statusAnswers.load() >= 1; }));
    ExpectFrames({});

    caller.hold.store(true);
    const be::ChannelMessage frame = BackendFrame(0x182);
    fake().pushFrame(handle_, &frame);
    ASSERT_TRUE(WaitUntil([&] { return caller.inside.load(); }));
    std::atomic<bool> shuttingDown{false};
    int shutDown = -1;
    std::thread closer([&] {
        shuttingDown.store(true);
        shutDown = CDrv_ShutDownEx(handle_);
    });
    ASSERT_TRUE(WaitUntil([&] { return shuttingDown.load(); }));
    caller.hold.store(false);
    closer.join();
    EXPECT_EQ(shutDown, CDRV_OK);
    EXPECT_EQ(caller.Read().back(), 0x182u);
}

}  // namespace
}  // namespace kinetra::canbridge::test
