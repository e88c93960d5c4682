#pragma once

#include "video_core/renderer_vulkan/host_passes/pp_settings.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::HostPasses {

// Last step on the game image before presentation: one full-screen triangle that samples the
// input bilinearly, scales it to the frame and writes the sRGB-encoded output. Keeps no per-frame
// state; the objects it owns never change after creation.
class PostProcessingPass {
public:
    using Settings = PostProcessingSettings;

    // Builds the pipeline for colour attachments of `output_format`. Fatal on failure.
    void Create(vk::Device device, vk::Format output_format);

    // Records the pass. The input must be in SHADER_READ_ONLY_OPTIMAL and ready for fragment
    // reads, the frame image in COLOR_ATTACHMENT_OPTIMAL; the frame image is left in GENERAL with
    // its writes visible to fragment-shader reads.
    void Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Image frame_image,
                vk::ImageView frame_view, u32 width, u32 height, Settings settings) const;

private:
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_set_layout;
    vk::UniqueSampler sampler;
};

} // namespace Vulkan::HostPasses
