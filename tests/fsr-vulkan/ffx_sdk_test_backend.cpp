/*
 * A scripted double of the SDK's entry points, driven by one global Script. Calls routed through
 * Count raise a counter and return the code a test has set for them, while the dispatches store
 * their descriptions for inspection. Effect creates open a back-end context through the interface
 * that ffxGetInterfaceVK filled in, and effect destroys give it up, so live_backend_contexts
 * reveals leaks. The upscaler and interpolation creates must come before their shared-resource
 * queries, which take sizes from the stored create description. The script has no locking, so
 * tests must not use it from several threads at once.
 */
#include <algorithm>
#include <cwchar>

#include "tests/fsr-vulkan/ffx_sdk_test_backend.h"

namespace ffx_test {
namespace {
// State shared by the functions below; tests reach it through GetScript().
Script g_script;

// The counter goes up whatever the scripted result, so failed calls are counted as well.
ffx_sdk::FfxErrorCode Count(Call call) {
    ++g_script.calls[size_t(call)];
    return g_script.result[size_t(call)];
}

// The id is the live count after the increment. It therefore starts at 1, leaving 0 to mean "no
// back end", but ids may repeat: two creates, one destroy and another create give 1, 2, 2.
ffx_sdk::FfxErrorCode CreateBackendContext(ffx_sdk::FfxInterface*, uint32_t* id) {
    *id = uint32_t(++g_script.live_backend_contexts);
    return ffx_sdk::FFX_OK;
}

ffx_sdk::FfxErrorCode DestroyBackendContext(ffx_sdk::FfxInterface*, uint32_t) {
    --g_script.live_backend_contexts;
    return ffx_sdk::FFX_OK;
}

// An effect create reaches its back end first, then fails or succeeds as scripted.
ffx_sdk::FfxErrorCode CreateEffect(Call call, ffx_sdk::FfxInterface& backend, uint32_t* id) {
    const ffx_sdk::FfxErrorCode code = Count(call);
    // With backend_before_failure set, a scripted error is returned although a back-end context is
    // now open and its id written. The caller must still destroy the effect, or the live count
    // stays up.
    if (code == ffx_sdk::FFX_OK || g_script.backend_before_failure) {
        const ffx_sdk::FfxErrorCode backend_code = backend.fpCreateBackendContext(&backend, id);
        // An error of the back end takes precedence over the scripted code.
        if (backend_code != ffx_sdk::FFX_OK) {
            return backend_code;
        }
    }
    return code;
}

// An id of 0 means that create never opened a back end. Create leaves the id untouched in that
// case, so this relies on the caller having zeroed the context. The live count drops even if the
// scripted result is an error, and the id is not cleared, so a second destroy lowers the count
// again.
ffx_sdk::FfxErrorCode DestroyEffect(Call call, const uint32_t* id) {
    if (*id != 0) {
        --g_script.live_backend_contexts;
    }
    return Count(call);
}

ffx_sdk::FfxCreateResourceDescription Shared(uint32_t width, uint32_t height, const wchar_t* name) {
    ffx_sdk::FfxCreateResourceDescription desc{};
    desc.resourceDescription = {ffx_sdk::FFX_RESOURCE_TYPE_TEXTURE2D, g_script.shared_format, width,
                                height, 1, 1, 0, ffx_sdk::FFX_RESOURCE_USAGE_UAV};
    desc.initialState = ffx_sdk::FFX_RESOURCE_STATE_UNORDERED_ACCESS;
    desc.name = name;
    return desc;
}

// The effect "runs" by copying its input into its output, both in the general layout.
void Copy(ffx_sdk::FfxCommandList list, const ffx_sdk::FfxResource& from, const ffx_sdk::FfxResource& to) {
    // A dispatch without a command list or images records nothing and still reports its scripted
    // result.
    if (list == nullptr || from.resource == nullptr || to.resource == nullptr) {
        return;
    }
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = region.srcSubresource;
    // Nothing is scaled: the copy covers the overlap of both images. From 16x8 into 32x16, only
    // the top-left 16x8 texels are written.
    region.extent = {std::min(from.description.width, to.description.width),
                     std::min(from.description.height, to.description.height), 1};
    // Vulkan requires transfer-source usage on the input, transfer-destination usage on the output
    // and formats with equal texel size.
    vkCmdCopyImage(static_cast<VkCommandBuffer>(list), static_cast<VkImage>(from.resource),
                   VK_IMAGE_LAYOUT_GENERAL, static_cast<VkImage>(to.resource), VK_IMAGE_LAYOUT_GENERAL,
                   1, &region);
}

// Each effect context keeps its back-end context id in its first bytes.
template <typename T>
uint32_t* Id(T* context) {
    return reinterpret_cast<uint32_t*>(context->data);
}
} // namespace

Script& GetScript() {
    return g_script;
}

// Replaces counters, results and stored descriptions in one step. The live count is reset too, so
// contexts from before must be destroyed first or they distort the new count.
void ResetScript() {
    g_script = Script{};
}

} // namespace ffx_test

