/*
 * Records every period-th ticked sample into a fixed ring of kDataLoggerCapacity entries while
 * recording; once full, each new sample overwrites the oldest and moves first_, so Sample(0) is
 * always the oldest sample kept.
 */
#include "kinetra/simmodel/DataLogger.h"

#include <algorithm>

namespace kinetra::simmodel {

void DataLogger::Start(std::uint32_t period) {
    // A period of 0 becomes 1, which records every tick.
    period_ = std::max<std::uint32_t>(period, 1);
    ticks_ = 0;
    first_ = 0;
    count_ = 0;
    recording_ = true;
}

void DataLogger::Tick(const LoggerSample& sample) {
    if (!recording_) {
        return;
    }
    if (++ticks_ < period_) {
        return;
    }
    ticks_ = 0;
    if (count_ < kDataLoggerCapacity) {
        ring_[(first_ + count_) % kDataLoggerCapacity] = sample;
        ++count_;
    } else {
        ring_[first_] = sample;
        first_ = (first_ + 1) % kDataLoggerCapacity;
    }
}

const LoggerSample* DataLogger::Sample(std::size_t i) const {
    if (i >= count_) {
        return nullptr;
    }
    return &ring_[(first_ + i) % kDataLoggerCapacity];
}

}  // namespace kinetra::simmodel
