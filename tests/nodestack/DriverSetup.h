// Driver parameters over test-owned slots, and the helpers the driver and COB tests share.
#pragma once

#include <array>
#include <vector>

#include "Cdrv.h"
#include "StackStart.h"
#include "kinetra/platform/platform.h"

namespace kinetra::nodestack::test {

struct DriverSetup {
    explicit DriverSetup(std::uint32_t slotsA = 10, std::uint32_t slotsB = 10,
                         std::uint32_t boardType = kVcigate)
        : queueA(slotsA), queueB(slotsB), ring1(10), ring2(10) {
        params.bitTimingIndex = 2;
        params.btrTable = kBtrTable.data();
        params.boardType = boardType;
        params.priority = 0;
        params.device = 1;
        params.channel = 0;
        params.receiveEvent = &processEvent;
        params.queueA = queueA.data();
        params.queueASlots = slotsA;
        params.queueB = queueB.data();
        params.queueBSlots = slotsB;
        params.ring1 = ring1.data();
        params.ring1Slots = 10;
        params.ring2 = ring2.data();
        params.ring2Slots = 10;
    }

    // The driver layer uses the slots and the event until it is closed.
    ~DriverSetup() { CdrvDeleteInstance(); }
    DriverSetup(const DriverSetup&) = delete;
    DriverSetup& operator=(const DriverSetup&) = delete;

    std::vector<CdrvFrame> queueA, queueB, ring1, ring2;
    platform::Event processEvent;
    CdrvParams params{};
};

// A frame with an identifier and a kind, for the filter functions.
inline CdrvFrame FrameOf(std::uint32_t id, std::uint8_t kind) {
    CdrvFrame frame{};
    frame.id = id;
    frame.kind = kind;
    return frame;
}

}  // namespace kinetra::nodestack::test
