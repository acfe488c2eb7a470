// Codes of the drive link: transports, window-message ids, result codes, drive commands and
// states, and the controlword and statusword bits they use. Every number the link's logic and its
// callers compare against is named here.
//
// Threads: constants only; usable from any thread.
#pragma once

#include <cstdint>

// --- transports ------------------------------------------------------------------------------

// The transport selector. Other values can reach the link (callers pass ints) and are refused.
using Transport = std::int32_t;
inline constexpr Transport kTransportCan = 0;
inline constexpr Transport kTransportSerial = 1;
inline constexpr Transport kTransportNone = 2;

// Node ids a drive may have on either network.
inline constexpr std::uint8_t kMinNodeId = 1;
inline constexpr std::uint8_t kMaxNodeId = 127;
// The node id that asks a scan for every node of the network.
inline constexpr std::uint8_t kScanAllNodes = 0;

// --- window messages -------------------------------------------------------------------------
// Absolute message numbers, carried by WindowMessageEvent (WindowMessage.h). The program's other
// window messages keep their own numbers in their subsystems' headers.

// Scan worker -> window of the scan request: wParam Transport, lParam the LinkScanNetwork result.
inline constexpr std::uint32_t WM_LINK_SCANDONE = 0x501;
// Scan functions -> notify window: one step of the scan progress; wParam and lParam 0.
inline constexpr std::uint32_t WM_LINK_SCANSTEP = 0x502;
// Scan worker or explorer -> main window: wParam the connect result, lParam the node id.
inline constexpr std::uint32_t WM_LINK_CONNECTRESULT = 0x503;
// LinkDisconnect (sent) and the supervision paths (posted) -> notify window: a connection ended;
// wParam its Transport, lParam its node id.
inline constexpr std::uint32_t WM_LINK_CONNECTION = 0x504;
// Transports -> notify window: the drive's statusword arrived; wParam Transport, lParam the u16
// in its low 16 bits. A transport that knows the node the word came from puts the node id in bits
// 16..23 (LinkStatuswordParam, DriveLink.h), so that the receiver can drop the words of any node
// but the connected one; 0 there means the node is not given.
inline constexpr std::uint32_t WM_LINK_STATUSWORD = 0x505;
inline constexpr int kStatuswordParamNodeShift = 16;
inline constexpr std::uint32_t kStatuswordParamWordMask = 0xFFFF;
inline constexpr std::uint32_t kStatuswordParamNodeMask = 0xFF;
// CAN transport -> notify window: the CAN bus went off (lParam kLinkBusOff) or is back
// (kLinkBusBack) under the running stack; wParam the Transport (kTransportCan).
inline constexpr std::uint32_t WM_LINK_BUSSTATE = 0x506;
inline constexpr std::int32_t kLinkBusBack = 0;
inline constexpr std::int32_t kLinkBusOff = 1;

// --- result codes ----------------------------------------------------------------------------

inline constexpr std::int32_t kLinkOk = 0;

// LinkInit of the serial transport.
inline constexpr std::int32_t kInitLibraryFailed = -1;  // the drive-communication library failed
inline constexpr std::int32_t kInitBackendFailed = -2;  // the serial back-end did not load or init

// LinkConnect.
inline constexpr std::int32_t kConnectOpenFailed = -1;   // transport did not open, or refused
inline constexpr std::int32_t kConnectNodeFailed = -2;   // node did not connect; transport closed
inline constexpr std::int32_t kConnectBadArgument = -3;  // no such transport, or bad node id

// LinkDisconnect.
inline constexpr std::int32_t kDisconnectNodeFailed = -1;  // node step failed, or no transport
inline constexpr std::int32_t kDisconnectCloseFailed = -2;

// LinkScanNetwork.
inline constexpr std::int32_t kScanOpenFailed = -1;  // transport did not open, or refused
inline constexpr std::int32_t kScanFailed = -2;
inline constexpr std::int32_t kScanCloseFailed = -3;
inline constexpr std::int32_t kScanDuplicateNodeIds = -5;  // the LSS scan found one id twice

// LinkReadRegister, LinkWriteRegister, LinkSendDriveCommand.
inline constexpr std::int32_t kTransferFailed = -1;
inline constexpr std::int32_t kTransferNoTransport = -2;  // read and write only
// No drive was asked: the CAN bus is off, or the adapter refused the request (a drive that does
// not answer is kTransferFailed).
inline constexpr std::int32_t kTransferBusOff = -3;

// The five node commands.
inline constexpr std::int32_t kNodeCommandNotConnected = -1;  // also a refused argument
inline constexpr std::int32_t kNodeCommandFailed = -2;

// LinkDecodeStatusword.
inline constexpr std::int32_t kDecodeNullState = -1;

