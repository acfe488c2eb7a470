// Dravex2 over each CAN back-end with library types 1 and 2, against drives on the bus that a
// participant of the hub plays from scripted register values: listing the drives, connecting,
// reading and writing registers, register events, the bit rate, and a bus error that ends the
// channel. Library type 1 opens the adapter for 11-bit frames over Vcigate and Usbgate, which cannot
// carry register frames: Usbgate's adapter refuses every send, Vcigate's controller never hears
// the drives' answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DravexTestSupport.h"

namespace kinetra::backend::testing {
namespace {

using hub::CanFrame;
using hub::HubClient;
using hub::HubMessage;

constexpr std::uint32_t Register(std::uint16_t index, std::uint8_t subindex) {
    return index | static_cast<std::uint32_t>(subindex) << 16;
}
constexpr std::uint32_t kNodeIdRegister = Register(0x2000, 1);
constexpr std::uint32_t kStatusword = Register(0x6041, 0);
constexpr std::uint32_t kControlword = Register(0x6040, 0);
constexpr std::uint32_t kErrorField = Register(0x1003, 1);
constexpr std::uint32_t kProductCode = Register(0x1018, 2);
constexpr int kNodeShift = 22;
constexpr std::uint32_t kAddressMask = 0x3FFFFF;
// Answer time-out of a read the drive answers: generous, so that a loaded machine still meets it.
constexpr int kReadMs = 5000;

// Drives answering Dravex2's register frames, played by one participant of the bus. A read request
// (remote frame) of a register a drive has is answered with its value; a read of the node id
// addressed to node 0 is answered by every drive; a write is stored. Frames carry node and register
// in a 29-bit identifier, as the drives send them.
class RegisterPeer {
  public:
    ~RegisterPeer() { Close(); }

    void Set(int node, std::uint32_t address, std::uint64_t value, std::uint8_t length) {
        std::lock_guard guard(lock_);
        registers_[{node, address}] = {value, length};
    }

    int Open(const std::string& hubAddress, unsigned bitRateKbit) {
        const int opened = client_.Open("can0", bitRateKbit, hubAddress);
        if (opened == 0) {
            thread_ = std::thread([this] { Serve(); });
        }
        return opened;
    }

    void Close() {
        client_.Close();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Sends a value as the drive does on its own (a statusword change).
    bool Push(int node, std::uint32_t address, std::uint64_t value, std::uint8_t length) {
        return client_.Send(FrameOf(node, address, value, length));
    }

    std::optional<std::uint64_t> Value(int node, std::uint32_t address) const {
        std::lock_guard guard(lock_);
        const auto found = registers_.find({node, address});
        return found == registers_.end() ? std::nullopt : std::optional(found->second.value);
    }

    // Every frame received so far.
    std::vector<CanFrame> Received() const {
        std::lock_guard guard(lock_);
        return received_;
    }

    bool WaitForWrite(int node, std::uint32_t address, std::uint64_t value) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] {
            const auto found = registers_.find({node, address});
            return found != registers_.end() && found->second.value == value;
        });
    }

  private:
    struct Value_ {
        std::uint64_t value = 0;
        std::uint8_t length = 0;
    };

