// The CANlib stand-in: channels across adapters and handles on them, over the virtual CAN bus.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kinetra/adapters/Controller.h"
#include "kinetra/adapters/FailureTable.h"
#include "kinetra/adapters/canlib32.h"
#include "kinetra/hub/HubProtocol.h"

using namespace kinetra::adapters;
using namespace kinetra::adapters::canlib;
using kinetra::hub::BusEvent;
using kinetra::hub::CanFrame;
using kinetra::hub::HubMessage;

namespace {

// Caps the channels over all adapters together: "1:20,1:13" asks for 33, so ParseChannels returns
// nothing and the default "1:2" is used instead.
constexpr std::size_t kMaxChannels = 32;
// Each adapter's serial is this plus its place in the list. With "1:2,5:1", channels 0 and 1
// report 10001 and channel 2 reports 10002.
constexpr std::uint64_t kFirstSerial = 10001;
// Version 5.12.0.34, the lowest part first.
constexpr std::uint16_t kVersionParts[4] = {34, 0, 12, 5};

// What canGetChannelData reports for one channel: its adapter's card type, its index on that
// adapter, and the adapter's serial.
struct ChannelModel {
    std::uint32_t cardType = 1;
    std::uint32_t onCard = 0;
    std::uint64_t serial = kFirstSerial;
};

// One canOpenChannel result. onBus records whether this handle holds one of the controller's
// joins, so that Leave runs once for each successful Join. exclusive makes canOpenChannel refuse
// any other handle on the channel.
struct Handle {
    int channel = 0;
    std::shared_ptr<Port> port;
    bool onBus = false;
    bool exclusive = false;
};

// channels and buses are parallel vectors indexed by channel number. handles maps each open number
// to its Handle. The bodies run through Call touch this state without locking it themselves.
struct Library {
    std::mutex mutex;  // guards everything below
    bool initialized = false;
    std::vector<ChannelModel> channels;
    std::vector<std::shared_ptr<Controller>> buses;  // one per channel
    // Numbers start at 0 and only grow. canUnloadLibrary does not reset this, so a number is never
    // handed out twice in one process.
    CanHandle nextHandle = 0;
    std::map<CanHandle, std::shared_ptr<Handle>> handles;
};

// Function-local static, so the single process-wide Library is built on first use and shared by
// every exported call and thread.
Library& Lib() {
    static Library library;
    return library;
}

// Built once, on first use, from KINETRA_CANLIB_FAIL, with kCanErrHardware as the default result.
// kinetraCanlibFail replaces its contents later.
FailureTable& Failures() {
    static FailureTable table("KINETRA_CANLIB_FAIL", kCanErrHardware);
    return table;
}

// The channels of the adapters in text ("TYPE:COUNT,..."); empty when malformed.
std::vector<ChannelModel> ParseChannels(const std::string& text) {
    std::vector<ChannelModel> channels;
    std::size_t start = 0;
    std::uint64_t adapter = 0;
    // Uses <= so an item after the last comma is still read. An empty text or a trailing comma
    // yields an empty item with no colon, which makes the whole list malformed.
    while (start <= text.size()) {
        // find gives npos when no comma follows, and min turns that into the end of the text.
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        // After the last item, start becomes size + 1, which ends the loop.
        start = end + 1;
        const std::size_t colon = item.find(':');
        const auto type = kinetra::hub::ParseDecimal(item.substr(0, colon));
        const auto count =
            colon == std::string::npos ? std::nullopt : kinetra::hub::ParseDecimal(item.substr(colon + 1));
        // A count of 0, a missing part, or a running total above kMaxChannels rejects the whole
        // list rather than just this item.
        if (!type || !count || *count == 0 || channels.size() + *count > kMaxChannels) {
            return {};
        }
        for (std::uint32_t i = 0; i < *count; ++i) {
            // onCard restarts at 0 for each adapter. For "1:2,5:1", the third channel gets {5, 0,
            // 10002}.
            channels.push_back({*type, i, kFirstSerial + adapter});
        }
        ++adapter;
    }
    return channels;
}

}  // namespace

