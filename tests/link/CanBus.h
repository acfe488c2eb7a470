// A virtual CAN bus of the test's own with simulated drives on can0, the program's CAN transport
// installed in the link, and a listening participant that records every frame on the bus as text.
// Shared by the link's CAN tests and the program's end-to-end tests over CAN.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HubPeer.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/link/CanTransport.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/HubDrive.h"

namespace kinetra::test {

// The network settings of the bus: Vcigate (board type 18), adapter 0, channel 0 (bus can0),
// 1 Mbit/s.
inline constexpr std::int32_t kCanBoard = 18;
inline constexpr std::int32_t kCanDevice = 0;
inline constexpr std::int32_t kCanChannel = 0;
inline constexpr std::int32_t kCanBitTiming = 0;

// A drive of family on node id node (0xFF: a drive without CAN node id) with a serial number.
inline sim::DriveConfig CanDriveConfig(DriveFamily family, std::uint8_t node, std::uint32_t serial = 0) {
    sim::DriveConfig config;
    config.family = family;
    config.nodeId = node == sim::kCanNodeIdUnconfigured ? 1 : node;
    config.canNodeId = node;
    config.serialNumber = serial;
    config.canBitTiming = static_cast<std::uint8_t>(sim::CanBitTimingOfKbit(1000));
    return config;
}

class CanBus {
  public:
    // Starts the bus and installs the CAN transport; false when either failed.
    bool Start() {
        hub_ = simcan::testing::StartHub();
        if (!hub_) {
            return false;
        }
        setenv("KINETRA_CAN_HUB", hub_->Address().c_str(), 1);
        return InstallCanTransport();
    }

    // Stops the drives and the listener, puts the link's CAN table back.
    void Stop() {
        for (auto& drive : drives_) {
            drive->Stop();
        }
        drives_.clear();
        listener_.Close();
        LinkInstallCanTransport(nullptr);
        unsetenv("KINETRA_CAN_HUB");
    }

    // Adds a drive to the bus; null when it could not join. `prepare` runs before the drive starts
    // (where its hooks are set).
    simcan::HubDrive* AddDrive(const sim::DriveConfig& config,
                               const std::function<void(simcan::HubDrive&)>& prepare = {}) {
        simcan::HubDriveOptions options;
        options.bus = "can0";
        options.hubAddress = hub_->Address();
        // The first join is awaited: a busy machine may take longer than the drive's own second.
        options.connectTimeoutMs = simcan::testing::kWaitMs;
        auto drive = std::make_unique<simcan::HubDrive>(std::make_shared<sim::SimDrive>(config), options);
        if (prepare) {
            prepare(*drive);
        }
        if (drive->Start() != 0) {
            return nullptr;
        }
        drives_.push_back(std::move(drive));
        return drives_.back().get();
    }

    // Joins the listener; frames from now on are recorded.
    bool Listen() { return listener_.Open("can0", 1000, hub_->Address()) == 0; }

    // The frames the listener received up to now, as text ("605#4000100000000000").
    std::vector<std::string> Frames() {
        std::vector<std::string> frames;
        while (const auto frame = simcan::testing::NextFrame(listener_, simcan::testing::kQuietMs)) {
            frames.push_back(*frame);
        }
        return frames;
    }

    hub::Hub& Hub() { return *hub_; }
    // Stops the hub (when it still runs) and starts a new one on its port, as a bus that is pulled
    // and plugged back; false when the new one did not start.
    bool RestartHub() {
        const std::uint16_t port = hub_->Port();
        hub_->Stop();
        hub_ = simcan::testing::StartHub(port);
        return hub_ != nullptr;
    }
    // The listener itself, for a test that waits for one frame (after Listen).
    hub::HubClient& Listener() { return listener_; }

  private:
    std::unique_ptr<hub::Hub> hub_;
    std::vector<std::unique_ptr<simcan::HubDrive>> drives_;
    hub::HubClient listener_;
};

}  // namespace kinetra::test
