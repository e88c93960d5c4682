#pragma once

#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

// The pipeline of one compute shader permutation: layouts at construction, the pipeline itself
// then or later through Compile.
class ComputePipeline final : public Pipeline {
public:
    struct SerializationSupport {
        u32 dummy;
    };

    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey compute_key, const Shader::Info& info,
                    vk::ShaderModule module, const SerializationSupport& sdata, bool preloading,
                    bool defer_compile);
    ~ComputePipeline() override;

    void Compile() override;

    ComputePipelineKey Key() const {
        return compute_key;
    }

private:
    ComputePipelineKey compute_key;
    vk::ShaderModule module;
    vk::PipelineCache vk_pipeline_cache;
};

} // namespace Vulkan
