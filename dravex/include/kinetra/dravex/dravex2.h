// Dravex2: drive communication through an interface back-end.
//
// The library loads a back-end library (the serial back-end with text lines, or a CAN back-end with
// register frames), opens its devices and channels, runs two threads per started channel, keeps one
// node record per (channel, node id 1..127) with a cache of the drive's registers, and offers
// register reads and writes and register event handlers. Every export has the C calling convention
// and returns a 32-bit status word: 0, a DRX_ERR_* error (top bits 11) or a DRX_WARN_* warning (top
// bits 10). A non-zero back-end result comes back as DRX_ERR_BACKEND_BASE | code (DrxBackendError),
// except from drxCILibInit, which returns initializeLib's result unchanged.
//
// Handles: library, device, channel and node handles are small positive ints from per-table
// counters that start at 1 and never give a value twice; a closed (or freed) handle is never valid
// again. Opening a channel makes its 127 node records at once (node handles in blocks of 127, from
// one counter shared by all channels); closing a channel deletes them, closing a device deletes its
// channels. Records given to a call belong to the caller; the library copies what it keeps.
//
// Threads:
// - Any caller thread may call any export. Exports block only where said: register reads (up to
//   their time-out; the drive-profile getters and drxMCCEDCSetModeOfOperation are reads),
//   drxMCConnect (two reads), drxCIChannelEnumMC (its wait), the motion commands and waits (their
//   reads, then up to their time-out for the drive's statusword), drxCIChannelStopComm,
//   drxCIChannelClose and drxCIDeviceClose (they join the channel threads; the receive thread is
//   back within one 50 ms receive slice, the dispatch thread once a running register event handler
//   returns), and every back-end call (as long as the back-end takes).
// - Per started channel a receive thread takes messages from the back-end in slices of at most
//   50 ms and queues them (at most kDrxReceiveQueueLimit), and a dispatch thread applies queued
//   messages to the node caches and releases the readers. A value whose register has no event
//   handler, arriving while nothing is queued or being applied, the receive thread applies itself,
//   so that its reader is released without waking the dispatch thread; the order of the values
//   stays the order of arrival. Both run at the highest priority the process may set.
// - On a text-line channel a register read that waits for its answer takes the back-end's receive
//   itself whenever no other thread is in it and no received value waits for the dispatch thread
//   (one thread at a time; each applies or queues what it receives before it lets go, so the order
//   stays the order of arrival), and the receive thread stays out of it while reads wait and for
//   2 ms after the last one ended; lines that arrive meanwhile wait in the back-end. A receive
//   error that a read meets is reported and ends the channel on the receive thread, as if that had
//   met it.
// - Register event handlers run on the channel's dispatch thread, after the cache was updated and
//   the readers released, with no lock of the library held. A handler that reads a register of its
//   own channel waits until its own time-out: the answer is applied only after the handler returns.
// - The channel callback runs on the channel threads, and on the caller's thread for the comm-status
//   changes a start or stop request causes; never with a lock of the library held. It gets the
//   comm-status changes in the order they happened, one call after the other: a change made while
//   the callback still runs for an earlier one on another of these threads is given to it by that
//   thread, once the earlier call returned.
// - Handlers and callbacks must not start, stop or close their own channel or device: such a call
//   returns DRX_ERR_CHANNEL_STATE (a thread cannot join itself).
//
// Locks (outermost first): device table, channel table, node table, a node's cache lock (which also
// guards its handlers and waiters). Per channel: a control lock serialising start, stop and close; a
// status lock around the flag word, and under it a report lock around the comm-status changes not
// yet given to the callback (never held while the callback runs); a turn lock around who is in the
// back-end's receive (held alone and briefly, never around a back-end call); a queue lock around
// the receive queue (and around a value the receive or reading thread applies itself), taken before
// a node's cache lock; a send lock around each back-end send (sends on one channel never overlap),
// under which a read enters its request with its node (cache lock) in line order. Each table lock
// is held only to look up, insert or remove a record; a looked-up record stays alive while a call
// uses it, even when another thread closes it meanwhile. Back-end calls other than sends run under
// no lock of the library.
//
// Stop and close every channel before the process exits or the library is unloaded.
#pragma once

#include <cstdint>

#include "kinetra/backend/BackendInterface.h"

// ---------------------------------------------------------------------------------------------
// Status words

inline constexpr int DRX_OK = 0;
inline constexpr int DRX_ERR_BACKEND_BASE = static_cast<int>(0xC0100000u);
inline constexpr int DRX_ERR_BACKEND_FUNCTION = static_cast<int>(0xC0200001u);
inline constexpr int DRX_ERR_FREE_LIBRARY = static_cast<int>(0xC0200002u);
inline constexpr int DRX_ERR_FAILED = static_cast<int>(0xC0200003u);
inline constexpr int DRX_ERR_INVALID_ARGUMENT = static_cast<int>(0xC0200004u);
inline constexpr int DRX_ERR_UNKNOWN_DEVICE = static_cast<int>(0xC0200005u);
inline constexpr int DRX_ERR_UNKNOWN_CHANNEL = static_cast<int>(0xC0200007u);
inline constexpr int DRX_ERR_UNKNOWN_NODE = static_cast<int>(0xC020000Bu);
inline constexpr int DRX_ERR_NOT_CONNECTED = static_cast<int>(0xC020000Cu);
inline constexpr int DRX_ERR_BAD_SELECTOR = static_cast<int>(0xC020000Du);
inline constexpr int DRX_ERR_CHANNEL_STATE = static_cast<int>(0xC0200020u);
inline constexpr int DRX_WARN_TIMEOUT = static_cast<int>(0x8020000Au);
inline constexpr int DRX_WARN_NO_VALUE = static_cast<int>(0x8020000Eu);
inline constexpr int DRX_WARN_QUEUE_FULL = static_cast<int>(0x80200030u);
inline constexpr int DRX_WARN_DISPATCH_FAILED = static_cast<int>(0x80200040u);

// A non-zero back-end result as the exports return it.
constexpr int DrxBackendError(int backendCode) {
    return static_cast<int>(static_cast<unsigned>(DRX_ERR_BACKEND_BASE) | static_cast<unsigned>(backendCode));
}
constexpr bool DrxIsError(int status) {
    return (static_cast<unsigned>(status) >> 30) == 3u;
}
constexpr bool DrxIsWarning(int status) {
    return (static_cast<unsigned>(status) >> 30) == 2u;
}

