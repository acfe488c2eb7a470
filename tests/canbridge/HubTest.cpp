// libcanbridge.so with each real back-end over its adapter stand-in and the virtual CAN bus, against
// a peer participant on the bus.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "DriverEvents.h"
#include "HubTestSupport.h"
#include "WaitUntil.h"
#include "kinetra/canbridge/canbridge.h"
#include "kinetra/platform/platform.h"

namespace {

using kinetra::canbridge::test::DriverEvents;
using kinetra::hub::BusEvent;
using kinetra::hub::CanFrame;
using kinetra::hub::HubClient;
using kinetra::hub::testing::MakeFrame;
using kinetra::hub::testing::MakeRemote;
using kinetra::hub::testing::NextFrame;
using kinetra::hub::testing::SameFrame;
using kinetra::test::WaitUntil;

const char kAnchor = 0;
constexpr int kWaitMs = kinetra::hub::testing::kWaitMs;

// The accepted bit-timing indexes with their bit rates in kbit/s.
constexpr struct {
    std::uint8_t index;
    unsigned kbit;
} kRates[] = {{0, 1000}, {2, 500}, {3, 250}, {4, 125}, {5, 100}, {6, 50}};

CdrvInitRecord Record(std::uint32_t boardType, std::uint8_t bitTimingIndex) {
    CdrvInitRecord record{};
    record.size = sizeof record;
    record.boardType = boardType;
    record.bitTimingIndex = bitTimingIndex;
    record.fixed26 = 26;
    record.idMask = 0x7FF;
    return record;
}

std::string BoardName(const ::testing::TestParamInfo<std::uint32_t>& info) {
    switch (info.param) {
        case CDRV_BOARD_USBGATE:
            return "Usbgate";
        case CDRV_BOARD_CANLIBGATE:
            return "Canlibgate";
        default:
            return "Vcigate";
    }
}

class CanbridgeHubTest : public kinetra::hub::testing::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        setenv("KINETRA_CAN_HUB", Address().c_str(), 1);
    }
    void TearDown() override {
        if (started_) {
            CDrv_ShutDownEx(handle_);
        }
        peer_.Close();
        unsetenv("KINETRA_CAN_HUB");
    }

    // Starts the bridge on board's back-end and a peer on bus can0 at the same rate.
    void Start(std::uint32_t board, std::uint8_t index, unsigned kbit, CdrvDriverEventFn event = nullptr) {
        CdrvInitRecord record = Record(board, index);
        record.driverEvent = event;
        ASSERT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_OK);
        started_ = true;
        ASSERT_EQ(peer_.Open("can0", kbit, Address()), 0);
        ASSERT_TRUE(hub_->WaitForParticipants("can0", 2, kWaitMs));
    }

    void Stop() {
        EXPECT_EQ(CDrv_ShutDownEx(handle_), CDRV_OK);
        started_ = false;
        peer_.Close();
        ASSERT_TRUE(hub_->WaitForParticipants("can0", 0, kWaitMs));
    }

    // The next frame the bridge reads, polling as the stack's receive thread does.
    CdrvMessage Read() {
        CdrvMessage frame{};
        int result = CDRV_READ_EMPTY;
        EXPECT_TRUE(WaitUntil([&] { return (result = CDrv_ReadEx(handle_, &frame)) != CDRV_READ_EMPTY; }))
            << "no frame arrived";
        EXPECT_EQ(result, CDRV_OK);
        return frame;
    }

    void Write(const CdrvMessage& frame) { ASSERT_EQ(CDrv_WriteEx(handle_, &frame), CDRV_OK); }

    HubClient peer_;
    int handle_ = 0;
    bool started_ = false;
};

