/*
 * Turns a guest graphics state key and its shader modules into a Vulkan graphics pipeline in two
 * phases. The constructor gathers what creation needs: vertex input, multisampling and generated
 * helper shaders go into the caller's SerializationSupport, and a copy is kept in a BuildData
 * object. Compile then reads that copy and the key, builds the Vulkan state structures on its
 * stack, creates the pipeline and drops the BuildData. Compile runs inside the constructor unless
 * the caller defers it, in which case the object has no pipeline handle until Compile has
 * succeeded. State listed as dynamic is not baked in and has to be set when commands are recorded.
 */
#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using Shader::SwStage;

// The stage value is used directly as a slot number in the six-entry module and runtime info
// arrays, so a stage passed here must have a value below 6.
constexpr u32 Index(SwStage stage) {
    return static_cast<u32>(stage);
}

// Vulkan has no rectangle or quad list topology, so these two types are drawn as patches through
// tessellation stages. The constructor and Compile both ask this function; the answers must agree,
// or Compile would add a helper stage whose code was never generated.
bool IsRectOrQuadList(AmdGpu::PrimitiveType type) {
    return type == AmdGpu::PrimitiveType::RectList || type == AmdGpu::PrimitiveType::QuadList;
}

// Min and max ignore the blend factors; the two factor pairs that only pick one side are
// expressed as an add instead.
void ResolveDegenerateMinMax(vk::BlendOp& op, vk::BlendFactor& src, vk::BlendFactor& dst) {
    // Other operations do use their factors, so they are left untouched.
    if (op != vk::BlendOp::eMin && op != vk::BlendOp::eMax) {
        return;
    }
    const bool max = op == vk::BlendOp::eMax;
    // The result keeps what the guest equation gives for values of zero or above. With factors one
    // and zero, max(s * 1, d * 0) is s, written as s * 1 + d * 0, while min(s * 1, d * 0) is 0,
    // written as s * 0 + d * 0.
    if (src == vk::BlendFactor::eOne && dst == vk::BlendFactor::eZero) {
        op = vk::BlendOp::eAdd;
        src = max ? vk::BlendFactor::eOne : vk::BlendFactor::eZero;
        dst = vk::BlendFactor::eZero;
    } else if (src == vk::BlendFactor::eZero && dst == vk::BlendFactor::eOne) {
        op = vk::BlendOp::eAdd;
        src = vk::BlendFactor::eZero;
        // The mirrored case: max(s * 0, d * 1) leaves the destination unchanged, and min gives 0
        // again.
        dst = max ? vk::BlendFactor::eOne : vk::BlendFactor::eZero;
    }
}

// True for a min or max whose factors are anything but one and one, the only pair for which
// ignoring the factors changes nothing.
bool IsMinMaxWithFactors(vk::BlendOp op, vk::BlendFactor src, vk::BlendFactor dst) {
    return (op == vk::BlendOp::eMin || op == vk::BlendOp::eMax) &&
           !(src == vk::BlendFactor::eOne && dst == vk::BlendFactor::eOne);
}

// Without an exported alpha the source alpha is one.
vk::BlendFactor WithoutSourceAlpha(vk::BlendFactor factor) {
    switch (factor) {
    case vk::BlendFactor::eSrcAlpha:
        return vk::BlendFactor::eOne;
    // With a source alpha of one, 1 - 1 leaves zero.
    case vk::BlendFactor::eOneMinusSrcAlpha:
        return vk::BlendFactor::eZero;
    default:
        return factor;
    }
}

} // namespace

