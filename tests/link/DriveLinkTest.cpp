// The drive link against a recording fake of both transports: drive commands and statusword
// decoding, dispatch by transport with its time-out units, connect, disconnect and scan results,
// node commands, the transports that are not built, and two threads transferring at once.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "FakeTransport.h"
#include "TestWindow.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/link/DriveLink.h"

namespace {

using Names = std::vector<std::string>;

const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

std::uint16_t WrittenWord(const FakeWrite& write) {
    std::uint16_t value = 0;
    EXPECT_EQ(write.bytes.size(), sizeof value);
    std::memcpy(&value, write.bytes.data(), std::min(write.bytes.size(), sizeof value));
    return value;
}

// --- controlword and statusword --------------------------------------------------------------

struct ControlwordCase {
    DriveCommand command;
    std::int32_t controlword;
    std::uint16_t expected;
};

// Short test names in the test listing.
void PrintTo(const ControlwordCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << "command " << c.command << " controlword " << c.controlword;
}

class ControlwordTest : public ::testing::TestWithParam<ControlwordCase> {};

TEST_P(ControlwordTest, CommandMakesTheControlword) {
    const ControlwordCase& c = GetParam();
    EXPECT_EQ(DriveCommandControlword(c.command, c.controlword), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    DriveCommands, ControlwordTest,
    ::testing::Values(ControlwordCase{kDriveCommandShutdown, 0x0087, 0x0006},
                      ControlwordCase{kDriveCommandShutdown, 0x008F, 0x000E},  // bit 3 stays set
                      ControlwordCase{kDriveCommandShutdown, 0xFF00, 0xFF06},  // high bits kept
                      ControlwordCase{kDriveCommandSwitchOn, 0x0088, 0x0007},
                      ControlwordCase{kDriveCommandSwitchOnEnableOperation, 0x0080, 0x000F},
                      ControlwordCase{kDriveCommandDisableVoltage, 0x008F, 0x000D},
                      ControlwordCase{kDriveCommandQuickStop, 0x00FF, 0x007B},
                      ControlwordCase{kDriveCommandDisableOperation, 0x008F, 0x0007},
                      ControlwordCase{kDriveCommandEnableOperation, 0x0006, 0x000F},
                      ControlwordCase{kDriveCommandFaultReset, 0x0000, 0x0080},
                      ControlwordCase{kDriveCommandFaultReset, 0x0006, 0x0086},
                      ControlwordCase{8, 0x1234, 0x1234},   // unknown command: unchanged
                      ControlwordCase{-1, 0x0087, 0x0087},  // unknown command: unchanged
                      ControlwordCase{8, 0x12345, 0x2345},  // only the low 16 bits take part
                      ControlwordCase{kDriveCommandShutdown, -1, 0xFF7E}));

struct StatuswordCase {
    std::uint16_t statusword;
    DriveState expected;
};

// Short test names in the test listing.
void PrintTo(const StatuswordCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << "statusword " << c.statusword;
}

class StatuswordTest : public ::testing::TestWithParam<StatuswordCase> {};

TEST_P(StatuswordTest, DecodesTheState) {
    std::int32_t state = -99;
    ASSERT_EQ(LinkDecodeStatusword(GetParam().statusword, &state), kLinkOk);
    EXPECT_EQ(state, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, StatuswordTest,
    ::testing::Values(
        StatuswordCase{0x0250, kDriveStateSwitchOnDisabled},
        StatuswordCase{0x0231, kDriveStateReadyToSwitchOn}, StatuswordCase{0x0233, kDriveStateSwitchedOn},
        StatuswordCase{0x0237, kDriveStateOperationEnabled},
        StatuswordCase{0x0217, kDriveStateQuickStopActive},
        StatuswordCase{0x021F, kDriveStateFaultReactionActive}, StatuswordCase{0x0218, kDriveStateFault},
        StatuswordCase{0x0277, kDriveStateUnrecognised},
        StatuswordCase{0x0000, kDriveStateNotReadyToSwitchOn},
        StatuswordCase{0x0020, kDriveStateNotReadyToSwitchOn},  // bit 5 not looked at
        StatuswordCase{0x0060, kDriveStateSwitchOnDisabled},
        StatuswordCase{0x0011, kDriveStateUnrecognised},  // ready without quick stop
        StatuswordCase{0x0053, kDriveStateUnrecognised},
        StatuswordCase{0x0048, kDriveStateUnrecognised},  // fault with bit 6
        StatuswordCase{0x0068, kDriveStateUnrecognised}, StatuswordCase{0x004F, kDriveStateUnrecognised},
        StatuswordCase{0x0002, kDriveStateUnrecognised},  // no such pattern
        StatuswordCase{0xFFFF, kDriveStateUnrecognised}));

TEST(StatuswordDecode, NullStateIsRefused) {
    EXPECT_EQ(LinkDecodeStatusword(0x0237, nullptr), kDecodeNullState);
}

// --- drive commands through the link ---------------------------------------------------------

struct DriveCommandCase {
    DriveCommand command;
    std::int32_t controlword;
    std::vector<std::uint16_t> written;
};

// Short test names in the test listing.
void PrintTo(const DriveCommandCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << "command " << c.command << " controlword " << c.controlword;
}

class SendDriveCommandTest : public LinkFixture, public ::testing::WithParamInterface<DriveCommandCase> {};

TEST_P(SendDriveCommandTest, WritesTheControlwordsInOrder) {
    const DriveCommandCase& c = GetParam();
    ConnectCan(5);
    std::uint16_t out = 0xBEEF;
    ASSERT_EQ(LinkSendDriveCommand(c.command, c.controlword, &out, 200), kLinkOk);
    const std::vector<FakeWrite> writes = Fake().Writes();
    ASSERT_EQ(writes.size(), c.written.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].side, FakeSide::kCan);
        EXPECT_EQ(writes[i].index, kControlwordIndex);
        EXPECT_EQ(writes[i].subindex, kControlwordSubindex);
        EXPECT_EQ(writes[i].timeout, 2000);  // 200 ms in 0.1 ms units
        EXPECT_EQ(WrittenWord(writes[i]), c.written[i]) << "write " << i;
    }
    EXPECT_EQ(out, c.written.back());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SendDriveCommandTest,
    ::testing::Values(DriveCommandCase{kDriveCommandShutdown, 0x0087, {0x0006}},
                      DriveCommandCase{kDriveCommandShutdown, 0x008F, {0x000E}},
                      DriveCommandCase{kDriveCommandFaultReset, 0x0080, {0x0000, 0x0080}},
                      DriveCommandCase{kDriveCommandFaultReset, 0x008F, {0x000F, 0x008F}},
                      DriveCommandCase{kDriveCommandFaultReset, 0x0000, {0x0080}},
                      DriveCommandCase{8, 0x1234, {0x1234}}));

using DriveCommandFailureTest = LinkFixture;

TEST_F(DriveCommandFailureTest, FailedFirstFaultResetWriteStopsBeforeTheSecond) {
    ConnectCan(5);
    Fake().FailWriteAt(0);
    std::uint16_t out = 0xBEEF;
    EXPECT_EQ(LinkSendDriveCommand(kDriveCommandFaultReset, 0x0080, &out, 200), kTransferFailed);
    ASSERT_EQ(Fake().Writes().size(), 1u);
    EXPECT_EQ(WrittenWord(Fake().Writes()[0]), 0x0000);
    EXPECT_EQ(out, 0xBEEF);
}

TEST_F(DriveCommandFailureTest, FailedSecondWriteLeavesOutUntouched) {
    ConnectSerial(3);
    Fake().FailWriteAt(1);
    std::uint16_t out = 0xBEEF;
    EXPECT_EQ(LinkSendDriveCommand(kDriveCommandFaultReset, 0x0080, &out, 200), kTransferFailed);
    ASSERT_EQ(Fake().Writes().size(), 2u);
    EXPECT_EQ(Fake().Writes()[1].side, FakeSide::kSerial);
    EXPECT_EQ(Fake().Writes()[1].timeout, -1);  // serial writes take no time-out
    EXPECT_EQ(out, 0xBEEF);
}

TEST_F(DriveCommandFailureTest, NoConnectionWritesNothing) {
    std::uint16_t out = 0xBEEF;
    EXPECT_EQ(LinkSendDriveCommand(kDriveCommandShutdown, 0, &out, 200), kTransferFailed);
    EXPECT_TRUE(Fake().Writes().empty());
    EXPECT_EQ(out, 0xBEEF);
}

TEST_F(DriveCommandFailureTest, OutMayBeNull) {
    ConnectCan(5);
    EXPECT_EQ(LinkSendDriveCommand(kDriveCommandSwitchOn, 0x0006, nullptr, 200), kLinkOk);
    EXPECT_EQ(Fake().Writes().size(), 1u);
}

TEST_F(DriveCommandFailureTest, ChainedCommandsStartFromThePreviousResult) {
    ConnectCan(5);
    std::uint16_t cw = 0x0080;
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandShutdown, cw, &cw, 200), kLinkOk);
    ASSERT_EQ(LinkSendDriveCommand(kDriveCommandSwitchOn, cw, &cw, 200), kLinkOk);
    EXPECT_EQ(cw, 0x0007);
}

