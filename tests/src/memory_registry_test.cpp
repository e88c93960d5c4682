#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory.h"
#include "page_protection.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps its own count; GCC ships no header for it.
#define KEL_SANITIZER_ALLOCATOR
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The registry is process-wide and only grows; CTest runs every case in a process of its own.
// The ThreadSanitizer build of this file keeps only the cases where threads meet.
#ifdef REGISTRY_TSAN
#define REGISTRY_SUITE RuntimeMemoryRegistryTsan
#else
#define REGISTRY_SUITE RuntimeMemoryRegistry
#endif

namespace {

struct Visited {
    uint64_t address;
    uint64_t size;
    uint8_t* shadow;
};
std::vector<Visited> visited;
std::vector<Visited> hooked;

// Image with three segments registered: code at 0, data at 0x2000, a read-only page at 0x8000.
uint8_t* setup_image() {
    uint8_t* base = memory_allocate_image(0x10001);
    if (base == nullptr) {
        return nullptr;
    }
    memory_register_image(0x0, 0x1000, 5);
    memory_register_image(0x2000, 0x3000, 6);
    memory_register_image(0x8000, 0x1000, 4);
    return base;
}

// Bytes the process holds from the allocator, on all threads. The thread-sanitizer build of this
// file leaves out the test that asks.
[[maybe_unused]] size_t allocated_bytes() {
#if defined(KEL_SANITIZER_ALLOCATOR)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace

#ifndef REGISTRY_TSAN
// Each thread that clamps builds its own sorted index of the table; a thread that ends gives it back.
TEST(RuntimeMemoryRegistry, ClampIndexIsFreedWhenItsThreadEnds) {
    constexpr size_t IndexBytes = 128 * 1024;
    const size_t before = allocated_bytes();
    for (int round = 0; round < 4; ++round) {
        size_t grew = 0;
        std::thread clamping([&] {
            const size_t start = allocated_bytes();
            EXPECT_EQ(memory_clamp(0x1000, 0x10), 0u);
            grew = allocated_bytes() - start;
        });
        clamping.join();
        // The index was really made on that thread, so its release below is not a vacuous pass.
        EXPECT_GE(grew, IndexBytes);
    }
    const size_t after = allocated_bytes();
    EXPECT_LT(after > before ? after - before : 0, IndexBytes);
}

TEST(RuntimeMemoryRegistry, ImageViewsShareBytesAndAnswerBackingAndClamp) {
    uint8_t* base = setup_image();
    ASSERT_NE(base, nullptr);
    const auto b = reinterpret_cast<uint64_t>(base);
    EXPECT_EQ(b % 0x1000000, 0u);
    EXPECT_GE(b, 0x10000000u);
    EXPECT_LE(b + 0x20000, 0xF0000000u);
    EXPECT_EQ(memory_image_view_size(), 0x20000u);

    uint8_t* shadow = memory_backing(b + 0x2010, 8);
    ASSERT_NE(shadow, nullptr);
    EXPECT_NE(shadow, base + 0x2010);
    std::memcpy(shadow, "shadowed", 8);
    EXPECT_EQ(std::memcmp(base + 0x2010, "shadowed", 8), 0);
    // A second query inside the cached range answers the same view.
    EXPECT_EQ(memory_backing(b + 0x2018, 8), shadow + 8);
    EXPECT_EQ(memory_backing(b + 0x4FFF, 1), shadow + 0x4FFF - 0x2010);

    const struct {
        uint64_t offset;
        uint64_t size;
        uint64_t backing_expected; // 1: some view, 0: null
        uint64_t clamp;
    } cases[] = {
        {0x0, 0x1000, 1, 0x1000},     // a whole segment
        {0x800, 0x1000, 0, 0x800},    // runs past the end of its mapping
        {0x1000, 0x10, 0, 0},         // gap between segments
        {0x4FF8, 0x8, 1, 0x8},        // last bytes of a mapping
        {0x4FF8, 0x9, 0, 0x8},        // one byte too many
        {0x8000, 0x10000, 0, 0x1000}, // clamp to the read-only page
        {0x9000, 0x10, 0, 0},         // past every mapping
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(memory_backing(b + c.offset, c.size) != nullptr, c.backing_expected == 1);
        EXPECT_EQ(memory_clamp(b + c.offset, c.size), c.clamp);
    }
    EXPECT_EQ(memory_clamp(0x1000, 0x1000), 0u);
}
#endif

TEST(REGISTRY_SUITE, EpochVisitAndHookSeeMappings) {
    uint8_t* base = setup_image();
    ASSERT_NE(base, nullptr);
    const uint64_t epoch = memory_mapping_epoch();
    visited.clear();
    memory_visit([](uint64_t address, uint64_t size, uint8_t* shadow) { visited.push_back({address, size, shadow}); });
    ASSERT_GE(visited.size(), 3u);
    const Visited& data = visited[visited.size() - 2];
    EXPECT_EQ(data.address, reinterpret_cast<uint64_t>(base) + 0x2000);
    EXPECT_EQ(data.size, 0x3000u);
    EXPECT_EQ(data.shadow, memory_backing(data.address, 1));

    hooked.clear();
    memory_set_map_hook([](uint64_t address, uint64_t size, uint8_t* shadow) { hooked.push_back({address, size, shadow}); });
    memory_register_image(0xA000, 0x1000, 4);
    EXPECT_EQ(memory_mapping_epoch(), epoch + 1);
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0].address, reinterpret_cast<uint64_t>(base) + 0xA000);

