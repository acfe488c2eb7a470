// libdravex2.so's stand-alone macro instructions and general-purpose registers over the fake
// back-ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "DravexFixture.h"

namespace kinetra::dravex::test {
namespace {

// Address puts the 16-bit index in the low bits and the subindex in bits 16 to 23. For example,
// Address(0x2C02, 3) is 0x32C02, the address that EndProgramIsA4ByteWriteOf0 expects on the text
// line.
constexpr std::uint32_t Address(std::uint16_t index, std::uint8_t subindex) {
    return index | static_cast<std::uint32_t>(subindex) << 16;
}

// One entry of the instruction table. It holds a name for failure traces, a call that takes (node,
// operand) for every instruction, the register the write must reach, and whether the written value
// must be the operand (true) or 0 (false).
struct Instruction {
    const char* name;
    std::function<int(int node, std::int32_t operand)> call;
    std::uint32_t address;
    bool operand;
};

// The function pointer is a template argument, so the lambda needs no capture and every table
// entry stores the same kind of std::function.
template <int (*Fn)(int, std::int32_t)>
Instruction WithOperand(const char* name, std::uint16_t index, std::uint8_t subindex) {
    return {name, [](int node, std::int32_t operand) { return Fn(node, operand); }, Address(index, subindex),
            true};
}

// The wrapped function takes no operand, so the lambda drops whatever the test passes. The test
// then expects the write to carry 0.
template <int (*Fn)(int)>
Instruction WithoutOperand(const char* name, std::uint16_t index, std::uint8_t subindex) {
    return {name, [](int node, std::int32_t) { return Fn(node); }, Address(index, subindex), false};
}

// Every instruction with the register the drive takes it in.
const std::vector<Instruction>& Instructions() {
    // This is a function-local static, so the table is built once, on first use, and every test in
    // the process shares it.
    static const std::vector<Instruction> instructions = {
        WithOperand<DravexMCSARCAddToAccumulator>("AddToAccumulator", 0x2C01, 1),
        WithoutOperand<DravexMCSARCAccumulatorComplement>("AccumulatorComplement", 0x2C01, 2),
        WithOperand<DravexMCSARCAccumulatorDivide>("AccumulatorDivide", 0x2C01, 3),
        WithOperand<DravexMCSARCXORToAccumulator>("XORToAccumulator", 0x2C01, 4),
        WithOperand<DravexMCSARCAccumulatorMultiply>("AccumulatorMultiply", 0x2C01, 5),
        WithOperand<DravexMCSARCAndToAccumulator>("AndToAccumulator", 0x2C01, 6),
        WithOperand<DravexMCSARCOrToAccumulator>("OrToAccumulator", 0x2C01, 7),
        WithOperand<DravexMCSARCWriteAccumulatorToReg>("WriteAccumulatorToReg", 0x2C01, 8),
        WithOperand<DravexMCSARCSubsFromAccumulator>("SubsFromAccumulator", 0x2C01, 9),
        WithOperand<DravexMCSARCWriteRegToAccumulator>("WriteRegToAccumulator", 0x2C01, 10),
        WithOperand<DravexMCSARCShiftLeftAccumulator>("ShiftLeftAccumulator", 0x2C01, 11),
        WithOperand<DravexMCSASCDoIfIOOff>("DoIfIOOff", 0x2C02, 1),
        WithOperand<DravexMCSASCDoIfIOOn>("DoIfIOOn", 0x2C02, 2),
        WithoutOperand<DravexMCSASCEndProgram>("EndProgram", 0x2C02, 3),
        WithOperand<DravexMCSASCIfAccIsBelow>("IfAccIsBelow", 0x2C02, 4),
        WithOperand<DravexMCSASCIfAccIsHigher>("IfAccIsHigher", 0x2C02, 5),
        WithOperand<DravexMCSASCIfAccIsEqual>("IfAccIsEqual", 0x2C02, 6),
        WithOperand<DravexMCSASCIfAccIsUnEqual>("IfAccIsUnEqual", 0x2C02, 7),
        WithOperand<DravexMCSASCIfIOisOff>("IfIOisOff", 0x2C02, 8),
        WithOperand<DravexMCSASCIfIOisOn>("IfIOisOn", 0x2C02, 9),
        WithOperand<DravexMCSASCIfbitOfAccumulatorSet>("IfbitOfAccumulatorSet", 0x2C02, 10),
        WithOperand<DravexMCSASCIfbitOfAccumulatorClear>("IfbitOfAccumulatorClear", 0x2C02, 11),
        WithOperand<DravexMCSASCRepeat>("Repeat", 0x2C02, 12),
        WithOperand<DravexMCSASCWait>("Wait", 0x2C02, 13),
        WithOperand<DravexMCSASCWaitForIOOff>("WaitForIOOff", 0x2C02, 15),
        WithOperand<DravexMCSASCWaitForIOOn>("WaitForIOOn", 0x2C02, 16),
        WithOperand<DravexMCSASCIfAnalogIsBelow>("IfAnalogIsBelow", 0x2C02, 17),
        WithOperand<DravexMCSASCIfAnalogIsHigher>("IfAnalogIsHigher", 0x2C02, 18),
        WithoutOperand<DravexMCSAMCRetFromMacroCall>("RetFromMacroCall", 0x2C04, 2),
        WithOperand<DravexMCSAMCResetMacros>("ResetMacros", 0x2C04, 4),
        WithOperand<DravexMCSAMCJumpAbs>("JumpAbs", 0x2C04, 5),
        WithOperand<DravexMCSAMCJumpRel>("JumpRel", 0x2C04, 6),
    };
    return instructions;
}

// Each TEST_P below runs once per back-end variant listed in INSTANTIATE_TEST_SUITE_P at the end
// of the file.
class MacroTest : public DravexTest, public ::testing::WithParamInterface<BackendVariant> {
  protected:
    // Tests call this themselves because it depends on GetParam(). Recording `first` after Connect
    // lets later checks index only the messages that the call under test sent.
    void SetUpNode() {
        Open(GetParam());
        Start();
        ASSERT_EQ(Connect(1, &node), 0);
        first = SentCount();
    }

