// Timing two ways of doing the same work on a shared machine: the sides run in alternating blocks
// and each keeps its fastest block, so that a neighbour's burst weighs on neither side more than on
// the other and the ratio compares the two under the same conditions.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace KelBench {

// Seconds of the fastest block of each side, in the order the sides were given.
template <typename... Sides>
std::vector<double> BestOfAlternatingBlocks(std::uint32_t blocks, Sides&&... sides) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> best(sizeof...(Sides), 1e30);
    for (std::uint32_t block = 0; block < blocks; ++block) {
        std::size_t index = 0;
        const auto time = [&](auto& side) {
            const auto start = Clock::now();
            side();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            best[index] = std::min(best[index], seconds);
            ++index;
        };
        (time(sides), ...);
    }
    return best;
}

} // namespace KelBench
