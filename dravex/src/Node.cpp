#include "Node.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "Channel.h"
#include "Tables.h"

namespace kinetra::dravex {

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
    const std::optional<std::uint64_t> answered = TakeAnsweredLocked(address);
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
    AddOutstandingLocked(address, false);
}

bool NodeRecord::OwesUnawaitedRead(std::uint32_t address) {
    std::lock_guard guard(cacheLock_);
    return OwesUnawaitedReadLocked(address);
}

bool NodeRecord::OwesUnawaitedReadLocked(std::uint32_t address) {
    return std::any_of(outstanding_.begin(), outstanding_.end(), [address](const OutstandingRead& read) {
        return !read.awaited && read.address == address;
    });
}

void NodeRecord::ForgetOutstandingReads() {
    std::lock_guard guard(cacheLock_);
    outstanding_.clear();
}

std::uint64_t NodeRecord::AddOutstandingLocked(std::uint32_t address, bool awaited) {
    const std::uint64_t request = nextRequest_++;
    outstanding_.push_back(OutstandingRead{request, address, awaited});
    BoundOutstandingLocked();
    return request;
}

std::vector<std::uint32_t> NodeRecord::MarkerRunLocked(std::uint32_t address) {
    std::vector<std::uint32_t> run;
    auto from = outstanding_.begin();  // the owed requests that can answer the next marker
    while (run.size() < kMaxMarkerRun) {
        std::uint32_t chosen = 0;
        auto chosenAt = outstanding_.begin();
        for (const std::uint32_t marker : kOrderMarkerRegisters) {
            if (marker == address) {
                continue;
            }
            const auto owed = std::find_if(from, outstanding_.end(), [marker](const OutstandingRead& read) {
                return read.address == marker;
            });
            if (owed == outstanding_.end()) {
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

void NodeRecord::AbandonLocked(std::uint64_t request) {
    for (OutstandingRead& read : outstanding_) {
        if (read.request == request) {
            read.awaited = false;  // still owed: its answer may yet come, late
            return;
        }
    }
}

void NodeRecord::ForgetUnsent(std::uint64_t request) {
    std::lock_guard guard(cacheLock_);
    std::erase_if(outstanding_, [request](const OutstandingRead& read) { return read.request == request; });
}

std::optional<std::uint64_t> NodeRecord::TakeAnsweredLocked(std::uint32_t address) {
    auto answered = outstanding_.begin();
    while (answered != outstanding_.end() && answered->address != address) {
        ++answered;
    }
    if (answered == outstanding_.end()) {
        return std::nullopt;
    }
    const std::uint64_t request = answered->request;
    // Earlier requests whose readers still wait keep their place: a value the drive sent by itself
    // may have come ahead of their answers.
    auto kept = outstanding_.begin();
    for (auto it = outstanding_.begin(); it != answered; ++it) {
        if (it->awaited) {
            *kept++ = *it;
        }
    }
    outstanding_.erase(kept, std::next(answered));
    return request;
}

void NodeRecord::BoundOutstandingLocked() {
    for (auto it = outstanding_.begin();
         outstanding_.size() > kMaxOutstandingReads && it != outstanding_.end();) {
        it = it->awaited ? std::next(it) : outstanding_.erase(it);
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
    if (request_) {
        node_->ForgetUnsent(*request_);
        request_.reset();
    }
}

std::vector<std::uint32_t> RegisterWaiter::PlanMarkers() {
    if (slot_ < 0 || takes_ != Takes::OwnAnswer) {
        return {};
    }
    std::lock_guard guard(node_->cacheLock_);
    return node_->OwesUnawaitedReadLocked(address_) ? node_->MarkerRunLocked(address_)
                                                    : std::vector<std::uint32_t>{};
}

void RegisterWaiter::MarkerSending(std::uint32_t marker) {
    std::lock_guard guard(node_->cacheLock_);
    markers_.push_back(node_->AddOutstandingLocked(marker, true));
}

void RegisterWaiter::MarkerNotSent(std::size_t index) {
    if (index < markers_.size()) {
        node_->ForgetUnsent(markers_[index]);
        markers_.erase(markers_.begin() + static_cast<std::ptrdiff_t>(index));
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
    return channel->Send(message, node->SendTimeoutMs());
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
    const std::vector<std::uint32_t> markers = waiter.PlanMarkers();
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const std::uint32_t marker = markers[i];
        const int markerSent = channel->Send(ReadRequest(node->NodeId(), marker), node->SendTimeoutMs(),
                                             [&waiter, marker] { waiter.MarkerSending(marker); });
        if (markerSent != DRX_OK) {
            waiter.MarkerNotSent(i);
            return markerSent;
        }
    }
    const int sent = channel->Send(ReadRequest(node->NodeId(), address), node->SendTimeoutMs(),
                                   [&waiter] { waiter.RequestSending(); });
    if (sent != DRX_OK) {
        waiter.RequestNotSent();
        return sent;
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
