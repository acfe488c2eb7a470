// libdravex2.so over the fake back-ends: nodes, register reads and writes, the register cache and
// register event handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "DravexFixture.h"

namespace kinetra::dravex::test {
namespace {

namespace be = backend;

class NodeTest : public DravexTest, public ::testing::WithParamInterface<BackendVariant> {
  protected:
    // Opens, starts and connects node 1.
    void SetUpNode() {
        Open(GetParam());
        Start();
        ASSERT_EQ(Connect(1, &node), 0);
        sentAfterConnect = SentCount();
    }

    // Back in step after answers were lost: each further read of the register sends one marker
    // ahead (the request before it stays owed, as the value it took may have been one the drive
    // sent by itself) and takes its answer.
    void ExpectInStep(int handle, std::uint32_t address, std::int32_t expected) {
        for (int read = 0; read < 2; ++read) {
            const int sent = SentCount();
            std::int32_t value = 0;
            ASSERT_EQ(DravexMCGetRegister(handle, static_cast<std::uint16_t>(address & 0xFFFF),
                                          static_cast<std::uint8_t>(address >> 16), &value, 4, 5000),
                      DRX_OK)
                << read;
            EXPECT_EQ(value, expected) << read;
            EXPECT_EQ(SentCount(), sent + 2) << "read " << read << ": one marker, then the request";
        }
    }

    // A read of 0x607A with a long time-out, started after a write of `written` (the message last
    // sent): the drive answers every read sent from `first` on, in order and late, the old value 222
    // to those before the write, and no read of `silent`. The read must take the value written.
    void ExpectTheWrittenValueAfterAFold(int handle, int nodeId, int first, std::int32_t written,
                                         std::uint32_t silent = 0) {
        constexpr std::uint32_t kTarget = 0x607A;
        const int write = SentCount() - 1;
        std::atomic<bool> done{false};
        int result = -1;
        std::int32_t taken = 0;
        std::thread reader([&] {
            result = DravexMCGetRegister(handle, kTarget, 0, &taken, 4, 10000);
            done = true;
        });
        for (int answered = first; !done;) {
            if (answered == SentCount() && fake->waitSent(backendChannel, answered + 1, 10) != 1) {
                continue;
            }
            const Sent request = SentMessage(answered);
            if (request.op == 'R' && request.address != silent) {
                PushValue(nodeId, request.address,
                          request.address != kTarget ? 0x1234 : (answered < write ? 222 : written));
            }
            ++answered;
        }
        reader.join();
        EXPECT_EQ(result, DRX_OK);
        EXPECT_EQ(taken, written);
    }

    int node = 0;
    int sentAfterConnect = 0;
};

std::string VariantName(const ::testing::TestParamInfo<BackendVariant>& info) {
    return info.param.name;
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

TEST_P(NodeTest, ConnectReadsTheErrorFieldThenTheStatusword) {
    Open(GetParam());
    Start();
    ASSERT_EQ(Connect(3, &node), 0);
    ASSERT_EQ(SentCount(), 2);
    const Sent first = SentMessage(0);
    const Sent second = SentMessage(1);
    EXPECT_EQ(first.node, 3);
    EXPECT_EQ(first.op, 'R');
    EXPECT_EQ(first.address, 0x11003u);
    EXPECT_EQ(second.node, 3);
    EXPECT_EQ(second.op, 'R');
    EXPECT_EQ(second.address, 0x6041u);
    EXPECT_EQ(fake->lastSendTimeout(), 1000);
}

TEST_P(NodeTest, ConnectRefusesNodeIdsOutsideTheRange) {
    Open(GetParam());
    Start();
    for (int id : {0, 128, -1, 255}) {
        EXPECT_EQ(drxMCConnect(channel, id, 10, &node), static_cast<int>(0xC0200003u)) << id;
    }
    EXPECT_EQ(drxMCConnect(channel, 1, 10, nullptr), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SentCount(), 0);
}

TEST_P(NodeTest, ConnectToASilentDriveTimesOutAndConnectsAllTheSame) {
    Open(GetParam());
    Start();
    EXPECT_EQ(drxMCConnect(channel, 4, 30, &node), static_cast<int>(0x8020000Au));
    ASSERT_NE(node, 0);
    const std::uint16_t controlword = 6;
    EXPECT_EQ(DravexMCSetRegister(node, 0x6040, 0, &controlword, 2), 0);
    EXPECT_EQ(SentCount(), 2) << "the first read timed out, the second was not sent";
}

TEST_P(NodeTest, DisconnectedNodeRefusesAccessWhileValuesKeepArriving) {
    SetUpNode();
    ASSERT_EQ(drxMCCEDCSetErrorEventHandler(node, RecordHandlerCall), 0);
    ASSERT_EQ(drxMCDisconnect(node), 0);
    EXPECT_EQ(drxMCDisconnect(node), DRX_ERR_NOT_CONNECTED);
    std::uint32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6041, 0, &value, 4, 10), DRX_ERR_NOT_CONNECTED);
    EXPECT_EQ(DravexMCSetRegister(node, 0x6040, 0, &value, 2), DRX_ERR_NOT_CONNECTED);
    EXPECT_EQ(drxMCCESCGetLastError(node, &value), DRX_ERR_NOT_CONNECTED);
    EXPECT_EQ(SentCount(), sentAfterConnect);

