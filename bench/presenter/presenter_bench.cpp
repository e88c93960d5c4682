// CPU time per presented frame on the present thread: the presenter's Present (overlay frame with
// the game window, one submission, one present) against a bare loop that acquires, blits an image
// into the swapchain image and presents, on a swapchain of the same window. Frames are prepared
// from a display buffer between presents and not counted. Run under X (Xvfb will do); with the
// software device set VK_ICD_FILENAMES to its manifest.

#include <time.h>

#include <cstdio>
#include <memory>

#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/platform.h"
#include "gpu/game_window.h"
#include "gpu/videoout/video_out_driver.h"
#include "tools/guest_heap/guest_heap.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace {

constexpr u32 Warmup = 30;
constexpr u32 Frames = 300;

double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The presenter's CPU seconds per Present.
double MeasurePresenter(Frontend::WindowSDL& window, const Vulkan::Instance& instance) {
    Common::Singleton<Platform::IrqController>::Instance();
    auto cp = std::make_unique<AmdGpu::Liverpool>();
    auto presenter = std::make_unique<Vulkan::Presenter>(window, cp.get(), instance);
    KelTest::GuestHeap::Get().Announce();
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.is_occupied = true;
    group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb;
    group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
    group.attrib.width = 1280;
    group.attrib.height = 720;
    group.attrib.pitch_in_pixel = 1280;
    u8* pixels = KelTest::GuestHeap::Get().Block(1280 * 720 * 4);
    const u64 address = reinterpret_cast<u64>(pixels);
    presenter->RegisterDisplayBuffer(group, address);

    double spent = 0.0;
    for (u32 i = 0; i < Warmup + Frames; ++i) {
        Vulkan::Frame* frame = presenter->PrepareFrame(group, address);
        window.PollEvents();
        const double start = ThreadSeconds();
        presenter->Present(frame, false, true);
        if (i >= Warmup) {
            spent += ThreadSeconds() - start;
        }
    }
    cp.reset();
    presenter.reset();
    return spent / Frames;
}

// The bare loop's CPU seconds per frame: acquire, one blit, one submission, present.
double MeasureBare(Frontend::WindowSDL& window, const Vulkan::Instance& instance) {
    using namespace Vulkan;
    const vk::Device device = instance.GetDevice();
    Swapchain swapchain{instance, window.GetSDLWindow()};
    const vk::Extent2D extent = swapchain.GetExtent();

    const VkImageCreateInfo image_info =
        vk::ImageCreateInfo{}
            .setImageType(vk::ImageType::e2D)
            .setFormat(swapchain.GetSurfaceFormat().format)
            .setExtent({1280, 720, 1})
            .setMipLevels(1)
            .setArrayLayers(1)
            .setSamples(vk::SampleCountFlagBits::e1)
            .setUsage(vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst);
    VkImage source_raw{};
    Allocation* allocation{};
    CreateImage(instance.GetAllocator(), image_info,
                AllocationCreateInfo{MemoryUsage::DeviceLocal, false, true}, &source_raw,
                &allocation, nullptr);
    const vk::Image source{source_raw};

    auto [pool_result, pool] = device.createCommandPoolUnique(
        {vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
         instance.GetGraphicsQueueFamilyIndex()});
    constexpr u32 InFlight = 2;
    auto [alloc_result, cmdbufs] =
        device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, InFlight});
    std::array<vk::Fence, InFlight> fences;
    for (vk::Fence& fence : fences) {
        fence = device.createFence({vk::FenceCreateFlagBits::eSignaled}).value;
    }
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    const vk::Queue queue = instance.GetGraphicsQueue();

    double spent = 0.0;
    for (u32 i = 0; i < Warmup + Frames; ++i) {
        window.PollEvents();
        const double start = ThreadSeconds();
        const vk::Fence fence = fences[i % InFlight];
        (void)device.waitForFences(fence, true, UINT64_MAX);
        (void)device.resetFences(fence);
        if (!swapchain.AcquireNextImage()) {
            swapchain.Recreate(extent.width, extent.height);
            continue;
        }
        const vk::CommandBuffer cmdbuf = cmdbufs[i % InFlight];
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        const std::array to_transfer{
            vk::ImageMemoryBarrier{{}, vk::AccessFlagBits::eTransferRead,
                                   vk::ImageLayout::eUndefined,
                                   vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED, source, range},
            vk::ImageMemoryBarrier{{}, vk::AccessFlagBits::eTransferWrite,
                                   vk::ImageLayout::eUndefined,
                                   vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED, swapchain.GetImage(), range}};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                               vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_transfer);
        const vk::ImageBlit blit{layers,
                                 {vk::Offset3D{0, 0, 0}, vk::Offset3D{1280, 720, 1}},
                                 layers,
                                 {vk::Offset3D{0, 0, 0},
                                  vk::Offset3D{static_cast<s32>(extent.width),
                                               static_cast<s32>(extent.height), 1}}};
        cmdbuf.blitImage(source, vk::ImageLayout::eTransferSrcOptimal, swapchain.GetImage(),
                         vk::ImageLayout::eTransferDstOptimal, blit, vk::Filter::eLinear);
        const vk::ImageMemoryBarrier to_present{
            vk::AccessFlagBits::eTransferWrite, {}, vk::ImageLayout::eTransferDstOptimal,
            vk::ImageLayout::ePresentSrcKHR,    VK_QUEUE_FAMILY_IGNORED,
            VK_QUEUE_FAMILY_IGNORED,            swapchain.GetImage(),
            range};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, to_present);
        (void)cmdbuf.end();
        const vk::Semaphore acquired = swapchain.GetImageAcquiredSemaphore();
        const vk::Semaphore ready = swapchain.GetPresentReadySemaphore();
        const vk::PipelineStageFlags wait_stage = vk::PipelineStageFlagBits::eTransfer;
        (void)queue.submit(vk::SubmitInfo{acquired, wait_stage, cmdbuf, ready}, fence);
        if (!swapchain.Present()) {
            swapchain.Recreate(extent.width, extent.height);
        }
        if (i >= Warmup) {
            spent += ThreadSeconds() - start;
        }
    }
    (void)device.waitIdle();
    for (const vk::Fence fence : fences) {
        device.destroyFence(fence);
    }
    DestroyImage(instance.GetAllocator(), source, allocation);
    return spent / Frames;
}

} // namespace

int main() {
    Common::Perf::GetTuning().skip_empty_draws = true;
    Frontend::WindowSDL window{1280, 720, "presenter bench"};
    Vulkan::Instance instance{window.GetWindowInfo(), -1, false};
    const double bare = MeasureBare(window, instance);
    const double presenter = MeasurePresenter(window, instance);
    std::printf("bare acquire+blit+present: %.1f us CPU per frame\n", bare * 1e6);
    std::printf("presenter Present:         %.1f us CPU per frame\n", presenter * 1e6);
    std::printf("ratio: %.2f (target <= 1.5)\n", presenter / bare);
    return 0;
}
