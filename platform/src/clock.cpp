// Steady clocks.
#include <chrono>

#include "kinetra/platform/platform.h"

namespace kinetra::platform {

std::uint64_t SteadyMicros() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count());
}

// Truncated to 32 bits on purpose: a tick count wraps and callers compare by difference.
std::uint32_t TickCountMs() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

}  // namespace kinetra::platform
