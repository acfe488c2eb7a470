// Nodestack: a CANopen master stack (CiA 301, CiA 305 LSS master) with one instance per process.
//
// The stack allocates none of its tables: the application hands them over from its module
// configuration callback and they stay in use until CcmShutDownCANopen returns. Records keep the
// stack's field order with natural alignment and native-width pointers; only frames on the bus have
// exact bytes. Every export has the C calling convention and returns a CcmErrorCode (0 = success).
//
// Threads:
// - CcmProcessThread runs every protocol module from one wait on 23 timers and events, each wake
//   under CcmProcessLock; received frames, timers and module callbacks run there.
// - CdrvReceiveThread wakes at least every millisecond, reads frames from the bridge, drops 29-bit
//   frames and identifiers outside the receive filter, queues the rest into receive queue A or B (at
//   most 10 a wake) and wakes the process thread.
// - Application threads call the exports. CcmInitCANopen returns once the process thread runs;
//   CcmShutDownCANopen joins both threads and blocks until they have ended.
// - Callbacks raised on the process thread run with CcmProcessLock held and must not wait for the
//   process thread (for example by calling CcmShutDownCANopen).
//
// Locks (outermost first): CcmProcessLock (recursive; the COB table functions take it, so they may
// be called from any thread), then SdocProcessLock or PdoProcessLock, then the driver layer's read
// lock, second lock and status lock. The driver layer's receive queues have one writer (the receive
// thread) and one reader (the process thread); their counts and the CAN status word are changed
// under the driver locks; the identifier filters and the driver-failed latch are atomic.
//
// Lifetime: a second CcmInitCANopen while the stack runs is refused (CCM_ERR_RUNNING); a stack still
// running when the library is unloaded or the process exits is shut down then.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Result codes (CcmErrorCode)

inline constexpr int CCM_OK = 0;
inline constexpr int CCM_ERR_NODE_ID = 7;
inline constexpr int CCM_ERR_NMT_MASTER_FLAG = 9;
inline constexpr int CCM_ERR_RUNNING = 8;  // a second start while the stack runs
inline constexpr int CCM_NO_MESSAGE = 16;
inline constexpr int CCM_MESSAGE_QUEUE_A = 17;
inline constexpr int CCM_MESSAGE_QUEUE_B = 18;
inline constexpr int CCM_ERR_DRIVER_START = 19;
inline constexpr int CCM_ERR_DRIVER_BUSY = 21;
inline constexpr int CCM_ERR_NO_BTR = 23;
inline constexpr int CCM_ERR_DRIVER_SHUTDOWN = 24;
inline constexpr int CCM_ERR_BRIDGE_REFUSED = 25;
inline constexpr int CCM_ERR_BRIDGE_NOT_LOADABLE = 26;
inline constexpr int CCM_ERR_BRIDGE_0X100 = 27;
inline constexpr int CCM_ERR_CHANNEL_VERSION = 28;
inline constexpr int CCM_ERR_DRIVER_FAILED = 31;
inline constexpr int COB_ERR_TABLE_FULL = 32;
inline constexpr int COB_ERR_ID_USED = 33;
inline constexpr int COB_ERR_NOT_DEFINED = 34;
inline constexpr int COB_ERR_ID_NOT_USABLE = 35;
inline constexpr int COB_ERR_ID_NOT_VALID = 36;
inline constexpr int COB_ERR_TYPE = 40;
inline constexpr int NMTM_ERR_SLAVE_PRESENT = 68;
inline constexpr int NMTM_ERR_TABLE_FULL = 69;
inline constexpr int NMTM_ERR_NO_SLAVE = 70;
inline constexpr int NMTM_ERR_NODE_ID = 72;

inline constexpr int COP_STACK_VERSION = 0x3005;

// Bit-timing indices 0 (1 Mbit/s) to 8 (10 kbit/s): the BTR table has this many words.
inline constexpr std::uint32_t CDRV_BTR_TABLE_SIZE = 9;

// ---------------------------------------------------------------------------------------------
// Frames

// A frame as COBs and the receive queues hold it.
struct CdrvFrame {
    std::uint32_t id;
    std::uint8_t kind;  // received: 1 data, 3 remote, +0x40 from queue A; a COB's own: its type byte
    std::uint8_t length;
    std::uint8_t spare;
    std::uint8_t data[8];
};

inline constexpr std::uint8_t CDRV_KIND_DATA = 1;
inline constexpr std::uint8_t CDRV_KIND_REMOTE = 3;
inline constexpr std::uint8_t CDRV_KIND_QUEUE_A = 0x40;

// CanStatusWord bits.
inline constexpr std::uint16_t CAN_STATUS_BIT04_SET = 0x0001;
inline constexpr std::uint16_t CAN_STATUS_BIT04_LEFT = 0x0002;
inline constexpr std::uint16_t CAN_STATUS_WARNING = 0x0004;
inline constexpr std::uint16_t CAN_STATUS_WARNING_LEFT = 0x0008;
inline constexpr std::uint16_t CAN_STATUS_BUS_OFF = 0x0010;
inline constexpr std::uint16_t CAN_STATUS_OVERRUN = 0x0020;
inline constexpr std::uint16_t CAN_STATUS_QUEUE_A_FULL = 0x0400;
inline constexpr std::uint16_t CAN_STATUS_QUEUE_B_FULL = 0x1000;
inline constexpr std::uint16_t CAN_STATUS_BUS_OFF_LEFT = 0x4000;
inline constexpr std::uint16_t CAN_STATUS_FIRST_FRAME = 0x8000;

// CdrvReset bits.
inline constexpr std::uint8_t CDRV_RESET_RING_1 = 0x01;
inline constexpr std::uint8_t CDRV_RESET_RING_2 = 0x02;
inline constexpr std::uint8_t CDRV_RESET_QUEUE_A = 0x04;
inline constexpr std::uint8_t CDRV_RESET_QUEUE_B = 0x08;
inline constexpr std::uint8_t CDRV_RESET_CONTROLLER = 0x10;

// ---------------------------------------------------------------------------------------------
// Start-up records

using CcmNmtEventCallback = void (*)(int event);
struct CcmModuleParams;
using CcmModuleConfigCallback = int (*)(CcmModuleParams* params);
using CcmAppEventCallback = int (*)(int source, int event, std::uintptr_t info, int a, int b);
using CcmErrorCallback = int (*)(void* info, int code);
using CcmCanEventCallback = int (*)(void* info, int code);
using CobCallback = int (*)(std::uintptr_t argument, std::uint32_t flag);
using CcmStateChangeCallback = int (*)(int event);

// The start-up record that the application passes to CcmInitCANopen; the stack copies it.
// Fields named driverParamN are passed on to the bridge's start-up record at its offset N.
struct CcmInitRecord {
    std::uint8_t nodeId;            // master node id 1..127; 0xFF is refused
    std::uint32_t bitTimingIndex;   // index into btrTable
    const std::uint16_t* btrTable;  // 9 BTR words (low BTR0, high BTR1); 0xFFFF = not possible
    std::uint16_t btrValue;         // kept for bit-rate changes; not acted on
    std::uint32_t driverParam35;
    std::uint32_t driverParam39;
    std::uint32_t boardType;
    std::uint8_t priority;  // both stack threads: 1 highest, 2 time-critical, else normal
    std::uint8_t device;    // adapter index
    std::uint16_t driverParam9;
    std::uint8_t driverParam11;
    std::uint32_t reserved28;
    std::uint32_t driverParam12;
    std::uint16_t driverParam17;
    std::uint32_t driverParam19;
    std::uint32_t driverParam23;
    std::uint32_t driverParam27;
    std::uint8_t driverParam16;
    std::uint8_t channel;  // channel index on the adapter
    std::uint32_t driverParam72;
    std::uint32_t reserved56;
    CcmNmtEventCallback nmtEvent;          // may be null
    CcmModuleConfigCallback moduleConfig;  // must be set
    std::uint32_t nmtMaster;               // must be 1
    CcmAppEventCallback appEvent;          // may be null
};

