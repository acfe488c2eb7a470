#include "Node.h"

#include <chrono>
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
    Entry& entry = cache_[static_cast<std::size_t>(slot)];
    entry.value = value;
    for (RegisterWaiter* waiter : entry.waiters) {
        if (waiter->arrivals_.size() >= RegisterWaiter::kMaxArrivals) {
            waiter->arrivals_.pop_front();
        }
        waiter->arrivals_.push_back(value);
        waiter->arrivedSignal_.notify_all();
    }
    const auto it = handlers_.find(address);
    if (it != handlers_.end()) {
        *handler = it->second;
    }
    return DRX_OK;
}

void NodeRecord::SetHandler(std::uint32_t address, DrxRegisterEventHandler handler) {
    std::lock_guard guard(cacheLock_);
    if (handler == nullptr) {
        handlers_.erase(address);
    } else {
        handlers_[address] = handler;
    }
}

// ---------------------------------------------------------------------------------------------

RegisterWaiter::RegisterWaiter(std::shared_ptr<NodeRecord> node, std::uint32_t address)
    : node_(std::move(node)), slot_(CachedRegisterSlot(address)) {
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
}

int RegisterWaiter::WaitNext(int timeoutMs, RegisterValue* value) {
    return Wait(timeoutMs, false, value);
}

int RegisterWaiter::WaitLatest(int timeoutMs, RegisterValue* value) {
    return Wait(timeoutMs, true, value);
}

int RegisterWaiter::Wait(int timeoutMs, bool latest, RegisterValue* value) {
    if (slot_ < 0) {
        return DRX_ERR_FAILED;
    }
    std::unique_lock lock(node_->cacheLock_);
    const bool arrived =
        arrivedSignal_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                [this] { return !arrivals_.empty(); });
    if (!arrived) {
        return DRX_WARN_TIMEOUT;
    }
    if (latest) {
        *value = arrivals_.back();
        arrivals_.clear();
    } else {
        *value = arrivals_.front();
        arrivals_.pop_front();
    }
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
    RegisterWaiter waiter(node, address);
    if (!waiter.Registered()) {
        return DRX_ERR_FAILED;
    }
    const int sent = channel->Send(ReadRequest(node->NodeId(), address), node->SendTimeoutMs());
    if (sent != DRX_OK) {
        return sent;
    }
    RegisterValue arrived;
    const int result = waiter.WaitLatest(timeoutMs, &arrived);
    if (result == DRX_OK) {
        *value = arrived;
    }
    return result;
}

int ApplyMessage(ChannelRecord& channel, const MCMessage& message) {
    if (message.carriesValue == 0) {
        return DRX_WARN_NO_VALUE;
    }
    const std::shared_ptr<NodeRecord> node = channel.Node(message.nodeId);
    if (node == nullptr) {
        return DRX_ERR_UNKNOWN_NODE;
    }
    RegisterValue value;
    value.length = message.length;
    for (std::size_t i = 0; i < kMaxMessageLength; ++i) {
        value.value |= static_cast<std::uint64_t>(message.data[i]) << (8 * i);
    }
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
