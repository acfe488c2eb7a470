#include "Node.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "Channel.h"
#include "Tables.h"

namespace kinetra::dravex {

bool IsOrderMarker(std::uint32_t address) {
    return std::find(kOrderMarkerRegisters.begin(), kOrderMarkerRegisters.end(), address) !=
           kOrderMarkerRegisters.end();
}

NodeRecord::NodeRecord(int handle, std::weak_ptr<ChannelRecord> channel, std::uint8_t nodeId)
    : handle_(handle), channel_(std::move(channel)), nodeId_(nodeId) {}

bool NodeRecord::CachedValue(std::uint32_t address, RegisterValue* value) const {
    const int slot = CachedRegisterSlot(address);
    if (slot < 0) {
        return false;
    }
    std::lock_guard guard(cacheLock_);
    *value = cache_[static_cast<std::size_t>(slot)].value;
    return true;
}

bool NodeRecord::SetCachedValue(std::uint32_t address, const RegisterValue& value) {
    const int slot = CachedRegisterSlot(address);
    if (slot < 0) {
        return false;
    }
    std::lock_guard guard(cacheLock_);
    cache_[static_cast<std::size_t>(slot)].value = value;
    return true;
}

int NodeRecord::Store(std::uint32_t address, const RegisterValue& value, DrxRegisterEventHandler* handler) {
    *handler = nullptr;
    const int slot = CachedRegisterSlot(address);
    if (slot < 0) {
        return DRX_ERR_FAILED;
    }
    std::lock_guard guard(cacheLock_);
    StoreLocked(cache_[static_cast<std::size_t>(slot)], address, value);
    const auto it = handlers_.find(address);
    if (it != handlers_.end()) {
        *handler = it->second;
    }
    return DRX_OK;
}

bool NodeRecord::StoreUnhandled(std::uint32_t address, const RegisterValue& value) {
    const int slot = CachedRegisterSlot(address);
    if (slot < 0) {
        return false;
    }
    std::lock_guard guard(cacheLock_);
    if (handlers_.find(address) != handlers_.end()) {
        return false;
    }
    StoreLocked(cache_[static_cast<std::size_t>(slot)], address, value);
    return true;
}

void NodeRecord::StoreLocked(Entry& entry, std::uint32_t address, const RegisterValue& value) {
    entry.value = value;
    const std::optional<std::uint64_t> answered = SettleLocked(address);
    for (RegisterWaiter* waiter : entry.waiters) {
        if (waiter->takes_ == RegisterWaiter::Takes::OwnAnswer &&
            (!answered || waiter->request_ != answered)) {
            continue;
        }
        if (waiter->arrivals_.size() >= RegisterWaiter::kMaxArrivals) {
            waiter->arrivals_.pop_front();
        }
        waiter->arrivals_.push_back(value);
        waiter->arrivedSignal_.notify_all();
    }
}

void NodeRecord::SetHandler(std::uint32_t address, DrxRegisterEventHandler handler) {
    std::lock_guard guard(cacheLock_);
    if (handler == nullptr) {
        handlers_.erase(address);
    } else {
        handlers_[address] = handler;
    }
}

void NodeRecord::AddUnawaitedRead(std::uint32_t address) {
    std::lock_guard guard(cacheLock_);
    AddUnawaitedReadLocked(address);
}

std::uint64_t NodeRecord::AddUnawaitedReadLocked(std::uint32_t address) {
    // Unawaited requests of a register in a row share an entry at the place of the newest: nothing
    // tells their answers apart, and kept that late the entry is settled no earlier than each of
    // them may be. Never past an awaited request of the register, whose reader would take the
    // answer of an earlier one. Requests that no drive answers stay bounded so.
    std::uint32_t count = 1;
    const auto newest =
        std::find_if(outstanding_.rbegin(), outstanding_.rend(),
                     [address](const OutstandingRead& read) { return read.address == address; });
    if (newest != outstanding_.rend() && !newest->awaited) {
        count += newest->count;
        outstanding_.erase(std::next(newest).base());
    }
    const std::uint64_t request = AddOutstandingLocked(address, false);
    outstanding_.back().count = count;
    return request;
}

void NodeRecord::NoteWrite() {
    std::lock_guard guard(cacheLock_);
    for (const std::uint32_t address : kSelfSentRegisters) {
        AddUnawaitedReadLocked(address);
    }
}

bool NodeRecord::OwesUnawaitedRead(std::uint32_t address) {
    std::lock_guard guard(cacheLock_);
    return OwesUnawaitedReadLocked(address);
}

std::size_t NodeRecord::OutstandingCount() const {
    std::lock_guard guard(cacheLock_);
    return outstanding_.size() + (barrier_ ? 1 : 0);
}

bool NodeRecord::OwesUnawaitedReadLocked(std::uint32_t address) const {
    if (barrier_) {
        return true;  // anything may be owed behind it
    }
    return std::any_of(outstanding_.begin(), outstanding_.end(), [address](const OutstandingRead& read) {
        return !read.awaited && read.address == address;
    });
}

bool NodeRecord::OwesReadLocked(std::uint32_t address) const {
    return std::any_of(outstanding_.begin(), outstanding_.end(),
                       [address](const OutstandingRead& read) { return read.address == address; });
}

std::unique_ptr<NodeRecord::Owed> NodeRecord::TakeOwed() {
    std::lock_guard guard(cacheLock_);
    if (outstanding_.empty() && !barrier_) {
        return nullptr;
    }
    auto owed = std::make_unique<Owed>();
    for (OutstandingRead& read : outstanding_) {
        read.awaited = false;
    }
    owed->outstanding = std::exchange(outstanding_, {});
    owed->barrier = std::exchange(barrier_, std::nullopt);
    owed->nextRequest = nextRequest_;
    owed->markerOrder = markerOrder_;
    BarrierChangedLocked();
    return owed;
}

void NodeRecord::AdoptOwed(std::unique_ptr<Owed> owed) {
    std::lock_guard guard(cacheLock_);
    outstanding_ = std::move(owed->outstanding);
    barrier_ = std::move(owed->barrier);
    nextRequest_ = owed->nextRequest;
    markerOrder_ = owed->markerOrder;
    if (barrier_) {
        barrier_->lastMove = {};
    }
}

std::uint64_t NodeRecord::AddOutstandingLocked(std::uint32_t address, bool awaited) {
    const std::uint64_t request = nextRequest_++;
    outstanding_.push_back(OutstandingRead{request, address, awaited});
    return request;
}

namespace {

// The shortest run of `registers` (in that order of preference) that the owed requests
// [begin, end) cannot answer in that order, chosen greedily (see NodeRecord::MarkerRunLocked).
template <typename Owed, typename AddressOf>
std::vector<std::uint32_t> GreedyRun(Owed begin, Owed end, AddressOf addressOf,
                                     const std::vector<std::uint32_t>& registers, std::size_t most) {
    std::vector<std::uint32_t> run;
    Owed from = begin;  // the owed requests that can answer the next marker
    while (run.size() < most) {
        std::uint32_t chosen = 0;
        Owed chosenAt = begin;
        for (const std::uint32_t marker : registers) {
            const Owed owed = std::find_if(
                from, end, [marker, &addressOf](const auto& read) { return addressOf(read) == marker; });
            if (owed == end) {
                run.push_back(marker);  // no owed request can answer it: the run is complete
                return run;
            }
            if (chosen == 0 || owed > chosenAt) {
                chosen = marker;
                chosenAt = owed;
            }
        }
        run.push_back(chosen);
        from = std::next(chosenAt);
    }
    return run;
}

// Adds the registers of the run to `asked`, each once.
void AddAsked(std::vector<std::uint32_t>& asked, const std::vector<std::uint32_t>& run) {
    for (const std::uint32_t marker : run) {
        if (std::find(asked.begin(), asked.end(), marker) == asked.end()) {
            asked.push_back(marker);
        }
    }
}

}  // namespace

std::vector<std::uint32_t> NodeRecord::MarkerRunLocked(std::uint32_t address) const {
    std::vector<std::uint32_t> registers;
    std::copy_if(markerOrder_.begin(), markerOrder_.end(), std::back_inserter(registers),
                 [address](std::uint32_t marker) { return marker != address; });
    return GreedyRun(
        outstanding_.begin(), outstanding_.end(), [](const OutstandingRead& read) { return read.address; },
        registers, kMaxMarkerRun);
}

std::vector<std::uint32_t> NodeRecord::BarrierRunLocked(std::uint32_t stalled) const {
    // Registers the runs asked may be taken again; others only while two are left that no run
    // asked, which settle the copies of the runs.
    static_assert(kFoldRunRegisters + 2 <= kOrderMarkerRegisters.size());
    const std::vector<std::uint32_t>& asked = barrier_->asked;
    std::size_t room = kFoldRunRegisters - std::min(asked.size(), kFoldRunRegisters);
    std::vector<std::uint32_t> registers;
    for (const std::uint32_t marker : markerOrder_) {
        if (registers.size() == kFoldRunRegisters) {
            break;
        }
        if (marker == stalled) {
            continue;
        }
        if (std::find(asked.begin(), asked.end(), marker) != asked.end()) {
            registers.push_back(marker);
        } else if (room > 0) {
            registers.push_back(marker);
            --room;
        }
    }
    const std::vector<std::uint32_t>& forgotten = barrier_->forgotten;
    return GreedyRun(
        forgotten.begin(), forgotten.end(), [](std::uint32_t address) { return address; }, registers,
        forgotten.size() + 1);
}

void NodeRecord::AbandonLocked(std::uint64_t request) {
    for (OutstandingRead& read : outstanding_) {
        if (read.request == request) {
            read.awaited = false;  // still owed: its answer may yet come, late
            return;
        }
    }
}

void NodeRecord::ForgetUnsentLocked(std::uint64_t request) {
    const auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                                 [request](const OutstandingRead& read) { return read.request == request; });
    if (it == outstanding_.end()) {
        return;
    }
    if (it->count > 1) {
        --it->count;
    } else {
        outstanding_.erase(it);
    }
}

