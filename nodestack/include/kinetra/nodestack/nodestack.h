// Nodestack: a CANopen master stack (CiA 301, CiA 305 LSS master) with one instance per process.
//
// The stack allocates none of its tables: the application hands them over from its module
// configuration callback and they stay in use until CcmShutDownCANopen returns. Records keep the
// stack's field order with natural alignment and native-width pointers; only frames on the bus have
// exact bytes. Every export has the C calling convention and returns a CcmErrorCode (0 = success).
// The header serves C (C11 or later) and C++ alike; its constants are macros of their record
// field's type.
//
// Threads:
// - CcmProcessThread runs every protocol module from one wait on 23 timers and events, each wake
//   under CcmProcessLock; received frames, timers and module callbacks run there.
// - CdrvReceiveThread wakes at least every millisecond, reads frames from the bridge, drops 29-bit
//   frames and identifiers outside the receive filter, queues the rest into receive queue A or B (at
//   most 10 a wake) and wakes the process thread.
// - A bridge that calls the driver event callback (Canbridge does, from its receive thread) has
//   the frames read and queued on its thread as they arrive; while the modules run and
//   CcmProcessLock is free, that thread also hands them to their COBs' callbacks (an SDO answer
//   completes its transfer there) before it wakes the process thread for the rest of the receive
//   wake's work.
// - Application threads call the exports. CcmInitCANopen returns once the process thread runs;
//   CcmShutDownCANopen joins both threads and blocks until they have ended. CcmSdocStartTransfer
//   sends a transfer's first frame itself (under CcmProcessLock) while the modules run.
// - Callbacks raised on the process thread, or where received frames are handled on the bridge's
//   thread, run with CcmProcessLock held and must not wait for the stack's threads (for example by
//   calling CcmShutDownCANopen, which returns at once there).
//
// Locks (outermost first): CcmProcessLock (recursive; the COB table functions take it, so they may
// be called from any thread), then SdocProcessLock or PdoProcessLock, then the driver layer's read
// lock, second lock and status lock. The driver layer's receive queues have one writer at a time (the
// receive thread or the bridge's thread, under the read lock) and one reader at a time (under
// CcmProcessLock); their counts and the CAN status word are changed
// under the driver locks; the identifier filters and the driver-failed latch are atomic.
//
// Lifetime: a second CcmInitCANopen while the stack runs is refused (CCM_ERR_RUNNING); a stack still
// running when the library is unloaded or the process exits is shut down then.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------------
// Result codes (CcmErrorCode)

typedef enum CcmErrorCode {
    CCM_OK = 0,
    OBD_ERR_STORE_SIGNATURE = 4,
    CCM_ERR_NODE_ID = 7,
    CCM_ERR_RUNNING = 8,  // a second start while the stack runs
    CCM_ERR_NMT_MASTER_FLAG = 9,
    CCM_NO_MESSAGE = 16,
    CCM_MESSAGE_QUEUE_A = 17,
    CCM_MESSAGE_QUEUE_B = 18,
    CCM_ERR_DRIVER_START = 19,
    CCM_ERR_DRIVER_BUSY = 21,
    CCM_ERR_NO_BTR = 23,
    CCM_ERR_DRIVER_SHUTDOWN = 24,
    CCM_ERR_BRIDGE_REFUSED = 25,
    CCM_ERR_BRIDGE_NOT_LOADABLE = 26,
    CCM_ERR_BRIDGE_0X100 = 27,
    CCM_ERR_CHANNEL_VERSION = 28,
    // A send failed in the adapter: the driver stays failed (its sends and resets give this, and the
    // shut-down reports it) until the next start of the stack (CdrvAddInstance) ends the latch.
    CCM_ERR_DRIVER_FAILED = 31,
    COB_ERR_TABLE_FULL = 32,
    COB_ERR_ID_USED = 33,
    COB_ERR_NOT_DEFINED = 34,
    COB_ERR_ID_NOT_USABLE = 35,
    COB_ERR_ID_NOT_VALID = 36,
    COB_ERR_TYPE = 40,
    OBD_ERR_AREA = 48,
    OBD_ERR_INDEX = 49,
    OBD_ERR_SUBINDEX = 50,
    OBD_ERR_NOTHING_TO_READ = 51,
    OBD_ERR_READ_ONLY = 52,
    OBD_ERR_NO_WRITE = 53,
    OBD_ERR_TYPE = 54,
    OBD_ERR_NO_VARIABLE = 55,
    OBD_ERR_TRANSMISSION_TYPE = 56,
    OBD_ERR_SIZE = 58,
    OBD_ERR_END_MARKER = 63,
    HBP_ERR_GUARDING = 65,  // 0x1017 not 0 while node guarding refuses heartbeat
    HBC_ERR_ENTRY = 67,  // a 0x1016 entry that is not valid
    NMTM_ERR_SLAVE_PRESENT = 68,
    NMTM_ERR_TABLE_FULL = 69,
    NMTM_ERR_NO_SLAVE = 70,
    NMTM_ERR_NODE_ID = 72,
    SDOC_ERR_SUBINDEX = 80,
    SDOC_ERR_ARGUMENT = 81,
    SDOC_ERR_NOT_FOUND = 82,
    SDOC_ERR_BUSY = 83,
    SDOS_ERR_ARGUMENT = 96,  // a bad client node id, or a change of server 0x1200
    SDOS_ERR_NOT_FOUND = 97,
    SDOS_ERR_BUSY = 98,
    PDO_ERR_NOT_FOUND = 112,
    PDO_ERR_MAPPING_SIZE = 113,
    PDO_ERR_MAX_MAPPING = 114,
    PDO_ERR_MAPPING_ENTRY = 120,
    PDO_ERR_NO_VARIABLE = 121,
    EMCC_ERR_TABLE_FULL = 144,
    EMCC_ERR_NOT_LISTED = 145,
    EMCC_ERR_NODE_ID = 146,
    EMCC_ERR_LISTED = 147,
    HBC_ERR_NOT_WATCHED = 176,  // no 0x1016 entry watches the node
    HBC_ERR_WATCHED = 177,  // another 0x1016 entry watches the node already
    LSS_ERR_BAD_MODE = 208,
    LSS_ERR_WRONG_MODE = 209,
    LSS_ERR_PENDING = 210,
    LSS_ERR_SELECTOR = 211,
    LSS_ERR_NO_ANSWER = 212,
    LSS_ERR_SLAVE_ERROR = 213,
    OBD_NOTHING_STORED = 224,
} CcmErrorCode;

// Null pointers. An export refuses a null pointer where it needs a record, a table of entries, a
// buffer or a frame, with its module's code, and changes nothing: the driver layer 19 (23 for a BTR
// table), the COB layer 34 (40 for a frame), the dictionary 63 for its tables, 55 for a variable
// record, 58 for data or a buffer, 49 for a module table; the SDO client 81, the SDO server 97, the
// PDOs 114 for their parameters, 112 for a table, 121 for a variable; NMT 7 (34 for a COB record),
// the NMT master 70, the heartbeat consumer 67, the heartbeat producer 7, the emergency producer 49,
// the emergency consumer 146, LSS 208 (23 for a bit timing, 211 for an inquiry without a place for
// its answer); an object callback (the exports with Cb in their names, and ObdCallObjectCallback
// for it) refuses a null record with 49. Where the interface gives null a meaning it keeps it: a
// module's Init export does nothing (0); a table of 0 entries may be null (not for
// CcmSdocDefineClientTab: 81); callbacks may be null; ObdGetEntry's outputs, the next-due pointer of
// the Process exports, PdoProcessCheckVar's flag and HbcGetNodeState's state may be null (not
// wanted); the ObdGet exports that return a pointer or a size give null or 0; and the CcmLssm
// exports take null for what their service does not use (CcmLssmConfigureBitTiming: nothing to
// configure; CcmLssmIdentifySlave: the non-configured slaves; CcmLssmConfigureSlave: no bit timing).

// What CopGetStackVersion returns.
#define COP_STACK_VERSION 0x3005

// Bit-timing indices 0 (1 Mbit/s) to 8 (10 kbit/s): the BTR table has this many words.
#define CDRV_BTR_TABLE_SIZE ((uint32_t)9)

// ---------------------------------------------------------------------------------------------
// Frames

// A frame as COBs and the receive queues hold it.
typedef struct CdrvFrame CdrvFrame;
struct CdrvFrame {
    uint32_t id;
    uint8_t kind;  // received: 1 data, 3 remote, +0x40 from queue A; a COB's own: its type byte
    uint8_t length;
    uint8_t spare;
    uint8_t data[8];
};

