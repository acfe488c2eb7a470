// The drive in motion end to end over the pseudo-terminal: a raw client enables a drive, sends a
// set-point and follows the statusword the drive sends by itself, while the test advances the
// drive's clock by hand or a MotionTicker runs it in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../support/StatuswordDrive.h"
#include "RawClient.h"
#include "kinetra/sim/MotionConstants.h"
#include "kinetra/sim/MotionTicker.h"
#include "kinetra/sim/SerialLine.h"

namespace kinetra::sim {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// The fixed start of a statusword notification from node 1; the hex digits follow it, and `sizeof
// kStatuswordPrefix - 1` skips the prefix without its terminating NUL.
constexpr char kStatuswordPrefix[] = "0x01 W 0x6041 0x";

// Each test gets its own SerialLine with one drive at node 1, built by StatuswordOnChangeDrive,
// and a raw client on the line's slave terminal. drive_ is a shared_ptr so the ticker test can
// hand the same drive to MotionTicker::Add.
class MotionSerialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drive_ = line_.AddDrive(kinetra::test::StatuswordOnChangeDrive(DriveFamily::kK204, 1));
        client_ = std::make_unique<RawClient>(line_.SlavePath());
        ASSERT_TRUE(client_->IsOpen());
    }

    // The statuswords the drive sends, until one shows `value` in the bits of `mask` (then it), or
    // nullopt when none has within the time-out.
    std::optional<std::uint16_t> StatuswordWhere(std::uint16_t mask, std::uint16_t value,
                                                 std::chrono::milliseconds timeout = 10s) {
        // Each ReadLine is given only the time left to one shared deadline, so non-matching lines
        // cannot stretch the wait past `timeout`. A read that times out ends the wait at once with
        // nullopt.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto line = client_->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line) {
                return std::nullopt;
            }
            // Answers and other registers' lines are skipped; rfind at position 0 is a prefix
            // test.
            if (line->rfind(kStatuswordPrefix, 0) == 0) {
                const auto word = static_cast<std::uint16_t>(
                    std::stoul(line->substr(sizeof kStatuswordPrefix - 1), nullptr, 16));
                // Only the bits of `mask` are compared.
                // StatuswordWhere(kStatuswordSetPointAcknowledge, 0) waits for that bit to be
                // clear, while StatuswordWith(bits) needs every bit of `bits` set.
                if ((word & mask) == value) {
                    return word;
                }
            }
        }
        return std::nullopt;
    }

    std::optional<std::uint16_t> StatuswordWith(std::uint16_t bits) { return StatuswordWhere(bits, bits); }

    // Statusword notifications may arrive before the answer, so lines are skipped until the 0x6063
    // answer. The loop gives up with nullopt once a ReadLine waits its default 2 s in vain.
    std::optional<std::int32_t> ReadPosition() {
        if (!client_->Send("0x01 R 0x6063\r")) {
            return std::nullopt;
        }
        for (auto line = client_->ReadLine(); line; line = client_->ReadLine()) {
            const std::string prefix = "0x01 W 0x6063 0x";
            if (line->rfind(prefix, 0) == 0) {
                // Parsed as unsigned, then cast, so a two's-complement answer turns negative:
                // 0xFFFFE0C0 becomes -8000.
                return static_cast<std::int32_t>(std::stoul(line->substr(prefix.size()), nullptr, 16));
            }
        }
        return std::nullopt;
    }

    // Mode profile position, operation enabled.
    void Enable() {
        // All three requests go in one write; the line works them in order before the wait for the
        // operation-enabled notification.
        ASSERT_TRUE(client_->Send("0x01 W 0x6060 1\r0x01 W 0x6040 6\r0x01 W 0x6040 15\r"));
        ASSERT_TRUE(StatuswordWith(kStatuswordOperationEnabled).has_value());
    }

    SerialLine line_;
    std::shared_ptr<SimDrive> drive_;
    std::unique_ptr<RawClient> client_;
};

