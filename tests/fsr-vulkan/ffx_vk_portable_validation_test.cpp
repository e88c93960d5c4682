// Record validation of the portable FSR 3 layer: each case starts from a valid record, changes one
// thing and expects exactly the issue bits it must produce.

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fsr-vulkan/include/ffx_vk_portable.h"

namespace {

// Short names for the issue bits. A validator returns them combined in one mask, so a record with
// several problems is expected as an OR of these.
constexpr uint64_t kStructSize = FFX_VK_PORTABLE_VALIDATION_STRUCT_SIZE;
constexpr uint64_t kNull = FFX_VK_PORTABLE_VALIDATION_NULL_HANDLE;
constexpr uint64_t kZero = FFX_VK_PORTABLE_VALIDATION_ZERO_EXTENT;
constexpr uint64_t kRender = FFX_VK_PORTABLE_VALIDATION_RENDER_SIZE_EXCEEDS_MAXIMUM;
constexpr uint64_t kOutput = FFX_VK_PORTABLE_VALIDATION_OUTPUT_SIZE_EXCEEDS_MAXIMUM;
constexpr uint64_t kSmall = FFX_VK_PORTABLE_VALIDATION_RESOURCE_TOO_SMALL;
constexpr uint64_t kFormat = FFX_VK_PORTABLE_VALIDATION_RESOURCE_FORMAT_UNDEFINED;
constexpr uint64_t kUsage = FFX_VK_PORTABLE_VALIDATION_RESOURCE_USAGE;
constexpr uint64_t kNonFinite = FFX_VK_PORTABLE_VALIDATION_NONFINITE_VALUE;
constexpr uint64_t kFrameTime = FFX_VK_PORTABLE_VALIDATION_FRAME_TIME;
constexpr uint64_t kExposure = FFX_VK_PORTABLE_VALIDATION_PRE_EXPOSURE;
constexpr uint64_t kSharpness = FFX_VK_PORTABLE_VALIDATION_SHARPNESS;
constexpr uint64_t kCamera = FFX_VK_PORTABLE_VALIDATION_CAMERA;
constexpr uint64_t kRect = FFX_VK_PORTABLE_VALIDATION_INTERPOLATION_RECT;
constexpr uint64_t kLuminance = FFX_VK_PORTABLE_VALIDATION_LUMINANCE_RANGE;
// Every ordered comparison with NaN is false, so range checks alone can miss it. The cases below
// expect the non-finite bit alone, without the field's own range bit.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Makes a handle from a plain number. No Vulkan device exists in these tests, so the value must
// never reach a Vulkan call; it only has to be null or not null.
VkImage FakeImage(uintptr_t n) {
    return reinterpret_cast<VkImage>(n);
}

// One mip, one layer, the given size and usage. The depth images get the colour aspect as well and
// still count as valid, so these tests do not tie the aspect to the format.
FfxVkPortableImage Image(uintptr_t handle, uint32_t w, uint32_t h, VkImageUsageFlags usage,
                         VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
    return {sizeof(FfxVkPortableImage), FakeImage(handle), format, {w, h}, 1, 1, usage,
            VK_IMAGE_ASPECT_COLOR_BIT, FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ};
}

// An optional image that is not supplied: the handle is null, but structSize is set, because the
// record's size is checked even when there is no image.
FfxVkPortableImage Absent() {
    FfxVkPortableImage image{};
    image.structSize = sizeof(image);
    return image;
}

// The upscale cases are worked out from these limits: render at most 64x32, output at most 128x64.
FfxVkPortableUpscaleCreateInfo UpscaleCreate() {
    return {sizeof(FfxVkPortableUpscaleCreateInfo), 0, {64, 32}, {128, 64}};
}

// Images and sizes sit exactly at the limits of UpscaleCreate. One pixel more in a requested size,
// or one less in an image, is therefore enough to produce an issue.
FfxVkPortableUpscaleDispatchInfo UpscaleDispatch() {
    FfxVkPortableUpscaleDispatchInfo d{};
    d.structSize = sizeof(d);
    d.commandBuffer = reinterpret_cast<VkCommandBuffer>(uintptr_t{1});
    d.color = Image(2, 64, 32, VK_IMAGE_USAGE_SAMPLED_BIT);
    d.depth = Image(3, 64, 32, VK_IMAGE_USAGE_SAMPLED_BIT, VK_FORMAT_D32_SFLOAT);
    d.motionVectors = Image(4, 64, 32, VK_IMAGE_USAGE_SAMPLED_BIT, VK_FORMAT_R16G16_SFLOAT);
    d.exposure = Absent();
    d.reactiveMask = Absent();
    d.transparencyAndCompositionMask = Absent();
    d.output = Image(5, 128, 64, VK_IMAGE_USAGE_STORAGE_BIT);
    d.motionVectorScale = {64, 32};
    d.renderSize = {64, 32};
    d.outputSize = {128, 64};
    d.frameTimeMilliseconds = 16.667f;
    d.preExposure = 1.0f;
    d.cameraNear = 0.1f;
    d.cameraFar = 5000.0f;
    d.cameraVerticalFovRadians = 1.0f;
    d.viewSpaceToMeters = 1.0f;
    d.sharpness = 0.5f;
    return d;
}

// Render and display limits are both 64x32, so prepare and dispatch cases share the same bounds.
FfxVkPortableFrameGenerationCreateInfo FgCreate() {
    return {sizeof(FfxVkPortableFrameGenerationCreateInfo), 0, {64, 32}, {64, 32},
            VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
}

// Zero initialisation leaves the remaining fields, such as the jitter and the transfer function,
// at values the valid case accepts.
FfxVkPortableFrameGenerationPrepareInfo FgPrepare() {
    FfxVkPortableFrameGenerationPrepareInfo p{};
    p.structSize = sizeof(p);
    p.commandBuffer = reinterpret_cast<VkCommandBuffer>(uintptr_t{1});
    p.depth = Image(3, 64, 32, VK_IMAGE_USAGE_SAMPLED_BIT, VK_FORMAT_D32_SFLOAT);
    p.motionVectors = Image(4, 64, 32, VK_IMAGE_USAGE_SAMPLED_BIT, VK_FORMAT_R16G16_SFLOAT);
    p.renderSize = {64, 32};
    p.frameTimeMilliseconds = 16.667f;
    p.cameraNear = 0.1f;
    p.cameraFar = 5000.0f;
    p.cameraVerticalFovRadians = 1.0f;
    p.viewSpaceToMeters = 1.0f;
    p.minLuminance = 0.00001f;
    p.maxLuminance = 1000.0f;
    return p;
}

// The interpolation source needs both usages; a case below removes the transfer bit and expects a
// usage issue.
constexpr VkImageUsageFlags kSourceUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;

// The rectangle covers the whole display, so a larger offset or size pushes it over the edge, and
// a smaller display no longer holds it.
FfxVkPortableFrameGenerationDispatchInfo FgDispatch() {
    FfxVkPortableFrameGenerationDispatchInfo d{};
    d.structSize = sizeof(d);
    d.commandBuffer = reinterpret_cast<VkCommandBuffer>(uintptr_t{1});
    d.currentColor = Image(6, 64, 32, kSourceUsage);
    d.hudlessColor = Absent();
    d.distortionField = Absent();
    d.output = Image(7, 64, 32, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    d.displaySize = {64, 32};
    d.interpolationRect = {0, 0, 64, 32};
    d.frameTimeMilliseconds = 16.667f;
    d.cameraNear = 0.1f;
    d.cameraFar = 5000.0f;
    d.cameraVerticalFovRadians = 1.0f;
    d.viewSpaceToMeters = 1.0f;
    d.minLuminance = 0.00001f;
    d.maxLuminance = 1000.0f;
    return d;
}

template <typename Create, typename Record>
struct Case {
    const char* what;
    // Receives both records, because some issues depend on the pair, such as a far plane that is
    // accepted only when the create flags say the depth is infinite.
    std::function<void(Create&, Record&)> change;
    // The complete mask. An additional bit fails the case just as a missing one does.
    uint64_t expected;
};

// Takes the factories as functions rather than finished records, so that each case can start from
// its own valid pair. Create and Record are deduced from the table and the factories together, so
// the two must agree.
template <typename Create, typename Record, typename Validate>
void RunCases(const std::vector<Case<Create, Record>>& cases, Create (*make_create)(),
              Record (*make_record)(), Validate validate) {
    for (const auto& c : cases) {
        Create create = make_create();
        Record record = make_record();
        // Runs after both records are built and may edit either; the validator then sees exactly
        // this one change.
        c.change(create, record);
        EXPECT_EQ(validate(&create, &record), c.expected) << c.what;
    }
}

// Bits 0 to 14 have names, zero has a name of its own, and every other value must give "unknown".
TEST(FsrValidation, IssueNamesCoverEveryBitAndNothingElse) {
    EXPECT_STREQ(ffxVkPortableValidationIssueName(0), "none");
    EXPECT_STREQ(ffxVkPortableValidationIssueName(kStructSize), "struct size");
    EXPECT_STREQ(ffxVkPortableValidationIssueName(kRect), "interpolation rectangle");
    EXPECT_STREQ(ffxVkPortableValidationIssueName(kLuminance), "luminance range");
    EXPECT_STREQ(ffxVkPortableValidationIssueName(kNonFinite), "non-finite value");
    // Two bits at once and bits past the table have no name of their own.
    EXPECT_STREQ(ffxVkPortableValidationIssueName(6), "unknown");
    // 32768 is 1 << 15, the first bit after the last named one.
    EXPECT_STREQ(ffxVkPortableValidationIssueName(32768), "unknown");
    EXPECT_STREQ(ffxVkPortableValidationIssueName(~0ull), "unknown");
    // Checks only that a name exists, so a new issue bit needs this bound raised as well as the
    // value tested above.
    for (int bit = 0; bit < 15; ++bit) {
        EXPECT_STRNE(ffxVkPortableValidationIssueName(1ull << bit), "unknown") << bit;
    }
}

// A null record is reported as a struct-size issue and not as a null handle, which is kept for
// handles inside a record.
TEST(FsrValidation, CreateRecords) {
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), kStructSize);
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(nullptr), kStructSize);
    auto up = UpscaleCreate();
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&up), 0u);
    up.structSize = 23;
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&up), kStructSize);
    up = UpscaleCreate();
    up.maxOutputSize = {0, 64};
    // Width 0 is a zero extent and is also below the render width of 64, so both bits are
    // expected.
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&up), kZero | kOutput);
    up = UpscaleCreate();
    up.maxOutputSize = {128, 31};
    // The width is fine, but height 31 is below the render height of 32; each axis is compared
    // separately.
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&up), kOutput);

    auto fg = FgCreate();
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&fg), 0u);
    fg.structSize = 31;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&fg), kStructSize);
    fg = FgCreate();
    fg.outputFormat = VK_FORMAT_UNDEFINED;
    // Two unrelated faults in one record must both be reported, so validation does not stop at the
    // first one.
    fg.maxRenderSize = {0, 32};
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&fg), kFormat | kZero);
}

