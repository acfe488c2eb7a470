// The LSS scan through the whole CAN path: the drive link's scan with the program's CAN transport,
// Nodestack's LSS master, libcanbridge.so, the Vcigate back-end over its adapter stand-in and the
// virtual CAN bus with 1 Mbit/s bus-time emulation, to simulated drives of both families with the
// simulator's default serial numbers (an empty bus, the two drives of `make run`, five drives).
// Each scan is timed from the link's scan call to its return (walk, node-id inquiries, connects and
// identity reads). Prints the median of each case against its goal, then scans five drives again
// while every core runs a busy process and counts the scans that found exactly the five drives.
//
// A participant of its own records the LSS frames with the hub's time stamps (a frame's end on the
// bus). For a scan that missed a drive it prints each request that a drive owed an answer to and
// that got none on the bus within the master's answer time-out of the request, with the time its
// answer did come after: such a drive answered late (starved on the loaded machine). A missed scan
// without one had every owed answer on the bus in time: the master's side (the stack, the bridge,
// the adapter stand-in) was late. `--busy` runs the scans with every core busy only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BenchBus.h"
#include "BusyCores.h"
#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/families/ProductCodes.h"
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

// The master's LSS answer time-out (the stack's default), in microseconds.
constexpr std::uint64_t kLssTimeoutUs = 10000;
constexpr std::uint32_t kLssRequestId = 0x7E5;
constexpr std::uint32_t kLssAnswerId = 0x7E4;

struct Drive {
    DriveFamily family;
    std::uint8_t node;
};

// A simulated drive's LSS identity.
struct Identity {
    std::uint32_t vendor;
    std::uint32_t product;
    std::uint32_t revision;
    std::uint32_t serial;
};

std::uint32_t U32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The LSS frames of can0 with the hub's time stamps, and the owed answers that came late.
class LssTrace {
  public:
    explicit LssTrace(const std::string& hubAddress) {
        client_.SetListener({[this](const hub::HubMessage& m) { Note(m); }, nullptr});
        ok_ = client_.Open("can0", kKbit, hubAddress) == 0;
    }
    // Closed first: the client's reader thread notes frames into the members below.
    ~LssTrace() { client_.Close(); }
    LssTrace(const LssTrace&) = delete;
    LssTrace& operator=(const LssTrace&) = delete;

    bool Ok() const { return ok_; }
    void Clear() {
        std::lock_guard lock(lock_);
        frames_.clear();
    }

