// The CAN controller behind every channel of the stand-in adapter libraries: a participant of the
// virtual CAN bus `can<k>` for the adapter's channel k, and the ports its users open on it.
//
// A Controller is on the bus while at least one user has joined it (a started VCI controller, a
// CANlib handle on bus, an initialised PCAN channel); it leaves the hub when the last one leaves,
// so a controller off bus neither hears nor sends. A Port is one user's view: its receive FIFO and
// its transmit queue, both bounded. Received frames and bus events go to every receiving port; a
// port whose FIFO is full drops the newest and, once there is room, gets one kLost item where the
// gap is. A port takes frames of the formats its user set the controller for (11-bit, 29-bit or
// both) and hears no frame of another format. Items go out in order also to several threads: one
// that waits for them and others that take what the port holds (Receive). Frames sent while the
// controller is off bus or bus-off wait in the port's transmit queue and go out, in order, when it
// is on bus again; a full queue makes the sender wait (up to its time-out) or refuses the frame.
//
// Bus loss: a controller on bus whose hub goes away is bus-off, as a controller whose bus is gone;
// its ports receive a bus-off event. It keeps trying to join the hub again (every
// kRejoinInterval) for as long as it is on bus, and when it is back it is error-active again and
// its ports receive a bus-on event. A controller whose bus is gone holds nothing to send, as an
// unplugged adapter: when its hub goes away, or a Join finds no hub, the frames waiting in its
// ports' queues are dropped, and so is every frame sent until it reaches a hub again (Send says
// kDone), so that none goes out late, once the bus is back.
//
// Threads: every member may be called from any thread. One lock per controller guards the
// controller and its ports; waits (Port::Receive, Port::Send) wait on its condition without
// holding it. The hub client's reader thread of a controller on bus moves the hub's messages to
// the ports. A keeper thread runs while the controller is on bus and joins the hub again after a
// loss; Leave (of the last user) and the destructor end it. Closing a port (Close) wakes its
// waiters at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kinetra/backend/ReceiveOrder.h"
#include "kinetra/hub/HubClient.h"

namespace kinetra::adapters {

// The bit rate of a controller nobody configured, in bit/s (the bus's default).
inline constexpr std::uint32_t kDefaultControllerBitRate = hub::kDefaultBitRateKbit * 1000;
// How often a controller on bus tries to join its hub again after the hub went away.
inline constexpr std::chrono::milliseconds kRejoinInterval{100};

// The bit rate an SJA1000-style bus-timing register pair gives with the 16 MHz oscillator the
// adapters use: 8 MHz / ((BRP + 1) * (3 + TSEG1 + TSEG2)), to the nearest bit/s. 0 when it is
// above 1000 kbit/s (too few time quanta).
std::uint32_t BitRateFromBtr(std::uint8_t btr0, std::uint8_t btr1);

class Controller;

// One received item: a frame or a bus event, with the controller-relative time stamp in µs (the
// time since the controller went on bus).
struct RxItem {
    hub::HubMessage message;
    std::uint64_t timeUs = 0;
    // Non-zero: an adapter's own information message with this code (no bus traffic).
    std::uint8_t adapterInfo = 0;
};

class Port {
  public:
    enum class SendResult : std::uint8_t { kDone, kFull, kTimeout, kClosed };

    Port(std::shared_ptr<Controller> controller, std::size_t rxCapacity, std::size_t txCapacity);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    Controller& Owner() const { return *controller_; }

    void SetCapacities(std::size_t rxCapacity, std::size_t txCapacity);
    std::size_t RxCapacity() const;
    std::size_t TxCapacity() const;
    // Whether items reach the FIFO (a VCI channel receives only while activated).
    void SetReceiving(bool receiving);
    bool Receiving() const;
    // The frame formats that reach the FIFO: 11-bit frames, 29-bit frames (both at first).
    void SetFormats(bool standard, bool extended);
    // Takes the oldest item, waiting up to timeoutMs (< 0: until one arrives or Close). False on
    // time-out or when the port was closed. `waits`: the user's call waits for items (it may come
    // here again with no time left); an item it took stays on its way until the same thread
    // receives again, and meanwhile a call that does not wait, on another thread, finds none
    // (kinetra/backend/ReceiveOrder.h), so that the port's items go out in order when one thread
    // waits on the port and others take what it holds.
    bool Receive(RxItem& out, int timeoutMs, bool waits);
    void ClearReceive();
    std::size_t RxPending() const;
    // Puts an adapter's own item in the FIFO as if received (when receiving).
    void Push(const RxItem& item);
    // Sends, or queues while the controller cannot send; with a full queue waits up to timeoutMs
    // (< 0: for ever) for room. kFull when timeoutMs is 0 and there is no room.
    SendResult Send(const hub::CanFrame& frame, int timeoutMs);
    std::size_t TxPending() const;
    void ClearTransmit();
    // Whether the FIFO overflowed since the last call; clears the flag.
    bool TakeOverrun();
    bool Overrun() const;
    void ClearOverrun();
    // Ends the port: waiters return at once and later calls fail.
    void Close();
    bool Closed() const;