TEST_F(MotionSerialTest, ClockAdvancedByHandMovesTheDriveAndItSaysSo) {
    Enable();
    // The drive's clock moves only on Advance here, so motor ready can only come after this call.
    drive_->Advance(1010ms);
    const auto ready = StatuswordWith(kStatuswordMotorReady);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready & 0x406F, 0x4027);
    ASSERT_TRUE(client_->Send("0x01 W 0x607A 12000\r0x01 W 0x6040 31\r"));
    const auto acknowledged = StatuswordWith(kStatuswordSetPointAcknowledge);
    ASSERT_TRUE(acknowledged.has_value());
    // The acknowledge arrives with target reached still clear, before any move has been simulated.
    EXPECT_FALSE(*acknowledged & kStatuswordTargetReached);
    ASSERT_TRUE(client_->Send("0x01 W 0x6040 15\r"));
    // Controlword 15 is sent with bit 4 clear after the 31 sent above, and the test expects the
    // acknowledge bit to drop.
    ASSERT_TRUE(StatuswordWhere(kStatuswordSetPointAcknowledge, 0).has_value())
        << "the acknowledge goes again";
    // Two more simulated seconds let the 12000-count move finish. The position check allows 100
    // counts either way.
    drive_->Advance(2s);
    ASSERT_TRUE(StatuswordWith(kStatuswordTargetReached).has_value());
    const auto position = ReadPosition();
    ASSERT_TRUE(position.has_value());
    EXPECT_NEAR(*position, 12000, 100);
}

// The ticker advances the drive in real time, so no Advance is called. Every wait relies on
// StatuswordWhere's 10 s default.
TEST_F(MotionSerialTest, TickerRunsTheDriveInRealTime) {
    MotionTicker ticker;
    ticker.Add(drive_);
    Enable();
    ASSERT_TRUE(StatuswordWith(kStatuswordMotorReady).has_value()) << "after the phasing time of real time";
    // Target, set-point and release in one write; the acknowledge and target-reached checks follow
    // in that order.
    ASSERT_TRUE(client_->Send("0x01 W 0x607A -8000\r0x01 W 0x6040 63\r0x01 W 0x6040 15\r"));
    ASSERT_TRUE(StatuswordWith(kStatuswordSetPointAcknowledge).has_value());
    ASSERT_TRUE(StatuswordWith(kStatuswordTargetReached).has_value());
    const auto position = ReadPosition();
    ASSERT_TRUE(position.has_value());
    EXPECT_NEAR(*position, -8000, 100);
    // Drops the drive from the ticker before both go out of scope.
    ticker.Remove(*drive_);
}

// Waits until the drive's simulated time reaches `at` (false after a generous deadline).
bool SimulatedTimeReaches(const SimDrive& drive, std::chrono::nanoseconds at) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every millisecond. The drive's time only moves if a ticker steps it, so a drive nobody
    // advances makes this return false after 10 s.
    while (drive.SimulatedTime() < at) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(MotionTickerTest, AdvancesItsDrivesUntilRemoved) {
    DriveConfig config;
    auto kept = std::make_shared<SimDrive>(config);
    auto removed = std::make_shared<SimDrive>(config);
    // Steps every 500 µs. Add(nullptr) must leave the ticker working, as the following waits show.
    MotionTicker ticker(std::chrono::microseconds(500));
    ticker.Add(kept);
    ticker.Add(removed);
    ticker.Add(nullptr);
    ASSERT_TRUE(SimulatedTimeReaches(*removed, 20ms));
    ticker.Remove(*removed);
    // Time read after Remove: the removed drive must stay there while the kept one gains another
    // 20 ms.
    const auto frozen = removed->SimulatedTime();
    // The target is the kept drive's time at this call plus 20 ms.
    ASSERT_TRUE(SimulatedTimeReaches(*kept, kept->SimulatedTime() + 20ms));
    EXPECT_EQ(removed->SimulatedTime(), frozen);
}

}  // namespace
}  // namespace kinetra::sim
