#pragma once

// The overlay's own Vulkan renderer for Dear ImGui: draws the overlay with dynamic rendering into
// the swapchain image, keeps one descriptor set per texture and uploads pictures for the texture
// manager. Dear ImGui here is Debian's build, so draw indices are 16 bits wide and a texture
// identity is a plain pointer, which the back end points at its `ImGui::Texture` records.

#include <mutex>
#include <vector>

#include <imgui.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace ImGui {

// What Dear ImGui carries as `ImTextureID`: the set that binds a view and a sampler at set 0,
// binding 0.
struct Texture {
    vk::DescriptorSet descriptor_set{};
};

} // namespace ImGui

namespace ImGui::Vulkan {

struct InitInfo {
    vk::Instance instance{};
    vk::PhysicalDevice physical_device{};
    vk::Device device{};
    u32 queue_family{};
    vk::Queue queue{};
    u32 image_count{};
    vk::DeviceSize min_allocation_size{};
    vk::PipelineCache pipeline_cache{};
    u32 subpass{};
    // One colour attachment; its format is kept by value in `color_attachment_format`.
    vk::PipelineRenderingCreateInfoKHR pipeline_rendering_create_info{};
    vk::Format color_attachment_format{};
    const vk::AllocationCallbacks* allocator{};
    void (*check_vk_result_fn)(vk::Result) {};
};

struct RenderBuffer {
    vk::DeviceMemory buffer_memory{};
    vk::DeviceSize buffer_size{};
    vk::Buffer buffer{};
};

struct FrameRenderBuffers {
    RenderBuffer vertex;
    RenderBuffer index;
};

struct WindowRenderBuffers {
    u32 index{};
    u32 count{};
    std::vector<FrameRenderBuffers> frame_render_buffers;
};

struct StagingBuffer {
    vk::Buffer buffer{};
    vk::DeviceMemory memory{};
};

// The back end's record of a texture Dear ImGui owns itself: its font atlas.
struct AtlasTexture {
    vk::Image image{};
    vk::DeviceMemory memory{};
    vk::ImageView view{};
    ImTextureID id{};
    // Made at start-up, filled by the first frame.
    bool upload_pending{};
};

// One picture recorded for upload by `UploadTexture`; plain data, copied by value.
struct UploadTextureData {
    vk::Image image{};
    vk::ImageView image_view{};
    vk::DeviceMemory image_memory{};
    vk::CommandBuffer command_buffer{};
    vk::Buffer upload_buffer{};
    vk::DeviceMemory upload_buffer_memory{};
    ImTextureID im_texture{};

    // Submits the recording, waits for the queue and releases the staging buffer and command
    // buffer; the image and its texture stay.
    void Upload();
    // Waits for the device and destroys the image and its texture.
    void Destroy();
};

struct VkData {
    InitInfo init_info;
    vk::DeviceSize buffer_memory_alignment = 256;
    vk::PipelineCreateFlags pipeline_create_flags{};
    vk::DescriptorPool descriptor_pool{};
    vk::DescriptorSetLayout descriptor_set_layout{};
    vk::PipelineLayout pipeline_layout{};
    vk::Pipeline pipeline{};
    vk::ShaderModule shader_module_vert{};
    vk::ShaderModule shader_module_frag{};
    std::mutex command_pool_mutex;
    vk::CommandPool command_pool{};
    // The descriptor pool is used by the present thread, the texture worker and the submitting
    // thread; Vulkan wants its allocations and frees serialised.
    std::mutex descriptor_pool_mutex;
    vk::Sampler simple_sampler{};
    std::vector<std::vector<StagingBuffer>> upload_buffers;
    u32 upload_index{};
    WindowRenderBuffers render_buffers;
    // The font atlas, uploaded into the first frame.
    AtlasTexture font;
};

bool Init(InitInfo info);
void Shutdown();
bool CreateDeviceObjects();
VkData* GetBackendData();

// Records the draw data into `command_buffer`; a null pipeline means the back end's own.
void RenderDrawData(ImDrawData& draw_data, vk::CommandBuffer command_buffer,
                    vk::Pipeline pipeline = {});
// Records the font atlas's upload into the first frame's `command_buffer`.
void UpdateTextures(ImDrawData& draw_data, vk::CommandBuffer command_buffer);
// Starts a new staging slot, releasing the staging buffers recorded `image_count` frames ago.
void AdvanceUploadSlot();

ImTextureID AddTexture(vk::ImageView view, vk::ImageLayout layout, vk::Sampler sampler = {});
void RemoveTexture(ImTextureID texture);

UploadTextureData UploadTexture(const void* data, vk::Format format, u32 width, u32 height,
                                size_t size);

void OnSurfaceFormatChange(vk::Format surface_format);

} // namespace ImGui::Vulkan
