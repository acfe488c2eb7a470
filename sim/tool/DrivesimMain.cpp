// kinetra-drivesim: simulated drives on one pseudo-terminal serial line, as a process of its own.
// Prints the terminal's path on the first line of standard output, announces it to the serial
// port list and runs until SIGINT, SIGTERM or SIGHUP, then withdraws the announcement.
//
// Threads: the main thread parses the command line and then waits for a signal; the line thread
// of the SerialLine serves the drives, and a MotionTicker thread moves their motors in real time.
// The signals are blocked before those threads start, so only the main thread's sigwait takes
// them.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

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
        "Runs simulated drives on one pseudo-terminal serial line until interrupted.\n"
        "  --drive SPEC    a drive on the line (repeatable; default: k204:1 and k388:2)\n"
        "                  FAMILY k204 or k388, NODE 1..127; OPTIONs: baud=115200|9600, fw=TEXT,\n"
        "                  product=first|second (k204), INDEX:SUB=VALUE (stored value at power-on,\n"
        "                  e.g. 0x2000:5=1 sends the statusword on every change)\n"
        "  --line-time     deliver lines at the line's bit rate (10 bits per character)\n"
        "  --no-announce   do not add the terminal to the serial port list\n"
        "The terminal's path is printed on the first line of standard output.\n",
        to);
}

const char* FamilyName(DriveFamily family) {
    return family == DriveFamily::kK388 ? "k388" : "k204";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kinetra;
    std::vector<sim::DriveConfig> drives;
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

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        sim::SerialLineOptions options;
        options.emulateLineTime = lineTime;
        sim::SerialLine line(options);
        sim::MotionTicker ticker;
        for (const sim::DriveConfig& config : drives) {
            ticker.Add(line.AddDrive(config));
        }
        std::printf("%s\n", line.SlavePath().c_str());
        std::fflush(stdout);
        for (const auto& drive : line.Drives()) {
            std::fprintf(stderr, "kinetra-drivesim: %s drive, node %u, %u bit/s\n",
                         FamilyName(drive->Family()), static_cast<unsigned>(drive->NodeId()),
                         sim::RateOfBaudCode(static_cast<int>(drive->ActiveBaudCode())));
        }
        if (announce) {
            std::string error;
            if (!portlist::AnnouncePort(line.SlavePath(), &error)) {
                std::fprintf(stderr, "kinetra-drivesim: not announced: %s\n", error.c_str());
            }
        }

        int received = 0;
        sigwait(&signals, &received);
        portlist::WithdrawPort();
        std::fprintf(stderr, "kinetra-drivesim: stopped (%s)\n", strsignal(received));
    } catch (const std::exception& e) {
        portlist::WithdrawPort();
        std::fprintf(stderr, "kinetra-drivesim: %s\n", e.what());
        return kExitFailure;
    }
    return 0;
}
