// FSR 3 frame generation: a HUD-less copy of each anti-aliased scene is prepared at the resolve,
// and at the game's flip a frame between the previous and the current one is interpolated for the
// presenter to show first.

#include <algorithm>
#include <cstdio>

#include "gpu/fsr_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace kel::fsr {
namespace {

using Stage = vk::PipelineStageFlagBits;
using Access = vk::AccessFlagBits;
using Layout = vk::ImageLayout;
using Usage = vk::ImageUsageFlagBits;

// A non-null handle that only goes to validation: FgPrepare and FgBeginDispatch check their info
// before a command buffer is at hand, and the recording functions build the info again with the
// real one.
VkCommandBuffer PlaceholderCommandBuffer() {
    return reinterpret_cast<VkCommandBuffer>(uintptr_t{1});
}

// Copes with a half-built set, because the view is tested and DestroyOwned passes over empty
// images. The view goes before the output image it was made on.
void ReleaseFrameGeneration(const Vulkan::Instance& instance) {
    if (fg.view) {
        instance.GetDevice().destroyImageView(fg.view);
        fg.view = nullptr;
    }
    DestroyOwned(instance, fg.hudless);
    DestroyOwned(instance, fg.current);
    DestroyOwned(instance, fg.output);
}

// Every failure is permanent for the run and leaves nothing behind.
bool Fail(const Vulkan::Instance& instance) {
    ReleaseFrameGeneration(instance);
    // FgPrepare tests this flag first, so creation is not tried again until Release replaces the
    // whole state.
    fg.failed = true;
    return false;
}

// Builds images, then the output view, then the context. The context comes last because FgPrepare
// takes a non-null fg.context to mean that everything else exists too.
bool CreateFrameGeneration(const Vulkan::Instance& instance, u32 w, u32 h) {
    // Set before the first image is made, because Release destroys nothing while g_instance is
    // null.
    g_instance = &instance;
    fg.width = w;
    fg.height = h;
    const vk::ImageUsageFlags copies = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled;
    // The output is written as storage and sampled by the presenter as sRGB; transfer use lets a
    // back end fill it by copy and lets it be read back.
    if (!CreateOwned(instance, fg.hudless, kOwnedFormat, w, h, copies) ||
        !CreateOwned(instance, fg.current, kOwnedFormat, w, h, copies) ||
        !CreateOwned(instance, fg.output, kOwnedFormat, w, h,
                     Usage::eSampled | Usage::eStorage | Usage::eTransferSrc | Usage::eTransferDst,
                     vk::ImageCreateFlagBits::eMutableFormat |
                         vk::ImageCreateFlagBits::eExtendedUsage)) {
        std::fprintf(stderr, "FG: image allocation failed, no frame generation\n");
        return Fail(instance);
    }
    // Without this the view would inherit the image's storage usage, which sRGB formats generally
    // do not support; the extended-usage flag on the image is what lets the two differ.
    const vk::ImageViewUsageCreateInfo view_usage{Usage::eSampled};
    // The view reinterprets the R8G8B8A8 bytes as B8G8R8A8 sRGB: byte 0, stored as red, is sampled
    // as blue. Alpha reads as one whatever was stored.
    const vk::ImageViewCreateInfo view_info{
        {},
        fg.output.image,
        vk::ImageViewType::e2D,
        vk::Format::eB8G8R8A8Srgb,
        {vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eIdentity,
         vk::ComponentSwizzle::eIdentity, vk::ComponentSwizzle::eOne},
        {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        &view_usage};
    vk::ImageView view;
    if (!CreateView(instance, view_info, view)) {
        std::fprintf(stderr, "FG: output view failed, no frame generation\n");
        return Fail(instance);
    }
    fg.view = view;
    const FfxVkPortableDeviceInfo device = DeviceInfo(instance);
    const FfxVkPortableFrameGenerationCreateInfo create{
        sizeof(FfxVkPortableFrameGenerationCreateInfo),
        FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED | FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE,
        {w, h},
        {w, h},
        VK_FORMAT_R8G8B8A8_UNORM,
        VK_FORMAT_R8G8B8A8_UNORM};
    if (const u64 issues = ffxVkPortableValidateFrameGenerationCreateInfo(&create); issues != 0) {
        std::fprintf(stderr, "FG: create info refused (issues %#llx)\n",
                     static_cast<unsigned long long>(issues));
        return Fail(instance);
    }
    const FfxVkPortableResult result =
        ffxVkPortableFrameGenerationContextCreate(&device, &create, &fg.context);
    if (result != FFX_VK_PORTABLE_OK) {
        std::fprintf(stderr, "FG: context create failed (%d), no frame generation\n",
                     static_cast<int>(result));
        // The failed call may have written here; a non-null value would be destroyed by Release
        // and taken for a working context by FgPrepare.
        fg.context = nullptr;
        return Fail(instance);
    }
    // Kept because each later prepare and dispatch info is validated against the values the
    // context was created with.
    fg.create = create;
    std::fprintf(stderr, "FG: context created at %ux%u\n", w, h);
    return true;
}

// Names each set bit of the mask: issues 0x5 prints the names of bits 0 and 2. The count is shared
// by prepare and dispatch refusals, so together they print at most kReportLimit lines.
void Report(const char* what, u64 issues) {
    if (fg.reports >= kReportLimit) {
        return;
    }
    ++fg.reports;
    std::fprintf(stderr, "FG: %s refused (issues %#llx):", what,
                 static_cast<unsigned long long>(issues));
    for (u32 bit = 0; bit < 64; ++bit) {
        if ((issues >> bit) & 1) {
            std::fprintf(stderr, " %s", ffxVkPortableValidationIssueName(u64{1} << bit));
        }
    }
    std::fprintf(stderr, "\n");
}

// Fixed values, not read from the game. FillPrepare and FillDispatch both take them from here so
// that the two halves of one frame describe the same camera.
void Camera(float& near, float& far, float& fov, float& meters) {
    near = 0.1f;
    far = 5000.0f;
    fov = 1.0f;
    meters = 1.0f;
}

// Called twice for a frame: by FgPrepare to validate and by FgRecordPrepare to record. Time and
// reset are parameters because fg.reset has already been cleared by the second call.
FfxVkPortableFrameGenerationPrepareInfo FillPrepare(const Frame& frame, VkCommandBuffer cmd,
                                                    float frame_ms, bool reset) {
    FfxVkPortableFrameGenerationPrepareInfo info{};
    info.structSize = sizeof(info);
    info.commandBuffer = cmd;
    info.depth = PortableImage(frame.depth, FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ);
    info.motionVectors = PortableImage(frame.motion, FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ);
    // The size of the scene's colour input, which differs from the output size in fg when the
    // upscaler enlarges the picture.
    info.renderSize = {frame.color.width, frame.color.height};
    info.jitterOffset = {frame.jitter[0], frame.jitter[1]};
    info.motionVectorScale = {frame.mv_scale[0], frame.mv_scale[1]};
    info.frameTimeMilliseconds = frame_ms;
    Camera(info.cameraNear, info.cameraFar, info.cameraVerticalFovRadians, info.viewSpaceToMeters);
    info.minLuminance = 0.00001f;
    info.maxLuminance = 1000.0f;
    info.transferFunction = FFX_VK_PORTABLE_TRANSFER_FUNCTION_SRGB;
    info.cameraPosition = {0.0f, 0.0f, 0.0f};
    info.cameraUp = {0.0f, 1.0f, 0.0f};
    info.cameraRight = {1.0f, 0.0f, 0.0f};
    info.cameraForward = {0.0f, 0.0f, 1.0f};
    info.reset = reset ? VK_TRUE : VK_FALSE;
    info.frameId = frame.frame_id;
    return info;
}

FfxVkPortableImage Source(const Owned& owned) {
    return PortableImage(owned, FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ);
}

// Takes size, time and frame id from fg, where the last accepted FgPrepare left them, so the
// dispatch carries the same id as its prepare.
FfxVkPortableFrameGenerationDispatchInfo FillDispatch(VkCommandBuffer cmd) {
    FfxVkPortableFrameGenerationDispatchInfo info{};
    info.structSize = sizeof(info);
    info.commandBuffer = cmd;
    info.currentColor = Source(fg.current);
    info.hudlessColor = Source(fg.hudless);
    info.distortionField = EmptyImage();
    info.output = PortableImage(fg.output, FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
    info.displaySize = {fg.width, fg.height};
    info.interpolationRect = {0, 0, fg.width, fg.height};
    info.frameTimeMilliseconds = fg.frame_ms;
    Camera(info.cameraNear, info.cameraFar, info.cameraVerticalFovRadians, info.viewSpaceToMeters);
    info.minLuminance = 0.00001f;
    info.maxLuminance = 1000.0f;
    info.transferFunction = FFX_VK_PORTABLE_TRANSFER_FUNCTION_SRGB;
    // A reset is handed to the prepare only; for the dispatch that follows it, FgBeginDispatch
    // keeps the result from being shown.
    info.reset = VK_FALSE;
    info.frameId = fg.frame_id;
    return info;
}

// Gives up interpolation at this flip. The history now has a gap, so the next accepted prepare is
// made to reset. The false is meant to be returned by FgBeginDispatch directly.
bool Skip() {
    fg.reset = true;
    ++g_stats.fg_skipped;
    return false;
}

} // namespace

bool FgPrepare(const Vulkan::Instance& instance, const Frame& frame, FgPrepared& prepared) {
    if (!FgEnabled() || fg.failed) {
        return false;
    }
    if (fg.context == nullptr &&
        !CreateFrameGeneration(instance, frame.output.width, frame.output.height)) {
        return false;
    }
    // Images and context keep the size of the first frame. A scene of another size is passed over,
    // and the next one that fits starts with a reset.
    if (frame.output.width != fg.width || frame.output.height != fg.height) {
        fg.reset = true;
        return false;
    }

    const Clock::time_point now = Now();
    // On the first frame fg.last is still the clock's epoch and dt means nothing; last_valid keeps
    // it out of the hitch test and the average.
    float dt = std::chrono::duration<float, std::milli>(now - fg.last).count();
    fg.last = now;
    bool hitch = false;
    if (fg.last_valid) {
        // The limit is 2.5 times the average but at least 50 ms: an average of 16.667 ms gives
        // 41.7, so 50 applies, while an average of 30 ms gives 75.
        hitch = dt > std::max(2.5f * fg.average_ms, 50.0f);
        if (hitch) {
            // The upper bound keeps the value inside u32, since converting a larger float would be
            // undefined.
            g_stats.last_hitch_ms = static_cast<u32>(std::clamp(dt, 0.0f, 4.0e9f));
            ++g_stats.hitches;
        } else {
            // A running average with weight 1/16: at 16.667 ms, a frame of 33.333 ms moves it to
            // about 17.7. Hitches are left out so that one stall does not raise the limit for the
            // next.
            fg.average_ms += (std::clamp(dt, 1.0f, 200.0f) - fg.average_ms) * 0.0625f;
        }
    }
    fg.last_valid = true;
    const bool reset = fg.reset || hitch || frame.reset;
    // Only times from 1 to 200 ms are passed on. A hitch of 120 ms stays as measured; one of 300
    // ms is replaced by the average.
    if (dt < 1.0f || dt > 200.0f) {
        dt = fg.average_ms;
    }
    fg.frame_ms = dt;
    prepared.frame_ms = dt;
    prepared.reset = reset;

    // Validated before anything is recorded, so a refusal leaves the command buffer untouched and
    // merely owes a reset to the next frame.
    const FfxVkPortableFrameGenerationPrepareInfo info =
        FillPrepare(frame, PlaceholderCommandBuffer(), dt, reset);
    if (const u64 issues = ffxVkPortableValidateFrameGenerationPrepareInfo(&fg.create, &info);
        issues != 0) {
        Report("prepare", issues);
        fg.reset = true;
        return false;
    }
    // Reached only by an accepted frame. The next FgBeginDispatch consumes `prepared`; the reset
    // is copied to prepared_reset because the pending flag is cleared here.
    fg.prepared = true;
    fg.reset = false;
    fg.prepared_reset = reset;
    fg.frame_id = frame.frame_id;
    return true;
}

// Needs a preceding FgPrepare that returned true for this frame: the context and images are used
// without a test, and the copy takes its size from fg.
void FgRecordPrepare(vk::CommandBuffer cmd, const Frame& frame, const FgPrepared& prepared) {
    const vk::Image output = frame.output.image;
    // Waits for the upscaler's result, whether a shader or a copy wrote it.
    Barrier(cmd, output, Stage::eComputeShader | Stage::eTransfer,
            Access::eShaderWrite | Access::eTransferWrite, Stage::eTransfer, Access::eTransferRead,
            Layout::eGeneral, Layout::eGeneral);
    // The copy overwrites the whole image, so its old contents may be dropped through the
    // undefined layout. The source stages still make it wait for earlier reads of the previous
    // copy.
    Barrier(cmd, fg.hudless.image, Stage::eComputeShader | Stage::eTransfer,
            Access::eShaderRead | Access::eTransferRead, Stage::eTransfer, Access::eTransferWrite,
            Layout::eUndefined, Layout::eGeneral);
    CopyImage(cmd, output, fg.hudless.image, Layout::eGeneral, fg.width, fg.height);
    // After a read there is nothing to flush, so no destination access is named; the barrier only
    // orders later commands after the copy.
    Barrier(cmd, output, Stage::eTransfer, Access::eTransferRead, Stage::eAllCommands, {},
            Layout::eGeneral, Layout::eGeneral);
    Barrier(cmd, fg.hudless.image, Stage::eTransfer, Access::eTransferWrite,
            Stage::eComputeShader | Stage::eTransfer, Access::eShaderRead | Access::eTransferRead,
            Layout::eGeneral, Layout::eGeneral);
    const FfxVkPortableFrameGenerationPrepareInfo info =
        FillPrepare(frame, static_cast<VkCommandBuffer>(cmd), prepared.frame_ms, prepared.reset);
    const FfxVkPortableImage source = Source(fg.hudless);
    const FfxVkPortableResult result =
        ffxVkPortableFrameGenerationContextPrepare(fg.context, &info, &source);
    if (result != FFX_VK_PORTABLE_OK && fg.prepare_failures < kReportLimit) {
        ++fg.prepare_failures;
        std::fprintf(stderr, "FG: prepare failed (%d)\n", static_cast<int>(result));
    }
}

bool FgBeginDispatch(const Flip& flip, bool& show) {
    show = false;
    // The exchange consumes the request, so one restart costs one flip. Clearing last_valid keeps
    // the pause from counting as a hitch or entering the average.
    if (g_fg_restart.exchange(false)) {
        fg.last_valid = false;
        fg.prepared = false;
        return Skip();
    }
    // No scene was prepared since the last flip that used one: when the game flips twice for one
    // scene, the second flip ends here.
    if (!fg.prepared) {
        return Skip();
    }
    // Cleared before the remaining tests, so a prepare serves one flip at most, even if that flip
    // is refused.
    fg.prepared = false;
    if (flip.width != fg.width || flip.height != fg.height) {
        return Skip();
    }
    const FfxVkPortableFrameGenerationDispatchInfo info = FillDispatch(PlaceholderCommandBuffer());
    if (const u64 issues = ffxVkPortableValidateFrameGenerationDispatchInfo(&fg.create, &info);
        issues != 0) {
        Report("dispatch", issues);
        return Skip();
    }
    ++fg.dispatches;
    // The first interpolation has no previous frame, and a reset one no history: not shown.
    if (fg.dispatches == 1 || fg.prepared_reset) {
        // True is still returned, so the interpolation is recorded and gives the next one its
        // history; only the showing is left out.
        ++g_stats.fg_skipped;
    } else {
        show = true;
        ++fg.shown;
    }
    // Prints dispatches 1 and 2, then 1024, 2048 and so on.
    if (fg.dispatches <= 2 || fg.dispatches % 1024 == 0) {
        std::fprintf(stderr, "FG: dispatch %llu shown %llu dt %.2f ms\n",
                     static_cast<unsigned long long>(fg.dispatches),
                     static_cast<unsigned long long>(fg.shown), fg.frame_ms);
    }
    return true;
}

void FgRecordDispatch(vk::CommandBuffer cmd, const Flip& flip) {
    Barrier(cmd, fg.current.image, Stage::eComputeShader | Stage::eTransfer,
            Access::eShaderRead | Access::eTransferRead, Stage::eTransfer, Access::eTransferWrite,
            Layout::eUndefined, Layout::eGeneral);
    // The previous generated frame was last sampled in a fragment shader, so the new write waits
    // for that. Its contents are dropped, as the image is written anew.
    Barrier(cmd, fg.output.image, Stage::eFragmentShader, Access::eShaderRead,
            Stage::eComputeShader | Stage::eTransfer, Access::eShaderWrite | Access::eTransferWrite,
            Layout::eUndefined, Layout::eGeneral);
    const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
    const vk::ImageCopy region{layers, {0, 0, 0}, layers, {0, 0, 0}, {fg.width, fg.height, 1}};
    // Not done through CopyImage, which expects its source in the general layout, while the flip
    // image arrives as a transfer source.
    cmd.copyImage(flip.image, Layout::eTransferSrcOptimal, fg.current.image, Layout::eGeneral,
                  region);
    Barrier(cmd, fg.current.image, Stage::eTransfer, Access::eTransferWrite,
            Stage::eComputeShader | Stage::eTransfer, Access::eShaderRead | Access::eTransferRead,
            Layout::eGeneral, Layout::eGeneral);
    const FfxVkPortableFrameGenerationDispatchInfo info =
        FillDispatch(static_cast<VkCommandBuffer>(cmd));
    const FfxVkPortableResult result =
        ffxVkPortableFrameGenerationContextRecordDispatch(fg.context, &info);
    if (result != FFX_VK_PORTABLE_OK && fg.dispatch_failures < kReportLimit) {
        ++fg.dispatch_failures;
        std::fprintf(stderr, "FG: dispatch failed (%d)\n", static_cast<int>(result));
    }
    // Recorded even when the dispatch failed, so the image is in the layout in which FgView's
    // reader samples it.
    Barrier(cmd, fg.output.image, Stage::eComputeShader | Stage::eTransfer,
            Access::eShaderWrite | Access::eTransferWrite, Stage::eFragmentShader,
            Access::eShaderRead, Layout::eGeneral, Layout::eShaderReadOnlyOptimal);
}

// Empty before the first successful creation and again after Fail or Release.
vk::ImageView FgView() {
    return fg.view;
}

} // namespace kel::fsr
