/*
 * Implements the Dravex2 test fixture against two fake back-end libraries. Each fake is loaded
 * once per process, and tests reach it through its control table. The C callbacks Dravex2 calls
 * are recorded into two global, mutex-guarded recorders. A test runs Open, then Start, then
 * usually Connect, and TearDown closes channel, device and library in the reverse order. Sent
 * messages are read back from the fake either as text lines parsed with sscanf or as frames
 * unpacked from identifier and data bytes, optionally skipping marker-register reads. Polling
 * helpers let the test thread wait on work done by the library's own threads.
 */
#include "DravexFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "kinetra/platform/platform.h"

namespace kinetra::dravex::test {
namespace {

// Only its address is used: it is handed to Library::Open as a point inside this module.
const char kAnchor = 0;

// Keeps the library handle beside the control pointer, which points into that library and is valid
// only while it stays open.
struct LoadedFake {
    platform::Library library;
    const FakeBackendControl* control = nullptr;
};

// Kept for the whole process: the fake's state outlives Dravex2's loads and frees.
LoadedFake* LoadFake(const char* name) {
    // Allocated with new and never deleted, so the library is never closed.
    auto* fake = new LoadedFake;
    if (!fake->library.Open(name, &kAnchor)) {
        throw std::runtime_error("cannot load " + std::string(name) + ": " + fake->library.Error());
    }
    // The exported entry point is cast to FakeBackendControlFn; calling it once yields the control
    // table kept in the fake.
    const auto control = reinterpret_cast<FakeBackendControlFn>(fake->library.Symbol("fakeBackendControl"));
    if (control == nullptr) {
        throw std::runtime_error("fakeBackendControl missing");
    }
    fake->control = control();
    return fake;
}

}  // namespace

// Both statics are initialised on the first call, whichever variant is asked for, so both fakes
// load together. If LoadFake throws, that static stays uninitialised and the next call tries
// again.
const FakeBackendControl& Fake(bool lines) {
    static LoadedFake* const line = LoadFake("FakeLine.dll");
    static LoadedFake* const can = LoadFake("FakeCan.dll");
    return lines ? *line->control : *can->control;
}

// Returns true at once when pred already holds. Once the deadline passes, pred is evaluated one
// last time, so a condition that became true during the final sleep still counts. With timeoutMs
// 0, pred is checked twice and never slept on.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Recorder::Clear() {
    std::lock_guard guard(lock_);
    calls_.clear();
}

// The calling thread's id is stored so tests can tell which thread ran a callback.
void Recorder::Add(int a, std::int64_t b) {
    std::lock_guard guard(lock_);
    calls_.push_back({a, b, std::this_thread::get_id()});
}

// Returns a copy taken under the lock, so the caller can inspect it while callbacks keep
// appending.
std::vector<Call> Recorder::Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

// Counts only entries where both a and b match exactly.
int Recorder::Count(int a, std::int64_t b) const {
    std::lock_guard guard(lock_);
    int n = 0;
    for (const Call& c : calls_) {
        n += c.a == a && c.b == b ? 1 : 0;
    }
    return n;
}

// Polls Count every millisecond. The lambda captures by reference, which is fine because WaitUntil
// returns before this frame ends.
bool Recorder::WaitFor(int a, std::int64_t b, int timeoutMs) const {
    return WaitUntil([&] { return Count(a, b) > 0; }, timeoutMs);
}

Recorder& ChannelCalls() {
    // Allocated once and never deleted, so the recorder is never destroyed at process exit.
    static Recorder* recorder = new Recorder;
    return *recorder;
}

Recorder& HandlerCalls() {
    static Recorder* recorder = new Recorder;
    return *recorder;
}

int RecordChannelCall(int kind, int value) {
    ChannelCalls().Add(kind, value);
    return 0;
}

// Joins the two 32-bit halves into one 64-bit value; for example, low 2 and high 1 give
// 0x100000002.
int RecordHandlerCall(int nodeId, std::uint32_t low, std::uint32_t high) {
    HandlerCalls().Add(nodeId, static_cast<std::int64_t>(low | (static_cast<std::uint64_t>(high) << 32)));
    return 0;
}

// The fake is reset and both recorders cleared before the library loads, so nothing from a
// previous test is counted. Each ASSERT returns early on failure, leaving later handles at 0, and
// TearDown then skips them.
void DravexTest::Open(const BackendVariant& v) {
    variant = v;
    fake = &Fake(v.lines);
    fake->reset();
    ChannelCalls().Clear();
    HandlerCalls().Clear();
    library = drxCILibLoad(v.library, v.libraryType);
    ASSERT_NE(library, 0);
    ASSERT_EQ(drxCILibInit(library), 0);
    ASSERT_EQ(drxCIDeviceOpen(library, 0, &device), 0);
    ASSERT_EQ(drxCIChannelOpen(device, 0, &channel), 0);
    // The fake's own id for the channel just opened, used by every later push and read-back.
    backendChannel = fake->lastChannel();
}

