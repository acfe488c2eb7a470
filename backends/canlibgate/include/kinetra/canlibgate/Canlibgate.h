// libcanlibgate.so (Canlibgate, board type 17): the CAN back-end over the CANlib adapter library.
// It exports the sixteen back-end names of kinetra/backend/CanBackendExports.h and calls CANlib
// (canlib32.dll, here libcanlib32.so beside this back-end) by name; initializeLib binds all
// thirteen functions at once.
//
// Devices: CANlib numbers channels across all adapters. initializeLib walks them in order and
// groups consecutive channels of one card type into a device (GroupChannels); device handles are
// the devices' positions from 0, anew after every initializeLib.
//
// State (process-wide): the initialised flag and the library mode (stored, not used); the device
// list and a channel registry (channel handle -> CANlib handle), each under its own lock; channel
// handles come from a counter that starts at 1 and never gives a value twice in the process.
//
// Calls (every one but initializeLib first answers BACKEND_ERR_NOT_INITIALISED; a null output or
// frame pointer gives BACKEND_ERR_NULL_POINTER):
// - initializeLib: binds CANlib, canInitializeLibrary, canGetNumberOfChannels and each channel's
//   card type and number on its card; any failure gives BACKEND_ERR_LIBRARY_OPEN and leaves the
//   back-end uninitialised. Called again: 0, first mode kept.
// - closeLib: canUnloadLibrary (which closes every CANlib handle); when that fails
//   BACKEND_ERR_LIBRARY_UNLOAD, and the back-end stays initialised and usable.
// - deviceGetInfo: from the device's first channel: manufacturer and description texts, the
//   version "a.b.c.d" (highest part first) and the serial number in decimal, unsigned, whole; the
//   channel count. An item that cannot be read gives BACKEND_ERR_ADAPTER_LIBRARY.
// - deviceOpen / deviceClose: the index is the handle; BACKEND_ERR_NO_DEVICE outside the list.
// - channelOpen: canOpenChannel (not exclusive); BACKEND_ERR_NO_CHANNEL for a channel number
//   outside the device, BACKEND_ERR_CHANNEL_OPEN when CANlib refuses.
// - channelSetParam: canSetBitrate with kCanlibgateBitRates (BACKEND_ERR_PARAM_WRITE when refused);
//   channelGetParam: the bit rate canGetBusParams reports, codes 0 to 6 only.
// - channelGetStatus: canReadStatus: transmit pending, overruns, error warning (also while error
//   passive) and bus off.
// - channelStart / channelStop: canBusOn / canBusOff. channelClose: canClose.
// - channelReceiveMessage: canReadWait with the time-out (a negative one waits not at all);
//   kCanErrTimeout and kCanErrNoMessage give BACKEND_ERR_NO_MESSAGE, other failures (also a handle
//   closed while the read waits) BACKEND_ERR_RECEIVE. Error frames come as
//   CHANNEL_MESSAGE_ERROR_FRAME, the other CANlib events as CHANNEL_MESSAGE_STATUS_EVENT, each
//   with the CANlib message flags as identifier.
// - channelSendMessage: canWrite, which never waits (the time-out is not used); a full transmit
//   queue gives BACKEND_ERR_TRANSMIT_QUEUE_FULL. An identifier above 11 bits is sent as a 29-bit one.
//
// Threads: any call from any thread. Registry locks are held only to copy handles out; CANlib is
// called without them, so a receive that waits does not block a send on the same channel, and
// closing the channel ends that receive. No call starts a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kinetra/adapters/canlib32.h"
#include "kinetra/backend/BackendInterface.h"

namespace kinetra::canlibgate {

inline constexpr int kCanlibgateVersionMajor = 1;
inline constexpr int kCanlibgateVersionMinor = 1;

// CANlib as Canbridge's loader names it: canlib32.dll, mapped to libcanlib32.so.
inline constexpr const char* kCanlibgateAdapterLibrary = "canlib32.dll";

// Bit rate in bit/s for each BackendBitRate.
inline constexpr int kCanlibgateBitRates[backend::kBackendBitRateMax + 1] = {
    1000000, 500000, 250000, 125000, 100000, 62500, 50000, 20000, 10000,
};
// The BackendBitRate a bit rate reads back as: codes 0 to 6 only.
inline constexpr unsigned kCanlibgateReadBackMax = backend::BACKEND_BITRATE_50K;
std::optional<unsigned> BitRateCodeOf(long bitRate);

// Room of a device text item (bytes).
inline constexpr std::size_t kCanlibgateTextItemBytes = backend::kDeviceInfoTextLength * sizeof(char16_t);

// A CANlib channel as initializeLib finds it.
struct CanlibChannel {
    std::uint32_t cardType = 0;
    std::uint32_t onCard = 0;  // the channel's number on its adapter
};
// One device's channels: {number on the adapter, CANlib channel index}, in CANlib's order.
struct DeviceChannel {
    std::uint32_t onCard = 0;
    int canlibIndex = 0;
};
using DeviceChannels = std::vector<DeviceChannel>;
// Consecutive channels of one card type form a device; a change of card type starts the next.
std::vector<DeviceChannels> GroupChannels(const std::vector<CanlibChannel>& channels);

// Texts of deviceGetInfo: the version parts (lowest first) as "d.c.b.a", and the serial number.
std::u16string VersionText(const std::uint16_t (&parts)[4]);
std::u16string SerialText(std::uint64_t serial);

// A message canReadWait gave, as a ChannelMessage (cleared first).
void FromCanlibMessage(long id, const std::uint8_t* data, unsigned dlc, unsigned flags,
                       backend::ChannelMessage* frame);
// A ChannelMessage as canWrite's arguments.
struct CanlibWrite {
    long id = 0;
    std::uint8_t data[8] = {};
    unsigned length = 0;
    unsigned flags = 0;
};
CanlibWrite ToCanlibWrite(const backend::ChannelMessage& frame);
// The ChannelStatus bits of canReadStatus's flags.
unsigned StatusBitsOf(unsigned long canlibStatus);

// BackendError of a failed canReadWait and a failed canWrite.
int ReceiveErrorOf(adapters::canlib::CanStatus status);
int SendErrorOf(adapters::canlib::CanStatus status);

}  // namespace kinetra::canlibgate
