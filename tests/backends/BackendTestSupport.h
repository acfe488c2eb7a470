// Shared pieces of the back-end tests: a CAN back-end loaded with dlopen and its sixteen names
// bound, the three back-ends with what each is expected to answer, and a fixture with a hub of its
// own that opens channels, peers and closes everything it opened.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "HubTestSupport.h"
#include "WaitUntil.h"
#include "kinetra/backend/BackendInterface.h"

namespace kinetra::backend::testing {

using hub::testing::kWaitMs;

// The sixteen functions of a CAN back-end, bound by name.
struct BackendApi {
    void* library = nullptr;
    void* symbols[kBackendFunctionCount] = {};
    InitializeLibFn initializeLib = nullptr;
    GetLibVersionFn getLibVersion = nullptr;
    CloseLibFn closeLib = nullptr;
    GetNumDevicesFn getNumDevices = nullptr;
    DeviceGetInfoFn deviceGetInfo = nullptr;
    DeviceOpenFn deviceOpen = nullptr;
    DeviceCloseFn deviceClose = nullptr;
    ChannelOpenFn channelOpen = nullptr;
    ChannelSetParamFn channelSetParam = nullptr;
    ChannelGetParamFn channelGetParam = nullptr;
    ChannelGetStatusFn channelGetStatus = nullptr;
    ChannelStartFn channelStart = nullptr;
    ChannelStopFn channelStop = nullptr;
    ChannelCloseFn channelClose = nullptr;
    ChannelReceiveMessageFn channelReceiveMessage = nullptr;
    ChannelSendMessageFn channelSendMessage = nullptr;

    bool Complete() const {
        for (void* symbol : symbols) {
            if (symbol == nullptr) {
                return false;
            }
        }
        return library != nullptr;
    }
};

// Loads the back-end at path once for the process (it keeps process-wide state) and binds it.
inline const BackendApi& LoadBackend(const std::string& path) {
    static std::map<std::string, BackendApi> loaded;
    const auto found = loaded.find(path);
    if (found != loaded.end()) {
        return found->second;
    }
    BackendApi api;
    api.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api.library != nullptr) {
        for (int i = 0; i < kBackendFunctionCount; ++i) {
            api.symbols[i] = dlsym(api.library, kBackendFunctionNames[i]);
        }
    }
    const auto bind = [&api](auto* slot, BackendFunction function) {
        *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(api.symbols[function]);
    };
    bind(&api.initializeLib, BACKEND_FN_INITIALIZE_LIB);
    bind(&api.getLibVersion, BACKEND_FN_GET_LIB_VERSION);
    bind(&api.closeLib, BACKEND_FN_CLOSE_LIB);
    bind(&api.getNumDevices, BACKEND_FN_GET_NUM_DEVICES);
    bind(&api.deviceGetInfo, BACKEND_FN_DEVICE_GET_INFO);
    bind(&api.deviceOpen, BACKEND_FN_DEVICE_OPEN);
    bind(&api.deviceClose, BACKEND_FN_DEVICE_CLOSE);
    bind(&api.channelOpen, BACKEND_FN_CHANNEL_OPEN);
    bind(&api.channelSetParam, BACKEND_FN_CHANNEL_SET_PARAM);
    bind(&api.channelGetParam, BACKEND_FN_CHANNEL_GET_PARAM);
    bind(&api.channelGetStatus, BACKEND_FN_CHANNEL_GET_STATUS);
    bind(&api.channelStart, BACKEND_FN_CHANNEL_START);
    bind(&api.channelStop, BACKEND_FN_CHANNEL_STOP);
    bind(&api.channelClose, BACKEND_FN_CHANNEL_CLOSE);
    bind(&api.channelReceiveMessage, BACKEND_FN_CHANNEL_RECEIVE_MESSAGE);
    bind(&api.channelSendMessage, BACKEND_FN_CHANNEL_SEND_MESSAGE);
    return loaded.emplace(path, api).first->second;
}

// A symbol of the adapter stand-in at path (the same library the back-end loads from its folder).
inline void* AdapterSymbol(const std::string& path, const char* name) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return library == nullptr ? nullptr : dlsym(library, name);
}

// A back-end and what the conformance suite expects of it over its stand-in.
struct BackendCase {
    const char* name;
    const char* path;         // the back-end
    const char16_t* dllName;  // the name its loaders give it, mapped to the file beside them
    const char* adapterPath;  // its adapter stand-in
    const char* failHook;     // the stand-in's failure-table hook
    int versionMajor;
    int versionMinor;
    // Device 0's description.
    const char16_t* manufacturer;
    const char16_t* deviceName;
    const char16_t* serialNumber;
    const char16_t* version;
    int channels;
    // What opening channel number `channels` (one past the last) gives.
    int pastLastChannel;
    // Channel handles come from a counter (else the one channel is handle 0).
    bool countedChannelHandles;
    // channelGetParam reads codes 0 to 6 back (else it refuses with BACKEND_ERR_PARAM_UNSUPPORTED).
    bool readsBitRateBack;
    // An error frame on the bus as received: flags and identifier.
    std::uint8_t errorFrameFlags;
    std::uint32_t errorFrameIdentifier;
    // What a receive that waits returns when its channel is closed.
    int closedReceive;
    // The frame formats the adapter hears besides its library mode's own: 29-bit frames in the
    // mode for 11-bit frames, 11-bit frames in the mode for 29-bit frames.
    bool standardModeHearsExtended;
    bool extendedModeHearsStandard;
};