// ---------------------------------------------------------------------------------------------
// Codes

inline constexpr int kDrxVersionMajor = 1;
inline constexpr int kDrxVersionMinor = 1;

// Library type of a loaded back-end: which encoding its channels carry (given to drxCILibLoad,
// passed to the back-end's initializeLib).
enum DrxLibraryType : int {
    DRX_LIBRARY_TEXT_LINES = 0,  // register text lines through the serial back-end
    DRX_LIBRARY_CAN_11BIT = 1,   // register frames without the 29-bit flag
    DRX_LIBRARY_CAN_29BIT = 2,   // register frames with the 29-bit flag
};

// Comm status of a channel (drxCIChannelGetCommStatus, channel callback kind DRX_CALLBACK_COMM_STATUS).
enum DrxCommStatus : int {
    DRX_COMM_IDLE = 0,         // idle or starting
    DRX_COMM_RUNNING = 1,      // both channel threads run
    DRX_COMM_ERROR_ALIVE = 2,  // error, threads still ending
    DRX_COMM_ERROR = 3,        // error, threads ended; stays until the channel is closed
    DRX_COMM_STOPPING = 4,
    DRX_COMM_STOPPED = 5,  // threads ended after a stop request (the stop then returns to idle)
};

// Kind argument of the channel callback.
enum DrxCallbackKind : int {
    DRX_CALLBACK_BUS_EVENT = 0,    // value: identifier field of a CAN status or error event
    DRX_CALLBACK_FAULT = 1,        // value: a raw back-end receive result that ended the channel,
                                   // DRX_WARN_QUEUE_FULL or DRX_WARN_DISPATCH_FAILED
    DRX_CALLBACK_COMM_STATUS = 2,  // value: the new DrxCommStatus
};

// Selector of drxMCSetParam / drxMCGetParam.
enum DrxNodeParam : int {
    DRX_PARAM_SETPOINT_ACK_TIMEOUT = 0,  // ms, 2000 when the node record is made
    DRX_PARAM_SEND_TIMEOUT = 1,          // ms handed to the back-end's send, 1000 when made
};

inline constexpr int kDrxMinNodeId = 1;
inline constexpr int kDrxMaxNodeId = 127;
inline constexpr int kDrxNodesPerChannel = 127;
// Messages a channel's receive queue holds before it drops and reports DRX_WARN_QUEUE_FULL.
inline constexpr int kDrxReceiveQueueLimit = 65536;
// Longest wait handed to the back-end's receive, so that a stop is noticed quickly.
inline constexpr int kDrxReceiveSliceMs = 50;
// Drives answer within milliseconds, or not at all. Reads no longer give up an owed answer after
// this long: the answer to a read that gave up stays owed, however late, until it comes or a later
// answer shows it lost (see the reads below). Kept for callers that use the figure.
inline constexpr int kDrxLateAnswerLimitMs = 3000;

// The channel callback; its result is ignored.
typedef int (*DrxChannelCallback)(int kind, int value);
// A register event handler: node id and the register value's low and high 32 bits; result ignored.
typedef int (*DrxRegisterEventHandler)(int nodeId, std::uint32_t valueLow, std::uint32_t valueHigh);

#if defined(DRAVEX2_BUILD)
#define DRX_API __attribute__((visibility("default")))
#else
#define DRX_API
#endif