// The driver layer's part of the module parameters (CdrvAddInstance copies it).
struct CdrvParams {
    std::uint32_t bitTimingIndex;
    const std::uint16_t* btrTable;
    std::uint16_t btrValue;
    std::uint32_t driverParam35;
    std::uint32_t driverParam39;
    std::uint32_t boardType;
    std::uint8_t priority;
    std::uint8_t device;
    std::uint16_t driverParam9;
    std::uint8_t driverParam11;
    void* receiveEvent;  // the process thread's receive event (set by the stack)
    std::uint32_t driverParam12;
    std::uint16_t driverParam17;
    std::uint32_t driverParam19;
    std::uint32_t driverParam23;
    std::uint32_t driverParam27;
    std::uint8_t driverParam16;
    std::uint8_t channel;
    std::uint32_t driverParam72;
    CdrvFrame* queueA;  // receive queue A slots and their number (application)
    std::uint32_t queueASlots;
    CdrvFrame* ring1;  // transmit ring 1 (reset only)
    std::uint32_t ring1Slots;
    CdrvFrame* queueB;
    std::uint32_t queueBSlots;
    CdrvFrame* ring2;
    std::uint32_t ring2Slots;
};

// One entry of a COB table (application memory).
struct CobEntry {
    std::uint8_t inUse;
    std::uint8_t type;  // low nibble type, options 0x10 / 0x20 / 0x40
    CdrvFrame frame;
    CobCallback callback;
    std::uintptr_t argument;
};

// The COB part of the module parameters (CobAddInstance takes it).
struct CobTables {
    CobEntry* receive;
    std::uint32_t receiveCount;
    CobEntry* transmit;
    std::uint32_t transmitCount;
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
    std::uint8_t nmtNodeId;                  // stack
    CcmStateChangeCallback nmtStateChanged;  // stack: the NMT state-change callback
    CcmCanEventCallback nmtCanEvent;         // stack
    std::uint8_t** emcpErrorHistory;         // application: filled with 0x1003 sub 1..n
    std::uint8_t emcpErrorHistoryDepth;
    std::uint32_t emcpReserved;  // stack: 0
    std::uint32_t sdosTimeout;   // stack: 5000
    void* sdosTable;
    std::uint8_t sdosCount;
    std::uint32_t lssTimeout;  // stack: 100
    std::uint32_t lssStep;     // stack: 10
    std::uintptr_t lssEvent;   // stack: the LSS event callback
    std::uintptr_t nmtmEvent;  // stack: null until the NMT master relay is set up
    void* nmtmSlaveTable;
    std::uint8_t nmtmSlaveCount;
    std::uint8_t hbpNodeId;   // stack
    std::uintptr_t hbcEvent;  // stack: null until the heartbeat relay is set up
    void* hbcTable;
    std::uint8_t hbcCount;
    std::uintptr_t emccEvent;  // stack: null until the emergency relay is set up
    void* emccTable;
    std::uint8_t emccCount;
    void* rpdoTable;
    std::uint16_t rpdoCount;
    void* tpdoTable;
    std::uint16_t tpdoCount;
    CcmCanEventCallback pdoEvent;  // stack
    std::uint8_t pdoMaxMapping;    // stack: 8
    void* sdocTable;
    std::uint8_t sdocCount;
    std::uint32_t sdocTimeout;  // stack: 5000
};

// A COB as a module describes it to CobDefine. Handles are 16-bit: bit 15 the transmit table,
// bits 0..14 the entry index, 0xFFFF no COB.
struct CobParam {
    std::uint32_t cobId;
    std::uint8_t type;
    std::uint8_t length;
    CobCallback callback;
    std::uintptr_t argument;
    std::uint16_t handle;
    std::uint8_t* data;       // out: the COB's 8 data bytes
    std::uint8_t* lengthPtr;  // out: the COB's length byte
};

inline constexpr std::uint16_t COB_NO_HANDLE = 0xFFFF;
inline constexpr std::uint16_t COB_TRANSMIT_HANDLE = 0x8000;

// COB types and options.
inline constexpr std::uint8_t COB_TYPE_SEND = 0;
inline constexpr std::uint8_t COB_TYPE_RECEIVE = 1;
inline constexpr std::uint8_t COB_TYPE_RECEIVE_RTR = 2;
inline constexpr std::uint8_t COB_TYPE_RTR_ANSWER = 3;
inline constexpr std::uint8_t COB_TYPE_RTR_ANSWER_SEND = 4;
inline constexpr std::uint8_t COB_TYPE_DEFINED_ONLY = 6;
inline constexpr std::uint8_t COB_TYPE_RTR_ANSWER_LATER = 7;
inline constexpr std::uint8_t COB_OPTION_RTR_BLOCKED = 0x10;
inline constexpr std::uint8_t COB_OPTION_FIRST_FRAME = 0x20;
inline constexpr std::uint8_t COB_OPTION_QUEUE_A = 0x40;

// Application event sources and the CAN events that CcmCanEvent reports.
inline constexpr int CCM_SOURCE_STARTED = 2;
inline constexpr int CCM_SOURCE_NMT_INIT_FAILED = 18;
inline constexpr int CCM_SOURCE_CAN = 0xFFFF;
inline constexpr int CCM_EVENT_CAN_STATUS = 37;
inline constexpr int CCM_EVENT_DRIVER_FAILED = 31;
inline constexpr int CCM_EVENT_PDO_LENGTH = 122;
inline constexpr int CCM_ERROR_CALLBACK_CONTINUE = 10;

// PDO event record (PDO module).
struct PdoEventRecord {
    std::uint16_t communicationIndex;
    std::uint16_t mappedIndex;
    std::uint8_t mappedSubindex;
    std::uint8_t error;
};

// CcmSendThreadEvent mask bits (wake flags).
inline constexpr std::uint32_t CCM_FLAG_RECEIVED = 0x1;
inline constexpr std::uint32_t CCM_FLAG_APP_EVENT = 0x2;
inline constexpr std::uint32_t CCM_FLAG_NMTM_EVENT = 0x10;
inline constexpr std::uint32_t CCM_FLAG_HBP_EVENT = 0x100;
inline constexpr std::uint32_t CCM_FLAG_HBC_EVENT = 0x400;
inline constexpr std::uint32_t CCM_FLAG_SDOC_EVENT = 0x2000;
inline constexpr std::uint32_t CCM_FLAG_PDO_VAR = 0x8000;
inline constexpr std::uint32_t CCM_FLAG_PDO_CHECK = 0x10000;
inline constexpr std::uint32_t CCM_FLAG_PDO_CONFIG = 0x20000;
inline constexpr std::uint32_t CCM_FLAG_SYNC_TIMER = 0x40000;
inline constexpr std::uint32_t CCM_FLAG_SYNC_CONFIG = 0x80000;
inline constexpr std::uint32_t CCM_FLAG_NMT_STATE = 0x100000;
inline constexpr std::uint32_t CCM_FLAG_LSS_EVENT = 0x200000;

#if defined(NODESTACK_BUILD)
#define NODESTACK_API extern "C" __attribute__((visibility("default")))
#else
#define NODESTACK_API extern "C"
#endif

// ---------------------------------------------------------------------------------------------
// Stack frame

// Starts the stack; returns once the process thread runs. CCM_ERR_RUNNING while it already runs.
NODESTACK_API int CcmInitCANopen(const CcmInitRecord* record, std::uint32_t reserved);
// Stops both threads (joined) and tears the stack down; always 0.
NODESTACK_API int CcmShutDownCANopen();
// Runs the master's own NMT initialisation again on the caller's thread.
NODESTACK_API int CcmConnectToNet();
// Wakes process handles by wake-flag bits; always 0.
NODESTACK_API int CcmSendThreadEvent(std::uint32_t mask);
// Sets the error callback; returns it.
NODESTACK_API CcmErrorCallback CcmRegisterErrorCallback(CcmErrorCallback callback);
NODESTACK_API void CcmEnterCriticalSectionCcmProcess();
NODESTACK_API void CcmLeaveCriticalSectionCcmProcess();
NODESTACK_API void CcmEnterCriticalSectionSdocProcess();
NODESTACK_API void CcmLeaveCriticalSectionSdocProcess();
NODESTACK_API void CcmEnterCriticalSectionPdoProcess();
NODESTACK_API void CcmLeaveCriticalSectionPdoProcess();
NODESTACK_API int CopGetStackVersion();