#define CDRV_KIND_DATA ((uint8_t)1)
#define CDRV_KIND_REMOTE ((uint8_t)3)
#define CDRV_KIND_QUEUE_A ((uint8_t)0x40)

// CanStatusWord bits.
#define CAN_STATUS_BIT04_SET ((uint16_t)0x0001)
#define CAN_STATUS_BIT04_LEFT ((uint16_t)0x0002)
#define CAN_STATUS_WARNING ((uint16_t)0x0004)
#define CAN_STATUS_WARNING_LEFT ((uint16_t)0x0008)
#define CAN_STATUS_BUS_OFF ((uint16_t)0x0010)
#define CAN_STATUS_OVERRUN ((uint16_t)0x0020)
#define CAN_STATUS_QUEUE_A_FULL ((uint16_t)0x0400)
#define CAN_STATUS_QUEUE_B_FULL ((uint16_t)0x1000)
#define CAN_STATUS_BUS_OFF_LEFT ((uint16_t)0x4000)
#define CAN_STATUS_FIRST_FRAME ((uint16_t)0x8000)

// CdrvReset bits.
#define CDRV_RESET_RING_1 ((uint8_t)0x01)
#define CDRV_RESET_RING_2 ((uint8_t)0x02)
#define CDRV_RESET_QUEUE_A ((uint8_t)0x04)
#define CDRV_RESET_QUEUE_B ((uint8_t)0x08)
#define CDRV_RESET_CONTROLLER ((uint8_t)0x10)

// ---------------------------------------------------------------------------------------------
// Start-up records

typedef void (*CcmNmtEventCallback)(int event);
typedef struct CcmModuleParams CcmModuleParams;
typedef int (*CcmModuleConfigCallback)(CcmModuleParams* params);
typedef int (*CcmAppEventCallback)(int source, int event, uintptr_t info, int a, int b);
typedef int (*CcmErrorCallback)(void* info, int code);
typedef int (*CcmCanEventCallback)(void* info, int code);
typedef int (*CobCallback)(uintptr_t argument, uint32_t flag);
typedef int (*CcmStateChangeCallback)(int event);

// The start-up record that the application passes to CcmInitCANopen; the stack copies it.
// Fields named driverParamN are passed on to the bridge's start-up record at its offset N.
typedef struct CcmInitRecord CcmInitRecord;
struct CcmInitRecord {
    uint8_t nodeId;            // master node id 1..127; 0xFF is refused
    uint32_t bitTimingIndex;   // index into btrTable
    const uint16_t* btrTable;  // 9 BTR words (low BTR0, high BTR1); 0xFFFF = not possible
    uint16_t btrValue;         // kept for bit-rate changes; not acted on
    uint32_t driverParam35;
    uint32_t driverParam39;
    uint32_t boardType;
    uint8_t priority;  // both stack threads: 1 highest, 2 time-critical, else normal
    uint8_t device;    // adapter index
    uint16_t driverParam9;
    uint8_t driverParam11;
    uint32_t reserved28;
    uint32_t driverParam12;
    uint16_t driverParam17;
    uint32_t driverParam19;
    uint32_t driverParam23;
    uint32_t driverParam27;
    uint8_t driverParam16;
    uint8_t channel;  // channel index on the adapter
    uint32_t driverParam72;
    uint32_t reserved56;
    CcmNmtEventCallback nmtEvent;          // may be null
    CcmModuleConfigCallback moduleConfig;  // must be set
    uint32_t nmtMaster;               // must be 1
    CcmAppEventCallback appEvent;          // may be null
};

// The driver layer's part of the module parameters (CdrvAddInstance copies it).
typedef struct CdrvParams CdrvParams;
struct CdrvParams {
    uint32_t bitTimingIndex;
    const uint16_t* btrTable;
    uint16_t btrValue;
    uint32_t driverParam35;
    uint32_t driverParam39;
    uint32_t boardType;
    uint8_t priority;
    uint8_t device;
    uint16_t driverParam9;
    uint8_t driverParam11;
    void* receiveEvent;  // the process thread's receive event (set by the stack)
    uint32_t driverParam12;
    uint16_t driverParam17;
    uint32_t driverParam19;
    uint32_t driverParam23;
    uint32_t driverParam27;
    uint8_t driverParam16;
    uint8_t channel;
    uint32_t driverParam72;
    CdrvFrame* queueA;  // receive queue A slots and their number (application)
    uint32_t queueASlots;
    CdrvFrame* ring1;  // transmit ring 1 (reset only)
    uint32_t ring1Slots;
    CdrvFrame* queueB;
    uint32_t queueBSlots;
    CdrvFrame* ring2;
    uint32_t ring2Slots;
};

// One entry of a COB table (application memory).
typedef struct CobEntry CobEntry;
struct CobEntry {
    uint8_t inUse;
    uint8_t type;  // low nibble type, options 0x10 / 0x20 / 0x40
    CdrvFrame frame;
    CobCallback callback;
    uintptr_t argument;
};

// The COB part of the module parameters (CobAddInstance takes it).
typedef struct CobTables CobTables;
struct CobTables {
    CobEntry* receive;
    uint32_t receiveCount;
    CobEntry* transmit;
    uint32_t transmitCount;
    CcmCanEventCallback canEvent;
};

// The module parameters that the stack owns and the application fills from its module
// configuration callback ("application" fields); the stack writes its own fields afterwards.
// Table pointers and counts of the protocol modules are taken over by those modules.
struct CcmModuleParams {
    CdrvParams driver;       // stack
    CobTables cob;           // application (tables), stack (canEvent)
    void* obdCommunication;  // application, required by the dictionary
    void* obdManufacturer;
    void* obdProfile;
    uint8_t nmtNodeId;                  // stack
    CcmStateChangeCallback nmtStateChanged;  // stack: the NMT state-change callback
    CcmCanEventCallback nmtCanEvent;         // stack
    uint8_t** emcpErrorHistory;         // application: filled with 0x1003 sub 1..n
    uint8_t emcpErrorHistoryDepth;
    uint32_t emcpReserved;  // stack: 0
    uint32_t sdosTimeout;   // stack: 5000
    void* sdosTable;
    uint8_t sdosCount;
    uint32_t lssTimeout;  // stack: 100
    uint32_t lssStep;     // stack: 10
    uintptr_t lssEvent;   // stack: the LSS event callback
    uintptr_t nmtmEvent;  // stack: null until the NMT master relay is set up
    void* nmtmSlaveTable;
    uint8_t nmtmSlaveCount;
    uint8_t hbpNodeId;   // stack
    uintptr_t hbcEvent;  // stack: null until the heartbeat relay is set up
    void* hbcTable;
    uint8_t hbcCount;
    uintptr_t emccEvent;  // stack: null until the emergency relay is set up
    void* emccTable;
    uint8_t emccCount;
    void* rpdoTable;
    uint16_t rpdoCount;
    void* tpdoTable;
    uint16_t tpdoCount;
    CcmCanEventCallback pdoEvent;  // stack
    uint8_t pdoMaxMapping;    // stack: 8
    void* sdocTable;
    uint8_t sdocCount;
    uint32_t sdocTimeout;  // stack: 5000
};

// A COB as a module describes it to CobDefine. Handles are 16-bit: bit 15 the transmit table,
// bits 0..14 the entry index, 0xFFFF no COB.
typedef struct CobParam CobParam;
struct CobParam {
    uint32_t cobId;
    uint8_t type;
    uint8_t length;
    CobCallback callback;
    uintptr_t argument;
    uint16_t handle;
    uint8_t* data;       // out: the COB's 8 data bytes
    uint8_t* lengthPtr;  // out: the COB's length byte
};

#define COB_NO_HANDLE ((uint16_t)0xFFFF)
#define COB_TRANSMIT_HANDLE ((uint16_t)0x8000)

// COB types and options.
#define COB_TYPE_SEND ((uint8_t)0)
#define COB_TYPE_RECEIVE ((uint8_t)1)
#define COB_TYPE_RECEIVE_RTR ((uint8_t)2)
#define COB_TYPE_RTR_ANSWER ((uint8_t)3)
#define COB_TYPE_RTR_ANSWER_SEND ((uint8_t)4)
#define COB_TYPE_DEFINED_ONLY ((uint8_t)6)
#define COB_TYPE_RTR_ANSWER_LATER ((uint8_t)7)
#define COB_OPTION_RTR_BLOCKED ((uint8_t)0x10)
#define COB_OPTION_FIRST_FRAME ((uint8_t)0x20)
#define COB_OPTION_QUEUE_A ((uint8_t)0x40)

