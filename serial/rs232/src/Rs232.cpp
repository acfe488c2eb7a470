// The sixteen exports and the process-wide tables behind them.
#include "kinetra/rs232/Rs232.h"

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Channel.h"
#include "Terminal.h"
#include "kinetra/portlist/PortList.h"

namespace be = kinetra::backend;
using kinetra::rs232::Channel;

// The exports must keep the interface's function types.
static_assert(std::is_same_v<decltype(&initializeLib), be::InitializeLibFn>);
// Each assertion fails the build when an export's type drifts from the function-pointer type the
// backend interface declares for it, so a caller that looks the symbol up and casts it to that
// type passes matching arguments.
static_assert(std::is_same_v<decltype(&getLibVersion), be::GetLibVersionFn>);
static_assert(std::is_same_v<decltype(&closeLib), be::CloseLibFn>);
static_assert(std::is_same_v<decltype(&getNumDevices), be::GetNumDevicesFn>);
static_assert(std::is_same_v<decltype(&deviceGetInfo), be::DeviceGetInfoFn>);
static_assert(std::is_same_v<decltype(&deviceOpen), be::DeviceOpenFn>);
static_assert(std::is_same_v<decltype(&deviceClose), be::DeviceCloseFn>);
static_assert(std::is_same_v<decltype(&channelOpen), be::TextLineChannelOpenFn>);
static_assert(std::is_same_v<decltype(&channelSetParam), be::TextLineChannelSetParamFn>);
static_assert(std::is_same_v<decltype(&channelGetParam), be::TextLineChannelGetParamFn>);
static_assert(std::is_same_v<decltype(&channelGetStatus), be::ChannelGetStatusFn>);
static_assert(std::is_same_v<decltype(&channelStart), be::ChannelStartFn>);
static_assert(std::is_same_v<decltype(&channelStop), be::ChannelStopFn>);
static_assert(std::is_same_v<decltype(&channelClose), be::ChannelCloseFn>);
static_assert(std::is_same_v<decltype(&channelReceiveMessage), be::TextLineChannelReceiveMessageFn>);
static_assert(std::is_same_v<decltype(&channelSendMessage), be::TextLineChannelSendMessageFn>);

namespace {

// The owning device handle lets deviceClose find and close the channels opened through it. The
// shared pointer keeps a channel alive for a call still running outside the registry lock after
// the entry is erased.
struct ChannelEntry {
    int device;
    std::shared_ptr<Channel> channel;
};

// Process-wide state; lock guards every member. Never held while a call waits.
struct Registry {
    std::mutex lock;
    bool initialised = false;
    // Stored by the first initializeLib only; later calls leave it as it is.
    int mode = 0;
    std::map<int, std::string> devices;  // device handle -> port path
    std::map<int, ChannelEntry> channels;
    std::set<std::string> portsInUse;  // open channels and channels still closing
    int nextDevice = 1;                // handles never repeat in the process
    int nextChannel = 1;
};

// A function-local static is built on first use, with thread-safe initialisation, and lasts until
// the process ends.
Registry& State() {
    static Registry registry;
    return registry;
}

// The answer can be stale once the lock is released, so exports that then change the tables check
// the flag again under the lock.
bool Initialised() {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    return state.initialised;
}

// The start of a call: BACKEND_ERR_NOT_INITIALISED, then BACKEND_ERR_NULL_POINTER unless the
// call's required pointers are given; else 0.
int CheckCall(bool pointersGiven) {
    if (!Initialised()) {
        return be::BACKEND_ERR_NOT_INITIALISED;
    }
    return pointersGiven ? be::BACKEND_OK : be::BACKEND_ERR_NULL_POINTER;
}

// The start of a call on a device index: as CheckCall, then BACKEND_ERR_NO_DEVICE unless the port
// list has an entry for index, which goes to `path`.
int PortAt(int index, bool pointersGiven, std::string* path) {
    if (const int checked = CheckCall(pointersGiven); checked != be::BACKEND_OK) {
        return checked;
    }
    // The list is read afresh on every call, so an index names whatever port sits at that place
    // now. A port that appears or vanishes between getNumDevices and this call shifts the entries.
    const std::vector<std::string> ports = kinetra::portlist::SerialPortList();
    // A negative index is rejected before the cast, where it would wrap to a huge size_t.
    if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    *path = ports[static_cast<std::size_t>(index)];
    return be::BACKEND_OK;
}

// Closes channels taken out of the tables and frees their ports for new opens.
void CloseChannels(const std::vector<std::shared_ptr<Channel>>& closing) {
    for (const std::shared_ptr<Channel>& channel : closing) {
        // Close waits for calls inside the channel to leave, so it runs without the registry lock.
        // Holding it would stall every other export until then.
        channel->Close();
        Registry& state = State();
        std::lock_guard guard(state.lock);
        // The port is freed only after Close returns, so a new channelOpen on the same path cannot
        // open the terminal while the old descriptor is still open.
        state.portsInUse.erase(channel->Path());
    }
}

// Looks up an open channel and, with `remove`, takes it out of the table: BACKEND_ERR_NOT_INITIALISED
// or BACKEND_ERR_NO_CHANNEL when none.
int FindChannel(int handle, std::shared_ptr<Channel>* channel, bool remove = false) {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    if (!state.initialised) {
        return be::BACKEND_ERR_NOT_INITIALISED;
    }
    const auto found = state.channels.find(handle);
    if (found == state.channels.end()) {
        return be::BACKEND_ERR_NO_CHANNEL;
    }
    *channel = found->second.channel;
    // Lookup and removal happen in one locked step. Of two channelClose calls on one handle, only
    // one gets the channel; the other gets BACKEND_ERR_NO_CHANNEL.
    if (remove) {
        state.channels.erase(found);
    }
    return be::BACKEND_OK;
}

// The start of a call on a channel handle, as CheckCall, then the look-up; runs call on the channel
// outside the registry lock.
template <typename Call>
int WithChannel(int handle, bool pointersGiven, Call&& call) {
    if (const int checked = CheckCall(pointersGiven); checked != be::BACKEND_OK) {
        return checked;
    }
    // This copy keeps the channel alive if channelClose removes it meanwhile. The channel's own
    // Close then ends the call with BACKEND_ERR_NO_CHANNEL.
    std::shared_ptr<Channel> channel;
    const int found = FindChannel(handle, &channel);
    return found != be::BACKEND_OK ? found : call(*channel);
}

}  // namespace

