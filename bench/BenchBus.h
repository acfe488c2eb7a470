// The virtual CAN bus of a CAN benchmark: on a free port, with 1 Mbit/s bus-time emulation, and its
// address in KINETRA_CAN_HUB, where the adapter stand-ins look for it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kinetra/hub/Hub.h"

namespace kinetra::bench {

// The started bus, or null (said on stderr) when it did not start.
inline std::unique_ptr<hub::Hub> StartBenchBus() {
    hub::HubOptions options;
    options.port = 0;
    options.busTime = true;
    auto bus = std::make_unique<hub::Hub>(options);
    if (bus->Start() != 0) {
        std::fprintf(stderr, "the virtual CAN bus did not start\n");
        return nullptr;
    }
    setenv("KINETRA_CAN_HUB", bus->Address().c_str(), 1);
    return bus;
}

}  // namespace kinetra::bench
