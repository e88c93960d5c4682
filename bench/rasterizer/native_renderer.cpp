/*
 * Measures how much CPU time it takes to record the benchmark's scenes with plain Vulkan calls.
 * The constructor builds all resources in dependency order: command buffer, images, sampler,
 * buffers, layouts, then pipelines. It reports the outcome through one ready flag instead of
 * throwing. Round opens the single command buffer, hands it to a callback that is meant to call
 * one of the scene methods, then ends and resets it without submitting it. As nothing reaches a
 * queue, the contents of images and buffers and the layouts of images play no part in the result.
 */
#include "native_renderer.h"

#include <array>
#include <cstdio>
#include <string>

#include <time.h>

#include "glslang_compile.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace KelBench {
namespace {

using namespace Scene;

// Shared by the images, their views and the pipelines' rendering info. Dynamic rendering requires
// the pipeline's colour format to match the view it draws into, so these must change together.
constexpr vk::Format TargetFormat = vk::Format::eR8G8B8A8Unorm;

// The guest's shaders, as a native renderer would write them.
constexpr const char* FullScreenVertex = R"(#version 450
layout(location = 0) out vec4 param0;
void main() {
    vec2 p = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1) * 4.0 - 1.0;
    gl_Position = vec4(p, 0.0, 1.0);
    param0 = vec4(p * 0.5 + 0.5, 0.25, 1.0);
})";
// Vertex indices 0, 1 and 2 give (0,0), (1,0) and (0,1), which scale to (-1,-1), (3,-1) and
// (-1,3): one triangle that covers the whole target without a vertex buffer. In an indexed draw
// gl_VertexIndex is the value read from the index buffer. The block at set 0, binding 0 has to
// agree with constant_set and with the write in PushConstantBlock.
constexpr const char* ConstantVertex = R"(#version 450
layout(set = 0, binding = 0) uniform Constants { vec4 value; };
layout(location = 0) out vec4 param0;
void main() {
    vec2 p = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1) * 4.0 - 1.0;
    gl_Position = vec4(p, 0.0, 1.0);
    param0 = value;
})";
// Reads no descriptors, so it works with the empty plain_layout. Over the visible part of the
// triangle param0.xy runs from 0 to 1.
constexpr const char* UvFragment = R"(#version 450
layout(location = 0) in vec4 param0;
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(param0.xy, 0.25, 1.0);
})";
// Paired with both vertex shaders. After FullScreenVertex, param0 is already (u, v, 0.25, 1), so
// this gives the same colours as UvFragment through a different pipeline.
constexpr const char* ColourFragment = R"(#version 450
layout(location = 0) in vec4 param0;
layout(location = 0) out vec4 colour;
void main() {
    colour = param0;
})";
constexpr const char* SampleFragment = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) in vec4 param0;
layout(location = 0) out vec4 colour;
void main() {
    colour = texture(tex, param0.xy);
})";

// Counts only the time the calling thread spends on a CPU, so sleeping and work done on other
// threads are left out. For example, 2 s and 5 ns become 2000000005.
u64 ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000ull + static_cast<u64>(now.tv_nsec);
}

// Folds a result into a sticky flag: once `ok` is false, later successes do not set it again, so
// one check can cover several calls. The value is returned even on failure, so test `ok` before
// relying on it.
template <typename T>
T Value(vk::ResultValue<T> result, bool& ok) {
    ok = ok && result.result == vk::Result::eSuccess;
    return result.value;
}

} // namespace

