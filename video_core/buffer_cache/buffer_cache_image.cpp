// Texel buffers that alias images: a render target the GPU drew into holds newer bytes than guest
// memory, so a texel-buffer read of its range is served from the image.
#include <algorithm>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// HTile words with every tile marked uncompressed: a shader reading the depth metadata as a
// buffer sees plain depth, which is what the host depth image holds.
constexpr u32 HTileUncompressed = 0x0000000F;

const char* MetaTypeName(TextureCache::MetaType type) {
    switch (type) {
    case TextureCache::MetaType::CMask:
        return "CMask";
    case TextureCache::MetaType::FMask:
        return "FMask";
    case TextureCache::MetaType::HTile:
        return "HTile";
    }
    return "Unknown";
}

} // namespace

bool BufferCache::SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size) {
    if (texture_cache == nullptr || size == 0) {
        return false;
    }
    const u64 arena_offset = device_addr - arena->CpuAddr();
    if (const auto meta = texture_cache->IsMeta(device_addr)) {
        if (*meta == TextureCache::MetaType::HTile) {
            // A fill covers whole words; metadata ranges start on register-aligned addresses.
            const u64 words = u64{size} & ~u64{3};
            if (words != 0 && arena_offset % 4 == 0) {
                runtime.FillBuffer(arena, arena_offset, words, HTileUncompressed);
            }
            return true;
        }
        LOG_WARNING(Render_Vulkan, "Unhandled metadata type {}", MetaTypeName(*meta));
    }

    // The image stays registered while its contents are recorded into the arena.
    std::unique_lock<OwnedMutex> lock{texture_cache->mutex, std::defer_lock};
    if (!texture_cache->mutex.HeldByCurrentThread()) {
        lock.lock();
    }
    const ImageId id = texture_cache->FindImageFromRange(device_addr, size, true);
    if (!id) {
        return false;
    }
    Image& image = texture_cache->GetImage(id);
    const ImageInfo& info = image.info;
    // Only a range that starts where the image starts can be refilled from it; a texel buffer
    // over part of an image keeps the bytes uploaded from guest memory.
    if (info.guest_address != device_addr) {
        LOG_ERROR(Render_Vulkan, "Texel buffer aliases image subresources {:x} : {:x}",
                  device_addr, info.guest_address);
        return false;
    }
    const VAddr arena_end = arena->CpuAddr() + arena->SizeBytes();
    // The tiling pass writes the image's whole guest range, so a tiled image must fit entirely.
    if (info.props.is_tiled && device_addr + info.guest_size > arena_end) {
        LOG_ERROR(Render_Vulkan, "Image {:#x}+{:#x} runs past its arena; texel buffer not refilled",
                  device_addr, info.guest_size);
        return false;
    }
    boost::container::small_vector<vk::BufferImageCopy, ImageInfo::MAX_LEVELS> copies;
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    for (u32 level = 0; level < std::min(info.resources.levels, ImageInfo::MAX_LEVELS); ++level) {
        const ImageInfo::MipInfo& mip = info.mips_layout[level];
        if (device_addr + mip.offset + mip.size > arena_end) {
            break;
        }
        vk::Extent3D extent{std::max(info.size.width >> level, 1u),
                            std::max(info.size.height >> level, 1u),
                            info.props.is_volume ? std::max(info.size.depth >> level, 1u) : 1u};
        // Rows never run past the level's pitch, nor the level past its height.
        if (mip.pitch != 0) {
            extent.width = std::min(extent.width, mip.pitch);
        }
        if (mip.height != 0) {
            extent.height = std::min(extent.height, mip.height);
        }
        copies.push_back(vk::BufferImageCopy{mip.offset, mip.pitch, mip.height,
                                             {aspect, level, 0, info.resources.layers},
                                             {0, 0, 0}, extent});
    }
    if (copies.empty()) {
        return false;
    }
    texture_cache->GetTileManager().TileImage(image, std::span{copies.data(), copies.size()},
                                              arena, arena_offset);
    return true;
}

} // namespace VideoCore