void DravexTest::HoldDispatchThread(int node, std::uint16_t index, bool removeHandler) {
    // A static atomic, because the handler is a captureless lambda converted to a C function
    // pointer and cannot capture locals.
    static std::atomic<bool> entered;
    // Cleared before the handler is installed, so the handler spins from its first call until a
    // test or TearDown sets it.
    dispatchRelease = false;
    entered = false;
    ASSERT_EQ(DravexMCSetEventHandler(node, index, 0,
                                      [](int, std::uint32_t, std::uint32_t) {
                                          entered = true;
                                          while (!dispatchRelease) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          }
                                          return 0;
                                      }),
              0);
    // Pushes the value 1 with length 2 from node 1 to the register, which makes the dispatch
    // thread enter the handler.
    PushValue(1, index, 1, 2);
    ASSERT_TRUE(WaitUntil([] { return entered.load(); }));
    if (removeHandler) {
        ASSERT_EQ(DravexMCSetEventHandler(node, index, 0, nullptr), 0);
    }
}

void DravexTest::OverflowTheHeldQueue(int node) {
    // Ten values beyond the limit. All of them are non-negative, so the -5 scripted below cannot
    // be mistaken for a queued value.
    for (int i = 0; i < kDrxReceiveQueueLimit + 10; ++i) {
        PushValue(1, 0x6064, i, 4);
    }
    const bool reported = ChannelCalls().WaitFor(DRX_CALLBACK_FAULT, DRX_WARN_QUEUE_FULL, 20000);
    // Released before the expectations, so the dispatch thread is let go even if no overflow was
    // reported.
    dispatchRelease = true;
    EXPECT_TRUE(reported);
    EXPECT_EQ(CommStatus(), DRX_COMM_RUNNING);
    std::int32_t position = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The marker answers and the -5 answer are scripted again on each try. Each read waits
            // 100 ms, and tries repeat for up to 20 s until the queue has drained.
            ScriptMarkerAnswers(1);
            fake->setAnswer(1, 0x6064, -5, 4);
            return DravexMCGetRegister(node, 0x6064, 0, &position, 4, 100) == 0 && position == -5;
        },
        20000));
}

void DravexTest::TearDown() {
    // Set first, so a handler held by HoldDispatchThread returns instead of spinning while the
    // channel closes.
    dispatchRelease = true;
    if (channel != 0) {
        drxCIChannelStopComm(channel);
        drxCIChannelClose(channel);
    }
    if (device != 0) {
        drxCIDeviceClose(device);
    }
    if (library != 0) {
        drxCILibClose(library);
        drxCILibFree(library);
    }
}

void DravexTest::Start() {
    ASSERT_EQ(drxCIChannelStartComm(channel, RecordChannelCall), 0);
    ASSERT_TRUE(WaitCommStatus(DRX_COMM_RUNNING));
}

int DravexTest::Connect(int nodeId, int* node, int timeoutMs) {
    // Scripts the answers to the two registers read during connect, 0x11003 and 0x6041, plus the
    // marker registers.
    fake->setAnswer(nodeId, 0x11003, 0, 4);
    fake->setAnswer(nodeId, 0x6041, 0x237, 2);
    ScriptMarkerAnswers(nodeId);
    return drxMCConnect(channel, nodeId, timeoutMs, node);
}

void DravexTest::ScriptMarkerAnswers(int nodeId) {
    fake->setAnswer(nodeId, 0x1000, 0x20192, 4);
    for (unsigned sub = 1; sub <= 4; ++sub) {
        // Puts the subindex into bits 16 and up: subindex 1 gives 0x11018, and subindex 4 gives
        // 0x41018, matching kMarkers below.
        fake->setAnswer(nodeId, 0x1018 | sub << 16, 0x1234, 4);
    }
}