// Covers the dispatch record and its dependence on the create record. Issues of both are gathered
// in one mask, except that a short create record ends validation at once, since its limits cannot
// be read.
TEST(FsrValidation, UpscaleDispatch) {
    using C = FfxVkPortableUpscaleCreateInfo;
    using D = FfxVkPortableUpscaleDispatchInfo;
    // Some rows set two bits from one change. A render size of {65, 32} exceeds the maximum of 64
    // and also outgrows the 64-pixel images, hence kRender and kSmall. A render size of {0, 32} is
    // still covered by those images, so only kZero is set. A one-pixel exposure is accepted, while
    // a 32-pixel-wide reactive mask is too small for the 64-pixel render width. Sharpness includes
    // both 0 and 1; a field of view of pi is already too wide.
    std::vector<Case<C, D>> cases = {
        {"valid", [](C&, D&) {}, 0},
        {"short record", [](C&, D& d) { d.structSize = 431; }, kStructSize},
        {"short record with a bad create record", [](C& c, D& d) { c.maxOutputSize = {0, 0}; d.structSize = 0; },
         kZero | kOutput | kStructSize},
        {"short create record stops", [](C& c, D& d) { c.structSize = 0; d.commandBuffer = nullptr; }, kStructSize},
        {"null command buffer", [](C&, D& d) { d.commandBuffer = nullptr; }, kNull},
        {"render larger than maximum", [](C&, D& d) { d.renderSize = {65, 32}; }, kRender | kSmall},
        {"output larger than maximum", [](C&, D& d) { d.outputSize = {128, 65}; }, kOutput | kSmall},
        {"zero render size", [](C&, D& d) { d.renderSize = {0, 32}; }, kZero},
        // A zero image width is a small resource, not a zero extent.
        {"zero colour width", [](C&, D& d) { d.color.extent.width = 0; }, kSmall},
        {"colour smaller than render size", [](C&, D& d) { d.color.extent.height = 31; }, kSmall},
        {"null depth", [](C&, D& d) { d.depth.image = nullptr; }, kNull},
        {"undefined format", [](C&, D& d) { d.motionVectors.format = VK_FORMAT_UNDEFINED; }, kFormat},
        {"output not storage", [](C&, D& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, kUsage},
        {"two array layers", [](C&, D& d) { d.color.arrayLayers = 2; }, kUsage},
        {"no mips", [](C&, D& d) { d.color.mipCount = 0; }, kUsage},
        {"no aspect", [](C&, D& d) { d.color.aspect = 0; }, kUsage},
        {"state past the last", [](C&, D& d) { d.color.state = FfxVkPortableResourceState(9); }, kUsage},
        {"short colour record", [](C&, D& d) { d.color.structSize = 47; }, kStructSize},
        {"optional exposure with size 0", [](C&, D& d) { d.exposure.structSize = 0; }, kStructSize},
        {"supplied exposure of one pixel", [](C&, D& d) { d.exposure = Image(9, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT); }, 0},
        {"supplied reactive mask too small",
         [](C&, D& d) { d.reactiveMask = Image(9, 32, 32, VK_IMAGE_USAGE_SAMPLED_BIT); }, kSmall},
        {"supplied mask without sampling",
         [](C&, D& d) { d.transparencyAndCompositionMask = Image(9, 64, 32, VK_IMAGE_USAGE_STORAGE_BIT); }, kUsage},
        {"NaN jitter", [](C&, D& d) { d.jitterOffset.y = kNaN; }, kNonFinite},
        {"infinite motion scale", [](C&, D& d) { d.motionVectorScale.x = kInf; }, kNonFinite},
        {"frame time exactly 0", [](C&, D& d) { d.frameTimeMilliseconds = 0.0f; }, kFrameTime},
        {"NaN frame time", [](C&, D& d) { d.frameTimeMilliseconds = kNaN; }, kNonFinite},
        {"pre-exposure 0", [](C&, D& d) { d.preExposure = 0.0f; }, kExposure},
        {"sharpness 0", [](C&, D& d) { d.sharpness = 0.0f; }, 0},
        {"sharpness 1", [](C&, D& d) { d.sharpness = 1.0f; }, 0},
        {"sharpness above 1", [](C&, D& d) { d.sharpness = 1.01f; }, kSharpness},
        {"negative sharpness", [](C&, D& d) { d.sharpness = -0.01f; }, kSharpness},
        {"NaN sharpness", [](C&, D& d) { d.sharpness = kNaN; }, kNonFinite},
        {"fov of pi", [](C&, D& d) { d.cameraVerticalFovRadians = 3.1415927f; }, kCamera},
        {"near at zero", [](C&, D& d) { d.cameraNear = 0.0f; }, kCamera},
        {"far before near", [](C&, D& d) { d.cameraFar = 0.05f; }, kCamera},
        {"far before near with infinite depth",
         [](C& c, D& d) { c.flags = FFX_VK_PORTABLE_CONTEXT_DEPTH_INFINITE; d.cameraFar = 0.05f; }, 0},
        {"NaN far", [](C&, D& d) { d.cameraFar = kNaN; }, kNonFinite},
        {"metres factor 0", [](C&, D& d) { d.viewSpaceToMeters = 0.0f; }, kCamera},
    };
    RunCases(cases, UpscaleCreate, UpscaleDispatch, ffxVkPortableValidateUpscaleDispatchInfo);
    // RunCases always passes two non-null records, so the null ones are checked here, each with a
    // valid partner to show that either is enough.
    auto create = UpscaleCreate();
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, nullptr), kStructSize);
    auto dispatch = UpscaleDispatch();
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(nullptr, &dispatch), kStructSize);
}