std::optional<std::uint64_t> NodeRecord::SettleLocked(std::uint32_t address) {
    if (barrier_) {
        // Any value may be owed to a request the barrier forgot: none is taken for a read.
        if (IsOrderMarker(address)) {
            MoveBarrierLocked(address);
        }
        return std::nullopt;
    }
    const auto oldest =
        std::find_if(outstanding_.begin(), outstanding_.end(),
                     [address](const OutstandingRead& read) { return read.address == address; });
    if (oldest == outstanding_.end()) {
        return std::nullopt;  // the drive's own value, or the late answer of a request a fold forgot
    }
    std::optional<std::uint64_t> taker;
    if (oldest->awaited) {
        taker = oldest->request;
    }
    if (!IsOrderMarker(address)) {
        // The value may be the drive's own: the request stays owed, and once its reader took the
        // value no one waits for its answer any more.
        oldest->awaited = false;
        return taker;
    }
    // A marker register's value is an answer, to the oldest owed request of it: the drive answers in
    // request order, so every request sent before that one was answered or lost.
    SettleUpToLocked(oldest);
    return taker;
}

void NodeRecord::SettleUpToLocked(std::deque<OutstandingRead>::iterator answered) {
    if (answered->count > 1) {
        // One of the requests that share the entry, somewhere at or before its place: nothing
        // before it is known to be settled.
        --answered->count;
        return;
    }
    // A marker request passed unanswered while a later one was answered: the drive may never answer
    // its register, so runs take it last.
    for (auto passed = outstanding_.begin(); passed != answered; ++passed) {
        ToBackLocked(passed->address);
    }
    outstanding_.erase(outstanding_.begin(), std::next(answered));
    settledSignal_.notify_all();
}

