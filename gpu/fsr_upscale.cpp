// FSR 3 at the game's anti-aliasing resolve: the upscale context and its output images, the
// per-frame dispatch and the copy of the result into the game's resolve target.

#include <dlfcn.h>

#include <cstdio>

#include "gpu/fsr_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace kel::fsr {
namespace {

using Stage = vk::PipelineStageFlagBits;
using Access = vk::AccessFlagBits;
using Layout = vk::ImageLayout;

// The output size the runtime program names, or the render size when it names none or one smaller
// than the scene.
void OutputSize(u32 width, u32 height, u32& out_width, u32& out_height) {
    // The render size is stored first, so each early way out leaves a usable answer.
    out_width = width;
    out_height = height;
    using OutputSizeFn = int (*)(unsigned*, unsigned*);
    // The function is looked up by name across the loaded process, so a runtime that lacks it
    // yields null and the scene size is kept.
    const auto fn = reinterpret_cast<OutputSizeFn>(dlsym(RTLD_DEFAULT, "kel_output_size"));
    if (fn == nullptr) {
        return;
    }
    unsigned w = 0;
    unsigned h = 0;
    // Both sides must be at least the scene's. For a 1920x1080 scene, 3840x2160 is taken, while
    // 2560x1000 is refused whole and 1920x1080 stays. A return of zero refuses as well.
    if (fn(&w, &h) != 0 && w >= width && h >= height) {
        out_width = w;
        out_height = h;
    }
}

// Runs only when CreateUpscale fails to allocate an image, so down and swapped may not have been
// made yet. Clearing the pointer keeps Upscaling from taking the destroyed context for a live one.
void ReleaseUpscale(const Vulkan::Instance& instance) {
    DestroyOwned(instance, g.output);
    DestroyOwned(instance, g.down);
    DestroyOwned(instance, g.swapped);
    if (g.context != nullptr) {
        ffxVkPortableUpscaleContextDestroy(g.context);
        g.context = nullptr;
    }
}

// Makes the context first, then the images, and stores the sizes only once everything exists.
// Either failure sets g.failed, so Prepare refuses later frames at once instead of trying to
// create again each time.
bool CreateUpscale(const Vulkan::Instance& instance, u32 width, u32 height) {
    g_instance = &instance;
    const FfxVkPortableDeviceInfo device = DeviceInfo(instance);
    u32 out_width = 0;
    u32 out_height = 0;
    OutputSize(width, height, out_width, out_height);
    const FfxVkPortableUpscaleCreateInfo create{
        sizeof(FfxVkPortableUpscaleCreateInfo),
        FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED | FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE,
        {width, height},
        {out_width, out_height}};
    const FfxVkPortableResult result = ffxVkPortableUpscaleContextCreate(&device, &create, &g.context);
    if (result != FFX_VK_PORTABLE_OK) {
        std::fprintf(stderr, "FSR: context create failed (%d), the game's own resolve stays\n",
                     static_cast<int>(result));
        // The SDK was given this pointer's address, so it is cleared whatever the failed call left
        // there.
        g.context = nullptr;
        g.failed = true;
        return false;
    }
    using Usage = vk::ImageUsageFlagBits;
    // The SDK writes the output from compute shaders; transfer-destination use lets a back end
    // fill it by copy as well.
    bool ok = CreateOwned(instance, g.output, kOwnedFormat, out_width, out_height,
                          Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled |
                              Usage::eStorage);
    // Without upscaling the output already has the scene's size and neither extra image is made.
    // Otherwise down gets the render size, for targets that stayed at it, and swapped gets the
    // output size in blue-first order.
    if (ok && (out_width != width || out_height != height)) {
        ok = CreateOwned(instance, g.down, kOwnedFormat, width, height,
                         Usage::eTransferSrc | Usage::eTransferDst) &&
             CreateOwned(instance, g.swapped, vk::Format::eB8G8R8A8Unorm, out_width, out_height,
                         Usage::eTransferSrc | Usage::eTransferDst);
    }
    if (!ok) {
        std::fprintf(stderr, "FSR: output allocation failed, the game's own resolve stays\n");
        // Nothing is kept of a context that can never run.
        ReleaseUpscale(instance);
        g.failed = true;
        return false;
    }
    // Check validates each dispatch against this copy, so it must describe the live context.
    g.create = create;
    g.width = width;
    g.height = height;
    g.out_width = out_width;
    g.out_height = out_height;
    std::fprintf(stderr, "FSR: context created at %ux%u, output %ux%u\n", width, height, out_width,
                 out_height);
    return true;
}

// Check and Record both build their info here, so what is recorded matches what was validated,
// apart from the command buffer and a sharpness changed in between.
FfxVkPortableUpscaleDispatchInfo Fill(const Frame& frame, VkCommandBuffer cmd) {
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(info);
    info.commandBuffer = cmd;
    info.color = PortableImage(frame.color, FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ);
    info.depth = PortableImage(frame.depth, FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ);
    info.motionVectors = PortableImage(frame.motion, FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ);
    info.exposure = EmptyImage();
    info.reactiveMask = EmptyImage();
    info.transparencyAndCompositionMask = EmptyImage();
    info.output = PortableImage(frame.output, FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
    info.jitterOffset = {frame.jitter[0], frame.jitter[1]};
    info.motionVectorScale = {frame.mv_scale[0], frame.mv_scale[1]};
    info.renderSize = {frame.color.width, frame.color.height};
    info.outputSize = {frame.output.width, frame.output.height};
    info.frameTimeMilliseconds = frame.frame_ms;
    info.preExposure = 1.0f;
    info.cameraNear = 0.1f;
    info.cameraFar = 5000.0f;
    info.cameraVerticalFovRadians = 1.0f;
    info.viewSpaceToMeters = 1.0f;
    // Loaded once so that amount and switch agree even if the menu changes the value meanwhile: 35
    // gives 0.35 with sharpening on, 0 gives 0.0 with it off.
    const int sharpness = g_sharpness.load();
    info.sharpness = static_cast<float>(sharpness) / 100.0f;
    info.enableSharpening = sharpness > 0 ? VK_TRUE : VK_FALSE;
    info.reset = frame.reset ? VK_TRUE : VK_FALSE;
    info.frameId = frame.frame_id;
    return info;
}

// Validation needs some command buffer; this one is never used.
VkCommandBuffer PlaceholderCommandBuffer() {
    return reinterpret_cast<VkCommandBuffer>(uintptr_t{1});
}

} // namespace

// Has to run before Check and Record. It creates the context on first use and adds the output
// image, jitter, motion scale, duration and id to a frame whose phase the caller has set. On false
// no frame was counted.
bool Prepare(const Vulkan::Instance& instance, u32 width, u32 height, Frame& frame) {
    if (g.failed) {
        return false;
    }
    if (g.context == nullptr && !CreateUpscale(instance, width, height)) {
        return false;
    }
    // The context is never recreated: a scene of another size keeps the game's resolve.
    if (width != g.width || height != g.height) {
        return false;
    }
    frame.output = {g.output.image, kOwnedFormat, g.output.usage, vk::ImageAspectFlagBits::eColor,
                    g.output.width, g.output.height};
    // Phase 1 shifts both axes by +0.25, phase 2 by -0.25, and other phases not at all.
    const float jitter = frame.phase == 1 ? 0.25f : frame.phase == 2 ? -0.25f : 0.0f;
    frame.jitter[0] = frame.jitter[1] = jitter;
    // The factors are the negated render size: at 1920x1080 a stored horizontal motion of 0.01
    // becomes -19.2 pixels.
    frame.mv_scale[0] = -static_cast<float>(width);
    frame.mv_scale[1] = -static_cast<float>(height);

    const Clock::time_point now = Now();
    // The first frame has no history and no earlier time to measure from, so it resets and takes
    // the default duration.
    if (g.frame == 0) {
        frame.reset = true;
        frame.frame_id = 0;
        frame.frame_ms = kDefaultFrameMs;
    } else {
        frame.frame_ms = std::chrono::duration<float, std::milli>(now - g.last).count();
        if (!frame.reset) {
            // The exchange reads and clears the request in one step, so one raised by another
            // thread at that moment is not lost.
            frame.reset = g_restart.exchange(false);
        }
        frame.frame_id = g.frame;
        // A pause of 3000 ms or a step of 0.2 ms is replaced by the default, while 16.7 ms passes.
        // The stored time still moves to now, so the next frame is measured from this one.
        if (frame.frame_ms < 1.0f || frame.frame_ms > 200.0f) {
            frame.frame_ms = kDefaultFrameMs;
        }
    }
    g.last = now;
    if (g.frame < 3 || g.frame % 1024 == 0) {
        std::fprintf(stderr, "FSR: frame %llu phase %d jitter %+.3f %+.3f mv scale %.0f %.0f dt %.2f ms\n",
                     static_cast<unsigned long long>(g.frame), frame.phase, frame.jitter[0],
                     frame.jitter[1], frame.mv_scale[0], frame.mv_scale[1], frame.frame_ms);
    }
    // Counted before the dispatch is checked, so a frame that Check refuses still uses up its id.
    ++g.frame;
    return true;
}

// The validator returns a set of issue bits, and any bit refuses the frame. The counter stops at
// kReportLimit and limits only the printing.
bool Check(const Frame& frame) {
    const FfxVkPortableUpscaleDispatchInfo info = Fill(frame, PlaceholderCommandBuffer());
    const u64 issues = ffxVkPortableValidateUpscaleDispatchInfo(&g.create, &info);
    if (issues == 0) {
        return true;
    }
    if (g.refusals < kReportLimit) {
        ++g.refusals;
        std::fprintf(stderr, "FSR: dispatch refused (issues %#llx), the game's resolve stays\n",
                     static_cast<unsigned long long>(issues));
    }
    return false;
}

// Expects a frame filled by Prepare, and leaves the output in the general layout that
// RecordCopyOut starts from.
void Record(vk::CommandBuffer cmd, const Frame& frame) {
    // The previous output was read by the copy-out; this dispatch overwrites all of it.
    Barrier(cmd, frame.output.image, Stage::eComputeShader | Stage::eTransfer,
            Access::eShaderRead | Access::eTransferRead, Stage::eComputeShader, Access::eShaderWrite,
            Layout::eUndefined, Layout::eGeneral);
    const FfxVkPortableUpscaleDispatchInfo info = Fill(frame, static_cast<VkCommandBuffer>(cmd));
    const FfxVkPortableResult result = ffxVkPortableUpscaleContextRecordDispatch(g.context, &info);
    if (result != FFX_VK_PORTABLE_OK && g.dispatch_failures < kReportLimit) {
        ++g.dispatch_failures;
        std::fprintf(stderr, "FSR: dispatch failed (%d)\n", static_cast<int>(result));
    }
}

// Tests the same size difference that makes CreateUpscale allocate down and swapped, so both exist
// when this is true.
bool Upscaling() {
    return g.context != nullptr && (g.out_width != g.width || g.out_height != g.height);
}

// The target must already be in the transfer-destination layout. With a 1920x1080 scene and a
// 3840x2160 output, a 3840x2160 target is filled through swapped or directly, depending on
// swap_rb, and a 1920x1080 target through down.
void RecordCopyOut(vk::CommandBuffer cmd, const Frame& frame, vk::Image target, u32 width,
                   u32 height, bool swap_rb) {
    const vk::Image output = frame.output.image;
    const u32 out_width = frame.output.width;
    const u32 out_height = frame.output.height;
    // The SDK writes from compute shaders; a copying back end writes by transfer.
    Barrier(cmd, output, Stage::eComputeShader | Stage::eTransfer,
            Access::eShaderWrite | Access::eTransferWrite, Stage::eTransfer, Access::eTransferRead,
            Layout::eGeneral, Layout::eGeneral);
    const auto blit_into = [&](const Owned& into, vk::Filter filter) {
        // The undefined old layout drops the previous contents, which the blit overwrites in full.
        // The source side waits for an earlier copy out of this image.
        Barrier(cmd, into.image, Stage::eTransfer, Access::eTransferRead, Stage::eTransfer,
                Access::eTransferWrite, Layout::eUndefined, Layout::eGeneral);
        const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        const vk::ImageBlit blit{
            layers,
            {vk::Offset3D{0, 0, 0}, vk::Offset3D{s32(out_width), s32(out_height), 1}},
            layers,
            {vk::Offset3D{0, 0, 0}, vk::Offset3D{s32(into.width), s32(into.height), 1}}};
        cmd.blitImage(output, Layout::eGeneral, into.image, Layout::eGeneral, blit, filter);
        Barrier(cmd, into.image, Stage::eTransfer, Access::eTransferWrite, Stage::eTransfer,
                Access::eTransferRead, Layout::eGeneral, Layout::eGeneral);
    };
    // The sizes must match exactly, so the nearest filter maps pixels one to one and changes only
    // their byte order.
    if (swap_rb && g.swapped.image && g.swapped.width == width && g.swapped.height == height) {
        // Blitting into a blue-first image swaps red and blue; the byte copy keeps that order.
        blit_into(g.swapped, vk::Filter::eNearest);
        CopyImage(cmd, g.swapped.image, target, Layout::eTransferDstOptimal, width, height);
    } else if (out_width == width && out_height == height) {
        CopyImage(cmd, output, target, Layout::eTransferDstOptimal, width, height);
    } else if (g.down.image) {
        blit_into(g.down, vk::Filter::eLinear);
        // Taking the smaller of each side keeps the copy inside both images: a 1280x720 target
        // receives 1280x720 pixels of a 1920x1080 image.
        CopyImage(cmd, g.down.image, target, Layout::eTransferDstOptimal,
                  std::min(g.down.width, width), std::min(g.down.height, height));
    } else {
        // Without upscaling there is no down-scaled image: copy what both images cover.
        CopyImage(cmd, output, target, Layout::eTransferDstOptimal, std::min(out_width, width),
                  std::min(out_height, height));
    }
}

} // namespace kel::fsr