namespace ffx_sdk {
using ffx_test::Call;
using ffx_test::g_script;

bool ffxSdkPresent() {
    return g_script.present;
}
size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice, size_t) {
    return g_script.scratch_size;
}
FfxDevice ffxGetDeviceVK(VkDeviceContext* context) {
    return context->vkDevice;
}
// On failure the interface is left as it was, so an effect must not be created from it.
FfxErrorCode ffxGetInterfaceVK(FfxInterface* backend, FfxDevice device, void* scratch, size_t size,
                               size_t) {
    const FfxErrorCode code = ffx_test::Count(Call::GetInterface);
    if (code != FFX_OK) {
        return code;
    }
    // The scratch block must be usable and aligned for the SDK's own records.
    if ((reinterpret_cast<uintptr_t>(scratch) & 31) != 0) {
        return FFX_ERROR_INVALID_ALIGNMENT;
    }
    // Touching the full stated size lets a memory checker catch a block that is smaller than
    // claimed, and the non-zero pattern exposes code that counts on zeroed scratch memory.
    std::fill_n(static_cast<uint8_t*>(scratch), size, uint8_t{0xAB});
    *backend = {ffx_test::CreateBackendContext, ffx_test::DestroyBackendContext, device, scratch, size};
    return FFX_OK;
}
FfxCommandList ffxGetCommandListVK(VkCommandBuffer commandBuffer) {
    return commandBuffer;
}
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage, const VkImageCreateInfo& info, uint32_t usage) {
    return {FFX_RESOURCE_TYPE_TEXTURE2D, ffxGetSurfaceFormatVK(info.format), info.extent.width,
            info.extent.height, info.arrayLayers, info.mipLevels, 0, usage};
}
FfxResource ffxGetResourceVK(void* image, FfxResourceDescription description, const wchar_t* name,
                             FfxResourceStates state) {
    FfxResource resource{image, description, state, {}};
    if (name != nullptr) {
        // At most 63 characters are copied over a zero-filled name, so a long name is cut and
        // keeps its terminator.
        std::wcsncpy(resource.name, name, 63);
    }
    return resource;
}
FfxSurfaceFormat ffxGetSurfaceFormatVK(VkFormat format) {
    return SurfaceFormatOf(format);
}

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* c, const FfxFsr3UpscalerContextDescription* d) {
    // Stored before the outcome is known, so tests can inspect the description of a failed create
    // too.
    g_script.upscaler_create = *d;
    // A local copy, because the description is const while CreateEffect takes a mutable reference.
    auto iface = d->backendInterface;
    return ffx_test::CreateEffect(Call::UpscalerCreate, iface, ffx_test::Id(c));
}
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(FfxFsr3UpscalerContext*,
                                                          FfxFsr3UpscalerSharedResourceDescriptions* d) {
    // The three textures match the maximum render size given at creation. They are filled in even
    // when the scripted result is an error.
    const uint32_t w = g_script.upscaler_create.maxRenderSize.width;
    const uint32_t h = g_script.upscaler_create.maxRenderSize.height;
    d->dilatedDepth = ffx_test::Shared(w, h, L"dilated depth");
    d->dilatedMotionVectors = ffx_test::Shared(w, h, L"dilated motion vectors");
    d->reconstructedPrevNearestDepth = ffx_test::Shared(w, h, L"reconstructed previous depth");
    return ffx_test::Count(Call::UpscalerShared);
}
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext*, const FfxFsr3UpscalerDispatchDescription* d) {
    // A shallow copy: pointers and handles in it still belong to the caller and may be stale once
    // the dispatch is over.
    g_script.upscaler_dispatch = *d;
    const FfxErrorCode code = ffx_test::Count(Call::UpscalerDispatch);
    if (code == FFX_OK) {
        ffx_test::Copy(d->commandList, d->color, d->output);
    }
    return code;
}
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext*, FfxEffectMemoryUsage* usage) {
    *usage = {123456, 7890};
    return ffx_test::Count(Call::UpscalerMemory);
}
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* c) {
    return ffx_test::DestroyEffect(Call::UpscalerDestroy, ffx_test::Id(c));
}

