// What the three CAN back-ends (Vcigate, Canlibgate, Usbgate) share: the process-wide initialised
// state, handle registries, the binding of the adapter maker's library, wide texts for DeviceInfo,
// and the rules for frames and time-outs that every back-end keeps.
//
// A static library linked into each back-end with hidden visibility, so every back-end keeps its
// own copy of the state and none of these names leaves a back-end.
//
// Threads: every member may be called from any thread. Locks live for the whole process (they
// are never destroyed while the back-end is loaded), so a closeLib racing with calls on other
// threads never pulls a lock from under them.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kinetra/backend/BackendInterface.h"
#include "kinetra/platform/platform.h"

namespace kinetra::backend {

// ---------------------------------------------------------------------------------------------
// Process-wide state

// The process-wide state of a back-end, made at the first call and never destroyed, so no lock
// goes away under a call on another thread.
template <typename State>
State& ProcessWide() {
    static State* state = new State;
    return *state;
}

// The initialised flag and the library mode of one back-end. initializeLib and closeLib run under
// Lifecycle(), so two of them never interleave; every other call reads the flag without a lock.
class LibraryState {
  public:
    bool Initialised() const { return initialised_.load(std::memory_order_acquire); }
    int Mode() const { return mode_.load(std::memory_order_acquire); }
    // Sets the mode, then the flag.
    void Initialise(int mode) {
        mode_.store(mode, std::memory_order_release);
        initialised_.store(true, std::memory_order_release);
    }
    void Clear() { initialised_.store(false, std::memory_order_release); }
    std::mutex& Lifecycle() { return lifecycle_; }

  private:
    std::atomic<bool> initialised_{false};
    std::atomic<int> mode_{0};
    std::mutex lifecycle_;
};

// Handles given out from a counter that starts at 1 and never gives a value twice in the process
// (also not across closeLib), each mapped to what the back-end keeps for it, under one lock.
template <typename Value>
class HandleRegistry {
  public:
    // The new handle, or nullopt when the counter has run out.
    std::optional<int> Add(const Value& value) {
        std::lock_guard guard(lock_);
        if (next_ == INT_MAX) {
            return std::nullopt;
        }
        const int handle = next_++;
        entries_.emplace(handle, value);
        return handle;
    }
    // A copy of the entry, so that callers use it without the lock.
    std::optional<Value> Find(int handle) const {
        std::lock_guard guard(lock_);
        const auto found = entries_.find(handle);
        if (found == entries_.end()) {
            return std::nullopt;
        }
        return found->second;
    }
    // Replaces the entry of a handle that is still registered; false when it is not.
    bool Replace(int handle, const Value& value) {
        std::lock_guard guard(lock_);
        const auto found = entries_.find(handle);
        if (found == entries_.end()) {
            return false;
        }
        found->second = value;
        return true;
    }
    bool Remove(int handle) {
        std::lock_guard guard(lock_);
        return entries_.erase(handle) == 1;
    }
    // Forgets every entry; the counter goes on.
    void Clear() {
        std::lock_guard guard(lock_);
        entries_.clear();
    }

