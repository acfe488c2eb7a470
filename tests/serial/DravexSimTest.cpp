// Dravex2 with the serial back-end against simulated drives on a pseudo-terminal, without the drive
// link: listing drives, the drive-profile register functions of every width and kind, the
// statusword, modes, store and restore, and drive and line faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/StatuswordDrive.h"
#include "SharedPort.h"
#include "SimPort.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/sim/Sim.h"

namespace kinetra::serialpath::test {
namespace {

using sim::DriveConfig;
using sim::LineFault;
using sim::SerialLine;
using sim::SimDrive;

// Answer time-out of a read the drive answers: generous, so that a loaded machine still meets it.
constexpr int kReadMs = 5000;

DriveConfig Drive(DriveFamily family, std::uint8_t nodeId, bool decimal = false, bool notify = false) {
    DriveConfig config;
    config.family = family;
    config.nodeId = nodeId;
    if (decimal) {
        config.storedValues.emplace_back(
            sim::RegisterAddress(sim::kSerialSettingsIndex, sim::kSerialBaseFormatSub), 1);
    }
    if (notify) {
        kinetra::test::SendStatuswordOnChange(config);
    }
    return config;
}

// The drive's current value of a register as its bits at the register's width.
std::uint64_t DriveBits(const SimDrive& drive, std::uint16_t index, std::uint8_t subindex) {
    const auto value = drive.Peek(index, subindex);
    return value ? value->Bits() : 0xDEADDEADDEADDEADull;
}

class DravexSimTest : public ::testing::Test {
  protected:
    // Puts the drives on the line, lists only its terminal and starts the channel.
    void Start(const std::vector<DriveConfig>& drives) {
        for (const DriveConfig& config : drives) {
            added.push_back(line.AddDrive(config));
        }
        ports = std::make_unique<PortListOverride>(line.SlavePath());
        ASSERT_EQ(dravex.Open(), DRX_OK);
    }

    int Connect(int nodeId) {
        int node = 0;
        EXPECT_EQ(drxMCConnect(dravex.channel, nodeId, kReadMs, &node), DRX_OK) << nodeId;
        return node;
    }

    SerialLine line;
    std::vector<std::shared_ptr<SimDrive>> added;
    std::unique_ptr<PortListOverride> ports;
    DravexSerialChannel dravex;
};

// ---------------------------------------------------------------------------------------------
// Listing drives

TEST_F(DravexSimTest, EnumerationListsTheDrivesInAscendingOrderWithTheirIdentities) {
    Start({Drive(DriveFamily::kK388, 9), Drive(DriveFamily::kK204, 3)});
    std::uint8_t ids[kDrxNodesPerChannel] = {};
    int count = -1;
    ASSERT_EQ(drxCIChannelEnumMC(dravex.channel, ids, &count, 500), DRX_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], 9);

    const struct {
        int nodeId;
        std::uint32_t productCode;
        const SimDrive& drive;
    } expected[] = {{3, kProductCodeK204First, *added[1]}, {9, kProductCodeK388, *added[0]}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.nodeId);
        const int node = Connect(e.nodeId);
        std::uint32_t product = 0;
        ASSERT_EQ(DravexMCGetRegister(node, 0x1018, 2, &product, 4, kReadMs), DRX_OK);
        EXPECT_EQ(product, e.productCode);
        const struct {
            int (*fn)(int, char*, int);
            std::uint16_t index;
        } texts[] = {{drxMCCEDDGetDeviceName, sim::kDeviceNameIndex},
                     {drxMCCEDDGetHardwareVersion, sim::kHardwareVersionIndex},
                     {drxMCCEDDGetSoftwareVersion, sim::kSoftwareVersionIndex}};
        for (const auto& t : texts) {
            char text[kDrxTextBufferSize];
            ASSERT_EQ(t.fn(node, text, kReadMs), DRX_OK) << t.index;
            const std::uint64_t bits = DriveBits(e.drive, t.index, 0);
            char packed[8];
            for (int i = 0; i < 8; ++i) {
                packed[i] = static_cast<char>(bits >> (8 * i));
            }
            EXPECT_EQ(std::memcmp(text, packed, 8), 0) << t.index;
            EXPECT_EQ(text[8], '\0');
            EXPECT_GT(std::strlen(text), 0u);
        }
        std::uint8_t id = 0;
        ASSERT_EQ(drxMCCEDDGetNodeID(node, &id, kReadMs), DRX_OK);
        EXPECT_EQ(id, e.nodeId);
        ASSERT_EQ(drxMCDisconnect(node), DRX_OK);
    }
}

