// Upscale and frame-generation contexts over the scripted SDK back end on the software device:
// argument checks, every SDK failure during create (nothing may stay behind), dispatches that
// reach the SDK in its terms, and the frame-generation prepare/dispatch pairing.

#include <cwchar>
#include <limits>
#include <string>

#include "tests/fsr-vulkan/ffx_sdk_test_backend.h"
#include "tests/fsr-vulkan/vk_fixture.h"

namespace fsr_test {
namespace {

using ffx_test::Call;
using ffx_test::GetScript;
using namespace ffx_sdk;

constexpr VkImageUsageFlags kSampled = VK_IMAGE_USAGE_SAMPLED_BIT;
constexpr VkImageUsageFlags kStorage = VK_IMAGE_USAGE_STORAGE_BIT;

// Shared setup for the tests below. The scripted SDK state is one process-wide object, so a test
// scripts results through GetScript(), calls the portable API, and then reads the recorded
// descriptions and call counts back from the same object. The record builders return valid 16x8
// records, so a test changes just the field it is about.
class FsrContextTest : public VulkanFixture {
protected:
    void SetUp() override {
        VulkanFixture::SetUp();
        // Scripted failures and call counts would otherwise carry over from the previous test, and
        // checks such as a destroy count of exactly 1 would depend on test order.
        ffx_test::ResetScript();
    }

    // Render and output size are equal, so the scripted dispatch can copy the colour image to the
    // output pixel for pixel.
    static FfxVkPortableUpscaleCreateInfo UpscaleCreate() {
        return {sizeof(FfxVkPortableUpscaleCreateInfo), 0, {16, 8}, {16, 8}};
    }
    static FfxVkPortableFrameGenerationCreateInfo FgCreate() {
        return {sizeof(FfxVkPortableFrameGenerationCreateInfo), 0, {16, 8}, {16, 8},
                VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    }

    // Uses EXPECT rather than ASSERT because an ASSERT needs a function returning void. A failed
    // create therefore still returns, and the caller must check the pointer for null.
    FfxVkPortableUpscaleContext* CreateUpscale() {
        const auto info = DeviceInfo();
        const auto create = UpscaleCreate();
        FfxVkPortableUpscaleContext* context = nullptr;
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_OK);
        return context;
    }
    FfxVkPortableFrameGenerationContext* CreateFg() {
        const auto info = DeviceInfo();
        const auto create = FgCreate();
        FfxVkPortableFrameGenerationContext* context = nullptr;
        EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&info, &create, &context), FFX_VK_PORTABLE_OK);
        return context;
    }

