/*
 * Declares a C interface through which a caller probes a Vulkan device, checks its parameter
 * records and drives two kinds of opaque context, one for upscaling and one for frame generation.
 * Control runs from create, through per-frame calls whose records carry the caller's command
 * buffer, to destroy. The validators read the same records as the context calls but take no
 * context, so they can run before one exists. They return a mask of issue bits, while the
 * capability query and the context calls return a result code. Per-frame validators also take the
 * create record, because the size limits are held there.
 */
#pragma once

// Plain-function interface to FSR 3 upscaling and frame generation on Vulkan. Callers describe their
// images and per-frame parameters in small versioned records; every record starts with a structSize
// that the caller sets to sizeof the record, and a record smaller than its declared size is refused.
// Nothing of the FidelityFX SDK's own types appears here.

#include <stdint.h>

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

// Keeps these symbols exported even when the library is compiled with hidden visibility by
// default. The attribute is GCC and Clang syntax.
#define FFX_VK_PORTABLE_API __attribute__((visibility("default")))

// Zero is success and every failure is negative. The numbers are spelled out because callers
// compile them in: a new code needs a new number, and renumbering would break binaries already
// built.
typedef enum FfxVkPortableResult {
    FFX_VK_PORTABLE_OK = 0,
    FFX_VK_PORTABLE_ERROR_INVALID_POINTER = -1,
    FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE = -2,
    FFX_VK_PORTABLE_ERROR_VULKAN = -3,
    FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT = -4,
    FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY = -5,
    FFX_VK_PORTABLE_ERROR_UNSUPPORTED = -6,
    FFX_VK_PORTABLE_ERROR_BACKEND = -7,
} FfxVkPortableResult;

// Consecutive numbers, not bits, so two states cannot be ORed together. They must be translated
// for the SDK seam, never cast: COMPUTE_READ is 2 here, but 2 in FfxResourceStates is
// UNORDERED_ACCESS and compute read is 4.
typedef enum FfxVkPortableResourceState {
    FFX_VK_PORTABLE_RESOURCE_STATE_UNDEFINED = 0,
    FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ = 1,
    FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ = 2,
    FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS = 3,
    FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_SOURCE = 4,
    FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION = 5,
    FFX_VK_PORTABLE_RESOURCE_STATE_COLOR_ATTACHMENT = 6,
    FFX_VK_PORTABLE_RESOURCE_STATE_DEPTH_ATTACHMENT = 7,
    FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT = 8,
} FfxVkPortableResourceState;

// Single bits, combined with OR: HDR input with inverted, infinite depth is 1 + 8 + 16 = 25. The
// effect flags in the SDK seam use other numbers for the same ideas, so a mask cannot be handed
// through unchanged.
typedef enum FfxVkPortableContextFlagBits {
    FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT = 1,
    FFX_VK_PORTABLE_CONTEXT_DISPLAY_RESOLUTION_MOTION_VECTORS = 2,
    FFX_VK_PORTABLE_CONTEXT_JITTERED_MOTION_VECTORS = 4,
    FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED = 8,
    FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE = 16,
    FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE = 32,
    FFX_VK_PORTABLE_CONTEXT_DYNAMIC_RESOLUTION = 64,
    FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING = 128,
} FfxVkPortableContextFlagBits;

typedef enum FfxVkPortableTransferFunction {
    FFX_VK_PORTABLE_TRANSFER_FUNCTION_SRGB = 0,
    FFX_VK_PORTABLE_TRANSFER_FUNCTION_PQ = 1,
    FFX_VK_PORTABLE_TRANSFER_FUNCTION_SCRGB = 2,
} FfxVkPortableTransferFunction;