    // Checks sent message `index`: a 4-byte write of value to the register.
    void ExpectWrite(int index, std::uint32_t address, std::int32_t value) const {
        const Sent sent = SentMessage(index);
        EXPECT_EQ(sent.op, 'W');
        EXPECT_EQ(sent.node, 1);
        EXPECT_EQ(sent.address, address);
        // The text-line variant compares the value directly. The frame variant also requires a
        // 4-byte length and compares as unsigned 32-bit, so an operand of -1 must arrive as
        // 0xFFFFFFFF.
        if (variant.lines) {
            EXPECT_EQ(sent.value, value);
        } else {
            EXPECT_EQ(sent.length, 4);
            EXPECT_EQ(static_cast<std::uint32_t>(sent.value), static_cast<std::uint32_t>(value));
        }
    }

    int node = 0;
    int first = 0;
};

// Gives gtest the variant's own name as the suffix of each parameterised test name.
std::string VariantName(const ::testing::TestParamInfo<BackendVariant>& info) {
    return info.param.name;
}

TEST_P(MacroTest, EveryInstructionWritesItsOperandToItsRegister) {
    SetUpNode();
    int sent = first;
    // Starting near INT32_MIN and adding 97 per entry gives every instruction a distinct negative
    // operand: the first gets -1999999903 and the 32nd gets -1999996896. The value never nears
    // overflow.
    std::int32_t operand = -2000000000;
    for (const Instruction& i : Instructions()) {
        SCOPED_TRACE(i.name);
        operand += 97;
        ASSERT_EQ(i.call(node, operand), 0);
        ExpectWrite(sent++, i.address, i.operand ? operand : 0);
    }
    EXPECT_EQ(SentCount(), sent);
}

// Runs on the text-line back-end only and checks the exact line. The address is printed in hex
// with the subindex above bit 16, and the value in decimal, so an operand of -1 is printed as -1.
TEST_F(DravexTest, EndProgramIsA4ByteWriteOf0) {
    Open(kTextLines);
    Start();
    int node = 0;
    ASSERT_EQ(Connect(1, &node), 0);
    const int sent = SentCount();
    ASSERT_EQ(DravexMCSASCEndProgram(node), 0);
    ASSERT_EQ(DravexMCSARCAddToAccumulator(node, -1), 0);
    EXPECT_EQ(SentLine(sent), "0x01 W 0x32C02 0\r");
    EXPECT_EQ(SentLine(sent + 1), "0x01 W 0x12C01 -1\r");
}

TEST_P(MacroTest, EveryInstructionChecksItsNode) {
    SetUpNode();
    // Connecting node 2 gets no answer from the fake and times out. Disconnecting it then leaves a
    // handle that exists but is not connected; node + 1000 is a handle that Connect did not
    // return.
    int other = 0;
    ASSERT_EQ(drxMCConnect(channel, 2, 0, &other), DRX_WARN_TIMEOUT);
    ASSERT_EQ(drxMCDisconnect(other), 0);
    const int before = SentCount();
    for (const Instruction& i : Instructions()) {
        // For a disconnected node the instructions must return this code, while the register calls
        // below must return DRX_ERR_NOT_CONNECTED.
        EXPECT_EQ(i.call(other, 5), static_cast<int>(0xC020000Cu)) << i.name;
        EXPECT_EQ(i.call(node + 1000, 5), DRX_ERR_UNKNOWN_NODE) << i.name;
    }
    EXPECT_EQ(DravexMCSAGPSetRegisterValue(other, 1, 5), DRX_ERR_NOT_CONNECTED);
    std::int32_t value = 0;
    EXPECT_EQ(DravexMCSAGPGetRegisterValue(other, 1, &value, 10), DRX_ERR_NOT_CONNECTED);
    // None of the refused calls may send anything.
    EXPECT_EQ(SentCount(), before);
}

TEST_P(MacroTest, GeneralPurposeRegisterSetWritesRegister0x2C00) {
    SetUpNode();
    // Register 0 is refused before anything is sent.
    EXPECT_EQ(DravexMCSAGPSetRegisterValue(node, 0, 5), static_cast<int>(0xC020000Du));
    EXPECT_EQ(SentCount(), first);
    int sent = first;
    for (std::uint8_t n : {1, 63, 64, 100, 255}) {
        SCOPED_TRACE(n);
        // A register frame has room for six bits of subindex.
        if (!variant.lines && n >= 64) {
            // Frames only: subindices 64 and up do not fit in six bits, so the call fails without
            // sending. The text line takes all five values, up to 255.
            EXPECT_EQ(DravexMCSAGPSetRegisterValue(node, n, -n), DRX_ERR_FAILED);
            continue;
        }
        // The uint8_t n is promoted to int before negation, so n = 100 writes -100, not a wrapped
        // byte.
        ASSERT_EQ(DravexMCSAGPSetRegisterValue(node, n, -n), 0);
        ExpectWrite(sent++, Address(0x2C00, n), -n);
    }
    EXPECT_EQ(SentCount(), sent);
}

TEST_P(MacroTest, GeneralPurposeRegisterGetReadsRegister0x2C00) {
    SetUpNode();
    // Answers are 4 bytes long; subindex 100 gets one too, so that only the frame's limit can fail
    // that read.
    fake->setAnswer(1, Address(0x2C00, 7), -123456, 4);
    fake->setAnswer(1, Address(0x2C00, 63), 0x7FFFFFFF, 4);
    fake->setAnswer(1, Address(0x2C00, 100), 100, 4);
    std::int32_t value = 0;
    ASSERT_EQ(DravexMCSAGPGetRegisterValue(node, 7, &value, 1000), 0);
    EXPECT_EQ(value, -123456);
    ASSERT_EQ(DravexMCSAGPGetRegisterValue(node, 63, &value, 1000), 0);
    EXPECT_EQ(value, 0x7FFFFFFF);
    // Two reads so far: one message per successful get.
    EXPECT_EQ(SentCount(), first + 2);
    EXPECT_EQ(SentMessage(first).op, 'R');
    EXPECT_EQ(SentMessage(first).address, Address(0x2C00, 7));
    if (variant.lines) {
        ASSERT_EQ(DravexMCSAGPGetRegisterValue(node, 100, &value, 1000), 0);
        EXPECT_EQ(value, 100);
    } else {
        EXPECT_EQ(DravexMCSAGPGetRegisterValue(node, 100, &value, 1000), DRX_ERR_FAILED);
        // A refused read leaves the output at the value from the read of 63.
        EXPECT_EQ(value, 0x7FFFFFFF);
    }

    value = 99;
    // No answer is set for subindex 8, so the read goes out and waits the 20 ms budget. A timeout
    // must not touch the output.
    EXPECT_EQ(DravexMCSAGPGetRegisterValue(node, 8, &value, 20), DRX_WARN_TIMEOUT);
    EXPECT_EQ(value, 99);
    const int before = SentCount();
    EXPECT_EQ(DravexMCSAGPGetRegisterValue(node, 0, &value, 20), static_cast<int>(0xC020000Du));
    // On frames, 101 gets a different code than 100 does, so, as these expectations have it, the
    // range check runs before the frame's six-bit limit. 255 fails with DRX_ERR_FAILED on both
    // back-ends.
    EXPECT_EQ(DravexMCSAGPGetRegisterValue(node, 101, &value, 20), static_cast<int>(0xC0200003u));
    EXPECT_EQ(DravexMCSAGPGetRegisterValue(node, 255, &value, 20), DRX_ERR_FAILED);
    EXPECT_EQ(DravexMCSAGPGetRegisterValue(node, 7, nullptr, 20), DRX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SentCount(), before) << "nothing sent";
    EXPECT_EQ(value, 99);
}

// Every MacroTest runs once on the text-line back-end and once on 29-bit CAN frames.
INSTANTIATE_TEST_SUITE_P(Backends, MacroTest, ::testing::Values(kTextLines, kCan29), VariantName);

}  // namespace
}  // namespace kinetra::dravex::test
