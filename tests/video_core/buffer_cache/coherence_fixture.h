#pragma once
// One memfd mapped twice: the guest view at a fixed guest address, whose
// protection the page manager changes through the runtime's protect callback
// (mprotect here), and a backing alias that is always writable. A real SIGSEGV
// handler passes faults to the signal dispatch. The rasterizer is a small one
// over a memory tracker: invalidation marks pages CPU-modified after reading
// back GPU-written bytes, readback copies them from a model of the GPU copy.
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.h"
#include "tests/video_core/buffer_cache/guest_mapping.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/page_manager.h"

namespace Vulkan {
class Rasterizer;
}

namespace coherence_test {

struct MemoryCall {
    VAddr address;
    u64 size;
    bool operator==(const MemoryCall&) const = default;
};

// What the tests' rasterizer works on; one at a time.
struct World : GuestMapping {
    World();
    ~World();

    // Guest range that counts as GPU-mapped.
    VAddr mapped_begin = kGuestBase;
    VAddr mapped_end = kGuestBase + kGuestSize;
    // Bytes the GPU holds for the guest range, read back into guest memory for
    // GPU-modified pages.
    std::vector<u8> gpu_copy;

    // Orders the model's copies the way GPU work orders them: a readback waits
    // for the upload that was recorded before it.
    std::recursive_mutex model_mutex;
    std::vector<MemoryCall> invalidations;
    std::vector<MemoryCall> readbacks;

    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::unique_ptr<VideoCore::PageManager> page_manager;
    std::unique_ptr<VideoCore::MemoryTracker> tracker;

    // Uploads the CPU-modified runs of the range (the GPU copy takes the guest
    // bytes once their pages are watched again) and returns them; with `written`
    // the range becomes GPU-modified.
    std::vector<MemoryCall> Upload(VAddr address, u64 size, bool written = false);
    // The GPU writes `value` over the range: its copy changes and the pages
    // become GPU-modified.
    void GpuWrite(VAddr address, u64 size, u8 value);
    // Reads back the GPU-modified pages of the range; with `write` they end
    // CPU-modified.
    void ReadBack(VAddr address, u64 size, bool write);

    bool InvalidateMemory(VAddr address, u64 size);
    bool ReadMemory(VAddr address, u64 size);
    bool IsMapped(VAddr address, u64 size) const;

    static World* current;
};

class CoherenceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    u8* Guest(VAddr address) const {
        return world->guest + (address - kGuestBase);
    }

    std::unique_ptr<World> world;
};

} // namespace coherence_test