// Application event sources and the CAN events that CcmCanEvent reports.
#define CCM_SOURCE_STARTED 2
#define CCM_SOURCE_NMT_INIT_FAILED 18
#define CCM_SOURCE_CAN 0xFFFF
#define CCM_EVENT_CAN_STATUS 37
#define CCM_EVENT_DRIVER_FAILED 31
#define CCM_EVENT_PDO_LENGTH 122
#define CCM_ERROR_CALLBACK_CONTINUE 10

// PDO event record (PDO module).
typedef struct PdoEventRecord PdoEventRecord;
struct PdoEventRecord {
    uint16_t communicationIndex;
    uint16_t mappedIndex;
    uint8_t mappedSubindex;
    uint8_t error;
};

// CcmSendThreadEvent mask bits (wake flags).
#define CCM_FLAG_RECEIVED ((uint32_t)0x1)
#define CCM_FLAG_APP_EVENT ((uint32_t)0x2)
#define CCM_FLAG_NMTM_EVENT ((uint32_t)0x10)
#define CCM_FLAG_HBP_EVENT ((uint32_t)0x100)
#define CCM_FLAG_HBC_EVENT ((uint32_t)0x400)
#define CCM_FLAG_SDOC_EVENT ((uint32_t)0x2000)
#define CCM_FLAG_PDO_VAR ((uint32_t)0x8000)
#define CCM_FLAG_PDO_CHECK ((uint32_t)0x10000)
#define CCM_FLAG_PDO_CONFIG ((uint32_t)0x20000)
#define CCM_FLAG_SYNC_TIMER ((uint32_t)0x40000)
#define CCM_FLAG_SYNC_CONFIG ((uint32_t)0x80000)
#define CCM_FLAG_NMT_STATE ((uint32_t)0x100000)
#define CCM_FLAG_LSS_EVENT ((uint32_t)0x200000)

#ifdef __cplusplus
#define NODESTACK_EXTERN extern "C"
#else
#define NODESTACK_EXTERN extern
#endif
#if defined(NODESTACK_BUILD)
#define NODESTACK_API NODESTACK_EXTERN __attribute__((visibility("default")))
#else
#define NODESTACK_API NODESTACK_EXTERN
#endif

// ---------------------------------------------------------------------------------------------
// Stack frame

// Starts the stack; returns once the process thread runs. CCM_ERR_RUNNING while it already runs.
// The communication table must hold 0x1001 (error register) and 0x1017 (heartbeat producer time):
// without either the start fails with OBD_ERR_INDEX.
NODESTACK_API int CcmInitCANopen(const CcmInitRecord* record, uint32_t reserved);
// Stops both threads (joined) and tears the stack down; always 0.
NODESTACK_API int CcmShutDownCANopen(void);
// Runs the master's own NMT initialisation again on the caller's thread.
NODESTACK_API int CcmConnectToNet(void);
// Wakes process handles by wake-flag bits; always 0.
NODESTACK_API int CcmSendThreadEvent(uint32_t mask);
// Sets the error callback; returns it.
NODESTACK_API CcmErrorCallback CcmRegisterErrorCallback(CcmErrorCallback callback);
// The lock exports: an application brackets its own access to stack data with them. The SDO client's
// and the PDO brackets hold CcmProcessLock as well, taken first as everywhere in the stack, so that
// the exports called inside a bracket (CcmSendPdo, CcmSdocStartTransfer, ...) never wait for it while
// the process thread waits for the module's lock; the process thread does no work while a bracket is
// held. Nothing that waits for the process thread (the end of a transfer, an LSS service,
// CcmShutDownCANopen) belongs inside a bracket. The locks are recursive; each Leave ends one Enter.
NODESTACK_API void CcmEnterCriticalSectionCcmProcess(void);
NODESTACK_API void CcmLeaveCriticalSectionCcmProcess(void);
NODESTACK_API void CcmEnterCriticalSectionSdocProcess(void);
NODESTACK_API void CcmLeaveCriticalSectionSdocProcess(void);
NODESTACK_API void CcmEnterCriticalSectionPdoProcess(void);
NODESTACK_API void CcmLeaveCriticalSectionPdoProcess(void);
NODESTACK_API int CopGetStackVersion(void);

// ---------------------------------------------------------------------------------------------
// CAN driver layer

NODESTACK_API int CdrvInit(const CdrvParams* params);
NODESTACK_API int CdrvAddInstance(const CdrvParams* params);
NODESTACK_API int CdrvDeleteInstance(void);
NODESTACK_API int CdrvSetBaudrate(const uint16_t* btrTable, uint16_t value, uint8_t index);
NODESTACK_API int CdrvReset(uint8_t bits);
NODESTACK_API int CdrvDefineCanId(const CdrvFrame* frame);
NODESTACK_API int CdrvUndefineCanId(const CdrvFrame* frame);
NODESTACK_API int CdrvWriteMsg(const CdrvFrame* frame);
NODESTACK_API int CdrvReadMsg(CdrvFrame** frame);
NODESTACK_API int CdrvReleaseMsg(const CdrvFrame* frame);
NODESTACK_API int CdrvGetStatus(uint16_t* status);
NODESTACK_API int CdrvResetStatus(uint16_t bits);
NODESTACK_API int CdrvClearRtr(uintptr_t);
NODESTACK_API int CdrvGetDiagnostic(uintptr_t);
NODESTACK_API int CdrvUpdateMsg(uintptr_t);

// ---------------------------------------------------------------------------------------------
// CAN object table

NODESTACK_API int CobInit(const CobTables* tables);
NODESTACK_API int CobAddInstance(const CobTables* tables);
NODESTACK_API int CobDeleteInstance(void);
NODESTACK_API int CobCheck(uint32_t cobId, const CobParam* param);
NODESTACK_API int CobDefine(CobParam* param);
NODESTACK_API int CobUndefine(uint16_t handle);
NODESTACK_API int CobSetParam(const CobParam* param);
NODESTACK_API int CobResetParam(CobParam* param);
NODESTACK_API int CobClearRtr(uint16_t handle);
NODESTACK_API int CobSend(uint16_t handle, uint32_t sendNow);
NODESTACK_API int CobProcessRecvQueue(uint8_t budget);
NODESTACK_API int CobProcessMsg(CdrvFrame* frame);
NODESTACK_API int CobProcessCANState(void);

// ---------------------------------------------------------------------------------------------
// NMT slave (the master's own state machine) and NMT master

// Master NMT states and the commands NmtExecCommand takes besides the CiA 301 command bytes.
#define NMT_STATE_INITIALISING ((uint8_t)0)
#define NMT_STATE_STOPPED ((uint8_t)4)
#define NMT_STATE_OPERATIONAL ((uint8_t)5)
#define NMT_STATE_PRE_OPERATIONAL ((uint8_t)127)
#define NMT_CMD_INITIALISE ((uint32_t)0)
#define NMT_CMD_START ((uint32_t)1)
#define NMT_CMD_STOP ((uint32_t)2)
#define NMT_CMD_PRE_OPERATIONAL ((uint32_t)0x80)
#define NMT_CMD_RESET_NODE ((uint32_t)0x81)
#define NMT_CMD_RESET_COMMUNICATION ((uint32_t)0x82)
#define NMT_CMD_INITIALISE_ONLY ((uint32_t)0x101)
#define NMT_CMD_INITIALISATION_DONE ((uint32_t)0x180)

// State-change events that the NMT module raises.
#define NMT_EVENT_INIT 1
#define NMT_EVENT_RESET_APPLICATION 2
#define NMT_EVENT_RESET_COMM_DOWN 3
#define NMT_EVENT_RESET_COMM_UP 4
#define NMT_EVENT_INIT_DONE 5
#define NMT_EVENT_PRE_OPERATIONAL 16
#define NMT_EVENT_OPERATIONAL 32
#define NMT_EVENT_STOPPED 48
// Error-control protocols of the master (NmtGetActiveErrorProtocoll, NmtSetActiveErrorProtocoll).
#define NMT_PROTOCOL_NONE ((uint8_t)0)
#define NMT_PROTOCOL_BOOTUP ((uint8_t)1)
#define NMT_PROTOCOL_GUARDING ((uint8_t)2)        // node-guarding answers
#define NMT_PROTOCOL_GUARDING_ONLY ((uint8_t)3)   // node-guarding answers, heartbeat refused
#define NMT_PROTOCOL_HEARTBEAT ((uint8_t)4)       // heartbeat producer
// CAN event with an NmtErrorRecord: a state-change callback failed.
#define CCM_EVENT_NMT_STATE_CHANGE 71

