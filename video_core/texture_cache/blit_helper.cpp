/*
 * Performs image copies as three-vertex draws inside a dynamic rendering pass. Both public copy
 * methods pack their arguments into a pipeline key and hand over to Draw, which makes two
 * temporary views, opens the pass, pushes the source as the single descriptor, binds a pipeline
 * and draws. Pipelines are built on first use and kept in two lists, one for depth output and one
 * for colour. The shaders and the one pipeline layout they share are made in the constructor.
 * Commands go through the scheduler, which is also handed the views to destroy later.
 */
#include "video_core/texture_cache/blit_helper.h"

#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "blit_color_to_ms_depth_frag.h"
#include "blit_fs_tri_vert.h"
#include "blit_ms_image_blit_frag.h"
#include "blit_ms_image_blit_msaa_frag.h"

namespace VideoCore {

vk::SampleCountFlagBits ToSampleCount(u32 num_samples) {
    switch (num_samples) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
        // Vulkan gives each sample-count bit the value of the count itself, so 4 becomes e4 by a
        // plain cast. The cases above keep out values such as 3, which would be two bits at once.
        return static_cast<vk::SampleCountFlagBits>(num_samples);
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", num_samples);
    }
}

BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    CreateShaders();
    CreatePipelineLayouts();
}

BlitHelper::~BlitHelper() = default;

void BlitHelper::CreateShaders() {
    const vk::Device device = instance.GetDevice();
    // The modules are kept as members because CreatePipeline needs them whenever a new key turns
    // up, not just at start-up.
    const auto compile = [device](std::span<const u32> code) {
        return vk::UniqueShaderModule{Vulkan::CompileSPV(code, device), device};
    };
    fs_tri_vertex = compile(FS_TRI_VERT);
    color_to_ms_depth_frag = compile(COLOR_TO_MS_DEPTH_FRAG);
    src_msaa_copy_frag = compile(MS_IMAGE_BLIT_MSAA_FRAG);
    src_non_msaa_copy_frag = compile(MS_IMAGE_BLIT_FRAG);
}

void BlitHelper::CreatePipelineLayouts() {
    const vk::Device device = instance.GetDevice();
    // One sampled image without a sampler, visible to the fragment stage alone. Draw has to push
    // the same descriptor type at binding 0.
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eSampledImage, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    // The push-descriptor flag lets Draw write the source view straight into the command stream,
    // so no descriptor pool or set has to be allocated and kept until the work is done.
    single_texture_descriptor_set_layout = Vulkan::Check(device.createDescriptorSetLayoutUnique(
        vk::DescriptorSetLayoutCreateInfo{}
            .setFlags(vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR)
            .setBindings(binding)));
    const vk::DescriptorSetLayout set_layout = *single_texture_descriptor_set_layout;
    single_texture_pl_layout = Vulkan::Check(device.createPipelineLayoutUnique(
        vk::PipelineLayoutCreateInfo{}.setSetLayouts(set_layout)));
    Vulkan::SetObjectName(device, *single_texture_pl_layout, "Single texture pipeline layout");
}

