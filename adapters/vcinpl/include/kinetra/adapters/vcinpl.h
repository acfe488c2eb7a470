// libvcinpl.so: the stand-in of the VCI adapter library (vcinpl.dll) over the virtual CAN bus.
//
// The maker's library is imported by ordinal; on Linux this one exports each function by name,
// and kVciFunctions maps every ordinal the Vcigate back-end uses to its name, so the back-end keeps
// its ordinal table and resolves names with dlsym.
//
// Adapters: KINETRA_VCINPL_DEVICES lists the devices and their CAN controllers, e.g. "2" (the
// default: one device with two controllers) or "2,1". Controllers are numbered across the devices
// from 0; controller k is on bus `can<k>` of the hub at KINETRA_CAN_HUB. Devices are always
// present; the hub is needed only when a controller starts.
//
// Model: a device has controllers; a controller is opened once for control (4000, exclusive) and
// any number of times as a message channel (4100). A channel receives only once set up (4104) and
// activated (4105), and only while its controller is started (4007): the controller is on the bus
// only then. A started controller puts an information message (type 1, data[0] 1) in every active
// channel, a stop one with data[0] 2. Error frames arrive as type 2 (data[0] kVciErrorFrameOther),
// bus-state changes as type 3 with data[0] the new line-status bits, a receive FIFO that
// overflowed as type 3 with data[0] kVciStatusOverrun, where the gap is. Frames sent while the
// controller is stopped or bus-off wait in the channel's transmit FIFO; a full FIFO makes the
// send wait up to its time-out. Stopping the controller (4007 with 0, 4005) drops what waits;
// so does a controller whose bus is gone (its hub went away, or a start found none), which also
// drops what is sent until it reaches the hub again.
//
// Failures: KINETRA_VCINPL_FAIL, or the hook kinetraVciFail, holds the failure table of
// kinetra/adapters/FailureTable.h with the function names below (default result
// kVciErrorUnexpected).
//
// Threads: every function may be called from any thread; a read that waits does not block a
// send on the same channel, and closing a channel ends a read that waits on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kinetra::adapters::vci {

using VciResult = std::uint32_t;
using VciHandle = std::uint32_t;  // 0 is no handle

inline constexpr VciResult kVciOk = 0;
inline constexpr VciResult kVciErrorUnexpected = 0xE0010001;
inline constexpr VciResult kVciErrorInvalidHandle = 0xE0010003;
inline constexpr VciResult kVciErrorInvalidArgument = 0xE0010004;
inline constexpr VciResult kVciErrorInvalidState = 0xE0010005;
inline constexpr VciResult kVciErrorAccessDenied = 0xE0010007;
inline constexpr VciResult kVciErrorNoBus = 0xE0010009;  // no hub answers when a controller starts
inline constexpr VciResult kVciErrorTimeout = 0xE001000B;
inline constexpr VciResult kVciErrorNoMoreItems = 0xE001000F;
inline constexpr VciResult kVciErrorNoMessage = 0xE0010012;  // read with time-out 0 and an empty FIFO
inline constexpr VciResult kVciErrorNotInitialized = 0xE0010014;

// Message types (information word bits 0..7).
inline constexpr std::uint8_t kVciMessageData = 0;
inline constexpr std::uint8_t kVciMessageInfo = 1;
inline constexpr std::uint8_t kVciMessageError = 2;
inline constexpr std::uint8_t kVciMessageStatus = 3;
// Information word bits beyond the type.
inline constexpr std::uint32_t kVciInfoLengthShift = 16;  // bits 16..19: data length
inline constexpr std::uint32_t kVciInfoLengthMask = 0xFU << kVciInfoLengthShift;
inline constexpr std::uint32_t kVciInfoRemote = 1U << 22;
inline constexpr std::uint32_t kVciInfoExtended = 1U << 23;
// data[0] of information messages.
inline constexpr std::uint8_t kVciInfoStart = 1;
inline constexpr std::uint8_t kVciInfoStop = 2;
// data[0] of error messages.
inline constexpr std::uint8_t kVciErrorFrameOther = 7;

// Controller operating modes (4005), combined as needed: the frame formats the controller receives.
inline constexpr std::uint8_t kVciModeStandard = 1;  // frames with 11-bit identifiers
inline constexpr std::uint8_t kVciModeExtended = 2;  // frames with 29-bit identifiers
// Line-status bits (4003, 4103; also data[0] of status messages).
inline constexpr std::uint32_t kVciStatusTransmitPending = 0x01;
inline constexpr std::uint32_t kVciStatusOverrun = 0x02;
inline constexpr std::uint32_t kVciStatusErrorWarning = 0x04;
inline constexpr std::uint32_t kVciStatusBusOff = 0x08;
inline constexpr std::uint32_t kVciStatusInitMode = 0x10;

inline constexpr std::uint32_t kVciInfinite = 0xFFFFFFFF;  // a time-out that waits for ever

#pragma pack(push, 1)

// A device in the enumeration (2002).
struct VciDeviceInfo {
    std::uint64_t deviceId;  // what 3000 opens
    char description[128];   // NUL-terminated 8-bit texts
    char manufacturer[128];
    char hardwareId[64];  // unique hardware id
    std::uint16_t versionMajor;
    std::uint16_t versionMinor;
};
static_assert(sizeof(VciDeviceInfo) == 8 + 128 + 128 + 64 + 2 + 2);