    PushValue(1, 0x11003, 0xABCD);
    ASSERT_TRUE(HandlerCalls().WaitFor(1, 0xABCD));
    fake->clearAnswers();
    int again = 0;
    EXPECT_EQ(drxMCConnect(channel, 1, 20, &again), DRX_WARN_TIMEOUT);
    EXPECT_EQ(again, node) << "the handle stays";
    EXPECT_EQ(drxMCCESCGetLastError(node, &value), 0);
    EXPECT_EQ(value, 0xABCDu);
}

TEST_F(DravexTest, UnknownNodeHandle) {
    Open(kTextLines);
    const int bad = 0x7FFFFF00;
    int value = 0;
    std::uint32_t error = 0;
    EXPECT_EQ(drxMCDisconnect(bad), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(drxMCSetParam(bad, 0, &value), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(drxMCGetParam(bad, 0, &value), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(DravexMCSetRegister(bad, 0x6040, 0, &value, 2), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(DravexMCGetRegister(bad, 0x6041, 0, &value, 2, 10), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(DravexMCSetEventHandler(bad, 0x6041, 0, RecordHandlerCall), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(drxMCCEDCSetStatusWordEventHandler(bad, RecordHandlerCall), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(drxMCCEDCSetErrorEventHandler(bad, RecordHandlerCall), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(drxMCCESCGetLastError(bad, &error), DRX_ERR_UNKNOWN_NODE);
    int handle = bad;
    EXPECT_EQ(drxMCCEDDSetNodeID(&handle, 5), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(drxMCCEDDSetNodeID(nullptr, 5), DRX_ERR_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------------------------------------
// Node parameters

TEST_P(NodeTest, ParametersHaveDefaultsAndTheSendTimeoutReachesTheBackend) {
    SetUpNode();
    int value = 0;
    EXPECT_EQ(drxMCGetParam(node, DRX_PARAM_SETPOINT_ACK_TIMEOUT, &value), 0);
    EXPECT_EQ(value, 2000);
    EXPECT_EQ(drxMCGetParam(node, DRX_PARAM_SEND_TIMEOUT, &value), 0);
    EXPECT_EQ(value, 1000);
    const int sendTimeout = 250;
    EXPECT_EQ(drxMCSetParam(node, DRX_PARAM_SEND_TIMEOUT, &sendTimeout), 0);
    const std::uint8_t mode = 1;
    EXPECT_EQ(DravexMCSetRegister(node, 0x6060, 0, &mode, 1), 0);
    EXPECT_EQ(fake->lastSendTimeout(), 250);
    const int ack = 700;
    EXPECT_EQ(drxMCSetParam(node, DRX_PARAM_SETPOINT_ACK_TIMEOUT, &ack), 0);
    EXPECT_EQ(drxMCGetParam(node, DRX_PARAM_SETPOINT_ACK_TIMEOUT, &value), 0);
    EXPECT_EQ(value, 700);
    for (int which : {2, -1, 100}) {
        EXPECT_EQ(drxMCSetParam(node, which, &ack), static_cast<int>(0xC020000Du));
        EXPECT_EQ(drxMCGetParam(node, which, &value), static_cast<int>(0xC020000Du));
    }
    EXPECT_EQ(drxMCSetParam(node, 0, nullptr), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drxMCGetParam(node, 0, nullptr), DRX_ERR_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------------------------------------
// Register reads

TEST_P(NodeTest, ReadOfARegisterOutsideTheCacheSendsNothing) {
    SetUpNode();
    std::uint32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x2FFF, 0, &value, 4, 50), static_cast<int>(0xC0200003u));
    EXPECT_EQ(DravexMCGetRegister(node, 0x2C00, 101, &value, 4, 50), DRX_ERR_FAILED);
    EXPECT_EQ(SentCount(), sentAfterConnect);
}

TEST_P(NodeTest, ReadSizesAndBuffersAreCheckedBeforeSending) {
    SetUpNode();
    std::uint8_t buffer[16] = {};
    for (int size : {0, 3, 5, 6, 7, 9, 16, -1}) {
        EXPECT_EQ(DravexMCGetRegister(node, 0x6041, 0, buffer, size, 10), DRX_ERR_INVALID_ARGUMENT) << size;
    }
    EXPECT_EQ(DravexMCGetRegister(node, 0x6041, 0, nullptr, 2, 10), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SentCount(), sentAfterConnect);
}

TEST_P(NodeTest, ReadCopiesTheLowBytesOfTheValue) {
    SetUpNode();
    fake->setAnswer(1, 0x6064, 0x1122334455667788, 8);
    for (int size : {1, 2, 4, 8}) {
        std::uint8_t buffer[12];
        std::memset(buffer, 0xEE, sizeof buffer);
        ASSERT_EQ(DravexMCGetRegister(node, 0x6064, 0, buffer, size, 1000), 0) << size;
        const std::uint8_t expected[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(buffer[i], i < size ? expected[i] : 0xEE) << "size " << size << " byte " << i;
        }
    }
    const Sent request = SentMessage(sentAfterConnect);
    EXPECT_EQ(request.op, 'R');
    EXPECT_EQ(request.node, 1);
    EXPECT_EQ(request.address, 0x6064u);
}

TEST_P(NodeTest, ReadThatTimesOutLeavesTheBufferAsItWas) {
    SetUpNode();
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 30), static_cast<int>(0x8020000Au));
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_EQ(SentCount(), sentAfterConnect + 1);
}

TEST_P(NodeTest, LateAnswerStillReachesTheCache) {
    SetUpNode();
    fake->clearAnswers();
    std::uint32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x1003, 1, &value, 4, 0), DRX_WARN_TIMEOUT);
    PushValue(1, 0x11003, 0x5555);
    ASSERT_TRUE(WaitUntil([&] { return drxMCCESCGetLastError(node, &value) == 0 && value == 0x5555; }));
}

TEST_P(NodeTest, ReadersOfOneRegisterTakeTheAnswersInRequestOrder) {
    SetUpNode();
    fake->clearAnswers();
    std::int32_t first = 0;
    std::int32_t second = 0;
    int firstResult = -1;
    int secondResult = -1;
    // Both requests are out, the first reader's first (the second with a marker ahead, as the first
    // is owed): the drive answers them in that order.
    std::thread a([&] { firstResult = DravexMCGetRegister(node, 0x6064, 0, &first, 4, 5000); });
    ASSERT_EQ(fake->waitSent(backendChannel, sentAfterConnect + 1, 5000), 1);
    std::thread b([&] { secondResult = DravexMCGetRegister(node, 0x6064, 0, &second, 4, 5000); });
    ASSERT_EQ(fake->waitSent(backendChannel, sentAfterConnect + 3, 5000), 1);
    PushValue(1, 0x6064, -1234);
    a.join();
    PushValue(1, SentMessage(sentAfterConnect + 1).address, 0x20192);
    PushValue(1, 0x6064, 77);
    b.join();
    EXPECT_EQ(firstResult, 0);
    EXPECT_EQ(secondResult, 0);
    EXPECT_EQ(first, -1234);
    EXPECT_EQ(second, 77) << "the answer to the first request answers no later one";
}

// A read gives up, and its answer comes late, while the next read of the
// register waits. The late answer is that of the read that gave up; the next read takes its own.
TEST_P(NodeTest, LateAnswerOfAReadThatGaveUpAnswersNoLaterRead) {
    SetUpNode();
    fake->clearAnswers();
    std::int32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 30), DRX_WARN_TIMEOUT);
    int result = -1;
    std::thread reader([&] { result = DravexMCGetRegister(node, 0x6064, 0, &value, 4, 5000); });
    // The marker read, then the read itself.
    ASSERT_EQ(fake->waitSent(backendChannel, sentAfterConnect + 3, 5000), 1);
    const Sent marker = SentMessage(sentAfterConnect + 1);
    EXPECT_EQ(marker.op, 'R');
    EXPECT_EQ(marker.address, 0x1000u);
    PushValue(1, 0x6064, 111);  // late: the answer to the read that gave up
    PushValue(1, 0x1000, 0x20192);
    PushValue(1, 0x6064, 222);
    reader.join();
    EXPECT_EQ(result, DRX_OK);
    EXPECT_EQ(value, 222);
}

// An answer that never came leaves no gap: the marker's answer shows it lost, and the next read of
// the register takes its own answer.
TEST_P(NodeTest, ReadAfterALostAnswerTakesItsOwn) {
    SetUpNode();
    fake->clearAnswers();
    std::int32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 30), DRX_WARN_TIMEOUT);
    fake->setAnswer(1, 0x1000, 0x20192, 4);
    fake->setAnswer(1, 0x6064, 333, 4);
    ASSERT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 5000), DRX_OK);
    EXPECT_EQ(value, 333);
    ExpectInStep(node, 0x6064, 333);
}

// The marker of the marker register itself is another register.
TEST_P(NodeTest, ReadOfTheMarkerRegisterAfterALostAnswerUsesAnotherMarker) {
    SetUpNode();
    fake->clearAnswers();
    std::uint32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x1000, 0, &value, 4, 30), DRX_WARN_TIMEOUT);
    fake->setAnswer(1, 0x11018, 0x1234, 4);
    fake->setAnswer(1, 0x1000, 0x20192, 4);
    ASSERT_EQ(DravexMCGetRegister(node, 0x1000, 0, &value, 4, 5000), DRX_OK);
    EXPECT_EQ(value, 0x20192u);
    EXPECT_EQ(SentMessage(sentAfterConnect + 1).address, 0x11018u);
}

