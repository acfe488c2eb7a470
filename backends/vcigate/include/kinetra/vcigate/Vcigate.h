// libvcigate.so (Vcigate, board type 18): the CAN back-end over the VCI adapter library. It
// exports the sixteen back-end names of kinetra/backend/CanBackendExports.h and calls the VCI
// library (vcinpl.dll, here libvcinpl.so beside this back-end) by ordinal: kVciFunctions of
// kinetra/adapters/vcinpl.h names each ordinal, and initializeLib binds all of them at once.
//
// State (process-wide): the initialised flag and the library mode; a device registry (device
// handle -> VCI device) and a channel registry (channel handle -> {VCI controller, VCI message
// channel}), each under its own lock. Handles come from two counters that start at 1 and never
// give a value twice in the process. initializeLib empties both registries; closeLib only clears
// the flag (open VCI devices and channels stay open, the VCI library stays loaded).
//
// Calls (every one but initializeLib first answers BACKEND_ERR_NOT_INITIALISED; a null output or
// frame pointer gives BACKEND_ERR_NULL_POINTER):
// - initializeLib: binds the VCI library and calls 1000; either failing gives
//   BACKEND_ERR_LIBRARY_OPEN and leaves the back-end uninitialised. Called again: 0, first mode kept.
// - getNumDevices: walks an enumeration (2000, 2002 until kVciErrorNoMoreItems, 2001); anything
//   else going wrong gives BACKEND_ERR_ENUMERATION.
// - deviceGetInfo and deviceOpen walk an enumeration to the index (BACKEND_ERR_NO_DEVICE when it
//   ends first or fails). deviceGetInfo opens the device for its capabilities (3000, 3004, 3002;
//   any failure BACKEND_ERR_ADAPTER_LIBRARY) and fills manufacturer, device name, hardware id,
//   "major.minor" and the controller count. deviceOpen: 3000 (BACKEND_ERR_DEVICE_OPEN).
//   deviceClose: 3002 (BACKEND_ERR_DEVICE_CLOSE).
// - channelOpen: message channel 4100 (BACKEND_ERR_CHANNEL_OPEN), its queues 4104 and activation
//   4105 (BACKEND_ERR_CHANNEL_QUEUES), the controller 4000 (BACKEND_ERR_CHANNEL_OPEN). A failing
//   step closes what the earlier steps opened.
// - channelSetParam: the bus timing of kVcigateBusTimings with operating mode 1 (library mode 1) or
//   2 (library mode 2) through 4005; another library mode gives BACKEND_ERR_PARAM_UNSUPPORTED.
//   channelGetParam reads the bus timing back (4003) and knows codes 0 to 6 only.
// - channelGetStatus: the channel's line status (4103): transmit pending, overrun, error warning,
//   bus off and initialisation mode bits one to one, CHANNEL_STATUS_BUS_LOAD_FULL at 100 % load.
// - channelStart: activate (4105) and start the controller (4007); channelStop the reverse.
//   channelClose: 4101 and 4001; a part that refuses stays registered (BACKEND_ERR_CHANNEL_CLOSE),
//   and the next channelClose closes what is left.
// - channelReceiveMessage: 4110 with the time-out; kVciErrorTimeout and kVciErrorNoMessage give
//   BACKEND_ERR_NO_MESSAGE, any other failure (also a channel closed while the read waits)
//   BACKEND_ERR_RECEIVE. Information and status messages come as CHANNEL_MESSAGE_STATUS_EVENT,
//   error messages as CHANNEL_MESSAGE_ERROR_FRAME, each with its first data byte as identifier.
// - channelSendMessage: 4111, waiting up to the time-out for room in the transmit queue
//   (kVciErrorTimeout: BACKEND_ERR_SEND_TIMEOUT, other failures BACKEND_ERR_SEND).
// - A negative time-out waits not at all. An identifier above 11 bits is sent as a 29-bit one.
//
// Threads: any call from any thread. Registry locks are held only to copy handles out; the VCI
// library is called without them, so a receive that waits does not block a send on the same
// channel, and closing the channel ends that receive. No call starts a thread.
#pragma once

