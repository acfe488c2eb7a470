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

// Puts the dictionary's tables and the SDO client table into the stack's module parameters.
void ConfigureMasterDictionary(CcmModuleParams* params);

// The SDO client record of client index 0x1280 + n.
SdocClient& MasterSdoClient(int n);

}  // namespace kinetra::link
