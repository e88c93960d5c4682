// Upscale and frame-generation contexts of the portable FSR 3 layer: they own the images the SDK
// effects share between frames, hand the caller's images over in the SDK's terms and turn every
// SDK or Vulkan failure into a layer result. The SDK is reached only through ffx_sdk_seam.h.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "fsr-vulkan/include/ffx_vk_portable.h"
#include "fsr-vulkan/src/ffx_sdk_seam.h"
#include "fsr-vulkan/src/ffx_vk_record_sizes.h"

using namespace ffx_sdk;
using namespace ffx_portable;

namespace {

// The entry points that take a context compare its first field with one of these tags, so a
// frame-generation handle passed to an upscale call is turned down before its contents are used,
// and the other way round. The tag has to stay the first member of both context structs for that
// comparison to read the right bytes.
constexpr uint64_t kUpscaleMagic = 0x46535233564B4354ull;
constexpr uint64_t kFrameGenerationMagic = 0x4653523346474354ull;
// Upper bound for the create flags: the low eight bits may be set. CheckCreate accepts 255 and
// rejects 256, so a new portable flag above bit 7 needs this raised first.
constexpr uint32_t kAllFlags = 255;

// An image with its memory and the SDK description it was made from. The zeroed value means "no
// image", which lets the release code run on contexts that were only partly built.
struct OwnedImage {
    VkImage image;
    VkDeviceMemory memory;
    FfxResourceDescription description;
    // The pointer is kept as passed, not the text; the callers here pass string literals, which
    // outlive any context.
    const wchar_t* name;
};

// Back-end interface for one SDK context together with the scratch block it works in.
// scratchAllocation holds the pointer calloc returned, not the aligned address given to the SDK,
// because only the former may go to free.
struct BackendState {
    void* scratchAllocation;
    size_t scratchSize;
    FfxInterface interface;
};

// Folds the SDK's codes into the layer's smaller set. Anything without a case becomes a back-end
// error, including the FFX_ERROR_INCOMPLETE_INTERFACE that TrackedCreateBackendContext returns
// when no create is in progress.
FfxVkPortableResult FromSdk(FfxErrorCode code) {
    switch (code) {
    case FFX_OK:
        return FFX_VK_PORTABLE_OK;
    case FFX_ERROR_INVALID_SIZE:
    case FFX_ERROR_INVALID_ENUM:
    case FFX_ERROR_INVALID_ARGUMENT:
    case FFX_ERROR_OUT_OF_RANGE:
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    case FFX_ERROR_INVALID_POINTER:
    case FFX_ERROR_NULL_DEVICE:
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    case FFX_ERROR_OUT_OF_MEMORY:
    case FFX_ERROR_INSUFFICIENT_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_VK_PORTABLE_ERROR_BACKEND;
    }
}

// Host and device memory exhaustion are reported alike. Format and feature errors become
// "unsupported", which a caller can tell apart from other Vulkan failures, such as a lost device,
// that end up in the default case.
FfxVkPortableResult FromVulkan(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_VK_PORTABLE_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    case VK_ERROR_FORMAT_NOT_SUPPORTED:
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    default:
        return FFX_VK_PORTABLE_ERROR_VULKAN;
    }
}

// Which SDK context create reached the back end; thread-local so that two threads can create
// contexts at once.
struct CreationTracker {
    // The back end's real function, called by the wrapper that takes its place during the create.
    FfxCreateBackendContextFunc saved;
    bool created;
};
// Points at a tracker on the stack of the running TrackedCreate and is null outside it. The
// wrapper has the signature of a plain SDK callback with no room for user data, so the tracker has
// to reach it this way.
thread_local CreationTracker* t_tracker = nullptr;

// Stands in for the back end's create function: forwards the call unchanged and notes success. A
// failed call leaves `created` alone, as there is then no back-end context to tear down.
FfxErrorCode TrackedCreateBackendContext(FfxInterface* backend, uint32_t* effect_context_id) {
    if (t_tracker == nullptr || t_tracker->saved == nullptr) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    const FfxErrorCode code = t_tracker->saved(backend, effect_context_id);
    if (code == FFX_OK) {
        t_tracker->created = true;
    }
    return code;
}

// Runs one SDK context create with tracking on `iface`; on failure the SDK context is destroyed
// only if a back-end context came to exist before the failure.
template <typename Create, typename Destroy>
FfxErrorCode TrackedCreate(FfxInterface& iface, Create&& create, Destroy&& destroy) {
    // The original pointer has to be saved before the next line overwrites it. In the opposite
    // order `saved` would be the wrapper itself and the call would recurse without end.
    CreationTracker tracker{iface.fpCreateBackendContext, false};
    iface.fpCreateBackendContext = TrackedCreateBackendContext;
    t_tracker = &tracker;
    const FfxErrorCode code = create();
    t_tracker = nullptr;
    // An SDK create can fail before or after it has obtained its back-end context. Before, there
    // is nothing for the destroy call to work on; after, skipping it would leak what the back end
    // already holds. The original error is returned either way, and the result of the destroy is
    // dropped.
    if (code != FFX_OK && tracker.created) {
        destroy();
    }
    return code;
}

