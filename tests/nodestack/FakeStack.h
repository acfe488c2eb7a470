// The whole stack over the fake bridge: its start, the frames it sent, frames as text, and a
// fixture for the tests that talk to one node on a request and an answer identifier.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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

// Delivers `frames` and returns once the stack has handed them on: the answer to a read of 0x2000:1
// by `fence`, a client of a server of its own (COB-IDs `request` and `answer`), goes after them, and
// the stack hands received frames on in their order. False when that read did not end done.
inline bool DeliverBehindFence(FakeBridge& bridge, std::uint16_t fence, std::uint32_t request,
                               std::uint32_t answer, std::vector<CdrvMessage> frames) {
    std::uint8_t buffer[4] = {};
    const SdoTransfer t{fence, 0x2000, 1, buffer, 4, 0, SDO_UPLOAD, nullptr};
    const std::size_t sent = SentFrames(bridge, request).size();
    if (CcmSdocStartTransfer(&t) != CCM_OK ||
        !bridge.WaitUntil([&] { return SentFrames(bridge, request).size() > sent; })) {
        return false;
    }
    frames.push_back(FakeBridge::Data(answer, {0x43, 0x00, 0x20, 0x01, 1, 1, 1, 1}));
    bridge.Deliver(frames);
    std::uint32_t state = SDO_BUSY;
    std::uint32_t code = 0;
    return bridge.WaitUntil([&] {
        return CcmSdocGetState(fence, &state, &code) != CCM_OK || state != SDO_BUSY;
    }) && state == SDO_DONE;
}

// The stack's clock held where it stood, moved on by the test only (0.1 ms units); the steady
// clock again when it goes.
class HeldStackClock {
  public:
    HeldStackClock() {
        now_.store(CcmGetTime());
        CcmUseClock(&Now);
    }
    ~HeldStackClock() { CcmUseClock(nullptr); }
    HeldStackClock(const HeldStackClock&) = delete;
    HeldStackClock& operator=(const HeldStackClock&) = delete;

    void Advance(std::uint32_t units) { now_.fetch_add(units); }

  private:
    static std::uint32_t Now() { return now_.load(); }
    static inline std::atomic<std::uint32_t> now_{0};
};

// Where a received answer waits when the process thread wakes next.
enum class AnswerWaits {
    kQueuedAndSignalled,  // queued by the receive thread, which has woken the process thread
    kQueuedNotSignalled,  // queued; the receive thread stopped in its status poll before the wake
    kInTheBridge,         // unread in the bridge; the receive thread stopped before reading it
};
inline constexpr AnswerWaits kEveryPlace[] = {AnswerWaits::kQueuedAndSignalled,
                                              AnswerWaits::kQueuedNotSignalled, AnswerWaits::kInTheBridge};

inline const char* Name(AnswerWaits where) {
    switch (where) {
        case AnswerWaits::kQueuedAndSignalled:
            return "queued and signalled";
        case AnswerWaits::kQueuedNotSignalled:
            return "queued, not signalled yet";
        case AnswerWaits::kInTheBridge:
            return "in the bridge, not read yet";
    }
    return "?";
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
    void TearDown() override {
        bridge.LetStatusPollsGo();  // a receive thread held there would never end
        EXPECT_EQ(CcmShutDownCANopen(), CCM_OK);
    }

    // The frames sent on the request identifier so far.
    std::vector<Bytes> Requests() const { return SentFrames(bridge, requestId_); }

    bool WaitForRequests(std::size_t count) {
        return bridge.WaitUntil([&] { return Requests().size() >= count; });
    }

    void Answer(const Bytes& bytes) { bridge.Deliver({FakeBridge::Data(answerId_, bytes)}); }

    // Answers and waits until the answer waits `where`; false when it did not get there. The
    // receive thread may stay held in its status poll: LetStatusPollsGo ends that.
    bool AnswerWaiting(const Bytes& bytes, AnswerWaits where) {
        switch (where) {
            case AnswerWaits::kQueuedAndSignalled: {
                Answer(bytes);
                if (!bridge.WaitUntil([this] { return bridge.Settled(); })) {
                    return false;
                }
                // The receive thread wakes the process thread after the status poll that settled
                // the pass; its next poll shows that it has.
                const std::size_t polls = bridge.StatusPolls();
                return bridge.WaitUntil([&] { return bridge.StatusPolls() > polls; });
            }
            case AnswerWaits::kQueuedNotSignalled:
                bridge.HoldStatusPollsAfterNextRead();
                Answer(bytes);
                return bridge.WaitUntil(
                    [this] { return bridge.Pending() == 0 && bridge.HeldStatusPolls() == 1; });
            case AnswerWaits::kInTheBridge:
                bridge.HoldStatusPolls();
                if (!bridge.WaitUntil([this] { return bridge.HeldStatusPolls() == 1; })) {
                    return false;
                }
                Answer(bytes);
                return true;
        }
        return false;
    }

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