void NodeRecord::MoveBarrierLocked(std::uint32_t address) {
    Barrier& barrier = *barrier_;
    if (!barrier.Matched()) {
        if (address != barrier.run[barrier.matched]) {
            barrier.othersHeard = true;
        } else if (++barrier.matched == barrier.run.size()) {
            // The forgotten requests are settled; copies of the runs may still be owed.
            BarrierChangedLocked();
        } else {
            barrier.sends = 0;
            barrier.othersHeard = false;
        }
        return;
    }
    if (std::find(barrier.asked.begin(), barrier.asked.end(), address) != barrier.asked.end()) {
        return;  // a copy of a run, late
    }
    // No copy of a run asks this register, and every request of it that is owed went out after
    // the forgotten ones: the value answers the oldest of them.
    const auto oldest =
        std::find_if(outstanding_.begin(), outstanding_.end(),
                     [address](const OutstandingRead& read) { return read.address == address; });
    if (oldest == outstanding_.end()) {
        return;
    }
    barrier_.reset();
    SettleUpToLocked(oldest);
    BarrierChangedLocked();
}

void NodeRecord::BarrierChangedLocked() {
    ++barrierChanges_;
    if (barrier_) {
        barrier_->lastMove = {};  // its next markers are due at once
    }
    settledSignal_.notify_all();
}