// Whether the back-end's adapter, opened in a library mode, receives frames of a format.
inline bool Hears(const BackendCase& backend, int mode, bool extended) {
    if (mode == LIBRARY_MODE_STANDARD) {
        return !extended || backend.standardModeHearsExtended;
    }
    return extended || backend.extendedModeHearsStandard;
}

inline void PrintTo(const BackendCase& backend, std::ostream* out) {
    *out << backend.name;
}

// The three back-ends over their stand-ins in their default set-up (one device; the VCI device
// and the CANlib adapter with two channels).
inline const BackendCase kVcigate{
    .name = "Vcigate",
    .path = VCIGATE_PATH,
    .dllName = u"Vcigate.dll",
    .adapterPath = VCINPL_PATH,
    .failHook = "kinetraVciFail",
    .versionMajor = 1,
    .versionMinor = 1,
    .manufacturer = u"Kinetra virtual CAN",
    .deviceName = u"Virtual CAN interface, 2 controllers",
    .serialNumber = u"VCI-00000001",
    .version = u"4.2",
    .channels = 2,
    .pastLastChannel = BACKEND_ERR_CHANNEL_OPEN,
    .countedChannelHandles = true,
    .readsBitRateBack = true,
    .errorFrameFlags = CHANNEL_MESSAGE_ERROR_FRAME,
    .errorFrameIdentifier = 7,
    .closedReceive = BACKEND_ERR_RECEIVE,
    .standardModeHearsExtended = false,
    .extendedModeHearsStandard = false,
};
inline const BackendCase kCanlibgate{
    .name = "Canlibgate",
    .path = CANLIBGATE_PATH,
    .dllName = u"Canlibgate.dll",
    .adapterPath = CANLIB32_PATH,
    .failHook = "kinetraCanlibFail",
    .versionMajor = 1,
    .versionMinor = 1,
    .manufacturer = u"Kinetra virtual CAN",
    .deviceName = u"Virtual CAN adapter",
    .serialNumber = u"10001",
    .version = u"5.12.0.34",
    .channels = 2,
    .pastLastChannel = BACKEND_ERR_NO_CHANNEL,
    .countedChannelHandles = true,
    .readsBitRateBack = true,
    .errorFrameFlags = CHANNEL_MESSAGE_ERROR_FRAME,
    .errorFrameIdentifier = 0x20,
    .closedReceive = BACKEND_ERR_RECEIVE,
    .standardModeHearsExtended = true,
    .extendedModeHearsStandard = true,
};
inline const BackendCase kUsbgate{
    .name = "Usbgate",
    .path = USBGATE_PATH,
    .dllName = u"Usbgate.dll",
    .adapterPath = PCAN_USB_PATH,
    .failHook = "kinetraPcanFail",
    .versionMajor = 1,
    .versionMinor = 2,
    .manufacturer = u"Kinetra virtual CAN",
    .deviceName = u"PCAN-USB",
    .serialNumber = u"",
    .version = u"4.2.0.117",
    .channels = 1,
    .pastLastChannel = BACKEND_ERR_NO_CHANNEL,
    .countedChannelHandles = false,
    .readsBitRateBack = false,
    .errorFrameFlags = CHANNEL_MESSAGE_STATUS_EVENT,  // the adapter's status message "bus light"
    .errorFrameIdentifier = 4,
    .closedReceive = BACKEND_ERR_NOT_STARTED,
    .standardModeHearsExtended = false,
    .extendedModeHearsStandard = true,
};

// Sets a stand-in's failure table (see kinetra/adapters/FailureTable.h); empty clears it.
inline void FailAdapter(const BackendCase& backend, const char* table) {
    using Hook = int (*)(const char*);
    const auto hook = reinterpret_cast<Hook>(AdapterSymbol(backend.adapterPath, backend.failHook));
    ASSERT_NE(hook, nullptr) << backend.failHook;
    ASSERT_EQ(hook(table), 0) << table;
}

inline constexpr std::uint8_t kEventFlags = CHANNEL_MESSAGE_STATUS_EVENT | CHANNEL_MESSAGE_ERROR_FRAME;

inline ChannelMessage Frame(std::uint32_t id, std::initializer_list<std::uint8_t> data,
                            std::uint8_t flags = 0) {
    ChannelMessage frame{};
    frame.identifier = id;
    frame.flags = flags;
    frame.length = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), frame.data);
    return frame;
}

// One back-end in a test: device 0 and the channels opened through this side, closed again
// (with the back-end) by CloseAll, so that the next test starts from load state.
class BackendSide {
  public:
    explicit BackendSide(const BackendCase& backend) : backend_(backend), api_(LoadBackend(backend.path)) {}
    ~BackendSide() { CloseAll(); }
    BackendSide(const BackendSide&) = delete;
    BackendSide& operator=(const BackendSide&) = delete;

