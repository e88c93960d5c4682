/*
 * Builds the environment in which the texture cache tests run: a cache, page manager and
 * rasterizer over a fixed guest range, all driven from the test's own thread. The BufferCache and
 * Rasterizer members defined here are reduced to what that range needs. A CPU write reported to
 * the rasterizer is checked against the range and passed on to the current cache through a
 * file-level pointer, which the fixture sets last on construction and clears first on destruction.
 * The helpers describe surfaces, look them up, and record GPU clears and copies through the shared
 * scheduler, so tests can compare image contents with expected bytes.
 */
#include "tests/video_core/texture_cache/texture_cache_fixture.h"

#include "tools/tiling/tiling_reference.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"

// After vk_common.h, which configures Vulkan-Hpp.
#include <vulkan/vulkan_format_traits.hpp>

namespace texture_cache_test {
namespace {
// Does not own the cache. It holds one pointer, so only one fixture can receive writes at a time,
// and it is null whenever no fully built cache exists.
VideoCore::TextureCache* g_cache = nullptr;
} // namespace
} // namespace texture_cache_test

namespace VideoCore {

// The tests' thread is the command processor that owns the caches.
bool BufferCache::IsCpThread() const {
    return true;
}
// Runs the function before returning, so callers that wait for the result and callers that do not
// see the same order.
void BufferCache::RunOnCpThread(bool, const std::function<void()>& func) {
    func();
}

} // namespace VideoCore

namespace Vulkan {

// The rasterizer's guest-memory side as the page manager sees it: the test's guest range is
// mapped, and CPU writes reach the texture cache.
Rasterizer::Rasterizer(const Device&, AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {}
Rasterizer::~Rasterizer() = default;
// Mapping calls do nothing because the range is fixed; the fixture announces it to the page
// manager itself.
void Rasterizer::RegisterMemory(VAddr, u64) {}
void Rasterizer::MapMemory(VAddr, u64) {}
// The end is exclusive: the range stops at 0x64000000, so one byte at 0x63FFFFFF is mapped and two
// bytes from there are not. An empty range counts as unmapped.
bool Rasterizer::IsMapped(VAddr address, u64 size) {
    using texture_cache_test::kBase;
    return size != 0 && address >= kBase && address + size <= kBase + texture_cache_test::kGuestSize;
}
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    if (!IsMapped(address, size)) {
        return false;
    }
    // The pointer is null while the cache is being built or torn down. The write is still reported
    // as handled, because the address is mapped.
    if (texture_cache_test::g_cache != nullptr) {
        texture_cache_test::g_cache->InvalidateMemory(address, size);
    }
    return true;
}
// Nothing is downloaded; the answer only tells whether the range is mapped.
bool Rasterizer::ReadMemory(VAddr address, u64 size, bool, u64) {
    return IsMapped(address, size);
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return false;
}

} // namespace Vulkan

