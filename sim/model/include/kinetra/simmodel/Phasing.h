// Motor phasing: how the drive learns where the rotor's magnets stand before it commutates. It
// runs for the phasing time, by its type: forced alignment (0) drives the alignment current
// through phase A, so that the rotor turns onto it; Hall transitions (1) and a non-incremental
// sensor (3) take the time without current; a known alignment (2) is phased at once. Once phased,
// the drive commutates exactly.
//
// Threads: a plain value type without locks.
#pragma once

namespace kinetra::simmodel {

inline constexpr int kPhasingForced = 0;
inline constexpr int kPhasingHalls = 1;
inline constexpr int kPhasingKnownAlignment = 2;
inline constexpr int kPhasingNonIncremental = 3;

struct PhasingSettings {
    int type = kPhasingForced;
    double time = 0.0;     // s
    double current = 0.0;  // A, forced alignment
};

class PhasingProcedure {
  public:
    // Not phased (power-on).
    void Reset();
    // Starts phasing (again).
    void Start(const PhasingSettings& settings);
    void Step(double dt);
    // The power stage went off while phasing: not phased.
    void Abort() { running_ = false; }

    bool Running() const { return running_; }
    bool Phased() const { return phased_; }
    // The current (A) to drive along phase A while forced alignment runs; 0 otherwise.
    double AlignmentCurrent() const;

  private:
    PhasingSettings settings_;
    double elapsed_ = 0.0;
    bool running_ = false;
    bool phased_ = false;
};

}  // namespace kinetra::simmodel