    const BackendApi& api() const { return api_; }
    const BackendCase& backend() const { return backend_; }
    int device() const { return device_; }

    // Closes what was opened here (ignoring results) and the back-end. A test that closes the
    // back-end itself closes its channels first: a closed back-end leaves them open in the adapter.
    void CloseAll() {
        if (!api_.Complete()) {
            return;
        }
        for (const int channel : channels_) {
            api_.channelStop(channel);
            api_.channelClose(channel);
        }
        for (const int device : devices_) {
            api_.deviceClose(device);
        }
        channels_.clear();
        devices_.clear();
        api_.closeLib();
    }

    // Initialises and opens device 0.
    void OpenDevice(int mode = LIBRARY_MODE_EXTENDED) {
        ASSERT_EQ(api_.initializeLib(mode), BACKEND_OK);
        ASSERT_EQ(api_.deviceOpen(0, &device_), BACKEND_OK);
        devices_.push_back(device_);
    }

    // Opens channel index of the open device at the bit rate and, unless told not to, starts it;
    // the handle (-1 when the open failed).
    int OpenChannel(int index = 0, unsigned bitRate = BACKEND_BITRATE_1M, bool start = true) {
        int handle = -1;
        EXPECT_EQ(api_.channelOpen(device_, index, &handle), BACKEND_OK);
        if (handle < 0) {
            return -1;
        }
        channels_.push_back(handle);
        EXPECT_EQ(api_.channelSetParam(handle, kChannelParamBitRate, &bitRate), BACKEND_OK);
        if (start) {
            EXPECT_EQ(api_.channelStart(handle), BACKEND_OK);
        }
        return handle;
    }

    // Device 0 and channel 0 at the bit rate, started; the channel handle.
    int OpenStarted(int mode = LIBRARY_MODE_EXTENDED, unsigned bitRate = BACKEND_BITRATE_1M) {
        OpenDevice(mode);
        return OpenChannel(0, bitRate);
    }

    // Stops and closes a channel opened here.
    void CloseChannel(int channel) {
        EXPECT_EQ(api_.channelStop(channel), BACKEND_OK);
        EXPECT_EQ(api_.channelClose(channel), BACKEND_OK);
        Forget(channel);
    }
    // The test closed the channel itself.
    void Forget(int channel) { std::erase(channels_, channel); }
    void ForgetDevice(int device) { std::erase(devices_, device); }

    // The next frame the channel receives within timeoutMs, skipping status events (the VCI
    // library's start message among them); nullopt when none came.
    std::optional<ChannelMessage> ReceiveFrame(int channel, int timeoutMs = kWaitMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            ChannelMessage frame{};
            const int result = api_.channelReceiveMessage(channel, static_cast<int>(left.count()), &frame);
            if (result == BACKEND_ERR_NO_MESSAGE) {
                continue;
            }
            if (result != BACKEND_OK) {
                ADD_FAILURE() << "receive: 0x" << std::hex << result;
                return std::nullopt;
            }
            if ((frame.flags & CHANNEL_MESSAGE_STATUS_EVENT) == 0) {
                return frame;
            }
        }
    }

    // The next event with one of the flags that the channel receives within timeoutMs, skipping
    // everything else; nullopt when none came.
    std::optional<ChannelMessage> ReceiveEvent(int channel, std::uint8_t flags,
                                               int timeoutMs = kWaitMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            ChannelMessage frame{};
            if (api_.channelReceiveMessage(channel, 50, &frame) == BACKEND_OK && (frame.flags & flags) != 0) {
                return frame;
            }
        }
        return std::nullopt;
    }

    // Takes whatever the channel holds (the VCI library's start message among it).
    void Drain(int channel) const {
        ChannelMessage frame{};
        for (int i = 0; i < 1000 && api_.channelReceiveMessage(channel, 0, &frame) == BACKEND_OK; ++i) {
        }
    }

  private:
    const BackendCase& backend_;
    const BackendApi& api_;
    int device_ = -1;
    std::vector<int> devices_;
    std::vector<int> channels_;
};

// A hub of its own on a free port, found by the adapter stand-ins through KINETRA_CAN_HUB.
class BackendHubFixture : public hub::testing::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        setenv("KINETRA_CAN_HUB", Address().c_str(), 1);
    }
    void TearDown() override { unsetenv("KINETRA_CAN_HUB"); }

    // A participant on bus `can<index>` at bitRate bit/s.
    void JoinPeer(hub::HubClient& peer, unsigned index = 0, std::uint32_t bitRate = 1000000) {
        const bool wholeKbit = bitRate % 1000 == 0;
        ASSERT_EQ(peer.Open("can" + std::to_string(index), wholeKbit ? bitRate / 1000 : 1000, Address()), 0);
        if (!wholeKbit) {
            ASSERT_TRUE(peer.SetBitRateBps(bitRate));
        }
    }
};

using kinetra::test::WaitUntil;

}  // namespace kinetra::backend::testing
