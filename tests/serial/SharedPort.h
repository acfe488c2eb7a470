// Support for tests in which another reader shares the serial port with the channel: a reader that
// takes what arrives as fast as it can, and what the test process's threads do (read from /proc),
// so that a test can act while a library's thread waits for input.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kinetra::serialpath::test {

// Whether the thread of this process is asleep (in a wait such as poll).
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

// Another reader of the port, as another process that opened it would be. Made before the channel
// opens the port: the exclusive lock keeps out only later openers.
class OtherReader {
  public:
    explicit OtherReader(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {}
    ~OtherReader() {
        Stop();
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OtherReader(const OtherReader&) = delete;
    OtherReader& operator=(const OtherReader&) = delete;

    bool Opened() const { return fd_ >= 0; }

    // Reads without pause, so that it takes most of what arrives between the channel's poll and
    // its read.
    void Start() {
        running_ = true;
        thread_ = std::thread([this] {
            char buffer[256];
            while (running_.load()) {
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                taken_ += n > 0 ? static_cast<int>(n) : 0;
            }
        });
    }
    void Stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Bytes taken so far.
    int Taken() const { return taken_.load(); }

  private:
    const int fd_;
    std::atomic<bool> running_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

}  // namespace kinetra::serialpath::test