// The create record stays valid throughout; the rows change only the prepare record.
TEST(FsrValidation, FrameGenerationPrepare) {
    using C = FfxVkPortableFrameGenerationCreateInfo;
    using P = FfxVkPortableFrameGenerationPrepareInfo;
    // A render size of {64, 33} exceeds both the maximum height and the 32-pixel images. The
    // luminance range must be strictly increasing, so equal bounds are refused, and a transfer
    // function past the known values is reported through the same luminance bit.
    std::vector<Case<C, P>> cases = {
        {"valid", [](C&, P&) {}, 0},
        {"short record", [](C&, P& p) { p.structSize = 231; }, kStructSize},
        {"null command buffer", [](C&, P& p) { p.commandBuffer = nullptr; }, kNull},
        {"zero render height", [](C&, P& p) { p.renderSize.height = 0; }, kZero},
        {"render larger than maximum", [](C&, P& p) { p.renderSize = {64, 33}; }, kRender | kSmall},
        {"depth not sampled", [](C&, P& p) { p.depth.usage = 0; }, kUsage},
        {"NaN luminance", [](C&, P& p) { p.maxLuminance = kNaN; }, kNonFinite},
        {"negative minimum luminance", [](C&, P& p) { p.minLuminance = -1.0f; }, kLuminance},
        {"equal luminance bounds", [](C&, P& p) { p.minLuminance = p.maxLuminance; }, kLuminance},
        {"unknown transfer function",
         [](C&, P& p) { p.transferFunction = FfxVkPortableTransferFunction(3); }, kLuminance},
        {"frame time negative", [](C&, P& p) { p.frameTimeMilliseconds = -1.0f; }, kFrameTime},
        {"fov negative", [](C&, P& p) { p.cameraVerticalFovRadians = -1.0f; }, kCamera},
    };
    RunCases(cases, FgCreate, FgPrepare, ffxVkPortableValidateFrameGenerationPrepareInfo);
}