TEST_F(DravexSimTest, EnumerationOfAnEmptyLineFindsNothing) {
    Start({});
    std::uint8_t ids[kDrxNodesPerChannel] = {};
    int count = -1;
    ASSERT_EQ(drxCIChannelEnumMC(dravex.channel, ids, &count, 200), DRX_OK);
    EXPECT_EQ(count, 0);
}

// ---------------------------------------------------------------------------------------------
// Drive-profile register functions of every width and kind

struct ProfileCase {
    const char* name;
    std::function<int(int node)> set;                     // null: read only
    std::function<int(int node, std::int64_t* out)> get;  // the getter, widened to 64 bits
    std::uint16_t index;
    std::uint8_t subindex;
    std::int64_t value;  // written (or set in the drive) and expected back
};

template <typename V>
std::function<int(int)> Set(int (*fn)(int, V), std::int64_t value) {
    return [fn, value](int node) { return fn(node, static_cast<V>(value)); };
}

template <typename T>
std::function<int(int, std::int64_t*)> Get(int (*fn)(int, T*, int)) {
    return [fn](int node, std::int64_t* out) {
        T value{};
        const int result = fn(node, &value, kReadMs);
        if (result == DRX_OK) {
            *out = static_cast<std::int64_t>(value);
        }
        return result;
    };
}

#define RW(family, name, index, subindex, value)                                                             \
    ProfileCase {                                                                                            \
#family #name, Set(drxMC##family##Set##name, value), Get(drxMC##family##Get##name), index, subindex, \
            value                                                                                            \
    }
#define RO(family, name, index, subindex, value)                                      \
    ProfileCase {                                                                     \
#family #name, nullptr, Get(drxMC##family##Get##name), index, subindex, value \
    }

std::vector<ProfileCase> ProfileCases() {
    return {
        RW(CFPO, FollowingErrorTimeout, 0x6066, 0, 0xBEEF),  // u16
        RW(CEDC, RemoteControl, 0x2400, 0, 1),               // int from a byte
        RW(CEFG, Polarity, 0x607E, 0, 0xC0),                 // int from a byte, top bit set
        RW(CEMD, MotorPairPoles, 0x2301, 0, 7),              // u8
        RW(MOHO, HomingMethod, 0x6098, 0, 0xFE),             // u8 on a signed byte register
        RW(CEEN, MotorRatedCurrent, 0x6075, 0, 0xFFFFFFF0),  // 32 bits unsigned
        RW(CEEN, MaximumCurrent, 0x6073, 0, 1500),           // 4 bytes to a 2-byte register
        RW(MOPP, TargetPosition, 0x607A, 0, -123456),        // 32 bits signed
        RW(MOPP, MinSWPosLimit, 0x607B, 1, -1000),           // 32 bits signed, subindex 1
        RW(CEMD, MotorType, 0x6402, 0, 0xFFFE),              // int from 16 bits, zero-extended
        RW(PROF, MotionProfileType, 0x6086, 0, -3),          // int from 16 bits, sign-extended
        RW(PROF, ProfileVelocity, 0x6081, 0, 250000),        // 32 bits
        RO(CEDD, SupportedDriveModes, 0x6502, 0, sim::kSupportedDriveModes),
        RO(CFPO, ActualPosition, 0x6064, 0, -77777),
        RO(CFVE, ActualVelocity, 0x606C, 0, 4242),
        RO(CEDD, Analog1Value, 0x2A03, 1, 1234),
        RO(CEDD, NodeID, 0x2000, 1, 1),
    };
}

#undef RW
#undef RO

// How the drive writes values, and whether the line echoes what the master sends (as a
// half-duplex adapter does). A drive answering in decimal repeats the very line that wrote the
// value: the serial back-end must drop the echo only, and only where the line echoes.
struct LineVariant {
    const char* name;
    bool decimal;
    bool echo;
};

class ProfileOverSimTest : public DravexSimTest, public ::testing::WithParamInterface<LineVariant> {};

