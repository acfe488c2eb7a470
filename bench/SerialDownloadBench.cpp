// Download of every listed register of family k204 over the serial line, each write confirmed by
// reading the register back: one simulated drive on a pseudo-terminal whose line time is emulated at
// 115200 bit/s. Measured twice, on an idle machine and while every core runs a busy process that
// the benchmark starts itself, and each time through two paths: Dravex2 and the serial back-end
// directly (write, then read back and compare), and the program's download walk through the drive
// link and its serial transport (the 0x2503 mirror writes included).
//
// Prints registers per second, the ratio to the line-time limit (the time the characters of every
// write, read request and answer take on the line at 10 bits per character) and the time per
// write beyond it. Goal: a median ratio of at least 0.9 idle and 0.8 with every core busy, on each
// path.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BusyCores.h"
#include "SerialBench.h"
#include "SimPort.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/dravex/dravex2.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ParameterTransfer.h"
#include "kinetra/sim/Sim.h"

namespace {

namespace sim = kinetra::sim;
using Clock = std::chrono::steady_clock;
using namespace kinetra::bench;

constexpr int kPasses = 5;

// One write of the download walk: the register, its width and the value (what the drive holds).
struct Write {
    std::uint16_t index;
    std::uint8_t subindex;
    int width;
    std::uint32_t value;
    std::size_t writeCharacters;  // the write line alone, its line end included
    std::size_t lineCharacters;   // write, read request and answer, line ends included
};

// A write of the walk with the characters of the lines Dravex2 sends for the write and the
// read-back, and of the answer the drive gives.
Write MakeWrite(const sim::SimDrive& drive, std::uint16_t index, std::uint8_t subindex, int width,
                std::uint32_t value) {
    const auto address = static_cast<unsigned>(sim::RegisterAddress(index, subindex));
    long long signedValue = static_cast<std::int32_t>(value);
    if (width == 1) {
        signedValue = static_cast<std::int8_t>(value);
    } else if (width == 2) {
        signedValue = static_cast<std::int16_t>(value);
    }
    char line[64];
    const int write = std::snprintf(line, sizeof line, "0x%02X W 0x%X %lld\r", static_cast<unsigned>(kNodeId),
                                    address, signedValue);
    const int read =
        std::snprintf(line, sizeof line, "0x%02X R 0x%X\r", static_cast<unsigned>(kNodeId), address);
    const auto held = drive.Peek(index, subindex);
    const std::string answer =
        held ? sim::FormatValueLine(kNodeId, index, subindex, *held, drive.HexadecimalValues())
             : std::string();
    return {index,
            subindex,
            width,
            value,
            static_cast<std::size_t>(write),
            static_cast<std::size_t>(write + read) + answer.size() + 1};  // + the answer's CR
}

// The writes of "Download to drive" over the dictionary as it stands, in walk order.
std::vector<Write> DownloadWrites(const sim::SimDrive& drive) {
    std::vector<Write> writes;
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
        if (entry.listed == 0) {
            return;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, entry.valueCell, entry.size);
        writes.push_back(MakeWrite(drive, index, subindex, entry.size, value));
        if (index == kMirroredRegisterIndex) {
            writes.push_back(MakeWrite(drive, kMirrorRegisterIndex, subindex, entry.size, value));
        }
    });
    return writes;
}

struct PassResult {
    double seconds = 0;
    int failures = 0;
};

// Runs the passes of one path and prints them; false when a confirmation failed or the median
// missed the goal.
bool Report(const char* path, const std::vector<Write>& writes, double goal,
            const std::function<PassResult()>& pass) {
    std::size_t characters = 0;
    for (const Write& w : writes) {
        characters += w.lineCharacters;
    }
    const double limitSeconds = LineSeconds(characters);
    const double limitRate = static_cast<double>(writes.size()) / limitSeconds;
    bool ok = true;
    std::vector<double> ratios;
    for (int n = 1; n <= kPasses; ++n) {
        const PassResult result = pass();
        const double rate = static_cast<double>(writes.size()) / result.seconds;
        ratios.push_back(rate / limitRate);
        std::printf(
            "%-26s pass %d: %zu writes in %.3f s = %.1f writes/s, line-time limit %.1f/s, ratio %.3f, %.0f us "
            "per write beyond the line time\n",
            path, n, writes.size(), result.seconds, rate, limitRate, ratios.back(),
            MicrosecondsBeyondLineTime(result.seconds, limitSeconds, writes.size()));
        if (result.failures != 0) {
            std::printf("%-26s pass %d: %d writes not confirmed\n", path, n, result.failures);
            ok = false;
        }
    }
    const double median = Median(ratios);
    std::printf("%-26s median ratio %.3f, best %.3f (goal %.1f): %s\n", path, median, ratios.back(), goal,
                median >= goal ? "met" : "MISSED");
    return ok && median >= goal;
}