// ---------------------------------------------------------------------------------------------
// CAN driver layer

NODESTACK_API int CdrvInit(const CdrvParams* params);
NODESTACK_API int CdrvAddInstance(const CdrvParams* params);
NODESTACK_API int CdrvDeleteInstance();
NODESTACK_API int CdrvSetBaudrate(const std::uint16_t* btrTable, std::uint16_t value, std::uint8_t index);
NODESTACK_API int CdrvReset(std::uint8_t bits);
NODESTACK_API int CdrvDefineCanId(const CdrvFrame* frame);
NODESTACK_API int CdrvUndefineCanId(const CdrvFrame* frame);
NODESTACK_API int CdrvWriteMsg(const CdrvFrame* frame);
NODESTACK_API int CdrvReadMsg(CdrvFrame** frame);
NODESTACK_API int CdrvReleaseMsg(const CdrvFrame* frame);
NODESTACK_API int CdrvGetStatus(std::uint16_t* status);
NODESTACK_API int CdrvResetStatus(std::uint16_t bits);
NODESTACK_API int CdrvClearRtr(std::uintptr_t);
NODESTACK_API int CdrvGetDiagnostic(std::uintptr_t);
NODESTACK_API int CdrvUpdateMsg(std::uintptr_t);

// ---------------------------------------------------------------------------------------------
// CAN object table

NODESTACK_API int CobInit(const CobTables* tables);
NODESTACK_API int CobAddInstance(const CobTables* tables);
NODESTACK_API int CobDeleteInstance();
NODESTACK_API int CobCheck(std::uint32_t cobId, const CobParam* param);
NODESTACK_API int CobDefine(CobParam* param);
NODESTACK_API int CobUndefine(std::uint16_t handle);
NODESTACK_API int CobSetParam(const CobParam* param);
NODESTACK_API int CobResetParam(CobParam* param);
NODESTACK_API int CobClearRtr(std::uint16_t handle);
NODESTACK_API int CobSend(std::uint16_t handle, std::uint32_t sendNow);
NODESTACK_API int CobProcessRecvQueue(std::uint8_t budget);
NODESTACK_API int CobProcessMsg(CdrvFrame* frame);
NODESTACK_API int CobProcessCANState();

// ---------------------------------------------------------------------------------------------
// NMT slave (the master's own state machine) and NMT master

// Master NMT states and the commands NmtExecCommand takes besides the CiA 301 command bytes.
inline constexpr std::uint8_t NMT_STATE_INITIALISING = 0;
inline constexpr std::uint8_t NMT_STATE_STOPPED = 4;
inline constexpr std::uint8_t NMT_STATE_OPERATIONAL = 5;
inline constexpr std::uint8_t NMT_STATE_PRE_OPERATIONAL = 127;
inline constexpr std::uint32_t NMT_CMD_INITIALISE = 0;
inline constexpr std::uint32_t NMT_CMD_START = 1;
inline constexpr std::uint32_t NMT_CMD_STOP = 2;
inline constexpr std::uint32_t NMT_CMD_PRE_OPERATIONAL = 0x80;
inline constexpr std::uint32_t NMT_CMD_RESET_NODE = 0x81;
inline constexpr std::uint32_t NMT_CMD_RESET_COMMUNICATION = 0x82;
inline constexpr std::uint32_t NMT_CMD_INITIALISE_ONLY = 0x101;
inline constexpr std::uint32_t NMT_CMD_INITIALISATION_DONE = 0x180;

// State-change events that the NMT module raises.
inline constexpr int NMT_EVENT_INIT = 1;
inline constexpr int NMT_EVENT_RESET_APPLICATION = 2;
inline constexpr int NMT_EVENT_RESET_COMM_DOWN = 3;
inline constexpr int NMT_EVENT_RESET_COMM_UP = 4;
inline constexpr int NMT_EVENT_INIT_DONE = 5;
inline constexpr int NMT_EVENT_PRE_OPERATIONAL = 16;
inline constexpr int NMT_EVENT_OPERATIONAL = 32;
inline constexpr int NMT_EVENT_STOPPED = 48;
// Error-control protocols of the master (NmtGetActiveErrorProtocoll, NmtSetActiveErrorProtocoll).
inline constexpr std::uint8_t NMT_PROTOCOL_NONE = 0;
inline constexpr std::uint8_t NMT_PROTOCOL_BOOTUP = 1;
inline constexpr std::uint8_t NMT_PROTOCOL_GUARDING = 2;        // node-guarding answers
inline constexpr std::uint8_t NMT_PROTOCOL_GUARDING_ONLY = 3;   // node-guarding answers, heartbeat refused
inline constexpr std::uint8_t NMT_PROTOCOL_HEARTBEAT = 4;       // heartbeat producer
// CAN event with an NmtErrorRecord: a state-change callback failed.
inline constexpr int CCM_EVENT_NMT_STATE_CHANGE = 71;

// NMT master events (event callback and application event source 256).
inline constexpr int CCM_SOURCE_NMTM = 256;
inline constexpr std::uint32_t NMTM_EVENT_BOOTUP = 32;
inline constexpr std::uint32_t NMTM_EVENT_STATE_CHANGED = 49;
inline constexpr std::uint32_t NMTM_EVENT_TOGGLE_ERROR = 50;
inline constexpr std::uint32_t NMTM_EVENT_GUARD_TIME = 51;
inline constexpr std::uint32_t NMTM_EVENT_LIFE_TIME = 52;

// Slave record flags.
inline constexpr std::uint8_t NMTM_SLAVE_IN_USE = 0x01;
inline constexpr std::uint8_t NMTM_SLAVE_BOOTUP = 0x02;
inline constexpr std::uint8_t NMTM_SLAVE_GUARDING = 0x04;
inline constexpr std::uint8_t NMTM_SLAVE_ANSWERED = 0x08;
inline constexpr std::uint8_t NMTM_SLAVE_SINGLE_REQUEST = 0x10;
inline constexpr std::uint8_t NMTM_SLAVE_CHANGED = 0x40;
inline constexpr std::uint8_t NMTM_SLAVE_TOGGLE = 0x80;

// The NMT module's parameters.
struct NmtParams {
    std::uint8_t nodeId;
    CcmStateChangeCallback stateChanged;
    CcmCanEventCallback canEvent;
};

// Passed with CCM_EVENT_NMT_STATE_CHANGE.
struct NmtErrorRecord {
    std::uint8_t state;
    std::uint8_t event;
    std::uint8_t result;
};

using NmtmEventCallback = int (*)(std::uint32_t node, std::uint32_t event);
using NmtResetNodeGuardCallback = int (*)();
// Whether a side of a shared error-control COB still watches a node.
using NmtWatchTest = int (*)(std::uint8_t node);

// One slave of the NMT master (application memory).
struct NmtmSlave {
    std::uint8_t nodeId;
    std::uint16_t guardTime;  // ms
    std::uint8_t lifeTimeFactor;
    std::uint8_t flags;
    std::uint8_t retries;       // guard periods without answer
    std::uint8_t lastState;     // without the toggle bit
    std::uint32_t guardPeriod;  // 0.1 ms
    std::uint32_t lastRequest;  // CcmGetTime of the last guard request
    CobParam cob;               // 0x700 + node id
};

struct NmtmParams {
    NmtmEventCallback event;
    NmtmSlave* slaves;
    std::uint8_t slaveCount;
};

struct NmtmLgm {
    std::uint16_t guardTime;  // ms
    std::uint8_t lifeTimeFactor;
};

struct NmtmSlaveInfo {
    std::uint8_t flags;
    std::uint8_t retries;
    std::uint8_t lastState;
};

