// Failures a test asks a stand-in adapter library for: "fail the next N calls of function F with
// result R". Each library reads its table from an environment variable when first used and offers
// an exported hook that sets it again.
//
// The table is a list of entries separated by ',' or ';', each `NAME[=RESULT][*COUNT]`: NAME is an
// exported function of the library, RESULT its result instead of doing the work (decimal, or hex
// with 0x, may be negative; the library's general failure when left out) and COUNT how many calls
// fail (every call when left out). An empty table fails nothing.
//
// Threads: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kinetra::adapters {

class FailureTable {
  public:
    FailureTable(const char* environmentVariable, std::int64_t defaultResult);

    // Replaces the table; false (and the table unchanged) for a malformed one.
    bool Configure(std::string_view table);
    // The result the next call of `function` returns instead of working, consuming one count.
    std::optional<std::int64_t> Take(std::string_view function);

  private:
    struct Entry {
        std::int64_t result = 0;
        std::optional<std::uint64_t> remaining;  // every call when empty
    };
    void LoadEnvironmentLocked();

    const char* environmentVariable_;
    std::int64_t defaultResult_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::map<std::string, Entry, std::less<>> entries_;
};

// One call of a stand-in library's export: the injected failure of `name` first; then, under the
// library's lock (`mutex`), notInitialized while it is not `initialized`; else body(library).
template <typename Result, typename Library, typename Body>
Result LibraryCall(FailureTable& failures, const char* name, Library& library, Result notInitialized,
                   Body&& body) {
    if (const auto failure = failures.Take(name)) {
        return static_cast<Result>(*failure);
    }
    std::lock_guard<std::mutex> lock(library.mutex);
    if (!library.initialized) {
        return notInitialized;
    }
    return body(library);
}

}  // namespace kinetra::adapters