// Collects the build inputs and, unless defer_compile is set, creates the pipeline at once. sdata
// works in both directions: for a new pipeline it is filled here so that the caller can store it,
// and with preloading set it must already hold the vertex input, multisampling and tessellation
// data. The runtime infos are read only during this call, so whatever Compile needs from them has
// to be copied into build first.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_,
                                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                   const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache,
                                   std::span<const Shader::Info* const, 6> infos,
                                   std::span<const Shader::RuntimeInfo, 6> runtime_infos,
                                   const Shader::Gcn::FetchShaderData* fetch_shader_,
                                   std::span<const vk::ShaderModule> modules,
                                   SerializationSupport& sdata, bool preloading,
                                   bool defer_compile)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, false}, key{key_} {
    // A null pointer is accepted and leaves the member as it was initialised.
    if (fetch_shader_ != nullptr) {
        fetch_shader = *fetch_shader_;
    }
    // This comes before the stage queries further down, such as GetStage in GetVertexInputs, which
    // work on the stages of this pipeline.
    std::copy(infos.begin(), infos.end(), stages.begin());
    CreateDescSetLayout(std::min<u32>(key.num_color_attachments, 8));

    // The fragment slot is read even when the pipeline has no fragment stage, since
    // clip_distance_emulation is tested in just that case. The caller therefore has to fill it
    // regardless.
    const auto& fs_info = runtime_infos[Index(SwStage::Fragment)].hw.fs;
    if (!preloading) {
        // With dynamic vertex input the layout is supplied at draw time and Compile passes no
        // vertex input state, so there is nothing to gather.
        if (!instance.IsVertexInputDynamicState()) {
            const auto& vs = runtime_infos[Index(SwStage::Vertex)].sw.vs;
            // GetVertexInputs also returns the guest buffers, but pipeline creation needs only the
            // layout, so this list is discarded.
            VertexList<AmdGpu::Buffer> guest_buffers;
            GetVertexInputs(sdata.vertex_attributes, sdata.vertex_bindings, sdata.divisors,
                            guest_buffers, vs.step_rate_0, vs.step_rate_1);
        }
        sdata.multisampling = vk::PipelineMultisampleStateCreateInfo{};
        // The two masks are intersected because one sample count has to suit both colour and depth
        // attachments.
        sdata.multisampling.rasterizationSamples = LiverpoolToVK::NumSamples(
            key.num_samples, instance.GetColorSampleCounts() & instance.GetDepthSampleCounts());
        sdata.multisampling.sampleShadingEnable =
            fs_info.addr_flags.persp_sample_ena || fs_info.addr_flags.linear_sample_ena;
        if (IsRectOrQuadList(key.prim_type)) {
            using Shader::Backend::SPIRV::AuxShaderType;
            using Shader::Backend::SPIRV::EmitAuxilaryTessShader;
            // A helper is generated only for a tessellation stage the guest does not provide. The
            // two stages are tested separately, matching the separate tests in Compile.
            if (!HasStage(SwStage::TessellationControl)) {
                sdata.tcs = EmitAuxilaryTessShader(key.prim_type == AmdGpu::PrimitiveType::QuadList
                                                       ? AuxShaderType::QuadListTCS
                                                       : AuxShaderType::RectListTCS,
                                                   fs_info);
            }
            if (!HasStage(SwStage::TessellationEval)) {
                sdata.tes = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs_info);
            }
        }
    }
    // Stored pipelines do not carry the discard shader: a loaded one makes it again from its
    // vertex stage's runtime info, as a new one does.
    if (!HasStage(SwStage::Fragment) && fs_info.clip_distance_emulation) {
        sdata.fragment = Shader::Backend::SPIRV::EmitDiscardFragmentShader(
            runtime_infos[Index(SwStage::Vertex)].hw.vs.outputs);
    }
    build = std::make_unique<BuildData>();
    // Taken after the last write to sdata, including the discard shader. Because it is a copy, a
    // deferred Compile does not depend on the caller's object still existing.
    build->sdata = sdata;
    // At most six handles fit. Slots beyond a shorter span keep their initial value, and Compile
    // reads a slot only when HasStage reports that stage.
    std::copy_n(modules.begin(), std::min<size_t>(modules.size(), 6), build->modules.begin());
    build->pipeline_cache = pipeline_cache;
    // Repeats the condition that guarded the shader above, because the runtime infos are not kept
    // for Compile to test again.
    build->discard_fragment = !HasStage(SwStage::Fragment) && fs_info.clip_distance_emulation;

    if (!defer_compile) {
        Compile();
    }
}

