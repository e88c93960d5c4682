#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_graphics_key.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_runtime_info.h"

namespace Vulkan {
namespace {

// Copies four bytes out instead of casting the pointer, so neither alignment nor aliasing rules
// matter. The caller must keep offset + 4 within the record; for the 344-byte key the last valid
// offset is 340.
template <typename T>
u32 WordAt(const T& record, size_t offset) {
    u32 word;
    std::memcpy(&word, reinterpret_cast<const u8*>(&record) + offset, 4);
    return word;
}

// Pins the position of key fields by raw offset. Moving a field changes these words, and with them
// the hash of the same state.
TEST(GraphicsPipelineKeyTest, FieldsLandOnTheirBytesAndTheRestIsZero) {
    GraphicsPipelineKey key;
    const GraphicsPipelineKey empty;
    EXPECT_EQ(key, empty);
    // Goes byte by byte because equality of two default keys would not prove that padding is zero.
    // ASSERT stops at the first bad byte rather than reporting hundreds.
    for (size_t i = 0; i < sizeof(key); ++i) {
        ASSERT_EQ(reinterpret_cast<const u8*>(&key)[i], 0) << i;
    }
    key.z_format = AmdGpu::ZFormat::Z32Float;
    key.stencil_format = AmdGpu::StencilFormat::Stencil8;
    key.depth_clamp_enable = 1;
    key.prim_type = AmdGpu::PrimitiveType::Polygon;
    key.polygon_mode = AmdGpu::PolygonMode::Fill;
    key.clip_space = AmdGpu::ClipSpace::ZeroToW;
    key.provoking_vtx_last = AmdGpu::ProvokingVtxLast::Last;
    key.depth_clip_enable = 1;
    // The depth format, stencil format and clamp flag together fill the low four bits of this
    // word.
    EXPECT_EQ(WordAt(key, 336), 0b1111u);
    // From bit 0 upwards: primitive type 21, polygon mode 2 at bit 5, then clip space, provoking
    // vertex and depth clip as single bits 7, 8 and 9.
    EXPECT_EQ(WordAt(key, 340), 21u | (2u << 5) | (1u << 7) | (1u << 8) | (1u << 9));

    // Colour attachments start at byte 184 and take 8 bytes each, so index 1 covers bytes 192 to
    // 199. Using index 1 rather than 0 also checks that stride.
    key.color_buffers[1].data_format = AmdGpu::DataFormat::Format8_8_8_8;
    key.color_buffers[1].num_format = AmdGpu::NumberFormat::Srgb;
    key.color_buffers[1].export_format = AmdGpu::ShaderExportFormat::ABGR_FP16;
    key.color_buffers[1].blend_self_scale = 1;
    key.color_buffers[1].swizzle = AmdGpu::CompMapping::Identity();
    // Formats in bytes 0-2, the swizzle in bytes 3-6 (red first), byte 7 zero.
    EXPECT_EQ(WordAt(key, 192), 10u | (9u << 6) | (4u << 13) | (1u << 17) | (4u << 24));
    // The identity swizzle is 4, 5, 6, 7. Red's 4 is the top byte of the previous word, which
    // leaves 5, 6, 7 and the zero byte here, read as little endian.
    EXPECT_EQ(WordAt(key, 196), 0x00070605u);

    key.color_samples[7] = 4;
    key.logic_op = AmdGpu::LogicOp::Copy;
    key.mrt_mask = 0x3;
    // One byte per target: index 7 at byte 329 puts the start of the array at 322.
    EXPECT_EQ(reinterpret_cast<const u8*>(&key)[329], 4);
    EXPECT_EQ(WordAt(key, 316), 0xCCu);
    EXPECT_EQ(WordAt(key, 332), 3u);
    // The upper half of this word is bytes 330 and 331, between the sample counts and the write
    // mask word at 332. The hash covers them, so a stray value would split equal states into
    // different keys.
    EXPECT_EQ(WordAt(key, 328) >> 16, 0u) << "padding stays zero";
}

TEST(GraphicsPipelineKeyTest, HashIsXxh3OfAllBytesAndSeesEveryByte) {
    GraphicsPipelineKey a;
    a.stage_hashes[3] = 0x1122334455667788ULL;
    a.vertex_buffer_formats[0] = static_cast<u32>(vk::Format::eR32G32B32Sfloat);
    // The literal 344 also pins the key's size: a larger or smaller record would hash a different
    // number of bytes.
    EXPECT_EQ(std::hash<GraphicsPipelineKey>{}(a), XXH3_64bits(&a, 344));
    const GraphicsPipelineKey copy = a;
    EXPECT_EQ(std::hash<GraphicsPipelineKey>{}(copy), std::hash<GraphicsPipelineKey>{}(a));
    // A change in the last byte still separates keys.
    GraphicsPipelineKey b = a;
    // This flag is bit 9 of the word at offset 340, the final word of the key, so a hash or
    // comparison that ended early would miss it.
    b.depth_clip_enable = 1;
    EXPECT_FALSE(a == b);
    EXPECT_NE(a.Hash(), b.Hash());
}

// Pins the exact mixing formula. Index 0 still alters the hash because the constant and the
// shifted copies of the hash are added before the xor. In the all-ones case, (~0 << 12) + (~0 >>
// 4) passes 2^64 and wraps to 0x0FFFFFFFFFFFEFFF before the constant is added.
TEST(PermutationHashTest, MixesIndexIntoTheProgramHash) {
    const u64 h = 0x0123456789ABCDEFULL;
    EXPECT_EQ(HashCombine(h, 0), h ^ ((h << 12) + (h >> 4) + 0x9e3779b9ULL));
    EXPECT_NE(HashCombine(h, 0), HashCombine(h, 1));
    // Wrapping 64-bit arithmetic.
    EXPECT_EQ(HashCombine(~0ULL, 0), ~0ULL ^ ((~0ULL << 12) + (~0ULL >> 4) + 0x9e3779b9ULL));
}

// A zeroed register file on the heap (it is 208 KiB).
struct RegsFixture : testing::Test {
    // Must stay declared before regs: members are initialised in declaration order, and regs binds
    // to the object this pointer owns.
    std::unique_ptr<AmdGpu::Regs> owned = std::make_unique<AmdGpu::Regs>();
    AmdGpu::Regs& regs = *owned;
    Shader::Profile profile{};
    // Handed to the builder as they stand, separately from the registers; a test fills in entries
    // to see them arrive in the fragment info.
    std::array<Shader::PsColorBuffer, 8> color_buffers{};
    DrawIndirectParams indirect{};

