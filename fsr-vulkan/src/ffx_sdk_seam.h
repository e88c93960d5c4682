/*
 * Declares the records, constants and free functions through which effects are created and run,
 * and defines only a format lookup itself; the linker decides which back end answers. Setup flows
 * from a VkDeviceContext to a device handle, then with scratch memory into an FfxInterface, which
 * is copied into each effect's context description. For each frame, images are wrapped as
 * FfxResource records and the command buffer as a command list, and both go into a dispatch
 * description. Images shared between effects tie the steps together: optical flow results and the
 * prepared depth and motion images are inputs of the interpolation dispatch.
 */
#pragma once

// The one way into the FidelityFX SDK (FSR 3 upscaler, optical flow, frame interpolation and their
// Vulkan back end). The portable layer calls only what is declared here. The library links the
// back end in ffx_sdk_absent.cpp, which reports the SDK as absent so that every create answers
// "unsupported"; tests link a scripted back end of their own. A back end over the real SDK maps
// these records onto the SDK's and forwards each call.

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan.h>

namespace ffx_sdk {

using FfxErrorCode = int32_t;
inline constexpr FfxErrorCode FFX_OK = 0;
// The failure codes have the top bit set, so as int32_t they are negative; this one is
// -2147483648. The cast makes the conversion from an unsigned literal explicit.
inline constexpr FfxErrorCode FFX_ERROR_INVALID_POINTER = static_cast<int32_t>(0x80000000u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ALIGNMENT = static_cast<int32_t>(0x80000001u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_SIZE = static_cast<int32_t>(0x80000002u);
// The numbering has gaps: it jumps here from 2 to 7, so the codes cannot serve as indexes into a
// dense table.
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_MEMORY = static_cast<int32_t>(0x80000007u);
inline constexpr FfxErrorCode FFX_ERROR_INCOMPLETE_INTERFACE = static_cast<int32_t>(0x80000008u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ENUM = static_cast<int32_t>(0x80000009u);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ARGUMENT = static_cast<int32_t>(0x8000000au);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_RANGE = static_cast<int32_t>(0x8000000bu);
inline constexpr FfxErrorCode FFX_ERROR_NULL_DEVICE = static_cast<int32_t>(0x8000000cu);
inline constexpr FfxErrorCode FFX_ERROR_BACKEND_API_ERROR = static_cast<int32_t>(0x8000000du);
// Distinct from FFX_ERROR_OUT_OF_MEMORY, so a comparison with one does not catch the other.
inline constexpr FfxErrorCode FFX_ERROR_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x8000000eu);

// Values follow from position, from 0 up to 14 for R8G8_UNORM, so inserting an entry renumbers
// those after it. Zero is UNKNOWN, which makes a zeroed description carry no format.
enum FfxSurfaceFormat : uint32_t {
    FFX_SURFACE_FORMAT_UNKNOWN = 0,
    FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT,
    FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
    FFX_SURFACE_FORMAT_R32G32_FLOAT,
    FFX_SURFACE_FORMAT_R32_UINT,
    FFX_SURFACE_FORMAT_R8G8B8A8_UNORM,
    FFX_SURFACE_FORMAT_R8G8B8A8_SRGB,
    FFX_SURFACE_FORMAT_B8G8R8A8_UNORM,
    FFX_SURFACE_FORMAT_R10G10B10A2_UNORM,
    FFX_SURFACE_FORMAT_R16G16_FLOAT,
    FFX_SURFACE_FORMAT_R16G16_SINT,
    FFX_SURFACE_FORMAT_R16_FLOAT,
    FFX_SURFACE_FORMAT_R32_FLOAT,
    FFX_SURFACE_FORMAT_R8_UNORM,
    FFX_SURFACE_FORMAT_R8G8_UNORM,
};

// The Vulkan formats the effects know by a surface format of their own, for the back ends'
// ffxGetSurfaceFormatVK; any other format is unknown to them.
struct SurfaceFormatName {
    VkFormat vk;
    FfxSurfaceFormat ffx;
};
// Not reversible: R32_SFLOAT and D32_SFLOAT both become R32_FLOAT, because a depth image is read
// as a single float channel. Vulkan names packed formats from the highest bit down, so A2B10G10R10
// has red in the lowest bits and is the same layout as R10G10B10A2.
inline constexpr SurfaceFormatName kSurfaceFormats[] = {
    {VK_FORMAT_R32G32B32A32_SFLOAT, FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT},
    {VK_FORMAT_R16G16B16A16_SFLOAT, FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT},
    {VK_FORMAT_R32G32_SFLOAT, FFX_SURFACE_FORMAT_R32G32_FLOAT},
    {VK_FORMAT_R32_UINT, FFX_SURFACE_FORMAT_R32_UINT},
    {VK_FORMAT_R8G8B8A8_UNORM, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM},
    {VK_FORMAT_R8G8B8A8_SRGB, FFX_SURFACE_FORMAT_R8G8B8A8_SRGB},
    {VK_FORMAT_B8G8R8A8_UNORM, FFX_SURFACE_FORMAT_B8G8R8A8_UNORM},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, FFX_SURFACE_FORMAT_R10G10B10A2_UNORM},
    {VK_FORMAT_R16G16_SFLOAT, FFX_SURFACE_FORMAT_R16G16_FLOAT},
    {VK_FORMAT_R16G16_SINT, FFX_SURFACE_FORMAT_R16G16_SINT},
    {VK_FORMAT_R16_SFLOAT, FFX_SURFACE_FORMAT_R16_FLOAT},
    {VK_FORMAT_R32_SFLOAT, FFX_SURFACE_FORMAT_R32_FLOAT},
    {VK_FORMAT_D32_SFLOAT, FFX_SURFACE_FORMAT_R32_FLOAT},
    {VK_FORMAT_R8_UNORM, FFX_SURFACE_FORMAT_R8_UNORM},
    {VK_FORMAT_R8G8_UNORM, FFX_SURFACE_FORMAT_R8G8_UNORM},
};

// Scans the table in order and returns the first match, so a second row for the same Vulkan format
// would have no effect.
inline FfxSurfaceFormat SurfaceFormatOf(VkFormat format) {
    for (const SurfaceFormatName& name : kSurfaceFormats) {
        if (name.vk == format) {
            return name.ffx;
        }
    }
    // No error is raised for a format without a row, such as VK_FORMAT_B8G8R8A8_SRGB; the caller
    // has to test for UNKNOWN.
    return FFX_SURFACE_FORMAT_UNKNOWN;
}

// One bit per state and no enumerator for zero, so a zeroed FfxResource is in none of them.
// Undefined contents have no state here; FFX_RESOURCE_FLAGS_UNDEFINED expresses that in the
// description's flags.
enum FfxResourceStates : uint32_t {
    FFX_RESOURCE_STATE_COMMON = 1u << 0,
    FFX_RESOURCE_STATE_UNORDERED_ACCESS = 1u << 1,
    FFX_RESOURCE_STATE_COMPUTE_READ = 1u << 2,
    FFX_RESOURCE_STATE_COPY_SRC = 1u << 3,
    FFX_RESOURCE_STATE_COPY_DEST = 1u << 4,
    FFX_RESOURCE_STATE_GENERIC_READ = 1u << 5,
    FFX_RESOURCE_STATE_PRESENT = 1u << 6,
    FFX_RESOURCE_STATE_RENDER_TARGET = 1u << 7,
    FFX_RESOURCE_STATE_DEPTH_ATTACHEMENT = 1u << 8,
};

inline constexpr uint32_t FFX_RESOURCE_FLAGS_NONE = 0;
// Its value, 4, is also that of FFX_RESOURCE_STATE_COMPUTE_READ. These are plain integers, so the
// compiler will not notice a flag, a usage and a state being mixed up.
inline constexpr uint32_t FFX_RESOURCE_FLAGS_UNDEFINED = 1u << 2;
// Zero, so it cannot be tested with AND: read-only means that no usage bit is set. Render target
// plus UAV is 1 + 2 = 3.
inline constexpr uint32_t FFX_RESOURCE_USAGE_READ_ONLY = 0;
inline constexpr uint32_t FFX_RESOURCE_USAGE_RENDERTARGET = 1u << 0;
inline constexpr uint32_t FFX_RESOURCE_USAGE_UAV = 1u << 1;

struct FfxDimensions2D {
    uint32_t width;
    uint32_t height;
};

struct FfxResourceDescription {
    uint32_t type; // 2D texture for every image the layer hands over
    FfxSurfaceFormat format;
    uint32_t width;
    uint32_t height;
    uint32_t depth; // array layers of a 2D texture
    uint32_t mipCount;
    uint32_t flags;
    uint32_t usage;
};
inline constexpr uint32_t FFX_RESOURCE_TYPE_TEXTURE2D = 2;

// An effect's request for an image that its caller allocates: what to create and which state it
// starts in. The finished image comes back to the effect as an FfxResource in a dispatch
// description.
struct FfxCreateResourceDescription {
    FfxResourceDescription resourceDescription;
    FfxResourceStates initialState;
    const wchar_t* name;
};

// The name is stored inline, 63 characters plus the terminator. Where wchar_t is four bytes, as on
// Linux, that is 256 bytes per resource, so the ten resources of an upscaler dispatch hold 2560
// bytes of names alone.
struct FfxResource {
    void* resource; // the VkImage, or null for "none"
    FfxResourceDescription description;
    FfxResourceStates state;
    wchar_t name[64];
};

using FfxCommandList = void*;
using FfxDevice = void*;
// Declared early because the callback types just after it take a pointer to it, and the struct in
// turn holds those callbacks.
struct FfxInterface;
using FfxCreateBackendContextFunc = FfxErrorCode (*)(FfxInterface* backend, uint32_t* effectContextId);
using FfxDestroyBackendContextFunc = FfxErrorCode (*)(FfxInterface* backend, uint32_t effectContextId);

// The back-end interface the effects drive; the layer only swaps fpCreateBackendContext.
struct FfxInterface {
    // Writes an id that the destroy callback later takes back. Context descriptions hold the
    // interface by value, so replacing this pointer affects only copies made afterwards: swap it
    // after ffxGetInterfaceVK and before filling a description.
    FfxCreateBackendContextFunc fpCreateBackendContext;
    FfxDestroyBackendContextFunc fpDestroyBackendContext;
    FfxDevice device;
    // Only a pointer, and copied along with the interface, so the memory must outlive every effect
    // context made from any copy.
    void* scratchBuffer;
    size_t scratchBufferSize;
};

struct VkDeviceContext {
    VkDevice vkDevice;
    VkPhysicalDevice vkPhysicalDevice;
    PFN_vkGetDeviceProcAddr vkDeviceProcAddr;
    VkBool32 deviceCoherentMemoryEnabled;
    VkBool32 shaderFloat16Enabled;
    VkBool32 subgroupSizeControlEnabled;
    VkBool32 computeFullSubgroupsEnabled;
    VkBool32 synchronization2Enabled;
    VkBool32 bufferMarkerEnabled;
    VkBool32 debugUtilsEnabled;
    VkBool32 shaderStorageBufferArrayNonUniformIndexingEnabled;
    VkBool32 accelerationStructureEnabled;
};

using FfxMessageCallback = void (*)(uint32_t type, const wchar_t* message);

// Has the same counters as FfxVkPortableMemoryUsage but no structSize in front, so the offsets
// differ and the values must be copied field by field.
struct FfxEffectMemoryUsage {
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
};

// Opaque effect contexts; their contents are the SDK's.
struct FfxFsr3UpscalerContext {
    // The effect's state lives inside storage that the caller owns, so a back end has to fit into
    // 1024 bytes with 16-byte alignment. Three separate struct types, though alike in layout, stop
    // one effect's context from being passed to another.
    alignas(16) uint8_t data[1024];
};
struct FfxOpticalflowContext {
    alignas(16) uint8_t data[1024];
};
struct FfxFrameInterpolationContext {
    alignas(16) uint8_t data[1024];
};

// Debug checking has a different value for each interface: 256 here, 128 for frame interpolation
// and 128 among the portable context flags.
inline constexpr uint32_t FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING = 256;
// Portable flags need translating bit by bit. Inverted, infinite depth with HDR input is 25 there
// and 1 + 2 + 8 = 11 here; an untranslated 25 would mean inverted depth, HDR input and display
// resolution motion vectors.
inline constexpr uint32_t FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INVERTED = 1;
inline constexpr uint32_t FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INFINITE = 2;
inline constexpr uint32_t FFX_FRAMEINTERPOLATION_ENABLE_HDR_COLOR_INPUT = 8;
inline constexpr uint32_t FFX_FRAMEINTERPOLATION_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS = 16;
inline constexpr uint32_t FFX_FRAMEINTERPOLATION_ENABLE_JITTER_MOTION_VECTORS = 32;
inline constexpr uint32_t FFX_FRAMEINTERPOLATION_ENABLE_DEBUG_CHECKING = 128;

struct FfxFsr3UpscalerContextDescription {
    uint32_t flags;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D maxUpscaleSize;
    FfxMessageCallback fpMessage;
    FfxInterface backendInterface;
};

// The frame interpolation effect describes the same three images under the same names in its own
// shared record.
struct FfxFsr3UpscalerSharedResourceDescriptions {
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
    FfxCreateResourceDescription reconstructedPrevNearestDepth;
};

struct FfxFsr3UpscalerDispatchDescription {
    FfxCommandList commandList;
    FfxResource color, depth, motionVectors, exposure, reactive, transparencyAndComposition;
    FfxResource dilatedDepth, dilatedMotionVectors, reconstructedPrevNearestDepth;
    FfxResource output;
    // Index 0 is x and index 1 is y, matching the portable layer's FfxVkPortableFloat2.
    float jitterOffset[2];
    float motionVectorScale[2];
    FfxDimensions2D renderSize;
    FfxDimensions2D upscaleSize;
    bool enableSharpening;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    bool reset;
    float cameraNear, cameraFar, cameraFovAngleVertical, viewSpaceToMetersFactor;
    uint32_t flags;
};

struct FfxOpticalflowContextDescription {
    FfxInterface backendInterface;
    uint32_t flags;
    FfxDimensions2D resolution;
};

// Both images are written by optical flow and read by interpolation, where opticalFlowSCD appears
// as opticalFlowSceneChangeDetection.
struct FfxOpticalflowSharedResourceDescriptions {
    FfxCreateResourceDescription opticalFlowVector;
    FfxCreateResourceDescription opticalFlowSCD;
};

// Only the current colour image is passed in. Motion needs an earlier frame to compare with, so
// the context carries that between dispatches, and reset tells it to disregard that history, as
// after a camera cut.
struct FfxOpticalflowDispatchDescription {
    FfxCommandList commandList;
    FfxResource color;
    FfxResource opticalFlowVector;
    FfxResource opticalFlowSCD;
    bool reset;
    int backbufferTransferFunction;
    // Minimum first, then maximum.
    float minMaxLuminance[2];
};

struct FfxFrameInterpolationContextDescription {
    FfxInterface backendInterface;
    uint32_t flags;
    FfxDimensions2D maxRenderSize;
    FfxDimensions2D displaySize;
    FfxSurfaceFormat backBufferFormat;
    FfxSurfaceFormat previousInterpolationSourceFormat;
};

struct FfxFrameInterpolationSharedResourceDescriptions {
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
    FfxCreateResourceDescription reconstructedPrevNearestDepth;
};

struct FfxFrameInterpolationPrepareDescription {
    uint32_t flags;
    FfxCommandList commandList;
    FfxDimensions2D renderSize;
    float jitterOffset[2];
    float motionVectorScale[2];
    float frameTimeDelta;
    // The view-space factor comes before the field of view here, the reverse of the upscaler and
    // interpolation dispatch records. Positional initialisation copied from those would swap two
    // floats without a compile error.
    float cameraNear, cameraFar, viewSpaceToMetersFactor, cameraFovAngleVertical;
    FfxResource depth, motionVectors;
    uint64_t frameID;
    // Written by the prepare step and handed over again in the dispatch description, so both calls
    // must name the same images. The third is reconstructedPrevNearestDepth in the shared resource
    // record.
    FfxResource dilatedDepth, dilatedMotionVectors, reconstructedPrevDepth;
    float cameraPosition[3], cameraUp[3], cameraRight[3], cameraForward[3];
};

struct FfxFrameInterpolationDispatchDescription {
    uint32_t flags;
    FfxCommandList commandList;
    FfxDimensions2D displaySize;
    FfxDimensions2D renderSize;
    FfxResource currentBackBuffer;
    FfxResource currentBackBuffer_HUDLess;
    FfxResource output;
    // Signed throughout, whereas the portable rectangle has an unsigned width and height. A
    // centred 1920x1080 picture on a 2560x1440 display is {320, 180, 1920, 1080}: (2560 - 1920) /
    // 2 = 320 and (1440 - 1080) / 2 = 180.
    int32_t interpolationRect[4]; // left, top, width, height
    FfxResource opticalFlowVector;
    FfxResource opticalFlowSceneChangeDetection;
    // Optical flow has one vector per block and not per pixel, so its size differs from the
    // display's: with blocks of 8, a 1920x1080 image gives 240x135 vectors.
    FfxDimensions2D opticalFlowBufferSize;
    float opticalFlowScale[2];
    int opticalFlowBlockSize;
    float cameraNear, cameraFar, cameraFovAngleVertical, viewSpaceToMetersFactor;
    float frameTimeDelta;
    bool reset;
    int backBufferTransferFunction;
    float minMaxLuminance[2];
    uint64_t frameID;
    FfxResource dilatedDepth, dilatedMotionVectors, reconstructedPrevDepth;
    FfxResource distortionField;
};

// Whether an SDK is behind this seam at all.
bool ffxSdkPresent();

// The first step of setup. The block allocated from this size goes to ffxGetInterfaceVK, and
// maxContexts has to be the same in both calls, as it determines how much room is needed.
size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice physicalDevice, size_t maxContexts);
FfxDevice ffxGetDeviceVK(VkDeviceContext* context);
FfxErrorCode ffxGetInterfaceVK(FfxInterface* backend, FfxDevice device, void* scratch,
                               size_t scratchSize, size_t maxContexts);
FfxCommandList ffxGetCommandListVK(VkCommandBuffer commandBuffer);
// Takes the create info because an image handle cannot be queried for its properties;
// additionalUsages adds FFX_RESOURCE_USAGE bits to the description.
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image,
                                                        const VkImageCreateInfo& createInfo,
                                                        uint32_t additionalUsages);
