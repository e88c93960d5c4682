/*
 * Moves finished pictures from a fixed pool of frames to the window. A preparing thread takes a
 * frame from the free queue, has its image remade if the wanted size or HDR mode changed, records
 * into it and notes the semaphore tick that marks it ready. Present then acquires a swapchain
 * image, draws the frame and the overlay into it, submits and presents. The frame shown last is
 * held back so that it can be shown again, and the one it replaces returns to the queue. A fence
 * per frame tells when the GPU has finished showing it.
 */
#include "video_core/renderer_vulkan/vk_presentation.h"

#include <optional>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "gpu/debug_state.h"
#include "gpu/fsr_upscale.h"
#include "gpu/game_window.h"
#include "gpu/imgui_display.h"
#include "imgui/renderer/imgui_impl_vulkan.h"
#include "imgui/renderer/texture_manager.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_crash_diag.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_present_layout.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_screenshot.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace Vulkan {

namespace {

// Mip level 0 with every array layer, for the layout barriers below.
constexpr vk::ImageSubresourceRange ColorRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                               VK_REMAINING_ARRAY_LAYERS};

} // namespace

// The old layout eUndefined lets the driver drop the image's contents, so use this just before the
// whole image is drawn or cleared again. Afterwards the image is ready as a colour attachment.
void FramePresentation::RecordDiscard(vk::CommandBuffer cmdbuf, vk::Image image) {
    const vk::ImageMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                          vk::AccessFlagBits2::eColorAttachmentRead,
                                          vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                          vk::AccessFlagBits2::eColorAttachmentWrite,
                                          vk::ImageLayout::eUndefined,
                                          vk::ImageLayout::eColorAttachmentOptimal,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          image,
                                          ColorRange};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(barrier));
}

FramePresentation::FramePresentation(const Instance& instance_, const Frontend::WindowSDL& window_,
                                     Swapchain& swapchain_, Scheduler& present_scheduler_,
                                     Scheduler& flip_scheduler_)
    : instance{instance_}, window{window_}, swapchain{swapchain_},
      present_scheduler{present_scheduler_}, flip_scheduler{flip_scheduler_} {
    // One frame is held back as the last one shown, so with 3 swapchain images the pool has 5
    // frames, of which 4 can circulate.
    present_frames.resize(swapchain.GetImageCount() + 2);
    for (u32 i = 0; i < present_frames.size(); ++i) {
        Frame& frame = present_frames[i];
        frame.id = static_cast<u8>(i);
        // Created signaled because a new frame has no submission behind it; otherwise the first
        // WaitForFrame on it would block forever.
        frame.present_done = Check<"create present done fence">(
            instance.GetDevice().createFence({vk::FenceCreateFlagBits::eSignaled}));
        // The queue holds pointers into present_frames, so that vector must not be resized after
        // this loop.
        free_queue.push_back(&frame);
    }
}

// Waits for the device first, since submitted work may still use the images, views and fences. A
// frame that was never rendered has a null view, which Vulkan lets destroyImageView accept.
FramePresentation::~FramePresentation() {
    const vk::Device device = instance.GetDevice();
    (void)device.waitIdle();
    for (Frame& frame : present_frames) {
        if (frame.imgui_texture) {
            ImGui::Vulkan::RemoveTexture(frame.imgui_texture);
        }
        device.destroyImageView(frame.image_view);
        if (frame.image) {
            DestroyImage(instance.GetAllocator(), frame.image, frame.allocation);
        }
        device.destroyFence(frame.present_done);
    }
}

// Blocks until the GPU has finished the last submission that showed this frame. Results other than
// success and device loss lead to another wait; device loss is reported for diagnosis and then
// asserted on, as the fence could not be relied on any more.
void FramePresentation::WaitForFrame(Frame* frame) {
    for (;;) {
        const vk::Result result =
            instance.GetDevice().waitForFences(frame->present_done, true, UINT64_MAX);
        if (result == vk::Result::eSuccess) {
            return;
        }
        if (result == vk::Result::eErrorDeviceLost) {
            GpuCrashDiag::ReportDeviceLost(instance, "frame wait");
            ASSERT_MSG(false, "Device lost during waiting for a frame");
        }
    }
}