// NMT master events (event callback and application event source 256).
#define CCM_SOURCE_NMTM 256
#define NMTM_EVENT_BOOTUP ((uint32_t)32)
#define NMTM_EVENT_STATE_CHANGED ((uint32_t)49)
#define NMTM_EVENT_TOGGLE_ERROR ((uint32_t)50)
#define NMTM_EVENT_GUARD_TIME ((uint32_t)51)
#define NMTM_EVENT_LIFE_TIME ((uint32_t)52)

// Slave record flags.
#define NMTM_SLAVE_IN_USE ((uint8_t)0x01)
#define NMTM_SLAVE_BOOTUP ((uint8_t)0x02)
#define NMTM_SLAVE_GUARDING ((uint8_t)0x04)
#define NMTM_SLAVE_ANSWERED ((uint8_t)0x08)
#define NMTM_SLAVE_SINGLE_REQUEST ((uint8_t)0x10)
#define NMTM_SLAVE_CHANGED ((uint8_t)0x40)
#define NMTM_SLAVE_TOGGLE ((uint8_t)0x80)

// The NMT module's parameters.
typedef struct NmtParams NmtParams;
struct NmtParams {
    uint8_t nodeId;
    CcmStateChangeCallback stateChanged;
    CcmCanEventCallback canEvent;
};

// Passed with CCM_EVENT_NMT_STATE_CHANGE.
typedef struct NmtErrorRecord NmtErrorRecord;
struct NmtErrorRecord {
    uint8_t state;
    uint8_t event;
    uint8_t result;
};

typedef int (*NmtmEventCallback)(uint32_t node, uint32_t event);
typedef int (*NmtResetNodeGuardCallback)(void);
// Whether a side of a shared error-control COB still watches a node.
typedef int (*NmtWatchTest)(uint8_t node);

// One slave of the NMT master (application memory).
typedef struct NmtmSlave NmtmSlave;
struct NmtmSlave {
    uint8_t nodeId;
    uint16_t guardTime;  // ms
    uint8_t lifeTimeFactor;
    uint8_t flags;
    uint8_t retries;       // guard periods without answer
    uint8_t lastState;     // without the toggle bit
    uint32_t guardPeriod;  // 0.1 ms
    uint32_t lastRequest;  // CcmGetTime of the last guard request
    CobParam cob;               // 0x700 + node id
};

typedef struct NmtmParams NmtmParams;
struct NmtmParams {
    NmtmEventCallback event;
    NmtmSlave* slaves;
    uint8_t slaveCount;
};

typedef struct NmtmLgm NmtmLgm;
struct NmtmLgm {
    uint16_t guardTime;  // ms
    uint8_t lifeTimeFactor;
};

typedef struct NmtmSlaveInfo NmtmSlaveInfo;
struct NmtmSlaveInfo {
    uint8_t flags;
    uint8_t retries;
    uint8_t lastState;
};

NODESTACK_API int NmtInit(const NmtParams* params);
NODESTACK_API int NmtAddInstance(const NmtParams* params);
NODESTACK_API int NmtDeleteInstance(void);
// Applies a command to the master itself, under the process lock; 0 or the last failing
// state-change callback's result.
NODESTACK_API int NmtExecCommand(uint32_t command);
NODESTACK_API int NmtSetResetNodeGuardCallback(NmtResetNodeGuardCallback callback);
NODESTACK_API int NmtUpdateErrCtrlData(uint8_t toggle);
NODESTACK_API int NmtTriggerBootup(void);
NODESTACK_API int NmtGetActiveErrorProtocoll(void);
NODESTACK_API int NmtSetActiveErrorProtocoll(uint8_t protocol);
NODESTACK_API int NmtSetErrorProtocollCallback(CobCallback callback);
// Side 0 NMT master, 1 heartbeat consumer: the sharing rule of a slave's 0x700 + n COB.
NODESTACK_API int NmtResetErrorControlCob(uint32_t side, CobParam* cob, uint8_t freeOnly,
                                          NmtWatchTest watch);

NODESTACK_API int NmtmInit(const NmtmParams* params);
NODESTACK_API int NmtmAddInstance(const NmtmParams* params);
NODESTACK_API int NmtmDeleteInstance(void);
NODESTACK_API int NmtmSetEventCallback(NmtmEventCallback callback);
NODESTACK_API int NmtmAddSlaveNode(uint8_t node);
NODESTACK_API int NmtmDeleteSlaveNode(uint8_t node);
NODESTACK_API int NmtmConfigLgm(uint8_t node, const NmtmLgm* lgm);
NODESTACK_API int NmtmTriggerNodeGuard(uint8_t node);
NODESTACK_API int NmtmGetSlaveInfo(uint8_t node, NmtmSlaveInfo* info);
NODESTACK_API int NmtmSendCommand(uint8_t node, uint8_t command);
NODESTACK_API int NmtmProcess(uint32_t* nextDue);

// Application layer: the NMT master relay (application event source 256) and slave table.
NODESTACK_API int CcmInitNmtm(void);
NODESTACK_API int CcmDefineSlaveTab(const uint8_t* nodes, uint8_t count);
NODESTACK_API int CcmRemoveSlave(const uint8_t* node);
NODESTACK_API int CcmSendNmtCommand(uint8_t node, uint8_t command);
NODESTACK_API int CcmTriggerNodeGuard(uint8_t node);
NODESTACK_API int CcmConfigLgm(uint8_t node, const NmtmLgm* lgm);

// ---------------------------------------------------------------------------------------------
// Object dictionary

// The value the communication table's end record points at.
#define OBD_END_MARKER ((uint32_t)0x4F424445)  // "EDBO"
#define OBD_END_INDEX ((uint16_t)0xFFFF)

// Sub-entry flags.
#define OBD_READ ((uint8_t)0x01)
#define OBD_WRITE ((uint8_t)0x02)
#define OBD_CONST ((uint8_t)0x04)
#define OBD_MAPPABLE ((uint8_t)0x08)
#define OBD_ARRAY ((uint8_t)0x10)
#define OBD_VAR ((uint8_t)0x40)
#define OBD_PERSISTENT ((uint8_t)0x80)

// CiA 301 data type codes.
#define OBD_BOOLEAN ((uint8_t)1)
#define OBD_INTEGER8 ((uint8_t)2)
#define OBD_INTEGER16 ((uint8_t)3)
#define OBD_INTEGER32 ((uint8_t)4)
#define OBD_UNSIGNED8 ((uint8_t)5)
#define OBD_UNSIGNED16 ((uint8_t)6)
#define OBD_UNSIGNED32 ((uint8_t)7)
#define OBD_REAL32 ((uint8_t)8)
#define OBD_VISIBLE_STRING ((uint8_t)9)
#define OBD_DOMAIN ((uint8_t)15)

// Object callback events.
#define OBD_EVENT_BEFORE_READ ((uint8_t)0)
#define OBD_EVENT_AFTER_READ ((uint8_t)1)
#define OBD_EVENT_CHECK_WRITE ((uint8_t)2)
#define OBD_EVENT_AFTER_WRITE ((uint8_t)3)
#define OBD_EVENT_WRITE_SIZE ((uint8_t)4)
#define OBD_EVENT_SDO_ABORTED ((uint8_t)5)
#define OBD_EVENT_LOOKUP ((uint8_t)6)

// Area bits and operations of ObdAccessOdPart.
#define OBD_AREA_COMMUNICATION ((uint8_t)0x01)
#define OBD_AREA_MANUFACTURER ((uint8_t)0x02)
#define OBD_AREA_PROFILE ((uint8_t)0x04)
#define OBD_OP_INITIALISE ((uint8_t)0)
#define OBD_OP_STORE ((uint8_t)1)
#define OBD_OP_LOAD ((uint8_t)2)
#define OBD_OP_NOTIFY ((uint8_t)3)

// Store/load request kinds.
#define OBD_STORE_BEGIN ((uint8_t)1)
#define OBD_STORE_ENTRY ((uint8_t)2)
#define OBD_STORE_END ((uint8_t)3)
#define OBD_LOAD_BEGIN ((uint8_t)4)
#define OBD_LOAD_ENTRY ((uint8_t)5)
#define OBD_LOAD_END ((uint8_t)6)
#define OBD_NOTIFY ((uint8_t)7)

// The record an object callback gets.
typedef struct ObdCallbackParam ObdCallbackParam;
struct ObdCallbackParam {
    uint16_t index;
    uint8_t subindex;
    uint8_t event;
    void* data;
    uint32_t abortCode;  // written by a callback that refuses
};
typedef int (*ObdObjectCallback)(ObdCallbackParam* param);