class CanbridgeBackEndTest : public CanbridgeHubTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(CanbridgeBackEndTest, FramesGoBothWaysAtEachBitRate) {
    for (const auto& rate : kRates) {
        SCOPED_TRACE(rate.kbit);
        Start(GetParam(), rate.index, rate.kbit);
        Write({0x601, 0, 8, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}, {}});
        EXPECT_TRUE(SameFrame(NextFrame(peer_), MakeFrame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0})));
        ASSERT_TRUE(peer_.Send(MakeFrame(0x581, {0x4F, 0x00, 0x10, 0x00, 0x92})));
        const CdrvMessage frame = Read();
        EXPECT_EQ(frame.identifier, 0x581u);
        EXPECT_EQ(frame.flags, 0);
        ASSERT_EQ(frame.length, 5);
        EXPECT_EQ(frame.data[0], 0x4F);
        EXPECT_EQ(frame.data[4], 0x92);
        Stop();
    }
}

TEST_P(CanbridgeBackEndTest, RemoteAndExtendedFramesKeepTheirFlags) {
    Start(GetParam(), 2, 500);
    Write({0x701, CDRV_MESSAGE_REMOTE, 1, {}, {}});
    EXPECT_TRUE(SameFrame(NextFrame(peer_), MakeRemote(0x701, 0)));
    ASSERT_TRUE(peer_.Send(MakeRemote(0x181, 0)));
    CdrvMessage frame = Read();
    EXPECT_EQ(frame.identifier, 0x181u);
    EXPECT_EQ(frame.flags, CDRV_MESSAGE_REMOTE);
    EXPECT_EQ(frame.length, 0);

    const CdrvMessage extended{0x1ABCDEF0, CDRV_MESSAGE_EXTENDED, 2, {0xAA, 0x55}, {}};
    if (GetParam() == CDRV_BOARD_USBGATE) {
        // Usbgate opens its adapter for 11-bit frames in the bridge's library mode: a 29-bit frame
        // is refused, which the stack sees as busy.
        EXPECT_EQ(CDrv_WriteEx(handle_, &extended), CDRV_WRITE_BUSY);
        return;
    }
    Write(extended);
    EXPECT_TRUE(SameFrame(NextFrame(peer_), MakeFrame(0x1ABCDEF0, {0xAA, 0x55}, true)));
    ASSERT_TRUE(peer_.Send(MakeFrame(0x18FF0001, {1, 2, 3}, true)));
    ASSERT_TRUE(peer_.Send(MakeFrame(0x182, {4})));
    if (GetParam() == CDRV_BOARD_CANLIBGATE) {
        // A received 29-bit frame keeps its flag, for the stack to drop it.
        frame = Read();
        EXPECT_EQ(frame.identifier, 0x18FF0001u);
        EXPECT_EQ(frame.flags, CDRV_MESSAGE_EXTENDED);
        EXPECT_EQ(frame.length, 3);
    }
    // Vcigate's controller, set for 11-bit frames in the bridge's library mode, does not hear it.
    EXPECT_EQ(Read().identifier, 0x182u);
}

TEST_P(CanbridgeBackEndTest, AnEmptyBusReadsNothingAtOnce) {
    Start(GetParam(), 0, 1000);
    CdrvMessage frame{};
    EXPECT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_READ_EMPTY);
    EXPECT_EQ(CDrv_StatusEx(handle_), 0);
}

TEST_P(CanbridgeBackEndTest, BusConditionsShowInTheStatusUntilTheBusIsBack) {
    Start(GetParam(), 2, 500);
    const auto statusBecomes = [&](auto holds) {
        return WaitUntil([&] {
            CdrvMessage frame{};
            CDrv_ReadEx(handle_, &frame);  // some adapters report a bus state as an event first
            return holds(CDrv_StatusEx(handle_));
        });
    };
    for (const auto& [event, bit] : {std::pair{BusEvent::kErrorWarning, CDRV_STATUS_ERROR_WARNING},
                                     std::pair{BusEvent::kBusOff, CDRV_STATUS_BUS_OFF}}) {
        SCOPED_TRACE(bit);
        ASSERT_TRUE(hub_->InjectBusState("can0", event));
        EXPECT_TRUE(statusBecomes([bit = bit](int status) { return (status & bit) != 0; }));
        ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOn));
        EXPECT_TRUE(statusBecomes([](int status) { return status == 0; }));
    }
}

