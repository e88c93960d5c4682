/*
 * Connects a window to Vulkan presentation: it creates the surface, picks format, present mode,
 * extent and image count, and owns the swapchain with its image views and semaphores. The surface,
 * its format and the present mode are found once in the constructor, while Create destroys the
 * rest and builds it anew. A frame calls AcquireNextImage, which blocks until the image is free,
 * and then Present, which shows that image and moves on to the next acquire semaphore. Once either
 * finds the swapchain outdated, needs_recreation makes both return false until Create clears it.
 * The acquire fence and the latency statistics are shared by the swapchains of the process,
 * without a lock.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <dlfcn.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "platform/sdl_window.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace Vulkan {
namespace {

// Acquire latency of the current 15-second window, shared by every swapchain of the process.
struct AcquireStats {
    // In steady-clock nanoseconds like the other times; 0 means that no acquire has been recorded
    // yet.
    u64 window_start = 0;
    u64 count = 0;
    // Time spent inside the acquire call itself, apart from the wait on the fence that follows it.
    u64 call_ns = 0;
    u64 fence_ns = 0;
    u64 fence_max = 0;
    // Fence waits longer than 1, 5 and 10 ms. The counters overlap: a wait of 12 ms counts in all
    // three.
    u64 over1 = 0;
    u64 over5 = 0;
    u64 over10 = 0;
};

constexpr u64 StatsWindowNs = 15'000'000'000ULL;

// The acquire waits on it so that an image is really free on return. Shared by the process's
// swapchains and recreated lazily, it is released with the swapchain that goes away so that it
// never outlives the device it belongs to.
vk::Fence acquire_fence{};
AcquireStats acquire_stats{};

// A steady clock, so that a change of the system time cannot make the unsigned differences wrap.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Takes the times before the acquire call, after it and after the fence wait. The window is
// checked only here, so it closes with the first acquire that ends at least 15 seconds after its
// start, and a pause in presentation makes it longer.
void RecordAcquire(u64 t0, u64 t1, u64 t2, u64 fence_wait) {
    AcquireStats& s = acquire_stats;
    if (s.window_start == 0) {
        s.window_start = t0;
    }
    ++s.count;
    s.call_ns += t1 - t0;
    s.fence_ns += fence_wait;
    s.fence_max = std::max(s.fence_max, fence_wait);
    s.over1 += fence_wait > 1'000'000 ? 1 : 0;
    s.over5 += fence_wait > 5'000'000 ? 1 : 0;
    s.over10 += fence_wait > 10'000'000 ? 1 : 0;
    if (t2 - s.window_start < StatsWindowNs) {
        return;
    }
    const double count = static_cast<double>(s.count);
    std::printf("PRESENT_ACQUIRE fence=%d count=%llu call_ms=%.3f fence_avg_ms=%.3f "
                "fence_max_ms=%.3f over1=%llu over5=%llu over10=%llu\n",
                1, static_cast<unsigned long long>(s.count),
                static_cast<double>(s.call_ns) / 1'000'000.0 / count,
                static_cast<double>(s.fence_ns) / 1'000'000.0 / count,
                static_cast<double>(s.fence_max) / 1'000'000.0,
                static_cast<unsigned long long>(s.over1), static_cast<unsigned long long>(s.over5),
                static_cast<unsigned long long>(s.over10));
    std::fflush(stdout);
    s = AcquireStats{};
    // The next window begins where this one ended, so the time until the next acquire belongs to
    // it.
    s.window_start = t2;
}

// The runtime program's "vsync" setting, read once; "Mailbox" when the program offers none.
const std::string& PresentModeSetting() {
    // Initialised on the first call, so a later change of the setting has no effect on this
    // process. The text is copied and does not depend on how long the returned pointer stays
    // valid.
    static const std::string setting = [] {
        using SettingsGet = const char* (*)(const char*);
        // Looked up at run time, so that the program also links and starts when nothing exports
        // this symbol; dlsym then gives null.
        const auto settings_get =
            reinterpret_cast<SettingsGet>(dlsym(RTLD_DEFAULT, "settings_get"));
        const char* value = settings_get ? settings_get("vsync") : nullptr;
        return std::string{value ? value : "Mailbox"};
    }();
    return setting;
}

std::string_view PresentModeName(vk::PresentModeKHR mode) {
    switch (mode) {
    case vk::PresentModeKHR::eImmediate:
        return "Immediate";
    case vk::PresentModeKHR::eMailbox:
        return "Mailbox";
    default:
        return "Fifo";
    }
}

// Runs Vulkan's two-step query: first the count, then the items. The list may grow between the two
// calls, which gives eIncomplete and starts over with a new count. The caller must check `result`,
// as the returned vector alone does not tell an error from an empty list.
template <typename T, typename Query>
std::vector<T> Enumerate(Query&& query, vk::Result* result) {
    std::vector<T> items;
    u32 count = 0;
    do {
        *result = query(&count, nullptr);
        if (*result != vk::Result::eSuccess) {
            return {};
        }
        items.resize(count);
        *result = query(&count, items.data());
    } while (*result == vk::Result::eIncomplete);
    // The second call may write fewer items than the first announced, and `count` then holds the
    // real number: 3 announced and 2 written leaves 2.
    items.resize(count);
    return items;
}

} // namespace

vk::SurfaceFormatKHR FindSurfaceFormat(const std::vector<vk::SurfaceFormatKHR>& formats) {
    // A first entry of eUndefined means that the surface has no preferred format, so the choice is
    // free.
    if (!formats.empty() && formats.front().format == vk::Format::eUndefined) {
        return {vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
    }
    // The first match in the driver's order wins, whichever of the two channel orders it has, and
    // brings its own colour space. An empty list ends in the assertion below.
    const auto it = std::ranges::find_if(formats, [](const vk::SurfaceFormatKHR& f) {
        return f.format == vk::Format::eR8G8B8A8Unorm || f.format == vk::Format::eB8G8R8A8Unorm;
    });
    ASSERT_MSG(it != formats.end(), "Unable to find required swapchain format!");
    return *it;
}

// Names are compared exactly, so "fifo" in lower case counts as unknown and asks for Mailbox. An
// unsupported mode falls back to Fifo, which Vulkan requires of every surface: "Immediate" on a
// surface with Fifo and Mailbox gives Fifo, not Mailbox.
vk::PresentModeKHR ChoosePresentMode(std::string_view setting,
                                     const std::vector<vk::PresentModeKHR>& supported) {
    vk::PresentModeKHR mode = vk::PresentModeKHR::eMailbox;
    if (setting == "Fifo") {
        mode = vk::PresentModeKHR::eFifo;
    } else if (setting == "Immediate") {
        mode = vk::PresentModeKHR::eImmediate;
    } else if (setting != "Mailbox") {
        LOG_ERROR(Render_Vulkan, "Unknown present mode {}, defaulting to Mailbox.", setting);
    }
    if (std::ranges::find(supported, mode) == supported.end()) {
        LOG_WARNING(Render, "Requested present mode {} is not supported, falling back to {}.",
                    PresentModeName(mode), "Fifo");
        mode = vk::PresentModeKHR::eFifo;
    }
    return mode;
}

vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& caps, u32 width, u32 height) {
    // 0xFFFFFFFF is Vulkan's mark for a surface whose size follows the swapchain. With any other
    // value the surface dictates the extent, and the requested size is ignored.
    if (caps.currentExtent.width != 0xFFFFFFFFu) {
        return caps.currentExtent;
    }
    // The minimum is applied last so that it wins over a smaller maximum.
    return {std::max(caps.minImageExtent.width, std::min(width, caps.maxImageExtent.width)),
            std::max(caps.minImageExtent.height, std::min(height, caps.maxImageExtent.height))};
}

// Asks for one image more than the minimum, which leaves the renderer one to draw into while the
// presentation engine keeps its own. A maximum of 0 means no limit: minimum 2 and maximum 0 gives
// 3, minimum 3 and maximum 3 stays at 3.
u32 ChooseImageCount(const vk::SurfaceCapabilitiesKHR& caps) {
    const u32 wanted = caps.minImageCount + 1;
    return caps.maxImageCount != 0 ? std::min(wanted, caps.maxImageCount) : wanted;
}

Swapchain::Swapchain(const Instance& instance_, const Platform::Window& window_)
    : instance{instance_}, window{window_} {
    // The surface comes first because the format and mode queries need it, and Create needs the
    // results of both.
    surface = CreateSurface(instance.GetInstance(), window.GetWindowSystemInfo());
    FindPresentFormat();
    FindPresentMode();
    const Platform::PixelSize size = window.GetPixelSize();
    // A window may report a size of 0, and a swapchain extent must not be zero, so both sides are
    // raised to at least 1.
    Create(static_cast<u32>(std::max(size.width, 1)), static_cast<u32>(std::max(size.height, 1)));
}

Swapchain::~Swapchain() {
    // Vulkan requires the swapchain to be gone before its surface is destroyed. Destroy also waits
    // for the device to go idle, ahead of the fence's destruction.
    Destroy();
    if (acquire_fence) {
        instance.GetDevice().destroyFence(acquire_fence);
        // Cleared so that the next acquire of another swapchain creates a new fence instead of
        // using the dead handle.
        acquire_fence = vk::Fence{};
    }
    instance.GetInstance().destroySurfaceKHR(surface);
}

void Swapchain::FindPresentFormat() {
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    vk::Result result{};
    const auto formats = Enumerate<vk::SurfaceFormatKHR>(
        [&](u32* count, vk::SurfaceFormatKHR* data) {
            return physical.getSurfaceFormatsKHR(surface, count, data);
        },
        &result);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}",
               vk::to_string(result));
    surface_format = FindSurfaceFormat(formats);
}

// Unlike the format query, a failure here is not fatal, since Fifo needs no query to be known as
// available.
void Swapchain::FindPresentMode() {
    const vk::PhysicalDevice physical = instance.GetPhysicalDevice();
    vk::Result result{};
    const auto modes = Enumerate<vk::PresentModeKHR>(
        [&](u32* count, vk::PresentModeKHR* data) {
            return physical.getSurfacePresentModesKHR(surface, count, data);
        },
        &result);
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render, "Failed to query available present modes, falling back to Fifo as "
                          "guaranteed supported option.");
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    present_mode = ChoosePresentMode(PresentModeSetting(), modes);
}

// Queried afresh for each Create, because the extent and the limits follow the window. The image
// count set here is a request; SetupImages replaces it with the real one.
void Swapchain::SetSurfaceProperties() {
    const auto [result, caps] = instance.GetPhysicalDevice().getSurfaceCapabilitiesKHR(surface);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface capabilities: {}",
               vk::to_string(result));
    extent = ChooseExtent(caps, width, height);
    image_count = ChooseImageCount(caps);
    // Images are drawn upright. Where identity is not supported, the surface's current transform
    // is passed, which tells Vulkan that the content already matches it.
    transform = (caps.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity)
                    ? vk::SurfaceTransformFlagBitsKHR::eIdentity
                    : caps.currentTransform;
    composite_alpha = (caps.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque)
                          ? vk::CompositeAlphaFlagBitsKHR::eOpaque
                          : vk::CompositeAlphaFlagBitsKHR::eInherit;
}

void Swapchain::Create(u32 width_, u32 height_) {
    // Kept so that SetHDR can rebuild the swapchain at the same size.
    width = width_;
    height = height_;
    needs_recreation = false;
    // The old swapchain must go before a new one is created on the same surface, as it is not
    // passed on as the old swapchain. On the first call there is nothing to destroy but the idle
    // wait still runs.
    Destroy();
    SetSurfaceProperties();

    const vk::SurfaceFormatKHR format = needs_hdr ? SURFACE_FORMAT_HDR : surface_format;
    const u32 queue_family = instance.GetGraphicsQueueFamilyIndex();
    const vk::SwapchainCreateInfoKHR info = vk::SwapchainCreateInfoKHR{}
                                                .setSurface(surface)
                                                .setMinImageCount(image_count)
                                                .setImageFormat(format.format)
                                                .setImageColorSpace(format.colorSpace)
                                                .setImageExtent(extent)
                                                .setImageArrayLayers(1)
                                                .setImageUsage(vk::ImageUsageFlagBits::eColorAttachment |
                                                               vk::ImageUsageFlagBits::eTransferSrc |
                                                               vk::ImageUsageFlagBits::eTransferDst)
                                                .setImageSharingMode(vk::SharingMode::eExclusive)
                                                .setQueueFamilyIndices(queue_family)
                                                .setPreTransform(transform)
                                                .setCompositeAlpha(composite_alpha)
                                                .setPresentMode(present_mode)
                                                .setClipped(true);
    const auto [result, handle] = instance.GetDevice().createSwapchainKHR(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain: {}",
               vk::to_string(result));
    swapchain = handle;
    // Must precede RefreshSemaphores, which sizes its lists by the image count found here.
    SetupImages();
    RefreshSemaphores();
    // A recreation may return fewer images than before; the round-robin index must stay in range.
    frame_index %= image_count;
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    vk::Result result{};
    images = Enumerate<vk::Image>(
        [&](u32* count, vk::Image* data) {
            return device.getSwapchainImagesKHR(swapchain, count, data);
        },
        &result);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}",
               vk::to_string(result));
    // The driver may create more images than requested: a request for 3 may give 4. From here on
    // the real number sizes the views, the semaphores and the round-robin index.
    image_count = static_cast<u32>(images.size());
    images_view.resize(image_count);
    // Has to agree with the format Create chose for the images, so needs_hdr must not change
    // between the two.
    const vk::Format view_format =
        needs_hdr ? vk::Format::eA2B10G10R10UnormPack32 : surface_format.format;
    for (u32 i = 0; i < image_count; ++i) {
        if (images_view[i]) {
            device.destroyImageView(images_view[i]);
        }
        const vk::ImageViewCreateInfo view_info =
            vk::ImageViewCreateInfo{}
                .setImage(images[i])
                .setViewType(vk::ImageViewType::e2D)
                .setFormat(view_format)
                .setSubresourceRange({vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        const auto [view_result, view] = device.createImageView(view_info);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(view_result));
        images_view[i] = view;
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, images_view[i], "Swapchain ImageView {}", i);
    }
}

// Overwrites the handles in both lists without destroying them, so Destroy must have emptied the
// lists before. Acquire semaphores are picked by frame_index, because the image is not known until
// the acquire returns; present semaphores are picked by image_index, because acquiring an image
// again shows that its last presentation is done with its semaphore.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    for (vk::Semaphore& semaphore : image_acquired) {
        const auto [result, handle] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image acquired semaphore: {}",
                   vk::to_string(result));
        semaphore = handle;
    }
    for (vk::Semaphore& semaphore : present_ready) {
        const auto [result, handle] = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   vk::to_string(result));
        semaphore = handle;
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

// Also works when nothing exists yet, as the lists are then empty and the handle null. A failed
// wait is logged and the teardown goes on, so that a lost device can still be cleaned up.
void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    const vk::Result result = device.waitIdle();
    if (result != vk::Result::eSuccess) {
        LOG_WARNING(Render_Vulkan, "Failed to wait for device to become idle: {}",
                    vk::to_string(result));
    }
    // The views go before the swapchain, which owns the images they refer to.
    for (const vk::ImageView view : images_view) {
        device.destroyImageView(view);
    }
    images_view.clear();
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = vk::SwapchainKHR{};
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
}

// Blocks without a time limit, in the acquire call and then on the fence, and leaves the image's
// number in image_index for Present. On false the caller should recreate the swapchain instead of
// drawing.
bool Swapchain::AcquireNextImage() {
    const vk::Device device = instance.GetDevice();
    if (!acquire_fence) {
        const auto [result, fence] = device.createFence({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create the acquire fence");
        acquire_fence = fence;
    }
    const u64 t0 = NowNs();
    const vk::Result result = device.acquireNextImageKHR(
        swapchain, UINT64_MAX, image_acquired[frame_index], acquire_fence, &image_index);
    const u64 t1 = NowNs();
    u64 t2 = t1;
    // The fence is signalled only when an image was really acquired, so waiting after an error
    // would never end. A suboptimal result does acquire one and takes this path too. The fence
    // must be unsignalled again before the next acquire uses it, hence the reset after the wait.
    if (result == vk::Result::eSuccess || result == vk::Result::eSuboptimalKHR) {
        const vk::Result wait = device.waitForFences(acquire_fence, true, UINT64_MAX);
        ASSERT_MSG(wait == vk::Result::eSuccess, "Acquire fence wait failed: {}",
                   vk::to_string(wait));
        ASSERT_MSG(device.resetFences(acquire_fence) == vk::Result::eSuccess,
                   "Acquire fence reset failed");
        t2 = NowNs();
    }
    // Failed acquires are counted as well, with a fence wait of 0 because t2 still equals t1.
    RecordAcquire(t0, t1, t2, t2 - t1);

    switch (result) {
    case vk::Result::eSuccess:
        // An acquire can succeed although an earlier Present found the swapchain outdated; the
        // caller still gets false.
        return !needs_recreation;
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorSurfaceLostKHR:
    case vk::Result::eErrorUnknown:
        needs_recreation = true;
        return false;
    // A timeout cannot end up here, as the acquire was given an unlimited one.
    default:
        LOG_CRITICAL(Render_Vulkan, "Swapchain acquire returned unknown result {}",
                     vk::to_string(result));
        UNREACHABLE();
    }
}

// Needs the image_index of a preceding successful AcquireNextImage, and submitted work that
// signals that image's present_ready semaphore, since the presentation waits on it.
bool Swapchain::Present() {
    const vk::PresentInfoKHR info = vk::PresentInfoKHR{}
                                        .setWaitSemaphores(present_ready[image_index])
                                        .setSwapchains(swapchain)
                                        .setImageIndices(image_index);
    const vk::Result result = instance.GetPresentQueue().presentKHR(&info);
    switch (result) {
    case vk::Result::eSuccess:
        // Moves to the next acquire semaphore in turn: with 3 images the order is 0, 1, 2, 0. The
        // outdated case below advances too, so both outcomes leave the index in the same state.
        frame_index = (frame_index + 1) % image_count;
        return !needs_recreation;
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
        needs_recreation = true;
        frame_index = (frame_index + 1) % image_count;
        return false;
    default:
        ASSERT_MSG(false, "Swapchain presentation failed: {}", vk::to_string(result));
        return false;
    }
}

void Swapchain::SetHDR(bool hdr) {
    // Returning early spares a rebuild, and with it an idle wait, when the caller repeats the
    // current mode.
    if (needs_hdr == hdr) {
        return;
    }
    const vk::Result result = instance.GetDevice().waitIdle();
    if (result != vk::Result::eSuccess) {
        LOG_WARNING(ImGui, "Failed to wait for Vulkan device idle on mode change: {}",
                    vk::to_string(result));
    }
    // Set before the rebuild, because Create and SetupImages read it to choose the image and view
    // formats.
    needs_hdr = hdr;
    Recreate(width, height);
}

} // namespace Vulkan
