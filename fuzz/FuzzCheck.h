// What every harness shares: a failed property stops the run with a message, as a crash the
// fuzzer records with its input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kinetra::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace kinetra::fuzz

#define FUZZ_CHECK(condition)                                      \
    do {                                                           \
        if (!(condition)) {                                        \
            ::kinetra::fuzz::Fail(#condition, __FILE__, __LINE__); \
        }                                                          \
    } while (false)