// An early return leaves `ready` false and the remaining handles null. The destructor can still
// run then, because Vulkan's destroy calls ignore null handles.
NativeRenderer::NativeRenderer(const Vulkan::Instance& instance)
    : device{instance.GetDevice()}, memory_properties{instance.GetMemoryProperties()} {
    bool ok = true;
    // The reset flag is required because Round resets the command buffer itself and not the whole
    // pool.
    pool = Value(device.createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                           instance.GetGraphicsQueueFamilyIndex()}),
                 ok);
    if (!ok) {
        return;
    }
    auto buffers = Value(device.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}), ok);
    if (!ok) {
        return;
    }
    cmd = buffers[0];
    // MakeImage does not touch `ok`; a failure shows as a null view, which the loops at the end of
    // the constructor look for.
    for (u32 i = 0; i < Targets; ++i) {
        targets.push_back(MakeImage(vk::ImageUsageFlagBits::eColorAttachment));
    }
    for (u32 i = 0; i < Textures; ++i) {
        textures.push_back(MakeImage(vk::ImageUsageFlagBits::eSampled));
    }
    vk::SamplerCreateInfo sampler_info{};
    sampler_info.maxLod = VK_LOD_CLAMP_NONE;
    sampler = Value(device.createSampler(sampler_info), ok);
    // 4096 slots of 256 bytes make 1 MiB. The multiplication is done in vk::DeviceSize.
    constants = MakeBuffer(vk::DeviceSize{ConstantBlocks} * ConstantStride,
                           vk::BufferUsageFlagBits::eUniformBuffer);
    // 64 triangles of three 16-bit indices take 384 bytes.
    indices = MakeBuffer(IndexedTriangles * 3 * sizeof(u16), vk::BufferUsageFlagBits::eIndexBuffer);

    // Push descriptors are written straight into the command buffer, so no descriptor pool or set
    // is allocated. A layout needs this flag before pushDescriptorSetKHR may be used with it.
    const auto push_set = [&](vk::DescriptorType type, vk::ShaderStageFlags stage) {
        const vk::DescriptorSetLayoutBinding binding{0, type, 1, stage};
        return Value(device.createDescriptorSetLayout(
                         {vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR, 1, &binding}),
                     ok);
    };
    constant_set = push_set(vk::DescriptorType::eUniformBuffer, vk::ShaderStageFlagBits::eVertex);
    texture_set =
        push_set(vk::DescriptorType::eCombinedImageSampler, vk::ShaderStageFlagBits::eFragment);
    plain_layout = Value(device.createPipelineLayout({}), ok);
    constant_layout = Value(device.createPipelineLayout({{}, 1, &constant_set}), ok);
    texture_layout = Value(device.createPipelineLayout({{}, 1, &texture_set}), ok);
    // Each pipeline's layout must provide the descriptors its shaders declare: none for the first
    // two, a uniform block for the third, a sampled texture for the fourth.
    uv_pipeline = MakePipeline(FullScreenVertex, UvFragment, plain_layout);
    colour_pipeline = MakePipeline(FullScreenVertex, ColourFragment, plain_layout);
    constant_pipeline = MakePipeline(ConstantVertex, ColourFragment, constant_layout);
    texture_pipeline = MakePipeline(FullScreenVertex, SampleFragment, texture_layout);
    // `ok` covers the objects created directly here, while MakeBuffer and MakePipeline signal
    // failure with a null handle, hence the separate tests.
    ready = ok && constants && indices && sampler && uv_pipeline && colour_pipeline &&
            constant_pipeline && texture_pipeline;
    for (const Image& image : targets) {
        ready = ready && image.view;
    }
    for (const Image& image : textures) {
        ready = ready && image.view;
    }
}

// Views go before their images, and images and buffers before the memory bound to them.
// Image::memory is not freed on its own, since the same handle is in `memories` and would be freed
// twice. Destroying the pool also frees `cmd`.
NativeRenderer::~NativeRenderer() {
    (void)device.waitIdle();
    for (vk::Pipeline pipeline : {uv_pipeline, colour_pipeline, constant_pipeline, texture_pipeline}) {
        device.destroyPipeline(pipeline);
    }
    for (vk::PipelineLayout layout : {plain_layout, constant_layout, texture_layout}) {
        device.destroyPipelineLayout(layout);
    }
    device.destroyDescriptorSetLayout(constant_set);
    device.destroyDescriptorSetLayout(texture_set);
    device.destroyBuffer(constants);
    device.destroyBuffer(indices);
    device.destroySampler(sampler);
    for (const std::vector<Image>* images : {&targets, &textures}) {
        for (const Image& image : *images) {
            device.destroyImageView(image.view);
            device.destroyImage(image.image);
        }
    }
    for (vk::DeviceMemory memory : memories) {
        device.freeMemory(memory);
    }
    device.destroyCommandPool(pool);
}

// Takes the first memory type that the resource accepts and that has all the requested flags, and
// moves on to the next match if the allocation fails. With memoryTypeBits 0b0110, type 0 is
// skipped and types 1 and 2 are candidates. `memories` owns the result until the destructor; null
// means no type worked.
vk::DeviceMemory NativeRenderer::Allocate(vk::MemoryRequirements needs,
                                          vk::MemoryPropertyFlags flags) {
    for (u32 type = 0; type < memory_properties.memoryTypeCount; ++type) {
        if ((needs.memoryTypeBits & (1u << type)) == 0 ||
            (memory_properties.memoryTypes[type].propertyFlags & flags) != flags) {
            continue;
        }
        bool ok = true;
        const vk::DeviceMemory memory = Value(device.allocateMemory({needs.size, type}), ok);
        if (ok) {
            memories.push_back(memory);
            return memory;
        }
    }
    return {};
}