std::vector<std::uint32_t> NodeRecord::FoldLocked() {
    // Only the marker requests are kept, and only while the barrier stands: a run of another choice
    // of registers may be needed (BarrierMoveLocked). Uncut, a run the owed requests cannot answer in
    // order is at most about a third as long as they are (each marker passes an owed request of each
    // of the other two registers and its own). The registers outside it are the node's least
    // preferred, so that the run avoids a register the drive was seen not to answer.
    Barrier barrier;
    for (const OutstandingRead& read : outstanding_) {
        if (IsOrderMarker(read.address)) {
            barrier.forgotten.push_back(read.address);
        }
    }
    outstanding_.clear();
    barrier_ = std::move(barrier);
    barrier_->run = BarrierRunLocked(0);
    AddAsked(barrier_->asked, barrier_->run);
    barrier_->sends = 1;
    BarrierChangedLocked();
    barrier_->lastMove = std::chrono::steady_clock::now();
    return barrier_->run;
}

bool NodeRecord::BarrierDueLocked() {
    const auto now = std::chrono::steady_clock::now();
    if (now - barrier_->lastMove < kResyncPause) {
        return false;
    }
    barrier_->lastMove = now;
    return true;
}

void NodeRecord::SwitchStalledRunLocked() {
    Barrier& barrier = *barrier_;
    // The drive answers other markers but not the run's next one, however often it goes out: that
    // register goes to the back, and a run without it takes over, matched from now on. When only the
    // run's last marker is left, no other marker goes out that the drive could be heard to answer:
    // it gives way all the same (should the drive be away, the next run does as well).
    const bool last = barrier.matched + 1 == barrier.run.size();
    if (barrier.sends < kStalledRunSends || !(barrier.othersHeard || last)) {
        return;
    }
    const std::uint32_t stalled = barrier.run[barrier.matched];
    ToBackLocked(stalled);
    barrier.run = BarrierRunLocked(stalled);
    barrier.matched = 0;
    AddAsked(barrier.asked, barrier.run);
    barrier.sends = 0;
    barrier.othersHeard = false;
}

std::uint32_t NodeRecord::NextResyncRegisterLocked() {
    // The registers outside every run take turns, so that one the drive does not answer holds
    // nothing up.
    Barrier& barrier = *barrier_;
    std::vector<std::uint32_t> outside;
    std::copy_if(markerOrder_.begin(), markerOrder_.end(), std::back_inserter(outside),
                 [&barrier](std::uint32_t marker) {
                     return std::find(barrier.asked.begin(), barrier.asked.end(), marker) ==
                            barrier.asked.end();
                 });
    return outside[barrier.resyncs++ % outside.size()];
}

