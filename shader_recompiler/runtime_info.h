#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/stage.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"

namespace Shader {

// The meaning of one component of an extra position export.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist7 = 22,
};
using OutputMap = std::array<Output, 4>;

struct SwTessControlRuntimeInfo {
    u32 num_input_control_points{};
    u32 num_threads{};
    u32 hs_output_cp_stride{};
    u32 ls_stride{};
    u32 hs_output_base{};
    AmdGpu::TessellationType tess_type{};

    bool IsPassthrough() const noexcept {
        return hs_output_base == 0 && ls_stride == hs_output_cp_stride && num_threads == 1;
    }
    u32 NumOutputControlPoints() const noexcept {
        return IsPassthrough() ? num_input_control_points : num_threads;
    }
};

struct SwTessEvalRuntimeInfo {
    AmdGpu::TessellationType tess_type{};
    AmdGpu::TessellationTopology tess_topology{};
    AmdGpu::TessellationPartitioning tess_partitioning{};
    u32 hs_output_cp_stride{};
};

struct HwLocalRuntimeInfo {
    u32 ls_stride{};
};

struct HwExportRuntimeInfo {
    u32 vertex_data_size{};
};

struct HwGeometryRuntimeInfo {
    AmdGpu::PrimitiveType in_primitive{};
    std::array<AmdGpu::GsOutputPrimitiveType, 4> out_primitive{};
    u32 output_vertices{};
    u32 num_invocations{};
    std::array<OutputMap, 3> outputs{};
    u32 out_vertex_data_size{};
    u32 in_vertex_data_size{};
    std::span<const u32> vs_copy;
};

struct HwVertexRuntimeInfo {
    u32 num_outputs{};
    std::array<OutputMap, 3> outputs{};
    u32 user_clip_plane_mask{};
    bool emulate_depth_negative_one_to_one{};
    bool clip_disable{};
};

struct PsInput {
    u8 param_index{};
    bool is_default{};
    bool is_flat{};
};

struct PsColorBuffer {
    AmdGpu::NumberFormat num_format{};
    bool blend_self_scale{};
};

struct HwFragmentRuntimeInfo {
    u32 num_inputs{};
    std::array<PsInput, 32> inputs{};
    std::array<PsColorBuffer, 8> color_buffers{};
    bool dual_source_blending{};
    bool clip_distance_emulation{};
    AmdGpu::PsInput addr_flags{};
    AmdGpu::ShaderExportFormat z_export_format{};
    u8 mrtz_mask{};
};

struct HwComputeRuntimeInfo {
    u32 shared_memory_size{};
    std::array<u32, 3> workgroup_size{};

    u32 NumInvocations() const noexcept {
        return workgroup_size[0] * workgroup_size[1] * workgroup_size[2];
    }
};

struct ShaderProperties {
    u32 num_allocated_vgprs{};
    AmdGpu::FpDenormMode fp_denorm_mode32{};
    AmdGpu::FpDenormMode fp_denorm_mode16_64{};
    AmdGpu::FpRoundMode fp_round_mode32{};
    AmdGpu::FpRoundMode fp_round_mode16_64{};
};

// The register-derived state one translation depends on. Only the records of the shader's own
// stages are meaningful; they are kept side by side rather than overlaid.
struct RuntimeInfo {
    SwStage sw_stage{};
    ShaderProperties props{};
    struct {
        SwTessControlRuntimeInfo tcs{};
        SwTessEvalRuntimeInfo tes{};
    } sw;
    struct {
        HwLocalRuntimeInfo ls{};
        HwExportRuntimeInfo es{};
        HwGeometryRuntimeInfo gs{};
        HwVertexRuntimeInfo vs{};
        HwFragmentRuntimeInfo fs{};
        HwComputeRuntimeInfo cs{};
    } hw;

    void InitFromTessConstants(const TessellationDataConstantBuffer& constants) {
        if (sw_stage == SwStage::TessellationControl) {
            sw.tcs.hs_output_cp_stride = constants.hs_cp_stride;
            sw.tcs.ls_stride = constants.ls_stride;
            sw.tcs.hs_output_base = constants.hs_output_base;
        } else if (sw_stage == SwStage::TessellationEval) {
            sw.tes.hs_output_cp_stride = constants.hs_cp_stride;
        }
    }
};

} // namespace Shader