// One subindex (or, flag OBD_ARRAY, a run of subindices) of an object.
typedef struct ObdSubEntry ObdSubEntry;
struct ObdSubEntry {
    uint8_t subindex;
    uint8_t type;
    uint8_t flags;
    const void* defaultValue;  // a visible string's: an ObdStringDescriptor
    void* current;             // value, ObdVarRecord (OBD_VAR), or the first element (OBD_ARRAY)
};

// One object; a table is sorted by index and ends with index OBD_END_INDEX.
typedef struct ObdIndexRecord ObdIndexRecord;
struct ObdIndexRecord {
    uint16_t index;
    uint8_t count;  // subindices covered by the entries
    const ObdSubEntry* entries;
    ObdObjectCallback callback;
};

typedef struct ObdStringDescriptor ObdStringDescriptor;
struct ObdStringDescriptor {
    uint32_t size;  // including the terminating zero
    const char* text;
};

typedef int (*ObdVarCallback)(uint32_t argument);

// Binds a dictionary entry to application data.
typedef struct ObdVarRecord ObdVarRecord;
struct ObdVarRecord {
    void* data;
    uint32_t size;
    ObdVarCallback callback;  // after a received PDO wrote the variable
    uint32_t argument;
};

// The three tables (communication required).
typedef struct ObdTables ObdTables;
struct ObdTables {
    const ObdIndexRecord* communication;
    const ObdIndexRecord* manufacturer;
    const ObdIndexRecord* profile;
};

typedef struct ObdStoreLoadRecord ObdStoreLoadRecord;
struct ObdStoreLoadRecord {
    uint8_t kind;
    uint8_t area;
    void* data;
    uint32_t size;
};
typedef int (*ObdStoreLoadCallback)(ObdStoreLoadRecord* record);

// VarTabEntry flags.
#define VAR_TAKE_SIZE ((uint8_t)0x01)
#define VAR_TAKE_DATA ((uint8_t)0x02)
#define VAR_TAKE_CALLBACK ((uint8_t)0x04)
#define VAR_TAKE_ARGUMENT ((uint8_t)0x08)

typedef struct VarTabEntry VarTabEntry;
struct VarTabEntry {
    uint8_t flags;
    uint16_t index;
    uint8_t subindex;
    uint32_t size;
    void* data;
    ObdVarCallback callback;
    uint32_t argument;
};

// A module's records bound to a run of communication-area objects.
typedef struct ObdModuleTab ObdModuleTab;
struct ObdModuleTab {
    uint16_t firstIndex;
    uint16_t recordSize;
    int (*callback)(void* record, uint16_t index);
    void* records;
    uint16_t lastIndex;
    uint16_t count;
};

NODESTACK_API int ObdInit(const ObdTables* tables);
NODESTACK_API int ObdAddInstance(const ObdTables* tables);
NODESTACK_API int ObdDeleteInstance(void);
// `subindexOut` (may be null) receives the subindex accessed: for an array entry the element's,
// which the shared table never holds.
NODESTACK_API int ObdGetEntry(uint16_t index, uint8_t subindex, const ObdIndexRecord** record,
                              const ObdSubEntry** entry, uint8_t* subindexOut);
NODESTACK_API int ObdSetSdoAccess(void);
NODESTACK_API int ObdWriteEntry(uint16_t index, uint8_t subindex, const void* data, uint32_t size);
NODESTACK_API int ObdReadEntry(uint16_t index, uint8_t subindex, void* buffer, uint32_t* size);
NODESTACK_API int CcmWriteObject(uint16_t index, uint8_t subindex, const void* data, uint32_t size);
NODESTACK_API int CcmReadObject(uint16_t index, uint8_t subindex, void* buffer, uint32_t* size);
NODESTACK_API int ObdCallObjectCallback(ObdObjectCallback callback, ObdCallbackParam* param);
NODESTACK_API int ObdAccessOdPart(uint8_t areas, uint8_t operation);
NODESTACK_API int ObdDefineVar(const VarTabEntry* entry);
NODESTACK_API int CcmDefineVarTab(const VarTabEntry* entries, uint16_t count);
NODESTACK_API int ObdSearchVarEntry(uint16_t index, uint8_t subindex, ObdVarRecord** record);
// The element functions take the accessed subindex that ObdGetEntry returned.
NODESTACK_API int ObdGetVarEntry(const ObdSubEntry* entry, uint8_t subindex, ObdVarRecord** record);
NODESTACK_API ObdVarRecord* ObdGetVarEntryMapp(const ObdSubEntry* entry, uint32_t mapping);
NODESTACK_API ObdVarRecord* ObdGetVarEntryArray(const ObdSubEntry* entry, uint8_t n);
NODESTACK_API void* ObdGetObjectDataPtr(const ObdSubEntry* entry, uint8_t subindex);
NODESTACK_API int ObdGetObjectClass(uint8_t type);
NODESTACK_API uint32_t ObdGetObjectSize(const ObdSubEntry* entry, uint8_t subindex);
NODESTACK_API uint32_t ObdGetStrLen(const void* text, uint32_t maximum, uint8_t type);
NODESTACK_API uint32_t ObdGetDataSize(const ObdSubEntry* entry, uint8_t subindex);
NODESTACK_API int ObdInitVarEntry(ObdVarRecord* record, uint8_t type, uint32_t size);
NODESTACK_API int ObdGetObjectData(void* destination, const void* source, uint8_t size, uint8_t type);
NODESTACK_API int ObdGetNumObjectData(void* destination, const void* source, uint8_t type);
NODESTACK_API int ObdSetObjectData(void* destination, const void* source, uint8_t size, uint8_t type);
NODESTACK_API int ObdSetNumObjectData(void* destination, const void* source, uint8_t type);
NODESTACK_API int ObdGetNodeState(void);
NODESTACK_API int ObdSetNodeState(uint8_t state);
NODESTACK_API int ObdGetNodeId(void);
NODESTACK_API int ObdSetNodeId(uint8_t nodeId);
NODESTACK_API int ObdInitModuleTab(const ObdModuleTab* tab);
NODESTACK_API int ObdSetStoreLoadObjCallback(ObdStoreLoadCallback callback);
NODESTACK_API int CcmInitStore(void);
NODESTACK_API int CcmStoreCheckArchivState(uintptr_t);
NODESTACK_API int CcmStoreRestoreDefault(void);
NODESTACK_API int CcmCbStore(ObdCallbackParam* param);
NODESTACK_API int CcmCbRestore(ObdCallbackParam* param);

// ---------------------------------------------------------------------------------------------
// SDO client
//
// A transfer returns what its server answered to it, or fails. It never takes an answer owed to
// another request: not however many transfers gave up, not however late their answers come, not
// across a redefinition or a restart of the stack. What holds:
// - A transfer that ended without the answer to its last request (a time-out, an abort, a frame
//   that was no answer to it) leaves that answer owed: it may still come.
// - A server answers one client's requests in the order they came, so an answer that can only be
//   the answer to a later request settles everything owed before it.
// - A transfer of an object no owed request named goes out as ever; its own first answer names its
//   object and settles everything owed.
// - A transfer of an object an owed request named first reads a probe object no owed request named
//   (0x1000:0, 0x1018:1, 0x1001:0, 0x1018:2 ... then subindexes 1-255 of 0x1000, whose abort names
//   them as well). It starts once the probe's answer came, or once late answers settled what its
//   object was owed (the probe's answer is owed then).
// - A probe left unanswered fails its transfer with SDO_ABORT_TIMEOUT and is owed in turn. A write
//   of up to 4 bytes still goes out then (a server that hears but does not answer takes it) and
//   fails all the same.
// - A client that owes 255 answers folds them into a barrier that keeps the objects they named. A
//   transfer of another object goes out as ever; one of a kept object reads one probe object. The
//   transfer after an unanswered probe goes out without it, as do the next three once the server
//   answered something while the probe went unanswered; then the probe is read again.
// - An answer naming an object the barrier does not keep settles it, and so does an answer naming
//   one it keeps once as many of those came as there were forgotten requests. So the client gets
//   back in step once its server answers again.
// - A server silent on every probe object that is asked only about owed objects cannot be told in
//   step: it looks like one that answers each request one transfer late. Its transfers fail until
//   the application asks about another object.
// - A late answer that comes while the client is idle settles what it answers and all before it.
// - What a server owes stays with its COB-IDs. A client defined to another server owes nothing
//   there. One defined to a server that is owed answers from before (by this client or another,
//   before a redefinition, SdocUndefineClient, a COB-ID written invalid, or CcmShutDownCANopen and
//   a new CcmInitCANopen) stands behind a barrier of them. Defined again to the same server it
//   keeps what it owes.

