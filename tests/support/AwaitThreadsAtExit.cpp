// Linked into every test program of the address-sanitizer build, so that the leak check at exit
// finds no thread still on its way out.
//
// QtCore runs its threads detached: QThread::wait() returns before the thread has ended, and the
// thread drops the last reference to its per-thread data (QThreadData with its event queues) on its
// own exit path, after that. A process that ends right after such a wait (a test's own QThread, or
// QtGui's painting pool, destroyed with the other static objects at exit) can reach the leak check
// first under load, and the data is reported as leaked. This handler is registered as the program
// starts: after the sanitizer's leak check, before Qt creates its pools. It thus runs after the
// pools are destroyed and before the leak check, and waits until the other threads have ended.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

namespace {

// Generous: threads on their way out end within milliseconds, even on a loaded machine; a thread
// that never ends (a test that failed and left it running) only delays the exit by this much.
constexpr auto kBound = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(1);

// The threads of this process, this one included (0 when they cannot be listed).
std::size_t ThreadCount() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return error ? 0 : count;
}

void AwaitOtherThreads() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (ThreadCount() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPoll);
    }
}

[[maybe_unused]] const int kRegistered = std::atexit(AwaitOtherThreads);

}  // namespace
