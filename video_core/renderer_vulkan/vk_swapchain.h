#pragma once

#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Platform {
class Window;
}

namespace Vulkan {

class Instance;

// The standard output format among the surface's formats: the first 8-bit RGBA or BGRA UNORM
// format in list order, or RGBA with sRGB-nonlinear when the surface leaves the choice to us.
// Fatal when neither is offered.
vk::SurfaceFormatKHR FindSurfaceFormat(const std::vector<vk::SurfaceFormatKHR>& formats);
// Maps the "vsync" setting's text to a present mode the surface supports, falling back to FIFO
// (which every surface supports) when the requested mode is missing.
vk::PresentModeKHR ChoosePresentMode(std::string_view setting,
                                     const std::vector<vk::PresentModeKHR>& supported);
// Size of new swapchain images: the surface's own size, or the requested size within its limits.
vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height);
// One image more than the minimum, so that one can be drawn while the engine holds the others.
u32 ChooseImageCount(const vk::SurfaceCapabilitiesKHR& caps);

// The window's surface and the swapchain on it. Runs on the present thread after construction;
// creation and destruction wait for the whole device, so no submission may span a recreation.
class Swapchain {
public:
    static constexpr vk::SurfaceFormatKHR SURFACE_FORMAT_HDR{vk::Format::eA2B10G10R10UnormPack32,
                                                             vk::ColorSpaceKHR::eHdr10St2084EXT};

    Swapchain(const Instance& instance, const Platform::Window& window);
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    void Create(u32 width, u32 height);
    void Recreate(u32 width, u32 height) {
        Create(width, height);
    }

    // False when the swapchain must be recreated before the image may be used.
    bool AcquireNextImage();
    // Presents the acquired image once `GetPresentReadySemaphore()` is signalled. False when the
    // swapchain must be recreated.
    bool Present();

    void SetHDR(bool hdr);
    bool HasHDR() const {
        return supports_hdr;
    }
    bool GetHDR() const {
        return needs_hdr;
    }

    vk::SurfaceKHR GetSurface() const {
        return surface;
    }
    vk::SwapchainKHR GetHandle() const {
        return swapchain;
    }
    vk::SurfaceFormatKHR GetSurfaceFormat() const {
        return surface_format;
    }
    vk::PresentModeKHR GetPresentMode() const {
        return present_mode;
    }
    vk::Extent2D GetExtent() const {
        return extent;
    }
    vk::Image GetImage() const {
        return images[image_index];
    }
    vk::ImageView GetImageView() const {
        return images_view[image_index];
    }
    u32 GetImageCount() const {
        return image_count;
    }
    u32 GetImageIndex() const {
        return image_index;
    }
    u32 GetFrameIndex() const {
        return frame_index;
    }
    bool NeedsRecreation() const {
        return needs_recreation;
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return image_acquired[frame_index];
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return present_ready[image_index];
    }

private:
    void FindPresentFormat();
    void FindPresentMode();
    void SetSurfaceProperties();
    void Destroy();
    void SetupImages();
    void RefreshSemaphores();

    const Instance& instance;
    const Platform::Window& window;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode{vk::PresentModeKHR::eFifo};
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform{};
    vk::CompositeAlphaFlagBitsKHR composite_alpha{};
    std::vector<vk::Image> images;
    std::vector<vk::ImageView> images_view;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool needs_hdr = false;
    bool supports_hdr = false;
};

} // namespace Vulkan
