// Upload of every register of family k204 over the serial line: one simulated drive on a
// pseudo-terminal whose line time is emulated at 115200 bit/s, read register by register through
// three paths: a plain client (one thread that writes each request and reads until its answer, the
// reference), Dravex2 with the serial back-end, and the drive link with its serial transport. The
// passes run on the machine as it is, then while every core runs a busy process; within each
// round every path runs one pass in turn, so that the paths meet the same load. Prints registers
// per second and the ratio to the line-time limit (the time the characters of every request and
// answer take on the line at 10 bits per character), and each path's median against its goal.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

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
class PlainClient {
  public:
    explicit PlainClient(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
        termios settings{};
        if (fd_ >= 0 && tcgetattr(fd_, &settings) == 0) {
            cfmakeraw(&settings);
            settings.c_cflag |= CLOCAL | CREAD;
            settings.c_cc[VMIN] = 0;
            settings.c_cc[VTIME] = 0;
            cfsetspeed(&settings, B115200);
            tcsetattr(fd_, TCSANOW, &settings);
            tcflush(fd_, TCIOFLUSH);
        }
    }
    ~PlainClient() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    PlainClient(const PlainClient&) = delete;
    PlainClient& operator=(const PlainClient&) = delete;

    bool Opened() const { return fd_ >= 0; }

    // True when the answer line of the register came within the time-out.
    bool Read(std::uint16_t index, std::uint8_t subindex) {
        char request[64];
        const int length = std::snprintf(request, sizeof request, "0x%02X R 0x%X\r", static_cast<unsigned>(kNodeId),
                                         static_cast<unsigned>(sim::RegisterAddress(index, subindex)));
        if (write(fd_, request, static_cast<std::size_t>(length)) != length) {
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(kUploadTimeoutMs);
        for (;;) {
            const std::size_t end = pending_.find('\r');
            if (end != std::string::npos) {
                const bool answer = pending_.compare(0, 6, "0x01 W") == 0;
                pending_.erase(0, end + 1);
                return answer;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd fd{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count()) + 1) <= 0) {
                return false;
            }
            char buffer[256];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got > 0) {
                pending_.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }

  private:
    int fd_;
    std::string pending_;
};

// Dravex2 with the serial back-end on device 0, node kNodeId connected.
class DravexPath {
  public:
    DravexPath() {
        library_ = drxCILibLoad(u"RS232.dll", DRX_LIBRARY_TEXT_LINES);
        int baud = kBaudCode115200;
        if (library_ == 0 || drxCILibInit(library_) != DRX_OK || drxCIDeviceOpen(library_, 0, &device_) != DRX_OK ||
            drxCIChannelOpen(device_, 0, &channel_) != DRX_OK ||
            drxCIChannelSetParams(channel_, 0, &baud) != DRX_OK ||
            drxCIChannelStartComm(channel_, nullptr) != DRX_OK) {
            return;
        }
        int status = DRX_COMM_IDLE;
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (status != DRX_COMM_RUNNING && Clock::now() < deadline) {
            drxCIChannelGetCommStatus(channel_, &status);
        }
        connected_ = status == DRX_COMM_RUNNING && drxMCConnect(channel_, kNodeId, 1000, &node_) == DRX_OK;
    }
    ~DravexPath() {
        if (channel_ != 0) {
            drxCIChannelStopComm(channel_);
            drxCIChannelClose(channel_);
        }
        if (device_ != 0) {
            drxCIDeviceClose(device_);
        }
        if (library_ != 0) {
            drxCILibClose(library_);
            drxCILibFree(library_);
        }
    }
    DravexPath(const DravexPath&) = delete;
    DravexPath& operator=(const DravexPath&) = delete;

    bool Connected() const { return connected_; }
    bool Read(std::uint16_t index, std::uint8_t subindex, void* buffer, int width) const {
        return DravexMCGetRegister(node_, index, subindex, buffer, width, kUploadTimeoutMs) == DRX_OK;
    }

  private:
    int library_ = 0;
    int device_ = 0;
    int channel_ = 0;
    int node_ = 0;
    bool connected_ = false;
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
constexpr const char* kPathNames[kPathCount] = {"Plain client", "Dravex2 + serial", "Link + serial transport"};
// Goals for the median pass, idle and with every core busy; the reference has none.
constexpr double kGoals[kPathCount][2] = {{0, 0}, {kIdleGoal, kBusyGoal}, {kIdleGoal, kBusyGoal}};

// One pass of the path, opened for it and closed after it (one port, one user at a time);
// nullopt when the path did not open.
std::optional<PassResult> Pass(PathId path, const std::string& port, const std::vector<Register>& registers) {
    switch (path) {
        case kPlain: {
            PlainClient client(port);
            if (!client.Opened()) {
                return std::nullopt;
            }
            return Upload(registers, [&client](std::uint16_t index, std::uint8_t subindex, void*, int) {
                return client.Read(index, subindex);
            });
        }
        case kDravex: {
            const DravexPath dravex;
            if (!dravex.Connected()) {
                return std::nullopt;
            }
            return Upload(registers, [&dravex](std::uint16_t index, std::uint8_t subindex, void* buffer,
                                               int width) { return dravex.Read(index, subindex, buffer, width); });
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
    sim::SerialLine line(sim::SerialLineOptions{.emulateLineTime = true});
    sim::DriveConfig config;
    config.family = DriveFamily::kK204;
    config.nodeId = kNodeId;
    const auto drive = line.AddDrive(config);
    setenv(kinetra::portlist::kPortsEnvironmentVariable, line.SlavePath().c_str(), 1);
    if (!InstallSerialTransport()) {
        std::printf("Link: the serial transport did not install\n");
        return EXIT_FAILURE;
    }

    const std::vector<Register> registers = FamilyRegisters(*drive);
    std::size_t characters = 0;
    for (const Register& r : registers) {
        characters += r.lineCharacters;
    }
    const double limitSeconds = static_cast<double>(characters) * sim::kBitsPerCharacter / static_cast<double>(kBitRate);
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
                const auto result = Pass(static_cast<PathId>(path), line.SlavePath(), registers);
                if (!result) {
                    std::printf("%s: did not open\n", kPathNames[path]);
                    return EXIT_FAILURE;
                }
                const double rate = static_cast<double>(registers.size()) / result->seconds;
                ratios[path].push_back(rate / limitRate);
                std::printf("%-23s %-7s pass %d: %.3f s = %.1f registers/s, ratio %.3f, %.1f context switches "
                            "per register%s\n",
                            kPathNames[path], loadName, pass, result->seconds, rate, rate / limitRate,
                            static_cast<double>(result->switches) / static_cast<double>(registers.size()),
                            result->failures != 0 ? ", reads failed" : "");
                ok = ok && result->failures == 0;
            }
        }
        double reference = 0;
        for (int path = 0; path < kPathCount; ++path) {
            std::vector<double>& series = ratios[path];
            std::sort(series.begin(), series.end());
            const double median = series[series.size() / 2];
            const double goal = kGoals[path][busy];
            if (path == kPlain) {
                reference = median;
            }
            std::printf("%-23s %-7s median ratio %.3f (worst %.3f, best %.3f; %.2f of the plain client's)", kPathNames[path],
                        loadName, median, series.front(), series.back(), median / reference);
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