vk::UniquePipeline BlitHelper::CreatePipeline(const MsPipelineKey& key, bool to_depth) const {
    const vk::Device device = instance.GetDevice();
    // Depth output takes precedence and ignores src_msaa, so depth keys should hold that flag at
    // one value; otherwise identical pipelines would be cached twice.
    const vk::ShaderModule frag = to_depth         ? *color_to_ms_depth_frag
                                  : key.src_msaa ? *src_msaa_copy_frag
                                                 : *src_non_msaa_copy_frag;
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, *fs_tri_vertex,
                                          "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, frag, "main"},
    };
    // No vertex buffers are described, so the vertex shader has to produce the three corners by
    // itself.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, false};
    // The viewport and scissor counts stay zero here, as Vulkan requires when both are supplied
    // through the "with count" dynamic states below.
    const vk::PipelineViewportStateCreateInfo viewport_state{};
    const vk::PipelineRasterizationStateCreateInfo rasterization =
        vk::PipelineRasterizationStateCreateInfo{}
            .setPolygonMode(vk::PolygonMode::eFill)
            .setCullMode(vk::CullModeFlagBits::eNone)
            .setFrontFace(vk::FrontFace::eCounterClockwise)
            .setLineWidth(1.0f);
    // The rasterization sample count has to agree with the destination's, which is why num_samples
    // is part of the key: a pipeline built for 4 samples does not fit an 8-sample destination.
    const vk::PipelineMultisampleStateCreateInfo multisample =
        vk::PipelineMultisampleStateCreateInfo{}.setRasterizationSamples(
            ToSampleCount(key.num_samples));
    // Vulkan writes depth only while the depth test is enabled, so the test is switched on for
    // depth output and made to pass every fragment.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil =
        vk::PipelineDepthStencilStateCreateInfo{}
            .setDepthTestEnable(to_depth)
            .setDepthWriteEnable(to_depth)
            .setDepthCompareOp(vk::CompareOp::eAlways);
    const vk::PipelineColorBlendAttachmentState blend_attachment =
        vk::PipelineColorBlendAttachmentState{}.setColorWriteMask(
            vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA);
    // For depth output this keeps zero attachments, matching a pass that has no colour target.
    vk::PipelineColorBlendStateCreateInfo color_blend =
        vk::PipelineColorBlendStateCreateInfo{}.setLogicOp(vk::LogicOp::eCopy);
    // Chained through pNext in place of a render pass object: with dynamic rendering the pipeline
    // only has to know the attachment formats.
    vk::PipelineRenderingCreateInfo rendering{};
    if (to_depth) {
        rendering.setDepthAttachmentFormat(key.attachment_format);
    } else {
        // This setter and the format setters keep the address of their argument, so
        // blend_attachment and the key must both outlive the creation call below.
        color_blend.setAttachments(blend_attachment);
        rendering.setColorAttachmentFormats(key.attachment_format);
    }
    // Keeping the size dynamic leaves it out of the key: a 1920x1080 copy and a 256x256 copy with
    // equal keys share one pipeline.
    const std::array dynamic_states{vk::DynamicState::eViewportWithCount,
                                    vk::DynamicState::eScissorWithCount};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    const vk::GraphicsPipelineCreateInfo info =
        vk::GraphicsPipelineCreateInfo{}
            .setPNext(&rendering)
            .setStages(stages)
            .setPVertexInputState(&vertex_input)
            .setPInputAssemblyState(&input_assembly)
            .setPViewportState(&viewport_state)
            .setPRasterizationState(&rasterization)
            .setPMultisampleState(&multisample)
            .setPDepthStencilState(&depth_stencil)
            .setPColorBlendState(&color_blend)
            .setPDynamicState(&dynamic)
            .setLayout(*single_texture_pl_layout);
    auto [result, pipeline] = device.createGraphicsPipelineUnique(vk::PipelineCache{}, info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               vk::to_string(result));
    Vulkan::SetObjectName(device, *pipeline, to_depth ? "Color to MS Depth {}"
                                                      : "Non MS Image to MS Image {}",
                          key.num_samples);
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied, so the move must be spelled out.
    return std::move(pipeline);
}

// A linear search compares all key fields. A miss creates the pipeline on the spot, so the first
// copy of each kind pays for compilation while its commands are being recorded.
vk::Pipeline BlitHelper::GetPipeline(const MsPipelineKey& key, bool to_depth) {
    PipelineCache& cache = to_depth ? color_to_ms_depth_pl : ms_image_copy_pl;
    for (const auto& [cached_key, pipeline] : cache) {
        if (cached_key == key) {
            return *pipeline;
        }
    }
    // The raw handle stays valid when the vector grows, because growth moves the owning wrapper
    // and not the Vulkan object. Entries are not removed here, so they last as long as the helper.
    return *cache.emplace_back(key, CreatePipeline(key, to_depth)).second;
}

