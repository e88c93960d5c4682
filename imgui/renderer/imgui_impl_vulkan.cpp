/*
 * Draws Dear ImGui output with Vulkan dynamic rendering; all state sits in one VkData reached
 * through the current ImGui context, so that context must be current in nearly every call. Init
 * builds the device objects and the font atlas image, and UpdateTextures later records the atlas
 * upload, which Vulkan allows only outside a rendering pass. RenderDrawData then copies the
 * frame's geometry into the next slot of a buffer ring and records the draws. Other images go
 * through UploadTexture, Upload and Destroy, in that order. Slots are reused without waiting on a
 * fence here, so the caller must pace frames so that the GPU has finished with a slot when it
 * comes round again.
 */
#include "imgui/renderer/imgui_impl_vulkan.h"

#include <algorithm>
#include <cstring>

#include "common/fatal.h"
#include "glsl_shader_frag_spv.h"
#include "glsl_shader_vert_spv.h"

namespace ImGui::Vulkan {

namespace {

constexpr const char* RendererName = "imgui_impl_vulkan_brinhost";
// Cannot collide with a real index, since Vulkan reports at most 32 memory types.
constexpr u32 NoMemoryType = 0xFFFFFFFF;

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if/else;
// the condition's own text becomes the message.
#define IMGUI_VK_ASSERT(cond)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            assert_fail_debug_msg("(" #cond ")");                                                  \
        }                                                                                          \
    } while (0)

// Only reports: after the callback returns, the caller carries on with whatever it got. Every code
// other than eSuccess is passed on, including Vulkan's non-error codes.
void CheckVkResult(vk::Result result) {
    if (result == vk::Result::eSuccess) {
        return;
    }
    // The backend data is null without a context and before Init stores it, and the callback is
    // optional; in those cases the result goes unreported.
    if (VkData* bd = GetBackendData(); bd && bd->init_info.check_vk_result_fn) {
        bd->init_info.check_vk_result_fn(result);
    }
}

// Hands back the value even when the call failed, so a caller that can go on without it must test
// it, as the mapMemory callers do with the null pointer.
template <typename T>
T CheckVkErr(vk::ResultValue<T> result) {
    CheckVkResult(result.result);
    return result.value;
}

// Rounds up to a multiple of alignment, which must be a power of two for the mask to work. With
// size 1000 and alignment 256, 1255 with its low eight bits cleared gives 1024; 1024 itself stays
// 1024.
vk::DeviceSize AlignBufferSize(vk::DeviceSize size, vk::DeviceSize alignment) {
    return (size + alignment - 1) & ~(alignment - 1);
}

// Takes the first memory type that the resource accepts and that has at least the wanted
// properties; extra properties do not rule a type out. Bit i of type_bits stands for type i, so a
// mask of 6 considers types 1 and 2 only.
u32 FindMemoryType(vk::MemoryPropertyFlags properties, u32 type_bits) {
    const VkData* bd = GetBackendData();
    const auto memory = bd->init_info.physical_device.getMemoryProperties();
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        if (((type_bits >> i) & 1) &&
            (memory.memoryTypes[i].propertyFlags & properties) == properties) {
            return i;
        }
    }
    return NoMemoryType;
}

// With at_least_min the allocation is raised to min_allocation_size, so a 4 KiB request under a 1
// MiB minimum takes 1 MiB. CreateOrResizeBuffer passes false because it has already applied the
// minimum to the buffer's own size.
vk::DeviceMemory Allocate(const vk::MemoryRequirements& req, vk::MemoryPropertyFlags properties,
                          bool at_least_min) {
    const VkData* bd = GetBackendData();
    const vk::DeviceSize size =
        at_least_min ? std::max(bd->init_info.min_allocation_size, req.size) : req.size;
    return CheckVkErr(bd->init_info.device.allocateMemory(
        {size, FindMemoryType(properties, req.memoryTypeBits)}, bd->init_info.allocator));
}

// A 2D sampled image with one level and layer, bound to device-local memory, and its view.
void CreateSampledImage(vk::Format format, u32 width, u32 height, vk::Image& image,
                        vk::DeviceMemory& memory, vk::ImageView& view) {
    const VkData* bd = GetBackendData();
    const vk::Device device = bd->init_info.device;
    // The image starts with undefined contents and layout, so RecordImageUpload must run on it
    // before it is sampled. The two usage flags cover that copy and the later sampling.
    image = CheckVkErr(device.createImage(
        vk::ImageCreateInfo{}
            .setImageType(vk::ImageType::e2D)
            .setFormat(format)
            .setExtent({width, height, 1})
            .setMipLevels(1)
            .setArrayLayers(1)
            .setSamples(vk::SampleCountFlagBits::e1)
            .setTiling(vk::ImageTiling::eOptimal)
            .setUsage(vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled)
            .setSharingMode(vk::SharingMode::eExclusive)
            .setInitialLayout(vk::ImageLayout::eUndefined),
        bd->init_info.allocator));
    // Vulkan wants memory bound to the image before a view of it is made, which fixes the order of
    // the next steps.
    memory = Allocate(device.getImageMemoryRequirements(image),
                      vk::MemoryPropertyFlagBits::eDeviceLocal, true);
    CheckVkResult(device.bindImageMemory(image, memory, 0));
    view = CheckVkErr(device.createImageView(
        vk::ImageViewCreateInfo{}
            .setImage(image)
            .setViewType(vk::ImageViewType::e2D)
            .setFormat(format)
            .setSubresourceRange({vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}),
        bd->init_info.allocator));
}

