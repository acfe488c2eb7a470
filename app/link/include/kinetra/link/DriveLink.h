// The drive link: the one layer through which the program reaches a drive.
//
// Plain functions with int results (0 success, small negative numbers for failures; the codes are
// named in LinkConstants.h) over two transports, CAN and the serial line. At most one drive is
// connected at a time; the link keeps which transport and node that is, dispatches every register
// access and node command to that transport, and reports connection ends, scan steps and the
// drive's statusword to the notify window by window messages (WindowMessage.h). The link itself
// shows nothing and logs nothing: callers turn results into log rows and message boxes.
//
// Transports. The link reaches each transport through one table of functions, CanTransport and
// SerialTransport below, so that the CAN transport (over Nodestack) and the serial transport (over
// Dravex2) stay behind it and tests can put a recording fake in their place. Until a transport
// installs its table the link uses a built-in one for a transport that is not built: every entry
// answers with a failure, as a transport that does not open would (so LinkInit of the serial
// transport fails with kInitBackendFailed, LinkConnect with kConnectOpenFailed, a scan with
// kScanOpenFailed), never with success.
//
// Threads and locks.
// - Any thread may call any function. The GUI thread issues commands and runs dialogs and timers,
//   the scan worker scans and connects, the loop-test workers read and write registers while the
//   GUI thread's timer does too.
// - The link state below is atomic; any thread may read it, only the link writes it.
// - One mutex per transport serialises every register transfer and node command on it (and the
//   transport steps of LinkDisconnect, LinkInit and LinkClose): two threads transferring at once
//   get two complete transfers one after the other, never a refusal. Each call blocks until its
//   turn and its transfer are over (the transfer's own time-out bounds it).
// - Connect, disconnect and scan claim their transport under a short internal lock and are refused
//   (not queued) while a claim on the same transport, or for a connect any connection, exists.
//   They run their transport steps without a link lock; they block for the length of the open,
//   connect or scan.
// - No link lock is held while the link posts or sends a window message, or while a table entry
//   posts one (the scan functions post scan steps).
// - LinkDisconnect sends WM_LINK_CONNECTION: from the notify window's thread the handler runs at
//   once; from another thread LinkDisconnect waits until it has run there.
#pragma once

#include <atomic>
#include <cstdint>

#include "kinetra/link/LinkConstants.h"
#include "kinetra/link/WindowMessage.h"

// --- link state ------------------------------------------------------------------------------

// Transport of the open connection; kTransportNone when none.
extern const std::atomic<Transport>& CurrentTransport;
// A CAN node is connected / a serial node is connected (1 or 0).
extern const std::atomic<std::uint8_t>& CanConnected;
extern const std::atomic<std::uint8_t>& SerialConnected;
// Node id of the connected drive; 0 when none.
extern const std::atomic<std::uint8_t>& CurrentNodeId;

// --- transport tables ------------------------------------------------------------------------
// Every entry returns 0 on success and a negative number on failure, as the transport's own
// function does; the link maps failures to its own codes. Entries run on the link caller's thread
// and may block for as long as their transfer, open or scan takes. A table must stay valid while
// it is installed; every entry must be set.

// The CAN transport, over Nodestack. Time-outs are in Nodestack's 0.1 ms units: the link has
// multiplied its millisecond time-outs by 10 (kCanTimeUnitsPerMillisecond), saturating.
struct CanTransport {
    // CopGetStackVersion: asked by LinkInit; the answer is not used.
    std::int32_t (*getStackVersion)();
    // CanOpen: start the stack on the adapter; CanClose: shut it down.
    std::int32_t (*open)(std::int32_t boardType, std::int32_t device, std::int32_t channel,
                         std::int32_t bitTimingIndex);
    std::int32_t (*close)();
    // CanConnectNode (the link passes heartbeat 0) and CanDisconnectNode (the node of the open
    // connection).
    std::int32_t (*connectNode)(std::uint8_t nodeId, std::int32_t heartbeat);
    std::int32_t (*disconnectNode)();
    // CanReadRegister, CanWriteRegister: an SDO transfer of size bytes with the connected node;
    // kTransferBusOff when no drive was asked because the bus is off.
    std::int32_t (*readRegister)(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
                                 std::uint32_t timeout);
    std::int32_t (*writeRegister)(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                                  std::int32_t size, std::uint32_t timeout);
    // CanSdoScan (one node id, or kScanAllNodes) and CanLssScan: fill CanNodeMap, posting
    // WM_LINK_SCANSTEP through LinkPostToNotifyWindow as they go. The LSS scan returns
    // kScanDuplicateNodeIds when it found one node id twice.
    std::int32_t (*sdoScan)(std::uint8_t nodeId);
    std::int32_t (*lssScan)();
    // Node commands on the connected node: CanChangeNodeId, CanChangeBitRate (CiA 305 index),
    // CanLssStore, CanStoreParameters, CanRestoreDefaults, CanResetNode.
    std::int32_t (*changeNodeId)(std::uint8_t newNodeId);
    std::int32_t (*changeBitRate)(std::int32_t bitTimingIndex);
    std::int32_t (*lssStore)();
    std::int32_t (*storeParameters)();
    std::int32_t (*restoreDefaults)();
    std::int32_t (*resetNode)();
};

