// Waits on the statusword a drive sends: the common part of the motion commands and waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Node.h"

namespace kinetra::dravex {

// A wait for statusword values of one node. Made before the command it waits on goes out, it takes
// every 0x6041.0 value of the node that arrives from then on, in its own queue, and tests each once.
class StatuswordWait {
  public:
    using Condition = std::function<bool(std::uint16_t statusword)>;

    explicit StatuswordWait(std::shared_ptr<NodeRecord> node);

    // Tests arriving values in turn until one meets the condition (0), or DRX_WARN_TIMEOUT once
    // timeoutMs (negative: 0) from this call are spent and no value that arrived is left to test.
    // Called once the command went out, so that the budget counts from there.
    int Until(int timeoutMs, const Condition& holds);

    // As Until, for a condition the drive may have met before it took the command (its statusword
    // showed the bit already, and one it sent just before may arrive after the command went out):
    // a value that meets it is confirmed by a statusword read (kDrxMotionReadTimeoutMs), whose
    // answer the drive gives after it took the command. When the answer does not meet it, the
    // value was sent before and the wait goes on; a failed read ends the wait with its result.
    int UntilConfirmed(int timeoutMs, const Condition& holds);

  private:
    using Clock = std::chrono::steady_clock;

    int Wait(int timeoutMs, const Condition& holds, bool confirm);

    std::shared_ptr<NodeRecord> node_;
    RegisterWaiter waiter_;
};

// The node's channel, drained: waits up to timeoutMs until every message it received has been
// applied. DRX_ERR_UNKNOWN_NODE once the channel is closed, DRX_WARN_TIMEOUT, or 0.
int DrainReceiveQueue(const NodeRecord& node, int timeoutMs);

// The connected node of the handle once its channel's receive queue is drained (up to timeoutMs):
// the node checks' error, DrainReceiveQueue's result, or 0.
int FindDrainedNode(int nodeHandle, int timeoutMs, std::shared_ptr<NodeRecord>* node);

// A condition that holds when every bit of `bits` is set.
StatuswordWait::Condition BitsSet(std::uint16_t bits);

}  // namespace kinetra::dravex
