// What a native Vulkan renderer records for the scenes the draw benchmark sends through the
// command processor: its own pipelines (from GLSL), targets, textures and buffers, and for every
// guest draw one draw command plus the state commands the scene needs (a push descriptor for a
// constant block or a texture that changes, a pipeline bind where the pipeline changes), into one
// command buffer of a pool that is reset and reused round after round.
#pragma once

#include <functional>
#include <vector>

#include "common/types.h"
#include "scene_sizes.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace KelBench {

class NativeRenderer {
public:
    // Each per-draw constant block is 16 bytes read at the start of a slot the device's uniform
    // offset alignment allows.
    static constexpr u32 ConstantStride = 256;

    explicit NativeRenderer(const Vulkan::Instance& instance);
    ~NativeRenderer();
    NativeRenderer(const NativeRenderer&) = delete;
    NativeRenderer& operator=(const NativeRenderer&) = delete;

    bool Ready() const {
        return ready;
    }

    // Begins the command buffer, records `scene`, ends and resets it; the CPU time of this thread
    // over all of that, in nanoseconds.
    u64 Round(const std::function<void(vk::CommandBuffer)>& scene);

    // The scenes, each as many draws as the guest's version of it makes.
    void IdenticalDraws(vk::CommandBuffer cmd, u32 draws) const;
    void ConstantPerDraw(vk::CommandBuffer cmd, u32 draws) const;
    void TexturePerDraw(vk::CommandBuffer cmd, u32 draws) const;
    void AlternatingPipelines(vk::CommandBuffer cmd, u32 draws) const;
    // `Scene::Targets` passes of `draws_per_pass` indexed draws with a constant block each, the first
    // pass's target cleared as it begins.
    void MixedFrame(vk::CommandBuffer cmd, u32 draws_per_pass) const;

private:
    struct Image {
        vk::Image image;
        vk::ImageView view;
        vk::DeviceMemory memory;
    };

    vk::DeviceMemory Allocate(vk::MemoryRequirements needs, vk::MemoryPropertyFlags flags);
    Image MakeImage(vk::ImageUsageFlags usage);
    vk::Buffer MakeBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage);
    vk::Pipeline MakePipeline(const char* vertex, const char* fragment, vk::PipelineLayout layout);
    void BeginPass(vk::CommandBuffer cmd, u32 target, bool clear) const;
    void PushConstantBlock(vk::CommandBuffer cmd, u32 draw) const;

    vk::Device device;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    bool ready = false;

    vk::CommandPool pool;
    vk::CommandBuffer cmd;
    std::vector<vk::DeviceMemory> memories;
    std::vector<Image> targets;
    std::vector<Image> textures;
    vk::Sampler sampler;
    vk::Buffer constants;
    vk::Buffer indices;
    vk::DescriptorSetLayout constant_set;
    vk::DescriptorSetLayout texture_set;
    vk::PipelineLayout plain_layout;
    vk::PipelineLayout constant_layout;
    vk::PipelineLayout texture_layout;
    vk::Pipeline uv_pipeline;
    vk::Pipeline colour_pipeline;
    vk::Pipeline constant_pipeline;
    vk::Pipeline texture_pipeline;
};

} // namespace KelBench
