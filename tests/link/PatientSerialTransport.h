// The transports for end-to-end tests against simulated drives that answer in real time: the real
// transports' functions, with each register transfer through the link given at least a floor
// time-out (here the serial transport; PatientCanTransport.h the CAN transport).
//
// The program transfers with short time-outs (200 ms for a drive test's or an upload's read, 100
// ms for a scan's), as a drive on a quiet line or bus answers well within them. In a test the
// drives, the pseudo-terminal or the virtual CAN bus and the libraries' threads share one process
// on a machine that may be busy with other builds and tests: an answer then comes late, and a late
// answer is not what such a test is about. A test that makes its drive silent on purpose lowers
// the floor to 0 while it is silent, so that its transfers time out as the program's do.
//
// Threads: the floors are atomics; install as any transport table, while no other thread uses the
// link.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "kinetra/link/DriveLink.h"
#include "kinetra/link/SerialTransport.h"

namespace kinetra::test {

// A floor that a drive answers within on a machine with every core busy.
inline constexpr std::int32_t kPatientReadFloorMs = 5000;

inline std::atomic<std::int32_t>& SerialReadFloorMs() {
    static std::atomic<std::int32_t> floor{0};
    return floor;
}

inline std::int32_t PatientSerialReadRegister(std::uint16_t index, std::uint8_t subindex, void* buffer,
                                              std::int32_t size, std::int32_t timeoutMs) {
    return SerialReadRegister(index, subindex, buffer, size, std::max(timeoutMs, SerialReadFloorMs().load()));
}

// Installs the table with reads at floorMs at least. True when installed.
inline bool InstallPatientSerialTransport(std::int32_t floorMs = kPatientReadFloorMs) {
    static const SerialTransport table = {
        .initLibrary = SerialInitLibrary,
        .closeLibrary = SerialLibClose,
        .open = SerialOpen,
        .close = SerialClose,
        .connectNode = SerialConnectNode,
        .disconnectNode = SerialDisconnectNode,
        .readRegister = PatientSerialReadRegister,
        .writeRegister = SerialWriteRegister,
        .enumerate = SerialEnumerate,
        .setNodeId = SerialSetNodeId,
        .setBaudRate = SerialSetBaudRate,
        .storeParameters = SerialStoreParameters,
        .restoreDefaults = SerialRestoreDefaults,
        .resetNode = SerialResetNode,
    };
    SerialReadFloorMs() = floorMs;
    return LinkInstallSerialTransport(&table);
}

}  // namespace kinetra::test
