#include "Bridge.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "Receiver.h"
#include "Tables.h"
#include "kinetra/backend/BackendInterface.h"
#include "kinetra/platform/platform.h"

namespace kinetra::canbridge {
namespace {
namespace be = backend;

// The back-end functions the bridge calls, resolved once when the back-end is loaded; null where
// the back-end lacks one.
struct BackendFunctions {
    be::InitializeLibFn initializeLib = nullptr;
    be::CloseLibFn closeLib = nullptr;
    be::DeviceOpenFn deviceOpen = nullptr;
    be::DeviceCloseFn deviceClose = nullptr;
    be::ChannelOpenFn channelOpen = nullptr;
    be::ChannelSetParamFn channelSetParam = nullptr;
    be::ChannelGetStatusFn channelGetStatus = nullptr;
    be::ChannelStartFn channelStart = nullptr;
    be::ChannelStopFn channelStop = nullptr;
    be::ChannelCloseFn channelClose = nullptr;
    be::ChannelReceiveMessageFn receive = nullptr;
    be::ChannelSendMessageFn send = nullptr;
};

struct State {
    std::shared_mutex lock;
    std::string folder;
    platform::Library library;
    BackendFunctions fn;
    // What the last start-up got done, so that a start-up that failed half way is closed before
    // the next one (the stack does not shut a failed start down).
    bool initialised = false;
    bool deviceOpen = false;
    int device = 0;
    bool channelOpen = false;
    bool started = false;
    int channel = 0;
    // Receives on the channel for a caller that gave a driver event callback.
    Receiver receiver;
};

// Never destroyed, as a thread may still be in a call while the process exits; kept in the library's
// own storage, so that unloading the bridge leaves no allocation behind.
State& S() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* state = new (storage) State;
    return *state;
}

// An address in this module, so that back-end names resolve beside the bridge.
const char kAnchor = 0;

template <typename Fn>
Fn Resolve(const platform::Library& library, be::BackendFunction function) {
    return reinterpret_cast<Fn>(library.Symbol(be::kBackendFunctionNames[function]));
}

BackendFunctions ResolveAll(const platform::Library& library) {
    BackendFunctions fn;
    fn.initializeLib = Resolve<be::InitializeLibFn>(library, be::BACKEND_FN_INITIALIZE_LIB);
    fn.closeLib = Resolve<be::CloseLibFn>(library, be::BACKEND_FN_CLOSE_LIB);
    fn.deviceOpen = Resolve<be::DeviceOpenFn>(library, be::BACKEND_FN_DEVICE_OPEN);
    fn.deviceClose = Resolve<be::DeviceCloseFn>(library, be::BACKEND_FN_DEVICE_CLOSE);
    fn.channelOpen = Resolve<be::ChannelOpenFn>(library, be::BACKEND_FN_CHANNEL_OPEN);
    fn.channelSetParam = Resolve<be::ChannelSetParamFn>(library, be::BACKEND_FN_CHANNEL_SET_PARAM);
    fn.channelGetStatus = Resolve<be::ChannelGetStatusFn>(library, be::BACKEND_FN_CHANNEL_GET_STATUS);
    fn.channelStart = Resolve<be::ChannelStartFn>(library, be::BACKEND_FN_CHANNEL_START);
    fn.channelStop = Resolve<be::ChannelStopFn>(library, be::BACKEND_FN_CHANNEL_STOP);
    fn.channelClose = Resolve<be::ChannelCloseFn>(library, be::BACKEND_FN_CHANNEL_CLOSE);
    fn.receive = Resolve<be::ChannelReceiveMessageFn>(library, be::BACKEND_FN_CHANNEL_RECEIVE_MESSAGE);
    fn.send = Resolve<be::ChannelSendMessageFn>(library, be::BACKEND_FN_CHANNEL_SEND_MESSAGE);
    return fn;
}

// Runs one shut-down step: CDRV_ERR_FAILED when the function is missing, CDRV_ERR_STATUS when it
// fails, else CDRV_OK.
template <typename Fn, typename... Args>
int ShutDownStep(Fn fn, Args... args) {
    if (fn == nullptr) {
        return CDRV_ERR_FAILED;
    }
    return fn(args...) == be::BACKEND_OK ? CDRV_OK : CDRV_ERR_STATUS;
}

// Unloads the back-end and forgets everything it had open (caller holds the lock exclusively).
void Unload(State& s) {
    s.library.Close();
    s.fn = {};
    s.initialised = false;
    s.deviceOpen = false;
    s.channelOpen = false;
    s.started = false;
}

// Closes what a start-up left behind, step by step, and unloads the back-end (caller holds the
// lock exclusively). Results are not reported: the new start-up that follows reports its own.
void ReleaseLeftovers(State& s) {
    s.receiver.Stop();
    if (s.started) {
        ShutDownStep(s.fn.channelStop, s.channel);
    }
    if (s.channelOpen) {
        ShutDownStep(s.fn.channelClose, s.channel);
    }
    if (s.deviceOpen) {
        ShutDownStep(s.fn.deviceClose, s.device);
    }
    if (s.initialised) {
        ShutDownStep(s.fn.closeLib);
    }
    Unload(s);
}

bool LoadBackend(State& s, const char* name) {
    if (s.folder.empty()) {
        return s.library.Open(name, &kAnchor);
    }
    return s.library.Open(s.folder + '/' + platform::MapLibraryFileName(name));
}

// The bridge's lock held shared for one call, except on the receive thread while it announces:
// Stop joins that thread with the lock held exclusively, and what a call reads (the back-end's
// functions, the receiver's channel) stays as it is until then.
class SharedHold {
  public:
    explicit SharedHold(State& s) : guard_(s.lock, std::defer_lock) {
        if (!Receiver::Announcing()) {
            guard_.lock();
        }
    }

