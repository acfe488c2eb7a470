// The master's own object dictionary that the CAN transport hands to Nodestack: its three tables
// and the SDO client records that the 0x1280-0x12FF objects point into, in static memory that
// stays valid for the life of the process.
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

// Puts the dictionary's tables, the SDO client table and the PDO tables into the stack's module
// parameters.
void ConfigureMasterDictionary(CcmModuleParams* params);

// The SDO client record of client index 0x1280 + n.
SdocClient& MasterSdoClient(int n);

// The PDO records that the objects 0x1400 + n / 0x1600 + n and 0x1800 + n / 0x1A00 + n point into.
PdoRecord& MasterRpdo(int n);
PdoRecord& MasterTpdo(int n);

}  // namespace kinetra::link
