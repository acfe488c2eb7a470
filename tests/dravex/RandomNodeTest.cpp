// The node's rule for answers, checked at random: a read returns its own answer or fails. A peer
// thread stands in for the drives on the fake line (text lines, and CAN frames): it answers every read
// request in the order it came, late at random, loses requests and answers, never answers one marker
// register, sends statuswords and error fields by itself, and numbers each value it sends, so that the test
// can tell which request (or which line of its own) a read got. Reads and writes of two nodes go out from
// several threads while the channel is stopped and started or closed and opened at random. Then the
// peer answers every request at once (but the silent register), and every register must read again.
//
// KINETRA_RANDOM_SEEDS (a seed, "first-last" or a comma list) and KINETRA_RANDOM_SECONDS (the busy
// phase per seed) run more and longer; a failure prints its seed and the peer's last lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DravexFixture.h"
#include "Node.h"
#include "RandomRuns.h"
#include "Tables.h"

namespace kinetra::dravex::test {
namespace {

using ::kinetra::test::RandomRunNumber;
using ::kinetra::test::RandomSeeds;

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTarget = 0x607A;  // written, then read back
constexpr std::uint32_t kRegisters[] = {kTarget,      0x6064,  kRegStatusword, kRegErrorField, kRegDeviceType,
                                        kRegVendorId, 0x21018, 0x31018,        0x41018};
constexpr int kNodeIds[] = {1, 2};
constexpr std::size_t kOwedBound = kMaxOutstandingReads + 16;  // NoteWrite's entries may go beyond

// Seeds that found faults of earlier trees (the threads' timing varies from run to run, so a seed
// finds its fault often, not always): 3, a write that moved the owed request of a gave-up
// statusword or error field read past a later read of it, which took that request's answer;
// 12 and 16, an answer to a barrier's read of a marker register that erased the entry of its
// copies still owed, whose answers later reads then took; 10, a drive silent on 0x1000 whose
// barrier ran out of registers outside its runs and sent 0x1000 alone, failing every read.
const std::vector<std::uint64_t> kFixedSeeds = {3, 10, 12, 16};

// A value the peer sent: the answer to a request (the line number of the request on the peer's
// line, counted over every channel the line had), or a line of its own (sent when the peer had
// taken `taken` lines).
struct Sent {
    bool own = false;
    int node = 0;
    std::uint32_t address = 0;
    std::uint64_t line = 0;
    std::uint64_t taken = 0;
};

// The drives' side of the line, on a thread of its own. Every call is thread-safe.
class Peer {
  public:
    Peer(const BackendVariant& variant, const FakeBackendControl* fake, int channel, std::uint32_t seed,
         std::uint32_t silent)
        : variant_(variant), fake_(fake), channel_(channel), rng_(seed), silent_(silent) {
        constexpr double kTrickles[] = {1.0, 0.2, 0.03};  // how often answers go out, by seed
        trickle_ = kTrickles[seed % std::size(kTrickles)];
        thread_ = std::thread([this] { Run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
    }

    // Quiet: every request answered at once and in full (but the silent register), nothing of its own.
    void SetQuiet() {
        std::lock_guard guard(lock_);
        quiet_ = true;
        holdUntil_ = Clock::now();
    }
    // Lines the library sent so far (over every channel of the line).
    std::uint64_t LinesSent() {
        std::lock_guard guard(lock_);
        return base_ + static_cast<std::uint64_t>(fake_->sentCount(channel_));
    }
    // While the channel is closed: nothing goes on it. Then the peer takes what the old channel
    // sent and answers on the new one (the same line).
    void Pause() {
        std::lock_guard guard(lock_);
        paused_ = true;
    }
    void Resume(int channel) {
        std::lock_guard guard(lock_);
        TakeLinesLocked();
        if (channel != channel_) {
            base_ += static_cast<std::uint64_t>(fake_->sentCount(channel_));
            channel_ = channel;
            taken_ = 0;
        }
        paused_ = false;
    }
    bool Find(std::uint64_t value, Sent* sent) {
        std::lock_guard guard(lock_);
        const auto it = values_.find(value);
        if (it == values_.end()) {
            return false;
        }
        *sent = it->second;
        return true;
    }
    // The line of the write of `value`, once the peer took it.
    bool WriteLine(std::uint64_t value, std::uint64_t* line) {
        std::lock_guard guard(lock_);
        TakeLinesLocked();
        const auto it = writes_.find(value);
        if (it == writes_.end()) {
            return false;
        }
        *line = it->second;
        return true;
    }
    std::string History() {
        std::lock_guard guard(lock_);
        std::string text;
        for (const std::string& event : history_) {
            text += event + "\n";
        }
        return text;
    }

  private:
    struct Pending {
        int node;
        std::uint32_t address;
        std::uint64_t line;
    };

    void Run() {
        while (!stop_) {
            {
                std::lock_guard guard(lock_);
                if (!paused_) {
                    TakeLinesLocked();
                    SendLocked();
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    void Note(std::string event) {
        history_.push_back(std::move(event));
        if (history_.size() > 400) {
            history_.pop_front();
        }
    }

    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

    // Sent message number index: false when it is neither a read nor a write.
    bool Decode(int index, unsigned* node, char* op, unsigned* address, long long* value) const {
        if (variant_.lines) {
            char text[300];
            const int n = fake_->sentLine(channel_, index, text, sizeof text);
            return n >= 0 && std::sscanf(text, "0x%x %c 0x%x %lld", node, op, address, value) >= 3;
        }
        backend::ChannelMessage frame{};
        if (fake_->sentFrame(channel_, index, &frame) != 0) {
            return false;
        }
        *node = frame.identifier >> 22;
        *op = (frame.flags & backend::CHANNEL_MESSAGE_REMOTE) != 0 ? 'R' : 'W';
        *address = frame.identifier & 0x3FFFFF;
        std::uint64_t bits = 0;
        for (int i = 0; i < frame.length && i < 8; ++i) {
            bits |= static_cast<std::uint64_t>(frame.data[i]) << (8 * i);
        }
        *value = static_cast<long long>(bits);
        return true;
    }

    void TakeLinesLocked() {
        const int count = fake_->sentCount(channel_);
        for (; taken_ < count; ++taken_) {
            unsigned node = 0;
            unsigned address = 0;
            long long value = 0;
            char op = 0;
            const bool decoded = Decode(taken_, &node, &op, &address, &value);
            const std::uint64_t line = base_ + static_cast<std::uint64_t>(taken_);
            char event[120];
            std::snprintf(event, sizeof event, "line %llu: %c node %u 0x%X %lld",
                          static_cast<unsigned long long>(line), op, node, address, value);
            Note(event);
            if (decoded && op == 'W') {
                writes_.emplace(static_cast<std::uint64_t>(value), line);
            } else if (decoded && op == 'R') {
                if (address == silent_ || (!quiet_ && stormy_ && Chance(0.03))) {
                    Note("  request lost");
                    continue;
                }
                pending_.push_back({static_cast<int>(node), address, line});
            }
        }
    }

    void Push(const Sent& sent) {
        const std::uint64_t value = nextValue_++;
        values_.emplace(value, sent);
        if (variant_.lines) {
            char text[96];
            const int n =
                std::snprintf(text, sizeof text, "0x%02X W 0x%X %llu\r", static_cast<unsigned>(sent.node),
                              sent.address, static_cast<unsigned long long>(value));
            fake_->pushLine(channel_, text, n);
        } else {
            backend::ChannelMessage frame{};
            frame.identifier = (static_cast<std::uint32_t>(sent.node) << 22) | sent.address;
            frame.flags =
                variant_.libraryType == DRX_LIBRARY_CAN_29BIT ? backend::CHANNEL_MESSAGE_EXTENDED : 0;
            frame.length = 8;
            for (int i = 0; i < 8; ++i) {
                frame.data[i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
            fake_->pushFrame(channel_, &frame);
        }
        char event[120];
        std::snprintf(event, sizeof event, "  sent %llu: node %d 0x%X (%s %llu)",
                      static_cast<unsigned long long>(value), sent.node, sent.address,
                      sent.own ? "own, taken" : "answer to line",
                      static_cast<unsigned long long>(sent.own ? sent.taken : sent.line));
        Note(event);
    }

    void SendLocked() {
        const auto now = Clock::now();
        if (!quiet_) {
            if (now >= weatherUntil_) {
                // Storms (lost requests and answers, bursts of late ones) and calm spells take turns.
                stormy_ = Chance(0.5);
                weatherUntil_ =
                    now + std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1000)(rng_));
            }
            if (stormy_ && now >= holdUntil_ && Chance(0.002)) {
                // A burst of late answers: nothing goes out for a while.
                holdUntil_ =
                    now + std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 1500)(rng_));
            }
            if (Chance(0.01)) {
                const int node =
                    kNodeIds[std::uniform_int_distribution<std::size_t>(0, std::size(kNodeIds) - 1)(rng_)];
                Push(Sent{true, node, Chance(0.7) ? kRegStatusword : kRegErrorField, 0,
                          base_ + static_cast<std::uint64_t>(taken_)});
            }
        }
        if (now < holdUntil_) {
            return;
        }
        if (!quiet_ && !Chance(trickle_)) {
            return;
        }
        for (int n = quiet_ ? 1000 : std::uniform_int_distribution<int>(0, 3)(rng_);
             n > 0 && !pending_.empty(); --n) {
            const Pending answer = pending_.front();
            pending_.pop_front();
            if (!quiet_ && stormy_ && Chance(0.03)) {
                Note("  answer lost");
                continue;
            }
            Push(Sent{false, answer.node, answer.address, answer.line, 0});
        }
    }

    const BackendVariant variant_;
    const FakeBackendControl* fake_;
    std::mutex lock_;
    int channel_;
    std::uint64_t base_ = 0;  // lines of the channels the line had before this one
    int taken_ = 0;           // lines of this channel taken
    std::mt19937 rng_;
    const std::uint32_t silent_;
    double trickle_ = 1;
    bool quiet_ = false;
    bool stormy_ = false;
    Clock::time_point weatherUntil_{};
    bool paused_ = false;
    Clock::time_point holdUntil_{};
    std::deque<Pending> pending_;
    std::map<std::uint64_t, Sent> values_;
    std::map<std::uint64_t, std::uint64_t> writes_;  // value written: its line
    std::uint64_t nextValue_ = 1;
    std::deque<std::string> history_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class RandomNodeTest : public DravexTest, public ::testing::WithParamInterface<BackendVariant> {
  protected:
    void RunSeed(std::uint32_t seed);

    // What a read of the node's register that began when the peer had `before` lines (and after
    // the write of `lastWrite`, 0: none) got: empty when it was its own answer, else what is wrong.
    std::string Judge(Peer& peer, int nodeId, std::uint32_t address, std::uint64_t value,
                      std::uint64_t before, std::uint64_t lastWrite);
};

std::string RandomNodeTest::Judge(Peer& peer, int nodeId, std::uint32_t address, std::uint64_t value,
                                  std::uint64_t before, std::uint64_t lastWrite) {
    Sent sent;
    if (!peer.Find(value, &sent)) {
        return "a value the peer never sent";
    }
    std::ostringstream wrong;
    if (sent.node != nodeId || sent.address != address) {
        wrong << "a value of node " << sent.node << " register 0x" << std::hex << sent.address;
        return wrong.str();
    }
    if (!sent.own) {
        if (sent.line < before) {
            wrong << "the answer to line " << sent.line << ", sent before the read began at line " << before;
        }
        return wrong.str();
    }
    if (lastWrite == 0) {
        return {};
    }
    std::uint64_t writeLine = 0;
    if (!peer.WriteLine(lastWrite, &writeLine) || sent.taken <= writeLine) {
        wrong << "a line of the drive's own sent before it took the write (line " << writeLine << ")";
    }
    return wrong.str();
}

void RandomNodeTest::RunSeed(std::uint32_t seed) {
    Open(GetParam());
    Start();
    std::mt19937 rng(seed);
    const std::uint32_t silent =
        rng() % 3 == 0 ? 0 : kOrderMarkerRegisters[rng() % kOrderMarkerRegisters.size()];
    Peer peer(variant, fake, backendChannel, seed, silent);

    std::shared_mutex restartLock;  // shared by reads and writes, held alone by a restart
    std::map<int, int> handles;     // by node id
    std::map<int, std::uint64_t> lastWrite;
    std::vector<std::uint64_t> writes;  // that reported success
    std::mutex stateLock;
    const auto connect = [&] {
        for (const int id : kNodeIds) {
            int handle = 0;
            const int connected = drxMCConnect(channel, id, 0, &handle);
            EXPECT_TRUE(connected == DRX_OK || connected == DRX_WARN_TIMEOUT) << connected;
            handles[id] = handle;
        }
    };
    connect();

    std::mutex failLock;
    std::vector<std::string> failures;
    std::string history;  // the peer's last lines at the first failure
    const auto fail = [&](const std::string& what) {
        std::lock_guard guard(failLock);
        if (failures.empty()) {
            history = peer.History();
        }
        if (failures.size() < 5) {
            failures.push_back(what);
        }
    };
    std::atomic<std::uint64_t> nextWrite{1};
    std::atomic<bool> busy{true};
    // One read or write of a random node; the node's owed requests stay bounded.
    std::atomic<bool> restarting{false};  // the workers let a restart in (the lock may favour them)
    const auto operate = [&](std::mt19937& own) {
        while (restarting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::shared_lock guard(restartLock);
        const int id = kNodeIds[own() % std::size(kNodeIds)];
        int handle = 0;
        std::uint64_t written = 0;
        {
            std::lock_guard state(stateLock);
            handle = handles[id];
            written = lastWrite[id];
        }
        if (own() % 8 == 0) {
            const std::uint64_t value =
                (std::uint64_t{1} << 30) + nextWrite++;  // four bytes, told from answers
            if (WriteRegister(handle, kTarget, value, 4) == DRX_OK) {
                std::lock_guard state(stateLock);
                lastWrite[id] = value;
                writes.push_back(value);
            }
        } else {
            const std::uint32_t address = kRegisters[own() % std::size(kRegisters)];
            constexpr int kTimeouts[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 5, 20};
            const std::uint64_t before = peer.LinesSent();
            RegisterValue value;
            // Mostly reads that give up at once, so that owed requests pile up while answers are late.
            if (ReadRegister(handle, address, kTimeouts[own() % std::size(kTimeouts)], &value) == DRX_OK) {
                const std::string wrong = Judge(peer, id, address, value.value, before, written);
                if (!wrong.empty()) {
                    std::ostringstream what;
                    what << "node " << id << " read of 0x" << std::hex << address << std::dec << " got "
                         << value.value << ": " << wrong;
                    fail(what.str());
                }
            }
        }
        if (const auto node = FindNode(handle); node != nullptr && node->OutstandingCount() > kOwedBound) {
            fail("node " + std::to_string(id) + " owes " + std::to_string(node->OutstandingCount()));
        }
    };

    std::vector<std::thread> workers;
    for (std::uint32_t w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 own(seed * 31 + w);
            while (busy) {
                operate(own);
            }
        });
    }
    const auto end =
        Clock::now() + std::chrono::duration<double>(RandomRunNumber("KINETRA_RANDOM_SECONDS", 3.0));
    while (Clock::now() < end) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
        if (rng() % 6 != 0) {
            continue;
        }
        // A restart: the channel stopped and started, or closed and opened again (new handles).
        restarting = true;
        std::unique_lock guard(restartLock);
        restarting = false;
        EXPECT_EQ(drxCIChannelStopComm(channel), DRX_OK);
        const bool reopen = rng() % 2 == 0;
        if (reopen) {
            peer.Pause();
            EXPECT_EQ(drxCIChannelClose(channel), DRX_OK);
            EXPECT_EQ(drxCIChannelOpen(device, 0, &channel), DRX_OK);
            backendChannel = fake->lastChannel();
            peer.Resume(backendChannel);
        }
        EXPECT_EQ(drxCIChannelStartComm(channel, RecordChannelCall), DRX_OK);
        EXPECT_TRUE(WaitCommStatus(DRX_COMM_RUNNING));
        if (reopen) {
            std::lock_guard state(stateLock);
            connect();
        }
        if (HasFailure()) {
            break;
        }
    }
    busy = false;
    for (std::thread& worker : workers) {
        worker.join();
    }

    // Every register reads again within a few reads once the peer answers at once.
    peer.SetQuiet();
    for (const int id : kNodeIds) {
        for (const std::uint32_t address : kRegisters) {
            if (address == silent) {
                continue;
            }
            constexpr int kTries = 12;
            int result = DRX_WARN_TIMEOUT;
            for (int read = 0; read < kTries && result != DRX_OK; ++read) {
                const std::uint64_t before = peer.LinesSent();
                RegisterValue value;
                result = ReadRegister(handles[id], address, 500, &value);
                if (result == DRX_OK) {
                    const std::string wrong = Judge(peer, id, address, value.value, before, lastWrite[id]);
                    if (!wrong.empty()) {
                        fail("quiet read: " + wrong);
                    }
                }
            }
            if (result != DRX_OK) {
                std::ostringstream what;
                what << "node " << id << " register 0x" << std::hex << address << " still fails after "
                     << std::dec << kTries << " reads: " << result;
                fail(what.str());
            }
        }
    }
    for (const std::uint64_t value : writes) {
        std::uint64_t line = 0;
        if (!peer.WriteLine(value, &line)) {
            fail("the write of " + std::to_string(value) + " reported success but never went out");
        }
    }
    std::ostringstream report;
    for (const std::string& failure : failures) {
        report << failure << "\n";
    }
    EXPECT_TRUE(failures.empty()) << "seed " << seed << " (silent register 0x" << std::hex << silent
                                  << std::dec << ")\n"
                                  << report.str() << "the peer's last lines at the first failure:\n"
                                  << history;
}

TEST_P(RandomNodeTest, EveryReadTakesItsOwnAnswerOrFails) {
    for (const std::uint64_t seed : RandomSeeds(kFixedSeeds)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RunSeed(static_cast<std::uint32_t>(seed));
        TearDown();
        channel = device = library = 0;
        if (HasFailure()) {
            break;
        }
    }
}

std::string VariantName(const ::testing::TestParamInfo<BackendVariant>& variant) {
    return variant.param.name;
}

INSTANTIATE_TEST_SUITE_P(Backends, RandomNodeTest, ::testing::Values(kTextLines, kCan29), VariantName);

}  // namespace
}  // namespace kinetra::dravex::test
