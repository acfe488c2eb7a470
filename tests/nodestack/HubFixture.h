// The drive tests' set-up: a virtual CAN bus, simulated k204 drives on its bus can0 at 1 Mbit/s,
// and the master (libnodestack.so over libcanbridge.so and the Vcigate back-end) with the
// program's own master dictionary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "CanDriveHarness.h"
#include "HubPeer.h"
#include "StackMemory.h"
#include "StackStart.h"
#include "WaitUntil.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/link/MasterDictionary.h"
#include "kinetra/nodestack/nodestack.h"
#include "kinetra/simcan/HubDrive.h"

namespace kinetra::nodestack::test {

// A simulated drive on the bus: its node id and, where the test needs it, its serial number.
struct HubDriveSpec {
    std::uint8_t node;
    std::optional<std::uint32_t> serialNumber;
};

class HubFixture : public ::testing::Test {
  protected:
    // `drives` join the bus in order; `peers` are further participants the test opens itself
    // before the master starts.
    explicit HubFixture(std::vector<HubDriveSpec> drives, std::size_t peers = 0)
        : specs_(std::move(drives)), peers_(peers) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartHubAndDrives());
        ASSERT_NO_FATAL_FAILURE(StartMaster());
    }
    void TearDown() override {
        if (running) {
            EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
        }
        for (const std::unique_ptr<simcan::HubDrive>& drive : drives) {
            if (drive) {
                drive->Stop();
            }
        }
        unsetenv("KINETRA_CAN_HUB");
    }

    // The virtual CAN bus, where the stack's adapter stand-in finds it, and the drives on can0.
    void StartHubAndDrives() {
        hub = simcan::testing::StartHub();
        ASSERT_TRUE(hub);
        setenv("KINETRA_CAN_HUB", hub->Address().c_str(), 1);
        for (const HubDriveSpec& spec : specs_) {
            simcan::HubDriveOptions options;
            options.bus = "can0";
            options.hubAddress = hub->Address();
            sim::DriveConfig config = simcan::testing::Drive(DriveFamily::kK204, spec.node);
            if (spec.serialNumber) {
                config.serialNumber = *spec.serialNumber;
            }
            config.canBitTiming = static_cast<std::uint8_t>(sim::CanBitTimingOfKbit(1000));
            drives.push_back(
                std::make_unique<simcan::HubDrive>(std::make_shared<sim::SimDrive>(config), options));
            ASSERT_EQ(drives.back()->Start(), 0) << "drive " << int{spec.node};
        }
    }

    // The master as node 127 at 1 Mbit/s on board type `board`, its LSS answer time-out `lssTimeout`
    // (0.1 ms units; 0: the stack's 10 ms); returns once every participant is on the bus.
    void StartMaster(std::uint32_t lssTimeout = 0, std::uint32_t board = kVcigate) {
        masterLssTimeout = lssTimeout;
        CcmInitRecord record = StackRecord(127, &MasterConfig, &MasterAppEvent, 0);
        record.boardType = board;
        const int result =
            StartStack(record, [](const auto& started) { return kinetra::test::WaitUntil(started); });
        masterLssTimeout = 0;
        ASSERT_EQ(result, CCM_OK);
        running = true;
        const std::size_t participants = specs_.size() + peers_ + 1;
        ASSERT_TRUE(hub->WaitForParticipants("can0", participants, simcan::testing::kWaitMs));
    }

    std::unique_ptr<hub::Hub> hub;
    std::vector<std::unique_ptr<simcan::HubDrive>> drives;  // in the order of the specs
    bool running = false;                                   // the master runs: the tear-down shuts it down

  private:
    // The LSS answer time-out of the master that is starting (read by its module configuration).
    static inline std::uint32_t masterLssTimeout = 0;

    static int MasterConfig(CcmModuleParams* params) {
        static StackMemory& memory = *new StackMemory(10, 20);  // outlives the stack's shut-down at exit
        memory.Fill(params);
        link::ConfigureMasterDictionary(params);
        params->lssTimeout = masterLssTimeout;
        return 0;
    }

    static int MasterAppEvent(int source, int, std::uintptr_t, int, int) {
        CountStart(source);
        return 0;
    }

    std::vector<HubDriveSpec> specs_;
    std::size_t peers_;
};

}  // namespace kinetra::nodestack::test