// Builds an interface sized for a single SDK context, so two effects need two states. On failure
// `state` is left zeroed and the block is already freed, so the caller has nothing to undo for it.
FfxVkPortableResult CreateBackendState(const FfxVkPortableDeviceInfo& info, BackendState& state) {
    state = {};
    const size_t size = ffxGetScratchMemorySizeVK(info.physicalDevice, 1);
    // Leaves room for the 31 padding bytes added below, so that size + 31 cannot wrap round to a
    // tiny allocation. A size of zero is treated as a failure too.
    if (size == 0 || size > std::numeric_limits<size_t>::max() - 32) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    void* block = calloc(1, size + 31);
    if (block == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    // Rounds up to a multiple of 32. A block at 0x1008 gives 0x1027 after the addition and 0x1020
    // after the mask; the 24 bytes skipped fit in the 31 spare ones, so `size` usable bytes
    // remain.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + 31) & ~uintptr_t{31};
    VkDeviceContext device_context{
        info.device,
        info.physicalDevice,
        info.getDeviceProcAddr,
        info.deviceCoherentMemoryEnabled,
        info.shaderFloat16Enabled,
        info.subgroupSizeControlEnabled,
        info.computeFullSubgroupsEnabled,
        info.synchronization2Enabled,
        info.bufferMarkerEnabled,
        info.debugUtilsEnabled,
        info.shaderStorageBufferArrayNonUniformIndexingEnabled,
        info.accelerationStructureEnabled,
    };
    // The context count of 1 has to match the one used for the scratch size above, since the
    // scratch memory is measured for that many contexts.
    const FfxErrorCode code = ffxGetInterfaceVK(&state.interface, ffxGetDeviceVK(&device_context),
                                                reinterpret_cast<void*>(aligned), size, 1);
    if (code != FFX_OK) {
        free(block);
        // The SDK may have written part of the interface before failing; clearing it keeps a
        // half-filled table of function pointers from being used.
        state = {};
        return FromSdk(code);
    }
    state.scratchAllocation = block;
    state.scratchSize = size;
    return FFX_VK_PORTABLE_OK;
}

// Call this after the SDK context that uses the interface is gone, because that context's back-end
// data lives in the scratch block. A zeroed state is fine, as free accepts null, and clearing the
// state makes a second call do nothing.
void DestroyBackendState(BackendState& state) {
    free(state.scratchAllocation);
    state = {};
}

// Copes with an image that has no memory yet, as happens when no memory type fits, and with an
// empty entry. Vulkan needs the GPU to be finished with the image, and nothing here waits for
// that. The allocation callbacks must be compatible with those used at creation, so both come from
// the same device info.
void DestroyOwnedImage(const FfxVkPortableDeviceInfo& info, OwnedImage& owned) {
    if (owned.image != VK_NULL_HANDLE) {
        vkDestroyImage(info.device, owned.image, info.allocationCallbacks);
    }
    if (owned.memory != VK_NULL_HANDLE) {
        vkFreeMemory(info.device, owned.memory, info.allocationCallbacks);
    }
    owned = {};
}

// Creates an image from the SDK's description, gives it memory of its own and binds the two. On
// failure `owned` is left empty, so a caller can stop at the first error and release whatever
// earlier calls produced.
FfxVkPortableResult CreateOwnedImage(const FfxVkPortableDeviceInfo& info,
                                     const FfxCreateResourceDescription& create, const wchar_t* name,
                                     OwnedImage& owned) {
    owned = {};
    const FfxResourceDescription& desc = create.resourceDescription;
    VkFormat format;
    // Covers the formats this layer accepts for shared images. A description with a different
    // format ends in "unsupported" before any Vulkan object exists.
    switch (desc.format) {
    case FFX_SURFACE_FORMAT_R32_UINT:
        format = VK_FORMAT_R32_UINT;
        break;
    case FFX_SURFACE_FORMAT_R16G16_FLOAT:
        format = VK_FORMAT_R16G16_SFLOAT;
        break;
    case FFX_SURFACE_FORMAT_R16G16_SINT:
        format = VK_FORMAT_R16G16_SINT;
        break;
    case FFX_SURFACE_FORMAT_R32_FLOAT:
        format = VK_FORMAT_R32_SFLOAT;
        break;
    default:
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    VkImageCreateInfo image_info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = format;
    image_info.extent = {desc.width, desc.height, 1};
    image_info.mipLevels = desc.mipCount;
    image_info.arrayLayers = desc.depth;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Sampled and storage use let the effects' shaders read and write the image, and
    // transfer-destination use lets it be cleared or copied into. Vulkan fixes usage at creation,
    // so it has to cover every later use.
    image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                       VK_IMAGE_USAGE_STORAGE_BIT;
    if ((desc.usage & FFX_RESOURCE_USAGE_RENDERTARGET) != 0) {
        image_info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult result = vkCreateImage(info.device, &image_info, info.allocationCallbacks, &owned.image);
    if (result != VK_SUCCESS) {
        // The handle is reset because its value should not be relied on after a failed create; a
        // later release must see a null handle.
        owned = {};
        return FromVulkan(result);
    }

    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(info.device, owned.image, &requirements);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(info.physicalDevice, &memory);
    // UINT32_MAX means "none found". It cannot be a real index, as Vulkan has at most 32 memory
    // types.
    uint32_t chosen = UINT32_MAX;
    uint32_t first_allowed = UINT32_MAX;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        // Bit i of memoryTypeBits says whether the image may live in type i. AMD's device-coherent
        // types are skipped unless the caller enabled that feature, because Vulkan forbids
        // allocating from them otherwise.
        if ((requirements.memoryTypeBits & (1u << i)) == 0 ||
            ((flags & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD) != 0 &&
             info.deviceCoherentMemoryEnabled != 1)) {
            continue;
        }
        if (first_allowed == UINT32_MAX) {
            first_allowed = i;
        }
        // The first allowed device-local type wins; failing that, the first allowed type is used.
        // With types 1 and 2 allowed and only 2 device-local, first_allowed is 1 and chosen
        // becomes 2. If neither is device-local, type 1 is taken.
        if ((flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0) {
            chosen = i;
            break;
        }
    }
    if (chosen == UINT32_MAX) {
        chosen = first_allowed;
    }
    if (chosen == UINT32_MAX) {
        DestroyOwnedImage(info, owned);
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }

    // Ties the allocation to this one image. For a dedicated allocation Vulkan requires the exact
    // size from the memory requirements and a bind at offset 0, so the memory cannot be shared
    // with another image.
    VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    dedicated.image = owned.image;
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &dedicated};
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = chosen;
    result = vkAllocateMemory(info.device, &alloc, info.allocationCallbacks, &owned.memory);
    if (result == VK_SUCCESS) {
        result = vkBindImageMemory(info.device, owned.image, owned.memory, 0);
    }
    // Covers a failed allocation and a failed bind together. In the second case both the image and
    // its memory exist and are both released.
    if (result != VK_SUCCESS) {
        DestroyOwnedImage(info, owned);
        return FromVulkan(result);
    }
    // The description is kept because OwnedResource hands it back to the SDK on each use, and the
    // optical-flow buffer size is read from it as well.
    owned.description = desc;
    owned.name = name;
    return FFX_VK_PORTABLE_OK;
}

// States without a case, the undefined one among them, map to COMMON. For an undefined image that
// alone would not say its contents are void, so CallerResource adds a flag for it.
FfxResourceStates ToSdkState(FfxVkPortableResourceState state) {
    switch (state) {
    case FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ:
        return FFX_RESOURCE_STATE_GENERIC_READ;
    case FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ:
        return FFX_RESOURCE_STATE_COMPUTE_READ;
    case FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS:
        return FFX_RESOURCE_STATE_UNORDERED_ACCESS;
    case FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_SOURCE:
        return FFX_RESOURCE_STATE_COPY_SRC;
    case FFX_VK_PORTABLE_RESOURCE_STATE_TRANSFER_DESTINATION:
        return FFX_RESOURCE_STATE_COPY_DEST;
    case FFX_VK_PORTABLE_RESOURCE_STATE_COLOR_ATTACHMENT:
        return FFX_RESOURCE_STATE_RENDER_TARGET;
    case FFX_VK_PORTABLE_RESOURCE_STATE_DEPTH_ATTACHMENT:
        return FFX_RESOURCE_STATE_DEPTH_ATTACHEMENT;
    case FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT:
        return FFX_RESOURCE_STATE_PRESENT;
    default:
        return FFX_RESOURCE_STATE_COMMON;
    }
}

// A caller's image in the SDK's terms; an image that is not supplied is an all-zero resource.
FfxResource CallerResource(const FfxVkPortableImage& image, const wchar_t* name) {
    // An optional image left zeroed has structSize 0 and counts as not supplied. So does one with
    // a null handle, whatever its other fields hold.
    if (image.structSize < kImageSize || image.image == VK_NULL_HANDLE) {
        return FfxResource{};
    }
    // No image is created from this; it only lets the SDK derive its description. Type, sample
    // count and tiling are filled in as constants, so the caller's image is taken to be 2D,
    // single-sampled and optimally tiled.
    VkImageCreateInfo create{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    create.imageType = VK_IMAGE_TYPE_2D;
    create.format = image.format;
    create.extent = {image.extent.width, image.extent.height, 1};
    create.mipLevels = image.mipCount;
    create.arrayLayers = image.arrayLayers;
    create.samples = VK_SAMPLE_COUNT_1_BIT;
    create.tiling = VK_IMAGE_TILING_OPTIMAL;
    create.usage = image.usage;
    FfxResourceDescription desc = ffxGetImageResourceDescriptionVK(image.image, create, 0);
    if (image.state == FFX_VK_PORTABLE_RESOURCE_STATE_UNDEFINED) {
        desc.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return ffxGetResourceVK(reinterpret_cast<void*>(image.image), desc, name, ToSdkState(image.state));
}

// Owned images have no meaningful contents before the effect's first use.
FfxResource OwnedResource(const OwnedImage& owned, bool undefined) {
    // Works on a copy, so the undefined flag applies to this one use and does not stick to the
    // stored description.
    FfxResourceDescription desc = owned.description;
    if (undefined) {
        desc.flags |= FFX_RESOURCE_FLAGS_UNDEFINED;
    }
    return ffxGetResourceVK(reinterpret_cast<void*>(owned.image), desc, owned.name,
                            FFX_RESOURCE_STATE_UNORDERED_ACCESS);
}

// Given to the SDK when debug checking is on. The message type is ignored. The %ls conversion
// prints the wide text through the byte-oriented fprintf, so stderr stays usable for ordinary
// output.
void Message(uint32_t, const wchar_t* message) {
    std::fprintf(stderr, "FSR3: %ls\n", message);
}

// Shared start of both creates: pointer and size checks, then what the device must offer.
FfxVkPortableResult CheckCreate(const FfxVkPortableDeviceInfo* device, const void* create,
                                uint32_t create_size, uint32_t min_create_size, uint32_t flags,
                                uint64_t create_issues, bool need_storage_write) {
    // The order of checks matters: pointers before sizes, and sizes before the fields behind them.
    // `create_issues` was worked out by the caller before this function ran, but it is looked at
    // only after the pointer and size errors, so those are the ones reported first.
    if (device == nullptr || create == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (device->structSize < kDeviceInfoSize || create_size < min_create_size) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    if (device->physicalDevice == VK_NULL_HANDLE || device->device == VK_NULL_HANDLE ||
        device->getDeviceProcAddr == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (create_issues != 0 || flags > kAllFlags) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxVkPortableDeviceCapabilities caps{};
    // The query receives the size of the struct so that it can tell how much of it the caller has
    // provided.
    caps.structSize = sizeof(caps);
    const FfxVkPortableResult result = ffxVkPortableQueryDeviceCapabilities(device->physicalDevice, &caps);
    if (result != FFX_VK_PORTABLE_OK) {
        return result;
    }
    // Upscaling passes true for need_storage_write and frame generation false, so a device without
    // format-less storage writes enabled is refused for the former only. The feature has to be
    // enabled on the device, not just supported, hence the value from the caller's struct.
    if (!caps.fsr3ComputePrerequisites ||
        (need_storage_write && device->shaderStorageImageWriteWithoutFormatEnabled != 1) ||
        !ffxSdkPresent()) {
        return FFX_VK_PORTABLE_ERROR_UNSUPPORTED;
    }
    return FFX_VK_PORTABLE_OK;
}

template <typename T>
T* AllocateZeroed() {
    // The nothrow form gives null on failure, which the creates turn into an out-of-memory result.
    // A C++ exception must not leave the C entry points.
    void* memory = ::operator new(sizeof(T), std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, sizeof(T));
    // Zeroed bytes are not enough for a std::mutex, which has to be constructed. The
    // value-initialising parentheses leave the plain members at zero, so handles start null and
    // flags start false.
    return new (memory) T();
}

// Counterpart of AllocateZeroed: the storage came from the plain operator new, so the destructor
// is run by hand before the matching operator delete. What the context holds must be released
// beforehand, as no member's destructor does it.
template <typename T>
void Free(T* object) {
    object->~T();
    ::operator delete(object);
}

} // namespace

// State of one upscaler. The SDK context depends on the back end's scratch memory and is handed
// the three owned images at each dispatch, so it is destroyed before them. `create` is kept
// because later dispatches are validated against it.
struct FfxVkPortableUpscaleContext {
    uint64_t magic;
    FfxVkPortableDeviceInfo device;
    FfxVkPortableUpscaleCreateInfo create;
    BackendState backend;
    FfxFsr3UpscalerContext sdk;
    bool ffxContextCreated;
    // Stays false until a dispatch succeeds; up to then the owned images are passed to the SDK as
    // undefined.
    bool sharedResourcesInitialized;
    OwnedImage dilatedDepth;
    OwnedImage dilatedMotionVectors;
    OwnedImage reconstructedPreviousDepth;
    std::mutex mutex;
};

// State of one frame generator: two SDK contexts with a back end apiece and the five images passed
// between them. Prepare fills the `prepared` fields and RecordDispatch checks against them, so a
// generated frame is tied to the inputs it was prepared with.
struct FfxVkPortableFrameGenerationContext {
    uint64_t magic;
    FfxVkPortableDeviceInfo device;
    FfxVkPortableFrameGenerationCreateInfo create;
    BackendState opticalFlowBackend;
    BackendState interpolationBackend;
    FfxOpticalflowContext opticalFlow;
    FfxFrameInterpolationContext interpolation;
    bool opticalFlowCreated;
    bool interpolationCreated;
    bool sharedResourcesInitialized;
    bool prepared;
    // Set by a successful dispatch and cleared by the next successful prepare, so one prepare
    // allows one dispatch.
    bool dispatched;
    uint64_t preparedFrameId;
    FfxVkPortableExtent2D preparedRenderSize;
    VkImage preparedInterpolationSource;
    // Remembered so that a reset asked for at prepare also reaches the interpolation dispatch,
    // even if the dispatch does not repeat it.
    VkBool32 preparedReset;
    OwnedImage opticalFlowVector;
    OwnedImage opticalFlowScd;
    OwnedImage dilatedDepth;
    OwnedImage dilatedMotionVectors;
    OwnedImage reconstructedPreviousDepth;
    std::mutex mutex;
};

namespace {

// Expects the SDK context to be destroyed already. It does not touch `sdk` or the context's own
// memory, and images that were never created are skipped.
void ReleaseUpscale(FfxVkPortableUpscaleContext* c) {
    DestroyOwnedImage(c->device, c->dilatedDepth);
    DestroyOwnedImage(c->device, c->dilatedMotionVectors);
    DestroyOwnedImage(c->device, c->reconstructedPreviousDepth);
    DestroyBackendState(c->backend);
}

// Releases everything a frame-generation context holds; the first SDK failure wins.
FfxErrorCode ReleaseFrameGeneration(FfxVkPortableFrameGenerationContext* c) {
    FfxErrorCode code = FFX_OK;
    // The flags limit this to contexts that were really created, so it also serves each failure
    // path of the create. Both SDK contexts go before the images and the scratch blocks they rely
    // on, and a failure in one does not stop the rest of the release.
    if (c->interpolationCreated) {
        code = ffxFrameInterpolationContextDestroy(&c->interpolation);
        c->interpolationCreated = false;
    }
    if (c->opticalFlowCreated) {
        const FfxErrorCode flow = ffxOpticalflowContextDestroy(&c->opticalFlow);
        code = code != FFX_OK ? code : flow;
        c->opticalFlowCreated = false;
    }
    for (OwnedImage* owned : {&c->opticalFlowVector, &c->opticalFlowScd, &c->dilatedDepth,
                              &c->dilatedMotionVectors, &c->reconstructedPreviousDepth}) {
        DestroyOwnedImage(c->device, *owned);
    }
    DestroyBackendState(c->opticalFlowBackend);
    DestroyBackendState(c->interpolationBackend);
    return code;
}

// Yields the integer the SDK descriptions take. A transfer function other than the two listed
// gives 0.
int TransferFunction(FfxVkPortableTransferFunction transfer) {
    switch (transfer) {
    case FFX_VK_PORTABLE_TRANSFER_FUNCTION_PQ:
        return 1;
    case FFX_VK_PORTABLE_TRANSFER_FUNCTION_SCRGB:
        return 2;
    default:
        return 0;
    }
}

// The interpolation source as the frame-generation context expects it.
bool ValidSource(const FfxVkPortableImage& image, FfxVkPortableExtent2D extent, VkFormat format) {
    // Both usage bits are needed, which is why the masked value is compared with kUsage and not
    // with zero. The extent may exceed the display size: for 1920x1080, an image of 2048x1080
    // passes and one of 1920x1072 does not.
    constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    return image.structSize >= kImageSize && image.image != VK_NULL_HANDLE && image.format == format &&
           image.extent.width >= extent.width && image.extent.height >= extent.height &&
           image.mipCount != 0 && image.arrayLayers == 1 && (image.usage & kUsage) == kUsage;
}

// Like ValidSource, but with storage use in place of transfer-source, since compute work writes
// the generated frame, and with the format chosen for the output at creation.
bool ValidOutput(const FfxVkPortableImage& image, const FfxVkPortableFrameGenerationCreateInfo& create) {
    constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    return image.structSize >= kImageSize && image.image != VK_NULL_HANDLE &&
           image.format == create.outputFormat && image.extent.width >= create.displaySize.width &&
           image.extent.height >= create.displaySize.height && image.mipCount != 0 &&
           image.arrayLayers == 1 && (image.usage & kUsage) == kUsage;
}

} // namespace

extern "C" {

FfxVkPortableResult ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* device,
                                                      const FfxVkPortableUpscaleCreateInfo* create,
                                                      FfxVkPortableUpscaleContext** context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    *context = nullptr;
    // The conditionals avoid reading through a null `create`, because these arguments are
    // evaluated before CheckCreate can reject it.
    FfxVkPortableResult result = CheckCreate(
        device, create, create ? create->structSize : 0, kUpscaleCreateSize, create ? create->flags : 0,
        ffxVkPortableValidateUpscaleCreateInfo(create), true);
    if (result != FFX_VK_PORTABLE_OK) {
        return result;
    }
    auto* c = AllocateZeroed<FfxVkPortableUpscaleContext>();
    if (c == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    c->magic = kUpscaleMagic;
    // A shallow copy: the caller's struct may go away after this call, but what it points to, such
    // as the allocation callbacks, is used again at destroy and has to live as long as the
    // context.
    c->device = *device;
    c->create = *create;
    result = CreateBackendState(c->device, c->backend);
    if (result != FFX_VK_PORTABLE_OK) {
        Free(c);
        return result;
    }

    const bool debug = (create->flags & FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING) != 0;
    FfxFsr3UpscalerContextDescription desc{};
    // The low seven portable bits are passed through unchanged, so their values have to agree with
    // the SDK's upscaler flags. Debug checking is translated on its own. Frame generation uses a
    // table instead.
    desc.flags = (create->flags & 127u) | (debug ? FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING : 0u);
    desc.maxRenderSize = {create->maxRenderSize.width, create->maxRenderSize.height};
    desc.maxUpscaleSize = {create->maxOutputSize.width, create->maxOutputSize.height};
    desc.fpMessage = debug ? Message : nullptr;
    // The description gets its own copy of the interface. TrackedCreate swaps the function pointer
    // in that copy, and the interface stored in the context keeps the original.
    desc.backendInterface = c->backend.interface;
    // `desc` is captured by reference, so the SDK sees the pointer TrackedCreate has swapped in by
    // the time the first lambda runs.
    const FfxErrorCode code = TrackedCreate(
        desc.backendInterface, [&] { return ffxFsr3UpscalerContextCreate(&c->sdk, &desc); },
        [&] { ffxFsr3UpscalerContextDestroy(&c->sdk); });
    // TrackedCreate has already destroyed the SDK context if there was one, so only the scratch
    // memory and the object itself remain. No owned image exists yet.
    if (code != FFX_OK) {
        DestroyBackendState(c->backend);
        Free(c);
        return FromSdk(code);
    }
    c->ffxContextCreated = true;

    // The SDK decides size and format of the shared images, and they can be asked for only once
    // its context exists. From here on `result` carries the first failure, and the later steps are
    // skipped.
    FfxFsr3UpscalerSharedResourceDescriptions shared{};
    FfxErrorCode shared_code = ffxFsr3UpscalerGetSharedResourceDescriptions(&c->sdk, &shared);
    result = FromSdk(shared_code);
    if (result == FFX_VK_PORTABLE_OK) {
        result = CreateOwnedImage(c->device, shared.dilatedDepth, L"portable FSR3 dilated depth",
                                  c->dilatedDepth);
    }
    if (result == FFX_VK_PORTABLE_OK) {
        result = CreateOwnedImage(c->device, shared.dilatedMotionVectors,
                                  L"portable FSR3 dilated motion vectors", c->dilatedMotionVectors);
    }
    if (result == FFX_VK_PORTABLE_OK) {
        result = CreateOwnedImage(c->device, shared.reconstructedPrevNearestDepth,
                                  L"portable FSR3 reconstructed previous depth",
                                  c->reconstructedPreviousDepth);
    }
    // One exit for a failure in the query or in any of the three images. The SDK context goes
    // first, while its scratch memory is still there; images not reached are null and are skipped.
    if (result != FFX_VK_PORTABLE_OK) {
        ffxFsr3UpscalerContextDestroy(&c->sdk);
        ReleaseUpscale(c);
        Free(c);
        return result;
    }
    *context = c;
    return FFX_VK_PORTABLE_OK;
}

// Reports what the SDK says about its own context. The sizes of the three images created by this
// layer are not added to the figures here.
FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* c,
                                                              FfxVkPortableMemoryUsage* usage) {
    if (c == nullptr || usage == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (usage->structSize < kMemoryUsageSize) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    if (c->magic != kUpscaleMagic || !c->ffxContextCreated) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{c->mutex};
    FfxEffectMemoryUsage sdk_usage{};
    const FfxErrorCode code = ffxFsr3UpscalerContextGetGpuMemoryUsage(&c->sdk, &sdk_usage);
    if (code != FFX_OK) {
        return FromSdk(code);
    }
    usage->totalUsageInBytes = sdk_usage.totalUsageInBytes;
    usage->aliasableUsageInBytes = sdk_usage.aliasableUsageInBytes;
    return FFX_VK_PORTABLE_OK;
}

// Records the upscale into the caller's command buffer without submitting it. The lock serialises
// use of the SDK context and of the first-use flag; Vulkan leaves it to the caller to keep other
// threads off the command buffer.
FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* c,
                                                              const FfxVkPortableUpscaleDispatchInfo* d) {
    if (c == nullptr || d == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (d->structSize < kUpscaleDispatchSize) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    if (c->magic != kUpscaleMagic || !c->ffxContextCreated ||
        ffxVkPortableValidateUpscaleDispatchInfo(&c->create, d) != 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{c->mutex};
    // Read once, so that all three owned images get the same answer within this dispatch.
    const bool undefined = !c->sharedResourcesInitialized;
    FfxFsr3UpscalerDispatchDescription desc{};
    desc.commandList = ffxGetCommandListVK(d->commandBuffer);
    desc.color = CallerResource(d->color, L"portable FSR3 color");
    desc.depth = CallerResource(d->depth, L"portable FSR3 depth");
    desc.motionVectors = CallerResource(d->motionVectors, L"portable FSR3 motion vectors");
    // Exposure and the two masks go through the same conversion as the required images; if one is
    // not supplied, the SDK receives an empty resource for it.
    desc.exposure = CallerResource(d->exposure, L"portable FSR3 exposure");
    desc.reactive = CallerResource(d->reactiveMask, L"portable FSR3 reactive mask");
    desc.transparencyAndComposition = CallerResource(
        d->transparencyAndCompositionMask, L"portable FSR3 transparency and composition mask");
    desc.output = CallerResource(d->output, L"portable FSR3 output");
    desc.dilatedDepth = OwnedResource(c->dilatedDepth, undefined);
    desc.dilatedMotionVectors = OwnedResource(c->dilatedMotionVectors, undefined);
    desc.reconstructedPrevNearestDepth = OwnedResource(c->reconstructedPreviousDepth, undefined);
    desc.jitterOffset[0] = d->jitterOffset.x;
    desc.jitterOffset[1] = d->jitterOffset.y;
    desc.motionVectorScale[0] = d->motionVectorScale.x;
    desc.motionVectorScale[1] = d->motionVectorScale.y;
    desc.renderSize = {d->renderSize.width, d->renderSize.height};
    desc.upscaleSize = {d->outputSize.width, d->outputSize.height};
    desc.enableSharpening = d->enableSharpening != 0;
    desc.sharpness = d->sharpness;
    desc.frameTimeDelta = d->frameTimeMilliseconds;
    desc.preExposure = d->preExposure;
    desc.reset = d->reset != 0;
    desc.cameraNear = d->cameraNear;
    desc.cameraFar = d->cameraFar;
    desc.cameraFovAngleVertical = d->cameraVerticalFovRadians;
    desc.viewSpaceToMetersFactor = d->viewSpaceToMeters;
    desc.flags = 0;
    const FfxErrorCode code = ffxFsr3UpscalerContextDispatch(&c->sdk, &desc);
    if (code != FFX_OK) {
        return FromSdk(code);
    }
    // Set after success only. If the first dispatch fails, the next one still marks the images as
    // undefined and does not treat them as history.
    c->sharedResourcesInitialized = true;
    return FFX_VK_PORTABLE_OK;
}

// Null is accepted and reported as success, as with free. The caller must have waited for the GPU
// to finish the recorded work, since the images are destroyed at once. If the SDK's destroy fails,
// the rest is still released and the error is returned.
FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* c) {
    if (c == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    if (c->magic != kUpscaleMagic) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxErrorCode code = FFX_OK;
    {
        std::scoped_lock lock{c->mutex};
        c->magic = 0;
        if (c->ffxContextCreated) {
            code = ffxFsr3UpscalerContextDestroy(&c->sdk);
            c->ffxContextCreated = false;
        }
        ReleaseUpscale(c);
    }
    Free(c);
    return FromSdk(code);
}

FfxVkPortableResult ffxVkPortableFrameGenerationContextCreate(
    const FfxVkPortableDeviceInfo* device, const FfxVkPortableFrameGenerationCreateInfo* create,
    FfxVkPortableFrameGenerationContext** context) {
    if (context == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    *context = nullptr;
    // The format fields are read only when `create` is present and long enough. Otherwise the
    // formats count as known, and CheckCreate reports the pointer or size error. An unknown
    // format, for which the SDK's lookup gives 0, is added to the validation issues as one more
    // bit.
    const bool known_formats = create == nullptr || create->structSize < kFgCreateSize ||
                               (ffxGetSurfaceFormatVK(create->interpolationSourceFormat) != 0 &&
                                ffxGetSurfaceFormatVK(create->outputFormat) != 0);
    FfxVkPortableResult result = CheckCreate(
        device, create, create ? create->structSize : 0, kFgCreateSize, create ? create->flags : 0,
        ffxVkPortableValidateFrameGenerationCreateInfo(create) |
            (known_formats ? 0 : FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED),
        false);
    if (result != FFX_VK_PORTABLE_OK) {
        return result;
    }
    auto* c = AllocateZeroed<FfxVkPortableFrameGenerationContext>();
    if (c == nullptr) {
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    }
    c->magic = kFrameGenerationMagic;
    c->device = *device;
    c->create = *create;
    // Optical flow and interpolation are separate SDK contexts, and a BackendState is sized for
    // one, so they cannot share it.
    result = CreateBackendState(c->device, c->opticalFlowBackend);
    if (result == FFX_VK_PORTABLE_OK) {
        result = CreateBackendState(c->device, c->interpolationBackend);
    }
    if (result != FFX_VK_PORTABLE_OK) {
        // Works at this early point because the context started zeroed: the created flags are
        // false, the image handles null, and a scratch block that was not allocated is null.
        ReleaseFrameGeneration(c);
        Free(c);
        return result;
    }

    FfxOpticalflowContextDescription flow{};
    flow.backendInterface = c->opticalFlowBackend.interface;
    flow.flags = 0;
    // Optical flow runs on the interpolation source, which ValidSource requires to cover the
    // display size, so it is sized for the display and not for the render resolution.
    flow.resolution = {create->displaySize.width, create->displaySize.height};
    FfxErrorCode code = TrackedCreate(
        flow.backendInterface, [&] { return ffxOpticalflowContextCreate(&c->opticalFlow, &flow); },
        [&] { ffxOpticalflowContextDestroy(&c->opticalFlow); });
    if (code != FFX_OK) {
        ReleaseFrameGeneration(c);
        Free(c);
        return FromSdk(code);
    }
    // Set as soon as the create succeeds, so that the failure paths below destroy this context
    // through ReleaseFrameGeneration.
    c->opticalFlowCreated = true;

    struct FlagMap {
        uint32_t portable;
        uint32_t sdk;
    };
    // Pairs portable create flags with the interpolation effect's own bits. A flag without a row
    // is dropped, so a new one needs an entry here to have an effect. HDR input together with
    // inverted depth, for example, matches two rows and sets just those two SDK bits.
    constexpr FlagMap kFlags[] = {
        {FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT, FFX_FRAMEINTERPOLATION_ENABLE_HDR_COLOR_INPUT},
        {FFX_VK_PORTABLE_CONTEXT_DISPLAY_RESOLUTION_MOTION_VECTORS,
         FFX_FRAMEINTERPOLATION_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS},
        {FFX_VK_PORTABLE_CONTEXT_JITTERED_MOTION_VECTORS, FFX_FRAMEINTERPOLATION_ENABLE_JITTER_MOTION_VECTORS},
        {FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED, FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INVERTED},
        {FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE, FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INFINITE},
        {FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING, FFX_FRAMEINTERPOLATION_ENABLE_DEBUG_CHECKING},
    };
    FfxFrameInterpolationContextDescription interp{};
    interp.backendInterface = c->interpolationBackend.interface;
    for (const FlagMap& flag : kFlags) {
        interp.flags |= (create->flags & flag.portable) != 0 ? flag.sdk : 0u;
    }
    interp.maxRenderSize = {create->maxRenderSize.width, create->maxRenderSize.height};
    interp.displaySize = {create->displaySize.width, create->displaySize.height};
    // Both lookups were checked through known_formats before anything was allocated, so neither
    // yields 0 here.
    interp.backBufferFormat = ffxGetSurfaceFormatVK(create->outputFormat);
    interp.previousInterpolationSourceFormat = ffxGetSurfaceFormatVK(create->interpolationSourceFormat);
    code = TrackedCreate(
        interp.backendInterface,
        [&] { return ffxFrameInterpolationContextCreate(&c->interpolation, &interp); },
        [&] { ffxFrameInterpolationContextDestroy(&c->interpolation); });
    if (code != FFX_OK) {
        ReleaseFrameGeneration(c);
        Free(c);
        return FromSdk(code);
    }
    c->interpolationCreated = true;

    FfxOpticalflowSharedResourceDescriptions flow_shared{};
    FfxFrameInterpolationSharedResourceDescriptions interp_shared{};
    result = FromSdk(ffxOpticalflowGetSharedResourceDescriptions(&c->opticalFlow, &flow_shared));
    if (result == FFX_VK_PORTABLE_OK) {
        result = FromSdk(ffxFrameInterpolationGetSharedResourceDescriptions(&c->interpolation,
                                                                            &interp_shared));
    }
    // Holds references, so building the plan copies no description and CreateOwnedImage writes
    // straight into the context. If either query failed, the plan is still built, but the loop
    // leaves it unused.
    struct OwnedPlan {
        const FfxCreateResourceDescription& desc;
        const wchar_t* name;
        OwnedImage& target;
    };
    const OwnedPlan plan[] = {
        {flow_shared.opticalFlowVector, L"portable FSR3 optical-flow vector", c->opticalFlowVector},
        {flow_shared.opticalFlowSCD, L"portable FSR3 optical-flow scene change", c->opticalFlowScd},
        {interp_shared.dilatedDepth, L"portable FSR3 FI dilated depth", c->dilatedDepth},
        {interp_shared.dilatedMotionVectors, L"portable FSR3 FI dilated motion vectors",
         c->dilatedMotionVectors},
        {interp_shared.reconstructedPrevNearestDepth, L"portable FSR3 FI reconstructed previous depth",
         c->reconstructedPreviousDepth},
    };
    for (const OwnedPlan& owned : plan) {
        // After the first failure the remaining entries are passed over and `result` keeps that
        // error for the cleanup below.
        if (result == FFX_VK_PORTABLE_OK) {
            result = CreateOwnedImage(c->device, owned.desc, owned.name, owned.target);
        }
    }
    if (result != FFX_VK_PORTABLE_OK) {
        ReleaseFrameGeneration(c);
        Free(c);
        return result;
    }
    *context = c;
    return FFX_VK_PORTABLE_OK;
}

// First of the two steps for a generated frame. It records optical flow on the interpolation
// source, then the interpolation effect's preparation from depth and motion vectors, and stores
// what RecordDispatch must match. Both go into the same command buffer, in that order.
FfxVkPortableResult ffxVkPortableFrameGenerationContextPrepare(
    FfxVkPortableFrameGenerationContext* c, const FfxVkPortableFrameGenerationPrepareInfo* p,
    const FfxVkPortableImage* s) {
    if (c == nullptr || p == nullptr || s == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (c->magic != kFrameGenerationMagic || !c->opticalFlowCreated || !c->interpolationCreated ||
        ffxVkPortableValidateFrameGenerationPrepareInfo(&c->create, p) != 0 ||
        !ValidSource(*s, c->create.displaySize, c->create.interpolationSourceFormat)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{c->mutex};
    // One flag serves all five owned images, because a successful prepare passes every one of them
    // to the SDK.
    const bool undefined = !c->sharedResourcesInitialized;
    const FfxCommandList list = ffxGetCommandListVK(p->commandBuffer);

    FfxOpticalflowDispatchDescription flow{};
    flow.commandList = list;
    flow.color = CallerResource(*s, L"portable FSR3 FI interpolation source");
    flow.opticalFlowVector = OwnedResource(c->opticalFlowVector, undefined);
    flow.opticalFlowSCD = OwnedResource(c->opticalFlowScd, undefined);
    flow.reset = p->reset != 0;
    flow.backbufferTransferFunction = TransferFunction(p->transferFunction);
    flow.minMaxLuminance[0] = p->minLuminance;
    flow.minMaxLuminance[1] = p->maxLuminance;
    FfxErrorCode code = ffxOpticalflowContextDispatch(&c->opticalFlow, &flow);
    if (code != FFX_OK) {
        return FromSdk(code);
    }

    FfxFrameInterpolationPrepareDescription prep{};
    prep.flags = 0;
    prep.commandList = list;
    prep.renderSize = {p->renderSize.width, p->renderSize.height};
    prep.jitterOffset[0] = p->jitterOffset.x;
    prep.jitterOffset[1] = p->jitterOffset.y;
    prep.motionVectorScale[0] = p->motionVectorScale.x;
    prep.motionVectorScale[1] = p->motionVectorScale.y;
    prep.frameTimeDelta = p->frameTimeMilliseconds;
    prep.cameraNear = p->cameraNear;
    prep.cameraFar = p->cameraFar;
    prep.viewSpaceToMetersFactor = p->viewSpaceToMeters;
    prep.cameraFovAngleVertical = p->cameraVerticalFovRadians;
    prep.depth = CallerResource(p->depth, L"portable FSR3 FI depth");
    prep.motionVectors = CallerResource(p->motionVectors, L"portable FSR3 FI motion vectors");
    prep.frameID = p->frameId;
    prep.dilatedDepth = OwnedResource(c->dilatedDepth, undefined);
    prep.dilatedMotionVectors = OwnedResource(c->dilatedMotionVectors, undefined);
    prep.reconstructedPrevDepth = OwnedResource(c->reconstructedPreviousDepth, undefined);
    // The two arrays run in parallel: entry i of both must name the same camera vector, so a
    // change to the order in one has to be made in the other.
    const FfxVkPortableFloat3* vectors[] = {&p->cameraPosition, &p->cameraUp, &p->cameraRight,
                                            &p->cameraForward};
    float* targets[] = {prep.cameraPosition, prep.cameraUp, prep.cameraRight, prep.cameraForward};
    for (int i = 0; i < 4; ++i) {
        targets[i][0] = vectors[i]->x;
        targets[i][1] = vectors[i]->y;
        targets[i][2] = vectors[i]->z;
    }
    code = ffxFrameInterpolationPrepare(&c->interpolation, &prep);
    if (code != FFX_OK) {
        return FromSdk(code);
    }
    // Reached only when both SDK calls have succeeded. Clearing `dispatched` is what permits one
    // dispatch for this frame.
    c->dispatched = false;
    c->sharedResourcesInitialized = true;
    c->prepared = true;
    c->preparedFrameId = p->frameId;
    c->preparedRenderSize = p->renderSize;
    // Only the handle is stored. It is compared at dispatch and never used to reach the image, so
    // the context takes no ownership of it.
    c->preparedInterpolationSource = s->image;
    c->preparedReset = p->reset;
    return FFX_VK_PORTABLE_OK;
}

// Second step: records the interpolation into the caller's command buffer, which may be a
// different one from prepare's. The GPU has to run the prepared work first, because this step
// reads the images written there.
FfxVkPortableResult ffxVkPortableFrameGenerationContextRecordDispatch(
    FfxVkPortableFrameGenerationContext* c, const FfxVkPortableFrameGenerationDispatchInfo* d) {
    if (c == nullptr || d == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    if (c->magic != kFrameGenerationMagic || !c->interpolationCreated ||
        ffxVkPortableValidateFrameGenerationDispatchInfo(&c->create, d) != 0) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    std::scoped_lock lock{c->mutex};
    // Picks the image optical flow should have seen: the HUD-less colour if supplied, otherwise
    // the present colour. The choice has to agree with the source given to Prepare, which is
    // checked next.
    const FfxVkPortableImage& source =
        d->hudlessColor.image != VK_NULL_HANDLE ? d->hudlessColor : d->currentColor;
    const FfxVkPortableExtent2D display = c->create.displaySize;
    const VkFormat source_format = c->create.interpolationSourceFormat;
    // Checked under the lock because Prepare changes these fields. After preparing frame 7, one
    // dispatch for frame 7 passes; a second one fails on `dispatched`, and one for frame 8 fails
    // on the id. The present colour is checked separately, since with a HUD-less source it is a
    // different image.
    if (!c->prepared || c->dispatched || d->frameId != c->preparedFrameId ||
        !ValidSource(source, display, source_format) || source.image != c->preparedInterpolationSource ||
        !ValidSource(d->currentColor, display, source_format) || !ValidOutput(d->output, c->create)) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxFrameInterpolationDispatchDescription desc{};
    desc.flags = 0;
    desc.commandList = ffxGetCommandListVK(d->commandBuffer);
    desc.displaySize = {d->displaySize.width, d->displaySize.height};
    // Taken from the prepare step, so the interpolation reads the dilated images at the size they
    // were written for.
    desc.renderSize = {c->preparedRenderSize.width, c->preparedRenderSize.height};
    desc.currentBackBuffer = CallerResource(d->currentColor, L"portable FSR3 FI present color");
    desc.currentBackBuffer_HUDLess = CallerResource(d->hudlessColor, L"portable FSR3 FI HUDless color");
    desc.output = CallerResource(d->output, L"portable FSR3 FI output");
    desc.interpolationRect[0] = d->interpolationRect.x;
    desc.interpolationRect[1] = d->interpolationRect.y;
    desc.interpolationRect[2] = static_cast<int32_t>(d->interpolationRect.width);
    desc.interpolationRect[3] = static_cast<int32_t>(d->interpolationRect.height);
    // The owned images are passed as defined: `prepared` is true here, and Prepare sets it only
    // after filling them.
    desc.opticalFlowVector = OwnedResource(c->opticalFlowVector, false);
    desc.opticalFlowSceneChangeDetection = OwnedResource(c->opticalFlowScd, false);
    // Uses the size the SDK asked for when the vector image was created, so it does not have to be
    // worked out again from the display size and block size.
    desc.opticalFlowBufferSize = {c->opticalFlowVector.description.width,
                                  c->opticalFlowVector.description.height};
    // Reciprocals of the display size: a 1920 by 1080 display gives about 0.00052 and 0.00093,
    // which turns a length in display pixels into a fraction of the screen.
    desc.opticalFlowScale[0] = 1.0f / static_cast<float>(d->displaySize.width);
    desc.opticalFlowScale[1] = 1.0f / static_cast<float>(d->displaySize.height);
    desc.opticalFlowBlockSize = 8;
    desc.cameraNear = d->cameraNear;
    desc.cameraFar = d->cameraFar;
    desc.cameraFovAngleVertical = d->cameraVerticalFovRadians;
    desc.viewSpaceToMetersFactor = d->viewSpaceToMeters;
    desc.frameTimeDelta = d->frameTimeMilliseconds;
    // A reset from either step is enough. If optical flow dropped its history at prepare,
    // interpolating from older frames would mix unrelated images.
    desc.reset = d->reset != 0 || c->preparedReset != 0;
    desc.backBufferTransferFunction = TransferFunction(d->transferFunction);
    desc.minMaxLuminance[0] = d->minLuminance;
    desc.minMaxLuminance[1] = d->maxLuminance;
    desc.frameID = d->frameId;
    desc.dilatedDepth = OwnedResource(c->dilatedDepth, false);
    desc.dilatedMotionVectors = OwnedResource(c->dilatedMotionVectors, false);
    desc.reconstructedPrevDepth = OwnedResource(c->reconstructedPreviousDepth, false);
    desc.distortionField = CallerResource(d->distortionField, L"portable FSR3 FI distortion field");
    const FfxErrorCode code = ffxFrameInterpolationDispatch(&c->interpolation, &desc);
    if (code != FFX_OK) {
        return FromSdk(code);
    }
    // Left false when the SDK fails, so the same prepared frame can be dispatched again.
    c->dispatched = true;
    return FFX_VK_PORTABLE_OK;
}

// Follows the upscale destroy: null is a success, the GPU must be done with the images, and the
// lock ends before the object that holds the mutex is freed. The code returned is the first SDK
// failure, though everything has been released by then.
FfxVkPortableResult ffxVkPortableFrameGenerationContextDestroy(FfxVkPortableFrameGenerationContext* c) {
    if (c == nullptr) {
        return FFX_VK_PORTABLE_OK;
    }
    if (c->magic != kFrameGenerationMagic) {
        return FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT;
    }
    FfxErrorCode code;
    {
        std::scoped_lock lock{c->mutex};
        c->magic = 0;
        code = ReleaseFrameGeneration(c);
    }
    Free(c);
    return FromSdk(code);
}

} // extern "C"
