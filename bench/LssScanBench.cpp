// The LSS scan through the whole CAN path: the drive link's scan with the program's CAN transport,
// Nodestack's LSS master, libcanbridge.so, the Vcigate back-end over its adapter stand-in and the
// virtual CAN bus with 1 Mbit/s bus-time emulation, to simulated drives of both families with the
// simulator's default serial numbers (an empty bus, the two drives of `make run`, five drives).
// Each scan is timed from the link's scan call to its return (walk, node-id inquiries, connects and
// identity reads). Prints the median of each case against its goal, then scans five drives again
// while every core runs a busy process and counts the scans that found exactly the five drives.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "BenchBus.h"
#include "BusyCores.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/link/CanTransport.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/sim/SimConstants.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/HubDrive.h"

namespace {

namespace sim = kinetra::sim;
namespace hub = kinetra::hub;
using Clock = std::chrono::steady_clock;

constexpr unsigned kKbit = 1000;
constexpr std::int32_t kVcigate = 18;
constexpr int kIdleScans = 5;
constexpr int kBusyScans = 20;

struct Drive {
    DriveFamily family;
    std::uint8_t node;
};

struct Case {
    std::vector<Drive> drives;
    double goalSeconds;
};

// The simulated drives of one case on can0, each with its default serial number (from family and
// node id).
class Drives {
  public:
    Drives(const std::vector<Drive>& drives, const std::string& hubAddress) {
        for (const Drive& d : drives) {
            sim::DriveConfig config;
            config.family = d.family;
            config.nodeId = d.node;
            config.canBitTiming = static_cast<std::uint8_t>(sim::CanBitTimingOfKbit(kKbit));
            kinetra::simcan::HubDriveOptions options;
            options.bus = "can0";
            options.hubAddress = hubAddress;
            auto drive =
                std::make_unique<kinetra::simcan::HubDrive>(std::make_shared<sim::SimDrive>(config), options);
            if (drive->Start() != 0) {
                std::fprintf(stderr, "drive %d did not join the bus\n", d.node);
                ok_ = false;
            }
            serials_.insert(
                (d.family == DriveFamily::kK204 ? sim::kSimSerialBaseK204 : sim::kSimSerialBaseK388) +
                d.node);
            drives_.push_back(std::move(drive));
        }
    }
    ~Drives() {
        for (auto& drive : drives_) {
            drive->Stop();
        }
    }
    Drives(const Drives&) = delete;
    Drives& operator=(const Drives&) = delete;

    bool Ok() const { return ok_; }
    const std::set<std::uint32_t>& Serials() const { return serials_; }

  private:
    std::vector<std::unique_ptr<kinetra::simcan::HubDrive>> drives_;
    std::set<std::uint32_t> serials_;
    bool ok_ = true;
};

// One LSS scan; its time in seconds, and whether it found exactly the drives (each once, every one
// connected and listed).
struct Scan {
    double seconds = 0;
    bool complete = false;
};

Scan RunScan(const std::set<std::uint64_t>& expected) {
    const auto start = Clock::now();
    const std::int32_t result = LinkScanNetwork(kTransportCan, kVcigate, 0, 0, 0, 0, 1);
    Scan scan;
    scan.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::multiset<std::uint64_t> found;
    const LssIdentity* identities = LssScanResults();
    for (int i = 0; i < LssScanCount(); ++i) {
        found.insert(identities[i].serialNumber);
    }
    scan.complete = result == kLinkOk && std::set<std::uint64_t>(found.begin(), found.end()) == expected &&
                    found.size() == expected.size() && CanNodeMap.size() == expected.size();
    if (!scan.complete) {
        std::printf("  scan: result %d, %d found, %zu listed\n", result, LssScanCount(), CanNodeMap.size());
    }
    return scan;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: the whole run takes minutes
    const std::unique_ptr<hub::Hub> busOwner = kinetra::bench::StartBenchBus();
    if (!busOwner) {
        return 1;
    }
    hub::Hub& bus = *busOwner;
    if (!InstallCanTransport()) {
        std::fprintf(stderr, "the CAN transport did not install\n");
        return 1;
    }

    const std::vector<Drive> five = {{DriveFamily::kK204, 1},
                                     {DriveFamily::kK388, 2},
                                     {DriveFamily::kK204, 3},
                                     {DriveFamily::kK388, 4},
                                     {DriveFamily::kK204, 5}};
    const Case cases[] = {
        {{}, 1.5},
        {{{DriveFamily::kK204, 1}, {DriveFamily::kK388, 2}}, 12},
        {five, 30},
    };
    bool ok = true;
    for (const Case& c : cases) {
        Drives drives(c.drives, bus.Address());
        if (!drives.Ok()) {
            return 1;
        }
        const std::set<std::uint64_t> expected(drives.Serials().begin(), drives.Serials().end());
        std::vector<double> times;
        int complete = 0;
        for (int i = 0; i < kIdleScans; ++i) {
            const Scan scan = RunScan(expected);
            times.push_back(scan.seconds);
            complete += scan.complete ? 1 : 0;
            std::printf("  lss %zu drives scan %d: %.2f s%s\n", c.drives.size(), i + 1, scan.seconds,
                        scan.complete ? "" : " (incomplete)");
        }
        const double median = Median(times);
        std::printf("lss %zu drives median %.2f s over %d scans\n", c.drives.size(), median, kIdleScans);
        std::printf("goal %.1f s: %s%s\n", c.goalSeconds, median <= c.goalSeconds ? "met" : "missed",
                    complete == kIdleScans ? "" : " (with incomplete scans)");
        ok = ok && complete == kIdleScans;
    }

    {
        Drives drives(five, bus.Address());
        if (!drives.Ok()) {
            return 1;
        }
        const std::set<std::uint64_t> expected(drives.Serials().begin(), drives.Serials().end());
        kinetra::bench::BusyCores busy;
        std::vector<double> times;
        int complete = 0;
        for (int i = 0; i < kBusyScans; ++i) {
            const Scan scan = RunScan(expected);
            times.push_back(scan.seconds);
            complete += scan.complete ? 1 : 0;
            std::printf("  lss 5 drives, every core busy, scan %d: %.2f s%s\n", i + 1, scan.seconds,
                        scan.complete ? "" : " (incomplete)");
        }
        std::printf("lss 5 drives, %d cores busy: %d of %d scans found all five, median %.2f s\n",
                    busy.Count(), complete, kBusyScans, Median(times));
        std::printf("goal every scan: %s\n", complete == kBusyScans ? "met" : "missed");
        ok = ok && complete == kBusyScans;
    }
    LinkInstallCanTransport(nullptr);
    return ok ? 0 : 1;
}
