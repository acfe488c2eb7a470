// The frame queues and COB tables a stack test hands over from its module configuration callback.
#pragma once

#include <vector>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack::test {

struct StackMemory {
    explicit StackMemory(std::uint32_t slots = 10, std::uint32_t cobs = 130)
        : queueA(slots), queueB(slots), ring1(slots), ring2(slots), receive(cobs), transmit(cobs) {}

    // Fills the driver and COB parts of the module parameters (queue B may be given fewer slots).
    void Fill(CcmModuleParams* params, std::uint32_t queueBSlots = 0) {
        const auto slots = static_cast<std::uint32_t>(queueA.size());
        params->driver.queueA = queueA.data();
        params->driver.queueASlots = slots;
        params->driver.queueB = queueB.data();
        params->driver.queueBSlots = queueBSlots != 0 ? queueBSlots : slots;
        params->driver.ring1 = ring1.data();
        params->driver.ring1Slots = slots;
        params->driver.ring2 = ring2.data();
        params->driver.ring2Slots = slots;
        params->cob.receive = receive.data();
        params->cob.receiveCount = static_cast<std::uint32_t>(receive.size());
        params->cob.transmit = transmit.data();
        params->cob.transmitCount = static_cast<std::uint32_t>(transmit.size());
    }

    std::vector<CdrvFrame> queueA, queueB, ring1, ring2;
    std::vector<CobEntry> receive, transmit;
};

}  // namespace kinetra::nodestack::test