FfxErrorCode ffxOpticalflowContextCreate(FfxOpticalflowContext* c, FfxOpticalflowContextDescription* d) {
    return ffx_test::CreateEffect(Call::FlowCreate, d->backendInterface, ffx_test::Id(c));
}
FfxErrorCode ffxOpticalflowGetSharedResourceDescriptions(FfxOpticalflowContext*,
                                                         FfxOpticalflowSharedResourceDescriptions* d) {
    // Fixed sizes that do not depend on the create description, unlike the other two effects.
    d->opticalFlowVector = ffx_test::Shared(16, 9, L"optical flow vector");
    d->opticalFlowSCD = ffx_test::Shared(3, 1, L"optical flow scene change");
    return ffx_test::Count(Call::FlowShared);
}
FfxErrorCode ffxOpticalflowContextDispatch(FfxOpticalflowContext*, const FfxOpticalflowDispatchDescription* d) {
    // Records the description only; no commands are issued, so the flow textures keep their
    // contents.
    g_script.flow_dispatch = *d;
    return ffx_test::Count(Call::FlowDispatch);
}
FfxErrorCode ffxOpticalflowContextDestroy(FfxOpticalflowContext* c) {
    return ffx_test::DestroyEffect(Call::FlowDestroy, ffx_test::Id(c));
}

FfxErrorCode ffxFrameInterpolationContextCreate(FfxFrameInterpolationContext* c,
                                                FfxFrameInterpolationContextDescription* d) {
    g_script.interp_create = *d;
    return ffx_test::CreateEffect(Call::InterpCreate, d->backendInterface, ffx_test::Id(c));
}
FfxErrorCode ffxFrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext*, FfxFrameInterpolationSharedResourceDescriptions* d) {
    // Same names and sizing rule as the upscaler's three textures, but based on this effect's own
    // create description.
    const uint32_t w = g_script.interp_create.maxRenderSize.width;
    const uint32_t h = g_script.interp_create.maxRenderSize.height;
    d->dilatedDepth = ffx_test::Shared(w, h, L"dilated depth");
    d->dilatedMotionVectors = ffx_test::Shared(w, h, L"dilated motion vectors");
    d->reconstructedPrevNearestDepth = ffx_test::Shared(w, h, L"reconstructed previous depth");
    return ffx_test::Count(Call::InterpShared);
}
FfxErrorCode ffxFrameInterpolationPrepare(FfxFrameInterpolationContext*,
                                          const FfxFrameInterpolationPrepareDescription* d) {
    g_script.interp_prepare = *d;
    return ffx_test::Count(Call::InterpPrepare);
}
FfxErrorCode ffxFrameInterpolationDispatch(FfxFrameInterpolationContext*,
                                           const FfxFrameInterpolationDispatchDescription* d) {
    g_script.interp_dispatch = *d;
    const FfxErrorCode code = ffx_test::Count(Call::InterpDispatch);
    if (code == FFX_OK) {
        // The image without HUD is preferred when it is supplied; otherwise the ordinary back
        // buffer is copied. Tests can tell from the output which input was used.
        const FfxResource& source =
            d->currentBackBuffer_HUDLess.resource != nullptr ? d->currentBackBuffer_HUDLess : d->currentBackBuffer;
        ffx_test::Copy(d->commandList, source, d->output);
    }
    return code;
}
FfxErrorCode ffxFrameInterpolationContextDestroy(FfxFrameInterpolationContext* c) {
    return ffx_test::DestroyEffect(Call::InterpDestroy, ffx_test::Id(c));
}

} // namespace ffx_sdk