// A transfer-source buffer in host-visible memory holding `rows` rows of `pitch` bytes, each
// taken from `src` at `src_stride` bytes apart; flushed, since the memory need not be coherent.
StagingBuffer CreateStaging(const u8* src, vk::DeviceSize pitch, u32 rows, size_t src_stride) {
    VkData* bd = GetBackendData();
    const vk::Device device = bd->init_info.device;
    const vk::DeviceSize size = pitch * rows;
    StagingBuffer staging;
    staging.buffer = CheckVkErr(device.createBuffer(
        {{}, size, vk::BufferUsageFlagBits::eTransferSrc, vk::SharingMode::eExclusive},
        bd->init_info.allocator));
    const auto req = device.getBufferMemoryRequirements(staging.buffer);
    // The alignment only ever grows, so sizes rounded with it later suit the strictest buffer seen
    // so far.
    bd->buffer_memory_alignment = std::max(bd->buffer_memory_alignment, req.alignment);
    staging.memory = Allocate(req, vk::MemoryPropertyFlagBits::eHostVisible, true);
    CheckVkResult(device.bindBufferMemory(staging.buffer, staging.memory, 0));
    // The whole allocation is mapped so that the flush ends at its end, which a mapping of just
    // the copied bytes would not on devices whose non-coherent atom is larger than the rest.
    if (auto* dst =
            static_cast<u8*>(CheckVkErr(device.mapMemory(staging.memory, 0, VK_WHOLE_SIZE)))) {
        // Rows end up packed without gaps, as the copy in RecordImageUpload expects. UploadTexture
        // passes its whole image as a single row, which makes this one memcpy.
        for (u32 r = 0; r < rows; ++r) {
            std::memcpy(dst + r * pitch, src + r * src_stride, pitch);
        }
        // The range must still be mapped while it is flushed, so this comes before the unmap.
        CheckVkResult(device.flushMappedMemoryRanges(
            vk::MappedMemoryRange{staging.memory, 0, VK_WHOLE_SIZE}));
        device.unmapMemory(staging.memory);
    }
    return staging;
}

// The GPU must have finished reading the buffer. Clearing the handles makes a repeated call
// harmless, since Vulkan ignores null handles when destroying and freeing.
void DestroyStaging(StagingBuffer& staging) {
    const VkData* bd = GetBackendData();
    bd->init_info.device.destroyBuffer(staging.buffer, bd->init_info.allocator);
    bd->init_info.device.freeMemory(staging.memory, bd->init_info.allocator);
    staging = {};
}