std::vector<std::uint32_t> NodeRecord::BarrierMoveLocked(bool* resync) {
    if (!BarrierDueLocked()) {
        return {};
    }
    *resync = barrier_->Matched();
    if (*resync) {
        return {NextResyncRegisterLocked()};
    }
    SwitchStalledRunLocked();
    Barrier& barrier = *barrier_;
    ++barrier.sends;
    return {barrier.run.begin() + static_cast<std::ptrdiff_t>(barrier.matched), barrier.run.end()};
}

void NodeRecord::ToBackLocked(std::uint32_t marker) {
    const auto at = std::find(markerOrder_.begin(), markerOrder_.end(), marker);
    if (at != markerOrder_.end()) {
        std::rotate(at, std::next(at), markerOrder_.end());
    }
}

// ---------------------------------------------------------------------------------------------

RegisterWaiter::RegisterWaiter(std::shared_ptr<NodeRecord> node, std::uint32_t address, Takes takes)
    : node_(std::move(node)), address_(address), slot_(CachedRegisterSlot(address)), takes_(takes) {
    if (slot_ >= 0) {
        std::lock_guard guard(node_->cacheLock_);
        node_->cache_[static_cast<std::size_t>(slot_)].waiters.push_back(this);
    }
}

RegisterWaiter::~RegisterWaiter() {
    if (slot_ < 0) {
        return;
    }
    std::lock_guard guard(node_->cacheLock_);
    auto& waiters = node_->cache_[static_cast<std::size_t>(slot_)].waiters;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (*it == this) {
            waiters.erase(it);
            break;
        }
    }
    if (request_) {
        node_->AbandonLocked(*request_);
    }
    for (const std::uint64_t marker : markers_) {
        node_->AbandonLocked(marker);
    }
}

void RegisterWaiter::RequestSending() {
    if (slot_ < 0 || takes_ != Takes::OwnAnswer) {
        return;
    }
    std::lock_guard guard(node_->cacheLock_);
    request_ = node_->AddOutstandingLocked(address_, true);
}

void RegisterWaiter::RequestNotSent() {
    std::lock_guard guard(node_->cacheLock_);
    if (request_) {
        node_->ForgetUnsentLocked(*request_);
        request_.reset();
    }
}

RegisterWaiter::Plan RegisterWaiter::PlanSend() {
    Plan plan;
    if (slot_ < 0 || takes_ != Takes::OwnAnswer) {
        return plan;
    }
    std::lock_guard guard(node_->cacheLock_);
    if (!node_->barrier_) {
        // A marker register's values are all answers: only a request whose reader gave up (and
        // whose answer may be lost) needs settling first. Any other register's owed request does,
        // taken or not.
        const bool owed = IsOrderMarker(address_) ? node_->OwesUnawaitedReadLocked(address_)
                                                  : node_->OwesReadLocked(address_);
        if (owed || node_->outstanding_.size() >= kSettleOutstandingFrom) {
            plan.markers = node_->MarkerRunLocked(address_);
        }
        if (node_->outstanding_.size() + plan.markers.size() + 1 <= kMaxOutstandingReads) {
            return plan;
        }
        plan.kind = Plan::Kind::Barrier;
        plan.recordMarkers = false;
        plan.markers = node_->FoldLocked();
        barrierSeen_ = node_->barrierChanges_;
        return plan;
    }
    plan.kind = Plan::Kind::Barrier;
    bool resync = false;
    plan.markers = node_->BarrierMoveLocked(&resync);
    plan.recordMarkers = resync;
    barrierSeen_ = node_->barrierChanges_;
    return plan;
}

bool RegisterWaiter::WaitForBarrier(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(node_->cacheLock_);
    // Against the barrier the plan saw: an answer to its markers may have moved it on while they
    // went out. And no longer than until its markers are due again: the drive may have lost their
    // answers, or not answer the register last read.
    auto wake = deadline;
    if (node_->barrier_) {
        wake = std::min(wake, node_->barrier_->lastMove + kResyncPause);
    }
    const bool changed = node_->settledSignal_.wait_until(
        lock, wake, [this] { return !node_->barrier_ || node_->barrierChanges_ != barrierSeen_; });
    return changed || std::chrono::steady_clock::now() < deadline;
}

