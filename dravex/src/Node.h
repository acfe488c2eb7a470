// Node records: one per (channel, node id 1..127) with the register cache, its waiters and the
// register event handlers; and the register read and write every register export is built on.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// Read requests a node keeps as owed at most; the oldest of those no reader waits for go first.
// Short of that bound, an owed request stays owed however long its answer takes: only its answer,
// or the answer of a request sent after it, settles it.
inline constexpr std::size_t kMaxOutstandingReads = 256;
// After a read of a register gave up, the next answer of it may be that read's, late, or the next
// read's, when the earlier one was lost. The next read then first reads one or more marker
// registers that every drive answers and never reports by itself: the drive answers in request
// order, so the markers' answers come after the late one, or show it lost. Each answer is taken
// for the oldest owed request of its register, and neither reading a marker register again nor time
// gives up owed requests unanswered (only the bound kMaxOutstandingReads does), so a late answer is
// never taken for a later request. A marker is told by its answer alone when nothing of its
// register is owed; when every marker register is owed, a run of markers in an order that the owed
// requests cannot answer is (MarkerRunLocked).
inline constexpr std::array<std::uint32_t, 5> kOrderMarkerRegisters = {
    kRegDeviceType, kRegVendorId, RegisterAddress(0x1018, 2), RegisterAddress(0x1018, 3),
    RegisterAddress(0x1018, 4)};
// Marker reads a read sends ahead of its request at most. Four settle the owed requests that about
// ten lost answers in a row leave (each marker of a run passes an owed request of every marker
// register); a longer run would only lengthen the next one, as while answers are late every read
// adds its run to what is owed.
inline constexpr std::size_t kMaxMarkerRun = 4;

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
    // null). DRX_ERR_FAILED when the register is not cached. The value answers the oldest read
    // request of the register that is still owed (the drive answers in request order): only that
    // request's reader takes it, besides the waiters that take every value.
    int Store(std::uint32_t address, const RegisterValue& value, DrxRegisterEventHandler* handler);
    // As Store, for a register without an event handler: false (nothing stored) when the register
    // has a handler or is not cached.
    bool StoreUnhandled(std::uint32_t address, const RegisterValue& value);
    // Installs or replaces (null: removes) the register's event handler.
    void SetHandler(std::uint32_t address, DrxRegisterEventHandler handler);

    // A read request of the register went out that no reader waits for (a request to every node):
    // its answer is owed all the same.
    void AddUnawaitedRead(std::uint32_t address);
    // Whether an answer of the register is owed to a read that no reader waits for any more.
    bool OwesUnawaitedRead(std::uint32_t address);
    // Forgets every owed answer (the channel starts anew, with the line's input discarded).
    void ForgetOutstandingReads();

  private:
    friend class RegisterWaiter;
    struct Entry {
        RegisterValue value;
        std::vector<RegisterWaiter*> waiters;
    };
    // A read request sent to the node whose answer has not arrived yet, in send order.
    struct OutstandingRead {
        std::uint64_t request;
        std::uint32_t address;
        bool awaited;  // a reader still waits for the answer (of a marker: for the read behind it)
    };

    // Under cacheLock_: stores the value in the entry and releases its waiters.
    void StoreLocked(Entry& entry, std::uint32_t address, const RegisterValue& value);
    // Under cacheLock_: OwesUnawaitedRead.
    bool OwesUnawaitedReadLocked(std::uint32_t address);
    // Under cacheLock_: enters a request as the newest owed one and gives its number.
    std::uint64_t AddOutstandingLocked(std::uint32_t address, bool awaited);
    // Under cacheLock_: the marker reads to send ahead of a read of `address`, in line order: the
    // shortest run of marker registers (never `address`) that the owed requests cannot answer in
    // that order, chosen greedily: a register that nothing is owed of, else the one whose next owed
    // request comes latest, and so on behind that request. Once the run's answers came, one of them
    // at least was the run's own, so every request owed before the run was answered or lost. Cut
    // at kMaxMarkerRun: the answers of a cut run still settle as many owed requests as such a run
    // can, so that reads get back in step; meanwhile a read's own answer may be taken for an
    // earlier owed request of its register, and the read times out rather than take another's.
    std::vector<std::uint32_t> MarkerRunLocked(std::uint32_t address);
    // Under cacheLock_: no reader waits for the request any more; it stays owed.
    void AbandonLocked(std::uint64_t request);
    // Forgets the request: it did not go out.
    void ForgetUnsent(std::uint64_t request);
    // Under cacheLock_: the owed request that a value of the register answers, taken off the list,
    // or none when it answers nothing owed (a value the drive sent by itself, or a late one).
    // Requests owed before it that no reader waits for are dropped as lost: the drive answers in
    // request order, so theirs will not come any more.
    std::optional<std::uint64_t> TakeAnsweredLocked(std::uint32_t address);
    // Under cacheLock_: beyond kMaxOutstandingReads, drops the oldest requests no reader waits for.
    // Nothing else gives up an owed request unanswered, however old: a late answer that still comes
    // must be taken for its own request, not for a later read of the register.
    void BoundOutstandingLocked();

    const int handle_;
    const std::weak_ptr<ChannelRecord> channel_;
    const std::uint8_t nodeId_;
    std::atomic<bool> connected_{false};
    std::atomic<int> setpointAckTimeoutMs_{kDefaultSetpointAckTimeoutMs};
    std::atomic<int> sendTimeoutMs_{kDefaultSendTimeoutMs};

    mutable std::mutex cacheLock_;  // guards cache_, every waiter list and waiter's arrivals, handlers_,
                                    // outstanding_ and nextRequest_
    std::array<Entry, kCachedRegisterCount> cache_;  // by CachedRegisterSlot
    std::map<std::uint32_t, DrxRegisterEventHandler> handlers_;
    std::deque<OutstandingRead> outstanding_;
    std::uint64_t nextRequest_ = 1;
};

