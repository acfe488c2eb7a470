// The sixteen exports of Vcigate and its process-wide registries.
#include <array>
#include <cstdio>
#include <iterator>

#include "kinetra/backend/BackendSupport.h"
#include "kinetra/backend/CanBackendExports.h"
#include "kinetra/vcigate/Vcigate.h"

namespace be = kinetra::backend;
using namespace kinetra::adapters::vci;
using namespace kinetra::vcigate;

namespace {

// The VCI functions, bound by initializeLib.
struct VciApi {
    // Each slot has the exact type of its declared VCI function and stays null until BindAdapter
    // fills it through BindOrdinal.
    decltype(&vciInitialize) initialize = nullptr;
    decltype(&vciEnumOpen) enumOpen = nullptr;
    decltype(&vciEnumNext) enumNext = nullptr;
    decltype(&vciEnumClose) enumClose = nullptr;
    decltype(&vciDeviceOpen) deviceOpen = nullptr;
    decltype(&vciDeviceGetCaps) deviceGetCaps = nullptr;
    decltype(&vciDeviceClose) deviceClose = nullptr;
    decltype(&vciChannelOpen) channelOpen = nullptr;
    decltype(&vciChannelInitialize) channelInitialize = nullptr;
    decltype(&vciChannelActivate) channelActivate = nullptr;
    decltype(&vciControlOpen) controlOpen = nullptr;
    decltype(&vciControlInitialize) controlInitialize = nullptr;
    decltype(&vciControlGetStatus) controlGetStatus = nullptr;
    decltype(&vciChannelGetStatus) channelGetStatus = nullptr;
    decltype(&vciControlStart) controlStart = nullptr;
    decltype(&vciChannelReadMessage) channelReadMessage = nullptr;
    decltype(&vciChannelSendMessage) channelSendMessage = nullptr;
    decltype(&vciChannelClose) channelClose = nullptr;
    decltype(&vciControlClose) controlClose = nullptr;
};

// One back-end channel is a pair: a message channel and a control handle on the same controller. A
// zero member means that part is not open, and channelClose relies on this.
struct ChannelHandles {
    VciHandle controller = 0;
    VciHandle channel = 0;
};

// The process-wide state behind every export: the library's initialization state and mode, the
// bound VCI functions, and the registries that map the int handles given to callers onto VCI
// handles.
struct Vcigate {
    be::LibraryState state;
    be::AdapterFunctions<VciApi> vci;
    be::HandleRegistry<VciHandle> devices;
    be::HandleRegistry<ChannelHandles> channels;
};

// Every export reaches the shared state through this one ProcessWide instance.
Vcigate& Gate() {
    return be::ProcessWide<Vcigate>();
}

const VciApi& Vci() {
    return Gate().vci();
}

// Binds all nineteen VciApi slots by ordinal from kVcigateAdapterLibrary. The lambda hands Bind
// one BindOrdinal result per slot, so adding a slot to VciApi also needs an entry here.
bool BindAdapter(Vcigate& gate) {
    return gate.vci.Bind(kVcigateAdapterLibrary, [](VciApi& api) {
        // Pairs an ordinal with its slot. VciFunctionName is passed along so the ordinal can be
        // turned into a name.
        constexpr auto symbol = [](int ordinal, auto* slot) {
            return be::BindOrdinal<VciFunctionName>(ordinal, slot);
        };
        return std::array{
            symbol(VCI_INITIALIZE, &api.initialize),
            symbol(VCI_ENUM_OPEN, &api.enumOpen),
            symbol(VCI_ENUM_NEXT, &api.enumNext),
            symbol(VCI_ENUM_CLOSE, &api.enumClose),
            symbol(VCI_DEVICE_OPEN, &api.deviceOpen),
            symbol(VCI_DEVICE_GET_CAPS, &api.deviceGetCaps),
            symbol(VCI_DEVICE_CLOSE, &api.deviceClose),
            symbol(VCI_CHANNEL_OPEN, &api.channelOpen),
            symbol(VCI_CHANNEL_INITIALIZE, &api.channelInitialize),
            symbol(VCI_CHANNEL_ACTIVATE, &api.channelActivate),
            symbol(VCI_CONTROL_OPEN, &api.controlOpen),
            symbol(VCI_CONTROL_INITIALIZE, &api.controlInitialize),
            symbol(VCI_CONTROL_GET_STATUS, &api.controlGetStatus),
            symbol(VCI_CHANNEL_GET_STATUS, &api.channelGetStatus),
            symbol(VCI_CONTROL_START, &api.controlStart),
            symbol(VCI_CHANNEL_READ_MESSAGE, &api.channelReadMessage),
            symbol(VCI_CHANNEL_SEND_MESSAGE, &api.channelSendMessage),
            symbol(VCI_CHANNEL_CLOSE, &api.channelClose),
            symbol(VCI_CONTROL_CLOSE, &api.controlClose),
        };
    });
}

// Opens an enumeration and takes records up to number index; the enumeration stays open for the
// caller on success and is closed on failure. BACKEND_ERR_NO_DEVICE when it ends first or fails.
int EnumerateTo(int index, VciHandle* enumeration, VciDeviceInfo* record) {
    // A negative index is rejected before anything is opened, so there is nothing to close.
    if (index < 0) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    if (Vci().enumOpen(enumeration) != kVciOk) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    // The loop takes index + 1 records. For index 2, the third record stays in *record; if the
    // enumeration ends at the second, it is closed here and the call fails.
    for (int i = 0; i <= index; ++i) {
        if (Vci().enumNext(*enumeration, record) != kVciOk) {
            Vci().enumClose(*enumeration);
            return be::BACKEND_ERR_NO_DEVICE;
        }
    }
    return be::BACKEND_OK;
}

// The controller count of an enumerated device: opened for its capabilities and closed again.
int ControllerCount(const VciDeviceInfo& record, int* count) {
    VciHandle device = 0;
    // The device is opened only to read its capabilities and is closed again before this returns.
    if (Vci().deviceOpen(&record.deviceId, &device) != kVciOk) {
        return be::BACKEND_ERR_ADAPTER_LIBRARY;
    }
    VciDeviceCaps caps{};
    const VciResult capsResult = Vci().deviceGetCaps(device, &caps);
    // The close runs even when reading the capabilities failed, so the device is never left open.
    // Both results are checked only afterwards.
    const VciResult closeResult = Vci().deviceClose(device);
    if (capsResult != kVciOk || closeResult != kVciOk) {
        return be::BACKEND_ERR_ADAPTER_LIBRARY;
    }
    *count = caps.controllerCount;
    return be::BACKEND_OK;
}

std::u16string RecordText(const char* text, std::size_t size) {
    // A fixed-size record field may lack a terminator; BoundedLength keeps the read within size
    // before the text is widened.
    return be::WidenText({text, be::BoundedLength(text, size)});
}

}  // namespace