// Many answers lost in a row, the marker reads' among them (another reader on the line took them):
// the first read once the drive is heard again takes its own answer. Markers take turns among
// their registers, so that the answer of the newest marker is not taken for an older one's.
TEST_P(NodeTest, ReadAfterManyLostAnswersAndMarkersTakesItsOwn) {
    SetUpNode();
    fake->clearAnswers();
    std::int32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 0), DRX_WARN_TIMEOUT) << i;
    }
    fake->setAnswer(1, 0x1000, 0x20192, 4);
    for (unsigned sub = 1; sub <= 4; ++sub) {
        fake->setAnswer(1, 0x1018 | sub << 16, 0x1234, 4);
    }
    fake->setAnswer(1, 0x6064, 333, 4);
    ASSERT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 5000), DRX_OK);
    EXPECT_EQ(value, 333);
    ExpectInStep(node, 0x6064, 333);
}

// Two reads in a row give up while the drive answers late: the answers come in request order,
// each marker's after the answer it follows, and the third read takes its own, not the second's.
TEST_P(NodeTest, LateAnswersOfTwoReadsThatGaveUpAnswerNoLaterRead) {
    SetUpNode();
    fake->clearAnswers();
    std::int32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 0), DRX_WARN_TIMEOUT);
    EXPECT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 0), DRX_WARN_TIMEOUT);
    int result = -1;
    std::thread reader([&] { result = DravexMCGetRegister(node, 0x6064, 0, &value, 4, 5000); });
    // R1, M1 R2, M2 R3, the markers of different registers.
    ASSERT_EQ(fake->waitSent(backendChannel, sentAfterConnect + 5, 5000), 1);
    const std::uint32_t firstMarker = SentMessage(sentAfterConnect + 1).address;
    const std::uint32_t secondMarker = SentMessage(sentAfterConnect + 3).address;
    EXPECT_NE(firstMarker, secondMarker);
    PushValue(1, 0x6064, 111);
    PushValue(1, firstMarker, 0x20192);
    PushValue(1, 0x6064, 222);
    PushValue(1, secondMarker, 0x20192);
    PushValue(1, 0x6064, 333);
    reader.join();
    EXPECT_EQ(result, DRX_OK);
    EXPECT_EQ(value, 333);
}

// A drive that answers late, in request order, after many reads in a row gave up; then a write.
// With five or more reads given up every marker register is owed, some twice: the late answers of
// the reads that gave up (the old value) still answer none of the reads after the write, and the
// one that waits takes the value written. Each count has a node of its own, with nothing owed.
TEST_P(NodeTest, LateAnswersOfManyReadsThatGaveUpAnswerNoReadAfterAWrite) {
    SetUpNode();
    constexpr std::uint32_t kTarget = 0x607A;
    int nodeId = 1;
    for (const int gaveUp : {1, 4, 5, 6, 7, 10, 11, 50}) {
        SCOPED_TRACE(gaveUp);
        int handle = 0;
        ASSERT_EQ(Connect(++nodeId, &handle), 0);
        fake->clearAnswers();
        const int first = SentCount();
        std::int32_t value = 0;
        for (int i = 0; i < gaveUp; ++i) {
            ASSERT_EQ(DravexMCGetRegister(handle, kTarget, 0, &value, 4, 0), DRX_WARN_TIMEOUT) << i;
        }
        const std::int32_t written = 333;
        ASSERT_EQ(DravexMCSetRegister(handle, kTarget, 0, &written, 4), DRX_OK);
        const int write = SentCount() - 1;
        EXPECT_EQ(DravexMCGetRegister(handle, kTarget, 0, &value, 4, 0), DRX_WARN_TIMEOUT);
        const int before = SentCount();
        int result = -1;
        std::int32_t taken = 0;
        std::thread reader([&] { result = DravexMCGetRegister(handle, kTarget, 0, &taken, 4, 10000); });
        // Its markers, then its request.
        ASSERT_TRUE(WaitUntil([&] {
            const int sent = SentCount();
            return sent > before && SentMessage(sent - 1).address == kTarget;
        }));
        // Now the drive answers every request in order: the old value to those before the write.
        const int last = SentCount();
        for (int i = first; i < last; ++i) {
            const Sent request = SentMessage(i);
            if (request.op == 'R') {
                PushValue(nodeId, request.address,
                          request.address != kTarget ? 0x1234 : (i < write ? 222 : written));
            }
        }
        reader.join();
        EXPECT_EQ(result, DRX_OK);
        EXPECT_EQ(taken, written);
    }
}

// Many answers lost in a row, the marker reads' among them; then the drive answers again at once.
// Reads may time out until the line is back in step (an answer is taken for an earlier owed
// request rather than for a later one), but a read that gets an answer gets its own, and soon one
// does; the read after it sends no marker.
TEST_P(NodeTest, ReadsAfterManyLostAnswersGetBackInStep) {
    SetUpNode();
    constexpr std::uint32_t kTarget = 0x607A;
    int nodeId = 1;
    for (const int lost : {10, 100}) {
        SCOPED_TRACE(lost);
        int handle = 0;
        ASSERT_EQ(Connect(++nodeId, &handle), 0);
        fake->clearAnswers();
        std::int32_t value = 0;
        for (int i = 0; i < lost; ++i) {
            ASSERT_EQ(DravexMCGetRegister(handle, kTarget, 0, &value, 4, 0), DRX_WARN_TIMEOUT) << i;
        }
        fake->setAnswer(nodeId, 0x1000, 0x20192, 4);
        for (unsigned sub = 1; sub <= 4; ++sub) {
            fake->setAnswer(nodeId, 0x1018 | sub << 16, 0x1234, 4);
        }
        fake->setAnswer(nodeId, kTarget, 333, 4);
        // A read that times out waits its whole time-out: short ones, and a bound on their number.
        int result = DRX_WARN_TIMEOUT;
        for (int read = 0; result != DRX_OK && read < 20; ++read) {
            value = 0;
            result = DravexMCGetRegister(handle, kTarget, 0, &value, 4, 300);
            if (result == DRX_OK) {
                EXPECT_EQ(value, 333) << "read " << read;
            } else {
                EXPECT_EQ(result, DRX_WARN_TIMEOUT) << "read " << read;
            }
        }
        ASSERT_EQ(result, DRX_OK);
        ExpectInStep(handle, kTarget, 333);
    }
}

// The answer of a marker register read later shows the earlier unanswered requests lost: they
// answer nothing. A value of another register does not: it may be one the drive sent by itself.
TEST_P(NodeTest, AnswerOfALaterMarkerReadShowsEarlierRequestsLost) {
    SetUpNode();
    fake->clearAnswers();
    std::int32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 30), DRX_WARN_TIMEOUT);
    fake->setAnswer(1, 0x606C, 5, 4);
    ASSERT_EQ(DravexMCGetRegister(node, 0x606C, 0, &value, 4, 5000), DRX_OK);
    fake->setAnswer(1, 0x1000, 0x20192, 4);
    ASSERT_EQ(DravexMCGetRegister(node, 0x1000, 0, &value, 4, 5000), DRX_OK);
    EXPECT_EQ(value, 0x20192);
    fake->clearAnswers();
    fake->setAnswer(1, 0x6064, 444, 4);
    const int sent = SentCount();
    ASSERT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 5000), DRX_OK);
    EXPECT_EQ(value, 444);
    EXPECT_EQ(SentCount(), sent + 1) << "no marker: nothing of the register is owed any more";
}

