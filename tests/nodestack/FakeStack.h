// The whole stack over the fake bridge: its start, the frames it sent, frames as text, and a
// fixture for the tests that talk to one node on a request and an answer identifier.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Ccm.h"
#include "FakeBridge.h"
#include "SdoDictionary.h"
#include "StackMemory.h"
#include "StackStart.h"

namespace kinetra::nodestack::test {

using Bytes = std::vector<std::uint8_t>;

// Starts the stack's own modules over `bridge` and waits until the process thread runs (see
// StartStack).
inline int StartOnFakeBridge(FakeBridge& bridge, const CcmInitRecord& record) {
    CcmUseModules(nullptr);
    return StartStack(record, [&bridge](const auto& started) { return bridge.WaitUntil(started); });
}

// Bytes as "12 AB ", for comparisons that show the whole frame.
inline std::string Hex(const Bytes& bytes) {
    std::string text;
    char part[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(part, sizeof part, "%02X ", b);
        text += part;
    }
    return text;
}

// The frames the stack sent on `id` so far, in order.
inline std::vector<Bytes> SentFrames(const FakeBridge& bridge, std::uint32_t id) {
    std::vector<Bytes> frames;
    for (const CdrvMessage& m : bridge.Sent()) {
        if (m.identifier == id) {
            frames.emplace_back(m.data, m.data + m.length);
        }
    }
    return frames;
}

// The stack as node 127 with a test dictionary (a class with Configure(CcmModuleParams*)); requests
// are the frames it sends on one identifier, answers are delivered on another.
template <typename Dictionary>
class FakeStackWith : public ::testing::Test {
  protected:
    FakeStackWith(std::uint32_t requestId, std::uint32_t answerId)
        : requestId_(requestId), answerId_(answerId) {}

    void SetUp() override {
        record = StackRecord(127, &ModuleConfig, &AppEvent);
        ASSERT_EQ(StartOnFakeBridge(bridge, record), CCM_OK);
    }
    void TearDown() override { EXPECT_EQ(CcmShutDownCANopen(), CCM_OK); }

    // The frames sent on the request identifier so far.
    std::vector<Bytes> Requests() const { return SentFrames(bridge, requestId_); }

    bool WaitForRequests(std::size_t count) {
        return bridge.WaitUntil([&] { return Requests().size() >= count; });
    }

    void Answer(const Bytes& bytes) { bridge.Deliver({FakeBridge::Data(answerId_, bytes)}); }

    FakeBridge bridge;
    CcmInitRecord record{};

  private:
    static int ModuleConfig(CcmModuleParams* params) {
        // Both outlive the stack's shut-down at exit.
        static Dictionary& dictionary = *new Dictionary;
        static StackMemory& memory = *new StackMemory(20, 20);
        memory.Fill(params);
        dictionary.Configure(params);
        return 0;
    }

    static int AppEvent(int source, int, std::uintptr_t, int, int) {
        CountStart(source);
        return 0;
    }

    std::uint32_t requestId_;
    std::uint32_t answerId_;
};

// With the SDO test dictionary.
using FakeStack = FakeStackWith<SdoDictionary>;

}  // namespace kinetra::nodestack::test
