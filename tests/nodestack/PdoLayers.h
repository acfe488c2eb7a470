// The layers under the PDO module for the PDO tests: a fake bridge, the driver layer, a COB table
// and the master's own NMT state machine, initialised and pre-operational.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "DriverSetup.h"
#include "FakeBridge.h"

namespace kinetra::nodestack::test {

class PdoLayers : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kDirectBoard = 4;

    void StartLayers() {
        ASSERT_EQ(CdrvAddInstance(&setup.params), CCM_OK);
        CobTables tables{receive.data(), static_cast<std::uint32_t>(receive.size()), transmit.data(),
                         static_cast<std::uint32_t>(transmit.size()), nullptr};
        ASSERT_EQ(CobAddInstance(&tables), CCM_OK);
        const NmtParams nmt{127, nullptr, nullptr};
        ASSERT_EQ(NmtAddInstance(&nmt), CCM_OK);
        NmtExecCommand(NMT_CMD_INITIALISE);
    }
    static void StopLayers() {
        NmtDeleteInstance();
        CdrvDeleteInstance();
    }

    // Frames from the bus, handled as the receive thread hands them on.
    void Receive(const std::vector<CdrvMessage>& frames) {
        bridge.Deliver(frames);
        ASSERT_EQ(CobProcessRecvQueue(static_cast<std::uint8_t>(frames.size() + 1)), CCM_OK);
    }

    FakeBridge bridge;
    DriverSetup setup{10, 10, kDirectBoard};
    std::vector<CobEntry> receive = std::vector<CobEntry>(20);
    std::vector<CobEntry> transmit = std::vector<CobEntry>(20);
};

}  // namespace kinetra::nodestack::test