// Covers the one level and layer that CreateSampledImage makes. The ignored queue families mean
// that no ownership moves between queues.
vk::ImageMemoryBarrier Barrier(vk::Image image, vk::AccessFlags src, vk::AccessFlags dst,
                               vk::ImageLayout from, vk::ImageLayout to) {
    return {src,
            dst,
            from,
            to,
            VK_QUEUE_FAMILY_IGNORED,
            VK_QUEUE_FAMILY_IGNORED,
            image,
            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
}

// Copies the staging buffer into the region of the image and leaves it ready for sampling.
void RecordImageUpload(vk::CommandBuffer cmd, vk::PipelineStageFlags src_stages,
                       vk::ImageLayout from, vk::Buffer buffer, vk::Image image,
                       vk::Offset3D offset, vk::Extent3D extent) {
    using S = vk::PipelineStageFlagBits;
    using A = vk::AccessFlagBits;
    // No source access is named because the old contents need not be kept; the barrier only waits
    // for src_stages and changes the layout so that the copy may write.
    cmd.pipelineBarrier(src_stages, S::eTransfer, {}, {}, {},
                        Barrier(image, {}, A::eTransferWrite, from,
                                vk::ImageLayout::eTransferDstOptimal));
    // A row length and image height of 0 tell Vulkan that the buffer is packed exactly to the
    // extent, so the staging data must carry no row padding.
    cmd.copyBufferToImage(buffer, image, vk::ImageLayout::eTransferDstOptimal,
                          vk::BufferImageCopy{0, 0, 0,
                                              {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                              offset, extent});
    // Makes the copied texels visible to fragment shader reads and leaves the layout that the
    // descriptors from AddTexture were told to expect.
    cmd.pipelineBarrier(S::eTransfer, S::eFragmentShader, {}, {}, {},
                        Barrier(image, A::eTransferWrite, A::eShaderRead,
                                vk::ImageLayout::eTransferDstOptimal,
                                vk::ImageLayout::eShaderReadOnlyOptimal));
}

// Replaces the buffer without keeping its contents, so the caller must write all of its data
// again. The old buffer is destroyed at once, which is valid only when the GPU no longer reads
// this slot.
void CreateOrResizeBuffer(RenderBuffer& rb, vk::DeviceSize new_size, vk::BufferUsageFlags usage) {
    VkData* bd = GetBackendData();
    IMGUI_VK_ASSERT(bd != nullptr);
    const vk::Device device = bd->init_info.device;
    if (rb.buffer) {
        device.destroyBuffer(rb.buffer, bd->init_info.allocator);
    }
    if (rb.buffer_memory) {
        device.freeMemory(rb.buffer_memory, bd->init_info.allocator);
    }
    // The minimum is applied before rounding: 5000 bytes with a smaller minimum and an alignment
    // of 256 become 5120.
    const vk::DeviceSize size = AlignBufferSize(
        std::max(new_size, bd->init_info.min_allocation_size), bd->buffer_memory_alignment);
    rb.buffer = CheckVkErr(device.createBuffer({{}, size, usage, vk::SharingMode::eExclusive},
                                               bd->init_info.allocator));
    const auto req = device.getBufferMemoryRequirements(rb.buffer);
    bd->buffer_memory_alignment = std::max(bd->buffer_memory_alignment, req.alignment);
    rb.buffer_memory = Allocate(req, vk::MemoryPropertyFlagBits::eHostVisible, false);
    CheckVkResult(device.bindBufferMemory(rb.buffer, rb.buffer_memory, 0));
    // Records the size asked for, not the possibly larger allocation; RenderDrawData compares
    // against it to decide whether the buffer still fits.
    rb.buffer_size = size;
}

// Also works for a slot that was never drawn with, whose handles are still null.
void DestroyRenderBuffer(RenderBuffer& rb) {
    const VkData* bd = GetBackendData();
    bd->init_info.device.destroyBuffer(rb.buffer, bd->init_info.allocator);
    bd->init_info.device.freeMemory(rb.buffer_memory, bd->init_info.allocator);
    rb = {};
}

// Runs from CreateDeviceObjects and again from OnSurfaceFormatChange. The pipeline layout must
// exist already, and any earlier pipeline must be destroyed first because the handle is
// overwritten.
void CreatePipeline() {
    VkData* bd = GetBackendData();
    const vk::Device device = bd->init_info.device;
    // The modules are kept until Shutdown, so a rebuild for another surface format does not create
    // them again.
    if (!bd->shader_module_vert) {
        bd->shader_module_vert = CheckVkErr(device.createShaderModule(
            {{}, sizeof(glsl_shader_vert_spv), glsl_shader_vert_spv}, bd->init_info.allocator));
    }
    if (!bd->shader_module_frag) {
        bd->shader_module_frag = CheckVkErr(device.createShaderModule(
            {{}, sizeof(glsl_shader_frag_spv), glsl_shader_frag_spv}, bd->init_info.allocator));
    }
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            {}, vk::ShaderStageFlagBits::eVertex, bd->shader_module_vert, "main"},
        vk::PipelineShaderStageCreateInfo{
            {}, vk::ShaderStageFlagBits::eFragment, bd->shader_module_frag, "main"},
    };
    const vk::VertexInputBindingDescription binding{0, sizeof(ImDrawVert),
                                                    vk::VertexInputRate::eVertex};
    // The locations and formats must match the inputs of the vertex shader. The colour is four
    // packed bytes, which the Unorm format turns into floats from 0 to 1.
    const std::array attributes{
        vk::VertexInputAttributeDescription{0, 0, vk::Format::eR32G32Sfloat,
                                            IM_OFFSETOF(ImDrawVert, pos)},
        vk::VertexInputAttributeDescription{1, 0, vk::Format::eR32G32Sfloat,
                                            IM_OFFSETOF(ImDrawVert, uv)},
        vk::VertexInputAttributeDescription{2, 0, vk::Format::eR8G8B8A8Unorm,
                                            IM_OFFSETOF(ImDrawVert, col)},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{{}, binding, attributes};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        {}, vk::PrimitiveTopology::eTriangleList, false};
    // One viewport and one scissor with null pointers, since both are dynamic state set while
    // recording.
    const vk::PipelineViewportStateCreateInfo viewport{{}, 1, nullptr, 1, nullptr};
    // Culling is off, so triangles are drawn whichever way they wind.
    const vk::PipelineRasterizationStateCreateInfo raster{
        {},    false, false, vk::PolygonMode::eFill, vk::CullModeFlagBits::eNone,
        vk::FrontFace::eCounterClockwise, false, 0.0f, 0.0f, 0.0f, 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{{}, vk::SampleCountFlagBits::e1};
    const vk::PipelineDepthStencilStateCreateInfo depth{};
    // Ordinary blending for colours not multiplied by their alpha: at alpha 0.25 the result is
    // 0.25 of the source plus 0.75 of the target. The alpha channel uses factor one for the
    // source, so an opaque target stays opaque: 0.25 + 0.75 * 1 = 1.
    const vk::PipelineColorBlendAttachmentState attachment{
        true,
        vk::BlendFactor::eSrcAlpha,
        vk::BlendFactor::eOneMinusSrcAlpha,
        vk::BlendOp::eAdd,
        vk::BlendFactor::eOne,
        vk::BlendFactor::eOneMinusSrcAlpha,
        vk::BlendOp::eAdd,
        vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
            vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
    const vk::PipelineColorBlendStateCreateInfo blend{{}, false, vk::LogicOp::eClear, attachment};
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{{}, dynamic_states};
    // Works on a copy, but the format pointer set in it refers to the field inside init_info,
    // which outlives the pipeline creation. Clearing pNext keeps anything the caller had chained
    // out of the pipeline.
    vk::PipelineRenderingCreateInfoKHR rendering = bd->init_info.pipeline_rendering_create_info;
    rendering.setColorAttachmentFormats(bd->init_info.color_attachment_format);
    rendering.pNext = nullptr;
    // The render pass is null because of dynamic rendering; the attachment format arrives through
    // the rendering structure chained as the last argument.
    const vk::GraphicsPipelineCreateInfo info{bd->pipeline_create_flags,
                                              stages,
                                              &vertex_input,
                                              &input_assembly,
                                              nullptr,
                                              &viewport,
                                              &raster,
                                              &multisample,
                                              &depth,
                                              &blend,
                                              &dynamic,
                                              bd->pipeline_layout,
                                              nullptr,
                                              bd->init_info.subpass,
                                              nullptr,
                                              0,
                                              &rendering};
    bd->pipeline = CheckVkErr(device.createGraphicsPipeline(bd->init_info.pipeline_cache, info,
                                                            bd->init_info.allocator));
}

// Sets everything the draws share, and is run again when a draw list asks for a state reset. The
// scissor and descriptor set are left out because RenderDrawData sets them for each draw.
void SetupRenderState(const ImDrawData& draw_data, vk::Pipeline pipeline, vk::CommandBuffer cmd,
                      const FrameRenderBuffers& rb, int fb_width, int fb_height) {
    const VkData* bd = GetBackendData();
    cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    // Without vertices RenderDrawData skips the upload, and this slot may not have any buffers to
    // bind yet.
    if (draw_data.TotalVtxCount > 0) {
        cmd.bindVertexBuffers(0, rb.vertex.buffer, vk::DeviceSize{0});
        cmd.bindIndexBuffer(rb.index.buffer, 0,
                            sizeof(ImDrawIdx) == 2 ? vk::IndexType::eUint16
                                                   : vk::IndexType::eUint32);
    }
    cmd.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(fb_width),
                                    static_cast<float>(fb_height), 0.0f, 1.0f});
    // Maps ImGui's coordinates onto Vulkan's -1 to 1 range. With DisplayPos.x 100 and a width of
    // 1920, scale is 2/1920 and translate is -1 - 200/1920, so x = 100 lands on -1 and x = 2020 on
    // 1.
    const float scale[2] = {2.0f / draw_data.DisplaySize.x, 2.0f / draw_data.DisplaySize.y};
    const float translate[2] = {-1.0f - draw_data.DisplayPos.x * scale[0],
                                -1.0f - draw_data.DisplayPos.y * scale[1]};
    // Scale fills bytes 0 to 7 and translate bytes 8 to 15, together the 16-byte range declared in
    // the pipeline layout.
    cmd.pushConstants(bd->pipeline_layout, vk::ShaderStageFlagBits::eVertex, 0, sizeof(scale),
                      scale);
    cmd.pushConstants(bd->pipeline_layout, vk::ShaderStageFlagBits::eVertex, sizeof(scale),
                      sizeof(translate), translate);
}

