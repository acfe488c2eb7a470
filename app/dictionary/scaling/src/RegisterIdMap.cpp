#include "kinetra/scaling/RegisterIdMap.h"

#include <array>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"

RegisterIdMapType RegisterIdMap;

namespace {

using RegisterIdTable = std::array<RegisterId, kRegisterKeyCount>;

// By key, in key order.
constexpr RegisterIdTable kK204Registers = {{
    {0x2306, 1},  // phasing time: "Process time"
    {0x2305, 2},  // phasing type: "Initial angle determination method"
    {0x2600, 1},  // phase A current monitor
    {0x2600, 2},  // phase B current monitor
    {0x2600, 3},  // phase C current monitor
    {0x2D00, 1},  // test voltage
    {0x2430, 0},  // command source
}};

constexpr RegisterIdTable kK388Registers = {{
    {0x2100, 2},  // phasing time: "Motor phasing time"
    {0x2100, 1},  // phasing type: "Motor phasing type"
    {0x2601, 0},  // phase A current monitor
    {0x2602, 0},  // phase B current monitor
    {0x2603, 0},  // phase C current monitor
    {0x2F01, 0},  // test voltage
    {0x2430, 0},  // command source
}};

// Old k388 firmware keeps the command source elsewhere.
constexpr RegisterId kOldK388CommandSource = {0x2330, 0};

}  // namespace

RegisterId FindRegisterId(RegisterKey key) {
    const auto found = RegisterIdMap.find(key);
    return found == RegisterIdMap.end() ? RegisterId{} : found->second;
}

std::int32_t BuildRegisterIdMap() {
    if (ConnectedDriveInfo == nullptr) {
        return kRegisterIdMapNoDrive;
    }
    RegisterIdTable registers;
    switch (FamilyOfProductCode(ConnectedDriveInfo->productCode)) {
        case DriveFamily::kK204:
            registers = kK204Registers;
            break;
        case DriveFamily::kK388:
            registers = kK388Registers;
            if (IsOldK388Firmware()) {
                registers[kRegisterKeyCommandSource] = kOldK388CommandSource;
            }
            break;
        case DriveFamily::kNone:
            return kRegisterIdMapOk;
    }
    for (RegisterKey key = 0; key < kRegisterKeyCount; ++key) {
        RegisterIdMap[key] = registers[static_cast<std::size_t>(key)];
    }
    return kRegisterIdMapOk;
}
