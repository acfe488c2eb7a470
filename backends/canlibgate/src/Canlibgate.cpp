// The sixteen exports of Canlibgate and its process-wide device list and channel registry.
#include <array>
#include <iterator>

#include "kinetra/backend/BackendSupport.h"
#include "kinetra/backend/CanBackendExports.h"
#include "kinetra/canlibgate/Canlibgate.h"

namespace be = kinetra::backend;
using namespace kinetra::adapters::canlib;
using namespace kinetra::canlibgate;

namespace {

// The CANlib functions, bound by initializeLib.
struct CanlibApi {
    decltype(&canInitializeLibrary) initializeLibrary = nullptr;
    decltype(&canGetNumberOfChannels) getNumberOfChannels = nullptr;
    decltype(&canGetChannelData) getChannelData = nullptr;
    decltype(&canOpenChannel) openChannel = nullptr;
    decltype(&canSetBitrate) setBitrate = nullptr;
    decltype(&canGetBusParams) getBusParams = nullptr;
    decltype(&canReadStatus) readStatus = nullptr;
    decltype(&canBusOn) busOn = nullptr;
    decltype(&canBusOff) busOff = nullptr;
    decltype(&canClose) close = nullptr;
    decltype(&canReadWait) readWait = nullptr;
    decltype(&canWrite) write = nullptr;
    decltype(&canUnloadLibrary) unloadLibrary = nullptr;
};

// The devices initializeLib found, by position.
class DeviceList {
  public:
    void Set(std::vector<DeviceChannels> devices) {
        std::lock_guard guard(lock_);
        devices_ = std::move(devices);
    }
    std::optional<DeviceChannels> Find(int index) const {
        std::lock_guard guard(lock_);
        if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) {
            return std::nullopt;
        }
        return devices_[static_cast<std::size_t>(index)];
    }
    int Count() const {
        std::lock_guard guard(lock_);
        return static_cast<int>(devices_.size());
    }

  private:
    mutable std::mutex lock_;
    std::vector<DeviceChannels> devices_;
};

struct Canlibgate {
    be::LibraryState state;
    be::AdapterFunctions<CanlibApi> canlib;
    DeviceList devices;
    be::HandleRegistry<CanHandle> channels;
};

Canlibgate& Gate() {
    return be::ProcessWide<Canlibgate>();
}

const CanlibApi& Canlib() {
    return Gate().canlib();
}

bool BindAdapter(Canlibgate& gate) {
    return gate.canlib.Bind(kCanlibgateAdapterLibrary, [](CanlibApi& api) {
        return std::array{
            be::BindTo("canInitializeLibrary", &api.initializeLibrary),
            be::BindTo("canGetNumberOfChannels", &api.getNumberOfChannels),
            be::BindTo("canGetChannelData", &api.getChannelData),
            be::BindTo("canOpenChannel", &api.openChannel),
            be::BindTo("canSetBitrate", &api.setBitrate),
            be::BindTo("canGetBusParams", &api.getBusParams),
            be::BindTo("canReadStatus", &api.readStatus),
            be::BindTo("canBusOn", &api.busOn),
            be::BindTo("canBusOff", &api.busOff),
            be::BindTo("canClose", &api.close),
            be::BindTo("canReadWait", &api.readWait),
            be::BindTo("canWrite", &api.write),
            be::BindTo("canUnloadLibrary", &api.unloadLibrary),
        };
    });
}

// Reads the card type and number on its card of every CANlib channel; false when one fails.
bool ReadChannels(const CanlibApi& canlib, std::vector<CanlibChannel>* channels) {
    int count = 0;
    if (canlib.getNumberOfChannels(&count) != kCanOk || count < 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        CanlibChannel channel;
        if (canlib.getChannelData(i, kCanDataCardType, &channel.cardType, sizeof channel.cardType) !=
                kCanOk ||
            canlib.getChannelData(i, kCanDataChannelOnCard, &channel.onCard, sizeof channel.onCard) !=
                kCanOk) {
            return false;
        }
        channels->push_back(channel);
    }
    return true;
}