void DravexTest::PushValue(int nodeId, std::uint32_t address, std::int64_t value, int length) {
    // Length is ignored for lines. For example, node 1, address 0x6064 and value 5 give "0x01 W
    // 0x6064 5\r".
    if (variant.lines) {
        char line[96];
        const int n = std::snprintf(line, sizeof line, "0x%02X W 0x%X %lld\r", static_cast<unsigned>(nodeId),
                                    address, static_cast<long long>(value));
        fake->pushLine(backendChannel, line, n);
    } else {
        backend::ChannelMessage frame{};
        // Node above bit 22, address below it: node 1 and 0x6064 give 0x406064.
        frame.identifier = (static_cast<std::uint32_t>(nodeId) << 22) | address;
        frame.flags = variant.libraryType == DRX_LIBRARY_CAN_29BIT ? backend::CHANNEL_MESSAGE_EXTENDED : 0;
        frame.length = static_cast<std::uint8_t>(length);
        for (int i = 0; i < length; ++i) {
            // Little-endian, lowest byte first: -5 with length 4 gives FB FF FF FF.
            frame.data[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
        }
        fake->pushFrame(backendChannel, &frame);
    }
}

std::string DravexTest::SentLine(int index) const {
    char line[300];
    const int n = fake->sentLine(backendChannel, index, line, sizeof line);
    return n < 0 ? std::string("<none>") : std::string(line, static_cast<std::size_t>(n));
}

bool IsMarkerRead(const Sent& sent) {
    // Reads only: a write to one of these addresses is not a marker read.
    constexpr std::uint32_t kMarkers[] = {0x1000, 0x11018, 0x21018, 0x31018, 0x41018};
    return sent.op == 'R' &&
           std::find(std::begin(kMarkers), std::end(kMarkers), sent.address) != std::end(kMarkers);
}

int DravexTest::SentCount() const {
    const int raw = fake->sentCount(backendChannel);
    if (!hideMarkerReads) {
        return raw;
    }
    int count = 0;
    // Rescans and decodes every raw message on each call.
    for (int i = 0; i < raw; ++i) {
        count += IsMarkerRead(RawSentMessage(i)) ? 0 : 1;
    }
    return count;
}

Sent DravexTest::SentMessage(int index) const {
    if (!hideMarkerReads) {
        return RawSentMessage(index);
    }
    const int raw = fake->sentCount(backendChannel);
    for (int i = 0; i < raw; ++i) {
        const Sent sent = RawSentMessage(i);
        // The post-decrement counts down over non-marker messages only. For example, with raw R
        // 0x1000, W 0x6040, W 0x6060, index 1 returns W 0x6060. An index past the end returns a
        // default Sent.
        if (!IsMarkerRead(sent) && index-- == 0) {
            return sent;
        }
    }
    return Sent{};
}

int DravexTest::WaitSent(int count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The raw count is taken before the test: a message sent in between ends the wait below at
        // once instead of being waited for again.
        const int raw = fake->sentCount(backendChannel);
        if (SentCount() >= count) {
            return 1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        // Wakes at one more raw message or at the deadline. A marker read wakes it without raising
        // the hidden count, so the loop then tests again.
        fake->waitSent(backendChannel, raw + 1, static_cast<int>(left.count()));
    }
}

Sent DravexTest::RawSentMessage(int index) const {
    Sent sent;
    if (variant.lines) {
        const std::string line = SentLine(index);
        unsigned node = 0;
        unsigned address = 0;
        long long value = 0;
        char op = 0;
        // For example, "0x01 W 0x6040 6\r" gives node 1, op 'W', address 0x6040 and value 6. Reads
        // match only three fields, so their value is 0. Length stays 0 for lines.
        const int n = std::sscanf(line.c_str(), "0x%x %c 0x%x %lld", &node, &op, &address, &value);
        if (n >= 3) {
            sent.node = static_cast<int>(node);
            sent.op = op;
            sent.address = address;
            sent.value = n == 4 ? value : 0;
        }
        return sent;
    }
    backend::ChannelMessage frame{};
    if (fake->sentFrame(backendChannel, index, &frame) != 0) {
        // On failure the default Sent is returned, with node -1 and op 0.
        return sent;
    }
    sent.node = static_cast<int>(frame.identifier >> 22);
    sent.op = (frame.flags & backend::CHANNEL_MESSAGE_REMOTE) != 0 ? 'R' : 'W';
    // The low 22 bits; everything above them is the node.
    sent.address = frame.identifier & 0x3FFFFF;
    sent.length = frame.length;
    std::uint64_t value = 0;
    // Little-endian without sign extension: a 4-byte -5 reads back as 0xFFFFFFFB, not -5.
    for (int i = 0; i < frame.length && i < 8; ++i) {
        value |= static_cast<std::uint64_t>(frame.data[i]) << (8 * i);
    }
    sent.value = static_cast<std::int64_t>(value);
    return sent;
}

int DravexTest::CommStatus() const {
    // Stays -1 if the call does not fill it; the call's own return value is ignored.
    int status = -1;
    drxCIChannelGetCommStatus(channel, &status);
    return status;
}

bool DravexTest::WaitCommStatus(int status, int timeoutMs) const {
    return WaitUntil([&] { return CommStatus() == status; }, timeoutMs);
}

}  // namespace kinetra::dravex::test
