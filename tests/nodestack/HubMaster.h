// The master of the drive tests: libnodestack.so over libcanbridge.so and the Vcigate back-end at
// 1 Mbit/s, with the program's own master dictionary.
#pragma once

#include <atomic>
#include <cstdint>

#include "StackMemory.h"
#include "WaitUntil.h"
#include "kinetra/link/MasterDictionary.h"
#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack::test {

inline constexpr std::uint32_t kHubBoardType = 18;  // Vcigate
inline constexpr std::uint16_t kHubBtrTable[9] = {0x1400, 0xFFFF, 0x1C00, 0x1C01, 0x1C03,
                                                  0x1C04, 0x1C09, 0x1C18, 0x1C31};

inline StackMemory& hubMemory = *new StackMemory(10, 20);  // outlives the stack's shut-down at exit

// The LSS answer time-out the next start gives the master (0.1 ms units; 0: the stack's 10 ms).
inline std::uint32_t hubLssTimeout = 0;

inline int HubMasterConfig(CcmModuleParams* params) {
    hubMemory.Fill(params);
    link::ConfigureMasterDictionary(params);
    params->lssTimeout = hubLssTimeout;
    return 0;
}

inline std::atomic<int> hubStarted{0};

inline int HubMasterAppEvent(int source, int, std::uintptr_t, int, int) {
    if (source == CCM_SOURCE_STARTED) {
        hubStarted.fetch_add(1);
    }
    return 0;
}

// Starts the stack as node 127 at 1 Mbit/s and waits for its started event (the master's own
// initialisation resets its SDO clients, so they are defined after it); CcmInitCANopen's result,
// or -1 when the stack never reported its start.
inline int StartHubMaster() {
    CcmInitRecord record{};
    record.nodeId = 127;
    record.bitTimingIndex = 0;
    record.btrTable = kHubBtrTable;
    record.boardType = kHubBoardType;
    record.moduleConfig = &HubMasterConfig;
    record.nmtMaster = 1;
    record.appEvent = &HubMasterAppEvent;
    const int before = hubStarted.load();
    const int result = CcmInitCANopen(&record, 1);
    if (result == CCM_OK && !kinetra::test::WaitUntil([before] { return hubStarted.load() > before; })) {
        return -1;
    }
    return result;
}

}  // namespace kinetra::nodestack::test