    // Images of one frame at 16x8 in the general layout.
    struct Frame {
        // These are not released on their own; a test that calls MakeFrame must also call Destroy
        // before it ends.
        TestImage color, depth, motion, output;
    };
    Frame MakeFrame() {
        Frame f;
        f.color = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 16, 8, kSampled);
        f.depth = MakeImage(VK_FORMAT_R32_SFLOAT, 16, 8, kSampled);
        f.motion = MakeImage(VK_FORMAT_R16G16_SFLOAT, 16, 8, kSampled);
        f.output = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 16, 8, kSampled | kStorage);
        // Colour and output start with different contents, so reading the colour value back from
        // the output proves that a dispatch really wrote it.
        Fill(f.color, 0xff2040c0u);
        Fill(f.output, 0);
        return f;
    }
    void Destroy(Frame& f) {
        DestroyImage(f.color);
        DestroyImage(f.depth);
        DestroyImage(f.motion);
        DestroyImage(f.output);
    }

    // The colour, depth, motion and output images are not all handed over in the same state, so a
    // test can see that each image's own state reaches the SDK and not one common value.
    FfxVkPortableUpscaleDispatchInfo UpscaleDispatch(const Frame& f, VkCommandBuffer cmd) {
        FfxVkPortableUpscaleDispatchInfo d{};
        d.structSize = sizeof(d);
        d.commandBuffer = cmd;
        d.color = f.color.Record();
        d.depth = f.depth.Record(FFX_VK_PORTABLE_RESOURCE_STATE_COMPUTE_READ);
        d.motionVectors = f.motion.Record(FFX_VK_PORTABLE_RESOURCE_STATE_UNDEFINED);
        // Optional images are left out by a null image handle, but their records still need a
        // valid structSize.
        d.exposure.structSize = d.reactiveMask.structSize = sizeof(FfxVkPortableImage);
        d.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
        d.output = f.output.Record(FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
        d.renderSize = d.outputSize = {16, 8};
        d.frameTimeMilliseconds = 16.667f;
        d.preExposure = 1.0f;
        d.cameraNear = 0.1f;
        d.cameraFar = 5000.0f;
        d.cameraVerticalFovRadians = 1.0f;
        d.viewSpaceToMeters = 1.0f;
        d.sharpness = 0.25f;
        // Any nonzero value has to count as true; 7 would expose code that compares with 1 or
        // copies the raw number.
        d.enableSharpening = 7;
        d.reset = 1;
        return d;
    }

    // The id is what a later dispatch must repeat to be paired with this prepare. Reset stays 0
    // unless the test sets it.
    FfxVkPortableFrameGenerationPrepareInfo Prepare(const Frame& f, VkCommandBuffer cmd, uint64_t id) {
        FfxVkPortableFrameGenerationPrepareInfo p{};
        p.structSize = sizeof(p);
        p.commandBuffer = cmd;
        p.depth = f.depth.Record();
        p.motionVectors = f.motion.Record();
        p.renderSize = {16, 8};
        p.frameTimeMilliseconds = 16.667f;
        p.cameraNear = 0.1f;
        p.cameraFar = 5000.0f;
        p.cameraVerticalFovRadians = 1.0f;
        p.viewSpaceToMeters = 1.0f;
        p.minLuminance = 0.00001f;
        p.maxLuminance = 1000.0f;
        // Not the zero value of the record, so the test can tell that the field was passed on to
        // the optical-flow dispatch.
        p.transferFunction = FFX_VK_PORTABLE_TRANSFER_FUNCTION_SCRGB;
        // Only y is set, which lets the pairing test check that the vector's y lands in element 1
        // of the SDK's array.
        p.cameraUp = {0, 1, 0};
        p.frameId = id;
        return p;
    }

    // By default the current colour is the interpolation source, because the HUD-less record has
    // no image. A test that prepared with a HUD-less image has to fill in hudlessColor itself.
    FfxVkPortableFrameGenerationDispatchInfo FgDispatch(const TestImage& current, const TestImage& output,
                                                        VkCommandBuffer cmd, uint64_t id) {
        FfxVkPortableFrameGenerationDispatchInfo d{};
        d.structSize = sizeof(d);
        d.commandBuffer = cmd;
        d.currentColor = current.Record();
        d.hudlessColor.structSize = d.distortionField.structSize = sizeof(FfxVkPortableImage);
        d.output = output.Record(FFX_VK_PORTABLE_RESOURCE_STATE_UNORDERED_ACCESS);
        d.displaySize = {16, 8};
        d.interpolationRect = {0, 0, 16, 8};
        d.frameTimeMilliseconds = 16.667f;
        d.cameraNear = 0.1f;
        d.cameraFar = 5000.0f;
        d.cameraVerticalFovRadians = 1.0f;
        d.viewSpaceToMeters = 1.0f;
        d.minLuminance = 0.00001f;
        d.maxLuminance = 1000.0f;
        d.frameId = id;
        return d;
    }

    // Nothing of a failed create may remain with the SDK.
    void ExpectNothingLeft() {
        // The back end counts contexts that are alive, which catches a leak even where the
        // expected number of destroy calls happens to match.
        EXPECT_EQ(GetScript().live_backend_contexts, 0);
    }
};