TEST_P(ProfileOverSimTest, RepresentativeMembersOfEveryKindReachTheDriveAndComeBack) {
    line.SetEcho(GetParam().echo);
    Start({Drive(DriveFamily::kK204, 1, GetParam().decimal)});
    SimDrive& drive = *added[0];
    const int node = Connect(1);
    for (const ProfileCase& c : ProfileCases()) {
        SCOPED_TRACE(c.name);
        if (c.set) {
            ASSERT_EQ(c.set(node), DRX_OK);
        } else if (c.index != 0x6502 && c.index != 0x2000) {
            ASSERT_TRUE(drive.SetValue(c.index, c.subindex, c.value));
        }
        std::int64_t back = 0x5A5A5A5A;
        // The read follows the write on the line, so it sees the written value.
        ASSERT_EQ(c.get(node, &back), DRX_OK);
        EXPECT_EQ(back, c.value);
        const auto info = drive.Info(c.index, c.subindex);
        ASSERT_TRUE(info.has_value());
        const std::uint64_t mask = info->width >= 8 ? ~0ull : (1ull << (8 * info->width)) - 1;
        EXPECT_EQ(DriveBits(drive, c.index, c.subindex), static_cast<std::uint64_t>(c.value) & mask);
    }
}

std::string VariantName(const ::testing::TestParamInfo<LineVariant>& variant) {
    return variant.param.name;
}

INSTANTIATE_TEST_SUITE_P(Lines, ProfileOverSimTest,
                         ::testing::Values(LineVariant{"Hexadecimal", false, false},
                                           LineVariant{"HexadecimalEchoed", false, true},
                                           LineVariant{"Decimal", true, false},
                                           LineVariant{"DecimalEchoed", true, true}),
                         VariantName);

// ---------------------------------------------------------------------------------------------
// Statusword, state and modes

std::mutex statuswordsLock;
std::vector<std::uint16_t> statuswords;

int RecordStatusword(int, std::uint32_t low, std::uint32_t) {
    std::lock_guard guard(statuswordsLock);
    statuswords.push_back(static_cast<std::uint16_t>(low));
    return 0;
}

bool StatuswordArrived(std::uint16_t value) {
    return WaitUntil([value] {
        std::lock_guard guard(statuswordsLock);
        for (std::uint16_t s : statuswords) {
            if (s == value) {
                return true;
            }
        }
        return false;
    });
}

TEST_F(DravexSimTest, ControlwordWritesDriveTheStateMachineAndTheDriveReportsEachStatusword) {
    Start({Drive(DriveFamily::kK204, 1, false, true)});
    const int node = Connect(1);
    {
        std::lock_guard guard(statuswordsLock);
        statuswords.clear();
    }
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, RecordStatusword), DRX_OK);
    const struct {
        std::uint16_t controlword;
        std::uint16_t statusword;
        int state;
    } steps[] = {
        {sim::kControlShutdown, sim::kStatuswordReadyToSwitchOn, DRX_STATE_OTHER},
        {sim::kControlSwitchOnCommand, sim::kStatuswordSwitchedOn, DRX_STATE_SWITCHED_ON},
        {sim::kControlEnableOperationCommand, sim::kStatuswordOperationEnabled, DRX_STATE_OPERATION_ENABLED},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.controlword);
        ASSERT_EQ(drxMCCEDCSetControlWord(node, s.controlword), DRX_OK);
        // The drive sends the new statusword by itself; no read is made for it.
        EXPECT_TRUE(StatuswordArrived(s.statusword));
        int state = -1;
        ASSERT_EQ(drxMCCEDCGetStatus(node, &state, kReadMs), DRX_OK);
        EXPECT_EQ(state, s.state);
        std::uint16_t statusword = 0;
        ASSERT_EQ(drxMCCEDCGetStatusWord(node, &statusword, kReadMs), DRX_OK);
        EXPECT_EQ(statusword, s.statusword);
    }
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, nullptr), DRX_OK);
}

