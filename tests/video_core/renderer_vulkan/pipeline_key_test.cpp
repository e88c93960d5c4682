#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_runtime_info.h"

namespace Vulkan {
namespace {

template <typename T>
u32 WordAt(const T& record, size_t offset) {
    u32 word;
    std::memcpy(&word, reinterpret_cast<const u8*>(&record) + offset, 4);
    return word;
}

TEST(GraphicsPipelineKeyTest, FieldsLandOnTheirBytesAndTheRestIsZero) {
    GraphicsPipelineKey key;
    const GraphicsPipelineKey empty;
    EXPECT_EQ(key, empty);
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
    EXPECT_EQ(WordAt(key, 336), 0b1111u);
    EXPECT_EQ(WordAt(key, 340), 21u | (2u << 5) | (1u << 7) | (1u << 8) | (1u << 9));

    key.color_buffers[1].data_format = AmdGpu::DataFormat::Format8_8_8_8;
    key.color_buffers[1].num_format = AmdGpu::NumberFormat::Srgb;
    key.color_buffers[1].export_format = AmdGpu::ShaderExportFormat::ABGR_FP16;
    key.color_buffers[1].blend_self_scale = 1;
    key.color_buffers[1].swizzle = AmdGpu::CompMapping::Identity();
    EXPECT_EQ(WordAt(key, 192), 10u | (9u << 6) | (4u << 13) | (1u << 17));
    EXPECT_EQ(WordAt(key, 196), 0x07060504u);

    key.color_samples[7] = 4;
    key.logic_op = AmdGpu::LogicOp::Copy;
    key.mrt_mask = 0x3;
    EXPECT_EQ(reinterpret_cast<const u8*>(&key)[329], 4);
    EXPECT_EQ(WordAt(key, 316), 0xCCu);
    EXPECT_EQ(WordAt(key, 332), 3u);
    EXPECT_EQ(WordAt(key, 328) >> 16, 0u) << "padding stays zero";
}

TEST(GraphicsPipelineKeyTest, HashIsXxh3OfAllBytesAndSeesEveryByte) {
    GraphicsPipelineKey a;
    a.stage_hashes[3] = 0x1122334455667788ULL;
    a.vertex_buffer_formats[0] = static_cast<u32>(vk::Format::eR32G32B32Sfloat);
    EXPECT_EQ(std::hash<GraphicsPipelineKey>{}(a), XXH3_64bits(&a, 344));
    const GraphicsPipelineKey copy = a;
    EXPECT_EQ(std::hash<GraphicsPipelineKey>{}(copy), std::hash<GraphicsPipelineKey>{}(a));
    // A change in the last byte still separates keys.
    GraphicsPipelineKey b = a;
    b.depth_clip_enable = 1;
    EXPECT_FALSE(a == b);
    EXPECT_NE(a.Hash(), b.Hash());
}

TEST(PermutationHashTest, MixesIndexIntoTheProgramHash) {
    const u64 h = 0x0123456789ABCDEFULL;
    EXPECT_EQ(HashCombine(h, 0), h ^ ((h << 12) + (h >> 4) + 0x9e3779b9ULL));
    EXPECT_NE(HashCombine(h, 0), HashCombine(h, 1));
    // Wrapping 64-bit arithmetic.
    EXPECT_EQ(HashCombine(~0ULL, 0), ~0ULL ^ ((~0ULL << 12) + (~0ULL >> 4) + 0x9e3779b9ULL));
}

// A zeroed register file on the heap (it is 208 KiB).
struct RegsFixture : testing::Test {
    std::unique_ptr<AmdGpu::Regs> owned = std::make_unique<AmdGpu::Regs>();
    AmdGpu::Regs& regs = *owned;
    Shader::Profile profile{};
    std::array<Shader::PsColorBuffer, 8> color_buffers{};
    DrawIndirectParams indirect{};

    RegsFixture() {
        regs.reg_array.fill(0);
    }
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
    EXPECT_EQ(sizeof(Shader::RuntimeInfo), 280u);
    regs.ps_program.settings.num_vgprs = 3;
    regs.ps_program.settings.num_user_regs = 5;
    for (u32 i = 0; i < 32; ++i) {
        regs.ps_inputs[i].input_offset = (i + 1) % 32;
        regs.ps_inputs[i].flat_shade = i & 1;
    }
    regs.num_interp = 0;
    auto info = Build(HS::Fragment, SS::Fragment);
    EXPECT_EQ(info.props.num_allocated_vgprs, 16u);
    EXPECT_EQ(info.props.num_user_data, 5u);
    EXPECT_EQ(info.hw.fs.inputs[0].param_index, 0);