// A wait for the values of one register of one node that arrive after it was made. Made on a
// caller's thread; values are delivered by the thread that applies received messages. Each
// arrival is kept (the oldest are dropped beyond kMaxArrivals) until taken.
class RegisterWaiter {
  public:
    static constexpr std::size_t kMaxArrivals = 256;

    enum class Takes {
        EveryValue,  // every value of the register (waits on the drive's reports)
        OwnAnswer,   // only the answer to its own read request (register reads)
    };

    RegisterWaiter(std::shared_ptr<NodeRecord> node, std::uint32_t address, Takes takes = Takes::EveryValue);
    // Leaves the register; an own request still owed stays owed, with no reader waiting.
    ~RegisterWaiter();
    RegisterWaiter(const RegisterWaiter&) = delete;
    RegisterWaiter& operator=(const RegisterWaiter&) = delete;

    // False when the register is not cached (nothing will arrive).
    bool Registered() const { return slot_ >= 0; }

    // OwnAnswer: the waiter's read request is about to go out. Called in the order the requests go
    // on the line (under the channel's send lock), so that answers are matched in that order.
    void RequestSending();
    // OwnAnswer: the request did not go out after all; nothing is owed for it.
    void RequestNotSent();
    // OwnAnswer: the marker reads (see kOrderMarkerRegisters) to send ahead of the waiter's
    // request, in line order; none while nothing of the register is owed to a read that no reader
    // waits for.
    std::vector<std::uint32_t> PlanMarkers();
    // OwnAnswer: a marker read of the plan is about to go out ahead of the waiter's request. Called
    // under the channel's send lock, as RequestSending. The marker stays awaited while the waiter
    // lives.
    void MarkerSending(std::uint32_t marker);
    // OwnAnswer: marker read number `index` of the plan did not go out after all.
    void MarkerNotSent(std::size_t index);

    // Waits up to timeoutMs (negative: 0) for the next arrival not yet taken: 0 with the value,
    // DRX_WARN_TIMEOUT, or DRX_ERR_FAILED when not registered. A zero wait takes an arrival that is
    // already there.
    int WaitNext(int timeoutMs, RegisterValue* value);

  private:
    friend class NodeRecord;

    std::shared_ptr<NodeRecord> node_;
    const std::uint32_t address_;
    int slot_;
    const Takes takes_;
    std::optional<std::uint64_t> request_;  // OwnAnswer: the owed request, once sent
    std::vector<std::uint64_t> markers_;    // OwnAnswer: the marker reads sent ahead of it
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
// applied, then sends a read request and waits up to timeoutMs for its answer: the first value of
// the register that arrives for the node once the answers owed to earlier requests of it came. A
// late answer to an earlier read that gave up thus never answers a later one.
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
// Applies a received value whose register has no event handler, as ApplyMessage would, on the
// receive thread: the waiters get it without a hop through the dispatch thread. False (nothing
// done) for a message without value, an unknown node, a register that is not cached or one with
// an event handler: those are the dispatch thread's.
bool ApplyUnhandledValue(ChannelRecord& channel, const MCMessage& message);

}  // namespace kinetra::dravex
