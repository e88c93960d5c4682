// CPU time per presented frame on the present thread: the presenter's Present (overlay frame with
// the game window, one submission, one present) against a bare loop that acquires, blits an image
// into the swapchain image and presents, on a swapchain of a second window of the same size (a
// window holds one swapchain, and both live for the whole run). Frames are prepared from a display
// buffer between presents and not counted. The sides run in alternating blocks of frames and each
// keeps its fastest block. Run under X (Xvfb will do); with the software device set
// VK_ICD_FILENAMES to its manifest.

#include <time.h>

#include <algorithm>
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
#include "report.h"

namespace {

// One warm-up block and twelve measured ones make 13 rounds for each side; the results of round 0
// are thrown away, so first-use costs stay out of the minimum.
constexpr u32 WarmupBlocks = 1;
constexpr u32 Blocks = 12;
constexpr u32 FramesPerBlock = 25;

// Reads the CPU clock of the calling thread alone. Time the thread spends asleep, such as waiting
// for a fence or for the display, adds nothing, and neither does work done on other threads. Only
// differences between two readings on the same thread mean anything.
double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The presenter over a display buffer of its window.
class PresenterSide {
public:
    // The presenter is handed a raw pointer to the command processor, so cp has to be built first.
    // Members are initialized in declaration order, which makes the order of cp and presenter
    // below matter.
    PresenterSide(Frontend::WindowSDL& window_, std::shared_ptr<const Vulkan::Instance> instance)
        : window{window_}, cp{std::make_unique<AmdGpu::Liverpool>()},
          presenter{std::make_unique<Vulkan::Presenter>(&window, cp.get(), std::move(instance))} {
        KelTest::GuestHeap::Get().Announce();
        group.is_occupied = true;
        group.attrib.pixel_format = Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb;
        group.attrib.tiling_mode = Libraries::VideoOut::TilingMode::Linear;
        group.attrib.width = 1280;
        group.attrib.height = 720;
        // A pitch equal to the width leaves no padding between rows, so the buffer needs exactly
        // 1280 * 720 * 4 = 3,686,400 bytes, the size of the block taken next. The three sizes have
        // to change together.
        group.attrib.pitch_in_pixel = 1280;
        address = reinterpret_cast<u64>(KelTest::GuestHeap::Get().Block(1280 * 720 * 4));
        presenter->RegisterDisplayBuffer(group, address);
    }
    // Without these resets the members would go in reverse order, the presenter first, while the
    // command processor that shares its pointer was still alive. Resetting cp first ends it before
    // the presenter goes away.
    ~PresenterSide() {
        cp.reset();
        presenter.reset();
    }

    // CPU seconds of one Present.
    double Frame() {
        // Preparing the frame and polling the window come before the first clock reading, so that
        // the result holds the cost of Present alone.
        Vulkan::Frame* frame = presenter->PrepareFrame(group, address);
        window.PollEvents();
        const double start = ThreadSeconds();
        presenter->Present(frame, false, true);
        return ThreadSeconds() - start;
    }

private:
    Frontend::WindowSDL& window;
    std::unique_ptr<AmdGpu::Liverpool> cp;
    std::unique_ptr<Vulkan::Presenter> presenter;
    Libraries::VideoOut::BufferAttributeGroup group{};
    u64 address = 0;
};

// The bare loop: acquire, one blit, one submission, present.
class BareSide {
public:
    // The extent is read once here and reused for the blit and for each Recreate, so the swapchain
    // is always asked for its starting size.
    BareSide(Frontend::WindowSDL& window_, const Vulkan::Instance& instance_)
        : window{window_}, instance{instance_}, device{instance.GetDevice()},
          swapchain{instance, window.GetSDLWindow()}, extent{swapchain.GetExtent()} {
        // The image takes the swapchain's own surface format, so the blit has no format conversion
        // to do. Nothing writes its texels: the cost of the commands is what counts, not the
        // picture.
        const VkImageCreateInfo image_info =
            vk::ImageCreateInfo{}
                .setImageType(vk::ImageType::e2D)
                .setFormat(swapchain.GetSurfaceFormat().format)
                .setExtent({1280, 720, 1})
                .setMipLevels(1)
                .setArrayLayers(1)
                .setSamples(vk::SampleCountFlagBits::e1)
                .setUsage(vk::ImageUsageFlagBits::eTransferSrc |
                          vk::ImageUsageFlagBits::eTransferDst);
        VkImage source_raw{};
        // CreateImage fills in a C handle and the allocation that backs it. The handle is wrapped
        // below without ownership, so the destructor has to pass both to DestroyImage.
        Vulkan::CreateImage(instance.GetAllocator(), image_info,
                            Vulkan::AllocationCreateInfo{Vulkan::MemoryUsage::DeviceLocal, false,
                                                         true},
                            &source_raw, &allocation, nullptr);
        source = vk::Image{source_raw};
        // The pool must allow its buffers to be reset one at a time, because Frame calls begin on
        // a buffer recorded earlier, which resets it implicitly.
        pool = std::move(device
                             .createCommandPoolUnique(
                                 {vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                  instance.GetGraphicsQueueFamilyIndex()})
                             .value);
        auto cmdbuf_list =
            device.allocateCommandBuffers({*pool, vk::CommandBufferLevel::ePrimary, InFlight})
                .value;
        for (u32 i = 0; i < InFlight; ++i) {
            cmdbufs[i] = cmdbuf_list[i];
            // The fences start signaled: no submission has touched them when the first two frames
            // wait, and with an unlimited timeout an unsignaled fence would block there forever.
            fences[i] = device.createFence({vk::FenceCreateFlagBits::eSignaled}).value;
        }
    }
    // The last submissions may still be running, so the device is drained before the fences and
    // the image they use are destroyed. The command pool and the swapchain are members and follow
    // after this body.
    ~BareSide() {
        (void)device.waitIdle();
        for (const vk::Fence fence : fences) {
            device.destroyFence(fence);
        }
        Vulkan::DestroyImage(instance.GetAllocator(), source, allocation);
    }