TEST_F(FsrContextTest, UpscaleCreateRefusesBadArgumentsAndClearsTheOutPointer) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. It can edit the
        // records but cannot make the pointer to them null, hence the two flags that follow.
        void (*change)(FfxVkPortableDeviceInfo&, FfxVkPortableUpscaleCreateInfo&);
        bool null_device, null_create;
        FfxVkPortableResult expected;
    };
    // Each row breaks one thing in otherwise valid records. The output of {8, 8} is smaller than
    // the 16x8 render size in width alone, so one short axis is enough to be refused. Flags of 256
    // set the first bit above the low eight. The storage-write field is set to 2, so being nonzero
    // is not accepted as being enabled.
    const Case cases[] = {
        {"null device", [](auto&, auto&) {}, true, false, FFX_VK_PORTABLE_ERROR_INVALID_POINTER},
        {"null create", [](auto&, auto&) {}, false, true, FFX_VK_PORTABLE_ERROR_INVALID_POINTER},
        {"short device", [](auto& d, auto&) { d.structSize = 103; }, false, false,
         FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE},
        {"short create", [](auto&, auto& c) { c.structSize = 23; }, false, false,
         FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE},
        {"no physical device", [](auto& d, auto&) { d.physicalDevice = VK_NULL_HANDLE; }, false, false,
         FFX_VK_PORTABLE_ERROR_INVALID_POINTER},
        {"no device", [](auto& d, auto&) { d.device = VK_NULL_HANDLE; }, false, false,
         FFX_VK_PORTABLE_ERROR_INVALID_POINTER},
        {"no proc addr", [](auto& d, auto&) { d.getDeviceProcAddr = nullptr; }, false, false,
         FFX_VK_PORTABLE_ERROR_INVALID_POINTER},
        {"flags above 255", [](auto&, auto& c) { c.flags = 256; }, false, false,
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
        {"output smaller than render", [](auto&, auto& c) { c.maxOutputSize = {8, 8}; }, false, false,
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT},
        {"storage writes without format off",
         [](auto& d, auto&) { d.shaderStorageImageWriteWithoutFormatEnabled = 2; }, false, false,
         FFX_VK_PORTABLE_ERROR_UNSUPPORTED},
    };
    // Both records are built anew for each row, so one row's change cannot cause the next row's
    // error.
    for (const Case& c : cases) {
        auto info = DeviceInfo();
        auto create = UpscaleCreate();
        c.change(info, create);
        // A non-null start value that is never dereferenced. Starting from null would hide a
        // create that returns an error without touching the out pointer.
        auto* sentinel = reinterpret_cast<FfxVkPortableUpscaleContext*>(uintptr_t{0x1234});
        FfxVkPortableUpscaleContext* context = sentinel;
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(c.null_device ? nullptr : &info,
                                                    c.null_create ? nullptr : &create, &context),
                  c.expected)
            << c.what;
        EXPECT_EQ(context, nullptr) << c.what;
    }
    const auto info = DeviceInfo();
    const auto create = UpscaleCreate();
    // The table always passes a valid out pointer, so a null one needs its own call; here there is
    // nothing to clear and only the result can be checked.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    // The script is not reset inside this test, so the zero covers all the calls above: bad
    // arguments must be refused before the effect is created.
    EXPECT_EQ(GetScript().Calls(Call::UpscalerCreate), 0);
}

// Makes create fail at successive stages and checks that what was already built is undone. It also
// checks how SDK error codes turn into the layer's own results.
TEST_F(FsrContextTest, UpscaleCreateFailuresReleaseEverything) {
    struct Case {
        const char* what;
        Call fail;
        FfxErrorCode code;
        bool backend_before_failure;
        FfxVkPortableResult expected;
        // Depends on how far create got. It is 0 if the SDK made no back-end context, and 1 if the
        // failing call had already made one or if a later step failed.
        int sdk_destroys;
    };
    // The two memory codes both become OUT_OF_MEMORY, and a code without a counterpart of its own
    // becomes BACKEND. The last row fails after a successful create, so it needs a destroy
    // although backend_before_failure is false.
    const Case cases[] = {
        {"interface", Call::GetInterface, FFX_ERROR_NULL_DEVICE, false, FFX_VK_PORTABLE_ERROR_INVALID_POINTER, 0},
        {"create before back end", Call::UpscalerCreate, FFX_ERROR_INVALID_ENUM, false,
         FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT, 0},
        {"create after back end", Call::UpscalerCreate, FFX_ERROR_OUT_OF_MEMORY, true,
         FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY, 1},
        {"create with an unlisted code", Call::UpscalerCreate, FFX_ERROR_BACKEND_API_ERROR, true,
         FFX_VK_PORTABLE_ERROR_BACKEND, 1},
        {"shared descriptions", Call::UpscalerShared, FFX_ERROR_INSUFFICIENT_MEMORY, false,
         FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY, 1},
    };
    for (const Case& c : cases) {
        // Clears the previous row's scripted failure and brings the destroy count back to 0, so
        // that each row's count stands for itself.
        ffx_test::ResetScript();
        GetScript().Result(c.fail) = c.code;
        GetScript().backend_before_failure = c.backend_before_failure;
        const auto info = DeviceInfo();
        const auto create = UpscaleCreate();
        FfxVkPortableUpscaleContext* context = nullptr;
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), c.expected) << c.what;
        EXPECT_EQ(context, nullptr) << c.what;
        EXPECT_EQ(GetScript().Calls(Call::UpscalerDestroy), c.sdk_destroys) << c.what;
        ExpectNothingLeft();
    }
    // Scratch sizes the layer cannot allocate.
    for (size_t size : {size_t{0}, std::numeric_limits<size_t>::max() - 8}) {
        ffx_test::ResetScript();
        GetScript().scratch_size = size;
        const auto info = DeviceInfo();
        const auto create = UpscaleCreate();
        FfxVkPortableUpscaleContext* context = nullptr;
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context),
                  FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY);
        // The scratch memory must be there before the effect is created, so a size that cannot be
        // had stops create before it reaches the upscaler.
        EXPECT_EQ(GetScript().Calls(Call::UpscalerCreate), 0);
    }
    // A shared image in a format the layer cannot create.
    ffx_test::ResetScript();
    // Unlike the scripted errors above, every SDK call succeeds here; the layer itself refuses the
    // format when it creates the image the effect asked for.
    GetScript().shared_format = FFX_SURFACE_FORMAT_R8G8B8A8_UNORM;
    const auto info = DeviceInfo();
    const auto create = UpscaleCreate();
    FfxVkPortableUpscaleContext* context = nullptr;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
    // The effect context already existed when its shared image was refused, so exactly one destroy
    // has to undo it.
    EXPECT_EQ(GetScript().Calls(Call::UpscalerDestroy), 1);
    ExpectNothingLeft();
}