TEST_F(DravexSimTest, ModeOfOperationIsWrittenWithTheControlword) {
    Start({Drive(DriveFamily::kK204, 1)});
    SimDrive& drive = *added[0];
    const int node = Connect(1);
    ASSERT_EQ(drxMCCEDCSetControlWord(node, sim::kControlShutdown), DRX_OK);
    ASSERT_EQ(drxMCCEDCSetModeOfOperation(node, DRX_MODE_PROFILE_VELOCITY), DRX_OK);
    int code = 0;
    ASSERT_EQ(drxMCCEDCGetModeOfOperation(node, &code, kReadMs), DRX_OK);
    EXPECT_EQ(code, DRX_MODE_PROFILE_VELOCITY);
    EXPECT_EQ(DriveBits(drive, sim::kModesOfOperationIndex, 0), 3u);
    EXPECT_EQ(DriveBits(drive, sim::kControlwordIndex, 0), sim::kControlShutdown | 0x20u);

    ASSERT_EQ(drxMCCEDCSetModeOfOperation(node, DRX_MODE_HOMING), DRX_OK);
    ASSERT_EQ(drxMCCEDCGetModeOfOperation(node, &code, kReadMs), DRX_OK);
    EXPECT_EQ(code, DRX_MODE_HOMING);
    EXPECT_EQ(drxMCCEDCSetModeOfOperation(node, 8), DRX_ERR_INVALID_ARGUMENT);
    ASSERT_EQ(drxMCCEDCGetModeOfOperation(node, &code, kReadMs), DRX_OK);
    EXPECT_EQ(code, DRX_MODE_HOMING) << "nothing written";

    ASSERT_TRUE(drive.SetValue(sim::kModesOfOperationIndex, 0, -1));
    code = 99;
    EXPECT_EQ(drxMCCEDCGetModeOfOperation(node, &code, kReadMs), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(code, 99);
}

// ---------------------------------------------------------------------------------------------
// Non-volatile memory

TEST_F(DravexSimTest, StoreKeepsValuesAcrossPowerCyclesAndRestoreBringsBackTheDefaults) {
    Start({Drive(DriveFamily::kK204, 1)});
    SimDrive& drive = *added[0];
    const int node = Connect(1);
    const auto info = drive.Info(0x6075, 0);
    ASSERT_TRUE(info.has_value());
    const auto factory = static_cast<std::uint32_t>(info->defaultValue);
    ASSERT_NE(factory, 5000u);

    ASSERT_EQ(drxMCCEENSetMotorRatedCurrent(node, 5000), DRX_OK);
    ASSERT_EQ(drxMCCFPOSetControlParams(node, 100, 200, 300), DRX_OK);
    ASSERT_EQ(drxMCCESCSaveParamsToNVM(node), DRX_OK);
    ASSERT_EQ(drxMCCEENSetMotorRatedCurrent(node, 6000), DRX_OK);
    std::uint32_t current = 0;
    ASSERT_EQ(drxMCCEENGetMotorRatedCurrent(node, &current, kReadMs), DRX_OK);
    EXPECT_EQ(current, 6000u);

    // Reload from the non-volatile memory.
    ASSERT_EQ(drxMCCESCLoadParamsFromNVM(node), DRX_OK);
    ASSERT_EQ(drxMCCEENGetMotorRatedCurrent(node, &current, kReadMs), DRX_OK);
    EXPECT_EQ(current, 5000u);

    drive.PowerCycle();
    ASSERT_EQ(drxMCCEENGetMotorRatedCurrent(node, &current, kReadMs), DRX_OK);
    EXPECT_EQ(current, 5000u);
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t c = 0;
    ASSERT_EQ(drxMCCFPOGetControlParams(node, &a, &b, &c, kReadMs), DRX_OK);
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 200);
    EXPECT_EQ(c, 300);

    ASSERT_EQ(drxMCCESCRestoreDefaultParams(node), DRX_OK);
    ASSERT_EQ(drxMCCEENGetMotorRatedCurrent(node, &current, kReadMs), DRX_OK);
    EXPECT_EQ(current, 5000u) << "defaults take effect with the next power-on";
    drive.PowerCycle();
    ASSERT_EQ(drxMCCEENGetMotorRatedCurrent(node, &current, kReadMs), DRX_OK);
    EXPECT_EQ(current, factory);
}

// ---------------------------------------------------------------------------------------------
// Faults

TEST_F(DravexSimTest, ADriveThatStaysSilentTimesOutAndLeavesTheOutput) {
    Start({Drive(DriveFamily::kK204, 1)});
    const int node = Connect(1);
    line.SetFault(*added[0], LineFault{.kind = LineFault::Kind::kNoAnswer});
    std::int32_t position = -5;
    EXPECT_EQ(drxMCCFPOGetActualPosition(node, &position, 100), DRX_WARN_TIMEOUT);
    EXPECT_EQ(position, -5);
    line.SetFault(*added[0], LineFault{});
    EXPECT_EQ(drxMCCFPOGetActualPosition(node, &position, kReadMs), DRX_OK);
    EXPECT_EQ(position, 0);
}