// Success is judged by `view`, the last handle to be made.
NativeRenderer::Image NativeRenderer::MakeImage(vk::ImageUsageFlags usage) {
    bool ok = true;
    Image out{};
    vk::ImageCreateInfo info{};
    info.imageType = vk::ImageType::e2D;
    info.format = TargetFormat;
    info.extent = vk::Extent3D{Extent, Extent, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.usage = usage;
    out.image = Value(device.createImage(info), ok);
    if (!ok) {
        return {};
    }
    const vk::MemoryRequirements needs = device.getImageMemoryRequirements(out.image);
    out.memory = Allocate(needs, vk::MemoryPropertyFlagBits::eDeviceLocal);
    // The partly built image is returned, not dropped, so that the caller stores it and the
    // destructor destroys it. No view is made, because a view needs an image with memory bound.
    if (!out.memory || device.bindImageMemory(out.image, out.memory, 0) != vk::Result::eSuccess) {
        return out;
    }
    vk::ImageViewCreateInfo view{};
    view.image = out.image;
    view.viewType = vk::ImageViewType::e2D;
    view.format = TargetFormat;
    view.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    out.view = Value(device.createImageView(view), ok);
    return out;
}

// Returns either a buffer with memory bound or null.
vk::Buffer NativeRenderer::MakeBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage) {
    bool ok = true;
    const vk::Buffer buffer = Value(device.createBuffer({{}, size, usage}), ok);
    if (!ok) {
        return {};
    }
    const vk::DeviceMemory memory = Allocate(device.getBufferMemoryRequirements(buffer),
                                             vk::MemoryPropertyFlagBits::eHostVisible);
    if (!memory || device.bindBufferMemory(buffer, memory, 0) != vk::Result::eSuccess) {
        // The caller receives only null, so the buffer has to be destroyed here. Memory that was
        // allocated but not bound stays in `memories` and is freed with the rest.
        device.destroyBuffer(buffer);
        return {};
    }
    return buffer;
}

// Returns null if a shader module or the pipeline itself could not be created.
vk::Pipeline NativeRenderer::MakePipeline(const char* vertex, const char* fragment,
                                          vk::PipelineLayout layout) {
    bool ok = true;
    std::array<vk::ShaderModule, 2> modules{};
    const std::array<std::pair<const char*, GlslStage>, 2> sources{
        {{vertex, GlslStage::Vertex}, {fragment, GlslStage::Fragment}}};
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::vector<u32> code = CompileGlsl(sources[i].first, sources[i].second);
        // The module size is given in bytes, while the code is held in 32-bit words.
        modules[i] = Value(device.createShaderModule({{}, code.size() * 4, code.data()}), ok);
    }
    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, modules[0], "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, modules[1], "main"}};
    // Left empty because the vertex shaders compute positions from gl_VertexIndex.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{{}, vk::PrimitiveTopology::eTriangleList};
    // The counts are fixed at one, but the pointers may be null because viewport and scissor are
    // dynamic states that BeginPass sets.
    const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{};
    vk::PipelineColorBlendAttachmentState blend_target{};
    // The default mask is empty, which would discard all colour output.
    blend_target.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                  vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    const vk::PipelineColorBlendStateCreateInfo blend{{}, false, {}, 1, &blend_target};
    const std::array<vk::DynamicState, 2> dynamic_states{vk::DynamicState::eViewport,
                                                         vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    // Takes the place of a render pass object: it chains the attachment format into the pipeline
    // for use with beginRendering.
    const vk::PipelineRenderingCreateInfo rendering{0, 1, &TargetFormat};
    vk::GraphicsPipelineCreateInfo info{};
    info.pNext = &rendering;
    info.setStages(stages);
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    vk::Pipeline pipeline{};
    if (ok) {
        pipeline = Value(device.createGraphicsPipeline({}, info), ok);
    }
    // Modules are needed only while the pipeline is created, so they are released on success and
    // failure alike.
    for (vk::ShaderModule module : modules) {
        device.destroyShaderModule(module);
    }
    return ok ? pipeline : vk::Pipeline{};
}

// The scene must close each rendering pass it opens before it returns, since the command buffer is
// ended straight after. The reset needs no fence because the buffer was not submitted.
u64 NativeRenderer::Round(const std::function<void(vk::CommandBuffer)>& scene) {
    // The begin, end and reset are timed with the draws: the library's recorder thread pays them
    // for every command buffer it fills, and the driver frees the recorded commands there.
    const u64 start = ThreadCpuNs();
    (void)cmd.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
    scene(cmd);
    (void)cmd.end();
    (void)cmd.reset();
    return ThreadCpuNs() - start;
}

