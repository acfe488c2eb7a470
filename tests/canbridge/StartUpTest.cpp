// Start-up: the board-type and bit-rate tables, each failing step, and what a failed start leaves.
#include <initializer_list>
#include <string>

#include "Bridge.h"
#include "BridgeFixture.h"
#include "kinetra/platform/platform.h"

namespace kinetra::canbridge::test {
namespace {

// Only its address is used, as the argument of platform::ModuleFolder when a test points the
// bridge at another back-end folder.
const char kAnchor = 0;

// The three board types the bridge accepts, each with its own fake back-end.
constexpr std::uint32_t kBoards[] = {CDRV_BOARD_USBGATE, CDRV_BOARD_CANLIBGATE, CDRV_BOARD_VCIGATE};

// Sums one function's calls over all three fakes, so a test can show that no back-end at all was
// touched.
int TotalCalls(be::BackendFunction function) {
    int calls = 0;
    for (std::uint32_t board : kBoards) {
        calls += Fake(board).callCount(function);
    }
    return calls;
}

TEST_F(CanbridgeTest, VersionIsOne) {
    EXPECT_EQ(CDrv_GetVersion(), 1);
}

TEST_F(CanbridgeTest, EachBoardTypeStartsItsOwnBackEnd) {
    for (std::uint32_t board : kBoards) {
        SCOPED_TRACE(board);
        // Record's last three arguments are the bit-timing index, the adapter index and the
        // channel index, as the open checks below show: adapter 1, channel 0.
        CdrvInitRecord record = Record(board, 0, 1, 0);
        ASSERT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_OK);
        const FakeBackendControl& fake = Fake(board);
        EXPECT_EQ(fake.initialized(), 1);
        EXPECT_EQ(fake.mode(), be::LIBRARY_MODE_STANDARD);
        EXPECT_EQ(fake.lastArg(be::BACKEND_FN_DEVICE_OPEN, 0), 1);
        EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_OPEN, 0), fake.lastDevice());
        EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_OPEN, 1), 0);
        // The handle the bridge gives out is the channel number the back-end returned.
        EXPECT_EQ(handle_, fake.lastChannel());
        EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_START, 0), handle_);
        // Only the chosen board's back-end is initialized; the other two stay unloaded.
        for (std::uint32_t other : kBoards) {
            if (other != board) {
                EXPECT_EQ(Fake(other).callCount(be::BACKEND_FN_INITIALIZE_LIB), 0) << other;
            }
        }
        EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
        EXPECT_EQ(fake.initialized(), 0);
        // Clears this board's counts so a later round starts from zero.
        fake.reset();
    }
}

TEST_F(CanbridgeTest, OtherBoardTypesAreRefusedWithoutLoadingAnything) {
    // Values outside the three board types, from 0 up to the largest 32-bit value.
    for (std::uint32_t board : {0u, 4u, 10u, 12u, 16u, 19u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(board);
        CdrvInitRecord record = Record(board);
        // Preset so the test can show that a refused start leaves the caller's handle as it was.
        handle_ = 77;
        EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_FAILED);
        EXPECT_EQ(handle_, 77);
        EXPECT_EQ(TotalCalls(be::BACKEND_FN_INITIALIZE_LIB), 0);
        CdrvMessage frame{};
        // With nothing loaded, a write on that handle fails too.
        EXPECT_EQ(CDrv_WriteEx(handle_, &frame), CDRV_ERR_FAILED) << "no back-end is loaded";
    }
}

TEST_F(CanbridgeTest, BitTimingIndexSelectsTheBackEndBitRate) {
    // Each supported bit-timing index with the back-end rate it must turn into.
    const struct {
        std::uint8_t index;
        unsigned rate;
    } cases[] = {
        {0, be::BACKEND_BITRATE_1M},   {2, be::BACKEND_BITRATE_500K}, {3, be::BACKEND_BITRATE_250K},
        {4, be::BACKEND_BITRATE_125K}, {5, be::BACKEND_BITRATE_100K}, {6, be::BACKEND_BITRATE_50K},
    };
    const FakeBackendControl& fake = Fake(CDRV_BOARD_CANLIBGATE);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.index));
        Start(CDRV_BOARD_CANLIBGATE, c.index);
        // The rate call gets the channel, the bit-rate parameter and the rate, in that order.
        EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_SET_PARAM, 0), handle_);
        EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_SET_PARAM, 1), be::kChannelParamBitRate);
        EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_SET_PARAM, 2), static_cast<int>(c.rate));
        EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
    }
}