extern "C" {

// ---------------------------------------------------------------------------------------------
// Library

// Returns 0 and changes nothing; callers call it first.
DRX_API int drxInit();
// Writes version 1.1; DRX_ERR_INVALID_ARGUMENT, writing nothing, when either pointer is null.
DRX_API int drxGetVersion(int* major, int* minor);
// Returns 0 and changes nothing.
DRX_API int drxClose();

// ---------------------------------------------------------------------------------------------
// Back-end libraries. A library handle names one load; an unknown or freed handle makes the calls
// below return DRX_ERR_BACKEND_FUNCTION, as does a back-end that lacks the function needed.

// Loads a back-end library (UTF-16 path). A path with a '/' is loaded as given; a bare name such as
// "RS232.dll" maps to librs232.so beside libdravex2.so (never the working folder). Returns the new
// library handle with its library type, or 0 when the library cannot be loaded (or path is null).
DRX_API int drxCILibLoad(const char16_t* path, int libraryType);
// initializeLib(library type); its result unchanged.
DRX_API int drxCILibInit(int library);
// getLibVersion(major, minor).
DRX_API int drxCILibGetVersion(int library, int* major, int* minor);
// closeLib().
DRX_API int drxCILibClose(int library);
// Ends this load's use of the library: the handle is invalid from now on; the library is unloaded
// once no channel thread uses it any more. DRX_ERR_FREE_LIBRARY for an unknown or freed handle.
DRX_API int drxCILibFree(int library);
// getNumDevices(count).
DRX_API int drxCIGetNumDevices(int library, int* count);
// Clears *info, then deviceGetInfo(index, info). DRX_ERR_INVALID_ARGUMENT for a null record.
DRX_API int drxCIDeviceGetInfo(int library, int index, kinetra::backend::DeviceInfo* info);

// ---------------------------------------------------------------------------------------------
// Devices and channels

// deviceOpen(index), then enters the device and writes its handle; the same back-end device of the
// same library handle gives the existing device handle. DRX_ERR_FAILED for a null pointer (checked
// before the back-end is called).
DRX_API int drxCIDeviceOpen(int library, int index, int* device);
// Stops and deletes the device's channel records (no back-end channelClose), then deviceClose; the
// device record is removed only when the back-end closed it.
DRX_API int drxCIDeviceClose(int device);
// channelOpen (text lines: (device, index, 1, &h); CAN: (device, index, &h)), then makes the channel
// record with its 127 node records. DRX_ERR_FAILED for any other library type (nothing opened) or
// when a record for that back-end channel exists (the back-end channel stays open);
// DRX_ERR_INVALID_ARGUMENT for a null pointer.
DRX_API int drxCIChannelOpen(int device, int index, int* channel);
// channelGetStatus(status).
DRX_API int drxCIChannelGetStatus(int channel, unsigned* status);
// Stops the channel's threads if they run, then channelClose; on success deletes the channel record
// and its node records. Blocks while the threads end.
DRX_API int drxCIChannelClose(int channel);
// channelSetParam(id, value); id 0 takes the bit rate (CAN: BackendBitRate as unsigned; text lines:
// SerialBaudCode as int).
DRX_API int drxCIChannelSetParams(int channel, int id, void* value);
// channelGetParam(id, value).
DRX_API int drxCIChannelGetParams(int channel, int id, void* value);
// Stores the callback (may be null), checks the channel is idle (else DRX_ERR_CHANNEL_STATE, back-end
// not called), channelStart, then starts the receive and dispatch threads. Comm status becomes
// DRX_COMM_RUNNING once both run; the call does not wait for that. DRX_ERR_FAILED when a thread
// cannot start (the channel is then idle and startable again).
DRX_API int drxCIChannelStartComm(int channel, DrxChannelCallback callback);
// Only while running (else DRX_ERR_CHANNEL_STATE, back-end not called): asks both threads to end,
// joins them (blocks about one receive slice), empties the queue, then channelStop. The channel is
// idle again and can be started again.
DRX_API int drxCIChannelStopComm(int channel);
// Writes the DrxCommStatus.
DRX_API int drxCIChannelGetCommStatus(int channel, int* status);
// Lists the drives that answer: clears the cached node id (0x2000.1) of nodes 1..127, sends one read
// request of 0x2000.1 to node 0, sleeps waitMs, then appends the low byte of every non-zero cached
// 0x2000.1 in node order to ids (room for 127) and writes their number to *count. A send error is
// returned at once and *count is not written (DRX_ERR_CHANNEL_STATE when the channel is not running).
DRX_API int drxCIChannelEnumMC(int channel, std::uint8_t* ids, int* count, int waitMs);

// ---------------------------------------------------------------------------------------------
// Nodes and registers. A register is index | subindex << 16.
// Node checks: DRX_ERR_UNKNOWN_NODE when the handle is not in the node table,
// DRX_ERR_NOT_CONNECTED when the node is not connected.
// Reads send a read request and wait up to their time-out (negative counts as 0) for its answer: 0,
// DRX_WARN_TIMEOUT, or the send's error. Reads of a register that is not cached fail with
// DRX_ERR_FAILED before anything is sent. Writes are sent and not awaited: 0 means the back-end
// accepted the message.
//
// A read returns the value the drive answered to it, or fails. It never returns an answer owed to
// another request: not however many reads gave up, not however late their answers come, not across
// a restart of the channel, and not a value the drive sent by itself. What holds:
// - The drive answers requests in the order they came. It also sends its statusword and its error
//   field by itself, and such a value looks like an answer. So a value settles no request by itself.
// - A read takes the first value of its register that arrives once no earlier request of that
//   register is owed. Its request stays owed all the same. Every value still reaches the cache and
//   the handlers.
// - Only the answer of a marker register is certain: the device type 0x1000.0 and the identity
//   0x1018.1 to 0x1018.4, which every drive answers and never sends by itself. It settles every
//   request sent before it.
// - When a request of the register is owed (of a marker register: one whose reader gave up), a read
//   first sends up to four marker reads, never of the register read, in an order the owed requests
//   cannot answer. Their answers come after every owed one, or show it lost. When four cannot
//   tell, the read may time out; the reads after it get back in step. A register read twice in a
//   row thus costs one marker read more the second time. A read also sends markers once 64
//   requests are owed.
// - A node prefers the marker registers its drive answers: one whose request went unanswered while
//   a later marker was answered goes to the back of its order.
// - A write counts the statusword and the error field as owed: a read of them after the write
//   sends a marker first and takes no value the drive sent before it took the write.
// - Neither time (kDrxLateAnswerLimitMs plays no part) nor reading a marker register again gives up
//   an owed answer.
// - A node keeps 256 owed requests at most. A read that would go beyond folds them into a barrier.
//   While the barrier stands, no value is taken for a read and no read sends its own request: each
//   sends the barrier's markers (at most every 100 ms while they go unanswered) and waits up to its
//   time-out until the node is back in step. Then it sends its request and waits up to its time-out
//   again for the answer, else fails with DRX_WARN_TIMEOUT.
// - The barrier sends a run of marker reads, of three marker registers at most, in an order the
//   folded requests cannot answer. A run whose next marker stays unanswered while the drive answers
//   others, or whose last marker stays unanswered, gives way to a run without that register, among
//   the same three at most. Once a run is answered in order, the barrier reads the marker registers
//   that no run asked (two at least), in turn: the first answer settles it. So once the drive
//   answers again, the node gets back in step however many answers were lost, also when it never
//   answers one of the marker registers.
// - A start of the channel discards the line's input but keeps what the nodes owe, as answers to
//   requests sent before it may still come. A channel closed and opened again (itself or with its
//   device) on the same library, device index and channel index hands what its nodes owed to the
//   nodes of the new one. Freeing the library forgets it.

// Marks node nodeId (1..127, else DRX_ERR_FAILED) of the channel connected and writes its handle
// (DRX_ERR_INVALID_ARGUMENT for a null pointer), then reads 0x1003.1 and 0x6041.0 with the time-out;
// returns the first read error (the node stays connected) or 0.
DRX_API int drxMCConnect(int channel, int nodeId, int timeoutMs, int* node);
// Clears the connected mark; cache, handlers and handle stay, and values keep reaching the cache.
DRX_API int drxMCDisconnect(int node);
// Sets a DrxNodeParam; DRX_ERR_BAD_SELECTOR for another selector.
DRX_API int drxMCSetParam(int node, int which, const int* value);
// Reads a DrxNodeParam; DRX_ERR_BAD_SELECTOR for another selector.
DRX_API int drxMCGetParam(int node, int which, int* value);
// Writes the first size bytes of *value (size 1, 2, 4 or 8, else DRX_ERR_INVALID_ARGUMENT, as for a
// null value). The register need not be cached.
DRX_API int DravexMCSetRegister(int node, std::uint16_t index, std::uint8_t subindex, const void* value,
                                int size);
// Reads the register and copies the value's low size bytes to *out (size 1, 2, 4 or 8, else
// DRX_ERR_INVALID_ARGUMENT, as for a null out); *out is untouched unless the read succeeds.
DRX_API int DravexMCGetRegister(int node, std::uint16_t index, std::uint8_t subindex, void* out, int size,
                                int timeoutMs);
// Installs (replaces) the node's handler for the register; null removes it. Called only for cached
// registers.
DRX_API int DravexMCSetEventHandler(int node, std::uint16_t index, std::uint8_t subindex,
                                    DrxRegisterEventHandler handler);
// DravexMCSetEventHandler for the statusword 0x6041.0.
DRX_API int drxMCCEDCSetStatusWordEventHandler(int node, DrxRegisterEventHandler handler);
// DravexMCSetEventHandler for the error field 0x1003.1.
DRX_API int drxMCCEDCSetErrorEventHandler(int node, DrxRegisterEventHandler handler);
// Writes newId (1..127, else DRX_ERR_FAILED before anything is sent) to 0x2000.1 (1 byte) through
// *node; on success the old record is no longer connected, the record of newId on the same channel is,
// and *node becomes its handle. Handlers stay with their records.
DRX_API int drxMCCEDDSetNodeID(int* node, std::uint8_t newId);
// Writes the low 32 bits of the cached error field 0x1003.1 without sending anything.
DRX_API int drxMCCESCGetLastError(int node, std::uint32_t* error);

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Drive-profile register functions
//
// One export per drive register: CiA 402 drive-profile objects and manufacturer registers of the
// drive, grouped by the family code in their names: CEDC device control, CEDD device data and
// I/O, CEEN electrical limits, CEFG feedback, CEMD motor data and phasing, CESC communication and
// storage, CFPO position control, CFVE velocity control, MOHO homing, MOPP profile position, MOPV
// profile velocity, MOVE PWM, PROF profile limits.
//
// Every plain member is a thin wrapper over the register read and write above, and follows one
// rule:
// - drxMC<family>Set<name>(int node, value): writes the register with the bytes of its value kind
//   (below). Nothing waits for an answer: 0 means the back-end accepted the message.
// - drxMC<family>Get<name>(int node, out*, int timeoutMs): reads the register with the caller's
//   time-out; on 0 stores the value into *out as its kind says; otherwise returns DRX_WARN_TIMEOUT
//   or the error and leaves *out as it was. The statusword getter first waits (within its
//   time-out) until the channel's receive queue is applied; the others do not.
// Node checks first, then DRX_ERR_INVALID_ARGUMENT for a null out (nothing sent). Blocking and
// threads as for the register read and write: getters block up to their time-out (twice for the
// draining ones: once for the drain, once for the answer), setters for one back-end send.

// Value kinds: the bytes a setter writes, the setter's value type, and what a getter stores.
enum DrxValueKind : int {
    DRX_KIND_U8,       // 1 byte; getter stores a std::uint8_t
    DRX_KIND_U16,      // 2 bytes; std::uint16_t
    DRX_KIND_U32,      // 4 bytes; std::uint32_t
    DRX_KIND_I32,      // 4 bytes; std::int32_t
    DRX_KIND_INT_U8,   // 1 byte (std::uint8_t); getter stores an int from the low byte, zero-extended
    DRX_KIND_INT_U16,  // 2 bytes (std::uint16_t); int from the low 16 bits, zero-extended
    DRX_KIND_INT_I16,  // 2 bytes (std::int16_t); int from the low 16 bits, sign-extended
    DRX_KIND_TEXT8,    // read only: the value's received bytes (at most 8, least significant first)
                       // as characters and a NUL into a char buffer of kDrxTextBufferSize bytes
};

// Room a text getter needs: eight characters and the NUL.
inline constexpr int kDrxTextBufferSize = 9;

template <DrxValueKind Kind>
struct DrxValueKindTraits;
template <>
struct DrxValueKindTraits<DRX_KIND_U8> {
    using Value = std::uint8_t;
    using Out = std::uint8_t;
};
template <>
struct DrxValueKindTraits<DRX_KIND_U16> {
    using Value = std::uint16_t;
    using Out = std::uint16_t;
};
template <>
struct DrxValueKindTraits<DRX_KIND_U32> {
    using Value = std::uint32_t;
    using Out = std::uint32_t;
};
template <>
struct DrxValueKindTraits<DRX_KIND_I32> {
    using Value = std::int32_t;
    using Out = std::int32_t;
};
template <>
struct DrxValueKindTraits<DRX_KIND_INT_U8> {
    using Value = std::uint8_t;
    using Out = int;
};
template <>
struct DrxValueKindTraits<DRX_KIND_INT_U16> {
    using Value = std::uint16_t;
    using Out = int;
};
template <>
struct DrxValueKindTraits<DRX_KIND_INT_I16> {
    using Value = std::int16_t;
    using Out = int;
};
template <>
struct DrxValueKindTraits<DRX_KIND_TEXT8> {
    using Value = char;  // no setter
    using Out = char;
};
// The setter's value type and the type a getter stores, of a kind.
template <DrxValueKind Kind>
using DrxSetValue = typename DrxValueKindTraits<Kind>::Value;
template <DrxValueKind Kind>
using DrxGetOut = typename DrxValueKindTraits<Kind>::Out;

// The plain members, one row per register:
//   X(access, family, name, index, subindex, kind)
// access: RW setter and getter; RO getter only; RO_DRAIN getter only, which waits for the receive
// queue to drain first. kind: DRX_KIND_<kind>.
#define DRX_PROFILE_REGISTERS(X)                       \
    X(RW, CEDC, ControlWord, 0x6040, 0, U16)           \
    X(RO_DRAIN, CEDC, StatusWord, 0x6041, 0, U16)      \
    X(RW, CEDC, CurrentMode, 0x2300, 0, INT_U8)        \
    X(RW, CEDC, RemoteControl, 0x2400, 0, INT_U8)      \
    X(RW, CEDC, CommandSource, 0x2330, 0, INT_U8)      \
    X(RO, CEDD, SupportedDriveModes, 0x6502, 0, U32)   \
    X(RW, CEDD, DIOPolarity, 0x2A01, 1, U16)           \
    X(RO, CEDD, DIOValue, 0x2A01, 2, U32)              \
    X(RW, CEDD, GPIOPolarity, 0x2A02, 1, U16)          \
    X(RW, CEDD, GPIOValue, 0x2A02, 2, U16)             \
    X(RW, CEDD, GPIOSelect, 0x2611, 0, U16)            \
    X(RO, CEDD, Analog1Value, 0x2A03, 1, U32)          \
    X(RO, CEDD, Analog2Value, 0x2A03, 2, U32)          \
    X(RO, CEDD, NodeID, 0x2000, 1, U8)                 \
    X(RO, CEDD, DeviceName, 0x1008, 0, TEXT8)          \
    X(RO, CEDD, HardwareVersion, 0x1009, 0, TEXT8)     \
    X(RO, CEDD, SoftwareVersion, 0x100A, 0, TEXT8)     \
    X(RW, CEEN, MotorRatedCurrent, 0x6075, 0, U32)     \
    X(RW, CEEN, MaximumCurrent, 0x6073, 0, U32)        \
    X(RO, CEEN, ActualCurrent, 0x6078, 0, I32)         \
    X(RW, CEEN, MinimumDCLCVoltage, 0x2101, 0, U32)    \
    X(RW, CEEN, MaximumDCLCVoltage, 0x2102, 0, U32)    \
    X(RO, CEEN, ActualDCLCVoltage, 0x6079, 0, U32)     \
    X(RW, CEEN, MinimumTemperature, 0x2110, 0, I32)    \
    X(RW, CEEN, MaximumTemperature, 0x2111, 0, I32)    \
    X(RO, CEEN, ActualTemperature, 0x2112, 0, I32)     \
    X(RW, CEFG, PosEncResolution, 0x608F, 1, U16)      \
    X(RW, CEFG, PosEncType, 0x2312, 0, INT_U8)         \
    X(RW, CEFG, PosEncSwapMode, 0x2311, 0, INT_U8)     \
    X(RW, CEFG, Polarity, 0x607E, 0, INT_U8)           \
    X(RW, CEFG, HallsOffset, 0x6511, 0, U8)            \
    X(RW, CEMD, MotorType, 0x6402, 0, INT_U16)         \
    X(RW, CEMD, MotorPairPoles, 0x2301, 0, U8)         \
    X(RW, CEMD, MotorConnection, 0x6410, 3, INT_U8)    \
    X(RW, CEMD, MotorPhasingCurrent, 0x2100, 3, U32)   \
    X(RW, CEMD, MotorPhasingTime, 0x2100, 2, U32)      \
    X(RW, CEMD, MotorPhasingMode, 0x2212, 0, INT_U8)   \
    X(RW, CEMD, MotorPhasingType, 0x2100, 1, INT_U8)   \
    X(RW, CESC, CANBaudRate, 0x2100, 0, INT_U8)        \
    X(RW, CESC, SoftwareNodeID, 0x2001, 0, U8)         \
    X(RO, CFPO, DemandPosition, 0x6062, 0, I32)        \
    X(RO, CFPO, ActualPosition, 0x6064, 0, I32)        \
    X(RW, CFPO, FollowingErrorWindow, 0x6065, 0, U32)  \
    X(RW, CFPO, FollowingErrorTimeout, 0x6066, 0, U16) \
    X(RW, CFPO, PositionWindow, 0x6067, 0, U32)        \
    X(RW, CFPO, PositionWindowTime, 0x6068, 0, U16)    \
    X(RO, CFVE, DemandVelocity, 0x606B, 0, I32)        \
    X(RO, CFVE, ActualVelocity, 0x606C, 0, I32)        \
    X(RW, CFVE, VelocityWindow, 0x606D, 0, U16)        \
    X(RW, CFVE, VelocityWindowTime, 0x606E, 0, U16)    \
    X(RW, MOHO, SwitchSearchVelocity, 0x6099, 1, U32)  \
    X(RW, MOHO, ZeroSearchVelocity, 0x6099, 2, U32)    \
    X(RW, MOHO, Acceleration, 0x609A, 0, U32)          \
    X(RW, MOHO, HomingMethod, 0x6098, 0, U8)           \
    X(RW, MOPP, TargetPosition, 0x607A, 0, I32)        \
    X(RW, MOPP, MinSWPosLimit, 0x607B, 1, I32)         \
    X(RW, MOPP, MaxSWPosLimit, 0x607B, 2, I32)         \
    X(RW, MOPV, TargetVelocity, 0x60FF, 0, I32)        \
    X(RW, MOVE, PWMDuty, 0x2702, 0, U16)               \
    X(RW, MOVE, PWMOffset, 0x2703, 0, U8)              \
    X(RW, PROF, MaxProfileVelocity, 0x607F, 0, U32)    \
    X(RW, PROF, MaxMotorSpeed, 0x6080, 0, U32)         \
    X(RW, PROF, MaxAcceleration, 0x60C5, 0, U32)       \
    X(RW, PROF, MaxDeceleration, 0x60C6, 0, U32)       \
    X(RW, PROF, ProfileVelocity, 0x6081, 0, U32)       \
    X(RW, PROF, ProfileAcceleration, 0x6083, 0, U32)   \
    X(RW, PROF, ProfileDeceleration, 0x6084, 0, U32)   \
    X(RW, PROF, QuickStopDeceleration, 0x6085, 0, U32) \
    X(RW, PROF, MotionProfileType, 0x6086, 0, INT_I16) \
    X(RW, PROF, AnalogDeadBand, 0x2331, 0, U8)

// Command writes: one fixed 4-byte word to a register, X(family, name, index, subindex, word).
#define DRX_PROFILE_COMMANDS(X)                                    \
    X(CESC, SaveParamsToNVM, 0x1010, 1, kDrxStoreSignature)        \
    X(CESC, RestoreDefaultParams, 0x1011, 1, kDrxRestoreSignature) \
    X(CESC, LoadParamsFromNVM, 0x2008, 0, kDrxLoadCommandWord)

// Control-parameter triples: subindices 1, 2 and 3 of one index (4 bytes each, std::int32_t),
// X(family, index).
#define DRX_PROFILE_CONTROL_PARAMS(X) \
    X(CFPO, 0x2500)                   \
    X(CFVE, 0x2501)

// Four-character command words, first character in the lowest byte.
constexpr std::uint32_t DrxCommandWord(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
}
// CiA 301 store ("save", 0x65766173) and restore ("load", 0x64616F6C) signatures.
inline constexpr std::uint32_t kDrxStoreSignature = DrxCommandWord('s', 'a', 'v', 'e');
inline constexpr std::uint32_t kDrxRestoreSignature = DrxCommandWord('l', 'o', 'a', 'd');
// The word the drive checks in 0x2008.0 before it reloads its parameters from non-volatile memory.
inline constexpr std::uint32_t kDrxLoadCommandWord = DrxCommandWord('l', 'o', 'a', 'd');

// State decoded from a statusword by drxMCCEDCGetStatus, tested in this order. Ready to switch
// on (0x21) and switch on disabled (0x40) are not told apart from other patterns: both give
// DRX_STATE_OTHER.
enum DrxStatusWordState : int {
    DRX_STATE_NOT_READY_TO_SWITCH_ON = 0,  // sw & 0xF == 0, bit 6 clear
    DRX_STATE_SWITCHED_ON = 1,             // sw & 0xF == 3, sw & 0x60 == 0x20, bit 7 (warning) clear
    DRX_STATE_SWITCHED_ON_WARNING = 2,     // sw & 0xF == 3, sw & 0x60 == 0x20, bit 7 set
    DRX_STATE_OPERATION_ENABLED = 3,       // sw & 0xF == 7, sw & 0x60 == 0x20
    DRX_STATE_QUICK_STOP_ACTIVE = 4,       // sw & 0xF == 7, sw & 0x60 == 0
    DRX_STATE_FAULT_REACTION_ACTIVE = 5,   // sw & 0xF == 0xF, bit 6 clear
    DRX_STATE_FAULT = 6,                   // sw & 0xF == 8, bit 6 clear
    DRX_STATE_OTHER = 7,                   // anything else
};

// The DrxStatusWordState of a statusword.
constexpr DrxStatusWordState DrxDecodeStatusWord(std::uint16_t sw) {
    constexpr std::uint16_t kStateBits = 0x000F;
    constexpr std::uint16_t kQuickStopAndDisabledBits = 0x0060;
    constexpr std::uint16_t kQuickStopBit = 0x0020;
    constexpr std::uint16_t kSwitchOnDisabledBit = 0x0040;
    constexpr std::uint16_t kWarningBit = 0x0080;
    constexpr unsigned kPatternNone = 0x0;
    constexpr unsigned kPatternSwitchedOn = 0x3;
    constexpr unsigned kPatternOperation = 0x7;
    constexpr unsigned kPatternFault = 0x8;
    constexpr unsigned kPatternFaultReaction = 0xF;
    const unsigned state = sw & kStateBits;
    const unsigned quickStop = sw & kQuickStopAndDisabledBits;
    const bool disabled = (sw & kSwitchOnDisabledBit) != 0;
    if (state == kPatternNone && !disabled) {
        return DRX_STATE_NOT_READY_TO_SWITCH_ON;
    }
    if (state == kPatternSwitchedOn && quickStop == kQuickStopBit) {
        return (sw & kWarningBit) == 0 ? DRX_STATE_SWITCHED_ON : DRX_STATE_SWITCHED_ON_WARNING;
    }
    if (state == kPatternOperation && quickStop == kQuickStopBit) {
        return DRX_STATE_OPERATION_ENABLED;
    }
    if (state == kPatternOperation && quickStop == 0) {
        return DRX_STATE_QUICK_STOP_ACTIVE;
    }
    if (state == kPatternFaultReaction && !disabled) {
        return DRX_STATE_FAULT_REACTION_ACTIVE;
    }
    if (state == kPatternFault && !disabled) {
        return DRX_STATE_FAULT;
    }
    return DRX_STATE_OTHER;
}

// Mode-of-operation codes: the bit of a mode in the supported drive modes (0x6502).
enum DrxModeCode : int {
    DRX_MODE_PROFILE_POSITION = 0x01,       // 0x6060 value 1
    DRX_MODE_VELOCITY = 0x02,               // 2
    DRX_MODE_PROFILE_VELOCITY = 0x04,       // 3; the controlword gets bit 5 set
    DRX_MODE_HOMING = 0x20,                 // 6
    DRX_MODE_INTERPOLATED_POSITION = 0x40,  // 7
};

// The generated declarations.
#define DRX_PROFILE_DECLARE_RW(family, name, index, subindex, kind)                     \
    DRX_API int drxMC##family##Set##name(int node, DrxSetValue<DRX_KIND_##kind> value); \
    DRX_API int drxMC##family##Get##name(int node, DrxGetOut<DRX_KIND_##kind>* out, int timeoutMs);
#define DRX_PROFILE_DECLARE_RO(family, name, index, subindex, kind) \
    DRX_API int drxMC##family##Get##name(int node, DrxGetOut<DRX_KIND_##kind>* out, int timeoutMs);
#define DRX_PROFILE_DECLARE_RO_DRAIN DRX_PROFILE_DECLARE_RO
#define DRX_PROFILE_DECLARE(access, family, name, index, subindex, kind) \
    DRX_PROFILE_DECLARE_##access(family, name, index, subindex, kind)
#define DRX_PROFILE_DECLARE_COMMAND(family, name, index, subindex, word) \
    DRX_API int drxMC##family##name(int node);
#define DRX_PROFILE_DECLARE_CONTROL_PARAMS(family, index)                                                    \
    DRX_API int drxMC##family##SetControlParams(int node, std::int32_t a, std::int32_t b, std::int32_t c);   \
    DRX_API int drxMC##family##GetControlParams(int node, std::int32_t* a, std::int32_t* b, std::int32_t* c, \
                                                int timeoutMs);

