// Several game threads store into guest memory while uploads, GPU writes and
// reads of GPU-written bytes interleave; against a last-writer-wins model no
// store is lost and no upload is stale.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/buffer_cache/coherence_fixture.h"

namespace coherence_test {
namespace {

constexpr u64 kPages = 16;
constexpr u64 kSlots = kPages * kPage / sizeof(u64);
constexpr u32 kThreads = 3;
// Slot s belongs to game thread s % 4, or to the GPU when s % 4 is 3.
constexpr u32 kGpuOwner = kThreads;

u32 Owner(u64 slot) {
    return static_cast<u32>(slot % (kThreads + 1));
}

class CoherenceModelTest : public CoherenceTest {
protected:
    VAddr SlotAddress(u64 slot) const {
        return kGuestBase + slot * sizeof(u64);
    }
    u64 GpuCopy(u64 slot) {
        u64 value;
        std::memcpy(&value, world->gpu_copy.data() + slot * sizeof(u64), sizeof(value));
        return value;
    }
};

TEST_F(CoherenceModelTest, RandomInterleavingsLoseNoStoreAndUploadNothingStale) {
    for (const u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        world.reset();
        world = std::make_unique<World>();
        // Values written per slot only grow; `committed` is the last store that has
        // returned.
        std::vector<std::atomic<u64>> committed(kSlots);
        std::vector<u64> gpu_values(kSlots, 0);

        std::vector<std::thread> threads;
        for (u32 t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937_64 random{seed * 100 + t};
                for (u64 value = 1; value <= 3000; ++value) {
                    u64 slot = random() % kSlots;
                    slot += (t + kThreads + 1 - Owner(slot)) % (kThreads + 1);
                    if (slot >= kSlots) {
                        slot -= kThreads + 1;
                    }
                    auto* target = reinterpret_cast<volatile u64*>(SlotAddress(slot));
                    *target = value;
                    committed[slot].store(value, std::memory_order_release);
                }
            });
        }

        std::mt19937_64 random{seed};
        u64 gpu_value = 0;
        // A failed check leaves the lambda; the game threads are joined either way.
        [&] {
            for (int op = 0; op < 400; ++op) {
                const u64 first_page = random() % kPages;
                const u64 pages = 1 + random() % (kPages - first_page);
                const VAddr begin = kGuestBase + first_page * kPage;
                switch (random() % 3) {
                case 0: {
                    // A lookup: every store that returned before it must reach the GPU
                    // copy.
                    std::vector<u64> before(kSlots);
                    for (u64 s = 0; s < kSlots; ++s) {
                        before[s] = committed[s].load(std::memory_order_acquire);
                    }
                    std::scoped_lock lock{world->model_mutex};
                    world->Upload(begin, pages * kPage);
                    for (u64 s = first_page * kPage / 8; s < (first_page + pages) * kPage / 8;
                         ++s) {
                        if (Owner(s) == kGpuOwner) {
                            ASSERT_EQ(GpuCopy(s), gpu_values[s])
                                << "GPU bytes replaced, slot " << s;
                        } else {
                            ASSERT_GE(GpuCopy(s), before[s]) << "stale upload, slot " << s;
                        }
                    }
                    break;
                }
                case 1: {
                    // The GPU writes one of its slots.
                    u64 slot = (first_page * kPage / 8) | kGpuOwner;
                    slot += 4 * (random() % 64);
                    std::scoped_lock lock{world->model_mutex};
                    world->Upload(SlotAddress(slot), sizeof(u64), true);
                    gpu_values[slot] = ++gpu_value;
                    std::memcpy(world->gpu_copy.data() + slot * 8, &gpu_value, sizeof(u64));
                    break;
                }
                default: {
                    // The CPU reads a GPU slot: it sees the GPU's last value.
                    const u64 slot = ((first_page * kPage / 8) | kGpuOwner) + 4 * (random() % 64);
                    u8 bytes[8];
                    for (u64 i = 0; i < 8; ++i) {
                        ASSERT_TRUE(GuardedLoad(Guest(SlotAddress(slot)) + i, bytes[i]));
                    }
                    u64 value;
                    std::memcpy(&value, bytes, sizeof(value));
                    ASSERT_EQ(value, gpu_values[slot]) << "stale read, slot " << slot;
                    break;
                }
                }
            }
        }();
        for (std::thread& thread : threads) {
            thread.join();
        }
        if (HasFatalFailure()) {
            return;
        }

        // Quiescent: guest memory and, after one more upload, the GPU copy hold the
        // last writer's value of every slot.
        world->Upload(kGuestBase, kPages * kPage);
        for (u64 s = 0; s < kSlots; ++s) {
            const u64 expected = Owner(s) == kGpuOwner ? gpu_values[s] : committed[s].load();
            u64 guest;
            std::memcpy(&guest, world->alias + s * 8, sizeof(guest));
            if (Owner(s) == kGpuOwner && world->tracker->IsRegionGpuModified(SlotAddress(s), 8)) {
                world->ReadBack(SlotAddress(s), 8, false);
                std::memcpy(&guest, world->alias + s * 8, sizeof(guest));
            }
            ASSERT_EQ(guest, expected) << "lost store, slot " << s;
            ASSERT_EQ(GpuCopy(s), expected) << "slot " << s;
        }
    }
}

} // namespace
} // namespace coherence_test