    static CanFrame FrameOf(int node, std::uint32_t address, std::uint64_t value, std::uint8_t length) {
        CanFrame frame;
        frame.id = static_cast<std::uint32_t>(node) << kNodeShift | (address & kAddressMask);
        frame.extended = true;
        frame.len = length;
        for (int i = 0; i < length; ++i) {
            frame.data[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return frame;
    }

    void Serve() {
        HubMessage message;
        while (client_.Receive(message, -1) == hub::ReceiveResult::kMessage) {
            if (message.kind != HubMessage::Kind::kFrame) {
                continue;
            }
            const CanFrame& frame = message.frame;
            const int node = static_cast<int>((frame.id >> kNodeShift) & 0xFF);
            const std::uint32_t address = frame.id & kAddressMask;
            std::vector<CanFrame> answers;
            {
                std::lock_guard guard(lock_);
                received_.push_back(frame);
                if (!frame.remote) {
                    std::uint64_t value = 0;
                    for (int i = 0; i < frame.len; ++i) {
                        value |= static_cast<std::uint64_t>(frame.data[i]) << (8 * i);
                    }
                    registers_[{node, address}] = {value, frame.len};
                    changed_.notify_all();
                    continue;
                }
                for (const auto& [key, held] : registers_) {
                    const bool asked = key.first == node || (node == 0 && address == kNodeIdRegister);
                    if (asked && key.second == address) {
                        answers.push_back(FrameOf(key.first, address, held.value, held.length));
                    }
                }
            }
            for (const CanFrame& answer : answers) {
                client_.Send(answer);
            }
        }
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::pair<int, std::uint32_t>, Value_> registers_;
    std::vector<CanFrame> received_;
    HubClient client_;
    std::thread thread_;
};

// Recorders for Dravex2's C callbacks, which carry no context.
struct Recorded {
    std::mutex lock;
    std::vector<std::pair<int, std::int64_t>> calls;

    void Add(int a, std::int64_t b) {
        std::lock_guard guard(lock);
        calls.emplace_back(a, b);
    }
    bool Has(int a, std::int64_t b) {
        std::lock_guard guard(lock);
        return std::find(calls.begin(), calls.end(), std::make_pair(a, b)) != calls.end();
    }
    void Clear() {
        std::lock_guard guard(lock);
        calls.clear();
    }
};
Recorded& ChannelCalls() {
    static Recorded recorded;
    return recorded;
}
Recorded& HandlerCalls() {
    static Recorded recorded;
    return recorded;
}
int RecordChannelCall(int kind, int value) {
    ChannelCalls().Add(kind, value);
    return 0;
}
int RecordHandlerCall(int nodeId, std::uint32_t low, std::uint32_t high) {
    HandlerCalls().Add(nodeId, static_cast<std::int64_t>(static_cast<std::uint64_t>(high) << 32 | low));
    return 0;
}

class DravexOverCan : public BackendHubFixture, public ::testing::WithParamInterface<DravexCase> {
  protected:
    void SetUp() override {
        BackendHubFixture::SetUp();
        ChannelCalls().Clear();
        HandlerCalls().Clear();
    }

    void TearDown() override {
        dravex_.Close();
        peer_.Close();
        BackendHubFixture::TearDown();
    }

    // Dravex2 with the back-end of the case, channel 0 of device 0 at the bit rate, running.
    void Start(unsigned bitRate = BACKEND_BITRATE_1M) {
        dravex_.Open(GetParam(), bitRate, RecordChannelCall);
    }
    int CommStatus() const { return dravex_.CommStatus(); }

    // The two drives on the bus and Dravex2 started on it.
    void StartWithDrives() {
        AddDrives();
        ASSERT_EQ(peer_.Open(Address(), 1000), 0);
        Start();
    }

    // Two drives, nodes 3 and 9.
    void AddDrives() {
        for (const int node : {3, 9}) {
            peer_.Set(node, kNodeIdRegister, static_cast<std::uint64_t>(node), 1);
            peer_.Set(node, kStatusword, 0x0250, 2);
            peer_.Set(node, kErrorField, 0, 4);
            peer_.Set(node, kProductCode, 0x20400 + static_cast<std::uint64_t>(node), 4);
            // Every drive answers its device type, which a read sends as a marker ahead when its
            // register was read before.
            peer_.Set(node, 0x1000, 0x20192, 4);
        }
    }

    RegisterPeer peer_;
    DravexCanChannel dravex_;
};

// The back-ends and library types that carry register frames.
class DravexRegisterFrames : public DravexOverCan {};

TEST_P(DravexRegisterFrames, ListConnectReadWriteAndEvents) {
    ASSERT_NO_FATAL_FAILURE(StartWithDrives());
    std::uint8_t ids[kDrxNodesPerChannel] = {};
    int count = -1;
    ASSERT_EQ(drxCIChannelEnumMC(dravex_.channel, ids, &count, 300), DRX_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 3);
    EXPECT_EQ(ids[1], 9);

    int node = 0;
    ASSERT_EQ(drxMCConnect(dravex_.channel, 9, kReadMs, &node), DRX_OK);
    std::uint32_t product = 0;
    ASSERT_EQ(DravexMCGetRegister(node, 0x1018, 2, &product, 4, kReadMs), DRX_OK);
    EXPECT_EQ(product, 0x20409U);
    std::uint16_t statusword = 0;
    ASSERT_EQ(DravexMCGetRegister(node, 0x6041, 0, &statusword, 2, kReadMs), DRX_OK);
    EXPECT_EQ(statusword, 0x0250);

    const std::uint16_t controlword = 0x000F;
    ASSERT_EQ(DravexMCSetRegister(node, 0x6040, 0, &controlword, 2), DRX_OK);
    EXPECT_TRUE(peer_.WaitForWrite(9, kControlword, 0x000F));

    // Every frame on the bus carries node and register in a 29-bit identifier, whatever the type.
    for (const CanFrame& frame : peer_.Received()) {
        EXPECT_TRUE(frame.extended) << std::hex << frame.id;
    }
    const std::vector<CanFrame> received = peer_.Received();
    const auto write = std::find_if(received.begin(), received.end(), [](const CanFrame& frame) {
        return frame.id == (9U << kNodeShift | kControlword) && !frame.remote;
    });
    ASSERT_NE(write, received.end());
    EXPECT_EQ(write->len, 2);

    // A value the drive sends on its own reaches the cache and the handler.
    ASSERT_EQ(drxMCCEDCSetStatusWordEventHandler(node, RecordHandlerCall), DRX_OK);
    ASSERT_TRUE(peer_.Push(9, kStatusword, 0x0637, 2));
    EXPECT_TRUE(WaitUntil([] { return HandlerCalls().Has(9, 0x0637); }));
    EXPECT_EQ(DravexMCGetRegister(node, 0x6041, 0, &statusword, 2, kReadMs), DRX_OK);
    EXPECT_EQ(drxMCDisconnect(node), DRX_OK);

    // A node that does not answer times out.
    ASSERT_EQ(drxMCConnect(dravex_.channel, 5, 100, &node), DRX_WARN_TIMEOUT);
}

TEST_P(DravexRegisterFrames, TheChannelRunsAtItsBitRate) {
    AddDrives();
    ASSERT_EQ(peer_.Open(Address(), 250), 0);
    Start(BACKEND_BITRATE_250K);
    int node = 0;
    ASSERT_EQ(drxMCConnect(dravex_.channel, 3, kReadMs, &node), DRX_OK);
    std::uint32_t product = 0;
    ASSERT_EQ(DravexMCGetRegister(node, 0x1018, 2, &product, 4, kReadMs), DRX_OK);
    EXPECT_EQ(product, 0x20403U);

    // A drive at another bit rate is not heard.
    RegisterPeer elsewhere;
    elsewhere.Set(7, kNodeIdRegister, 7, 1);
    elsewhere.Set(7, kStatusword, 0x0250, 2);
    elsewhere.Set(7, kErrorField, 0, 4);
    ASSERT_EQ(elsewhere.Open(Address(), 1000), 0);
    EXPECT_EQ(drxMCConnect(dravex_.channel, 7, 200, &node), DRX_WARN_TIMEOUT);
}

// Library type 1 over Usbgate: the adapter, initialised for 11-bit frames, refuses every register
// frame, so reads and the listing fail with the back-end's send error and nothing reaches the bus.
class DravexElevenBitAdapter : public DravexOverCan {};

TEST_P(DravexElevenBitAdapter, RefusesRegisterFrames) {
    ASSERT_NO_FATAL_FAILURE(StartWithDrives());
    int node = 0;
    EXPECT_EQ(drxMCConnect(dravex_.channel, 3, kReadMs, &node), DrxBackendError(BACKEND_ERR_SEND));
    std::uint8_t ids[kDrxNodesPerChannel] = {};
    int count = -1;
    EXPECT_EQ(drxCIChannelEnumMC(dravex_.channel, ids, &count, 100), DrxBackendError(BACKEND_ERR_SEND));
    EXPECT_EQ(count, -1);
    EXPECT_TRUE(peer_.Received().empty());
    EXPECT_EQ(CommStatus(), DRX_COMM_RUNNING);
}

// Library type 1 over Vcigate: the controller, set for 11-bit frames, sends the register requests
// but never hears the drives' 29-bit answers, so the listing finds nobody and a connect times out.
class DravexElevenBitController : public DravexOverCan {};

TEST_P(DravexElevenBitController, NeverHearsTheAnswers) {
    ASSERT_NO_FATAL_FAILURE(StartWithDrives());
    std::uint8_t ids[kDrxNodesPerChannel] = {};
    int count = -1;
    ASSERT_EQ(drxCIChannelEnumMC(dravex_.channel, ids, &count, 300), DRX_OK);
    EXPECT_EQ(count, 0);
    int node = 0;
    EXPECT_EQ(drxMCConnect(dravex_.channel, 3, 300, &node), DRX_WARN_TIMEOUT);
    const std::vector<CanFrame> received = peer_.Received();
    EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const CanFrame& frame) {
        return frame.extended && frame.remote && frame.id >> kNodeShift == 3;
    }));
    EXPECT_EQ(CommStatus(), DRX_COMM_RUNNING);
}

