// The whole stack over the fake bridge with the test dictionary: started by the fixture, frames
// sent on one identifier, answers delivered on another, frames shown as hex for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "Ccm.h"
#include "DriverSetup.h"
#include "FakeBridge.h"
#include "SdoDictionary.h"
#include "StackMemory.h"

namespace kinetra::nodestack::test {

using Bytes = std::vector<std::uint8_t>;

inline SdoDictionary& dictionary = *new SdoDictionary;  // outlives the stack's shut-down at exit
inline StackMemory& memory = *new StackMemory(20, 20);
inline std::atomic<int> started{0};

inline int FakeStackModuleConfig(CcmModuleParams* params) {
    memory.Fill(params);
    dictionary.Configure(params);
    return 0;
}

inline int FakeStackAppEvent(int source, int, std::uintptr_t, int, int) {
    if (source == CCM_SOURCE_STARTED) {
        started.fetch_add(1);
    }
    return 0;
}

inline std::string Hex(const Bytes& bytes) {
    std::string text;
    char part[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(part, sizeof part, "%02X ", b);
        text += part;
    }
    return text;
}

class FakeStack : public ::testing::Test {
  protected:
    FakeStack(std::uint32_t requestId, std::uint32_t answerId) : requestId_(requestId), answerId_(answerId) {}

    // Starts the stack's own modules at bit-timing index 2 and waits until the process thread runs.
    void SetUp() override {
        CcmUseModules(nullptr);
        record.nodeId = 127;
        record.bitTimingIndex = 2;
        record.btrTable = kBtrTable.data();
        record.boardType = kVcigate;
        record.moduleConfig = &FakeStackModuleConfig;
        record.appEvent = &FakeStackAppEvent;
        record.nmtMaster = 1;
        const int before = started.load();
        ASSERT_EQ(CcmInitCANopen(&record, 1), CCM_OK);
        ASSERT_TRUE(bridge.WaitUntil([&] { return started.load() > before; }));
    }
    void TearDown() override { EXPECT_EQ(CcmShutDownCANopen(), CCM_OK); }

    // The frames sent on the request identifier so far.
    std::vector<Bytes> Requests() const {
        std::vector<Bytes> requests;
        for (const CdrvMessage& m : bridge.Sent()) {
            if (m.identifier == requestId_) {
                requests.emplace_back(m.data, m.data + m.length);
            }
        }
        return requests;
    }

    bool WaitForRequests(std::size_t count) {
        return bridge.WaitUntil([&] { return Requests().size() >= count; });
    }

    void Answer(const Bytes& bytes) { bridge.Deliver({FakeBridge::Data(answerId_, bytes)}); }

    FakeBridge bridge;
    CcmInitRecord record{};

  private:
    std::uint32_t requestId_;
    std::uint32_t answerId_;
};

}  // namespace kinetra::nodestack::test
