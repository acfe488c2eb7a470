// A simulated drive on the virtual CAN bus: a CanDrive with its LSS slave and register frames
// (CanDriveServices) over one HubClient connection to kinetra-canhub, run by threads of its own.
// The drive joins at the bit timing its non-volatile memory holds and follows its bit rate
// (power-on and LSS activate bit timing move the connection to the new rate, so at another rate
// it falls silent as on a real bus), and it survives the hub going
// away: it keeps trying to join again and goes on where it was (a drive whose cable came back
// does not reboot).
//
// Threads: Start starts two threads, joined by Stop (or the destructor). The keeper thread joins
// the bus (again, after a loss, every reconnectInterval); the hub client's reader thread hands
// every received frame to the CanDrive as it arrives; the timer thread runs CanDrive::Poll at its
// NextDue and when a drive event or a received frame that brought the NextDue forward wakes it.
// Connected and BitRateKbit may be called from any thread; the CanDrive (Can()) follows its own
// thread rules. SetHooks is called before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kinetra/hub/HubClient.h"
#include "kinetra/simcan/CanDrive.h"
#include "kinetra/simcan/CanDriveServices.h"

namespace kinetra::simcan {

struct HubDriveOptions {
    std::string bus = "can0";
    std::string hubAddress = hub::DefaultHubAddress();
    CanDriveOptions can;  // its clock stays the steady clock the threads wait on
    std::chrono::milliseconds reconnectInterval{500};
    int connectTimeoutMs = 1000;
};

class HubDrive {
  public:
    HubDrive(std::shared_ptr<sim::SimDrive> drive, HubDriveOptions options);
    ~HubDrive();  // stops
    HubDrive(const HubDrive&) = delete;
    HubDrive& operator=(const HubDrive&) = delete;

    // Hooks of the CanDrive in place of the drive's own LSS slave and register frames (each hook
    // left unset keeps them). The bit-rate and wake hooks are the HubDrive's own: a bitRateChanged
    // given here runs after the connection moved to the new rate, and `wake` is ignored.
    void SetHooks(CanDriveHooks hooks);
    // Joins the bus and starts the drive (its boot-up goes out if it joined). Returns 0, or the
    // negative errno of the first attempt to join (-ECONNREFUSED when no hub answers); the drive
    // runs either way and keeps trying to join.
    int Start();
    void Stop();

    CanDrive& Can() { return can_; }
    CanDriveServices& Services() { return services_; }
    const std::string& Bus() const { return options_.bus; }
    bool Connected() const;
    unsigned BitRateKbit() const { return bitRate_; }

  private:
    void KeeperLoop();
    void TimerLoop();
    void Deliver(const hub::HubMessage& message);
    void Wake();
    void WakeKeeper();
    void MoveToBitRate(unsigned kbit);
    int Join();

    const HubDriveOptions options_;
    // Declared before the drive: its listener may wake the timer until the drive is gone.
    std::mutex wakeMutex_;  // guards the wake flags; never held while calling into the CanDrive
    std::condition_variable wakeChanged_;  // the timer thread's
    bool woken_ = false;
    // What the timer thread waits for: its NextDue (max: none), or min while it looks the NextDue
    // up (a frame received meanwhile may have changed it: the thread looks again).
    std::chrono::steady_clock::time_point timerWaitsFor_ = std::chrono::steady_clock::time_point::min();
    std::condition_variable keeperChanged_;
    bool keeperWoken_ = false;  // the connection ended, or Stop
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> bitRate_;
    hub::HubClient client_;  // before the drive, which sends through it
    CanDrive can_;
    CanDriveServices services_;  // after the drive, whose hooks lead to it
    CanDriveHooks userHooks_;
    bool started_ = false;

    std::thread keeper_;
    std::thread timer_;
};

}  // namespace kinetra::simcan