// Hands out a frame the caller may draw into, blocking while the pool is empty. The caller owes
// the frame to Present: one that is dropped never gets back to the queue and leaves the pool
// smaller for good.
Frame* FramePresentation::GetRenderFrame() {
    Frame* frame;
    {
        // The lock covers the queue and ends before the fence wait, so ReturnFrame can go on
        // adding frames while this thread waits for the GPU.
        std::unique_lock lock{free_mutex};
        free_cv.wait(lock, [this] { return !free_queue.empty(); });
        LOG_DEBUG(Render_Vulkan, "Got render frame, remaining {}", free_queue.size() - 1);
        frame = free_queue.front();
        free_queue.pop_front();
    }
    // Frames go back to the queue after being submitted, not after the GPU is done with them, so
    // the popped one may still be sampled. Both drawing into it and remaking its image need this
    // wait.
    WaitForFrame(frame);
    const u32 width = ExpectedWidth();
    const u32 height = ExpectedHeight();
    // A change of size or HDR mode is picked up here, frame by frame, as each comes out of the
    // queue. Frames already waiting to be shown keep their old image, and DrawGameWindow scales
    // them to fit.
    if (frame->width != width || frame->height != height ||
        frame->is_hdr != swapchain.GetHDR()) {
        RecreateFrame(frame, width, height);
    }
    return frame;
}

// Replaces the image, its view and its overlay texture. The frame must be out of the queue and its
// fence waited for, as in GetRenderFrame, because the old objects are destroyed at once. A failed
// allocation is fatal.
void FramePresentation::RecreateFrame(Frame* frame, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    if (frame->imgui_texture) {
        ImGui::Vulkan::RemoveTexture(frame->imgui_texture);
        frame->imgui_texture = nullptr;
    }
    if (frame->image_view) {
        device.destroyImageView(frame->image_view);
    }
    if (frame->image) {
        DestroyImage(instance.GetAllocator(), frame->image, frame->allocation);
    }
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    // The image takes the swapchain's surface format, and eMutableFormat allows views of it in
    // other compatible formats.
    const VkImageCreateInfo image_info =
        vk::ImageCreateInfo{}
            .setFlags(vk::ImageCreateFlagBits::eMutableFormat)
            .setImageType(vk::ImageType::e2D)
            .setFormat(format)
            .setExtent({width, height, 1})
            .setMipLevels(1)
            .setArrayLayers(1)
            .setSamples(vk::SampleCountFlagBits::e1)
            .setUsage(vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eSampled |
                      vk::ImageUsageFlagBits::eColorAttachment);
    VkImage image{};
    const VkResult result =
        CreateImage(instance.GetAllocator(), image_info,
                    AllocationCreateInfo{MemoryUsage::DeviceLocal, false, true}, &image,
                    &frame->allocation, nullptr);
    if (result != VK_SUCCESS) {
        LOG_CRITICAL(Render_Vulkan, "Failed allocating texture with error {}",
                     vk::to_string(vk::Result{result}));
        UNREACHABLE();
    }
    frame->image = image;
    SetObjectName(device, frame->image, "Frame image #{}", frame->id);
    frame->image_view = Check<"create frame image view">(device.createImageView(
        vk::ImageViewCreateInfo{}
            .setImage(frame->image)
            .setViewType(vk::ImageViewType::e2D)
            .setFormat(format)
            .setSubresourceRange({vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1})));
    // The size and HDR mode stored here and below are what GetRenderFrame compares next time;
    // without them it would remake the image for every frame.
    frame->width = width;
    frame->height = height;
    // The layout named here is the one the image must be in when the overlay samples it; Present's
    // first barrier puts it there.
    frame->imgui_texture =
        ImGui::Vulkan::AddTexture(frame->image_view, vk::ImageLayout::eShaderReadOnlyOptimal);
    frame->is_hdr = swapchain.GetHDR();
}

// Produces a frame cleared to zero in colour and alpha, recorded on the given scheduler and
// submitted before returning. It can be passed to Present like any other frame.
Frame* FramePresentation::PrepareBlankFrame(Scheduler& scheduler) {
    Frame* frame = GetRenderFrame();
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    RecordDiscard(cmdbuf, frame->image);
    // The clear is done by the load operation, so the rendering pass below needs no draw between
    // its begin and end.
    const vk::RenderingAttachmentInfo attachment{frame->image_view,
                                                 vk::ImageLayout::eColorAttachmentOptimal,
                                                 vk::ResolveModeFlagBits::eNone,
                                                 {},
                                                 vk::ImageLayout::eUndefined,
                                                 vk::AttachmentLoadOp::eClear,
                                                 vk::AttachmentStoreOp::eStore,
                                                 vk::ClearColorValue{0.0f, 0.0f, 0.0f, 0.0f}};
    cmdbuf.beginRendering(
        vk::RenderingInfo{{}, {{0, 0}, {frame->width, frame->height}}, 1, 0, attachment});
    cmdbuf.endRendering();
    // Ends in eGeneral because that is the old layout Present's barrier names for the frame; the
    // two must agree.
    const vk::ImageMemoryBarrier2 to_general{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                             vk::AccessFlagBits2::eColorAttachmentWrite,
                                             vk::PipelineStageFlagBits2::eFragmentShader,
                                             vk::AccessFlagBits2::eShaderRead,
                                             vk::ImageLayout::eColorAttachmentOptimal,
                                             vk::ImageLayout::eGeneral,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED,
                                             frame->image,
                                             {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_general));
    // The semaphore and tick are noted before the flush, while the current tick still stands for
    // the commands recorded here. Present waits for that tick before it samples the image.
    frame->ready_semaphore = scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    scheduler.Flush();
    return frame;
}

