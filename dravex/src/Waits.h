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

    // Starts the budget: the wait may last timeoutMs (negative: 0) from now.
    void Start(int timeoutMs);
    // Tests arriving values in turn until one meets the condition (0), or DRX_WARN_TIMEOUT once the
    // budget is spent and no value that arrived is left to test. Start first.
    int Until(const Condition& holds);

  private:
    using Clock = std::chrono::steady_clock;

    RegisterWaiter waiter_;
    Clock::time_point deadline_;
};

// The node's channel, drained: waits up to timeoutMs until every message it received has been
// applied. DRX_ERR_UNKNOWN_NODE once the channel is closed, DRX_WARN_TIMEOUT, or 0.
int DrainReceiveQueue(const NodeRecord& node, int timeoutMs);

// A condition that holds when every bit of `bits` is set.
StatuswordWait::Condition BitsSet(std::uint16_t bits);

}  // namespace kinetra::dravex