// Reported transfer states.
#define SDO_IDLE ((uint32_t)0)
#define SDO_BUSY ((uint32_t)1)
#define SDO_ABORTED_BY_CLIENT ((uint32_t)2)
#define SDO_ABORTED_BY_SERVER ((uint32_t)3)
#define SDO_DONE ((uint32_t)4)

#define SDO_DOWNLOAD ((uint32_t)0)
#define SDO_UPLOAD ((uint32_t)1)

// SDO abort codes the client gives.
#define SDO_ABORT_TOGGLE ((uint32_t)0x05030000)
#define SDO_ABORT_TIMEOUT ((uint32_t)0x05040000)
#define SDO_ABORT_COMMAND ((uint32_t)0x05040001)
#define SDO_ABORT_TOO_MUCH ((uint32_t)0x05040005)
// A segmented upload whose last segment comes before the size its server announced.
#define SDO_ABORT_LENGTH ((uint32_t)0x06070010)
#define SDO_ABORT_GENERAL ((uint32_t)0x08000000)
#define SDO_ABORT_SEND ((uint32_t)0x08000020)
#define SDO_ABORT_STOPPED ((uint32_t)0x08000022)

// What a finished transfer reports to its completion callback.
typedef struct SdocCompletion SdocCompletion;
struct SdocCompletion {
    uint16_t client;
    uint32_t state;
    uint32_t abortCode;
};
typedef void (*SdocCompletionCallback)(const SdocCompletion* completion);

// One SDO client (application memory); the dictionary's 0x1280-0x12FF entries point into it.
typedef struct SdocClient SdocClient;
struct SdocClient {
    uint32_t reportedState;
    uint32_t state;
    uint32_t abortCode;
    uint32_t timeout;  // 0.1 ms
    uint16_t clientIndex;
    uint8_t serverNodeId;         // 0x12xx sub 3
    uint32_t cobIdServerToClient;  // 0x12xx sub 2
    uint32_t cobIdClientToServer;  // 0x12xx sub 1
    uint16_t receiveHandle;
    uint8_t* receiveData;
    const uint8_t* receiveLength;
    uint16_t transmitHandle;
    uint8_t* transmitData;
    uint8_t* buffer;
    uint32_t length;  // the caller's length
    uint32_t done;    // bytes transferred; a finished transfer's count while its completion callback runs
    uint32_t left;    // bytes still to transfer
    uint32_t lastSent;
    uint8_t toggle;
    uint32_t direction;
    SdocCompletionCallback callback;
    SdocCompletion completion;
    uint16_t index;
    uint8_t subindex;
    // A server abort for another object while this transfer runs: reported beside the transfer's
    // own result and never ending it.
    uint32_t foreignAbort;
};

typedef struct SdoTransfer SdoTransfer;
struct SdoTransfer {
    uint16_t client;  // client index 0x1280-0x12FF, or the server's node id 1-127
    uint16_t index;
    uint8_t subindex;
    void* buffer;
    uint32_t length;   // download: bytes to write; upload: the buffer's size
    uint32_t timeout;  // 0.1 ms; 0 = the client's
    uint32_t direction;
    SdocCompletionCallback callback;
};

// SdocClientEntry flags.
#define SDOC_SET_RECEIVE_ID ((uint8_t)0x01)
#define SDOC_SET_TRANSMIT_ID ((uint8_t)0x02)
#define SDOC_SET_NODE_ID ((uint8_t)0x04)
#define SDOC_SET_TIMEOUT ((uint8_t)0x08)
#define SDOC_CHECK_ONLY ((uint8_t)0x80)

typedef struct SdocClientEntry SdocClientEntry;
struct SdocClientEntry {
    uint8_t flags;
    uint32_t timeout;
    uint16_t client;
    uint32_t cobIdServerToClient;
    uint32_t cobIdClientToServer;
    uint8_t serverNodeId;
};

typedef struct SdocParams SdocParams;
struct SdocParams {
    SdocClient* clients;
    uint8_t count;
    uint32_t defaultTimeout;
};

NODESTACK_API int CcmSdocDefineClientTab(const SdocClientEntry* entries, uint8_t count);
NODESTACK_API int CcmSdocStartTransfer(const SdoTransfer* transfer);
NODESTACK_API int CcmSdocGetState(uint16_t client, uint32_t* state, uint32_t* abortCode);
NODESTACK_API int CcmSdocAbort(uint16_t client, uint32_t abortCode);
NODESTACK_API int SdocInit(const SdocParams* params);
NODESTACK_API int SdocAddInstance(const SdocParams* params);
NODESTACK_API int SdocDeleteInstance(void);
NODESTACK_API int SdocNmtEvent(int event);
NODESTACK_API int SdocDefineClient(const SdocClientEntry* entry);
NODESTACK_API int SdocUndefineClient(uint16_t client);
NODESTACK_API int SdocCbConfigClient(ObdCallbackParam* param);
NODESTACK_API int SdocInitTransfer(const SdoTransfer* transfer);
NODESTACK_API int SdocGetState(uint16_t client, uint32_t* state, uint32_t* abortCode);
NODESTACK_API int SdocAbort(uint16_t client, uint32_t abortCode);
NODESTACK_API int SdocProcess(uint32_t* nextDue);

// ---------------------------------------------------------------------------------------------
// PDOs and SYNC

// PDO events through the PDO event callback (PdoEventRecord).
#define CCM_EVENT_PDO_PACK 116
#define CCM_EVENT_PDO_UNPACK 117
#define CCM_EVENT_PDO_SEND 118
#define CCM_EVENT_SYNC_WINDOW 119
#define CCM_EVENT_PDO_MAPPING 120
#define CCM_EVENT_PDO_EVENT_TIMER 124
#define CCM_SOURCE_SYNC 260

// PDO record flags.
#define PDO_FLAG_VALID ((uint8_t)0x80)
#define PDO_FLAG_LENGTH_ERROR ((uint8_t)0x40)
#define PDO_FLAG_CALLBACKS_DUE ((uint8_t)0x08)
#define PDO_FLAG_SEND_REQUESTED ((uint8_t)0x04)
#define PDO_FLAG_RECEIVED ((uint8_t)0x02)
#define PDO_FLAG_CHANGED ((uint8_t)0x01)

typedef int (*PdoCallback)(uint16_t communicationIndex);
typedef void (*PdoSyncCallback)(void);

typedef struct PdoMappingEntry PdoMappingEntry;
struct PdoMappingEntry {
    uint32_t value;  // index << 16 | subindex << 8 | length in bits
    const ObdSubEntry* entry;  // null for a dummy entry
};

// One PDO (application memory); the dictionary's PDO entries point into it.
typedef struct PdoRecord PdoRecord;
struct PdoRecord {
    uint16_t communicationIndex;
    uint8_t flags;
    uint8_t transmissionClass;
    uint32_t passTime;
    uint32_t lastTransfer;  // 0: none since the last reconfiguration
    CobParam cob;
    uint8_t lastSent[8];
    PdoCallback callback;
    uint8_t syncCountdown;
    uint32_t eventTime;         // 0.1 ms
    uint32_t cobId;             // sub 1
    uint16_t inhibitTime;       // sub 3, 0.1 ms
    uint16_t eventTimer;        // sub 5, ms
    uint8_t transmissionType;   // sub 2
    uint8_t mappingCount;       // mapping sub 0
    PdoMappingEntry mapping[8];      // mapping sub 1..8
};

typedef struct PdoParams PdoParams;
struct PdoParams {
    PdoRecord* rpdo;
    uint16_t rpdoCount;
    PdoRecord* tpdo;
    uint16_t tpdoCount;
    CcmCanEventCallback event;
    uint8_t maxMapping;  // must be 8
};

// One PDO as CcmDefinePdoTab configures it.
typedef struct PdoTabEntry PdoTabEntry;
struct PdoTabEntry {
    uint8_t flags;  // PDO_TAB_*
    uint16_t communicationIndex;
    uint8_t unused;
    uint32_t cobId;
    uint8_t transmissionType;
    uint16_t inhibitTime;  // 0.1 ms
    uint16_t eventTimer;   // ms
    uint8_t mappingCount;
    uint32_t mapping[8];
    PdoCallback callback;
};