#include <cstdint>
#include <optional>

#include "kinetra/adapters/vcinpl.h"
#include "kinetra/backend/BackendInterface.h"

namespace kinetra::vcigate {

inline constexpr int kVcigateVersionMajor = 1;
inline constexpr int kVcigateVersionMinor = 1;

// The VCI library as Canbridge's loader names it: vcinpl.dll, mapped to libvcinpl.so.
inline constexpr const char* kVcigateAdapterLibrary = "vcinpl.dll";

// Queues of a message channel (4104).
inline constexpr std::uint16_t kVcigateReceiveQueue = 1024;
inline constexpr std::uint16_t kVcigateReceiveThreshold = 1;
inline constexpr std::uint16_t kVcigateTransmitQueue = 128;
inline constexpr std::uint16_t kVcigateTransmitThreshold = 1;

// The VCI functions used, by ordinal.
enum VciOrdinal : int {
    VCI_INITIALIZE = 1000,
    VCI_ENUM_OPEN = 2000,
    VCI_ENUM_CLOSE = 2001,
    VCI_ENUM_NEXT = 2002,
    VCI_DEVICE_OPEN = 3000,
    VCI_DEVICE_CLOSE = 3002,
    VCI_DEVICE_GET_CAPS = 3004,
    VCI_CONTROL_OPEN = 4000,
    VCI_CONTROL_CLOSE = 4001,
    VCI_CONTROL_GET_STATUS = 4003,
    VCI_CONTROL_INITIALIZE = 4005,
    VCI_CONTROL_START = 4007,
    VCI_CHANNEL_OPEN = 4100,
    VCI_CHANNEL_CLOSE = 4101,
    VCI_CHANNEL_GET_STATUS = 4103,
    VCI_CHANNEL_INITIALIZE = 4104,
    VCI_CHANNEL_ACTIVATE = 4105,
    VCI_CHANNEL_READ_MESSAGE = 4110,
    VCI_CHANNEL_SEND_MESSAGE = 4111,
};

// The exported name of an ordinal in the VCI library, or null for one it does not have.
const char* VciFunctionName(int ordinal);

// The controller's bus timing registers for a BackendBitRate.
struct BusTiming {
    std::uint8_t btr0;
    std::uint8_t btr1;
};
inline constexpr BusTiming kVcigateBusTimings[backend::kBackendBitRateMax + 1] = {
    {0x00, 0x14},  // 1 Mbit/s
    {0x00, 0x1C},  // 500 kbit/s
    {0x01, 0x1C},  // 250 kbit/s
    {0x03, 0x1C},  // 125 kbit/s
    {0x04, 0x1C},  // 100 kbit/s
    {0x0F, 0x14},  // 62.5 kbit/s
    {0x09, 0x1C},  // 50 kbit/s
    {0x18, 0x1C},  // 20 kbit/s
    {0x31, 0x1C},  // 10 kbit/s
};
// The BackendBitRate a bus timing reads back as: codes 0 to 6 only.
inline constexpr unsigned kVcigateReadBackMax = backend::BACKEND_BITRATE_50K;
std::optional<unsigned> BitRateCodeOf(std::uint8_t btr0, std::uint8_t btr1);

// The controller's operating mode for a library mode; nullopt for a mode it cannot use.
std::optional<std::uint8_t> OperatingModeOf(int libraryMode);

// A received VCI message as a ChannelMessage (cleared first); BACKEND_ERR_RECEIVE for a message
// type the back-end does not know.
int FromVciMessage(const adapters::vci::VciMessage& message, backend::ChannelMessage* frame);
// A ChannelMessage as the data message that 4111 sends.
adapters::vci::VciMessage ToVciMessage(const backend::ChannelMessage& frame);
// The ChannelStatus bits of a line status.
unsigned StatusBitsOf(const adapters::vci::VciLineStatus& line);

// BackendError of a failed read (4110) and a failed send (4111).
int ReceiveErrorOf(adapters::vci::VciResult result);
int SendErrorOf(adapters::vci::VciResult result);

}  // namespace kinetra::vcigate