// Bits of the 64-bit issue masks that the validators return.
typedef enum FfxVkPortableValidationIssueBits {
    // An empty mask. Compare the whole mask with it, since ANDing with zero can never match.
    // Several issues can be set at once: 36 is 4 + 32, a zero extent and a too small resource. The
    // name lookup takes one bit, so a mask has to be split first.
    FFX_VK_PORTABLE_VALIDATION_NONE = 0,
    FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE = 1,
    FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE = 2,
    FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT = 4,
    FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM = 8,
    FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM = 16,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL = 32,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED = 64,
    FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE = 128,
    FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE = 256,
    FFX_VK_PORTABLE_VALIDATION_FRAME_TIME = 512,
    FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE = 1024,
    FFX_VK_PORTABLE_VALIDATION_SHARPNESS = 2048,
    FFX_VK_PORTABLE_VALIDATION_CAMERA = 4096,
    FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT = 8192,
    // The masks are 64 bits wide, but before C23 a C enumerator has to fit an int, which leaves
    // this enum room up to bit 30.
    FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE = 16384,
} FfxVkPortableValidationIssueBits;

typedef struct FfxVkPortableExtent2D {
    uint32_t width;
    uint32_t height;
} FfxVkPortableExtent2D;

typedef struct FfxVkPortableFloat2 {
    float x;
    float y;
} FfxVkPortableFloat2;

typedef struct FfxVkPortableFloat3 {
    float x;
    float y;
    float z;
} FfxVkPortableFloat3;

// The origin is signed and the size unsigned, so x + width is computed as unsigned: x = -10 with
// width = 5 gives 4294967291, not -5. Widen both to 64-bit signed before comparing an edge with
// the display size.
typedef struct FfxVkPortableRect2D {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
} FfxVkPortableRect2D;

// An image record whose image is null means "not supplied" wherever the image is optional.
typedef struct FfxVkPortableImage {
    // Needed for each embedded image as well as for the outer record: an upscale dispatch record
    // holds seven images, each with a size field of its own.
    uint32_t structSize;
    // Vulkan has no call that reads format, extent, mip count or usage back from an image handle,
    // which is why the fields after it carry them.
    VkImage image;
    VkFormat format;
    FfxVkPortableExtent2D extent;
    uint32_t mipCount;
    uint32_t arrayLayers;
    VkImageUsageFlags usage;
    VkImageAspectFlags aspect;
    FfxVkPortableResourceState state;
} FfxVkPortableImage;

// The flags tell what was enabled when the VkDevice was created, which Vulkan cannot report
// afterwards. A feature that the physical device supports but the device was created without must
// stay false here.
typedef struct FfxVkPortableDeviceInfo {
    uint32_t structSize;
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr;
    // Vulkan requires an object created with callbacks to be destroyed with compatible ones, so
    // the functions behind this pointer matter until the context is destroyed, not just during
    // create.
    const VkAllocationCallbacks* allocationCallbacks;
    VkQueue queue;
    uint32_t queueFamilyIndex;
    VkBool32 deviceCoherentMemoryEnabled;
    VkBool32 shaderFloat16Enabled;
    VkBool32 subgroupSizeControlEnabled;
    VkBool32 computeFullSubgroupsEnabled;
    VkBool32 synchronization2Enabled;
    VkBool32 bufferMarkerEnabled;
    VkBool32 debugUtilsEnabled;
    VkBool32 shaderStorageBufferArrayNonUniformIndexingEnabled;
    VkBool32 accelerationStructureEnabled;
    // The nine flags before this one have a namesake in the seam's VkDeviceContext; this one has
    // none there.
    VkBool32 shaderStorageImageWriteWithoutFormatEnabled;
} FfxVkPortableDeviceInfo;