    RegsFixture() {
        // Tests set just the registers they care about and rely on zero for the others, for
        // example a zero address for an unbound depth buffer.
        regs.reg_array.fill(0);
    }
    // Converts the current registers into a new record on each call, so results can be compared
    // across register changes. The record is returned even when the builder reports false; pass ok
    // to see that result. depth_clip is the device capability given to the builder next to the
    // profile.
    Shader::RuntimeInfo Build(Shader::HwStage hw, Shader::SwStage sw, bool depth_clip = true,
                              bool* ok = nullptr) {
        Shader::RuntimeInfo info;
        const bool built = BuildRuntimeInfoFrom(info, regs, hw, sw, color_buffers, indirect,
                                                {profile, depth_clip});
        if (ok) {
            *ok = built;
        }
        return info;
    }
};

using RuntimeInfoTest = RegsFixture;
using HS = Shader::HwStage;
using SS = Shader::SwStage;

TEST_F(RuntimeInfoTest, FragmentInputsSamplesExportsAndBlending) {
    // Pins the record's size, so an added or widened member is noticed here.
    EXPECT_EQ(sizeof(Shader::RuntimeInfo), 280u);
    regs.ps_program.settings.num_vgprs = 3;
    regs.ps_program.settings.num_user_regs = 5;
    for (u32 i = 0; i < 32; ++i) {
        // Shifts each parameter by one slot, 0 to 1 and 31 back to 0, so a copied input can be
        // told from an untouched zero one. Odd inputs are flat.
        regs.ps_inputs[i].input_offset = (i + 1) % 32;
        regs.ps_inputs[i].flat_shade = i & 1;
    }
    regs.num_interp = 0;
    auto info = Build(HS::Fragment, SS::Fragment);
    // The register holds the count in groups of four, less one: (3 + 1) * 4 = 16.
    EXPECT_EQ(info.props.num_allocated_vgprs, 16u);
    EXPECT_EQ(info.props.num_user_data, 5u);
    // The register for input 0 says 1, so the zero shows that inputs at or past num_interp are not
    // copied.
    EXPECT_EQ(info.hw.fs.inputs[0].param_index, 0);

    regs.num_interp = 3;
    info = Build(HS::Fragment, SS::Fragment);
    EXPECT_EQ(info.hw.fs.num_inputs, 3u);
    EXPECT_EQ(info.hw.fs.inputs[2].param_index, 3);
    EXPECT_TRUE(info.hw.fs.inputs[1].is_flat);
    // Input 3 would read 4 if the count of 3 were ignored.
    EXPECT_EQ(info.hw.fs.inputs[3].param_index, 0);

    // A count beyond the 32 interpolants is limited to them.
    regs.num_interp = 63;
    info = Build(HS::Fragment, SS::Fragment);
    EXPECT_EQ(info.hw.fs.num_inputs, 32u);
    EXPECT_EQ(info.hw.fs.inputs[30].param_index, 31);
    EXPECT_TRUE(info.hw.fs.inputs[31].is_flat);

    // The sample count is stored as a power of two, so 2 means 4 samples. It reaches the shader
    // info only when sample coverage is set in both the enable and the address register; with one
    // of them the count stays 1.
    regs.aa_config.msaa_num_samples = 2;
    regs.ps_input_ena.sample_coverage_ena = 1;
    EXPECT_EQ(Build(HS::Fragment, SS::Fragment).hw.fs.num_samples, 1u);
    regs.ps_input_addr.sample_coverage_ena = 1;
    EXPECT_EQ(Build(HS::Fragment, SS::Fragment).hw.fs.num_samples, 4u);

    regs.depth_shader_control.z_export_enable = 1;
    regs.depth_shader_control.stencil_op_val_export_enable = 1;
    regs.depth_shader_control.coverage_to_mask_enable = 1;
    // Three enabled exports give three bits; bit 2 stays clear.
    EXPECT_EQ(Build(HS::Fragment, SS::Fragment).hw.fs.mrtz_mask, 0b1011);

    // Dual source blending is decided by target 0 alone, so a second-source factor on target 1 has
    // no effect.
    regs.blend_control[1].enable = 1;
    regs.blend_control[1].color_src_factor = AmdGpu::BlendFactor::Src1Alpha;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.dual_source_blending);
    regs.blend_control[0].enable = 1;
    // An alpha factor counts only with separate_alpha_blend set, which is why the same factor
    // gives false first and true two lines later.
    regs.blend_control[0].alpha_dst_factor = AmdGpu::BlendFactor::InvSrc1Color;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.dual_source_blending);
    regs.blend_control[0].separate_alpha_blend = 1;
    EXPECT_TRUE(Build(HS::Fragment, SS::Fragment).hw.fs.dual_source_blending);

