// Test fixture over libdravex2.so and the fake back-ends: loads the fake's control, opens a library,
// a device and a channel, records callbacks and handler calls, and reads sent messages back in one
// form for both encodings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake/FakeBackendControl.h"
#include "kinetra/dravex/dravex2.h"

namespace kinetra::dravex::test {

struct BackendVariant {
    const char* name;
    const char16_t* library;  // Windows-era name, mapped beside libdravex2.so
    int libraryType;
    bool lines;
};

inline void PrintTo(const BackendVariant& variant, std::ostream* out) {
    *out << variant.name;
}

inline const BackendVariant kTextLines{"TextLines", u"FakeLine.dll", DRX_LIBRARY_TEXT_LINES, true};
inline const BackendVariant kCan29{"Can29", u"FakeCan.dll", DRX_LIBRARY_CAN_29BIT, false};
inline const BackendVariant kCan11{"Can11", u"FakeCan.dll", DRX_LIBRARY_CAN_11BIT, false};

// The control of the fake back-end of that variant (the library stays loaded for the process).
const FakeBackendControl& Fake(bool lines);

// Waits until pred holds, polling every millisecond for at most timeoutMs.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 2000);

// One channel callback or register event handler call.
struct Call {
    int a;           // kind, or node id
    std::int64_t b;  // value, or the register value (low | high << 32)
    std::thread::id thread;
};

// Global recorders for the C callbacks, which carry no context.
class Recorder {
  public:
    void Clear();
    void Add(int a, std::int64_t b);
    std::vector<Call> Calls() const;
    int Count(int a, std::int64_t b) const;
    bool WaitFor(int a, std::int64_t b, int timeoutMs = 2000) const;

  private:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

Recorder& ChannelCalls();
Recorder& HandlerCalls();
int RecordChannelCall(int kind, int value);
int RecordHandlerCall(int nodeId, std::uint32_t low, std::uint32_t high);

// A sent message in one form for both encodings.
struct Sent {
    int node = -1;
    char op = 0;  // 'R' or 'W'
    std::uint32_t address = 0;
    std::int64_t value = 0;  // as written in the line (signed), or the frame's bytes
    int length = 0;          // frames only
};

// Whether the message reads one of the marker registers (the device type, the identity).
bool IsMarkerRead(const Sent& sent);

class DravexTest : public ::testing::Test {
  protected:
    void TearDown() override;

    // Loads the variant's library, initialises it and opens device 0 and its channel 0.
    void Open(const BackendVariant& variant);
    // Starts communication with the recording callback and waits until it runs.
    void Start();
    // Scripts the answers of the two connect reads and of the marker registers, and connects the node.
    int Connect(int nodeId, int* node, int timeoutMs = 1000);
    // Scripts the answers a drive gives to reads of the marker registers (the device type and its
    // identity), which reads send ahead of a read of a register something is owed of.
    void ScriptMarkerAnswers(int nodeId);
    // Queues a value of the register of the node on the receive side.
    void PushValue(int nodeId, std::uint32_t address, std::int64_t value, int length = 4);
    // The sent message number index of the channel, and their number; with hideMarkerReads, of the
    // messages other than reads of the marker registers.
    Sent SentMessage(int index) const;
    int SentCount() const;
    // Waits up to timeoutMs until SentCount() reaches count: 1, else 0.
    int WaitSent(int count, int timeoutMs) const;
    // Hides the reads of the marker registers that reads send ahead of their requests when the
    // register was read before (the library's own bookkeeping), for tests of what commands send.
    bool hideMarkerReads = false;
    // The raw bytes of a sent line (text lines only).
    std::string SentLine(int index) const;
    int CommStatus() const;
    bool WaitCommStatus(int status, int timeoutMs = 2000) const;
    // Makes the dispatch thread wait in an event handler of the node's register (subindex 0) until
    // dispatchRelease: installs the handler, sends a value of the register and waits until the
    // handler runs. The handler stays installed unless removeHandler.
    void HoldDispatchThread(int node, std::uint16_t index, bool removeHandler);
    static inline std::atomic<bool> dispatchRelease{true};
    // With the dispatch thread held: pushes values of 0x6064 beyond the receive queue's limit and
    // expects the overflow reported, then lets the dispatch thread go and expects the channel to
    // run on: a read of 0x6064 on this thread gets its answer once the queue has drained.
    void OverflowTheHeldQueue(int node);

    // The sent message number index, markers and all.
    Sent RawSentMessage(int index) const;

    BackendVariant variant{};
    const FakeBackendControl* fake = nullptr;
    int library = 0;
    int device = 0;
    int channel = 0;
    int backendChannel = 0;
};

}  // namespace kinetra::dravex::test