// The GPU must be done with the atlas. The descriptor goes before the view it names, and the view
// before its image and memory.
void DestroyFontTexture() {
    VkData* bd = GetBackendData();
    AtlasTexture& font = bd->font;
    // RemoveTexture asserts on null, so an atlas that never got an id is skipped.
    if (font.id) {
        RemoveTexture(font.id);
    }
    bd->init_info.device.destroyImageView(font.view, bd->init_info.allocator);
    bd->init_info.device.destroyImage(font.image, bd->init_info.allocator);
    bd->init_info.device.freeMemory(font.memory, bd->init_info.allocator);
    font = {};
    // The id pointed at the record just deleted, so the atlas must not keep it.
    ImGui::GetIO().Fonts->SetTexID(nullptr);
}

// Dear ImGui 1.86 has one texture of its own, the font atlas, and no protocol for changing it:
// the atlas is built and its image made here, so that the first frame's draw commands name it,
// and its pixels are uploaded into the first frame's command buffer.
void CreateFontTexture() {
    VkData* bd = GetBackendData();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // Builds the atlas if that has not happened yet. Only the size is needed here; the pixels stay
    // with the atlas, and UpdateTextures asks for them again.
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    AtlasTexture& font = bd->font;
    CreateSampledImage(vk::Format::eR8G8B8A8Unorm, static_cast<u32>(width),
                       static_cast<u32>(height), font.image, font.memory, font.view);
    // The descriptor names the layout the image will have after its upload, not the undefined one
    // it has now, so UpdateTextures must be recorded ahead of the first draw that uses the atlas.
    font.id = AddTexture(font.view, vk::ImageLayout::eShaderReadOnlyOptimal);
    font.upload_pending = true;
    atlas.SetTexID(font.id);
}

} // namespace

// Returns null without a current context, before Init and after Shutdown. Most callers use the
// result without testing it and so rely on running between those two.
VkData* GetBackendData() {
    return ImGui::GetCurrentContext()
               ? static_cast<VkData*>(ImGui::GetIO().BackendRendererUserData)
               : nullptr;
}