// Any BuildData still held, because Compile never ran or threw an exception, is freed along with
// the object.
GraphicsPipeline::~GraphicsPipeline() = default;

// Translates the fetch shader's attributes into Vulkan vertex input descriptions and collects the
// matching guest buffers. Entries are appended, so the lists should start empty: position i in
// attributes, bindings and guest_buffers then belongs to location i and binding i. With no fetch
// shader code or no attributes, nothing is added.
template <typename Attribute, typename Binding>
void GraphicsPipeline::GetVertexInputs(
    VertexList<Attribute>& attributes, VertexList<Binding>& bindings,
    VertexList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
    VertexList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1) const {
    using Step = Shader::Gcn::VertexAttribute::InstanceIdType;
    // The extended binding type has a divisor field of its own. The plain one does not and needs
    // an entry in the separate divisors list.
    constexpr bool Extended = std::is_same_v<Binding, vk::VertexInputBindingDescription2EXT>;
    if (fetch_shader.size == 0 || fetch_shader.attributes.empty()) {
        return;
    }
    const Shader::Info& vs_info = GetStage(SwStage::Vertex);
    // Attributes past MaxVertexInputs are dropped, which bounds the number of entries added to
    // each list.
    const size_t count = std::min(fetch_shader.attributes.size(), MaxVertexInputs);
    for (u32 i = 0; i < count; ++i) {
        const Shader::Gcn::VertexAttribute& attribute = fetch_shader.attributes[i];
        // The format and stride come from the guest buffer descriptor, not from the attribute, so
        // the descriptor has to be readable through the vertex stage info at this point.
        const AmdGpu::Buffer buffer = attribute.GetSharp(vs_info);
        const auto step = static_cast<Step>(attribute.instance_data);
        const vk::Format format =
            LiverpoolToVK::SurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
        const vk::VertexInputRate rate =
            step != Step::None ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        // An attribute with OverStepRate0 and a step_rate_0 of 4 advances once every four
        // instances. Any step type other than the two step rates gets a divisor of 1.
        const u32 divisor = step == Step::OverStepRate0   ? step_rate_0
                            : step == Step::OverStepRate1 ? step_rate_1
                                                          : 1;
        Attribute& out_attribute = attributes.emplace_back();
        out_attribute.location = i;
        // Each attribute has its own binding, even where several read the same guest buffer, which
        // is why its offset can stay zero.
        out_attribute.binding = i;
        out_attribute.format = format;
        out_attribute.offset = 0;
        Binding& out_binding = bindings.emplace_back();
        out_binding.binding = i;
        out_binding.stride = buffer.GetStride();
        out_binding.inputRate = rate;
        if constexpr (Extended) {
            out_binding.divisor = divisor;
        } else if (step != Step::None) {
            // Only instanced bindings are listed. If attribute 1 uses a step rate of 4, the entry
            // is {1, 4}; per-vertex bindings get none, and an empty list lets Compile leave the
            // divisor structure out.
            divisors.push_back({i, divisor});
        }
        guest_buffers.push_back(buffer);
    }
}

// The template body is in this source file, so both supported type pairs are instantiated here for
// callers elsewhere. This pair serves static pipeline state and is the one the constructor uses.
template void GraphicsPipeline::GetVertexInputs(
    VertexList<vk::VertexInputAttributeDescription>&, VertexList<vk::VertexInputBindingDescription>&,
    VertexList<vk::VertexInputBindingDivisorDescriptionEXT>&, VertexList<AmdGpu::Buffer>&, u32,
    u32) const;
