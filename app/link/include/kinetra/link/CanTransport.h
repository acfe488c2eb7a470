// The CAN transport: the half of the drive link that reaches drives over CAN, with the program as
// the CANopen master over Nodestack (libnodestack.so beside the program, linked at load time).
//
// It starts the stack for the adapter of the network settings with the master's object dictionary
// and table memory, connects one drive (its statusword in the drive's TPDO 1 mapped into the
// master's 0x5041:n, NMT reset communication and start, an SDO client), reads and writes the
// drive's registers by SDO, carries out the node commands (node id and bit rate by LSS, store and
// restore by the CiA 301 signatures, reset by NMT) and scans the bus (SDO scan of node ids, LSS
// scan of the maker's drives by identity). InstallCanTransport puts these functions into the
// link's CAN table; the link calls them as DriveLink.h describes.
//
// Every function returns 0 on success and a negative number on failure (codes below).
//
// Threads. The functions run on the link caller's thread (GUI thread or scan worker); the link
// serialises them. CanNmtCallback, CanEventCallback and CanStatuswordCallback run on the stack's
// process thread and only set flags, call CcmInitNmtm or post; ConfigureStackModules runs inside
// CcmInitCANopen on the caller's thread. The flags are atomics. An SDO transfer blocks its caller
// until the stack ends it (woken by the stack's completion callback, never by spinning), bounded
// by its own time-out per frame plus a margin. The scans write CanNodeMap on the scan worker (see
// NodeRecords.h); the node-id change moves the connected record on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "kinetra/link/LinkConstants.h"
#include "kinetra/nodestack/nodestack.h"

// --- codes -----------------------------------------------------------------------------------

inline constexpr std::int32_t kCanOk = 0;
inline constexpr std::int32_t kCanFailed = -1;
// CanConnectNode: the drive did not boot up in time, or a configuration write failed.
inline constexpr std::int32_t kCanConnectLater = -2;
// RunSdoTransfer: the state query failed / the master aborted (time-out) / the drive aborted /
// another state.
inline constexpr std::int32_t kSdoStateFailed = -2;
inline constexpr std::int32_t kSdoAbortedByMaster = -3;
inline constexpr std::int32_t kSdoAbortedByDrive = -4;
inline constexpr std::int32_t kSdoOtherState = -5;
// RunSdoTransfer: the master aborted it while the bus was off, or because the adapter refused its
// frame; no drive was asked.
inline constexpr std::int32_t kSdoBusOff = -6;
// A register read: the drive's answer held fewer bytes than the value's width.
inline constexpr std::int32_t kSdoShortValue = -7;
// CanReadRegister, CanWriteRegister: no drive was asked (kSdoBusOff); the link passes it on.
inline constexpr std::int32_t kCanBusOff = kTransferBusOff;
// ConfigureTpdo: more than eight mapping entries.
inline constexpr std::int32_t kTpdoTooManyEntries = -2;
// CanResetNode: no boot-up in time. CanChangeNodeId: the reconnect failed.
inline constexpr std::int32_t kCanNoBootUp = -2;
inline constexpr std::int32_t kCanReconnectFailed = -2;
// CanDisconnectNode: the drive's producer heartbeat could not be switched off.
inline constexpr std::int32_t kCanHeartbeatOffFailed = -4;
// LSS sequences.
inline constexpr std::int32_t kLssFailed = -2;
// CanSdoScan: the one given node did not answer or the bus failed (kCanFailed) / an identity read
// failed.
inline constexpr std::int32_t kSdoScanReadFailed = -2;
// CanLssScan.
inline constexpr std::int32_t kLssScanInquiryFailed = -2;
inline constexpr std::int32_t kLssScanConnectFailed = -3;
inline constexpr std::int32_t kLssScanReadFailed = -4;
inline constexpr std::int32_t kLssScanDuplicateNodeIds = -5;

// --- constants -------------------------------------------------------------------------------