bool Init(InitInfo info) {
    IMGUI_CHECKVERSION();
    ImGuiIO& io = ImGui::GetIO();
    // A context carries one renderer backend at a time; a second Init needs a Shutdown first.
    IMGUI_VK_ASSERT(io.BackendRendererUserData == nullptr);
    IMGUI_VK_ASSERT(info.instance);
    IMGUI_VK_ASSERT(info.physical_device);
    IMGUI_VK_ASSERT(info.device);
    IMGUI_VK_ASSERT(info.image_count >= 2);

    auto* bd = IM_NEW(VkData)();
    bd->init_info = info;
    // Geometry and staging buffers each get one slot per image, but the two rings advance
    // separately, through RenderDrawData and AdvanceUploadSlot.
    bd->render_buffers.count = info.image_count;
    bd->render_buffers.frame_render_buffers.resize(info.image_count);
    bd->upload_buffers.resize(info.image_count);

    // Allows ImGui to emit commands with a vertex offset, so that 16-bit indices can serve lists
    // of more than 65536 vertices; RenderDrawData passes the offset to the draw.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // Must be set before the two Create calls below, which find the backend data through it. The
    // font comes second because AddTexture needs the descriptor pool, the set layout and the
    // sampler.
    io.BackendRendererUserData = bd;
    io.BackendRendererName = RendererName;
    CreateDeviceObjects();
    CreateFontTexture();
    return true;
}

// Creates only what is missing, so calling it again leaves existing objects alone. The set layout
// is needed by the pipeline layout and that by the pipeline, which fixes their order.
bool CreateDeviceObjects() {
    VkData* bd = GetBackendData();
    const vk::Device device = bd->init_info.device;
    const auto* alloc = bd->init_info.allocator;
    if (!bd->descriptor_pool) {
        // Vulkan's core descriptor types have the values 0 to 10, so the loop index serves as the
        // type.
        std::array<vk::DescriptorPoolSize, 11> sizes;
        for (u32 type = 0; type < sizes.size(); ++type) {
            sizes[type] = {static_cast<vk::DescriptorType>(type), 1000};
        }
        // Each texture takes one set, so the pool holds 1000 textures at once. The free flag is
        // what lets RemoveTexture return a single set.
        bd->descriptor_pool = CheckVkErr(device.createDescriptorPool(
            {vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 1000, sizes}, alloc));
    }
    if (!bd->descriptor_set_layout) {
        const vk::DescriptorSetLayoutBinding binding{
            0, vk::DescriptorType::eCombinedImageSampler, 1, vk::ShaderStageFlagBits::eFragment};
        bd->descriptor_set_layout =
            CheckVkErr(device.createDescriptorSetLayout({{}, binding}, alloc));
    }
    if (!bd->pipeline_layout) {
        const vk::PushConstantRange range{vk::ShaderStageFlagBits::eVertex, 0, 16};
        bd->pipeline_layout = CheckVkErr(
            device.createPipelineLayout({{}, bd->descriptor_set_layout, range}, alloc));
    }
    if (!bd->pipeline) {
        CreatePipeline();
    }
    {
        std::scoped_lock lock{bd->command_pool_mutex};
        if (!bd->command_pool) {
            bd->command_pool = CheckVkErr(device.createCommandPool(
                {vk::CommandPoolCreateFlagBits::eResetCommandBuffer, bd->init_info.queue_family},
                alloc));
        }
    }
    // Used by textures that bring no sampler of their own. The wide level range amounts to no
    // clamping, and the images made here have just one level.
    if (!bd->simple_sampler) {
        bd->simple_sampler = CheckVkErr(device.createSampler(
            vk::SamplerCreateInfo{}
                .setMagFilter(vk::Filter::eLinear)
                .setMinFilter(vk::Filter::eLinear)
                .setMipmapMode(vk::SamplerMipmapMode::eLinear)
                .setAddressModeU(vk::SamplerAddressMode::eRepeat)
                .setAddressModeV(vk::SamplerAddressMode::eRepeat)
                .setAddressModeW(vk::SamplerAddressMode::eRepeat)
                .setMaxAnisotropy(1.0f)
                .setMinLod(-1000.0f)
                .setMaxLod(1000.0f)
                .setBorderColor(vk::BorderColor::eFloatTransparentBlack),
            alloc));
    }
    return true;
}

// Does not wait for the device, so the caller must make sure that no submitted work still uses
// these objects. Textures obtained from AddTexture should be removed beforehand, since
// RemoveTexture needs the backend data deleted here.
void Shutdown() {
    VkData* bd = GetBackendData();
    IMGUI_VK_ASSERT(bd != nullptr);
    const vk::Device device = bd->init_info.device;
    const auto* alloc = bd->init_info.allocator;
    for (FrameRenderBuffers& frb : bd->render_buffers.frame_render_buffers) {
        DestroyRenderBuffer(frb.index);
        DestroyRenderBuffer(frb.vertex);
    }
    bd->render_buffers = {};
    // Has to come before the descriptor pool is destroyed, because it returns the font's set to
    // that pool.
    DestroyFontTexture();
    for (auto& slot : bd->upload_buffers) {
        for (StagingBuffer& staging : slot) {
            DestroyStaging(staging);
        }
        slot.clear();
    }
    {
        std::scoped_lock lock{bd->command_pool_mutex};
        device.destroyCommandPool(bd->command_pool, alloc);
        bd->command_pool = nullptr;
    }
    device.destroyShaderModule(bd->shader_module_vert, alloc);
    device.destroyShaderModule(bd->shader_module_frag, alloc);
    device.destroySampler(bd->simple_sampler, alloc);
    device.destroyDescriptorSetLayout(bd->descriptor_set_layout, alloc);
    device.destroyDescriptorPool(bd->descriptor_pool, alloc);
    device.destroyPipelineLayout(bd->pipeline_layout, alloc);
    device.destroyPipeline(bd->pipeline, alloc);

    ImGuiIO& io = ImGui::GetIO();
    io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    io.BackendRendererName = nullptr;
    // Cleared before the delete, so that GetBackendData gives null rather than a dangling pointer.
    io.BackendRendererUserData = nullptr;
    IM_DELETE(bd);
}

