#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// A seeded, bounded mutation run: inputs are drawn until the time budget is spent, a few seconds
// by default and KEL_FUZZ_SECONDS for a longer run. Every input's seed is its own, so a failing
// one is reproduced from the seed the test reports.
class FuzzBudget {
public:
    explicit FuzzBudget(double default_seconds = 2.0) {
        double seconds = default_seconds;
        if (const char* text = std::getenv("KEL_FUZZ_SECONDS")) {
            seconds = std::strtod(text, nullptr);
        }
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
    }

    // Seeds the generator for the next input; false once the budget is spent (after at least
    // one input).
    bool Next() {
        if (inputs != 0 && std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        seed = 0x6B656C00ull + inputs++;
        rng.seed(seed);
        return true;
    }

    uint64_t Below(uint64_t bound) {
        return bound == 0 ? 0 : rng() % bound;
    }
    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        return items[Below(items.size())];
    }

    std::mt19937_64 rng;
    uint64_t seed{};
    uint64_t inputs{};

private:
    std::chrono::steady_clock::time_point deadline;
};

// Byte-level mutations of a valid input: flips, truncation, and little-endian fields of `width`
// bytes at `offsets` set to their extremes.
inline void MutateBytes(FuzzBudget& fuzz, std::vector<uint8_t>& bytes,
                        const std::vector<size_t>& field_offsets, size_t width) {
    const uint64_t steps = 1 + fuzz.Below(3);
    for (uint64_t step = 0; step < steps && !bytes.empty(); ++step) {
        switch (fuzz.Below(3)) {
        case 0:
            bytes[fuzz.Below(bytes.size())] ^= static_cast<uint8_t>(1u << fuzz.Below(8));
            break;
        case 1:
            bytes.resize(fuzz.Below(bytes.size()));
            break;
        default: {
            if (field_offsets.empty()) {
                break;
            }
            const size_t at = fuzz.Pick(field_offsets);
            if (at + width > bytes.size()) {
                break;
            }
            static constexpr uint64_t extremes[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF,
                                                    0x7FFFFFFF, 0xFFFFFFFF, ~0ull, 0x8000000000000000ull};
            const uint64_t value = extremes[fuzz.Below(std::size(extremes))];
            for (size_t i = 0; i < width; ++i) {
                bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
            }
        }
        }
    }
}
