/*
 * Parses a failure table into a map from function name to result and remaining count, and hands
 * out failures one call at a time. Configure parses into a local map and swaps it in under the
 * mutex only when the whole text parsed, so a malformed table leaves the old one in place. The
 * environment variable is read lazily on the first Take, and not at all once Configure has
 * succeeded.
 */
#include "kinetra/adapters/FailureTable.h"

#include <cstdlib>
#include <vector>

namespace kinetra::adapters {

namespace {

// Only spaces and tabs are trimmed.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Example: " -0x10 " gives -16. "0x" alone keeps base 10 and fails on the 'x'. More than 16 digits
// after the prefix fail.
std::optional<std::int64_t> ParseNumber(std::string_view text) {
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    // Unsigned, so that sixteen hex digits keep their bit pattern (0xFFFFFFFFFFFFFFFF is -1)
    // instead of overflowing; sixteen decimal digits always fit.
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0 || digit >= base) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    // Negating in unsigned and then casting keeps the two's-complement pattern, so "-1" and
    // "0xFFFFFFFFFFFFFFFF" give the same value.
    return static_cast<std::int64_t>(negative ? 0 - value : value);
}

}  // namespace

FailureTable::FailureTable(const char* environmentVariable, std::int64_t defaultResult)
    : environmentVariable_(environmentVariable), defaultResult_(defaultResult) {}

// Example: "Send=5*2; Open" gives Send failing twice with 5, and Open failing on every call with
// the default result. Empty items such as in "a,,b" are skipped, a repeated name keeps its last
// entry, and "*0" or a negative count rejects the whole table.
bool FailureTable::Configure(std::string_view table) {
    std::map<std::string, Entry, std::less<>> entries;
    std::size_t start = 0;
    // Using <= also parses the text after the last separator; start then becomes size + 1 and the
    // loop ends.
    while (start <= table.size()) {
        std::size_t end = table.find_first_of(",;", start);
        if (end == std::string_view::npos) {
            end = table.size();
        }
        std::string_view item = Trim(table.substr(start, end - start));
        start = end + 1;
        if (item.empty()) {
            continue;
        }
        Entry entry;
        entry.result = defaultResult_;
        if (const std::size_t star = item.find('*'); star != std::string_view::npos) {
            const auto count = ParseNumber(item.substr(star + 1));
            if (!count || *count <= 0) {
                return false;
            }
            entry.remaining = static_cast<std::uint64_t>(*count);
            item = item.substr(0, star);
        }
        if (const std::size_t equals = item.find('='); equals != std::string_view::npos) {
            const auto result = ParseNumber(item.substr(equals + 1));
            if (!result) {
                return false;
            }
            entry.result = *result;
            item = item.substr(0, equals);
        }
        item = Trim(item);
        if (item.empty()) {
            return false;
        }
        entries[std::string(item)] = entry;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_ = true;  // a table set by the hook replaces the environment's
    entries_ = std::move(entries);
    return true;
}

// Runs at most once. A missing or malformed variable leaves the table empty. Parsing goes through
// a temporary table, whose Configure locks its own mutex rather than the one already held here.
void FailureTable::LoadEnvironmentLocked() {
    if (loaded_) {
        return;
    }
    loaded_ = true;
    const char* value = std::getenv(environmentVariable_);
    if (value == nullptr) {
        return;
    }
    FailureTable parsed(environmentVariable_, defaultResult_);
    if (parsed.Configure(value)) {
        entries_ = std::move(parsed.entries_);
    }
}

// Example: for "F*2", the first two calls return the default result, the second erases the entry,
// and the third returns nullopt. Entries without a count never run out.
std::optional<std::int64_t> FailureTable::Take(std::string_view function) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadEnvironmentLocked();
    const auto found = entries_.find(function);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    Entry& entry = found->second;
    const std::int64_t result = entry.result;
    if (entry.remaining && --*entry.remaining == 0) {
        entries_.erase(found);
    }
    return result;
}

}  // namespace kinetra::adapters