    // Prints the requests that one of `drives` owed an answer to (an identify request whose range
    // holds one, the selection of one, an inquiry) without one within the answer time-out, and how
    // many owed answers there were.
    void Report(const std::vector<Identity>& drives) const {
        std::vector<hub::CanFrame> frames;
        {
            std::lock_guard lock(lock_);
            frames = frames_;
        }
        std::uint32_t fields[6] = {};  // of the last selection (0x40-0x43) or identify request (0x46-0x4B)
        int owed = 0;
        int late = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const hub::CanFrame& f = frames[i];
            if (f.id != kLssRequestId) {
                continue;
            }
            const std::uint8_t specifier = f.data[0];
            if (specifier >= 0x40 && specifier <= 0x43) {
                fields[specifier - 0x40] = U32(f.data + 1);
            } else if (specifier >= 0x46 && specifier <= 0x4B) {
                fields[specifier - 0x46] = U32(f.data + 1);
            }
            std::uint8_t answer = 0;
            char what[96];
            if (specifier == 0x4B) {
                if (std::none_of(drives.begin(), drives.end(), [&fields](const Identity& d) {
                        return d.vendor == fields[0] && d.product == fields[1] && d.revision >= fields[2] &&
                               d.revision <= fields[3] && d.serial >= fields[4] && d.serial <= fields[5];
                    })) {
                    continue;
                }
                answer = 0x4F;
                std::snprintf(what, sizeof what, "identify %08X %08X-%08X", fields[1], fields[4], fields[5]);
            } else if (specifier == 0x43) {
                if (std::none_of(drives.begin(), drives.end(), [&fields](const Identity& d) {
                        return d.vendor == fields[0] && d.product == fields[1] && d.revision == fields[2] &&
                               d.serial == fields[3];
                    })) {
                    continue;
                }
                answer = 0x44;
                std::snprintf(what, sizeof what, "select %08X %08X", fields[1], fields[3]);
            } else if (specifier >= 0x5A && specifier <= 0x5E) {
                answer = specifier;  // the selected drive's answer
                std::snprintf(what, sizeof what, "inquire %02X", specifier);
            } else {
                continue;
            }
            ++owed;
            const hub::CanFrame* first = nullptr;
            for (std::size_t j = i + 1; j < frames.size() && first == nullptr; ++j) {
                if (frames[j].id == kLssAnswerId && frames[j].data[0] == answer) {
                    first = &frames[j];
                }
            }
            if (first != nullptr && first->timestampUs - f.timestampUs <= kLssTimeoutUs) {
                continue;
            }
            ++late;
            if (first == nullptr) {
                std::printf("    %s: no answer on the bus after it\n", what);
            } else {
                std::printf("    %s: the next such answer %.1f ms after it\n", what,
                            static_cast<double>(first->timestampUs - f.timestampUs) / 1000);
            }
        }
        std::printf("    %d owed answers, %d not on the bus within %.0f ms%s\n", owed, late,
                    static_cast<double>(kLssTimeoutUs) / 1000,
                    late == 0 ? ": every one in time, the master's side was late" : "");
    }

  private:
    void Note(const hub::HubMessage& m) {
        if (m.kind == hub::HubMessage::Kind::kFrame && !m.frame.extended && m.frame.len == 8 &&
            (m.frame.id == kLssRequestId || m.frame.id == kLssAnswerId)) {
            std::lock_guard lock(lock_);
            frames_.push_back(m.frame);
        }
    }

    hub::HubClient client_;
    bool ok_ = false;
    mutable std::mutex lock_;
    std::vector<hub::CanFrame> frames_;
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
            const std::uint32_t serial =
                (d.family == DriveFamily::kK204 ? sim::kSimSerialBaseK204 : sim::kSimSerialBaseK388) + d.node;
            serials_.insert(serial);
            identities_.push_back(
                {sim::kSimVendorId, d.family == DriveFamily::kK204 ? kProductCodeK204First : kProductCodeK388,
                 sim::kSimRevision, serial});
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
    const std::vector<Identity>& Identities() const { return identities_; }

  private:
    std::vector<std::unique_ptr<kinetra::simcan::HubDrive>> drives_;
    std::set<std::uint32_t> serials_;
    std::vector<Identity> identities_;
    bool ok_ = true;
};

// One LSS scan; its time in seconds, and whether it found exactly the drives (each once, every one
// connected and listed).
struct Scan {
    double seconds = 0;
    bool complete = false;
};

Scan RunScan(const std::set<std::uint64_t>& expected, LssTrace& trace, const std::vector<Identity>& drives) {
    trace.Clear();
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
        trace.Report(drives);
    }
    return scan;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes: the whole run takes minutes
    const bool busyOnly = argc > 1 && std::string(argv[1]) == "--busy";
    const std::unique_ptr<hub::Hub> busOwner = kinetra::bench::StartBenchBus();
    if (!busOwner) {
        return 1;
    }
    hub::Hub& bus = *busOwner;
    if (!InstallCanTransport()) {
        std::fprintf(stderr, "the CAN transport did not install\n");
        return 1;
    }
    LssTrace trace(bus.Address());
    if (!trace.Ok()) {
        std::fprintf(stderr, "the LSS trace did not join the bus\n");
        return 1;
    }

    const std::vector<Drive> five = {{DriveFamily::kK204, 1},
                                     {DriveFamily::kK388, 2},
                                     {DriveFamily::kK204, 3},
                                     {DriveFamily::kK388, 4},
                                     {DriveFamily::kK204, 5}};
    // Each stretch of serial numbers that stays silent costs the check after the walk about 0.3 s
    // (three on an empty bus, five with two drives): the price of not missing a late answer.
    const Case cases[] = {
        {{}, 2.5},
        {{{DriveFamily::kK204, 1}, {DriveFamily::kK388, 2}}, 13},
        {five, 30},
    };
    bool ok = true;
    for (const Case& c : cases) {
        if (busyOnly) {
            break;
        }
        Drives drives(c.drives, bus.Address());
        if (!drives.Ok()) {
            return 1;
        }
        const std::set<std::uint64_t> expected(drives.Serials().begin(), drives.Serials().end());
        std::vector<double> times;
        int complete = 0;
        for (int i = 0; i < kIdleScans; ++i) {
            const Scan scan = RunScan(expected, trace, drives.Identities());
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
            const Scan scan = RunScan(expected, trace, drives.Identities());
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
