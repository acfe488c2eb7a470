// The drives of kinetra-drivesim on CAN buses: each a HubDrive on the virtual CAN bus at
// KINETRA_CAN_HUB, with a hub of this process started there when none answers.
//
// Threads: Start and Stop run on the main thread; the hub and the drives run threads of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kinetra/hub/Hub.h"
#include "kinetra/sim/DriveOption.h"
#include "kinetra/simcan/HubDrive.h"

namespace kinetra::sim::tool {

struct CanDriveSpec {
    std::shared_ptr<SimDrive> drive;
    std::string bus;  // at the bit timing the drive's memory holds
};

class CanBuses {
  public:
    ~CanBuses() { Stop(); }

    // Puts the drives on their buses; false with the reason in *error when no hub can be reached
    // or started.
    bool Start(const std::vector<CanDriveSpec>& drives, std::string* error);
    // Takes the drives off their buses and stops this process's hub.
    void Stop();

    const std::string& HubAddress() const { return address_; }
    bool OwnsHub() const { return hub_ != nullptr; }
    const std::vector<std::unique_ptr<simcan::HubDrive>>& Drives() const { return drives_; }

  private:
    bool ReachHub(const std::string& bus, std::string* error);

    std::string address_;
    std::unique_ptr<hub::Hub> hub_;
    std::vector<std::unique_ptr<simcan::HubDrive>> drives_;
};

}  // namespace kinetra::sim::tool
