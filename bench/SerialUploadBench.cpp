// Upload of every register of family k204 over the serial line: one simulated drive on a
// pseudo-terminal whose line time is emulated at 115200 bit/s, read register by register, once
// through Dravex2 and the serial back-end directly and once through the drive link and its serial
// transport. Each path runs its passes on the machine as it is, then while every core runs a busy
// process. Prints registers per second and the ratio to the line-time limit (the time the
// characters of every request and answer take on the line at 10 bits per character), and the
// median of each series against its goal.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BusyCores.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/families/FamilyTables.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"
#include "kinetra/portlist/PortList.h"
#include "kinetra/sim/Sim.h"

namespace {

namespace sim = kinetra::sim;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kNodeId = 1;
constexpr unsigned kBitRate = 115200;
constexpr int kBaudCode115200 = 0;
constexpr int kUploadTimeoutMs = 200;  // the program's time-out of every upload read
constexpr int kPasses = 7;
// Goals for the median pass: on an idle machine, and with every core busy.
constexpr double kIdleGoal = 0.9;
constexpr double kBusyGoal = 0.8;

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

// Reads every register once with read(index, subindex, buffer, width).
PassResult Upload(const std::vector<Register>& registers,
                  const std::function<bool(std::uint16_t, std::uint8_t, void*, int)>& read) {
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

using ReadFn = std::function<bool(std::uint16_t, std::uint8_t, void*, int)>;

// Runs the passes and prints them; false when any read failed or the median pass missed the goal.
bool Series(const char* path, const char* load, double goal, const std::vector<Register>& registers,
            const ReadFn& read) {
    std::size_t characters = 0;
    for (const Register& r : registers) {
        characters += r.lineCharacters;
    }
    const double limitSeconds =
        static_cast<double>(characters) * sim::kBitsPerCharacter / static_cast<double>(kBitRate);
    const double limitRate = static_cast<double>(registers.size()) / limitSeconds;
    bool ok = true;
    std::vector<double> ratios;
    for (int pass = 1; pass <= kPasses; ++pass) {
        const PassResult result = Upload(registers, read);
        const double rate = static_cast<double>(registers.size()) / result.seconds;
        const double ratio = rate / limitRate;
        ratios.push_back(ratio);
        std::printf(
            "%-23s %-10s pass %d: %zu registers in %.3f s = %.1f registers/s, line-time limit %.1f/s, "
            "ratio %.3f, %.1f context switches per register%s\n",
            path, load, pass, registers.size(), result.seconds, rate, limitRate, ratio,
            static_cast<double>(result.switches) / static_cast<double>(registers.size()),
            result.failures != 0 ? " (reads failed)" : "");
        if (result.failures != 0) {
            std::printf("%-23s %-10s pass %d: %d reads failed\n", path, load, pass, result.failures);
            ok = false;
        }
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::printf("%-23s %-10s median ratio %.3f (worst %.3f, best %.3f; goal %.1f): %s\n", path, load, median,
                ratios.front(), ratios.back(), goal, median >= goal ? "met" : "MISSED");
    return ok && median >= goal;
}

// Both series of a path: idle, then with every core busy.
bool Report(const char* path, const std::vector<Register>& registers, const ReadFn& read) {
    bool ok = Series(path, "idle", kIdleGoal, registers, read);
    kinetra::bench::BusyCores busy;
    char load[32];
    std::snprintf(load, sizeof load, "%u busy", busy.Count());
    ok = Series(path, load, kBusyGoal, registers, read) && ok;
    return ok;
}

int Run() {
    sim::SerialLine line(sim::SerialLineOptions{.emulateLineTime = true});
    sim::DriveConfig config;
    config.family = DriveFamily::kK204;
    config.nodeId = kNodeId;
    const auto drive = line.AddDrive(config);
    setenv(kinetra::portlist::kPortsEnvironmentVariable, line.SlavePath().c_str(), 1);

    const std::vector<Register> registers = FamilyRegisters(*drive);
    std::size_t characters = 0;
    for (const Register& r : registers) {
        characters += r.lineCharacters;
    }
    std::printf(
        "Upload of family k204: %zu registers, %zu characters on the line (%.1f per register), %u bit/s\n",
        registers.size(), characters, static_cast<double>(characters) / static_cast<double>(registers.size()),
        kBitRate);
    bool ok = true;

    // Dravex2 and the serial back-end, without the link.
    {
        const int library = drxCILibLoad(u"RS232.dll", DRX_LIBRARY_TEXT_LINES);
        int device = 0;
        int channel = 0;
        int node = 0;
        int baud = kBaudCode115200;
        if (library == 0 || drxCILibInit(library) != DRX_OK ||
            drxCIDeviceOpen(library, 0, &device) != DRX_OK ||
            drxCIChannelOpen(device, 0, &channel) != DRX_OK ||
            drxCIChannelSetParams(channel, 0, &baud) != DRX_OK ||
            drxCIChannelStartComm(channel, nullptr) != DRX_OK) {
            std::printf("Dravex2: the channel did not open\n");
            return EXIT_FAILURE;
        }
        int status = DRX_COMM_IDLE;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (status != DRX_COMM_RUNNING && Clock::now() < deadline) {
            drxCIChannelGetCommStatus(channel, &status);
        }
        if (status != DRX_COMM_RUNNING || drxMCConnect(channel, kNodeId, 1000, &node) != DRX_OK) {
            std::printf("Dravex2: the drive did not connect\n");
            return EXIT_FAILURE;
        }
        ok = Report("Dravex2 + serial", registers,
                    [node](std::uint16_t index, std::uint8_t subindex, void* buffer, int width) {
                        return DravexMCGetRegister(node, index, subindex, buffer, width, kUploadTimeoutMs) ==
                               DRX_OK;
                    }) &&
             ok;
        drxCIChannelStopComm(channel);
        drxCIChannelClose(channel);
        drxCIDeviceClose(device);
        drxCILibClose(library);
        drxCILibFree(library);
    }

    // The drive link and its serial transport.
    {
        if (!InstallSerialTransport() || LinkInit(kTransportSerial) != kLinkOk ||
            LinkConnect(kTransportSerial, 0, 0, 0, kBaudCode115200, kNodeId) != kLinkOk) {
            std::printf("Link: the drive did not connect\n");
            return EXIT_FAILURE;
        }
        ok = Report("Link + serial transport", registers,
                    [](std::uint16_t index, std::uint8_t subindex, void* buffer, int width) {
                        return LinkReadRegister(index, subindex, buffer, width, kUploadTimeoutMs) == kLinkOk;
                    }) &&
             ok;
        LinkDisconnect();
        LinkClose(kTransportSerial);
    }
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main() {
    return Run();
}
