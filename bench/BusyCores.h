// Load for benchmarks that must hold their goal on a busy machine: one busy-loop process per
// online core, at normal priority, for as long as a BusyCores lives.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kinetra::bench {

class BusyCores {
  public:
    // Starts `count` busy processes (by default one per online core). A process that cannot be
    // started is left out; Count() tells how many run.
    explicit BusyCores(unsigned count = OnlineCores()) {
        const pid_t parent = getpid();
        for (unsigned i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                Spin(parent);  // never returns
            }
            if (child > 0) {
                children_.push_back(child);
            }
        }
    }
    ~BusyCores() { Stop(); }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    // Ends every busy process and waits for it.
    void Stop() {
        for (const pid_t child : children_) {
            kill(child, SIGKILL);
        }
        for (const pid_t child : children_) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        children_.clear();
    }

    unsigned Count() const { return static_cast<unsigned>(children_.size()); }

    static unsigned OnlineCores() {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        return cores > 0 ? static_cast<unsigned>(cores) : 1U;
    }

  private:
    // The child of a process that may run threads: system calls and arithmetic only. It runs at
    // the ordinary policy whatever the starting thread's, and dies with the benchmark.
    [[noreturn]] static void Spin(pid_t parent) {
        const sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(0);
        }
        volatile unsigned long counter = 0;
        for (;;) {
            counter = counter + 1;
        }
    }

    std::vector<pid_t> children_;
};

}  // namespace kinetra::bench