// The drive sends a value of a register by itself while a request of it is owed. Whether the read
// gave up before that value came or took it for its answer, the value settles nothing: the late
// answer owed to the read (the old value) answers no read after a write, which sends a marker first
// and takes the value written. Each case has a node of its own, with nothing owed.
TEST_P(NodeTest, AValueTheDriveSendsByItselfSettlesNoOwedRead) {
    SetUpNode();
    constexpr std::uint32_t kTarget = 0x607A;
    int nodeId = 1;
    for (const bool gaveUp : {true, false}) {
        SCOPED_TRACE(gaveUp ? "the read gave up" : "the read took the drive's own value");
        int handle = 0;
        ASSERT_EQ(Connect(++nodeId, &handle), 0);
        fake->clearAnswers();  // the drive answers in order, as the test pushes the values
        std::int32_t value = 0;
        if (gaveUp) {
            ASSERT_EQ(DravexMCGetRegister(handle, kTarget, 0, &value, 4, 0), DRX_WARN_TIMEOUT);
            PushValue(nodeId, kTarget, 444);  // the drive's own, ahead of the late answer
        } else {
            const int before = SentCount();
            int result = -1;
            std::thread reader([&] { result = DravexMCGetRegister(handle, kTarget, 0, &value, 4, 5000); });
            const bool sent = WaitUntil([&] { return SentCount() > before; });
            PushValue(nodeId, kTarget, 444);  // the drive's own, ahead of the answer
            reader.join();
            ASSERT_TRUE(sent);
            ASSERT_EQ(result, DRX_OK);
            EXPECT_EQ(value, 444);
        }
        const std::int32_t written = 555;
        ASSERT_EQ(DravexMCSetRegister(handle, kTarget, 0, &written, 4), DRX_OK);
        const int first = SentCount();
        int result = -1;
        std::int32_t taken = 0;
        std::thread reader([&] { result = DravexMCGetRegister(handle, kTarget, 0, &taken, 4, 5000); });
        const bool sent = WaitUntil([&] {
            const int count = SentCount();
            return count > first && SentMessage(count - 1).address == kTarget;
        });
        PushValue(nodeId, kTarget, 444);  // the late answer owed to the first read
        for (int i = first; i < SentCount() - 1; ++i) {
            PushValue(nodeId, SentMessage(i).address, 0x20192);  // the markers' answers
        }
        PushValue(nodeId, kTarget, written);
        reader.join();
        ASSERT_TRUE(sent);
        EXPECT_GT(SentCount(), first + 1) << "no marker ahead of the read";
        EXPECT_EQ(result, DRX_OK);
        EXPECT_EQ(taken, written);
    }
}

// Reads that give up while the drive is silent fill the node's owed requests. Past the bound the
// node folds them into a barrier: a run of markers goes out, and no read sends its own request any
// more; nothing owed is dropped. A read started after a write waits while the drive answers every
// request in order, late (the old value to those before the write): it goes out once the node is
// back in step and takes the value written, never an old one.
TEST_P(NodeTest, ANodeBeyondItsBoundOfOwedRequestsFoldsThemAndDropsNothing) {
    SetUpNode();
    constexpr std::uint32_t kTarget = 0x607A;
    fake->clearAnswers();
    const int first = SentCount();
    std::int32_t value = 0;
    constexpr int kReads = 300;
    for (int i = 0; i < kReads; ++i) {
        ASSERT_EQ(DravexMCGetRegister(node, kTarget, 0, &value, 4, 0), DRX_WARN_TIMEOUT) << i;
    }
    int requests = 0;
    int lastRequest = -1;
    for (int i = first; i < SentCount(); ++i) {
        if (SentMessage(i).address == kTarget) {
            ++requests;
            lastRequest = i;
        }
    }
    EXPECT_LT(requests, kReads) << "every read went out: owed requests were dropped";
    EXPECT_GT(SentCount(), lastRequest + 1) << "no barrier went out once the node had no room";
    const std::int32_t written = 333;
    ASSERT_EQ(DravexMCSetRegister(node, kTarget, 0, &written, 4), DRX_OK);
    ExpectTheWrittenValueAfterAFold(node, 1, first, written);
}

// Behind a barrier the reads of the two marker registers outside its run take turns while their
// answers are late: the drive then answers them one at a time, in order. The first answer settles
// the barrier and the second, of the other register, leaves the third (a copy of the first) still
// owed: a read of that register takes its own answer, not the copy's, and a read of 0x607A after a
// write takes the value written, not the late answer of a read that gave up before the write. The
// statusword read that waited behind the barrier takes its answer. Markers and the statusword are
// answered with the number of their request's line, so that each answer is told apart.
TEST_P(NodeTest, AnswersOfABarriersTurnsLeaveNoCopyUnowed) {
    SetUpNode();
    constexpr std::uint32_t kTarget = 0x607A;
    fake->clearAnswers();
    int answered = SentCount();
    std::int32_t value = 0;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(DravexMCGetRegister(node, kTarget, 0, &value, 4, 0), DRX_WARN_TIMEOUT) << i;
    }
    int folded = answered;
    for (int i = answered; i < SentCount(); ++i) {
        if (SentMessage(i).address == kTarget) {
            folded = i + 1;
        }
    }
    int write = -1;
    // Answers the requests sent up to `end` (exclusive), in order.
    const auto answerUpTo = [&](int end) {
        for (; answered < end; ++answered) {
            const Sent request = SentMessage(answered);
            if (request.op == 'R') {
                PushValue(
                    1, request.address,
                    request.address != kTarget ? answered : (write < 0 || answered < write ? 222 : 333));
            }
        }
    };
    // The first request of the register (or any of the two outside the fold's run) from `from` on.
    const auto waitFor = [&](int from, std::uint32_t address) {
        int found = -1;
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (int i = from; found < 0 && i < SentCount(); ++i) {
                    const Sent sent = SentMessage(i);
                    if (sent.op == 'R' &&
                        (sent.address == address ||
                         (address == 0 && (sent.address == 0x31018 || sent.address == 0x41018)))) {
                        found = i;
                    }
                }
                return found >= 0;
            },
            5000))
            << std::hex << address;
        return found;
    };

    int statusResult = -1;
    std::uint16_t status = 0;
    std::thread statusReader([&] { statusResult = DravexMCGetRegister(node, 0x6041, 0, &status, 2, 10000); });
    // What went out up to the fold's run is answered as it goes out; the reads outside the run are
    // held until three went out.
    int turn1 = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (int i = folded; i < SentCount(); ++i) {
                const Sent sent = SentMessage(i);
                if (sent.op == 'R' && (sent.address == 0x31018 || sent.address == 0x41018)) {
                    turn1 = i;
                    break;
                }
            }
            answerUpTo(turn1 >= 0 ? turn1 : SentCount());
            return turn1 >= 0;
        },
        5000));
    const int turn2 = waitFor(turn1 + 1, 0);
    const int turn3 = turn2 < 0 ? -1 : waitFor(turn2 + 1, 0);
    ASSERT_GE(turn3, 0);
    answerUpTo(turn1 + 1);  // settles the barrier: the statusword read goes out
    const int statusRequest = waitFor(turn3 + 1, 0x6041);
    answerUpTo(turn2 + 1);
    ASSERT_EQ(DravexMCGetRegister(node, kTarget, 0, &value, 4, 0), DRX_WARN_TIMEOUT);
    const int gaveUp = waitFor(statusRequest + 1, kTarget);
    const std::int32_t written = 333;
    ASSERT_EQ(DravexMCSetRegister(node, kTarget, 0, &written, 4), DRX_OK);
    write = SentCount() - 1;
    const std::uint32_t copied = SentMessage(turn3).address;
    int copyResult = -1;
    std::uint32_t copy = 0;
    std::thread copyReader([&] {
        copyResult =
            DravexMCGetRegister(node, 0x1018, static_cast<std::uint8_t>(copied >> 16), &copy, 4, 10000);
    });
    const int copyRequest = waitFor(write + 1, copied);
    answerUpTo(gaveUp);  // the copy and the statusword read
    int targetResult = -1;
    std::int32_t target = 0;
    std::thread targetReader(
        [&] { targetResult = DravexMCGetRegister(node, kTarget, 0, &target, 4, 10000); });
    const int targetRequest = waitFor(copyRequest + 1, kTarget);
    ASSERT_GE(targetRequest, 0);
    answerUpTo(targetRequest + 1);
    targetReader.join();
    copyReader.join();
    statusReader.join();
    EXPECT_EQ(targetResult, DRX_OK);
    EXPECT_EQ(target, written);
    EXPECT_EQ(copyResult, DRX_OK);
    EXPECT_EQ(copy, static_cast<std::uint32_t>(copyRequest)) << "the answer of line " << copy;
    EXPECT_EQ(statusResult, DRX_OK);
    EXPECT_EQ(status, statusRequest);
}

