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

// How a read tells its answer from other values of its register. The drive answers requests in the
// order they came. It may also send values by itself (its statusword, its error field), which look
// like answers. So a value line of a register answers the oldest owed request of it, or none: it
// may be the drive's own, or the late answer of a request whose reader gave up. A value settles
// nothing by itself: the reader of the oldest owed request of its register takes it, and that
// request stays owed all the same (its own answer may still come). Only the answer of a marker read
// (kOrderMarkerRegisters: registers that every drive answers and never sends by itself) is certain:
// it settles every request sent before its own. A read of a register that something is owed of
// therefore first sends marker reads, and takes a value of its register only once nothing of that
// register is owed before its own request. A late answer, or a value the drive sent by itself
// ahead of one, is thus never taken for a later request, however late.
//
// Owed requests are kept in send order. Requests of a register that no reader waits for, in a row
// (no awaited request of the register between them), share one entry at the place of the newest:
// nothing tells their answers apart. An answer to a shared entry counts one of them off and settles
// nothing before it, as its request may lie anywhere at or before the entry's place. Only an entry
// of a single request settles everything before it.

// Owed requests a node keeps at most (markers included). A read that would go beyond folds them all
// into a barrier instead of sending (NodeRecord): until answers settle it, reads send none of their
// own requests and wait, up to their time-outs, for the node to be back in step. Shared entries
// keep the requests that no reader waits for (to every node, a write's, a barrier's) bounded too.
inline constexpr std::size_t kMaxOutstandingReads = 256;
// From this many owed requests on, a read sends markers ahead even when nothing of its register is
// owed, so that requests whose readers took a value (which stay owed) are settled as they go.
inline constexpr std::size_t kSettleOutstandingFrom = 64;
// The marker registers. A marker is told by its answer alone when nothing of its register is owed;
// when every marker register is owed, a run of markers in an order that the owed requests cannot
// answer is (MarkerRunLocked).
inline constexpr std::array<std::uint32_t, 5> kOrderMarkerRegisters = {
    kRegDeviceType, kRegVendorId, RegisterAddress(0x1018, 2), RegisterAddress(0x1018, 3),
    RegisterAddress(0x1018, 4)};
// Whether the register is one of kOrderMarkerRegisters.
bool IsOrderMarker(std::uint32_t address);
// Registers a drive also sends by itself (when they change): a read of one, sent after a write to
// the node, takes no value the drive sent before it took the write (NodeRecord::NoteWrite).
inline constexpr std::array<std::uint32_t, 2> kSelfSentRegisters = {kRegStatusword, kRegErrorField};
// A barrier's runs take at most this many marker registers in all, so that two are left outside
// every run to settle it (NodeRecord).
inline constexpr std::size_t kFoldRunRegisters = 3;
// A barrier's run that went out this often without its next marker answered, while the drive
// answered others (or when that marker is its last), gives way to a run without that register
// (NodeRecord).
inline constexpr std::size_t kStalledRunSends = 4;
// A barrier's markers go out again at most this often while they are not answered (the drive may
// be away), unless the barrier moved on since they last did.
inline constexpr std::chrono::milliseconds kResyncPause{100};
// Marker reads a read sends ahead of its request at most. Four settle the owed requests that about
// ten lost answers in a row leave (each marker of a run passes an owed request of every marker
// register); a longer run would only lengthen the next one, as while answers are late every read
// adds its run to what is owed.
inline constexpr std::size_t kMaxMarkerRun = 4;

