// What the test process's threads do, read from /proc, so that a test can act while another
// thread (a library's or a simulator's) waits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kinetra::test {

// Whether the thread of this process is asleep (in a wait such as poll, or on a lock).
inline bool ThreadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t name = text.rfind(')');  // the state follows the parenthesised name
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

// The id of this process's thread whose name starts with prefix, or 0.
inline pid_t ThreadNamed(const std::string& prefix) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) {
            return static_cast<pid_t>(std::stol(task.path().filename().string()));
        }
    }
    return 0;
}

}  // namespace kinetra::test