// --- register access dispatch ----------------------------------------------------------------

using RegisterDispatchTest = LinkFixture;

TEST_F(RegisterDispatchTest, CanReadsTakeTimeOutsInTenthsOfMilliseconds) {
    ConnectCan(5);
    Fake().SetRegister<std::uint32_t>(0x1018, 2, 0x02040100);
    std::uint32_t value = 0;
    ASSERT_EQ(LinkReadRegister(0x1018, 2, &value, 4, 200), kLinkOk);
    EXPECT_EQ(value, 0x02040100u);
    const FakeCall call = Fake().Calls().back();
    EXPECT_EQ(call.side, FakeSide::kCan);
    EXPECT_EQ(call.args, (std::vector<std::int64_t>{0x1018, 2, 4, 2000}));
}

TEST_F(RegisterDispatchTest, SerialReadsTakeMilliseconds) {
    ConnectSerial(3);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0237);
    std::uint16_t value = 0;
    ASSERT_EQ(LinkReadRegister(0x6041, 0, &value, 2, 200), kLinkOk);
    EXPECT_EQ(value, 0x0237);
    const FakeCall call = Fake().Calls().back();
    EXPECT_EQ(call.side, FakeSide::kSerial);
    EXPECT_EQ(call.args, (std::vector<std::int64_t>{0x6041, 0, 2, 200}));
}

TEST_F(RegisterDispatchTest, WritesGoToTheConnectedTransport) {
    ConnectCan(5);
    const std::uint8_t mode = 3;
    ASSERT_EQ(LinkWriteRegister(0x6060, 0, &mode, 1, 1000), kLinkOk);
    ASSERT_EQ(Fake().Writes().size(), 1u);
    EXPECT_EQ(Fake().Writes()[0].side, FakeSide::kCan);
    EXPECT_EQ(Fake().Writes()[0].timeout, 10000);
    EXPECT_EQ(Fake().Writes()[0].bytes, (std::vector<std::uint8_t>{3}));
}