// Follows one context through a successful, a failing and another successful dispatch, then
// through refused records, a memory query and destroy. The steps build on each other: the later
// checks need the shared images to have been used by the first dispatch.
TEST_F(FsrContextTest, UpscaleDispatchRecordsTheEffectAndMarksSharedImagesOnce) {
    auto create = UpscaleCreate();
    create.flags = FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED | FFX_VK_PORTABLE_CONTEXT_DEBUG_CHECKING;
    const auto info = DeviceInfo();
    FfxVkPortableUpscaleContext* context = nullptr;
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&info, &create, &context), FFX_VK_PORTABLE_OK);
    // Checks the whole flag word, so a stray bit fails as well. Depth-inverted must arrive as the
    // SDK's value 8, and debug checking as the SDK's own flag.
    EXPECT_EQ(GetScript().upscaler_create.flags, 8u | FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING);
    // Debug checking also needs somewhere to send its messages, so the layer has to supply a
    // callback.
    EXPECT_NE(GetScript().upscaler_create.fpMessage, nullptr);
    EXPECT_EQ(GetScript().upscaler_create.maxUpscaleSize.width, 16u);

    Frame f = MakeFrame();
    // An ASSERT inside the lambda returns from the lambda only. The test goes on after Submit, and
    // the pixel check that follows would then fail too.
    Submit([&](VkCommandBuffer cmd) {
        auto d = UpscaleDispatch(f, cmd);
        ASSERT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &d), FFX_VK_PORTABLE_OK);
    });
    // The scripted dispatch copies colour to output, so this value shows that both image handles
    // arrived in the right fields and that the commands ran on the device.
    for (uint32_t pixel : Read(f.output)) {
        ASSERT_EQ(pixel, 0xff2040c0u);
    }
    // This is a reference into the script, not a copy. All checks through it must come before the
    // next dispatch, which records over the same object.
    const auto& first = GetScript().upscaler_dispatch;
    EXPECT_STREQ(first.color.name, L"portable FSR3 color");
    EXPECT_EQ(first.color.state, FFX_RESOURCE_STATE_GENERIC_READ);
    EXPECT_EQ(first.depth.state, FFX_RESOURCE_STATE_COMPUTE_READ);
    EXPECT_EQ(first.output.state, FFX_RESOURCE_STATE_UNORDERED_ACCESS);
    // An image handed over as undefined says so in its description.
    EXPECT_EQ(first.motionVectors.state, FFX_RESOURCE_STATE_COMMON);
    EXPECT_NE(first.motionVectors.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED, 0u);
    // The optional exposure was left out, and must reach the SDK as a null resource.
    EXPECT_EQ(first.exposure.resource, nullptr);
    EXPECT_STREQ(first.dilatedDepth.name, L"portable FSR3 dilated depth");
    // The shared image has not been written yet, so on first use its contents must be declared
    // undefined.
    EXPECT_NE(first.dilatedDepth.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED, 0u);
    EXPECT_TRUE(first.enableSharpening);
    EXPECT_TRUE(first.reset);
    EXPECT_FLOAT_EQ(first.frameTimeDelta, 16.667f);
    EXPECT_EQ(first.upscaleSize.width, 16u);

    // A failed dispatch leaves the shared images as never used.
    GetScript().Result(Call::UpscalerDispatch) = FFX_ERROR_INVALID_SIZE;
    Submit([&](VkCommandBuffer cmd) {
        auto d = UpscaleDispatch(f, cmd);
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &d), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    });
    GetScript().Result(Call::UpscalerDispatch) = FFX_OK;
    Submit([&](VkCommandBuffer cmd) {
        auto d = UpscaleDispatch(f, cmd);
        // Together with the 7 used for the first dispatch, this shows both outcomes of the
        // conversion to bool.
        d.enableSharpening = 0;
        ASSERT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &d), FFX_VK_PORTABLE_OK);
    });
    // The first dispatch gave the shared image contents that the next one relies on. The undefined
    // flag must therefore stay off from then on, even with a failed dispatch in between; otherwise
    // the contents could be discarded.
    EXPECT_EQ(GetScript().upscaler_dispatch.dilatedDepth.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED, 0u);
    EXPECT_FALSE(GetScript().upscaler_dispatch.enableSharpening);

    // Refused before reaching the SDK.
    const int dispatches = GetScript().Calls(Call::UpscalerDispatch);
    Submit([&](VkCommandBuffer cmd) {
        auto d = UpscaleDispatch(f, cmd);
        d.sharpness = 2.0f;
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &d), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
        // Builds the record afresh, so the bad sharpness does not mask the error expected for the
        // short structSize.
        d = UpscaleDispatch(f, cmd);
        d.structSize = 431;
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &d), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
        EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    });
    EXPECT_EQ(GetScript().Calls(Call::UpscalerDispatch), dispatches);

    // A zeroed record has structSize 0 and must be refused; the caller has to fill in the size
    // before asking.
    FfxVkPortableMemoryUsage usage{};
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    usage.structSize = sizeof(usage);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), FFX_VK_PORTABLE_OK);
    // The two totals differ, so swapping them on the way out would be noticed.
    EXPECT_EQ(usage.totalUsageInBytes, 123456u);
    EXPECT_EQ(usage.aliasableUsageInBytes, 7890u);

    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(GetScript().Calls(Call::UpscalerDestroy), 1);
    ExpectNothingLeft();
    Destroy(f);
}