    // The shared lock holds the epoch still; a writer waits until it is released.
    const uint64_t locked_epoch = memory_mapping_lock_shared();
    std::atomic<bool> registered{false};
    std::thread writer([&] {
        memory_register_image(0xB000, 0x1000, 4);
        registered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(registered.load());
    memory_mapping_unlock_shared();
    writer.join();
    EXPECT_TRUE(registered.load());
    EXPECT_EQ(memory_mapping_epoch(), locked_epoch + 1);
    memory_set_map_hook(nullptr);
}

// Overlapping entries switch clamp to its hashed cache; answers stay those of the table scan.
#ifndef REGISTRY_TSAN
TEST(RuntimeMemoryRegistry, ClampStaysCorrectWithOverlappingMappings) {
    uint8_t* base = setup_image();
    ASSERT_NE(base, nullptr);
    const auto b = reinterpret_cast<uint64_t>(base);
    EXPECT_EQ(memory_clamp(b + 0x2800, 0x10000), 0x2800u);
    memory_register_image(0x2000, 0x1000, 6); // overlaps the data segment
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(memory_clamp(b + 0x2800, 0x10000), 0x2800u);
        EXPECT_EQ(memory_clamp(b + 0x2800, 0x100), 0x100u);
        EXPECT_EQ(memory_clamp(b + 0x1000, 0x100), 0u);
        EXPECT_EQ(memory_clamp(b + 0x8800, 0x10000), 0x800u);
    }
}
#endif

#ifndef REGISTRY_TSAN
TEST(RuntimeMemoryRegistry, GpuProtectChangesWholePagesAndKeepsExecute) {
    uint8_t* base = setup_image();
    ASSERT_NE(base, nullptr);
    const auto b = reinterpret_cast<uint64_t>(base);
    EXPECT_EQ(memory_gpu_protect(b + 0x2010, 1, 1), 1);
    EXPECT_EQ(page_protection(base + 0x2000), "r--");
    EXPECT_EQ(page_protection(base + 0x3000), "rwx"); // the next page is untouched
    EXPECT_EQ(memory_gpu_protect(b + 0x2FFF, 2, 2), 1);
    EXPECT_EQ(page_protection(base + 0x2000), "rw-");
    EXPECT_EQ(page_protection(base + 0x3000), "rw-");
    EXPECT_EQ(memory_gpu_protect(b + 0x2000, 0x1000, 0), 1);
    EXPECT_EQ(page_protection(base + 0x2000), "---");
    EXPECT_EQ(memory_gpu_protect(b + 0x10, 4, 1), 1);
    EXPECT_EQ(page_protection(base), "r-x");
    EXPECT_EQ(memory_gpu_protect(b + 0x10, 0, 0), 1);
    EXPECT_EQ(page_protection(base), "r-x");
}
#endif

#ifndef REGISTRY_TSAN
TEST(RuntimeMemoryRegistry, DirectAllocationRules) {
    int64_t physical = -1;
    EXPECT_EQ(memory_direct_size(), 0x120000000u);
    ASSERT_EQ(memory_allocate_direct(0, 0x120000000, 0x10000, 0, 0, &physical), 0);
    EXPECT_EQ(physical, 0);
    ASSERT_EQ(memory_allocate_direct(0, 0x120000000, 0x10000, 0, 0, &physical), 0);
    EXPECT_EQ(physical, 0x10000);
    ASSERT_EQ(memory_allocate_direct(0x10000, 0x120000000, 0x4000, 0x100000, 0, &physical), 0);
    EXPECT_EQ(physical, 0x100000);

    const struct {
        const char* name;
        int64_t start, end;
        uint64_t length, alignment;
        int32_t type;
        bool null_out;
        int32_t expected;
    } cases[] = {
        {"negative start", -1, 0x10000000, 0x4000, 0, 0, false, MEMORY_EINVAL},
        {"negative end", 0, -1, 0x4000, 0, 0, false, MEMORY_EINVAL},
        {"null out", 0, 0x10000000, 0x4000, 0, 0, true, MEMORY_EINVAL},
        {"length 0", 0, 0x10000000, 0, 0, 0, false, MEMORY_EINVAL},
        {"length 0x2000", 0, 0x10000000, 0x2000, 0, 0, false, MEMORY_EINVAL},
        {"type 11", 0, 0x10000000, 0x4000, 0, 11, false, MEMORY_EINVAL},
        {"alignment 0x2000", 0, 0x10000000, 0x4000, 0x2000, 0, false, MEMORY_EINVAL},
        {"alignment not power of two", 0, 0x10000000, 0x4000, 0xC000, 0, false, MEMORY_EINVAL},
        {"start past space", 0x120000000, 0x130000000, 0x4000, 0, 0, false, MEMORY_EAGAIN},
        {"start at end", 0x10000, 0x10000, 0x4000, 0, 0, false, MEMORY_EAGAIN},
        {"window too small", 0, 0x4000, 0x8000, 0, 0, false, MEMORY_EAGAIN},
        {"alignment above space", 0, 0x130000000, 0x4000, 0x200000000, 0, false, MEMORY_EAGAIN},
        {"window fully used", 0, 0x20000, 0x4000, 0, 0, false, MEMORY_EAGAIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t out = -5;
        EXPECT_EQ(memory_allocate_direct(c.start, c.end, c.length, c.alignment, c.type, c.null_out ? nullptr : &out),
                  c.expected);
        EXPECT_EQ(out, -5);
    }
}
#endif

#ifndef REGISTRY_TSAN
TEST(RuntimeMemoryRegistry, MappingTableExhaustionEndsTheProcess) {
    EXPECT_EXIT(
        [] {
            if (memory_allocate_image(0x1000) == nullptr) {
                std::exit(3);
            }
            for (int i = 0; i < 4097; ++i) {
                memory_register_image(0, 0x1000, 4);
            }
            std::exit(0);
        }(),
        testing::ExitedWithCode(23), "^Mapping table exhausted\n$");
}
#endif

#ifndef REGISTRY_TSAN
TEST(RuntimeMemoryRegistry, DirectAllocationTableHoldsAtMost1024) {
    int64_t physical = 0;
    int made = 0;
    while (memory_allocate_direct(0, 0x120000000, 0x4000, 0, 0, &physical) == 0) {
        ++made;
        ASSERT_LE(made, 1024);
    }
    EXPECT_EQ(made, 1024);
    EXPECT_EQ(memory_allocate_direct(0, 0x120000000, 0x4000, 0, 0, &physical), MEMORY_EAGAIN);
}
#endif

#ifndef REGISTRY_TSAN
TEST(RuntimeMemoryRegistry, DirectMappingRules) {
    int64_t physical = 0;
    ASSERT_EQ(memory_allocate_direct(0, 0x120000000, 0x20000, 0, 0, &physical), 0);
    const uint64_t mappings_before = memory_mapping_epoch();

    void* first = nullptr;
    ASSERT_EQ(memory_map_direct(&first, 0x20000, 0x03, 0, physical, 0), 0);
    const auto a = reinterpret_cast<uint64_t>(first);
    EXPECT_GE(a, 0x20000000u);
    EXPECT_EQ(page_protection(first), "rw-");
    EXPECT_EQ(memory_mapping_epoch(), mappings_before + 1);
    EXPECT_EQ(memory_clamp(a + 0x1000, 0x100000), 0x1F000u);

    // A second view of the same physical range shares its bytes.
    void* second = nullptr;
    ASSERT_EQ(memory_map_direct(&second, 0x10000, 0x01, 0, physical + 0x10000, 0x10000), 0);
    EXPECT_EQ(reinterpret_cast<uint64_t>(second) % 0x10000, 0u);
    EXPECT_EQ(page_protection(second), "r--");
    static_cast<uint8_t*>(first)[0x10004] = 0x77;
    EXPECT_EQ(static_cast<uint8_t*>(second)[4], 0x77);
    uint8_t* shadow = memory_backing(reinterpret_cast<uint64_t>(second) + 4, 1);
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(*shadow, 0x77);

    // A fixed request at an address in use answers "no memory" without searching.
    void* taken = first;
    EXPECT_EQ(memory_map_direct(&taken, 0x4000, 0x03, 0x10, physical, 0), MEMORY_ENOMEM);
    EXPECT_EQ(taken, first);
    // Without the fixed flag the request moves elsewhere.
    void* moved = first;
    ASSERT_EQ(memory_map_direct(&moved, 0x4000, 0x03, 0, physical, 0), 0);
    EXPECT_NE(moved, first);

    const struct {
        const char* name;
        uint64_t length;
        int32_t protection, flags;
        int64_t physical;
        uint64_t alignment;
    } invalid[] = {
        {"length 0", 0, 3, 0, physical, 0},
        {"length 0x2000", 0x2000, 3, 0, physical, 0},
        {"negative physical", 0x4000, 3, 0, -0x4000, 0},
        {"physical 0x2000", 0x4000, 3, 0, physical + 0x2000, 0},
        {"protection 0x4", 0x4000, 4, 0, physical, 0},
        {"flags 0x20", 0x4000, 3, 0x20, physical, 0},
        {"alignment 0x2000", 0x4000, 3, 0, physical, 0x2000},
        {"alignment 2^33", 0x4000, 3, 0, physical, 0x200000000},
        {"crosses allocation end", 0x8000, 3, 0, physical + 0x1C000, 0},
        {"unallocated", 0x4000, 3, 0, 0x100000000, 0},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        void* address = nullptr;
        EXPECT_EQ(memory_map_direct(&address, c.length, c.protection, c.flags, c.physical, c.alignment), MEMORY_EINVAL);
        EXPECT_EQ(address, nullptr);
    }
    EXPECT_EQ(memory_map_direct(nullptr, 0x4000, 3, 0, physical, 0), MEMORY_EINVAL);
}
#endif

// Readers of backing and clamp on several threads while the table grows: answers for mappings that
// already existed never change.
TEST(REGISTRY_SUITE, ConcurrentLookupsWhileMappingsChange) {
    uint8_t* base = setup_image();
    ASSERT_NE(base, nullptr);
    const auto b = reinterpret_cast<uint64_t>(base);
    uint8_t* const expected_shadow = memory_backing(b + 0x2000, 0x3000);
    ASSERT_NE(expected_shadow, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            uint64_t walk = 0;
            while (!done.load()) {
                const uint64_t offset = 0x2000 + ((walk++ * 0x40 + uint64_t(t) * 8) % 0x3000);
                if (memory_backing(b + offset, 8) != expected_shadow + (offset - 0x2000)) {
                    ++wrong;
                }
                if (memory_clamp(b + offset, 0x10000) != 0x5000 - offset) {
                    ++wrong;
                }
                if (memory_clamp(b + 0x1000, 0x10) != 0) {
                    ++wrong;
                }
                const uint64_t epoch = memory_mapping_lock_shared();
                if (memory_mapping_epoch() < epoch) {
                    ++wrong;
                }
                memory_mapping_unlock_shared();
            }
        });
    }
    // The readers are joined however the mapping goes, so a failure ends the case, not the process.
    int64_t physical = 0;
    const int allocated = memory_allocate_direct(0, 0x120000000, 0x4000, 0, 0, &physical);
    int mapped = 0;
    for (int i = 0; allocated == 0 && i < 200; ++i, ++mapped) {
        // Side by side in the low 2 GiB, where no sanitizer keeps its own memory; the search
        // would place them 16 MiB apart, past where AddressSanitizer's shadow begins.
        void* address = reinterpret_cast<void*>(0x6000'0000 + uint64_t(i) * 0x4000);
        if (memory_map_direct(&address, 0x4000, 3, 0, physical, 0) != 0) {
            break;
        }
    }
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(allocated, 0);
    EXPECT_EQ(mapped, 200);
    EXPECT_EQ(wrong.load(), 0);
}

#ifndef REGISTRY_TSAN
// The visit needs no memory of its own: with the address space capped at what the process already
// uses, every mapping is still visited, past the first block of the table too.
TEST(RuntimeMemoryRegistry, VisitNeedsNoAllocation) {
    uint8_t* base = setup_image();
    ASSERT_NE(base, nullptr);
    for (uint64_t page = 0; page < 100; ++page) {
        memory_register_image(0xA000 + page * 0x10, 0x10, 4);
    }
    visited.clear();
    visited.reserve(1024);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    long pages = 0;
    {
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        ASSERT_NE(statm, nullptr);
        ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
        std::fclose(statm);
    }
    struct rlimit capped = saved;
    capped.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 0x10000;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    memory_visit([](uint64_t address, uint64_t size, uint8_t* shadow) {
        visited.push_back({address, size, shadow});
    });
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_EQ(visited.size(), 103u);
    EXPECT_EQ(visited[1].address, reinterpret_cast<uint64_t>(base) + 0x2000);
    EXPECT_EQ(visited.back().address, reinterpret_cast<uint64_t>(base) + 0xA000 + 99 * 0x10);
}
#endif