NODESTACK_API int NmtInit(const NmtParams* params);
NODESTACK_API int NmtAddInstance(const NmtParams* params);
NODESTACK_API int NmtDeleteInstance();
// Applies a command to the master itself, under the process lock; 0 or the last failing
// state-change callback's result.
NODESTACK_API int NmtExecCommand(std::uint32_t command);
NODESTACK_API int NmtSetResetNodeGuardCallback(NmtResetNodeGuardCallback callback);
NODESTACK_API int NmtUpdateErrCtrlData(std::uint8_t toggle);
NODESTACK_API int NmtTriggerBootup();
NODESTACK_API int NmtGetActiveErrorProtocoll();
NODESTACK_API int NmtSetActiveErrorProtocoll(std::uint8_t protocol);
NODESTACK_API int NmtSetErrorProtocollCallback(CobCallback callback);
// Side 0 NMT master, 1 heartbeat consumer: the sharing rule of a slave's 0x700 + n COB.
NODESTACK_API int NmtResetErrorControlCob(std::uint32_t side, CobParam* cob, std::uint8_t freeOnly,
                                          NmtWatchTest watch);

NODESTACK_API int NmtmInit(const NmtmParams* params);
NODESTACK_API int NmtmAddInstance(const NmtmParams* params);
NODESTACK_API int NmtmDeleteInstance();
NODESTACK_API int NmtmSetEventCallback(NmtmEventCallback callback);
NODESTACK_API int NmtmAddSlaveNode(std::uint8_t node);
NODESTACK_API int NmtmDeleteSlaveNode(std::uint8_t node);
NODESTACK_API int NmtmConfigLgm(std::uint8_t node, const NmtmLgm* lgm);
NODESTACK_API int NmtmTriggerNodeGuard(std::uint8_t node);
NODESTACK_API int NmtmGetSlaveInfo(std::uint8_t node, NmtmSlaveInfo* info);
NODESTACK_API int NmtmSendCommand(std::uint8_t node, std::uint8_t command);
NODESTACK_API int NmtmProcess(std::uint32_t* nextDue);

// Application layer: the NMT master relay (application event source 256) and slave table.
NODESTACK_API int CcmInitNmtm();
NODESTACK_API int CcmDefineSlaveTab(const std::uint8_t* nodes, std::uint8_t count);
NODESTACK_API int CcmRemoveSlave(const std::uint8_t* node);
NODESTACK_API int CcmSendNmtCommand(std::uint8_t node, std::uint8_t command);
NODESTACK_API int CcmTriggerNodeGuard(std::uint8_t node);
NODESTACK_API int CcmConfigLgm(std::uint8_t node, const NmtmLgm* lgm);

// ---------------------------------------------------------------------------------------------
// Object dictionary

inline constexpr int OBD_ERR_STORE_SIGNATURE = 4;
inline constexpr int OBD_ERR_AREA = 48;
inline constexpr int OBD_ERR_INDEX = 49;
inline constexpr int OBD_ERR_SUBINDEX = 50;
inline constexpr int OBD_ERR_NOTHING_TO_READ = 51;
inline constexpr int OBD_ERR_READ_ONLY = 52;
inline constexpr int OBD_ERR_NO_WRITE = 53;
inline constexpr int OBD_ERR_TYPE = 54;
inline constexpr int OBD_ERR_NO_VARIABLE = 55;
inline constexpr int OBD_ERR_SIZE = 58;
inline constexpr int OBD_ERR_END_MARKER = 63;
inline constexpr int OBD_NOTHING_STORED = 224;

// The value the communication table's end record points at.
inline constexpr std::uint32_t OBD_END_MARKER = 0x4F424445;  // "EDBO"
inline constexpr std::uint16_t OBD_END_INDEX = 0xFFFF;

// Sub-entry flags.
inline constexpr std::uint8_t OBD_READ = 0x01;
inline constexpr std::uint8_t OBD_WRITE = 0x02;
inline constexpr std::uint8_t OBD_CONST = 0x04;
inline constexpr std::uint8_t OBD_MAPPABLE = 0x08;
inline constexpr std::uint8_t OBD_ARRAY = 0x10;
inline constexpr std::uint8_t OBD_VAR = 0x40;
inline constexpr std::uint8_t OBD_PERSISTENT = 0x80;

// CiA 301 data type codes.
inline constexpr std::uint8_t OBD_BOOLEAN = 1;
inline constexpr std::uint8_t OBD_INTEGER8 = 2;
inline constexpr std::uint8_t OBD_INTEGER16 = 3;
inline constexpr std::uint8_t OBD_INTEGER32 = 4;
inline constexpr std::uint8_t OBD_UNSIGNED8 = 5;
inline constexpr std::uint8_t OBD_UNSIGNED16 = 6;
inline constexpr std::uint8_t OBD_UNSIGNED32 = 7;
inline constexpr std::uint8_t OBD_REAL32 = 8;
inline constexpr std::uint8_t OBD_VISIBLE_STRING = 9;
inline constexpr std::uint8_t OBD_DOMAIN = 15;

// Object callback events.
inline constexpr std::uint8_t OBD_EVENT_BEFORE_READ = 0;
inline constexpr std::uint8_t OBD_EVENT_AFTER_READ = 1;
inline constexpr std::uint8_t OBD_EVENT_CHECK_WRITE = 2;
inline constexpr std::uint8_t OBD_EVENT_AFTER_WRITE = 3;
inline constexpr std::uint8_t OBD_EVENT_WRITE_SIZE = 4;
inline constexpr std::uint8_t OBD_EVENT_SDO_ABORTED = 5;
inline constexpr std::uint8_t OBD_EVENT_LOOKUP = 6;

// Area bits and operations of ObdAccessOdPart.
inline constexpr std::uint8_t OBD_AREA_COMMUNICATION = 0x01;
inline constexpr std::uint8_t OBD_AREA_MANUFACTURER = 0x02;
inline constexpr std::uint8_t OBD_AREA_PROFILE = 0x04;
inline constexpr std::uint8_t OBD_OP_INITIALISE = 0;
inline constexpr std::uint8_t OBD_OP_STORE = 1;
inline constexpr std::uint8_t OBD_OP_LOAD = 2;
inline constexpr std::uint8_t OBD_OP_NOTIFY = 3;

// Store/load request kinds.
inline constexpr std::uint8_t OBD_STORE_BEGIN = 1;
inline constexpr std::uint8_t OBD_STORE_ENTRY = 2;
inline constexpr std::uint8_t OBD_STORE_END = 3;
inline constexpr std::uint8_t OBD_LOAD_BEGIN = 4;
inline constexpr std::uint8_t OBD_LOAD_ENTRY = 5;
inline constexpr std::uint8_t OBD_LOAD_END = 6;
inline constexpr std::uint8_t OBD_NOTIFY = 7;

// The record an object callback gets.
struct ObdCallbackParam {
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint8_t event;
    void* data;
    std::uint32_t abortCode;  // written by a callback that refuses
};
using ObdObjectCallback = int (*)(ObdCallbackParam* param);

// One subindex (or, flag OBD_ARRAY, a run of subindices) of an object.
struct ObdSubEntry {
    std::uint8_t subindex;
    std::uint8_t type;
    std::uint8_t flags;
    const void* defaultValue;  // a visible string's: an ObdStringDescriptor
    void* current;             // value, ObdVarRecord (OBD_VAR), or the first element (OBD_ARRAY)
};

// One object; a table is sorted by index and ends with index OBD_END_INDEX.
struct ObdIndexRecord {
    std::uint16_t index;
    std::uint8_t count;  // subindices covered by the entries
    const ObdSubEntry* entries;
    ObdObjectCallback callback;
};

struct ObdStringDescriptor {
    std::uint32_t size;  // including the terminating zero
    const char* text;
};

using ObdVarCallback = int (*)(std::uint32_t argument);

// Binds a dictionary entry to application data.
struct ObdVarRecord {
    void* data;
    std::uint32_t size;
    ObdVarCallback callback;  // after a received PDO wrote the variable
    std::uint32_t argument;
};

// The three tables (communication required).
struct ObdTables {
    const ObdIndexRecord* communication;
    const ObdIndexRecord* manufacturer;
    const ObdIndexRecord* profile;
};

struct ObdStoreLoadRecord {
    std::uint8_t kind;
    std::uint8_t area;
    void* data;
    std::uint32_t size;
};
using ObdStoreLoadCallback = int (*)(ObdStoreLoadRecord* record);

