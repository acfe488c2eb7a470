// Named codes of the simulated drive's CANopen front-end: COB-IDs of the predefined connection
// set, LSS command specifiers and error codes, NMT commands and states, SDO command specifiers and
// abort codes, emergency and PDO limits.
//
// Threads: constants only; usable from any thread.
#pragma once

#include <cstdint>

#include "kinetra/sim/SimConstants.h"

namespace kinetra::simcan {

// Predefined connection set: function codes, to which the node id is added.
inline constexpr std::uint32_t kNmtCobId = 0x000;
inline constexpr std::uint32_t kSyncCobIdDefault = 0x080;
inline constexpr std::uint32_t kEmergencyCobBase = 0x080;
inline constexpr std::uint32_t kTpdoCobBase[4] = {0x180, 0x280, 0x380, 0x480};
inline constexpr std::uint32_t kSdoResponseCobBase = 0x580;   // server to client
inline constexpr std::uint32_t kSdoRequestCobBase = 0x600;    // client to server
inline constexpr std::uint32_t kErrorControlCobBase = 0x700;  // boot-up, heartbeat, node guarding
// LSS: the master sends on 0x7E5, the slaves answer on 0x7E4.
inline constexpr std::uint32_t kLssMasterCobId = 0x7E5;
inline constexpr std::uint32_t kLssSlaveCobId = 0x7E4;
inline constexpr std::uint8_t kLssFrameLength = 8;

inline constexpr std::uint32_t kStandardIdMask = 0x7FF;
// COB-ID bits of the communication objects (0x1005, 0x1014, 0x1800 sub 1).
inline constexpr std::uint32_t kCobIdInvalid = 0x80000000;       // bit 31: the object does not exist
inline constexpr std::uint32_t kCobIdNoRtr = 0x40000000;         // bit 30 of a PDO: no remote request
inline constexpr std::uint32_t kCobIdSyncProducer = 0x40000000;  // bit 30 of 0x1005
inline constexpr std::uint32_t kCobIdExtended = 0x20000000;      // bit 29: 29-bit identifier

// Node ids.
inline constexpr std::uint8_t kAllNodes = 0;
inline constexpr std::uint8_t kFirstNodeId = 1;
inline constexpr std::uint8_t kLastNodeId = 127;
inline constexpr std::uint8_t kUnconfiguredNodeId = sim::kCanNodeIdUnconfigured;  // LSS: no valid node id

// LSS command specifiers (byte 0 of the frames on 0x7E5 and 0x7E4).
inline constexpr std::uint8_t kLssSwitchStateGlobal = 0x04;
inline constexpr std::uint8_t kLssConfigureNodeId = 0x11;
inline constexpr std::uint8_t kLssConfigureBitTiming = 0x13;
inline constexpr std::uint8_t kLssActivateBitTiming = 0x15;
inline constexpr std::uint8_t kLssStoreConfiguration = 0x17;
inline constexpr std::uint8_t kLssSwitchSelectiveVendor = 0x40;
inline constexpr std::uint8_t kLssSwitchSelectiveProduct = 0x41;
inline constexpr std::uint8_t kLssSwitchSelectiveRevision = 0x42;
inline constexpr std::uint8_t kLssSwitchSelectiveSerial = 0x43;
inline constexpr std::uint8_t kLssSwitchSelectiveAnswer = 0x44;
inline constexpr std::uint8_t kLssIdentifyVendor = 0x46;
inline constexpr std::uint8_t kLssIdentifyProduct = 0x47;
inline constexpr std::uint8_t kLssIdentifyRevisionLow = 0x48;
inline constexpr std::uint8_t kLssIdentifyRevisionHigh = 0x49;
inline constexpr std::uint8_t kLssIdentifySerialLow = 0x4A;
inline constexpr std::uint8_t kLssIdentifySerialHigh = 0x4B;
inline constexpr std::uint8_t kLssIdentifyNonConfigured = 0x4C;
inline constexpr std::uint8_t kLssIdentifyAnswer = 0x4F;
inline constexpr std::uint8_t kLssIdentifyNonConfiguredAnswer = 0x50;
inline constexpr std::uint8_t kLssInquireVendor = 0x5A;
inline constexpr std::uint8_t kLssInquireProduct = 0x5B;
inline constexpr std::uint8_t kLssInquireRevision = 0x5C;
inline constexpr std::uint8_t kLssInquireSerial = 0x5D;
inline constexpr std::uint8_t kLssInquireNodeId = 0x5E;

// LSS modes of switch state global.
inline constexpr std::uint8_t kLssModeWaiting = 0;
inline constexpr std::uint8_t kLssModeConfiguration = 1;

// LSS error codes of the configure and store answers (byte 1).
inline constexpr std::uint8_t kLssSuccess = 0;
inline constexpr std::uint8_t kLssNodeIdOutOfRange = 1;
inline constexpr std::uint8_t kLssBitTimingNotSupported = 1;
inline constexpr std::uint8_t kLssStorageMediaError = 2;

// NMT commands (byte 0 of the NMT frame; byte 1 is the node id, 0 for all).
inline constexpr std::uint8_t kNmtStart = 0x01;
inline constexpr std::uint8_t kNmtStop = 0x02;
inline constexpr std::uint8_t kNmtEnterPreOperational = 0x80;
inline constexpr std::uint8_t kNmtResetNode = 0x81;
inline constexpr std::uint8_t kNmtResetCommunication = 0x82;
inline constexpr std::uint8_t kNmtFrameLength = 2;

// NMT states as the heartbeat and node-guarding answers carry them.
enum class NmtState : std::uint8_t {
    kInitialising = 0x00,  // also the boot-up message's byte
    kStopped = 0x04,
    kOperational = 0x05,
    kPreOperational = 0x7F,
};
inline constexpr std::uint8_t kGuardToggle = 0x80;

// SDO command specifiers (bits 5-7 of byte 0).
inline constexpr std::uint8_t kSdoCommandMask = 0xE0;
inline constexpr std::uint8_t kSdoClientSegmentDownload = 0x00;
inline constexpr std::uint8_t kSdoClientInitiateDownload = 0x20;
inline constexpr std::uint8_t kSdoClientInitiateUpload = 0x40;
inline constexpr std::uint8_t kSdoClientSegmentUpload = 0x60;
inline constexpr std::uint8_t kSdoAbort = 0x80;
inline constexpr std::uint8_t kSdoServerSegmentUpload = 0x00;
inline constexpr std::uint8_t kSdoServerSegmentDownload = 0x20;
inline constexpr std::uint8_t kSdoServerInitiateUpload = 0x40;
inline constexpr std::uint8_t kSdoServerInitiateDownload = 0x60;
// Bits of byte 0.
inline constexpr std::uint8_t kSdoToggle = 0x10;
inline constexpr std::uint8_t kSdoExpedited = 0x02;
inline constexpr std::uint8_t kSdoSizeIndicated = 0x01;
inline constexpr std::uint8_t kSdoLastSegment = 0x01;
inline constexpr unsigned kSdoFrameLength = 8;
inline constexpr unsigned kSdoExpeditedMax = 4;
inline constexpr unsigned kSdoSegmentMax = 7;

// SDO abort codes (CiA 301).
enum SdoAbortCode : std::uint32_t {
    kAbortNone = 0,
    kAbortToggle = 0x05030000,
    kAbortTimeout = 0x05040000,
    kAbortCommand = 0x05040001,
    kAbortUnsupportedAccess = 0x06010000,
    kAbortWriteOnly = 0x06010001,
    kAbortReadOnly = 0x06010002,
    kAbortNoObject = 0x06020000,
    kAbortNotMappable = 0x06040041,
    kAbortPdoLength = 0x06040042,
    kAbortLength = 0x06070010,
    kAbortNoSubindex = 0x06090011,
    kAbortValueRange = 0x06090030,
    kAbortGeneral = 0x08000000,
    kAbortNotStored = 0x08000020,
};

// Communication objects the front-end keeps itself (the drive model holds every other object).
inline constexpr std::uint16_t kSyncCobIdIndex = 0x1005;
inline constexpr std::uint16_t kEmergencyCobIdIndex = 0x1014;
inline constexpr std::uint16_t kProducerHeartbeatIndex = 0x1017;
inline constexpr std::uint16_t kSdoServerIndex = 0x1200;
inline constexpr std::uint16_t kTpdoCommunicationIndex = 0x1800;
inline constexpr std::uint16_t kTpdoMappingIndex = 0x1A00;
inline constexpr std::uint8_t kTpdoCount = 4;
inline constexpr std::uint8_t kPdoCobIdSub = 1;
inline constexpr std::uint8_t kPdoTypeSub = 2;
inline constexpr std::uint8_t kPdoInhibitSub = 3;
inline constexpr std::uint8_t kPdoEventTimerSub = 5;
inline constexpr std::uint8_t kPdoHighestSub = 5;
inline constexpr std::uint8_t kPdoMaxMapped = 8;
inline constexpr unsigned kPdoMaxBits = 64;

// PDO transmission types.
inline constexpr std::uint8_t kPdoSyncAcyclic = 0;
inline constexpr std::uint8_t kPdoSyncCyclicLast = 240;
inline constexpr std::uint8_t kPdoReservedFirst = 241;
inline constexpr std::uint8_t kPdoReservedLast = 251;
inline constexpr std::uint8_t kPdoSyncRtr = 252;
inline constexpr std::uint8_t kPdoAsyncRtr = 253;
inline constexpr std::uint8_t kPdoEventManufacturer = 254;
inline constexpr std::uint8_t kPdoEventProfile = 255;

// The statusword mapping of the first TPDO: 0x6041 sub 0, 16 bits.
inline constexpr std::uint32_t kStatuswordMapping = 0x60410010;

// Emergency frame: error code (2 bytes), error register, five manufacturer bytes.
inline constexpr std::uint8_t kEmergencyLength = 8;
inline constexpr std::uint16_t kErrorResetCode = 0x0000;

}  // namespace kinetra::simcan
