// A stand-in for the game's executable: an anonymous mapping of the executable's size, read-only and
// executable like mapped code, holding only the bytes a test puts at the patches' offsets.
#pragma once

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "native/patch.h"

namespace native_test {

// The digests the tests' patches check: the game's ranges, with the digests a test's stand-in image
// has there once it takes them.
inline kel::native::Digests digests = kel::native::kGameDigests;

class SyntheticImage {
public:
    static constexpr std::uint64_t kSize = 0x1D0E000;

    SyntheticImage() {
        void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(memory, MAP_FAILED);
        base = reinterpret_cast<std::uint64_t>(memory);
    }
    ~SyntheticImage() { munmap(reinterpret_cast<void*>(base), kSize); }

    // Fills a range with bytes that differ from place to place (and from zero).
    void scribble(std::uint64_t at, std::uint64_t size) {
        for (std::uint64_t i = 0; i < size; ++i) {
            bytes()[at + i] = static_cast<std::uint8_t>((at + i) * 131 + 7);
        }
    }
    void put(std::uint64_t at, std::vector<std::uint8_t> data) { std::memcpy(bytes() + at, data.data(), data.size()); }
    template <typename T>
    void put_value(std::uint64_t at, T value) {
        std::memcpy(bytes() + at, &value, sizeof(value));
    }
    template <typename T>
    T get(std::uint64_t at) const {
        T value;
        std::memcpy(&value, bytes() + at, sizeof(value));
        return value;
    }
    std::vector<std::uint8_t> read(std::uint64_t at, std::size_t size) const {
        return std::vector<std::uint8_t>(bytes() + at, bytes() + at + size);
    }
    // The regions' digests as this image has them.
    template <std::size_t N>
    void take_digests(kel::native::Region (&regions)[N]) const {
        for (kel::native::Region& region : regions) {
            region.hash = kel::native::CodeHash(bytes() + region.at, region.size);
        }
    }
    // Code is mapped read-only and executable when the patches run; the game's variables at the end
    // stay writable data.
    static constexpr std::uint64_t kDataStart = 0x1D0C000;
    void seal() { ASSERT_EQ(mprotect(reinterpret_cast<void*>(base), kDataStart, PROT_READ | PROT_EXEC), 0); }
    // Pages of the game's data inside the sealed range, writable again.
    void writable(std::uint64_t at, std::uint64_t size) {
        const std::uint64_t first = at & ~0xFFFull;
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(base + first), (at + size - first + 0xFFF) & ~0xFFFull,
                           PROT_READ | PROT_WRITE), 0);
    }
    std::uint64_t digest() const { return kel::native::CodeHash(bytes(), kSize); }

    std::uint8_t* bytes() const { return reinterpret_cast<std::uint8_t*>(base); }
    std::uint64_t base = 0;
};

// Code at the ultrawide patch's regions, a field-of-view constant of 1.2, and the regions' digests.
inline void prepare_ultrawide(SyntheticImage& image) {
    for (const kel::native::Region& region : digests.resolution) {
        image.scribble(region.at, region.size);
    }
    for (const kel::native::Region& region : digests.fov) {
        image.scribble(region.at, region.size);
    }
    image.put_value<float>(0xAE4464, 1.2f);
    image.take_digests(digests.resolution);
    image.take_digests(digests.fov);
}

} // namespace native_test