// VarTabEntry flags.
inline constexpr std::uint8_t VAR_TAKE_SIZE = 0x01;
inline constexpr std::uint8_t VAR_TAKE_DATA = 0x02;
inline constexpr std::uint8_t VAR_TAKE_CALLBACK = 0x04;
inline constexpr std::uint8_t VAR_TAKE_ARGUMENT = 0x08;

struct VarTabEntry {
    std::uint8_t flags;
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint32_t size;
    void* data;
    ObdVarCallback callback;
    std::uint32_t argument;
};

// A module's records bound to a run of communication-area objects.
struct ObdModuleTab {
    std::uint16_t firstIndex;
    std::uint16_t recordSize;
    int (*callback)(void* record, std::uint16_t index);
    void* records;
    std::uint16_t lastIndex;
    std::uint16_t count;
};

NODESTACK_API int ObdInit(const ObdTables* tables);
NODESTACK_API int ObdAddInstance(const ObdTables* tables);
NODESTACK_API int ObdDeleteInstance();
// `subindexOut` (may be null) receives the subindex accessed: for an array entry the element's,
// which the shared table never holds.
NODESTACK_API int ObdGetEntry(std::uint16_t index, std::uint8_t subindex, const ObdIndexRecord** record,
                              const ObdSubEntry** entry, std::uint8_t* subindexOut);
NODESTACK_API int ObdSetSdoAccess();
NODESTACK_API int ObdWriteEntry(std::uint16_t index, std::uint8_t subindex, const void* data, std::uint32_t size);
NODESTACK_API int ObdReadEntry(std::uint16_t index, std::uint8_t subindex, void* buffer, std::uint32_t* size);
NODESTACK_API int CcmWriteObject(std::uint16_t index, std::uint8_t subindex, const void* data, std::uint32_t size);
NODESTACK_API int CcmReadObject(std::uint16_t index, std::uint8_t subindex, void* buffer, std::uint32_t* size);
NODESTACK_API int ObdCallObjectCallback(ObdObjectCallback callback, ObdCallbackParam* param);
NODESTACK_API int ObdAccessOdPart(std::uint8_t areas, std::uint8_t operation);
NODESTACK_API int ObdDefineVar(const VarTabEntry* entry);
NODESTACK_API int CcmDefineVarTab(const VarTabEntry* entries, std::uint16_t count);
NODESTACK_API int ObdSearchVarEntry(std::uint16_t index, std::uint8_t subindex, ObdVarRecord** record);
// The element functions take the accessed subindex that ObdGetEntry returned.
NODESTACK_API int ObdGetVarEntry(const ObdSubEntry* entry, std::uint8_t subindex, ObdVarRecord** record);
NODESTACK_API ObdVarRecord* ObdGetVarEntryMapp(const ObdSubEntry* entry, std::uint32_t mapping);
NODESTACK_API ObdVarRecord* ObdGetVarEntryArray(const ObdSubEntry* entry, std::uint8_t n);
NODESTACK_API void* ObdGetObjectDataPtr(const ObdSubEntry* entry, std::uint8_t subindex);
NODESTACK_API int ObdGetObjectClass(std::uint8_t type);
NODESTACK_API std::uint32_t ObdGetObjectSize(const ObdSubEntry* entry, std::uint8_t subindex);
NODESTACK_API std::uint32_t ObdGetStrLen(const void* text, std::uint32_t maximum, std::uint8_t type);
NODESTACK_API std::uint32_t ObdGetDataSize(const ObdSubEntry* entry, std::uint8_t subindex);
NODESTACK_API int ObdInitVarEntry(ObdVarRecord* record, std::uint8_t type, std::uint32_t size);
NODESTACK_API int ObdGetObjectData(void* destination, const void* source, std::uint8_t size, std::uint8_t type);
NODESTACK_API int ObdGetNumObjectData(void* destination, const void* source, std::uint8_t type);
NODESTACK_API int ObdSetObjectData(void* destination, const void* source, std::uint8_t size, std::uint8_t type);
NODESTACK_API int ObdSetNumObjectData(void* destination, const void* source, std::uint8_t type);
NODESTACK_API int ObdGetNodeState();
NODESTACK_API int ObdSetNodeState(std::uint8_t state);
NODESTACK_API int ObdGetNodeId();
NODESTACK_API int ObdSetNodeId(std::uint8_t nodeId);
NODESTACK_API int ObdInitModuleTab(const ObdModuleTab* tab);
NODESTACK_API int ObdSetStoreLoadObjCallback(ObdStoreLoadCallback callback);
NODESTACK_API int CcmInitStore();
NODESTACK_API int CcmStoreCheckArchivState(std::uintptr_t);
NODESTACK_API int CcmStoreRestoreDefault();
NODESTACK_API int CcmCbStore(ObdCallbackParam* param);
NODESTACK_API int CcmCbRestore(ObdCallbackParam* param);

// ---------------------------------------------------------------------------------------------
// SDO client

inline constexpr int SDOC_ERR_SUBINDEX = 80;
inline constexpr int SDOC_ERR_ARGUMENT = 81;
inline constexpr int SDOC_ERR_NOT_FOUND = 82;
inline constexpr int SDOC_ERR_BUSY = 83;

// Reported transfer states.
inline constexpr std::uint32_t SDO_IDLE = 0;
inline constexpr std::uint32_t SDO_BUSY = 1;
inline constexpr std::uint32_t SDO_ABORTED_BY_CLIENT = 2;
inline constexpr std::uint32_t SDO_ABORTED_BY_SERVER = 3;
inline constexpr std::uint32_t SDO_DONE = 4;

inline constexpr std::uint32_t SDO_DOWNLOAD = 0;
inline constexpr std::uint32_t SDO_UPLOAD = 1;

// SDO abort codes the client gives.
inline constexpr std::uint32_t SDO_ABORT_TOGGLE = 0x05030000;
inline constexpr std::uint32_t SDO_ABORT_TIMEOUT = 0x05040000;
inline constexpr std::uint32_t SDO_ABORT_COMMAND = 0x05040001;
inline constexpr std::uint32_t SDO_ABORT_TOO_MUCH = 0x05040005;
inline constexpr std::uint32_t SDO_ABORT_GENERAL = 0x08000000;
inline constexpr std::uint32_t SDO_ABORT_SEND = 0x08000020;
inline constexpr std::uint32_t SDO_ABORT_STOPPED = 0x08000022;

// What a finished transfer reports to its completion callback.
struct SdocCompletion {
    std::uint16_t client;
    std::uint32_t state;
    std::uint32_t abortCode;
};
using SdocCompletionCallback = void (*)(const SdocCompletion* completion);

// One SDO client (application memory); the dictionary's 0x1280-0x12FF entries point into it.
struct SdocClient {
    std::uint32_t reportedState;
    std::uint32_t state;
    std::uint32_t abortCode;
    std::uint32_t timeout;  // 0.1 ms
    std::uint16_t clientIndex;
    std::uint8_t serverNodeId;         // 0x12xx sub 3
    std::uint32_t cobIdServerToClient;  // 0x12xx sub 2
    std::uint32_t cobIdClientToServer;  // 0x12xx sub 1
    std::uint16_t receiveHandle;
    std::uint8_t* receiveData;
    const std::uint8_t* receiveLength;
    std::uint16_t transmitHandle;
    std::uint8_t* transmitData;
    std::uint8_t* buffer;
    std::uint32_t length;  // the caller's length
    std::uint32_t done;    // bytes transferred
    std::uint32_t left;    // bytes still to transfer
    std::uint32_t lastSent;
    std::uint8_t toggle;
    std::uint32_t direction;
    SdocCompletionCallback callback;
    SdocCompletion completion;
    std::uint16_t index;
    std::uint8_t subindex;
    // A server abort for another object while this transfer runs: reported beside the transfer's
    // own result and never ending it.
    std::uint32_t foreignAbort;
};

struct SdoTransfer {
    std::uint16_t client;  // client index 0x1280-0x12FF, or the server's node id 1-127
    std::uint16_t index;
    std::uint8_t subindex;
    void* buffer;
    std::uint32_t length;   // download: bytes to write; upload: the buffer's size
    std::uint32_t timeout;  // 0.1 ms; 0 = the client's
    std::uint32_t direction;
    SdocCompletionCallback callback;
};