TEST_F(DravexSimTest, AnswersArriveWhateverTheirLineEndAndSplitOrAfterNoise) {
    Start({Drive(DriveFamily::kK204, 1)});
    SimDrive& drive = *added[0];
    const int node = Connect(1);
    ASSERT_TRUE(drive.SetValue(0x6064, 0, 31337));
    for (sim::LineEnding ending : {sim::LineEnding::kLf, sim::LineEnding::kCrLf, sim::LineEnding::kCr}) {
        line.SetLineEnding(ending);
        std::int32_t position = 0;
        ASSERT_EQ(drxMCCFPOGetActualPosition(node, &position, kReadMs), DRX_OK);
        EXPECT_EQ(position, 31337);
    }
    const LineFault faults[] = {
        {.kind = LineFault::Kind::kSplit, .delay = std::chrono::milliseconds(30), .count = 1},
        {.kind = LineFault::Kind::kGarbage, .keepLine = true, .count = 1},
        {.kind = LineFault::Kind::kLate, .delay = std::chrono::milliseconds(100), .count = 1},
    };
    for (const LineFault& fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault.kind));
        line.SetFault(drive, fault);
        std::int32_t position = 0;
        ASSERT_EQ(drxMCCFPOGetActualPosition(node, &position, kReadMs), DRX_OK);
        EXPECT_EQ(position, 31337);
    }
    // An over-long answer is dropped whole; the next answer arrives intact.
    line.SetFault(drive, {.kind = LineFault::Kind::kOverLong, .count = 1});
    std::int32_t position = 0;
    EXPECT_EQ(drxMCCFPOGetActualPosition(node, &position, 200), DRX_WARN_TIMEOUT);
    ASSERT_EQ(drxMCCFPOGetActualPosition(node, &position, kReadMs), DRX_OK);
    EXPECT_EQ(position, 31337);
    EXPECT_EQ(dravex.CommStatus(), DRX_COMM_RUNNING);
}

// A drive that answers late while reads give up after 500 ms: the answer to the read that gave up
// (the old value) arrives while the next read waits, and must not answer it. 3500 ms is longer
// than kDrxLateAnswerLimitMs, past which an owed answer once counted as lost.
class LateAnswerTest : public DravexSimTest, public ::testing::WithParamInterface<int> {};

std::string DelayName(const ::testing::TestParamInfo<int>& delay) {
    return "Ms" + std::to_string(delay.param);
}

TEST_P(LateAnswerTest, ALateAnswerNeverAnswersALaterRead) {
    Start({Drive(DriveFamily::kK204, 1)});
    SimDrive& drive = *added[0];
    const int node = Connect(1);
    ASSERT_TRUE(drive.SetValue(sim::kTargetPositionIndex, 0, 111));
    line.SetFault(drive, {.kind = LineFault::Kind::kLate, .delay = std::chrono::milliseconds(GetParam())});
    std::int32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, 500), DRX_WARN_TIMEOUT);
    const std::int32_t written = 222;
    ASSERT_EQ(DravexMCSetRegister(node, sim::kTargetPositionIndex, 0, &written, 4), DRX_OK);
    EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, GetParam() + 1500), DRX_OK);
    EXPECT_EQ(value, 222);
    line.SetFault(drive, LineFault{});
    value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, kReadMs), DRX_OK);
    EXPECT_EQ(value, 222);
}

INSTANTIATE_TEST_SUITE_P(Delays, LateAnswerTest, ::testing::Values(1200, 3500), DelayName);

// The drive sends a register's value by itself (slipped into the line here) while a read of it is
// owed, ahead of the read's late answer. Whether the read gave up first or took that value, the late
// answer (the old value) answers no read after a write: that read gives the value written.
TEST_F(DravexSimTest, AValueTheDriveSendsByItselfAheadOfALateAnswerAnswersNoLaterRead) {
    Start({Drive(DriveFamily::kK204, 1)});
    SimDrive& drive = *added[0];
    const int node = Connect(1);
    constexpr int kLateMs = 1500;
    for (const bool gaveUp : {true, false}) {
        SCOPED_TRACE(gaveUp ? "the read gave up" : "the read took the drive's own value");
        ASSERT_TRUE(drive.SetValue(sim::kTargetPositionIndex, 0, 444));
        line.SetFault(
            drive, {.kind = LineFault::Kind::kLate, .delay = std::chrono::milliseconds(kLateMs), .count = 1});
        const std::uint64_t requests = line.LinesReceived();
        std::int32_t value = 0;
        int result = -1;
        std::thread reader([&] {
            result = DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, gaveUp ? 0 : kReadMs);
        });
        const bool requested = WaitUntil([&] { return line.LinesReceived() > requests; });
        line.InjectBytes("0x01 W 0x607A 444\r");  // the drive's own, ahead of the late answer
        reader.join();
        ASSERT_TRUE(requested);
        if (gaveUp) {
            EXPECT_EQ(result, DRX_WARN_TIMEOUT);
        } else {
            EXPECT_EQ(result, DRX_OK);
            EXPECT_EQ(value, 444);
        }
        const std::int32_t written = 555;
        ASSERT_EQ(DravexMCSetRegister(node, sim::kTargetPositionIndex, 0, &written, 4), DRX_OK);
        value = 0;
        EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, kLateMs + kReadMs),
                  DRX_OK);
        EXPECT_EQ(value, written);
    }
}

