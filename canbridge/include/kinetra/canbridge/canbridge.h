// Canbridge: the CAN driver bridge between the CANopen stack (Nodestack) and one interface back-end.
//
// The stack's driver layer calls seven functions: CDrv_GetVersion, CDrv_InitializeEx,
// CDrv_ShutDownEx, CDrv_WriteEx, CDrv_ReadEx, CDrv_StatusEx and CDrv_ReinitCANControllerEx. The
// bridge loads the back-end that the board type selects (libusbgate.so, libcanlibgate.so or
// libvcigate.so, by absolute path from the folder of libcanbridge.so), resolves its functions once
// at load and carries every call over to them. It holds one back-end, one device and one channel for
// the whole process; the channel handle lives with the caller, which passes it to every call.
//
// Threads: any thread may call any function. When the start-up record names a driver event
// callback, the bridge runs one receive thread from CDrv_InitializeEx to CDrv_ShutDownEx: it waits
// in the back-end's receive, keeps the frames it takes for CDrv_ReadEx (a bounded inbox; while it
// is full the frames wait in the back-end) and calls the callback on that thread as soon as
// something arrived, so the caller need not poll. A CDrv_ReadEx that finds the inbox empty takes,
// without waiting, a frame the back-end already holds (one the thread has not got to yet), in its
// order. The callback must not block and must not call
// CDrv_InitializeEx or CDrv_ShutDownEx. Without a callback the bridge starts no thread and each
// CDrv_ReadEx takes from the back-end itself. Reads, writes, status reads and controller restarts
// may run at the same time (the back-ends allow that on one channel). CDrv_InitializeEx and
// CDrv_ShutDownEx are exclusive: they wait for the calls that are running and hold the others off
// while the back-end is loaded, opened, closed or unloaded, so no call ever runs into a library
// that is being unloaded.
//
// Blocking: CDrv_ReadEx never waits for a frame. CDrv_WriteEx waits as long as the back-end's send
// takes (it is given no time-out of its own); every other call as long as its back-end calls take.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Results

enum CdrvResult : int {
    CDRV_OK = 0,
    // The board type is refused, a back-end function is missing or failed, the bit-timing index is
    // refused, a record pointer is null; from CDrv_ReadEx also an error frame or a failed receive.
    CDRV_ERR_FAILED = 0x800,
    // The back-end file cannot be loaded.
    CDRV_ERR_LOAD = 0x2000,
    // A shut-down step or the unload failed; from CDrv_StatusEx a failed status read or a condition
    // the stack has no bit for.
    CDRV_ERR_STATUS = 0x4000,

    // CDrv_ReadEx: nothing was read because ...
    CDRV_READ_BUS_LIGHT = 0x4,  // the adapter reports a light bus
    CDRV_READ_BUS_HEAVY = 0x8,  // the adapter reports a heavy bus
    CDRV_READ_BUS_OFF = 0x10,   // the channel is bus off
    CDRV_READ_EMPTY = 0x20,     // no frame is waiting, or a status event was taken
    CDRV_READ_OVERRUN = 0x40,   // a receive queue overran

    // CDrv_WriteEx: the back-end did not take the frame (queue full, bus off, send failed or timed
    // out); the stack may send again later.
    CDRV_WRITE_BUSY = 0x80,
};

// Bits of CDrv_StatusEx's result; several conditions give several bits. 0: no condition (a
// transmission pending is none).
enum CdrvStatus : int {
    CDRV_STATUS_ERROR_WARNING = 0x08,
    CDRV_STATUS_BUS_OFF = 0x10,
    CDRV_STATUS_OVERRUN = 0x40,
    CDRV_STATUS_INIT_MODE = 0x2000,  // controller in initialisation mode, or the adapter driver missing
    CDRV_STATUS_OTHER = 0x4000,      // bus load at 100 %, an unknown condition, or the read failed
};