// Dravex2 and the serial back-end without the link: each register written, read back and compared.
bool MeasureDravex(const std::vector<Write>& writes, const char* path, double goal) {
    kinetra::serialpath::test::DravexSerialChannel channel;
    int node = 0;
    if (channel.Open(kBaudCode115200) != DRX_OK ||
        drxMCConnect(channel.channel, kNodeId, kConnectTimeoutMs, &node) != DRX_OK) {
        std::printf("%s: the drive did not connect\n", path);
        return false;
    }
    return Report(path, writes, goal, [&] {
        PassResult result;
        const auto start = Clock::now();
        for (const Write& w : writes) {
            std::uint32_t answer = 0;
            if (DravexMCSetRegister(node, w.index, w.subindex, &w.value, w.width) != DRX_OK ||
                DravexMCGetRegister(node, w.index, w.subindex, &answer, w.width, kTransferTimeoutMs) !=
                    DRX_OK ||
                std::memcmp(&answer, &w.value, static_cast<std::size_t>(w.width)) != 0) {
                ++result.failures;
            }
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result;
    });
}

// The program's download walk through the drive link and its serial transport.
bool MeasureLink(const std::vector<Write>& writes, const char* path, double goal) {
    if (LinkInit(kTransportSerial) != kLinkOk ||
        LinkConnect(kTransportSerial, 0, 0, 0, kBaudCode115200, kNodeId) != kLinkOk) {
        std::printf("%s: the drive did not connect\n", path);
        LinkClose(kTransportSerial);
        return false;
    }
    const bool ok = Report(path, writes, goal, [] {
        PassResult result;
        const auto start = Clock::now();
        result.failures = DownloadDictionary(false).failed;
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return result;
    });
    LinkDisconnect();
    LinkClose(kTransportSerial);  // the back-end's state is process-wide: closed before Dravex2's own use
    return ok;
}

int Run() {
    const SerialBenchLine line;
    if (!line.Ready()) {
        return EXIT_FAILURE;
    }
    const sim::SimDrive& drive = line.Drive();

    // The dictionary holds what the drive holds, so that every pass writes the same values.
    BuildDictionaryK204();
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
        if (const auto held = drive.Peek(index, subindex)) {
            const std::uint64_t bits = held->Bits();
            std::memcpy(entry.valueCell, &bits, entry.size);
        }
    });
    const std::vector<Write> writes = DownloadWrites(drive);
    std::size_t characters = 0;
    std::size_t writeCharacters = 0;
    for (const Write& w : writes) {
        characters += w.lineCharacters;
        writeCharacters += w.writeCharacters;
    }
    std::printf(
        "Download of family k204 with read-back: %zu writes, %zu characters on the line (%.1f per write), %u "
        "bit/s\n"
        "Line time: %.3f s with the read-backs, %.3f s for the write lines alone (a download that waits for "
        "nothing)\n",
        writes.size(), characters, static_cast<double>(characters) / static_cast<double>(writes.size()),
        kBitRate, LineSeconds(characters), LineSeconds(writeCharacters));

    bool ok = MeasureDravex(writes, "idle: Dravex2 + serial", kIdleGoal);
    ok = MeasureLink(writes, "idle: link download", kIdleGoal) && ok;
    {
        const kinetra::bench::BusyCores busy;
        std::printf("%d busy processes, one per core\n", busy.Count());
        ok = MeasureDravex(writes, "busy: Dravex2 + serial", kBusyGoal) && ok;
        ok = MeasureLink(writes, "busy: link download", kBusyGoal) && ok;
    }
    ClearDictionary();
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main() {
    return Run();
}