  private:
    friend class Controller;
    // All below guarded by the controller's lock.
    void PushLocked(const RxItem& item);

    std::shared_ptr<Controller> controller_;
    std::size_t rxCapacity_;
    std::size_t txCapacity_;
    bool receiving_ = true;
    bool standard_ = true;
    bool extended_ = true;
    bool closed_ = false;
    bool overrun_ = false;
    bool lostPending_ = false;
    std::deque<RxItem> rx_;
    std::deque<hub::CanFrame> tx_;
    backend::ReceiveOrder order_;
};

class Controller : public std::enable_shared_from_this<Controller> {
  public:
    // The controller of bus `can<index>`.
    explicit Controller(unsigned index);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    unsigned Index() const { return index_; }
    std::string Bus() const;

    // The bit rate in bit/s; applied at once when on bus. False for a rate the bus refuses.
    bool SetBitRate(std::uint32_t bitRate);
    std::uint32_t BitRate() const;

    // Joins the bus for one more user (the first one connects to the hub at its address, the
    // environment's KINETRA_CAN_HUB). Returns 0 or a negative errno value from the connection; the
    // state of the bus joined is known then (State reads a bus that is off as off).
    int Join();
    // One user fewer; the last one leaves the hub.
    void Leave();
    bool OnBus() const;

    // The bus state the controller last saw: kBusOn (error-active), kErrorWarning,
    // kErrorPassive or kBusOff. A controller on bus whose hub went away is bus-off until it is
    // back.
    hub::BusEvent State() const;
    // The share of the bit rate that received frames took over the last second, 0..100.
    unsigned BusLoadPercent() const;
    // Whether any port has frames waiting to be sent.
    bool TransmitPending() const;

    // Every port of every controller in this library: the same controller for the same index.
    static std::shared_ptr<Controller> ForIndex(unsigned index);

  private:
    friend class Port;
    using Clock = std::chrono::steady_clock;

    // The hub client's listener: a message, and the end of the connection.
    void ConnectionEnded();
    void Deliver(const hub::HubMessage& message);
    void FlushLocked();
    bool CanSendLocked() const;
    // A bus event of the controller's own to every port.
    void ReportLocked(hub::BusEvent event);
    // The hub connection of the controller on bus ended: bus-off, and the keeper tries again.
    void LostHubLocked();
    // The bus is gone: what the ports hold to send is dropped, and so is what they are given until
    // a hub is reached again.
    void GoneLocked();
    // Opens the hub connection at the bit rate: 0 or a negative errno value.
    int Connect(std::uint32_t bitRate);
    // The keeper thread: joins the hub again after a loss until told to stop.
    void KeepOnBus();
    void StopKeeper();

    const unsigned index_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Port*> ports_;
    std::uint32_t bitRate_ = kDefaultControllerBitRate;
    unsigned joins_ = 0;
    bool connected_ = false;                       // on bus and the hub connection is up
    hub::BusEvent state_ = hub::BusEvent::kBusOn;  // as the hub last reported the bus
    // The hub went away, or a Join found none, and none has been reached since.
    bool busGone_ = false;
    std::uint64_t joinWallUs_ = 0;
    Clock::time_point loadWindowStart_{};
    std::uint64_t loadBits_ = 0;
    unsigned lastLoadPercent_ = 0;

    hub::HubClient client_;
    std::mutex lifecycle_;                // serialises Join, Leave, SetBitRate and the keeper's rejoin
    std::thread keeper_;                  // while on bus; started by Join, joined by Leave and the destructor
    std::condition_variable keeperWake_;  // a loss, or the end of the keeper
    bool keeperStop_ = false;             // under mutex_
};

}  // namespace kinetra::adapters