void BlitHelper::Draw(const MsPipelineKey& key, bool to_depth, u32 width, u32 height,
                      vk::Image source, vk::Format src_format, vk::Image dest) {
    const vk::Device device = instance.GetDevice();
    const auto make_view = [device](vk::Image image, vk::Format format,
                                    vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
        // Without this a view inherits all of the image's usage, and its format would have to
        // support every bit. Naming the one use needed here lets the view format differ from the
        // image's.
        const vk::ImageViewUsageCreateInfo usage_ci{usage};
        // The range covers mip level 0 and array layer 0 only, so other levels and layers are
        // neither read nor written.
        const vk::ImageViewCreateInfo view_ci{
            {}, image, vk::ImageViewType::e2D, format, {}, {aspect, 0, 1, 0, 1}, &usage_ci};
        auto [result, view] = device.createImageView(view_ci);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(result));
        return view;
    };
    const vk::ImageView src_view = make_view(source, src_format, vk::ImageAspectFlagBits::eColor,
                                             vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view =
        to_depth ? make_view(dest, key.attachment_format, vk::ImageAspectFlagBits::eDepth,
                             vk::ImageUsageFlagBits::eDepthStencilAttachment)
                 : make_view(dest, key.attachment_format, vk::ImageAspectFlagBits::eColor,
                             vk::ImageUsageFlagBits::eColorAttachment);
    // The draw recorded below still refers to both views, so they cannot be destroyed when this
    // function returns. The handles are captured by value because the locals will be gone by then.
    scheduler.DeferOperation([device, src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });

    // Zero-filled: rendering passes are compared byte for byte.
    Vulkan::RenderState state{};
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = 1;
    if (to_depth) {
        state.depth_stencil_attachment.image_view = dst_view;
        state.depth_stencil_attachment.image_layout = vk::ImageLayout::eDepthAttachmentOptimal;
        state.depth_stencil_attachment.has_depth = true;
        // The draw replaces the whole area, so the old contents need not be loaded.
        state.depth_stencil_attachment.depth_clear = true;
    } else {
        state.num_color_attachments = 1;
        state.color_attachments[0].image_view = dst_view;
        state.color_attachments[0].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
        state.color_attachments[0].is_clear = 1;
    }
    scheduler.BeginRendering(state);

    const Vulkan::CommandRecorder rec = scheduler.Recorder();
    const vk::DescriptorImageInfo image_info{{}, src_view, vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{{}, 0, 0, 1, vk::DescriptorType::eSampledImage,
                                       &image_info};
    rec.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *single_texture_pl_layout, 0,
                             std::span{&write, 1});
    rec.bindPipeline(vk::PipelineBindPoint::eGraphics, GetPipeline(key, to_depth));
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height),
                                0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {width, height}};
    rec.setViewportWithCount(std::span{&viewport, 1});
    rec.setScissorWithCount(std::span{&scissor, 1});
    rec.draw(3, 1, 0, 0);
    scheduler.EndRendering();
    // The viewport and scissor were set on the recorder directly, past the scheduler's tracked
    // state. Without invalidation a later draw could take its own values as still set and skip
    // them.
    scheduler.GetDynamicState().Invalidate();
}

void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           vk::Format src_format, vk::Format dst_format,
                                           vk::Image source, vk::Image dest) {
    // src_msaa is fixed at false so that equal sample counts and formats give equal keys.
    Draw({num_samples, dst_format, false}, true, width, height, source, src_format, dest);
}

void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                                     bool src_msaa, vk::Image source, vk::Image dest) {
    // The one format serves both the source view and the destination attachment, so texels pass
    // through without a change of format.
    Draw({num_samples, format, src_msaa}, false, width, height, source, format, dest);
}

} // namespace VideoCore