// Readies the held-back frame for another showing, or returns null when no frame has been kept
// yet. The frame stays in last_submit_frame, so Present must be told it is being reused. The
// pointer is read outside free_mutex, so this must not run at the same time as KeepAsLastFrame.
Frame* FramePresentation::PrepareLastFrame() {
    Frame* frame = last_submit_frame;
    if (!frame) {
        return nullptr;
    }
    // Its previous showing must be complete, since Present will reset the same fence and submit
    // with it again.
    WaitForFrame(frame);
    flip_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = flip_scheduler.CommandBuffer();
    // Present leaves a frame it has drawn in eShaderReadOnlyOptimal but expects eGeneral on entry,
    // so the layout is turned back here. The contents are kept, unlike in RecordDiscard.
    const vk::ImageMemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                          vk::AccessFlagBits2::eColorAttachmentRead,
                                          vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                          vk::AccessFlagBits2::eColorAttachmentWrite,
                                          vk::ImageLayout::eShaderReadOnlyOptimal,
                                          vk::ImageLayout::eGeneral,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          VK_QUEUE_FAMILY_IGNORED,
                                          frame->image,
                                          ColorRange};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(barrier));
    frame->ready_semaphore = flip_scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = flip_scheduler.CurrentTick();
    SubmitInfo info{};
    flip_scheduler.SubmitExecution(info);
    return frame;
}

// Takes the free area measured by DrawGameWindow and stores the frame size that fits it at the
// current aspect ratio. The two values are separate relaxed atomics, so they carry no ordering for
// other data.
void FramePresentation::SetExpectedGameSize(s32 width, s32 height) {
    const FrameSize size =
        FitExpectedGameSize(expected_ratio.load(std::memory_order_relaxed), width, height);
    expected_frame_width.store(size.width, std::memory_order_relaxed);
    expected_frame_height.store(size.height, std::memory_order_relaxed);
}

// Sizes are raised to 1 because a swapchain cannot be made with a zero extent, which a minimised
// window may report. It takes no lock itself: the caller must hold Scheduler::submit_mutex.
void FramePresentation::RecreateSwapchain() {
    swapchain.Recreate(static_cast<u32>(std::max(window.GetWidth(), 1)),
                       static_cast<u32>(std::max(window.GetHeight(), 1)));
}

// The GPU may still be reading the frame at this point; GetRenderFrame waits for its fence before
// handing it out. One frame added can serve one waiter, so notify_one is enough.
void FramePresentation::ReturnFrame(Frame* frame) {
    {
        std::scoped_lock lock{free_mutex};
        free_queue.push_back(frame);
    }
    free_cv.notify_one();
}

void FramePresentation::KeepAsLastFrame(Frame* frame) {
    // The frame shown last may be shown again while no new one comes, so it stays out of the
    // pool: a preparing thread must not draw into it or remake its image meanwhile. The frame
    // it replaces goes back.
    Frame* previous = std::exchange(last_submit_frame, frame);
    // Passing the frame that is already held changes nothing. Without the second test it would be
    // queued while still being the last frame, and a preparing thread could draw over it.
    if (previous != nullptr && previous != frame) {
        ReturnFrame(previous);
    }
}

