// Load for the benchmarks: one busy process on every online core, started by the benchmark itself,
// so that a path can be measured while no core is idle. The processes spin without touching
// anything, die with the benchmark (parent-death signal) and are killed and reaped when the object
// goes.
//
// Threads: construct and destroy on one thread. Forking from a process that already runs threads
// is safe here because a child only spins and calls nothing.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kinetra::bench {

class BusyCores {
  public:
    // Starts one spinning process per online core; Count() tells how many started.
    BusyCores() {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        const pid_t parent = getpid();
        for (long i = 0; i < (cores > 0 ? cores : 1); ++i) {
            const pid_t child = fork();
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent) {
                    _exit(0);  // the benchmark ended before the signal was set
                }
                volatile unsigned long spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            if (child > 0) {
                children_.push_back(child);
            }
        }
    }
    ~BusyCores() {
        for (const pid_t child : children_) {
            kill(child, SIGKILL);
        }
        for (const pid_t child : children_) {
            waitpid(child, nullptr, 0);
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    int Count() const { return static_cast<int>(children_.size()); }

  private:
    std::vector<pid_t> children_;
};

}  // namespace kinetra::bench