// The returned record is allocated on the heap and lives until RemoveTexture is called on it. The
// layout must be the one the image is in when it is drawn. The view and a sampler passed in stay
// the caller's and must outlive the use of the texture.
ImTextureID AddTexture(vk::ImageView view, vk::ImageLayout layout, vk::Sampler sampler) {
    VkData* bd = GetBackendData();
    const vk::Device device = bd->init_info.device;
    vk::DescriptorSet set;
    {
        // Vulkan requires allocating and freeing sets of one pool to be serialized; RemoveTexture
        // takes the same mutex.
        std::scoped_lock lock{bd->descriptor_pool_mutex};
        const auto sets = device.allocateDescriptorSets(
            vk::DescriptorSetAllocateInfo{bd->descriptor_pool, bd->descriptor_set_layout});
        CheckVkResult(sets.result);
        // On failure the set stays null: the descriptor write is skipped, and the record returned
        // can still be passed to RemoveTexture.
        if (sets.result == vk::Result::eSuccess) {
            set = sets.value[0];
        }
    }
    const vk::DescriptorImageInfo image{sampler ? sampler : bd->simple_sampler, view, layout};
    if (set) {
        device.updateDescriptorSets(
            vk::WriteDescriptorSet{set, 0, 0, vk::DescriptorType::eCombinedImageSampler, image},
            {});
    }
    return new Texture{set};
}

// Frees the set and the record but not the image or view. The GPU must no longer use the set, and
// the id must not appear in draw data rendered afterwards.
void RemoveTexture(ImTextureID texture) {
    IMGUI_VK_ASSERT(texture != nullptr);
    VkData* bd = GetBackendData();
    auto* record = static_cast<Texture*>(texture);
    if (record->descriptor_set) {
        std::scoped_lock lock{bd->descriptor_pool_mutex};
        bd->init_info.device.freeDescriptorSets(bd->descriptor_pool, record->descriptor_set);
    }
    delete record;
}

// Moves on to the next slot and frees the staging buffers left there one full round ago. With
// three slots, a buffer stored in slot 0 is destroyed on the third call, so the commands that read
// it must have completed by then.
void AdvanceUploadSlot() {
    VkData* bd = GetBackendData();
    bd->upload_index = (bd->upload_index + 1) % bd->render_buffers.count;
    for (StagingBuffer& staging : bd->upload_buffers[bd->upload_index]) {
        DestroyStaging(staging);
    }
    bd->upload_buffers[bd->upload_index].clear();
}

// Records work only while an atlas upload is pending; otherwise it returns at once.
void UpdateTextures(ImDrawData& /*draw_data*/, vk::CommandBuffer cmd) {
    VkData* bd = GetBackendData();
    AtlasTexture& font = bd->font;
    if (!font.upload_pending) {
        return;
    }
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    IMGUI_VK_ASSERT(pixels != nullptr);
    // Four bytes per RGBA texel, so an atlas 512 texels wide has rows of 2048 bytes.
    const vk::DeviceSize pitch = static_cast<vk::DeviceSize>(width) * 4;
    StagingBuffer staging = CreateStaging(pixels, pitch, static_cast<u32>(height), pitch);
    RecordImageUpload(cmd,
                      vk::PipelineStageFlagBits::eHost | vk::PipelineStageFlagBits::eFragmentShader,
                      vk::ImageLayout::eUndefined, staging.buffer, font.image, {0, 0, 0},
                      {static_cast<u32>(width), static_cast<u32>(height), 1});
    // The copy has only been recorded, so the buffer must outlive the execution of cmd; it waits
    // in the current slot until AdvanceUploadSlot returns to it.
    bd->upload_buffers[bd->upload_index].push_back(staging);
    // Cleared once the copy is recorded, not when it has run, so cmd must really be submitted or
    // the atlas stays without its pixels.
    font.upload_pending = false;
}