inline constexpr std::uint8_t kCanMasterNodeId = 127;
// SJA1000 bus timings (BTR0 low byte, BTR1 high byte, 16 MHz clock) by CiA 305 bit-timing index.
inline constexpr std::uint16_t kCanBtrTable[CDRV_BTR_TABLE_SIZE] = {0x1400, 0x1600, 0x3A00, 0x3A01, 0x3A03,
                                                                    0x4D43, 0x4D47, 0x4D53, 0x4D67};
inline constexpr std::uint16_t kCanSdoClientBase = 0x1280;
inline constexpr std::uint32_t kCanSdoTimeout = 1000;      // 100 ms, in 0.1 ms
inline constexpr std::uint32_t kCanStoreTimeout = 3000;    // 300 ms
inline constexpr std::uint32_t kCanLssTextTimeout = 3000;  // 300 ms
inline constexpr int kCanBootUpWaitMs = 3000;
inline constexpr int kCanStartWaitPollMs = 100;
// How long CanOpen waits for the stack's process thread and the master's pre-operational state.
inline constexpr int kCanStartWaitBoundMs = 5000;
inline constexpr int kCanStartedSettleMs = 1000;         // after NMT start of all nodes
inline constexpr int kCanPreOperationalSettleMs = 1000;  // LSS scan, after NMT pre-operational
inline constexpr int kCanHeartbeatSettleMs = 2000;
inline constexpr std::uint16_t kCanProducerHeartbeatMs = 2000;
inline constexpr std::uint16_t kCanConsumerHeartbeatMs = 4000;
// Up to this many bytes of an identity text are read (0x1008, 0x1009, 0x100A).
inline constexpr std::uint32_t kCanTextBytes = 255;
// Identities an LSS scan keeps.
inline constexpr int kLssMaxSlaves = 127;

// The CiA 301 store and restore signatures ("save", "load").
inline constexpr std::uint32_t kCanSaveSignature = 0x65766173;
inline constexpr std::uint32_t kCanLoadSignature = 0x64616F6C;

// --- installation ----------------------------------------------------------------------------

// Installs the CAN transport's table into the link (LinkInstallCanTransport). Call at start-up,
// or in a test's set-up, while no other thread uses the link. True when installed.
bool InstallCanTransport();

// --- the transport's functions ---------------------------------------------------------------

// Starts the stack (master node 127) on board type, adapter, channel and bit-timing index and
// waits, bounded, until its process thread runs and the master is pre-operational. -1 when the
// stack refused to start or did not get there in time (it is shut down again then).
std::int32_t CanOpen(std::int32_t boardType, std::int32_t device, std::int32_t channel,
                     std::int32_t bitTimingIndex);
// Shuts the stack down: -1 when it refused.
std::int32_t CanClose();

// Connects node n: slave table, statusword variable and RPDO, NMT reset communication and the
// node's boot-up, SDO client, the node's TPDOs 2 to 4 off and TPDO 1 carrying its statusword, NMT
// start of all nodes. -1 when the stack refused a step, -2 when the node did not boot up within
// 3000 ms or refused a configuration write.
std::int32_t CanConnectNode(std::uint8_t nodeId, std::int32_t heartbeat);
// Switches the connected node's producer heartbeat off (-4 when that write failed), clears its
// record's connected mark and removes it from the slave table.
std::int32_t CanDisconnectNode();

// Register transfers with the node of the last connect or scan probe (time-out in 0.1 ms): -1, or
// kCanBusOff when no drive was asked because the bus is off. A read takes only a whole value of
// `size` bytes, the register's width: an answer of fewer bytes fails it, and the buffer is written
// only when the read succeeds.
std::int32_t CanReadRegister(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
                             std::uint32_t timeout);
std::int32_t CanWriteRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                              std::int32_t size, std::uint32_t timeout);
// Reads a text object (0x1008, 0x1009, 0x100A) of at most `size` bytes from the same node: the drive
// decides its length. -1 on failure, or kCanBusOff as above.
std::int32_t CanReadText(std::uint16_t index, std::uint8_t subindex, char* buffer, std::int32_t size,
                         std::uint32_t timeout);

