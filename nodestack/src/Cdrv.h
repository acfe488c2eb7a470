// The CAN driver layer inside the stack: the bridge table and the layer's internal services.
#pragma once

#include <cstdint>

#include "kinetra/canbridge/canbridge.h"
#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack {

// The frame that crosses to the bridge, the bridge's start-up record and its driver event callback,
// as the bridge's interface defines them.
using CdrvMessage = ::CdrvMessage;
using CdrvInitRecord = ::CdrvInitRecord;
using CdrvDriverEventFn = ::CdrvDriverEventFn;

// Bridge results the layer tells apart.
inline constexpr int CDRV_BRIDGE_OK = 0;
inline constexpr int CDRV_BRIDGE_BUSY = 0x80;
inline constexpr int CDRV_BRIDGE_0X100 = 0x100;
inline constexpr int CDRV_BRIDGE_REFUSED = 0x800;
inline constexpr int CDRV_BRIDGE_NOT_LOADABLE = 0x2000;

// Bridge status bits the layer watches.
inline constexpr int CDRV_BRIDGE_STATUS_04 = 0x04;
inline constexpr int CDRV_BRIDGE_STATUS_WARNING = 0x08;
inline constexpr int CDRV_BRIDGE_STATUS_BUS_OFF = 0x10;
inline constexpr int CDRV_BRIDGE_STATUS_ERRORS = 0x01 | 0x02 | 0x40 | 0x80;

// Board types with special handling in the layer.
inline constexpr std::uint32_t CDRV_BOARD_NO_THREAD = 4;

// The seven bridge functions the layer calls, as one table.
struct CdrvBridge {
    int (*GetVersion)();
    int (*InitializeEx)(int* handle, CdrvInitRecord* record);
    int (*ShutDownEx)(int handle);
    int (*ReinitCANControllerEx)(int handle);
    int (*WriteEx)(int handle, const CdrvMessage* message);
    int (*ReadEx)(int handle, CdrvMessage* message);
    int (*StatusEx)(int handle);
};

// Chooses the bridge for the next CdrvAddInstance: a table of the caller's (kept, not copied), or
// null for libcanbridge.so beside this library, bound once on first use.
void CdrvUseBridge(const CdrvBridge* bridge);

// Whether frames are read on the receive thread (false for board type 4, or when closed).
bool CdrvHasReceiveThread();

// Without a receive thread: polls the bridge status into the CAN status word (process thread).
void CdrvPollStatusDirect();

// Reads the frames the bridge holds into the receive queues on the calling thread (the process
// thread, before its modules judge their time-outs), as many as the queues hold: a frame that the
// receive thread has not read yet counts as received all the same. Waits for a read of the receive
// thread under way, whose frame is then queued too. True when it queued frames; false at once
// without a receive thread (the process thread then reads the bridge itself).
bool CdrvReadReceived();

// The BTR table and value the driver was last opened with (for a bit-rate switch by index).
void CdrvCurrentBitTiming(const std::uint16_t** btrTable, std::uint16_t* value);

// The driver event callback that the bridge record names.
int CdrvDriverEvent(int device, int event, int, int);

}  // namespace kinetra::nodestack
