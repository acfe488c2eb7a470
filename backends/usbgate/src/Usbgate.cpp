// The sixteen exports of Usbgate over the one adapter and channel of the adapter library.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kinetra/backend/BackendSupport.h"
#include "kinetra/backend/CanBackendExports.h"
#include "kinetra/backend/ReceiveOrder.h"
#include "kinetra/usbgate/Usbgate.h"

namespace be = kinetra::backend;
using namespace kinetra::adapters::pcan;
using namespace kinetra::usbgate;

namespace {

// The adapter functions, bound by initializeLib.
struct PcanApi {
    // Each pointer has the type of the adapter header's declaration and stays null until
    // BindAdapter fills it. Every call through Pcan() in this file comes after be::CheckCall.
    decltype(&pcanClose) close = nullptr;
    decltype(&pcanInit) init = nullptr;
    decltype(&pcanRead) read = nullptr;
    decltype(&pcanStatus) status = nullptr;
    decltype(&pcanVersionInfo) versionInfo = nullptr;
    decltype(&pcanWrite) write = nullptr;
    decltype(&pcanResetClient) resetClient = nullptr;
};

// The one instance that all exports share, reached through Gate().
struct Usbgate {
    be::LibraryState state;
    be::AdapterFunctions<PcanApi> pcan;
    // Receives and sends read this without a lock; the stores use release ordering and Started()
    // loads it with acquire.
    std::atomic<bool> started{false};
    // The adapter's reads, one at a time, and the order of what they took for a receive that waits
    // (it polls) and receives on other threads that do not.
    std::mutex readLock;
    // Every use of order in this file happens with readLock held.
    be::ReceiveOrder order;
};

Usbgate& Gate() {
    return be::ProcessWide<Usbgate>();
}

const PcanApi& Pcan() {
    return Gate().pcan();
}

// All seven ordinals are bound in one Bind call, and its result alone decides whether
// initializeLib answers BACKEND_OK or BACKEND_ERR_LIBRARY_OPEN.
bool BindAdapter(Usbgate& gate) {
    return gate.pcan.Bind(kUsbgateAdapterLibrary, [](PcanApi& api) {
        constexpr auto symbol = [](int ordinal, auto* slot) {
            return be::BindOrdinal<PcanFunctionName>(ordinal, slot);
        };
        return std::array{
            symbol(PCAN_CLOSE, &api.close),
            symbol(PCAN_INIT, &api.init),
            symbol(PCAN_READ, &api.read),
            symbol(PCAN_STATUS, &api.status),
            symbol(PCAN_VERSION_INFO, &api.versionInfo),
            symbol(PCAN_WRITE, &api.write),
            symbol(PCAN_RESET_CLIENT, &api.resetClient),
        };
    });
}

bool Started() {
    return Gate().started.load(std::memory_order_acquire);
}

constexpr int kOnlyDevice = 0;
constexpr int kOnlyChannel = 0;

// The start of a call: as be::CheckCall, then BACKEND_ERR_NO_CHANNEL for a handle other than 0.
int CheckChannel(int handle, bool pointersGiven) {
    // The initialisation and pointer checks come before the handle check, so a null pointer with
    // handle 3 reports the pointer error.
    if (const int checked = be::CheckCall(Gate().state, pointersGiven); checked != be::BACKEND_OK) {
        return checked;
    }
    return handle == kOnlyChannel ? be::BACKEND_OK : be::BACKEND_ERR_NO_CHANNEL;
}

// The adapter's version text, terminated whatever the adapter wrote.
bool ReadVersionText(std::string* text) {
    // The buffer is one byte longer than the adapter's text size and starts all zero, so a
    // terminator follows whatever the adapter writes.
    char buffer[kPcanVersionTextSize + 1] = {};
    if (Pcan().versionInfo(buffer) != kPcanOk) {
        return false;
    }
    text->assign(buffer, be::BoundedLength(buffer, kPcanVersionTextSize));
    return true;
}

// Polls the adapter until a message, a condition that ends the receive, a stop, or the deadline.
int Poll(int timeoutMs, be::ChannelMessage* frame) {
    using Clock = std::chrono::steady_clock;
    // With a 1 ms time-out the deadline lies 1 ms ahead, which allows about five polls at 200 µs.
    // With 0 or below the deadline is already reached, so the loop reads at most once.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Only a positive time-out makes this a receive that waits for ReceiveOrder; any other
    // time-out yields to a thread that holds a message.
    const bool waits = timeoutMs > 0;
    {
        std::lock_guard read(Gate().readLock);
        // Beginning a receive hands on the message this thread took last, so non-waiting receives
        // on other threads may read again.
        Gate().order.Begin();
    }
    while (true) {
        PcanMessage message{};
        ReadOutcome outcome{ReadOutcome::Kind::kEmpty};
        {
            std::lock_guard read(Gate().readLock);
            // When the read is refused, outcome stays kEmpty and the adapter is not touched; the
            // loop goes on to the stop and deadline checks.
            if (Gate().order.MayTake(waits)) {
                outcome = ReadOutcomeOf(Pcan().read(&message));
                if (outcome.kind == ReadOutcome::Kind::kMessage ||
                    outcome.kind == ReadOutcome::Kind::kError) {
                    // An error also makes a waiting thread the holder, so non-waiting receives on
                    // other threads read nothing until that thread receives again.
                    Gate().order.Took(waits);
                }
            }
        }
        // A message already read is returned even if the channel was stopped in the meantime.
        if (outcome.kind == ReadOutcome::Kind::kMessage) {
            return FromPcanMessage(message, frame);
        }
        // This check comes before the error and deadline checks, so a stop on another thread wins
        // over both of them.
        if (!Started()) {
            return be::BACKEND_ERR_NOT_STARTED;  // stopped or closed on another thread meanwhile
        }
        if (outcome.kind == ReadOutcome::Kind::kError) {
            return outcome.error;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return be::BACKEND_ERR_NO_MESSAGE;
        }
        // The sleep is the shorter of the interval and the time left. With 50 µs left it sleeps 50
        // µs, the next pass reads once more, and the receive ends with BACKEND_ERR_NO_MESSAGE if
        // nothing came.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - now, std::chrono::microseconds(kUsbgatePollIntervalUs)));
    }
}

}  // namespace

