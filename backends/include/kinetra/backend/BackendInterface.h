// The sixteen-function back-end interface through which Canbridge and Dravex2 reach a CAN adapter,
// and its text-line variant that the serial back-end (RS232.dll, here librs232.so) exports under the
// same names.
//
// Every back-end is a shared library that exports the sixteen names of BackendFunction with the C
// calling convention; loaders bind each by name at run time. Every function returns a BackendError
// as int. Every function but initializeLib first returns BACKEND_ERR_NOT_INITIALISED while the
// back-end is not initialised.
//
// Expected calling order: initializeLib, deviceOpen, channelOpen, channelSetParam (bit rate),
// channelStart; then sends, receives and status reads in any order; then channelStop, channelClose,
// deviceClose, closeLib. getLibVersion, getNumDevices and deviceGetInfo may be called at any time
// after initializeLib.
//
// State: one initialised flag, one mode, the handle registries and the adapter-library binding per
// process, shared by every loader. The first successful initializeLib fixes the mode; any user's
// closeLib ends the back-end for all. Handles stay valid until their close call or closeLib; closeLib
// does not close open channels or devices. Nothing is retried inside a back-end, and a failing step
// leaves the back-end's state as it was (a registry entry is made only after the adapter succeeded).
//
// Threads: a back-end may be called from several threads at once. A receive that waits must not block
// a send on the same channel (Dravex2 receives on a channel thread while callers send); sends on one
// channel are never concurrent with each other when Dravex2 calls. Receives of one channel on several
// threads get its messages in order: a message that a receive that waits (time-out above 0) took is
// its thread's until that thread receives again, and meanwhile a receive that does not wait, on
// another thread, finds none (ReceiveOrder.h) - Canbridge waits on a receive thread and reads what a
// channel holds on others. No call of the interface starts a thread, and no call blocks longer than
// the time-out it is given (receive, and send where honoured).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kinetra::backend {

// ---------------------------------------------------------------------------------------------
// Records crossing the interface: packed to 1 byte, little-endian.

#pragma pack(push, 1)

// One CAN frame or adapter event.
struct ChannelMessage {
    // 11- or 29-bit identifier; for an error or status event the event's first data byte or the
    // adapter's raw event flags.
    std::uint32_t identifier;
    std::uint8_t flags;   // ChannelMessageFlag bits
    std::uint8_t length;  // data length, 0 to 8; only that many data bytes carry meaning
    std::uint8_t data[8];
    std::uint8_t padding[2];
};

inline constexpr std::size_t kDeviceInfoTextLength = 260;

// An adapter's description, filled by deviceGetInfo. A back-end fills only the fields it knows; the
// caller clears the record first. Texts are UTF-16, NUL-terminated.
struct DeviceInfo {
    char16_t manufacturer[kDeviceInfoTextLength];
    char16_t deviceName[kDeviceInfoTextLength];
    char16_t serialNumber[kDeviceInfoTextLength];  // or a unique hardware id
    char16_t version[kDeviceInfoTextLength];
    std::int32_t channelCount;
};

#pragma pack(pop)

static_assert(sizeof(ChannelMessage) == 16);
static_assert(offsetof(ChannelMessage, identifier) == 0);
static_assert(offsetof(ChannelMessage, flags) == 4);
static_assert(offsetof(ChannelMessage, length) == 5);
static_assert(offsetof(ChannelMessage, data) == 6);
static_assert(offsetof(ChannelMessage, padding) == 14);

static_assert(sizeof(DeviceInfo) == 2084);
static_assert(offsetof(DeviceInfo, manufacturer) == 0);
static_assert(offsetof(DeviceInfo, deviceName) == 520);
static_assert(offsetof(DeviceInfo, serialNumber) == 1040);
static_assert(offsetof(DeviceInfo, version) == 1560);
static_assert(offsetof(DeviceInfo, channelCount) == 2080);

