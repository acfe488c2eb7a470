// The order of a channel's received items when several threads receive on it: one thread waits for
// them (a receive that waits) and hands each on, others take what the channel already holds (a
// receive that does not wait). An item a receive that waits took is its thread's until that thread
// receives again, having handed it on; meanwhile a receive that does not wait, on another thread,
// finds nothing, so that no later item overtakes the one on its way. A receive that waits is never
// held up by it.
//
// Threads: used under the lock that guards the channel's items.
#pragma once

#include <thread>

namespace kinetra::backend {

class ReceiveOrder {
  public:
    // A receive of the calling thread begins: the item it took before has been handed on.
    void Begin() {
        if (holder_ == std::this_thread::get_id()) {
            holder_ = std::thread::id{};
        }
    }
    // Whether a receive of the calling thread may take an item now.
    bool MayTake(bool waits) const {
        return waits || holder_ == std::thread::id{} || holder_ == std::this_thread::get_id();
    }
    // A receive of the calling thread took an item.
    void Took(bool waits) {
        if (waits) {
            holder_ = std::this_thread::get_id();
        }
    }
    // No item is on its way any more (the channel's items were dropped, or it closed).
    void Clear() { holder_ = std::thread::id{}; }

  private:
    std::thread::id holder_{};
};

}  // namespace kinetra::backend