// A device's capabilities (3004): the first field is the number of CAN controllers.
struct VciDeviceCaps {
    std::uint16_t controllerCount;
    std::uint16_t reserved;
    std::uint32_t features;
};
static_assert(sizeof(VciDeviceCaps) == 8);

// A controller's line status (4003).
struct VciLineStatus {
    std::uint8_t operatingMode;
    std::uint8_t btr0;
    std::uint8_t btr1;
    std::uint8_t busLoad;  // percent
    std::uint32_t status;  // kVciStatus* bits
};
static_assert(sizeof(VciLineStatus) == 8);

// A message channel's status (4103): the line status plus its FIFOs.
struct VciChannelStatus {
    VciLineStatus line;
    std::uint8_t activated;
    std::uint8_t rxOverrun;
    std::uint8_t rxFillPercent;
    std::uint8_t txFillPercent;
};
static_assert(sizeof(VciChannelStatus) == 12);

// A CAN message (4110, 4111).
struct VciMessage {
    std::uint32_t timestamp;  // µs since the controller started; 0 when sending
    std::uint32_t identifier;
    std::uint32_t info;  // type, length, remote and extended bits as above
    std::uint8_t data[8];
};
static_assert(sizeof(VciMessage) == 20);
static_assert(offsetof(VciMessage, identifier) == 4 && offsetof(VciMessage, info) == 8 &&
              offsetof(VciMessage, data) == 12);

#pragma pack(pop)

// The functions by ordinal, as the back-end names them.
struct VciFunction {
    int ordinal;
    const char* name;
};
inline constexpr VciFunction kVciFunctions[] = {
    {1000, "vciInitialize"},         {2000, "vciEnumOpen"},           {2002, "vciEnumNext"},
    {2001, "vciEnumClose"},          {3000, "vciDeviceOpen"},         {3004, "vciDeviceGetCaps"},
    {3002, "vciDeviceClose"},        {4100, "vciChannelOpen"},        {4104, "vciChannelInitialize"},
    {4105, "vciChannelActivate"},    {4000, "vciControlOpen"},        {4005, "vciControlInitialize"},
    {4003, "vciControlGetStatus"},   {4103, "vciChannelGetStatus"},   {4007, "vciControlStart"},
    {4110, "vciChannelReadMessage"}, {4111, "vciChannelSendMessage"}, {4101, "vciChannelClose"},
    {4001, "vciControlClose"},
};

}  // namespace kinetra::adapters::vci

extern "C" {

using kinetra::adapters::vci::VciChannelStatus;
using kinetra::adapters::vci::VciDeviceCaps;
using kinetra::adapters::vci::VciDeviceInfo;
using kinetra::adapters::vci::VciHandle;
using kinetra::adapters::vci::VciLineStatus;
using kinetra::adapters::vci::VciMessage;
using kinetra::adapters::vci::VciResult;

// 1000: initialises the library; further calls succeed and change nothing.
VciResult vciInitialize(void);
// 2000, 2002, 2001: walks the devices; 2002 gives kVciErrorNoMoreItems after the last one.
VciResult vciEnumOpen(VciHandle* enumeration);
VciResult vciEnumNext(VciHandle enumeration, VciDeviceInfo* info);
VciResult vciEnumClose(VciHandle enumeration);
// 3000, 3004, 3002: a device by the id from its enumeration record.
VciResult vciDeviceOpen(const std::uint64_t* deviceId, VciHandle* device);
VciResult vciDeviceGetCaps(VciHandle device, VciDeviceCaps* caps);
VciResult vciDeviceClose(VciHandle device);
// 4100: a message channel on controller `controller` (from 0) of the device.
VciResult vciChannelOpen(VciHandle device, std::uint32_t controller, std::uint8_t exclusive,
                         VciHandle* channel);
// 4104: the channel's FIFOs: receive and transmit sizes in messages (1..65535) and thresholds.
VciResult vciChannelInitialize(VciHandle channel, std::uint16_t rxSize, std::uint16_t rxThreshold,
                               std::uint16_t txSize, std::uint16_t txThreshold);
// 4105: activates (1) or deactivates (0) the channel's reception.
VciResult vciChannelActivate(VciHandle channel, std::uint8_t enable);
// 4000: controller `controller` of the device for control; one user at a time.
VciResult vciControlOpen(VciHandle device, std::uint32_t controller, VciHandle* control);
// 4005: operating mode and bus timing; stops a started controller.
VciResult vciControlInitialize(VciHandle control, std::uint8_t mode, std::uint8_t btr0, std::uint8_t btr1);
// 4003, 4103: statuses.
VciResult vciControlGetStatus(VciHandle control, VciLineStatus* status);
VciResult vciChannelGetStatus(VciHandle channel, VciChannelStatus* status);
// 4007: starts (1: on the bus) or stops (0) the controller.
VciResult vciControlStart(VciHandle control, std::uint8_t start);
// 4110: the next message, waiting up to timeoutMs (kVciInfinite: for ever).
VciResult vciChannelReadMessage(VciHandle channel, std::uint32_t timeoutMs, VciMessage* message);
// 4111: queues a data message (type 0), waiting up to timeoutMs for room.
VciResult vciChannelSendMessage(VciHandle channel, std::uint32_t timeoutMs, const VciMessage* message);
// 4101, 4001.
VciResult vciChannelClose(VciHandle channel);
VciResult vciControlClose(VciHandle control);

// Test hook: replaces the failure table (see above); 0, or -1 for a malformed table.
int kinetraVciFail(const char* table);

}  // extern "C"
