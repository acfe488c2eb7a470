// What the tests that run the whole stack over the fake bridge share: the start-up record, the
// frames sent, and frames as text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DriverSetup.h"
#include "FakeBridge.h"
#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack::test {

// A master with `nodeId` on the fake bridge (board type of the bridge's own back-end).
inline CcmInitRecord StackRecord(std::uint8_t nodeId, CcmModuleConfigCallback moduleConfig,
                                 CcmAppEventCallback appEvent) {
    CcmInitRecord record{};
    record.nodeId = nodeId;
    record.bitTimingIndex = 2;
    record.btrTable = kBtrTable.data();
    record.boardType = kVcigate;
    record.moduleConfig = moduleConfig;
    record.appEvent = appEvent;
    record.nmtMaster = 1;
    return record;
}

// Bytes as "12 AB ", for comparisons that show the whole frame.
inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char part[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(part, sizeof part, "%02X ", b);
        text += part;
    }
    return text;
}

// The frames the stack sent on `id` so far, in order.
inline std::vector<std::vector<std::uint8_t>> SentFrames(const FakeBridge& bridge, std::uint32_t id) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const CdrvMessage& m : bridge.Sent()) {
        if (m.identifier == id) {
            frames.emplace_back(m.data, m.data + m.length);
        }
    }
    return frames;
}

}  // namespace kinetra::nodestack::test
