// How the stack tests start the whole stack as the master: the board and bit-timing table of the
// main program, the start-up record, and a start that waits for the stack's started event. Only
// the public header: the tests through libnodestack.so use it too.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack::test {

// The main program's BTR table (0xFFFF: a rate the board cannot do); index 0 is 1 Mbit/s.
inline constexpr std::array<std::uint16_t, 9> kBtrTable = {0x1400, 0xFFFF, 0x1C00, 0x1C01, 0x1C03,
                                                           0x1C04, 0x1C09, 0x1C18, 0x1C31};
inline constexpr std::uint32_t kVcigate = 18;

// The started events the stack reported so far; the tests' app event callbacks pass every event to
// CountStart.
inline std::atomic<int> stackStarts{0};

inline void CountStart(int source) {
    if (source == CCM_SOURCE_STARTED) {
        stackStarts.fetch_add(1);
    }
}

// A master with `nodeId` on the Vcigate board type (the fake bridge's own back-end too).
inline CcmInitRecord StackRecord(std::uint8_t nodeId, CcmModuleConfigCallback moduleConfig,
                                 CcmAppEventCallback appEvent, std::uint32_t bitTimingIndex = 2) {
    CcmInitRecord record{};
    record.nodeId = nodeId;
    record.bitTimingIndex = bitTimingIndex;
    record.btrTable = kBtrTable.data();
    record.boardType = kVcigate;
    record.moduleConfig = moduleConfig;
    record.appEvent = appEvent;
    record.nmtMaster = 1;
    return record;
}

// Starts the stack with `record` and waits, by `waitUntil` (a bounded wait on a condition), for its
// started event; CcmInitCANopen's result, or -1 when the stack never reported its start. A stack
// that never reported it is shut down again: the failed test's tear-down does not know it runs, and
// its threads would go on into the next test and past the libraries' end at exit.
template <typename WaitUntil>
int StartStack(const CcmInitRecord& record, WaitUntil&& waitUntil) {
    const int before = stackStarts.load();
    const int result = CcmInitCANopen(&record, 1);
    if (result == CCM_OK && !waitUntil([before] { return stackStarts.load() > before; })) {
        CcmShutDownCANopen();
        return -1;
    }
    return result;
}

}  // namespace kinetra::nodestack::test