TEST_F(CanbridgeTest, BitTimingIndexWithoutABackEndRateIsRefusedWithTheChannelOpen) {
    const FakeBackendControl& fake = Fake(CDRV_BOARD_VCIGATE);
    // Indexes with no back-end rate, including 1, which lies between supported ones, and values up
    // to 255.
    for (int index : {1, 7, 8, 9, 200, 255}) {
        SCOPED_TRACE(index);
        fake.reset();
        CdrvInitRecord record = Record(CDRV_BOARD_VCIGATE, static_cast<std::uint8_t>(index));
        EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_FAILED);
        // The channel is opened before the index is looked up, so it is open when the start is
        // refused.
        EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_OPEN), 1);
        // handle_ is set even though the start failed, so the shut-down below can close the
        // channel left open and return CDRV_OK.
        EXPECT_EQ(handle_, fake.lastChannel());
        EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_SET_PARAM), 0);
        EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_START), 0);
        EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_CLOSE), 0) << "the channel stays open";
        EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
    }
}

// Each start-up step that fails gives CDRV_ERR_FAILED, runs no later step and closes nothing; the
// next start-up closes what the failed one left open before it starts again.
TEST_F(CanbridgeTest, EachFailingStartUpStepIsRefusedAndItsLeftoversClosedByTheNextStart) {
    // Start-up steps in the order the bridge runs them.
    const be::BackendFunction steps[] = {be::BACKEND_FN_INITIALIZE_LIB, be::BACKEND_FN_DEVICE_OPEN,
                                         be::BACKEND_FN_CHANNEL_OPEN, be::BACKEND_FN_CHANNEL_SET_PARAM,
                                         be::BACKEND_FN_CHANNEL_START};
    const FakeBackendControl& fake = Fake(CDRV_BOARD_USBGATE);
    for (std::size_t failing = 0; failing < std::size(steps); ++failing) {
        SCOPED_TRACE(be::kBackendFunctionNames[steps[failing]]);
        fake.reset();
        fake.failCalls(steps[failing], be::BACKEND_ERR_ADAPTER_LIBRARY, 1);
        CdrvInitRecord record = Record(CDRV_BOARD_USBGATE);
        EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_FAILED);
        for (std::size_t step = 0; step < std::size(steps); ++step) {
            // A step runs only if all steps before it succeeded: with CHANNEL_OPEN failing, for
            // example, the first three are called once and SET_PARAM and START not at all.
            EXPECT_EQ(fake.callCount(steps[step]), step <= failing ? 1 : 0)
                << be::kBackendFunctionNames[steps[step]];
        }
        // A failed start closes nothing it opened; the next start closes the leftovers.
        for (be::BackendFunction closing : {be::BACKEND_FN_CHANNEL_STOP, be::BACKEND_FN_CHANNEL_CLOSE,
                                            be::BACKEND_FN_DEVICE_CLOSE, be::BACKEND_FN_CLOSE_LIB}) {
            EXPECT_EQ(fake.callCount(closing), 0) << be::kBackendFunctionNames[closing];
        }

        // What the failed start left open, kept for the argument checks after the next start.
        const int leftDevice = fake.lastDevice();
        const int leftChannel = fake.lastChannel();
        ASSERT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_OK);
        EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_STOP), 0) << "the failed start never went on bus";
        // The next start closes only what got past its step: a channel if the failure came after
        // CHANNEL_OPEN, a device after DEVICE_OPEN, the library after INITIALIZE_LIB; with
        // DEVICE_OPEN failing, only the library is closed.
        EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_CLOSE), failing > 2 ? 1 : 0);
        EXPECT_EQ(fake.callCount(be::BACKEND_FN_DEVICE_CLOSE), failing > 1 ? 1 : 0);
        EXPECT_EQ(fake.callCount(be::BACKEND_FN_CLOSE_LIB), failing > 0 ? 1 : 0);
        if (failing > 2) {
            EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_CLOSE, 0), leftChannel);
        }
        if (failing > 1) {
            EXPECT_EQ(fake.lastArg(be::BACKEND_FN_DEVICE_CLOSE, 0), leftDevice);
        }
        // One library session is active again after the old one was closed and a new one opened.
        EXPECT_EQ(fake.initialized(), 1);
        EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
    }
}