// The fake itself: a scripted register answers its values in turn and keeps the last; a write
// ends the script; cleared failures let transfers through again.
TEST_F(RegisterDispatchTest, ScriptedRegisterAnswersInTurnUntilWritten) {
    ConnectSerial(3);
    Fake().ScriptRegister<std::uint16_t>(0x6041, 0, {0x0021, 0x0023, 0x4027});
    std::vector<std::uint16_t> seen;
    for (int i = 0; i < 4; ++i) {
        std::uint16_t value = 0;
        ASSERT_EQ(LinkReadRegister(0x6041, 0, &value, 2, 200), kLinkOk);
        seen.push_back(value);
    }
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{0x0021, 0x0023, 0x4027, 0x4027}));
    Fake().ScriptRegister<std::int32_t>(0x6063, 0, {1, 2});
    const std::int32_t written = -7;
    ASSERT_EQ(LinkWriteRegister(0x6063, 0, &written, 4, 200), kLinkOk);
    std::int32_t position = 0;
    ASSERT_EQ(LinkReadRegister(0x6063, 0, &position, 4, 200), kLinkOk);
    EXPECT_EQ(position, -7);
    EXPECT_EQ(FakeTransport::SignedValue(Fake().Writes().back()), -7);

    Fake().FailRead(0x6063, 0);
    Fake().FailWrite(0x6063, 0);
    EXPECT_NE(LinkReadRegister(0x6063, 0, &position, 4, 200), kLinkOk);
    EXPECT_NE(LinkWriteRegister(0x6063, 0, &written, 4, 200), kLinkOk);
    Fake().ClearFailures(0x6063, 0);
    EXPECT_EQ(LinkReadRegister(0x6063, 0, &position, 4, 200), kLinkOk);
    EXPECT_EQ(LinkWriteRegister(0x6063, 0, &written, 4, 200), kLinkOk);
}

// The statusword read for the state shown: over CAN the link reports the word it read (an SDO
// answer does not pass the statusword PDO); over the serial line the transport's statusword
// handler reports every word that arrives, so the link adds none; a failed read reports nothing.
TEST_F(RegisterDispatchTest, StatuswordReadIsReportedOnceAsTheDrivesOwnWord) {
    struct Case {
        const char* name;
        Transport transport;
        bool fails;
        std::size_t reported;
    };
    const Case cases[] = {{"can", kTransportCan, false, 1},
                          {"serial", kTransportSerial, false, 0},
                          {"can, read fails", kTransportCan, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake().Reset();
        TestWindow window;
        LinkSetNotifyWindow(WindowHandle(&window));
        c.transport == kTransportCan ? ConnectCan(5) : ConnectSerial(3);
        Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0233);
        if (c.fails) {
            Fake().FailRead(0x6041, 0);
        }
        std::uint16_t word = 0;
        EXPECT_EQ(LinkReadStatusword(&word, 200), c.fails ? kTransferFailed : kLinkOk);
        EXPECT_EQ(word, c.fails ? 0 : 0x0233);
        EXPECT_EQ(Fake().Calls().back().args,
                  (std::vector<std::int64_t>{0x6041, 0, 2, c.transport == kTransportCan ? 2000 : 200}));
        QCoreApplication::sendPostedEvents();
        const std::vector<TestWindow::Message> messages = window.Messages();
        ASSERT_EQ(messages.size(), c.reported);
        if (c.reported != 0) {
            EXPECT_EQ(messages[0].id, WM_LINK_STATUSWORD);
            EXPECT_EQ(messages[0].wParam, static_cast<WParam>(kTransportCan));
            EXPECT_EQ(messages[0].lParam, LinkStatuswordParam(0x0233, 5));
        }
        EXPECT_EQ(LinkDisconnect(), kLinkOk);
    }
    EXPECT_EQ(LinkReadStatusword(nullptr, 200), kTransferNoTransport);
}

struct TimeoutCase {
    std::int32_t milliseconds;
    std::int64_t canUnits;
};

// Short test names in the test listing.
void PrintTo(const TimeoutCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << c.milliseconds << " ms";
}

class CanTimeoutTest : public LinkFixture, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(CanTimeoutTest, ConvertsWithoutOverflow) {
    ConnectCan(5);
    Fake().SetRegister<std::uint8_t>(0x2000, 1, 5);
    std::uint8_t value = 0;
    ASSERT_EQ(LinkReadRegister(0x2000, 1, &value, 1, GetParam().milliseconds), kLinkOk);
    EXPECT_EQ(Fake().Calls().back().args.back(), GetParam().canUnits);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, CanTimeoutTest,
                         ::testing::Values(TimeoutCase{200, 2000}, TimeoutCase{0, 0}, TimeoutCase{-5, 0},
                                           TimeoutCase{429496729, 4294967290},
                                           TimeoutCase{INT_MAX, 4294967295}));

