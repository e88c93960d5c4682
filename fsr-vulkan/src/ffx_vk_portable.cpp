// Device-capability query and record validation of the portable FSR 3 layer. Both keep no state.

#include <cmath>
#include <cstdlib>
#include <iterator>

#include "fsr-vulkan/include/ffx_vk_portable.h"
#include "fsr-vulkan/src/ffx_vk_record_sizes.h"

namespace {

using namespace ffx_portable;
using Issues = uint64_t;

// Exclusive upper limit for the vertical field of view in ValidateCamera: at half a turn the
// tangent of the half angle no longer gives a usable projection.
constexpr float kPi = 3.1415927f;

// Pairs one issue bit with its display text. The lookup compares the whole value, so a row can
// stand for a single bit or for zero, but not for a mix.
struct IssueName {
    uint64_t bit;
    const char* text;
};
// Searched from top to bottom by ffxVkPortableValidationIssueName. A new validation bit needs a
// row here, or its name comes back as "unknown".
constexpr IssueName kIssueNames[] = {
    {FFX_VK_PORTABLE_VALIDATION_NONE, "none"},
    {FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE, "struct size"},
    {FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE, "null handle"},
    {FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT, "zero extent"},
    {FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM, "render size exceeds maximum"},
    {FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM, "output size exceeds maximum"},
    {FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL, "resource too small"},
    {FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED, "resource format undefined"},
    {FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE, "resource usage"},
    {FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE, "non-finite value"},
    {FFX_VK_PORTABLE_VALIDATION_FRAME_TIME, "frame time"},
    {FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE, "pre-exposure"},
    {FFX_VK_PORTABLE_VALIDATION_SHARPNESS, "sharpness"},
    {FFX_VK_PORTABLE_VALIDATION_CAMERA, "camera"},
    {FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT, "interpolation rectangle"},
    {FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE, "luminance range"},
};

// NaN fails the comparison, so it is not finite either.
bool Finite(float v) {
    // The bound is the largest finite float, so both infinities fail and the largest magnitudes
    // still pass. The NaN case relies on IEEE comparisons, which compiler options that assume
    // finite maths would break.
    return std::fabs(v) <= 3.4028235e38f;
}

// Collects the problems of one image into a mask, so a caller sees several at once instead of
// fixing them one by one. Zero means that the image passed. The usage argument lists the bits the
// image must have been created with.
Issues ValidateImage(const FfxVkPortableImage& image, FfxVkPortableExtent2D required,
                     VkImageUsageFlags usage) {
    // A shorter record may end before the fields read below, so nothing else is looked at and this
    // bit is returned alone.
    if (image.structSize < kImageSize) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    Issues issues = 0;
    if (image.image == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (image.format == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED;
    }
    // Larger images pass, because only the required area has to fit. With 1920x1080 required,
    // 2560x1440 is accepted and 1920x1072 is not. The explicit zero tests matter when the
    // requirement itself is {0, 0}, since no unsigned extent is less than that.
    if (image.extent.width == 0 || image.extent.height == 0 ||
        image.extent.width < required.width || image.extent.height < required.height) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL;
    }
    // The mask comparison asks for each wanted bit, not just one of them: if sampled (4) and
    // storage (8) are wanted, an image with 4 alone gives 4 != 12 and fails, while extra bits do
    // no harm. The state test treats PRESENT as the highest valid state, so a state numbered above
    // it is rejected until this bound moves.
    if ((image.usage & usage) != usage || image.mipCount == 0 || image.arrayLayers != 1 ||
        image.aspect == 0 || image.state > FFX_VK_PORTABLE_RESOURCE_STATE_PRESENT) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE;
    }
    return issues;
}

// An optional image must still be a full record; it is checked only when supplied.
Issues ValidateOptionalImage(const FfxVkPortableImage& image, FfxVkPortableExtent2D required,
                             VkImageUsageFlags usage) {
    // The size is tested before the handle, so a zero-filled record is reported even though it
    // supplies no image. Callers must set structSize on the optional images they leave out, too.
    if (image.structSize < kImageSize) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    // A null handle means "not supplied" and adds no issue. Once a handle is present, the image
    // has to meet the same rules as a required one.
    return image.image != VK_NULL_HANDLE ? ValidateImage(image, required, usage) : 0;
}