extern "C" {

DRX_PROFILE_REGISTERS(DRX_PROFILE_DECLARE)
// The same function as drxMCCEDDGetNodeID under a second name.
DRX_API int drxMCCESCGetNodeID(int node, std::uint8_t* out, int timeoutMs);

// Writes the CiA 301 store signature to 0x1010.1, the restore signature to 0x1011.1, or the load
// command word to 0x2008.0 (4 bytes each); not awaited.
DRX_PROFILE_COMMANDS(DRX_PROFILE_DECLARE_COMMAND)

// Set: writes a, b, c to <index>.1, .2, .3 (4 bytes each) in that order, stopping at the first
// error. Get: reads the three in the same order, each with the time-out; each output is written
// after its own read succeeded; stops at the first error (DRX_ERR_INVALID_ARGUMENT for a null
// output, before anything is sent). Position control 0x2500, velocity control 0x2501.
DRX_PROFILE_CONTROL_PARAMS(DRX_PROFILE_DECLARE_CONTROL_PARAMS)

// Waits for the receive queue to drain, reads the statusword 0x6041.0 and stores its
// DrxStatusWordState; the read's result.
DRX_API int drxMCCEDCGetStatus(int node, int* state, int timeoutMs);
// Reads the controlword (kDrxModeControlwordTimeoutMs); then maps the DrxModeCode to its 0x6060.0
// value (any other code: DRX_ERR_INVALID_ARGUMENT, nothing written), writes 0x6060.0 (1 byte) and
// the controlword back (2 bytes; bit 5 set for profile velocity), stopping at the first error.
DRX_API int drxMCCEDCSetModeOfOperation(int node, int modeCode);
// Reads 0x6060.0 and stores its DrxModeCode; DRX_ERR_INVALID_ARGUMENT (nothing stored) for a value
// that names none of them.
DRX_API int drxMCCEDCGetModeOfOperation(int node, int* modeCode, int timeoutMs);

}  // extern "C"