TEST_F(RegisterDispatchTest, NoConnectionLeavesTheBufferAlone) {
    std::uint32_t value = 0xA5A5A5A5;
    EXPECT_EQ(LinkReadRegister(0x6041, 0, &value, 4, 200), kTransferNoTransport);
    EXPECT_EQ(value, 0xA5A5A5A5u);
    EXPECT_EQ(LinkWriteRegister(0x6040, 0, &value, 4, 200), kTransferNoTransport);
    EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(RegisterDispatchTest, TransportFailureIsATransferFailure) {
    ConnectSerial(3);
    Fake().FailRead(0x6041, 0);
    std::uint16_t value = 0;
    EXPECT_EQ(LinkReadRegister(0x6041, 0, &value, 2, 200), kTransferFailed);
    Fake().FailWriteAt(0);
    EXPECT_EQ(LinkWriteRegister(0x6040, 0, &value, 2, 200), kTransferFailed);
}

// The CAN transport's bus-off answer (no drive was asked) reaches the caller as its own code; any
// other failure, and the same number from the serial transport, is a plain transfer failure.
TEST_F(RegisterDispatchTest, OnlyTheCanTransportsBusOffPassesAsBusOff) {
    const struct {
        bool can;
        std::int32_t transport;
        std::int32_t link;
    } cases[] = {
        {true, kTransferBusOff, kTransferBusOff},
        {true, -1, kTransferFailed},
        {true, -5, kTransferFailed},
        {false, kTransferBusOff, kTransferFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.transport) + (c.can ? " over CAN" : " over serial"));
        if (c.can) {
            ConnectCan(5);
        } else {
            ConnectSerial(3);
        }
        Fake().SetFailureResult(c.transport);
        Fake().FailRead(0x6041, 0);
        Fake().FailWrite(0x6040, 0);
        std::uint16_t value = 0;
        EXPECT_EQ(LinkReadRegister(0x6041, 0, &value, 2, 200), c.link);
        EXPECT_EQ(LinkWriteRegister(0x6040, 0, &value, 2, 200), c.link);
        EXPECT_EQ(LinkSendDriveCommand(kDriveCommandShutdown, 0, nullptr, 200), c.link);
        LinkDisconnect();
        Fake().Reset();
    }
}

TEST_F(RegisterDispatchTest, MissingBufferFailsWithoutATransfer) {
    ConnectCan(5);
    std::uint16_t value = 0;
    EXPECT_EQ(LinkReadRegister(0x6041, 0, nullptr, 2, 200), kTransferFailed);
    EXPECT_EQ(LinkReadRegister(0x6041, 0, &value, 0, 200), kTransferFailed);
    EXPECT_EQ(LinkWriteRegister(0x6040, 0, nullptr, 2, 200), kTransferFailed);
    EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(RegisterDispatchTest, TwoThreadsGetTwoCompleteTransfersEach) {
    ConnectCan(5);
    Fake().SetRegister<std::uint16_t>(0x6041, 0, 0x0237);
    Fake().SetTransferDelayUs(50);
    constexpr int kTransfers = 200;
    std::atomic<int> failures{0};
    const auto worker = [&] {
        for (int i = 0; i < kTransfers; ++i) {
            std::uint16_t value = 0;
            if (LinkReadRegister(0x6041, 0, &value, 2, 200) != kLinkOk || value != 0x0237) {
                ++failures;
            }
            const std::uint16_t cw = 0x000F;
            if (LinkWriteRegister(0x6040, 0, &cw, 2, 200) != kLinkOk) {
                ++failures;
            }
        }
    };
    std::thread first(worker);
    std::thread second(worker);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Fake().MaxConcurrentTransfers(), 1);
    EXPECT_EQ(Fake().Writes().size(), 2u * kTransfers);
}

// --- connect ---------------------------------------------------------------------------------

struct ConnectCase {
    const char* name;
    Transport transport;
    std::uint8_t node;
    const char* failingEntry;  // null: every entry succeeds
    std::int32_t expected;
    Names calls;  // the transport's calls, in order
};

// Short test names in the test listing.
void PrintTo(const ConnectCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << c.name;
}

