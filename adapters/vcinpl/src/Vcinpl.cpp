// The VCI stand-in: devices, controllers and message channels over the virtual CAN bus.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kinetra/adapters/Controller.h"
#include "kinetra/adapters/FailureTable.h"
#include "kinetra/adapters/vcinpl.h"
#include "kinetra/hub/HubProtocol.h"

using namespace kinetra::adapters;
using namespace kinetra::adapters::vci;
using kinetra::hub::BusEvent;
using kinetra::hub::CanFrame;
using kinetra::hub::HubMessage;

namespace {

constexpr std::uint64_t kFirstDeviceId = 0x4B56434900000001ULL;
constexpr std::size_t kMaxDevices = 16;
constexpr std::uint32_t kMaxControllersPerDevice = 8;

// One device of the enumeration: its id, its number of CAN controllers, and where its controllers
// start in the numbering that runs across all devices, so device-local controller n is global
// controller firstController + n.
struct DeviceModel {
    std::uint64_t id = 0;
    std::uint32_t controllers = 0;
    unsigned firstController = 0;  // global controller index of controller 0
};

// Per-controller state, keyed by global index in Library::controllerStates; operator[] creates it
// with these defaults the first time any call touches that controller.
struct ControllerState {
    std::shared_ptr<Controller> bus;  // held for the library's life, so its bit rate stays
    std::uint8_t mode = kVciModeStandard;
    std::uint8_t btr0 = 0x00;  // 1 Mbit/s, the bus's default
    std::uint8_t btr1 = 0x14;
    // True only between a successful Join in vciControlStart and StopLocked; LineStatusLocked
    // reads the bus state only while it is set.
    bool started = false;
    bool controlled = false;  // a control handle is open (exclusive)
};

// A message channel; reception on its Port stays off until it is both initialised (4104) and
// activated (4105).
struct Channel {
    unsigned controller = 0;
    std::shared_ptr<Port> port;
    bool initialized = false;
    bool activated = false;
};

// A control handle; it keeps its own reference to the controller's bus so SetBitRate, Join and
// Leave can reach it directly.
struct Control {
    unsigned controller = 0;
    std::shared_ptr<Controller> bus;
};

// The library's single instance; handles for enumerations, devices, channels and controls all come
// from the one nextHandle counter, so a handle value names at most one object across the four
// maps.
struct Library {
    std::mutex mutex;  // guards everything below
    bool initialized = false;
    std::vector<DeviceModel> devices;
    // Starts at 1 because 0 means no handle.
    VciHandle nextHandle = 1;
    std::map<VciHandle, std::size_t> enumerations;  // next device index
    std::map<VciHandle, std::size_t> openDevices;   // device index
    std::map<VciHandle, std::shared_ptr<Channel>> channels;
    std::map<VciHandle, std::shared_ptr<Control>> controls;
    std::map<unsigned, ControllerState> controllerStates;
};

// A function-local static, so the library is built on first use from any thread.
Library& Lib() {
    static Library library;
    return library;
}

FailureTable& Failures() {
    // Failures read from KINETRA_VCINPL_FAIL, with kVciErrorUnexpected as the default result of an
    // entry.
    static FailureTable table("KINETRA_VCINPL_FAIL", kVciErrorUnexpected);
    return table;
}

// Parses KINETRA_VCINPL_DEVICES as comma-separated controller counts; any entry rejected by
// ParseDecimal, zero, or above kMaxControllersPerDevice discards the whole list, and an empty list
// falls back to one device with two controllers.
std::vector<DeviceModel> DevicesFromEnvironment() {
    std::vector<std::uint32_t> counts;
    const char* value = std::getenv("KINETRA_VCINPL_DEVICES");
    if (value != nullptr) {
        const std::string text = value;
        std::size_t start = 0;
        // The `<=` lets the segment after the last comma be parsed; the loop ends once start
        // passes the end, or after kMaxDevices entries, which ignores the rest.
        while (start <= text.size() && counts.size() < kMaxDevices) {
            // find returns npos when no comma follows; min turns that into the end of the text, so
            // the final segment runs to the end.
            const std::size_t end = std::min(text.find(',', start), text.size());
            const auto count = kinetra::hub::ParseDecimal(text.substr(start, end - start));
            if (!count || *count == 0 || *count > kMaxControllersPerDevice) {
                counts.clear();
                break;
            }
            counts.push_back(*count);
            start = end + 1;
        }
    }
    if (counts.empty()) {
        counts.push_back(2);
    }
    std::vector<DeviceModel> devices;
    unsigned first = 0;
    // Assigns consecutive ids and global controller numbers; for "2,1", device 0 gets controllers
    // 0 and 1 and device 1 gets controller 2 (firstController 2).
    for (std::size_t i = 0; i < counts.size(); ++i) {
        devices.push_back({kFirstDeviceId + i, counts[i], first});
        first += counts[i];
    }
    return devices;
}

// The bus side of a global controller.
std::shared_ptr<Controller> BusLocked(Library& lib, unsigned controller) {
    // The bus side is created lazily through Controller::ForIndex and then cached in the state, so
    // every later caller shares the same Controller.
    ControllerState& state = lib.controllerStates[controller];
    if (!state.bus) {
        state.bus = Controller::ForIndex(controller);
    }
    return state.bus;
}

VciHandle NewHandleLocked(Library& lib) {
    // Post-increment hands out the current value and moves the counter on; the caller must hold
    // the library lock.
    return lib.nextHandle++;
}

// The line status of a global controller, from the library's view and the bus's.
VciLineStatus LineStatusLocked(Library& lib, unsigned controller) {
    // Combines the library's own settings (mode and timing) with what the bus reports (load,
    // pending transmits, bus state).
    const ControllerState& state = lib.controllerStates[controller];
    const std::shared_ptr<Controller> bus = BusLocked(lib, controller);
    VciLineStatus line{};
    line.operatingMode = state.mode;
    line.btr0 = state.btr0;
    line.btr1 = state.btr1;
    line.busLoad = static_cast<std::uint8_t>(bus->BusLoadPercent());
    std::uint32_t status = 0;
    if (bus->TransmitPending()) {
        status |= kVciStatusTransmitPending;
    }
    // The overrun bit is set if any channel on this controller has an overflowed receive FIFO, not
    // only the caller's channel.
    for (const auto& [handle, channel] : lib.channels) {
        if (channel->controller == controller && channel->port->Overrun()) {
            status |= kVciStatusOverrun;
        }
    }
    // A stopped controller is not on the bus, so its bus state is ignored and treated as bus-on;
    // for example, a stopped controller with nothing pending reports only kVciStatusInitMode
    // (0x10), while a started one that is bus-off with one overrun channel reports 0x08 | 0x02 =
    // 0x0A.
    switch (state.started ? bus->State() : BusEvent::kBusOn) {
        case BusEvent::kErrorWarning:
        case BusEvent::kErrorPassive:
            status |= kVciStatusErrorWarning;
            break;
        case BusEvent::kBusOff:
            status |= kVciStatusBusOff;
            break;
        default:
            break;
    }
    if (!state.started) {
        status |= kVciStatusInitMode;
    }
    line.status = status;
    return line;
}

// The operating mode's frame formats: the controller receives 11-bit frames in the standard mode,
// 29-bit frames in the extended mode, both when both are set.
void SetFormats(Port& port, std::uint8_t mode) {
    // Either flag may be false; mode 3 (both bits) enables both identifier lengths.
    port.SetFormats((mode & kVciModeStandard) != 0, (mode & kVciModeExtended) != 0);
}

// Puts an information message in every active channel of the controller.
void InformChannelsLocked(Library& lib, unsigned controller, std::uint8_t info) {
    // A nonzero adapterInfo is what ToMessage uses to tell this item from a bus message.
    RxItem item;
    item.adapterInfo = info;
    for (const auto& [handle, channel] : lib.channels) {
        // Deactivated channels and channels on other controllers get nothing.
        if (channel->controller == controller && channel->activated) {
            channel->port->Push(item);
        }
    }
}

// Stops the controller. What waits in its channels' transmit FIFOs is dropped, started or not:
// a restart after a bus-off (stop, then start) sends nothing from before it.
void StopLocked(Library& lib, unsigned controller) {
    // started is read before it is cleared so the stop message goes out only when the controller
    // was actually running.
    ControllerState& state = lib.controllerStates[controller];
    const bool started = state.started;
    if (started) {
        state.started = false;
        // Leave is called only for a started controller, matching the Join that started it.
        BusLocked(lib, controller)->Leave();
    }
    for (const auto& [handle, channel] : lib.channels) {
        if (channel->controller == controller) {
            // Transmit FIFOs are cleared even when the controller was already stopped, so frames
            // queued while stopped never go out after the next start.
            channel->port->ClearTransmit();
        }
    }
    if (started) {
        // Sent after the transmit FIFOs are cleared; it goes into the receive side of each active
        // channel.
        InformChannelsLocked(lib, controller, kVciInfoStop);
    }
}

// Maps a bus event to the line-status bit carried in data[0] of a type-3 message; kLost reports
// the overrun bit, and events with no bit give 0.
std::uint8_t StatusBitsOf(BusEvent event) {
    switch (event) {
        case BusEvent::kErrorWarning:
        case BusEvent::kErrorPassive:
            return kVciStatusErrorWarning;
        case BusEvent::kBusOff:
            return kVciStatusBusOff;
        case BusEvent::kLost:
            return kVciStatusOverrun;
        default:
            return 0;
    }
}

// The message is zeroed first, so unused identifier and data bytes read as 0.
void ToMessage(const RxItem& item, VciMessage* message) {
    std::memset(message, 0, sizeof *message);
    // The timestamp is truncated to 32 bits and wraps.
    message->timestamp = static_cast<std::uint32_t>(item.timeUs);
    if (item.adapterInfo != 0) {
        // Information messages carry one data byte, e.g. a start gives info 0x00010001 and data[0]
        // 1.
        message->info = kVciMessageInfo | (1U << kVciInfoLengthShift);
        message->data[0] = item.adapterInfo;
        return;
    }
    const HubMessage& hubMessage = item.message;
    if (hubMessage.kind == HubMessage::Kind::kEvent) {
        const bool errorFrame = hubMessage.event == BusEvent::kErrorFrame;
        // Error frames become type 2 with data[0] kVciErrorFrameOther; every other event becomes
        // type 3 with its status bits.
        message->info = (errorFrame ? kVciMessageError : kVciMessageStatus) | (1U << kVciInfoLengthShift);
        message->data[0] = errorFrame ? kVciErrorFrameOther : StatusBitsOf(hubMessage.event);
        return;
    }
    const CanFrame& frame = hubMessage.frame;
    message->identifier = frame.id;
    message->info = kVciMessageData | (static_cast<std::uint32_t>(frame.len) << kVciInfoLengthShift) |
                    (frame.remote ? kVciInfoRemote : 0U) | (frame.extended ? kVciInfoExtended : 0U);
    // Remote frames keep zero data bytes; data frames copy at most 8 bytes whatever the length
    // field says.
    if (!frame.remote) {
        std::memcpy(message->data, frame.data, std::min<std::size_t>(frame.len, 8));
    }
}

// Converts a VCI time-out to the Port's int milliseconds: kVciInfinite becomes -1, and anything
// above INT_MAX is clamped, so 0xFFFFFFFE waits INT_MAX ms.
int TimeoutMs(std::uint32_t timeout) {
    if (timeout == kVciInfinite) {
        return -1;
    }
    return static_cast<int>(std::min<std::uint32_t>(timeout, INT_MAX));
}

// The global index of controller n of an open device; false when either is unknown.
bool ControllerOfLocked(Library& lib, VciHandle device, std::uint32_t n, unsigned* controller,
                        VciResult* error) {
    // An unknown device handle gives kVciErrorInvalidHandle, and a controller number beyond the
    // device's count gives kVciErrorInvalidArgument; with "2,1", device 1 and n 0 give global 2,
    // while n 1 fails.
    const auto found = lib.openDevices.find(device);
    if (found == lib.openDevices.end()) {
        *error = kVciErrorInvalidHandle;
        return false;
    }
    const DeviceModel& model = lib.devices[found->second];
    if (n >= model.controllers) {
        *error = kVciErrorInvalidArgument;
        return false;
    }
    *controller = model.firstController + n;
    return true;
}

// Every call but vciInitialize.
template <typename Body>
VciResult Call(const char* name, Body&& body) {
    // Every body goes through LibraryCall with the failure table, the library and
    // kVciErrorNotInitialized; vciInitialize checks the failure table itself instead.
    return LibraryCall(Failures(), name, Lib(), kVciErrorNotInitialized, std::forward<Body>(body));
}

// The same for a call on an open object of `objects`: body(lib, object).
template <typename Object, typename Body>
VciResult CallOn(const char* name, std::map<VciHandle, Object> Library::*objects, VciHandle handle,
                 Body&& body) {
    // A pointer to a member selects which handle map to search; body gets a reference to the
    // mapped value, so changes it makes (such as vciEnumNext advancing its index) stay in the map.
    return Call(name, [&](Library& lib) -> VciResult {
        const auto found = (lib.*objects).find(handle);
        if (found == (lib.*objects).end()) {
            return kVciErrorInvalidHandle;
        }
        return body(lib, found->second);
    });
}

// An open, set-up channel to wait on outside the library lock.
VciResult UsableChannel(const char* name, VciHandle handle, std::shared_ptr<Channel>* channel) {
    // The shared_ptr is copied out, so the Channel and its Port stay alive for the wait even if a
    // close erases them from the map meanwhile; an open channel that was never initialised gives
    // kVciErrorInvalidState.
    return CallOn(name, &Library::channels, handle,
                  [channel](Library&, const std::shared_ptr<Channel>& opened) {
                      if (!opened->initialized) {
                          return kVciErrorInvalidState;
                      }
                      *channel = opened;
                      return kVciOk;
                  });
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) VciResult vciInitialize(void) {
    // Checked before the lock, so a configured failure returns without initialising.
    if (const auto failure = Failures().Take("vciInitialize")) {
        return static_cast<VciResult>(*failure);
    }
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    // Devices are read from the environment once; later calls keep the first list even if the
    // variable changed.
    if (!lib.initialized) {
        lib.devices = DevicesFromEnvironment();
        lib.initialized = true;
    }
    return kVciOk;
}

__attribute__((visibility("default"))) VciResult vciEnumOpen(VciHandle* enumeration) {
    return Call("vciEnumOpen", [enumeration](Library& lib) {
        if (enumeration == nullptr) {
            return kVciErrorInvalidArgument;
        }
        *enumeration = NewHandleLocked(lib);
        // A new enumeration starts at device index 0.
        lib.enumerations[*enumeration] = 0;
        return kVciOk;
    });
}

__attribute__((visibility("default"))) VciResult vciEnumNext(VciHandle enumeration, VciDeviceInfo* info) {
    return CallOn("vciEnumNext", &Library::enumerations, enumeration,
                  [info](Library& lib, std::size_t& next) {
                      if (info == nullptr) {
                          return kVciErrorInvalidArgument;
                      }
                      // Past the last device, every further call gives kVciErrorNoMoreItems and
                      // the index stays put.
                      if (next >= lib.devices.size()) {
                          return kVciErrorNoMoreItems;
                      }
                      const std::size_t index = next++;
                      std::memset(info, 0, sizeof *info);
                      info->deviceId = lib.devices[index].id;
                      std::snprintf(info->description, sizeof info->description,
                                    "Virtual CAN interface, %u controllers",
                                    static_cast<unsigned>(lib.devices[index].controllers));
                      std::snprintf(info->manufacturer, sizeof info->manufacturer, "Kinetra virtual CAN");
                      // The hardware id is the one-based device index padded to eight digits, e.g.
                      // "VCI-00000001" for the first device.
                      std::snprintf(info->hardwareId, sizeof info->hardwareId, "VCI-%08u",
                                    static_cast<unsigned>(index + 1));
                      info->versionMajor = 4;
                      info->versionMinor = 2;
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciEnumClose(VciHandle enumeration) {
    return CallOn("vciEnumClose", &Library::enumerations, enumeration,
                  [enumeration](Library& lib, std::size_t&) {
                      lib.enumerations.erase(enumeration);
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciDeviceOpen(const std::uint64_t* deviceId,
                                                               VciHandle* device) {
    return Call("vciDeviceOpen", [deviceId, device](Library& lib) {
        if (deviceId == nullptr || device == nullptr) {
            return kVciErrorInvalidArgument;
        }
        // Only ids from the device list are accepted; an unknown id is an invalid argument rather
        // than an invalid handle.
        const auto found =
            std::find_if(lib.devices.begin(), lib.devices.end(),
                         [deviceId](const DeviceModel& model) { return model.id == *deviceId; });
        if (found == lib.devices.end()) {
            return kVciErrorInvalidArgument;
        }
        *device = NewHandleLocked(lib);
        lib.openDevices[*device] = static_cast<std::size_t>(found - lib.devices.begin());
        return kVciOk;
    });
}

__attribute__((visibility("default"))) VciResult vciDeviceGetCaps(VciHandle device, VciDeviceCaps* caps) {
    return CallOn("vciDeviceGetCaps", &Library::openDevices, device,
                  [caps](Library& lib, std::size_t& index) {
                      if (caps == nullptr) {
                          return kVciErrorInvalidArgument;
                      }
                      std::memset(caps, 0, sizeof *caps);
                      caps->controllerCount = static_cast<std::uint16_t>(lib.devices[index].controllers);
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciDeviceClose(VciHandle device) {
    return CallOn("vciDeviceClose", &Library::openDevices, device, [device](Library& lib, std::size_t&) {
        // Only the device handle goes; channels and controls opened through it are keyed on their
        // own handles and stay open.
        lib.openDevices.erase(device);
        return kVciOk;
    });
}

__attribute__((visibility("default"))) VciResult vciChannelOpen(VciHandle device, std::uint32_t controller,
                                                                std::uint8_t exclusive, VciHandle* channel) {
    return Call("vciChannelOpen", [=](Library& lib) {
        unsigned index = 0;
        VciResult error = kVciOk;
        // The handle and controller are checked before the out-pointer, so a bad handle is
        // reported even when channel is null.
        if (!ControllerOfLocked(lib, device, controller, &index, &error)) {
            return error;
        }
        if (channel == nullptr) {
            return kVciErrorInvalidArgument;
        }
        // An exclusive open is refused if any channel, exclusive or not, is already open on this
        // controller.
        const bool taken = std::any_of(lib.channels.begin(), lib.channels.end(), [index](const auto& entry) {
            return entry.second->controller == index;
        });
        if (exclusive != 0 && taken) {
            return kVciErrorAccessDenied;
        }
        auto opened = std::make_shared<Channel>();
        opened->controller = index;
        opened->port = std::make_shared<Port>(BusLocked(lib, index), 0, 0);
        // Reception stays off until vciChannelActivate turns it on.
        opened->port->SetReceiving(false);
        // A new channel takes the controller's current mode, so it receives the same frame formats
        // as the channels opened before it.
        SetFormats(*opened->port, lib.controllerStates[index].mode);
        *channel = NewHandleLocked(lib);
        lib.channels[*channel] = opened;
        return kVciOk;
    });
}

__attribute__((visibility("default"))) VciResult vciChannelInitialize(VciHandle channel, std::uint16_t rxSize,
                                                                      std::uint16_t rxThreshold,
                                                                      std::uint16_t txSize,
                                                                      std::uint16_t txThreshold) {
    return CallOn("vciChannelInitialize", &Library::channels, channel,
                  [=](Library&, const std::shared_ptr<Channel>& opened) {
                      // Both sizes and both thresholds must be nonzero, and each threshold at most
                      // its size; the thresholds are only checked and are not stored.
                      if (rxSize == 0 || txSize == 0 || rxThreshold == 0 || rxThreshold > rxSize ||
                          txThreshold == 0 || txThreshold > txSize) {
                          return kVciErrorInvalidArgument;
                      }
                      // The FIFOs can be reset only while reception is off, so an active channel
                      // must be deactivated before it is set up again.
                      if (opened->activated) {
                          return kVciErrorInvalidState;
                      }
                      opened->port->SetCapacities(rxSize, txSize);
                      // Initialising empties both FIFOs and clears the overrun flag, so nothing
                      // from before it is read or sent.
                      opened->port->ClearReceive();
                      opened->port->ClearTransmit();
                      opened->port->ClearOverrun();
                      opened->initialized = true;
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciChannelActivate(VciHandle channel, std::uint8_t enable) {
    return CallOn("vciChannelActivate", &Library::channels, channel,
                  [enable](Library&, const std::shared_ptr<Channel>& opened) {
                      // Deactivating also needs a channel that has been initialised.
                      if (!opened->initialized) {
                          return kVciErrorInvalidState;
                      }
                      opened->activated = enable != 0;
                      opened->port->SetReceiving(opened->activated);
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciControlOpen(VciHandle device, std::uint32_t controller,
                                                                VciHandle* control) {
    return Call("vciControlOpen", [=](Library& lib) {
        unsigned index = 0;
        VciResult error = kVciOk;
        if (!ControllerOfLocked(lib, device, controller, &index, &error)) {
            return error;
        }
        if (control == nullptr) {
            return kVciErrorInvalidArgument;
        }
        ControllerState& state = lib.controllerStates[index];
        // Only one control handle per controller; vciControlClose clears the flag again.
        if (state.controlled) {
            return kVciErrorAccessDenied;
        }
        state.controlled = true;
        auto opened = std::make_shared<Control>();
        opened->controller = index;
        opened->bus = BusLocked(lib, index);
        *control = NewHandleLocked(lib);
        lib.controls[*control] = opened;
        return kVciOk;
    });
}

__attribute__((visibility("default"))) VciResult vciControlInitialize(VciHandle control, std::uint8_t mode,
                                                                      std::uint8_t btr0, std::uint8_t btr1) {
    return CallOn("vciControlInitialize", &Library::controls, control,
                  [=](Library& lib, const std::shared_ptr<Control>& opened) {
                      const std::uint32_t bitRate = BitRateFromBtr(btr0, btr1);
                      // The mode must be 1, 2 or 3, and the timing must give a bit rate
                      // BitRateFromBtr accepts; checking first leaves a running controller
                      // untouched when the arguments are bad.
                      if (mode == 0 || (mode & ~(kVciModeStandard | kVciModeExtended)) != 0 || bitRate == 0) {
                          return kVciErrorInvalidArgument;
                      }
                      // Stopping comes before SetBitRate, so the rate is never changed under a
                      // started controller.
                      StopLocked(lib, opened->controller);  // initialising resets the controller
                      opened->bus->SetBitRate(bitRate);
                      ControllerState& state = lib.controllerStates[opened->controller];
                      state.mode = mode;
                      state.btr0 = btr0;
                      state.btr1 = btr1;
                      // Every channel on the controller switches to the new frame formats,
                      // exclusive or not.
                      for (const auto& [handle, channel] : lib.channels) {
                          if (channel->controller == opened->controller) {
                              SetFormats(*channel->port, mode);
                          }
                      }
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciControlGetStatus(VciHandle control,
                                                                     VciLineStatus* status) {
    return CallOn("vciControlGetStatus", &Library::controls, control,
                  [status](Library& lib, const std::shared_ptr<Control>& opened) {
                      if (status == nullptr) {
                          return kVciErrorInvalidArgument;
                      }
                      *status = LineStatusLocked(lib, opened->controller);
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciChannelGetStatus(VciHandle channel,
                                                                     VciChannelStatus* status) {
    return CallOn("vciChannelGetStatus", &Library::channels, channel,
                  [status](Library& lib, const std::shared_ptr<Channel>& opened) {
                      if (status == nullptr) {
                          return kVciErrorInvalidArgument;
                      }
                      std::memset(status, 0, sizeof *status);
                      // Uses the controller-wide line status, so its overrun bit may come from
                      // another channel; rxOverrun is this channel's own flag.
                      status->line = LineStatusLocked(lib, opened->controller);
                      status->activated = opened->activated ? 1 : 0;
                      const Port& port = *opened->port;
                      status->rxOverrun = port.Overrun() ? 1 : 0;
                      // Fill levels are whole percentages rounded down, e.g. 3 of 16 messages
                      // gives 18; a zero capacity reports 0 instead of dividing.
                      const auto percent = [](std::size_t used, std::size_t capacity) {
                          return static_cast<std::uint8_t>(capacity == 0 ? 0 : used * 100 / capacity);
                      };
                      status->rxFillPercent = percent(port.RxPending(), port.RxCapacity());
                      status->txFillPercent = percent(port.TxPending(), port.TxCapacity());
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciControlStart(VciHandle control, std::uint8_t start) {
    return CallOn("vciControlStart", &Library::controls, control,
                  [start](Library& lib, const std::shared_ptr<Control>& opened) {
                      ControllerState& state = lib.controllerStates[opened->controller];
                      if (start == 0) {
                          StopLocked(lib, opened->controller);
                          return kVciOk;
                      }
                      // Starting a started controller succeeds without a second Join or another
                      // start message.
                      if (state.started) {
                          return kVciOk;
                      }
                      // A failed Join leaves the controller stopped, so a later start can try
                      // again.
                      if (opened->bus->Join() != 0) {
                          return kVciErrorNoBus;
                      }
                      // started is set before the start message, so the message lands after the
                      // controller is marked as on the bus.
                      state.started = true;
                      InformChannelsLocked(lib, opened->controller, kVciInfoStart);
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciChannelReadMessage(VciHandle channel,
                                                                       std::uint32_t timeoutMs,
                                                                       VciMessage* message) {
    std::shared_ptr<Channel> opened;
    // Only this lookup runs through the library call; the wait below runs outside it.
    if (const VciResult result = UsableChannel("vciChannelReadMessage", channel, &opened); result != kVciOk) {
        return result;
    }
    // The handle is checked before the message pointer, so an unusable channel is reported first.
    if (message == nullptr) {
        return kVciErrorInvalidArgument;
    }
    // The wait runs without the library lock, so sends and closes go on meanwhile.
    RxItem item;
    // A zero time-out passes false as the third argument, so an empty FIFO makes the call return
    // at once.
    if (!opened->port->Receive(item, TimeoutMs(timeoutMs), timeoutMs != 0)) {
        // A close during the wait makes the read fail with kVciErrorInvalidHandle rather than a
        // time-out.
        if (opened->port->Closed()) {
            return kVciErrorInvalidHandle;
        }
        return timeoutMs == 0 ? kVciErrorNoMessage : kVciErrorTimeout;
    }
    ToMessage(item, message);
    return kVciOk;
}

__attribute__((visibility("default"))) VciResult vciChannelSendMessage(VciHandle channel,
                                                                       std::uint32_t timeoutMs,
                                                                       const VciMessage* message) {
    std::shared_ptr<Channel> opened;
    if (const VciResult result = UsableChannel("vciChannelSendMessage", channel, &opened); result != kVciOk) {
        return result;
    }
    // Bits 0..7 of info hold the type; only data messages (type 0) may be sent.
    if (message == nullptr || (message->info & 0xFFU) != kVciMessageData) {
        return kVciErrorInvalidArgument;
    }
    CanFrame frame;
    frame.id = message->identifier;
    frame.extended = (message->info & kVciInfoExtended) != 0;
    frame.remote = (message->info & kVciInfoRemote) != 0;
    // The length comes from bits 16..19 of info, so it can range from 0 to 15 before IsValidFrame
    // checks the frame.
    frame.len = static_cast<std::uint8_t>((message->info & kVciInfoLengthMask) >> kVciInfoLengthShift);
    if (!kinetra::hub::IsValidFrame(frame)) {
        return kVciErrorInvalidArgument;
    }
    // Remote frames carry no data, so their data bytes are never read.
    if (!frame.remote) {
        std::memcpy(frame.data, message->data, frame.len);
    }
    switch (opened->port->Send(frame, TimeoutMs(timeoutMs))) {
        case Port::SendResult::kDone:
            return kVciOk;
        // A full transmit FIFO and an expired wait both give kVciErrorTimeout.
        case Port::SendResult::kFull:
        case Port::SendResult::kTimeout:
            return kVciErrorTimeout;
        case Port::SendResult::kClosed:
            return kVciErrorInvalidHandle;
    }
    // Reached only for a SendResult value outside the cases above.
    return kVciErrorUnexpected;
}

__attribute__((visibility("default"))) VciResult vciChannelClose(VciHandle channel) {
    return CallOn("vciChannelClose", &Library::channels, channel,
                  [channel](Library& lib, const std::shared_ptr<Channel>& opened) {
                      // Close comes before erase; a reader holding its own shared_ptr wakes on the
                      // closed Port, sees Closed() and returns kVciErrorInvalidHandle.
                      opened->port->Close();  // a read that waits on it ends now
                      lib.channels.erase(channel);
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) VciResult vciControlClose(VciHandle control) {
    return CallOn("vciControlClose", &Library::controls, control,
                  [control](Library& lib, const std::shared_ptr<Control>& opened) {
                      // Closing the control stops a started controller and drops every frame
                      // waiting in its channels, and then lets another vciControlOpen succeed.
                      StopLocked(lib, opened->controller);
                      lib.controllerStates[opened->controller].controlled = false;
                      lib.controls.erase(control);
                      return kVciOk;
                  });
}

__attribute__((visibility("default"))) int kinetraVciFail(const char* table) {
    // A null table is passed as an empty string; Configure's false result becomes -1.
    return Failures().Configure(table == nullptr ? "" : table) ? 0 : -1;
}

}  // extern "C"