// SdocClientEntry flags.
inline constexpr std::uint8_t SDOC_SET_RECEIVE_ID = 0x01;
inline constexpr std::uint8_t SDOC_SET_TRANSMIT_ID = 0x02;
inline constexpr std::uint8_t SDOC_SET_NODE_ID = 0x04;
inline constexpr std::uint8_t SDOC_SET_TIMEOUT = 0x08;
inline constexpr std::uint8_t SDOC_CHECK_ONLY = 0x80;

struct SdocClientEntry {
    std::uint8_t flags;
    std::uint32_t timeout;
    std::uint16_t client;
    std::uint32_t cobIdServerToClient;
    std::uint32_t cobIdClientToServer;
    std::uint8_t serverNodeId;
};

struct SdocParams {
    SdocClient* clients;
    std::uint8_t count;
    std::uint32_t defaultTimeout;
};

NODESTACK_API int CcmSdocDefineClientTab(const SdocClientEntry* entries, std::uint8_t count);
NODESTACK_API int CcmSdocStartTransfer(const SdoTransfer* transfer);
NODESTACK_API int CcmSdocGetState(std::uint16_t client, std::uint32_t* state, std::uint32_t* abortCode);
NODESTACK_API int CcmSdocAbort(std::uint16_t client, std::uint32_t abortCode);
NODESTACK_API int SdocInit(const SdocParams* params);
NODESTACK_API int SdocAddInstance(const SdocParams* params);
NODESTACK_API int SdocDeleteInstance();
NODESTACK_API int SdocNmtEvent(int event);
NODESTACK_API int SdocDefineClient(const SdocClientEntry* entry);
NODESTACK_API int SdocUndefineClient(std::uint16_t client);
NODESTACK_API int SdocCbConfigClient(ObdCallbackParam* param);
NODESTACK_API int SdocInitTransfer(const SdoTransfer* transfer);
NODESTACK_API int SdocGetState(std::uint16_t client, std::uint32_t* state, std::uint32_t* abortCode);
NODESTACK_API int SdocAbort(std::uint16_t client, std::uint32_t abortCode);
NODESTACK_API int SdocProcess(std::uint32_t* nextDue);

// ---------------------------------------------------------------------------------------------
// PDOs and SYNC

inline constexpr int PDO_ERR_NOT_FOUND = 112;
inline constexpr int PDO_ERR_MAPPING_SIZE = 113;
inline constexpr int PDO_ERR_MAX_MAPPING = 114;
inline constexpr int PDO_ERR_MAPPING_ENTRY = 120;
inline constexpr int PDO_ERR_NO_VARIABLE = 121;
inline constexpr int OBD_ERR_TRANSMISSION_TYPE = 56;

// PDO events through the PDO event callback (PdoEventRecord).
inline constexpr int CCM_EVENT_PDO_PACK = 116;
inline constexpr int CCM_EVENT_PDO_UNPACK = 117;
inline constexpr int CCM_EVENT_PDO_SEND = 118;
inline constexpr int CCM_EVENT_SYNC_WINDOW = 119;
inline constexpr int CCM_EVENT_PDO_MAPPING = 120;
inline constexpr int CCM_EVENT_PDO_EVENT_TIMER = 124;
inline constexpr int CCM_SOURCE_SYNC = 260;

// PDO record flags.
inline constexpr std::uint8_t PDO_FLAG_VALID = 0x80;
inline constexpr std::uint8_t PDO_FLAG_LENGTH_ERROR = 0x40;
inline constexpr std::uint8_t PDO_FLAG_CALLBACKS_DUE = 0x08;
inline constexpr std::uint8_t PDO_FLAG_SEND_REQUESTED = 0x04;
inline constexpr std::uint8_t PDO_FLAG_RECEIVED = 0x02;
inline constexpr std::uint8_t PDO_FLAG_CHANGED = 0x01;

using PdoCallback = int (*)(std::uint16_t communicationIndex);
using PdoSyncCallback = void (*)();

struct PdoMappingEntry {
    std::uint32_t value;  // index << 16 | subindex << 8 | length in bits
    const ObdSubEntry* entry;  // null for a dummy entry
};

// One PDO (application memory); the dictionary's PDO entries point into it.
struct PdoRecord {
    std::uint16_t communicationIndex;
    std::uint8_t flags;
    std::uint8_t transmissionClass;
    std::uint32_t passTime;
    std::uint32_t lastTransfer;  // 0: none since the last reconfiguration
    CobParam cob;
    std::uint8_t lastSent[8];
    PdoCallback callback;
    std::uint8_t syncCountdown;
    std::uint32_t eventTime;         // 0.1 ms
    std::uint32_t cobId;             // sub 1
    std::uint16_t inhibitTime;       // sub 3, 0.1 ms
    std::uint16_t eventTimer;        // sub 5, ms
    std::uint8_t transmissionType;   // sub 2
    std::uint8_t mappingCount;       // mapping sub 0
    PdoMappingEntry mapping[8];      // mapping sub 1..8
};

struct PdoParams {
    PdoRecord* rpdo;
    std::uint16_t rpdoCount;
    PdoRecord* tpdo;
    std::uint16_t tpdoCount;
    CcmCanEventCallback event;
    std::uint8_t maxMapping;  // must be 8
};

// One PDO as CcmDefinePdoTab configures it.
struct PdoTabEntry {
    std::uint8_t flags;  // PDO_TAB_*
    std::uint16_t communicationIndex;
    std::uint8_t unused;
    std::uint32_t cobId;
    std::uint8_t transmissionType;
    std::uint16_t inhibitTime;  // 0.1 ms
    std::uint16_t eventTimer;   // ms
    std::uint8_t mappingCount;
    std::uint32_t mapping[8];
    PdoCallback callback;
};

inline constexpr std::uint8_t PDO_TAB_COB_ID = 0x01;
inline constexpr std::uint8_t PDO_TAB_TRANSMISSION_TYPE = 0x02;
inline constexpr std::uint8_t PDO_TAB_INHIBIT_TIME = 0x04;
inline constexpr std::uint8_t PDO_TAB_EVENT_TIMER = 0x08;
inline constexpr std::uint8_t PDO_TAB_MAPPING = 0x30;
inline constexpr std::uint8_t PDO_TAB_CALLBACK = 0x40;

NODESTACK_API int PdoInit(const PdoParams* params);
NODESTACK_API int PdoAddInstance(const PdoParams* params);
NODESTACK_API int PdoDeleteInstance();
NODESTACK_API int PdoNmtEvent(int event);
NODESTACK_API int PdoDefineCallback(std::uint16_t index, PdoCallback callback);
NODESTACK_API int PdoSend(std::uint16_t index);
NODESTACK_API int PdoSignalDynPdo(std::uint16_t index);
NODESTACK_API int PdoSignalVar(const void* variable);
NODESTACK_API int PdoProcessCheckVar(std::uint32_t, std::uint8_t* asyncDue);
NODESTACK_API int PdoProcessAsync(std::uint32_t* nextDue);
NODESTACK_API int PdoProcessSync(std::uint32_t* nextDue);
NODESTACK_API int PdoSendSync();
NODESTACK_API int PdoSetSyncCallback(PdoSyncCallback callback);
NODESTACK_API int PdoCbConfigCommu(ObdCallbackParam* param);
NODESTACK_API int PdoCbConfigMapp(ObdCallbackParam* param);
NODESTACK_API int PdoCbCfgSyncId(ObdCallbackParam* param);
NODESTACK_API int PdoCbCfgSyncCycle(ObdCallbackParam* param);
NODESTACK_API int PdoCbCfgSyncWindow(ObdCallbackParam* param);