    color_buffers[2].data_format = AmdGpu::DataFormat::Format32;
    EXPECT_EQ(Build(HS::Fragment, SS::Fragment).hw.fs.color_buffers[2].data_format,
              AmdGpu::DataFormat::Format32);

    // Identical registers give identical bytes, unused union members included.
    const auto a = Build(HS::Fragment, SS::Fragment);
    const auto b = Build(HS::Fragment, SS::Fragment);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
}

// Emulation needs the profile flag together with a register that turns clipping on. Which register
// counts depends on whether the LS stage is enabled.
TEST_F(RuntimeInfoTest, ClipDistanceEmulationFollowsProfileAndStages) {
    profile.needs_clip_distance_emulation = true;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
    regs.vs_output_control.clip_distance_enable = 1;
    EXPECT_TRUE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
    // With the LS stage on, the clip distance enable set above no longer suffices; a user clip
    // plane still switches emulation on.
    regs.stage_enable.ls_en = 1;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
    regs.clipper_control.user_clip_plane_enable = 1;
    EXPECT_TRUE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
    // The profile flag overrides the registers: both clip enables are still set here.
    profile.needs_clip_distance_emulation = false;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
}

// MapOutputs packs enabled groups of four outputs in a fixed order: misc, distances 0 to 3,
// distances 4 to 7. It returns how many groups it filled.
TEST_F(RuntimeInfoTest, MapOutputsGroupsInOrder) {
    using O = Shader::Output;
    struct Case {
        u32 control;
        u32 groups;
        std::array<Shader::OutputMap, 3> expected;
    };
    AmdGpu::VsOutputControl control{};
    control.vs_out_ccdist0_enable = 1;
    // Clip covers components 0 and 1, cull covers 1 and 2. Component 1 is in both masks and comes
    // out as clip distance 1, so clip wins over cull.
    control.clip_distance_enable = 0x3;
    control.cull_distance_enable = 0x6;
    u32 one_group;
    // The table holds the register as a plain word, so a failing case can print it.
    std::memcpy(&one_group, &control, 4);
    control.vs_out_misc_enable = 1;
    control.vs_out_ccdist1_enable = 1;
    control.use_vtx_point_size = 1;
    control.use_vtx_gs_cut_flag = 1;
    control.use_vtx_render_target_idx = 1;
    // The second distance group gets clip 5 and cull 4 and 7, with component 6 off. Clip distance
    // n has the value 15 + n and cull distance n the value 7 + n, hence O(20) for clip 5 and O(11)
    // for cull 4.
    control.clip_distance_enable |= 0x20;
    control.cull_distance_enable |= 0x90;
    u32 three_groups;
    std::memcpy(&three_groups, &control, 4);
    const Case cases[] = {
        {0, 0, {}},
        {one_group, 1, {{{O::ClipDist0, O(16), O(9), O::None}}}},
        {three_groups,
         3,
         {{{O::PointSize, O::GsCutFlag, O::RenderTargetIndex, O::None},
           {O::ClipDist0, O(16), O(9), O::None},
           {O(11), O(20), O::None, O::CullDist7}}}},
    };
    for (const Case& c : cases) {
        // Starts zeroed, so comparing the whole array also shows that entries past the returned
        // count are left alone.
        std::array<Shader::OutputMap, 3> outputs{};
        AmdGpu::VsOutputControl ctl;
        std::memcpy(&ctl, &c.control, 4);
        EXPECT_EQ(MapOutputs(outputs, ctl), c.groups);
        EXPECT_EQ(outputs, c.expected) << c.control;
    }
}

TEST_F(RuntimeInfoTest, VertexStageFromRegistersAndIndirectParams) {
    regs.vs_program.settings.num_vgprs = 3;
    regs.vgt_instance_step_rate_0 = 7;
    regs.vgt_instance_step_rate_1 = 9;
    regs.primitive_type = AmdGpu::PrimitiveType::RectList;
    regs.clipper_control.user_clip_plane_enable = 0x21;
    // The instance offset is wider than 16 bits on purpose: 0x10005 is expected back as 5, its low
    // 16 bits.
    indirect = {.vertex_sgpr_offset = 12, .instance_sgpr_offset = 0x10005};
    auto info = Build(HS::Vertex, SS::Vertex);
    EXPECT_EQ(info.props.num_allocated_vgprs, 16u);
    EXPECT_TRUE(info.hw.vs.clip_disable);
    EXPECT_TRUE(info.sw.vs.tess_emulated_primitive);
    EXPECT_EQ(info.sw.vs.step_rate_1, 9u);
    EXPECT_EQ(info.sw.vs.vertex_sgpr_offset, 12);
    EXPECT_EQ(info.sw.vs.instance_sgpr_offset, 5);
    EXPECT_EQ(info.hw.vs.user_clip_plane_mask, 0x21u);
    EXPECT_FALSE(info.hw.vs.emulate_depth_negative_one_to_one);

    // A quad list is emulated through tessellation like a rectangle list, but does not turn
    // clipping off.
    regs.primitive_type = AmdGpu::PrimitiveType::QuadList;
    // The false argument says the device cannot control depth clipping. The clip space register is
    // still zero, the -1 to 1 range, so the shader has to remap depth itself.
    info = Build(HS::Vertex, SS::Vertex, false);
    EXPECT_TRUE(info.sw.vs.tess_emulated_primitive);
    EXPECT_FALSE(info.hw.vs.clip_disable);
    EXPECT_TRUE(info.hw.vs.emulate_depth_negative_one_to_one);
    // With a 0 to 1 clip space there is nothing to remap, even without the device feature.
    regs.clipper_control.clip_space = AmdGpu::ClipSpace::ZeroToW;
    EXPECT_FALSE(Build(HS::Vertex, SS::Vertex, false).hw.vs.emulate_depth_negative_one_to_one);
}

