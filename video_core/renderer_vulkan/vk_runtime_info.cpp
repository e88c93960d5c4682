/*
 * Turns guest GPU registers into the Shader::RuntimeInfo records that describe a shader stage. A
 * graphics stage is built in three steps on one record: it is cleared and tagged with its stages,
 * the hardware stage's part and program properties are filled in, then the logical stage's part is
 * added. The order matters, because the last step picks its fields by the stage tag that the
 * clearing wrote. Compute takes a path of its own from its program registers and returns a new
 * record. Fields that do not apply keep their cleared value, which lets records be compared byte
 * for byte.
 */
#include <algorithm>

#include "common/assert.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_runtime_info.h"

namespace Vulkan {

namespace {

using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;

// Shared by the graphics stages only; compute fills the same properties itself because its
// register count is derived differently. The 64-bit float modes also govern 16-bit floats, hence
// the joint field.
void SetProgramProps(Shader::PropsRuntimeInfo& props, const AmdGpu::ShaderProgram& program) {
    props.num_user_data = program.settings.num_user_regs;
    props.num_input_vgprs = program.settings.vgpr_comp_cnt;
    props.num_allocated_vgprs = program.NumVgprs();
    props.fp_denorm_mode32 = program.settings.fp_denorm_mode32;
    props.fp_denorm_mode16_64 = program.settings.fp_denorm_mode64;
    props.fp_round_mode32 = program.settings.fp_round_mode32;
    props.fp_round_mode16_64 = program.settings.fp_round_mode64;
}

// The alpha factors count only with separate_alpha_blend set. Without it the color factors apply
// to alpha as well, so whatever the alpha fields still hold must not turn dual-source blending on.
bool UsesDualSource(const AmdGpu::BlendControl& blend) {
    if (!blend.enable) {
        return false;
    }
    const auto dual = LiverpoolToVK::IsDualSourceBlendFactor;
    if (dual(blend.color_src_factor) || dual(blend.color_dst_factor)) {
        return true;
    }
    return blend.separate_alpha_blend && (dual(blend.alpha_src_factor) || dual(blend.alpha_dst_factor));
}

void BuildFragment(Shader::HwFragmentRuntimeInfo& fs, const AmdGpu::Regs& regs,
                   const std::array<Shader::PsColorBuffer, 8>& color_buffers,
                   const Shader::Profile& profile) {
    fs.en_flags = regs.ps_input_ena;
    fs.addr_flags = regs.ps_input_addr;
    // The register field is wider than the 32 interpolants the hardware has.
    fs.num_inputs = std::min<u32>(regs.num_interp, static_cast<u32>(fs.inputs.size()));
    fs.front_face_all_bits = regs.barycentric_control.front_face_all_bits;
    // Sample coverage must be set in both the enable and the address register; with either one
    // missing, the stage is described as single-sampled.
    const bool sample_coverage =
        regs.ps_input_ena.sample_coverage_ena && regs.ps_input_addr.sample_coverage_ena;
    // The register holds the base-2 logarithm of the sample count: 3 gives 1 << 3 = 8 samples.
    fs.num_samples = sample_coverage ? 1u << regs.aa_config.msaa_num_samples : 1u;
    fs.z_export_format = regs.z_export_format;
    const auto& dsc = regs.depth_shader_control;
    // Bit 0 is depth, bit 1 stencil, bit 2 the sample mask and bit 3 coverage-to-mask. Either
    // stencil export sets bit 1, so depth plus a stencil op value gives 1 | (1 << 1) = 3.
    fs.mrtz_mask = static_cast<u8>(
        dsc.z_export_enable |
        ((dsc.stencil_test_val_export_enable | dsc.stencil_op_val_export_enable) << 1) |
        (dsc.mask_export_enable << 2) | (dsc.coverage_to_mask_enable << 3));
    // Only the blend state of target 0 decides this; dual-source factors on the other targets are
    // not looked at.
    fs.dual_source_blending = UsesDualSource(regs.blend_control[0]);
    // Inputs from num_inputs on are left cleared, so stale interpolant registers cannot make two
    // otherwise equal records differ.
    for (u32 i = 0; i < fs.num_inputs; ++i) {
        const AmdGpu::PsInputControl& input = regs.ps_inputs[i];
        fs.inputs[i] = {
            .param_index = static_cast<u8>(input.input_offset),
            .is_default = input.use_default != 0,
            .is_flat = input.flat_shade != 0,
            .default_value = static_cast<u8>(input.default_value),
        };
    }
    fs.color_buffers = color_buffers;
    // User clip planes without a geometry stage take precedence and follow the profile even under
    // tessellation. Otherwise exported clip distances decide, and there an enabled local stage
    // turns the emulation off. If neither case holds, the flag stays as cleared.
    if (regs.clipper_control.user_clip_plane_enable != 0 && !regs.stage_enable.gs_en) {
        fs.clip_distance_emulation = profile.needs_clip_distance_emulation;
    } else if (regs.vs_output_control.clip_distance_enable != 0) {
        fs.clip_distance_emulation =
            regs.stage_enable.ls_en != 0 ? false : profile.needs_clip_distance_emulation;
    }
}

// The geometry stage's input primitive; false for a tessellation topology it cannot take.
bool GeometryInputPrimitive(const AmdGpu::Regs& regs, AmdGpu::PrimitiveType& primitive) {
    // The whole enable field is compared: only with all four stages running does the geometry
    // stage read the tessellator's output. In any other combination its input is the draw's own
    // primitive type.
    if (regs.stage_enable.raw != AmdGpu::VgtStages::LsHsEsGs) {
        primitive = regs.primitive_type;
        return true;
    }
    switch (static_cast<u32>(regs.tess_config.topology)) {
    case static_cast<u32>(AmdGpu::TessellationTopology::Point):
        primitive = AmdGpu::PrimitiveType::PointList;
        return true;
    case static_cast<u32>(AmdGpu::TessellationTopology::Line):
        primitive = AmdGpu::PrimitiveType::LineList;
        return true;
    // Both windings give the same list type; the winding itself is not passed on here.
    case static_cast<u32>(AmdGpu::TessellationTopology::TriangleCw):
    case static_cast<u32>(AmdGpu::TessellationTopology::TriangleCcw):
        primitive = AmdGpu::PrimitiveType::TriangleList;
        return true;
    default:
        return false;
    }
}

// On false, the output map, vertex count and invocation count are already written while the later
// fields are still cleared, so the record must not be used.
bool BuildGeometry(Shader::HwGeometryRuntimeInfo& gs, const AmdGpu::Regs& regs) {
    gs.num_outputs = MapOutputs(gs.outputs, regs.vs_output_control);
    gs.output_vertices = regs.vgt_gs_max_vert_out;
    // With instancing disabled the count field is ignored and the shader runs once per primitive.
    gs.num_invocations = regs.vgt_gs_instance_cnt.IsEnabled() ? regs.vgt_gs_instance_cnt.count : 1;
    if (!GeometryInputPrimitive(regs, gs.in_primitive)) {
        return false;
    }
    for (u32 stream = 0; stream < 4; ++stream) {
        gs.out_primitive[stream] = regs.vgt_gs_out_prim_type.GetPrimitiveType(stream);
    }
    gs.mode = static_cast<u32>(regs.vgt_gs_mode.mode);
    // The export stage takes its vertex size from this same register, which keeps the writer and
    // the reader of the ring in agreement.
    gs.in_vertex_data_size = regs.vgt_esgs_ring_itemsize;
    gs.out_vertex_data_size = regs.vgt_gs_vert_itemsize[0];
    // While a geometry stage is active, the vertex program is the copy shader that exports the
    // geometry output. Its code is read here through its guest address, so that memory must be
    // readable during the call.
    const u32* copy_code = regs.vs_program.Address<const u32*>();
    const AmdGpu::BinaryInfo header = AmdGpu::SearchBinaryInfo(copy_code);
    // The header gives the length in bytes, the record wants 32-bit words: 256 bytes become 64.
    gs.vs_copy = {copy_code, u64{header.length} / 4};
    gs.vs_copy_hash = header.shader_hash;
    return true;
}

// Kept apart from the hardware stage because one logical stage can run on several: a vertex shader
// may be a hardware vertex, local or export stage. Requires out.sw_stage to be set already. Stages
// without a case, such as fragment, add nothing.
void BuildLogicalStage(Shader::RuntimeInfo& out, const AmdGpu::Regs& regs,
                       const DrawIndirectParams& indirect) {
    switch (out.sw_stage) {
    case SwStage::TessellationControl:
        out.sw.tcs.num_input_control_points = regs.ls_hs_config.hs_input_control_points;
        out.sw.tcs.num_threads = regs.ls_hs_config.hs_output_control_points;
        out.sw.tcs.tess_type = regs.tess_config.type;
        out.sw.tcs.offchip_lds_enable = regs.hs_program.settings.oc_lds_en != 0;
        break;
    case SwStage::TessellationEval:
        out.sw.tes.tess_type = regs.tess_config.type;
        out.sw.tes.tess_topology = regs.tess_config.topology;
        out.sw.tes.tess_partitioning = regs.tess_config.partitioning;
        break;
    case SwStage::Vertex:
        out.sw.vs.step_rate_0 = regs.vgt_instance_step_rate_0;
        out.sw.vs.step_rate_1 = regs.vgt_instance_step_rate_1;
        out.sw.vs.vertex_sgpr_offset = indirect.vertex_sgpr_offset;
        out.sw.vs.instance_sgpr_offset = static_cast<u16>(indirect.instance_sgpr_offset);
        // Vulkan has no rectangle-list or quad-list topology, so the vertex stage has to know when
        // its draw uses one.
        out.sw.vs.tess_emulated_primitive = regs.primitive_type == AmdGpu::PrimitiveType::RectList ||
                                            regs.primitive_type == AmdGpu::PrimitiveType::QuadList;
        break;
    default:
        break;
    }
}

} // namespace

// Enabled groups are packed without gaps, in the order misc, distances 0 to 3, distances 4 to 7.
// With only the last enabled, distances 4 to 7 land in outputs[0] and the result is 1. Three
// groups at most match the span's fixed extent.
u32 MapOutputs(std::span<Shader::OutputMap, 3> outputs, const AmdGpu::VsOutputControl& control) {
    u32 group = 0;
    if (control.vs_out_misc_enable) {
        auto& slots = outputs[group++];
        slots[0] = control.use_vtx_point_size ? Output::PointSize : Output::None;
        // Edge flag and cut flag share this slot; the edge flag wins if both are set. The next
        // slot likewise prefers the kill flag to the render target index.
        slots[1] = control.use_vtx_edge_flag     ? Output::EdgeFlag
                   : control.use_vtx_gs_cut_flag ? Output::GsCutFlag
                                                 : Output::None;
        slots[2] = control.use_vtx_kill_flag           ? Output::KillFlag
                   : control.use_vtx_render_target_idx ? Output::RenderTargetIndex
                                                       : Output::None;
        slots[3] = control.use_vtx_viewport_idx ? Output::ViewportIndex : Output::None;
    }
    // The clip bit wins over the cull bit of the same distance.
    const auto distances = [&](u32 first) {
        auto& slots = outputs[group++];
        for (u32 k = 0; k < 4; ++k) {
            const u32 d = first + k;
            // Relies on the eight clip and the eight cull enumerators each being consecutive:
            // first = 4 and k = 1 give d = 5, hence ClipDist0 + 5.
            slots[k] = control.IsClipDistEnabled(d)
                           ? static_cast<Output>(static_cast<u32>(Output::ClipDist0) + d)
                       : control.IsCullDistEnabled(d)
                           ? static_cast<Output>(static_cast<u32>(Output::CullDist0) + d)
                           : Output::None;
        }
    };
    if (control.vs_out_ccdist0_enable) {
        distances(0);
    }
    if (control.vs_out_ccdist1_enable) {
        distances(4);
    }
    return group;
}

bool BuildRuntimeInfoFrom(Shader::RuntimeInfo& out, const AmdGpu::Regs& regs, HwStage hw_stage,
                          SwStage sw_stage,
                          const std::array<Shader::PsColorBuffer, 8>& color_buffers,
                          const DrawIndirectParams& indirect, const RuntimeInfoHost& host) {
    // Comes before the stage switch, so even a rejected stage leaves `out` cleared and tagged,
    // with nothing left from its previous use.
    ClearRuntimeInfo(out, hw_stage, sw_stage);
    switch (hw_stage) {
    case HwStage::Fragment:
        SetProgramProps(out.props, regs.ps_program);
        BuildFragment(out.hw.fs, regs, color_buffers, host.profile);
        break;
    case HwStage::Vertex: {
        SetProgramProps(out.props, regs.vs_program);
        auto& vs = out.hw.vs;
        vs.user_clip_plane_mask = regs.clipper_control.user_clip_plane_enable;
        vs.num_outputs = MapOutputs(vs.outputs, regs.vs_output_control);
        // Vulkan clips depth to 0..W by default. The shader must convert only if the guest uses
        // -W..W and the device cannot be switched to that range.
        vs.emulate_depth_negative_one_to_one =
            !host.depth_clip_control &&
            regs.clipper_control.clip_space == AmdGpu::ClipSpace::MinusWToW;
        vs.clip_disable = regs.IsClipDisabled();
        break;
    }
    case HwStage::Geometry:
        SetProgramProps(out.props, regs.gs_program);
        if (!BuildGeometry(out.hw.gs, regs)) {
            return false;
        }
        break;
    case HwStage::Export:
        SetProgramProps(out.props, regs.es_program);
        out.hw.es.vertex_data_size = regs.vgt_esgs_ring_itemsize;
        break;
    default:
        return false;
    }
    BuildLogicalStage(out, regs, indirect);
    return true;
}

// Accepts only the hull and local stages; any other is a caller's error and hits the unreachable
// check. The stride is a parameter because it comes from the tessellation constants, not from
// these registers.
void BuildHullOrLocalRuntimeInfo(Shader::RuntimeInfo& out, const AmdGpu::Regs& regs,
                                 HwStage hw_stage, SwStage sw_stage,
                                 const DrawIndirectParams& indirect, u32 ls_stride) {
    ClearRuntimeInfo(out, hw_stage, sw_stage);
    switch (hw_stage) {
    case HwStage::Hull:
        SetProgramProps(out.props, regs.hs_program);
        break;
    case HwStage::Local:
        SetProgramProps(out.props, regs.ls_program);
        out.hw.ls.ls_stride = ls_stride;
        break;
    default:
        UNREACHABLE_MSG("Stage {} is not a hull or local stage", hw_stage);
    }
    BuildLogicalStage(out, regs, indirect);
}

// Needs neither the graphics register file nor the logical-stage step. The register count is a
// plain multiple of four: num_vgprs = 5 gives 20.
Shader::RuntimeInfo BuildComputeRuntimeInfoFrom(const AmdGpu::ComputeProgram& program) {
    Shader::RuntimeInfo info(HwStage::Compute, SwStage::Compute);
    const auto& settings = program.settings;
    info.props.num_user_data = settings.num_user_regs;
    info.props.num_input_vgprs = 0;
    // Unlike the graphics stages, not (num_vgprs + 1) * 4.
    info.props.num_allocated_vgprs = settings.num_vgprs * 4;
    info.props.fp_denorm_mode32 = settings.fp_denorm_mode32;
    info.props.fp_denorm_mode16_64 = settings.fp_denorm_mode64;
    info.props.fp_round_mode32 = settings.fp_round_mode32;
    info.props.fp_round_mode16_64 = settings.fp_round_mode64;
    info.hw.cs.shared_memory_size = program.SharedMemSize();
    info.hw.cs.workgroup_size = {program.num_thread_x.full, program.num_thread_y.full,
                                 program.num_thread_z.full};
    for (u32 i = 0; i < 3; ++i) {
        info.hw.cs.tgid_enable[i] = program.IsTgidEnabled(i);
    }
    return info;
}

} // namespace Vulkan