// ChannelMessage::flags. On receive a frame with ErrorFrame or StatusEvent is an event and carries
// no register data. A sent remote frame carries no data (length 0).
enum ChannelMessageFlag : std::uint8_t {
    CHANNEL_MESSAGE_EXTENDED = 0x80,      // 29-bit identifier
    CHANNEL_MESSAGE_REMOTE = 0x40,        // remote frame
    CHANNEL_MESSAGE_ERROR_FRAME = 0x10,   // error frame
    CHANNEL_MESSAGE_STATUS_EVENT = 0x08,  // status or information event
};

inline constexpr std::uint8_t kChannelMessageMaxLength = 8;

// Bits written by channelGetStatus; 0 means no condition.
enum ChannelStatus : unsigned {
    CHANNEL_STATUS_TRANSMIT_PENDING = 0x01,
    CHANNEL_STATUS_DATA_OVERRUN = 0x02,
    CHANNEL_STATUS_ERROR_WARNING = 0x04,  // error limit reached
    CHANNEL_STATUS_BUS_OFF = 0x08,
    CHANNEL_STATUS_INIT_MODE = 0x10,  // controller in initialisation mode (Vcigate), driver missing (Usbgate)
    CHANNEL_STATUS_BUS_LOAD_FULL = 0x20,  // bus load at 100 % (Vcigate only)
};

// Value of channel parameter kChannelParamBitRate for a CAN back-end. Not the CiA 305 bit-timing
// index; Canbridge converts.
enum BackendBitRate : unsigned {
    BACKEND_BITRATE_1M = 0,
    BACKEND_BITRATE_500K = 1,
    BACKEND_BITRATE_250K = 2,
    BACKEND_BITRATE_125K = 3,
    BACKEND_BITRATE_100K = 4,
    BACKEND_BITRATE_62K5 = 5,
    BACKEND_BITRATE_50K = 6,
    BACKEND_BITRATE_20K = 7,
    BACKEND_BITRATE_10K = 8,
};
inline constexpr unsigned kBackendBitRateMax = BACKEND_BITRATE_10K;

// The only channel parameter: the bit rate (CAN) or the baud code (serial).
inline constexpr int kChannelParamBitRate = 0;

// Argument of initializeLib for a CAN back-end. Dravex2 passes its library type (0, 1 or 2).
enum LibraryMode : int {
    LIBRARY_MODE_STANDARD = 1,  // frames with 11-bit identifiers
    LIBRARY_MODE_EXTENDED = 2,  // frames with 29-bit identifiers
};

