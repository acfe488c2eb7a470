#include "kinetra/scaling/RegisterIdMap.h"

#include <array>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"

RegisterIdMapType RegisterIdMap;

namespace {

// The register of each key in each family.
struct FamilyRegisters {
    RegisterId k204;
    RegisterId k388;
};

// By key, in key order.
constexpr std::array<FamilyRegisters, kRegisterKeyCount> kRegisters = {{
    {{0x2306, 1}, {0x2100, 2}},  // phasing time: "Process time", "Motor phasing time"
    {{0x2305, 2}, {0x2100, 1}},  // phasing type: "Initial angle determination method", "Motor phasing type"
    {{0x2600, 1}, {0x2601, 0}},  // phase A current monitor
    {{0x2600, 2}, {0x2602, 0}},  // phase B current monitor
    {{0x2600, 3}, {0x2603, 0}},  // phase C current monitor
    {{0x2D00, 1}, {0x2F01, 0}},  // test voltage
    {{0x2430, 0}, {0x2430, 0}},  // command source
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
    const DriveFamily family = FamilyOfProductCode(ConnectedDriveInfo->productCode);
    if (family == DriveFamily::kNone) {
        return kRegisterIdMapOk;
    }
    for (RegisterKey key = 0; key < kRegisterKeyCount; ++key) {
        const FamilyRegisters& row = kRegisters[static_cast<std::size_t>(key)];
        RegisterIdMap[key] = family == DriveFamily::kK204 ? row.k204 : row.k388;
    }
    if (family == DriveFamily::kK388 && IsOldK388Firmware()) {
        RegisterIdMap[kRegisterKeyCommandSource] = kOldK388CommandSource;
    }
    return kRegisterIdMapOk;
}