// Filled from a physical device alone, so it describes support and not what a logical device has
// enabled. structSize is the field the caller sets before the query.
typedef struct FfxVkPortableDeviceCapabilities {
    uint32_t structSize;
    uint32_t apiVersion;
    uint32_t driverVersion;
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t subgroupSize;
    // With subgroup size control a pipeline may require a power of two within this range, for
    // example 32 or 64 when it runs from 32 to 64; subgroupSize is the single default.
    uint32_t minSubgroupSize;
    uint32_t maxSubgroupSize;
    VkBool32 hasComputeQueue;
    VkBool32 subgroupOperations;
    VkBool32 subgroupSizeControl;
    VkBool32 computeFullSubgroups;
    VkBool32 shaderFloat16;
    VkBool32 shaderInt8;
    VkBool32 storageBuffer8BitAccess;
    VkBool32 uniformAndStorageBuffer8BitAccess;
    VkBool32 shaderIntegerDotProduct;
    VkBool32 acceleratedSignedInt8DotProduct;
    VkBool32 timelineSemaphore;
    VkBool32 synchronization2;
    VkBool32 requiredFsr3StorageFormats;
    VkBool32 fsr3ComputePrerequisites;
    VkBool32 fsr3FrameGenerationPrerequisites;
    VkBool32 fsr4Int8Prerequisites;
} FfxVkPortableDeviceCapabilities;

// Alignment of the 64-bit fields usually puts four bytes of padding after structSize, making the
// record 24 bytes and not 20. Take its size with sizeof, never by adding up fields.
typedef struct FfxVkPortableMemoryUsage {
    uint32_t structSize;
    uint64_t totalUsageInBytes;
    uint64_t aliasableUsageInBytes;
} FfxVkPortableMemoryUsage;

typedef struct FfxVkPortableUpscaleCreateInfo {
    uint32_t structSize;
    uint32_t flags;
    // Upper bounds fixed for the life of the context, while each dispatch names its actual sizes.
    // With a maximum of 1920x1080, a 1280x720 frame fits and a 2560x1440 one does not.
    FfxVkPortableExtent2D maxRenderSize;
    FfxVkPortableExtent2D maxOutputSize;
} FfxVkPortableUpscaleCreateInfo;

typedef struct FfxVkPortableUpscaleDispatchInfo {
    uint32_t structSize;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage color;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableImage exposure;
    FfxVkPortableImage reactiveMask;
    FfxVkPortableImage transparencyAndCompositionMask;
    FfxVkPortableImage output;
    FfxVkPortableFloat2 jitterOffset;
    FfxVkPortableFloat2 motionVectorScale;
    FfxVkPortableExtent2D renderSize;
    FfxVkPortableExtent2D outputSize;
    // Milliseconds, so a frame at 60 Hz is about 16.7 and not 0.0167.
    float frameTimeMilliseconds;
    float preExposure;
    float cameraNear;
    float cameraFar;
    // Radians: a 60 degree field of view is about 1.047.
    float cameraVerticalFovRadians;
    float viewSpaceToMeters;
    float sharpness;
    VkBool32 enableSharpening;
    VkBool32 reset;
    uint64_t frameId;
} FfxVkPortableUpscaleDispatchInfo;

typedef struct FfxVkPortableFrameGenerationCreateInfo {
    uint32_t structSize;
    uint32_t flags;
    FfxVkPortableExtent2D maxRenderSize;
    FfxVkPortableExtent2D displaySize;
    VkFormat interpolationSourceFormat;
    VkFormat outputFormat;
} FfxVkPortableFrameGenerationCreateInfo;

// Carries the scene side of a frame: depth, motion vectors and the camera's pose. The images to
// interpolate come later in the dispatch record, and frameId appears in both so that the two can
// be matched.
typedef struct FfxVkPortableFrameGenerationPrepareInfo {
    uint32_t structSize;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableExtent2D renderSize;
    FfxVkPortableFloat2 jitterOffset;
    FfxVkPortableFloat2 motionVectorScale;
    float frameTimeMilliseconds;
    float cameraNear;
    float cameraFar;
    float cameraVerticalFovRadians;
    float viewSpaceToMeters;
    float minLuminance;
    float maxLuminance;
    FfxVkPortableTransferFunction transferFunction;
    FfxVkPortableFloat3 cameraPosition;
    FfxVkPortableFloat3 cameraUp;
    FfxVkPortableFloat3 cameraRight;
    FfxVkPortableFloat3 cameraForward;
    VkBool32 reset;
    uint64_t frameId;
} FfxVkPortableFrameGenerationPrepareInfo;

