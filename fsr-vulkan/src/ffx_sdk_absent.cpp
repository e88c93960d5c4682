// The SDK back end of a build without the FidelityFX SDK: it reports the SDK as absent, so every
// context create answers "unsupported" and FSR 3 stays off; the remaining calls are never reached
// and answer with a back-end error should anything call them.

#include "fsr-vulkan/src/ffx_sdk_seam.h"

namespace ffx_sdk {

// Lets a caller tell this back end from a working one without attempting a create. Both kinds
// define the same functions, so a program can link only one of them.
bool ffxSdkPresent() {
    return false;
}

size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice, size_t) {
    return 0;
}
FfxDevice ffxGetDeviceVK(VkDeviceContext*) {
    return nullptr;
}
// Fails without writing to the interface, so its function pointers keep whatever the caller had in
// them. The result has to be checked before any of them is called.
FfxErrorCode ffxGetInterfaceVK(FfxInterface*, FfxDevice, void*, size_t, size_t) {
    return FFX_ERROR_BACKEND_API_ERROR;
}
FfxCommandList ffxGetCommandListVK(VkCommandBuffer) {
    return nullptr;
}
// Value-initialised: the format is FFX_SURFACE_FORMAT_UNKNOWN, the extent is 0x0 and type is 0,
// which differs from FFX_RESOURCE_TYPE_TEXTURE2D.
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage, const VkImageCreateInfo&, uint32_t) {
    return {};
}
// The empty record has a null resource, which the seam defines as "none".
FfxResource ffxGetResourceVK(void*, FfxResourceDescription, const wchar_t*, FfxResourceStates) {
    return {};
}
// Gives a real answer, unlike the stubs around it, because the shared table needs no SDK.
FfxSurfaceFormat ffxGetSurfaceFormatVK(VkFormat format) {
    return SurfaceFormatOf(format);
}

// Builds one failing stub from a name and a list of parameter types. The parameters stay unnamed,
// so they raise no unused-parameter warnings, and output records are left unwritten.
#define KEL_FFX_ABSENT(name, ...)                                                                  \
    FfxErrorCode name(__VA_ARGS__) {                                                               \
        return FFX_ERROR_BACKEND_API_ERROR;                                                        \
    }
// Each type list must match the declaration in the seam exactly, const included. A mismatch would
// still compile, as a new overload, and show up only as an undefined symbol at link time. For
// instance, ffxOpticalflowContextCreate takes its description without const, while this create
// takes it with const.
KEL_FFX_ABSENT(ffxFsr3UpscalerContextCreate, FfxFsr3UpscalerContext*, const FfxFsr3UpscalerContextDescription*)
KEL_FFX_ABSENT(ffxFsr3UpscalerGetSharedResourceDescriptions, FfxFsr3UpscalerContext*,
               FfxFsr3UpscalerSharedResourceDescriptions*)
KEL_FFX_ABSENT(ffxFsr3UpscalerContextDispatch, FfxFsr3UpscalerContext*, const FfxFsr3UpscalerDispatchDescription*)
KEL_FFX_ABSENT(ffxFsr3UpscalerContextGetGpuMemoryUsage, FfxFsr3UpscalerContext*, FfxEffectMemoryUsage*)
KEL_FFX_ABSENT(ffxFsr3UpscalerContextDestroy, FfxFsr3UpscalerContext*)
KEL_FFX_ABSENT(ffxOpticalflowContextCreate, FfxOpticalflowContext*, FfxOpticalflowContextDescription*)
KEL_FFX_ABSENT(ffxOpticalflowGetSharedResourceDescriptions, FfxOpticalflowContext*,
               FfxOpticalflowSharedResourceDescriptions*)
KEL_FFX_ABSENT(ffxOpticalflowContextDispatch, FfxOpticalflowContext*, const FfxOpticalflowDispatchDescription*)
KEL_FFX_ABSENT(ffxOpticalflowContextDestroy, FfxOpticalflowContext*)
KEL_FFX_ABSENT(ffxFrameInterpolationContextCreate, FfxFrameInterpolationContext*,
               FfxFrameInterpolationContextDescription*)
KEL_FFX_ABSENT(ffxFrameInterpolationGetSharedResourceDescriptions, FfxFrameInterpolationContext*,
               FfxFrameInterpolationSharedResourceDescriptions*)
KEL_FFX_ABSENT(ffxFrameInterpolationPrepare, FfxFrameInterpolationContext*,
               const FfxFrameInterpolationPrepareDescription*)
KEL_FFX_ABSENT(ffxFrameInterpolationDispatch, FfxFrameInterpolationContext*,
               const FfxFrameInterpolationDispatchDescription*)
KEL_FFX_ABSENT(ffxFrameInterpolationContextDestroy, FfxFrameInterpolationContext*)
#undef KEL_FFX_ABSENT

} // namespace ffx_sdk