extern "C" {

// A repeated call returns BACKEND_OK without touching mode. After closeLib it initialises again,
// but the handle counters are not reset, so old handles stay unknown.
RS232_API int initializeLib(int mode) {
    Registry& state = State();
    std::lock_guard guard(state.lock);
    if (!state.initialised) {
        state.initialised = true;
        state.mode = mode;
    }
    return be::BACKEND_OK;
}

RS232_API int getLibVersion(int* major, int* minor) {
    if (const int checked = CheckCall(major != nullptr && minor != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    *major = kinetra::rs232::kRs232VersionMajor;
    *minor = kinetra::rs232::kRs232VersionMinor;
    return be::BACKEND_OK;
}

RS232_API int closeLib() {
    std::vector<std::shared_ptr<Channel>> closing;
    {
        Registry& state = State();
        std::lock_guard guard(state.lock);
        if (!state.initialised) {
            return be::BACKEND_ERR_NOT_INITIALISED;
        }
        // Channels are moved out and the tables cleared under the lock; the closing, which waits,
        // happens after it is released.
        for (auto& [handle, entry] : state.channels) {
            closing.push_back(std::move(entry.channel));
        }
        state.channels.clear();
        state.devices.clear();
        state.initialised = false;
    }
    CloseChannels(closing);
    return be::BACKEND_OK;
}

RS232_API int getNumDevices(int* count) {
    if (const int checked = CheckCall(count != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    const std::size_t ports = kinetra::portlist::SerialPortList().size();
    *count = ports > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(ports);
    return be::BACKEND_OK;
}

RS232_API int deviceGetInfo(int index, be::DeviceInfo* info) {
    std::string path;
    if (const int found = PortAt(index, info != nullptr, &path); found != be::BACKEND_OK) {
        return found;
    }
    kinetra::rs232::FillDeviceInfo(path, info);
    return be::BACKEND_OK;
}

RS232_API int deviceOpen(int index, int* device) {
    std::string path;
    if (const int found = PortAt(index, device != nullptr, &path); found != be::BACKEND_OK) {
        return found;
    }
    // Checked before the lock is taken, so the file-system query does not block other calls. The
    // terminal itself is only opened by channelOpen.
    if (!kinetra::rs232::IsCharacterDevice(path)) {
        return be::BACKEND_ERR_DEVICE_OPEN;
    }
    Registry& state = State();
    std::lock_guard guard(state.lock);
    if (!state.initialised) {
        return be::BACKEND_ERR_NOT_INITIALISED;  // closeLib came in between
    }
    // Refusing at INT_MAX keeps the increment from signed overflow; the last handle given out is
    // INT_MAX - 1.
    if (state.nextDevice == INT_MAX) {
        return be::BACKEND_ERR_DEVICE_OPEN;  // handles never wrap
    }
    const int handle = state.nextDevice++;
    state.devices.emplace(handle, path);
    *device = handle;
    return be::BACKEND_OK;
}

RS232_API int deviceClose(int device) {
    std::vector<std::shared_ptr<Channel>> closing;
    {
        Registry& state = State();
        std::lock_guard guard(state.lock);
        if (!state.initialised) {
            return be::BACKEND_ERR_NOT_INITIALISED;
        }
        if (state.devices.erase(device) == 0) {
            return be::BACKEND_ERR_NO_DEVICE;
        }
        // A loader may drop its channel records without closing them; the port must not stay
        // open behind a handle nobody holds any more.
        for (auto entry = state.channels.begin(); entry != state.channels.end();) {
            if (entry->second.device == device) {
                closing.push_back(std::move(entry->second.channel));
                entry = state.channels.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    CloseChannels(closing);
    return be::BACKEND_OK;
}

RS232_API int channelOpen(int device, int channel, int arg, int* handle) {
    // NOT_INITIALISED is still reported ahead of NULL_POINTER, the same order CheckCall uses.
    if (handle == nullptr) {
        return Initialised() ? be::BACKEND_ERR_NULL_POINTER : be::BACKEND_ERR_NOT_INITIALISED;
    }
    Registry& state = State();
    std::string path;
    {
        std::lock_guard guard(state.lock);
        if (!state.initialised) {
            return be::BACKEND_ERR_NOT_INITIALISED;
        }
        const auto found = state.devices.find(device);
        if (found == state.devices.end()) {
            return be::BACKEND_ERR_NO_DEVICE;
        }
        if (channel < 0 || channel >= kinetra::rs232::kRs232ChannelCount) {
            return be::BACKEND_ERR_NO_CHANNEL;
        }
        // Anything but the text-line argument means a caller that binds another variant.
        if (arg != be::kTextLineChannelOpenArg || state.nextChannel == INT_MAX ||
            state.portsInUse.count(found->second) != 0) {
            return be::BACKEND_ERR_CHANNEL_OPEN;
        }
        path = found->second;
        // A second channelOpen on this path during the unlocked open below sees the reservation
        // and fails with BACKEND_ERR_CHANNEL_OPEN.
        state.portsInUse.insert(path);  // reserved while the terminal opens
    }

    // Opening and setting up the terminal may block, so it runs without the registry lock.
    std::shared_ptr<Channel> opened = Channel::Open(path);
    std::unique_lock guard(state.lock);
    if (opened == nullptr) {
        // A failed open gives the reservation back so the port can be tried again.
        state.portsInUse.erase(path);
        return be::BACKEND_ERR_CHANNEL_OPEN;
    }
    // The tables may have changed while unlocked, so ownership is checked again.
    if (!state.initialised || state.devices.count(device) == 0) {
        // closeLib or deviceClose came in between: the channel has no owner.
        const int result = state.initialised ? be::BACKEND_ERR_NO_DEVICE : be::BACKEND_ERR_NOT_INITIALISED;
        // CloseChannels takes the registry lock itself and std::mutex is not recursive, so the
        // guard must be released first. CloseChannels also drops the reservation.
        guard.unlock();
        CloseChannels({opened});
        return result;
    }
    // A handle number is used up only by a successful open; failed opens leave the counter alone.
    const int assigned = state.nextChannel++;
    state.channels.emplace(assigned, ChannelEntry{device, std::move(opened)});
    *handle = assigned;
    return be::BACKEND_OK;
}

RS232_API int channelSetParam(int handle, int id, int* baudCode) {
    // The parameter id is checked only after the handle lookup, so an unknown handle answers
    // BACKEND_ERR_NO_CHANNEL before BACKEND_ERR_PARAM_UNSUPPORTED.
    return WithChannel(handle, baudCode != nullptr, [&](Channel& channel) {
        return id != be::kChannelParamBitRate ? be::BACKEND_ERR_PARAM_UNSUPPORTED
                                              : channel.SetBaudCode(*baudCode);
    });
}

RS232_API int channelGetParam(int handle, int id, int* baudCode) {
    return WithChannel(handle, baudCode != nullptr, [&](Channel& channel) {
        return id != be::kChannelParamBitRate ? be::BACKEND_ERR_PARAM_UNSUPPORTED
                                              : channel.GetBaudCode(baudCode);
    });
}

RS232_API int channelGetStatus(int handle, unsigned* status) {
    return WithChannel(handle, status != nullptr,
                       [&](Channel& channel) { return channel.GetStatus(status); });
}

RS232_API int channelStart(int handle) {
    // Start and Stop take no pointers, so the pointer check always passes.
    return WithChannel(handle, true, [](Channel& channel) { return channel.Start(); });
}

RS232_API int channelStop(int handle) {
    return WithChannel(handle, true, [](Channel& channel) { return channel.Stop(); });
}

RS232_API int channelClose(int handle) {
    std::shared_ptr<Channel> closing;
    // The handle leaves the table before Close runs. New calls with it answer
    // BACKEND_ERR_NO_CHANNEL, while calls already inside the channel are ended by Close.
    if (const int found = FindChannel(handle, &closing, true); found != be::BACKEND_OK) {
        return found;
    }
    CloseChannels({closing});
    return be::BACKEND_OK;
}

RS232_API int channelReceiveMessage(int handle, int timeoutMs, char* buffer) {
    return WithChannel(handle, buffer != nullptr,
                       [&](Channel& channel) { return channel.Receive(buffer, timeoutMs); });
}

// The length arrives as std::uint8_t, so at most 255 bytes, and is widened to std::size_t for
// Send.
RS232_API int channelSendMessage(int handle, int timeoutMs, const char* line, std::uint8_t length) {
    return WithChannel(handle, line != nullptr,
                       [&](Channel& channel) { return channel.Send(line, length, timeoutMs); });
}

}  // extern "C"