  private:
    std::shared_lock<std::shared_mutex> guard_;
};

}  // namespace

void SetBackendFolder(std::string folder) {
    State& s = S();
    std::unique_lock guard(s.lock);
    s.folder = std::move(folder);
}

int Initialize(int* handle, const CdrvInitRecord* record) {
    if (handle == nullptr || record == nullptr) {
        return CDRV_ERR_FAILED;
    }
    const char* name = BackendNameForBoard(record->boardType);
    if (name == nullptr) {
        return CDRV_ERR_FAILED;
    }
    State& s = S();
    std::unique_lock guard(s.lock);
    if (s.library.IsOpen()) {
        ReleaseLeftovers(s);
    }
    if (!LoadBackend(s, name)) {
        return CDRV_ERR_LOAD;
    }
    s.fn = ResolveAll(s.library);
    if (s.fn.initializeLib == nullptr || s.fn.initializeLib(be::LIBRARY_MODE_STANDARD) != be::BACKEND_OK) {
        return CDRV_ERR_FAILED;
    }
    s.initialised = true;
    if (s.fn.deviceOpen == nullptr || s.fn.deviceOpen(record->device, &s.device) != be::BACKEND_OK) {
        return CDRV_ERR_FAILED;
    }
    s.deviceOpen = true;
    if (s.fn.channelOpen == nullptr ||
        s.fn.channelOpen(s.device, record->channel, handle) != be::BACKEND_OK) {
        return CDRV_ERR_FAILED;
    }
    s.channelOpen = true;
    s.channel = *handle;
    const auto rate = BitRateForTimingIndex(record->bitTimingIndex);
    if (!rate.has_value() || s.fn.channelSetParam == nullptr) {
        return CDRV_ERR_FAILED;
    }
    unsigned code = *rate;
    if (s.fn.channelSetParam(*handle, be::kChannelParamBitRate, &code) != be::BACKEND_OK) {
        return CDRV_ERR_FAILED;
    }
    if (s.fn.channelStart == nullptr || s.fn.channelStart(*handle) != be::BACKEND_OK) {
        return CDRV_ERR_FAILED;
    }
    s.started = true;
    if (record->driverEvent != nullptr && s.fn.receive != nullptr) {
        try {
            s.receiver.Start(s.fn.receive, *handle, record->driverEvent);
        } catch (const std::system_error&) {
            return CDRV_ERR_FAILED;  // the next start-up closes the channel
        }
    }
    return CDRV_OK;
}

int ShutDown(int handle) {
    State& s = S();
    std::unique_lock guard(s.lock);
    if (!s.library.IsOpen()) {
        return CDRV_ERR_FAILED;
    }
    s.receiver.Stop();
    // Every step runs even after one failed, so that a failing stop never leaves the channel, the
    // device or the library open; the first failure is the result.
    const int results[] = {
        ShutDownStep(s.fn.channelStop, handle),
        ShutDownStep(s.fn.channelClose, handle),
        ShutDownStep(s.fn.deviceClose, s.device),
        ShutDownStep(s.fn.closeLib),
    };
    Unload(s);
    const auto failed =
        std::find_if(std::begin(results), std::end(results), [](int r) { return r != CDRV_OK; });
    return failed == std::end(results) ? CDRV_OK : *failed;
}

int Write(int handle, const CdrvMessage* frame) {
    State& s = S();
    const SharedHold hold(s);
    if (s.fn.send == nullptr || frame == nullptr) {
        return CDRV_ERR_FAILED;
    }
    be::ChannelMessage message{};
    message.identifier = frame->identifier;
    message.flags = frame->flags & (be::CHANNEL_MESSAGE_EXTENDED | be::CHANNEL_MESSAGE_REMOTE);
    message.length = std::min(frame->length, be::kChannelMessageMaxLength);
    if ((message.flags & be::CHANNEL_MESSAGE_REMOTE) == 0) {
        std::memcpy(message.data, frame->data, message.length);
    }
    return s.fn.send(handle, -1, &message) == be::BACKEND_OK ? CDRV_OK : CDRV_WRITE_BUSY;
}

int Read(int handle, CdrvMessage* frame) {
    State& s = S();
    const SharedHold hold(s);
    if (s.fn.receive == nullptr || frame == nullptr) {
        return CDRV_ERR_FAILED;
    }
    if (s.receiver.ReadsChannel(handle)) {
        return s.receiver.Take(frame);
    }
    be::ChannelMessage message{};
    return ReadResultOfReceive(s.fn.receive(handle, 0, &message), message, frame);
}

int Status(int handle) {
    State& s = S();
    const SharedHold hold(s);
    if (s.fn.channelGetStatus == nullptr) {
        return CDRV_ERR_FAILED;
    }
    unsigned status = 0;
    if (s.fn.channelGetStatus(handle, &status) != be::BACKEND_OK) {
        return CDRV_STATUS_OTHER;
    }
    return StatusResultForChannelStatus(status);
}

int ReinitController(int handle) {
    State& s = S();
    const SharedHold hold(s);
    if (s.fn.channelStop == nullptr || s.fn.channelStart == nullptr) {
        return CDRV_ERR_FAILED;
    }
    const bool stopped = s.fn.channelStop(handle) == be::BACKEND_OK;
    const bool started = s.fn.channelStart(handle) == be::BACKEND_OK;
    return stopped && started ? CDRV_OK : CDRV_ERR_FAILED;
}

}  // namespace kinetra::canbridge