// A drive that answers every read of its registers but never one of a marker register (a proxy
// drops those lines): after a read or two the node sends markers the drive answers, and every read
// of a register read again takes its answer, one marker ahead. Each silent register has a node of
// its own.
TEST_P(NodeTest, ADriveSilentOnAMarkerRegisterGetsBackInStep) {
    SetUpNode();
    constexpr std::uint32_t kTarget = 0x607A;
    int nodeId = 1;
    for (const std::uint32_t silent : {0x1000u, 0x11018u}) {
        SCOPED_TRACE(silent);
        int handle = 0;
        ASSERT_EQ(Connect(++nodeId, &handle), 0);
        fake->clearAnswers();
        for (const std::uint32_t marker : {0x1000u, 0x11018u, 0x21018u, 0x31018u, 0x41018u}) {
            if (marker != silent) {
                fake->setAnswer(nodeId, marker, 0x1234, 4);
            }
        }
        fake->setAnswer(nodeId, kTarget, 333, 4);
        for (int read = 0; read < 3; ++read) {
            std::int32_t value = 0;
            const int result = DravexMCGetRegister(handle, kTarget, 0, &value, 4, 200);
            if (result == DRX_OK) {
                EXPECT_EQ(value, 333) << "read " << read;
            } else {
                EXPECT_EQ(result, DRX_WARN_TIMEOUT) << "read " << read;
            }
        }
        for (int i = 0; i < 3; ++i) {
            ExpectInStep(handle, kTarget, 333);
        }
    }
}

// As above, past the bound of owed requests, with a drive that never answers one of the marker
// registers: outside the fold's run, the barrier's reads take turns among those registers and the
// one answered settles it; inside the run (0x1000, which the node folded before it learnt), the run
// gives way to one of other registers. A drive that lost every request before the fold (as one that
// was away) matches the run by its own answers alone, up to its last marker, which may be the
// register it never answers: the run gives way then too. The read after the write takes the value
// written.
TEST_P(NodeTest, AFoldSettlesWithADriveSilentOnAMarkerRegister) {
    SetUpNode();
    constexpr std::uint32_t kTarget = 0x607A;
    int nodeId = 1;
    for (const bool lostBeforeTheFold : {false, true}) {
        for (const std::uint32_t silent : {0x41018u, 0x31018u, 0x21018u, 0x11018u, 0x1000u}) {
            SCOPED_TRACE(testing::Message() << "silent 0x" << std::hex << silent
                                            << (lostBeforeTheFold ? ", lost before the fold" : ""));
            int handle = 0;
            ASSERT_EQ(Connect(++nodeId, &handle), 0);
            fake->clearAnswers();
            int first = SentCount();
            std::int32_t value = 0;
            for (int i = 0; i < 300; ++i) {
                ASSERT_EQ(DravexMCGetRegister(handle, kTarget, 0, &value, 4, 0), DRX_WARN_TIMEOUT) << i;
            }
            for (int i = first; lostBeforeTheFold && i < SentCount(); ++i) {
                if (SentMessage(i).address == kTarget) {
                    first = i + 1;  // the fold's run goes out after the last request
                }
            }
            const std::int32_t written = 333;
            ASSERT_EQ(DravexMCSetRegister(handle, kTarget, 0, &written, 4), DRX_OK);
            ExpectTheWrittenValueAfterAFold(handle, nodeId, first, written, silent);
        }
    }
}

// The drive sends its statusword and its error field by itself when they change: the values it
// sent before it took a write may arrive after a read that follows the write went out. The read
// sends a marker first and takes the drive's answer to it, not those values.
TEST_P(NodeTest, AReadAfterAWriteTakesNoValueTheDriveSentBeforeIt) {
    SetUpNode();
    struct Case {
        std::uint32_t address;
        std::int64_t beforeWrite;
        std::int64_t answer;
    };
    for (const Case& c : {Case{0x6041, 0x0231, 0x0233}, Case{0x11003, 0x2310, 0x5530}}) {
        SCOPED_TRACE(c.address);
        fake->setAnswer(1, 0x1000, 0x20192, 4);
        std::uint32_t marker = 0;
        ASSERT_EQ(DravexMCGetRegister(node, 0x1000, 0, &marker, 4, 1000), DRX_OK);  // nothing owed now
        fake->clearAnswers();  // the drive answers in order, as the test pushes the values
        const std::uint16_t controlword = 7;
        ASSERT_EQ(DravexMCSetRegister(node, 0x6040, 0, &controlword, 2), DRX_OK);
        const int first = SentCount();
        int result = -1;
        std::uint32_t value = 0;
        std::thread reader([&] {
            result = DravexMCGetRegister(node, static_cast<std::uint16_t>(c.address & 0xFFFF),
                                         static_cast<std::uint8_t>(c.address >> 16), &value, 4, 5000);
        });
        const bool sent = WaitUntil([&] {
            const int count = SentCount();
            return count > first && SentMessage(count - 1).address == c.address;
        });
        PushValue(1, c.address, c.beforeWrite);  // the drive's own, sent before it took the write
        for (int i = first; i < SentCount() - 1; ++i) {
            PushValue(1, SentMessage(i).address, 0x20192);  // the markers' answers
        }
        PushValue(1, c.address, c.answer);
        reader.join();
        ASSERT_TRUE(sent);
        EXPECT_EQ(result, DRX_OK);
        EXPECT_EQ(value, static_cast<std::uint32_t>(c.answer));
    }
}

