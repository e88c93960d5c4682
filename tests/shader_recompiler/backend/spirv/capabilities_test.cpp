// Capabilities, extensions and float controls follow the shader's usage and the device profile.
#include <algorithm>
#include <bit>
#include <thread>

#include <gtest/gtest.h>

#include "module_view.h"
#include "probe_device.h"
#include "spirv_program.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using SiritTest::ValidateVulkan13;

// Emits shader modules with an empty body and checks which capabilities, extensions and execution
// modes they declare. A test builds a stage and a profile, marks features as used in the shader
// info, emits SPIR-V words, validates them for Vulkan 1.3 and reads the declarations back through
// a ModuleView. Expected results combine what the shader uses with what the profile supports.
// Support for storage images without a format is held outside the profile in two globals, so tests
// that vary it must set them before emission and restore them afterwards. Death tests cover 64-bit
// atomics that the profile lacks, where emission stops instead of dropping the feature.
Profile AllOf(bool value) {
    Profile profile{};
    // Every flag of the profile, which keeps its flags together after its counts.
    bool* const first = &profile.support_int8;
    bool* const last = &profile.supports_shader_stencil_export;
    std::fill(first, last + 1, value);
    profile.lower_left_origin_mode = false;
    return profile;
}

// The storage-image facts kept beside the profile, set for one emission and put back after.
class ImageFormatFacts {
public:
    // The initializers save the current globals before the body overwrites them. The object must
    // therefore be constructed before the emission it is meant to influence and must outlive it.
    explicit ImageFormatFacts(bool value)
        : read{image_read_without_format}, write{image_write_without_format} {
        image_read_without_format = value;
        image_write_without_format = value;
    }
    // Restoring in the destructor also covers an early return from a failed ASSERT, so one
    // variation's setting does not leak into the next test.
    ~ImageFormatFacts() {
        image_read_without_format = read;
        image_write_without_format = write;
    }

private:
    // Values the globals had on construction, not the values set for the emission.
    bool read;
    bool write;
};

// A shader that asks for every optional feature the back end knows of.
void UseEverything(Info& info, bool int64_atomics) {
    // The info only records use. Whether a used feature ends up as a capability still depends on
    // the profile, which is what the tests compare.
    info.has_storage_images = true;
    info.has_image_gather = true;
    info.has_image_query = true;
    info.uses_image_atomic_float_min_max = true;
    info.uses_buffer_atomic_float_min_max = true;
    info.uses_lane_id = true;
    info.uses_group_quad = true;
    info.uses_group_shuffle = true;
    info.uses_group_ballot = true;
    info.uses_shader_clock = true;
    info.uses_fp16 = true;
    info.uses_fp64 = true;
    // Passed in by the caller because this use cannot be dropped quietly: emission dies when the
    // profile lacks buffer Int64 atomics, as the death test below expects.
    info.uses_buffer_int64_atomics = int64_atomics;
    info.loads.Set(IR::Attribute::SubgroupLtMask, 0);
    // Sample index, barycentrics, fragment coordinates and stencil export belong to the fragment
    // stage, so other stages must not claim them. This reads hw_stage, which has to be set before
    // the call.
    if (info.hw_stage == HwStage::Fragment) {
        info.loads.Set(IR::Attribute::SampleIndex, 0);
        info.loads.Set(IR::Attribute::BaryCoordSmooth, 0);
        info.loads.Set(IR::Attribute::FragCoord, 0);
        info.stores.Set(IR::Attribute::StencilRef, 0);
    }
}

struct Stage {
    const char* name;
    HwStage hw;
    SwStage sw;
};
// Compute has to stay first, since the death test picks it as STAGES[0].
constexpr Stage STAGES[]{
    {"compute", HwStage::Compute, SwStage::Compute},
    {"fragment", HwStage::Fragment, SwStage::Fragment},
    {"vertex", HwStage::Vertex, SwStage::Vertex},
};

// The module has a single block that only returns, so its feature declarations come from the info
// flags and the profile rather than from instructions in the body. The shared_types argument has
// an effect for compute only.
std::vector<u32> EmitEmpty(const Stage& stage, const Profile& profile, bool int64_atomics,
                           IR::Type shared_types = IR::Type::Void) {
    TestProgram test{stage.hw, stage.sw};
    UseEverything(*test.info, int64_atomics);
    if (stage.hw == HwStage::Compute) {
        // Shared memory exists only in compute. The types say how it is accessed, and the non-zero
        // size gives those accesses something to declare.
        test.info->shared_types = shared_types;
        test.runtime_info.hw.cs.shared_memory_size = 256;
    }
    test.AddBlock();
    test.Return();
    return test.Emit(profile);
}

