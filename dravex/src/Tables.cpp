/*
 * Keeps the process-wide tables of devices, channels and nodes, plus the state that nodes of
 * closed channels owe. Each map is guarded by its own mutex. Handles come from per-table counters
 * that only increase. CreateChannel makes node records together with the channel and restores any
 * owed state saved under the same line. RemoveChannel takes the channel's nodes out of the tables
 * and saves their owed state under that line. Lookups return shared_ptr copies, so a removed
 * record lives on while a caller holds it; where locks nest, the order is channel, node, owed.
 */
#include "Tables.h"

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "Channel.h"
#include "Node.h"

namespace kinetra::dravex {
namespace {

// A line: library handle, device index, channel index.
using Line = std::tuple<int, int, int>;

Line LineOf(const ChannelRecord& channel) {
    return {channel.Device().libraryHandle, channel.Device().index, channel.ChannelIndex()};
}

// The three tables. Never destroyed: they live until the process ends, so that no record is freed
// under a channel thread that still runs at exit.
struct TableSet {
    std::mutex deviceLock;
    std::map<int, std::shared_ptr<DeviceRecord>> devices;
    int deviceCounter = 0;

    std::mutex channelLock;
    std::map<int, std::shared_ptr<ChannelRecord>> channels;
    int channelCounter = 0;

    // What the nodes of closed channels owe, by line and node id, until the line is opened again.
    std::mutex owedLock;
    std::map<Line, std::map<int, std::unique_ptr<NodeRecord::Owed>>> owed;

    std::mutex nodeLock;
    std::map<int, std::shared_ptr<NodeRecord>> nodes;
    int nodeCounter = 0;
};

TableSet& Tables() {
    // A function-local static is initialized once, on first use, from whichever thread gets here
    // first.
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

int EnterDevice(int libraryHandle, int backendDevice, int index) {
    TableSet& t = Tables();
    std::lock_guard guard(t.deviceLock);
    // The same library handle and backend device return the existing handle, so entering a device
    // twice yields one record; the index is not compared.
    for (const auto& [handle, device] : t.devices) {
        if (device->libraryHandle == libraryHandle && device->backendDevice == backendDevice) {
            return handle;
        }
    }
    // The counter starts at 0, so the first handle is 1 and handle 0 is never given out.
    const int handle = ++t.deviceCounter;
    t.devices.emplace(
        handle, std::make_shared<DeviceRecord>(DeviceRecord{handle, libraryHandle, backendDevice, index}));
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
                                             int channelIndex, int libraryType) {
    TableSet& t = Tables();
    std::lock_guard channelGuard(t.channelLock);
    for (const auto& [handle, channel] : t.channels) {
        // There is at most one record per device and backend channel. A duplicate returns nullptr
        // before any counter changes.
        if (channel->Device().handle == device->handle && channel->BackendChannel() == backendChannel) {
            return nullptr;
        }
    }
    const int channelHandle = t.channelCounter + 1;
    auto channel =
        std::make_shared<ChannelRecord>(channelHandle, device, backendChannel, channelIndex, libraryType);
    {
        std::lock_guard nodeGuard(t.nodeLock);
        // Built first and entered together, so a failure leaves the tables and counters as they were.
        std::vector<std::shared_ptr<NodeRecord>> made;
        made.reserve(kDrxNodesPerChannel);
        for (int id = kDrxMinNodeId; id <= kDrxMaxNodeId; ++id) {
            // A node's handle is the counter plus its node id, and the counter advances by
            // kDrxNodesPerChannel once per channel.
            const int nodeHandle = t.nodeCounter + id;
            made.push_back(std::make_shared<NodeRecord>(nodeHandle, channel, static_cast<std::uint8_t>(id)));
        }
        {
            std::lock_guard owedGuard(t.owedLock);
            const auto saved = t.owed.find(LineOf(*channel));
            if (saved != t.owed.end()) {
                for (auto& [id, owed] : saved->second) {
                    // id - kDrxMinNodeId maps the saved id to its node in made. The line's entry
                    // is erased afterwards, so owed state is handed over only once.
                    made[static_cast<std::size_t>(id - kDrxMinNodeId)]->AdoptOwed(std::move(owed));
                }
                t.owed.erase(saved);
            }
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
        // The node lock is taken inside the channel lock, so a channel and its nodes leave the
        // tables together.
        std::lock_guard nodeGuard(t.nodeLock);
        for (int id = kDrxMinNodeId; id <= kDrxMaxNodeId; ++id) {
            const std::shared_ptr<NodeRecord> node = channel->Node(id);
            if (node != nullptr) {
                t.nodes.erase(node->Handle());
            }
        }
        t.channels.erase(it);
    }
    // Owed state is gathered outside the table locks. channel->Node still works because the local
    // shared_ptr keeps the record alive.
    std::map<int, std::unique_ptr<NodeRecord::Owed>> owed;
    for (int id = kDrxMinNodeId; id <= kDrxMaxNodeId; ++id) {
        const std::shared_ptr<NodeRecord> node = channel->Node(id);
        if (auto taken = node != nullptr ? node->TakeOwed() : nullptr) {
            owed.emplace(id, std::move(taken));
        }
    }
    std::lock_guard owedGuard(t.owedLock);
    // An empty collection erases any earlier entry for the line, so a later open adopts nothing
    // stale; otherwise the entry is replaced.
    if (owed.empty()) {
        t.owed.erase(LineOf(*channel));
    } else {
        t.owed[LineOf(*channel)] = std::move(owed);
    }
    // The record (and its nodes) go when the last call holding them returns; here normally.
    return true;
}

void ForgetOwedOfLibrary(int libraryHandle) {
    TableSet& t = Tables();
    std::lock_guard guard(t.owedLock);
    // Drops every saved line whose first element, the library handle, matches.
    std::erase_if(t.owed,
                  [libraryHandle](const auto& saved) { return std::get<0>(saved.first) == libraryHandle; });
}

std::shared_ptr<NodeRecord> FindNode(int handle) {
    TableSet& t = Tables();
    std::lock_guard guard(t.nodeLock);
    const auto it = t.nodes.find(handle);
    return it == t.nodes.end() ? nullptr : it->second;
}

}  // namespace kinetra::dravex