// A read gives up, the drive's answer to it is late, and nothing is read for longer than the late
// answer limit meanwhile: the answer still counts as owed, so the next read sends a marker first
// and does not take the late answer (the old value) for its own.
TEST_F(DravexSimTest, ALateAnswerAnswersNoReadAfterAPauseLongerThanTheLimit) {
    Start({Drive(DriveFamily::kK204, 1)});
    SimDrive& drive = *added[0];
    const int node = Connect(1);
    ASSERT_TRUE(drive.SetValue(sim::kTargetPositionIndex, 0, 111));
    constexpr int kLateMs = kDrxLateAnswerLimitMs + 1000;
    line.SetFault(drive,
                  {.kind = LineFault::Kind::kLate, .delay = std::chrono::milliseconds(kLateMs), .count = 1});
    std::int32_t value = 0;
    const auto gaveUp = std::chrono::steady_clock::now();
    EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, 0), DRX_WARN_TIMEOUT);
    const std::int32_t written = 222;
    ASSERT_EQ(DravexMCSetRegister(node, sim::kTargetPositionIndex, 0, &written, 4), DRX_OK);
    // The pause is what the test is about; the answer is due a second after it.
    std::this_thread::sleep_until(gaveUp + std::chrono::milliseconds(kDrxLateAnswerLimitMs + 100));
    value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, kLateMs + kReadMs), DRX_OK);
    EXPECT_EQ(value, written);
}

// A read gives up, a write follows, and the channel starts anew while the answer to the read (the
// old value) is still on its way: the read after the start gives the value written or fails, never
// the old one. Whether only communication stopped and started, or the channel or its device was
// closed and opened again (and the node connected again, without waiting for its reads).
enum class Restart { kStopStart, kChannelCloseOpen, kDeviceCloseOpen };

class RestartTest : public DravexSimTest, public ::testing::WithParamInterface<Restart> {
  protected:
    // The channel runs again after the restart; the node's handle then.
    int RestartChannel(int node) {
        EXPECT_EQ(drxCIChannelStopComm(dravex.channel), DRX_OK);
        if (GetParam() == Restart::kChannelCloseOpen) {
            EXPECT_EQ(drxCIChannelClose(dravex.channel), DRX_OK);
        } else if (GetParam() == Restart::kDeviceCloseOpen) {
            EXPECT_EQ(drxCIDeviceClose(dravex.device), DRX_OK);
            EXPECT_EQ(drxCIDeviceOpen(dravex.library, 0, &dravex.device), DRX_OK);
        }
        if (GetParam() != Restart::kStopStart) {
            EXPECT_EQ(drxCIChannelOpen(dravex.device, 0, &dravex.channel), DRX_OK);
            int baudCode = 0;
            EXPECT_EQ(drxCIChannelSetParams(dravex.channel, 0, &baudCode), DRX_OK);
        }
        EXPECT_EQ(drxCIChannelStartComm(dravex.channel, IgnoreChannelCallback), DRX_OK);
        EXPECT_TRUE(WaitUntil([&] { return dravex.CommStatus() == DRX_COMM_RUNNING; }, kStartBoundMs));
        if (GetParam() == Restart::kStopStart) {
            return node;
        }
        int handle = 0;
        const int connected = drxMCConnect(dravex.channel, 1, 0, &handle);
        EXPECT_TRUE(connected == DRX_OK || connected == DRX_WARN_TIMEOUT) << connected;
        return handle;
    }
};

std::string RestartName(const ::testing::TestParamInfo<Restart>& restart) {
    switch (restart.param) {
        case Restart::kStopStart:
            return "StopStart";
        case Restart::kChannelCloseOpen:
            return "ChannelCloseOpen";
        case Restart::kDeviceCloseOpen:
            return "DeviceCloseOpen";
    }
    return "Unknown";
}