NODESTACK_API int CcmDefinePdoTab(const PdoTabEntry* entries, std::uint16_t count);
NODESTACK_API int CcmSignalCheckVar();
NODESTACK_API int CcmSignalVar(const void* variable);
NODESTACK_API int CcmSendPdo(std::uint16_t index);
NODESTACK_API int CcmInitSyncConsumer();
NODESTACK_API int CcmConfigSyncConsumer(std::uint32_t cobId, std::uint32_t windowMicros);
NODESTACK_API int CcmConfigSyncProducer(std::uint32_t cobId, std::uint32_t cycleMicros);
// LSS master (CiA 305)
//
// The module exports (Lssm*) start a service and return at once; frames of a sequence, the answer
// time-out and the activation's switch delays run on CcmProcessThread. The CcmLssm* wrappers block
// the caller's thread until the answer, the time-out or the end of the activation; each wait is
// bounded (answer time-out + sequence + twice the switch delay + a margin) and ends with
// LSS_ERR_NO_ANSWER when the process thread never reports. Not to be called from a stack callback.

inline constexpr int LSS_ERR_BAD_MODE = 208;
inline constexpr int LSS_ERR_WRONG_MODE = 209;
inline constexpr int LSS_ERR_PENDING = 210;
inline constexpr int LSS_ERR_SELECTOR = 211;
inline constexpr int LSS_ERR_NO_ANSWER = 212;
inline constexpr int LSS_ERR_SLAVE_ERROR = 213;

// LSS modes of the master.
inline constexpr std::uint32_t LSS_MODE_WAITING = 0;
inline constexpr std::uint32_t LSS_MODE_CONFIGURATION = 1;
inline constexpr std::uint32_t LSS_MODE_SELECTIVE = 2;  // CcmLssmSwitchMode only
inline constexpr std::uint32_t LSS_MODE_FIRST_DELAY = 17;
inline constexpr std::uint32_t LSS_MODE_SECOND_DELAY = 33;

// Events to the LSS event callback.
inline constexpr std::uint32_t LSS_EVENT_SELECTED = 1;
inline constexpr std::uint32_t LSS_EVENT_ACTIVATE_SENT = 16;
inline constexpr std::uint32_t LSS_EVENT_FIRST_DELAY = 17;   // data: the last LssBitTiming
inline constexpr std::uint32_t LSS_EVENT_SECOND_DELAY = 18;
inline constexpr std::uint32_t LSS_EVENT_CONFIG_ANSWER = 32;  // data: {u8 error, u8 specific}
inline constexpr std::uint32_t LSS_EVENT_IDENTIFIED = 48;
inline constexpr std::uint32_t LSS_EVENT_INQUIRED = 64;  // data: the u32 value
inline constexpr std::uint32_t LSS_EVENT_NO_ANSWER = 255;

// Inquire selectors of LssmInquireIdentity and flags of CcmLssmInquireIdentity.
inline constexpr std::uint8_t LSS_INQUIRE_VENDOR = 0;
inline constexpr std::uint8_t LSS_INQUIRE_PRODUCT = 1;
inline constexpr std::uint8_t LSS_INQUIRE_REVISION = 2;
inline constexpr std::uint8_t LSS_INQUIRE_SERIAL = 3;
inline constexpr std::uint8_t LSS_INQUIRE_NODE_ID = 4;
inline constexpr std::uint8_t LSS_FLAG_VENDOR = 0x01;
inline constexpr std::uint8_t LSS_FLAG_PRODUCT = 0x02;
inline constexpr std::uint8_t LSS_FLAG_REVISION = 0x04;
inline constexpr std::uint8_t LSS_FLAG_SERIAL = 0x08;
inline constexpr std::uint8_t LSS_FLAG_NODE_ID = 0x10;

inline constexpr std::uint8_t LSS_NODE_UNCHANGED = 0xFF;  // CcmLssm*: leave the node id alone

#pragma pack(push, 1)
struct LssIdentity {
    std::uint32_t vendorId;
    std::uint32_t productCode;
    std::uint32_t revisionNumber;
    std::uint32_t serialNumber;
};

struct LssIdentifyRange {
    std::uint32_t vendorId;
    std::uint32_t productCode;
    std::uint32_t revisionLow;
    std::uint32_t revisionHigh;
    std::uint32_t serialLow;
    std::uint32_t serialHigh;
};

struct LssBitTiming {
    std::uint8_t tableSelector;  // 0: the CiA 305 standard table
    std::uint8_t tableIndex;     // bit-timing index 0 (1 Mbit/s) .. 8 (10 kbit/s)
};

// The answer of a configuration service (event 32).
struct LssConfigAnswer {
    std::uint8_t errorCode;
    std::uint8_t specificError;
};
#pragma pack(pop)

using LssmEventCallback = int (*)(std::uint32_t event, void* data);

// The LSS part of the module parameters.
struct LssmParams {
    std::uint32_t timeout;  // answer time-out, 0.1 ms (0: 10 ms)
    std::uint32_t step;     // interval between the frames of a sequence, 0.1 ms (0: 1 ms)
    LssmEventCallback event;
};

NODESTACK_API int CcmLssmSwitchMode(std::uint32_t mode, const LssIdentity* identity);
NODESTACK_API int CcmLssmConfigureNodeId(std::uint8_t nodeId);
NODESTACK_API int CcmLssmConfigureBitTiming(const LssBitTiming* bitTiming);
// Returns the master's own bit-rate switch result when that failed (CCM_ERR_NO_BTR, ...).
NODESTACK_API int CcmLssmActivateBitTiming(std::uint16_t delayMs);
NODESTACK_API int CcmLssmStore();
NODESTACK_API int CcmLssmInquireIdentity(std::uint8_t flags, LssIdentity* identity, std::uint8_t* nodeId);
NODESTACK_API int CcmLssmIdentifySlave(const LssIdentifyRange* range);
NODESTACK_API int CcmLssmConfigureSlave(std::uint8_t nodeId, const LssBitTiming* bitTiming, std::uint16_t delayMs,
                                        std::uint8_t store);
NODESTACK_API int LssmInit(const LssmParams* params);
NODESTACK_API int LssmAddInstance(const LssmParams* params);
NODESTACK_API int LssmDeleteInstance();
NODESTACK_API int LssmSwitchModeGlobal(std::uint8_t mode);
NODESTACK_API int LssmSwitchModeSelective(const LssIdentity* identity);
NODESTACK_API int LssmConfigureNodeId(std::uint8_t nodeId);
// A table index of CDRV_BTR_TABLE_SIZE or more is refused with CCM_ERR_NO_BTR.
NODESTACK_API int LssmConfigureBitTiming(const LssBitTiming* bitTiming);
NODESTACK_API int LssmActivateBitTiming(std::uint16_t delayMs);
NODESTACK_API int LssmStoreConfiguration();
NODESTACK_API int LssmInquireIdentity(std::uint8_t selector);
NODESTACK_API int LssmIdentifyRemoteSlave(const LssIdentifyRange* range);
NODESTACK_API int LssmIdentifyNonCfgSlave();
NODESTACK_API int LssmProcess(std::uint32_t* nextDue);

// ---------------------------------------------------------------------------------------------
// SDO server

inline constexpr int SDOS_ERR_ARGUMENT = 96;  // a bad client node id, or a change of server 0x1200
inline constexpr int SDOS_ERR_NOT_FOUND = 97;
inline constexpr int SDOS_ERR_BUSY = 98;

// One SDO server (application memory); server 0 is the default server 0x1200.
struct SdosServer {
    std::uint32_t state;    // low bits: 0 no COBs, 1 idle, 2 download, 3 upload; 0x40 time-out watched
    std::uint32_t timeout;  // 0.1 ms
    std::uint16_t serverIndex;
    std::uint8_t clientNodeId;          // 0x12xx sub 3
    std::uint32_t cobIdClientToServer;  // 0x12xx sub 1
    std::uint32_t cobIdServerToClient;  // 0x12xx sub 2
    std::uint16_t receiveHandle;
    std::uint8_t* receiveData;
    std::uint16_t transmitHandle;
    std::uint8_t* transmitData;
    const ObdSubEntry* entry;  // the object being transferred
    ObdObjectCallback callback;
    ObdCallbackParam param;
    std::uint8_t* position;  // current data position
    std::uint32_t size;      // during a segmented transfer: the bytes still to go
    std::uint8_t type;
    std::uint8_t toggle;
    std::uint32_t lastFrame;
    std::uint8_t value[8];  // numeric values in their bus layout
    const std::uint8_t* receiveLength;
    std::uint8_t subindex;  // the subindex accessed (an array entry's element)
};