#define PDO_TAB_COB_ID ((uint8_t)0x01)
#define PDO_TAB_TRANSMISSION_TYPE ((uint8_t)0x02)
#define PDO_TAB_INHIBIT_TIME ((uint8_t)0x04)
#define PDO_TAB_EVENT_TIMER ((uint8_t)0x08)
#define PDO_TAB_MAPPING ((uint8_t)0x30)
#define PDO_TAB_CALLBACK ((uint8_t)0x40)

NODESTACK_API int PdoInit(const PdoParams* params);
NODESTACK_API int PdoAddInstance(const PdoParams* params);
NODESTACK_API int PdoDeleteInstance(void);
NODESTACK_API int PdoNmtEvent(int event);
NODESTACK_API int PdoDefineCallback(uint16_t index, PdoCallback callback);
NODESTACK_API int PdoSend(uint16_t index);
NODESTACK_API int PdoSignalDynPdo(uint16_t index);
NODESTACK_API int PdoSignalVar(const void* variable);
NODESTACK_API int PdoProcessCheckVar(uint32_t, uint8_t* asyncDue);
NODESTACK_API int PdoProcessAsync(uint32_t* nextDue);
NODESTACK_API int PdoProcessSync(uint32_t* nextDue);
NODESTACK_API int PdoSendSync(void);
NODESTACK_API int PdoSetSyncCallback(PdoSyncCallback callback);
NODESTACK_API int PdoCbConfigCommu(ObdCallbackParam* param);
NODESTACK_API int PdoCbConfigMapp(ObdCallbackParam* param);
NODESTACK_API int PdoCbCfgSyncId(ObdCallbackParam* param);
NODESTACK_API int PdoCbCfgSyncCycle(ObdCallbackParam* param);
NODESTACK_API int PdoCbCfgSyncWindow(ObdCallbackParam* param);

NODESTACK_API int CcmDefinePdoTab(const PdoTabEntry* entries, uint16_t count);
NODESTACK_API int CcmSignalCheckVar(void);
NODESTACK_API int CcmSignalVar(const void* variable);
NODESTACK_API int CcmSendPdo(uint16_t index);
NODESTACK_API int CcmInitSyncConsumer(void);
NODESTACK_API int CcmConfigSyncConsumer(uint32_t cobId, uint32_t windowMicros);
NODESTACK_API int CcmConfigSyncProducer(uint32_t cobId, uint32_t cycleMicros);
// LSS master (CiA 305)
//
// The module exports (Lssm*) start a service and return at once; frames of a sequence, the answer
// time-out and the activation's switch delays run on CcmProcessThread. The CcmLssm* wrappers block
// the caller's thread until the answer, the time-out or the end of the activation; each wait is
// bounded (answer time-out + sequence + twice the switch delay + a margin) and ends with
// LSS_ERR_NO_ANSWER when the process thread never reports. Not to be called from a stack callback.

// LSS modes of the master.
#define LSS_MODE_WAITING ((uint32_t)0)
#define LSS_MODE_CONFIGURATION ((uint32_t)1)
#define LSS_MODE_SELECTIVE ((uint32_t)2)  // CcmLssmSwitchMode only
#define LSS_MODE_FIRST_DELAY ((uint32_t)17)
#define LSS_MODE_SECOND_DELAY ((uint32_t)33)

// Events to the LSS event callback.
#define LSS_EVENT_SELECTED ((uint32_t)1)
#define LSS_EVENT_ACTIVATE_SENT ((uint32_t)16)
#define LSS_EVENT_FIRST_DELAY ((uint32_t)17)   // data: the last LssBitTiming
#define LSS_EVENT_SECOND_DELAY ((uint32_t)18)
#define LSS_EVENT_CONFIG_ANSWER ((uint32_t)32)  // data: {u8 error, u8 specific}
#define LSS_EVENT_IDENTIFIED ((uint32_t)48)
#define LSS_EVENT_INQUIRED ((uint32_t)64)  // data: the u32 value
#define LSS_EVENT_NO_ANSWER ((uint32_t)255)

// Inquire selectors of LssmInquireIdentity and flags of CcmLssmInquireIdentity.
#define LSS_INQUIRE_VENDOR ((uint8_t)0)
#define LSS_INQUIRE_PRODUCT ((uint8_t)1)
#define LSS_INQUIRE_REVISION ((uint8_t)2)
#define LSS_INQUIRE_SERIAL ((uint8_t)3)
#define LSS_INQUIRE_NODE_ID ((uint8_t)4)
#define LSS_FLAG_VENDOR ((uint8_t)0x01)
#define LSS_FLAG_PRODUCT ((uint8_t)0x02)
#define LSS_FLAG_REVISION ((uint8_t)0x04)
#define LSS_FLAG_SERIAL ((uint8_t)0x08)
#define LSS_FLAG_NODE_ID ((uint8_t)0x10)

#define LSS_NODE_UNCHANGED ((uint8_t)0xFF)  // CcmLssm*: leave the node id alone

#pragma pack(push, 1)
typedef struct LssIdentity LssIdentity;
struct LssIdentity {
    uint32_t vendorId;
    uint32_t productCode;
    uint32_t revisionNumber;
    uint32_t serialNumber;
};

typedef struct LssIdentifyRange LssIdentifyRange;
struct LssIdentifyRange {
    uint32_t vendorId;
    uint32_t productCode;
    uint32_t revisionLow;
    uint32_t revisionHigh;
    uint32_t serialLow;
    uint32_t serialHigh;
};

typedef struct LssBitTiming LssBitTiming;
struct LssBitTiming {
    uint8_t tableSelector;  // 0: the CiA 305 standard table
    uint8_t tableIndex;     // bit-timing index 0 (1 Mbit/s) .. 8 (10 kbit/s)
};

// The answer of a configuration service (event 32).
typedef struct LssConfigAnswer LssConfigAnswer;
struct LssConfigAnswer {
    uint8_t errorCode;
    uint8_t specificError;
};
#pragma pack(pop)

typedef int (*LssmEventCallback)(uint32_t event, void* data);

// The LSS part of the module parameters.
typedef struct LssmParams LssmParams;
struct LssmParams {
    uint32_t timeout;  // answer time-out, 0.1 ms (0: 10 ms)
    uint32_t step;     // interval between the frames of a sequence, 0.1 ms (0: 1 ms)
    LssmEventCallback event;
};

NODESTACK_API int CcmLssmSwitchMode(uint32_t mode, const LssIdentity* identity);
NODESTACK_API int CcmLssmConfigureNodeId(uint8_t nodeId);
NODESTACK_API int CcmLssmConfigureBitTiming(const LssBitTiming* bitTiming);
// Returns the master's own bit-rate switch result when that failed (CCM_ERR_NO_BTR, ...).
NODESTACK_API int CcmLssmActivateBitTiming(uint16_t delayMs);
NODESTACK_API int CcmLssmStore(void);
NODESTACK_API int CcmLssmInquireIdentity(uint8_t flags, LssIdentity* identity, uint8_t* nodeId);
NODESTACK_API int CcmLssmIdentifySlave(const LssIdentifyRange* range);
NODESTACK_API int CcmLssmConfigureSlave(uint8_t nodeId, const LssBitTiming* bitTiming, uint16_t delayMs,
                                        uint8_t store);
NODESTACK_API int LssmInit(const LssmParams* params);
NODESTACK_API int LssmAddInstance(const LssmParams* params);
NODESTACK_API int LssmDeleteInstance(void);
NODESTACK_API int LssmSwitchModeGlobal(uint8_t mode);
NODESTACK_API int LssmSwitchModeSelective(const LssIdentity* identity);
NODESTACK_API int LssmConfigureNodeId(uint8_t nodeId);
// A table index of CDRV_BTR_TABLE_SIZE or more is refused with CCM_ERR_NO_BTR.
NODESTACK_API int LssmConfigureBitTiming(const LssBitTiming* bitTiming);
NODESTACK_API int LssmActivateBitTiming(uint16_t delayMs);
NODESTACK_API int LssmStoreConfiguration(void);
NODESTACK_API int LssmInquireIdentity(uint8_t selector);
NODESTACK_API int LssmIdentifyRemoteSlave(const LssIdentifyRange* range);
NODESTACK_API int LssmIdentifyNonCfgSlave(void);
NODESTACK_API int LssmProcess(uint32_t* nextDue);

// ---------------------------------------------------------------------------------------------
// SDO server

