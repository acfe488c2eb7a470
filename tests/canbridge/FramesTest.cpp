// Frames both ways, the receive-result and status maps, and the controller restart.
#include <cstring>

#include "BridgeFixture.h"

namespace kinetra::canbridge::test {
namespace {

CdrvMessage Frame(std::uint32_t identifier, std::uint8_t flags, std::uint8_t length) {
    CdrvMessage frame{};
    frame.identifier = identifier;
    frame.flags = flags;
    frame.length = length;
    for (std::uint8_t i = 0; i < 8; ++i) {
        frame.data[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    }
    return frame;
}

be::ChannelMessage BackendFrame(std::uint32_t identifier, std::uint8_t flags, std::uint8_t length) {
    be::ChannelMessage frame{};
    frame.identifier = identifier;
    frame.flags = flags;
    frame.length = length;
    for (std::uint8_t i = 0; i < 8; ++i) {
        frame.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return frame;
}

// A record full of a pattern, to show what a read writes and what it leaves.
CdrvMessage Filled() {
    CdrvMessage frame;
    std::memset(&frame, 0xCC, sizeof frame);
    return frame;
}

class CanbridgeFramesTest : public CanbridgeTest {
  protected:
    void SetUp() override {
        CanbridgeTest::SetUp();
        Start(CDRV_BOARD_VCIGATE);
    }
    const FakeBackendControl& fake() const { return Fake(CDRV_BOARD_VCIGATE); }
};

TEST_F(CanbridgeFramesTest, WriteSendsIdentifierFlagsAndTheDataBytesOfTheLength) {
    const struct {
        const char* what;
        CdrvMessage frame;
        std::uint8_t flags;
        std::uint8_t length;
        std::uint8_t dataBytes;
    } cases[] = {
        {"data frame", Frame(0x601, 0, 8), 0, 8, 8},
        {"short data frame", Frame(0x000, 0, 2), 0, 2, 2},
        {"empty data frame", Frame(0x7FF, 0, 0), 0, 0, 0},
        {"remote frame, no data", Frame(0x701, CDRV_MESSAGE_REMOTE, 1), CDRV_MESSAGE_REMOTE, 1, 0},
        {"29-bit frame", Frame(0x1ABCDEF0, CDRV_MESSAGE_EXTENDED, 3), CDRV_MESSAGE_EXTENDED, 3, 3},
        {"29-bit remote frame", Frame(0x1FFFFFFF, CDRV_MESSAGE_EXTENDED | CDRV_MESSAGE_REMOTE, 0),
         CDRV_MESSAGE_EXTENDED | CDRV_MESSAGE_REMOTE, 0, 0},
        {"length above 8", Frame(0x181, 0, 15), 0, 8, 8},
        {"other flag bits", Frame(0x181, 0x3F, 1), 0, 1, 1},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(CDrv_WriteEx(handle_, &c.frame), CDRV_OK);
        be::ChannelMessage out{};
        ASSERT_EQ(fake().sentFrame(handle_, sent++, &out), 0);
        EXPECT_EQ(out.identifier, c.frame.identifier);
        EXPECT_EQ(out.flags, c.flags);
        EXPECT_EQ(out.length, c.length);
        for (std::uint8_t i = 0; i < 8; ++i) {
            EXPECT_EQ(out.data[i], i < c.dataBytes ? c.frame.data[i] : 0) << "byte " << int{i};
        }
        EXPECT_EQ(fake().lastSendTimeout(), -1);
    }
}

TEST_F(CanbridgeFramesTest, ARefusedSendIsReportedAsBusyAndTheNextSendGoesOut) {
    for (int refusal : {be::BACKEND_ERR_BUS_OFF, be::BACKEND_ERR_TRANSMIT_QUEUE_FULL, be::BACKEND_ERR_SEND,
                        be::BACKEND_ERR_SEND_TIMEOUT, be::BACKEND_ERR_NO_CHANNEL}) {
        SCOPED_TRACE(refusal);
        const CdrvMessage frame = Frame(0x201, 0, 4);
        fake().failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, refusal, 1);
        const int before = fake().sentCount(handle_);
        EXPECT_EQ(CDrv_WriteEx(handle_, &frame), CDRV_WRITE_BUSY);
        EXPECT_EQ(fake().sentCount(handle_), before);
        EXPECT_EQ(CDrv_WriteEx(handle_, &frame), CDRV_OK);
        EXPECT_EQ(fake().sentCount(handle_), before + 1);
    }
}

TEST_F(CanbridgeFramesTest, ReadTakesOneFrameAndClearsTheRestOfTheRecord) {
    const struct {
        const char* what;
        be::ChannelMessage frame;
        std::uint8_t flags;
        std::uint8_t length;
        std::uint8_t dataBytes;
    } cases[] = {
        {"data frame", BackendFrame(0x581, 0, 8), 0, 8, 8},
        {"short data frame", BackendFrame(0x701, 0, 1), 0, 1, 1},
        {"remote frame", BackendFrame(0x181, be::CHANNEL_MESSAGE_REMOTE, 2), CDRV_MESSAGE_REMOTE, 2, 0},
        {"29-bit frame keeps its flag and identifier",
         BackendFrame(0x18FF1234, be::CHANNEL_MESSAGE_EXTENDED, 4), CDRV_MESSAGE_EXTENDED, 4, 4},
        {"29-bit remote frame",
         BackendFrame(0x0ABCDEF, be::CHANNEL_MESSAGE_EXTENDED | be::CHANNEL_MESSAGE_REMOTE, 0),
         CDRV_MESSAGE_EXTENDED | CDRV_MESSAGE_REMOTE, 0, 0},
        {"length above 8", BackendFrame(0x281, 0, 13), 0, 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake().pushFrame(handle_, &c.frame);
        CdrvMessage frame = Filled();
        ASSERT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_OK);
        EXPECT_EQ(frame.identifier, c.frame.identifier);
        EXPECT_EQ(frame.flags, c.flags);
        EXPECT_EQ(frame.length, c.length);
        for (std::uint8_t i = 0; i < 8; ++i) {
            EXPECT_EQ(frame.data[i], i < c.dataBytes ? c.frame.data[i] : 0) << "byte " << int{i};
        }
        EXPECT_EQ(frame.padding[0], 0);
        EXPECT_EQ(frame.padding[1], 0);
    }
    EXPECT_EQ(fake().maxReceiveTimeout(), 0) << "a read never waits";
}

TEST_F(CanbridgeFramesTest, ReadMapsWhatTheBackEndAnswersInsteadOfAFrame) {
    const struct {
        int backendResult;
        int result;
    } cases[] = {
        {be::BACKEND_ERR_NO_MESSAGE, CDRV_READ_EMPTY},
        {be::BACKEND_ERR_BUS_OFF, CDRV_READ_BUS_OFF},
        {be::BACKEND_ERR_RECEIVE_OVERRUN, CDRV_READ_OVERRUN},
        {be::BACKEND_ERR_RECEIVE_QUEUE_OVERRUN, CDRV_READ_OVERRUN},
        {be::BACKEND_ERR_BUS_HEAVY, CDRV_READ_BUS_HEAVY},
        {be::BACKEND_ERR_BUS_LIGHT, CDRV_READ_BUS_LIGHT},
        {be::BACKEND_ERR_RECEIVE, CDRV_ERR_FAILED},
        {be::BACKEND_ERR_NOT_INITIALISED, CDRV_ERR_FAILED},
        {be::BACKEND_ERR_NO_CHANNEL, CDRV_ERR_FAILED},
        {be::BACKEND_ERR_NOT_STARTED, CDRV_ERR_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backendResult);
        fake().pushResult(handle_, c.backendResult);
        CdrvMessage frame = Filled();
        EXPECT_EQ(CDrv_ReadEx(handle_, &frame), c.result);
        EXPECT_EQ(frame.identifier, 0xCCCCCCCCu) << "nothing was read";
    }
}

TEST_F(CanbridgeFramesTest, ReadOfAnEmptyQueueAnswersAtOnce) {
    CdrvMessage frame = Filled();
    EXPECT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_READ_EMPTY);
    EXPECT_EQ(frame.identifier, 0xCCCCCCCCu);
    EXPECT_EQ(fake().lastArg(be::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE, 0), handle_);
    EXPECT_EQ(fake().lastArg(be::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE, 1), 0);
}

TEST_F(CanbridgeFramesTest, AdapterEventsAreNotFrames) {
    const struct {
        const char* what;
        std::uint8_t flags;
        int result;
    } cases[] = {
        {"error frame", be::CHANNEL_MESSAGE_ERROR_FRAME, CDRV_ERR_FAILED},
        {"status event", be::CHANNEL_MESSAGE_STATUS_EVENT, CDRV_READ_EMPTY},
        {"both", be::CHANNEL_MESSAGE_ERROR_FRAME | be::CHANNEL_MESSAGE_STATUS_EVENT, CDRV_ERR_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const be::ChannelMessage event = BackendFrame(0x04, c.flags, 1);
        fake().pushFrame(handle_, &event);
        CdrvMessage frame = Filled();
        EXPECT_EQ(CDrv_ReadEx(handle_, &frame), c.result);
        EXPECT_EQ(frame.identifier, 0xCCCCCCCCu);
    }
    // The next frame is read as usual.
    const be::ChannelMessage data = BackendFrame(0x701, 0, 1);
    fake().pushFrame(handle_, &data);
    CdrvMessage frame = Filled();
    EXPECT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_OK);
    EXPECT_EQ(frame.identifier, 0x701u);
}

TEST_F(CanbridgeFramesTest, StatusMapsEachConditionToItsOwnBit) {
    const struct {
        unsigned channelStatus;
        int result;
    } cases[] = {
        {0, 0},
        {be::CHANNEL_STATUS_TRANSMIT_PENDING, 0},
        {be::CHANNEL_STATUS_DATA_OVERRUN, CDRV_STATUS_OVERRUN},
        {be::CHANNEL_STATUS_ERROR_WARNING, CDRV_STATUS_ERROR_WARNING},
        {be::CHANNEL_STATUS_BUS_OFF, CDRV_STATUS_BUS_OFF},
        {be::CHANNEL_STATUS_INIT_MODE, CDRV_STATUS_INIT_MODE},
        {be::CHANNEL_STATUS_BUS_LOAD_FULL, CDRV_STATUS_OTHER},
        {0x40, CDRV_STATUS_OTHER},
        {0x80000000u, CDRV_STATUS_OTHER},
        {be::CHANNEL_STATUS_TRANSMIT_PENDING | be::CHANNEL_STATUS_BUS_OFF, CDRV_STATUS_BUS_OFF},
        {be::CHANNEL_STATUS_DATA_OVERRUN | be::CHANNEL_STATUS_ERROR_WARNING,
         CDRV_STATUS_OVERRUN | CDRV_STATUS_ERROR_WARNING},
        {be::CHANNEL_STATUS_ERROR_WARNING | be::CHANNEL_STATUS_BUS_OFF,
         CDRV_STATUS_ERROR_WARNING | CDRV_STATUS_BUS_OFF},
        {be::CHANNEL_STATUS_BUS_OFF | be::CHANNEL_STATUS_BUS_LOAD_FULL,
         CDRV_STATUS_BUS_OFF | CDRV_STATUS_OTHER},
        {0x3F, CDRV_STATUS_OVERRUN | CDRV_STATUS_ERROR_WARNING | CDRV_STATUS_BUS_OFF | CDRV_STATUS_INIT_MODE |
                   CDRV_STATUS_OTHER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channelStatus);
        fake().setStatus(handle_, c.channelStatus);
        EXPECT_EQ(CDrv_StatusEx(handle_), c.result);
        EXPECT_EQ(fake().lastArg(be::BACKEND_FN_CHANNEL_GET_STATUS, 0), handle_);
    }
}

TEST_F(CanbridgeFramesTest, AFailedStatusReadIsItsOwnCode) {
    fake().setStatus(handle_, be::CHANNEL_STATUS_BUS_OFF);
    fake().failCalls(be::BACKEND_FN_CHANNEL_GET_STATUS, be::BACKEND_ERR_ADAPTER_LIBRARY, 1);
    EXPECT_EQ(CDrv_StatusEx(handle_), CDRV_STATUS_OTHER);
    EXPECT_EQ(CDrv_StatusEx(handle_), CDRV_STATUS_BUS_OFF);
}

TEST_F(CanbridgeFramesTest, ControllerRestartStopsAndStartsTheChannel) {
    const struct {
        const char* what;
        int stopResult;
        int startResult;
        int result;
    } cases[] = {
        {"both succeed", 0, 0, CDRV_OK},
        {"stop fails", be::BACKEND_ERR_CHANNEL_STOP, 0, CDRV_ERR_FAILED},
        {"start fails", 0, be::BACKEND_ERR_CHANNEL_START, CDRV_ERR_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int stops = fake().callCount(be::BACKEND_FN_CHANNEL_STOP);
        const int starts = fake().callCount(be::BACKEND_FN_CHANNEL_START);
        if (c.stopResult != 0) {
            fake().failCalls(be::BACKEND_FN_CHANNEL_STOP, c.stopResult, 1);
        }
        if (c.startResult != 0) {
            fake().failCalls(be::BACKEND_FN_CHANNEL_START, c.startResult, 1);
        }
        EXPECT_EQ(CDrv_ReinitCANControllerEx(handle_), c.result);
        EXPECT_EQ(fake().callCount(be::BACKEND_FN_CHANNEL_STOP), stops + 1);
        EXPECT_EQ(fake().callCount(be::BACKEND_FN_CHANNEL_START), starts + 1);
        EXPECT_EQ(fake().lastArg(be::BACKEND_FN_CHANNEL_STOP, 0), handle_);
        EXPECT_EQ(fake().lastArg(be::BACKEND_FN_CHANNEL_START, 0), handle_);
    }
}

}  // namespace
}  // namespace kinetra::canbridge::test
