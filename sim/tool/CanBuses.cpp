/*
 * Puts simulated drives on virtual CAN buses through one hub address. Start first probes that
 * address with a short-lived client; when a loopback address refuses, it starts a hub of this
 * process on the same port. It then creates and starts one HubDrive per spec, all pointed at that
 * address. Stop stops the drives before the hub and clears both, so calling it again, as the
 * destructor does after a failed Start, finds nothing left.
 */
#include "CanBuses.h"

#include <cerrno>
#include <cstring>

#include "kinetra/hub/HubProtocol.h"

namespace kinetra::sim::tool {

namespace {

constexpr int kProbeTimeoutMs = 2000;

bool IsLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

bool CanBuses::ReachHub(const std::string& bus, std::string* error) {
    address_ = hub::DefaultHubAddress();
    hub::HubClient probe;
    const int answer = probe.Open(bus, hub::kDefaultBitRateKbit, address_, kProbeTimeoutMs);
    probe.Close();
    if (answer == 0) {
        return true;
    }
    std::string host;
    std::uint16_t port = 0;
    // Any other failure, or an address that cannot be split into host and port, returns false,
    // with strerror of the negated code in *error.
    if (answer != -ECONNREFUSED || !hub::ParseHubAddress(address_, &host, &port) || !IsLoopback(host)) {
        *error = "no virtual CAN bus at " + address_ + ": " + std::strerror(-answer);
        return false;
    }
    hub::HubOptions options;
    options.port = port;
    hub_ = std::make_unique<hub::Hub>(options);
    const int started = hub_->Start();
    if (started == -EADDRINUSE) {
        hub_.reset();  // another process started one meanwhile: use that
        return true;
    }
    if (started != 0) {
        hub_.reset();
        *error = "cannot start a virtual CAN bus at " + address_ + ": " + std::strerror(-started);
        return false;
    }
    return true;
}

bool CanBuses::Start(const std::vector<CanDriveSpec>& drives, std::string* error) {
    if (drives.empty()) {
        return true;
    }
    // Only the first spec's bus is used for the probe, since every drive joins through the same
    // hub address.
    if (!ReachHub(drives.front().bus, error)) {
        return false;
    }
    for (const CanDriveSpec& spec : drives) {
        simcan::HubDriveOptions options;
        options.bus = spec.bus;
        options.hubAddress = address_;
        drives_.push_back(std::make_unique<simcan::HubDrive>(spec.drive, options));
        if (const int result = drives_.back()->Start(); result != 0) {
            *error = "drive cannot join bus " + spec.bus + " at " + address_ + ": " + std::strerror(-result);
            // Stopping here removes the drives already started and any hub this call made.
            Stop();
            return false;
        }
    }
    return true;
}

void CanBuses::Stop() {
    for (auto& drive : drives_) {
        drive->Stop();
    }
    drives_.clear();
    if (hub_) {
        hub_->Stop();
        hub_.reset();
    }
}

}  // namespace kinetra::sim::tool
