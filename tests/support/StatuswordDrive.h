// A simulated drive that sends its statusword by itself whenever it changes, as the program's drives
// do.
#pragma once

#include <cstdint>

#include "kinetra/sim/Sim.h"

namespace kinetra::test {

inline sim::DriveConfig StatuswordOnChangeDrive(DriveFamily family, std::uint8_t nodeId) {
    sim::DriveConfig config;
    config.family = family;
    config.nodeId = nodeId;
    config.storedValues.emplace_back(sim::RegisterAddress(sim::kSerialSettingsIndex, sim::kSerialStatuswordModeSub),
                                     sim::kStatuswordOnChange);
    return config;
}

}  // namespace kinetra::test