// SdosServerEntry flags.
inline constexpr std::uint8_t SDOS_SET_RECEIVE_ID = 0x01;   // COB-ID client to server
inline constexpr std::uint8_t SDOS_SET_TRANSMIT_ID = 0x02;  // COB-ID server to client
inline constexpr std::uint8_t SDOS_SET_NODE_ID = 0x04;
inline constexpr std::uint8_t SDOS_SET_TIMEOUT = 0x08;
inline constexpr std::uint8_t SDOS_CHECK_ONLY = 0x80;

struct SdosServerEntry {
    std::uint8_t flags;
    std::uint8_t clientNodeId;
    std::uint16_t serverIndex;
    std::uint32_t cobIdClientToServer;
    std::uint32_t cobIdServerToClient;
    std::uint32_t timeout;
};

struct SdosParams {
    std::uint32_t timeout;  // 0.1 ms
    SdosServer* servers;
    std::uint8_t count;
};

NODESTACK_API int SdosInit(const SdosParams* params);
NODESTACK_API int SdosAddInstance(const SdosParams* params);
NODESTACK_API int SdosDeleteInstance();
NODESTACK_API int SdosNmtEvent(int event);
NODESTACK_API int SdosDefineServer(const SdosServerEntry* entry);
NODESTACK_API int SdosUndefineServer(std::uint16_t server, std::uint32_t abortCode);
NODESTACK_API int SdosCbConfigServer(ObdCallbackParam* param);
NODESTACK_API int SdosAbort(std::uint16_t server, std::uint32_t abortCode);
NODESTACK_API int SdosProcess(std::uint32_t* nextDue);

// ---------------------------------------------------------------------------------------------
// Emergency producer and consumer

inline constexpr int EMCC_ERR_TABLE_FULL = 144;
inline constexpr int EMCC_ERR_NOT_LISTED = 145;
inline constexpr int EMCC_ERR_NODE_ID = 146;
inline constexpr int EMCC_ERR_LISTED = 147;

// An emergency of the master: the frame carries code, error register and the manufacturer bytes;
// the additional information goes only into the error history (0x1003).
struct EmcyRecord {
    std::uint16_t errorCode;
    std::uint8_t errorRegister;
    std::uint8_t manufacturer[5];
    std::uint16_t additionalInfo;
};

// The producer's part of the module parameters: the application's array of n pointers, which the
// stack fills with the addresses of 0x1003 sub 1..n.
struct EmcpParams {
    std::uint8_t** history;
    std::uint8_t count;
};

// A received emergency: the producer's node id and its 8 data bytes followed by a u16 0. The bytes
// are overwritten by the next emergency: a callback that keeps them copies them.
using EmccEventCallback = void (*)(std::uint32_t nodeId, const std::uint8_t* data);

// One watched producer (application memory); node id 0 = free.
struct EmccRecord {
    std::uint8_t nodeId;
    CobParam cob;
};

struct EmccParams {
    EmccEventCallback callback;
    EmccRecord* records;
    std::uint8_t count;
};

NODESTACK_API int EmcpInit(const EmcpParams* params);
NODESTACK_API int EmcpAddInstance(const EmcpParams* params);
NODESTACK_API int EmcpDeleteInstance();
NODESTACK_API int EmcpNmtEvent(int event);
NODESTACK_API int EmcpSendEmergency(const EmcyRecord* record);
NODESTACK_API int EmcpCbConfigEmergencyId(ObdCallbackParam* param);
NODESTACK_API int EmcpCbPreDefinedErrorField(ObdCallbackParam* param);
NODESTACK_API int EmccInit(const EmccParams* params);
NODESTACK_API int EmccAddInstance(const EmccParams* params);
NODESTACK_API int EmccDeleteInstance();
NODESTACK_API int EmccNmtEvent(int event);
NODESTACK_API int EmccSetEventCallback(EmccEventCallback callback);
NODESTACK_API int EmccAddProducerNode(std::uint8_t nodeId);
NODESTACK_API int EmccDeleteProducerNode(std::uint8_t nodeId);
// Received emergencies become application events (259, data, node id, 0, 0).
NODESTACK_API int CcmInitEmcc();
// Adds the producer nodes in order; stops at the first error.
NODESTACK_API int CcmEmccDefineProducerTab(const std::uint8_t* nodes, std::uint8_t count);

// ---------------------------------------------------------------------------------------------
// Heartbeat consumer

inline constexpr int HBC_ERR_ENTRY = 67;        // a 0x1016 entry that is not valid
inline constexpr int HBC_ERR_NOT_WATCHED = 176;  // no 0x1016 entry watches the node
inline constexpr int HBC_ERR_WATCHED = 177;      // another 0x1016 entry watches the node already

// Consumer events (node id, event).
inline constexpr std::uint32_t HBC_EVENT_STARTED = 64;
inline constexpr std::uint32_t HBC_EVENT_LOST = 65;
inline constexpr std::uint32_t HBC_EVENT_STATE_CHANGED = 66;

using HbcEventCallback = void (*)(std::uint32_t nodeId, std::uint32_t event);

// One watched node: record n belongs to 0x1016 sub n (application memory).
struct HbcRecord {
    std::uint8_t waiting;  // 1: no heartbeat expected yet; the time-out is not watched
    std::uint8_t nodeId;   // 0 = none
    std::uint32_t lastHeartbeat;
    std::uint32_t timeout;  // 0.1 ms
    CobParam cob;
    std::uint8_t lastState;
    std::uint32_t* configuration;  // the value of 0x1016 sub n: node id in bits 16-23, ms in bits 0-15
};

struct HbcParams {
    HbcEventCallback callback;
    HbcRecord* records;
    std::uint8_t count;
};

struct HbcProducerEntry {
    std::uint16_t time;  // ms
    std::uint8_t nodeId;
    std::uint8_t subindex;  // of 0x1016
};

NODESTACK_API int HbcInit(const HbcParams* params);
NODESTACK_API int HbcAddInstance(const HbcParams* params);
NODESTACK_API int HbcDeleteInstance();
NODESTACK_API int HbcNmtEvent(int event);
NODESTACK_API int HbcProcess(std::uint32_t* nextDue);
NODESTACK_API int HbcGetNodeState(std::uint8_t nodeId, std::uint8_t* state);
NODESTACK_API int HbcCbConfigHeartbeat(ObdCallbackParam* param);
NODESTACK_API int HbcSetEventCallback(HbcEventCallback callback);
// Consumer events become application events (258, event, node id, 0, 0); a lost node also raises
// the master's emergency 0x8130 while any node is lost.
NODESTACK_API int CcmInitHbc();
NODESTACK_API int CcmInitHbcEx(HbcEventCallback callback);
// Writes 0x1016 at each entry's subindex; stops at the first error.
NODESTACK_API int CcmHbcDefineProducerTab(const HbcProducerEntry* entries, std::uint8_t count);

// ---------------------------------------------------------------------------------------------
// Heartbeat producer
//
// Sends the master's NMT state on COB-ID 0x700 + its node id every 0x1017 ms while heartbeat is the
// master's error-control protocol; the first heartbeat follows one period after it was switched on
// (at the end of the master's initialisation when 0x1017 is set, or by writing 0x1017).

inline constexpr int HBP_ERR_GUARDING = 65;  // 0x1017 not 0 while node guarding refuses heartbeat

// Takes the master's node id and looks up 0x1017 (its look-up error is returned).
NODESTACK_API int HbpInit(const std::uint8_t* nodeId);
NODESTACK_API int HbpAddInstance(const std::uint8_t* nodeId);
NODESTACK_API int HbpDeleteInstance();
NODESTACK_API int HbpNmtEvent(int event);
NODESTACK_API int HbpProcess(std::uint32_t* nextDue);
// Object callback of 0x1017.
NODESTACK_API int HbpCbConfigHeartbeat(ObdCallbackParam* param);
// Writes 0x1017 (0 switches the heartbeat off) and wakes the producer.
NODESTACK_API int CcmConfigHbp(std::uint16_t ms);