// Hands each kind of context to the other kind's destroy function. The casts remove the
// compile-time type, so the mix-up has to be detected at run time and must leave the context
// untouched.
TEST_F(FsrContextTest, DestroyChecksTheKindOfContext) {
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), FFX_VK_PORTABLE_OK);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(nullptr), FFX_VK_PORTABLE_OK);
    FfxVkPortableUpscaleContext* upscale = CreateUpscale();
    FfxVkPortableFrameGenerationContext* fg = CreateFg();
    ASSERT_NE(upscale, nullptr);
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(
                  reinterpret_cast<FfxVkPortableFrameGenerationContext*>(upscale)),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(reinterpret_cast<FfxVkPortableUpscaleContext*>(fg)),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    // The refusals must come before any effect is torn down, or the proper destroys below would
    // work on half-released contexts.
    EXPECT_EQ(GetScript().Calls(Call::UpscalerDestroy) + GetScript().Calls(Call::InterpDestroy), 0);
    // Both are still whole and go away normally; the first SDK failure is the result.
    GetScript().Result(Call::InterpDestroy) = FFX_ERROR_INVALID_POINTER;
    // The two effects fail with different codes, so the result shows which one was kept: the
    // interpolation error, not the optical-flow one.
    GetScript().Result(Call::FlowDestroy) = FFX_ERROR_OUT_OF_MEMORY;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(fg), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    // The failing interpolation destroy must not end the teardown early; optical flow still has to
    // be released.
    EXPECT_EQ(GetScript().Calls(Call::FlowDestroy), 1);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(upscale), FFX_VK_PORTABLE_OK);
    ExpectNothingLeft();
}