namespace texture_cache_test {

using namespace VideoCore;

// Collection here runs on the thresholds the tests set: a device that reports its memory
// budget would move them with the memory the machine has free.
TextureCacheTest::TextureCacheTest()
    : TextureCacheTest([] { return std::optional<MemoryBudgetReading>{}; }) {}

// The order follows the dependencies: the page manager keeps to the rasterizer, the cache to the
// page manager, and the guest range is mapped before the cache exists.
TextureCacheTest::TextureCacheTest(MemoryBudgetSource budget) {
    rasterizer = std::make_unique<Vulkan::Rasterizer>(Vulkan::Rasterizer::Device{}, nullptr);
    page_manager = std::make_unique<PageManager>(rasterizer.get());
    page_manager->OnGpuMap(kBase, kGuestSize);
    cache = std::make_unique<TextureCache>(instance(), scheduler, runtime, nullptr, nullptr,
                                           *page_manager, std::move(budget));
    g_cache = cache.get();
}

TextureCacheTest::~TextureCacheTest() {
    // Cleared first, so a write arriving during teardown cannot reach a cache that is being
    // destroyed. The objects then go in reverse order of construction, while the scheduler and
    // runtime are still alive.
    g_cache = nullptr;
    cache.reset();
    page_manager.reset();
    rasterizer.reset();
}

// Runs before the destructor, so deferred releases of image slots and samplers execute while the
// cache they belong to still exists.
void TextureCacheTest::TearDown() {
    scheduler.Finish();
    scheduler.PopPendingOperations();
    VulkanTest::TearDown();
}

ImageInfo TextureCacheTest::Surface(VAddr offset, u32 width, u32 height, vk::Format format,
                                    u32 levels, u32 layers, AmdGpu::TileMode mode) {
    // blockSize is in bytes: eR8G8B8A8Unorm gives 4, hence 32 bits.
    const u32 bits = static_cast<u32>(vk::blockSize(format)) * 8;
    ImageInfo info = TilingReference::Surface(mode, bits, width, height, levels, layers);
    info.pixel_format = format;
    info.guest_address = kBase + offset;
    if (layers > 1) {
        info.type = AmdGpu::ImageType::Color2DArray;
    }
    return info;
}

TextureCache::ImageDesc TextureCacheTest::Desc(const ImageInfo& info, BindingType type) {
    ImageDesc desc;
    desc.info = info;
    desc.type = type;
    desc.view_info.format = info.pixel_format;
    // The view spans all levels and layers of the surface; a lookup that lands inside a larger
    // image may move its base.
    desc.view_info.range.extent = info.resources;
    desc.view_info.type = info.type;
    return desc;
}

ImageId TextureCacheTest::Find(const ImageInfo& info, BindingType type, bool exact_fmt) {
    // The description is local, so any change the lookup makes to the view is lost. Tests that
    // check the view call FindImage with their own description.
    ImageDesc desc = Desc(info, type);
    return cache->FindImage(desc, exact_fmt);
}

std::vector<u8> TextureCacheTest::ReadImage(ImageId id, u32 level) {
    Image& image = Img(id);
    const ImageInfo& info = image.info;
    // Zero row length and image height mean tightly packed rows. Extents are clamped to 1 because
    // a small side shifts to zero: 4 >> 3 is 0, yet that level is one texel wide.
    const vk::BufferImageCopy region{
        0, 0, 0, {vk::ImageAspectFlagBits::eColor, level, 0, info.resources.layers}, {},
        vk::Extent3D{std::max(info.size.width >> level, 1u),
                     std::max(info.size.height >> level, 1u), 1}};
    const u64 size = Vulkan::BufferImageCopySize(region, info.pixel_format);
    Buffer download{instance(), 0, size, MemoryType::HostCached, "texture cache test read"};
    // Copies and clears are not allowed inside a render pass, so any open one is ended first.
    scheduler.EndRendering();
    if (runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead)) {
        runtime.FlushBarriers();
    }
    scheduler.Recorder().copyImageToBuffer(image.GetImage(), vk::ImageLayout::eTransferSrcOptimal,
                                           download.Handle(), std::span{&region, 1});
    // The copy is only recorded until here. Finish submits it and waits, and Invalidate then makes
    // the GPU's writes visible to the CPU in cached memory.
    scheduler.Finish();
    download.Invalidate(0, size);
    // The bytes are copied out because the download buffer is destroyed on return.
    return {download.Mapped(), download.Mapped() + size};
}

void TextureCacheTest::GpuFill(ImageId id, u32 value) {
    Image& image = Img(id);
    scheduler.EndRendering();
    if (runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal,
                        vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite)) {
        runtime.FlushBarriers();
    }
    vk::ClearColorValue color{};
    for (u32 c = 0; c < 4; ++c) {
        // The lowest byte goes to the first component: 0x11223344 gives red 0x44 / 255 and alpha
        // 0x11 / 255, so an 8-bit RGBA image reads back as 44 33 22 11.
        color.float32[c] = static_cast<float>((value >> (8 * c)) & 0xFF) / 255.0f;
    }
    // The clear covers every level and layer of the image, not just level 0.
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0,
                                          image.info.resources.levels, 0,
                                          image.info.resources.layers};
    scheduler.Recorder().clearColorImage(image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
                                         color, std::span{&range, 1});
}

void TextureCacheTest::Advance(u32 n) {
    for (u32 i = 0; i < n; ++i) {
        // Each flush closes one scheduler tick without waiting for the GPU to complete it.
        scheduler.Flush();
    }
}

u32 TextureCacheTest::Watchers(VAddr address) {
    const auto counts = page_manager->GetPageCounts(address);
    // A page the manager has no counts for is reported as having no watchers.
    return counts ? counts->write_watchers : 0;
}

} // namespace texture_cache_test