void RegisterWaiter::MarkerSending(std::uint32_t marker, bool awaited) {
    std::lock_guard guard(node_->cacheLock_);
    markers_.push_back(awaited ? node_->AddOutstandingLocked(marker, true)
                               : node_->AddUnawaitedReadLocked(marker));
}

void RegisterWaiter::LastMarkerNotSent() {
    std::lock_guard guard(node_->cacheLock_);
    if (!markers_.empty()) {
        node_->ForgetUnsentLocked(markers_.back());
        markers_.pop_back();
    }
}

int RegisterWaiter::WaitNext(int timeoutMs, RegisterValue* value) {
    if (slot_ < 0) {
        return DRX_ERR_FAILED;
    }
    std::unique_lock lock(node_->cacheLock_);
    // A zero wait only looks: a timed wait that has expired already still costs a timer round.
    const bool arrived = timeoutMs <= 0 ? !arrivals_.empty()
                                        : arrivedSignal_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                                  [this] { return !arrivals_.empty(); });
    if (!arrived) {
        return DRX_WARN_TIMEOUT;
    }
    *value = arrivals_.front();
    arrivals_.pop_front();
    return DRX_OK;
}

// ---------------------------------------------------------------------------------------------

int FindConnectedNode(int nodeHandle, std::shared_ptr<NodeRecord>* node) {
    *node = FindNode(nodeHandle);
    if (*node == nullptr) {
        return DRX_ERR_UNKNOWN_NODE;
    }
    if (!(*node)->Connected()) {
        return DRX_ERR_NOT_CONNECTED;
    }
    return DRX_OK;
}

int WriteRegister(int nodeHandle, std::uint32_t address, std::uint64_t value, int length) {
    std::shared_ptr<NodeRecord> node;
    const int found = FindConnectedNode(nodeHandle, &node);
    return found != DRX_OK ? found : WriteRegister(node, address, value, length);
}

int WriteRegister(const std::shared_ptr<NodeRecord>& node, std::uint32_t address, std::uint64_t value,
                  int length) {
    if (node == nullptr) {
        return DRX_ERR_UNKNOWN_NODE;
    }
    if (!node->Connected()) {
        return DRX_ERR_NOT_CONNECTED;
    }
    if (length < 1 || length > static_cast<int>(kMaxMessageLength)) {
        return DRX_ERR_INVALID_ARGUMENT;
    }
    const std::shared_ptr<ChannelRecord> channel = node->Channel();
    if (channel == nullptr) {
        return DRX_ERR_UNKNOWN_NODE;
    }
    const MCMessage message = WriteMessage(node->NodeId(), address, value, static_cast<std::uint8_t>(length));
    return channel->Send(message, node->SendTimeoutMs(), [&node] { node->NoteWrite(); });
}

int ReadRegister(int nodeHandle, std::uint32_t address, int timeoutMs, RegisterValue* value,
                 bool drainQueueFirst) {
    std::shared_ptr<NodeRecord> node;
    const int found = FindConnectedNode(nodeHandle, &node);
    return found != DRX_OK ? found : ReadRegister(node, address, timeoutMs, value, drainQueueFirst);
}

