// Node records: one per (channel, node id 1..127) with the register cache, its waiters and the
// register event handlers; and the register read and write every register export is built on.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Protocol.h"
#include "Registers.h"
#include "kinetra/dravex/dravex2.h"

namespace kinetra::dravex {

class ChannelRecord;
class RegisterWaiter;

// A register value as last received: its length and eight bytes, least significant first (bytes
// above the length carry no meaning).
struct RegisterValue {
    std::uint8_t length = 0;
    std::uint64_t value = 0;
};

inline constexpr int kDefaultSetpointAckTimeoutMs = 2000;
inline constexpr int kDefaultSendTimeoutMs = 1000;

class NodeRecord {
  public:
    NodeRecord(int handle, std::weak_ptr<ChannelRecord> channel, std::uint8_t nodeId);
    NodeRecord(const NodeRecord&) = delete;
    NodeRecord& operator=(const NodeRecord&) = delete;

    int Handle() const { return handle_; }
    std::uint8_t NodeId() const { return nodeId_; }
    // The owning channel, or null once it was closed.
    std::shared_ptr<ChannelRecord> Channel() const { return channel_.lock(); }

    bool Connected() const { return connected_.load(); }
    void SetConnected(bool connected) { connected_.store(connected); }
    int SetpointAckTimeoutMs() const { return setpointAckTimeoutMs_.load(); }
    void SetSetpointAckTimeoutMs(int ms) { setpointAckTimeoutMs_.store(ms); }
    int SendTimeoutMs() const { return sendTimeoutMs_.load(); }
    void SetSendTimeoutMs(int ms) { sendTimeoutMs_.store(ms); }

    // The cached value; false when the register is not cached.
    bool CachedValue(std::uint32_t address, RegisterValue* value) const;
    // Overwrites the cached value without releasing anyone; false when not cached.
    bool SetCachedValue(std::uint32_t address, const RegisterValue& value);
    // Stores an arrived value, releases the register's waiters and gives its event handler (or
    // null). DRX_ERR_FAILED when the register is not cached.
    int Store(std::uint32_t address, const RegisterValue& value, DrxRegisterEventHandler* handler);
    // Installs or replaces (null: removes) the register's event handler.
    void SetHandler(std::uint32_t address, DrxRegisterEventHandler handler);

  private:
    friend class RegisterWaiter;

    struct Entry {
        RegisterValue value;
        std::vector<RegisterWaiter*> waiters;
    };

    const int handle_;
    const std::weak_ptr<ChannelRecord> channel_;
    const std::uint8_t nodeId_;
    std::atomic<bool> connected_{false};
    std::atomic<int> setpointAckTimeoutMs_{kDefaultSetpointAckTimeoutMs};
    std::atomic<int> sendTimeoutMs_{kDefaultSendTimeoutMs};

    mutable std::mutex cacheLock_;  // guards cache_, every waiter list and waiter's arrivals, handlers_
    std::array<Entry, kCachedRegisterCount> cache_;  // by CachedRegisterSlot
    std::map<std::uint32_t, DrxRegisterEventHandler> handlers_;
};

// A wait for the values of one register of one node that arrive after it was made. Made on a
// caller's thread; values are delivered by the dispatch thread. Each arrival is kept (the oldest
// are dropped beyond kMaxArrivals) until taken.
class RegisterWaiter {
  public:
    static constexpr std::size_t kMaxArrivals = 256;

    RegisterWaiter(std::shared_ptr<NodeRecord> node, std::uint32_t address);
    ~RegisterWaiter();
    RegisterWaiter(const RegisterWaiter&) = delete;
    RegisterWaiter& operator=(const RegisterWaiter&) = delete;

    // False when the register is not cached (nothing will arrive).
    bool Registered() const { return slot_ >= 0; }

    // Waits up to timeoutMs (negative: 0) for the next arrival not yet taken: 0 with the value,
    // DRX_WARN_TIMEOUT, or DRX_ERR_FAILED when not registered. A zero wait takes an arrival that is
    // already there.
    int WaitNext(int timeoutMs, RegisterValue* value);
    // As WaitNext, but takes the newest arrival and drops older ones.
    int WaitLatest(int timeoutMs, RegisterValue* value);

  private:
    friend class NodeRecord;
    int Wait(int timeoutMs, bool latest, RegisterValue* value);

    std::shared_ptr<NodeRecord> node_;
    int slot_;
    std::condition_variable arrivedSignal_;
    std::deque<RegisterValue> arrivals_;
};

// ---------------------------------------------------------------------------------------------
// Register access for the node exports and the drive-profile functions built on them. A plain
// setter is WriteRegister(node, address, value, width); a plain getter is ReadRegister(node, address,
// timeout, &value) and, on 0 only, stores the low bytes of value.value into the caller's output
// (drainQueueFirst for the statusword getters). A wait on the drive's answers (statusword bits) makes
// a RegisterWaiter before it sends its command and takes every arriving value with WaitNext.

// The node of the handle when it is connected: DRX_ERR_UNKNOWN_NODE, DRX_ERR_NOT_CONNECTED or 0.
int FindConnectedNode(int nodeHandle, std::shared_ptr<NodeRecord>* node);

// Writes the low `length` bytes (1..8) of value to the register: sent with the node's send time-out,
// not awaited, cache untouched. Node checks, then the send's result.
int WriteRegister(int nodeHandle, std::uint32_t address, std::uint64_t value, int length);
int WriteRegister(const std::shared_ptr<NodeRecord>& node, std::uint32_t address, std::uint64_t value,
                  int length);

// Reads the register: optionally waits first (up to timeoutMs) until the channel's receive queue is
// applied, then sends a read request and waits up to timeoutMs for a value of it to arrive (the
// answer or any other value of that register for the node; the newest when several came).
// Node checks; DRX_ERR_FAILED (nothing sent) when the register is not cached; the send's error;
// DRX_WARN_TIMEOUT; or 0 with *value filled.
int ReadRegister(int nodeHandle, std::uint32_t address, int timeoutMs, RegisterValue* value,
                 bool drainQueueFirst = false);
int ReadRegister(const std::shared_ptr<NodeRecord>& node, std::uint32_t address, int timeoutMs,
                 RegisterValue* value, bool drainQueueFirst = false);

// Applies a received message on the dispatch thread: DRX_WARN_NO_VALUE for a message without
// value, DRX_ERR_UNKNOWN_NODE when the channel has no such node, DRX_ERR_FAILED for a register that
// is not cached; else stores it, releases the waiters, calls the event handler and returns 0.
int ApplyMessage(ChannelRecord& channel, const MCMessage& message);

}  // namespace kinetra::dravex