// Uses the real device's profile, so the expected values differ between machines and are computed
// from the profile instead of being written down.
TEST(Capabilities, ModulesForTheDeviceProfileAreAcceptedByTheDevice) {
    ProbeDevice& device = ProbeDevice::Get();
    const Profile& profile = device.DeviceProfile();
    for (const Stage& stage : STAGES) {
        SCOPED_TRACE(stage.name);
        const std::vector<u32> words =
            EmitEmpty(stage, profile, profile.supports_buffer_int64_atomics, IR::Type::U32);
        // ASSERT rather than EXPECT: a module that fails validation is not handed to the device
        // below, and the remaining stages are skipped as well.
        ASSERT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        for (const std::string& message : device.CheckModule(words, stage.hw == HwStage::Compute)) {
            ADD_FAILURE() << "validation layer: " << message;
        }
        const ModuleView view{words};
        // Compared with the global as it stands, because this fact is not a profile member.
        EXPECT_EQ(view.HasCapability(spv::Capability::StorageImageReadWithoutFormat),
                  image_read_without_format);
        EXPECT_EQ(view.HasCapability(spv::Capability::ShaderClockKHR),
                  profile.supports_shader_subgroup_clock);
        // Buffer and image min/max share this one capability, so support for either is enough. The
        // shader info asks for both.
        EXPECT_EQ(view.HasCapability(spv::Capability::AtomicFloat32MinMaxEXT),
                  profile.supports_buffer_fp32_atomic_min_max ||
                      profile.supports_image_fp32_atomic_min_max);
        // Checks one direction only: a declared capability must be supported. The reverse need not
        // hold, since a device with both barycentric variants gets the AMD one and leaves this
        // capability out.
        EXPECT_FALSE(view.HasCapability(spv::Capability::FragmentBarycentricKHR) &&
                     !profile.supports_fragment_shader_barycentric);
        EXPECT_FALSE(view.HasExtension("SPV_AMD_shader_explicit_vertex_parameter") &&
                     !profile.supports_amd_shader_explicit_vertex_parameter);
    }
}

TEST(Capabilities, ProfileVariationsStillValidateAndDeclareOnlyWhatTheProfileHas) {
    // The Int64 flag is kept apart from the profile but must be false wherever the profile lacks
    // those atomics, or emission would end the process. The without_format value goes to the two
    // globals.
    struct Variation {
        const char* name;
        Profile profile;
        bool int64_atomics;
        IR::Type shared_types;
        bool without_format;
    };
    // The only variation in which FragmentBarycentricKHR is expected. With every flag set, the AMD
    // parameters take precedence, so that profile alone would leave the capability untested.
    Profile barycentric_only = AllOf(false);
    barycentric_only.supports_fragment_shader_barycentric = true;
    const std::vector<Variation> variations{
        {"nothing", AllOf(false), false, IR::Type::U32, false},
        {"everything", AllOf(true), true, IR::Type::U16 | IR::Type::U32 | IR::Type::U64, true},
        {"barycentrics without AMD", barycentric_only, false, IR::Type::U64, false},
        // One shared type needs no explicit layout, whatever the device offers.
        {"one shared type", AllOf(true), true, IR::Type::U32, true},
    };
    for (const Variation& v : variations) {
        for (const Stage& stage : STAGES) {
            SCOPED_TRACE(std::string{v.name} + " / " + stage.name);
            // Must precede EmitEmpty. It is destroyed at the end of each iteration, so every stage
            // starts again from the original globals.
            const ImageFormatFacts facts{v.without_format};
            const std::vector<u32> words =
                EmitEmpty(stage, v.profile, v.int64_atomics, v.shared_types);
            EXPECT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
            const ModuleView view{words};
            const Profile& p = v.profile;
            EXPECT_EQ(view.HasCapability(spv::Capability::ShaderClockKHR),
                      p.supports_shader_subgroup_clock);
            // AllOf gives the buffer and image flags the same value, so checking the buffer flag
            // is enough here, unlike in the device test above.
            EXPECT_EQ(view.HasCapability(spv::Capability::AtomicFloat32MinMaxEXT),
                      p.supports_buffer_fp32_atomic_min_max);
            EXPECT_EQ(view.HasCapability(spv::Capability::StorageImageReadWithoutFormat),
                      v.without_format);
            EXPECT_EQ(view.HasCapability(spv::Capability::StorageImageWriteWithoutFormat),
                      v.without_format);
            EXPECT_EQ(view.HasCapability(spv::Capability::ImageReadWriteLodAMD),
                      p.supports_image_load_store_lod);
            EXPECT_EQ(view.HasCapability(spv::Capability::Int64Atomics), v.int64_atomics);
            const bool fragment = stage.hw == HwStage::Fragment;
            EXPECT_EQ(view.HasCapability(spv::Capability::StencilExportEXT),
                      fragment && p.supports_shader_stencil_export);
            // The AMD parameters win over barycentrics when the device has both.
            EXPECT_EQ(view.HasCapability(spv::Capability::FragmentBarycentricKHR),
                      fragment && p.supports_fragment_shader_barycentric &&
                          !p.supports_amd_shader_explicit_vertex_parameter);
            // The bit count is the number of distinct shared types. U16, U32 and U64 together give
            // three and need overlapping views of the same memory, while U32 alone gives one and
            // does not. The stage is tested because EmitEmpty sets the types for compute only.
            EXPECT_EQ(view.HasCapability(spv::Capability::WorkgroupMemoryExplicitLayoutKHR),
                      stage.hw == HwStage::Compute &&
                          p.supports_workgroup_explicit_memory_layout &&
                          std::popcount(static_cast<u32>(v.shared_types)) > 1);
            // Depends on the software stage alone, so it is expected even under the profile with
            // every flag off.
            EXPECT_EQ(view.HasCapability(spv::Capability::DrawParameters),
                      stage.sw == SwStage::Vertex);
        }
    }
}