// Every function's result; the hexadecimal digit position tells the area.
enum BackendError : int {
    BACKEND_OK = 0,
    BACKEND_ERR_NULL_POINTER = 0x1,               // a required pointer argument is null
    BACKEND_ERR_ADAPTER_LIBRARY = 0xF,            // the adapter library failed
    BACKEND_ERR_LIBRARY_OPEN = 0x10,              // the adapter library could not be opened
    BACKEND_ERR_LIBRARY_UNLOAD = 0x20,            // the adapter library could not be unloaded
    BACKEND_ERR_NOT_INITIALISED = 0x30,           // initializeLib has not succeeded
    BACKEND_ERR_NO_DEVICE = 0x100,                // no adapter with that index or handle; no answer
    BACKEND_ERR_ENUMERATION = 0x200,              // adapter enumeration failed
    BACKEND_ERR_VERSION_TEXT = 0x300,             // the adapter's version text could not be read
    BACKEND_ERR_DEVICE_OPEN = 0x500,              // the adapter could not be opened
    BACKEND_ERR_DEVICE_CLOSE = 0x600,             // the adapter could not be closed
    BACKEND_ERR_CHANNEL_OPEN = 0x1000,            // the channel could not be opened
    BACKEND_ERR_CHANNEL_QUEUES = 0x2000,          // the channel's queues could not be set up
    BACKEND_ERR_NO_CHANNEL = 0x3000,              // no channel with that handle or index
    BACKEND_ERR_PARAM_READ = 0x4000,              // a channel parameter could not be read
    BACKEND_ERR_PARAM_WRITE = 0x5000,             // a channel parameter could not be written
    BACKEND_ERR_PARAM_RANGE = 0x6000,             // a parameter value is out of range
    BACKEND_ERR_PARAM_UNSUPPORTED = 0x7000,       // the parameter is not supported
    BACKEND_ERR_CHANNEL_CLOSE = 0x8000,           // the channel could not be closed
    BACKEND_ERR_CHANNEL_START = 0x9000,           // the channel could not go on bus
    BACKEND_ERR_CHANNEL_STOP = 0xA000,            // the channel could not go off bus
    BACKEND_ERR_RECEIVE = 0xB000,                 // receiving failed
    BACKEND_ERR_NOT_STARTED = 0xD000,             // the channel is not started (Usbgate)
    BACKEND_ERR_NO_MESSAGE = 0xE000,              // nothing arrived within the time-out
    BACKEND_ERR_RECEIVE_OVERRUN = 0xF000,         // receive overrun (Usbgate)
    BACKEND_ERR_BUS_OFF = 0x20000,                // bus off
    BACKEND_ERR_TRANSMIT_QUEUE_FULL = 0x30000,    // transmit queue full
    BACKEND_ERR_SEND = 0x40000,                   // sending failed
    BACKEND_ERR_SEND_TIMEOUT = 0x50000,           // sending timed out
    BACKEND_ERR_BUS_HEAVY = 0x90000,              // bus heavy (Usbgate receive)
    BACKEND_ERR_BUS_LIGHT = 0xA0000,              // bus light (Usbgate receive)
    BACKEND_ERR_RECEIVE_QUEUE_OVERRUN = 0xB0000,  // receive queue overrun (Usbgate receive)
};

// ---------------------------------------------------------------------------------------------
// The sixteen exported names, in interface order.

enum BackendFunction : int {
    BACKEND_FN_INITIALIZE_LIB = 0,
    BACKEND_FN_GET_LIB_VERSION,
    BACKEND_FN_CLOSE_LIB,
    BACKEND_FN_GET_NUM_DEVICES,
    BACKEND_FN_DEVICE_GET_INFO,
    BACKEND_FN_DEVICE_OPEN,
    BACKEND_FN_DEVICE_CLOSE,
    BACKEND_FN_CHANNEL_OPEN,
    BACKEND_FN_CHANNEL_SET_PARAM,
    BACKEND_FN_CHANNEL_GET_PARAM,
    BACKEND_FN_CHANNEL_GET_STATUS,
    BACKEND_FN_CHANNEL_START,
    BACKEND_FN_CHANNEL_STOP,
    BACKEND_FN_CHANNEL_CLOSE,
    BACKEND_FN_CHANNEL_RECEIVE_MESSAGE,
    BACKEND_FN_CHANNEL_SEND_MESSAGE,
};
inline constexpr int kBackendFunctionCount = 16;

inline constexpr const char* kBackendFunctionNames[kBackendFunctionCount] = {
    "initializeLib",      "getLibVersion", "closeLib",    "getNumDevices",   "deviceGetInfo",
    "deviceOpen",         "deviceClose",   "channelOpen", "channelSetParam", "channelGetParam",
    "channelGetStatus",   "channelStart",  "channelStop", "channelClose",    "channelReceiveMessage",
    "channelSendMessage",
};

