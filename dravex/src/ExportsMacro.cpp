// Stand-alone macro instructions: one 4-byte write per instruction, generated from the tables in
// dravex2.h, and the general-purpose registers they work on.
#include "Exports.h"
#include "Node.h"
#include "Registers.h"

using namespace kinetra::dravex;

namespace {

// Every instruction writes 4 bytes, including those without an operand, which write 0.
constexpr int kOperandBytes = 4;
constexpr std::uint16_t kGeneralPurposeIndex = 0x2C00;

int WriteInstruction(int node, std::uint16_t index, std::uint8_t subindex, std::int32_t operand) {
    return Guarded([&] {
        // The operand's bits are kept as they are, so -1 is written as 0xFFFFFFFF.
        return WriteRegister(node, RegisterAddress(index, subindex), static_cast<std::uint32_t>(operand),
                             kOperandBytes);
    });
}

}  // namespace

// Each table entry becomes one export named DravexMCSA followed by its group and name, writing to
// that entry's index and subindex.
#define DRX_MACRO_DEFINE(group, name, index, subindex)                    \
    DRX_API int DravexMCSA##group##name(int node, std::int32_t operand) { \
        return WriteInstruction(node, index, subindex, operand);          \
    }
#define DRX_MACRO_DEFINE_WITHOUT_OPERAND(group, name, index, subindex) \
    DRX_API int DravexMCSA##group##name(int node) {                    \
        return WriteInstruction(node, index, subindex, 0);             \
    }

extern "C" {

DRX_MACRO_INSTRUCTIONS(DRX_MACRO_DEFINE)
DRX_MACRO_INSTRUCTIONS_WITHOUT_OPERAND(DRX_MACRO_DEFINE_WITHOUT_OPERAND)

DRX_API int DravexMCSAGPSetRegisterValue(int node, std::uint8_t n, std::int32_t value) {
    // Subindex 0 is refused, so n from 1 to 255 addresses general-purpose register n.
    if (n == 0) {
        return DRX_ERR_BAD_SELECTOR;
    }
    return WriteInstruction(node, kGeneralPurposeIndex, n, value);
}

DRX_API int DravexMCSAGPGetRegisterValue(int node, std::uint8_t n, std::int32_t* value, int timeoutMs) {
    if (n == 0) {
        return DRX_ERR_BAD_SELECTOR;
    }
    return GuardedOnNode(node, [&](const std::shared_ptr<NodeRecord>& record) {
        if (value == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        RegisterValue read;
        const int result = ReadRegister(record, RegisterAddress(kGeneralPurposeIndex, n), timeoutMs, &read);
        if (result == DRX_OK) {
            *value = static_cast<std::int32_t>(static_cast<std::uint32_t>(read.value));
        }
        return result;
    });
}

}  // extern "C"
