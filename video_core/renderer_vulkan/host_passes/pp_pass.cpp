/*
 * Draws one input image into a frame image with a single full-screen triangle and a fragment
 * shader driven by pushed settings. Create builds the pipeline, its layouts and the sampler for
 * one output format and must run before Render. Render then records a complete rendering pass of
 * its own, from pipeline bind to the final layout change, so it has to be called outside any
 * other. It keeps no per-frame state: the input and the settings are pushed into the command
 * buffer on each call.
 */
#include <array>

#include "common/assert.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "fs_tri_vert.h"
#include "post_process_frag.h"

namespace Vulkan::HostPasses {
namespace {

// The caller owns the returned module; Create destroys both of its modules once the pipeline
// exists.
vk::ShaderModule CompileNamed(vk::Device device, std::span<const u32> code, const char* name) {
    const vk::ShaderModule module = CompileSPV(code, device);
    ASSERT(module);
    SetObjectName(device, module, std::string_view{name});
    return module;
}

} // namespace

// The output format is fixed into the pipeline, so every frame view later given to Render must
// have this format, and another format needs another Create.
void PostProcessingPass::Create(vk::Device device, vk::Format output_format) {
    const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eCombinedImageSampler, 1,
                                                 vk::ShaderStageFlagBits::eFragment};
    // The push descriptor flag is what allows Render to supply the image with pushDescriptorSetKHR
    // instead of allocating a set.
    desc_set_layout = Check<"create pp descriptor set layout">(device.createDescriptorSetLayoutUnique(
        vk::DescriptorSetLayoutCreateInfo{}
            .setFlags(vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR)
            .setBindings(binding)));

    const vk::ShaderModule vert = CompileNamed(device, FS_TRI_VERT, "fs_tri.vert");
    const vk::ShaderModule frag = CompileNamed(device, POST_PROCESS_FRAG, "post_process.frag");

    // Settings is sent as raw bytes, so its member order and padding have to match the push block
    // in the fragment shader.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eFragment, 0,
                                           sizeof(Settings)};
    const vk::DescriptorSetLayout set_layout = *desc_set_layout;
    pipeline_layout = Check<"create pp pipeline layout">(device.createPipelineLayoutUnique(
        vk::PipelineLayoutCreateInfo{}.setSetLayouts(set_layout).setPushConstantRanges(push_range)));

    const std::array stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vert, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, frag, "main"},
    };
    // Left empty because the vertex shader gets no attributes; the draw binds no vertex buffer.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, false};
    // Both rectangles are placeholders. Viewport and scissor are dynamic states, so only their
    // count of one matters here and Render must set the real values before drawing.
    const vk::Viewport viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {1, 1}};
    const vk::PipelineViewportStateCreateInfo viewport_state{{}, viewport, scissor};
    // Back faces are culled with clockwise as the front, so the triangle from the vertex shader
    // has to wind clockwise on screen or nothing is drawn.
    const vk::PipelineRasterizationStateCreateInfo rasterization =
        vk::PipelineRasterizationStateCreateInfo{}
            .setPolygonMode(vk::PolygonMode::eFill)
            .setCullMode(vk::CullModeFlagBits::eBack)
            .setFrontFace(vk::FrontFace::eClockwise)
            .setLineWidth(1.0f);
    const vk::PipelineMultisampleStateCreateInfo multisample{};
    // Blending stays disabled, so the shader's result replaces the target in all four channels.
    // The blend constants and the logic op set below have no effect while their enables are off.
    const vk::PipelineColorBlendAttachmentState blend_attachment =
        vk::PipelineColorBlendAttachmentState{}.setColorWriteMask(
            vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA);
    const vk::PipelineColorBlendStateCreateInfo color_blend =
        vk::PipelineColorBlendStateCreateInfo{}
            .setLogicOp(vk::LogicOp::eCopy)
            .setAttachments(blend_attachment)
            .setBlendConstants({1.0f, 1.0f, 1.0f, 1.0f});
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    // Takes the place of a render pass object: the pipeline is made for dynamic rendering,
    // matching beginRendering in Render. The struct is chained by pointer and must live until the
    // pipeline is created.
    vk::PipelineRenderingCreateInfo rendering =
        vk::PipelineRenderingCreateInfo{}.setColorAttachmentFormats(output_format);
    const vk::GraphicsPipelineCreateInfo info =
        vk::GraphicsPipelineCreateInfo{}
            .setPNext(&rendering)
            .setStages(stages)
            .setPVertexInputState(&vertex_input)
            .setPInputAssemblyState(&input_assembly)
            .setPViewportState(&viewport_state)
            .setPRasterizationState(&rasterization)
            .setPMultisampleState(&multisample)
            .setPColorBlendState(&color_blend)
            .setPDynamicState(&dynamic)
            .setLayout(*pipeline_layout);
    pipeline = Check<"create post process pipeline">(
        device.createGraphicsPipelineUnique(vk::PipelineCache{}, info));

    device.destroyShaderModule(vert);
    device.destroyShaderModule(frag);

    // Not part of the layout, unlike an immutable sampler, so it can be made last; Render passes
    // it along with the input view. Clamping keeps linear filtering at the borders from blending
    // in the opposite edge.
    sampler = Check<"create pp sampler">(device.createSamplerUnique(
        vk::SamplerCreateInfo{}
            .setMagFilter(vk::Filter::eLinear)
            .setMinFilter(vk::Filter::eLinear)
            .setMipmapMode(vk::SamplerMipmapMode::eNearest)
            .setAddressModeU(vk::SamplerAddressMode::eClampToEdge)
            .setAddressModeV(vk::SamplerAddressMode::eClampToEdge)
            .setAddressModeW(vk::SamplerAddressMode::eRepeat)
            .setBorderColor(vk::BorderColor::eFloatTransparentBlack)));
}