class ConnectTest : public LinkFixture, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, ResultAndTransportCalls) {
    const ConnectCase& c = GetParam();
    const FakeSide side = c.transport == kTransportSerial ? FakeSide::kSerial : FakeSide::kCan;
    if (c.failingEntry != nullptr) {
        Fake().SetResult(side, c.failingEntry, -3);
    }
    EXPECT_EQ(LinkConnect(c.transport, 1, 2, 0, 3, c.node), c.expected);
    EXPECT_EQ(Fake().CallNames(side), c.calls);
    if (c.expected == kLinkOk) {
        EXPECT_EQ(CurrentTransport.load(), c.transport);
        EXPECT_EQ(CurrentNodeId.load(), c.node);
        EXPECT_EQ((c.transport == kTransportCan ? CanConnected : SerialConnected).load(), 1);
    } else {
        EXPECT_EQ(CurrentTransport.load(), kTransportNone);
        EXPECT_EQ(CurrentNodeId.load(), 0);
        EXPECT_EQ(CanConnected.load() | SerialConnected.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, ConnectTest,
    ::testing::Values(
        ConnectCase{"CanSucceeds", kTransportCan, 5, nullptr, kLinkOk, {"open", "connectNode"}},
        ConnectCase{"CanOpenFails", kTransportCan, 5, "open", kConnectOpenFailed, {"open"}},
        ConnectCase{"CanNodeFails",
                    kTransportCan,
                    5,
                    "connectNode",
                    kConnectNodeFailed,
                    {"open", "connectNode", "close"}},
        ConnectCase{"SerialSucceeds", kTransportSerial, 3, nullptr, kLinkOk, {"open", "connectNode"}},
        ConnectCase{"SerialOpenFails", kTransportSerial, 3, "open", kConnectOpenFailed, {"open"}},
        ConnectCase{"SerialNodeFails",
                    kTransportSerial,
                    3,
                    "connectNode",
                    kConnectNodeFailed,
                    {"open", "connectNode", "close"}},
        ConnectCase{"OtherTransport", 5, 3, nullptr, kConnectBadArgument, {}},
        ConnectCase{"NodeZero", kTransportCan, 0, nullptr, kConnectBadArgument, {}},
        ConnectCase{"NodeAbove127", kTransportSerial, 128, nullptr, kConnectBadArgument, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

using ConnectDetailTest = LinkFixture;

TEST_F(ConnectDetailTest, CanPassesItsSettingsSettlesAndConnectsWithoutHeartbeat) {
    ASSERT_EQ(LinkConnect(kTransportCan, 7, 1, 2, 3, 9), kLinkOk);
    const std::vector<FakeCall> calls = Fake().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::int64_t>{7, 1, 2, 3}));
    EXPECT_EQ(calls[1].args, (std::vector<std::int64_t>{9, 0}));
    EXPECT_EQ(Fake().Sleeps(), (std::vector<std::int32_t>{kCanSettleMilliseconds}));
}

TEST_F(ConnectDetailTest, SerialPassesPortChannelBaudAndConnectsWithoutWatchdog) {
    ASSERT_EQ(LinkConnect(kTransportSerial, 0, 4, 0, 1, 3), kLinkOk);
    const std::vector<FakeCall> calls = Fake().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::int64_t>{4, 0, 1}));
    EXPECT_EQ(calls[1].args, (std::vector<std::int64_t>{3, 0}));
    EXPECT_TRUE(Fake().Sleeps().empty());
}

TEST_F(ConnectDetailTest, SerialPortOutsideAByteDoesNotOpen) {
    EXPECT_EQ(LinkConnect(kTransportSerial, 0, 256, 0, 0, 3), kConnectOpenFailed);
    EXPECT_EQ(LinkConnect(kTransportSerial, 0, -1, 0, 0, 3), kConnectOpenFailed);
    EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(ConnectDetailTest, SecondConnectIsRefusedWhileANodeIsConnected) {
    ConnectCan(5);
    EXPECT_EQ(LinkConnect(kTransportSerial, 0, 0, 0, 0, 3), kConnectOpenFailed);
    EXPECT_EQ(LinkConnect(kTransportCan, 0, 0, 0, 0, 6), kConnectOpenFailed);
    EXPECT_TRUE(Fake().Calls().empty());
    EXPECT_EQ(CurrentTransport.load(), kTransportCan);
    EXPECT_EQ(CurrentNodeId.load(), 5);
}

// --- disconnect ------------------------------------------------------------------------------

struct DisconnectCase {
    const char* name;
    Transport transport;
    const char* failingEntry;
    const char* secondFailingEntry;
    std::int32_t expected;
};

// Short test names in the test listing.
void PrintTo(const DisconnectCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << c.name;
}

class DisconnectTest : public LinkFixture, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(DisconnectTest, ResultStepsMessageAndClearedState) {
    const DisconnectCase& c = GetParam();
    const FakeSide side = c.transport == kTransportSerial ? FakeSide::kSerial : FakeSide::kCan;
    c.transport == kTransportCan ? ConnectCan(5) : ConnectSerial(3);
    const std::uint8_t node = CurrentNodeId.load();
    TestWindow window;
    LinkSetNotifyWindow(WindowHandle(&window));
    // The handler runs before the state is cleared.
    std::uint8_t connectedInHandler = 0;
    Transport transportInHandler = kTransportNone;
    window.onMessage = [&](const WindowMessageEvent&) {
        connectedInHandler = (c.transport == kTransportCan ? CanConnected : SerialConnected).load();
        transportInHandler = CurrentTransport.load();
        return LResult{0};
    };
    for (const char* entry : {c.failingEntry, c.secondFailingEntry}) {
        if (entry != nullptr) {
            Fake().SetResult(side, entry, -4);
        }
    }

    EXPECT_EQ(LinkDisconnect(), c.expected);
    EXPECT_EQ(Fake().CallNames(side), (Names{"disconnectNode", "close"}));
    const std::vector<TestWindow::Message> messages = window.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, WM_LINK_CONNECTION);
    EXPECT_TRUE(messages[0].sent);
    EXPECT_EQ(messages[0].wParam, static_cast<WParam>(c.transport));
    EXPECT_EQ(messages[0].lParam, node);
    EXPECT_EQ(connectedInHandler, 1);
    EXPECT_EQ(transportInHandler, c.transport);
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
    EXPECT_EQ(CurrentNodeId.load(), 0);
    EXPECT_EQ(CanConnected.load() | SerialConnected.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Results, DisconnectTest,
    ::testing::Values(
        DisconnectCase{"CanSucceeds", kTransportCan, nullptr, nullptr, kLinkOk},
        DisconnectCase{"CanNodeFails", kTransportCan, "disconnectNode", nullptr, kDisconnectNodeFailed},
        DisconnectCase{"CanCloseFails", kTransportCan, "close", nullptr, kDisconnectCloseFailed},
        DisconnectCase{"CanBothFail", kTransportCan, "disconnectNode", "close", kDisconnectCloseFailed},
        DisconnectCase{"SerialSucceeds", kTransportSerial, nullptr, nullptr, kLinkOk},
        DisconnectCase{"SerialNodeFails", kTransportSerial, "disconnectNode", nullptr, kDisconnectNodeFailed},
        DisconnectCase{"SerialCloseFails", kTransportSerial, "close", nullptr, kDisconnectCloseFailed}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

using DisconnectDetailTest = LinkFixture;

TEST_F(DisconnectDetailTest, WithoutConnectionStillReportsTransportNone) {
    TestWindow window;
    LinkSetNotifyWindow(WindowHandle(&window));
    EXPECT_EQ(LinkDisconnect(), kDisconnectNodeFailed);
    EXPECT_TRUE(Fake().Calls().empty());
    const std::vector<TestWindow::Message> messages = window.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, WM_LINK_CONNECTION);
    EXPECT_EQ(messages[0].wParam, static_cast<WParam>(kTransportNone));
    EXPECT_EQ(messages[0].lParam, 0);
}

TEST_F(DisconnectDetailTest, FromAnotherThreadWaitsForTheHandlerOnTheWindowsThread) {
    ConnectCan(5);
    TestWindow window;  // lives on the main thread
    LinkSetNotifyWindow(WindowHandle(&window));
    std::atomic<int> connectedInHandler{-1};
    window.onMessage = [&](const WindowMessageEvent&) {
        connectedInHandler = CanConnected.load();
        return LResult{0};
    };
    std::atomic<bool> returned{false};
    std::atomic<std::int32_t> result{1};
    std::thread worker([&] {
        result = LinkDisconnect();
        returned = true;
    });
    const bool done = ProcessEventsUntil([&] { return returned.load(); });
    worker.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(result.load(), kLinkOk);
    const std::vector<TestWindow::Message> messages = window.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].thread, QThread::currentThread());
    EXPECT_EQ(connectedInHandler.load(), 1);
    EXPECT_EQ(CanConnected.load(), 0);
}

TEST_F(DisconnectDetailTest, GoneNotifyWindowDoesNotBlock) {
    ConnectSerial(3);
    auto window = std::make_unique<TestWindow>();
    LinkSetNotifyWindow(WindowHandle(window.get()));
    window.reset();
    EXPECT_EQ(LinkDisconnect(), kLinkOk);
    EXPECT_EQ(SerialConnected.load(), 0);
}

TEST_F(DisconnectDetailTest, NullNotifyWindowKeepsThePreviousOne) {
    TestWindow window;
    LinkSetNotifyWindow(WindowHandle(&window));
    EXPECT_EQ(LinkSetNotifyWindow(WindowHandle()), kLinkOk);
    EXPECT_EQ(LinkNotifyWindow(), WindowHandle(&window));
}

// --- scan ------------------------------------------------------------------------------------

struct ScanCase {
    const char* name;
    Transport transport;
    std::int32_t lss;
    const char* failingEntry;
    std::int32_t failure;  // what the failing entry answers
    std::int32_t expected;
    Names calls;
    std::size_t scanSteps;  // WM_LINK_SCANSTEP posted by the link
};

// Short test names in the test listing.
void PrintTo(const ScanCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << c.name;
}

class ScanTest : public LinkFixture, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTest, ResultCallsAndSteps) {
    const ScanCase& c = GetParam();
    const FakeSide side = c.transport == kTransportSerial ? FakeSide::kSerial : FakeSide::kCan;
    TestWindow window;
    LinkSetNotifyWindow(WindowHandle(&window));
    if (c.failingEntry != nullptr) {
        Fake().SetResult(side, c.failingEntry, c.failure);
    }
    EXPECT_EQ(LinkScanNetwork(c.transport, 0, 0, 0, 2, 0, c.lss), c.expected);
    EXPECT_EQ(Fake().CallNames(side), c.calls);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.Count(WM_LINK_SCANSTEP), c.scanSteps);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ScanTest,
    ::testing::Values(
        ScanCase{"CanSdo", kTransportCan, 0, nullptr, 0, kLinkOk, {"open", "sdoScan", "close"}, 0},
        ScanCase{"CanLss", kTransportCan, 1, nullptr, 0, kLinkOk, {"open", "lssScan", "close"}, 0},
        ScanCase{"CanOpenFails", kTransportCan, 0, "open", -1, kScanOpenFailed, {"open"}, 0},
        ScanCase{
            "CanSdoFails", kTransportCan, 0, "sdoScan", -3, kScanFailed, {"open", "sdoScan", "close"}, 0},
        ScanCase{
            "CanLssFails", kTransportCan, 1, "lssScan", -1, kScanFailed, {"open", "lssScan", "close"}, 0},
        ScanCase{"CanLssDuplicates",
                 kTransportCan,
                 1,
                 "lssScan",
                 kScanDuplicateNodeIds,
                 kScanDuplicateNodeIds,
                 {"open", "lssScan", "close"},
                 0},
        ScanCase{"CanCloseFails",
                 kTransportCan,
                 0,
                 "close",
                 -1,
                 kScanCloseFailed,
                 {"open", "sdoScan", "close"},
                 0},
        ScanCase{"Serial", kTransportSerial, 0, nullptr, 0, kLinkOk, {"open", "enumerate", "close"}, 3},
        ScanCase{"SerialOpenFails", kTransportSerial, 0, "open", -3, kScanOpenFailed, {"open"}, 0},
        ScanCase{"SerialEnumerateFails",
                 kTransportSerial,
                 0,
                 "enumerate",
                 -1,
                 kScanFailed,
                 {"open", "enumerate", "close"},
                 3},
        ScanCase{"SerialCloseFails",
                 kTransportSerial,
                 0,
                 "close",
                 -2,
                 kScanCloseFailed,
                 {"open", "enumerate", "close"},
                 2},
        ScanCase{"OtherTransport", 5, 0, nullptr, 0, kLinkOk, {}, 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

using ScanDetailTest = LinkFixture;

TEST_F(ScanDetailTest, ScanClearsAndRefillsItsNetworksMapOnly) {
    CanNodeMap.FindOrAddNode(9);
    SerialNodeMap.FindOrAddNode(4);
    Fake().SetAction(FakeSide::kCan, "sdoScan", [] { CanNodeMap.FindOrAddNode(3).productCode = 42; });
    ASSERT_EQ(LinkScanNetwork(kTransportCan, 0, 0, 0, 2, 0, 0), kLinkOk);
    ASSERT_EQ(CanNodeMap.size(), 1u);
    EXPECT_NE(CanNodeMap.FindNode(3), nullptr);
    EXPECT_NE(SerialNodeMap.FindNode(4), nullptr);
}

TEST_F(ScanDetailTest, NodeIdReachesTheSdoScanAndTheEnumeration) {
    ASSERT_EQ(LinkScanNetwork(kTransportCan, 0, 0, 0, 2, 12, 0), kLinkOk);
    ASSERT_EQ(LinkScanNetwork(kTransportSerial, 0, 0, 0, 0, 7, 0), kLinkOk);
    const std::vector<FakeCall> calls = Fake().Calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1].args, (std::vector<std::int64_t>{12}));
    EXPECT_EQ(calls[4].args, (std::vector<std::int64_t>{7}));
}