    regs.num_interp = 3;
    info = Build(HS::Fragment, SS::Fragment);
    EXPECT_EQ(info.hw.fs.num_inputs, 3u);
    EXPECT_EQ(info.hw.fs.inputs[2].param_index, 3);
    EXPECT_TRUE(info.hw.fs.inputs[1].is_flat);
    EXPECT_EQ(info.hw.fs.inputs[3].param_index, 0);

    // A count beyond the 32 interpolants is limited to them.
    regs.num_interp = 63;
    info = Build(HS::Fragment, SS::Fragment);
    EXPECT_EQ(info.hw.fs.num_inputs, 32u);
    EXPECT_EQ(info.hw.fs.inputs[30].param_index, 31);
    EXPECT_TRUE(info.hw.fs.inputs[31].is_flat);

    regs.aa_config.msaa_num_samples = 2;
    regs.ps_input_ena.sample_coverage_ena = 1;
    EXPECT_EQ(Build(HS::Fragment, SS::Fragment).hw.fs.num_samples, 1u);
    regs.ps_input_addr.sample_coverage_ena = 1;
    EXPECT_EQ(Build(HS::Fragment, SS::Fragment).hw.fs.num_samples, 4u);

    regs.depth_shader_control.z_export_enable = 1;
    regs.depth_shader_control.stencil_op_val_export_enable = 1;
    regs.depth_shader_control.coverage_to_mask_enable = 1;
    EXPECT_EQ(Build(HS::Fragment, SS::Fragment).hw.fs.mrtz_mask, 0b1011);

    regs.blend_control[1].enable = 1;
    regs.blend_control[1].color_src_factor = AmdGpu::BlendFactor::Src1Alpha;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.dual_source_blending);
    regs.blend_control[0].enable = 1;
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

TEST_F(RuntimeInfoTest, ClipDistanceEmulationFollowsProfileAndStages) {
    profile.needs_clip_distance_emulation = true;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
    regs.vs_output_control.clip_distance_enable = 1;
    EXPECT_TRUE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
    regs.stage_enable.ls_en = 1;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
    regs.clipper_control.user_clip_plane_enable = 1;
    EXPECT_TRUE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
    profile.needs_clip_distance_emulation = false;
    EXPECT_FALSE(Build(HS::Fragment, SS::Fragment).hw.fs.clip_distance_emulation);
}

TEST_F(RuntimeInfoTest, MapOutputsGroupsInOrder) {
    using O = Shader::Output;
    struct Case {
        u32 control;
        u32 groups;
        std::array<Shader::OutputMap, 3> expected;
    };
    AmdGpu::VsOutputControl control{};
    control.vs_out_ccdist0_enable = 1;
    control.clip_distance_enable = 0x3;
    control.cull_distance_enable = 0x6;
    u32 one_group;
    std::memcpy(&one_group, &control, 4);
    control.vs_out_misc_enable = 1;
    control.vs_out_ccdist1_enable = 1;
    control.use_vtx_point_size = 1;
    control.use_vtx_gs_cut_flag = 1;
    control.use_vtx_render_target_idx = 1;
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

    regs.primitive_type = AmdGpu::PrimitiveType::QuadList;
    info = Build(HS::Vertex, SS::Vertex, false);
    EXPECT_TRUE(info.sw.vs.tess_emulated_primitive);
    EXPECT_FALSE(info.hw.vs.clip_disable);
    EXPECT_TRUE(info.hw.vs.emulate_depth_negative_one_to_one);
    regs.clipper_control.clip_space = AmdGpu::ClipSpace::ZeroToW;
    EXPECT_FALSE(Build(HS::Vertex, SS::Vertex, false).hw.vs.emulate_depth_negative_one_to_one);
}

TEST_F(RuntimeInfoTest, StagesTheBuilderLeavesToItsCaller) {
    bool ok = true;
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
    EXPECT_EQ(info.props.num_allocated_vgprs, 8u);
    EXPECT_EQ(info.sw.tcs.num_input_control_points, 3u);
    EXPECT_EQ(info.sw.tcs.num_threads, 4u);
    EXPECT_TRUE(info.sw.tcs.offchip_lds_enable);
    BuildHullOrLocalRuntimeInfo(info, regs, HS::Local, SS::Vertex, indirect, 48);
    EXPECT_EQ(info.hw.ls.ls_stride, 48u);
}

TEST_F(RuntimeInfoTest, ComputeFromProgramRegisters) {
    auto& cs = regs.cs_program;
    cs.settings.num_vgprs = 3;
    cs.settings.num_user_regs = 4;
    cs.settings.lds_dwords = 2;
    cs.settings.tgid_enable = 0b101;
    cs.settings.fp_denorm_mode32 = AmdGpu::FpDenormMode::InOutAllow;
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
    EXPECT_EQ(info.hw.cs.tgid_enable, (std::array<bool, 3>{true, false, true}));
}

} // namespace
} // namespace Vulkan
