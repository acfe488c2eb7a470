// Shut-down: every step, also after one failed; restarts; calls running during a start-up or
// shut-down on other threads.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "BridgeFixture.h"
#include "WaitUntil.h"

namespace kinetra::canbridge::test {
namespace {

using kinetra::test::WaitUntil;

// The four back-end calls a shut-down makes; the tests count each one but do not check the order
// they come in.
constexpr be::BackendFunction kShutDownSteps[] = {be::BACKEND_FN_CHANNEL_STOP, be::BACKEND_FN_CHANNEL_CLOSE,
                                                  be::BACKEND_FN_DEVICE_CLOSE, be::BACKEND_FN_CLOSE_LIB};

TEST_F(CanbridgeTest, ShutDownClosesEverythingAndUnloads) {
    // Start leaves the board's back-end loaded and handle_ holding the channel the bridge opened.
    Start(CDRV_BOARD_CANLIBGATE);
    const FakeBackendControl& fake = Fake(CDRV_BOARD_CANLIBGATE);
    // Taken before the shut-down, because the device close is checked against it afterwards.
    const int device = fake.lastDevice();
    EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
    for (be::BackendFunction step : kShutDownSteps) {
        EXPECT_EQ(fake.callCount(step), 1) << be::kBackendFunctionNames[step];
    }
    // The channel calls get the bridge's handle itself, so the handle a caller holds is the
    // back-end's channel number.
    EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_STOP, 0), handle_);
    EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_CLOSE, 0), handle_);
    EXPECT_EQ(fake.lastArg(be::BACKEND_FN_DEVICE_CLOSE, 0), device);
    // Zero means the library close ran and nothing of the back-end stays initialized.
    EXPECT_EQ(fake.initialized(), 0);
    CdrvMessage frame{};
    // Once the back-end is unloaded, calls on the old handle fail instead of reaching it.
    EXPECT_EQ(CDrv_WriteEx(handle_, &frame), CDRV_ERR_FAILED) << "the back-end is unloaded";
    EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_ERR_FAILED) << "nothing left to shut down";
}

TEST_F(CanbridgeTest, EveryShutDownStepRunsAfterOneFailed) {
    // The fake is taken before any start; reset at the top of each round clears the counts, so
    // every round expects exactly one call per step.
    const FakeBackendControl& fake = Fake(CDRV_BOARD_VCIGATE);
    for (be::BackendFunction failing : kShutDownSteps) {
        SCOPED_TRACE(be::kBackendFunctionNames[failing]);
        fake.reset();
        Start(CDRV_BOARD_VCIGATE);
        // The chosen step fails on one call with an adapter-library error; the steps after it must
        // still run.
        fake.failCalls(failing, be::BACKEND_ERR_ADAPTER_LIBRARY, 1);
        // One failed step turns the result into CDRV_ERR_STATUS rather than CDRV_OK, while the
        // loop below shows that no step was skipped.
        EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_ERR_STATUS);
        for (be::BackendFunction step : kShutDownSteps) {
            EXPECT_EQ(fake.callCount(step), 1) << be::kBackendFunctionNames[step];
        }
        // Even after the failure the back-end is unloaded, so the next round's start begins from
        // nothing.
        EXPECT_EQ(CDrv_StatusEx(handle_), CDRV_ERR_FAILED) << "the back-end is unloaded";
    }
    // A failing shut-down leaves nothing that stops the next start.
    fake.reset();
    Start(CDRV_BOARD_VCIGATE);
    // No library close during this start: the failed shut-down left nothing open that a start
    // would first have to close, unlike a failed start-up.
    EXPECT_EQ(fake.callCount(be::BACKEND_FN_CLOSE_LIB), 0);
}