// Builds the window that shows the frame, without recording any GPU commands; ImGui::Core::Render
// does that later. It also feeds the measured area back, so a resized window changes the size of
// frames prepared afterwards.
void FramePresentation::DrawGameWindow(const Frame& frame) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2{0.0f, 0.0f});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4{0.0f, 0.0f, 0.0f, 1.0f});
    // Without docking the game window covers the main viewport itself, behind every other window.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    constexpr ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin("Display##game_display", nullptr, flags)) {
        const ImVec2 available = ImGui::GetContentRegionAvail();
        const s32 aw = static_cast<s32>(available.x);
        const s32 ah = static_cast<s32>(available.y);
        // Runs before the size test below, so an empty area is stored too, as a frame of 1 × 1
        // pixels.
        SetExpectedGameSize(aw, ah);
        if (aw > 0 && ah > 0 && frame.width > 0 && frame.height > 0) {
            // The placement uses the frame's own size, which may still be that of an earlier
            // window, so the picture keeps its aspect while being scaled.
            const FramePlacement place = PlaceFrame(frame.width, frame.height,
                                                    static_cast<u32>(aw), static_cast<u32>(ah));
            const ImVec2 start = ImGui::GetCursorPos();
            ImGui::SetCursorPos(ImVec2{start.x + static_cast<float>(place.x),
                                       start.y + static_cast<float>(place.y)});
            ImGui::Image(frame.imgui_texture, ImVec2{static_cast<float>(place.width),
                                                     static_cast<float>(place.height)});
        }
    }
    // ImGui requires End even when Begin returned false, so it stands outside the if. The pops
    // below must match the three style variables and one colour pushed above.
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
}