// Leaves the pass open, so the caller must call endRendering. `target` must be below Targets. A
// clearing pass uses the default clear value, which is all zeros.
void NativeRenderer::BeginPass(vk::CommandBuffer cmd, u32 target, bool clear) const {
    vk::RenderingAttachmentInfo colour{};
    colour.imageView = targets[target].view;
    colour.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    colour.loadOp = clear ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad;
    colour.storeOp = vk::AttachmentStoreOp::eStore;
    const vk::Rect2D area{{0, 0}, {Extent, Extent}};
    cmd.beginRendering({{}, area, 1, 0, 1, &colour});
    // The pipelines leave viewport and scissor dynamic, so both must be set before the first draw.
    // They hold for the rest of the pass.
    cmd.setViewport(0, vk::Viewport{0.0f, 0.0f, float{Extent}, float{Extent}, 0.0f, 1.0f});
    cmd.setScissor(0, area);
}

// Slots wrap after 4096 draws: draw 4097 uses slot 1, at byte offset 256. The range of 16 bytes is
// the one vec4 that ConstantVertex reads. The largest offset, 4095 * 256, fits in 32 bits.
void NativeRenderer::PushConstantBlock(vk::CommandBuffer cmd, u32 draw) const {
    const vk::DescriptorBufferInfo block{constants, (draw % ConstantBlocks) * ConstantStride, 16};
    const vk::WriteDescriptorSet write{{}, 0, 0, 1, vk::DescriptorType::eUniformBuffer, nullptr,
                                       &block};
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, constant_layout, 0, write);
}

// Pipeline and pass state are set once, so the loop's cost is that of the draw command alone.
void NativeRenderer::IdenticalDraws(vk::CommandBuffer cmd, u32 draws) const {
    BeginPass(cmd, 0, false);
    cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, uv_pipeline);
    for (u32 i = 0; i < draws; ++i) {
        cmd.draw(3, 1, 0, 0);
    }
    cmd.endRendering();
}

void NativeRenderer::ConstantPerDraw(vk::CommandBuffer cmd, u32 draws) const {
    BeginPass(cmd, 0, false);
    cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, constant_pipeline);
    for (u32 i = 0; i < draws; ++i) {
        PushConstantBlock(cmd, i);
        cmd.draw(3, 1, 0, 0);
    }
    cmd.endRendering();
}

void NativeRenderer::TexturePerDraw(vk::CommandBuffer cmd, u32 draws) const {
    BeginPass(cmd, 0, false);
    cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, texture_pipeline);
    for (u32 i = 0; i < draws; ++i) {
        // Neighbouring draws get different textures, and the sequence repeats after 16: draw 17
        // uses texture 1.
        const vk::DescriptorImageInfo image{sampler, textures[i % Textures].view,
                                            vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::WriteDescriptorSet write{{}, 0, 0, 1, vk::DescriptorType::eCombinedImageSampler,
                                           &image};
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, texture_layout, 0, write);
        cmd.draw(3, 1, 0, 0);
    }
    cmd.endRendering();
}

void NativeRenderer::AlternatingPipelines(vk::CommandBuffer cmd, u32 draws) const {
    BeginPass(cmd, 0, false);
    for (u32 i = 0; i < draws; ++i) {
        // Even draws use uv_pipeline and odd ones colour_pipeline, so each bind changes the
        // pipeline. Both were made with plain_layout, so no descriptors are involved.
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, i % 2 ? colour_pipeline : uv_pipeline);
        cmd.draw(3, 1, 0, 0);
    }
    cmd.endRendering();
}

void NativeRenderer::MixedFrame(vk::CommandBuffer cmd, u32 draws_per_pass) const {
    // One bind before the first pass is enough, because the index buffer binding lasts across
    // passes in the same command buffer.
    cmd.bindIndexBuffer(indices, 0, vk::IndexType::eUint16);
    u32 draw = 0;
    for (u32 target = 0; target < Targets; ++target) {
        // Only target 0 is cleared, through its load operation, where the guest's frame spends an
        // extra draw on it. The other targets load what they hold.
        BeginPass(cmd, target, target == 0);
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, constant_pipeline);
        // `draw` carries on across passes while `i` restarts. With 100 draws per pass, the second
        // pass starts at draw 100, with constant slot 100 and first index (100 % 64) * 3 = 108.
        for (u32 i = 0; i < draws_per_pass; ++i, ++draw) {
            PushConstantBlock(cmd, draw);
            cmd.drawIndexed(3, 1, (draw % IndexedTriangles) * 3, 0, 0);
        }
        cmd.endRendering();
    }
}

} // namespace KelBench
