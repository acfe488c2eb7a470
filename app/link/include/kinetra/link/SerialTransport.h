// The serial transport: the half of the drive link that reaches drives over a serial line. It does
// no protocol work itself: it drives Dravex2, which carries the register text-line protocol
// through the serial back-end (RS232.dll, here librs232.so), and keeps the handles Dravex2 gives
// out. InstallSerialTransport puts its functions into the link's serial transport table; the link
// calls them as DriveLink.h describes.
//
// Every function returns 0 on success and a negative number on failure (the codes below); a
// Dravex2 call counts as successful only when it returns 0. A write's 0 means the line was handed
// to the back-end, not that the drive answered.
//
// Handles: Dravex2's library, device, channel and node handles are process-wide, 0 until set. The
// library handle is set by SerialInitLibrary and cleared by SerialLibClose; device and channel by
// SerialOpen and SerialClose; the node handle by SerialConnectNode and replaced by
// SerialSetNodeId (a node-id change gives the node a new handle).
//
// The back-end is loaded by its absolute path beside the program (the folder of the module that
// holds this code), never from the working folder or the library search path.
//
// Threads. The functions run on the link caller's thread (the GUI thread, the scan worker or a
// test worker); the link serialises them (DriveLink.h), so they take no lock of their own. The
// handles are atomics, because the watchdog thread reads the node handle and the statusword
// handler runs on Dravex2's dispatch thread. SerialStatuswordCallback runs on Dravex2's dispatch
// thread and only posts. The watchdog, when a connect asks for it (the link never does), runs on a
// thread of its own. SerialNodeMap is written here on the caller's thread (see NodeRecords.h).
//
// Blocking: SerialOpen waits for the channel to run (at most kSerialCommStatusBoundMs); reads wait
// up to their time-out; connect and enumeration wait for their reads (1000 ms and 2000 ms each)
// and the enumeration's listening time; SerialClose, SerialDisconnectNode and SerialLibClose wait
// for Dravex2's channel threads and for the watchdog thread to end (about one receive slice).
#pragma once

#include <cstdint>

#include "kinetra/link/DriveLink.h"

// --- codes -----------------------------------------------------------------------------------

inline constexpr std::int32_t kSerialOk = 0;
// Every step that fails without a code of its own.
inline constexpr std::int32_t kSerialFailed = -1;
// SerialInitLibrary: drxInit or drxGetVersion failed / the back-end did not load or initialise.
inline constexpr std::int32_t kSerialInitLibraryFailed = kInitLibraryFailed;
inline constexpr std::int32_t kSerialInitBackendFailed = kInitBackendFailed;
// SerialOpen: the library is not loaded / a step failed (what was opened is closed again).
inline constexpr std::int32_t kSerialOpenNoLibrary = -1;
inline constexpr std::int32_t kSerialOpenFailed = -3;
// SerialClose: the channel / the device did not close.
inline constexpr std::int32_t kSerialCloseChannelFailed = -2;
inline constexpr std::int32_t kSerialCloseDeviceFailed = -3;
// SerialLibClose: closeLib / the unload failed.
inline constexpr std::int32_t kSerialLibCloseFailed = -4;
inline constexpr std::int32_t kSerialLibFreeFailed = -5;
// SerialConnectNode: the watchdog thread could not start.
inline constexpr std::int32_t kSerialWatchdogFailed = -2;

// --- constants -------------------------------------------------------------------------------

// The back-end library's Windows-era name, mapped to its file beside the program.
inline constexpr const char* kSerialBackendName = "RS232.dll";
// Library type of a text-line back-end in Dravex2.
inline constexpr int kSerialLibraryType = 0;
// Dravex2's channel parameter that takes the baud code.
inline constexpr int kSerialBaudParam = 0;
// Comm status of a running channel, and the preset that no status has.
inline constexpr int kSerialCommRunning = 1;
inline constexpr int kSerialCommUnknown = 6;
// How often, and at most how long, SerialOpen asks whether the channel runs.
inline constexpr int kSerialCommStatusPollMs = 100;
inline constexpr int kSerialCommStatusBoundMs = 3000;

inline constexpr int kSerialConnectTimeoutMs = 1000;
inline constexpr int kSerialIdentityTimeoutMs = 2000;
// How long an enumeration listens for the drives' answers.
inline constexpr int kSerialEnumerateWaitMs = 500;
// Node ids Dravex2 can list on one channel.
inline constexpr int kSerialMaxListedNodes = 127;

// Registers the transport reads and writes.
inline constexpr std::uint16_t kSerialIdentityIndex = 0x1018;
inline constexpr std::uint8_t kSerialIdentityVendorSub = 1;
inline constexpr std::uint8_t kSerialIdentityProductSub = 2;
inline constexpr std::uint8_t kSerialIdentityRevisionSub = 3;
inline constexpr std::uint8_t kSerialIdentitySerialSub = 4;
inline constexpr std::uint16_t kSerialSettingsIndex = 0x2000;
inline constexpr std::uint8_t kSerialNodeIdSub = 1;
inline constexpr std::uint8_t kSerialBaudCodeSub = 2;
inline constexpr std::uint16_t kSerialResetIndex = 0x2FFF;
inline constexpr std::uint8_t kSerialResetSub = 0;
inline constexpr std::uint16_t kSerialRestoreIndex = 0x1011;
inline constexpr std::uint8_t kSerialRestoreSub = 1;

// How long the drive may take to answer the read that confirms a node command.
inline constexpr int kSerialCommandAnswerTimeoutMs = 2000;