// A wide text item of a CANlib channel, terminated whatever CANlib wrote.
bool ReadTextItem(int channel, int item, std::u16string* text) {
    char16_t buffer[be::kDeviceInfoTextLength + 1] = {};
    if (Canlib().getChannelData(channel, item, buffer, kCanlibgateTextItemBytes) != kCanOk) {
        return false;
    }
    text->assign(buffer, be::BoundedLength(buffer, be::kDeviceInfoTextLength));
    return true;
}

}  // namespace

extern "C" {

BACKEND_API int initializeLib(int mode) {
    Canlibgate& gate = Gate();
    return be::InitializeOnce(gate.state, mode, [&gate]() -> int {
        if (!BindAdapter(gate)) {
            return be::BACKEND_ERR_LIBRARY_OPEN;
        }
        gate.devices.Set({});
        gate.channels.Clear();
        Canlib().initializeLibrary();
        std::vector<CanlibChannel> channels;
        if (!ReadChannels(Canlib(), &channels)) {
            return be::BACKEND_ERR_LIBRARY_OPEN;
        }
        gate.devices.Set(GroupChannels(channels));
        return be::BACKEND_OK;
    });
}

BACKEND_API int getLibVersion(int* major, int* minor) {
    return be::WriteLibraryVersion(Gate().state, major, minor, kCanlibgateVersionMajor,
                                   kCanlibgateVersionMinor);
}

BACKEND_API int closeLib() {
    // When CANlib cannot unload, the back-end stays initialised and usable.
    return be::CloseOnce(Gate().state, []() -> int {
        return Canlib().unloadLibrary() == kCanOk ? be::BACKEND_OK : be::BACKEND_ERR_LIBRARY_UNLOAD;
    });
}

BACKEND_API int getNumDevices(int* count) {
    if (const int checked = be::CheckCall(Gate().state, count != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    *count = Gate().devices.Count();
    return be::BACKEND_OK;
}

BACKEND_API int deviceGetInfo(int index, be::DeviceInfo* info) {
    if (const int checked = be::CheckCall(Gate().state, info != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    const std::optional<DeviceChannels> device = Gate().devices.Find(index);
    if (!device || device->empty()) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    const int first = device->front().canlibIndex;
    std::u16string manufacturer;
    std::u16string description;
    std::uint16_t version[4] = {};
    std::uint64_t serial = 0;
    if (!ReadTextItem(first, kCanDataManufacturer, &manufacturer) ||
        !ReadTextItem(first, kCanDataDescription, &description) ||
        Canlib().getChannelData(first, kCanDataVersion, version, sizeof version) != kCanOk ||
        Canlib().getChannelData(first, kCanDataCardSerial, &serial, sizeof serial) != kCanOk) {
        return be::BACKEND_ERR_ADAPTER_LIBRARY;
    }
    be::PutDeviceText(info->manufacturer, manufacturer);
    be::PutDeviceText(info->deviceName, description);
    be::PutDeviceText(info->version, VersionText(version));
    be::PutDeviceText(info->serialNumber, SerialText(serial));
    info->channelCount = static_cast<std::int32_t>(device->size());
    return be::BACKEND_OK;
}

BACKEND_API int deviceOpen(int index, int* device) {
    if (const int checked = be::CheckCall(Gate().state, device != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    if (!Gate().devices.Find(index)) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    *device = index;
    return be::BACKEND_OK;
}

BACKEND_API int deviceClose(int device) {
    if (const int checked = be::CheckCall(Gate().state, true); checked != be::BACKEND_OK) {
        return checked;
    }
    return Gate().devices.Find(device) ? be::BACKEND_OK : be::BACKEND_ERR_NO_DEVICE;
}

BACKEND_API int channelOpen(int device, int channel, int* handle) {
    if (const int checked = be::CheckCall(Gate().state, handle != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    const std::optional<DeviceChannels> channels = Gate().devices.Find(device);
    if (!channels) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels->size()) {
        return be::BACKEND_ERR_NO_CHANNEL;
    }
    const CanHandle opened =
        Canlib().openChannel((*channels)[static_cast<std::size_t>(channel)].canlibIndex, 0);
    if (opened < 0) {
        return be::BACKEND_ERR_CHANNEL_OPEN;
    }
    const std::optional<int> assigned = Gate().channels.Add(opened);
    if (!assigned) {
        Canlib().close(opened);
        return be::BACKEND_ERR_CHANNEL_OPEN;
    }
    *handle = *assigned;
    return be::BACKEND_OK;
}

BACKEND_API int channelSetParam(int handle, int id, unsigned* value) {
    return be::WithChannel(Gate(), handle, true, [id, value](CanHandle channel) -> int {
        if (const int checked = be::CheckBitRateWrite(id, value); checked != be::BACKEND_OK) {
            return checked;
        }
        return Canlib().setBitrate(channel, kCanlibgateBitRates[*value]) == kCanOk
                   ? be::BACKEND_OK
                   : be::BACKEND_ERR_PARAM_WRITE;
    });
}

BACKEND_API int channelGetParam(int handle, int id, unsigned* value) {
    return be::WithChannel(Gate(), handle, true, [id, value](CanHandle channel) -> int {
        long bitRate = 0;
        if (Canlib().getBusParams(channel, &bitRate, nullptr, nullptr, nullptr, nullptr, nullptr) != kCanOk) {
            return be::BACKEND_ERR_PARAM_READ;
        }
        return be::PutBitRateRead(id, value, BitRateCodeOf(bitRate));
    });
}

BACKEND_API int channelGetStatus(int handle, unsigned* status) {
    return be::WithChannel(Gate(), handle, status != nullptr, [status](CanHandle channel) -> int {
        *status = 0;
        unsigned long flags = 0;
        if (Canlib().readStatus(channel, &flags) != kCanOk) {
            return be::BACKEND_ERR_ADAPTER_LIBRARY;
        }
        *status = StatusBitsOf(flags);
        return be::BACKEND_OK;
    });
}

BACKEND_API int channelStart(int handle) {
    return be::WithChannel(Gate(), handle, true, [](CanHandle channel) -> int {
        return Canlib().busOn(channel) == kCanOk ? be::BACKEND_OK : be::BACKEND_ERR_CHANNEL_START;
    });
}

BACKEND_API int channelStop(int handle) {
    return be::WithChannel(Gate(), handle, true, [](CanHandle channel) -> int {
        return Canlib().busOff(channel) == kCanOk ? be::BACKEND_OK : be::BACKEND_ERR_CHANNEL_STOP;
    });
}

BACKEND_API int channelClose(int handle) {
    return be::WithChannel(Gate(), handle, true, [handle](CanHandle channel) -> int {
        if (Canlib().close(channel) != kCanOk) {
            return be::BACKEND_ERR_CHANNEL_CLOSE;
        }
        // Closed, whether or not an initializeLib on another thread forgot the handle meanwhile.
        Gate().channels.Remove(handle);
        return be::BACKEND_OK;
    });
}

BACKEND_API int channelReceiveMessage(int handle, int timeoutMs, be::ChannelMessage* frame) {
    return be::WithChannel(Gate(), handle, frame != nullptr, [timeoutMs, frame](CanHandle channel) -> int {
        long id = 0;
        std::uint8_t data[64] = {};  // room for whatever length CANlib reports; at most 8 are used
        unsigned dlc = 0;
        unsigned flags = 0;
        unsigned long time = 0;
        const CanStatus result = Canlib().readWait(channel, &id, data, &dlc, &flags, &time,
                                                   static_cast<unsigned long>(be::WaitMs(timeoutMs)));
        if (result != kCanOk) {
            return ReceiveErrorOf(result);
        }
        FromCanlibMessage(id, data, dlc, flags, frame);
        return be::BACKEND_OK;
    });
}

BACKEND_API int channelSendMessage(int handle, int /*timeoutMs*/, be::ChannelMessage* frame) {
    return be::WithChannel(Gate(), handle, frame != nullptr, [frame](CanHandle channel) -> int {
        CanlibWrite write = ToCanlibWrite(*frame);
        const CanStatus result = Canlib().write(channel, write.id, write.data, write.length, write.flags);
        return result == kCanOk ? be::BACKEND_OK : SendErrorOf(result);
    });
}

}  // extern "C"
