// libpcan_usb.so: the stand-in of the single-adapter USB library (pcan_usb.dll) over the virtual
// CAN bus.
//
// The maker's library is imported by ordinal and drives one adapter with one channel. On Linux
// this one exports its functions by name; kPcanFunctions maps each ordinal the Usbgate back-end
// uses to its name. The adapter's channel is on bus `can0` of the hub at KINETRA_CAN_HUB. A second
// adapter, on `can1`, answers to the same functions with the prefix `pcan2` (kPcan2Functions), as
// a second copy of the library would.
//
// Model: pcanInit puts the channel on the bus at the bit-timing word's rate (and, called again,
// changes the rate and empties the queues); frame type kPcanInitStandard hears and sends 11-bit
// frames only. pcanRead never waits: kPcanQueueEmpty when nothing is queued, kPcanQueueOverrun
// once after the receive queue (kPcanReceiveCapacity) overflowed; bus-state changes and error
// frames come as status messages (kPcanMessageStatus, data[3] the kPcan* status bits). pcanWrite
// sends at once, or kPcanBusOff while the bus is off. pcanStatus tells the bus state. Before
// pcanInit and after pcanClose, reads, writes and the status give kPcanNoDriver. The adapter is
// always present: pcanVersionInfo answers without the hub.
//
// Failures: KINETRA_PCAN_USB_FAIL, or the hook kinetraPcanFail, holds the failure table of
// kinetra/adapters/FailureTable.h with the function names below (default result kPcanIllegalHw).
//
// Threads: a read or write may come from any thread while another one polls; pcanInit and
// pcanClose are not made concurrently with other calls on the same adapter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kinetra::adapters::pcan {

using PcanResult = std::uint32_t;

inline constexpr PcanResult kPcanOk = 0;
inline constexpr PcanResult kPcanTransmitFull = 0x0001;
inline constexpr PcanResult kPcanOverrun = 0x0002;
inline constexpr PcanResult kPcanBusLight = 0x0004;
inline constexpr PcanResult kPcanBusHeavy = 0x0008;
inline constexpr PcanResult kPcanBusOff = 0x0010;
inline constexpr PcanResult kPcanQueueEmpty = 0x0020;
inline constexpr PcanResult kPcanQueueOverrun = 0x0040;
inline constexpr PcanResult kPcanQueueTransmitFull = 0x0080;
inline constexpr PcanResult kPcanRegisterTest = 0x0100;
inline constexpr PcanResult kPcanNoDriver = 0x0200;
inline constexpr PcanResult kPcanIllegalHw = 0x1400;  // no adapter or no bus (the hub does not answer)
inline constexpr PcanResult kPcanResource = 0x2000;
inline constexpr PcanResult kPcanIllegalParameterValue = 0x8000;

// Message types.
inline constexpr std::uint8_t kPcanMessageStandard = 0x00;
inline constexpr std::uint8_t kPcanMessageRemote = 0x01;
inline constexpr std::uint8_t kPcanMessageExtended = 0x02;
inline constexpr std::uint8_t kPcanMessageStatus = 0x80;

// pcanInit frame types.
inline constexpr int kPcanInitStandard = 0;
inline constexpr int kPcanInitExtended = 1;

inline constexpr std::size_t kPcanVersionTextSize = 260;
inline constexpr std::size_t kPcanReceiveCapacity = 32768;

#pragma pack(push, 1)
struct PcanMessage {
    std::uint32_t id;
    std::uint8_t type;    // kPcanMessage* (remote | extended for an extended remote frame)
    std::uint8_t length;  // 0..8
    std::uint8_t data[8];
};
#pragma pack(pop)
static_assert(sizeof(PcanMessage) == 14);

struct PcanFunction {
    int ordinal;
    const char* name;
};
inline constexpr PcanFunction kPcanFunctions[] = {
    {1, "pcanClose"},       {2, "pcanInit"},  {3, "pcanRead"},         {5, "pcanStatus"},
    {6, "pcanVersionInfo"}, {7, "pcanWrite"}, {10, "pcanResetClient"},
};
inline constexpr PcanFunction kPcan2Functions[] = {
    {1, "pcan2Close"},       {2, "pcan2Init"},  {3, "pcan2Read"},         {5, "pcan2Status"},
    {6, "pcan2VersionInfo"}, {7, "pcan2Write"}, {10, "pcan2ResetClient"},
};

}  // namespace kinetra::adapters::pcan

extern "C" {

using kinetra::adapters::pcan::PcanMessage;
using kinetra::adapters::pcan::PcanResult;

// 1: takes the adapter off the bus.
PcanResult pcanClose(void);
// 2: (re)initialises at the bit-timing word BTR0 * 256 + BTR1 with frame type kPcanInit*.
PcanResult pcanInit(std::uint16_t btr0btr1, int frameType);
// 3: the next message without waiting.
PcanResult pcanRead(PcanMessage* message);
// 5: the bus state: kPcanOk, kPcanBusHeavy (error warning or passive) or kPcanBusOff.
PcanResult pcanStatus(void);
// 6: four lines separated by line feeds: version, driver, channel, manufacturer (text of at least
// kPcanVersionTextSize bytes).
PcanResult pcanVersionInfo(char* text);
// 7: sends one message.
PcanResult pcanWrite(const PcanMessage* message);
// 10: empties the receive queue.
PcanResult pcanResetClient(void);

PcanResult pcan2Close(void);
PcanResult pcan2Init(std::uint16_t btr0btr1, int frameType);
PcanResult pcan2Read(PcanMessage* message);
PcanResult pcan2Status(void);
PcanResult pcan2VersionInfo(char* text);
PcanResult pcan2Write(const PcanMessage* message);
PcanResult pcan2ResetClient(void);

// Test hook: replaces the failure table (see above); 0, or -1 for a malformed table.
int kinetraPcanFail(const char* table);

}  // extern "C"
