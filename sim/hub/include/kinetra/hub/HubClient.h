// A participant of the virtual CAN bus: one TCP connection to kinetra-canhub on one bus, at one
// bit rate. The simulated drives on CAN and the stand-ins of the CAN-adapter libraries join the
// bus through it; plain socketcand clients (python-can) join the hub directly.
//
// The client speaks the hub's socketcand raw mode plus the hub's extension commands (bit rate,
// remote and error frames, bus states), which only our own participants use.
//
// Threads: every member may be called from any thread. Send never waits for a receiver; Receive
// blocks up to its time-out and Close wakes it at once. Received frames queue in the client in
// arrival order until Receive takes them; a full queue drops the newest frame and reports one
// kLost event when there is room again. A client with a listener (SetListener) hands them to it
// instead, on its reader thread as they arrive, which saves the hand-off to a receiving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kinetra::hub {

// The hub's default TCP port on 127.0.0.1.
inline constexpr std::uint16_t kDefaultHubPort = 29536;
// The bit rate of a participant that announces none (a plain socketcand client), in kbit/s.
inline constexpr unsigned kDefaultBitRateKbit = 1000;

// One CAN frame on the virtual bus.
struct CanFrame {
    std::uint32_t id = 0;     // 11-bit, or 29-bit when extended
    bool extended = false;    // 29-bit identifier
    bool remote = false;      // remote transmission request: len is the requested length, no data
    std::uint8_t len = 0;     // 0..8
    std::uint8_t data[8] = {};
    std::uint64_t timestampUs = 0;  // hub time when the frame was sent (on received frames)
};

// What the bus reports besides frames.
enum class BusEvent : std::uint8_t {
    kErrorFrame,    // an error frame was seen on the bus
    kErrorWarning,  // the controller reached the error-warning limit
    kErrorPassive,
    kBusOff,
    kBusOn,         // back to error-active after one of the above
    kLost,          // frames were dropped (this client's queue or an injected loss)
};

struct HubMessage {
    enum class Kind : std::uint8_t { kFrame, kEvent };
    Kind kind = Kind::kFrame;
    CanFrame frame;                       // kFrame
    BusEvent event = BusEvent::kErrorFrame;  // kEvent
};

enum class ReceiveResult : std::uint8_t { kMessage, kTimeout, kClosed };

// What a client with a listener calls on its reader thread: `message` for every frame and bus
// event in arrival order (nothing reaches Receive's queue then), `ended` once when a connection
// ends (the hub went away, or Close). They must not wait for the client's reader (a command such as
// SetBitRate waits for its answer, which that thread reads): hand such work to another thread.
// Close waits until a call under way has returned.
struct HubListener {
    std::function<void(const HubMessage&)> message;
    std::function<void()> ended;
};

// The hub address for participants: KINETRA_CAN_HUB ("host:port") or 127.0.0.1:29536.
std::string DefaultHubAddress();

class HubClient {
  public:
    HubClient();
    ~HubClient();  // closes
    HubClient(const HubClient&) = delete;
    HubClient& operator=(const HubClient&) = delete;

    // Connects to the hub at address ("host:port"), joins bus `bus` in raw mode and announces the
    // bit rate. Blocks until the hub has confirmed each step or timeoutMs passed. Returns 0, or a
    // negative errno value (-ECONNREFUSED when no hub answers, -ETIMEDOUT, -EPROTO for an answer
    // that is not the hub's, -EISCONN when already open).
    int Open(const std::string& bus, unsigned bitRateKbit,
             const std::string& address = DefaultHubAddress(), int timeoutMs = 2000);
    // Changes this participant's bit rate; frames reach only participants at the same rate.
    bool SetBitRate(unsigned bitRateKbit);
    // The same in bit/s, for rates that are no whole kbit/s (62.5 kbit/s); 1000..1000000. Both
    // wait for the hub's confirmation; false when it refuses or the client is not open.
    bool SetBitRateBps(std::uint32_t bitRateBps);
    // Changes the bit rate without waiting for the hub's confirmation, for a caller the reader
    // thread may be waiting for (a listener, or code that holds a lock a listener takes). The hub
    // takes commands in order: frames sent after it go at the new rate. False when the rate is out
    // of range or the client is not open.
    bool RequestBitRate(unsigned bitRateKbit);
    // Sets the listener of every later connection; called while the client is closed.
    void SetListener(HubListener listener);
    // Sends one frame to every other participant of the bus at the same bit rate. False when the
    // client is not open, the connection is gone, or the frame is invalid (len > 8, id too wide).
    bool Send(const CanFrame& frame);
    // Takes the oldest received frame or bus event; waits up to timeoutMs (0: do not wait, < 0:
    // wait until something arrives or Close).
    ReceiveResult Receive(HubMessage& out, int timeoutMs);
    // Frames and events waiting for Receive.
    std::size_t Pending() const;
    // Leaves the bus; wakes a waiting Receive, which returns kClosed. Open may be called again.
    void Close();
    bool IsOpen() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kinetra::hub