TEST_P(NodeTest, ReadsOfAChannelThatIsNotRunningFailInTheSend) {
    SetUpNode();
    ASSERT_EQ(drxCIChannelStopComm(channel), 0);
    std::uint16_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6041, 0, &value, 2, 10), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(DravexMCSetRegister(node, 0x6040, 0, &value, 2), DRX_ERR_CHANNEL_STATE);
}

// ---------------------------------------------------------------------------------------------
// Register writes

TEST_P(NodeTest, WriteSizesAndBuffersAreCheckedBeforeSending) {
    SetUpNode();
    const std::uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int size : {0, 3, 5, 6, 7, 9, 16, -1}) {
        EXPECT_EQ(DravexMCSetRegister(node, 0x6040, 0, bytes, size), DRX_ERR_INVALID_ARGUMENT) << size;
    }
    EXPECT_EQ(DravexMCSetRegister(node, 0x6040, 0, nullptr, 2), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SentCount(), sentAfterConnect);
}

TEST_P(NodeTest, WriteSendsTheFirstSizeBytes) {
    SetUpNode();
    const std::uint8_t bytes[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0x40};
    const struct {
        int size;
        std::int64_t lineValue;  // as the line prints it
        std::uint64_t frameValue;
    } cases[] = {
        {1, -2, 0xFE},
        {2, -2, 0xFFFE},
        {4, -2, 0xFFFFFFFE},
        {8, 0x40302010FFFFFFFE, 0x40302010FFFFFFFE},
    };
    int index = sentAfterConnect;
    for (const auto& c : cases) {
        ASSERT_EQ(DravexMCSetRegister(node, 0x2000, 2, bytes, c.size), 0) << c.size;
        const Sent sent = SentMessage(index++);
        EXPECT_EQ(sent.op, 'W');
        EXPECT_EQ(sent.node, 1);
        EXPECT_EQ(sent.address, 0x22000u);
        if (variant.lines) {
            EXPECT_EQ(sent.value, c.lineValue) << c.size;
        } else {
            EXPECT_EQ(sent.length, c.size);
            EXPECT_EQ(static_cast<std::uint64_t>(sent.value), c.frameValue) << c.size;
        }
    }
}

TEST_F(DravexTest, WrittenLinesAreExact) {
    Open(kTextLines);
    Start();
    int node = 0;
    ASSERT_EQ(Connect(1, &node), 0);
    const char command[4] = {'a', 'b', 'c', 'd'};
    const std::uint16_t controlword = 0x000F;
    const std::uint8_t baud = 1;
    const std::int32_t target = -1000;
    ASSERT_EQ(DravexMCSetRegister(node, 0x2FFF, 0, command, 4), 0) << "a write needs no cache entry";
    ASSERT_EQ(DravexMCSetRegister(node, 0x6040, 0, &controlword, 2), 0);
    ASSERT_EQ(DravexMCSetRegister(node, 0x2000, 2, &baud, 1), 0);
    ASSERT_EQ(DravexMCSetRegister(node, 0x607A, 0, &target, 4), 0);
    ASSERT_EQ(DravexMCSetRegister(node, 0x2C00, 100, &target, 4), 0);
    EXPECT_EQ(SentLine(2), "0x01 W 0x2FFF 1684234849\r");
    EXPECT_EQ(SentLine(3), "0x01 W 0x6040 15\r");
    EXPECT_EQ(SentLine(4), "0x01 W 0x22000 1\r");
    EXPECT_EQ(SentLine(5), "0x01 W 0x607A -1000\r");
    EXPECT_EQ(SentLine(6), "0x01 W 0x642C00 -1000\r");
    EXPECT_EQ(fake->lastArg(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, 2), 22) << "length without a NUL";
}

TEST_F(DravexTest, TextLinesCarrySubindicesAbove63BothWays) {
    Open(kTextLines);
    Start();
    int node = 0;
    ASSERT_EQ(Connect(1, &node), 0);
    fake->setAnswer(1, 0x642C00, 4711, 4);
    fake->setAnswer(1, 0x242C00, 13, 4);
    std::int32_t value = 0;
    ASSERT_EQ(DravexMCGetRegister(node, 0x2C00, 100, &value, 4, 1000), 0);
    EXPECT_EQ(value, 4711);
    EXPECT_EQ(SentLine(2), "0x01 R 0x642C00\r");
    ASSERT_EQ(DravexMCGetRegister(node, 0x2C00, 36, &value, 4, 1000), 0);
    EXPECT_EQ(value, 13) << "subindex 36 is not confused with 100";
}

TEST_F(DravexTest, FramesRefuseAddressesBeyond22Bits) {
    Open(kCan29);
    Start();
    int node = 0;
    ASSERT_EQ(Connect(1, &node), 0);
    const std::int32_t value = 5;
    std::int32_t read = 0;
    EXPECT_EQ(DravexMCSetRegister(node, 0x2C00, 64, &value, 4), DRX_ERR_FAILED);
    EXPECT_EQ(DravexMCGetRegister(node, 0x2C00, 100, &read, 4, 50), DRX_ERR_FAILED);
    EXPECT_EQ(SentCount(), 2);
    EXPECT_EQ(DravexMCSetRegister(node, 0x2C00, 63, &value, 4), 0);
}

TEST_P(NodeTest, SendErrorsAreMarkedAsBackendErrors) {
    SetUpNode();
    fake->failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, be::BACKEND_ERR_SEND_TIMEOUT, 2);
    const std::uint16_t value = 1;
    std::uint16_t read = 0;
    EXPECT_EQ(DravexMCSetRegister(node, 0x6040, 0, &value, 2), static_cast<int>(0xC0150000u));
    EXPECT_EQ(DravexMCGetRegister(node, 0x6041, 0, &read, 2, 1000), static_cast<int>(0xC0150000u));
}

TEST_P(NodeTest, SendsOfOneChannelNeverOverlap) {
    SetUpNode();
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::int32_t value = t * 1000 + i;
                if (DravexMCSetRegister(node, 0x607A, 0, &value, 4) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(SentCount(), sentAfterConnect + 160);
    EXPECT_EQ(fake->maxConcurrentSends(), 1);
}

// ---------------------------------------------------------------------------------------------
// Event handlers and the cache

TEST_P(NodeTest, StatuswordHandlerFiresForEveryValueOnTheDispatchThread) {
    SetUpNode();
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, RecordHandlerCall), 0);
    std::uint16_t statusword = 0;
    ASSERT_EQ(DravexMCGetRegister(node, 0x6041, 0, &statusword, 2, 1000), 0);
    EXPECT_EQ(statusword, 0x237);
    ASSERT_TRUE(HandlerCalls().WaitFor(1, 0x237)) << "answers to the library's own reads count";
    PushValue(1, 0x6041, 0x633, 2);
    ASSERT_TRUE(HandlerCalls().WaitFor(1, 0x633));
    const auto calls = HandlerCalls().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].thread, calls[1].thread);
}

