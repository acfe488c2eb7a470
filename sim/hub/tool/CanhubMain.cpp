// kinetra-canhub: the virtual CAN bus as a process of its own. Listens on 127.0.0.1, prints the
// port it listens on as the first line of standard output and runs until SIGINT or SIGTERM.
//
// Threads: the main thread parses the command line and then waits for a signal; the hub serves
// the connections on its own thread. The signals are blocked before that thread starts, so only
// the main thread's sigwait takes them.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kinetra/hub/Hub.h"
#include "kinetra/hub/HubProtocol.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: kinetra-canhub [--port N] [--bus-time]\n"
                 "Runs a virtual CAN bus (socketcand raw mode over TCP on 127.0.0.1) until interrupted.\n"
                 "  --port N     TCP port (default %u; 0 takes any free port)\n"
                 "  --bus-time   a frame reaches the others after its bit time at the bus's bit rate\n"
                 "The port is printed on the first line of standard output.\n",
                 static_cast<unsigned>(kinetra::hub::kDefaultHubPort));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kinetra::hub;
    HubOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            const auto port = ParseDecimal(argv[++i]);
            if (!port || *port > 65535) {
                std::fprintf(stderr, "kinetra-canhub: bad port %s\n", argv[i]);
                return kExitUsage;
            }
            options.port = static_cast<std::uint16_t>(*port);
        } else if (argument == "--bus-time") {
            options.busTime = true;
        } else if (argument == "--help" || argument == "-h") {
            PrintUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kinetra-canhub: unknown argument %s\n", argument.c_str());
            PrintUsage(stderr);
            return kExitUsage;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Hub hub(options);
    if (const int error = hub.Start(); error != 0) {
        std::fprintf(stderr, "kinetra-canhub: cannot listen on 127.0.0.1:%u: %s\n",
                     static_cast<unsigned>(options.port), std::strerror(-error));
        return kExitFailure;
    }
    std::printf("%u\n", static_cast<unsigned>(hub.Port()));
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    hub.Stop();
    return 0;
}
