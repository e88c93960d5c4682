/*
 * Ties the device-bound parts of presentation into one object and records the work that turns a
 * flipped display buffer into a pool frame. Preparing a frame looks the buffer up in the texture
 * cache, post-processes it into the frame's image and submits the draw scheduler's commands,
 * leaving a semaphore and tick on the frame that tell when it is complete. Presenting hands such a
 * frame to the pool, which works with the present and flip schedulers, and then updates the
 * counters. The post-processing settings live in the presenter across flips: changing HDR mode
 * writes one field, and each prepared frame writes another before drawing.
 */
#include "video_core/renderer_vulkan/vk_presenter.h"

#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "gpu/debug_state.h"
#include "gpu/fsr_glue.h"
#include "gpu/fsr_upscale.h"
#include "gpu/game_window.h"
#include "gpu/imgui_display.h"
#include "gpu/videoout/video_out_driver.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_present_layout.h"
#include "video_core/renderer_vulkan/vk_presentation.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_screenshot.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// Members in construction order; they are destroyed in reverse, the instance last.
struct Presenter::Renderer {
    // Initialisation follows the declaration order below, not the order written here. The
    // rasterizer must exist before its texture cache is referenced, and the swapchain before the
    // overlay, the frame pool and the pass, which all take it or its surface format.
    Renderer(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool,
             std::shared_ptr<const Instance> instance_)
        : instance_owner{std::move(instance_)}, instance{*instance_owner},
          draw_scheduler{instance, vk::Queue{}, "graphics"},
          present_scheduler{instance, vk::Queue{}, "graphics"},
          flip_scheduler{instance, vk::Queue{}, "graphics"},
          swapchain{instance, window.GetSDLWindow()}, runtime{instance, draw_scheduler},
          rasterizer{{&instance, &draw_scheduler, &runtime}, liverpool},
          texture_cache{rasterizer.GetTextureCache()},
          overlay{instance, window, swapchain},
          frames{instance, window, swapchain, present_scheduler, flip_scheduler} {
        pp_pass.Create(instance.GetDevice(), swapchain.GetSurfaceFormat().format);
    }

    // The overlay's context lives from the swapchain's creation until the frames that hold its
    // textures are gone.
    struct Overlay {
        Overlay(const Instance& instance_, Frontend::WindowSDL& window, const Swapchain& swapchain)
            : device{instance_.GetDevice()} {
            ImGui::Core::Initialize(instance_, window, swapchain.GetImageCount(),
                                    swapchain.GetSurfaceFormat().format);
        }
        ~Overlay() {
            ImGui::Core::Shutdown(device);
        }
        // A copy of the handle, so that the destructor can shut the overlay down without reaching
        // back to the instance.
        vk::Device device;
    };

    // Must stay the first member: the reference below is bound to what it owns, and the members
    // after it use the device until they are destroyed.
    std::shared_ptr<const Instance> instance_owner;
    const Instance& instance;
    Scheduler draw_scheduler;
    Scheduler present_scheduler;
    Scheduler flip_scheduler;
    Swapchain swapchain;
    Runtime runtime;
    Rasterizer rasterizer;
    // Owned by the rasterizer above, so it is valid exactly as long as that is.
    VideoCore::TextureCache& texture_cache;
    Overlay overlay;
    FramePresentation frames;
    HostPasses::PostProcessingPass pp_pass;
};

std::shared_ptr<const Instance> Presenter::CreateDevice(Frontend::WindowSDL* window) {
    ASSERT_MSG(window != nullptr, "The presenter needs the game window");
    return std::make_shared<const Instance>(window->GetWindowInfo(), -1, false);
}

// Both pointers must be non-null: the window is dereferenced here, and the rasterizer's
// constructor calls into the command processor.
Presenter::Presenter(Frontend::WindowSDL* window, AmdGpu::Liverpool* liverpool,
                     std::shared_ptr<const Instance> instance)
    : renderer{std::make_unique<Renderer>(*window, liverpool, std::move(instance))} {}

// The body runs while the renderer member is still whole, so the waits and the FSR release happen
// with the device alive; the members are torn down only afterwards.
Presenter::~Presenter() {
    // Finishing also waits for the priority operations the finished work released (texture
    // write-backs, deferred fence writes): they write into the rasterizer's caches and the
    // runtime's staging pool, which go before the schedulers and their threads do.
    renderer->draw_scheduler.Finish();
    renderer->present_scheduler.Finish();
    renderer->flip_scheduler.Finish();
    // Frames still queued for presentation are never shown; their images go with the pool.
    (void)renderer->instance.GetDevice().waitIdle();
    // The FSR glue's contexts and images were made on this device.
    kel::fsr::Release();
}