// --- drive identity --------------------------------------------------------------------------

// The drive's device type object (4 bytes), read by either transport when it identifies a drive.
inline constexpr std::uint16_t kDeviceTypeIndex = 0x1000;
inline constexpr std::uint8_t kDeviceTypeSubindex = 0;

// --- drive commands (controlword, 0x6040:0) --------------------------------------------------

inline constexpr std::uint16_t kControlwordIndex = 0x6040;
inline constexpr std::uint8_t kControlwordSubindex = 0;
inline constexpr std::int32_t kControlwordSize = 2;

using DriveCommand = std::int32_t;
inline constexpr DriveCommand kDriveCommandShutdown = 0;
inline constexpr DriveCommand kDriveCommandSwitchOn = 1;
inline constexpr DriveCommand kDriveCommandSwitchOnEnableOperation = 2;
inline constexpr DriveCommand kDriveCommandDisableVoltage = 3;
inline constexpr DriveCommand kDriveCommandQuickStop = 4;
inline constexpr DriveCommand kDriveCommandDisableOperation = 5;
inline constexpr DriveCommand kDriveCommandEnableOperation = 6;
inline constexpr DriveCommand kDriveCommandFaultReset = 7;
inline constexpr int kDriveCommandCount = 8;

// The texts of the toolbar list "FSA Command:"; entry n is DriveCommand n.
inline constexpr const char* kDriveCommandTexts[kDriveCommandCount] = {
    "Shutdown",   "Switch On",         "Switch On+Enable Operation", "Disable Voltage",
    "Quick Stop", "Disable Operation", "Enable Operation",           "Fault Reset",
};

// Each command keeps the controlword bits outside its mask and sets its pattern; every mask but
// fault reset's also clears bit 7 (fault reset).
inline constexpr std::uint16_t kShutdownKeep = 0xFF7E;
inline constexpr std::uint16_t kShutdownSet = 0x0006;
inline constexpr std::uint16_t kSwitchOnKeep = 0xFF77;
inline constexpr std::uint16_t kSwitchOnSet = 0x0007;
inline constexpr std::uint16_t kEnableOperationKeep = 0xFF7F;
inline constexpr std::uint16_t kEnableOperationSet = 0x000F;
inline constexpr std::uint16_t kDisableVoltageKeep = 0xFF7D;
inline constexpr std::uint16_t kQuickStopKeep = 0xFF7B;
inline constexpr std::uint16_t kQuickStopSet = 0x0002;
inline constexpr std::uint16_t kControlwordFaultReset = 0x0080;

// --- drive states (statusword, 0x6041:0) -----------------------------------------------------

using DriveState = std::int32_t;
inline constexpr DriveState kDriveStateNotReadyToSwitchOn = 0;
inline constexpr DriveState kDriveStateSwitchOnDisabled = 1;
inline constexpr DriveState kDriveStateReadyToSwitchOn = 2;
inline constexpr DriveState kDriveStateSwitchedOn = 3;
inline constexpr DriveState kDriveStateOperationEnabled = 4;
inline constexpr DriveState kDriveStateQuickStopActive = 5;
inline constexpr DriveState kDriveStateFaultReactionActive = 6;
inline constexpr DriveState kDriveStateFault = 7;
inline constexpr DriveState kDriveStateUnrecognised = 8;

// Statusword bits 0..3 (ready to switch on, switched on, operation enabled, fault) and their
// patterns that the decoding tells apart.
inline constexpr std::uint16_t kStatuswordStateBits = 0x000F;
inline constexpr std::uint16_t kStatuswordPatternNone = 0x0000;
inline constexpr std::uint16_t kStatuswordPatternReady = 0x0001;
inline constexpr std::uint16_t kStatuswordPatternSwitchedOn = 0x0003;
inline constexpr std::uint16_t kStatuswordPatternOperation = 0x0007;
inline constexpr std::uint16_t kStatuswordPatternFault = 0x0008;
inline constexpr std::uint16_t kStatuswordPatternFaultReaction = 0x000F;
// Bit 5 (quick stop) and bit 6 (switch on disabled).
inline constexpr std::uint16_t kStatuswordQuickStopAndDisabled = 0x0060;
inline constexpr std::uint16_t kStatuswordQuickStop = 0x0020;
inline constexpr std::uint16_t kStatuswordSwitchOnDisabled = 0x0040;

// --- time-outs -------------------------------------------------------------------------------

// Nodestack counts time in 0.1 ms units; the CAN transport's time-outs are milliseconds x 10.
inline constexpr std::uint32_t kCanTimeUnitsPerMillisecond = 10;
// The CAN transport's settling time between opening the stack and connecting the node.
inline constexpr std::int32_t kCanSettleMilliseconds = 1000;