// The extended pair matches the structures used when vertex input is set dynamically.
template void GraphicsPipeline::GetVertexInputs(
    VertexList<vk::VertexInputAttributeDescription2EXT>&,
    VertexList<vk::VertexInputBindingDescription2EXT>&,
    VertexList<vk::VertexInputBindingDivisorDescriptionEXT>&, VertexList<AmdGpu::Buffer>&, u32,
    u32) const;

// Builds the blend state of one colour attachment from the key. Compile calls it for bound
// attachments only; index selects entries in several key arrays as well as a group of four bits in
// the shader mask.
vk::PipelineColorBlendAttachmentState GraphicsPipeline::BlendAttachment(u32 index) const {
    const AmdGpu::BlendControl& control = key.blend_controls[index];
    const Shader::PsColorBuffer& buffer = key.color_buffers[index];
    vk::BlendFactor src = LiverpoolToVK::BlendFactor(control.color_src_factor);
    vk::BlendFactor dst = LiverpoolToVK::BlendFactor(control.color_dst_factor);
    const vk::BlendOp op = LiverpoolToVK::BlendOp(control.color_func);
    // Alpha follows the colour equation unless the guest enables a separate one.
    vk::BlendFactor alpha_src = src;
    vk::BlendFactor alpha_dst = dst;
    vk::BlendOp alpha_op = op;
    if (control.separate_alpha_blend) {
        alpha_src = LiverpoolToVK::BlendFactor(control.alpha_src_factor);
        alpha_dst = LiverpoolToVK::BlendFactor(control.alpha_dst_factor);
        alpha_op = LiverpoolToVK::BlendOp(control.alpha_func);
    }
    // Done before the check below, so an alpha min or max that reduces to an add does not cause a
    // warning.
    ResolveDegenerateMinMax(alpha_op, alpha_src, alpha_dst);
    if ((IsMinMaxWithFactors(op, src, dst) && !buffer.blend_self_scale) ||
        IsMinMaxWithFactors(alpha_op, alpha_src, alpha_dst)) {
        LOG_WARNING(Render_Vulkan,
                    "Unimplemented use of min/max blend op with blend factor not equal to one.");
    }
    // The scaling is part of the shader output here, so the colour factors are replaced with one.
    // The alpha factors stay as they are.
    if (buffer.blend_self_scale) {
        LOG_WARNING(Render_Vulkan,
                    "Emulating scaled min/max blend with squared shader output on attachment {}",
                    index);
        src = vk::BlendFactor::eOne;
        dst = vk::BlendFactor::eOne;
    }
    // The mask has four bits per attachment, with alpha as the highest. For attachment 2 the shift
    // is 4 * 2 + 3 = 11, so bit 11 tells whether the shader exports alpha there.
    if (((key.cb_shader_mask.raw >> (4 * index + 3)) & 1) == 0) {
        src = WithoutSourceAlpha(src);
        dst = WithoutSourceAlpha(dst);
    }
    constexpr vk::ColorComponentFlags All =
        vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
        vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    // When the write mask is dynamic, Vulkan ignores the value given here and the real mask is set
    // at record time. Otherwise the mask from the key is baked in.
    return vk::PipelineColorBlendAttachmentState{
        static_cast<bool>(control.enable),
        src,
        dst,
        op,
        alpha_src,
        alpha_dst,
        alpha_op,
        instance.IsDynamicColorWriteMaskSupported()
            ? All
            : vk::ColorComponentFlags{key.write_masks[index]},
    };
}

