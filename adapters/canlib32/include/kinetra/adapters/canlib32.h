// libcanlib32.so: the stand-in of the CANlib adapter library (canlib32.dll) over the virtual CAN
// bus, exporting the CANlib functions the Canlibgate back-end calls, by name.
//
// Channels: CANlib numbers channels across all adapters. KINETRA_CANLIB_CHANNELS lists the
// adapters as CARDTYPE:CHANNELS pairs, e.g. "1:2" (the default: one adapter of card type 1 with
// two channels) or "1:2,1:2,5:1". Channel k is on bus `can<k>` of the hub at KINETRA_CAN_HUB.
// Adapters are always present; the hub is needed only when a handle goes on bus.
//
// Model: any number of handles per channel (canOpenChannel; kCanOpenExclusive refuses others);
// each handle has its own receive FIFO (kCanlibReceiveCapacity) and transmit queue
// (kCanlibTransmitCapacity) and hears the bus while it is on bus; the channel is on the bus while
// one of its handles is. The bit rate is the channel's. canReadWait gives frames, error frames
// (kCanMsgErrorFrame, no data) and a FIFO overflow (a message with kCanMsgErrSwOverrun alone, where
// the gap is); bus-state changes show only in canReadStatus. canWrite never waits: frames wait in
// the transmit queue while the handle is off bus or bus-off, and a full queue gives
// kCanErrTxBufferOverflow. canBusOff drops what waits in the handle's queue; so does a channel
// whose bus is gone (its hub went away, or canBusOn found none), which also drops what is written
// until it reaches the hub again. A time stamp counts milliseconds since the handle went on bus.
//
// Failures: KINETRA_CANLIB_FAIL, or the hook kinetraCanlibFail, holds the failure table of
// kinetra/adapters/FailureTable.h with the function names below (default result kCanErrHardware;
// for canOpenChannel the result is the handle returned).
//
// Threads: every function may be called from any thread; a canReadWait that waits does not block
// a canWrite on the same handle, and canClose ends a canReadWait on the handle at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kinetra::adapters::canlib {

using CanStatus = int;
using CanHandle = int;

inline constexpr CanStatus kCanOk = 0;
inline constexpr CanStatus kCanErrParam = -1;
inline constexpr CanStatus kCanErrNoMessage = -2;
inline constexpr CanStatus kCanErrNotFound = -3;
inline constexpr CanStatus kCanErrNoChannels = -5;
inline constexpr CanStatus kCanErrTimeout = -7;
inline constexpr CanStatus kCanErrNotInitialized = -8;
inline constexpr CanStatus kCanErrInvalidHandle = -10;
inline constexpr CanStatus kCanErrTxBufferOverflow = -13;
inline constexpr CanStatus kCanErrHardware = -15;

// canOpenChannel flags.
inline constexpr int kCanOpenExclusive = 0x0008;

// Message flags (canReadWait, canWrite).
inline constexpr unsigned kCanMsgRtr = 0x0001;
inline constexpr unsigned kCanMsgStd = 0x0002;
inline constexpr unsigned kCanMsgExt = 0x0004;
inline constexpr unsigned kCanMsgWakeup = 0x0008;
inline constexpr unsigned kCanMsgNerr = 0x0010;
inline constexpr unsigned kCanMsgErrorFrame = 0x0020;
inline constexpr unsigned kCanMsgTxAck = 0x0040;
inline constexpr unsigned kCanMsgTxRq = 0x0080;
inline constexpr unsigned kCanMsgErrHwOverrun = 0x0200;
inline constexpr unsigned kCanMsgErrSwOverrun = 0x0400;

// canReadStatus bits.
inline constexpr unsigned long kCanStatErrorPassive = 0x0001;
inline constexpr unsigned long kCanStatBusOff = 0x0002;
inline constexpr unsigned long kCanStatErrorWarning = 0x0004;
inline constexpr unsigned long kCanStatErrorActive = 0x0008;
inline constexpr unsigned long kCanStatTxPending = 0x0010;
inline constexpr unsigned long kCanStatRxPending = 0x0020;
inline constexpr unsigned long kCanStatHwOverrun = 0x0200;
inline constexpr unsigned long kCanStatSwOverrun = 0x0400;

// canGetChannelData items.
inline constexpr int kCanDataCardType = 4;       // u32
inline constexpr int kCanDataChannelOnCard = 6;  // u32, from 0 on each adapter
inline constexpr int kCanDataCardSerial = 7;     // u64
inline constexpr int kCanDataVersion = 22;       // four u16 parts, the lowest first
inline constexpr int kCanDataManufacturer = 23;  // UTF-16 text, NUL-terminated
inline constexpr int kCanDataDescription = 25;   // UTF-16 text, NUL-terminated

inline constexpr unsigned long kCanInfinite = 0xFFFFFFFFUL;  // canReadWait waits for ever

inline constexpr std::size_t kCanlibReceiveCapacity = 8192;
inline constexpr std::size_t kCanlibTransmitCapacity = 512;

}  // namespace kinetra::adapters::canlib

extern "C" {

using kinetra::adapters::canlib::CanHandle;
using kinetra::adapters::canlib::CanStatus;

void canInitializeLibrary(void);
CanStatus canGetNumberOfChannels(int* channelCount);
CanStatus canGetChannelData(int channel, int item, void* buffer, std::size_t bufferSize);
// A handle (>= 0) or a negative CanStatus.
CanHandle canOpenChannel(int channel, int flags);
// bitRate in bit/s, 1000..1000000.
CanStatus canSetBitrate(CanHandle handle, int bitRate);
// Any pointer may be null.
CanStatus canGetBusParams(CanHandle handle, long* frequency, unsigned int* tseg1, unsigned int* tseg2,
                          unsigned int* sjw, unsigned int* samples, unsigned int* syncMode);
CanStatus canReadStatus(CanHandle handle, unsigned long* flags);
CanStatus canBusOn(CanHandle handle);
CanStatus canBusOff(CanHandle handle);
CanStatus canClose(CanHandle handle);
// Waits up to timeoutMs (kCanInfinite: for ever); kCanErrNoMessage when nothing came. msg gets at
// most 8 bytes; any pointer may be null.
CanStatus canReadWait(CanHandle handle, long* id, void* msg, unsigned int* dlc, unsigned int* flag,
                      unsigned long* time, unsigned long timeoutMs);
// flag: kCanMsgStd or kCanMsgExt, plus kCanMsgRtr for a remote frame.
CanStatus canWrite(CanHandle handle, long id, void* msg, unsigned int dlc, unsigned int flag);
// Closes every handle and ends the library until the next canInitializeLibrary.
CanStatus canUnloadLibrary(void);

// Test hook: replaces the failure table (see above); 0, or -1 for a malformed table.
int kinetraCanlibFail(const char* table);

}  // extern "C"