TEST(Capabilities, LayerAndViewportWritesTakeTheCapabilityOfTheirStage) {
    struct Case {
        const char* name;
        HwStage hw;
        SwStage sw;
        IR::Attribute stored;
        spv::Capability expected;
        // Validation accepts a capability that is declared without need, so picking the one of the
        // wrong stage would go unnoticed without this separate check.
        spv::Capability absent;
    };
    const Case cases[]{
        {"vertex layer", HwStage::Vertex, SwStage::Vertex, IR::Attribute::RenderTargetIndex,
         spv::Capability::ShaderLayer, spv::Capability::Geometry},
        {"vertex viewport", HwStage::Vertex, SwStage::Vertex, IR::Attribute::ViewportIndex,
         spv::Capability::ShaderViewportIndex, spv::Capability::MultiViewport},
        {"geometry viewport", HwStage::Geometry, SwStage::Geometry, IR::Attribute::ViewportIndex,
         spv::Capability::MultiViewport, spv::Capability::ShaderViewportIndex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestProgram test{c.hw, c.sw};
        test.info->stores.Set(c.stored, 0);
        // A geometry entry point has to declare its input primitive and its output vertex limit,
        // so these are needed for a valid module. They are filled in for the vertex cases too,
        // which keeps the loop free of branches.
        test.runtime_info.hw.gs.in_primitive = AmdGpu::PrimitiveType::TriangleList;
        test.runtime_info.hw.gs.output_vertices = 3;
        test.runtime_info.hw.gs.num_invocations = 1;
        test.AddBlock();
        test.Return();
        const std::vector<u32> words = test.Emit(Profile{});
        EXPECT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        EXPECT_TRUE(view.HasCapability(c.expected));
        EXPECT_FALSE(view.HasCapability(c.absent));
    }
}

// The float-control warnings are logged once per process, however many threads emit.
TEST(Capabilities, UnsupportedFloatModeIsReportedOncePerProcess) {
    // Each thread emits 25 modules, so four threads make 100 emissions that could each log the
    // warning, both repeatedly on one thread and concurrently.
    const auto emit = [] {
        for (int i = 0; i < 25; ++i) {
            TestProgram test;
            test.runtime_info.props.fp_denorm_mode32 = AmdGpu::FpDenormMode::InOutFlush;
            test.AddBlock();
            test.Return();
            (void)test.Emit(Profile{});
        }
    };
    // Capture has to begin before the first thread starts and end after the last join, otherwise a
    // warning could fall outside the captured text.
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(emit);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string text = "Float32 denorm flushing is not supported by the GPU";
    size_t count = 0;
    // Counts occurrences by searching again one character past the last match. No match leaves the
    // count at zero, which fails the test just as a duplicate does.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1U) << log;
}

TEST(CapabilitiesDeathTest, Int64AtomicsTheDeviceLacksStopEmission) {
    const Stage compute = STAGES[0];
    // Starting from a profile with everything on and removing one flag ensures that the missing
    // feature is the one that stops emission. EXPECT_DEATH runs the statement in a child process,
    // so the test carries on afterwards.
    Profile profile = AllOf(true);
    profile.supports_buffer_int64_atomics = false;
    EXPECT_DEATH((void)EmitEmpty(compute, profile, true),
                 "atomic Int64 buffer operations that your Vulkan instance does not advertise");
    // Reset so that the buffer flag is back on and only the shared-memory flag is missing, which
    // has its own message.
    profile = AllOf(true);
    profile.supports_shared_int64_atomics = false;
    EXPECT_DEATH(
        {
            TestProgram test;
            test.info->uses_shared_int64_atomics = true;
            test.AddBlock();
            test.Return();
            (void)test.Emit(profile);
        },
        "atomic Int64 shared memory operations that your Vulkan instance does not advertise");
}

TEST(Capabilities, FloatControlsFollowTheModeRegistersAndWhatTheDeviceSupports) {
    using Mode = spv::ExecutionMode;
    using Denorm = AmdGpu::FpDenormMode;
    using Round = AmdGpu::FpRoundMode;
    struct Case {
        const char* name;
        // The 16-bit and 64-bit widths share one mode, while 32 bits has its own.
        Denorm denorm32, denorm16_64;
        Round round32, round16_64;
        bool fp16, fp64;
        // Pairs a mode with the operands of each of its declarations, in order: {{32}, {16}, {64}}
        // stands for three declarations of one width each. An empty list requires the mode to be
        // absent, and a mode that is not listed is not checked.
        std::vector<std::pair<Mode, std::vector<std::vector<u32>>>> expected;
    };
    const std::vector<Case> cases{
        {"flush 32", Denorm::InOutFlush, Denorm::InOutFlush, Round::NearestEven,
         Round::NearestEven, false, false,
         {{Mode::DenormFlushToZero, {{32}}}, {Mode::RoundingModeRTZ, {}}}},
        // Both 16 and 64 bits get the mode as soon as either width is used.
        {"flush with doubles", Denorm::InOutFlush, Denorm::InOutFlush, Round::NearestEven,
         Round::NearestEven, false, true,
         {{Mode::DenormFlushToZero, {{32}, {16}, {64}}}}},
        {"preserve 16/64, 32 allowed", Denorm::InOutAllow, Denorm::InOutAllow, Round::NearestEven,
         Round::NearestEven, true, false,
         {{Mode::DenormFlushToZero, {}}, {Mode::DenormPreserve, {{16}, {64}}}}},
        // Rounding is declared only for the widths in use.
        {"round to zero with doubles", Denorm::InAllowOutFlush, Denorm::InAllowOutFlush,
         Round::ToZero, Round::ToZero, false, true,
         {{Mode::RoundingModeRTZ, {{32}, {64}}}, {Mode::DenormFlushToZero, {}}}},
        {"round up is not expressible", Denorm::InAllowOutFlush, Denorm::InAllowOutFlush,
         Round::PlusInf, Round::PlusInf, false, false, {{Mode::RoundingModeRTZ, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestProgram test;
        test.info->uses_fp16 = c.fp16;
        test.info->uses_fp64 = c.fp64;
        test.runtime_info.props.fp_denorm_mode32 = c.denorm32;
        test.runtime_info.props.fp_denorm_mode16_64 = c.denorm16_64;
        test.runtime_info.props.fp_round_mode32 = c.round32;
        test.runtime_info.props.fp_round_mode16_64 = c.round16_64;
        test.AddBlock();
        test.Return();
        const std::vector<u32> words = test.Emit(AllOf(true));
        EXPECT_EQ(ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
        const ModuleView view{words};
        for (const auto& [mode, literals] : c.expected) {
            EXPECT_EQ(view.ExecutionModes(mode), literals) << "mode " << static_cast<u32>(mode);
        }
        // Expected for 32 bits in each case and for 16 or 64 only when that width is used: doubles
        // alone give {32}, {64}. The denormal modes differ, as they treat 16 and 64 as a pair.
        std::vector<std::vector<u32>> preserve{{32}};
        if (c.fp16) {
            preserve.push_back({16});
        }
        if (c.fp64) {
            preserve.push_back({64});
        }
        EXPECT_EQ(view.ExecutionModes(Mode::SignedZeroInfNanPreserve), preserve);
        EXPECT_TRUE(view.HasExtension("SPV_KHR_float_controls"));
    }
    // Without device support nothing is declared, whatever the registers ask for.
    TestProgram test;
    // With doubles in use a capable device would get declarations for 32 and 64 bits, so the empty
    // lists below show that the profile gates them.
    test.info->uses_fp64 = true;
    test.AddBlock();
    test.Return();
    const std::vector<u32> words = test.Emit(AllOf(false));
    EXPECT_EQ(ValidateVulkan13(words), "");
    const ModuleView view{words};
    EXPECT_TRUE(view.ExecutionModes(Mode::DenormFlushToZero).empty());
    EXPECT_TRUE(view.ExecutionModes(Mode::SignedZeroInfNanPreserve).empty());
    EXPECT_FALSE(view.HasCapability(spv::Capability::SignedZeroInfNanPreserve));
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