TEST_F(ScanDetailTest, OtherTransportTouchesNothing) {
    CanNodeMap.FindOrAddNode(9);
    EXPECT_EQ(LinkScanNetwork(5, 0, 0, 0, 2, 0, 1), kLinkOk);
    EXPECT_EQ(CanNodeMap.size(), 1u);
    EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(ScanDetailTest, NodeIdAbove127IsAFailedScanThatTouchesNothing) {
    SerialNodeMap.FindOrAddNode(4);
    EXPECT_EQ(LinkScanNetwork(kTransportSerial, 0, 0, 0, 0, 128, 0), kScanFailed);
    EXPECT_EQ(LinkScanNetwork(kTransportCan, 0, 0, 0, 2, 200, 0), kScanFailed);
    EXPECT_TRUE(Fake().Calls().empty());
    EXPECT_EQ(SerialNodeMap.size(), 1u);
    // The LSS scan ignores the node id.
    EXPECT_EQ(LinkScanNetwork(kTransportCan, 0, 0, 0, 2, 200, 1), kLinkOk);
}

TEST_F(ScanDetailTest, ScanOfTheConnectedNetworkIsRefused) {
    ConnectCan(5);
    CanNodeMap.FindOrAddNode(5);
    EXPECT_EQ(LinkScanNetwork(kTransportCan, 0, 0, 0, 2, 0, 0), kScanOpenFailed);
    EXPECT_TRUE(Fake().Calls().empty());
    EXPECT_EQ(CanNodeMap.size(), 1u);
    EXPECT_EQ(CanConnected.load(), 1);
}

TEST_F(ScanDetailTest, ScanOfTheOtherNetworkKeepsTheConnection) {
    ConnectCan(5);
    EXPECT_EQ(LinkScanNetwork(kTransportSerial, 0, 0, 0, 0, 0, 0), kLinkOk);
    EXPECT_EQ(Fake().CallNames(FakeSide::kSerial), (Names{"open", "enumerate", "close"}));
    EXPECT_TRUE(Fake().CallNames(FakeSide::kCan).empty());
    EXPECT_EQ(CurrentTransport.load(), kTransportCan);
    EXPECT_EQ(CurrentNodeId.load(), 5);
}

TEST_F(ScanDetailTest, ConnectDuringAScanOfTheSameNetworkIsRefused) {
    std::int32_t connectDuringScan = 1;
    Fake().SetAction(FakeSide::kCan, "sdoScan",
                     [&] { connectDuringScan = LinkConnect(kTransportCan, 0, 0, 0, 2, 5); });
    ASSERT_EQ(LinkScanNetwork(kTransportCan, 0, 0, 0, 2, 0, 0), kLinkOk);
    EXPECT_EQ(connectDuringScan, kConnectOpenFailed);
    EXPECT_EQ(Fake().CallNames(FakeSide::kCan), (Names{"open", "sdoScan", "close"}));
}

// --- node commands ---------------------------------------------------------------------------

struct NodeCommandCase {
    const char* name;
    std::int32_t (*command)();
    Names canCalls;
    Names serialCalls;
};

// Short test names in the test listing.
void PrintTo(const NodeCommandCase& c, std::ostream* out) {
    std::ostream& os = *out;
    os << c.name;
}

std::int32_t SetNodeIdTo9() {
    return LinkSetNodeId(9);
}
std::int32_t SetBaudRate2() {
    return LinkSetBaudRate(2);
}

class NodeCommandTest : public LinkFixture, public ::testing::WithParamInterface<NodeCommandCase> {};

TEST_P(NodeCommandTest, DispatchedByTheCurrentTransport) {
    ConnectCan(5);
    EXPECT_EQ(GetParam().command(), kLinkOk);
    EXPECT_EQ(Fake().CallNames(FakeSide::kCan), GetParam().canCalls);
    EXPECT_TRUE(Fake().CallNames(FakeSide::kSerial).empty());
}

TEST_P(NodeCommandTest, SerialConnectionGoesToTheSerialTransport) {
    ConnectSerial(3);
    EXPECT_EQ(GetParam().command(), kLinkOk);
    EXPECT_EQ(Fake().CallNames(FakeSide::kSerial), GetParam().serialCalls);
    EXPECT_TRUE(Fake().CallNames(FakeSide::kCan).empty());
}

TEST_P(NodeCommandTest, TransportFailureIsACommandFailure) {
    ConnectSerial(3);
    Fake().SetResult(FakeSide::kSerial, GetParam().serialCalls.front(), -1);
    EXPECT_EQ(GetParam().command(), kNodeCommandFailed);
}

TEST_P(NodeCommandTest, WithoutConnectionNothingIsCalled) {
    EXPECT_EQ(GetParam().command(), kNodeCommandNotConnected);
    EXPECT_TRUE(Fake().Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NodeCommandTest,
    ::testing::Values(
        NodeCommandCase{"SetNodeId", &SetNodeIdTo9, {"changeNodeId"}, {"setNodeId"}},
        NodeCommandCase{"SetBaudRate", &SetBaudRate2, {"changeBitRate"}, {"setBaudRate"}},
        NodeCommandCase{
            "StoreParameters", &LinkStoreParameters, {"lssStore", "storeParameters"}, {"storeParameters"}},
        NodeCommandCase{"RestoreDefaults", &LinkRestoreDefaults, {"restoreDefaults"}, {"restoreDefaults"}},
        NodeCommandCase{"ResetNode", &LinkResetNode, {"resetNode"}, {"resetNode"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

using NodeCommandDetailTest = LinkFixture;

TEST_F(NodeCommandDetailTest, CanStoreNeedsBothStepsAndStopsAtTheFirstFailure) {
    ConnectCan(5);
    Fake().SetResult(FakeSide::kCan, "lssStore", -1);
    EXPECT_EQ(LinkStoreParameters(), kNodeCommandFailed);
    EXPECT_EQ(Fake().CallNames(FakeSide::kCan), (Names{"lssStore"}));
    Fake().SetResult(FakeSide::kCan, "lssStore", 0);
    Fake().SetResult(FakeSide::kCan, "storeParameters", -2);
    EXPECT_EQ(LinkStoreParameters(), kNodeCommandFailed);
}

TEST_F(NodeCommandDetailTest, NodeIdChangeMovesCurrentNodeIdOnlyOnSuccess) {
    ConnectCan(5);
    Fake().SetResult(FakeSide::kCan, "changeNodeId", -2);
    EXPECT_EQ(LinkSetNodeId(9), kNodeCommandFailed);
    EXPECT_EQ(CurrentNodeId.load(), 5);
    Fake().SetResult(FakeSide::kCan, "changeNodeId", 0);
    EXPECT_EQ(LinkSetNodeId(9), kLinkOk);
    EXPECT_EQ(CurrentNodeId.load(), 9);
    EXPECT_EQ(Fake().Calls().back().args, (std::vector<std::int64_t>{9}));
}

TEST_F(NodeCommandDetailTest, NodeIdOutsideTheRangeIsRefused) {
    ConnectSerial(3);
    EXPECT_EQ(LinkSetNodeId(0), kNodeCommandNotConnected);
    EXPECT_EQ(LinkSetNodeId(128), kNodeCommandNotConnected);
    EXPECT_EQ(LinkSetNodeId(255), kNodeCommandNotConnected);
    EXPECT_TRUE(Fake().Calls().empty());
    EXPECT_EQ(CurrentNodeId.load(), 3);
}

TEST_F(NodeCommandDetailTest, BaudCodeReachesTheTransport) {
    ConnectSerial(3);
    EXPECT_EQ(LinkSetBaudRate(1), kLinkOk);
    EXPECT_EQ(Fake().Calls().back().args, (std::vector<std::int64_t>{1}));
}

// --- libraries and the transports that are not built -----------------------------------------

using LibraryTest = LinkFixture;

TEST_F(LibraryTest, CanInitAsksTheStackVersionAndIgnoresTheAnswer) {
    Fake().SetResult(FakeSide::kCan, "getStackVersion", -1);
    EXPECT_EQ(LinkInit(kTransportCan), kLinkOk);
    EXPECT_EQ(Fake().CallNames(FakeSide::kCan), (Names{"getStackVersion"}));
}

TEST_F(LibraryTest, SerialInitResults) {
    for (const auto& [answer, expected] : std::vector<std::pair<std::int32_t, std::int32_t>>{
             {0, kLinkOk}, {-1, kInitLibraryFailed}, {-2, kInitBackendFailed}, {-7, kInitBackendFailed}}) {
        Fake().SetResult(FakeSide::kSerial, "initLibrary", answer);
        EXPECT_EQ(LinkInit(kTransportSerial), expected) << "answer " << answer;
    }
}

TEST_F(LibraryTest, OtherTransportsInitAndCloseToNothing) {
    EXPECT_EQ(LinkInit(kTransportNone), kLinkOk);
    EXPECT_EQ(LinkClose(kTransportNone), kLinkOk);
    EXPECT_EQ(LinkClose(kTransportCan), kLinkOk);
    EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(LibraryTest, SerialCloseClosesTheLibraryAndAlwaysSucceeds) {
    Fake().SetResult(FakeSide::kSerial, "closeLibrary", -4);
    EXPECT_EQ(LinkClose(kTransportSerial), kLinkOk);
    EXPECT_EQ(Fake().CallNames(FakeSide::kSerial), (Names{"closeLibrary"}));
}

TEST_F(LibraryTest, IncompleteTableIsRefused) {
    CanTransport partial{};
    partial.open = [](std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return 0; };
    EXPECT_FALSE(LinkInstallCanTransport(&partial));
    SerialTransport empty{};
    EXPECT_FALSE(LinkInstallSerialTransport(&empty));
    // The fake stays installed.
    EXPECT_EQ(LinkConnect(kTransportCan, 0, 0, 0, 2, 5), kLinkOk);
}

TEST_F(LibraryTest, TransportsThatAreNotBuiltNeverSucceed) {
    FakeTransport::Uninstall();
    LinkInstallSleep([](std::int32_t) {});
    EXPECT_EQ(LinkInit(kTransportCan), kLinkOk);  // the stack's version is never looked at
    EXPECT_EQ(LinkInit(kTransportSerial), kInitBackendFailed);
    EXPECT_EQ(LinkConnect(kTransportCan, 0, 0, 0, 2, 5), kConnectOpenFailed);
    EXPECT_EQ(LinkConnect(kTransportSerial, 0, 0, 0, 0, 3), kConnectOpenFailed);
    EXPECT_EQ(LinkScanNetwork(kTransportCan, 0, 0, 0, 2, 0, 1), kScanOpenFailed);
    EXPECT_EQ(LinkScanNetwork(kTransportSerial, 0, 0, 0, 0, 0, 0), kScanOpenFailed);
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
    EXPECT_EQ(LinkClose(kTransportSerial), kLinkOk);
}

}  // namespace
