// The CAN transport for end-to-end tests against simulated drives on the virtual CAN bus that
// answer in real time: the real transport's functions, with each register transfer through the
// link given at least a floor time-out, and a scan of one node id that a late answer failed asked
// again (PatientSerialTransport.h says why).
//
// Threads: the floor is an atomic; install as any transport table, while no other thread uses the
// link.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "kinetra/link/CanTransport.h"
#include "kinetra/link/DriveLink.h"

namespace kinetra::test {

// The floor over CAN: lower than the serial one, so that a write the drive leaves unanswered on
// purpose within a test that keeps the floor up costs little.
inline constexpr std::int32_t kPatientCanFloorMs = 2000;

// In the CAN transport's 0.1 ms units.
inline std::atomic<std::uint32_t>& CanTransferFloor() {
    static std::atomic<std::uint32_t> floor{0};
    return floor;
}

// Raises the floor to kPatientCanFloorMs (true) or lowers it to 0: the program's own time-outs.
inline void SetCanPatience(bool patient) {
    CanTransferFloor() = patient ? static_cast<std::uint32_t>(kPatientCanFloorMs) * 10 : 0;
}

inline std::int32_t PatientCanReadRegister(std::uint16_t index, std::uint8_t subindex, void* buffer,
                                           std::int32_t size, std::uint32_t timeout) {
    return CanReadRegister(index, subindex, buffer, size, std::max(timeout, CanTransferFloor().load()));
}

inline std::int32_t PatientCanWriteRegister(std::uint16_t index, std::uint8_t subindex, const void* buffer,
                                            std::int32_t size, std::uint32_t timeout) {
    return CanWriteRegister(index, subindex, buffer, size, std::max(timeout, CanTransferFloor().load()));
}

// The scan of one node id reads its identity at the program's 100 ms: a scan that failed although
// the bus did not is asked again while the floor is up, at least three times in all and until the
// floor's time has passed since the first ask (a busy spell can outlast three quick asks). A scan
// of every node id is the program's own (it cannot tell a late answer from a missing drive).
inline std::int32_t PatientCanSdoScan(std::uint8_t nodeId) {
    constexpr int kAttempts = 3;
    return AskUntil([nodeId] { return CanSdoScan(nodeId); },
                    [nodeId](std::int32_t result) {
                        return result == kCanOk || nodeId == kScanAllNodes ||
                               CanTransferFloor().load() == 0 || CanBusFailed();
                    },
                    kAttempts, std::chrono::milliseconds(CanTransferFloor().load() / 10));
}

// Installs the CAN table with transfers at floorMs at least. True when installed.
inline bool InstallPatientCanTransport(std::int32_t floorMs = kPatientCanFloorMs) {
    static const CanTransport table = {
        .getStackVersion = [] { return std::int32_t{CopGetStackVersion()}; },
        .open = CanOpen,
        .close = CanClose,
        .connectNode = CanConnectNode,
        .disconnectNode = CanDisconnectNode,
        .readRegister = PatientCanReadRegister,
        .writeRegister = PatientCanWriteRegister,
        .sdoScan = PatientCanSdoScan,
        .lssScan = CanLssScan,
        .changeNodeId = CanChangeNodeId,
        .changeBitRate = CanChangeBitRate,
        .lssStore = CanLssStore,
        .storeParameters = CanStoreParameters,
        .restoreDefaults = CanRestoreDefaults,
        .resetNode = CanResetNode,
    };
    CanTransferFloor() = static_cast<std::uint32_t>(floorMs) * 10;
    return LinkInstallCanTransport(&table);
}

}  // namespace kinetra::test