// Shared by the upscale dispatch, prepare and frame generation dispatch validators. The two tests
// are independent, so one camera can earn both bits.
Issues ValidateCamera(bool infinite_depth, float near, float far, float fov, float meters) {
    Issues issues = 0;
    // The far plane must be finite even with infinite depth; that flag lifts only the ordering
    // test below.
    if (!Finite(near) || !Finite(far) || !Finite(fov) || !Finite(meters)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    // NaN makes each of these comparisons false, so a NaN field is caught by the finite test above
    // and not here. With near 0.1 and far 0.05 the camera is rejected, unless infinite_depth is
    // set, in which case far is not compared.
    if (near <= 0.0f || fov <= 0.0f || fov >= kPi || meters <= 0.0f ||
        (!infinite_depth && near >= far)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_CAMERA;
    }
    return issues;
}

bool InfiniteDepth(uint32_t flags) {
    return (flags & FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE) != 0;
}

// Does not test for NaN, which slips through both comparisons; the callers run Finite on the two
// luminances themselves and report that under its own bit.
Issues ValidateLuminance(float min, float max, FfxVkPortableTransferFunction transfer) {
    // An empty range is refused as well: min 0 with max 0 fails, so max must be above zero. The
    // cast to unsigned turns a negative enum value into a huge one, so a single comparison limits
    // the transfer function to 0 through 2.
    if (min < 0.0f || min >= max || static_cast<uint32_t>(transfer) > 2) {
        return FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE;
    }
    return 0;
}

// Checks the size limits fixed at creation, for both the upscaler and frame generation. Dispatch
// sizes are later compared with these same limits.
Issues ValidateSizes(FfxVkPortableExtent2D max_render, FfxVkPortableExtent2D output) {
    Issues issues = 0;
    if (max_render.width == 0 || max_render.height == 0 || output.width == 0 || output.height == 0) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    // In a create record this bit marks an output smaller than the largest render size in either
    // direction: 1920x1080 rendering with a 1280x720 output sets it, and equal sizes pass. In the
    // dispatch validators the same bit marks an output above the created limit.
    if (output.width < max_render.width || output.height < max_render.height) {
        issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
    }
    return issues;
}

// One dimension over the limit is enough, and a size equal to the limit is allowed. Areas are not
// compared: 2000x10 exceeds 1920x1080.
bool Exceeds(FfxVkPortableExtent2D size, FfxVkPortableExtent2D max) {
    return size.width > max.width || size.height > max.height;
}

bool HasZero(FfxVkPortableExtent2D size) {
    return size.width == 0 || size.height == 0;
}

// One table row: a format and the optimal-tiling features that must be present together.
struct FormatNeed {
    VkFormat format;
    VkFormatFeatureFlags features;
};
constexpr VkFormatFeatureFlags kSampled = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
constexpr VkFormatFeatureFlags kStorage = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
constexpr VkFormatFeatureFlags kAtomic = VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT;
constexpr VkFormatFeatureFlags kColor = VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
constexpr VkFormatFeatureFlags kCopy = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
// For formats that are filled by copies and then sampled, without shader writes. Asking for
// storage support there would turn away devices for no gain.
constexpr VkFormatFeatureFlags kDst = VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
// The formats the FSR 3 effects create and write, with what each needs of the device.
constexpr FormatNeed kFsr3StorageFormats[] = {
    {VK_FORMAT_R8_UNORM, kSampled | kStorage | kColor | kCopy},
    {VK_FORMAT_R8G8_UNORM, kSampled | kStorage | kCopy},
    {VK_FORMAT_R8G8B8A8_UNORM, kSampled | kStorage | kCopy},
    {VK_FORMAT_R16_SNORM, kSampled | kDst},
    {VK_FORMAT_R16_SFLOAT, kSampled | kStorage | kColor | kCopy},
    {VK_FORMAT_R16G16_SFLOAT, kSampled | kStorage | kColor | kCopy},
    {VK_FORMAT_R16G16B16A16_SFLOAT, kSampled | kStorage | kColor | kCopy},
    {VK_FORMAT_R16G16_SINT, kSampled | kStorage | kCopy},
    {VK_FORMAT_R32_SFLOAT, kSampled | kStorage | kColor | kCopy},
    {VK_FORMAT_R32G32_SFLOAT, kSampled | kDst},
    {VK_FORMAT_R32G32B32A32_SFLOAT, kSampled | kStorage | kCopy},
    {VK_FORMAT_R32_UINT, kSampled | kStorage | kAtomic | kCopy},
};

// Tells whether some queue family can run compute work. A family that also does graphics counts; a
// dedicated compute family is not required.
bool HasComputeQueue(VkPhysicalDevice physical) {
    uint32_t count = 0;
    // With a null array the call only reports the number of families, which sizes the allocation
    // below.
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    if (count == 0) {
        return false;
    }
    auto* families = static_cast<VkQueueFamilyProperties*>(calloc(count, sizeof(VkQueueFamilyProperties)));
    // Running out of memory gives the same answer as having no compute queue, so the caller sees a
    // missing capability and not an error.
    if (families == nullptr) {
        return false;
    }
    // The call writes the number of entries it filled back into count, so the loop below reads
    // only filled entries.
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families);
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        // The loop runs to the end without an early return, which leaves a single path to the free
        // below.
        found |= families[i].queueCount != 0 && (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0;
    }
    free(families);
    return found;
}