TEST_P(RestartTest, ALateAnswerFromBeforeARestartAnswersNoReadAfterIt) {
    Start({Drive(DriveFamily::kK204, 1)});
    SimDrive& drive = *added[0];
    int node = Connect(1);
    ASSERT_TRUE(drive.SetValue(sim::kTargetPositionIndex, 0, 222));
    constexpr int kLateMs = 1000;
    line.SetFault(drive,
                  {.kind = LineFault::Kind::kLate, .delay = std::chrono::milliseconds(kLateMs), .count = 1});
    const std::uint64_t requests = line.LinesReceived();
    std::int32_t value = 0;
    EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, 0), DRX_WARN_TIMEOUT);
    const std::int32_t written = 333;
    ASSERT_EQ(DravexMCSetRegister(node, sim::kTargetPositionIndex, 0, &written, 4), DRX_OK);
    // Both reached the drive before the line is closed.
    ASSERT_TRUE(WaitUntil([&] { return line.LinesReceived() >= requests + 2; }));
    ASSERT_EQ(DriveBits(drive, sim::kTargetPositionIndex, 0), static_cast<std::uint64_t>(written));
    node = RestartChannel(node);
    value = 0;
    const int result = DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, kLateMs + kReadMs);
    EXPECT_EQ(result, DRX_OK);
    EXPECT_EQ(value, written);
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestartTest,
                         ::testing::Values(Restart::kStopStart, Restart::kChannelCloseOpen,
                                           Restart::kDeviceCloseOpen),
                         RestartName);

// Many reads in a row give up while the drive answers later than kDrxLateAnswerLimitMs; then a
// write. Every marker register is owed by then, and the reads after the write
// take the value written or time out: one that waits past the late answers takes the value
// written, never one of them. With 300 reads the node reaches its bound of owed requests: the reads
// past it send nothing, and the read after the write waits for the late answers before it goes out.
// Four drives, each with its own number of reads that gave up, wait beside each other; each delay
// is a suite of its own, so that the two wait beside each other too.
class ManyLateAnswersTest : public DravexSimTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyLateAnswersTest, ReadsAfterAWriteTakeTheValueWrittenOrTimeOut) {
    const int delayMs = GetParam();
    constexpr int kGaveUp[] = {6, 10, 50, 300};
    constexpr std::size_t kDrives = std::size(kGaveUp);
    std::vector<DriveConfig> drives;
    for (std::size_t i = 0; i < kDrives; ++i) {
        drives.push_back(Drive(DriveFamily::kK204, static_cast<std::uint8_t>(i + 1)));
    }
    Start(drives);
    std::vector<int> nodes;
    for (std::size_t i = 0; i < kDrives; ++i) {
        nodes.push_back(Connect(static_cast<int>(i + 1)));
        ASSERT_TRUE(added[i]->SetValue(sim::kTargetPositionIndex, 0, 222));
        line.SetFault(*added[i],
                      {.kind = LineFault::Kind::kLate, .delay = std::chrono::milliseconds(delayMs)});
    }
    const std::int32_t written = 333;
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < kDrives; ++i) {
        readers.emplace_back([&, i] {
            SCOPED_TRACE(kGaveUp[i]);
            const int node = nodes[i];
            std::int32_t value = 0;
            for (int read = 0; read < kGaveUp[i]; ++read) {
                EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, 0),
                          DRX_WARN_TIMEOUT);
            }
            ASSERT_EQ(DravexMCSetRegister(node, sim::kTargetPositionIndex, 0, &written, 4), DRX_OK);
            EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, 0),
                      DRX_WARN_TIMEOUT);
            value = 0;
            EXPECT_EQ(DravexMCGetRegister(node, sim::kTargetPositionIndex, 0, &value, 4, delayMs + kReadMs),
                      DRX_OK);
            EXPECT_EQ(value, written);
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (std::size_t i = 0; i < kDrives; ++i) {
        SCOPED_TRACE(kGaveUp[i]);
        line.SetFault(*added[i], LineFault{});
        std::int32_t value = 0;
        EXPECT_EQ(DravexMCGetRegister(nodes[i], sim::kTargetPositionIndex, 0, &value, 4, kReadMs), DRX_OK);
        EXPECT_EQ(value, written);
        EXPECT_EQ(DriveBits(*added[i], sim::kTargetPositionIndex, 0), static_cast<std::uint64_t>(written));
    }
}