// How long drxMCCEDCSetModeOfOperation waits for the controlword.
inline constexpr int kDrxModeControlwordTimeoutMs = 3000;

// ---------------------------------------------------------------------------------------------
// Motion commands and waits
//
// These drive the CiA 402 state machine and the profile motions of one node: they write the
// controlword 0x6040.0 (or a command word) and follow the statusword 0x6041.0 through the values
// the drive sends. A statusword wait registers before its command goes out and takes every
// statusword value of the node that arrives after that, each in turn, in its own queue: a value
// that lasts only until the next one is never missed, and several waits on one node each see every
// value. Its budget is the time-out, counted from when the command went out; values that do not
// meet its condition do not extend it. A wait ends with 0 when a value meets the condition, or
// DRX_WARN_TIMEOUT once the budget is spent (values that arrived in time are tested first).
//
// Threads: the waits block the caller's thread; the channel's dispatch thread releases them. A wait
// called from a register event handler of its own channel cannot see any value and times out.
// Node checks first (DRX_ERR_UNKNOWN_NODE, DRX_ERR_NOT_CONNECTED); each step returns the first
// error and skips the rest; writes already sent are not undone.

// Statusword bits the waits test.
inline constexpr std::uint16_t kDrxStatuswordPhasingDone = 0x0080;          // bit 7: motor phasing ended
inline constexpr std::uint16_t kDrxStatuswordHomingDone = 0x0100;           // bit 8: homing ended
inline constexpr std::uint16_t kDrxStatuswordTargetReached = 0x0400;        // bit 10
inline constexpr std::uint16_t kDrxStatuswordSetpointAcknowledge = 0x1000;  // bit 12
// Controlword bits the commands set and clear.
inline constexpr std::uint16_t kDrxControlwordNewSetpoint = 0x0010;           // bit 4
inline constexpr std::uint16_t kDrxControlwordChangeSetImmediately = 0x0020;  // bit 5
inline constexpr std::uint16_t kDrxControlwordRelative = 0x0040;              // bit 6
inline constexpr std::uint16_t kDrxControlwordFaultReset = 0x0080;            // bit 7
inline constexpr std::uint16_t kDrxControlwordHalt = 0x0100;                  // bit 8

