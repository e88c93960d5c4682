/*
 * Builds the Vulkan pipeline of one compute shader. The constructor registers the shader's info
 * and creates the layouts, then either compiles at once or leaves that to a later Compile call.
 * Compile creates the pipeline, puts it in place of an earlier one, marks it ready and adds the
 * time spent to the performance counters.
 */
#include <stdexcept>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey compute_key_,
                                 const Shader::Info& info, vk::ShaderModule module_,
                                 const SerializationSupport&, bool, bool defer_compile)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, true}, compute_key{compute_key_},
      module{module_}, vk_pipeline_cache{pipeline_cache} {
    // Kept as a pointer, so `info` must outlive every use of `stages`.
    stages[static_cast<u32>(Shader::SwStage::Compute)] = &info;

    CreateDescSetLayout();

    if (!defer_compile) {
        Compile();
    }
}

ComputePipeline::~ComputePipeline() = default;

void ComputePipeline::Compile() {
    const u64 start = Common::Perf::NowNs();
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{64};
    vk::PipelineShaderStageCreateInfo stage{{}, vk::ShaderStageFlagBits::eCompute, module, "main"};
    // Without support `pNext` stays null and the driver chooses the subgroup size. `subgroup_size`
    // is chained by address, so it has to stay in scope until the create call below.
    if (instance.IsSubgroupSize64Supported()) {
        stage.pNext = &subgroup_size;
    }
    const vk::ComputePipelineCreateInfo create_info{{}, stage, pipeline_layout};
    auto [result, created] =
        instance.GetDevice().createComputePipeline(vk_pipeline_cache, create_info);
    // Throwing before the handle is replaced leaves an earlier `pipeline` in place and skips
    // MarkReady.
    if (result != vk::Result::eSuccess) {
        throw std::runtime_error(fmt::format("Failed to create compute pipeline of {}: {}",
                                             GetDebugString(), vk::to_string(result)));
    }
    SetObjectName(instance.GetDevice(), created, "Compute Pipeline {} {}", GetDebugString(),
                  "optimized");
    // A repeated Compile replaces the handle; Vulkan requires that no pending work still uses the
    // one destroyed.
    if (pipeline) {
        instance.GetDevice().destroyPipeline(pipeline);
    }
    pipeline = created;
    MarkReady();
    Common::Perf::Add(Common::Perf::Counter::PipelineCreates, 1);
    Common::Perf::Add(Common::Perf::Counter::PipelineCreateNs, Common::Perf::NowNs() - start);
}

} // namespace Vulkan
