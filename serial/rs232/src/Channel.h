// One open serial channel: the terminal, its line framing, expected echoes and the wake event
// that ends waits on a stop or close. Thread use and locks: see kinetra/rs232/Rs232.h.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "Lines.h"
#include "kinetra/platform/platform.h"

namespace kinetra::rs232 {

// A lock taken with a deadline. One holder at a time; a condition variable rather than
// std::timed_mutex, whose timed lock the thread sanitizer cannot follow.
class TimedLock {
  public:
    // True when taken before deadline.
    bool TryLockUntil(Clock::time_point deadline);
    void Unlock();

  private:
    std::mutex lock_;  // guards held_
    std::condition_variable released_;
    bool held_ = false;
};

class Channel {
  public:
    // Opens the terminal at path; null when it cannot be opened or set up.
    static std::shared_ptr<Channel> Open(const std::string& path);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const std::string& Path() const { return path_; }

    int Start();
    int Stop();
    // Ends every wait inside the channel, waits for the calls to leave and closes the terminal.
    // Later calls answer BACKEND_ERR_NO_CHANNEL.
    void Close();

    int SetBaudCode(int baudCode);
    int GetBaudCode(int* baudCode);
    int GetStatus(unsigned* status);
    int Send(const char* line, std::size_t length, int timeoutMs);
    int Receive(char* buffer, int timeoutMs);

  private:
    static constexpr std::size_t kReadChunk = 256;  // bytes taken from the terminal per read

    Channel(std::string path, int fd);

    // Counts a call inside the channel: BACKEND_OK, BACKEND_ERR_NO_CHANNEL once closing, or
    // BACKEND_ERR_NOT_STARTED when mustBeStarted and the channel is stopped.
    class CallScope;
    int Enter(bool mustBeStarted);
    void Leave();
    // The result for a wait that the wake event ended.
    int WokenResult();

    const std::string path_;
    int fd_;  // written only by Close, after every call has left

    std::mutex stateLock_;  // guards started_, closing_, calls_
    std::condition_variable idle_;
    bool started_ = false;
    bool closing_ = false;
    int calls_ = 0;
    // Set while stopped or closing; polled beside the terminal by every wait.
    platform::Event wake_{platform::Event::Mode::ManualReset, true};
    // Set by a send that made an echo expected: a waiting receive looks again when to wake.
    platform::Event echoExpected_{platform::Event::Mode::AutoReset};

    std::atomic<int> baudCode_;
    std::atomic<bool> resetFraming_{false};  // channelStart asks the next receive to start clean
    std::atomic<bool> overLongDropped_{false};

    TimedLock receiveLock_;  // guards framer_ and raw*_
    LineFramer framer_;
    std::array<char, kReadChunk> raw_{};  // bytes read, not yet framed
    std::size_t rawBegin_ = 0;
    std::size_t rawEnd_ = 0;
    bool rawDrained_ = false;      // raw_ holds all that had arrived at rawReadAt_
    Clock::time_point rawReadAt_;  // when the read that filled raw_ began

    TimedLock sendLock_;  // one send at a time
    EchoFilter echoes_;
};

}  // namespace kinetra::rs232
