// A whole hub as an outside participant meets it: a fresh hub per input (with or without bus-time
// emulation, as the first byte says), one of our participants listening in raw mode on can0, and a
// plain TCP connection that writes the rest of the input, cut into writes, and then hangs up. The
// hub must answer, drop or close without crashing and must end the connection within a generous
// bound; what our participant receives must be valid frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "FuzzCheck.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/hub/HubClient.h"
#include "kinetra/hub/HubProtocol.h"

namespace {

using namespace kinetra::hub;
using Clock = std::chrono::steady_clock;

// Far beyond what any input needs on a loaded machine: a hub that keeps the connection longer hangs.
constexpr auto kHangBound = std::chrono::seconds(20);

int Connect(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    // libFuzzer's timer signal may interrupt the connect, which then goes on by itself.
    pollfd ready{fd, POLLOUT, 0};
    int error = errno;
    socklen_t length = sizeof error;
    if (error == EINTR) {
        while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
        error = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
    }
    if (error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads whatever the hub wrote so far without waiting; false once the hub closed.
bool Drain(int fd, int timeoutMs) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (poll(&poll_fd, 1, timeoutMs) <= 0) {
        return true;
    }
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return got != 0 && !(got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void DrainListener(HubClient& listener) {
    HubMessage message;
    while (listener.Receive(message, 0) == ReceiveResult::kMessage) {
        if (message.kind == HubMessage::Kind::kFrame) {
            FUZZ_CHECK(IsValidFrame(message.frame));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    // Every hub of the run listens on the port the first one got: a new listening port per input
    // would use up the machine's ephemeral ports at hundreds of inputs a second.
    static std::uint16_t port = 0;
    HubOptions options;
    options.port = port;
    options.busTime = (data[0] & 0x80) != 0;
    options.clientOutputLimit = 4096;  // small, so that backlogs and drops come soon
    Hub hub(options);
    FUZZ_CHECK(hub.Start() == 0);
    port = hub.Port();
    HubClient listener;
    const int opened = listener.Open("can0", kDefaultBitRateKbit, hub.Address());
    if (opened != 0) {
        std::fprintf(stderr, "our participant's open: %d\n", opened);
    }
    FUZZ_CHECK(opened == 0);

    const int fd = Connect(hub.Port());
    FUZZ_CHECK(fd >= 0);
    const std::size_t chunk = 1 + (data[0] & 0x3F);
    const auto* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    bool open = true;
    for (std::size_t at = 0; at < length && open; at += chunk) {
        const std::size_t part = std::min(chunk, length - at);
        open = send(fd, text + at, part, MSG_NOSIGNAL) == static_cast<ssize_t>(part);
        open = open && Drain(fd, 0);
        DrainListener(listener);
    }
    shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + kHangBound;
    while (open) {
        FUZZ_CHECK(Clock::now() < deadline);
        open = Drain(fd, 10);
        DrainListener(listener);
    }
    close(fd);
    DrainListener(listener);
    FUZZ_CHECK(listener.IsOpen());
    // Our side hangs up first, so that TIME_WAIT stays with the client's port, which the kernel
    // reuses safely; a hub-side TIME_WAIT would now and then turn away a later connect from the
    // same client port for its whole minute.
    listener.Close();
    hub.Stop();
    return 0;
}