extern "C" {

BACKEND_API int initializeLib(int mode) {
    Vcigate& gate = Gate();
    // The lambda binds the adapter, then empties both registries before calling the library's
    // initialize. Handles from an earlier initialization are forgotten without being closed in
    // VCI.
    return be::InitializeOnce(gate.state, mode, [&gate]() -> int {
        if (!BindAdapter(gate)) {
            return be::BACKEND_ERR_LIBRARY_OPEN;
        }
        gate.devices.Clear();
        gate.channels.Clear();
        return Vci().initialize() == kVciOk ? be::BACKEND_OK : be::BACKEND_ERR_LIBRARY_OPEN;
    });
}

BACKEND_API int getLibVersion(int* major, int* minor) {
    return be::WriteLibraryVersion(Gate().state, major, minor, kVcigateVersionMajor, kVcigateVersionMinor);
}

BACKEND_API int closeLib() {
    // The VCI library stays open, and so do the devices and channels opened in it.
    return be::CloseOnce(Gate().state, []() -> int { return be::BACKEND_OK; });
}

BACKEND_API int getNumDevices(int* count) {
    // CheckCall combines the library-state check with the argument test, here a non-null count.
    if (const int checked = be::CheckCall(Gate().state, count != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    VciHandle enumeration = 0;
    if (Vci().enumOpen(&enumeration) != kVciOk) {
        return be::BACKEND_ERR_ENUMERATION;
    }
    int devices = 0;
    VciDeviceInfo record{};
    VciResult result = kVciOk;
    // Counts records until enumNext stops succeeding. The INT_MAX cap keeps the counter from
    // overflowing; when it ends the loop, result is still kVciOk and passes the check below.
    while ((result = Vci().enumNext(enumeration, &record)) == kVciOk && devices < INT_MAX) {
        ++devices;
    }
    const VciResult closed = Vci().enumClose(enumeration);
    // The end of the enumeration is reported as kVciErrorNoMoreItems and counts as success. Any
    // other failure, or a failed close, leaves *count untouched.
    if ((result != kVciOk && result != kVciErrorNoMoreItems) || closed != kVciOk) {
        return be::BACKEND_ERR_ENUMERATION;
    }
    *count = devices;
    return be::BACKEND_OK;
}

BACKEND_API int deviceGetInfo(int index, be::DeviceInfo* info) {
    if (const int checked = be::CheckCall(Gate().state, info != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    VciHandle enumeration = 0;
    VciDeviceInfo record{};
    // On success EnumerateTo leaves the enumeration open, so each later return below must close
    // it.
    if (const int found = EnumerateTo(index, &enumeration, &record); found != be::BACKEND_OK) {
        return found;
    }
    int controllers = 0;
    if (const int counted = ControllerCount(record, &controllers); counted != be::BACKEND_OK) {
        Vci().enumClose(enumeration);
        return counted;
    }
    be::PutDeviceText(info->manufacturer, RecordText(record.manufacturer, sizeof record.manufacturer));
    be::PutDeviceText(info->deviceName, RecordText(record.description, sizeof record.description));
    be::PutDeviceText(info->serialNumber, RecordText(record.hardwareId, sizeof record.hardwareId));
    // snprintf truncates a version that does not fit the sixteen bytes rather than overrunning the
    // buffer.
    char version[16];
    std::snprintf(version, sizeof version, "%u.%u", static_cast<unsigned>(record.versionMajor),
                  static_cast<unsigned>(record.versionMinor));
    be::PutDeviceText(info->version, be::WidenText(version));
    info->channelCount = controllers;
    // By this point info is already filled, yet a failed enumeration close still returns an error.
    return Vci().enumClose(enumeration) == kVciOk ? be::BACKEND_OK : be::BACKEND_ERR_ADAPTER_LIBRARY;
}

BACKEND_API int deviceOpen(int index, int* device) {
    if (const int checked = be::CheckCall(Gate().state, device != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    VciHandle enumeration = 0;
    VciDeviceInfo record{};
    if (const int found = EnumerateTo(index, &enumeration, &record); found != be::BACKEND_OK) {
        return found;
    }
    // The enumeration is closed before the device is opened; record still holds the deviceId
    // needed to open it.
    if (Vci().enumClose(enumeration) != kVciOk) {
        return be::BACKEND_ERR_ADAPTER_LIBRARY;
    }
    VciHandle opened = 0;
    if (Vci().deviceOpen(&record.deviceId, &opened) != kVciOk) {
        return be::BACKEND_ERR_DEVICE_OPEN;
    }
    // Add can fail and return nullopt. In that case the just-opened device is closed so it is not
    // left without a handle.
    const std::optional<int> handle = Gate().devices.Add(opened);
    if (!handle) {
        Vci().deviceClose(opened);
        return be::BACKEND_ERR_DEVICE_OPEN;
    }
    *device = *handle;
    return be::BACKEND_OK;
}

BACKEND_API int deviceClose(int device) {
    // WithEntry looks up the registered VCI handle for device; BACKEND_ERR_NO_DEVICE is the code
    // it is given for a lookup that fails. The true means there is no pointer argument to check.
    return be::WithEntry(Gate().state, Gate().devices, device, true, be::BACKEND_ERR_NO_DEVICE,
                         [device](VciHandle opened) -> int {
                             if (Vci().deviceClose(opened) != kVciOk) {
                                 return be::BACKEND_ERR_DEVICE_CLOSE;
                             }
                             // An initializeLib on another thread may have forgotten the handle
                             // meanwhile; the device is closed all the same.
                             Gate().devices.Remove(device);
                             return be::BACKEND_OK;
                         });
}

BACKEND_API int channelOpen(int device, int channel, int* handle) {
    // The order is message channel, queues, activation, then controller. Each failure undoes the
    // steps before it in reverse order, so a failed open leaves nothing open.
    return be::WithEntry(
        Gate().state, Gate().devices, device, handle != nullptr, be::BACKEND_ERR_NO_DEVICE,
        [channel, handle](VciHandle opened) -> int {
            // The caller's channel number is used directly as the VCI controller index.
            const auto controller = static_cast<std::uint32_t>(channel);
            ChannelHandles handles;
            if (Vci().channelOpen(opened, controller, 0, &handles.channel) != kVciOk) {
                return be::BACKEND_ERR_CHANNEL_OPEN;
            }
            if (Vci().channelInitialize(handles.channel, kVcigateReceiveQueue, kVcigateReceiveThreshold,
                                        kVcigateTransmitQueue, kVcigateTransmitThreshold) != kVciOk ||
                Vci().channelActivate(handles.channel, 1) != kVciOk) {
                Vci().channelClose(handles.channel);
                return be::BACKEND_ERR_CHANNEL_QUEUES;
            }
            // A failed controlOpen and a full registry both lead to nullopt.
            const std::optional<int> assigned =
                Vci().controlOpen(opened, controller, &handles.controller) == kVciOk
                    ? Gate().channels.Add(handles)
                    : std::nullopt;
            if (!assigned) {
                // The controller is closed only if controlOpen wrote a non-zero handle.
                if (handles.controller != 0) {
                    Vci().controlClose(handles.controller);
                }
                Vci().channelActivate(handles.channel, 0);
                Vci().channelClose(handles.channel);
                return be::BACKEND_ERR_CHANNEL_OPEN;
            }
            *handle = *assigned;
            return be::BACKEND_OK;
        });
}

BACKEND_API int channelSetParam(int handle, int id, unsigned* value) {
    return be::WithChannel(Gate(), handle, true, [id, value](const ChannelHandles& channel) -> int {
        // CheckBitRateWrite validates id and value before *value is used as an index into
        // kVcigateBusTimings.
        if (const int checked = be::CheckBitRateWrite(id, value); checked != be::BACKEND_OK) {
            return checked;
        }
        // The operating mode follows the mode that initializeLib was given, not anything set on
        // the channel.
        const std::optional<std::uint8_t> mode = OperatingModeOf(Gate().state.Mode());
        if (!mode) {
            return be::BACKEND_ERR_PARAM_UNSUPPORTED;
        }
        const BusTiming timing = kVcigateBusTimings[*value];
        return Vci().controlInitialize(channel.controller, *mode, timing.btr0, timing.btr1) == kVciOk
                   ? be::BACKEND_OK
                   : be::BACKEND_ERR_PARAM_WRITE;
    });
}

BACKEND_API int channelGetParam(int handle, int id, unsigned* value) {
    return be::WithChannel(Gate(), handle, true, [id, value](const ChannelHandles& channel) -> int {
        VciLineStatus line{};
        // The bit rate is read back from the controller's current BTR pair and mapped to a code by
        // BitRateCodeOf.
        if (Vci().controlGetStatus(channel.controller, &line) != kVciOk) {
            return be::BACKEND_ERR_PARAM_READ;
        }
        return be::PutBitRateRead(id, value, BitRateCodeOf(line.btr0, line.btr1));
    });
}

BACKEND_API int channelGetStatus(int handle, unsigned* status) {
    return be::WithChannel(Gate(), handle, status != nullptr, [status](const ChannelHandles& channel) -> int {
        *status = 0;
        VciChannelStatus read{};
        // *status was zeroed above, so a failed read still leaves it defined as 0.
        if (Vci().channelGetStatus(channel.channel, &read) != kVciOk) {
            return be::BACKEND_ERR_ADAPTER_LIBRARY;
        }
        *status = StatusBitsOf(read.line);
        return be::BACKEND_OK;
    });
}

BACKEND_API int channelStart(int handle) {
    return be::WithChannel(Gate(), handle, true, [](const ChannelHandles& channel) -> int {
        // The channel is activated before the controller starts. If activation fails, &&
        // short-circuits and the controller is never started.
        return Vci().channelActivate(channel.channel, 1) == kVciOk &&
                       Vci().controlStart(channel.controller, 1) == kVciOk
                   ? be::BACKEND_OK
                   : be::BACKEND_ERR_CHANNEL_START;
    });
}

BACKEND_API int channelStop(int handle) {
    return be::WithChannel(Gate(), handle, true, [](const ChannelHandles& channel) -> int {
        // This is the reverse of channelStart: the controller stops first, then the channel is
        // deactivated.
        return Vci().controlStart(channel.controller, 0) == kVciOk &&
                       Vci().channelActivate(channel.channel, 0) == kVciOk
                   ? be::BACKEND_OK
                   : be::BACKEND_ERR_CHANNEL_STOP;
    });
}

BACKEND_API int channelClose(int handle) {
    // The pair is taken by value so that parts that closed can be zeroed here before the rest is
    // written back.
    return be::WithChannel(Gate(), handle, true, [handle](ChannelHandles channel) -> int {
        // Both parts are closed; a part that refused stays registered, so a second close finishes it.
        if (channel.channel != 0 && Vci().channelClose(channel.channel) == kVciOk) {
            channel.channel = 0;
        }
        if (channel.controller != 0 && Vci().controlClose(channel.controller) == kVciOk) {
            channel.controller = 0;
        }
        if (channel.channel != 0 || channel.controller != 0) {
            // Replace keeps only the parts that refused to close, so a later channelClose skips
            // the parts already closed.
            Gate().channels.Replace(handle, channel);
            return be::BACKEND_ERR_CHANNEL_CLOSE;
        }
        // Closed, whether or not an initializeLib on another thread forgot the handle meanwhile.
        Gate().channels.Remove(handle);
        return be::BACKEND_OK;
    });
}

BACKEND_API int channelReceiveMessage(int handle, int timeoutMs, be::ChannelMessage* frame) {
    return be::WithChannel(
        Gate(), handle, frame != nullptr, [timeoutMs, frame](const ChannelHandles& channel) -> int {
            VciMessage message{};
            // WaitMs's result is cast to the VCI library's unsigned 32-bit wait.
            const VciResult result = Vci().channelReadMessage(
                channel.channel, static_cast<std::uint32_t>(be::WaitMs(timeoutMs)), &message);
            // A successful read can still fail in FromVciMessage when the message type is unknown.
            return result == kVciOk ? FromVciMessage(message, frame) : ReceiveErrorOf(result);
        });
}

BACKEND_API int channelSendMessage(int handle, int timeoutMs, be::ChannelMessage* frame) {
    return be::WithChannel(
        Gate(), handle, frame != nullptr, [timeoutMs, frame](const ChannelHandles& channel) -> int {
            // ToVciMessage always builds a data message; the frame's remote flag decides whether
            // any data is carried.
            const VciMessage message = ToVciMessage(*frame);
            const VciResult result = Vci().channelSendMessage(
                channel.channel, static_cast<std::uint32_t>(be::WaitMs(timeoutMs)), &message);
            return result == kVciOk ? be::BACKEND_OK : SendErrorOf(result);
        });
}

}  // extern "C"