namespace {

// An unset or malformed variable falls back to "1:2": two channels of card type 1.
std::vector<ChannelModel> ChannelsFromEnvironment() {
    const char* value = std::getenv("KINETRA_CANLIB_CHANNELS");
    std::vector<ChannelModel> channels = ParseChannels(value != nullptr ? value : "");
    return channels.empty() ? ParseChannels("1:2") : channels;
}

// The caller must already be inside a Call body. A closed handle's number was erased, so it gives
// null just like one never opened.
std::shared_ptr<Handle> HandleLocked(Library& lib, CanHandle handle) {
    const auto found = lib.handles.find(handle);
    return found == lib.handles.end() ? nullptr : found->second;
}

// Undoes canBusOn's Join for a handle still on bus. Closing the port wakes a canReadWait waiting
// on it, and that call keeps its own shared_ptr, so the Handle outlives its removal from the map.
void CloseLocked(Library& lib, const std::shared_ptr<Handle>& handle) {
    if (handle->onBus) {
        handle->onBus = false;
        handle->port->SetReceiving(false);
        lib.buses[static_cast<std::size_t>(handle->channel)]->Leave();
    }
    handle->port->Close();  // a canReadWait on it ends now
}

// Copies text as UTF-16 with its terminator, as much as fits.
void PutWideText(const char* text, void* buffer, std::size_t size) {
    // Room is counted in 16-bit units, and one is kept for the terminator. A 10-byte buffer takes
    // at most 4 characters plus NUL, and a 9-byte one only 3. Fewer than 2 bytes leaves the buffer
    // untouched.
    const std::size_t room = size / sizeof(char16_t);
    if (room == 0) {
        return;
    }
    auto* out = static_cast<char16_t*>(buffer);
    std::size_t i = 0;
    for (; text[i] != '\0' && i + 1 < room; ++i) {
        // Each byte is widened unchanged, which gives correct UTF-16 for the ASCII texts passed
        // here.
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
    out[i] = u'\0';
}

}  // namespace

namespace {

// Every call but canInitializeLibrary and canUnloadLibrary.
template <typename Body>
CanStatus Call(const char* name, Body&& body) {
    // canUnloadLibrary does not come through here; it consults the failure table itself with Take.
    return LibraryCall(Failures(), name, Lib(), kCanErrNotInitialized, std::forward<Body>(body));
}

// The same for a call on an open handle: body(lib, handle).
template <typename Body>
CanStatus CallOn(const char* name, CanHandle handle, Body&& body) {
    return Call(name, [&](Library& lib) -> CanStatus {
        const auto open = HandleLocked(lib, handle);
        // An unknown handle is answered before body runs, so no body ever sees a null Handle.
        if (!open) {
            return kCanErrInvalidHandle;
        }
        return body(lib, open);
    });
}

// An open handle to wait on outside the library lock.
CanStatus Find(const char* name, CanHandle handle, std::shared_ptr<Handle>* found) {
    // Copies the shared_ptr out, so canReadWait and canWrite can use the port after Call returns.
    // The Handle and its Port stay alive even if canClose erases the number meanwhile.
    return CallOn(name, handle, [found](Library&, const std::shared_ptr<Handle>& open) {
        *found = open;
        return kCanOk;
    });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void canInitializeLibrary(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    // A second call keeps the current channel list. Only after canUnloadLibrary is
    // KINETRA_CANLIB_CHANNELS read again.
    if (lib.initialized) {
        return;
    }
    lib.channels = ChannelsFromEnvironment();
    // Refilled from ForIndex, which returns the same controller for the same index, so a
    // re-initialised library reuses each channel's controller and its bit rate.
    lib.buses.clear();
    for (std::size_t i = 0; i < lib.channels.size(); ++i) {
        lib.buses.push_back(Controller::ForIndex(static_cast<unsigned>(i)));
    }
    lib.initialized = true;
}

__attribute__((visibility("default"))) CanStatus canGetNumberOfChannels(int* channelCount) {
    return Call("canGetNumberOfChannels", [&](Library& lib) -> CanStatus {
        if (channelCount == nullptr) {
            return kCanErrParam;
        }
        *channelCount = static_cast<int>(lib.channels.size());
        return kCanOk;
    });
}

__attribute__((visibility("default"))) CanStatus canGetChannelData(int channel, int item, void* buffer,
                                                                   std::size_t bufferSize) {
    return Call("canGetChannelData", [&](Library& lib) -> CanStatus {
        // The channel is checked before the buffer, so a bad channel with a null buffer gives
        // kCanErrNotFound.
        if (channel < 0 || static_cast<std::size_t>(channel) >= lib.channels.size()) {
            return kCanErrNotFound;
        }
        if (buffer == nullptr) {
            return kCanErrParam;
        }
        const ChannelModel& model = lib.channels[static_cast<std::size_t>(channel)];
        auto put = [buffer, bufferSize](const void* value, std::size_t size) {
            // Numeric items need the full size or nothing is written. The card type needs 4 bytes,
            // while the serial and the version need 8 each.
            if (bufferSize < size) {
                return kCanErrParam;
            }
            std::memcpy(buffer, value, size);
            return kCanOk;
        };
        switch (item) {
            case kCanDataCardType:
                return put(&model.cardType, sizeof model.cardType);
            case kCanDataChannelOnCard:
                return put(&model.onCard, sizeof model.onCard);
            case kCanDataCardSerial:
                return put(&model.serial, sizeof model.serial);
            case kCanDataVersion:
                return put(kVersionParts, sizeof kVersionParts);
            case kCanDataManufacturer:
                // Text items always succeed, cut short to fit the buffer.
                PutWideText("Kinetra virtual CAN", buffer, bufferSize);
                return kCanOk;
            case kCanDataDescription:
                PutWideText("Virtual CAN adapter", buffer, bufferSize);
                return kCanOk;
            default:
                return kCanErrParam;
        }
    });
}

__attribute__((visibility("default"))) CanHandle canOpenChannel(int channel, int flags) {
    return Call("canOpenChannel", [&](Library& lib) -> CanStatus {
        if (channel < 0 || static_cast<std::size_t>(channel) >= lib.channels.size()) {
            return kCanErrNotFound;
        }
        // A conflict is refused in both directions: an exclusive open fails when any handle is on
        // the channel, and any open fails when an exclusive handle already is.
        const bool exclusive = (flags & kCanOpenExclusive) != 0;
        for (const auto& [number, open] : lib.handles) {
            if (open->channel == channel && (exclusive || open->exclusive)) {
                return kCanErrNoChannels;
            }
        }
        auto handle = std::make_shared<Handle>();
        handle->channel = channel;
        handle->exclusive = exclusive;
        handle->port = std::make_shared<Port>(lib.buses[static_cast<std::size_t>(channel)],
                                              kCanlibReceiveCapacity, kCanlibTransmitCapacity);
        // A new handle is off bus, so its FIFO stays empty until canBusOn starts receiving.
        handle->port->SetReceiving(false);
        const CanHandle number = lib.nextHandle++;
        lib.handles[number] = handle;
        return number;
    });
}

// The rate belongs to the channel's controller, so it changes it for every handle on that channel.
// Non-positive values are refused before the cast, where a negative value would wrap to a huge
// unsigned rate.
__attribute__((visibility("default"))) CanStatus canSetBitrate(CanHandle handle, int bitRate) {
    return CallOn("canSetBitrate", handle,
                  [&](Library& lib, const std::shared_ptr<Handle>& open) -> CanStatus {
                      if (bitRate <= 0 || !lib.buses[static_cast<std::size_t>(open->channel)]->SetBitRate(
                                              static_cast<std::uint32_t>(bitRate))) {
                          return kCanErrParam;
                      }
                      return kCanOk;
                  });
}

__attribute__((visibility("default"))) CanStatus canGetBusParams(CanHandle handle, long* frequency,
                                                                 unsigned int* tseg1, unsigned int* tseg2,
                                                                 unsigned int* sjw, unsigned int* samples,
                                                                 unsigned int* syncMode) {
    return CallOn(
        "canGetBusParams", handle, [&](Library& lib, const std::shared_ptr<Handle>& open) -> CanStatus {
            // Eight time quanta per bit, sampled at 75 %.
            if (frequency != nullptr) {
                *frequency = static_cast<long>(lib.buses[static_cast<std::size_t>(open->channel)]->BitRate());
            }
            // The sync quantum plus tseg1 gives 1 + 5 = 6 of the 1 + 5 + 2 = 8 quanta before the
            // sample point.
            if (tseg1 != nullptr) {
                *tseg1 = 5;
            }
            if (tseg2 != nullptr) {
                *tseg2 = 2;
            }
            if (sjw != nullptr) {
                *sjw = 1;
            }
            if (samples != nullptr) {
                *samples = 1;
            }
            if (syncMode != nullptr) {
                *syncMode = 0;
            }
            return kCanOk;
        });
}

__attribute__((visibility("default"))) CanStatus canReadStatus(CanHandle handle, unsigned long* flags) {
    return CallOn("canReadStatus", handle,
                  [&](Library& lib, const std::shared_ptr<Handle>& open) -> CanStatus {
                      if (flags == nullptr) {
                          return kCanErrParam;
                      }
                      const Controller& bus = *lib.buses[static_cast<std::size_t>(open->channel)];
                      unsigned long status = 0;
                      // A handle off bus reports error-active whatever the controller's state,
                      // since it does not hear the bus.
                      switch (open->onBus ? bus.State() : BusEvent::kBusOn) {
                          case BusEvent::kErrorWarning:
                              status |= kCanStatErrorWarning;
                              break;
                          case BusEvent::kErrorPassive:
                              // Error-passive also sets the warning bit, so a caller testing only
                              // kCanStatErrorWarning sees both levels.
                              status |= kCanStatErrorPassive | kCanStatErrorWarning;
                              break;
                          case BusEvent::kBusOff:
                              status |= kCanStatBusOff;
                              break;
                          default:
                              status |= kCanStatErrorActive;
                              break;
                      }
                      if (open->port->TxPending() > 0) {
                          status |= kCanStatTxPending;
                      }
                      if (open->port->RxPending() > 0) {
                          status |= kCanStatRxPending;
                      }
                      // Overrun only reads the flag. It stays set until canBusOn calls
                      // ClearOverrun, so repeated status reads keep reporting it.
                      if (open->port->Overrun()) {
                          status |= kCanStatSwOverrun;
                      }
                      *flags = status;
                      return kCanOk;
                  });
}

__attribute__((visibility("default"))) CanStatus canBusOn(CanHandle handle) {
    return CallOn("canBusOn", handle, [&](Library& lib, const std::shared_ptr<Handle>& open) -> CanStatus {
        // A second canBusOn on the same handle takes no second Join, keeping at most one join per
        // handle.
        if (open->onBus) {
            return kCanOk;
        }
        if (lib.buses[static_cast<std::size_t>(open->channel)]->Join() != 0) {
            // On a failed Join, the handle stays off bus and nothing else changes.
            return kCanErrHardware;
        }
        open->port->ClearOverrun();
        open->port->SetReceiving(true);
        open->onBus = true;
        return kCanOk;
    });
}

__attribute__((visibility("default"))) CanStatus canBusOff(CanHandle handle) {
    // The transmit queue is cleared even when the handle was already off bus.
    return CallOn("canBusOff", handle, [&](Library& lib, const std::shared_ptr<Handle>& open) -> CanStatus {
        if (open->onBus) {
            open->onBus = false;
            open->port->SetReceiving(false);
            lib.buses[static_cast<std::size_t>(open->channel)]->Leave();
        }
        // A restart after a bus-off (off bus, then on bus) sends nothing from before it.
        open->port->ClearTransmit();
        return kCanOk;
    });
}

__attribute__((visibility("default"))) CanStatus canClose(CanHandle handle) {
    return CallOn("canClose", handle, [&](Library& lib, const std::shared_ptr<Handle>& open) -> CanStatus {
        CloseLocked(lib, open);
        // After this, every call with this number returns kCanErrInvalidHandle.
        lib.handles.erase(handle);
        return kCanOk;
    });
}

__attribute__((visibility("default"))) CanStatus canReadWait(CanHandle handle, long* id, void* msg,
                                                             unsigned int* dlc, unsigned int* flag,
                                                             unsigned long* time, unsigned long timeoutMs) {
    std::shared_ptr<Handle> open;
    if (const CanStatus status = Find("canReadWait", handle, &open); status != kCanOk) {
        return status;
    }
    // Bus-state changes are no messages here: skip them and wait on for the rest of the time-out.
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs >= kCanInfinite;
    // The deadline is fixed once, so skipped events do not extend the wait. With 100 ms and a
    // bus-state event after 30 ms, the next Receive waits about 70 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    RxItem item;
    while (true) {
        int wait = -1;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // A passed deadline gives 0, and a very long time-out is held to INT_MAX. -1 in the
            // forever case waits until an item arrives or Close.
            wait = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        // waits is false only for a timeout of 0, a poll. A port closed by canClose during the
        // wait reports an invalid handle rather than no message.
        if (!open->port->Receive(item, wait, forever || timeoutMs > 0)) {
            return open->port->Closed() ? kCanErrInvalidHandle : kCanErrNoMessage;
        }
        const HubMessage& message = item.message;
        // Frames, error frames and kLost, the FIFO gap, are returned. Every other bus event is
        // skipped.
        if (message.kind == HubMessage::Kind::kFrame || message.event == BusEvent::kErrorFrame ||
            message.event == BusEvent::kLost) {
            break;
        }
    }
    long identifier = 0;
    unsigned length = 0;
    unsigned flags = 0;
    std::uint8_t data[8] = {};
    const HubMessage& message = item.message;
    if (message.kind == HubMessage::Kind::kEvent) {
        // Only kErrorFrame and kLost reach here, so any event other than an error frame is the
        // overrun marker. Both keep id 0 and length 0.
        flags = message.event == BusEvent::kErrorFrame ? kCanMsgErrorFrame : kCanMsgErrSwOverrun;
    } else {
        const CanFrame& frame = message.frame;
        identifier = static_cast<long>(frame.id);
        length = frame.len;
        flags = (frame.extended ? kCanMsgExt : kCanMsgStd) | (frame.remote ? kCanMsgRtr : 0U);
        // A remote frame's data stays zero, yet its dlc is still reported as its length. The check
        // further down leaves msg unwritten for it.
        if (!frame.remote) {
            std::memcpy(data, frame.data, std::min<std::size_t>(frame.len, 8));
        }
    }
    if (id != nullptr) {
        *id = identifier;
    }
    if (msg != nullptr && (flags & kCanMsgRtr) == 0) {
        std::memcpy(msg, data, std::min<unsigned>(length, 8));
    }
    if (dlc != nullptr) {
        *dlc = length;
    }
    if (flag != nullptr) {
        *flag = flags;
    }
    if (time != nullptr) {
        *time = static_cast<unsigned long>(item.timeUs / 1000);
    }
    return kCanOk;
}

__attribute__((visibility("default"))) CanStatus canWrite(CanHandle handle, long id, void* msg,
                                                          unsigned int dlc, unsigned int flag) {
    std::shared_ptr<Handle> open;
    if (const CanStatus status = Find("canWrite", handle, &open); status != kCanOk) {
        return status;
    }
    CanFrame frame;
    frame.extended = (flag & kCanMsgExt) != 0;
    frame.remote = (flag & kCanMsgRtr) != 0;
    // A length code above 8 still carries 8 bytes.
    frame.len = static_cast<std::uint8_t>(std::min(dlc, 8U));
    // The upper bound matters where long is 64 bits. Setting both kCanMsgStd and kCanMsgExt is
    // refused, while setting neither sends an 11-bit frame.
    if (id < 0 || static_cast<unsigned long>(id) > 0xFFFFFFFFUL ||
        ((flag & kCanMsgStd) != 0 && frame.extended)) {
        return kCanErrParam;
    }
    frame.id = static_cast<std::uint32_t>(id);
    // Remote frames and zero-length frames may pass a null msg.
    if (!kinetra::hub::IsValidFrame(frame) || (!frame.remote && frame.len > 0 && msg == nullptr)) {
        return kCanErrParam;
    }
    if (!frame.remote && frame.len > 0) {
        std::memcpy(frame.data, msg, frame.len);
    }
    // A timeout of 0 means canWrite never waits: no room in the transmit queue gives
    // kCanErrTxBufferOverflow.
    switch (open->port->Send(frame, 0)) {
        case Port::SendResult::kDone:
            return kCanOk;
        case Port::SendResult::kFull:
        case Port::SendResult::kTimeout:
            return kCanErrTxBufferOverflow;
        case Port::SendResult::kClosed:
            return kCanErrInvalidHandle;
    }
    return kCanErrHardware;
}

__attribute__((visibility("default"))) CanStatus canUnloadLibrary(void) {
    // An injected failure returns before anything is closed, so every handle stays open.
    if (const auto failure = Failures().Take("canUnloadLibrary")) {
        return static_cast<CanStatus>(*failure);
    }
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Each handle still on bus leaves its controller once. channels and buses stay as they are
    // until the next canInitializeLibrary replaces them.
    for (const auto& [number, open] : lib.handles) {
        CloseLocked(lib, open);
    }
    lib.handles.clear();
    lib.initialized = false;
    return kCanOk;
}

__attribute__((visibility("default"))) int kinetraCanlibFail(const char* table) {
    // A null table is treated as empty text. -1 is returned when Configure rejects the table.
    return Failures().Configure(table == nullptr ? "" : table) ? 0 : -1;
}

}  // extern "C"