TEST_P(NodeTest, HandlerGetsTheHighWord) {
    SetUpNode();
    ASSERT_EQ(DravexMCSetEventHandler(node, 0x6064, 0, RecordHandlerCall), 0);
    PushValue(1, 0x6064, -2, 8);
    EXPECT_TRUE(HandlerCalls().WaitFor(1, -2));
    ASSERT_EQ(DravexMCSetEventHandler(node, 0x6064, 0, nullptr), 0);
    PushValue(1, 0x6064, 7, 4);
    PushValue(1, 0x6041, 0x21, 2);
    std::uint16_t statusword = 0;
    fake->setAnswer(1, 0x6041, 0x21, 2);
    ASSERT_EQ(DravexMCGetRegister(node, 0x6041, 0, &statusword, 2, 1000), 0);
    EXPECT_EQ(HandlerCalls().Count(1, 7), 0) << "a removed handler is not called";
}

TEST_P(NodeTest, ErrorHandlerAndLastError) {
    SetUpNode();
    ASSERT_EQ(drxMCCEDCSetErrorEventHandler(node, RecordHandlerCall), 0);
    PushValue(1, 0x11003, 0x12345678);
    ASSERT_TRUE(HandlerCalls().WaitFor(1, 0x12345678));
    std::uint32_t error = 0;
    EXPECT_EQ(drxMCCESCGetLastError(node, &error), 0);
    EXPECT_EQ(error, 0x12345678u);
    EXPECT_EQ(drxMCCESCGetLastError(node, nullptr), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SentCount(), sentAfterConnect) << "nothing is sent";
}

TEST_P(NodeTest, ValuesOfUncachedRegistersAreReportedAndDropped) {
    SetUpNode();
    ASSERT_EQ(DravexMCSetEventHandler(node, 0x2FFF, 0, RecordHandlerCall), 0);
    PushValue(1, 0x2FFF, 9);
    EXPECT_TRUE(ChannelCalls().WaitFor(DRX_CALLBACK_FAULT, DRX_WARN_DISPATCH_FAILED));
    EXPECT_EQ(HandlerCalls().Count(1, 9), 0);
    EXPECT_EQ(CommStatus(), DRX_COMM_RUNNING);
}

TEST_P(NodeTest, MessagesWithoutAValueOrANodeAreIgnoredQuietly) {
    SetUpNode();
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, RecordHandlerCall), 0);
    PushValue(0, 0x6041, 5, 2);   // node 0 has no record
    PushValue(99, 0x6041, 6, 2);  // no drive, but a record: stored
    if (variant.lines) {
        const char read[] = "0x01 R 0x6041\r";
        fake->pushLine(backendChannel, read, sizeof read - 1);
        const char garbage[] = "hello drive\r";
        fake->pushLine(backendChannel, garbage, sizeof garbage - 1);
    } else {
        be::ChannelMessage remote{};
        remote.identifier = (1u << 22) | 0x6041;
        remote.flags = be::CHANNEL_MESSAGE_REMOTE;
        fake->pushFrame(backendChannel, &remote);
    }
    PushValue(1, 0x6041, 0x40, 2);
    ASSERT_TRUE(HandlerCalls().WaitFor(1, 0x40));
    EXPECT_EQ(HandlerCalls().Calls().size(), 1u);
    EXPECT_EQ(ChannelCalls().Count(DRX_CALLBACK_FAULT, DRX_WARN_DISPATCH_FAILED), 0);
}

TEST_F(DravexTest, OverlongLineWithoutTerminatorIsCutNotOverrun) {
    Open(kTextLines);
    Start();
    int node = 0;
    ASSERT_EQ(Connect(1, &node), 0);
    ASSERT_EQ(drxMCCEDCSetErrorEventHandler(node, RecordHandlerCall), 0);
    std::string line = "0x01 W 0x11003 ";
    line.append(400, '7');
    fake->pushLine(backendChannel, line.data(), static_cast<int>(line.size()));
    ASSERT_TRUE(HandlerCalls().WaitFor(1, 0x7FFFFFFFFFFFFFFF));
}

TEST_P(NodeTest, HandlerThatReadsItsOwnChannelWaitsOnlyItsTimeOut) {
    SetUpNode();
    static std::atomic<int> handlerRead;
    static std::atomic<int> nodeHandle;
    handlerRead = 0;
    nodeHandle = node;
    ASSERT_EQ(DravexMCSetEventHandler(node, 0x6064, 0,
                                      [](int, std::uint32_t, std::uint32_t) {
                                          std::uint16_t statusword = 0;
                                          handlerRead =
                                              DravexMCGetRegister(nodeHandle, 0x6041, 0, &statusword, 2, 30);
                                          return 0;
                                      }),
              0);
    PushValue(1, 0x6064, 1);
    ASSERT_TRUE(WaitUntil([] { return handlerRead.load() != 0; }));
    EXPECT_EQ(handlerRead.load(), DRX_WARN_TIMEOUT);
    EXPECT_EQ(drxCIChannelStopComm(channel), DRX_OK);
}

// ---------------------------------------------------------------------------------------------
// A read that takes a text line's input itself

class ReadingThreadTest : public DravexTest {
  protected:
    void SetUp() override {
        Open(kTextLines);
        Start();
        ASSERT_EQ(Connect(1, &node), 0);
    }

    // A read whose answer comes; afterwards the receive thread stays out of the back-end for a
    // moment, so that what comes next is likely taken by the next read.
    void ReadOnce() {
        std::uint16_t statusword = 0;
        ASSERT_EQ(drxMCCEDCGetStatusWord(node, &statusword, 1000), DRX_OK);
    }

    int node = 0;
};

TEST_F(ReadingThreadTest, ReadsOneAfterAnotherTakeTheirAnswersOnTheirOwnThread) {
    // A read takes the line itself only when it asks within the receive thread's short grace after
    // the last read, which a loaded machine can deny it many times in a row: the reads go on until
    // one took its answer itself, within a generous bound. Reads that leave every answer to the
    // receive thread still fail.
    constexpr int kReads = 20;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int takenHere = 0;
    int reads = 0;
    for (; reads < kReads || (takenHere == 0 && std::chrono::steady_clock::now() < giveUp); ++reads) {
        const std::int32_t expected = 1000 + reads % 1000;
        fake->setAnswer(1, 0x6064, expected, 4);
        std::int32_t value = 0;
        ASSERT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 1000), DRX_OK);
        EXPECT_EQ(value, expected);
        takenHere += fake->lastTakenHere(backendChannel);
    }
    EXPECT_GT(takenHere, 0) << "every answer of " << reads << " reads went through the receive thread";
    EXPECT_LE(fake->maxReceiveTimeout(), kDrxReceiveSliceMs);
}