// The four-character word the drive checks in 0x2FFF:0 before it resets, first character in the
// lowest byte.
inline constexpr char kSerialResetCommand[4] = {'r', 's', 'e', 't'};

// The watchdog: reads the node id every period, with this time-out.
inline constexpr int kSerialWatchdogReadTimeoutMs = 2000;
inline constexpr int kSerialWatchdogPeriodMs = 3000;

// --- installation ----------------------------------------------------------------------------

// Installs the serial transport's table into the link (LinkInstallSerialTransport). Call at
// start-up, or in a test's set-up, while no other thread uses the link. True when installed.
bool InstallSerialTransport();

// --- the transport's functions ---------------------------------------------------------------

// LinkInit (serial): drxInit and drxGetVersion (kSerialInitLibraryFailed), then loads the back-end
// from beside the program with library type 0 and initialises it (kSerialInitBackendFailed). A
// library already loaded is kept: 0.
std::int32_t SerialInitLibrary();

// LinkClose (serial): stops and closes an open channel and its device, then closeLib
// (kSerialLibCloseFailed) and frees the back-end (kSerialLibFreeFailed). Without a loaded library:
// 0.
std::int32_t SerialLibClose();

// Opens COM port comIndex (the index in the serial port list) and its channel, sets the baud code
// (0 = 115200 bit/s, 1 = 9600 bit/s) and starts communication; waits until the channel runs.
// kSerialOpenNoLibrary, or kSerialOpenFailed with everything closed again (also when the channel
// does not run within kSerialCommStatusBoundMs or reports an error).
std::int32_t SerialOpen(std::uint8_t comIndex, std::uint8_t channel, std::int32_t baudCode);

// Stops communication (result not looked at), closes the channel (kSerialCloseChannelFailed) and
// the device (kSerialCloseDeviceFailed).
std::int32_t SerialClose();

// Connects the node (kSerialFailed), starts the watchdog when asked (kSerialWatchdogFailed),
// installs the error and statusword handlers (kSerialFailed); when SerialNodeMap holds the node,
// reads its identity into the record and marks it connected when that read succeeded (its result).
std::int32_t SerialConnectNode(std::uint8_t nodeId, std::int32_t watchdog);

// Stops the watchdog, disconnects the node (kSerialFailed) and clears the record's connected mark.
std::int32_t SerialDisconnectNode();

// Register transfers with the connected node: kSerialFailed for any Dravex2 failure. Writes take
// no time-out.
std::int32_t SerialReadRegister(std::uint16_t index, std::uint8_t subindex, void* buffer, std::int32_t size,
                                std::int32_t timeoutMs);
std::int32_t SerialWriteRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                                 std::int32_t size);

// Reads the connected node's identity into the SerialNodeMap record of nodeId (created if absent),
// kSerialIdentityTimeoutMs each, in the order device type, device name, hardware version, software
// version, vendor, product code, revision, serial number; stops at the first failure
// (kSerialFailed), keeping what was read.
std::int32_t SerialReadIdentity(std::uint8_t nodeId);

// Lists the drives on the open channel (kScanAllNodes) or takes the one node id, and for each, in
// ascending order, connects it, reads its identity into SerialNodeMap and disconnects it. A
// failing list, connect or disconnect: kSerialFailed at once. Else the result of the last node's
// identity reads (0 when no drive answered).
std::int32_t SerialEnumerate(std::uint8_t nodeId);

// The protocol answers no write, so each node command below counts only once the drive has
// answered a read that shows it took the command (kSerialCommandAnswerTimeoutMs).

// Writes the new node id through the connected node (Dravex2 moves the connection to the new
// node's handle) and reads it back from the new node; installs the event handlers on the new
// handle so that the statusword keeps arriving, and moves the SerialNodeMap record to the new id,
// marked connected. kSerialFailed when the connected node has no record or the write fails
// (nothing changed), or when the drive does not answer at the new id with it: the connection is
// then moved back to the old id (the drive told the old id again) and nothing else changes.
std::int32_t SerialSetNodeId(std::uint8_t newNodeId);

// Writes the baud code (1 byte) to 0x2000:2 and reads it back; the drive uses it after a store and
// a reset. kSerialFailed when the connected node has no SerialNodeMap record (nothing written), the
// code is no byte, or the drive does not answer with the code (it refused it or is not there).
std::int32_t SerialSetBaudRate(std::int32_t baudCode);

// CiA 301 store ("save"); the caller confirms it (ParameterTransfer.h).
std::int32_t SerialStoreParameters();
// CiA 301 restore ("load"), confirmed by an answer to a read of 0x1011:1 sent after it.
std::int32_t SerialRestoreDefaults();
// The reset command word to 0x2FFF:0. The drive comes back at its stored node id and bit rate,
// which may not be the connection's, so the drive must answer a read of its node id just before.
std::int32_t SerialResetNode();

// Dravex2's statusword handler: posts WM_LINK_STATUSWORD (kTransportSerial, the low 16 bits with
// the node id above them, LinkStatuswordParam) to the notify window. Runs on Dravex2's dispatch
// thread; returns 0.
int SerialStatuswordCallback(int nodeId, std::uint32_t valueLow, std::uint32_t valueHigh);

// --- for tests -------------------------------------------------------------------------------

// Dravex2's handles as the transport holds them (0 when unset).
struct SerialHandles {
    int library;
    int device;
    int channel;
    int node;
};
SerialHandles SerialCurrentHandles();
