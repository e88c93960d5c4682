// The FSR glue's clock and its object creation on the renderer's device.

#include "gpu/fsr_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace kel::fsr {

// Clock is steady_clock, so the difference of two readings taken in order is never negative,
// whatever happens to the wall time.
Clock::time_point Now() {
    return Clock::now();
}

bool AllocateImage(const Vulkan::Instance& instance, const vk::ImageCreateInfo& info,
                   vk::Image& image, Vulkan::Allocation*& allocation) {
    VkImage raw = VK_NULL_HANDLE;
    allocation = nullptr;
    if (Vulkan::CreateImage(instance.GetAllocator(), static_cast<const VkImageCreateInfo&>(info),
                            {Vulkan::MemoryUsage::DeviceLocal}, &raw, &allocation,
                            nullptr) != VK_SUCCESS) {
        // Clears whatever the failed call may have written, so that false comes with both outputs
        // empty.
        image = vk::Image{};
        allocation = nullptr;
        return false;
    }
    image = vk::Image{raw};
    return true;
}

bool CreateView(const Vulkan::Instance& instance, const vk::ImageViewCreateInfo& info,
                vk::ImageView& view) {
    // Emptied first, so a handle from an earlier call cannot be mistaken for the new one.
    view = vk::ImageView{};
    return instance.GetDevice().createImageView(&info, nullptr, &view) == vk::Result::eSuccess;
}

} // namespace kel::fsr