// The CiA 402 state "switch on disabled" (statusword xxxx xxxx x1xx 0000), which
// DrxDecodeStatusWord counts among DRX_STATE_OTHER.
constexpr bool DrxIsSwitchOnDisabled(std::uint16_t sw) {
    constexpr std::uint16_t kMask = 0x004F;
    constexpr std::uint16_t kPattern = 0x0040;
    return (sw & kMask) == kPattern;
}

// Commands of drxMCCEDCStatusCommand: the controlword written (cw: the controlword read from the
// drive) and the states that end the wait.
enum DrxStateCommand : int {
    DRX_COMMAND_ENABLE_OPERATION = 0,  // cw & 0xBF0F | 0x000F; DRX_STATE_OPERATION_ENABLED
    DRX_COMMAND_SWITCH_ON = 1,         // cw & 0xFF77 | 0x0007; DRX_STATE_SWITCHED_ON(_WARNING)
    DRX_COMMAND_QUICK_STOP = 2,        // cw & 0xFF7B | 0x0002; DRX_STATE_QUICK_STOP_ACTIVE
    DRX_COMMAND_FAULT_RESET = 3,       // cw & 0xFF7F, then that | 0x0080 (a rising edge);
                                       // DRX_STATE_SWITCHED_ON(_WARNING) or switch on disabled
};

