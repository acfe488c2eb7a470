// Win32-style services for Kinetra's libraries on Linux: events, waitable timers, a wait on
// several of them, named threads with best-effort priorities, library loading and a steady clock.
//
// Threads: every object here may be used from any thread. Set/Reset/SetTimer/Cancel never block.
// WaitForAny blocks the caller until a handle is signalled or the time-out passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace kinetra::platform {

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
class Event final : public Waitable {
public:
    enum class Mode { AutoReset, ManualReset };
    explicit Event(Mode mode = Mode::AutoReset, bool initiallySet = false);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // Waits until set; true when signalled, false on time-out. timeoutMs < 0 waits for ever.
    bool Wait(int timeoutMs);

    int Fd() const override;
    bool Consume() override;

private:
    Mode mode_;
    int fd_;
};

// Waitable timer: signalled when its due time passes; periodic timers signal again every period.
// Auto-reset: a wait consumes the signal (expirations that piled up count as one).
class WaitableTimer final : public Waitable {
public:
    WaitableTimer();
    ~WaitableTimer() override;
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // Arms the timer: first signal after `due` (zero: at once), then every `period` (zero: once).
    // Re-arming replaces the previous setting and clears a pending signal.
    void Set(std::chrono::microseconds due, std::chrono::microseconds period = std::chrono::microseconds{0});
    void Cancel();

    int Fd() const override;
    bool Consume() override;

private:
    int fd_;
};

inline constexpr int kWaitTimeout = -1;

// Waits until one of the handles is signalled and returns its index, the lowest signalled index
// first, consuming only that handle's signal; kWaitTimeout when timeoutMs passes (timeoutMs < 0
// waits for ever). Throws std::system_error only when poll() itself fails.
int WaitForAny(std::span<Waitable* const> handles, int timeoutMs);

// Thread priorities as the Windows-era callers name them; applied best effort (SCHED_RR where the
// process may, otherwise ignored).
enum class ThreadPriority { Normal, AboveNormal, Highest, TimeCritical };

// Starts a std::thread, names it (15 characters at most are kept) and applies the priority.
// Throws std::system_error when the thread cannot be started.
std::thread StartThread(std::string name, ThreadPriority priority, std::function<void()> body);

// A shared library loaded with dlopen. Move-only; the destructor unloads it.
class Library {
public:
    Library() = default;
    ~Library();
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads `name`. An absolute path or a path with a '/' is loaded as given; a bare Windows-era
    // name ("Usbgate", "RS232.dll") maps to the file lib<lowercase stem>.so in `besideOf`'s
    // folder (the folder of the module that contains that address; null: this library's folder),
    // never from the working folder or the search path. False with Error() set on failure.
    bool Open(const std::string& name, const void* besideOf = nullptr);
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }
    // The address of an exported symbol, or null.
    void* Symbol(const char* symbol) const;
    const std::string& Error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// Maps a Windows-era library name to its file name here: "Usbgate" -> "libusbgate.so",
// "RS232.dll" -> "librs232.so"; a name that already ends in ".so" is kept.
std::string MapLibraryFileName(const std::string& name);

// The folder of the loaded module (library or executable) that contains `address`, with no
// trailing '/'; empty when unknown.
std::string ModuleFolder(const void* address);

// Steady clocks: microseconds since an arbitrary start, and the millisecond tick count.
std::uint64_t SteadyMicros();
std::uint32_t TickCountMs();

}  // namespace kinetra::platform