// Lines ahead of the answer reach the others as the receive thread would deliver them: handlers on
// the dispatch thread in the order of arrival, the cache, and the read its own answer.
TEST_F(ReadingThreadTest, LinesAheadOfTheAnswerReachHandlersAndCacheInOrder) {
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, RecordHandlerCall), 0);
    ReadOnce();
    HandlerCalls().Clear();
    const std::vector<std::int64_t> statuswords = {0x231, 0x233, 0x237, 0x637};
    for (const std::int64_t statusword : statuswords) {
        PushValue(1, 0x6041, statusword, 2);
    }
    PushValue(1, 0x11003, 0x5555);
    fake->setAnswer(1, 0x6064, -42, 4);
    std::int32_t value = 0;
    ASSERT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 1000), DRX_OK);
    EXPECT_EQ(value, -42);
    std::uint32_t lastError = 0;
    EXPECT_EQ(drxMCCESCGetLastError(node, &lastError), DRX_OK);
    EXPECT_EQ(lastError, 0x5555u);
    ASSERT_TRUE(HandlerCalls().WaitFor(1, statuswords.back()));
    const std::vector<Call> calls = HandlerCalls().Calls();
    ASSERT_EQ(calls.size(), statuswords.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].b, statuswords[i]) << "value " << i << " out of order";
        EXPECT_NE(calls[i].thread, std::this_thread::get_id()) << "a handler ran on the reading thread";
    }
}

// A receive error that a read meets ends the channel as if the receive thread had met it: the fault
// and the status change are reported on the receive thread, and the read waits only its time-out.
TEST_F(ReadingThreadTest, AReceiveErrorThatAReadMeetsEndsTheChannelOnTheReceiveThread) {
    ReadOnce();
    ChannelCalls().Clear();
    fake->clearAnswers();
    const int sent = SentCount();
    std::thread line([&] {
        fake->waitSent(backendChannel, sent + 1, 5000);
        fake->pushResult(backendChannel, be::BACKEND_ERR_RECEIVE);
    });
    std::int32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6064, 0, &value, 4, 300), DRX_WARN_TIMEOUT);
    line.join();
    EXPECT_TRUE(WaitCommStatus(DRX_COMM_ERROR));
    EXPECT_TRUE(ChannelCalls().WaitFor(DRX_CALLBACK_FAULT, be::BACKEND_ERR_RECEIVE));
    EXPECT_TRUE(ChannelCalls().WaitFor(DRX_CALLBACK_COMM_STATUS, DRX_COMM_ERROR));
    for (const Call& call : ChannelCalls().Calls()) {
        EXPECT_NE(call.thread, std::this_thread::get_id())
            << "callback kind " << call.a << " on the reading thread";
    }
    EXPECT_EQ(ChannelCalls().Count(DRX_CALLBACK_FAULT, be::BACKEND_ERR_RECEIVE), 1);
}

// While received values wait for the dispatch thread (here held in a handler), a read does not sit
// in the back-end's receive, where the dispatch thread could not wake it with its answer: it waits
// for the answer, and the receive thread takes the line meanwhile.
TEST_F(ReadingThreadTest, AReadWhoseAnswerWaitsInTheQueueLeavesTheLineToTheReceiveThread) {
    HoldDispatchThread(node, 0x6064, false);
    const int sent = SentCount();
    std::thread line([&] {
        fake->waitSent(backendChannel, sent + 1, 5000);
        WaitUntil([&] { return fake->receivedPending(backendChannel) == 0; });
        PushValue(1, 0x606C, 17);
        WaitUntil([&] { return fake->receivedPending(backendChannel) == 0; });
        dispatchRelease = true;
    });
    std::uint16_t statusword = 0;
    EXPECT_EQ(DravexMCGetRegister(node, 0x6041, 0, &statusword, 2, 5000), DRX_OK);
    line.join();
    EXPECT_EQ(statusword, 0x237);
    EXPECT_EQ(fake->lastTakenHere(backendChannel), 0) << "the read took the line while its answer was queued";
}

// A read that meets a full queue (the dispatch thread held by a handler) has the overflow reported
// on a channel thread, and gets its answer once the queue drains.
TEST_F(ReadingThreadTest, AQueueOverflowThatAReadMeetsIsReportedOnAChannelThread) {
    HoldDispatchThread(node, 0x6041, true);
    ChannelCalls().Clear();
    fake->clearAnswers();

    const int sent = SentCount();
    std::atomic<std::thread::id> readerId{};
    std::uint32_t lastError = 0;
    int result = -1;
    std::thread reader([&] {
        readerId = std::this_thread::get_id();
        result = DravexMCGetRegister(node, 0x1003, 1, &lastError, 4, 30000);
    });
    // A marker first (the connect read the register before), then the read; the drive answers
    // both, and then sends more values than the queue holds.
    ASSERT_EQ(fake->waitSent(backendChannel, sent + 2, 5000), 1);
    PushValue(1, SentMessage(sent).address, 0x20192);
    PushValue(1, 0x11003, 0x7777);
    // Drained once a read of this thread gets its answer; the waiting read has its own by then.
    OverflowTheHeldQueue(node);
    reader.join();
    EXPECT_EQ(result, DRX_OK);
    EXPECT_EQ(lastError, 0x7777u);
    for (const Call& call : ChannelCalls().Calls()) {
        EXPECT_NE(call.thread, readerId.load()) << "callback kind " << call.a << " on the reading thread";
    }
}

// ---------------------------------------------------------------------------------------------
// Changing the node id

TEST_P(NodeTest, SetNodeIdMovesTheConnectionAndTheHandle) {
    SetUpNode();
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, RecordHandlerCall), 0);
    for (int id : {0, 128, 200}) {
        int handle = node;
        EXPECT_EQ(drxMCCEDDSetNodeID(&handle, static_cast<std::uint8_t>(id)), DRX_ERR_FAILED) << id;
        EXPECT_EQ(handle, node);
    }
    EXPECT_EQ(SentCount(), sentAfterConnect) << "refused before the drive is told";

    const int old = node;
    ASSERT_EQ(drxMCCEDDSetNodeID(&node, 9), 0);
    EXPECT_EQ(node, old + 8);
    const Sent sent = SentMessage(sentAfterConnect);
    EXPECT_EQ(sent.node, 1);
    EXPECT_EQ(sent.op, 'W');
    EXPECT_EQ(sent.address, 0x12000u);
    EXPECT_EQ(sent.value, 9);
    std::uint16_t value = 0;
    EXPECT_EQ(DravexMCSetRegister(old, 0x6040, 0, &value, 2), DRX_ERR_NOT_CONNECTED);
    EXPECT_EQ(DravexMCSetRegister(node, 0x6040, 0, &value, 2), 0);
    EXPECT_EQ(SentMessage(sentAfterConnect + 1).node, 9);

    // Handlers stay with their records.
    PushValue(9, 0x6041, 0x31, 2);
    PushValue(1, 0x6041, 0x33, 2);
    ASSERT_TRUE(HandlerCalls().WaitFor(1, 0x33));
    EXPECT_EQ(HandlerCalls().Count(9, 0x31), 0);
}

TEST_P(NodeTest, SetNodeIdThatCannotBeSentChangesNothing) {
    SetUpNode();
    fake->failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, be::BACKEND_ERR_BUS_OFF, 1);
    const int old = node;
    EXPECT_EQ(drxMCCEDDSetNodeID(&node, 9), static_cast<int>(0xC0120000u));
    EXPECT_EQ(node, old);
    std::uint16_t value = 0;
    EXPECT_EQ(DravexMCSetRegister(node, 0x6040, 0, &value, 2), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, NodeTest, ::testing::Values(kTextLines, kCan29, kCan11), VariantName);

}  // namespace
}  // namespace kinetra::dravex::test
