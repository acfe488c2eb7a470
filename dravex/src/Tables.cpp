#include "Tables.h"

#include <map>
#include <mutex>

#include "Channel.h"
#include "Node.h"

namespace kinetra::dravex {
namespace {

// The three tables. Never destroyed: they live until the process ends, so that no record is freed
// under a channel thread that still runs at exit.
struct TableSet {
    std::mutex deviceLock;
    std::map<int, std::shared_ptr<DeviceRecord>> devices;
    int deviceCounter = 0;

    std::mutex channelLock;
    std::map<int, std::shared_ptr<ChannelRecord>> channels;
    int channelCounter = 0;

    std::mutex nodeLock;
    std::map<int, std::shared_ptr<NodeRecord>> nodes;
    int nodeCounter = 0;
};

TableSet& Tables() {
    static TableSet* tables = new TableSet;
    return *tables;
}

}  // namespace

std::shared_ptr<DeviceRecord> FindDevice(int handle) {
    TableSet& t = Tables();
    std::lock_guard guard(t.deviceLock);
    const auto it = t.devices.find(handle);
    return it == t.devices.end() ? nullptr : it->second;
}

int EnterDevice(int libraryHandle, int backendDevice) {
    TableSet& t = Tables();
    std::lock_guard guard(t.deviceLock);
    for (const auto& [handle, device] : t.devices) {
        if (device->libraryHandle == libraryHandle && device->backendDevice == backendDevice) {
            return handle;
        }
    }
    const int handle = ++t.deviceCounter;
    t.devices.emplace(handle,
                      std::make_shared<DeviceRecord>(DeviceRecord{handle, libraryHandle, backendDevice}));
    return handle;
}

bool RemoveDevice(int handle) {
    TableSet& t = Tables();
    std::lock_guard guard(t.deviceLock);
    return t.devices.erase(handle) == 1;
}

std::shared_ptr<ChannelRecord> FindChannel(int handle) {
    TableSet& t = Tables();
    std::lock_guard guard(t.channelLock);
    const auto it = t.channels.find(handle);
    return it == t.channels.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ChannelRecord>> ChannelsOfDevice(int deviceHandle) {
    TableSet& t = Tables();
    std::lock_guard guard(t.channelLock);
    std::vector<std::shared_ptr<ChannelRecord>> found;
    for (const auto& [handle, channel] : t.channels) {
        if (channel->Device().handle == deviceHandle) {
            found.push_back(channel);
        }
    }
    return found;
}

std::shared_ptr<ChannelRecord> CreateChannel(const std::shared_ptr<DeviceRecord>& device, int backendChannel,
                                             int libraryType) {
    TableSet& t = Tables();
    std::lock_guard channelGuard(t.channelLock);
    for (const auto& [handle, channel] : t.channels) {
        if (channel->Device().handle == device->handle && channel->BackendChannel() == backendChannel) {
            return nullptr;
        }
    }
    const int channelHandle = t.channelCounter + 1;
    auto channel = std::make_shared<ChannelRecord>(channelHandle, device, backendChannel, libraryType);
    {
        std::lock_guard nodeGuard(t.nodeLock);
        // Built first and entered together, so a failure leaves the tables and counters as they were.
        std::vector<std::shared_ptr<NodeRecord>> made;
        made.reserve(kDrxNodesPerChannel);
        for (int id = kDrxMinNodeId; id <= kDrxMaxNodeId; ++id) {
            const int nodeHandle = t.nodeCounter + id;
            made.push_back(std::make_shared<NodeRecord>(nodeHandle, channel, static_cast<std::uint8_t>(id)));
        }
        for (const auto& node : made) {
            channel->SetNode(node->NodeId(), node);
            t.nodes.emplace(node->Handle(), node);
        }
        t.nodeCounter += kDrxNodesPerChannel;
    }
    t.channelCounter = channelHandle;
    t.channels.emplace(channelHandle, channel);
    return channel;
}

bool RemoveChannel(int handle) {
    TableSet& t = Tables();
    std::shared_ptr<ChannelRecord> channel;
    {
        std::lock_guard channelGuard(t.channelLock);
        const auto it = t.channels.find(handle);
        if (it == t.channels.end()) {
            return false;
        }
        channel = it->second;
        std::lock_guard nodeGuard(t.nodeLock);
        for (int id = kDrxMinNodeId; id <= kDrxMaxNodeId; ++id) {
            const std::shared_ptr<NodeRecord> node = channel->Node(id);
            if (node != nullptr) {
                t.nodes.erase(node->Handle());
            }
        }
        t.channels.erase(it);
    }
    // The record (and its nodes) go when the last call holding them returns; here normally.
    return true;
}

std::shared_ptr<NodeRecord> FindNode(int handle) {
    TableSet& t = Tables();
    std::lock_guard guard(t.nodeLock);
    const auto it = t.nodes.find(handle);
    return it == t.nodes.end() ? nullptr : it->second;
}

}  // namespace kinetra::dravex