// The version CDrv_GetVersion returns; a driver layer accepts only channel index 0 from it.
inline constexpr int kCanbridgeVersion = 1;

// ---------------------------------------------------------------------------------------------
// Records

// CdrvInitRecord::boardType: the back-end to load. Every other value is refused.
enum CdrvBoardType : std::uint32_t {
    CDRV_BOARD_USBGATE = 11,     // libusbgate.so
    CDRV_BOARD_CANLIBGATE = 17,  // libcanlibgate.so
    CDRV_BOARD_VCIGATE = 18,     // libvcigate.so
};

extern "C" {
// The stack's driver event callback, carried in the start-up record: called on the bridge's receive
// thread with the channel handle as device, one of CdrvDriverEventCode as event and 0, 0.
using CdrvDriverEventFn = int (*)(int device, int event, int value1, int value2);
}

// Events of the driver event callback.
enum CdrvDriverEventCode : int {
    CDRV_EVENT_RECEIVED = 2,   // frames wait for CDrv_ReadEx
    CDRV_EVENT_CONDITION = 3,  // the back-end reported an adapter event or a condition: read the status
};

// The driver start-up record, built by the stack's driver layer. Fields in their interface order
// with natural alignment; the bridge reads boardType, device, bitTimingIndex and channel and nothing
// else. The stack's own parameters (driverParam*, named by their place in the stack's packed
// start-up layout) ride along unread.
struct CdrvInitRecord {
    std::uint32_t size;       // sizeof(CdrvInitRecord)
    std::uint32_t boardType;  // CdrvBoardType
    std::uint8_t device;      // adapter index, from 0
    std::uint16_t driverParam9;
    std::uint8_t driverParam11;
    std::uint32_t driverParam12;
    std::uint8_t driverParam16;
    std::uint16_t driverParam17;
    std::uint32_t driverParam19;
    std::uint32_t driverParam23;
    std::uint32_t driverParam27;
    std::uint8_t bitTimingIndex;  // CiA 305 bit-timing index: 0 = 1 Mbit/s ... 8 = 10 kbit/s
    std::uint8_t btr0;            // bit timing register 0 of the rate
    std::uint8_t btr1;            // bit timing register 1 of the rate
    std::uint8_t fixed26;         // the stack puts 26
    std::uint32_t driverParam35;
    std::uint32_t driverParam39;
    std::uint32_t zero43;
    std::uint32_t idMask;  // 0x7FF
    std::uint32_t zero51;
    CdrvDriverEventFn driverEvent;
    std::uint32_t zero59;
    std::uint32_t zero63;
    std::uint32_t zero67;
    std::uint8_t channel;  // channel on the adapter, from 0
    std::uint32_t driverParam72;
};

// One frame between the stack and the bridge, laid out as the back-end's ChannelMessage.
struct CdrvMessage {
    std::uint32_t identifier;  // 11 bits, or 29 with CDRV_MESSAGE_EXTENDED
    std::uint8_t flags;        // CdrvMessageFlag bits
    std::uint8_t length;       // data length, 0 to 8
    std::uint8_t data[8];
    std::uint8_t padding[2];
};
static_assert(sizeof(CdrvMessage) == 16);
static_assert(offsetof(CdrvMessage, flags) == 4 && offsetof(CdrvMessage, length) == 5 &&
              offsetof(CdrvMessage, data) == 6);

enum CdrvMessageFlag : std::uint8_t {
    CDRV_MESSAGE_EXTENDED = 0x80,  // 29-bit identifier
    CDRV_MESSAGE_REMOTE = 0x40,    // remote frame: no data bytes
};

// ---------------------------------------------------------------------------------------------
// The functions the stack calls

#if defined(CANBRIDGE_BUILD)
#define CDRV_API __attribute__((visibility("default")))
#else
#define CDRV_API
#endif

