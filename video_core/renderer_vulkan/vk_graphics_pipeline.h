#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"

namespace Vulkan {

// The pipeline of one graphics key: layouts and build data at construction, the Vulkan pipeline
// itself then or later through Compile. Almost all fixed-function state is dynamic.
class GraphicsPipeline final : public Pipeline {
public:
    static constexpr size_t MaxVertexInputs = 32;
    template <typename T>
    using VertexList = boost::container::static_vector<T, MaxVertexInputs>;

    // What pipeline persistence stores beside the key to rebuild the pipeline.
    struct SerializationSupport {
        VertexList<vk::VertexInputAttributeDescription> vertex_attributes;
        VertexList<vk::VertexInputBindingDescription> vertex_bindings;
        VertexList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        vk::PipelineMultisampleStateCreateInfo multisampling{{}, vk::SampleCountFlagBits::e1};
        std::vector<u32> tcs;
        std::vector<u32> tes;
        std::vector<u32> fragment;
    };

    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache,
                     std::span<const Shader::Info* const, 6> infos,
                     std::span<const Shader::RuntimeInfo, 6> runtime_infos,
                     const Shader::Gcn::FetchShaderData* fetch_shader,
                     std::span<const vk::ShaderModule> modules, SerializationSupport& sdata,
                     bool preloading, bool defer_compile);
    ~GraphicsPipeline() override;

    void Compile() override;

    const GraphicsPipelineKey& GetGraphicsKey() const {
        return key;
    }
    const Shader::Gcn::FetchShaderData& GetFetchShader() const {
        return fetch_shader;
    }

    // One attribute and one binding per fetch-shader attribute; attribute i reads binding i.
    // The extended form keeps each binding's divisor in the binding, the plain form lists the
    // divisors of instanced bindings apart.
    template <typename Attribute, typename Binding>
    void GetVertexInputs(VertexList<Attribute>& attributes, VertexList<Binding>& bindings,
                         VertexList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                         VertexList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                         u32 step_rate_1) const;

private:
    struct BuildData {
        SerializationSupport sdata;
        std::array<vk::ShaderModule, 6> modules{};
        vk::PipelineCache pipeline_cache{};
        bool discard_fragment{};
    };

    bool HasStage(Shader::SwStage stage) const {
        return stages[static_cast<u32>(stage)] != nullptr;
    }
    vk::PipelineColorBlendAttachmentState BlendAttachment(u32 index) const;

    GraphicsPipelineKey key;
    Shader::Gcn::FetchShaderData fetch_shader;
    std::unique_ptr<BuildData> build;
};

} // namespace Vulkan
