// Dravex2's internal channel and node modules over the fake back-end: the wait for the receive
// queue, thread start failures, waits that see every value, and calls from a channel's own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "Channel.h"
#include "DravexFixture.h"
#include "Node.h"
#include "Tables.h"

namespace kinetra::dravex::test {
namespace {

class CoreTest : public DravexTest {
  protected:
    void SetUp() override {
        Open(kTextLines);
        record = FindChannel(channel);
        ASSERT_NE(record, nullptr);
    }
    void TearDown() override {
        SetThreadStarter({});
        DravexTest::TearDown();
    }

    void StartAndConnect() {
        Start();
        ASSERT_EQ(Connect(1, &node), 0);
        nodeRecord = FindNode(node);
        ASSERT_NE(nodeRecord, nullptr);
    }

    std::shared_ptr<ChannelRecord> record;
    std::shared_ptr<NodeRecord> nodeRecord;
    int node = 0;
};

std::thread FailingStarter(const std::string& failName, std::string name, platform::ThreadPriority priority,
                           std::function<void()> body) {
    if (name.rfind(failName, 0) == 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return platform::StartThread(std::move(name), priority, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Waiting for the receive queue

TEST_F(CoreTest, DrainWaitsUntilQueuedValuesAreApplied) {
    StartAndConnect();
    for (int i = 1; i <= 200; ++i) {
        PushValue(1, 0x6064, i);
    }
    // Every value was taken from the back-end and queued once the receive thread waits again (a
    // receive counts as waiting until it takes an item, so the pending count is read first).
    ASSERT_TRUE(
        WaitUntil([&] { return fake->receivedPending(backendChannel) == 0 && fake->receivesWaiting() > 0; }));
    ASSERT_TRUE(record->WaitQueueDrained(5000));
    RegisterValue value;
    ASSERT_TRUE(nodeRecord->CachedValue(0x6064, &value));
    EXPECT_EQ(value.value, 200u);
}

TEST_F(CoreTest, DrainWithoutADispatchThreadReturnsAtOnce) {
    EXPECT_TRUE(record->WaitQueueDrained(10000)) << "never started";
    StartAndConnect();
    fake->pushResult(backendChannel, backend::BACKEND_ERR_RECEIVE);
    ASSERT_TRUE(WaitCommStatus(DRX_COMM_ERROR));
    record->Enqueue(ReadRequest(1, 0x6041));  // a queue that no thread will empty
    EXPECT_TRUE(record->WaitQueueDrained(10000)) << "the dispatch thread has ended";
}

TEST_F(CoreTest, DrainIsBoundedByTheCallersTimeOut) {
    StartAndConnect();
    HoldDispatchThread(node, 0x6064, false);
    PushValue(1, 0x6041, 0x237, 2);
    const int sent = SentCount();
    EXPECT_FALSE(record->WaitQueueDrained(30));
    RegisterValue value;
    EXPECT_EQ(ReadRegister(node, kRegStatusword, 30, &value, true), DRX_WARN_TIMEOUT);
    EXPECT_EQ(SentCount(), sent) << "nothing is sent when the queue did not drain";
    dispatchRelease = true;
    EXPECT_EQ(ReadRegister(node, kRegStatusword, 2000, &value, true), DRX_OK);
}

TEST_F(CoreTest, DrainOnTheDispatchThreadDoesNotWaitForItself) {
    StartAndConnect();
    static std::atomic<int> drained;
    static ChannelRecord* channelRecord;
    drained = -1;
    channelRecord = record.get();
    ASSERT_EQ(DravexMCSetEventHandler(node, 0x6064, 0,
                                      [](int, std::uint32_t, std::uint32_t) {
                                          drained = channelRecord->WaitQueueDrained(5000) ? 1 : 0;
                                          return 0;
                                      }),
              0);
    PushValue(1, 0x6064, 1);
    PushValue(1, 0x6064, 2);
    ASSERT_TRUE(WaitUntil([] { return drained.load() >= 0; }, 10000));
    EXPECT_EQ(drained.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Thread start failures leave the channel startable

TEST_F(CoreTest, FailedDispatchThreadStart) {
    SetThreadStarter([](std::string name, platform::ThreadPriority priority, std::function<void()> body) {
        return FailingStarter("drx-dsp", std::move(name), priority, std::move(body));
    });
    EXPECT_EQ(drxCIChannelStartComm(channel, RecordChannelCall), DRX_ERR_FAILED);
    EXPECT_EQ(record->Flags(), 0);
    EXPECT_EQ(fake->receivesWaiting(), 0) << "the receive thread that did start was ended";
    SetThreadStarter({});
    Start();
}

TEST_F(CoreTest, FailedReceiveThreadStart) {
    SetThreadStarter([](std::string name, platform::ThreadPriority priority, std::function<void()> body) {
        return FailingStarter("drx-rx", std::move(name), priority, std::move(body));
    });
    EXPECT_EQ(drxCIChannelStartComm(channel, RecordChannelCall), DRX_ERR_FAILED);
    EXPECT_EQ(record->Flags(), 0);
    SetThreadStarter({});
    Start();
}

// ---------------------------------------------------------------------------------------------
// Waiters

TEST_F(CoreTest, WaiterSeesEveryValueInOrder) {
    StartAndConnect();
    RegisterWaiter waiter(nodeRecord, kRegStatusword);
    ASSERT_TRUE(waiter.Registered());
    PushValue(1, 0x6041, 0x21, 2);
    PushValue(1, 0x6041, 0x23, 2);
    PushValue(1, 0x6041, 0x27, 2);
    RegisterValue value;
    for (std::uint64_t expected : {0x21u, 0x23u, 0x27u}) {
        ASSERT_EQ(waiter.WaitNext(2000, &value), DRX_OK);
        EXPECT_EQ(value.value, expected);
    }
    EXPECT_EQ(waiter.WaitNext(0, &value), DRX_WARN_TIMEOUT);
}

TEST_F(CoreTest, WaiterOfAnUncachedRegisterFails) {
    StartAndConnect();
    RegisterWaiter waiter(nodeRecord, RegisterAddress(0x2FFF, 0));
    EXPECT_FALSE(waiter.Registered());
    RegisterValue value;
    EXPECT_EQ(waiter.WaitNext(10, &value), DRX_ERR_FAILED);
}

TEST_F(CoreTest, InternalWriteAndRead) {
    StartAndConnect();
    fake->setAnswer(1, 0x6060, -1, 1);
    EXPECT_EQ(WriteRegister(node, RegisterAddress(0x6060, 0), 3, 1), DRX_OK);
    EXPECT_EQ(SentLine(2), "0x01 W 0x6060 3\r");
    EXPECT_EQ(WriteRegister(node, RegisterAddress(0x6060, 0), 3, 0), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(WriteRegister(node, RegisterAddress(0x6060, 0), 3, 3), DRX_ERR_FAILED) << "no 3-byte line";
    RegisterValue value;
    ASSERT_EQ(ReadRegister(node, RegisterAddress(0x6060, 0), 1000, &value), DRX_OK);
    EXPECT_EQ(value.length, 8);
    EXPECT_EQ(value.value, ~0ull);
}

// ---------------------------------------------------------------------------------------------
// Values applied by the receive thread

TEST_F(CoreTest, AValueBehindOneThatIsBeingAppliedWaitsItsTurn) {
    StartAndConnect();
    HoldDispatchThread(node, 0x6064, false);
    // No handler on 0x606C, but the value before it is still being applied: it keeps its place.
    PushValue(1, 0x606C, 42);
    ASSERT_TRUE(
        WaitUntil([&] { return fake->receivedPending(backendChannel) == 0 && fake->receivesWaiting() > 0; }));
    RegisterValue cached;
    ASSERT_TRUE(nodeRecord->CachedValue(RegisterAddress(0x606C, 0), &cached));
    EXPECT_NE(cached.value, 42u);
    dispatchRelease = true;
    EXPECT_TRUE(WaitUntil(
        [&] { return nodeRecord->CachedValue(RegisterAddress(0x606C, 0), &cached) && cached.value == 42u; }));
}

// ---------------------------------------------------------------------------------------------
// Answers owed to reads that gave up

// However long nothing is read, the answer of a read that gave up stays owed: the next read of the
// register sends a marker first, and the late answer that comes after its request is not taken
// for it.
TEST_F(CoreTest, AnAnswerOwedLongerThanTheOldLimitAnswersNoLaterRead) {
    StartAndConnect();
    fake->clearAnswers();
    const std::uint32_t position = RegisterAddress(0x6064, 0);
    RegisterValue value;
    const auto gaveUp = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadRegister(node, position, 0, &value), DRX_WARN_TIMEOUT);
    // Only elapsed time matters here, and the library has no clock of its own to set: a wait past
    // the limit that once dropped such an answer.
    std::this_thread::sleep_until(gaveUp + std::chrono::milliseconds(kDrxLateAnswerLimitMs + 50));
    EXPECT_TRUE(nodeRecord->OwesUnawaitedRead(position));

    const int sent = SentCount();
    int result = -1;
    std::thread reader([&] { result = ReadRegister(node, position, 5000, &value); });
    const bool requestSent = WaitUntil(
        [&] {
            const int count = SentCount();
            return count > sent && SentMessage(count - 1).address == position;
        },
        5000);
    PushValue(1, 0x6064, 111);  // late: the answer to the read that gave up
    for (int i = sent; i < SentCount() - 1; ++i) {
        PushValue(1, SentMessage(i).address, 0x20192);  // the markers' answers
    }
    PushValue(1, 0x6064, 222);
    reader.join();
    ASSERT_TRUE(requestSent);
    EXPECT_GT(SentCount(), sent + 1) << "no marker ahead of the read";
    EXPECT_EQ(result, DRX_OK);
    EXPECT_EQ(value.value, 222u);
    // The marker's answer settled the request that gave up; the last read's stays owed (the value
    // it took may have been one the drive sent by itself).
    EXPECT_EQ(nodeRecord->OutstandingCount(), 1u);
}

// Owed requests are never dropped unanswered. Unawaited requests of one register in a row (a request
// to every node, again and again, that no drive answers) share an entry and stay bounded so; values
// of that register settle none of them (each may be the drive's own), and the answer of a marker
// read sent after them settles them all.
TEST_F(CoreTest, OwedRequestsAreNeverDroppedAndUnawaitedOnesInARowShareAnEntry) {
    StartAndConnect();
    const std::uint32_t first = RegisterAddress(0x6064, 0);
    const std::uint32_t later = RegisterAddress(0x606C, 0);
    const std::size_t connectReads = nodeRecord->OutstandingCount();
    nodeRecord->AddUnawaitedRead(first);
    for (std::size_t i = 0; i < 4 * kMaxOutstandingReads; ++i) {
        nodeRecord->AddUnawaitedRead(later);
    }
    EXPECT_TRUE(nodeRecord->OwesUnawaitedRead(first));
    EXPECT_TRUE(nodeRecord->OwesUnawaitedRead(later));
    EXPECT_EQ(nodeRecord->OutstandingCount(), connectReads + 2);
    for (int i = 1; i <= 3; ++i) {
        PushValue(1, 0x606C, i);
    }
    RegisterValue cached;
    ASSERT_TRUE(WaitUntil([&] { return nodeRecord->CachedValue(later, &cached) && cached.value == 3u; }));
    EXPECT_TRUE(nodeRecord->OwesUnawaitedRead(first));
    EXPECT_EQ(nodeRecord->OutstandingCount(), connectReads + 2);
    fake->setAnswer(1, kRegDeviceType, 0x20192, 4);
    RegisterValue value;
    ASSERT_EQ(ReadRegister(node, kRegDeviceType, 5000, &value), DRX_OK);
    EXPECT_EQ(value.value, 0x20192u);
    EXPECT_EQ(nodeRecord->OutstandingCount(), 0u);
}

// Answers to requests sent before a start may still come: the node keeps what it owes.
TEST_F(CoreTest, AStartKeepsTheOwedAnswers) {
    StartAndConnect();
    const std::uint32_t position = RegisterAddress(0x6064, 0);
    nodeRecord->AddUnawaitedRead(position);
    ASSERT_EQ(drxCIChannelStopComm(channel), DRX_OK);
    Start();
    EXPECT_TRUE(nodeRecord->OwesUnawaitedRead(position));
}

// ---------------------------------------------------------------------------------------------
// Comm-status changes and the callback

// The stop's own change (stopping) reaches the callback on the stopping thread while the channel
// threads end and make theirs (stopped): the callback still gets them one at a time and in the
// order they happened. It stays in its call for stopping until both channel threads have ended;
// meanwhile it asks the library for the comm status, which it may.
TEST_F(CoreTest, StatusChangesReachTheCallbackInOrderWhileItRunsForAnEarlierOne) {
    struct Record {
        std::atomic<int> threadsEnded{0};
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> channel{0};
        std::mutex lock;
        std::vector<int> statuses;  // in the order the calls returned
    };
    static Record* record = nullptr;
    Record here;
    record = &here;
    here.channel = channel;
    SetThreadStarter([](std::string name, platform::ThreadPriority priority, std::function<void()> body) {
        return platform::StartThread(std::move(name), priority, [body = std::move(body)] {
            body();
            ++record->threadsEnded;
        });
    });
    const DrxChannelCallback callback = [](int kind, int value) {
        if (kind != DRX_CALLBACK_COMM_STATUS) {
            return 0;
        }
        if (record->inside.fetch_add(1) != 0) {
            record->overlapped = true;
        }
        if (value == DRX_COMM_STOPPING) {
            WaitUntil(
                [] {
                    int status = -1;
                    return drxCIChannelGetCommStatus(record->channel, &status) == DRX_OK &&
                           status == DRX_COMM_STOPPED && record->threadsEnded == 2;
                },
                10000);
        }
        {
            std::lock_guard guard(record->lock);
            record->statuses.push_back(value);
        }
        record->inside.fetch_sub(1);
        return 0;
    };
    ASSERT_EQ(drxCIChannelStartComm(channel, callback), DRX_OK);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(here.lock);
        return !here.statuses.empty();
    }));
    ASSERT_EQ(drxCIChannelStopComm(channel), DRX_OK);
    EXPECT_EQ(here.threadsEnded.load(), 2);
    EXPECT_FALSE(here.overlapped.load()) << "a change reached the callback while it ran for another";
    std::lock_guard guard(here.lock);
    const std::vector<int> expected = {DRX_COMM_RUNNING, DRX_COMM_STOPPING, DRX_COMM_STOPPED, DRX_COMM_IDLE};
    EXPECT_EQ(here.statuses, expected);
}

// ---------------------------------------------------------------------------------------------
// Calls from a channel's own threads

TEST_F(CoreTest, HandlerCannotStopOrCloseItsOwnChannel) {
    StartAndConnect();
    static std::atomic<int> stopResult;
    static std::atomic<int> closeResult;
    static std::atomic<int> deviceCloseResult;
    static std::atomic<int> channelHandle;
    static std::atomic<int> deviceHandle;
    stopResult = 0;
    closeResult = 0;
    deviceCloseResult = 0;
    channelHandle = channel;
    deviceHandle = device;
    ASSERT_EQ(DravexMCSetEventHandler(node, 0x6064, 0,
                                      [](int, std::uint32_t, std::uint32_t) {
                                          stopResult = drxCIChannelStopComm(channelHandle);
                                          closeResult = drxCIChannelClose(channelHandle);
                                          deviceCloseResult = drxCIDeviceClose(deviceHandle);
                                          return 0;
                                      }),
              0);
    PushValue(1, 0x6064, 1);
    ASSERT_TRUE(WaitUntil([] { return deviceCloseResult.load() != 0; }));
    EXPECT_EQ(stopResult.load(), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(closeResult.load(), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(deviceCloseResult.load(), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(CommStatus(), DRX_COMM_RUNNING);
}

}  // namespace
}  // namespace kinetra::dravex::test