// An error frame on the bus is an error event of the back-end (Vcigate, Canlibgate), which ends the
// channel's communication; Usbgate reports bus conditions as status events, which do not.
TEST_P(DravexOverCan, ABusErrorReachesTheChannelCallback) {
    Start();
    ASSERT_TRUE(hub_->InjectErrorFrame("can0"));
    const BackendCase& backend = *GetParam().backend;
    EXPECT_TRUE(
        WaitUntil([&] { return ChannelCalls().Has(DRX_CALLBACK_BUS_EVENT, backend.errorFrameIdentifier); }));
    if (backend.errorFrameFlags == CHANNEL_MESSAGE_ERROR_FRAME) {
        EXPECT_TRUE(WaitUntil([this] { return CommStatus() == DRX_COMM_ERROR; }));
    } else {
        EXPECT_EQ(CommStatus(), DRX_COMM_RUNNING);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, DravexRegisterFrames, ::testing::ValuesIn(kRegisterFrameCases),
                         DravexCaseName);
INSTANTIATE_TEST_SUITE_P(Backends, DravexElevenBitAdapter, ::testing::Values(DravexCase{&kUsbgate, 1}),
                         DravexCaseName);
INSTANTIATE_TEST_SUITE_P(Backends, DravexElevenBitController, ::testing::Values(DravexCase{&kVcigate, 1}),
                         DravexCaseName);
INSTANTIATE_TEST_SUITE_P(Backends, DravexOverCan,
                         ::testing::Values(DravexCase{&kVcigate, 1}, DravexCase{&kVcigate, 2},
                                           DravexCase{&kCanlibgate, 1}, DravexCase{&kCanlibgate, 2},
                                           DravexCase{&kUsbgate, 1}, DravexCase{&kUsbgate, 2}),
                         DravexCaseName);

}  // namespace
}  // namespace kinetra::backend::testing