TEST_F(CanbridgeTest, AdapterAndChannelIndexesComeFromTheRecord) {
    const FakeBackendControl& fake = Fake(CDRV_BOARD_VCIGATE);
    // Adapter 5 while the fake has two: the device open gets 5 and fails, so no channel is opened.
    CdrvInitRecord record = Record(CDRV_BOARD_VCIGATE, 2, 5, 0);
    EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_FAILED) << "the fake has two adapters";
    EXPECT_EQ(fake.lastArg(be::BACKEND_FN_DEVICE_OPEN, 0), 5);
    EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_OPEN), 0);

    // Adapter 1 exists but channel 1 does not, so this start stops at the channel open; the fake
    // is not reset in between, so the counts cover both starts.
    record = Record(CDRV_BOARD_VCIGATE, 2, 1, 1);
    EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_FAILED) << "the fake has one channel";
    EXPECT_EQ(fake.lastArg(be::BACKEND_FN_CHANNEL_OPEN, 1), 1);
    EXPECT_EQ(fake.callCount(be::BACKEND_FN_CHANNEL_SET_PARAM), 0);
}

TEST_F(CanbridgeTest, NullPointersAreRefused) {
    CdrvInitRecord record = Record(CDRV_BOARD_VCIGATE);
    // Neither null argument reaches a back-end: no library is initialized.
    EXPECT_EQ(CDrv_InitializeEx(nullptr, &record), CDRV_ERR_FAILED);
    EXPECT_EQ(CDrv_InitializeEx(&handle_, nullptr), CDRV_ERR_FAILED);
    EXPECT_EQ(TotalCalls(be::BACKEND_FN_INITIALIZE_LIB), 0);
    // Start with no argument starts the VCIGATE board, whose fake the checks below read.
    Start();
    // Null frames are refused before any send or receive reaches the back-end.
    EXPECT_EQ(CDrv_WriteEx(handle_, nullptr), CDRV_ERR_FAILED);
    EXPECT_EQ(CDrv_ReadEx(handle_, nullptr), CDRV_ERR_FAILED);
    EXPECT_EQ(Fake(CDRV_BOARD_VCIGATE).callCount(be::BACKEND_FN_CHANNEL_SEND_MESSAGE), 0);
    EXPECT_EQ(Fake(CDRV_BOARD_VCIGATE).callCount(be::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE), 0);
}

TEST_F(CanbridgeTest, AMissingBackEndFileIsALoadFailure) {
    // A folder that does not exist, so the back-end library cannot be loaded at all.
    SetBackendFolder(platform::ModuleFolder(&kAnchor) + "/no-such-folder");
    CdrvInitRecord record = Record(CDRV_BOARD_CANLIBGATE);
    // A load failure has its own code, CDRV_ERR_LOAD, apart from CDRV_ERR_FAILED.
    EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_LOAD);
    EXPECT_EQ(CDrv_StatusEx(handle_), CDRV_ERR_FAILED) << "no back-end is loaded";
    // Nothing was loaded, so there is nothing to shut down.
    EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_ERR_FAILED);
}

// A library without the back-end names: every call finds its function missing.
TEST_F(CanbridgeTest, MissingBackEndFunctionsAreFailures) {
    // A folder whose library loads but lacks the back-end names.
    SetBackendFolder(platform::ModuleFolder(&kAnchor) + "/canbridge-broken");
    CdrvInitRecord record = Record(CDRV_BOARD_VCIGATE);
    // The library itself loads, so the start fails with CDRV_ERR_FAILED, not CDRV_ERR_LOAD.
    EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_FAILED);
    CdrvMessage frame{};
    EXPECT_EQ(CDrv_WriteEx(handle_, &frame), CDRV_ERR_FAILED);
    EXPECT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_ERR_FAILED);
    EXPECT_EQ(CDrv_StatusEx(handle_), CDRV_ERR_FAILED);
    EXPECT_EQ(CDrv_ReinitCANControllerEx(handle_), CDRV_ERR_FAILED);
    // A shut-down also fails when the back-end functions are missing, yet it still unloads the
    // library.
    EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_ERR_FAILED);
    EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_ERR_FAILED) << "the first shut-down unloaded it";
}

TEST_F(CanbridgeTest, OlderEntryPointsReturnZero) {
    // The entry points without the Ex suffix, GetLastError and RegisterMsgEx only return 0.
    EXPECT_EQ(CDrv_GetLastError(), 0);
    EXPECT_EQ(CDrv_RegisterMsgEx(), 0);
    for (auto entry : {CDrv_Initialize, CDrv_Read, CDrv_RegisterMsg, CDrv_ReinitCANController, CDrv_ShutDown,
                       CDrv_Status, CDrv_Write}) {
        EXPECT_EQ(entry(), 0);
    }
    CDrv_CallbackFunc();
    // None of them loads a back-end.
    EXPECT_EQ(TotalCalls(be::BACKEND_FN_INITIALIZE_LIB), 0);
}

}  // namespace
}  // namespace kinetra::canbridge::test