FfxResource ffxGetResourceVK(void* image, FfxResourceDescription description, const wchar_t* name,
                             FfxResourceStates state);
FfxSurfaceFormat ffxGetSurfaceFormatVK(VkFormat format);

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* description);
// Needs a created context, and its answer is needed before the first dispatch, which takes the
// finished images as inputs.
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(
    FfxFsr3UpscalerContext* context, FfxFsr3UpscalerSharedResourceDescriptions* descriptions);
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* description);
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context,
                                                     FfxEffectMemoryUsage* usage);
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context);

FfxErrorCode ffxOpticalflowContextCreate(FfxOpticalflowContext* context,
                                         FfxOpticalflowContextDescription* description);
FfxErrorCode ffxOpticalflowGetSharedResourceDescriptions(
    FfxOpticalflowContext* context, FfxOpticalflowSharedResourceDescriptions* descriptions);
FfxErrorCode ffxOpticalflowContextDispatch(FfxOpticalflowContext* context,
                                           const FfxOpticalflowDispatchDescription* description);
FfxErrorCode ffxOpticalflowContextDestroy(FfxOpticalflowContext* context);

FfxErrorCode ffxFrameInterpolationContextCreate(
    FfxFrameInterpolationContext* context, FfxFrameInterpolationContextDescription* description);
FfxErrorCode ffxFrameInterpolationGetSharedResourceDescriptions(
    FfxFrameInterpolationContext* context,
    FfxFrameInterpolationSharedResourceDescriptions* descriptions);
// Comes before ffxFrameInterpolationDispatch within a frame, since that call reads the images this
// one produces; frameID is in both descriptions.
FfxErrorCode ffxFrameInterpolationPrepare(FfxFrameInterpolationContext* context,
                                          const FfxFrameInterpolationPrepareDescription* description);
FfxErrorCode ffxFrameInterpolationDispatch(
    FfxFrameInterpolationContext* context, const FfxFrameInterpolationDispatchDescription* description);
// As with the other effects, destroy the context before releasing the scratch memory and the
// VkDevice behind its interface.
FfxErrorCode ffxFrameInterpolationContextDestroy(FfxFrameInterpolationContext* context);

} // namespace ffx_sdk
