// Library frame, back-end libraries, devices and channels.
#include <chrono>
#include <cstring>
#include <thread>

#include "Backend.h"
#include "Channel.h"
#include "Exports.h"
#include "Node.h"
#include "Registers.h"
#include "Tables.h"

using namespace kinetra::dravex;
namespace be = kinetra::backend;

namespace {

// The library of a device handle's record (null when the library was freed).
std::shared_ptr<BackendLibrary> LibraryOf(const DeviceRecord& device) {
    // Gives null once the library behind the device has been freed; callers pass that null on to
    // ResolveBackend, so the export reports DRX_ERR_BACKEND_FUNCTION instead of failing on a null
    // library.
    return FindBackendLibrary(device.libraryHandle);
}

// Sets or reads a channel parameter through the back-end function of the channel's variant: the
// text-line variant takes an int (the baud code), the CAN variant an unsigned.
template <class TextLineFn, class CanFn>
int ChannelParamCall(int channel, be::BackendFunction function, int id, void* value) {
    // The same BackendFunction id resolves to two signatures; the channel record's library type
    // picks which one. The value pointer is not checked here and is cast to the pointee type of
    // that variant.
    return Guarded([&] {
        const auto record = FindChannel(channel);
        if (record == nullptr) {
            return DRX_ERR_UNKNOWN_CHANNEL;
        }
        // A freed library gives null here, and ResolveBackend then gives a null function, so the
        // call below is never reached.
        const auto lib = LibraryOf(record->Device());
        if (record->LibraryType() == DRX_LIBRARY_TEXT_LINES) {
            const auto fn = ResolveBackend<TextLineFn>(lib, function);
            return fn == nullptr ? DRX_ERR_BACKEND_FUNCTION
                                 : FromBackend(fn(record->BackendChannel(), id, static_cast<int*>(value)));
        }
        const auto fn = ResolveBackend<CanFn>(lib, function);
        return fn == nullptr ? DRX_ERR_BACKEND_FUNCTION
                             : FromBackend(fn(record->BackendChannel(), id, static_cast<unsigned*>(value)));
    });
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Library

DRX_API int drxInit() {
    // Does no work and always gives DRX_OK; drxClose below does the same.
    return DRX_OK;
}

DRX_API int drxGetVersion(int* major, int* minor) {
    // Both pointers are checked before either is written, so a call with one null pointer leaves
    // the other untouched.
    if (major == nullptr || minor == nullptr) {
        return DRX_ERR_INVALID_ARGUMENT;
    }
    *major = kDrxVersionMajor;
    *minor = kDrxVersionMinor;
    return DRX_OK;
}

DRX_API int drxClose() {
    return DRX_OK;
}

// ---------------------------------------------------------------------------------------------
// Back-end libraries

DRX_API int drxCILibLoad(const char16_t* path, int libraryType) {
    // Not wrapped in Guarded because the result is the handle LoadBackendLibrary gives, not a
    // status; an exception gives 0.
    try {
        return LoadBackendLibrary(path, libraryType);
    } catch (...) {
        return 0;
    }
}

DRX_API int drxCILibInit(int library) {
    return Guarded([&] {
        const auto lib = FindBackendLibrary(library);
        const auto init = ResolveBackend<be::InitializeLibFn>(lib, be::BACKEND_FN_INITIALIZE_LIB);
        if (init == nullptr) {
            return DRX_ERR_BACKEND_FUNCTION;
        }
        // lib is non-null here, since a null library makes ResolveBackend return null. Unlike the
        // other library exports, the back-end's result is returned as it is and not passed through
        // FromBackend.
        return init(lib->Type());
    });
}

DRX_API int drxCILibGetVersion(int library, int* major, int* minor) {
    return Guarded([&] {
        const auto fn =
            ResolveBackend<be::GetLibVersionFn>(FindBackendLibrary(library), be::BACKEND_FN_GET_LIB_VERSION);
        // major and minor go to the back-end unchecked.
        return fn == nullptr ? DRX_ERR_BACKEND_FUNCTION : FromBackend(fn(major, minor));
    });
}

DRX_API int drxCILibClose(int library) {
    return Guarded([&] {
        const auto fn = ResolveBackend<be::CloseLibFn>(FindBackendLibrary(library), be::BACKEND_FN_CLOSE_LIB);
        return fn == nullptr ? DRX_ERR_BACKEND_FUNCTION : FromBackend(fn());
    });
}

DRX_API int drxCILibFree(int library) {
    return Guarded([&] {
        // The library's owed entries are dropped only after a successful free; when the free fails
        // they are kept along with the library.
        const int result = FreeBackendLibrary(library);
        if (result == DRX_OK) {
            ForgetOwedOfLibrary(library);
        }
        return result;
    });
}

DRX_API int drxCIGetNumDevices(int library, int* count) {
    return Guarded([&] {
        const auto fn =
            ResolveBackend<be::GetNumDevicesFn>(FindBackendLibrary(library), be::BACKEND_FN_GET_NUM_DEVICES);
        // count goes to the back-end unchecked.
        return fn == nullptr ? DRX_ERR_BACKEND_FUNCTION : FromBackend(fn(count));
    });
}

DRX_API int drxCIDeviceGetInfo(int library, int index, be::DeviceInfo* info) {
    return Guarded([&] {
        if (info == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        const auto fn =
            ResolveBackend<be::DeviceGetInfoFn>(FindBackendLibrary(library), be::BACKEND_FN_DEVICE_GET_INFO);
        if (fn == nullptr) {
            return DRX_ERR_BACKEND_FUNCTION;
        }
        // info is zeroed before the call, so any field the back-end leaves unwritten reads as
        // zero. The null check above keeps memset away from a null pointer.
        std::memset(info, 0, sizeof *info);
        return FromBackend(fn(index, info));
    });
}

// ---------------------------------------------------------------------------------------------
// Devices

DRX_API int drxCIDeviceOpen(int library, int index, int* device) {
    return Guarded([&] {
        const auto lib = FindBackendLibrary(library);
        const auto open = ResolveBackend<be::DeviceOpenFn>(lib, be::BACKEND_FN_DEVICE_OPEN);
        if (open == nullptr) {
            return DRX_ERR_BACKEND_FUNCTION;
        }
        if (device == nullptr) {
            return DRX_ERR_FAILED;  // checked first, so that no back-end device is left open
        }
        int backendDevice = 0;
        // backendDevice is the back-end's number; the caller only sees the handle that EnterDevice
        // makes from it.
        const int result = open(index, &backendDevice);
        if (result != 0) {
            return DrxBackendError(result);
        }
        *device = EnterDevice(library, backendDevice, index);
        return DRX_OK;
    });
}

DRX_API int drxCIDeviceClose(int device) {
    return Guarded([&] {
        const auto record = FindDevice(device);
        if (record == nullptr) {
            return DRX_ERR_UNKNOWN_DEVICE;
        }
        const auto close = ResolveBackend<be::DeviceCloseFn>(LibraryOf(*record), be::BACKEND_FN_DEVICE_CLOSE);
        if (close == nullptr) {
            return DRX_ERR_BACKEND_FUNCTION;
        }
        // Every channel thread of the device is checked before any channel is stopped, so a
        // refusal leaves all channels running.
        const auto channels = ChannelsOfDevice(device);
        for (const auto& channel : channels) {
            if (channel->IsChannelThread()) {
                return DRX_ERR_CHANNEL_STATE;  // a channel thread cannot join itself
            }
        }
        for (const auto& channel : channels) {
            // Only the channel's threads are joined and its record removed; the back-end channel
            // close is not called for these channels, and each result is ignored.
            channel->StopThreadsAndClose(
                [&] { return RemoveChannel(channel->Handle()) ? DRX_OK : DRX_ERR_FAILED; });
        }
        // When the back-end close fails, the channel records are already gone but the device
        // record stays.
        const int result = close(record->backendDevice);
        if (result != 0) {
            return DrxBackendError(result);
        }
        // A failed RemoveDevice gives DRX_ERR_FAILED even though the back-end device is already
        // closed.
        return RemoveDevice(device) ? DRX_OK : DRX_ERR_FAILED;
    });
}

// ---------------------------------------------------------------------------------------------
// Channels

DRX_API int drxCIChannelOpen(int device, int index, int* channel) {
    return Guarded([&] {
        const auto record = FindDevice(device);
        if (record == nullptr) {
            return DRX_ERR_UNKNOWN_DEVICE;
        }
        const auto lib = LibraryOf(*record);
        if (lib == nullptr) {
            return DRX_ERR_BACKEND_FUNCTION;
        }
        const int type = lib->Type();
        // The library type and the output pointer are both checked before any back-end open, so
        // neither failure leaves a back-end channel open.
        if (type != DRX_LIBRARY_TEXT_LINES && type != DRX_LIBRARY_CAN_11BIT &&
            type != DRX_LIBRARY_CAN_29BIT) {
            return DRX_ERR_FAILED;
        }
        if (channel == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        int backendChannel = 0;
        int result = 0;
        if (type == DRX_LIBRARY_TEXT_LINES) {
            const auto open = lib->Resolve<be::TextLineChannelOpenFn>(be::BACKEND_FN_CHANNEL_OPEN);
            if (open == nullptr) {
                return DRX_ERR_BACKEND_FUNCTION;
            }
            // The text-line variant of open takes an extra fixed argument that the CAN variant
            // lacks.
            result = open(record->backendDevice, index, be::kTextLineChannelOpenArg, &backendChannel);
        } else {
            const auto open = lib->Resolve<be::ChannelOpenFn>(be::BACKEND_FN_CHANNEL_OPEN);
            if (open == nullptr) {
                return DRX_ERR_BACKEND_FUNCTION;
            }
            result = open(record->backendDevice, index, &backendChannel);
        }
        if (result != 0) {
            return DrxBackendError(result);
        }
        const auto made = CreateChannel(record, backendChannel, index, type);
        if (made == nullptr) {
            return DRX_ERR_FAILED;  // that back-end channel has a record already; it stays open
        }
        *channel = made->Handle();
        return DRX_OK;
    });
}

DRX_API int drxCIChannelGetStatus(int channel, unsigned* status) {
    return Guarded([&] {
        const auto record = FindChannel(channel);
        if (record == nullptr) {
            return DRX_ERR_UNKNOWN_CHANNEL;
        }
        const auto fn = ResolveBackend<be::ChannelGetStatusFn>(LibraryOf(record->Device()),
                                                               be::BACKEND_FN_CHANNEL_GET_STATUS);
        return fn == nullptr ? DRX_ERR_BACKEND_FUNCTION : FromBackend(fn(record->BackendChannel(), status));
    });
}

DRX_API int drxCIChannelClose(int channel) {
    return Guarded([&] {
        const auto record = FindChannel(channel);
        if (record == nullptr) {
            return DRX_ERR_UNKNOWN_CHANNEL;
        }
        const auto close =
            ResolveBackend<be::ChannelCloseFn>(LibraryOf(record->Device()), be::BACKEND_FN_CHANNEL_CLOSE);
        if (close == nullptr) {
            return DRX_ERR_BACKEND_FUNCTION;
        }
        // The back-end close runs only after the threads are joined, and under the control lock.
        // When it fails, its error is returned and the record stays, though its threads are
        // already stopped. On one of this channel's own threads, nothing is done and
        // DRX_ERR_CHANNEL_STATE is returned.
        return record->StopThreadsAndClose([&] {
            const int result = close(record->BackendChannel());
            if (result != 0) {
                return DrxBackendError(result);
            }
            return RemoveChannel(channel) ? DRX_OK : DRX_ERR_FAILED;
        });
    });
}

DRX_API int drxCIChannelSetParams(int channel, int id, void* value) {
    return ChannelParamCall<be::TextLineChannelSetParamFn, be::ChannelSetParamFn>(
        channel, be::BACKEND_FN_CHANNEL_SET_PARAM, id, value);
}

DRX_API int drxCIChannelGetParams(int channel, int id, void* value) {
    return ChannelParamCall<be::TextLineChannelGetParamFn, be::ChannelGetParamFn>(
        channel, be::BACKEND_FN_CHANNEL_GET_PARAM, id, value);
}

DRX_API int drxCIChannelStartComm(int channel, DrxChannelCallback callback) {
    return Guarded([&] {
        const auto record = FindChannel(channel);
        // StartComm checks the comm state itself, so a second start on a running channel is
        // refused there and not here.
        return record == nullptr ? DRX_ERR_UNKNOWN_CHANNEL : record->StartComm(callback);
    });
}

DRX_API int drxCIChannelStopComm(int channel) {
    return Guarded([&] {
        const auto record = FindChannel(channel);
        return record == nullptr ? DRX_ERR_UNKNOWN_CHANNEL : record->StopComm();
    });
}

DRX_API int drxCIChannelGetCommStatus(int channel, int* status) {
    return Guarded([&] {
        const auto record = FindChannel(channel);
        if (record == nullptr) {
            return DRX_ERR_UNKNOWN_CHANNEL;
        }
        if (status == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        *status = record->CommStatus();
        return DRX_OK;
    });
}

// Clears the cached node id of every node 1..127 to 0, sends one read of the node id to node 0,
// and sleeps waitMs. It then lists the non-zero cached ids in ascending node order. ids must have
// room for 127 entries. For example, if drives 3 and 10 answer, ids starts {3, 10} and *count is
// 2.
DRX_API int drxCIChannelEnumMC(int channel, std::uint8_t* ids, int* count, int waitMs) {
    return Guarded([&] {
        const auto record = FindChannel(channel);
        if (record == nullptr) {
            return DRX_ERR_UNKNOWN_CHANNEL;
        }
        if (ids == nullptr || count == nullptr) {
            return DRX_ERR_INVALID_ARGUMENT;
        }
        // A cached value of 0 stands for "no answer", so a node whose value stays 0 after the wait
        // is not listed.
        const RegisterValue cleared{1, 0};
        for (int id = kDrxMinNodeId; id <= kDrxMaxNodeId; ++id) {
            const auto node = record->Node(id);
            if (node == nullptr || !node->SetCachedValue(kRegNodeId, cleared)) {
                return DRX_ERR_FAILED;
            }
        }
        // Every drive answers the request to node 0: each node owes that answer, so that it answers
        // no later read of the node id.
        const int sent = record->Send(ReadRequest(0, kRegNodeId), kDefaultSendTimeoutMs, [&record] {
            // Runs under the send lock just before the back-end send. Node(id) is not null-checked
            // here because the clearing loop above already returned on any null node.
            for (int id = kDrxMinNodeId; id <= kDrxMaxNodeId; ++id) {
                record->Node(id)->AddUnawaitedRead(kRegNodeId);
            }
        });
        if (sent != DRX_OK) {
            return sent;
        }
        // A negative waitMs becomes no wait. The answers are collected by the receive side during
        // the sleep and land in the cached values.
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs));
        int found = 0;
        for (int id = kDrxMinNodeId; id <= kDrxMaxNodeId; ++id) {
            const auto node = record->Node(id);
            RegisterValue value;
            if (node == nullptr || !node->CachedValue(kRegNodeId, &value)) {
                *count = found;
                return DRX_ERR_FAILED;
            }
            if (value.value != 0) {
                // found grows by at most one per node id, so at most 127 entries are written.
                ids[found++] = static_cast<std::uint8_t>(value.value);
            }
        }
        *count = found;
        return DRX_OK;
    });
}

}  // extern "C"
