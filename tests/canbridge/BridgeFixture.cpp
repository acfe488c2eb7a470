#include "BridgeFixture.h"

#include <map>
#include <stdexcept>
#include <string>

#include "Bridge.h"
#include "kinetra/platform/platform.h"

namespace kinetra::canbridge::test {
namespace {

const char kAnchor = 0;

std::string FakeFolder() {
    return platform::ModuleFolder(&kAnchor) + "/canbridge-fakes";
}

// The fakes stay loaded for the whole run, so that the bridge's loads share their state.
const FakeBackendControl* LoadFake(const char* file) {
    static auto* libraries = new std::map<std::string, platform::Library>;
    platform::Library& library = (*libraries)[file];
    if (!library.IsOpen() && !library.Open(FakeFolder() + "/" + file)) {
        ADD_FAILURE() << library.Error();
        return nullptr;
    }
    const auto control = reinterpret_cast<FakeBackendControlFn>(library.Symbol("fakeBackendControl"));
    return control == nullptr ? nullptr : control();
}

}  // namespace

const FakeBackendControl& Fake(std::uint32_t boardType) {
    static const FakeBackendControl* usbgate = LoadFake("libusbgate.so");
    static const FakeBackendControl* canlibgate = LoadFake("libcanlibgate.so");
    static const FakeBackendControl* vcigate = LoadFake("libvcigate.so");
    const FakeBackendControl* fake = boardType == CDRV_BOARD_USBGATE      ? usbgate
                                     : boardType == CDRV_BOARD_CANLIBGATE ? canlibgate
                                                                          : vcigate;
    if (fake == nullptr) {
        throw std::runtime_error("the fake back-end could not be loaded");
    }
    return *fake;
}

CdrvInitRecord Record(std::uint32_t boardType, std::uint8_t bitTimingIndex, std::uint8_t deviceIndex,
                      std::uint8_t channelIndex) {
    CdrvInitRecord record{};
    record.size = sizeof(CdrvInitRecord);
    record.boardType = boardType;
    record.device = deviceIndex;
    record.driverParam9 = 18;
    record.driverParam35 = 0xFFFFFFFF;
    record.bitTimingIndex = bitTimingIndex;
    record.fixed26 = 26;
    record.idMask = 0x7FF;
    record.channel = channelIndex;
    return record;
}

void CanbridgeTest::SetUp() {
    SetBackendFolder(FakeFolder());
    for (std::uint32_t board : {CDRV_BOARD_USBGATE, CDRV_BOARD_CANLIBGATE, CDRV_BOARD_VCIGATE}) {
        Fake(board).reset();
    }
}

void CanbridgeTest::TearDown() {
    // Unloads whatever a test left loaded; the result does not matter here.
    CDrv_ShutDownEx(handle_);
    for (std::uint32_t board : {CDRV_BOARD_USBGATE, CDRV_BOARD_CANLIBGATE, CDRV_BOARD_VCIGATE}) {
        Fake(board).reset();
    }
    SetBackendFolder({});
}

void CanbridgeTest::Start(std::uint32_t boardType, std::uint8_t bitTimingIndex) {
    CdrvInitRecord record = Record(boardType, bitTimingIndex);
    ASSERT_EQ(CDrv_InitializeEx(&handle_, &record), CDRV_OK);
}

}  // namespace kinetra::canbridge::test
