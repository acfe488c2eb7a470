// The drive's data logger: while recording it takes one sample (actual value, demand value,
// torque) every `period` loop periods of the loop that the mode of operation controls, and keeps
// the newest kDataLoggerCapacity samples (the oldest one is sample 0). Starting clears the record;
// stopping keeps it for reading back.
//
// Threads: a plain value type without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kinetra::simmodel {

inline constexpr std::size_t kDataLoggerCapacity = 250;

struct LoggerSample {
    std::int32_t actual = 0;
    std::int32_t demand = 0;
    std::int32_t torque = 0;  // thousandths of rated torque
};

class DataLogger {
  public:
    // Clears the record and records from the next loop period on; a period of 0 counts as 1.
    void Start(std::uint32_t period);
    void Stop() { recording_ = false; }
    bool Recording() const { return recording_; }

    // Called once per loop period of the controlled loop: takes the sample when its turn has come.
    void Tick(const LoggerSample& sample);

    std::size_t Count() const { return count_; }
    // Sample i, 0 the oldest kept; nullptr outside 0 .. Count() - 1.
    const LoggerSample* Sample(std::size_t i) const;

  private:
    std::array<LoggerSample, kDataLoggerCapacity> ring_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::uint32_t period_ = 1;
    std::uint32_t ticks_ = 0;
    bool recording_ = false;
};

}  // namespace kinetra::simmodel
