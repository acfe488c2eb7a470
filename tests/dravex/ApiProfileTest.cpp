// libdravex2.so's drive-profile register functions over the fake back-ends: every plain member
// against its register, width and output kind, and the members that do more.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "DravexFixture.h"

namespace kinetra::dravex::test {
namespace {

namespace be = backend;

// What a plain getter stores, by the register's table entry.
enum class Out { kU8, kU16, kBits32, kIntFromByte, kIntFromU16, kIntFromI16 };
using enum Out;

// A setter or getter with its value type erased, and the size of that type.
struct Setter {
    // A null entry leaves `call` empty and `size` at 0, and the plain-member test checks `call` to
    // skip the write step for read-only registers.
    Setter(std::nullptr_t) {}
    template <typename V>
    Setter(int (*fn)(int, V)) : size(sizeof(V)) {
        // The cast keeps only the bits that fit V, so one 64-bit test value can drive setters of
        // every width; 0x9ABC reaches a 16-bit setter unchanged.
        call = [fn](int node, std::uint64_t bits) { return fn(node, static_cast<V>(bits)); };
    }
    std::function<int(int, std::uint64_t)> call;
    // Equals sizeof(V), and the plain-member test compares it with the register's written width,
    // so a setter whose parameter type is wider or narrower than its register fails there.
    std::size_t size = 0;
};

// Erases the getter's output pointer to `void*` and keeps sizeof(T), so one loop can call every
// getter on the same scratch buffer and check that it stores exactly that many bytes.
struct Getter {
    template <typename T>
    Getter(int (*fn)(int, T*, int)) : size(sizeof(T)) {
        // The `void*` is cast back to T*, so the buffer passed in must be aligned for T; the
        // plain-member test uses an `alignas(8)` buffer for this.
        call = [fn](int node, void* out, int timeoutMs) { return fn(node, static_cast<T*>(out), timeoutMs); };
    }
    std::function<int(int, void*, int)> call;
    std::size_t size = 0;
};

// One table row: the register is `index` plus `subindex`, `name` labels failures through
// SCOPED_TRACE, and `out` selects both the written width and the stored value and size.
struct PlainMember {
    Setter setter;
    Getter getter;
    const char* name;
    std::uint16_t index;
    std::uint8_t subindex;
    Out out;
};

// The plain members as the interface lists them.
const PlainMember kPlainMembers[] = {
    {Setter(&drxMCCEDCSetControlWord), Getter(&drxMCCEDCGetControlWord), "drxMCCEDCGetControlWord", 0x6040, 0,
     kU16},
    {nullptr, Getter(&drxMCCEDCGetStatusWord), "drxMCCEDCGetStatusWord", 0x6041, 0, kU16},
    {Setter(&drxMCCEDCSetCurrentMode), Getter(&drxMCCEDCGetCurrentMode), "drxMCCEDCGetCurrentMode", 0x2300, 0,
     kIntFromByte},
    {Setter(&drxMCCEDCSetRemoteControl), Getter(&drxMCCEDCGetRemoteControl), "drxMCCEDCGetRemoteControl",
     0x2400, 0, kIntFromByte},
    {Setter(&drxMCCEDCSetCommandSource), Getter(&drxMCCEDCGetCommandSource), "drxMCCEDCGetCommandSource",
     0x2330, 0, kIntFromByte},
    {nullptr, Getter(&drxMCCEDDGetSupportedDriveModes), "drxMCCEDDGetSupportedDriveModes", 0x6502, 0,
     kBits32},
    {Setter(&drxMCCEDDSetDIOPolarity), Getter(&drxMCCEDDGetDIOPolarity), "drxMCCEDDGetDIOPolarity", 0x2A01, 1,
     kU16},
    {nullptr, Getter(&drxMCCEDDGetDIOValue), "drxMCCEDDGetDIOValue", 0x2A01, 2, kBits32},
    {Setter(&drxMCCEDDSetGPIOPolarity), Getter(&drxMCCEDDGetGPIOPolarity), "drxMCCEDDGetGPIOPolarity", 0x2A02,
     1, kU16},
    {Setter(&drxMCCEDDSetGPIOValue), Getter(&drxMCCEDDGetGPIOValue), "drxMCCEDDGetGPIOValue", 0x2A02, 2,
     kU16},
    {Setter(&drxMCCEDDSetGPIOSelect), Getter(&drxMCCEDDGetGPIOSelect), "drxMCCEDDGetGPIOSelect", 0x2611, 0,
     kU16},
    {nullptr, Getter(&drxMCCEDDGetAnalog1Value), "drxMCCEDDGetAnalog1Value", 0x2A03, 1, kBits32},
    {nullptr, Getter(&drxMCCEDDGetAnalog2Value), "drxMCCEDDGetAnalog2Value", 0x2A03, 2, kBits32},
    {Setter(&drxMCCEENSetMotorRatedCurrent), Getter(&drxMCCEENGetMotorRatedCurrent),
     "drxMCCEENGetMotorRatedCurrent", 0x6075, 0, kBits32},
    {Setter(&drxMCCEENSetMaximumCurrent), Getter(&drxMCCEENGetMaximumCurrent), "drxMCCEENGetMaximumCurrent",
     0x6073, 0, kBits32},
    {nullptr, Getter(&drxMCCEENGetActualCurrent), "drxMCCEENGetActualCurrent", 0x6078, 0, kBits32},
    {Setter(&drxMCCEENSetMinimumDCLCVoltage), Getter(&drxMCCEENGetMinimumDCLCVoltage),
     "drxMCCEENGetMinimumDCLCVoltage", 0x2101, 0, kBits32},
    {Setter(&drxMCCEENSetMaximumDCLCVoltage), Getter(&drxMCCEENGetMaximumDCLCVoltage),
     "drxMCCEENGetMaximumDCLCVoltage", 0x2102, 0, kBits32},
    {nullptr, Getter(&drxMCCEENGetActualDCLCVoltage), "drxMCCEENGetActualDCLCVoltage", 0x6079, 0, kBits32},
    {Setter(&drxMCCEENSetMinimumTemperature), Getter(&drxMCCEENGetMinimumTemperature),
     "drxMCCEENGetMinimumTemperature", 0x2110, 0, kBits32},
    {Setter(&drxMCCEENSetMaximumTemperature), Getter(&drxMCCEENGetMaximumTemperature),
     "drxMCCEENGetMaximumTemperature", 0x2111, 0, kBits32},
    {nullptr, Getter(&drxMCCEENGetActualTemperature), "drxMCCEENGetActualTemperature", 0x2112, 0, kBits32},
    {Setter(&drxMCCEFGSetPosEncResolution), Getter(&drxMCCEFGGetPosEncResolution),
     "drxMCCEFGGetPosEncResolution", 0x608F, 1, kU16},
    {Setter(&drxMCCEFGSetPosEncType), Getter(&drxMCCEFGGetPosEncType), "drxMCCEFGGetPosEncType", 0x2312, 0,
     kIntFromByte},
    {Setter(&drxMCCEFGSetPosEncSwapMode), Getter(&drxMCCEFGGetPosEncSwapMode), "drxMCCEFGGetPosEncSwapMode",
     0x2311, 0, kIntFromByte},
    {Setter(&drxMCCEFGSetPolarity), Getter(&drxMCCEFGGetPolarity), "drxMCCEFGGetPolarity", 0x607E, 0,
     kIntFromByte},
    {Setter(&drxMCCEFGSetHallsOffset), Getter(&drxMCCEFGGetHallsOffset), "drxMCCEFGGetHallsOffset", 0x6511, 0,
     kU8},
    {Setter(&drxMCCEMDSetMotorType), Getter(&drxMCCEMDGetMotorType), "drxMCCEMDGetMotorType", 0x6402, 0,
     kIntFromU16},
    {Setter(&drxMCCEMDSetMotorPairPoles), Getter(&drxMCCEMDGetMotorPairPoles), "drxMCCEMDGetMotorPairPoles",
     0x2301, 0, kU8},
    {Setter(&drxMCCEMDSetMotorConnection), Getter(&drxMCCEMDGetMotorConnection),
     "drxMCCEMDGetMotorConnection", 0x6410, 3, kIntFromByte},
    {Setter(&drxMCCEMDSetMotorPhasingCurrent), Getter(&drxMCCEMDGetMotorPhasingCurrent),
     "drxMCCEMDGetMotorPhasingCurrent", 0x2100, 3, kBits32},
    {Setter(&drxMCCEMDSetMotorPhasingTime), Getter(&drxMCCEMDGetMotorPhasingTime),
     "drxMCCEMDGetMotorPhasingTime", 0x2100, 2, kBits32},
    {Setter(&drxMCCEMDSetMotorPhasingMode), Getter(&drxMCCEMDGetMotorPhasingMode),
     "drxMCCEMDGetMotorPhasingMode", 0x2212, 0, kIntFromByte},
    {Setter(&drxMCCEMDSetMotorPhasingType), Getter(&drxMCCEMDGetMotorPhasingType),
     "drxMCCEMDGetMotorPhasingType", 0x2100, 1, kIntFromByte},
    {Setter(&drxMCCESCSetCANBaudRate), Getter(&drxMCCESCGetCANBaudRate), "drxMCCESCGetCANBaudRate", 0x2100, 0,
     kIntFromByte},
    {nullptr, Getter(&drxMCCEDDGetNodeID), "drxMCCEDDGetNodeID", 0x2000, 1, kU8},
    {Setter(&drxMCCESCSetSoftwareNodeID), Getter(&drxMCCESCGetSoftwareNodeID), "drxMCCESCGetSoftwareNodeID",
     0x2001, 0, kU8},
    {nullptr, Getter(&drxMCCFPOGetDemandPosition), "drxMCCFPOGetDemandPosition", 0x6062, 0, kBits32},
    {nullptr, Getter(&drxMCCFPOGetActualPosition), "drxMCCFPOGetActualPosition", 0x6064, 0, kBits32},
    {Setter(&drxMCCFPOSetFollowingErrorWindow), Getter(&drxMCCFPOGetFollowingErrorWindow),
     "drxMCCFPOGetFollowingErrorWindow", 0x6065, 0, kBits32},
    {Setter(&drxMCCFPOSetFollowingErrorTimeout), Getter(&drxMCCFPOGetFollowingErrorTimeout),
     "drxMCCFPOGetFollowingErrorTimeout", 0x6066, 0, kU16},
    {Setter(&drxMCCFPOSetPositionWindow), Getter(&drxMCCFPOGetPositionWindow), "drxMCCFPOGetPositionWindow",
     0x6067, 0, kBits32},
    {Setter(&drxMCCFPOSetPositionWindowTime), Getter(&drxMCCFPOGetPositionWindowTime),
     "drxMCCFPOGetPositionWindowTime", 0x6068, 0, kU16},
    {nullptr, Getter(&drxMCCFVEGetDemandVelocity), "drxMCCFVEGetDemandVelocity", 0x606B, 0, kBits32},
    {nullptr, Getter(&drxMCCFVEGetActualVelocity), "drxMCCFVEGetActualVelocity", 0x606C, 0, kBits32},
    {Setter(&drxMCCFVESetVelocityWindow), Getter(&drxMCCFVEGetVelocityWindow), "drxMCCFVEGetVelocityWindow",
     0x606D, 0, kU16},
    {Setter(&drxMCCFVESetVelocityWindowTime), Getter(&drxMCCFVEGetVelocityWindowTime),
     "drxMCCFVEGetVelocityWindowTime", 0x606E, 0, kU16},
    {Setter(&drxMCMOHOSetSwitchSearchVelocity), Getter(&drxMCMOHOGetSwitchSearchVelocity),
     "drxMCMOHOGetSwitchSearchVelocity", 0x6099, 1, kBits32},
    {Setter(&drxMCMOHOSetZeroSearchVelocity), Getter(&drxMCMOHOGetZeroSearchVelocity),
     "drxMCMOHOGetZeroSearchVelocity", 0x6099, 2, kBits32},
    {Setter(&drxMCMOHOSetAcceleration), Getter(&drxMCMOHOGetAcceleration), "drxMCMOHOGetAcceleration", 0x609A,
     0, kBits32},
    {Setter(&drxMCMOHOSetHomingMethod), Getter(&drxMCMOHOGetHomingMethod), "drxMCMOHOGetHomingMethod", 0x6098,
     0, kU8},
    {Setter(&drxMCMOPPSetTargetPosition), Getter(&drxMCMOPPGetTargetPosition), "drxMCMOPPGetTargetPosition",
     0x607A, 0, kBits32},
    {Setter(&drxMCMOPPSetMinSWPosLimit), Getter(&drxMCMOPPGetMinSWPosLimit), "drxMCMOPPGetMinSWPosLimit",
     0x607B, 1, kBits32},
    {Setter(&drxMCMOPPSetMaxSWPosLimit), Getter(&drxMCMOPPGetMaxSWPosLimit), "drxMCMOPPGetMaxSWPosLimit",
     0x607B, 2, kBits32},
    {Setter(&drxMCMOPVSetTargetVelocity), Getter(&drxMCMOPVGetTargetVelocity), "drxMCMOPVGetTargetVelocity",
     0x60FF, 0, kBits32},
    {Setter(&drxMCMOVESetPWMDuty), Getter(&drxMCMOVEGetPWMDuty), "drxMCMOVEGetPWMDuty", 0x2702, 0, kU16},
    {Setter(&drxMCMOVESetPWMOffset), Getter(&drxMCMOVEGetPWMOffset), "drxMCMOVEGetPWMOffset", 0x2703, 0, kU8},
    {Setter(&drxMCPROFSetMaxProfileVelocity), Getter(&drxMCPROFGetMaxProfileVelocity),
     "drxMCPROFGetMaxProfileVelocity", 0x607F, 0, kBits32},
    {Setter(&drxMCPROFSetMaxMotorSpeed), Getter(&drxMCPROFGetMaxMotorSpeed), "drxMCPROFGetMaxMotorSpeed",
     0x6080, 0, kBits32},
    {Setter(&drxMCPROFSetMaxAcceleration), Getter(&drxMCPROFGetMaxAcceleration),
     "drxMCPROFGetMaxAcceleration", 0x60C5, 0, kBits32},
    {Setter(&drxMCPROFSetMaxDeceleration), Getter(&drxMCPROFGetMaxDeceleration),
     "drxMCPROFGetMaxDeceleration", 0x60C6, 0, kBits32},
    {Setter(&drxMCPROFSetProfileVelocity), Getter(&drxMCPROFGetProfileVelocity),
     "drxMCPROFGetProfileVelocity", 0x6081, 0, kBits32},
    {Setter(&drxMCPROFSetProfileAcceleration), Getter(&drxMCPROFGetProfileAcceleration),
     "drxMCPROFGetProfileAcceleration", 0x6083, 0, kBits32},
    {Setter(&drxMCPROFSetProfileDeceleration), Getter(&drxMCPROFGetProfileDeceleration),
     "drxMCPROFGetProfileDeceleration", 0x6084, 0, kBits32},
    {Setter(&drxMCPROFSetQuickStopDeceleration), Getter(&drxMCPROFGetQuickStopDeceleration),
     "drxMCPROFGetQuickStopDeceleration", 0x6085, 0, kBits32},
    {Setter(&drxMCPROFSetMotionProfileType), Getter(&drxMCPROFGetMotionProfileType),
     "drxMCPROFGetMotionProfileType", 0x6086, 0, kIntFromI16},
};

// Bytes written, and the bytes a getter stores.
std::size_t WidthOf(Out out) {
    // Returns the bytes a setter writes to the register. The three int kinds still write 1 or 2
    // bytes even though their getters store a 4-byte int.
    switch (out) {
        case kU8:
        case kIntFromByte:
            return 1;
        case kU16:
        case kIntFromU16:
        case kIntFromI16:
            return 2;
        case kBits32:
            return 4;
    }
    // Reached only for a value outside the enum.
    return 0;
}

// Size of the getter's output object. kIntFromByte, for example, writes 1 byte but stores a 4-byte
// int, so every kind other than kU8 and kU16 gives 4.
std::size_t StoredSize(Out out) {
    switch (out) {
        case kU8:
            return 1;
        case kU16:
            return 2;
        default:
            return 4;
    }
}

// The drive's answer carries bits above every register's width; the getter keeps what its kind
// says.
constexpr std::int64_t kAnswer = 0x123456789ABCDEF0;

// Expected output for kAnswer 0x123456789ABCDEF0. The low byte is 0xF0, which is 240. The low 16
// bits are 0xDEF0, which is 57072 unsigned or 57072 - 65536 = -8464 signed. The low 32 bits are
// 0x9ABCDEF0.
std::int64_t Stored(Out out) {
    switch (out) {
        case kU8:
            return 0xF0;
        case kU16:
            return 0xDEF0;
        case kBits32:
            return 0x9ABCDEF0;
        case kIntFromByte:
            return 240;
        case kIntFromU16:
            return 57072;
        case kIntFromI16:
            return -8464;
    }
    // Reached only for a value outside the enum.
    return 0;
}

// The setters write a value with the top bit of its width set, so the line shows it negative.
std::uint64_t SetterValue(std::size_t width) {
    // Gives 0x9A, 0x9ABC or 0x9ABCDEF0 for widths 1, 2 and 4. Any other width gets the 4-byte
    // value.
    return width == 1 ? 0x9A : width == 2 ? 0x9ABC : 0x9ABCDEF0;
}

// Shifts the top byte of the width up to bit 63, then shifts back arithmetically. For 0x9ABC and
// width 2 the shift is 48, and the result is 39612 - 65536 = -25924. Width must be between 1 and
// 8, because width 0 would shift by 64.
std::int64_t SignExtended(std::uint64_t bits, std::size_t width) {
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<std::int64_t>(bits << shift) >> shift;
}

// Reads the value back at the size StoredSize gives for the kind. memcpy avoids type-punning the
// byte buffer. The default branch covers the three int kinds, which are 4-byte ints.
std::int64_t ReadStored(const unsigned char* buffer, Out out) {
    switch (out) {
        case kU8:
            return buffer[0];
        case kU16: {
            std::uint16_t v;
            std::memcpy(&v, buffer, sizeof v);
            return v;
        }
        case kBits32: {
            std::uint32_t v;
            std::memcpy(&v, buffer, sizeof v);
            return v;
        }
        default: {
            int v;
            std::memcpy(&v, buffer, sizeof v);
            return v;
        }
    }
}

// Fill byte for scratch buffers. A byte still holding it after a call shows the callee did not
// write there.
constexpr unsigned char kUntouched = 0xEE;

// Each TEST_P runs once for each back-end listed in the instantiation at the end of the file.
class ProfileTest : public DravexTest, public ::testing::WithParamInterface<BackendVariant> {
  protected:
    // Connects node 1 and records how many messages have gone out so far, so each test can index
    // its own messages from `sentAfterConnect`. `hideMarkerReads` is set before Open.
    void SetUpNode() {
        hideMarkerReads = true;
        Open(GetParam());
        Start();
        ASSERT_EQ(Connect(1, &node), 0);
        sentAfterConnect = SentCount();
    }