// The serial transport, over Dravex2. Read time-outs are in milliseconds; writes take none.
struct SerialTransport {
    // The steps of LinkInit: drxInit and drxGetVersion (failure: kInitLibraryFailed), then
    // drxCILibLoad of "RS232.dll" with library type 0 and drxCILibInit (failure:
    // kInitBackendFailed). Other negative answers count as kInitBackendFailed.
    std::int32_t (*initLibrary)();
    // SerialLibClose: asked by LinkClose, whose result is 0 whatever it answers.
    std::int32_t (*closeLibrary)();
    // SerialOpen and SerialClose of the COM port's channel.
    std::int32_t (*open)(std::uint8_t comIndex, std::uint8_t channel, std::int32_t baudCode);
    std::int32_t (*close)();
    // SerialConnectNode (the link passes watchdog 0) and SerialDisconnectNode.
    std::int32_t (*connectNode)(std::uint8_t nodeId, std::int32_t watchdog);
    std::int32_t (*disconnectNode)();
    // SerialReadRegister, SerialWriteRegister with the connected node.
    std::int32_t (*readRegister)(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
                                 std::int32_t timeoutMs);
    std::int32_t (*writeRegister)(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                                  std::int32_t size);
    // SerialEnumerate: fill SerialNodeMap with one node id, or every node for kScanAllNodes.
    std::int32_t (*enumerate)(std::uint8_t nodeId);
    // Node commands: SerialSetNodeId, SerialSetBaudRate, SerialStoreParameters,
    // SerialRestoreDefaults, SerialResetNode.
    std::int32_t (*setNodeId)(std::uint8_t newNodeId);
    std::int32_t (*setBaudRate)(std::int32_t baudCode);
    std::int32_t (*storeParameters)();
    std::int32_t (*restoreDefaults)();
    std::int32_t (*resetNode)();
};

// Installs a transport's table; null puts back the built-in table of a transport that is not
// built. False, with the installed table kept, when an entry of the table is null. Install at
// start-up (or in a test's set-up) while no other thread uses the link.
bool LinkInstallCanTransport(const CanTransport* transport);
bool LinkInstallSerialTransport(const SerialTransport* transport);

// The link's sleep (the CAN settling time of LinkConnect); null puts back the real sleep. For
// tests, which must not wait for real; install like a transport.
using LinkSleepFunction = void (*)(std::int32_t milliseconds);
void LinkInstallSleep(LinkSleepFunction sleep);

// --- notify window ---------------------------------------------------------------------------

// Stores window as the receiver of the link's messages unless it is null; 0.
std::int32_t LinkSetNotifyWindow(WindowHandle window);

// The notify window, null until set.
WindowHandle LinkNotifyWindow();

// Posts a message to the notify window (for the transports' scan steps, statusword and
// supervision reports); false when it is unset or gone. Never blocks.
bool LinkPostToNotifyWindow(std::uint32_t id, WParam wParam, LParam lParam);

// WM_LINK_STATUSWORD's lParam: the statusword in the low 16 bits, the node id it came from (0: not
// given) in bits 16..23.
constexpr LParam LinkStatuswordParam(std::uint16_t statusword, std::uint8_t nodeId) {
    return static_cast<LParam>(statusword) | (static_cast<LParam>(nodeId) << kStatuswordParamNodeShift);
}
// The statusword and the node id of a WM_LINK_STATUSWORD lParam.
constexpr std::uint16_t LinkStatuswordOf(LParam lParam) {
    return static_cast<std::uint16_t>(static_cast<std::uintptr_t>(lParam) & kStatuswordParamWordMask);
}
constexpr std::uint8_t LinkStatuswordNodeOf(LParam lParam) {
    return static_cast<std::uint8_t>((static_cast<std::uintptr_t>(lParam) >> kStatuswordParamNodeShift) &
                                     kStatuswordParamNodeMask);
}

// --- link functions --------------------------------------------------------------------------

// Initialises one transport's library. CAN: asks the stack's version, 0 whatever it answers.
// Serial: 0, kInitLibraryFailed or kInitBackendFailed. Any other transport: 0.
std::int32_t LinkInit(Transport transport);

