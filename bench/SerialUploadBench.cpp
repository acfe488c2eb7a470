// Upload of every register of family k204 over the serial line: one simulated drive on a
// pseudo-terminal whose line time is emulated at 115200 bit/s, read register by register through
// three paths: a plain client (one thread that writes each request and reads until its answer, the
// reference), Dravex2 with the serial back-end, and the drive link with its serial transport. The
// passes run on the machine as it is, then while every core runs a busy process; within each
// round every path runs one pass in turn, so that the paths meet the same load. Prints registers
// per second, the ratio to the line-time limit (the time the characters of every request and
// answer take on the line at 10 bits per character) and the time per register beyond it, and each
// path's median against its goal.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BusyCores.h"
#include "RawClient.h"
#include "SerialBench.h"
#include "SimPort.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/families/FamilyTables.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/sim/Sim.h"

namespace {

namespace sim = kinetra::sim;
using Clock = std::chrono::steady_clock;
using namespace kinetra::bench;

constexpr int kUploadTimeoutMs = 200;  // the program's time-out of every upload read
constexpr int kPasses = 7;

struct Register {
    std::uint16_t index;
    std::uint8_t subindex;
    int width;
    std::size_t lineCharacters;  // request and answer, line ends included
};

// The request line Dravex2 sends and the answer line the drive gives, as characters on the line.
std::size_t LineCharacters(const sim::SimDrive& drive, std::uint16_t index, std::uint8_t subindex) {
    char request[64];
    const int requestLength =
        std::snprintf(request, sizeof request, "0x%02X R 0x%X\r", static_cast<unsigned>(kNodeId),
                      static_cast<unsigned>(sim::RegisterAddress(index, subindex)));
    const auto value = drive.Peek(index, subindex);
    const std::string answer =
        value ? sim::FormatValueLine(kNodeId, index, subindex, *value, drive.HexadecimalValues())
              : std::string();
    return static_cast<std::size_t>(requestLength) + answer.size() + 1;  // + CR
}

std::vector<Register> FamilyRegisters(const sim::SimDrive& drive) {
    std::vector<Register> registers;
    for (const FamilyRow& row : FamilyRows(DriveFamily::kK204)) {
        if (!IsRowInVariant(row, false)) {
            continue;
        }
        registers.push_back({row.index, row.subindex, RegisterTypeWidth(row.dataType),
                             LineCharacters(drive, row.index, row.subindex)});
    }
    return registers;
}

struct PassResult {
    double seconds = 0;
    int failures = 0;
    long switches = 0;  // context switches of the benchmark's threads (drive included)
};

long ContextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

using ReadFn = std::function<bool(std::uint16_t, std::uint8_t, void*, int)>;

// Reads every register once.
PassResult Upload(const std::vector<Register>& registers, const ReadFn& read) {
    PassResult result;
    const long switches = ContextSwitches();
    const auto start = Clock::now();
    for (const Register& r : registers) {
        std::uint32_t value = 0;
        if (!read(r.index, r.subindex, &value, r.width)) {
            ++result.failures;
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.switches = ContextSwitches() - switches;
    return result;
}

// The reference: one thread that writes each request line to the terminal and reads until the
// answer line has come, with nothing in between.
bool PlainRead(kinetra::sim::testing::RawClient& client, std::uint16_t index, std::uint8_t subindex) {
    char request[64];
    std::snprintf(request, sizeof request, "0x%02X R 0x%X\r", static_cast<unsigned>(kNodeId),
                  static_cast<unsigned>(sim::RegisterAddress(index, subindex)));
    if (!client.Send(request)) {
        return false;
    }
    const std::optional<std::string> answer = client.ReadLine(std::chrono::milliseconds(kUploadTimeoutMs));
    return answer && answer->rfind("0x01 W", 0) == 0;
}

// Dravex2 with the serial back-end on device 0, node kNodeId connected.
class DravexPath {
  public:
    DravexPath()
        : connected_(channel_.Open(kBaudCode115200) == DRX_OK &&
                     drxMCConnect(channel_.channel, kNodeId, kConnectTimeoutMs, &node_) == DRX_OK) {}

    bool Connected() const { return connected_; }
    bool Read(std::uint16_t index, std::uint8_t subindex, void* buffer, int width) const {
        return DravexMCGetRegister(node_, index, subindex, buffer, width, kUploadTimeoutMs) == DRX_OK;
    }

  private:
    kinetra::serialpath::test::DravexSerialChannel channel_;
    int node_ = 0;
    const bool connected_;
};

// The drive link over its serial transport, node kNodeId connected.
class LinkPath {
  public:
    LinkPath()
        : connected_(LinkInit(kTransportSerial) == kLinkOk &&
                     LinkConnect(kTransportSerial, 0, 0, 0, kBaudCode115200, kNodeId) == kLinkOk) {}
    ~LinkPath() {
        LinkDisconnect();
        LinkClose(kTransportSerial);
    }
    LinkPath(const LinkPath&) = delete;
    LinkPath& operator=(const LinkPath&) = delete;

    bool Connected() const { return connected_; }
    static bool Read(std::uint16_t index, std::uint8_t subindex, void* buffer, int width) {
        return LinkReadRegister(index, subindex, buffer, width, kUploadTimeoutMs) == kLinkOk;
    }

  private:
    const bool connected_;
};

enum PathId { kPlain, kDravex, kLink, kPathCount };
constexpr const char* kPathNames[kPathCount] = {"Plain client", "Dravex2 + serial",
                                                "Link + serial transport"};
// Goals for the median pass, idle and with every core busy; the reference has none.
constexpr double kGoals[kPathCount][2] = {{0, 0}, {kIdleGoal, kBusyGoal}, {kIdleGoal, kBusyGoal}};

// One pass of the path, opened for it and closed after it (one port, one user at a time);
// nullopt when the path did not open.
std::optional<PassResult> Pass(PathId path, const std::string& port, const std::vector<Register>& registers) {
    switch (path) {
        case kPlain: {
            kinetra::sim::testing::RawClient client(port);
            if (!client.IsOpen()) {
                return std::nullopt;
            }
            return Upload(registers, [&client](std::uint16_t index, std::uint8_t subindex, void*, int) {
                return PlainRead(client, index, subindex);
            });
        }
        case kDravex: {
            const DravexPath dravex;
            if (!dravex.Connected()) {
                return std::nullopt;
            }
            return Upload(registers,
                          [&dravex](std::uint16_t index, std::uint8_t subindex, void* buffer, int width) {
                              return dravex.Read(index, subindex, buffer, width);
                          });
        }
        case kLink: {
            const LinkPath link;
            if (!link.Connected()) {
                return std::nullopt;
            }
            return Upload(registers, LinkPath::Read);
        }
        case kPathCount:
            break;
    }
    return std::nullopt;
}

int Run() {
    const SerialBenchLine line;
    if (!line.Ready()) {
        return EXIT_FAILURE;
    }

    const std::vector<Register> registers = FamilyRegisters(line.Drive());
    std::size_t characters = 0;
    for (const Register& r : registers) {
        characters += r.lineCharacters;
    }
    const double limitSeconds = LineSeconds(characters);
    const double limitRate = static_cast<double>(registers.size()) / limitSeconds;
    std::printf(
        "Upload of family k204: %zu registers, %zu characters on the line (%.1f per register), %u bit/s, "
        "line-time limit %.1f registers/s\n",
        registers.size(), characters, static_cast<double>(characters) / static_cast<double>(registers.size()),
        kBitRate, limitRate);

    bool ok = true;
    for (int busy = 0; busy <= 1; ++busy) {
        std::optional<kinetra::bench::BusyCores> load;
        char loadName[32] = "idle";
        if (busy != 0) {
            load.emplace();
            std::snprintf(loadName, sizeof loadName, "%d busy", load->Count());
        }
        std::vector<double> ratios[kPathCount];
        for (int pass = 1; pass <= kPasses; ++pass) {
            for (int path = 0; path < kPathCount; ++path) {
                const auto result = Pass(static_cast<PathId>(path), line.Port(), registers);
                if (!result) {
                    std::printf("%s: did not open\n", kPathNames[path]);
                    return EXIT_FAILURE;
                }
                const double rate = static_cast<double>(registers.size()) / result->seconds;
                ratios[path].push_back(rate / limitRate);
                std::printf(
                    "%-23s %-7s pass %d: %.3f s = %.1f registers/s, ratio %.3f, %.0f us per register beyond "
                    "the line time, %.1f context switches per register%s\n",
                    kPathNames[path], loadName, pass, result->seconds, rate, rate / limitRate,
                    MicrosecondsBeyondLineTime(result->seconds, limitSeconds, registers.size()),
                    static_cast<double>(result->switches) / static_cast<double>(registers.size()),
                    result->failures != 0 ? ", reads failed" : "");
                ok = ok && result->failures == 0;
            }
        }
        double reference = 0;
        for (int path = 0; path < kPathCount; ++path) {
            std::vector<double>& series = ratios[path];
            const double median = Median(series);
            const double goal = kGoals[path][busy];
            if (path == kPlain) {
                reference = median;
            }
            std::printf("%-23s %-7s median ratio %.3f (worst %.3f, best %.3f; %.2f of the plain client's)",
                        kPathNames[path], loadName, median, series.front(), series.back(),
                        median / reference);
            if (goal > 0) {
                std::printf(", goal %.1f: %s\n", goal, median >= goal ? "met" : "MISSED");
                ok = ok && median >= goal;
            } else {
                std::printf(", the reference\n");
            }
        }
    }
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main() {
    return Run();
}