TEST_F(CanbridgeTest, RestartsAtAnotherBitRateAsTheStackChangesIt) {
    const FakeBackendControl& fake = Fake(CDRV_BOARD_USBGATE);
    // Six start and shut-down cycles, so the library is initialized and closed six times.
    for (std::uint8_t index : {2, 0, 4, 6, 3, 5}) {
        Start(CDRV_BOARD_USBGATE, index);
        const CdrvMessage frame{0x80, 0, 0, {}, {}};
        // A write after each start shows the channel is usable at the new rate.
        EXPECT_EQ(CDrv_WriteEx(handle_, &frame), CDRV_OK);
        EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
    }
    EXPECT_EQ(fake.callCount(be::BACKEND_FN_INITIALIZE_LIB), 6);
    EXPECT_EQ(fake.callCount(be::BACKEND_FN_CLOSE_LIB), 6);
    // The third argument of the rate call is the rate; index 5 of the last cycle maps to 100K, as
    // in the start-up table.
    EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_SET_PARAM, 2), static_cast<int>(be::BACKEND_BITRATE_100K));
}

// A write that is still in the back-end when another thread shuts the bridge down finishes first:
// the back-end is never closed or unloaded under a running call.
TEST_F(CanbridgeTest, ShutDownWaitsForARunningWrite) {
    Start(CDRV_BOARD_VCIGATE);
    const FakeBackendControl& fake = Fake(CDRV_BOARD_VCIGATE);
    // The fake holds each send for 200 before it returns, long enough for the shut-down below to
    // start while the write is inside it.
    fake.setDelay(be::BACKEND_FN_CHANNEL_SEND_MESSAGE, 200);
    auto write = std::async(std::launch::async, [this] {
        const CdrvMessage frame{0x123, 0, 1, {0x42}, {}};
        return CDrv_WriteEx(handle_, &frame);
    });
    // Waits until the fake has entered the send, so the shut-down starts during the write and not
    // before it.
    ASSERT_TRUE(WaitUntil([&] { return fake.callCount(be::BACKEND_FN_CHANNEL_SEND_MESSAGE) == 1; }));
    EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
    // The frame counts as sent by the time the shut-down returns, so the shut-down waited for the
    // write before closing the channel.
    EXPECT_EQ(fake.sentCount(handle_), 1) << "the write ended before the channel closed";
    EXPECT_EQ(write.get(), CDRV_OK);
}

// Reads, writes and status reads keep running on other threads while the bridge is shut down and
// started again: each gets a result of the bridge, none runs into a back-end being replaced.
TEST_F(CanbridgeTest, CallsOnOtherThreadsDuringRestartsGetResults) {
    Start(CDRV_BOARD_CANLIBGATE);
    std::atomic<bool> stop{false};
    // Atomic because the main loop replaces the handle after every restart while the three threads
    // keep reading it.
    std::atomic<int> handle{handle_};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        const CdrvMessage frame{0x181, 0, 2, {1, 2}, {}};
        while (!stop) {
            // CDRV_ERR_FAILED is expected while no back-end is loaded between a shut-down and the
            // next start; CDRV_OK and CDRV_WRITE_BUSY are accepted too.
            const int r = CDrv_WriteEx(handle, &frame);
            unexpected += r != CDRV_OK && r != CDRV_WRITE_BUSY && r != CDRV_ERR_FAILED;
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            CdrvMessage frame{};
            const int r = CDrv_ReadEx(handle, &frame);
            // Nothing is fed to the fake, so a read either finds no frame or finds no back-end.
            unexpected += r != CDRV_READ_EMPTY && r != CDRV_ERR_FAILED;
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            const int r = CDrv_StatusEx(handle);
            unexpected += r != 0 && r != CDRV_ERR_FAILED && r != CDRV_STATUS_OTHER;
        }
    });
    // Fifty restarts alternating bit-timing indexes 2 and 3, 500K and 250K in the start-up table,
    // so each start changes the rate.
    for (int cycle = 0; cycle < 50; ++cycle) {
        EXPECT_EQ(CDrv_ShutDownEx(handle), CDRV_OK);
        int next = 0;
        CdrvInitRecord record =
            Record(CDRV_BOARD_CANLIBGATE, static_cast<std::uint8_t>(cycle % 2 == 0 ? 2 : 3));
        ASSERT_EQ(CDrv_InitializeEx(&next, &record), CDRV_OK);
        // Published only after the start has returned, so the threads never get the handle of a
        // start that is still running.
        handle = next;
    }
    // The threads capture locals by reference, so they must be stopped and joined before the test
    // returns.
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    // Hands the handle of the last start back to the fixture, so handle_ names the channel that is
    // still open.
    handle_ = handle;
    EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace kinetra::canbridge::test