TEST_F(FsrContextTest, FrameGenerationCreateFailuresReleaseEverything) {
    struct Case {
        const char* what;
        Call fail;
        bool backend_before_failure;
        int flow_destroys, interp_destroys;
    };
    // The expected counts follow the order of creation: optical flow, then interpolation, then the
    // shared resource descriptions of both. If interpolation fails before its back end exists,
    // only optical flow is destroyed (1, 0); once both contexts exist, a failure destroys both (1,
    // 1).
    const Case cases[] = {
        {"optical flow before back end", Call::FlowCreate, false, 0, 0},
        {"optical flow after back end", Call::FlowCreate, true, 1, 0},
        {"interpolation before back end", Call::InterpCreate, false, 1, 0},
        {"interpolation after back end", Call::InterpCreate, true, 1, 1},
        {"optical-flow descriptions", Call::FlowShared, false, 1, 1},
        {"interpolation descriptions", Call::InterpShared, false, 1, 1},
    };
    for (const Case& c : cases) {
        ffx_test::ResetScript();
        GetScript().Result(c.fail) = FFX_ERROR_OUT_OF_RANGE;
        GetScript().backend_before_failure = c.backend_before_failure;
        const auto info = DeviceInfo();
        const auto create = FgCreate();
        FfxVkPortableFrameGenerationContext* context = nullptr;
        EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&info, &create, &context),
                  FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT)
            << c.what;
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(GetScript().Calls(Call::FlowDestroy), c.flow_destroys) << c.what;
        EXPECT_EQ(GetScript().Calls(Call::InterpDestroy), c.interp_destroys) << c.what;
        ExpectNothingLeft();
    }
    ffx_test::ResetScript();
    GetScript().shared_format = FFX_SURFACE_FORMAT_B8G8R8A8_UNORM;
    const auto info = DeviceInfo();
    auto create = FgCreate();
    FfxVkPortableFrameGenerationContext* context = nullptr;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&info, &create, &context), FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
    ExpectNothingLeft();
    // A format the SDK has no name for.
    ffx_test::ResetScript();
    // The layer must find this out while translating the create record. The result is
    // INVALID_ARGUMENT, not the UNSUPPORTED given for a shared image, and optical flow is never
    // created.
    create.outputFormat = VK_FORMAT_R8_SNORM;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&info, &create, &context),
              FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(GetScript().Calls(Call::FlowCreate), 0);
}

