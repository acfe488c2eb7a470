// Order under load: a plain socketcand sender offers 6,000 frames/s for 10 s; a plain receiver of
// the tests' own (which, unlike python-can 4.1, keeps a message that one network read splits) and
// one of our participants must get every frame, unchanged and in order. The only long test of
// the hub (label "long").
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <thread>

#include "HubTestSupport.h"
#include "PlainClient.h"
#include "kinetra/hub/HubProtocol.h"

namespace kinetra::hub {
namespace {

using namespace std::chrono_literals;
using testing::HubFixture;
using testing::PlainClient;

constexpr std::uint32_t kFramesPerSecond = 6000;
constexpr std::uint32_t kSeconds = 10;
constexpr std::uint32_t kFrames = kFramesPerSecond * kSeconds;

// Frame n of the run: identifiers and lengths vary, extended ones among them; the first four data
// bytes carry n.
CanFrame LoadFrame(std::uint32_t n) {
    CanFrame frame;
    frame.extended = n % 5 == 0;
    frame.id = frame.extended ? (0x1000000 + n * 7) & kMaxExtendedId : (n * 13) & kMaxStandardId;
    frame.len = static_cast<std::uint8_t>(4 + n % 5);
    std::memcpy(frame.data, &n, 4);
    for (std::uint8_t i = 4; i < frame.len; ++i) {
        frame.data[i] = static_cast<std::uint8_t>(n + i);
    }
    return frame;
}

// The command as python-can writes it: hex without leading zeros, bytes in lower case; extended
// identifiers with their 8 digits.
std::string PlainSend(const CanFrame& frame) {
    char text[96];
    int used = frame.extended
                   ? std::snprintf(text, sizeof text, "< send %08" PRIx32 " %u", frame.id, frame.len)
                   : std::snprintf(text, sizeof text, "< send %" PRIx32 " %u", frame.id, frame.len);
    for (std::uint8_t i = 0; i < frame.len; ++i) {
        used +=
            std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used), " %x", frame.data[i]);
    }
    return std::string(text, static_cast<std::size_t>(used)) + " >";
}

using HubLoadTest = HubFixture;

TEST_F(HubLoadTest, NothingIsLostOrReorderedAtSixThousandFramesPerSecondForTenSeconds) {
    PlainClient sender;
    PlainClient plainReceiver;
    HubClient ourReceiver;
    ASSERT_TRUE(sender.Join(Port(), "can0"));
    ASSERT_TRUE(plainReceiver.Join(Port(), "can0"));
    Join(ourReceiver, "can0");
    ASSERT_TRUE(hub_->WaitForParticipants("can0", 3, testing::kWaitMs));
    // The plain receiver's rawmode answer arrived; its first frames may wait a moment in the hub,
    // which does not matter here.

    std::atomic<std::uint32_t> plainCount{0};
    std::atomic<bool> plainOk{true};
    std::string plainFailure;
    std::thread plainThread([&] {
        for (std::uint32_t n = 0; n < kFrames; ++n) {
            const auto line = plainReceiver.Next(30s);
            const std::string expected = FormatFrameLine(LoadFrame(n), 0, false);
            // Compare all but the time stamp.
            const auto cut = [](const std::string& text) {
                const std::size_t first = text.find(' ', 8);
                const std::size_t second = text.find(' ', first + 1);
                return text.substr(0, first) + text.substr(second);
            };
            if (!line || cut(*line) != cut(expected)) {
                plainFailure =
                    "frame " + std::to_string(n) + ": " + line.value_or("(nothing)") + " for " + expected;
                plainOk = false;
                return;
            }
            plainCount = n + 1;
        }
    });
    std::atomic<std::uint32_t> ourCount{0};
    std::atomic<bool> ourOk{true};
    std::thread ourThread([&] {
        for (std::uint32_t n = 0; n < kFrames; ++n) {
            HubMessage message;
            if (ourReceiver.Receive(message, 30000) != ReceiveResult::kMessage ||
                message.kind != HubMessage::Kind::kFrame ||
                !testing::SameFrame(message.frame, LoadFrame(n))) {
                ourOk = false;
                return;
            }
            ourCount = n + 1;
        }
    });

    // The sender keeps to its schedule: by time t it has sent t * rate frames, in writes of a few
    // frames each, as a paced device would.
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t sent = 0;
    while (sent < kFrames) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto due =
            std::min<std::uint32_t>(kFrames, static_cast<std::uint32_t>(elapsed * kFramesPerSecond) + 1);
        std::string batch;
        for (; sent < due; ++sent) {
            batch += PlainSend(LoadFrame(sent));
        }
        if (!batch.empty()) {
            ASSERT_TRUE(sender.Write(batch));
        }
        std::this_thread::sleep_for(1ms);  // the pace of the offered load, not a wait for a result
    }
    plainThread.join();
    ourThread.join();
    EXPECT_TRUE(plainOk) << plainFailure;
    EXPECT_EQ(plainCount.load(), kFrames);
    EXPECT_TRUE(ourOk);
    EXPECT_EQ(ourCount.load(), kFrames);
    EXPECT_EQ(ourReceiver.Pending(), 0U);
}

}  // namespace
}  // namespace kinetra::hub