// Records into cmd, which must already be inside a rendering pass whose colour format matches the
// pipeline. A null pipeline selects the backend's own; another one must be compatible with its
// pipeline layout.
void RenderDrawData(ImDrawData& draw_data, vk::CommandBuffer cmd, vk::Pipeline pipeline) {
    // Display units become pixels here: a width of 1280 at a scale of 1.5 gives 1920.
    const int fb_width = static_cast<int>(draw_data.DisplaySize.x * draw_data.FramebufferScale.x);
    const int fb_height =
        static_cast<int>(draw_data.DisplaySize.y * draw_data.FramebufferScale.y);
    // A minimised window has no area; returning here also leaves the ring where it was.
    if (fb_width <= 0 || fb_height <= 0) {
        return;
    }
    VkData* bd = GetBackendData();
    if (!pipeline) {
        pipeline = bd->pipeline;
    }
    WindowRenderBuffers& wrb = bd->render_buffers;
    // Advances once per call, not per frame. With three slots the order is 1, 2, 0, and the fourth
    // call writes over the buffers of the first.
    wrb.index = (wrb.index + 1) % wrb.count;
    FrameRenderBuffers& rb = wrb.frame_render_buffers[wrb.index];
    const vk::Device device = bd->init_info.device;

    if (draw_data.TotalVtxCount > 0) {
        const vk::DeviceSize vertex_size = AlignBufferSize(
            draw_data.TotalVtxCount * sizeof(ImDrawVert), bd->buffer_memory_alignment);
        const vk::DeviceSize index_size = AlignBufferSize(
            draw_data.TotalIdxCount * sizeof(ImDrawIdx), bd->buffer_memory_alignment);
        // Buffers are replaced only when too small and never shrink, so a slot settles at its
        // largest frame.
        if (!rb.vertex.buffer || rb.vertex.buffer_size < vertex_size) {
            CreateOrResizeBuffer(rb.vertex, vertex_size, vk::BufferUsageFlagBits::eVertexBuffer);
        }
        if (!rb.index.buffer || rb.index.buffer_size < index_size) {
            CreateOrResizeBuffer(rb.index, index_size, vk::BufferUsageFlagBits::eIndexBuffer);
        }
        auto* vtx = static_cast<ImDrawVert*>(
            CheckVkErr(device.mapMemory(rb.vertex.buffer_memory, 0, vertex_size)));
        auto* idx = static_cast<ImDrawIdx*>(
            CheckVkErr(device.mapMemory(rb.index.buffer_memory, 0, index_size)));
        if (vtx && idx) {
            // The lists are packed one after another into a shared vertex and a shared index
            // buffer; the draw loop below repeats the same sums to find them again.
            for (int n = 0; n < draw_data.CmdListsCount; ++n) {
                const ImDrawList* list = draw_data.CmdLists[n];
                std::memcpy(vtx, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
                std::memcpy(idx, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
                vtx += list->VtxBuffer.Size;
                idx += list->IdxBuffer.Size;
            }
            const std::array ranges{
                vk::MappedMemoryRange{rb.vertex.buffer_memory, 0, VK_WHOLE_SIZE},
                vk::MappedMemoryRange{rb.index.buffer_memory, 0, VK_WHOLE_SIZE}};
            // The memory is only known to be host-visible, so the writes need a flush to reach the
            // GPU.
            CheckVkResult(device.flushMappedMemoryRanges(ranges));
        }
        if (vtx) {
            device.unmapMemory(rb.vertex.buffer_memory);
        }
        if (idx) {
            device.unmapMemory(rb.index.buffer_memory);
        }
    }

    SetupRenderState(draw_data, pipeline, cmd, rb, fb_width, fb_height);

    const ImVec2 clip_off = draw_data.DisplayPos;
    const ImVec2 clip_scale = draw_data.FramebufferScale;
    u32 global_vtx_offset = 0;
    u32 global_idx_offset = 0;
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList* list = draw_data.CmdLists[n];
        for (const ImDrawCmd& pcmd : list->CmdBuffer) {
            if (pcmd.UserCallback) {
                // This callback value is a marker to compare against, not a function to call. Real
                // callbacks may change bound state and have to request the reset themselves.
                if (pcmd.UserCallback == ImDrawCallback_ResetRenderState) {
                    SetupRenderState(draw_data, pipeline, cmd, rb, fb_width, fb_height);
                } else {
                    pcmd.UserCallback(list, &pcmd);
                }
                continue;
            }
            // Moves the clip rectangle into framebuffer pixels: x = 110 with DisplayPos.x 100 and
            // scale 2 gives 20. Clamping to 0 matters because Vulkan forbids negative scissor
            // offsets.
            const ImVec2 clip_min{std::max((pcmd.ClipRect.x - clip_off.x) * clip_scale.x, 0.0f),
                                  std::max((pcmd.ClipRect.y - clip_off.y) * clip_scale.y, 0.0f)};
            const ImVec2 clip_max{
                std::min((pcmd.ClipRect.z - clip_off.x) * clip_scale.x,
                         static_cast<float>(fb_width)),
                std::min((pcmd.ClipRect.w - clip_off.y) * clip_scale.y,
                         static_cast<float>(fb_height))};
            // Skips empty rectangles, and also keeps a negative extent from turning into a huge
            // unsigned one below.
            if (clip_max.x <= clip_min.x || clip_max.y <= clip_min.y) {
                continue;
            }
            cmd.setScissor(0, vk::Rect2D{{static_cast<s32>(clip_min.x), static_cast<s32>(clip_min.y)},
                                         {static_cast<u32>(clip_max.x - clip_min.x),
                                          static_cast<u32>(clip_max.y - clip_min.y)}});
            // Texture ids are pointers to the records made by AddTexture, so user images must be
            // registered there before they are drawn.
            const auto* texture = static_cast<const Texture*>(pcmd.GetTexID());
            IMGUI_VK_ASSERT(texture != nullptr);
            cmd.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, bd->pipeline_layout, 0,
                                   texture->descriptor_set, {});
            // Offsets in a command count from the start of its own list. If the first list holds
            // 100 vertices and 150 indices, a command of the second with IdxOffset 30 and
            // VtxOffset 0 starts at index 180 and adds 100 to each index value.
            cmd.drawIndexed(pcmd.ElemCount, 1, pcmd.IdxOffset + global_idx_offset,
                            static_cast<s32>(pcmd.VtxOffset + global_vtx_offset), 0);
        }
        // Advanced only after all commands of the list, since they share the same base.
        global_idx_offset += list->IdxBuffer.Size;
        global_vtx_offset += list->VtxBuffer.Size;
    }
}