// A prepare names a frame id and a source image, and exactly one dispatch with the same id and
// source may use it. Three submits check this: before and at the first prepare, the matching and
// mismatching dispatches, and a failed prepare that follows a good one.
TEST_F(FsrContextTest, FrameGenerationPairsOnePrepareWithOneDispatch) {
    const auto info = DeviceInfo();
    auto create = FgCreate();
    create.flags = FFX_VK_PORTABLE_CONTEXT_HDR_COLOR_INPUT | FFX_VK_PORTABLE_CONTEXT_DEPTH_INVERTED |
                   FFX_VK_PORTABLE_CONTEXT_AUTO_EXPOSURE | FFX_VK_PORTABLE_CONTEXT_JITTERED_MOTION_VECTORS;
    FfxVkPortableFrameGenerationContext* context = nullptr;
    ASSERT_EQ(ffxVkPortableFrameGenerationContextCreate(&info, &create, &context), FFX_VK_PORTABLE_OK);
    // Four flags go in and three come out. Auto exposure has no counterpart in the interpolation
    // context and must be dropped, not passed on as some other bit.
    EXPECT_EQ(GetScript().interp_create.flags, FFX_FRAMEINTERPOLATION_ENABLE_HDR_COLOR_INPUT |
                                                   FFX_FRAMEINTERPOLATION_ENABLE_DEPTH_INVERTED |
                                                   FFX_FRAMEINTERPOLATION_ENABLE_JITTER_MOTION_VECTORS);
    EXPECT_EQ(GetScript().interp_create.backBufferFormat, FFX_SURFACE_FORMAT_R8G8B8A8_UNORM);

    Frame f = MakeFrame();
    TestImage hudless = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 16, 8, kSampled);
    TestImage other = MakeImage(VK_FORMAT_R8G8B8A8_UNORM, 16, 8, kSampled);
    // Frame colour, HUD-less and the third image have three different fills, so the output pixels
    // tell which image was used as the source.
    Fill(hudless, 0xff00ff00u);
    Fill(other, 0xffff0000u);
    const auto source = hudless.Record();

    Submit([&](VkCommandBuffer cmd) {
        auto d = FgDispatch(f.color, f.output, cmd, 1);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &d),
                  FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT) << "dispatch before any prepare";
        auto p = Prepare(f, cmd, 1);
        ASSERT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &p, &source), FFX_VK_PORTABLE_OK);
    });
    // The scRGB value set by Prepare has to arrive as 2 in the SDK's numbering.
    EXPECT_EQ(GetScript().flow_dispatch.backbufferTransferFunction, 2);
    EXPECT_STREQ(GetScript().flow_dispatch.color.name, L"portable FSR3 FI interpolation source");
    // The prepare is the first to use the dilated depth, so it is declared undefined here; the
    // dispatch reading it later must not do the same.
    EXPECT_NE(GetScript().interp_prepare.dilatedDepth.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED, 0u);
    EXPECT_FLOAT_EQ(GetScript().interp_prepare.cameraUp[1], 1.0f);

    Submit([&](VkCommandBuffer cmd) {
        // Only the frame id is wrong. The refused attempts here must not use up the prepare, since
        // the matching dispatch below still has to succeed.
        auto d = FgDispatch(f.color, f.output, cmd, 2);
        d.hudlessColor = hudless.Record();
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &d),
                  FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT) << "another frame id";
        d = FgDispatch(f.color, f.output, cmd, 1);
        d.hudlessColor = other.Record();
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &d),
                  FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT) << "not the prepared source";
        d = FgDispatch(f.color, f.output, cmd, 1);
        d.hudlessColor = hudless.Record();
        ASSERT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &d), FFX_VK_PORTABLE_OK);
        // The same record that has just succeeded is refused now, because the success used up the
        // prepared frame.
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &d),
                  FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT) << "second dispatch of one prepare";
    });
    // The refused dispatches must not have reached the SDK, so only the one success is counted.
    EXPECT_EQ(GetScript().Calls(Call::InterpDispatch), 1);
    for (uint32_t pixel : Read(f.output)) {
        ASSERT_EQ(pixel, 0xff00ff00u);
    }
    const auto& desc = GetScript().interp_dispatch;
    EXPECT_STREQ(desc.currentBackBuffer_HUDLess.name, L"portable FSR3 FI HUDless color");
    EXPECT_EQ(desc.distortionField.resource, nullptr);
    EXPECT_EQ(desc.opticalFlowBufferSize.width, 16u);
    EXPECT_EQ(desc.opticalFlowBlockSize, 8);
    // The scale is the reciprocal of the 16-pixel width.
    EXPECT_FLOAT_EQ(desc.opticalFlowScale[0], 1.0f / 16.0f);
    EXPECT_EQ(desc.dilatedDepth.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED, 0u);
    // Neither the prepare nor the dispatch asked for a reset; the opposite case follows in the
    // next submit.
    EXPECT_FALSE(desc.reset);

    // A failed prepare keeps the previous prepared frame; the current colour alone is a source.
    Submit([&](VkCommandBuffer cmd) {
        const auto current = f.color.Record();
        auto p = Prepare(f, cmd, 3);
        // Set on the prepare only; the dispatch record below leaves its own value alone.
        p.reset = 1;
        ASSERT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &p, &current), FFX_VK_PORTABLE_OK);
        GetScript().Result(Call::InterpPrepare) = FFX_ERROR_BACKEND_API_ERROR;
        p = Prepare(f, cmd, 4);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &p, &current), FFX_VK_PORTABLE_ERROR_BACKEND);
        // Uses id 3, not 4: the failed prepare must not have replaced the frame that was prepared
        // before it.
        auto d = FgDispatch(f.color, f.output, cmd, 3);
        ASSERT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, &d), FFX_VK_PORTABLE_OK);
        // A source in another format than the create record's is refused.
        const auto bad = f.depth.Record();
        // The interpolation prepare is still scripted to fail with a back-end error. Getting
        // INVALID_ARGUMENT instead shows that the source is checked before that call.
        EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &p, &bad), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &p, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    });
    EXPECT_TRUE(GetScript().interp_dispatch.reset) << "the prepared frame's reset carries over";
    // The output held the HUD-less colour from the previous submit, so the frame colour here
    // proves that the second interpolation wrote it.
    for (uint32_t pixel : Read(f.output)) {
        ASSERT_EQ(pixel, 0xff2040c0u);
    }
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(context), FFX_VK_PORTABLE_OK);
    ExpectNothingLeft();
    DestroyImage(hudless);
    DestroyImage(other);
    Destroy(f);
}

} // namespace
} // namespace fsr_test