    // Checks the next sent message: a write of the low `width` bytes of bits.
    void ExpectWrite(int index, std::uint32_t address, std::uint64_t bits, std::size_t width) const {
        const Sent sent = SentMessage(index);
        EXPECT_EQ(sent.op, 'W');
        EXPECT_EQ(sent.node, 1);
        EXPECT_EQ(sent.address, address);
        // A text line carries the value as a signed decimal of the written width, so the expected
        // value is sign-extended; 0x9ABC at width 2 is expected as -25924. A frame carries a byte
        // length and the raw bits.
        if (variant.lines) {
            EXPECT_EQ(sent.value, SignExtended(bits, width));
        } else {
            EXPECT_EQ(sent.length, static_cast<int>(width));
            EXPECT_EQ(static_cast<std::uint64_t>(sent.value), bits);
        }
    }

    // Checks only the operation, the node and the address, because a read request carries no
    // value.
    void ExpectRead(int index, std::uint32_t address) const {
        const Sent sent = SentMessage(index);
        EXPECT_EQ(sent.op, 'R');
        EXPECT_EQ(sent.node, 1);
        EXPECT_EQ(sent.address, address);
    }

    // Handle filled by Connect, passed to every API call.
    int node = 0;
    // Message count right after connecting. Tests that send other traffic before their checks
    // re-base it.
    int sentAfterConnect = 0;
};

// Name generator for the instantiation, so each test name carries its back-end's name.
std::string VariantName(const ::testing::TestParamInfo<BackendVariant>& info) {
    return info.param.name;
}

// Index in the low 16 bits and subindex from bit 16, since `<<` binds tighter than `|`. Index
// 0x2000 with subindex 1 gives 0x12000, and 0x2500 with subindex 1 gives 0x12500.
constexpr std::uint32_t Address(std::uint16_t index, std::uint8_t subindex) {
    return index | static_cast<std::uint32_t>(subindex) << 16;
}

// ---------------------------------------------------------------------------------------------
// Plain members

TEST_P(ProfileTest, EveryPlainMemberWritesAndReadsItsRegisterAtItsWidth) {
    SetUpNode();
    // Running index of the next expected message. Each write and each read adds exactly one.
    int sent = sentAfterConnect;
    for (const PlainMember& m : kPlainMembers) {
        SCOPED_TRACE(m.name);
        const std::uint32_t address = Address(m.index, m.subindex);
        const std::size_t width = WidthOf(m.out);
        // Only entries with a setter write first, so read-only registers contribute one message
        // and the others two.
        if (m.setter.call) {
            EXPECT_EQ(m.setter.size, width);
            const std::uint64_t bits = SetterValue(width);
            // The written value has the top bit of its width set, so the line form must show it as
            // negative.
            ASSERT_EQ(m.setter.call(node, bits), 0);
            ExpectWrite(sent++, address, bits, width);
        }
        ASSERT_EQ(m.getter.size, StoredSize(m.out));
        // An 8-byte answer carrying bits above every register's width, so the check after the read
        // shows the getter truncates to its kind rather than copying the whole answer.
        fake->setAnswer(1, address, kAnswer, 8);
        // Sixteen bytes leave room after the largest 4-byte output to catch an overwrite. The
        // alignment covers the cast inside Getter.
        alignas(8) unsigned char buffer[16];
        std::memset(buffer, kUntouched, sizeof buffer);
        ASSERT_EQ(m.getter.call(node, buffer, 1000), 0);
        ExpectRead(sent++, address);
        EXPECT_EQ(ReadStored(buffer, m.out), Stored(m.out));
        // Every byte past the output object must still hold kUntouched.
        for (std::size_t i = m.getter.size; i < sizeof buffer; ++i) {
            EXPECT_EQ(buffer[i], kUntouched) << "byte " << i;
        }
        // Clears this register's answer before the next entry and scripts the marker answers for
        // node 1 again.
        fake->clearAnswers();
        ScriptMarkerAnswers(1);
    }
    // No message went out beyond the ones counted in the loop.
    EXPECT_EQ(SentCount(), sent);
}

TEST_P(ProfileTest, GetterThatTimesOutLeavesItsOutputAsItWas) {
    SetUpNode();
    // With no answers scripted, every read below waits out its timeout.
    fake->clearAnswers();
    std::uint16_t controlword = 0xBEEF;
    // The control-word getter is checked against its raw return code, while the next two calls are
    // checked against DRX_WARN_TIMEOUT.
    EXPECT_EQ(drxMCCEDCGetControlWord(node, &controlword, 30), static_cast<int>(0x8020000Au));
    EXPECT_EQ(controlword, 0xBEEF);
    std::int32_t position = -5;
    // A zero timeout still returns the timeout warning, not some other code.
    EXPECT_EQ(drxMCCFPOGetActualPosition(node, &position, 0), DRX_WARN_TIMEOUT);
    EXPECT_EQ(position, -5);
    char text[kDrxTextBufferSize] = "unread";
    // On timeout the text getter leaves the whole caller buffer as it was, including the old
    // string.
    EXPECT_EQ(drxMCCEDDGetDeviceName(node, text, 10), DRX_WARN_TIMEOUT);
    EXPECT_STREQ(text, "unread");
}

TEST_P(ProfileTest, NodeChecksComeFirstAndANullOutputSendsNothing) {
    SetUpNode();
    std::uint16_t value = 0;
    // A node handle that is not known is rejected before anything else.
    EXPECT_EQ(drxMCCEDCGetControlWord(node + 1000, &value, 10), DRX_ERR_UNKNOWN_NODE);
    EXPECT_EQ(drxMCCEDCSetControlWord(node + 1000, 6), DRX_ERR_UNKNOWN_NODE);
    // The null output does not change the result here, so the node check is done before the
    // argument check.
    EXPECT_EQ(drxMCCEDCGetControlWord(node + 1000, nullptr, 10), DRX_ERR_UNKNOWN_NODE);
    int other = 0;
    // Connecting to node 2, which does not answer, with a zero timeout still yields a handle, and
    // that handle can then be disconnected.
    ASSERT_EQ(drxMCConnect(channel, 2, 0, &other), DRX_WARN_TIMEOUT);
    ASSERT_EQ(drxMCDisconnect(other), 0);
    // After the disconnect, setters and getters on that handle report not connected.
    EXPECT_EQ(drxMCCEDCSetControlWord(other, 6), DRX_ERR_NOT_CONNECTED);
    EXPECT_EQ(drxMCCEDCGetStatusWord(other, &value, 10), DRX_ERR_NOT_CONNECTED);
    // Re-based because the connect attempt above sent traffic of its own.
    sentAfterConnect = SentCount();

    // Each of these calls has a null output and must fail without sending a request.
    EXPECT_EQ(drxMCCEDCGetControlWord(node, nullptr, 10), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drxMCCEDCGetStatusWord(node, nullptr, 10), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drxMCCEDCGetStatus(node, nullptr, 10), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drxMCCEDCGetModeOfOperation(node, nullptr, 10), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(drxMCCEDDGetSoftwareVersion(node, nullptr, 10), DRX_ERR_INVALID_ARGUMENT);
    std::int32_t a = 0;
    // One null among three outputs is enough to refuse the call.
    EXPECT_EQ(drxMCCFPOGetControlParams(node, &a, nullptr, &a, 10), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SentCount(), sentAfterConnect);
}

TEST_P(ProfileTest, BothNodeIdNamesReadTheNodeIdRegister) {
    SetUpNode();
    // Answers subindex 1 of 0x2000, the same register the table gives drxMCCEDDGetNodeID.
    fake->setAnswer(1, 0x12000, 1, 1);
    std::uint8_t id = 0;
    ASSERT_EQ(drxMCCESCGetNodeID(node, &id, 1000), 0);
    EXPECT_EQ(id, 1);
    ExpectRead(sentAfterConnect, 0x12000);
}

// ---------------------------------------------------------------------------------------------
// The queue drain of the statusword getters

// A handler that keeps the dispatch thread busy until released.
std::atomic<bool> holdDispatch{false};
// Set by HoldingHandler once the dispatch thread is inside it.
std::atomic<bool> dispatchHeld{false};

// Signals entry, then sleeps in 1 ms steps until released. The 5 s deadline makes sure the
// dispatch thread is freed even if the test never clears `holdDispatch`.
int HoldingHandler(int, std::uint32_t, std::uint32_t) {
    dispatchHeld = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (holdDispatch && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

TEST_P(ProfileTest, StatuswordGettersWaitForTheQueueToDrainOthersDoNot) {
    SetUpNode();
    // Registers the blocking handler for 0x6064 subindex 0, so a value pushed for that register
    // parks the dispatch thread.
    ASSERT_EQ(DravexMCSetEventHandler(node, 0x6064, 0, HoldingHandler), 0);
    fake->setAnswer(1, 0x6041, 0x0237, 2);
    fake->setAnswer(1, 0x6040, 0x000F, 2);

    // Runs the same check first for GetStatusWord and then for GetStatus, since both must wait.
    for (bool status : {false, true}) {
        SCOPED_TRACE(status ? "GetStatus" : "GetStatusWord");
        holdDispatch = true;
        dispatchHeld = false;
        // An unsolicited value from node 1 that starts the handler on the dispatch thread.
        PushValue(1, 0x6064, 1);
        // Waits until the handler is actually running, so the queue is known to be busy before the
        // getters are called.
        ASSERT_TRUE(WaitUntil([] { return dispatchHeld.load(); }));
        const int before = SentCount();

        // Not draining: the controlword request goes out at once (its answer waits behind the
        // handler, so the read times out).
        std::uint16_t controlword = 0;
        EXPECT_EQ(drxMCCEDCGetControlWord(node, &controlword, 20), DRX_WARN_TIMEOUT);
        // Exactly one message went out: the control-word request.
        EXPECT_EQ(SentCount(), before + 1);

        // Starts at 1, so a result of 0 is only seen if the reader's call succeeded.
        std::atomic<int> result{1};
        int state = -1;
        std::uint16_t statusword = 0;
        std::thread reader([&] {
            result = status ? drxMCCEDCGetStatus(node, &state, 3000)
                            : drxMCCEDCGetStatusWord(node, &statusword, 3000);
        });
        // Gives the reader 50 ms in which it would send its request if it did not wait for the
        // queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(SentCount(), before + 1) << "no request while the queue is being applied";
        // Releasing the handler lets the queue drain. The reader then sends its request, and the
        // scripted 0x0237 answer completes it.
        holdDispatch = false;
        reader.join();
        EXPECT_EQ(result.load(), 0);
        // The message after the control-word request is the status-word read.
        ExpectRead(before + 1, 0x6041);
        if (status) {
            // 0x0237 decodes to operation-enabled, matching the case table of the decode test.
            EXPECT_EQ(state, DRX_STATE_OPERATION_ENABLED);
        } else {
            EXPECT_EQ(statusword, 0x0237);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Members that do more

TEST_P(ProfileTest, GetStatusDecodesTheStatusword) {
    // Each status word is answered in turn, and the decoded state is compared with the table.
    SetUpNode();
    const struct {
        std::uint16_t statusword;
        int state;
    } cases[] = {
        {0x0210, 0}, {0x0000, 0}, {0x0233, 1}, {0x02B3, 2}, {0x0237, 3}, {0x0217, 4},
        {0x021F, 5}, {0x0218, 6}, {0x0250, 7}, {0x0231, 7}, {0x0040, 7}, {0x0021, 7},
        {0x0213, 7}, {0x025F, 7}, {0x0258, 7}, {0x0277, 7},
    };
    // State 7 is the result for every word in the table that matches no other state, for example
    // 0x0231 or 0x0040.
    for (const auto& c : cases) {
        fake->setAnswer(1, 0x6041, c.statusword, 2);
        int state = -1;
        ASSERT_EQ(drxMCCEDCGetStatus(node, &state, 1000), 0);
        EXPECT_EQ(state, c.state) << std::hex << c.statusword;
    }
    // Only the first request is checked; one read per case goes out.
    ExpectRead(sentAfterConnect, 0x6041);
}

TEST_P(ProfileTest, SetModeOfOperationWritesTheModeAndTheControlword) {
    SetUpNode();
    // The control word read back is 0x010F, and every write-back in the table is derived from it.
    fake->setAnswer(1, 0x6040, 0x010F, 2);
    const struct {
        int code;
        int operation;
        std::uint16_t controlword;
    } cases[] = {
        {DRX_MODE_PROFILE_POSITION, 1, 0x010F},      {DRX_MODE_VELOCITY, 2, 0x010F},
        {DRX_MODE_PROFILE_VELOCITY, 3, 0x012F},      {DRX_MODE_HOMING, 6, 0x010F},
        {DRX_MODE_INTERPOLATED_POSITION, 7, 0x010F},
    };
    // Each mode costs three messages in this order: control-word read, mode write, control-word
    // write.
    int sent = sentAfterConnect;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(drxMCCEDCSetModeOfOperation(node, c.code), 0);
        ExpectRead(sent++, 0x6040);
        // The mode register gets the operation number as one byte, for example 6 for homing.
        ExpectWrite(sent++, 0x6060, static_cast<std::uint64_t>(c.operation), 1);
        // The read word goes back unchanged except for profile velocity, which sets bit 5: 0x010F
        // | 0x20 gives 0x012F.
        ExpectWrite(sent++, 0x6040, c.controlword, 2);
    }
    EXPECT_EQ(SentCount(), sent);
}

TEST_P(ProfileTest, SetModeOfOperationRefusesAnUnknownCodeAfterReadingTheControlword) {
    SetUpNode();
    fake->setAnswer(1, 0x6040, 0x000F, 2);
    // Code 3 is in the refused list: API mode codes are not the register's operation numbers.
    for (int code : {8, 0, 3, 0x10, -1}) {
        EXPECT_EQ(drxMCCEDCSetModeOfOperation(node, code), static_cast<int>(0xC0200004u)) << code;
    }
    // Each refused call still sent its control-word read, one per code, and nothing more.
    EXPECT_EQ(SentCount(), sentAfterConnect + 5);
    for (int i = sentAfterConnect; i < SentCount(); ++i) {
        ExpectRead(i, 0x6040);
    }
}

TEST_P(ProfileTest, SetModeOfOperationStopsAtAFailedStep) {
    SetUpNode();
    // No answers, so nothing can complete the read except the answer pushed later.
    fake->clearAnswers();
    // The controlword read cannot be sent: nothing is written.
    fake->failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, be::BACKEND_ERR_BUS_OFF, 1);
    // A failed send returns the back-end error mapped through DrxBackendError.
    EXPECT_EQ(drxMCCEDCSetModeOfOperation(node, DRX_MODE_HOMING), DrxBackendError(be::BACKEND_ERR_BUS_OFF));
    // The failed send is not counted, so nothing went out.
    EXPECT_EQ(SentCount(), sentAfterConnect);

    // The mode write fails: the controlword is not written back. The answer to the controlword
    // read comes only once the failure is armed.
    std::thread drive([&] {
        ASSERT_EQ(WaitSent(sentAfterConnect + 1, 3000), 1);
        fake->failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, be::BACKEND_ERR_BUS_OFF, 1);
        PushValue(1, 0x6040, 0x000F, 2);
    });
    EXPECT_EQ(drxMCCEDCSetModeOfOperation(node, DRX_MODE_HOMING), DrxBackendError(be::BACKEND_ERR_BUS_OFF));
    drive.join();
    // Only the read went out: neither the mode nor the control word was written.
    EXPECT_EQ(SentCount(), sentAfterConnect + 1);
    ExpectRead(sentAfterConnect, 0x6040);
}

TEST_P(ProfileTest, GetModeOfOperationMapsTheRegisterBack) {
    SetUpNode();
    const struct {
        std::int64_t operation;
        int code;
    } cases[] = {{1, DRX_MODE_PROFILE_POSITION},
                 {2, DRX_MODE_VELOCITY},
                 {3, DRX_MODE_PROFILE_VELOCITY},
                 {6, DRX_MODE_HOMING},
                 {7, DRX_MODE_INTERPOLATED_POSITION}};
    // Each operation number the drive may report maps back to its API code.
    for (const auto& c : cases) {
        fake->setAnswer(1, 0x6060, c.operation, 1);
        int code = 0;
        ASSERT_EQ(drxMCCEDCGetModeOfOperation(node, &code, 1000), 0);
        EXPECT_EQ(code, c.code) << c.operation;
    }
    // Register values with no mapping return the raw error and leave the output as it was.
    for (std::int64_t operation : {-1LL, 0LL, 4LL, 5LL, 8LL, 255LL}) {
        fake->setAnswer(1, 0x6060, operation, 1);
        int code = 1234;
        EXPECT_EQ(drxMCCEDCGetModeOfOperation(node, &code, 1000), static_cast<int>(0xC0200004u)) << operation;
        EXPECT_EQ(code, 1234);
    }
}

TEST_P(ProfileTest, TextGettersCopyTheReceivedBytesAndANul) {
    SetUpNode();
    // "K204-Dr" with a NUL inside: eight bytes, least significant first.
    const char bytes[8] = {'K', '2', '0', '4', '\0', 'D', 'r', 'v'};
    // Packs the eight bytes with bytes[0] in the lowest byte, so byte i sits at bit 8*i.
    std::uint64_t packed = 0;
    for (int i = 0; i < 8; ++i) {
        packed |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    const struct {
        int (*fn)(int, char*, int);
        std::uint32_t address;
    } getters[] = {{drxMCCEDDGetDeviceName, 0x1008},
                   {drxMCCEDDGetHardwareVersion, 0x1009},
                   {drxMCCEDDGetSoftwareVersion, 0x100A}};
    int sent = sentAfterConnect;
    for (const auto& g : getters) {
        SCOPED_TRACE(g.address);
        // A frame carries what its length says; a text line always 8 bytes.
        const int length = variant.lines ? 8 : 5;
        fake->setAnswer(1, g.address, static_cast<std::int64_t>(packed), length);
        // Four spare bytes past the text buffer size let the check catch a write beyond it.
        char text[kDrxTextBufferSize + 4];
        std::memset(text, kUntouched, sizeof text);
        ASSERT_EQ(g.fn(node, text, 1000), 0);
        ExpectRead(sent++, g.address);
        EXPECT_EQ(std::memcmp(text, bytes, static_cast<std::size_t>(length)), 0);
        // The getter adds a NUL right after the received bytes.
        EXPECT_EQ(text[length], '\0');
        // Nothing past that NUL is written.
        for (std::size_t i = static_cast<std::size_t>(length) + 1; i < sizeof text; ++i) {
            EXPECT_EQ(static_cast<unsigned char>(text[i]), kUntouched) << i;
        }
    }
}

TEST_P(ProfileTest, CommandsWriteTheirWords) {
    SetUpNode();
    // The three commands are called in the order save, restore defaults, load, and the checks
    // below follow that order.
    ASSERT_EQ(drxMCCESCSaveParamsToNVM(node), 0);
    ASSERT_EQ(drxMCCESCRestoreDefaultParams(node), 0);
    ASSERT_EQ(drxMCCESCLoadParamsFromNVM(node), 0);
    ExpectWrite(sentAfterConnect, 0x11010, 0x65766173, 4);      // "save"
    // The second message comes from drxMCCESCRestoreDefaultParams: it writes this word to subindex
    // 1 of 0x2011.
    ExpectWrite(sentAfterConnect + 1, 0x11011, 0x64616F6C, 4);  // "load"
    // drxMCCESCLoadParamsFromNVM writes kDrxLoadCommandWord to 0x2008.
    ExpectWrite(sentAfterConnect + 2, 0x2008, kDrxLoadCommandWord, 4);
    EXPECT_EQ(SentCount(), sentAfterConnect + 3);
}

// Checks the exact text of a written line: node in hex, W, address in hex including the subindex
// bits, value as a signed decimal of the written width, then a carriage return.
TEST_F(DravexTest, CommandLinesAreExact) {
    Open(kTextLines);
    Start();
    int node = 0;
    ASSERT_EQ(Connect(1, &node), 0);
    const int sent = SentCount();
    ASSERT_EQ(drxMCCESCSaveParamsToNVM(node), 0);
    ASSERT_EQ(drxMCCFVESetVelocityWindow(node, 0xFFFF), 0);
    ASSERT_EQ(drxMCCEMDSetMotorPairPoles(node, 255), 0);
    ASSERT_EQ(drxMCMOPPSetTargetPosition(node, -100000), 0);
    // 0x65766173 printed in decimal is 1702257011.
    EXPECT_EQ(SentLine(sent), "0x01 W 0x11010 1702257011\r");
    // 0xFFFF written at width 2 prints as -1.
    EXPECT_EQ(SentLine(sent + 1), "0x01 W 0x606D -1\r");
    // 255 written at width 1 also prints as -1.
    EXPECT_EQ(SentLine(sent + 2), "0x01 W 0x2301 -1\r");
    EXPECT_EQ(SentLine(sent + 3), "0x01 W 0x607A -100000\r");
}

TEST_P(ProfileTest, ControlParamsWriteAndReadThreeRegistersInOrder) {
    SetUpNode();
    // Both families use subindexes 1 to 3 of their index, one 4-byte register per parameter.
    const struct {
        int (*set)(int, std::int32_t, std::int32_t, std::int32_t);
        int (*get)(int, std::int32_t*, std::int32_t*, std::int32_t*, int);
        std::uint16_t index;
    } families[] = {{drxMCCFPOSetControlParams, drxMCCFPOGetControlParams, 0x2500},
                    {drxMCCFVESetControlParams, drxMCCFVEGetControlParams, 0x2501}};
    int sent = sentAfterConnect;
    for (const auto& f : families) {
        SCOPED_TRACE(f.index);
        ASSERT_EQ(f.set(node, 4000, -50, 7), 0);
        ExpectWrite(sent++, Address(f.index, 1), 4000, 4);
        // -50 goes out as its 32-bit two's-complement bits.
        ExpectWrite(sent++, Address(f.index, 2), static_cast<std::uint32_t>(-50), 4);
        ExpectWrite(sent++, Address(f.index, 3), 7, 4);

        fake->setAnswer(1, Address(f.index, 1), 11, 4);
        fake->setAnswer(1, Address(f.index, 2), -22, 4);
        fake->setAnswer(1, Address(f.index, 3), 33, 4);
        std::int32_t a = 0;
        std::int32_t b = 0;
        std::int32_t c = 0;
        ASSERT_EQ(f.get(node, &a, &b, &c, 1000), 0);
        EXPECT_EQ(a, 11);
        EXPECT_EQ(b, -22);
        EXPECT_EQ(c, 33);
        // Reads go out in subindex order 1, 2, 3, after the three writes.
        for (std::uint8_t sub = 1; sub <= 3; ++sub) {
            ExpectRead(sent++, Address(f.index, sub));
        }
        // Clears this family's answers so they cannot satisfy reads in the next family.
        fake->clearAnswers();
    }
}

TEST_P(ProfileTest, ControlParamsStopAtTheFirstFailure) {
    SetUpNode();
    fake->clearAnswers();
    // Only subindex 1 of 0x2500 answers, so the second read times out.
    fake->setAnswer(1, 0x12500, 11, 4);
    std::int32_t a = -1;
    std::int32_t b = -1;
    std::int32_t c = -1;
    EXPECT_EQ(drxMCCFPOGetControlParams(node, &a, &b, &c, 30), DRX_WARN_TIMEOUT);
    // Each output is written as soon as its own read completes, not after all three.
    EXPECT_EQ(a, 11) << "written after its own read";
    EXPECT_EQ(b, -1);
    EXPECT_EQ(c, -1);
    // Two messages went out: the answered read and the read that timed out.
    EXPECT_EQ(SentCount(), sentAfterConnect + 2) << "the third is not asked";

    // One failed send is armed, which hits the first of the three writes.
    fake->failCalls(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, be::BACKEND_ERR_BUS_OFF, 1);
    EXPECT_EQ(drxMCCFVESetControlParams(node, 1, 2, 3), DrxBackendError(be::BACKEND_ERR_BUS_OFF));
    // The failed write is not counted, and the remaining two writes are never sent.
    EXPECT_EQ(SentCount(), sentAfterConnect + 2) << "nothing after the failed first write";
}

// Runs every ProfileTest case once over text lines and once over 29-bit CAN frames.
INSTANTIATE_TEST_SUITE_P(Backends, ProfileTest, ::testing::Values(kTextLines, kCan29), VariantName);

}  // namespace
}  // namespace kinetra::dravex::test
