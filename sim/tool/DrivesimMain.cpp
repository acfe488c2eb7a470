// kinetra-drivesim: simulated drives as a process of its own, on one pseudo-terminal serial line
// and on buses of the virtual CAN bus. Puts the CAN drives on their buses at KINETRA_CAN_HUB
// (starting a hub in this process when none answers there), then prints the terminal's path on
// the first line of standard output (when a drive is on the line), announces it to the serial
// port list and runs until SIGINT, SIGTERM or SIGHUP, then withdraws the announcement.
//
// Threads: the main thread parses the command line and then waits for a signal; the line thread
// of the SerialLine, the hub and the CAN drives serve the drives, and a MotionTicker thread moves
// their motors in real time. The signals are blocked before any of those threads starts, so only
// the main thread's sigwait takes them.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CanBuses.h"
#include "kinetra/portlist/PortList.h"
#include "kinetra/sim/DriveOption.h"
#include "kinetra/sim/MotionTicker.h"
#include "kinetra/sim/SerialLine.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void PrintUsage(std::FILE* to) {
    std::fputs(
        "Usage: kinetra-drivesim [--drive FAMILY:NODE[,OPTION...]]... [--line-time] [--no-announce]\n"
        "       kinetra-drivesim --list-ports\n"
        "Runs simulated drives on a pseudo-terminal serial line and on virtual CAN buses until\n"
        "interrupted.\n"
        "  --drive SPEC    a drive (repeatable; default: k204:1 and k388:2 on the serial line)\n"
        "                  FAMILY k204 or k388, NODE 1..127; OPTIONs: baud=115200|9600, fw=TEXT,\n"
        "                  product=first|second (k204), INDEX:SUB=VALUE (stored value at power-on,\n"
        "                  e.g. 0x2000:5=1 sends the statusword on every change), can=BUS (on CAN\n"
        "                  bus BUS instead of the serial line), kbit=RATE (its CAN bit rate:\n"
        "                  1000 (default), 800, 500, 250, 125, 100, 50, 20 or 10)\n"
        "  --line-time     deliver lines at the line's bit rate (10 bits per character)\n"
        "  --no-announce   do not add the terminal to the serial port list\n"
        "  --list-ports    print the serial port list the program offers, one path a line, and exit\n"
        "CAN drives join the virtual CAN bus at KINETRA_CAN_HUB (host:port, default\n"
        "127.0.0.1:29536); when none answers there, this process runs one.\n"
        "The terminal's path is printed on the first line of standard output when a drive is on\n"
        "the serial line.\n",
        to);
}

const char* FamilyName(DriveFamily family) {
    return family == DriveFamily::kK388 ? "k388" : "k204";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kinetra;
    std::vector<sim::DriveOption> drives;
    bool lineTime = false;
    bool announce = true;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--drive" && i + 1 < argc) {
            std::string error;
            const auto config = sim::ParseDriveOption(argv[++i], &error);
            if (!config) {
                std::fprintf(stderr, "kinetra-drivesim: %s\n", error.c_str());
                return kExitUsage;
            }
            drives.push_back(*config);
        } else if (argument == "--line-time") {
            lineTime = true;
        } else if (argument == "--no-announce") {
            announce = false;
        } else if (argument == "--list-ports") {
            for (const std::string& port : portlist::SerialPortList()) {
                std::printf("%s\n", port.c_str());
            }
            return 0;
        } else if (argument == "--help" || argument == "-h") {
            PrintUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kinetra-drivesim: unknown argument %s\n", argument.c_str());
            PrintUsage(stderr);
            return kExitUsage;
        }
    }
    if (drives.empty()) {
        drives.push_back(*sim::ParseDriveOption("k204:1"));
        drives.push_back(*sim::ParseDriveOption("k388:2"));
    }

    // Every drive is built before anything starts, so a description the model refuses (a stored
    // value that does not fit its register, for example) is a usage error like a bad text.
    std::vector<std::shared_ptr<sim::SimDrive>> serialDrives;
    std::vector<sim::tool::CanDriveSpec> canDrives;
    for (const sim::DriveOption& option : drives) {
        std::shared_ptr<sim::SimDrive> drive;
        try {
            drive = std::make_shared<sim::SimDrive>(option.config);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "kinetra-drivesim: %s\n", e.what());
            return kExitUsage;
        }
        if (option.canBus.empty()) {
            serialDrives.push_back(drive);
        } else {
            canDrives.push_back({drive, option.canBus});
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    bool announced = false;
    try {
        std::optional<sim::SerialLine> line;
        if (!serialDrives.empty()) {
            sim::SerialLineOptions options;
            options.emulateLineTime = lineTime;
            line.emplace(options);
            for (const auto& drive : serialDrives) {
                line->Attach(drive);
            }
        }
        sim::tool::CanBuses buses;
        std::string error;
        if (!buses.Start(canDrives, &error)) {
            std::fprintf(stderr, "kinetra-drivesim: %s\n", error.c_str());
            return kExitFailure;
        }
        sim::MotionTicker ticker;
        for (const auto& drive : serialDrives) {
            ticker.Add(drive);
        }
        for (const auto& spec : canDrives) {
            ticker.Add(spec.drive);
        }
        // Every drive is up: the terminal's path tells the caller so.
        if (line) {
            std::printf("%s\n", line->SlavePath().c_str());
            std::fflush(stdout);
            for (const auto& drive : line->Drives()) {
                std::fprintf(stderr, "kinetra-drivesim: %s drive, node %u, %u bit/s\n",
                             FamilyName(drive->Family()), static_cast<unsigned>(drive->NodeId()),
                             sim::RateOfBaudCode(static_cast<int>(drive->ActiveBaudCode())));
            }
        }
        if (buses.OwnsHub()) {
            std::fprintf(stderr, "kinetra-drivesim: virtual CAN bus started at %s\n",
                         buses.HubAddress().c_str());
        }
        for (const auto& drive : buses.Drives()) {
            std::fprintf(stderr, "kinetra-drivesim: %s drive, node %u on CAN bus %s at %u kbit/s\n",
                         FamilyName(drive->Can().Drive()->Family()),
                         static_cast<unsigned>(drive->Can().NodeId()), drive->Bus().c_str(),
                         drive->BitRateKbit());
        }
        if (line && announce) {
            std::string announceError;
            if (portlist::AnnouncePort(line->SlavePath(), &announceError)) {
                announced = true;
            } else {
                std::fprintf(stderr, "kinetra-drivesim: not announced: %s\n", announceError.c_str());
            }
        }

        int received = 0;
        sigwait(&signals, &received);
        if (announced) {
            portlist::WithdrawPort();
        }
        buses.Stop();
        std::fprintf(stderr, "kinetra-drivesim: stopped (%s)\n", strsignal(received));
    } catch (const std::exception& e) {
        if (announced) {
            portlist::WithdrawPort();
        }
        std::fprintf(stderr, "kinetra-drivesim: %s\n", e.what());
        return kExitFailure;
    }
    return 0;
}