// Defines SDO client clientIndex for node n (COB-IDs 0x580 + n and 0x600 + n): -1 when refused.
std::int32_t DefineSdoClient(std::uint8_t nodeId, std::uint16_t clientIndex, std::uint32_t timeout);

// One SDO transfer, waited for to its end. 0 only when the stack reports it done; -1 the start
// was refused; -2 the state query failed; -3 the master aborted it (its time-out); -4 the drive
// aborted it; -5 any other state or no end within the transfer's bound; -6 the master aborted it
// while the bus was off or when the adapter refused its frame. Every failure that leaves the
// transfer running aborts it first.
std::int32_t RunSdoTransfer(std::uint16_t client, std::uint32_t direction, std::uint16_t index,
                            std::uint8_t subindex, void* buffer, std::uint32_t length, std::uint32_t timeout);

// Configures the drive's TPDO at communication index c: switched off, transmission type, inhibit
// time, event timer, mapping, switched on. -2 for more than 8 entries (nothing written), -1 for a
// failed write.
std::int32_t ConfigureTpdo(std::uint8_t nodeId, std::uint16_t communicationIndex, std::uint32_t cobId,
                           std::uint8_t transmissionType, const std::uint32_t* mapping, int count,
                           std::uint16_t inhibitTime, std::uint16_t eventTimer);
// Switches the drive's TPDO at c off (bit 31 of its COB-ID): -1 on failure.
std::int32_t DisableTpdo(std::uint8_t nodeId, std::uint16_t communicationIndex);

// Node commands on the connected node.
std::int32_t CanStoreParameters();
std::int32_t CanRestoreDefaults();
// NMT reset node and the node's boot-up within 3000 ms (-2).
std::int32_t CanResetNode();
// Configures the new node id by LSS (-1), reconnects the drive under it (-2): NMT reset
// communication goes to the old id, which the drive still answers to. Its CanNodeMap record moves
// whole to the new id, device type included. The same id changes nothing; a node without
// CanNodeMap record fails (-1) with nothing sent.
std::int32_t CanChangeNodeId(std::uint8_t newNodeId);
// Configures the node's bit timing by LSS (CiA 305 index); not activated: -2 on failure.
std::int32_t CanChangeBitRate(std::int32_t bitTimingIndex);
// Stores the node's LSS configuration: -1.
std::int32_t CanLssStore();

// LSS sequences for one identity: all slaves waiting, the one selected, the service, all waiting.
std::int32_t LssConfigureNodeId(const LssIdentity& identity, std::uint8_t newNodeId);
std::int32_t LssStoreConfiguration(const LssIdentity& identity);
// -1 for a null argument, -2 when a step failed.
std::int32_t LssInquireNodeId(const LssIdentity* identity, std::uint8_t* nodeId);

// The stack's callbacks.
void CanNmtCallback(int event);
int CanEventCallback(int source, int event, std::uintptr_t info, int a, int b);
// The statusword variable's callback (argument: the node id): posts WM_LINK_STATUSWORD when the
// node is the connected one.
int CanStatuswordCallback(std::uint32_t nodeId);
// The module configuration: table memory of the transport and the master's dictionary.
int ConfigureStackModules(CcmModuleParams* params);

// Makes node n the one the register functions address (the scans' probes).
void CanSelectNode(std::uint8_t nodeId);

// Whether, since the last CanOpen, the stack reported the CAN controller bus-off or its CAN driver
// failed (a refused send): frames were lost, so silence on the bus proves nothing.
bool CanBusFailed();
// Whether the CAN bus is off now: the stack reported bus-off and not yet its recovery (bus-off
// left and a frame received since). Each change is posted as WM_LINK_BUSSTATE.
bool CanBusOff();

// --- scans -----------------------------------------------------------------------------------