// A node prefers marker registers the drive answers: a marker register whose request was passed
// unanswered by the answer of a later marker goes to the back of its order, and runs are chosen in
// that order. So a drive that never answers one marker register does not keep reads failing.
//
// The barrier. When a node has no room for another read, its owed requests fold into a barrier:
// - The node keeps only the marker registers they asked, in order ("forgotten"). No value is taken
//   for a read while the barrier stands.
// - It sends a run of markers that the forgotten requests cannot answer in that order, of its first
//   kFoldRunRegisters preferred registers. Once the marker values that arrive contain the run in
//   order, one of them answered a request sent after the forgotten ones: these were all answered
//   or lost. The rest of the run goes out again when nothing arrives (the drive may be away).
// - A run whose next marker stays unanswered while the drive answers others, or whose last marker
//   stays unanswered (kStalledRunSends), gives way to a run without that register. Runs keep to
//   kFoldRunRegisters registers in all.
// - Copies of the runs may still be owed once one matched. So the barrier then reads the registers
//   that no run asked (two at least), in turn, as shared unawaited entries. The first answer of one
//   settles the barrier and every copy.
// So the node gets back in step however many answers were lost, while the drive answers all but one
// of the marker registers (two silent ones may be the two outside the runs), and what it keeps
// stays bounded.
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
    // null). DRX_ERR_FAILED when the register is not cached. The value goes to the reader of the
    // oldest owed request of the register when that reader still waits (see "How a read tells its
    // answer" above), besides the waiters that take every value.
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
    // A write to the node is about to go out (in line order): values of kSelfSentRegisters that
    // arrive until a marker answer settles it may have been sent before the drive took it, so they
    // count as owed to an unawaited request there.
    void NoteWrite();
    // Owed requests (an entry shared by requests counts once, a barrier as one).
    std::size_t OutstandingCount() const;

    // What the node owes and has learnt of the drive: handed from a closed channel's node to the
    // node of the same id when its line is opened again, as answers may still come.
    struct Owed;
    // Takes what the node owes (none waits for it any more); null when nothing is owed.
    std::unique_ptr<Owed> TakeOwed();
    // Takes on what a node of the same drive owed (a node that has sent nothing yet).
    void AdoptOwed(std::unique_ptr<Owed> owed);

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
        bool awaited;             // a reader still waits for the answer (of a marker: for the read behind it)
        std::uint32_t count = 1;  // unawaited requests of the register in a row that share the entry
    };

    // Under cacheLock_: stores the value in the entry and releases its waiters.
    void StoreLocked(Entry& entry, std::uint32_t address, const RegisterValue& value);
    // Under cacheLock_: OwesUnawaitedRead.
    bool OwesUnawaitedReadLocked(std::uint32_t address) const;
    // Under cacheLock_: whether any request of the register is owed, awaited or not.
    bool OwesReadLocked(std::uint32_t address) const;
    // Under cacheLock_: enters a request as the newest owed one and gives its number.
    std::uint64_t AddOutstandingLocked(std::uint32_t address, bool awaited);
    // Under cacheLock_: AddUnawaitedRead (also a barrier's read of a marker register): shares the
    // entry of the register's newest owed request when that is unawaited, at the new one's place.
    // Gives the entry's number.
    std::uint64_t AddUnawaitedReadLocked(std::uint32_t address);
    // Under cacheLock_: the marker reads to send ahead of a read of `address`, in line order: the
    // shortest run of marker registers (never `address`) that the owed requests cannot answer in
    // that order, chosen greedily: a register that nothing is owed of, else the one whose next owed
    // request comes latest, and so on behind that request. Once the run's answers came, one of them
    // at least was the run's own, so every request owed before the run was answered or lost. Cut
    // at kMaxMarkerRun: the answers of a cut run still settle as many owed requests as such a run
    // can, so that reads get back in step; meanwhile a read's own answer may be taken for an
    // earlier owed request of its register, and the read times out rather than take another's.
    std::vector<std::uint32_t> MarkerRunLocked(std::uint32_t address) const;
    // Under cacheLock_: a run of the barrier: the greedy run that its forgotten requests cannot
    // answer in order, uncut, of the node's first kFoldRunRegisters preferred registers other than
    // `stalled`, among which the runs so far asked, so that two registers stay outside every run.
    std::vector<std::uint32_t> BarrierRunLocked(std::uint32_t stalled) const;
    // Under cacheLock_: no reader waits for the request any more; it stays owed.
    void AbandonLocked(std::uint64_t request);
    // Under cacheLock_: forgets the request (of an entry shared by requests, one): it did not go out.
    void ForgetUnsentLocked(std::uint64_t request);
    // Under cacheLock_: what an arrived value of the register does to the owed requests (see "How a
    // read tells its answer" above). Gives the request whose reader takes the value, or none.
    std::optional<std::uint64_t> SettleLocked(std::uint32_t address);
    // Under cacheLock_: the value of a marker register while a barrier stands.
    void MoveBarrierLocked(std::uint32_t address);
    // Under cacheLock_: erases the owed requests up to `answered` (a marker's, certain), or only
    // counts one of its shared requests off; wakes readers waiting for room. Marker registers whose
    // requests it passes go to the back of the node's order of preference.
    void SettleUpToLocked(std::deque<OutstandingRead>::iterator answered);
    // Under cacheLock_: folds every owed request into a barrier; gives the run, which goes out now.
    std::vector<std::uint32_t> FoldLocked();
    // Under cacheLock_: the markers to send for the barrier now (none while paced), in line order,
    // and whether it is a read of a register outside the runs (recorded as owed) or the rest of
    // the run (not recorded).
    std::vector<std::uint32_t> BarrierMoveLocked(bool* resync);
    // Under cacheLock_: whether the barrier's markers are due (kResyncPause since they last went
    // out, or the barrier changed since); they go out now when they are.
    bool BarrierDueLocked();
    // Under cacheLock_: a run whose next marker went out kStalledRunSends times unanswered while
    // the drive answered others gives way to a run without that register (BarrierRunLocked).
    void SwitchStalledRunLocked();
    // Under cacheLock_: the register outside every run whose turn it is to be read.
    std::uint32_t NextResyncRegisterLocked();
    // Under cacheLock_: the marker register goes to the back of the node's order of preference.
    void ToBackLocked(std::uint32_t marker);
    // Under cacheLock_: the barrier changed (or went): readers that wait for it wake up.
    void BarrierChangedLocked();

    // A fold's barrier: the run its forgotten requests cannot answer, and how much of it the marker
    // values that arrived since matched, in order; once all of it matched, reads of the registers
    // outside it settle it (resyncs of them went out so far). Its markers last went out at lastMove
    // (none since it last changed: the clock's start).
    struct Barrier {
        std::vector<std::uint32_t> forgotten;  // the marker registers of the folded requests, in order
        std::vector<std::uint32_t> run;
        std::size_t matched = 0;
        std::vector<std::uint32_t> asked;  // the registers of every run since the fold
        std::size_t sends = 0;             // the run went out since `matched` last moved on
        bool othersHeard = false;          // and values of other marker registers arrived
        std::size_t resyncs = 0;
        std::chrono::steady_clock::time_point lastMove{};
        bool Matched() const { return matched == run.size(); }
    };

    const int handle_;
    const std::weak_ptr<ChannelRecord> channel_;
    const std::uint8_t nodeId_;
    std::atomic<bool> connected_{false};
    std::atomic<int> setpointAckTimeoutMs_{kDefaultSetpointAckTimeoutMs};
    std::atomic<int> sendTimeoutMs_{kDefaultSendTimeoutMs};

    mutable std::mutex cacheLock_;  // guards cache_, every waiter list and waiter's arrivals, handlers_,
                                    // outstanding_, barrier_, nextRequest_ and markerOrder_; a waiter's
                                    // request_
    std::array<Entry, kCachedRegisterCount> cache_;  // by CachedRegisterSlot
    std::map<std::uint32_t, DrxRegisterEventHandler> handlers_;
    std::deque<OutstandingRead> outstanding_;  // after the barrier, when one stands
    std::optional<Barrier> barrier_;
    std::uint64_t barrierChanges_ = 0;
    std::condition_variable settledSignal_;  // owed requests were settled, or the barrier changed
    std::uint64_t nextRequest_ = 1;
    std::array<std::uint32_t, kOrderMarkerRegisters.size()> markerOrder_ =
        kOrderMarkerRegisters;  // preferred first
};