// One SDO server (application memory); server 0 is the default server 0x1200.
typedef struct SdosServer SdosServer;
struct SdosServer {
    uint32_t state;    // low bits: 0 no COBs, 1 idle, 2 download, 3 upload; 0x40 time-out watched
    uint32_t timeout;  // 0.1 ms
    uint16_t serverIndex;
    uint8_t clientNodeId;          // 0x12xx sub 3
    uint32_t cobIdClientToServer;  // 0x12xx sub 1
    uint32_t cobIdServerToClient;  // 0x12xx sub 2
    uint16_t receiveHandle;
    uint8_t* receiveData;
    uint16_t transmitHandle;
    uint8_t* transmitData;
    const ObdSubEntry* entry;  // the object being transferred
    ObdObjectCallback callback;
    ObdCallbackParam param;
    uint8_t* position;  // current data position
    uint32_t size;      // during a segmented transfer: the bytes still to go
    uint8_t type;
    uint8_t toggle;
    uint32_t lastFrame;
    uint8_t value[8];  // numeric values in their bus layout
    const uint8_t* receiveLength;
    uint8_t subindex;  // the subindex accessed (an array entry's element)
};

// SdosServerEntry flags.
#define SDOS_SET_RECEIVE_ID ((uint8_t)0x01)   // COB-ID client to server
#define SDOS_SET_TRANSMIT_ID ((uint8_t)0x02)  // COB-ID server to client
#define SDOS_SET_NODE_ID ((uint8_t)0x04)
#define SDOS_SET_TIMEOUT ((uint8_t)0x08)
#define SDOS_CHECK_ONLY ((uint8_t)0x80)

typedef struct SdosServerEntry SdosServerEntry;
struct SdosServerEntry {
    uint8_t flags;
    uint8_t clientNodeId;
    uint16_t serverIndex;
    uint32_t cobIdClientToServer;
    uint32_t cobIdServerToClient;
    uint32_t timeout;
};

typedef struct SdosParams SdosParams;
struct SdosParams {
    uint32_t timeout;  // 0.1 ms
    SdosServer* servers;
    uint8_t count;
};

NODESTACK_API int SdosInit(const SdosParams* params);
NODESTACK_API int SdosAddInstance(const SdosParams* params);
NODESTACK_API int SdosDeleteInstance(void);
NODESTACK_API int SdosNmtEvent(int event);
NODESTACK_API int SdosDefineServer(const SdosServerEntry* entry);
NODESTACK_API int SdosUndefineServer(uint16_t server, uint32_t abortCode);
NODESTACK_API int SdosCbConfigServer(ObdCallbackParam* param);
NODESTACK_API int SdosAbort(uint16_t server, uint32_t abortCode);
NODESTACK_API int SdosProcess(uint32_t* nextDue);

// ---------------------------------------------------------------------------------------------
// Emergency producer and consumer

// An emergency of the master: the frame carries code, error register and the manufacturer bytes;
// the additional information goes only into the error history (0x1003).
typedef struct EmcyRecord EmcyRecord;
struct EmcyRecord {
    uint16_t errorCode;
    uint8_t errorRegister;
    uint8_t manufacturer[5];
    uint16_t additionalInfo;
};

// The producer's part of the module parameters: the application's array of n pointers, which the
// stack fills with the addresses of 0x1003 sub 1..n.
typedef struct EmcpParams EmcpParams;
struct EmcpParams {
    uint8_t** history;
    uint8_t count;
};

// A received emergency: the producer's node id and its 8 data bytes followed by a u16 0. The bytes
// are overwritten by the next emergency: a callback that keeps them copies them.
typedef void (*EmccEventCallback)(uint32_t nodeId, const uint8_t* data);

// One watched producer (application memory); node id 0 = free.
typedef struct EmccRecord EmccRecord;
struct EmccRecord {
    uint8_t nodeId;
    CobParam cob;
};

typedef struct EmccParams EmccParams;
struct EmccParams {
    EmccEventCallback callback;
    EmccRecord* records;
    uint8_t count;
};

NODESTACK_API int EmcpInit(const EmcpParams* params);
NODESTACK_API int EmcpAddInstance(const EmcpParams* params);
NODESTACK_API int EmcpDeleteInstance(void);
NODESTACK_API int EmcpNmtEvent(int event);
NODESTACK_API int EmcpSendEmergency(const EmcyRecord* record);
NODESTACK_API int EmcpCbConfigEmergencyId(ObdCallbackParam* param);
NODESTACK_API int EmcpCbPreDefinedErrorField(ObdCallbackParam* param);
NODESTACK_API int EmccInit(const EmccParams* params);
NODESTACK_API int EmccAddInstance(const EmccParams* params);
NODESTACK_API int EmccDeleteInstance(void);
NODESTACK_API int EmccNmtEvent(int event);
NODESTACK_API int EmccSetEventCallback(EmccEventCallback callback);
NODESTACK_API int EmccAddProducerNode(uint8_t nodeId);
NODESTACK_API int EmccDeleteProducerNode(uint8_t nodeId);
// Received emergencies become application events (CCM_SOURCE_EMCC, node id, data, 0, 0): the
// producer's node id is the event, and the pointer-wide info carries the address of its 8 data bytes
// (followed by a u16 0), which the next emergency overwrites.
#define CCM_SOURCE_EMCC 259
NODESTACK_API int CcmInitEmcc(void);
// Adds the producer nodes in order; stops at the first error.
NODESTACK_API int CcmEmccDefineProducerTab(const uint8_t* nodes, uint8_t count);

// ---------------------------------------------------------------------------------------------
// Heartbeat consumer

// Consumer events (node id, event).
#define HBC_EVENT_STARTED ((uint32_t)64)
#define HBC_EVENT_LOST ((uint32_t)65)
#define HBC_EVENT_STATE_CHANGED ((uint32_t)66)

typedef void (*HbcEventCallback)(uint32_t nodeId, uint32_t event);

// One watched node: record n belongs to 0x1016 sub n (application memory).
typedef struct HbcRecord HbcRecord;
struct HbcRecord {
    uint8_t waiting;  // 1: no heartbeat expected yet; the time-out is not watched
    uint8_t nodeId;   // 0 = none
    uint32_t lastHeartbeat;
    uint32_t timeout;  // 0.1 ms
    CobParam cob;
    uint8_t lastState;
    uint32_t* configuration;  // the value of 0x1016 sub n: node id in bits 16-23, ms in bits 0-15
};

typedef struct HbcParams HbcParams;
struct HbcParams {
    HbcEventCallback callback;
    HbcRecord* records;
    uint8_t count;
};

typedef struct HbcProducerEntry HbcProducerEntry;
struct HbcProducerEntry {
    uint16_t time;  // ms
    uint8_t nodeId;
    uint8_t subindex;  // of 0x1016
};

NODESTACK_API int HbcInit(const HbcParams* params);
NODESTACK_API int HbcAddInstance(const HbcParams* params);
NODESTACK_API int HbcDeleteInstance(void);
NODESTACK_API int HbcNmtEvent(int event);
NODESTACK_API int HbcProcess(uint32_t* nextDue);
NODESTACK_API int HbcGetNodeState(uint8_t nodeId, uint8_t* state);
NODESTACK_API int HbcCbConfigHeartbeat(ObdCallbackParam* param);
NODESTACK_API int HbcSetEventCallback(HbcEventCallback callback);
// Consumer events become application events (258, event, node id, 0, 0); a lost node also raises
// the master's emergency 0x8130 while any node is lost.
NODESTACK_API int CcmInitHbc(void);
NODESTACK_API int CcmInitHbcEx(HbcEventCallback callback);
// Writes 0x1016 at each entry's subindex; stops at the first error.
NODESTACK_API int CcmHbcDefineProducerTab(const HbcProducerEntry* entries, uint8_t count);

// ---------------------------------------------------------------------------------------------
// Heartbeat producer
//
// Sends the master's NMT state on COB-ID 0x700 + its node id every 0x1017 ms while heartbeat is the
// master's error-control protocol; the first heartbeat follows one period after it was switched on
// (at the end of the master's initialisation when 0x1017 is set, or by writing 0x1017).

// Takes the master's node id and looks up 0x1017 (its look-up error is returned).
NODESTACK_API int HbpInit(const uint8_t* nodeId);
NODESTACK_API int HbpAddInstance(const uint8_t* nodeId);
NODESTACK_API int HbpDeleteInstance(void);
NODESTACK_API int HbpNmtEvent(int event);
NODESTACK_API int HbpProcess(uint32_t* nextDue);
// Object callback of 0x1017.
NODESTACK_API int HbpCbConfigHeartbeat(ObdCallbackParam* param);
// Writes 0x1017 (0 switches the heartbeat off) and wakes the producer.
NODESTACK_API int CcmConfigHbp(uint16_t ms);
