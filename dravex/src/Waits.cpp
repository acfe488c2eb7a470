/*
 * Statusword waits for the motion commands. A StatuswordWait takes the node's statusword values
 * from its RegisterWaiter in arrival order, all against one deadline, and can confirm a matching
 * value with a fresh statusword read. The drain helpers first find the node, then wait until its
 * channel has applied every message it received.
 */
#include "Waits.h"

#include <utility>

#include "Channel.h"
#include "Registers.h"

namespace kinetra::dravex {

// node_ is declared before waiter_, so it is initialised first and copies node before the move
// hands node to the waiter.
StatuswordWait::StatuswordWait(std::shared_ptr<NodeRecord> node)
    : node_(node), waiter_(std::move(node), kRegStatusword) {}

int StatuswordWait::Until(int timeoutMs, const Condition& holds) {
    return Wait(timeoutMs, holds, false);
}

int StatuswordWait::UntilConfirmed(int timeoutMs, const Condition& holds) {
    return Wait(timeoutMs, holds, true);
}

int StatuswordWait::Wait(int timeoutMs, const Condition& holds, bool confirm) {
    // One deadline serves the whole loop, so skipped values and confirming reads all spend the
    // same budget.
    const Clock::time_point deadline = DeadlineAfterMs(timeoutMs);
    for (;;) {
        // Once the budget is spent, values that already arrived are still taken (a zero wait).
        RegisterValue value;
        int result = waiter_.WaitNext(MillisecondsLeft(deadline), &value);
        if (result != DRX_OK) {
            return result;
        }
        if (!holds(static_cast<std::uint16_t>(value.value))) {
            continue;
        }
        if (!confirm) {
            return DRX_OK;
        }
        result = ReadRegister(node_, kRegStatusword, kDrxMotionReadTimeoutMs, &value);
        // A failed read returns its error and a confirmed hold returns DRX_OK. Only a read that no
        // longer meets the condition goes back to waiting.
        if (result != DRX_OK || holds(static_cast<std::uint16_t>(value.value))) {
            return result;
        }
    }
}

int DrainReceiveQueue(const NodeRecord& node, int timeoutMs) {
    const std::shared_ptr<ChannelRecord> channel = node.Channel();
    if (channel == nullptr) {
        return DRX_ERR_UNKNOWN_NODE;
    }
    return channel->WaitQueueDrained(timeoutMs) ? DRX_OK : DRX_WARN_TIMEOUT;
}

int FindDrainedNode(int nodeHandle, int timeoutMs, std::shared_ptr<NodeRecord>* node) {
    const int found = FindConnectedNode(nodeHandle, node);
    // node is set only when the find succeeded, so it is dereferenced only in that case.
    return found != DRX_OK ? found : DrainReceiveQueue(**node, timeoutMs);
}

StatuswordWait::Condition BitsSet(std::uint16_t bits) {
    // Example: bits 0x0400 hold for statusword 0x0637 but not for 0x0237. Bits 0 hold for any
    // statusword.
    return [bits](std::uint16_t statusword) { return (statusword & bits) == bits; };
}

}  // namespace kinetra::dravex