typedef struct FfxVkPortableFrameGenerationDispatchInfo {
    uint32_t structSize;
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage currentColor;
    FfxVkPortableImage hudlessColor;
    FfxVkPortableImage distortionField;
    FfxVkPortableImage output;
    FfxVkPortableExtent2D displaySize;
    FfxVkPortableRect2D interpolationRect;
    float frameTimeMilliseconds;
    float cameraNear;
    float cameraFar;
    float cameraVerticalFovRadians;
    float viewSpaceToMeters;
    float minLuminance;
    float maxLuminance;
    FfxVkPortableTransferFunction transferFunction;
    VkBool32 reset;
    uint64_t frameId;
} FfxVkPortableFrameGenerationDispatchInfo;

// Left incomplete on purpose of the interface: callers can hold only pointers, so the contents can
// change without recompiling them.
typedef struct FfxVkPortableUpscaleContext FfxVkPortableUpscaleContext;
typedef struct FfxVkPortableFrameGenerationContext FfxVkPortableFrameGenerationContext;

FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(
    VkPhysicalDevice physicalDevice, FfxVkPortableDeviceCapabilities* capabilities);

FFX_VK_PORTABLE_API uint64_t ffxVkPortableValidateUpscaleCreateInfo(
    const FfxVkPortableUpscaleCreateInfo* create);
FFX_VK_PORTABLE_API uint64_t ffxVkPortableValidateUpscaleDispatchInfo(
    const FfxVkPortableUpscaleCreateInfo* create, const FfxVkPortableUpscaleDispatchInfo* dispatch);
FFX_VK_PORTABLE_API uint64_t ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create);
FFX_VK_PORTABLE_API uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create,
    const FfxVkPortableFrameGenerationPrepareInfo* prepare);
FFX_VK_PORTABLE_API uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatch);
// Text of one issue bit; "unknown" for anything else, never null.
FFX_VK_PORTABLE_API const char* ffxVkPortableValidationIssueName(uint64_t issue);

// Hands the new context back through the last parameter; ffxVkPortableUpscaleContextDestroy is its
// counterpart.
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableUpscaleContextCreate(
    const FfxVkPortableDeviceInfo* device, const FfxVkPortableUpscaleCreateInfo* create,
    FfxVkPortableUpscaleContext** context);
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(
    FfxVkPortableUpscaleContext* context, FfxVkPortableMemoryUsage* usage);
// Takes the caller's command buffer, whose commands run only once submitted. The images named in
// the record therefore have to stay alive until the GPU has finished with them.
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(
    FfxVkPortableUpscaleContext* context, const FfxVkPortableUpscaleDispatchInfo* dispatch);
// Receives the pointer by value and so cannot clear the caller's variable. Vulkan forbids
// destroying objects that pending command buffers still use, so let submitted work finish first.
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(
    FfxVkPortableUpscaleContext* context);

FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableFrameGenerationContextCreate(
    const FfxVkPortableDeviceInfo* device, const FfxVkPortableFrameGenerationCreateInfo* create,
    FfxVkPortableFrameGenerationContext** context);
// interpolationSource travels outside the prepare record, and the prepare validator has no
// parameter for it, so a clean mask says nothing about that image.
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableFrameGenerationContextPrepare(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationPrepareInfo* prepare,
    const FfxVkPortableImage* interpolationSource);
// Belongs after the prepare call of the same frame, which supplies the depth and motion data that
// interpolation reads.
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableFrameGenerationContextRecordDispatch(
    FfxVkPortableFrameGenerationContext* context,
    const FfxVkPortableFrameGenerationDispatchInfo* dispatch);
FFX_VK_PORTABLE_API FfxVkPortableResult ffxVkPortableFrameGenerationContextDestroy(
    FfxVkPortableFrameGenerationContext* context);

#ifdef __cplusplus
}
#endif