struct NodeRecord::Owed {
    std::deque<OutstandingRead> outstanding;
    std::optional<Barrier> barrier;
    std::uint64_t nextRequest = 1;
    std::array<std::uint32_t, kOrderMarkerRegisters.size()> markerOrder{};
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
    // OwnAnswer: what the read sends next, planned under the channel's send lock so that no other
    // request goes out between the plan and the line.
    struct Plan {
        enum class Kind {
            Request,  // the markers (none while nothing needs settling first), then the request
            Barrier,  // only the markers, for the node's barrier (none while paced); then wait
        } kind = Kind::Request;
        std::vector<std::uint32_t> markers;
        bool recordMarkers = true;  // the markers are entered as owed (MarkerSending)
    };
    // The plan of a read: markers ahead of the request when something of the register is owed (for a
    // marker register: owed to a reader that gave up) or kSettleOutstandingFrom requests are owed;
    // with a barrier standing, or when the node has no room for them and the request (it folds then),
    // the barrier's markers instead.
    Plan PlanSend();
    // Waits until the node has no barrier any more or its barrier changed since PlanSend last saw it,
    // or until the barrier's markers are due again, or until the deadline: false then.
    bool WaitForBarrier(std::chrono::steady_clock::time_point deadline);
    // OwnAnswer: a marker read of the plan is about to go out ahead of the waiter's request. Called
    // under the channel's send lock, as RequestSending. The marker stays awaited while the waiter
    // lives; a barrier's reads of the registers outside its run are entered unawaited, shared.
    void MarkerSending(std::uint32_t marker, bool awaited = true);
    // OwnAnswer: the marker read MarkerSending entered last did not go out after all.
    void LastMarkerNotSent();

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
    std::uint64_t barrierSeen_ = 0;         // OwnAnswer: the node's barrier changes at the last plan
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
// applied, then sends a read request (with marker reads ahead when needed) and waits up to
// timeoutMs for its answer: the first value of the register that arrives for the node once nothing
// of it is owed before its request (see "How a read tells its answer" above). A late answer to an
// earlier read that gave up, or a value the drive sent by itself, thus never answers a later one.
// While the node stands behind a barrier (NodeRecord; raised when it would owe more than
// kMaxOutstandingReads), the read sends only the barrier's markers and waits up to timeoutMs until
// the node is back in step before it sends its request.
// Node checks; DRX_ERR_FAILED (nothing sent) when the register is not cached; the send's error;
// DRX_WARN_TIMEOUT (no request sent when the barrier still stood); or 0 with *value filled.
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