// One format that falls short fails the whole device; the result does not say which one it was.
bool HasStorageFormats(VkPhysicalDevice physical) {
    for (const FormatNeed& need : kFsr3StorageFormats) {
        VkFormatProperties props{};
        vkGetPhysicalDeviceFormatProperties(physical, need.format, &props);
        // Support for linear tiling or buffers does not count, as only the optimal-tiling mask is
        // compared. Each needed bit must be present, so a format that can be sampled but not
        // written as storage fails a row that asks for both.
        if ((props.optimalTilingFeatures & need.features) != need.features) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

// Expects one bit at a time. A mask with two bits set, such as struct size plus camera, equals no
// row and yields "unknown", so callers must split a validator's result first. The returned text is
// a string literal: it stays valid for the life of the program and must not be freed.
const char* ffxVkPortableValidationIssueName(uint64_t issue) {
    for (const IssueName& name : kIssueNames) {
        if (name.bit == issue) {
            return name.text;
        }
    }
    return "unknown";
}

uint64_t ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* create) {
    // A null pointer is reported as a size problem, not as a null handle. It is tested first
    // because structSize is read through it.
    if (create == nullptr || create->structSize < kUpscaleCreateSize) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    return ValidateSizes(create->maxRenderSize, create->maxOutputSize);
}

uint64_t ffxVkPortableValidateFrameGenerationCreateInfo(
    const FfxVkPortableFrameGenerationCreateInfo* create) {
    if (create == nullptr || create->structSize < kFgCreateSize) {
        return FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    // The display size takes the role of the output, so it may not be smaller than the largest
    // render size.
    Issues issues = ValidateSizes(create->maxRenderSize, create->displaySize);
    if (create->interpolationSourceFormat == VK_FORMAT_UNDEFINED ||
        create->outputFormat == VK_FORMAT_UNDEFINED) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED;
    }
    return issues;
}

// Checks one upscale dispatch against the record its context was created from and returns the
// union of the issues; zero means that each check passed. Nothing is recorded or changed.
uint64_t ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* c,
                                                  const FfxVkPortableUpscaleDispatchInfo* d) {
    // Creation issues are part of the result, so a bad create record shows up in each dispatch
    // validated with it.
    Issues issues = ffxVkPortableValidateUpscaleCreateInfo(c);
    if (d == nullptr || d->structSize < kUpscaleDispatchSize) {
        return issues | FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    // The struct-size bit is already set by the create validator. Stopping here keeps the limits
    // and flags below from being read through a null or short record. The bit is shared, so the
    // result does not tell which of the two records was at fault.
    if (c == nullptr || c->structSize < kUpscaleCreateSize) {
        return issues;
    }
    if (d->commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (HasZero(d->renderSize) || HasZero(d->outputSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    if (Exceeds(d->renderSize, c->maxRenderSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM;
    }
    if (Exceeds(d->outputSize, c->maxOutputSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
    }
    // Inputs have to cover this frame's render size, not the created maximum. With dynamic
    // resolution, textures allocated at full size pass while a smaller region is rendered.
    issues |= ValidateImage(d->color, d->renderSize, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateImage(d->depth, d->renderSize, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateImage(d->motionVectors, d->renderSize, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateImage(d->output, d->outputSize, VK_IMAGE_USAGE_STORAGE_BIT);
    // Exposure is a single value, so one texel is enough, whatever the render size.
    issues |= ValidateOptionalImage(d->exposure, {1, 1}, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateOptionalImage(d->reactiveMask, d->renderSize, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateOptionalImage(d->transparencyAndCompositionMask, d->renderSize,
                                    VK_IMAGE_USAGE_SAMPLED_BIT);
    if (!Finite(d->jitterOffset.x) || !Finite(d->jitterOffset.y) ||
        !Finite(d->motionVectorScale.x) || !Finite(d->motionVectorScale.y) ||
        !Finite(d->frameTimeMilliseconds) || !Finite(d->preExposure) || !Finite(d->sharpness)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    // NaN is not caught by this or the next two range tests; it shows up only under the non-finite
    // bit set above.
    if (d->frameTimeMilliseconds <= 0.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_FRAME_TIME;
    }
    if (d->preExposure <= 0.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE;
    }
    if (d->sharpness < 0.0f || d->sharpness > 1.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_SHARPNESS;
    }
    // The depth mode comes from the create record, so it cannot change between the dispatches of
    // one context.
    return issues | ValidateCamera(InfiniteDepth(c->flags), d->cameraNear, d->cameraFar,
                                   d->cameraVerticalFovRadians, d->viewSpaceToMeters);
}

// Validates the inputs at render resolution: depth, motion vectors and camera. Colour, output and
// the interpolation rectangle belong to ffxVkPortableValidateFrameGenerationDispatchInfo.
uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(
    const FfxVkPortableFrameGenerationCreateInfo* c, const FfxVkPortableFrameGenerationPrepareInfo* p) {
    Issues issues = ffxVkPortableValidateFrameGenerationCreateInfo(c);
    if (p == nullptr || p->structSize < kFgPrepareSize) {
        return issues | FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    if (c == nullptr || c->structSize < kFgCreateSize) {
        return issues;
    }
    if (p->commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (HasZero(p->renderSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    if (Exceeds(p->renderSize, c->maxRenderSize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM;
    }
    issues |= ValidateImage(p->depth, p->renderSize, VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateImage(p->motionVectors, p->renderSize, VK_IMAGE_USAGE_SAMPLED_BIT);
    if (!Finite(p->jitterOffset.x) || !Finite(p->jitterOffset.y) ||
        !Finite(p->motionVectorScale.x) || !Finite(p->motionVectorScale.y) ||
        !Finite(p->frameTimeMilliseconds) || !Finite(p->minLuminance) || !Finite(p->maxLuminance)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    if (p->frameTimeMilliseconds <= 0.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_FRAME_TIME;
    }
    issues |= ValidateLuminance(p->minLuminance, p->maxLuminance, p->transferFunction);
    return issues | ValidateCamera(InfiniteDepth(c->flags), p->cameraNear, p->cameraFar,
                                   p->cameraVerticalFovRadians, p->viewSpaceToMeters);
}

// Validates the step that works at display size. It applies the same luminance and camera rules as
// the prepare check, but it does not compare the two records with each other.
uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(
    const FfxVkPortableFrameGenerationCreateInfo* c, const FfxVkPortableFrameGenerationDispatchInfo* d) {
    Issues issues = ffxVkPortableValidateFrameGenerationCreateInfo(c);
    if (d == nullptr || d->structSize < kFgDispatchSize) {
        return issues | FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
    }
    if (c == nullptr || c->structSize < kFgCreateSize) {
        return issues;
    }
    if (d->commandBuffer == VK_NULL_HANDLE) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
    }
    if (HasZero(d->displaySize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
    }
    // The created display size is an upper limit, so a smaller display size is accepted.
    if (Exceeds(d->displaySize, c->displaySize)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
    }
    // A supplied HUD-less image takes the place of the current colour, which is then not checked
    // at all. If both handles are null, currentColor is picked and reported as a null handle.
    const FfxVkPortableImage& source =
        d->hudlessColor.image != VK_NULL_HANDLE ? d->hudlessColor : d->currentColor;
    issues |= ValidateImage(source, d->displaySize,
                            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    issues |= ValidateImage(d->output, d->displaySize,
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    // The {0, 0} requirement accepts a distortion field of any non-zero size, so it need not match
    // the display.
    issues |= ValidateOptionalImage(d->distortionField, {0, 0}, VK_IMAGE_USAGE_SAMPLED_BIT);
    const FfxVkPortableRect2D& r = d->interpolationRect;
    // The sign tests come first because the casts would turn -1 into 4294967295. The sums are made
    // in 64 bits so that they cannot wrap: x 100 with width 4294967200 would come to 4 in 32 bits
    // and seem to fit. On a 1920 wide display, x 100 allows a width of up to 1820.
    if (r.x < 0 || r.y < 0 || r.width == 0 || r.height == 0 ||
        uint64_t(uint32_t(r.x)) + r.width > d->displaySize.width ||
        uint64_t(uint32_t(r.y)) + r.height > d->displaySize.height) {
        issues |= FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT;
    }
    if (!Finite(d->frameTimeMilliseconds) || !Finite(d->minLuminance) || !Finite(d->maxLuminance)) {
        issues |= FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
    }
    if (d->frameTimeMilliseconds <= 0.0f) {
        issues |= FFX_VK_PORTABLE_VALIDATION_FRAME_TIME;
    }
    issues |= ValidateLuminance(d->minLuminance, d->maxLuminance, d->transferFunction);
    return issues | ValidateCamera(InfiniteDepth(c->flags), d->cameraNear, d->cameraFar,
                                   d->cameraVerticalFovRadians, d->viewSpaceToMeters);
}

// Fills caps with what the physical device supports. Support is not enablement: whoever creates
// the logical device must still switch on the features it uses.
FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physical,
                                                         FfxVkPortableDeviceCapabilities* caps) {
    if (physical == VK_NULL_HANDLE || caps == nullptr) {
        return FFX_VK_PORTABLE_ERROR_INVALID_POINTER;
    }
    // The caller must set structSize beforehand. It is read before the record is cleared, and on
    // failure nothing is written.
    if (caps->structSize < kCapabilitiesSize) {
        return FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE;
    }
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical, &props);
    *caps = {};
    // Clearing the record wiped the size as well, so it is set again, to the size this layer knows
    // even if the caller passed a larger one. Fields that are not reached below keep their cleared
    // values.
    caps->structSize = kCapabilitiesSize;
    caps->apiVersion = props.apiVersion;
    caps->driverVersion = props.driverVersion;
    caps->vendorId = props.vendorID;
    caps->deviceId = props.deviceID;
    caps->hasComputeQueue = HasComputeQueue(physical);
    caps->requiredFsr3StorageFormats = HasStorageFormats(physical);
    // The structures chained below need Vulkan 1.2. A 1.1 device still gets OK, with its identity,
    // queue and format fields filled, while the subgroup fields and the prerequisite flags remain
    // cleared.
    if (VK_API_VERSION_MAJOR(props.apiVersion) == 0 ||
        (VK_API_VERSION_MAJOR(props.apiVersion) == 1 && VK_API_VERSION_MINOR(props.apiVersion) < 2)) {
        return FFX_VK_PORTABLE_OK;
    }

    // The chain is declared from its tail to its head, because each structure takes the address of
    // the one before it. The driver walks it from props2 through subgroup and size_props to
    // dot_props. Structures that a driver does not know are skipped and stay zero, which then
    // reads as unsupported.
    VkPhysicalDeviceShaderIntegerDotProductProperties dot_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_PROPERTIES};
    VkPhysicalDeviceSubgroupSizeControlProperties size_props{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES, &dot_props};
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES,
                                                &size_props};
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &subgroup};
    vkGetPhysicalDeviceProperties2(physical, &props2);

    // Built the same way for features, with v12 at the tail. These locals must outlive the query
    // below, since they are linked by plain pointers.
    VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceSynchronization2Features sync2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES, &v12};
    VkPhysicalDeviceShaderIntegerDotProductFeatures dot{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_INTEGER_DOT_PRODUCT_FEATURES, &sync2};
    VkPhysicalDeviceSubgroupSizeControlFeatures size_control{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES, &dot};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &size_control};
    vkGetPhysicalDeviceFeatures2(physical, &features);

    caps->subgroupSize = subgroup.subgroupSize;
    caps->minSubgroupSize = size_props.minSubgroupSize;
    caps->maxSubgroupSize = size_props.maxSubgroupSize;
    caps->subgroupSizeControl = size_control.subgroupSizeControl;
    caps->computeFullSubgroups = size_control.computeFullSubgroups;
    caps->shaderFloat16 = v12.shaderFloat16;
    caps->shaderInt8 = v12.shaderInt8;
    caps->storageBuffer8BitAccess = v12.storageBuffer8BitAccess;
    caps->uniformAndStorageBuffer8BitAccess = v12.uniformAndStorageBuffer8BitAccess;
    caps->shaderIntegerDotProduct = dot.shaderIntegerDotProduct;
    // This is the property for plain 8-bit signed vectors; the packed 4x8 form has its own flag,
    // which is not consulted. The feature bit alone says that the operation exists, not that it is
    // fast.
    caps->acceleratedSignedInt8DotProduct = dot_props.integerDotProduct8BitSignedAccelerated;
    caps->timelineSemaphore = v12.timelineSemaphore;
    caps->synchronization2 = sync2.synchronization2;
    constexpr VkSubgroupFeatureFlags kOps =
        VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_VOTE_BIT |
        VK_SUBGROUP_FEATURE_ARITHMETIC_BIT | VK_SUBGROUP_FEATURE_BALLOT_BIT |
        VK_SUBGROUP_FEATURE_SHUFFLE_BIT | VK_SUBGROUP_FEATURE_QUAD_BIT;
    // The operations count only if compute shaders may use them, and the full set is needed: a
    // device that lacks just quad operations gets false.
    caps->subgroupOperations = (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
                               (subgroup.supportedOperations & kOps) == kOps;
    // Built from fields assigned above, so it must stay after them. Storage writes without a
    // format are tested here but have no field set in caps, so this flag can be false while the
    // three fields it reads are true.
    caps->fsr3ComputePrerequisites = caps->hasComputeQueue && caps->subgroupOperations &&
                                     caps->requiredFsr3StorageFormats &&
                                     features.features.shaderStorageImageWriteWithoutFormat;
    caps->fsr3FrameGenerationPrerequisites = caps->fsr3ComputePrerequisites && caps->timelineSemaphore;
    // Independent of the FSR 3 flags: the storage format table and format-less writes play no
    // part. It needs both 8-bit buffer access features and accelerated dot products, not just
    // supported ones.
    caps->fsr4Int8Prerequisites = caps->hasComputeQueue && caps->subgroupOperations &&
                                  caps->storageBuffer8BitAccess && caps->shaderInt8 &&
                                  caps->uniformAndStorageBuffer8BitAccess &&
                                  caps->shaderIntegerDotProduct &&
                                  caps->acceleratedSignedInt8DotProduct;
    // OK means that the query ran, not that an effect can be used; callers must still look at the
    // prerequisite flags.
    return FFX_VK_PORTABLE_OK;
}

} // extern "C"