extern "C" {

BACKEND_API int initializeLib(int mode) {
    Usbgate& gate = Gate();
    // Only binding happens here and no adapter function runs, so initialisation succeeds even with
    // no adapter attached.
    return be::InitializeOnce(gate.state, mode, [&gate]() -> int {
        return BindAdapter(gate) ? be::BACKEND_OK : be::BACKEND_ERR_LIBRARY_OPEN;
    });
}

BACKEND_API int getLibVersion(int* major, int* minor) {
    return be::WriteLibraryVersion(Gate().state, major, minor, kUsbgateVersionMajor, kUsbgateVersionMinor);
}

BACKEND_API int closeLib() {
    // The callback does nothing, so the adapter library stays bound and an open channel stays
    // open.
    return be::CloseOnce(Gate().state, []() -> int { return be::BACKEND_OK; });
}

BACKEND_API int getNumDevices(int* count) {
    if (const int checked = be::CheckCall(Gate().state, count != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    std::string text;
    // The version query serves as the presence probe; count is written in both cases, 0 on
    // failure.
    const bool answered = ReadVersionText(&text);
    *count = answered ? 1 : 0;
    return answered ? be::BACKEND_OK : be::BACKEND_ERR_NO_DEVICE;
}

BACKEND_API int deviceGetInfo(int index, be::DeviceInfo* info) {
    if (const int checked = be::CheckCall(Gate().state, info != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    std::string text;
    // The index is tested first, so any index other than 0 never queries the adapter.
    if (index != kOnlyDevice || !ReadVersionText(&text)) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    std::u16string version;
    std::u16string manufacturer;
    if (!SplitVersionText(text, &version, &manufacturer)) {
        return be::BACKEND_ERR_VERSION_TEXT;
    }
    // The info record is written only after the split succeeds, so any failure leaves it
    // untouched.
    be::PutDeviceText(info->deviceName, kUsbgateDeviceName);
    be::PutDeviceText(info->version, version);
    be::PutDeviceText(info->manufacturer, manufacturer);
    info->channelCount = 1;
    return be::BACKEND_OK;
}

BACKEND_API int deviceOpen(int index, int* device) {
    // The pointer is checked here because deviceGetInfo only sees a local record; *device is
    // written only on success.
    if (const int checked = be::CheckCall(Gate().state, device != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    be::DeviceInfo info{};
    const int result = deviceGetInfo(index, &info);
    if (result == be::BACKEND_OK) {
        *device = kOnlyDevice;
    }
    return result;
}

BACKEND_API int deviceClose(int device) {
    // Nothing is closed in the adapter: this only repeats the version query and deviceGetInfo's
    // checks.
    be::DeviceInfo info{};
    return deviceGetInfo(device, &info);
}

BACKEND_API int channelOpen(int device, int channel, int* handle) {
    // Initialisation is checked before the device, so an uninitialised back-end never reports
    // BACKEND_ERR_NO_DEVICE.
    if (const int checked = be::CheckCall(Gate().state, true); checked != be::BACKEND_OK) {
        return checked;
    }
    if (device != kOnlyDevice) {
        return be::BACKEND_ERR_NO_DEVICE;
    }
    if (const int checked = CheckChannel(channel, handle != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    // Always initialises at 1 Mbit/s, whatever channelSetParam set earlier.
    PcanResult result =
        Pcan().init(kUsbgateBitTimingWords[be::BACKEND_BITRATE_1M], FrameTypeOf(Gate().state.Mode()));
    if (result == kPcanOk) {
        result = Pcan().resetClient();
        if (result != kPcanOk) {
            // The result of this close is ignored; the reset's result is the one that gets mapped.
            Pcan().close();  // leave the adapter as it was
        }
    }
    if (result != kPcanOk) {
        return OpenErrorOf(result);
    }
    {
        std::lock_guard read(Gate().readLock);
        Gate().order.Clear();  // a new channel: nothing of an earlier one is on its way
    }
    *handle = kOnlyChannel;
    return be::BACKEND_OK;
}

BACKEND_API int channelSetParam(int handle, int id, unsigned* value) {
    if (const int checked = be::CheckCall(Gate().state, true); checked != be::BACKEND_OK) {
        return checked;
    }
    // The id and value are validated before value indexes kUsbgateBitTimingWords and before the
    // handle check, so a bad parameter on handle 1 reports the parameter error.
    if (const int checked = be::CheckBitRateWrite(id, value); checked != be::BACKEND_OK) {
        return checked;
    }
    if (handle != kOnlyChannel) {
        return be::BACKEND_ERR_NO_CHANNEL;
    }
    // A bit rate the adapter refuses is an error.
    return Pcan().init(kUsbgateBitTimingWords[*value], FrameTypeOf(Gate().state.Mode())) == kPcanOk
               ? be::BACKEND_OK
               : be::BACKEND_ERR_PARAM_WRITE;
}

BACKEND_API int channelGetParam(int handle, int /*id*/, unsigned* /*value*/) {
    const int checked = CheckChannel(handle, true);
    return checked != be::BACKEND_OK ? checked : be::BACKEND_ERR_PARAM_UNSUPPORTED;  // no read-back
}

BACKEND_API int channelGetStatus(int handle, unsigned* status) {
    // Zeroed before any check, so a caller that passed a pointer reads 0 whenever the call fails.
    if (status != nullptr) {
        *status = 0;
    }
    if (const int checked = CheckChannel(handle, status != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    *status = StatusBitsOf(Pcan().status());
    return be::BACKEND_OK;
}

BACKEND_API int channelStart(int handle) {
    if (const int checked = CheckChannel(handle, true); checked != be::BACKEND_OK) {
        return checked;
    }
    // Only the flag changes here; the adapter itself is not called.
    Gate().started.store(true, std::memory_order_release);
    return be::BACKEND_OK;
}

BACKEND_API int channelStop(int handle) {
    if (const int checked = CheckChannel(handle, true); checked != be::BACKEND_OK) {
        return checked;
    }
    {
        // The adapter's queues are emptied: no message read before is on its way any more.
        std::lock_guard read(Gate().readLock);
        // The reset's result is ignored. The reset and Clear both run under readLock, so no poll
        // can read between them.
        Pcan().resetClient();
        Gate().order.Clear();
    }
    Gate().started.store(false, std::memory_order_release);
    return be::BACKEND_OK;
}

BACKEND_API int channelClose(int handle) {
    if (const int checked = CheckChannel(handle, true); checked != be::BACKEND_OK) {
        return checked;
    }
    // The flag is cleared even when the close then fails, and a polling receive ends with
    // BACKEND_ERR_NOT_STARTED. order is not cleared here; the next channelOpen clears it.
    Gate().started.store(false, std::memory_order_release);
    return Pcan().close() == kPcanOk ? be::BACKEND_OK : be::BACKEND_ERR_CHANNEL_CLOSE;
}

BACKEND_API int channelReceiveMessage(int handle, int timeoutMs, be::ChannelMessage* frame) {
    if (const int checked = CheckChannel(handle, frame != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    return Started() ? Poll(be::WaitMs(timeoutMs), frame) : be::BACKEND_ERR_NOT_STARTED;
}

BACKEND_API int channelSendMessage(int handle, int /*timeoutMs*/, be::ChannelMessage* frame) {
    if (const int checked = CheckChannel(handle, frame != nullptr); checked != be::BACKEND_OK) {
        return checked;
    }
    if (!Started()) {
        return be::BACKEND_ERR_NOT_STARTED;
    }
    const PcanMessage message = ToPcanMessage(*frame);
    // The write runs without readLock, so it can go ahead while another thread polls; the time-out
    // argument is unused.
    const PcanResult result = Pcan().write(&message);
    return result == kPcanOk ? be::BACKEND_OK : SendErrorOf(result);
}

}  // extern "C"