// Creates the image and records its upload, but submits nothing; the caller must call Upload
// before drawing im_texture and Destroy at the end. The size is in bytes and must cover the whole
// image with tightly packed rows.
UploadTextureData UploadTexture(const void* data, vk::Format format, u32 width, u32 height,
                                size_t size) {
    VkData* bd = GetBackendData();
    const vk::Device device = bd->init_info.device;
    UploadTextureData info;
    // Held through the recording, because Vulkan also counts recording into a command buffer as
    // use of its pool. AddTexture takes the descriptor pool mutex while this one is held, so no
    // code may lock the two the other way round.
    std::scoped_lock lock{bd->command_pool_mutex};
    const auto buffers = device.allocateCommandBuffers(
        {bd->command_pool, vk::CommandBufferLevel::ePrimary, 1});
    CheckVkResult(buffers.result);
    // The caller gets a default UploadTextureData, with no image or texture created.
    if (buffers.result != vk::Result::eSuccess) {
        return info;
    }
    info.command_buffer = buffers.value[0];
    CheckVkResult(info.command_buffer.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    CreateSampledImage(format, width, height, info.image, info.image_memory, info.image_view);
    info.im_texture = AddTexture(info.image_view, vk::ImageLayout::eShaderReadOnlyOptimal);
    const StagingBuffer staging = CreateStaging(static_cast<const u8*>(data), size, 1, size);
    info.upload_buffer = staging.buffer;
    info.upload_buffer_memory = staging.memory;
    RecordImageUpload(info.command_buffer, vk::PipelineStageFlagBits::eHost,
                      vk::ImageLayout::eUndefined, info.upload_buffer, info.image, {0, 0, 0},
                      {width, height, 1});
    CheckVkResult(info.command_buffer.end());
    return info;
}

// Submits the recorded copy and blocks until the queue is idle, so the staging memory and command
// buffer can be freed straight away. Meant to run once per UploadTexture. No lock is taken around
// the queue, so the caller must keep other threads from using it meanwhile.
void UploadTextureData::Upload() {
    VkData* bd = GetBackendData();
    const vk::Device device = bd->init_info.device;
    CheckVkResult(bd->init_info.queue.submit(vk::SubmitInfo{}.setCommandBuffers(command_buffer)));
    CheckVkResult(bd->init_info.queue.waitIdle());
    StagingBuffer staging{upload_buffer, upload_buffer_memory};
    DestroyStaging(staging);
    {
        // Freeing changes the pool, so it takes the mutex that UploadTexture records under.
        std::scoped_lock lock{bd->command_pool_mutex};
        device.freeCommandBuffers(bd->command_pool, command_buffer);
    }
    // The image, its view and im_texture stay alive for drawing until Destroy.
    command_buffer = nullptr;
    upload_buffer = nullptr;
    upload_buffer_memory = nullptr;
}

// Waits for the whole device, so no frame in flight can still sample the image. The staging buffer
// and command buffer are not released here; Upload does that.
void UploadTextureData::Destroy() {
    VkData* bd = GetBackendData();
    const vk::Device device = bd->init_info.device;
    CheckVkResult(device.waitIdle());
    IMGUI_VK_ASSERT(im_texture != nullptr);
    RemoveTexture(im_texture);
    im_texture = nullptr;
    device.destroyImageView(image_view, bd->init_info.allocator);
    device.destroyImage(image, bd->init_info.allocator);
    device.freeMemory(image_memory, bd->init_info.allocator);
    image_view = nullptr;
    image = nullptr;
    image_memory = nullptr;
}

// With dynamic rendering the colour format is fixed into the pipeline, so a new surface format
// needs a new pipeline. The old one is destroyed without waiting, so no submitted commands may
// still use it.
void OnSurfaceFormatChange(vk::Format surface_format) {
    VkData* bd = GetBackendData();
    if (bd->init_info.color_attachment_format == surface_format) {
        return;
    }
    // Stored first because CreatePipeline reads the format from here; if no pipeline exists yet, a
    // later CreateDeviceObjects picks it up.
    bd->init_info.color_attachment_format = surface_format;
    if (bd->pipeline) {
        bd->init_info.device.destroyPipeline(bd->pipeline, bd->init_info.allocator);
        bd->pipeline = nullptr;
        CreatePipeline();
    }
}

} // namespace ImGui::Vulkan
