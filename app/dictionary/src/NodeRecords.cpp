/*
 * Keeps node records in two global maps keyed by node id, alongside ConnectedDriveInfo, a bare
 * pointer that may point at one of those records. Every path here that removes a record
 * (EraseNode, Clear, the destructor, and MoveNode onto a taken id) first resets that pointer if it
 * targets the removed record, so it is left null rather than dangling.
 */
#include "kinetra/dictionary/NodeRecords.h"

#include <algorithm>
#include <cstring>

NodeMap CanNodeMap;
NodeMap SerialNodeMap;
NodeInfo* ConnectedDriveInfo = nullptr;

// Keeps the text up to its first NUL and at most kMaxLength characters; the buffer is zeroed first
// so nothing of an earlier text remains after it.
void NodeText::Set(std::string_view text) {
    const std::size_t terminator = text.find('\0');
    if (terminator != std::string_view::npos) {
        text = text.substr(0, terminator);
    }
    const std::size_t length = std::min(text.size(), kMaxLength);
    std::memset(text_, 0, sizeof text_);
    std::memcpy(text_, text.data(), length);
}

NodeMap::~NodeMap() {
    Clear();
}

NodeInfo& NodeMap::FindOrAddNode(std::uint8_t nodeId) {
    return records_[nodeId];
}

NodeInfo* NodeMap::FindNode(std::uint8_t nodeId) {
    const auto found = records_.find(nodeId);
    return found == records_.end() ? nullptr : &found->second;
}

const NodeInfo* NodeMap::FindNode(std::uint8_t nodeId) const {
    const auto found = records_.find(nodeId);
    return found == records_.end() ? nullptr : &found->second;
}

bool NodeMap::EraseNode(std::uint8_t nodeId) {
    const auto found = records_.find(nodeId);
    if (found == records_.end()) {
        return false;
    }
    if (ConnectedDriveInfo == &found->second) {
        ConnectedDriveInfo = nullptr;
    }
    records_.erase(found);
    return true;
}

void NodeMap::Clear() {
    for (const auto& [nodeId, record] : records_) {
        if (ConnectedDriveInfo == &record) {
            ConnectedDriveInfo = nullptr;
        }
    }
    records_.clear();
}

bool NodeMap::MoveNode(std::uint8_t oldId, std::uint8_t newId) {
    if (records_.find(oldId) == records_.end()) {
        return false;
    }
    if (oldId == newId) {
        return true;
    }
    // A record already at newId is replaced; erasing it through EraseNode clears
    // ConnectedDriveInfo if it pointed there.
    EraseNode(newId);
    // Re-keying the map node keeps the record where it is, so pointers to it stay valid.
    auto handle = records_.extract(oldId);
    handle.key() = newId;
    records_.insert(std::move(handle));
    return true;
}