// Shows one frame. `is_reusing_frame` marks one from PrepareLastFrame, which is already held and
// is neither kept again nor counted; `is_game_frame` decides whether the per-flip statistics
// advance. A new frame passes into last_submit_frame even when showing it is skipped, so it is not
// lost to the pool.
void FramePresentation::Present(Frame* frame, bool is_reusing_frame, bool is_game_frame) {
    // A recreation waits for the whole device, which must not overlap another thread's queue
    // submission: every recreation holds the submit lock.
    const vk::Extent2D wanted{static_cast<u32>(std::max(window.GetWidth(), 1)),
                              static_cast<u32>(std::max(window.GetHeight(), 1))};
    if (wanted != swapchain.GetExtent() || swapchain.NeedsRecreation()) {
        std::scoped_lock lock{Scheduler::submit_mutex};
        RecreateSwapchain();
    }
    // A failed acquire is answered with one rebuild and one more try. If that fails too, the frame
    // is skipped before its fence is reset, so a later WaitForFrame on it still returns.
    if (!swapchain.AcquireNextImage()) {
        {
            std::scoped_lock lock{Scheduler::submit_mutex};
            RecreateSwapchain();
        }
        if (!swapchain.AcquireNextImage()) {
            LOG_WARNING(Render_Vulkan, "Skipping frame!");
            if (!is_reusing_frame) {
                KeepAsLastFrame(frame);
            }
            return;
        }
    }
    // Must come after the acquire has succeeded and before the submission that signals the fence
    // again. Reset any earlier, the skipping path above would leave it unsignaled and the next
    // wait for this frame would not end.
    const vk::Result reset = instance.GetDevice().resetFences(frame->present_done);
    ASSERT_MSG(reset == vk::Result::eSuccess, "Unexpected error resetting present done fence: {}",
               vk::to_string(reset));

    ImGui::Core::NewFrame(is_reusing_frame);
    const vk::Image swapchain_image = swapchain.GetImage();
    const vk::ImageView swapchain_view = swapchain.GetImageView();
    const vk::CommandBuffer cmdbuf = present_scheduler.CommandBuffer();
    // Reads and clears the count in one step, so a request arriving after this is left for a later
    // frame instead of being lost.
    const u32 screenshots = VideoCore::overlay_screenshot_requests.exchange(0);

    // The swapchain image starts from eUndefined since its old contents are not needed. The frame
    // must keep its picture, so its old layout has to be the real one, eGeneral.
    const std::array before{
        vk::ImageMemoryBarrier{{},
                               vk::AccessFlagBits::eColorAttachmentWrite,
                               vk::ImageLayout::eUndefined,
                               vk::ImageLayout::eColorAttachmentOptimal,
                               VK_QUEUE_FAMILY_IGNORED,
                               VK_QUEUE_FAMILY_IGNORED,
                               swapchain_image,
                               ColorRange},
        // The overlay samples the frame in its fragment shader, so that stage waits for the
        // layout change.
        vk::ImageMemoryBarrier{vk::AccessFlagBits::eColorAttachmentWrite,
                               vk::AccessFlagBits::eShaderRead,
                               vk::ImageLayout::eGeneral,
                               vk::ImageLayout::eShaderReadOnlyOptimal,
                               VK_QUEUE_FAMILY_IGNORED,
                               VK_QUEUE_FAMILY_IGNORED,
                               frame->image,
                               ColorRange},
    };
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                           vk::PipelineStageFlagBits::eColorAttachmentOutput |
                               vk::PipelineStageFlagBits::eFragmentShader,
                           vk::DependencyFlagBits::eByRegion, {}, {}, before);
    // Must follow NewFrame and precede Render, which turns the collected windows into commands on
    // the swapchain image.
    DrawGameWindow(*frame);
    ImGui::Core::Render(cmdbuf, swapchain_view, swapchain.GetExtent());
    std::optional<ScreenshotReadback> capture;
    if (screenshots > 0) {
        const bool hdr = swapchain.GetHDR();
        const vk::Extent2D extent = swapchain.GetExtent();
        // Recorded after the overlay, so the copy contains it. All requests taken above share this
        // single readback, and their number goes into building the paths.
        capture.emplace(instance, ScreenshotKind::WithOverlays,
                        BuildScreenshotPaths(ScreenshotKind::WithOverlays, screenshots),
                        extent.width, extent.height,
                        hdr ? vk::Format::eA2B10G10R10UnormPack32
                            : swapchain.GetSurfaceFormat().format,
                        hdr);
        CopyImageToReadback(cmdbuf, swapchain_image, vk::ImageLayout::eColorAttachmentOptimal,
                            *capture);
    }
    // The old layout depends on the capture: a copied image comes from eTransferSrcOptimal, any
    // other straight from the overlay's colour output. Presenting requires ePresentSrcKHR in both
    // cases.
    const vk::ImageMemoryBarrier to_present{capture ? vk::AccessFlagBits::eTransferRead
                                                    : vk::AccessFlagBits::eColorAttachmentWrite,
                                            {},
                                            capture ? vk::ImageLayout::eTransferSrcOptimal
                                                    : vk::ImageLayout::eColorAttachmentOptimal,
                                            vk::ImageLayout::ePresentSrcKHR,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            swapchain_image,
                                            ColorRange};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eAllCommands,
                           vk::DependencyFlagBits::eByRegion, {}, {}, to_present);
    if (capture) {
        // Saved on the scheduler's priority thread once this submission has completed.
        present_scheduler.DeferPriorityOperation(
            [readback = std::move(*capture)]() { SavePendingScreenshot(readback); });
    }

    SubmitInfo info{};
    info.AddWait(swapchain.GetImageAcquiredSemaphore(), 1,
                 vk::PipelineStageFlagBits::eAllCommands);
    // The barrier before the overlay chains this wait on to the fragment shader that samples it.
    info.AddWait(frame->ready_semaphore, frame->ready_tick,
                 vk::PipelineStageFlagBits::eColorAttachmentOutput);
    // The semaphore lets the presentation engine wait for the drawing, while the fence lets the
    // CPU know when the frame's image is free to be changed.
    info.AddSignal(swapchain.GetPresentReadySemaphore(), 1);
    info.AddSignal(frame->present_done);
    present_scheduler.SubmitExecution(info);
    // Pictures the overlay released before this frame can go once the frame that may have drawn
    // them is on its way to the screen.
    ImGui::Core::TextureManager::OnFramePresented();

    {
        std::scoped_lock lock{Scheduler::submit_mutex};
        // Comes after the submission that signals the semaphore presentation waits on. The submit
        // lock is already held here, so a failed present can rebuild the swapchain directly.
        if (!swapchain.Present()) {
            RecreateSwapchain();
        }
    }
    // A reused frame is still in last_submit_frame, so there is nothing to hand over, and repeats
    // do not count as presents or flips.
    if (is_reusing_frame) {
        return;
    }
    KeepAsLastFrame(frame);
    ++kel::fsr::GetStats().presents;
    // The draw and dispatch counters are emptied for game frames alone, so work counted while
    // other frames are shown adds to the next game frame. With 100 draws before a blank frame and
    // 50 after it, the next game frame records 150.
    if (is_game_frame) {
        ++DebugStateInstance.flip_count;
        DebugStateInstance.frame_draws = DebugStateInstance.draws.exchange(0);
        DebugStateInstance.frame_dispatches = DebugStateInstance.dispatches.exchange(0);
        Common::Perf::CaptureFrameCsv(static_cast<float>(DebugStateInstance.frame_draws),
                                      static_cast<float>(DebugStateInstance.frame_dispatches));
    }
}

} // namespace Vulkan
