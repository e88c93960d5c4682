#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {
struct MemoryAllocator;
}

namespace Vulkan::HostPasses {

// The push block both upscaling passes read: four constant vectors and the sample flags.
using FsrPushBlock = std::array<u32, 20>;

// The edge-adaptive upscale's constants for a full input of `in` scaled to `out`.
FsrPushBlock FsrEasuConstants(vk::Extent2D in, vk::Extent2D out, bool square);
// The sharpening pass's constants: 2^-attenuation as a float, then twice as a half float.
FsrPushBlock FsrRcasConstants(float attenuation, bool square);
// IEEE half-float encoding, rounded to nearest even.
u16 FloatToHalf(float value);

// Spatial upscaling of a presented image: an edge-adaptive upscale to the output size, then
// optionally contrast-adaptive sharpening. Output images come from a small ring of slots, each
// rebuilt lazily after the output size changed. Not thread-safe: one thread at a time.
class FsrPass {
public:
    struct Settings {
        bool enable{true};
        bool use_rcas{true};
        // Sharpening attenuation in stops; 0 is the sharpest.
        float rcas_attenuation{0.25f};
    };

    struct Img {
        u8 id{};
        // The images must be (re)made before the slot is used.
        bool dirty{true};
        // Destroyed in reverse order: the output view and image, then the intermediary ones.
        VideoCore::UniqueImage intermediary_image;
        vk::UniqueImageView intermediary_image_view;
        VideoCore::UniqueImage output_image;
        vk::UniqueImageView output_image_view;
    };

    // Builds the sampler, layouts and both pipelines once. Fatal on failure.
    void Create(vk::Device device, MemoryAllocator* allocator, u32 num_images);

    // Records the passes when enabled and the input is smaller than the output in either
    // dimension, and returns the output view, left in SHADER_READ_ONLY_OPTIMAL; otherwise records
    // nothing and returns `input`. The input must be in SHADER_READ_ONLY_OPTIMAL. A returned
    // view stays valid for `num_images` renders at the same output size.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr);

    void ResizeAndInvalidate(u32 width, u32 height);

    // (Re)makes a slot's images at the current output size.
    void CreateImages(Img& img) const;

    // For inspection: the slots, the output size they are made for and the next slot to use.
    const std::vector<Img>& Slots() const {
        return available_imgs;
    }
    vk::Extent2D CurrentSize() const {
        return cur_size;
    }
    u32 CurrentImage() const {
        return cur_image;
    }

private:
    vk::Device device{};
    MemoryAllocator* allocator{};
    u32 num_images{};
    vk::UniqueDescriptorSetLayout descriptor_set_layout;
    vk::UniqueSampler sampler;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline easu_pipeline;
    vk::UniquePipeline rcas_pipeline;
    vk::Extent2D cur_size{};
    u32 cur_image{};
    std::vector<Img> available_imgs;
};

} // namespace Vulkan::HostPasses
