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
//   their time-out), drxMCConnect (two reads), drxCIChannelEnumMC (its wait), drxCIChannelStopComm,
//   drxCIChannelClose and drxCIDeviceClose (they join the channel threads; the receive thread is
//   back within one 50 ms receive slice, the dispatch thread once a running register event handler
//   returns), and every back-end call (as long as the back-end takes).
// - Per started channel a receive thread takes messages from the back-end in slices of at most
//   50 ms and queues them (at most kDrxReceiveQueueLimit), and a dispatch thread applies queued
//   messages to the node caches and releases the readers. Both run at the highest priority the
//   process may set.
// - Register event handlers run on the channel's dispatch thread, after the cache was updated and
//   the readers released, with no lock of the library held. A handler that reads a register of its
//   own channel waits until its own time-out: the answer is applied only after the handler returns.
// - The channel callback runs on the channel threads, and on the caller's thread for the comm-status
//   changes a start or stop request causes; never with a lock of the library held.
// - Handlers and callbacks must not start, stop or close their own channel or device: such a call
//   returns DRX_ERR_CHANNEL_STATE (a thread cannot join itself).
//
// Locks (outermost first): device table, channel table, node table, a node's cache lock (which also
// guards its handlers and waiters). Per channel: a control lock serialising start, stop and close; a
// status lock around the flag word; a queue lock around the receive queue; a send lock around each
// back-end send (sends on one channel never overlap). Each table lock is held only to look up,
// insert or remove a record; a looked-up record stays alive while a call uses it, even when another
// thread closes it meanwhile. Back-end calls other than sends run under no lock of the library.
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
// Reads send a read request and wait up to their time-out (negative counts as 0) for any value of
// that register to arrive for the node: 0, DRX_WARN_TIMEOUT, or the send's error. Reads of a register
// that is not cached fail with DRX_ERR_FAILED before anything is sent. Writes are sent and not
// awaited: 0 means the back-end accepted the message.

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
