// The virtual CAN bus: a TCP server on 127.0.0.1 speaking socketcand's raw mode plus the
// extension commands of HubProtocol.h. Every frame one participant sends reaches every other
// raw-mode participant of the same bus at the same bit rate, in the order the hub took the frames.
// kinetra-canhub runs one as a process of its own; tests and kinetra-drivesim start one in-process.
//
// Threads: the hub serves every connection on one thread of its own, started by Start and ended
// by Stop (or the destructor). Every public member may be called from any thread; the injections
// and Participants hand their work to the hub thread and return once it is done.
// Bus time: with its emulation a frame reaches the others at its end of frame, never before. The
// hub thread's timer is set by absolute deadline a learned wake-up lead ahead of it (WakeLead.h)
// and the thread polls without sleeping for the rest, so that a late timed wake-up does not add to
// every frame.
// Memory: what waits for one client is bounded (HubOptions::clientOutputLimit): frames beyond it
// are dropped for that client alone and reported to it as a lost event; a client that sends
// commands but never reads its answers is disconnected. Places: the hub serves a bounded number
// of connections; one that has not joined a bus (`< open >`, then `< rawmode >`) within
// HubOptions::openTimeout is dropped, so that idle connections cannot keep participants out. With
// bus-time emulation, frames wait for their bus time in a bounded queue per bus; while it is full
// the hub stops reading that bus's senders, so they wait as on a busy bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kinetra/hub/HubClient.h"

namespace kinetra::hub {

// Connections the hub serves at once; further ones wait until a place is free.
inline constexpr std::size_t kHubMaxConnections = 512;

struct HubOptions {
    // TCP port on 127.0.0.1; 0 takes any free port (Port() tells which).
    std::uint16_t port = kDefaultHubPort;
    // A frame reaches the others only after its bit time at the sender's bit rate, stuff bits
    // included, with the bus busy meanwhile.
    bool busTime = false;
    // Bytes waiting for one client beyond which frames to it are dropped.
    std::size_t clientOutputLimit = std::size_t{1} << 20;
    // Frames waiting for their bus time, per bus, beyond which the hub stops reading senders.
    std::size_t busQueueLimit = 4096;
    // How long a connection may take from connecting to raw mode on a bus (`< open >`, then
    // `< rawmode >`) before the hub drops it; a participant in raw mode stays however quiet.
    std::chrono::milliseconds openTimeout{5000};
};

class Hub {
  public:
    explicit Hub(HubOptions options = {});
    ~Hub();  // stops
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Listens on 127.0.0.1 and starts the hub thread. Returns 0, or a negative errno value
    // (-EADDRINUSE when the port is taken, -EALREADY when running).
    int Start();
    // Closes every connection and the listening socket and ends the hub thread.
    void Stop();
    bool IsRunning() const;
    // The port listened on (after Start), and "127.0.0.1:port".
    std::uint16_t Port() const;
    std::string Address() const;

    // Bus faults, applied to every participant of `bus` whatever its bit rate. Return once the hub
    // has acted; false when the hub is not running or the argument is refused.
    // An error frame: our participants receive kErrorFrame.
    bool InjectErrorFrame(const std::string& bus);
    // The bus's state: kErrorWarning, kErrorPassive, kBusOff or kBusOn (back to error-active). Our
    // participants receive the event (and, when they join later, the state unless active); while
    // off, frames sent on the bus reach nobody.
    bool InjectBusState(const std::string& bus, BusEvent state);
    // The next `frames` frames sent on the bus reach nobody; our participants that would have
    // received one get kLost instead.
    bool InjectLoss(const std::string& bus, unsigned frames);
    // `count` copies of `frame` from no participant, to every participant at bitRateBps, as fast
    // as the bus (or, without bus-time emulation, the hub) allows; other traffic goes on between.
    bool InjectFlood(const std::string& bus, const CanFrame& frame, unsigned count,
                     std::uint32_t bitRateBps = kDefaultBitRateKbit * 1000);

    // Raw-mode participants of `bus` now, and a wait until there are at least `count`.
    std::size_t Participants(const std::string& bus) const;
    bool WaitForParticipants(const std::string& bus, std::size_t count, int timeoutMs) const;

    // Microseconds on the hub's clock (the time base of frame time stamps): the wall-clock time at
    // start plus the steady time since, so it never goes back.
    std::uint64_t NowUs() const;

  private:
    struct Loop;
    bool RunOnLoop(std::function<bool(Loop&)> work);

    HubOptions options_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    int wakeFd_ = -1;

    mutable std::mutex countsMutex_;
    mutable std::condition_variable countsChanged_;
    std::map<std::string, std::size_t> counts_;  // raw-mode participants per bus, for the waits
};

}  // namespace kinetra::hub
