#pragma once
// A texture cache on the software device over real guest memory (the buffer cache tests' guest
// mapping, with real write faults); the rasterizer answers for the mapped range and hands CPU
// writes to the cache.
#include <memory>
#include <vector>

#include "tests/video_core/buffer_cache/guest_mapping.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/test_device.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace texture_cache_test {

// In the low 2 GiB, where no sanitizer keeps its own memory.
constexpr VAddr kBase = 0x6000'0000;
constexpr u64 kGuestSize = 64ull << 20;

using coherence_test::GuardedStore;

class TextureCacheTest : public Vulkan::Test::VulkanTest {
protected:
    using BindingType = VideoCore::TextureCache::BindingType;
    using ImageDesc = VideoCore::TextureCache::ImageDesc;

    TextureCacheTest();
    // A cache that reads the device's memory budget and usage from `budget`.
    explicit TextureCacheTest(VideoCore::MemoryBudgetSource budget);
    ~TextureCacheTest() override;

    void TearDown() override;

    u8* Guest(VAddr address) const {
        return memory.guest + (address - kBase);
    }
    u8* Alias(VAddr address) const {
        return memory.alias + (address - kBase);
    }

    // A single-sample 2D surface at kBase + offset.
    static VideoCore::ImageInfo Surface(VAddr offset, u32 width, u32 height,
                                        vk::Format format = vk::Format::eR8G8B8A8Unorm,
                                        u32 levels = 1, u32 layers = 1,
                                        AmdGpu::TileMode mode = AmdGpu::TileMode::DisplayLinearAligned);
    static ImageDesc Desc(const VideoCore::ImageInfo& info, BindingType type = BindingType::Texture);
    VideoCore::ImageId Find(const VideoCore::ImageInfo& info, BindingType type = BindingType::Texture,
                            bool exact_fmt = false);
    VideoCore::Image& Img(VideoCore::ImageId id) {
        return const_cast<VideoCore::Image&>(cache->Images()[id]);
    }
    // Level 0 (all layers) of the image as tightly packed texels.
    std::vector<u8> ReadImage(VideoCore::ImageId id, u32 level = 0);
    // Fills level 0 of the image with `value` on the GPU, as rendering would.
    void GpuFill(VideoCore::ImageId id, u32 value);
    // Submits `n` empty ticks.
    void Advance(u32 n);
    u32 Watchers(VAddr address);
    // `count` images of 4 KiB each from `offset`, looked up before the current tick.
    std::vector<VideoCore::ImageId> MakeImages(u32 count, VAddr offset = 0) {
        std::vector<VideoCore::ImageId> ids;
        for (u32 i = 0; i < count; ++i) {
            ids.push_back(Find(Surface(offset + i * 0x1000, 32, 32)));
        }
        Advance(1);
        return ids;
    }
    // How many of `ids` are still live and registered.
    u32 Registered(const std::vector<VideoCore::ImageId>& ids) {
        u32 n = 0;
        for (const VideoCore::ImageId id : ids) {
            n += cache->IsLive(id) && (Img(id).flags & VideoCore::ImageFlagBits::Registered) ? 1 : 0;
        }
        return n;
    }

    coherence_test::GuestMapping memory{kBase, kGuestSize};
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    std::unique_ptr<VideoCore::PageManager> page_manager;
    Vulkan::Scheduler scheduler{instance()};
    Vulkan::Runtime runtime{instance(), scheduler};
    std::unique_ptr<VideoCore::TextureCache> cache;
};

} // namespace texture_cache_test
