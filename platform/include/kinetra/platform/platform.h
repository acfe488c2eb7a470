// Win32-style services for Kinetra's libraries on Linux: events, waitable timers, a wait on
// several of them, locks, named threads with best-effort priorities, library loading and a steady
// clock.
//
// Threads: every object here may be used from any thread, also concurrently (the kernel objects
// behind events and timers do their own locking; this layer holds no lock of its own). An object
// must outlive every call on it, including a WaitForAny that waits on it in another thread.
// Blocking: Set/Reset/IsSet/Cancel never block; Wait/WaitForAny block the caller until a handle
// is signalled or the time-out passes; StartThread blocks until the new thread is named.
//
// This is a static library linked into each of our shared libraries and built with hidden
// visibility, so every module has its own copy and none of its names leaks from a module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace kinetra::platform {

// Critical sections: RecursiveLock where the owner re-enters, Lock otherwise.
using Lock = std::mutex;
using RecursiveLock = std::recursive_mutex;

// Something WaitForAny can wait on: a file descriptor that polls readable while signalled.
class Waitable {
  public:
    virtual ~Waitable() = default;
    // The descriptor poll() watches.
    virtual int Fd() const = 0;
    // Called by WaitForAny when it picks this handle: an auto-reset handle resets itself and
    // answers true; answers false when another waiter consumed the signal first.
    virtual bool Consume() = 0;
};

// Auto-reset (one waiter released per Set, then cleared) or manual-reset (stays set until Reset).
// The state is an eventfd counter: set while non-zero. Set adds one, so Sets that come before a
// wait are one signal, not a count: two Sets of an auto-reset event release one wait. An
// auto-reset event is consumed by reading the counter; when several threads wait on it they all
// wake, exactly one read succeeds and the others go on waiting for the rest of their time-out.
// A manual-reset event is never read by a wait, only by Reset.
// Throws std::system_error from the constructor when no descriptor is left.
class Event final : public Waitable {
  public:
    enum class Mode { AutoReset, ManualReset };
    explicit Event(Mode mode = Mode::AutoReset, bool initiallySet = false);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Whether the event is set now; consumes nothing.
    bool IsSet() const;
    // Waits until set; true when signalled (an auto-reset event is then reset), false on
    // time-out. timeoutMs < 0 waits for ever.
    bool Wait(int timeoutMs);

    int Fd() const override;
    bool Consume() override;

  private:
    Mode mode_;
    int fd_;
};

// Waitable timer on CLOCK_MONOTONIC: signalled when its due time passes; periodic timers signal
// again every period. Auto-reset: a wait consumes the signal (expirations that piled up count as
// one). Throws std::system_error from the constructor when no descriptor is left.
class WaitableTimer final : public Waitable {
  public:
    WaitableTimer();
    ~WaitableTimer() override;
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // Arms the timer: first signal after `due` (zero or negative: at once, already signalled when
    // Set returns), then every `period` from now (zero or negative: once). Re-arming replaces the
    // previous setting and clears a pending signal. Throws std::system_error only on a
    // descriptor that is not a timer (never in use).
    void Set(std::chrono::microseconds due, std::chrono::microseconds period = std::chrono::microseconds{0});
    // Disarms the timer and clears a pending signal.
    void Cancel();

    int Fd() const override;
    bool Consume() override;

  private:
    int fd_;
};

inline constexpr int kWaitTimeout = -1;

// Waits until one of the handles is signalled and returns its index, the lowest signalled index
// first, consuming only that handle's signal; kWaitTimeout when timeoutMs passes (timeoutMs < 0
// waits for ever, 0 only looks). The time-out runs on the steady clock and is kept across
// interrupted polls and signals that another waiter took first.
// Throws std::invalid_argument for an empty list or a null handle, std::system_error when poll()
// fails or a handle's descriptor is not open.
int WaitForAny(std::span<Waitable* const> handles, int timeoutMs);

// Thread priorities as the Windows-era callers name them; applied best effort: Normal is the
// ordinary time-sharing policy, the others SCHED_RR in rising order where the process may,
// otherwise the thread keeps the ordinary policy.
enum class ThreadPriority { Normal, AboveNormal, Highest, TimeCritical };

// Starts a std::thread, names it (15 bytes at most are kept) and applies the priority, both
// before `body` runs and before this returns. `body` must not throw (as with std::thread, an
// escaping exception ends the process). Throws std::system_error when the thread cannot be
// started.
std::thread StartThread(std::string name, ThreadPriority priority, std::function<void()> body);

// A shared library loaded with dlopen (RTLD_NOW, RTLD_LOCAL). Move-only; the destructor unloads
// it. One object is not meant for concurrent Open/Close; Symbol may be called from any thread.
class Library {
  public:
    Library() = default;
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads `name`, closing a library loaded before. A name with a '/' is a path and is loaded as
    // given; a bare Windows-era name ("Usbgate", "RS232.dll") maps (MapLibraryFileName) to a file
    // in the folder of the module that contains `besideOf`, never in the working folder or on the
    // search path. With besideOf null that is the module that linked this static library, that is
    // the library or program whose code calls Open. False with Error() set on failure.
    bool Open(const std::string& name, const void* besideOf = nullptr);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    // The address of an exported symbol, or null (also when no library is open).
    void* Symbol(const char* symbol) const;
    // Why the last Open failed; empty after a successful one.
    const std::string& Error() const { return error_; }

  private:
    void* handle_ = nullptr;
    std::string error_;
};

// Maps a Windows-era library name to its file name here: "Usbgate" -> "libusbgate.so",
// "RS232.dll" -> "librs232.so" (".dll" in any case dropped, ASCII lowercased); a name that
// already ends in ".so" is kept; an empty name (or just ".dll") gives an empty result.
std::string MapLibraryFileName(const std::string& name);

// The absolute folder of the loaded module (library or executable) that contains `address`, with
// no trailing '/'; empty when no module contains it.
std::string ModuleFolder(const void* address);

// Steady clocks: microseconds since an arbitrary start, and the millisecond tick count (wraps
// after 49.7 days, as the callers expect of a tick count).
std::uint64_t SteadyMicros();
std::uint32_t TickCountMs();

}  // namespace kinetra::platform
