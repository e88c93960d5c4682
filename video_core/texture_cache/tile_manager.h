#pragma once

#include <array>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
struct Image;

// Converts between guest tiling layouts and linear element order with compute shaders.
class TileManager {
public:
    struct TilingKey {
        AmdGpu::TileMode tile_mode;
        u32 num_bits;
        u32 num_samples;
        bool is_tiler;

        bool operator==(const TilingKey&) const = default;
    };
    struct TilingKeyHash {
        std::size_t operator()(const TilingKey& key) const;
    };

    // Staging memory comes from the runtime's pool, and images are read back through it.
    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime);
    ~TileManager();

    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool is_tiler);

    // The buffer range holding the image's linear data: the source itself for a linear image,
    // else staging memory written by a compute pass.
    std::pair<Buffer*, u64> DetileImage(Buffer* in_buffer, u64 in_offset, const ImageInfo& info);

    // Writes the image into the buffer at the offset in guest layout. `copies` hold one copy per
    // level with buffer offsets relative to the start of the data.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> copies, const Buffer* out_buffer,
                   u64 out_offset);

    // Tiles linear data (levels one after another) into guest layout.
    void TileBuffer(const ImageInfo& info, u32 num_mips, Buffer* linear, u64 linear_offset,
                    Buffer* out_buffer, u64 out_offset);

    std::size_t NumPipelines() const {
        return tiling_pipelines.size();
    }

private:
    void Dispatch(const ImageInfo& info, u32 num_mips, bool is_tiler, vk::Buffer tiled,
                  u64 tiled_offset, vk::Buffer linear, u64 linear_offset);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    Vulkan::StagingBufferPool& staging;
    vk::UniqueDescriptorSetLayout desc_layout;
    vk::UniquePipelineLayout pl_layout;
    std::unordered_map<TilingKey, vk::UniquePipeline, TilingKeyHash> tiling_pipelines;
    std::array<u32, 3> max_groups{65535, 65535, 65535};
};

} // namespace VideoCore