extern "C" {

// The bridge version, kCanbridgeVersion.
CDRV_API int CDrv_GetVersion();

// Loads the back-end of record->boardType, initialises it, opens adapter record->device and its
// channel record->channel, sets the bit rate of record->bitTimingIndex, goes on bus and writes
// the channel handle to *handle. CDRV_ERR_FAILED for a refused board type (nothing loaded), a
// refused bit-timing index (1 = 800 kbit/s, 7 and above), a null pointer, or a back-end step that
// is missing or fails; CDRV_ERR_LOAD when the back-end file cannot be loaded. A failed step leaves
// what came before it loaded and open; the next CDrv_InitializeEx or CDrv_ShutDownEx closes it.
CDRV_API int CDrv_InitializeEx(int* handle, CdrvInitRecord* record);

// Goes off bus, closes the channel and the device, ends the back-end and unloads it. Every step runs
// even when one before it failed; the result is the first failure: CDRV_ERR_FAILED for a missing
// function (also when nothing is loaded), CDRV_ERR_STATUS for a failing step or unload.
CDRV_API int CDrv_ShutDownEx(int handle);

// Sends one frame: its identifier, the extended and remote flags, and unless remote its first
// `length` data bytes (a length above 8 is sent as 8). CDRV_OK when the back-end took it,
// CDRV_WRITE_BUSY when it did not, CDRV_ERR_FAILED with no back-end loaded or a null frame.
CDRV_API int CDrv_WriteEx(int handle, const CdrvMessage* frame);

// Takes one waiting frame without waiting. CDRV_OK with identifier, flags (remote, extended), length
// (at most 8) and data (none for a remote frame) written and the rest of the record zero; otherwise
// nothing was read and the result says why: CDRV_READ_EMPTY (nothing waiting, or a status event),
// CDRV_READ_BUS_OFF, CDRV_READ_OVERRUN, CDRV_READ_BUS_HEAVY, CDRV_READ_BUS_LIGHT, CDRV_ERR_FAILED
// (an error frame, a failed receive, no back-end loaded, a null frame). With the receive thread
// running, frames come from its inbox (or, when it is empty, what the back-end already holds) and
// only CDRV_OK or CDRV_READ_EMPTY is answered: the thread passes adapter events and conditions to
// the callback as CDRV_EVENT_CONDITION instead.
CDRV_API int CDrv_ReadEx(int handle, CdrvMessage* frame);

// The channel's conditions as CdrvStatus bits, one bit per condition; CDRV_ERR_FAILED with no
// back-end loaded.
CDRV_API int CDrv_StatusEx(int handle);

// Restarts the CAN controller: off bus, then on bus. CDRV_OK when both succeed, else
// CDRV_ERR_FAILED.
CDRV_API int CDrv_ReinitCANControllerEx(int handle);

// The older driver entry points the stack does not call: each returns 0 and does nothing.
CDRV_API int CDrv_GetLastError();
CDRV_API int CDrv_RegisterMsgEx();
CDRV_API std::int16_t CDrv_Initialize();
CDRV_API std::int16_t CDrv_Read();
CDRV_API std::int16_t CDrv_RegisterMsg();
CDRV_API std::int16_t CDrv_ReinitCANController();
CDRV_API std::int16_t CDrv_ShutDown();
CDRV_API std::int16_t CDrv_Status();
CDRV_API std::int16_t CDrv_Write();
CDRV_API void CDrv_CallbackFunc();

// Signatures of the seven functions, for a caller that binds them through a table.
using CDrvGetVersionFn = int (*)();
using CDrvInitializeExFn = int (*)(int* handle, CdrvInitRecord* record);
using CDrvShutDownExFn = int (*)(int handle);
using CDrvWriteExFn = int (*)(int handle, const CdrvMessage* frame);
using CDrvReadExFn = int (*)(int handle, CdrvMessage* frame);
using CDrvStatusExFn = int (*)(int handle);
using CDrvReinitCANControllerExFn = int (*)(int handle);

}  // extern "C"