INSTANTIATE_TEST_SUITE_P(Late3500, ManyLateAnswersTest, ::testing::Values(3500), DelayName);
INSTANTIATE_TEST_SUITE_P(Late5000, ManyLateAnswersTest, ::testing::Values(5000), DelayName);

// Another process reads the port too and takes lines that the channel's poll had already
// reported: the channel keeps running, and only the line's real hang-up ends it.
TEST_F(DravexSimTest, AnotherReaderOfThePortDoesNotEndTheChannel) {
    OtherReader other(line.SlavePath());
    ASSERT_TRUE(other.Opened()) << std::strerror(errno);
    Start({Drive(DriveFamily::kK204, 1)});
    const int node = Connect(1);
    const pid_t receiveThread = ThreadNamed("drx-rx-");
    ASSERT_NE(receiveThread, 0);

    other.Start();
    // Statuswords the drive sends by itself, each once the channel waits for input again: at
    // least kLines, and on until the other reader has taken some (on a loaded machine it may get
    // no turn for a long time).
    constexpr int kLines = 2000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; (i < kLines || other.Taken() == 0) && std::chrono::steady_clock::now() < deadline &&
                    dravex.CommStatus() == DRX_COMM_RUNNING;
         ++i) {
        ASSERT_TRUE(WaitUntil([&] { return ThreadSleeps(receiveThread); }));
        line.InjectBytes("0x01 W 0x6041 " + std::to_string(i & 0xFF) + "\r");
    }
    other.Stop();
    EXPECT_GT(other.Taken(), 0) << "the other reader took nothing: the test proved nothing";
    EXPECT_EQ(dravex.CommStatus(), DRX_COMM_RUNNING);

    // Ends a line the other reader took a part of; the line sends it ahead of the answer below.
    line.InjectBytes("\r");
    std::int32_t position = -1;
    EXPECT_EQ(drxMCCFPOGetActualPosition(node, &position, kReadMs), DRX_OK);
    EXPECT_EQ(position, 0);
    line.HangUp();
    EXPECT_TRUE(WaitUntil([&] { return dravex.CommStatus() == DRX_COMM_ERROR; }));
}

int IgnoreStatusword(int, std::uint32_t, std::uint32_t) {
    return 0;
}

// Another process on the port takes most answers while statusword reads run, marker reads and
// their answers included. Once it has gone, every read takes its answer again, however many
// answers were lost before.
TEST_F(DravexSimTest, ReadsTakeTheirAnswersAgainOnceAnotherReaderOfThePortHasGone) {
    OtherReader other(line.SlavePath());
    ASSERT_TRUE(other.Opened()) << std::strerror(errno);
    Start({Drive(DriveFamily::kK204, 1)});
    const int node = Connect(1);
    // The program's transport follows the statusword so: its values go through the dispatch thread.
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, IgnoreStatusword), DRX_OK);

    // Reads until the other reader has taken the answers of ten.
    other.Start();
    constexpr int kLost = 10;
    int lost = 0;
    std::uint16_t statusword = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lost < kLost && std::chrono::steady_clock::now() < deadline) {
        lost += DravexMCGetRegister(node, sim::kStatuswordIndex, 0, &statusword, 2, 100) == DRX_WARN_TIMEOUT;
    }
    other.Stop();
    ASSERT_EQ(lost, kLost) << "the other reader took too few answers: the test proves nothing";

    line.InjectBytes("\r");  // ends a line the other reader took a part of
    for (int i = 0; i < 10; ++i) {
        statusword = 0;
        EXPECT_EQ(DravexMCGetRegister(node, sim::kStatuswordIndex, 0, &statusword, 2, kReadMs), DRX_OK) << i;
        EXPECT_EQ(statusword, added[0]->Peek(sim::kStatuswordIndex, 0)->Bits()) << i;
    }
}

TEST_F(DravexSimTest, ALineThatGoesAwayEndsTheChannelAndReadsFailWithoutHanging) {
    Start({Drive(DriveFamily::kK204, 1)});
    const int node = Connect(1);
    line.HangUp();
    ASSERT_TRUE(WaitUntil([&] { return dravex.CommStatus() == DRX_COMM_ERROR; }));
    std::uint16_t statusword = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(drxMCCEDCGetStatusWord(node, &statusword, 500), DRX_ERR_CHANNEL_STATE);
    EXPECT_EQ(drxMCCEDCSetControlWord(node, 6), DRX_ERR_CHANNEL_STATE);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kinetra::serialpath::test