// Expects `input` in SHADER_READ_ONLY_OPTIMAL and the frame in COLOR_ATTACHMENT_OPTIMAL, and
// leaves the frame in GENERAL. `frame_view` must be a view of `frame_image`, since the view is
// drawn to and the image is what the barrier names.
void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                                vk::Image frame_image, vk::ImageView frame_view, u32 width,
                                u32 height, Settings settings) const {
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, *pipeline);
    const vk::Viewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height),
                                0.0f, 1.0f};
    // Serves as both scissor and render area, so width and height must not exceed the frame image.
    const vk::Rect2D area{{0, 0}, {width, height}};
    cmdbuf.setViewport(0, viewport);
    cmdbuf.setScissor(0, area);

    const vk::DescriptorImageInfo image_info{*sampler, input,
                                             vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write = vk::WriteDescriptorSet{}
                                             .setDstBinding(0)
                                             .setDescriptorType(vk::DescriptorType::eCombinedImageSampler)
                                             .setImageInfo(image_info);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, *pipeline_layout, 0, write);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0,
                         sizeof(Settings), &settings);

    // The clear makes the frame's old contents irrelevant, and pixels the shader does not write
    // end up as transparent black.
    const vk::RenderingAttachmentInfo attachment =
        vk::RenderingAttachmentInfo{}
            .setImageView(frame_view)
            .setImageLayout(vk::ImageLayout::eColorAttachmentOptimal)
            .setLoadOp(vk::AttachmentLoadOp::eClear)
            .setStoreOp(vk::AttachmentStoreOp::eStore)
            .setClearValue(vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}});
    cmdbuf.beginRendering(
        vk::RenderingInfo{}.setRenderArea(area).setLayerCount(1).setColorAttachments(attachment));
    // Three vertices make one triangle, which avoids the diagonal seam that two triangles would
    // have.
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();

    // Makes the finished colour visible to fragment shaders that sample the frame later. Use in
    // another stage, such as a transfer, is not covered and needs its own barrier, starting from
    // GENERAL.
    const vk::ImageMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                          vk::AccessFlagBits2::eColorAttachmentWrite,
                                          vk::PipelineStageFlagBits2::eFragmentShader,
                                          vk::AccessFlagBits2::eShaderRead,
                                          vk::ImageLayout::eColorAttachmentOptimal,
                                          vk::ImageLayout::eGeneral,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          frame_image,
                                          {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(barrier));
}

} // namespace Vulkan::HostPasses