// Selector of drxMCMOPPSetControlParams / drxMCMOPPGetControlParams.
enum DrxProfilePositionParam : int {
    DRX_PP_CHANGE_SET_IMMEDIATELY = 0,  // controlword bit 5
    DRX_PP_RELATIVE = 1,                // controlword bit 6
};

// How long the motion commands and waits wait for the controlword or statusword they read first,
// and for the receive queue to drain where they do so.
inline constexpr int kDrxMotionReadTimeoutMs = 3000;
// The word the drive checks in 0x2220.0 before it starts motor phasing.
inline constexpr std::uint32_t kDrxPhasingCommandWord = DrxCommandWord('p', 'h', 'a', 's');

extern "C" {

// Reads the controlword (kDrxMotionReadTimeoutMs; DRX_ERR_BAD_SELECTOR after it for a command that
// is not a DrxStateCommand), then the state as drxMCCEDCGetStatus does (queue drained first, the
// caller's time-out): 0 at once, writing nothing, when the drive is in a target state of the
// command. Else writes the new controlword (2 bytes; a fault reset twice, the second with bit 7)
// and waits up to timeoutMs for a statusword that decodes to a target state.
DRX_API int drxMCCEDCStatusCommand(int node, int command, int timeoutMs);
// Hands the drive a new set-point: reads the controlword (kDrxMotionReadTimeoutMs), waits for the
// receive queue to drain (as long), clears halt (bit 8); when bit 5 is clear, writes it with bit 4
// clear first, so that bit 4 rises; writes it with bit 4 set; waits up to the node's set-point
// acknowledge time-out (DRX_PARAM_SETPOINT_ACK_TIMEOUT) for statusword bit 12, then writes it with
// bits 4 and 8 clear and returns that write's result. On DRX_WARN_TIMEOUT bit 4 stays set.
DRX_API int drxMCCEDCRunMotion(int node);
// Waits for the receive queue to drain (kDrxMotionReadTimeoutMs), reads the controlword (as long),
// writes it with halt (bit 8) set and waits up to timeoutMs for statusword bit 10 (target
// reached, here: standing); then writes it with bit 8 clear and returns that write's result. On
// DRX_WARN_TIMEOUT the halt bit stays set. A drive at its target shows bit 10 before the halt too,
// so a statusword with it is confirmed by a statusword read (kDrxMotionReadTimeoutMs), which the
// drive answers after it took the halt; when the answer lacks the bit, the wait goes on.
DRX_API int drxMCCEDCHaltMotion(int node, int timeoutMs);
// Writes kDrxPhasingCommandWord to 0x2220.0 (4 bytes) and waits up to timeoutMs for statusword
// bit 7 (phasing done), confirmed as for drxMCCEDCHaltMotion: a phased drive shows the bit until it
// takes the command.
DRX_API int drxMCCEMDRunMotorPhasing(int node, int timeoutMs);
// Completion waits: wait for the receive queue to drain and read the statusword (each up to
// kDrxMotionReadTimeoutMs); 0 at once when its bit is set, else wait up to timeoutMs for a
// statusword with the bit. Nothing is written. Homing: bit 8; profile position and profile
// velocity: bit 10 (target reached).
DRX_API int drxMCMOHOWaitForHomingCompletion(int node, int timeoutMs);
DRX_API int drxMCMOPPWaitForMotionCompletion(int node, int timeoutMs);
DRX_API int drxMCMOPVWaitForMotionCompletion(int node, int timeoutMs);
// Reads the controlword (kDrxMotionReadTimeoutMs), then by which (DrxProfilePositionParam, else
// DRX_ERR_INVALID_ARGUMENT after the read): change set immediately: on sets bit 5 and clears bit
// 4, off clears bit 5; relative: on sets bit 6, off clears it; writes the controlword (2 bytes).
DRX_API int drxMCMOPPSetControlParams(int node, int which, std::uint8_t on);
// Reads the controlword with the time-out and stores its bit 5 (0x20) or bit 6 (0x40) as which
// says (0: not set); DRX_ERR_INVALID_ARGUMENT for a null on (nothing sent) or, after the read, for
// another which (nothing stored).
DRX_API int drxMCMOPPGetControlParams(int node, int which, std::uint8_t* on, int timeoutMs);

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Stand-alone macro instructions
//
// The drive runs macro programs built from instructions; each export hands it one instruction by
// writing the operand (4 bytes) to one subindex of 0x2C01 (register and accumulator instructions,
// RC), 0x2C02 (sequence and condition instructions, SC) or 0x2C04 (macro control, MC). The
// instructions without operand write 0. Nothing waits for an answer: each returns the node check's
// error, the send's error, or 0 once the back-end took the message. 0x2C00.1-100 are the
// general-purpose registers the instructions work on.

// X(group, name, index, subindex): DravexMCSA<group><name>(int node, std::int32_t operand).
#define DRX_MACRO_INSTRUCTIONS(X)              \
    X(RC, AddToAccumulator, 0x2C01, 1)         \
    X(RC, AccumulatorDivide, 0x2C01, 3)        \
    X(RC, XORToAccumulator, 0x2C01, 4)         \
    X(RC, AccumulatorMultiply, 0x2C01, 5)      \
    X(RC, AndToAccumulator, 0x2C01, 6)         \
    X(RC, OrToAccumulator, 0x2C01, 7)          \
    X(RC, WriteAccumulatorToReg, 0x2C01, 8)    \
    X(RC, SubsFromAccumulator, 0x2C01, 9)      \
    X(RC, WriteRegToAccumulator, 0x2C01, 10)   \
    X(RC, ShiftLeftAccumulator, 0x2C01, 11)    \
    X(SC, DoIfIOOff, 0x2C02, 1)                \
    X(SC, DoIfIOOn, 0x2C02, 2)                 \
    X(SC, IfAccIsBelow, 0x2C02, 4)             \
    X(SC, IfAccIsHigher, 0x2C02, 5)            \
    X(SC, IfAccIsEqual, 0x2C02, 6)             \
    X(SC, IfAccIsUnEqual, 0x2C02, 7)           \
    X(SC, IfIOisOff, 0x2C02, 8)                \
    X(SC, IfIOisOn, 0x2C02, 9)                 \
    X(SC, IfbitOfAccumulatorSet, 0x2C02, 10)   \
    X(SC, IfbitOfAccumulatorClear, 0x2C02, 11) \
    X(SC, Repeat, 0x2C02, 12)                  \
    X(SC, Wait, 0x2C02, 13)                    \
    X(SC, WaitForIOOff, 0x2C02, 15)            \
    X(SC, WaitForIOOn, 0x2C02, 16)             \
    X(SC, IfAnalogIsBelow, 0x2C02, 17)         \
    X(SC, IfAnalogIsHigher, 0x2C02, 18)        \
    X(MC, ResetMacros, 0x2C04, 4)              \
    X(MC, JumpAbs, 0x2C04, 5)                  \
    X(MC, JumpRel, 0x2C04, 6)

// X(group, name, index, subindex): DravexMCSA<group><name>(int node), which writes 0.
#define DRX_MACRO_INSTRUCTIONS_WITHOUT_OPERAND(X) \
    X(RC, AccumulatorComplement, 0x2C01, 2)       \
    X(SC, EndProgram, 0x2C02, 3)                  \
    X(MC, RetFromMacroCall, 0x2C04, 2)

// The general-purpose registers 0x2C00.1 to 0x2C00.100 (only those are cached, so only they can be
// read).
inline constexpr int kDrxGeneralPurposeRegisterCount = 100;

#define DRX_MACRO_DECLARE(group, name, index, subindex) \
    DRX_API int DravexMCSA##group##name(int node, std::int32_t operand);
#define DRX_MACRO_DECLARE_WITHOUT_OPERAND(group, name, index, subindex) \
    DRX_API int DravexMCSA##group##name(int node);

extern "C" {

DRX_MACRO_INSTRUCTIONS(DRX_MACRO_DECLARE)
DRX_MACRO_INSTRUCTIONS_WITHOUT_OPERAND(DRX_MACRO_DECLARE_WITHOUT_OPERAND)

// Writes value to the general-purpose register 0x2C00.n (4 bytes, not awaited);
// DRX_ERR_BAD_SELECTOR for n = 0 (before the node checks). Over CAN, n of 64 and above is refused
// as for the read below.
DRX_API int DravexMCSAGPSetRegisterValue(int node, std::uint8_t n, std::int32_t value);
// Reads 0x2C00.n with the time-out and stores it on success; DRX_ERR_BAD_SELECTOR for n = 0
// (before the node checks), DRX_ERR_FAILED without sending for n above
// kDrxGeneralPurposeRegisterCount, DRX_ERR_INVALID_ARGUMENT for a null value (nothing sent).
// A register frame (CAN) carries six bits of subindex: there, n of 64 and above is refused with
// DRX_ERR_FAILED and nothing is sent; text lines carry every n.
DRX_API int DravexMCSAGPGetRegisterValue(int node, std::uint8_t n, std::int32_t* value, int timeoutMs);

}  // extern "C"
