// What the seeded random tests run: their fixed seeds, or those KINETRA_RANDOM_SEEDS names, and
// numbers a run may take from the environment (KINETRA_RANDOM_SECONDS and the like).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kinetra::test {

// KINETRA_RANDOM_SEEDS as seeds (a seed, "first-last", or a comma list of either), else `fixed`.
inline std::vector<std::uint64_t> RandomSeeds(const std::vector<std::uint64_t>& fixed) {
    const char* text = std::getenv("KINETRA_RANDOM_SEEDS");
    if (text == nullptr || *text == '\0') {
        return fixed;
    }
    std::vector<std::uint64_t> seeds;
    std::stringstream list(text);
    std::string part;
    while (std::getline(list, part, ',')) {
        const auto dash = part.find('-');
        const std::uint64_t first = std::stoull(part.substr(0, dash));
        const std::uint64_t last = dash == std::string::npos ? first : std::stoull(part.substr(dash + 1));
        for (std::uint64_t seed = first; seed <= last; ++seed) {
            seeds.push_back(seed);
        }
    }
    return seeds;
}

// The environment variable as a number, else `otherwise`.
inline double RandomRunNumber(const char* name, double otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::stod(text) : otherwise;
}

}  // namespace kinetra::test