extern "C" {

// ---------------------------------------------------------------------------------------------
// CAN variant (Vcigate, Canlibgate, Usbgate).

// Opens the adapter library once per process and keeps the first mode; a call while initialised
// returns 0. BACKEND_ERR_LIBRARY_OPEN when the adapter library fails to open.
using InitializeLibFn = int (*)(int mode);
// The back-end's own version; BACKEND_ERR_NULL_POINTER for a null pointer.
using GetLibVersionFn = int (*)(int* major, int* minor);
// Ends the back-end for every user in the process.
using CloseLibFn = int (*)();
// The number of adapters.
using GetNumDevicesFn = int (*)(int* count);
// Fills the description of adapter number index (from 0).
using DeviceGetInfoFn = int (*)(int index, DeviceInfo* info);
// Opens adapter number index (from 0) and gives its device handle.
using DeviceOpenFn = int (*)(int index, int* device);
// Releases a device handle.
using DeviceCloseFn = int (*)(int device);
// Opens channel number channel (from 0) of the device and gives its channel handle.
using ChannelOpenFn = int (*)(int device, int channel, int* handle);
// Parameter kChannelParamBitRate only, as a BackendBitRate; values above kBackendBitRateMax give
// BACKEND_ERR_PARAM_RANGE, other ids BACKEND_ERR_PARAM_UNSUPPORTED.
using ChannelSetParamFn = int (*)(int handle, int id, unsigned* value);
// Reads parameter kChannelParamBitRate back as a BackendBitRate.
using ChannelGetParamFn = int (*)(int handle, int id, unsigned* value);
// Writes the ChannelStatus bits.
using ChannelGetStatusFn = int (*)(int handle, unsigned* status);
// Goes on bus.
using ChannelStartFn = int (*)(int handle);
// Goes off bus.
using ChannelStopFn = int (*)(int handle);
// Closes the channel and releases its handle.
using ChannelCloseFn = int (*)(int handle);
// Takes the next frame or adapter event, waiting up to timeoutMs (0: no wait): 0 with the frame
// filled, BACKEND_ERR_NO_MESSAGE when nothing arrived, BACKEND_ERR_RECEIVE on failure. At most 8
// data bytes are ever copied into the record.
using ChannelReceiveMessageFn = int (*)(int handle, int timeoutMs, ChannelMessage* frame);
// Sends one frame; 0 when the adapter accepted it. A remote frame goes out with length 0.
using ChannelSendMessageFn = int (*)(int handle, int timeoutMs, ChannelMessage* frame);

// ---------------------------------------------------------------------------------------------
// Text-line variant (the serial back-end, opened by Dravex2 with library type 0). The other eleven
// functions have the CAN variant's signatures; initializeLib gets 0.

// channelOpen takes a fourth argument; Dravex2 always passes kTextLineChannelOpenArg.
using TextLineChannelOpenFn = int (*)(int device, int channel, int arg, int* handle);
// channelSetParam / channelGetParam with id kChannelParamBitRate carry a SerialBaudCode as int.
using TextLineChannelSetParamFn = int (*)(int handle, int id, int* baudCode);
using TextLineChannelGetParamFn = int (*)(int handle, int id, int* baudCode);
// Sends one register text line that ends in one carriage return; length is the line's length in
// bytes without any NUL. 0 means the line was handed over.
using TextLineChannelSendMessageFn = int (*)(int handle, int timeoutMs, const char* line,
                                             std::uint8_t length);
// Waits up to timeoutMs for one received register text line. 0: buffer holds exactly one line,
// NUL-terminated, within kTextLineBufferSize bytes (a trailing carriage return may stay).
// BACKEND_ERR_NO_MESSAGE or BACKEND_TEXT_LINE_IDLE: nothing arrived. Any other result ends
// communication on the channel.
using TextLineChannelReceiveMessageFn = int (*)(int handle, int timeoutMs, char* buffer);

}  // extern "C"

inline constexpr int kTextLineChannelOpenArg = 1;
// Room of the receive buffer, NUL included.
inline constexpr std::size_t kTextLineBufferSize = 268;
// A text-line back-end's second "nothing arrived" receive result.
inline constexpr int BACKEND_TEXT_LINE_IDLE = 0x80000;

// Baud code of a serial back-end's channel parameter kChannelParamBitRate.
enum SerialBaudCode : int {
    SERIAL_BAUD_115200 = 0,
    SERIAL_BAUD_9600 = 1,
};

}  // namespace kinetra::backend
