// Randomized coherence against a last-writer-wins byte model: CPU threads write
// guest memory while the owning thread makes lookups, GPU fills and
// submissions. Every 64-byte cell has one writer (a CPU thread or the GPU), and
// cells of different writers share pages, so GPU-written pages are read back
// under CPU writes and CPU-written pages are uploaded under GPU fills.
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/buffer_cache/cache_fixture.h"

namespace coherence_test {
namespace {

constexpr VAddr kBase = kGuestBase + 0x100'0000;
constexpr u64 kSize = 1ull << 20;
constexpr u64 kCell = 64;
constexpr u64 kCells = kSize / kCell;
constexpr u32 kCpuThreads = 2;
constexpr u32 kWriters = kCpuThreads + 1; // the last writer is the GPU

u32 Owner(u64 cell) {
    return static_cast<u32>((cell * 7 + cell / 64) % kWriters);
}

class CacheCoherenceTest : public CacheTest {};

TEST_F(CacheCoherenceTest, NoWriteIsLostAndNoStaleByteIsRead) {
    std::vector<u8> model(kSize);
    std::memcpy(model.data(), Guest(kBase), kSize);
    // Every cell starts in the arena as guest memory has it.
    cache->ObtainBuffer(kBase, kSize, false);
    scheduler->Finish();

    std::atomic<bool> stop{false};
    std::atomic<u32> running{kCpuThreads};
    std::array<std::vector<u8>, kCpuThreads> cpu_models;
    std::atomic<u64> cpu_mismatches{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kCpuThreads; ++t) {
        cpu_models[t] = model;
        threads.emplace_back([&, t] {
            std::mt19937_64 rng{1234 + t};
            std::vector<u8>& mine = cpu_models[t];
            while (!stop.load()) {
                u64 cell = rng() % kCells;
                while (Owner(cell) != t) {
                    cell = (cell + 1) % kCells;
                }
                const u64 at = cell * kCell + rng() % kCell;
                const u8 value = static_cast<u8>(rng());
                Guest(kBase + at)[0] = value;
                mine[at] = value;
                if (rng() % 4 == 0) {
                    // The own cell reads back as written: no readback overwrote it.
                    u8 seen[kCell];
                    std::memcpy(seen, Guest(kBase + cell * kCell), kCell);
                    if (std::memcmp(seen, mine.data() + cell * kCell, kCell) != 0) {
                        cpu_mismatches.fetch_add(1);
                    }
                }
            }
            running.fetch_sub(1);
        });
    }

    std::mt19937_64 rng{99};
    u64 gpu_checks = 0;
    for (int step = 0; step < 300; ++step) {
        TestCp::Service();
        const u32 kind = rng() % 10;
        if (kind < 5) {
            // A GPU fill of one GPU cell.
            u64 cell = rng() % kCells;
            while (Owner(cell) != kCpuThreads) {
                cell = (cell + 1) % kCells;
            }
            const u32 value = static_cast<u32>(rng());
            GpuFill(kBase + cell * kCell, kCell, value);
            for (u64 i = 0; i < kCell; i += 4) {
                std::memcpy(model.data() + cell * kCell + i, &value, 4);
            }
        } else if (kind < 8) {
            // A draw-like read of a range: its GPU cells are current in the bound buffer.
            const u64 size = rng() % 2 == 0 ? 1 + rng() % 16384 : 16385 + rng() % 200000;
            const u64 offset = rng() % (kSize - size);
            const auto [buffer, buffer_offset] =
                cache->ObtainBuffer(kBase + offset, static_cast<u32>(size), false);
            const std::vector<u8> bound = Download(buffer, buffer_offset, size);
            for (u64 i = 0; i < size; ++i) {
                if (Owner((offset + i) / kCell) == kCpuThreads) {
                    ASSERT_EQ(bound[i], model[offset + i]) << "stale GPU byte at " << offset + i;
                    ++gpu_checks;
                }
            }
        } else if (kind == 8) {
            scheduler->Flush();
        } else {
            // The owner reads a GPU cell from guest memory.
            u64 cell = rng() % kCells;
            while (Owner(cell) != kCpuThreads) {
                cell = (cell + 1) % kCells;
            }
            u8 seen[kCell];
            std::memcpy(seen, Guest(kBase + cell * kCell), kCell);
            ASSERT_EQ(std::memcmp(seen, model.data() + cell * kCell, kCell), 0)
                << "guest read of GPU cell " << cell;
        }
    }
    stop = true;
    while (running.load() != 0) {
        TestCp::ServiceFor(5);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(cpu_mismatches.load(), 0u);
    EXPECT_GT(gpu_checks, 0u);

    for (u64 i = 0; i < kSize; ++i) {
        const u32 owner = Owner(i / kCell);
        if (owner < kCpuThreads) {
            model[i] = cpu_models[owner][i];
        }
    }
    // The last GPU writes are submitted first, as a guest waits for its GPU work before it
    // reads the results: the pages a recorded write covers are protected by the upload worker
    // before the submission, so a read before it may still see the bytes from before the write.
    scheduler->Flush();
    // Guest memory holds every writer's last bytes (GPU cells read back on the
    // faults of this read) ...
    std::vector<u8> guest(kSize);
    std::memcpy(guest.data(), Guest(kBase), kSize);
    for (u64 i = 0; i < kSize; ++i) {
        ASSERT_EQ(guest[i], model[i]) << "guest byte " << i << " of writer " << Owner(i / kCell);
    }
    // ... and so does the arena after one more lookup.
    const auto [buffer, offset] = cache->ObtainBuffer(kBase, kSize, false);
    const std::vector<u8> arena = Download(buffer, offset, kSize);
    for (u64 i = 0; i < kSize; ++i) {
        ASSERT_EQ(arena[i], model[i]) << "arena byte " << i << " of writer " << Owner(i / kCell);
    }
}

} // namespace
} // namespace coherence_test