  private:
    mutable std::mutex lock_;
    std::map<int, Value> entries_;
    int next_ = 1;
};

// ---------------------------------------------------------------------------------------------
// The frame of the exports

// initializeLib: under the lifecycle lock, 0 at once when initialised; else `open` (which binds the
// adapter library and starts it, answering 0 or a BackendError) and, when it succeeded, the flag
// and the mode. A failure leaves the back-end uninitialised.
int InitializeOnce(LibraryState& state, int mode, const std::function<int()>& open);
// closeLib: under the lifecycle lock, BACKEND_ERR_NOT_INITIALISED when not initialised; else
// `close` (0 or a BackendError); the flag is cleared only when it succeeded.
int CloseOnce(LibraryState& state, const std::function<int()>& close);
// getLibVersion with the back-end's version.
int WriteLibraryVersion(const LibraryState& state, int* major, int* minor, int versionMajor,
                        int versionMinor);

// The common start of a call: BACKEND_ERR_NOT_INITIALISED, then BACKEND_ERR_NULL_POINTER unless the
// call's required pointers are given; else 0.
int CheckCall(const LibraryState& state, bool pointersGiven);

// The common start of a call on a registered handle: BACKEND_ERR_NOT_INITIALISED, then
// BACKEND_ERR_NULL_POINTER unless the call's required pointers are given, then `unknown` for a
// handle that is not registered; else the call with a copy of the entry.
template <typename Value, typename Call>
int WithEntry(const LibraryState& state, const HandleRegistry<Value>& registry, int handle,
              bool pointersGiven, int unknown, Call&& call) {
    if (const int checked = CheckCall(state, pointersGiven); checked != BACKEND_OK) {
        return checked;
    }
    std::optional<Value> entry = registry.Find(handle);
    if (!entry) {
        return unknown;
    }
    return call(*entry);
}

// WithEntry on a back-end's channel registry (`gate.channels`, beside `gate.state`):
// BACKEND_ERR_NO_CHANNEL for a handle that is not registered.
template <typename Gate, typename Call>
int WithChannel(Gate& gate, int handle, bool pointersGiven, Call&& call) {
    return WithEntry(gate.state, gate.channels, handle, pointersGiven, BACKEND_ERR_NO_CHANNEL, call);
}

// The checks of a bit-rate write (channelSetParam) that come before the adapter's:
// BACKEND_ERR_PARAM_UNSUPPORTED for another parameter, BACKEND_ERR_NULL_POINTER without a value,
// BACKEND_ERR_PARAM_RANGE for a value beyond kBackendBitRateMax; else 0.
int CheckBitRateWrite(int id, const unsigned* value);
// The end of a bit-rate read (channelGetParam) once the adapter's setting was read:
// BACKEND_ERR_PARAM_UNSUPPORTED for another parameter, BACKEND_ERR_NULL_POINTER without a value,
// BACKEND_ERR_PARAM_RANGE when the setting has no BackendBitRate `code`; else `code` in `value`, 0.
int PutBitRateRead(int id, unsigned* value, std::optional<unsigned> code);

// ---------------------------------------------------------------------------------------------
// The adapter maker's library

// One function the back-end binds: its exported name and where its address goes.
struct AdapterSymbol {
    const char* name;  // null: the adapter library has no such function
    void** slot;
};

template <typename Fn>
AdapterSymbol BindTo(const char* name, Fn* slot) {
    return {name, reinterpret_cast<void**>(slot)};
}

// A function that the adapter library exports by ordinal, its name given by `NameOf`
// (const char* (int), null for an ordinal the library does not have).
template <auto NameOf, typename Fn>
AdapterSymbol BindOrdinal(int ordinal, Fn* slot) {
    return BindTo(NameOf(ordinal), slot);
}

// The exported name of a function imported by ordinal, from the adapter library's table of
// {ordinal, name} entries; null for an ordinal it does not have.
template <typename Table>
const char* NameOfOrdinal(const Table& functions, int ordinal) {
    for (const auto& function : functions) {
        if (function.ordinal == ordinal) {
            return function.name;
        }
    }
    return nullptr;
}

// Loads the adapter library `name` (a Windows-era name such as "vcinpl.dll", mapped to
// libvcinpl.so) from the folder of this back-end, by absolute path, and binds every symbol. Once
// bound the library stays loaded for the whole process, as an imported library would, and later
// calls return true at once. False, with no slot written, when a symbol has no name or the file
// cannot be loaded or lacks a symbol. Not for concurrent use: the callers hold their LibraryState's lifecycle
// lock.
class AdapterLibrary {
  public:
    bool Bind(const std::string& name, std::span<const AdapterSymbol> symbols);
    bool Bound() const { return bound_; }

  private:
    platform::Library* library_ = nullptr;  // never freed
    bool bound_ = false;
};

// The functions a back-end takes from its adapter library: `Api`, a struct of function pointers,
// bound once from the library.
template <typename Api>
class AdapterFunctions {
  public:
    // Binds the library `name` and the symbols that `table(api)` gives for the slots of `api` (see
    // AdapterLibrary::Bind). Under the back-end's lifecycle lock.
    template <typename Table>
    bool Bind(const std::string& name, Table&& table) {
        const auto symbols = table(api_);
        return library_.Bind(name, symbols);
    }
    // The bound functions; read only after a Bind that succeeded.
    const Api& operator()() const { return api_; }

  private:
    AdapterLibrary library_;
    Api api_;
};

// ---------------------------------------------------------------------------------------------
// Texts

// The length of a possibly unterminated 8-bit text in a field of size bytes.
std::size_t BoundedLength(const char* text, std::size_t size);
// 8-bit text to UTF-16: UTF-8 when the bytes are valid UTF-8, else one character per byte
// (Latin-1), so no text is lost to a bad byte.
std::u16string WidenText(std::string_view bytes);
// Writes text into a DeviceInfo field: cut to the field less its terminator, always terminated.
void PutDeviceText(char16_t (&field)[kDeviceInfoTextLength], std::u16string_view text);
// The length of a possibly unterminated UTF-16 text in a field of size characters.
std::size_t BoundedLength(const char16_t* text, std::size_t size);

// ---------------------------------------------------------------------------------------------
// Frames and time-outs

// A data length as it may be copied into a ChannelMessage: at most 8.
constexpr std::uint8_t ClampLength(unsigned length) {
    return static_cast<std::uint8_t>(length > kChannelMessageMaxLength ? kChannelMessageMaxLength : length);
}

inline constexpr std::uint32_t kMaxStandardIdentifier = 0x7FF;

// Whether a frame to send travels with a 29-bit identifier: flag CHANNEL_MESSAGE_EXTENDED, or an
// identifier that does not fit 11 bits (Dravex2's library type 1 sends its register frames so).
constexpr bool SendsExtended(const ChannelMessage& frame) {
    return (frame.flags & CHANNEL_MESSAGE_EXTENDED) != 0 || frame.identifier > kMaxStandardIdentifier;
}

// A caller's time-out as the adapter gets it: a negative one waits not at all (never for ever).
constexpr int WaitMs(int timeoutMs) {
    return timeoutMs < 0 ? 0 : timeoutMs;
}

}  // namespace kinetra::backend