// Asks node id n (or every id 1..127 for 0) for its identity into CanNodeMap. 0; -1 the SDO client
// was refused, the one given node did not answer, or the bus failed (CanBusFailed) during the
// scan; -2 an answering node's identity read failed.
std::int32_t CanSdoScan(std::uint8_t nodeId);
// Finds the maker's drives by LSS, inquires their node ids, connects each and reads its identity
// into CanNodeMap. 0; -1 the bus failed (CanBusFailed) during the scan and no drive was found (when
// some were, they are listed and the failure is logged); -2 an inquiry failed; -3 a connect failed;
// -4 an identity read failed; -5 two drives have the same node id (nothing connected). Drives
// reporting a node id outside 1..127 are skipped and logged.
std::int32_t CanLssScan();

// Whether one identify probe was answered.
using LssProbe = std::function<bool(const LssIdentifyRange&)>;
// The probe on the bus (CcmLssmIdentifySlave), asked once: silent when no answer came within the
// stack's answer time-out.
bool LssProbeBus(const LssIdentifyRange& range);
// The probe of the walk's check: a pause first (late answers to earlier probes come in while the
// master awaits none), then LssAskSurely with LssProbeBus.
bool LssProbeBusSurely(const LssIdentifyRange& range);
// Asks range with `ask` until it is answered; silence is believed only after a few asks and a
// window of some hundreds of milliseconds (asked back to back, so that an answer later than the
// stack's time-out of its ask is taken by a later ask of the same range).
bool LssAskSurely(const LssIdentifyRange& range, const LssProbe& ask);
// Whether a question to a drive known to be there (an LSS service, the check's probe, a read of a
// node that answered) that failed so far is asked (again) after `asked` asks: until it was asked
// `asks` times and `window` has passed since `start`, its first ask. A loaded machine can hold an
// answer back past a short time-out, longer than a few quick asks last.
bool AskAgain(int asked, int asks, std::chrono::steady_clock::time_point start,
              std::chrono::milliseconds window);
// Asks with ask() until done(its result), asking again while AskAgain(asked, asks, first ask's
// time, window) holds; the last ask's result.
template <class Ask, class Done>
auto AskUntil(Ask ask, Done done, int asks, std::chrono::milliseconds window) {
    const auto start = std::chrono::steady_clock::now();
    auto result = ask();
    for (int asked = 1; !done(result) && AskAgain(asked, asks, start, window); ++asked) {
        result = ask();
    }
    return result;
}

// Walks the serial-number range of search, appending each found slave's identity (with its lowest
// answering revision) to out after the first `count` entries, up to capacity; the new count.
int LssFindSlaves(const LssIdentifyRange& search, LssIdentity* out, int count, int capacity,
                  const LssProbe& probe);
// Checks the walk of search whose identities are out[first] to out[count - 1], for what an answer
// later than the stack's answer time-out can do to it: make a window that holds a drive look silent
// (the drive is missed), or, taken for the next probe's, give an identity a revision no drive has.
// Each identity must answer `sure` with its own revision, else it is dropped; each gap between the
// serial numbers kept (below the first and above the last within search) must stay silent to
// `sure`. A gap that answers, or held a dropped identity, is walked again with `probe`, a window
// believed silent only after a few asks (its walk missed a drive once already), and checked in turn
// (a few levels deep), its identities taking the gap's place among the results so that they
// keep the walk's order. Up to capacity; the new count.
int LssCheckWalk(const LssIdentifyRange& search, LssIdentity* out, int first, int count, int capacity,
                 const LssProbe& probe, const LssProbe& sure);
// Isolates the lowest answering revision within range (serial number fixed): true with
// revisionLow == revisionHigh, false when no revision answers.
bool LssFindRevision(LssIdentifyRange& range, const LssProbe& probe);
// Whether a value occurs twice among the first count bytes.
bool HasDuplicateNodeIds(const std::uint8_t* ids, int count);

// --- for tests -------------------------------------------------------------------------------

// The node the register functions address (last connect or scan probe), 0 when none.
std::uint8_t CanSdoNodeId();
// The start-up record of the last CanOpen.
const CcmInitRecord& CanLastStartRecord();
// The results of the last LSS scan: identities found and their inquired node ids.
int LssScanCount();
const LssIdentity* LssScanResults();
const std::uint8_t* LssNodeIds();