TEST_P(CanbridgeBackEndTest, WithADriverEventEachFrameIsAnnouncedAndWaitsForTheRead) {
    DriverEvents& events = DriverEvents::Instance();
    events.Clear();
    Start(GetParam(), 0, 1000, &DriverEvents::Callback);
    constexpr std::uint8_t kFrames = 5;
    for (std::uint8_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(peer_.Send(MakeFrame(0x181u + i, {i})));
    }
    ASSERT_TRUE(events.WaitFor(handle_, CDRV_EVENT_RECEIVED, kFrames));
    for (std::uint8_t i = 0; i < kFrames; ++i) {
        CdrvMessage frame{};
        ASSERT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_OK);
        EXPECT_EQ(frame.identifier, 0x181u + i);
        EXPECT_EQ(frame.data[0], i);
    }
    CdrvMessage frame{};
    EXPECT_EQ(CDrv_ReadEx(handle_, &frame), CDRV_READ_EMPTY);
    // Canlibgate's adapter keeps bus states out of its receive queue; the others report them there.
    if (GetParam() != CDRV_BOARD_CANLIBGATE) {
        ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOff));
        EXPECT_TRUE(events.WaitFor(handle_, CDRV_EVENT_CONDITION, 1));
        ASSERT_TRUE(hub_->InjectBusState("can0", BusEvent::kBusOn));
    }
    Stop();
}

// A refused bit-timing index leaves the channel open; the next start closes it and gets the
// adapter's channel again.
TEST_P(CanbridgeBackEndTest, AStartAfterARefusedBitTimingIndexGetsTheChannel) {
    CdrvInitRecord record = Record(GetParam(), 1);
    EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_FAILED);
    started_ = true;
    Start(GetParam(), 3, 250);
    Write({0x080, 0, 0, {}, {}});
    EXPECT_TRUE(SameFrame(NextFrame(peer_), MakeFrame(0x080, {})));
}

// Each start-up step that the adapter fails is refused, and the next start succeeds. The adapter
// functions behind the steps, as each back-end calls them; a step that calls no adapter function of
// its own (Usbgate's bit rate and start, Canlibgate's device) has nothing to fail.
TEST_P(CanbridgeBackEndTest, EachStartUpStepTheAdapterFailsIsRefused) {
    struct Adapter {
        const char* file;
        const char* hook;
        std::vector<const char*> steps;
    };
    const Adapter adapter =
        GetParam() == CDRV_BOARD_VCIGATE
            ? Adapter{"libvcinpl.so",
                      "kinetraVciFail",
                      {"vciInitialize", "vciDeviceOpen", "vciChannelOpen", "vciControlOpen",
                       "vciControlInitialize", "vciControlStart"}}
        : GetParam() == CDRV_BOARD_CANLIBGATE
            ? Adapter{"libcanlib32.so",
                      "kinetraCanlibFail",
                      {"canGetNumberOfChannels", "canOpenChannel", "canSetBitrate", "canBusOn"}}
            : Adapter{"libpcan_usb.so", "kinetraPcanFail", {"pcanVersionInfo", "pcanInit"}};
    void* library =
        dlopen((kinetra::platform::ModuleFolder(&kAnchor) + "/" + adapter.file).c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto fail = reinterpret_cast<int (*)(const char*)>(dlsym(library, adapter.hook));
    ASSERT_NE(fail, nullptr);
    for (const char* step : adapter.steps) {
        SCOPED_TRACE(step);
        ASSERT_EQ(fail((std::string(step) + "*1").c_str()), 0);
        CdrvInitRecord record = Record(GetParam(), 2);
        EXPECT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_ERR_FAILED);
        started_ = true;
        Start(GetParam(), 2, 500);
        Write({0x700, 0, 1, {0x7F}, {}});
        EXPECT_TRUE(SameFrame(NextFrame(peer_), MakeFrame(0x700, {0x7F})));
        Stop();
    }
    fail("");
    dlclose(library);
}

INSTANTIATE_TEST_SUITE_P(Gates, CanbridgeBackEndTest,
                         ::testing::Values(CDRV_BOARD_USBGATE, CDRV_BOARD_CANLIBGATE, CDRV_BOARD_VCIGATE),
                         BoardName);

}  // namespace