TEST_F(RuntimeInfoTest, StagesTheBuilderLeavesToItsCaller) {
    bool ok = true;
    // The general builder returns false for these stages, yet has already recorded the hardware
    // stage. Hull and local go through BuildHullOrLocalRuntimeInfo below, compute through
    // BuildComputeRuntimeInfoFrom.
    for (const HS hw : {HS::Hull, HS::Local, HS::Compute}) {
        const auto info = Build(hw, SS::Vertex, true, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(info.hw_stage, hw);
    }
    // A geometry stage under tessellation with a topology it cannot take.
    regs.stage_enable.raw = AmdGpu::VgtStages::LsHsEsGs;
    regs.tess_config.topology = static_cast<AmdGpu::TessellationTopology>(5);
    Build(HS::Geometry, SS::Geometry, true, &ok);
    EXPECT_FALSE(ok);

    regs.hs_program.settings.num_vgprs = 1;
    regs.hs_program.settings.oc_lds_en = 1;
    regs.ls_hs_config.hs_input_control_points = 3;
    regs.ls_hs_config.hs_output_control_points = 4;
    Shader::RuntimeInfo info;
    BuildHullOrLocalRuntimeInfo(info, regs, HS::Hull, SS::TessellationControl, indirect, 0);
    // (1 + 1) * 4 = 8 registers, the same rule as for the vertex and fragment stages.
    EXPECT_EQ(info.props.num_allocated_vgprs, 8u);
    EXPECT_EQ(info.sw.tcs.num_input_control_points, 3u);
    // The thread count follows the output control points (4), not the input ones (3).
    EXPECT_EQ(info.sw.tcs.num_threads, 4u);
    EXPECT_TRUE(info.sw.tcs.offchip_lds_enable);
    // The last argument is the LS stride; it is passed through unchanged for the local stage.
    BuildHullOrLocalRuntimeInfo(info, regs, HS::Local, SS::Vertex, indirect, 48);
    EXPECT_EQ(info.hw.ls.ls_stride, 48u);
}

// Compute needs only the program registers, not the whole register file. Here the register count
// is the field times four, 3 * 4 = 12, without the extra one that the graphics stages add. Each
// lds_dwords unit stands for 512 bytes, so 2 gives 1024.
TEST_F(RuntimeInfoTest, ComputeFromProgramRegisters) {
    auto& cs = regs.cs_program;
    cs.settings.num_vgprs = 3;
    cs.settings.num_user_regs = 4;
    cs.settings.lds_dwords = 2;
    cs.settings.tgid_enable = 0b101;
    cs.settings.fp_denorm_mode32 = AmdGpu::FpDenormMode::InOutAllow;
    // Just the first value of each pair goes into the workgroup size; the 7 is there to show that
    // the second does not leak in.
    cs.num_thread_x = {64, 7};
    cs.num_thread_y = {2, 0};
    cs.num_thread_z = {1, 0};
    const auto info = BuildComputeRuntimeInfoFrom(cs);
    EXPECT_EQ(info.hw_stage, HS::Compute);
    EXPECT_EQ(info.props.num_allocated_vgprs, 12u);
    EXPECT_EQ(info.props.num_user_data, 4u);
    EXPECT_EQ(info.props.fp_denorm_mode32, AmdGpu::FpDenormMode::InOutAllow);
    EXPECT_EQ(info.hw.cs.shared_memory_size, 1024u);
    EXPECT_EQ(info.hw.cs.workgroup_size, (std::array<u32, 3>{64, 2, 1}));
    // One bit per axis from x upwards, so 0b101 enables x and z.
    EXPECT_EQ(info.hw.cs.tgid_enable, (std::array<bool, 3>{true, false, true}));
}

} // namespace
} // namespace Vulkan

namespace Vulkan {
namespace {

// A draw's register file with one live colour target and the stage results a stage refresh would
// give.
struct GraphicsKeyTest : RegsFixture {
    // What the stage callback reports as shader colour outputs. Tests change these two between
    // refreshes as if another fragment shader had been bound.
    u32 mrt_mask = 0x1;
    u32 attachments = 1;
    // Default state: no device support for sample counts that differ between attachments.
    MixedSamples mixed{};