    // CPU seconds of one frame.
    double Frame() {
        window.PollEvents();
        const double start = ThreadSeconds();
        // Two slots take turns: frame 5 uses slot 1, last used by frame 3. Waiting for that slot's
        // fence guarantees that its command buffer is no longer pending and may be recorded again.
        const vk::Fence fence = fences[frame % InFlight];
        (void)device.waitForFences(fence, true, UINT64_MAX);
        if (!swapchain.AcquireNextImage()) {
            // The fence is reset only for a frame that submits, or its next wait would never end.
            swapchain.Recreate(extent.width, extent.height);
            // The frame counter has not moved, so the next call uses the same slot, whose fence is
            // still signaled. The time spent here still counts as one frame of the block.
            return ThreadSeconds() - start;
        }
        (void)device.resetFences(fence);
        const vk::CommandBuffer cmdbuf = cmdbufs[frame % InFlight];
        ++frame;
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        (void)cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit});
        // Both images start from the undefined layout, which is valid whatever layout the previous
        // frame left them in and lets their old contents be dropped. The swapchain image loses
        // nothing by it, as the blit covers its whole extent.
        const std::array to_transfer{
            vk::ImageMemoryBarrier{{}, vk::AccessFlagBits::eTransferRead,
                                   vk::ImageLayout::eUndefined,
                                   vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED, source, range},
            vk::ImageMemoryBarrier{{}, vk::AccessFlagBits::eTransferWrite,
                                   vk::ImageLayout::eUndefined,
                                   vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED, swapchain.GetImage(), range}};
        // The first stage mask must include the transfer stage, where the submission waits for the
        // acquire semaphore. That chains the layout change after the wait, so the image isn't
        // touched before it has been acquired.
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
        // The blit's write is made available before the layout changes for presentation. No
        // destination access is named, because the semaphore signaled by the submission covers
        // visibility to the presentation engine.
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
        (void)instance.GetGraphicsQueue().submit(vk::SubmitInfo{acquired, wait_stage, cmdbuf, ready},
                                                 fence);
        // By now the submission carries the fence, so a failed present leaves the slot usable: its
        // fence will still signal for the next wait.
        if (!swapchain.Present()) {
            swapchain.Recreate(extent.width, extent.height);
        }
        return ThreadSeconds() - start;
    }

private:
    // Sets the number of command buffers and fences, which are indexed together by frame %
    // InFlight.
    static constexpr u32 InFlight = 2;
    Frontend::WindowSDL& window;
    const Vulkan::Instance& instance;
    vk::Device device;
    // Must stay after instance and before extent, since the constructor builds it from the one and
    // reads the other from it.
    Vulkan::Swapchain swapchain;
    vk::Extent2D extent;
    vk::Image source;
    Vulkan::Allocation* allocation{};
    vk::UniqueCommandPool pool;
    std::array<vk::CommandBuffer, InFlight> cmdbufs{};
    std::array<vk::Fence, InFlight> fences{};
    // Counts frames that got an image, not calls of Frame.
    u64 frame = 0;
};

} // namespace

int main() {
    Common::Perf::GetTuning().skip_empty_draws = true;
    Common::Singleton<Platform::IrqController>::Instance();
    Frontend::WindowSDL game_window{1280, 720, "presenter bench"};
    Frontend::WindowSDL bare_window{1280, 720, "presenter bench baseline"};
    // Both sides share this one instance, and with it the device and the graphics queue, so the
    // ratio compares the work done per frame and not two device setups.
    const auto shared_instance =
        std::make_shared<const Vulkan::Instance>(game_window.GetWindowInfo(), -1, false);
    const Vulkan::Instance& instance = *shared_instance;
    // A start value far above any real frame time, so the first measured block replaces it.
    double bare = 1e30;
    double presenter = 1e30;
    {
        // The inner scope tears both sides down before the results are printed, while the windows
        // and the instance they refer to are still alive. The bare side goes first, as it was
        // built last.
        PresenterSide presenter_side{game_window, shared_instance};
        BareSide bare_side{bare_window, instance};
        // Each block's frames are summed, and the fastest block of each side kept.
        const auto block = [](auto& side) {
            // Averaging over 25 frames evens out single slow frames; the minimum is then taken
            // over these averages, not over single frames.
            double spent = 0.0;
            for (u32 i = 0; i < FramesPerBlock; ++i) {
                spent += side.Frame();
            }
            return spent / FramesPerBlock;
        };
        for (u32 b = 0; b < WarmupBlocks + Blocks; ++b) {
            const double bare_frame = block(bare_side);
            const double presenter_frame = block(presenter_side);
            if (b >= WarmupBlocks) {
                bare = std::min(bare, bare_frame);
                presenter = std::min(presenter, presenter_frame);
            }
        }
    }
    std::printf("bare acquire+blit+present: %.1f us CPU per frame\n", bare * 1e6);
    std::printf("presenter Present:         %.1f us CPU per frame\n", presenter * 1e6);
    // Values are seconds until they are printed, and the ratio has no unit: 300 us against 200 us
    // gives 1.50, which just meets the target.
    std::printf("ratio: %.2f (target <= 1.5)\n", presenter / bare);
    KelBench::ReportRow("presenter Present / bare acquire+blit+present", presenter * 1e6,
                        bare * 1e6, "us", KelBench::Target::AtMost(1.5));
    return 0;
}
