// Simulated drives that send their statusword by themselves whenever it changes, as the program's
// drives do.
#pragma once

#include <cstdint>

#include "kinetra/sim/SimConstants.h"
#include "kinetra/sim/SimDrive.h"

namespace kinetra::test {

// Makes the drive send its statusword by itself whenever it changes.
inline void SendStatuswordOnChange(sim::DriveConfig& config) {
    config.storedValues.emplace_back(
        sim::RegisterAddress(sim::kSerialSettingsIndex, sim::kSerialStatuswordModeSub),
        sim::kStatuswordOnChange);
}

// A drive of `family` as `nodeId` that does so.
inline sim::DriveConfig StatuswordOnChangeDrive(DriveFamily family, std::uint8_t nodeId) {
    sim::DriveConfig config;
    config.family = family;
    config.nodeId = nodeId;
    SendStatuswordOnChange(config);
    return config;
}

}  // namespace kinetra::test