    GraphicsKeyTest() {
        // The operation mode must not be Disable, or the key drops the colour target state these
        // tests look at.
        regs.color_control.mode = AmdGpu::OperationMode::Normal;
        regs.color_control.rop3 = AmdGpu::LogicOp::Copy;
        regs.primitive_type = AmdGpu::PrimitiveType::TriangleList;
        SetTarget(0, AmdGpu::DataFormat::Format8_8_8_8, 0, AmdGpu::SwapMode::Standard, 0xF);
    }
    void SetTarget(u32 i, AmdGpu::DataFormat format, u32 number_type, AmdGpu::SwapMode swap,
                   u32 target_mask) {
        auto& cb = regs.color_buffers[i];
        // A zero address means an unbound target, so the base keeps the address of target 0
        // non-zero as well.
        cb.base_address = 0x1000 + i;
        cb.info.format = static_cast<u32>(format);
        cb.info.number_type = number_type;
        cb.info.comp_swap = swap;
        // Each target owns four bits of the mask. For target 2 with mask 0x3, bits 8 to 11 are
        // cleared and 0x300 is set; the other targets keep theirs. target_mask must fit in four
        // bits or it would spill into the next target.
        regs.color_target_mask.raw &= ~(0xFu << (4 * i));
        regs.color_target_mask.raw |= target_mask << (4 * i);
    }
    // Refreshes a new key without a memo, so what comes back depends on the current registers and
    // mask members alone. Slots 0 and 3 hold the fragment and vertex stage hashes.
    GraphicsPipelineKey Key() {
        GraphicsPipelineKey key;
        const bool ok = RefreshGraphicsKey(key, regs, mixed, [&](GraphicsStageEntries& k) {
            k.SetStageHash(0, 0x11);
            k.SetStageHash(3, 0x33);
            k.SetColorOutputs(mrt_mask, attachments);
            return true;
        });
        EXPECT_TRUE(ok);
        return key;
    }
};

TEST_F(GraphicsKeyTest, DepthPrimitiveAndSampleFieldsFromRegisters) {
    auto key = Key();
    EXPECT_EQ(key.z_format, AmdGpu::ZFormat::Invalid);
    EXPECT_EQ(key.stencil_format, AmdGpu::StencilFormat::Invalid);
    EXPECT_EQ(key.num_samples, 1);
    EXPECT_EQ(key.depth_samples, 1);
    EXPECT_EQ(key.polygon_mode, AmdGpu::PolygonMode::Fill);
    // Clipping and clamping are on by default because their registers are disable bits, which are
    // zero here.
    EXPECT_EQ(key.depth_clip_enable, 1u);
    EXPECT_EQ(key.depth_clamp_enable, 1u);
    EXPECT_EQ(key.logic_op, AmdGpu::LogicOp::Copy);

    regs.depth_buffer.stencil_read_base = 0x20;
    regs.depth_buffer.stencil_info.format = AmdGpu::StencilFormat::Stencil8;
    // A depth format without an address leaves z_format invalid, while stencil, which has its own
    // address, is still taken.
    regs.depth_buffer.z_info.format = AmdGpu::ZFormat::Z32Float; // but no z address
    regs.depth_buffer.z_info.num_samples = 2;
    regs.polygon_control.polygon_mode_front = AmdGpu::PolygonMode::Line;
    regs.ls_hs_config.hs_input_control_points = 3;
    key = Key();
    EXPECT_EQ(key.z_format, AmdGpu::ZFormat::Invalid);
    EXPECT_EQ(key.stencil_format, AmdGpu::StencilFormat::Stencil8);
    // Sample counts are stored as powers of two: 2 gives 4.
    EXPECT_EQ(key.depth_samples, 4);
    EXPECT_EQ(key.polygon_mode, AmdGpu::PolygonMode::Fill) << "polygon mode not enabled";
    EXPECT_EQ(key.patch_control_points, 0u) << "hull stage disabled";

    // The line mode and the three control points were already in the registers; these enables are
    // what lets them into the key.
    regs.polygon_control.enable_polygon_mode = 1;
    regs.stage_enable.hs_en = 1;
    regs.depth_render_override.disable_viewport_clamp = 1;
    key = Key();
    EXPECT_EQ(key.polygon_mode, AmdGpu::PolygonMode::Line);
    EXPECT_EQ(key.patch_control_points, 3u);
    EXPECT_EQ(key.depth_clamp_enable, 0u);

    struct Clip {
        u32 near_disable, far_disable, expected;
    };
    // Vulkan has a single switch for both planes, so the key keeps depth clipping on only when
    // neither the near nor the far plane is disabled.
    for (const Clip c : {Clip{0, 0, 1}, Clip{1, 0, 0}, Clip{0, 1, 0}, Clip{1, 1, 0}}) {
        regs.clipper_control.zclip_near_disable = c.near_disable;
        regs.clipper_control.zclip_far_disable = c.far_disable;
        EXPECT_EQ(Key().depth_clip_enable, c.expected) << c.near_disable << c.far_disable;
    }
}

TEST_F(GraphicsKeyTest, ColourBuffersSwizzlesAndWriteMasks) {
    using C = AmdGpu::CompSwizzle;
    SetTarget(1, AmdGpu::DataFormat::Format8, 0, AmdGpu::SwapMode::AlternateReverse, 0x1);
    SetTarget(2, AmdGpu::DataFormat::Format8_8, 0, AmdGpu::SwapMode::Alternate, 0x3);
    SetTarget(3, AmdGpu::DataFormat::Format32, 0, AmdGpu::SwapMode::Standard, 0x1);
    mrt_mask = 0b1111;
    attachments = 4;
    // One hex digit per target, lowest first, so target 2 gets 3.
    regs.color_export_format.raw = 0x4321;
    auto key = Key();
    EXPECT_EQ(key.color_buffers[1].swizzle, AmdGpu::CompMapping::Of(C::Red, C::Zero, C::Zero, C::Zero));
    EXPECT_EQ(key.write_masks[1], 0b0001u);
    EXPECT_EQ(key.color_buffers[2].swizzle, AmdGpu::CompMapping::Of(C::Red, C::Alpha, C::Zero, C::Zero));
    // The write mask follows the swizzle: the second component of this target maps to alpha, so
    // bit 1 of the mask 0x3 moves to bit 3 and gives 0b1001.
    EXPECT_EQ(key.write_masks[2], 0b1001u);
    EXPECT_EQ(key.write_masks[0], 0xFu);
    EXPECT_EQ(static_cast<u32>(key.color_buffers[2].export_format), 3u);
    // Unorm 32-bit colour is stored as integers converted on export.
    EXPECT_EQ(key.color_buffers[3].num_format, AmdGpu::NumberFormat::Uint);
    EXPECT_EQ(key.color_buffers[3].num_conversion, AmdGpu::NumberConversion::Uint32ToUnorm);

    // Live but not written by the shader: every byte of the attachment is zero.
    mrt_mask = 0b1101;
    key = Key();
    EXPECT_EQ(WordAt(key, 184 + 8), 0u);
    EXPECT_EQ(WordAt(key, 184 + 12), 0u);
    EXPECT_EQ(key.write_masks[1], 0u);

    // Blending: kept unless the target bypasses it.
    regs.blend_control[0].enable = 1;
    // Vulkan ignores blend factors for a max operation, so the source-colour scaling asked for
    // here is carried by blend_self_scale in the attachment entry.
    regs.blend_control[0].color_func = AmdGpu::BlendFunc::Max;
    regs.blend_control[0].color_src_factor = AmdGpu::BlendFactor::SrcColor;
    regs.blend_control[0].color_dst_factor = AmdGpu::BlendFactor::DstColor;
    key = Key();
    // Blend words follow the eight attachments, 184 + 8 * 8 = 248, and hold the register bits
    // unchanged.
    EXPECT_EQ(WordAt(key, 248), WordAt(regs.blend_control[0], 0));
    EXPECT_EQ(key.color_buffers[0].blend_self_scale, 1u);
    regs.color_buffers[0].info.blend_bypass = 1;
    EXPECT_EQ(WordAt(Key(), 248), 0u);

    regs.color_control.mode = AmdGpu::OperationMode::Disable;
    key = Key();
    EXPECT_EQ(key.color_buffers[0].swizzle, AmdGpu::CompMapping{});
    EXPECT_EQ(key.write_masks[0], 0u);
    // Disabling colour output clears the state of the target, but the attachment count comes from
    // the stage callback and stays at 4.
    EXPECT_EQ(key.num_color_attachments, 4u);
}

TEST_F(GraphicsKeyTest, MixedSampleCountsNeedTheDevice) {
    SetTarget(1, AmdGpu::DataFormat::Format8_8_8_8, 0, AmdGpu::SwapMode::Standard, 0xF);
    // Powers of two again: target 0 has 4 samples and target 1 has 2.
    regs.color_buffers[0].attrib.num_fragments_log2 = 2;
    regs.color_buffers[1].attrib.num_fragments_log2 = 1;
    mrt_mask = 0b11;
    attachments = 2;
    auto key = Key();
    EXPECT_EQ(key.num_samples, 1);
    // Without device support these unequal counts fall back to 1 for every entry, unbound targets
    // included.
    EXPECT_EQ(key.color_samples, (std::array<u8, 8>{1, 1, 1, 1, 1, 1, 1, 1}));
    mixed.amd = true;
    key = Key();
    // With support each target keeps its own count, and num_samples matches the larger one.
    EXPECT_EQ(key.num_samples, 4);
    EXPECT_EQ(key.color_samples[0], 4);
    EXPECT_EQ(key.color_samples[1], 2);
}

// A memo and a key kept across draws, as the cache keeps them, give every draw the key a fresh
// conversion into a fresh key gives: no byte of an earlier draw's key survives a refresh.
TEST_F(GraphicsKeyTest, ColourMemoFollowsEveryColourRegister) {
    GraphicsKeyMemo memo;
    GraphicsPipelineKey with_memo;
    // Fills the key with a non-zero pattern, so a byte the first refresh fails to write shows up
    // in the comparison. The cast tells the compiler that overwriting a class object is intended.
    std::memset(static_cast<void*>(&with_memo), 0xA5, sizeof(with_memo));
    // Sets no stage hashes, so the refresh itself has to replace the pattern in those slots with
    // zero.
    const auto stages = [&](GraphicsStageEntries& k) {
        k.SetColorOutputs(mrt_mask, attachments);
        return true;
    };
    // The changes add up: each runs on the registers the previous ones left behind, so their order
    // matters. The empty first step checks the initial conversion.
    const std::function<void()> changes[] = {
        [] {},
        [&] { regs.blend_control[0].enable = 1; },
        [&] { regs.blend_control[0].color_src_factor = AmdGpu::BlendFactor::SrcAlpha; },
        // The blending target stops being written, then is written again.
        [&] {
            // No colour register changes in this step or the next, only the shader's outputs. A
            // memo that looked at registers alone would keep stale blend state.
            mrt_mask = 0b10;
            attachments = 2;
        },
        [&] {
            mrt_mask = 0b1;
            attachments = 1;
        },
        [&] { regs.color_buffers[0].info.blend_bypass = 1; },
        [&] { regs.color_buffers[0].info.format = 4; },
        [&] { regs.color_buffers[0].info.number_type = 7; },
        [&] { regs.color_buffers[0].info.comp_swap = AmdGpu::SwapMode::Alternate; },
        [&] { regs.color_buffers[0].attrib.num_fragments_log2 = 2; },
        [&] { regs.color_export_format.raw = 4; },
        [&] {
            SetTarget(1, AmdGpu::DataFormat::Format16_16, 7, AmdGpu::SwapMode::Standard, 0x3);
            mrt_mask = 0b11;
            attachments = 2;
        },
        [&] { regs.color_target_mask.raw = 0x31; },
        [&] { regs.color_buffers[1].base_address = 0; },
        [&] { mrt_mask = 0b01; },
        [&] { regs.color_control.mode = AmdGpu::OperationMode::Disable; },
        [&] { regs.color_control.mode = AmdGpu::OperationMode::Normal; },
    };
    for (size_t step = 0; step < std::size(changes); ++step) {
        changes[step]();
        ASSERT_TRUE(RefreshGraphicsKey(with_memo, regs, mixed, memo, stages));
        // The reference: no memo and a new key, so nothing of an earlier step can be in it.
        GraphicsPipelineKey fresh;
        ASSERT_TRUE(RefreshGraphicsKey(fresh, regs, mixed, stages));
        EXPECT_TRUE(with_memo == fresh) << "after change " << step;
    }
}

// The refresh stores only what differs from what the key already holds. A key kept across draws,
// as the cache keeps it, must still take each change of a register or stage entry that feeds it:
// every change gives a key other than the one before, and the one a refresh into a fresh key
// gives.
TEST_F(GraphicsKeyTest, KeptKeyFollowsEveryRegisterGroupAndStageEntry) {
    GraphicsKeyMemo memo;
    GraphicsPipelineKey kept;
    std::memset(static_cast<void*>(&kept), 0xA5, sizeof(kept));
    // Indexed by stage slot; zero means the stage is absent.
    std::array<u64, 6> hashes{0x11, 0, 0, 0x33, 0, 0};
    std::vector<u32> formats;
    // Like the cache's stage refresh, entries of absent stages and unused formats are not
    // set, and a draw without a fragment stage sets no colour outputs.
    const auto stages = [&](GraphicsStageEntries& k) {
        // What the stage refresh reads back never shows the previous draw's stages.
        EXPECT_EQ(k.StageHashes(), (std::array<u64, 6>{}));
        for (size_t i = 0; i < hashes.size(); ++i) {
            if (hashes[i] != 0) {
                k.SetStageHash(static_cast<u32>(i), hashes[i]);
            }
        }
        EXPECT_EQ(k.StageHashes(), hashes);
        // Only the listed formats are set. When the list shrinks from three to one, the refresh
        // has to clear slots 1 and 2 itself.
        for (size_t i = 0; i < formats.size(); ++i) {
            k.SetVertexFormat(static_cast<u32>(i), formats[i]);
        }
        // Without a fragment stage the call is left out altogether, so outputs from the previous
        // draw must be removed by the refresh.
        if (hashes[0] != 0) {
            k.SetColorOutputs(mrt_mask, attachments);
        }
        return true;
    };
    auto& db = regs.depth_buffer;
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // Applied in sequence and never undone. Each entry must alter the key given those before it:
    // mixed sample support, for example, matters only once depth has 4 samples and colour has 1.
    const Change changes[] = {
        {"depth buffer",
         [&] {
             // The address and the format go together, since either alone leaves the depth format
             // invalid.
             db.z_read_base = 0x100;
             db.z_info.format = AmdGpu::ZFormat::Z32Float;
         }},
        {"depth samples", [&] { db.z_info.num_samples = 2; }},
        {"mixed samples", [&] { mixed.amd = true; }},
        {"depth format", [&] { db.z_info.format = AmdGpu::ZFormat::Z16; }},
        {"stencil buffer",
         [&] {
             db.stencil_read_base = 0x200;
             db.stencil_info.format = AmdGpu::StencilFormat::Stencil8;
         }},
        {"viewport clamp", [&] { regs.depth_render_override.disable_viewport_clamp = 1; }},
        {"clip space", [&] { regs.clipper_control.clip_space = AmdGpu::ClipSpace::ZeroToW; }},
        {"depth clip", [&] { regs.clipper_control.zclip_near_disable = 1; }},
        {"polygon mode",
         [&] {
             regs.polygon_control.enable_polygon_mode = 1;
             regs.polygon_control.polygon_mode_front = AmdGpu::PolygonMode::Line;
         }},
        {"provoking vertex",
         [&] { regs.polygon_control.provoking_vtx_last = AmdGpu::ProvokingVtxLast::Last; }},
        {"primitive", [&] { regs.primitive_type = AmdGpu::PrimitiveType::TriangleStrip; }},
        {"hull stage",
         [&] {
             // Both are needed for a visible change: the enable with zero control points would
             // leave the key as it was, and the points without the enable are ignored.
             regs.stage_enable.hs_en = 1;
             regs.ls_hs_config.hs_input_control_points = 3;
         }},
        {"control points", [&] { regs.ls_hs_config.hs_input_control_points = 4; }},
        {"shader mask", [&] { regs.color_shader_mask.raw = 0xF; }},
        {"logic op", [&] { regs.color_control.rop3 = AmdGpu::LogicOp::Xor; }},
        {"colour target", [&] { regs.color_buffers[0].info.number_type = 4; }},
        {"geometry stage", [&] { hashes[4] = 0x44; }},
        {"geometry stage gone", [&] { hashes[4] = 0; }},
        {"vertex stage", [&] { hashes[3] = 0x34; }},
        {"vertex formats", [&] { formats = {37, 98, 109}; }},
        {"fewer vertex formats", [&] { formats = {37}; }},
        {"fragment outputs",
         [&] {
             // The shader now writes target 1, which is unbound, and no longer writes target 0, so
             // the state of target 0 has to leave the key.
             mrt_mask = 0b10;
             attachments = 2;
         }},
        {"no fragment stage",
         [&] {
             hashes[0] = 0;
             mrt_mask = 0;
             attachments = 0;
         }},
    };
    ASSERT_TRUE(RefreshGraphicsKey(kept, regs, mixed, memo, stages));
    GraphicsPipelineKey before = kept;
    for (const Change& change : changes) {
        change.apply();
        ASSERT_TRUE(RefreshGraphicsKey(kept, regs, mixed, memo, stages));
        GraphicsPipelineKey fresh;
        ASSERT_TRUE(RefreshGraphicsKey(fresh, regs, mixed, stages));
        // Equality with the fresh key catches a stale field; the difference from the previous key
        // catches a change that never reached the key at all.
        EXPECT_TRUE(kept == fresh) << change.what;
        EXPECT_FALSE(kept == before) << change.what << " left the key as it was";
        // Moves the baseline on, so the next change is measured alone and not against the starting
        // state.
        before = kept;
    }
}

// A stage refresh that fails part way leaves the key incomplete, and one memo may be moved to
// another key: the next refresh of either key still gives exactly what a fresh refresh gives.
TEST_F(GraphicsKeyTest, FailedRefreshesAndAnotherKeyLeaveNothingBehind) {
    GraphicsKeyMemo memo;
    GraphicsPipelineKey first;
    GraphicsPipelineKey second;
    std::memset(static_cast<void*>(&second), 0x5A, sizeof(second));
    bool fail = false;
    const auto stages = [&](GraphicsStageEntries& k) {
        k.SetStageHash(0, 0x11);
        if (fail) {
            // What a draw with a geometry stage and a fetch shader sets before a stage fails.
            k.SetStageHash(4, 0x44);
            k.SetVertexFormat(2, 109);
            k.SetColorOutputs(0b11, 2);
            return false;
        }
        k.SetStageHash(3, 0x33);
        k.SetColorOutputs(mrt_mask, attachments);
        return true;
    };
    GraphicsPipelineKey fresh;
    ASSERT_TRUE(RefreshGraphicsKey(fresh, regs, mixed, stages));

    ASSERT_TRUE(RefreshGraphicsKey(first, regs, mixed, memo, stages));
    EXPECT_TRUE(first == fresh);
    fail = true;
    // Only the result is checked here, because the contents of a key after a failed refresh are
    // not meant to be used.
    EXPECT_FALSE(RefreshGraphicsKey(first, regs, mixed, memo, stages));
    fail = false;
    ASSERT_TRUE(RefreshGraphicsKey(first, regs, mixed, memo, stages));
    EXPECT_TRUE(first == fresh) << "after a failed refresh";

    // The memo was last used with the first key. If it skipped writes on that basis, the fill
    // pattern would survive in this one.
    ASSERT_TRUE(RefreshGraphicsKey(second, regs, mixed, memo, stages));
    EXPECT_TRUE(second == fresh) << "a second key";
    // Back to the first key, whose bytes the memo no longer vouches for.
    std::memset(static_cast<void*>(&first), 0x77, sizeof(first));
    ASSERT_TRUE(RefreshGraphicsKey(first, regs, mixed, memo, stages));
    EXPECT_TRUE(first == fresh) << "the first key again";
}

// Viewport, depth test, blend constants, culling and depth bias are changed here. None may enter
// the key, or each new value would ask for another pipeline.
TEST_F(GraphicsKeyTest, DynamicStateLeavesTheKeyAndItsHashAlone) {
    const GraphicsPipelineKey before = Key();
    regs.viewports[0].xscale = 640.0f;
    regs.depth_control.depth_enable = 1;
    regs.blend_constants.red = 0.5f;
    regs.polygon_control.cull_back = 1;
    regs.poly_offset.front_scale = 2.0f;
    const GraphicsPipelineKey after = Key();
    EXPECT_TRUE(before == after);
    EXPECT_EQ(before.Hash(), after.Hash());
    // Hashing the raw bytes of the second key and comparing with the first shows that the two
    // match in padding as well.
    EXPECT_EQ(before.Hash(), XXH3_64bits(&after, sizeof(after)));
    // A counter-check: state that does belong to the key still changes the hash.
    regs.primitive_type = AmdGpu::PrimitiveType::TriangleStrip;
    EXPECT_NE(Key().Hash(), before.Hash());
}

} // namespace
} // namespace Vulkan
