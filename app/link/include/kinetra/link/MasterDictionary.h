// The master's own object dictionary that the CAN transport hands to Nodestack: its three tables
// and the module records its objects point into (SDO clients 0x1280-0x12FF, SDO server 0x1200,
// error history 0x1003, heartbeat consumers 0x1016, PDOs), with the master's emergency consumer
// and NMT slave tables, in static memory that stays valid for the life of the process.
#pragma once

#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::link {

// The maker's CANopen vendor id (0x1018:1).
inline constexpr std::uint32_t kMasterVendorId = 0x0000057A;
inline constexpr std::uint32_t kMasterDeviceType = 0x00020192;
inline constexpr std::uint32_t kMasterRevision = 0x00050000;
inline constexpr std::uint32_t kMasterSerialNumber = 1;
inline constexpr int kMasterSdoClients = 128;
inline constexpr int kMasterNodes = 127;
inline constexpr int kMasterPdos = 4;  // RPDOs 0x1400-0x1403 and TPDOs 0x1800-0x1803
inline constexpr int kMasterErrorHistory = 4;         // 0x1003 sub 1..4
inline constexpr int kMasterEmergencyProducers = 10;  // nodes whose emergencies the master takes
// The NMT master's slave table: every drive an LSS scan finds is connected and so enters it, one
// record per node id.
inline constexpr int kMasterSlaves = 127;

// Puts the dictionary's tables and the module tables (SDO clients and server, error history,
// heartbeat and emergency consumers, NMT slaves, PDOs) into the stack's module parameters.
void ConfigureMasterDictionary(CcmModuleParams* params);

// The SDO client record of client index 0x1280 + n.
SdocClient& MasterSdoClient(int n);

// The PDO records that the objects 0x1400 + n / 0x1600 + n and 0x1800 + n / 0x1A00 + n point into.
PdoRecord& MasterRpdo(int n);
PdoRecord& MasterTpdo(int n);

}  // namespace kinetra::link