// The draw scheduler is not waited for here, so work recorded by frame preparation may still be
// running on return.
void Presenter::FinishPresentation() {
    renderer->present_scheduler.Finish();
    renderer->flip_scheduler.Finish();
}

void Presenter::RegisterDisplayBuffer(const Libraries::VideoOut::BufferAttributeGroup& group,
                                      u64 address) {
    renderer->rasterizer.RegisterVideoOutSurface(group, address);
}

Rasterizer* Presenter::GetRasterizer() {
    return &renderer->rasterizer;
}

bool Presenter::IsHDRSupported() const {
    return renderer->swapchain.HasHDR();
}

void Presenter::SetHDR(bool enable) {
    Swapchain& swapchain = renderer->swapchain;
    // Compared before the swapchain is switched, since afterwards the two values could no longer
    // show a change.
    const bool changed = swapchain.GetHDR() != enable;
    swapchain.SetHDR(enable);
    pp_settings.hdr = enable ? 1 : 0;
    if (changed) {
        // The overlay draws into the remade swapchain images, so its pipeline follows their format.
        ImGui::Core::OnSurfaceFormatChange(swapchain.GetHDR()
                                               ? vk::Format::eA2B10G10R10UnormPack32
                                               : swapchain.GetSurfaceFormat().format);
    }
}

Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& attribute,
                               u64 cpu_address) {
    using Libraries::VideoOut::PixelFormat;
    Renderer& r = *renderer;
    VideoCore::TextureCache& cache = r.texture_cache;
    Scheduler& scheduler = r.draw_scheduler;

    VideoCore::TextureCache::ImageDesc desc{attribute, cpu_address};
    desc.view_info.type = AmdGpu::ImageType::Color2D;
    desc.view_info.format = vk::Format::eR8G8B8A8Unorm;
    desc.view_info.range = {};
    desc.view_info.mapping = vk::ComponentMapping{};
    desc.view_info.min_lod = 0;
    desc.view_info.is_storage = false;
    // The lookup uses the fixed RGBA8 view format set above; the view that is actually sampled
    // gets its format from the buffer's pixel format further down.
    const VideoCore::ImageId image_id = cache.FindImage(desc, false);
    cache.UpdateImage(image_id);

    // This can block until the present thread gives a frame back.
    Frame* frame = r.frames.GetRenderFrame();
    // Layout transitions and copies may not be recorded inside a rendering instance, so any open
    // one is closed first.
    scheduler.EndRendering();
    FramePresentation::RecordDiscard(scheduler.CommandBuffer(), frame->image);

    const PixelFormat pixel_format = attribute.attrib.pixel_format;
    const vk::Format view_format = GetFrameViewFormat(pixel_format);
    VideoCore::Image& image = cache.GetImage(image_id);
    VideoCore::ImageViewInfo view_info = desc.view_info;
    view_info.format = view_format;
    const VideoCore::ImageView& view = image.FindView(view_info, true);
    const u32 width = image.info.size.width;
    const u32 height = image.info.size.height;
    // Divided as floats: 1920 by 1080 gives about 1.78, where integer division would give 1.
    r.frames.SetExpectedRatio(static_cast<float>(width) / static_cast<float>(height));

    // The game's own image, as it flipped it: before post-processing, at its own size.
    std::optional<ScreenshotReadback> capture;
    // The exchange takes all waiting requests at once and resets the counter, so a request
    // arriving later falls to the next flip. With three waiting, one readback is recorded and the
    // count of three goes to the path builder.
    if (const u32 count = VideoCore::screenshot_requests.exchange(0); count > 0) {
        capture.emplace(r.instance, ScreenshotKind::GameOnly,
                        BuildScreenshotPaths(ScreenshotKind::GameOnly, count), width, height,
                        view_format, pixel_format == PixelFormat::A2R10G10B10Bt2020Pq);
        // Zero row length and image height mean tightly packed rows; the region covers mip 0 of
        // layer 0 at full size.
        const vk::BufferImageCopy region{0,
                                         0,
                                         0,
                                         {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                         {0, 0, 0},
                                         {width, height, 1}};
        r.runtime.DownloadImage(&image, capture->buffer.get(), {&region, 1});
    }

    // Frame generation: an interpolated frame between the previous flip and this one, shown
    // before this one when the glue says so.
    bool interpolated = false;
    bool show_generated = false;
    const kel::fsr::Flip flip{image.GetImage(), width, height};
    // The checks short-circuit: the glue is asked to begin only when generation is enabled and the
    // image is sRGB RGBA8. Otherwise `show_generated` keeps its false.
    if (kel::fsr::FgEnabled() && image.info.pixel_format == vk::Format::eR8G8B8A8Srgb &&
        kel::fsr::FgBeginDispatch(flip, show_generated)) {
        interpolated = true;
        r.runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                          vk::PipelineStageFlagBits2::eTransfer,
                          vk::AccessFlagBits2::eTransferRead);
        // The dispatch is recorded straight into the command buffer, so the transition has to be
        // written there before it.
        r.runtime.FlushBarriers();
        kel::fsr::FgRecordDispatch(scheduler.CommandBuffer(), flip);
    }

    // Needed on either path: after interpolation this also moves the image out of the
    // transfer-source layout, and the pass below samples it in its fragment shader.
    r.runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                      vk::PipelineStageFlagBits2::eFragmentShader,
                      vk::AccessFlagBits2::eShaderRead);
    r.runtime.FlushBarriers();

    // Written on every flip because the settings outlive the call; a value left by a buffer of
    // another format would otherwise carry over.
    pp_settings.srgb_input = pixel_format == PixelFormat::A2R10G10B10Srgb ? 1 : 0;
    r.pp_pass.Render(scheduler.CommandBuffer(), *view.image_view, frame->image,
                     frame->image_view, frame->width, frame->height, pp_settings);
    Frame* generated = nullptr;
    if (interpolated && show_generated) {
        // A second pool frame, so one flip can hold two until they are presented.
        generated = r.frames.GetRenderFrame();
        FramePresentation::RecordDiscard(scheduler.CommandBuffer(), generated->image);
        r.pp_pass.Render(scheduler.CommandBuffer(), kel::fsr::FgView(), generated->image,
                         generated->image_view, generated->width, generated->height,
                         pp_settings);
    }

    DebugStateInstance.game_resolution = {width, height};
    DebugStateInstance.output_resolution = {frame->width, frame->height};

    // Moving the readback into the closure keeps its buffer alive past this function, for as long
    // as the GPU copy needs it.
    if (capture) {
        // Saved on the scheduler's priority thread once the submission below has completed.
        scheduler.DeferPriorityOperation(
            [readback = std::move(*capture)]() { SavePendingScreenshot(readback); });
    }
    // Read before the submission, while the current tick still names the work just recorded. If it
    // is 41 here, the frame is complete once the timeline reaches 41.
    frame->ready_semaphore = scheduler.GetWorkSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    if (generated != nullptr) {
        // Both frames are drawn by the same submission, so they become ready at the same tick.
        generated->ready_semaphore = frame->ready_semaphore;
        generated->ready_tick = frame->ready_tick;
    }
    // The flip submission takes the generated frame right after this and queues it with the flip.
    kel::fsr::SetGeneratedFrame(generated);
    SubmitInfo info{};
    scheduler.SubmitExecution(info);
    // The GPU may still be drawing the frame at this point; users of its image wait on the
    // semaphore and tick stored in it.
    return frame;
}

// Choosing the present scheduler keeps this recording out of the command buffer that frame
// preparation fills on the draw scheduler.
Frame* Presenter::PrepareBlankFrame(bool present_thread) {
    Renderer& r = *renderer;
    return r.frames.PrepareBlankFrame(present_thread ? r.present_scheduler : r.draw_scheduler);
}

Frame* Presenter::PrepareLastFrame() {
    return renderer->frames.PrepareLastFrame();
}

void Presenter::Present(Frame* frame, bool is_reusing_frame, bool is_game_frame) {
    renderer->frames.Present(frame, is_reusing_frame, is_game_frame);
    // A game frame shown for the first time raises both counters; the same frame shown again, or a
    // blank one passed as no game frame, raises only the total.
    CountPresent(is_reusing_frame, is_game_frame);
}

} // namespace Vulkan
