// Pieces the upscale and frame-generation halves of the FSR glue share: owned images, the device
// record, image records and barriers.

#include "gpu/fsr_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace kel::fsr {

bool CreateOwned(const Vulkan::Instance& instance, Owned& owned, vk::Format format, u32 width,
                 u32 height, vk::ImageUsageFlags usage, vk::ImageCreateFlags flags) {
    // Overwrites the record without destroying what it held, so a live image must go through
    // DestroyOwned first.
    owned = {};
    // Vulkan does not allow an image with a zero extent, so such a size is refused before the
    // allocator is asked.
    if (width == 0 || height == 0) {
        return false;
    }
    const vk::ImageCreateInfo info{flags,
                                   vk::ImageType::e2D,
                                   format,
                                   {width, height, 1},
                                   1,
                                   1,
                                   vk::SampleCountFlagBits::e1,
                                   vk::ImageTiling::eOptimal,
                                   usage,
                                   vk::SharingMode::eExclusive,
                                   {},
                                   vk::ImageLayout::eUndefined};
    vk::Image image;
    Vulkan::Allocation* allocation = nullptr;
    if (!AllocateImage(instance, info, image, allocation)) {
        return false;
    }
    // Filled only after success. The values are matched by position and must follow the field
    // order of Owned.
    owned = {image, allocation, format, usage, width, height};
    return true;
}

// Does nothing for an empty record, and empties the record afterwards, so Release may run over
// images that Fail has already destroyed. The GPU must have finished with the image.
void DestroyOwned(const Vulkan::Instance& instance, Owned& owned) {
    if (owned.image) {
        Vulkan::DestroyImage(instance.GetAllocator(), static_cast<VkImage>(owned.image),
                             owned.allocation);
    }
    owned = {};
}

FfxVkPortableDeviceInfo DeviceInfo(const Vulkan::Instance& instance) {
    FfxVkPortableDeviceInfo info{};
    info.structSize = sizeof(info);
    info.instance = static_cast<VkInstance>(instance.GetInstance());
    info.physicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    info.device = static_cast<VkDevice>(instance.GetDevice());
    info.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    info.queue = static_cast<VkQueue>(instance.GetGraphicsQueue());
    info.queueFamilyIndex = instance.GetGraphicsQueueFamilyIndex();
    // These three features are declared without being queried, so the device must have been
    // created with them enabled.
    info.shaderFloat16Enabled = VK_TRUE;
    info.synchronization2Enabled = VK_TRUE;
    info.shaderStorageImageWriteWithoutFormatEnabled = VK_TRUE;
    return info;
}

// The state is only a statement to the FSR layer; nothing is transitioned here. The caller's
// barriers must have brought the image into a matching layout.
FfxVkPortableImage PortableImage(const Image& image, FfxVkPortableResourceState state) {
    FfxVkPortableImage record{};
    record.structSize = sizeof(record);
    record.image = static_cast<VkImage>(image.image);
    record.format = static_cast<VkFormat>(image.format);
    record.extent = {image.width, image.height};
    record.mipCount = 1;
    record.arrayLayers = 1;
    record.usage = static_cast<VkImageUsageFlags>(image.usage);
    record.aspect = static_cast<VkImageAspectFlags>(image.aspect);
    record.state = state;
    return record;
}

// Owned stores no aspect, so colour is assumed; a depth image has to go through the Image
// overload, as the rasterizer's depth input does.
FfxVkPortableImage PortableImage(const Owned& owned, FfxVkPortableResourceState state) {
    return PortableImage(Image{owned.image, owned.format, owned.usage,
                               vk::ImageAspectFlagBits::eColor, owned.width, owned.height},
                         state);
}

// The null image handle marks the image as absent; only the structure size is filled in.
FfxVkPortableImage EmptyImage() {
    FfxVkPortableImage record{};
    record.structSize = sizeof(record);
    return record;
}
// Stops the build if the library's record changes size. PortableImage fills the fields by name, so
// a new field would otherwise stay zero unnoticed.
static_assert(sizeof(FfxVkPortableImage) == 48);

void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::PipelineStageFlags src_stage,
             vk::AccessFlags src_access, vk::PipelineStageFlags dst_stage,
             vk::AccessFlags dst_access, vk::ImageLayout from, vk::ImageLayout to) {
    // Ignored queue families mean no ownership transfer, so both sides of the barrier must be on
    // the same queue family.
    const vk::ImageMemoryBarrier barrier{src_access,
                                         dst_access,
                                         from,
                                         to,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         image,
                                         {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmd.pipelineBarrier(src_stage, dst_stage, {}, {}, {}, barrier);
}

// A plain texel copy at equal offsets: it neither scales nor converts, so both images must cover
// width x height and have formats of the same texel size.
void CopyImage(vk::CommandBuffer cmd, vk::Image src, vk::Image dst, vk::ImageLayout dst_layout,
               u32 width, u32 height) {
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    const vk::ImageCopy region{layers, {0, 0, 0}, layers, {0, 0, 0}, {width, height, 1}};
    cmd.copyImage(src, vk::ImageLayout::eGeneral, dst, dst_layout, region);
}

void Release() {
    // A null g_instance means nothing was created since the start or the last Release, so a
    // repeated call only resets the state.
    if (g_instance != nullptr) {
        const Vulkan::Instance& instance = *g_instance;
        if (g.context != nullptr) {
            ffxVkPortableUpscaleContextDestroy(g.context);
        }
        if (fg.context != nullptr) {
            ffxVkPortableFrameGenerationContextDestroy(fg.context);
        }
        // The view must go before the loop below destroys the output image it refers to.
        if (fg.view) {
            instance.GetDevice().destroyImageView(fg.view);
        }
        // Images that were never made are empty records, which DestroyOwned passes over, so either
        // half may have stayed unused.
        for (Owned* owned : {&g.output, &g.down, &g.swapped, &fg.hudless, &fg.current, &fg.output}) {
            DestroyOwned(instance, *owned);
        }
    }
    // Fresh state also clears both `failed` flags, so creation is tried again on the next device,
    // and fg.reset returns to true for its first frame.
    g = State{};
    fg = FgState{};
    g_instance = nullptr;
    g_generated = nullptr;
}

} // namespace kel::fsr
