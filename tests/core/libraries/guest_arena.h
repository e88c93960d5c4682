// Guest memory for the served libraries' tests: one region announced to the memory bridge the way
// the runtime announces the game's mappings, handed out in blocks that are returned to the system
// when freed. The libraries refuse buffers outside guest memory, so the tests' buffers live here.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "common/singleton.h"
#include "core/memory.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace GuestArena {

// Below 2^40, where the runtime places the game.
inline constexpr std::uint64_t kHint = 0x30'0000'0000ull;
inline constexpr std::uint64_t kSize = 8ull << 30;

struct Region {
    std::mutex mutex;
    std::uint8_t* base = nullptr;
    std::uint64_t used = 0;

    Region() {
        void* p = ::mmap(reinterpret_cast<void*>(kHint), kSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            std::abort();
        }
        base = static_cast<std::uint8_t*>(p);
        KelTest::HostMappings::Get().Record(reinterpret_cast<std::uint64_t>(base), kSize, base);
    }
};

inline Region& TheRegion() {
    static Region region;
    return region;
}

// Zeroed bytes in guest memory; each block starts on its own page.
inline void* Allocate(std::size_t bytes) {
    Region& region = TheRegion();
    std::scoped_lock lock(region.mutex);
    const std::uint64_t size = (std::max<std::uint64_t>(bytes, 1) + 4095) & ~std::uint64_t{4095};
    if (size > kSize - region.used) {
        throw std::bad_alloc();
    }
    void* p = region.base + region.used;
    region.used += size;
    return p;
}

// The pages go back to the system (they read as zero when reused); the addresses are not reused.
inline void Free(void* p, std::size_t bytes) {
    const std::uint64_t size = (std::max<std::uint64_t>(bytes, 1) + 4095) & ~std::uint64_t{4095};
    ::madvise(p, size, MADV_DONTNEED);
}

template <typename T>
struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <typename U>
    Allocator(const Allocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { Free(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const Allocator<U>&) const { return true; }
};

// A vector whose elements are guest memory.
template <typename T>
using Vector = std::vector<T, Allocator<T>>;
using Bytes = Vector<std::uint8_t>;

// One object of T in guest memory, value-initialised.
template <typename T>
T* New() {
    return new (Allocate(sizeof(T))) T{};
}

// An address with nothing mapped at it, inside the hint's neighbourhood but outside the arena.
inline std::uint8_t* Unmapped() {
    return TheRegion().base + kSize + (1ull << 30);
}

} // namespace GuestArena