int ReadRegister(const std::shared_ptr<NodeRecord>& node, std::uint32_t address, int timeoutMs,
                 RegisterValue* value, bool drainQueueFirst) {
    if (node == nullptr) {
        return DRX_ERR_UNKNOWN_NODE;
    }
    if (!node->Connected()) {
        return DRX_ERR_NOT_CONNECTED;
    }
    const std::shared_ptr<ChannelRecord> channel = node->Channel();
    if (channel == nullptr) {
        return DRX_ERR_UNKNOWN_NODE;
    }
    // The drain and the wait for the answer each get the caller's time-out.
    if (drainQueueFirst && !channel->WaitQueueDrained(timeoutMs)) {
        return DRX_WARN_TIMEOUT;
    }
    RegisterWaiter waiter(node, address, RegisterWaiter::Takes::OwnAnswer);
    if (!waiter.Registered()) {
        return DRX_ERR_FAILED;
    }
    // Markers and request go out in one turn of the send lock, planned in it: no other request
    // can come between the plan and the line. While the node stands behind a barrier, the read only
    // helps it on and waits, up to its time-out, until the node is back in step.
    const std::chrono::steady_clock::time_point barrierDeadline = DeadlineAfterMs(timeoutMs);
    for (;;) {
        bool requestSent = false;
        const int sent = channel->SendInTurn(
            [&node, &waiter, &requestSent, address](const ChannelRecord::SendOne& send) {
                const RegisterWaiter::Plan plan = waiter.PlanSend();
                for (std::size_t i = 0; i < plan.markers.size(); ++i) {
                    const std::uint32_t marker = plan.markers[i];
                    if (plan.recordMarkers) {
                        waiter.MarkerSending(marker, plan.kind == RegisterWaiter::Plan::Kind::Request);
                    }
                    if (const int markerSent = send(ReadRequest(node->NodeId(), marker));
                        markerSent != DRX_OK) {
                        if (plan.recordMarkers) {
                            waiter.LastMarkerNotSent();
                        }
                        return markerSent;
                    }
                }
                if (plan.kind != RegisterWaiter::Plan::Kind::Request) {
                    return DRX_OK;
                }
                waiter.RequestSending();
                const int result = send(ReadRequest(node->NodeId(), address));
                if (result != DRX_OK) {
                    waiter.RequestNotSent();
                }
                requestSent = result == DRX_OK;
                return result;
            },
            node->SendTimeoutMs());
        if (sent != DRX_OK) {
            return sent;
        }
        if (requestSent) {
            break;
        }
        if (!waiter.WaitForBarrier(barrierDeadline)) {
            return DRX_WARN_TIMEOUT;
        }
    }
    // The budget counts from the request on the line. On a text line the reader takes the answer
    // from the back-end itself when it can, one thread hand-off less per read.
    const std::chrono::steady_clock::time_point deadline = DeadlineAfterMs(timeoutMs);
    RegisterValue arrived;
    int result = DRX_OK;
    if (!channel->ReceiveUntil([&waiter, &arrived] { return waiter.WaitNext(0, &arrived) == DRX_OK; },
                               deadline)) {
        result = waiter.WaitNext(MillisecondsLeft(deadline), &arrived);
    }
    if (result == DRX_OK) {
        *value = arrived;
    }
    return result;
}

namespace {

// A received message's value as the cache keeps it: its length and all eight bytes.
RegisterValue ValueOf(const MCMessage& message) {
    RegisterValue value;
    value.length = message.length;
    for (std::size_t i = 0; i < kMaxMessageLength; ++i) {
        value.value |= static_cast<std::uint64_t>(message.data[i]) << (8 * i);
    }
    return value;
}

}  // namespace

bool ApplyUnhandledValue(ChannelRecord& channel, const MCMessage& message) {
    if (message.carriesValue == 0) {
        return false;
    }
    const std::shared_ptr<NodeRecord> node = channel.Node(message.nodeId);
    return node != nullptr && node->StoreUnhandled(message.address, ValueOf(message));
}

int ApplyMessage(ChannelRecord& channel, const MCMessage& message) {
    if (message.carriesValue == 0) {
        return DRX_WARN_NO_VALUE;
    }
    const std::shared_ptr<NodeRecord> node = channel.Node(message.nodeId);
    if (node == nullptr) {
        return DRX_ERR_UNKNOWN_NODE;
    }
    const RegisterValue value = ValueOf(message);
    DrxRegisterEventHandler handler = nullptr;
    const int stored = node->Store(message.address, value, &handler);
    if (stored != DRX_OK) {
        return stored;
    }
    if (handler != nullptr) {
        handler(node->NodeId(), static_cast<std::uint32_t>(value.value),
                static_cast<std::uint32_t>(value.value >> 32));
    }
    return DRX_OK;
}

}  // namespace kinetra::dravex