// Creates the Vulkan pipeline from build and the key. It can succeed only once per object, because
// success releases build, which the first lines dereference. On failure it throws, leaving the
// handle unset, build in place and MarkReady uncalled.
void GraphicsPipeline::Compile() {
    const u64 start = Common::Perf::NowNs();
    const vk::Device device = instance.GetDevice();
    const SerializationSupport& sdata = build->sdata;

    vk::PipelineVertexInputStateCreateInfo vertex_input{{}, sdata.vertex_bindings,
                                                        sdata.vertex_attributes};
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{sdata.divisors};
    // The divisor structure is chained only when it has entries, so pipelines without instanced
    // attributes do not involve the extension.
    if (!sdata.divisors.empty()) {
        vertex_input.pNext = &divisor_state;
    }
    // Topology is not among the dynamic states below, so a different primitive type needs a
    // different pipeline.
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, LiverpoolToVK::PrimitiveType(key.prim_type), false};
    // A rectangle arrives as three vertices and a quad as four, and each forms one patch. For
    // other types the guest's own patch size applies.
    const u32 control_points = key.prim_type == AmdGpu::PrimitiveType::RectList   ? 3
                               : key.prim_type == AmdGpu::PrimitiveType::QuadList ? 4
                                                                                  : key.patch_control_points;
    const vk::PipelineTessellationStateCreateInfo tessellation{{}, control_points};

    // Without the depth-clip-enable state a clamp would also turn clipping off.
    const bool depth_clamp =
        key.depth_clamp_enable && (!key.depth_clip_enable || instance.IsDepthClipEnableSupported());
    // Only the depth clamp and polygon mode matter here. Culling, front face, rasterizer discard,
    // depth bias and line width are dynamic, so their values are placeholders.
    vk::PipelineRasterizationStateCreateInfo rasterization{
        {},
        depth_clamp,
        false,
        LiverpoolToVK::PolygonMode(key.polygon_mode),
        vk::CullModeFlagBits::eNone,
        vk::FrontFace::eCounterClockwise,
        false,
        0.0f,
        0.0f,
        0.0f,
        1.0f};
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking{
        key.provoking_vtx_last == AmdGpu::ProvokingVtxLast::Last
            ? vk::ProvokingVertexModeEXT::eLastVertex
            : vk::ProvokingVertexModeEXT::eFirstVertex};
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{
        {}, static_cast<bool>(key.depth_clip_enable)};
    // chain points at the pNext field to fill next. With both extensions the order is
    // rasterization, provoking, depth_clip; without provoking vertex support, depth_clip hangs
    // directly on rasterization.
    const void** chain = const_cast<const void**>(&rasterization.pNext);
    if (instance.IsProvokingVertexSupported()) {
        *chain = &provoking;
        chain = const_cast<const void**>(&provoking.pNext);
    }
    if (instance.IsDepthClipEnableSupported()) {
        *chain = &depth_clip;
    }

    // The viewport and scissor counts stay zero, as Vulkan requires when both are set with their
    // count dynamically.
    vk::PipelineViewportStateCreateInfo viewport{};
    // True selects a clip space depth range of -w to w in place of Vulkan's default of 0 to w.
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        key.clip_space == AmdGpu::ClipSpace::MinusWToW};
    if (instance.IsDepthClipControlSupported()) {
        viewport.pNext = &clip_control;
    }

    // Each state listed here must be set on the command buffer before a draw that uses it. The
    // base list has 18 entries and the branches below add at most four, within the capacity of 32.
    boost::container::static_vector<vk::DynamicState, 32> dynamic_states{
        vk::DynamicState::eViewportWithCount,   vk::DynamicState::eScissorWithCount,
        vk::DynamicState::eBlendConstants,      vk::DynamicState::eDepthTestEnable,
        vk::DynamicState::eDepthWriteEnable,    vk::DynamicState::eDepthCompareOp,
        vk::DynamicState::eDepthBiasEnable,     vk::DynamicState::eDepthBias,
        vk::DynamicState::eStencilTestEnable,   vk::DynamicState::eStencilReference,
        vk::DynamicState::eStencilCompareMask,  vk::DynamicState::eStencilWriteMask,
        vk::DynamicState::eStencilOp,           vk::DynamicState::eCullMode,
        vk::DynamicState::eFrontFace,           vk::DynamicState::eRasterizerDiscardEnable,
        vk::DynamicState::eLineWidth,           vk::DynamicState::ePrimitiveRestartEnable,
    };
    if (instance.IsDepthBoundsSupported()) {
        dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    if (instance.IsDynamicColorWriteMaskSupported()) {
        dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    if (instance.IsVertexInputDynamicState()) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (!sdata.vertex_bindings.empty()) {
        // The strides recorded in the vertex bindings are then ignored and come from the bind
        // call, so buffers that differ only in stride can share a pipeline.
        dynamic_states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};

    // Stages in pipeline order; auxiliary modules made here are released after creation.
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, 5> shader_stages;
    // Three is the maximum: tessellation control, tessellation evaluation and the discard fragment
    // shader.
    boost::container::static_vector<vk::ShaderModule, 3> aux_modules;
    const auto add_stage = [&](vk::ShaderStageFlagBits bit, vk::ShaderModule module) {
        shader_stages.push_back({{}, bit, module, "main"});
    };
    // Modules made here belong to this function and are destroyed after creation. Those from
    // build->modules are only borrowed and must not be added to this list.
    const auto add_aux = [&](vk::ShaderStageFlagBits bit, const std::vector<u32>& code) {
        aux_modules.push_back(CompileSPV(code, device));
        add_stage(bit, aux_modules.back());
    };
    const auto& modules = build->modules;
    const bool rect_or_quad = IsRectOrQuadList(key.prim_type);
    if (HasStage(SwStage::Vertex)) {
        add_stage(vk::ShaderStageFlagBits::eVertex, modules[Index(SwStage::Vertex)]);
    }
    if (HasStage(SwStage::Geometry)) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, modules[Index(SwStage::Geometry)]);
    }
    if (HasStage(SwStage::TessellationControl)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  modules[Index(SwStage::TessellationControl)]);
    } else if (rect_or_quad) {
        add_aux(vk::ShaderStageFlagBits::eTessellationControl, sdata.tcs);
    }
    if (HasStage(SwStage::TessellationEval)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  modules[Index(SwStage::TessellationEval)]);
    } else if (rect_or_quad) {
        add_aux(vk::ShaderStageFlagBits::eTessellationEvaluation, sdata.tes);
    }
    if (HasStage(SwStage::Fragment)) {
        add_stage(vk::ShaderStageFlagBits::eFragment, modules[Index(SwStage::Fragment)]);
    } else if (build->discard_fragment) {
        add_aux(vk::ShaderStageFlagBits::eFragment, sdata.fragment);
    }
    // One structure is shared by all stages. It has to stay in scope until the create call, as do
    // the other chained structures.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{64};
    if (instance.IsSubgroupSize64Supported()) {
        for (vk::PipelineShaderStageCreateInfo& stage : shader_stages) {
            stage.pNext = &subgroup_size;
        }
    }

    // Depth and stencil share one image format. An aspect the guest marks invalid is reported as
    // undefined further down, so a depth-only target passes the format for depth and eUndefined
    // for stencil.
    const vk::Format depth_format = LiverpoolToVK::DepthFormat(key.z_format, key.stencil_format);
    const vk::Format supported_depth = instance.GetSupportedFormat(
        depth_format, vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    std::array<vk::Format, 8> color_formats{};
    const u32 num_colors = key.BoundColorAttachments();
    for (u32 i = 0; i < num_colors; ++i) {
        const Shader::PsColorBuffer& buffer = key.color_buffers[i];
        color_formats[i] = instance.GetSupportedFormat(
            LiverpoolToVK::SurfaceFormat(buffer.data_format, buffer.num_format),
            vk::FormatFeatureFlagBits2::eColorAttachment);
        // An unsupported format is only logged and creation carries on. Undefined formats are
        // skipped, since they stand for an unused slot.
        if (color_formats[i] != vk::Format::eUndefined &&
            !instance.IsFormatSupported(color_formats[i],
                                        vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING(Render_Vulkan, "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                        vk::to_string(color_formats[i]));
        }
    }
    // A count of 0 in the key is treated as one sample. All eight slots are filled, though only
    // the first num_colors are passed on.
    std::array<vk::SampleCountFlagBits, 8> color_samples{};
    for (u32 i = 0; i < color_samples.size(); ++i) {
        color_samples[i] = key.color_samples[i] == 0
                               ? vk::SampleCountFlagBits::e1
                               : LiverpoolToVK::NumSamples(key.color_samples[i],
                                                           instance.GetColorSampleCounts());
    }
    vk::PipelineRenderingCreateInfo rendering{
        0, num_colors, color_formats.data(),
        key.z_format != AmdGpu::ZFormat::Invalid ? supported_depth : vk::Format::eUndefined,
        key.stencil_format != AmdGpu::StencilFormat::Invalid ? supported_depth
                                                             : vk::Format::eUndefined};
    const vk::AttachmentSampleCountInfoAMD mixed_samples{
        num_colors, color_samples.data(),
        LiverpoolToVK::NumSamples(key.depth_samples, instance.GetDepthSampleCounts())};
    // Lets colour and depth attachments have different sample counts. Without the extension, only
    // the common count in sdata.multisampling applies.
    if (instance.IsMixedDepthSamplesSupported()) {
        rendering.pNext = &mixed_samples;
    }

    std::array<vk::PipelineColorBlendAttachmentState, 8> attachments{};
    for (u32 i = 0; i < num_colors; ++i) {
        attachments[i] = BlendAttachment(i);
    }
    // Copy writes the source unchanged, the same as having no logic op. Leaving it disabled
    // matters because Vulkan turns blending off while a logic op is enabled.
    const bool logic_op =
        instance.IsLogicOpSupported() && key.logic_op != AmdGpu::LogicOp::Copy;
    // The four constants are placeholders, since blend constants are dynamic.
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        {}, logic_op, LiverpoolToVK::LogicOp(key.logic_op), num_colors, attachments.data(),
        std::array{1.0f, 1.0f, 1.0f, 1.0f}};
    // Depth and stencil state is dynamic, but a pipeline with a depth or stencil attachment
    // needs the structure unless every one of its states, depth bounds included, is dynamic.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    // The structure holds pointers to locals and into build->sdata, so neither may be released
    // before the create call returns.
    const vk::GraphicsPipelineCreateInfo create_info{
        {},
        static_cast<u32>(shader_stages.size()),
        shader_stages.data(),
        instance.IsVertexInputDynamicState() ? nullptr : &vertex_input,
        &input_assembly,
        &tessellation,
        &viewport,
        &rasterization,
        &sdata.multisampling,
        &depth_stencil,
        &color_blend,
        &dynamic,
        pipeline_layout,
        {},
        0,
        {},
        -1,
        &rendering};
    auto [result, created] = device.createGraphicsPipeline(build->pipeline_cache, create_info);
    // The modules are not needed once creation has returned. Releasing them before the result is
    // checked covers the failure path too.
    for (const vk::ShaderModule module : aux_modules) {
        device.destroyShaderModule(module);
    }
    if (result != vk::Result::eSuccess) {
        // The driver's answer and the stages that made it: the one line this failure leaves.
        throw std::runtime_error(fmt::format("Failed to create graphics pipeline of {}: {}",
                                             GetDebugString(), vk::to_string(result)));
    }
    // The handle is stored and build released before MarkReady, so the object is complete by the
    // time it is marked ready. The sdata and modules references dangle after the reset and must
    // not be used below it.
    pipeline = created;
    SetObjectName(device, pipeline, "Graphics Pipeline {}", GetDebugString());
    build.reset();
    MarkReady();
    Common::Perf::Add(Common::Perf::Counter::PipelineCreates, 1);
    // The measured time includes compiling the helper modules. Failed attempts throw earlier and
    // are not counted.
    Common::Perf::Add(Common::Perf::Counter::PipelineCreateNs, Common::Perf::NowNs() - start);
}

} // namespace Vulkan
