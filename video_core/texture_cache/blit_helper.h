#pragma once

#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

// Copies between images that Vulkan copy commands cannot connect, because source and
// destination differ in sample count or aspect, as full-screen draws. The caller moves the
// source to the shader-read-only layout and the destination to its attachment layout first, and
// keeps both images alive until the recorded work has run.
class BlitHelper {
public:
    struct MsPipelineKey {
        u32 num_samples;
        vk::Format attachment_format;
        bool src_msaa;

        bool operator==(const MsPipelineKey&) const = default;
    };

    BlitHelper(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler);
    ~BlitHelper();

    BlitHelper(const BlitHelper&) = delete;
    BlitHelper& operator=(const BlitHelper&) = delete;

    // Sample i of every destination pixel receives channel i of the source texel.
    void ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples, vk::Format src_format,
                                   vk::Format dst_format, vk::Image source, vk::Image dest);

    // Draws the source into a destination of `num_samples` samples: sample by sample from a
    // multisampled source, or the one texel into every sample from a single-sampled one.
    void CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                             bool src_msaa, vk::Image source, vk::Image dest);

    std::size_t NumPipelines() const {
        return color_to_ms_depth_pl.size() + ms_image_copy_pl.size();
    }

private:
    using PipelineCache = std::vector<std::pair<MsPipelineKey, vk::UniquePipeline>>;

    void CreateShaders();
    void CreatePipelineLayouts();
    vk::Pipeline GetPipeline(const MsPipelineKey& key, bool to_depth);
    vk::UniquePipeline CreatePipeline(const MsPipelineKey& key, bool to_depth) const;
    void Draw(const MsPipelineKey& key, bool to_depth, u32 width, u32 height, vk::Image source,
              vk::Format src_format, vk::Image dest);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::UniqueDescriptorSetLayout single_texture_descriptor_set_layout;
    vk::UniquePipelineLayout single_texture_pl_layout;
    vk::UniqueShaderModule fs_tri_vertex;
    vk::UniqueShaderModule color_to_ms_depth_frag;
    vk::UniqueShaderModule src_msaa_copy_frag;
    vk::UniqueShaderModule src_non_msaa_copy_frag;
    PipelineCache color_to_ms_depth_pl;
    PipelineCache ms_image_copy_pl;
};

// The sample-count bit of a count of 1, 2, 4, 8 or 16; any other count is fatal.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples);

} // namespace VideoCore