// Adds the rules that only this record has: which image is the source, and whether the
// interpolation rectangle lies inside the display.
TEST(FsrValidation, FrameGenerationDispatch) {
    using C = FfxVkPortableFrameGenerationCreateInfo;
    using D = FfxVkPortableFrameGenerationDispatchInfo;
    // A rectangle's offset plus its size must stay within the 64x32 display: 1 + 64 = 65 fails,
    // while 8 + 56 = 64 and 4 + 28 = 32 just fit. In the wrapping case 0x7fffffff + 0x80000002 is
    // 0x100000001, which 32 bits would cut to 1, so the sum needs a wider type. The row with
    // display width 65 widens the rectangle too, to keep kRect out of the result; the zero display
    // leaves it alone and gets kRect.
    std::vector<Case<C, D>> cases = {
        {"valid", [](C&, D&) {}, 0},
        {"short record", [](C&, D& d) { d.structSize = 279; }, kStructSize},
        {"display larger than created", [](C&, D& d) { d.displaySize = {65, 32}; d.interpolationRect.width = 65; },
         kOutput | kSmall},
        {"zero display", [](C&, D& d) { d.displaySize = {0, 0}; }, kZero | kRect},
        {"current colour without transfer source",
         [](C&, D& d) { d.currentColor.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, kUsage},
        // With a HUD-less image, that is the source; the current colour is not checked here.
        {"HUD-less image is the source",
         [](C&, D& d) { d.hudlessColor = Image(8, 64, 32, kSourceUsage); d.currentColor.usage = 0; }, 0},
        {"HUD-less image too small",
         [](C&, D& d) { d.hudlessColor = Image(8, 64, 16, kSourceUsage); }, kSmall},
        {"output without storage", [](C&, D& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, kUsage},
        {"distortion field record of size 0", [](C&, D& d) { d.distortionField.structSize = 0; }, kStructSize},
        {"distortion field not sampled",
         [](C&, D& d) { d.distortionField = Image(9, 8, 8, VK_IMAGE_USAGE_STORAGE_BIT); }, kUsage},
        {"rectangle one pixel too wide", [](C&, D& d) { d.interpolationRect = {1, 0, 64, 32}; }, kRect},
        {"rectangle one pixel too high", [](C&, D& d) { d.interpolationRect = {0, 0, 64, 33}; }, kRect},
        {"rectangle at negative x", [](C&, D& d) { d.interpolationRect.x = -1; }, kRect},
        {"rectangle of zero width", [](C&, D& d) { d.interpolationRect.width = 0; }, kRect},
        {"rectangle whose end wraps",
         [](C&, D& d) { d.interpolationRect = {0x7fffffff, 0, 0x80000002u, 32}; }, kRect},
        {"inner rectangle", [](C&, D& d) { d.interpolationRect = {8, 4, 56, 28}; }, 0},
        {"luminance reversed", [](C&, D& d) { d.minLuminance = 2000.0f; }, kLuminance},
        {"PQ transfer", [](C&, D& d) { d.transferFunction = FFX_VK_PORTABLE_TRANSFER_FUNCTION_PQ; }, 0},
        {"frame time 0", [](C&, D& d) { d.frameTimeMilliseconds = 0.0f; }, kFrameTime},
        {"NaN near", [](C&, D& d) { d.cameraNear = kNaN; }, kNonFinite},
    };
    RunCases(cases, FgCreate, FgDispatch, ffxVkPortableValidateFrameGenerationDispatchInfo);
}

} // namespace
