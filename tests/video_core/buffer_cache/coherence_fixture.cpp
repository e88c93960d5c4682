/*
 * Stands in for the GPU side of guest memory: page manager queries and faults enter through the
 * Rasterizer functions, go to World::current, and there the memory tracker picks the runs to copy.
 * Upload moves bytes from the alias to gpu_copy and ReadBack moves them the other way, both under
 * model_mutex. The inherited mutex guards the call logs only.
 */
#include <cstring>

#include "tests/video_core/buffer_cache/coherence_fixture.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

// The rasterizer's guest-memory side as the page manager sees it, over the
// test's world.
Rasterizer::Rasterizer(const Device&, AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {
}
Rasterizer::~Rasterizer() = default;
void Rasterizer::RegisterMemory(VAddr, u64) {
}
void Rasterizer::MapMemory(VAddr, u64) {
}
bool Rasterizer::IsMapped(VAddr address, u64 size) {
    return coherence_test::World::current->IsMapped(address, size);
}
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    return coherence_test::World::current->InvalidateMemory(address, size);
}
bool Rasterizer::ReadMemory(VAddr address, u64 size, bool, u64) {
    return coherence_test::World::current->ReadMemory(address, size);
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return false;
}

} // namespace Vulkan

namespace coherence_test {

// Set by the constructor and cleared by the destructor; the Rasterizer functions use it without a
// check, so a World must exist whenever they run.
World* World::current = nullptr;

World::World() : gpu_copy(kGuestSize) {
    // Set before the page manager exists, because its rasterizer calls go through this pointer.
    current = this;
    rasterizer = std::make_unique<Vulkan::Rasterizer>(Vulkan::Rasterizer::Device{}, nullptr);
    page_manager = std::make_unique<VideoCore::PageManager>(rasterizer.get());
    page_manager->OnGpuMap(kGuestBase, kGuestSize);
    tracker = std::make_unique<VideoCore::MemoryTracker>(*page_manager);
}

World::~World() {
    // Users go before what they use, and all while `current` still points here.
    tracker.reset();
    page_manager.reset();
    rasterizer.reset();
    current = nullptr;
}

bool World::IsMapped(VAddr address, u64 size) const {
    // The end is exclusive: 8 bytes at 0x42FFFFF8 end at 0x43000000 and pass. The last comparison
    // rejects a sum that wraps past zero.
    return size != 0 && address >= mapped_begin && address + size <= mapped_end &&
           address + size > address;
}

std::vector<MemoryCall> World::Upload(VAddr address, u64 size, bool written) {
    std::scoped_lock lock{model_mutex};
    std::vector<MemoryCall> runs;
    tracker->ForEachUploadRange(address, size, written, [&](VAddr run, u64 length) {
        runs.push_back({run, length});
    });
    for (const MemoryCall& run : runs) {
        if (run.address >= kGuestBase && run.address + run.size <= kGuestBase + kGuestSize) {
            std::memcpy(gpu_copy.data() + (run.address - kGuestBase),
                        alias + (run.address - kGuestBase), run.size);
        }
    }
    return runs;
}

void World::GpuWrite(VAddr address, u64 size, u8 value) {
    std::scoped_lock lock{model_mutex};
    // Brings in pending CPU bytes first, so the rest of a partly written page is current before
    // the fill covers its range.
    Upload(address, size, true);
    std::memset(gpu_copy.data() + (address - kGuestBase), value, size);
}

void World::ReadBack(VAddr address, u64 size, bool write) {
    std::scoped_lock lock{model_mutex};
    std::vector<MemoryCall> runs;
    tracker->ForEachDownloadRange(address, size, [&](VAddr run, u64 length) {
        runs.push_back({run, length});
    });
    for (const MemoryCall& run : runs) {
        // Goes through the alias, as the guest view may be unreadable, and before the unmark,
        // after which the page no longer counts as GPU-modified.
        std::memcpy(alias + (run.address - kGuestBase),
                    gpu_copy.data() + (run.address - kGuestBase), run.size);
        tracker->UnmarkRegionAsGpuModified(run.address, run.size, write);
        if (write) {
            tracker->MarkRegionAsCpuModified(run.address, run.size);
        }
    }
}

bool World::InvalidateMemory(VAddr address, u64 size) {
    {
        // Held for the log entry only: ProtectCallback locks the same mutex, so keeping it during
        // the tracker call would block.
        std::scoped_lock lock{mutex};
        invalidations.push_back({address, size});
    }
    if (!IsMapped(address, size)) {
        return false;
    }
    tracker->InvalidateRegion(address, size, size <= 8, false,
                              [&] { ReadBack(address, size, true); });
    return true;
}

bool World::ReadMemory(VAddr address, u64 size) {
    {
        std::scoped_lock lock{mutex};
        readbacks.push_back({address, size});
    }
    if (!IsMapped(address, size)) {
        return false;
    }
    ReadBack(address, size, false);
    return true;
}

void CoherenceTest::SetUp() {
    world = std::make_unique<World>();
    // Drops the protect calls logged during setup, so a test sees just its own.
    world->TakeProtects();
}

void CoherenceTest::TearDown() {
    world.reset();
}

} // namespace coherence_test
