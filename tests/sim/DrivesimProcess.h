// kinetra-drivesim as a child process of a test: started with its arguments (and, when given, its
// own runtime folder for the port announcements), its first line of standard output read with a
// bounded wait, frozen on demand, and killed when the object goes unless it has ended by then.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kinetra::sim::testing {

// The process group the tool runs in. One that is to be frozen gets a group of its own: a stopped
// process in the test run's group is continued (with SIGHUP) by the kernel when that group is
// orphaned, as when the shell that started the run in the background ends, and by the SIGCONT of a
// shell's fg; in a group of its own, whose parent (the test) stays in the session, it stays
// stopped. The test's group is the default so that an interrupt of the run (Ctrl+C) stops the tool
// too.
enum class DrivesimGroup { kTestsGroup, kOwnGroup };

class DrivesimProcess {
  public:
    // Starts the tool at path with the arguments; with a runtime folder, XDG_RUNTIME_DIR names it.
    // Each NAME=VALUE of `environment` is set in place of the test's own NAME.
    DrivesimProcess(const std::string& path, const std::vector<std::string>& arguments,
                    const std::optional<std::filesystem::path>& runtimeFolder = std::nullopt,
                    const std::vector<std::string>& environment = {},
                    DrivesimGroup group = DrivesimGroup::kTestsGroup) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> args{path};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        if (runtimeFolder) {
            env.push_back("XDG_RUNTIME_DIR=" + runtimeFolder->string());
        }
        auto replaced = [&env](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            for (const std::string& set : env) {
                if (set.rfind(name, 0) == 0) {
                    return true;
                }
            }
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e) {
            if (!replaced(*e)) {
                env.emplace_back(*e);
            }
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (group == DrivesimGroup::kOwnGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    DrivesimProcess(const DrivesimProcess&) = delete;
    DrivesimProcess& operator=(const DrivesimProcess&) = delete;
    ~DrivesimProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

    // The first line of standard output, waiting at most the time-out.
    std::optional<std::string> FirstLine(std::chrono::milliseconds timeout) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{out_, POLLIN, 0};
            poll(&pfd, 1, 50);
            char c;
            if ((pfd.revents & POLLIN) != 0 && read(out_, &c, 1) == 1) {
                if (c == '\n') {
                    return text;
                }
                text.push_back(c);
            } else if ((pfd.revents & POLLHUP) != 0) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // The exit status once the process ended within the time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto status = WaitForChange(0, timeout);
        if (!status) {
            return std::nullopt;
        }
        exited_ = true;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

    // Freezes the process with SIGSTOP; true once all its threads have stopped within the time-out.
    // Started in a group of its own (DrivesimGroup), it stays frozen until it is killed.
    // kill() only queues the signal: until the thread that takes it has run, the other threads go on
    // serving, and a busy machine can leave it waiting for a core for long.
    bool Freeze(std::chrono::milliseconds timeout) {
        if (kill(pid_, SIGSTOP) != 0) {
            return false;
        }
        // The stop is reported once the whole group has stopped.
        const auto status = WaitForChange(WUNTRACED, timeout);
        if (status && !WIFSTOPPED(*status)) {
            exited_ = true;  // it ended instead, and is reaped
        }
        return status.has_value() && WIFSTOPPED(*status);
    }

    pid_t Pid() const { return pid_; }

  private:
    // The status of the process's next change that waitpid reports with options, waiting at most
    // the time-out.
    std::optional<int> WaitForChange(int options, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, options | WNOHANG) == pid_) {
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

}  // namespace kinetra::sim::testing