// Closes one transport's library at exit: CAN nothing, serial SerialLibClose. Always 0; a
// connected node is not disconnected first.
std::int32_t LinkClose(Transport transport);

// Opens the transport and connects the node: 0; kConnectOpenFailed when the transport did not
// open, or when a node is connected, or a connect, disconnect or scan of the transport runs
// (nothing is changed then); kConnectNodeFailed when the node did not connect (the transport is
// closed again); kConnectBadArgument for a transport other than CAN and serial or a node id
// outside 1..127. device is the CAN adapter or the serial COM-port index, baudCode the CAN
// bit-timing index or the serial baud code. Sends no message.
std::int32_t LinkConnect(Transport transport, std::int32_t boardType, std::int32_t device,
                         std::int32_t channel, std::int32_t baudCode, std::uint8_t nodeId);

// Disconnects the current node and closes its transport: 0; kDisconnectNodeFailed when the node
// step failed or there is no connection; kDisconnectCloseFailed when the close failed. In every
// case it first sends WM_LINK_CONNECTION (transport, node id) to the notify window and then
// clears the state (CurrentTransport kTransportNone). A call that finds another disconnect of the
// same connection running returns kDisconnectNodeFailed at once without a message.
std::int32_t LinkDisconnect();

// Opens the transport, clears and refills its node map, closes the transport: 0,
// kScanOpenFailed (also when a node of that transport is connected or a connect, disconnect or
// scan of it runs), kScanFailed (also for a node id above 127; nothing touched then),
// kScanCloseFailed, kScanDuplicateNodeIds (LSS only). nodeId is one node or kScanAllNodes; lss
// selects the CAN LSS scan (the node id is then ignored). Any other transport returns 0 at once.
// The serial scan posts three WM_LINK_SCANSTEP when it ends normally. The connection of the other
// transport stays as it is.
std::int32_t LinkScanNetwork(Transport transport, std::int32_t boardType, std::int32_t device,
                             std::int32_t channel, std::int32_t baudCode, std::uint8_t nodeId,
                             std::int32_t lss);

// Reads size bytes of a register of the connected node into buffer: 0; kTransferFailed;
// kTransferBusOff when the CAN bus is off (no drive was asked); kTransferNoTransport when no node
// is connected (buffer untouched). A null buffer or a size below 1 fails without a transfer.
std::int32_t LinkReadRegister(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
                              std::int32_t timeoutMs);

// Writes size bytes from buffer to a register of the connected node; results as LinkReadRegister.
// The serial transport takes no time-out.
std::int32_t LinkWriteRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                               std::int32_t size, std::int32_t timeoutMs);

// The controlword that command makes of controlword (its low 16 bits; fault reset sets bit 7, an
// unknown command keeps the controlword).
std::uint16_t DriveCommandControlword(DriveCommand command, std::int32_t controlword);

// Computes the new controlword and writes it to 0x6040:0 (2 bytes). Fault reset with bit 7 set in
// controlword first writes it with bit 7 cleared, to give the drive a rising edge; both writes are
// one turn of the transport's mutex. 0, with the controlword written stored through out when out
// is not null; kTransferFailed when a write failed or no node is connected, kTransferBusOff when
// the CAN bus is off (out untouched).
std::int32_t LinkSendDriveCommand(DriveCommand command, std::int32_t controlword, std::uint16_t* out,
                                  std::int32_t timeoutMs);

// The CiA 402 state of a statusword into state: 0, or kDecodeNullState when state is null.
std::int32_t LinkDecodeStatusword(std::uint16_t statusword, std::int32_t* state);

// Reads the statusword 0x6041:0 of the connected node into statusword (when not null) and reports
// it to the notify window as WM_LINK_STATUSWORD, as the words the drive sends are reported: the
// state shown is then the drive's also when the drive sends its statusword only when asked.
// Results as LinkReadRegister; nothing is reported when the read fails.
std::int32_t LinkReadStatusword(std::uint16_t* statusword, std::int32_t timeoutMs);

// Node commands on the connected node. With CurrentTransport CAN they need CanConnected, with
// serial SerialConnected: otherwise kNodeCommandNotConnected. A transport failure is
// kNodeCommandFailed, success 0.
// Changes the node id (1..127, else kNodeCommandNotConnected); CurrentNodeId follows on success.
std::int32_t LinkSetNodeId(std::uint8_t newNodeId);
// Changes the node's bit rate: CAN bit-timing index or serial baud code.
std::int32_t LinkSetBaudRate(std::int32_t baudCode);
// Stores the node's parameters in non-volatile memory (CAN: the LSS store, then the CiA 301 save;
// both must succeed).
std::int32_t LinkStoreParameters();
// Restores the node's default parameters.
std::int32_t LinkRestoreDefaults();
// Resets the node.
std::int32_t LinkResetNode();
