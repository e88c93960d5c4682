#pragma once

#include <array>
#include <span>

#include "common/types.h"
#include "shader_recompiler/stage.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"

namespace Shader {

// Per-component meaning of a vertex-stage output slot.
enum class Output : u8 {
    None = 0,
    ClipDist0 = 15,
    ClipDist1 = 16,
    ClipDist2 = 17,
    ClipDist3 = 18,
    ClipDist4 = 19,
    ClipDist5 = 20,
    ClipDist6 = 21,
    ClipDist7 = 22,
};
using OutputMap = std::array<Output, 4>;

// How a colour attachment is exported and stored: a byte format shared with the pipeline key.
struct PsColorBuffer {
    u32 data_format : 6;
    u32 num_format : 4;
    u32 num_conversion : 3;
    u32 export_format : 4;
    u32 blend_self_scale : 1;
    u32 : 6;
    u32 swizzle_r : 8;
    u8 swizzle_g;
    u8 swizzle_b;
    u8 swizzle_a;
    u8 unused;

    AmdGpu::NumberFormat GetNumberFmt() const {
        return static_cast<AmdGpu::NumberFormat>(num_format);
    }
};
static_assert(sizeof(PsColorBuffer) == 8);

struct StageProperties {
    u32 num_allocated_vgprs{};
    AmdGpu::FpDenormMode fp_denorm_mode32{};
    AmdGpu::FpDenormMode fp_denorm_mode16_64{};
    AmdGpu::FpRoundMode fp_round_mode32{};
    AmdGpu::FpRoundMode fp_round_mode16_64{};
};

struct SwTessControlRuntimeInfo {
    u32 num_input_control_points{};
    u32 num_threads{};
    u32 hs_output_cp_stride{};
    u32 ls_stride{};
    u32 hs_output_base{};
    AmdGpu::TessellationType tess_type{};

    bool IsPassthrough() const {
        return hs_output_base == 0 && ls_stride == hs_output_cp_stride && num_threads == 1;
    }
    u32 NumOutputControlPoints() const {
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
    std::span<const u32> vs_copy{};
};

struct HwVertexRuntimeInfo {
    u32 num_outputs{};
    std::array<OutputMap, 3> outputs{};
    u32 user_clip_plane_mask{};
    bool emulate_depth_negative_one_to_one{};
    bool clip_disable{};
};

struct HwFragmentRuntimeInfo {
    struct PsInput {
        u8 param_index{};
        bool is_default{};
        bool is_flat{};
        u8 default_value{};

        // A default that is not flat needs no interpolated input at all.
        bool IsDefault() const {
            return is_default && !is_flat;
        }
    };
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
};

// The register-derived state of one shader stage.
struct RuntimeInfo {
    SwStage sw_stage{};
    StageProperties props{};
    struct {
        SwTessControlRuntimeInfo tcs{};
        SwTessEvalRuntimeInfo tes{};
    } sw{};
    struct {
        HwLocalRuntimeInfo ls{};
        HwExportRuntimeInfo es{};
        HwGeometryRuntimeInfo gs{};
        HwVertexRuntimeInfo vs{};
        HwFragmentRuntimeInfo fs{};
        HwComputeRuntimeInfo cs{};
    } hw{};

    RuntimeInfo() = default;
    explicit RuntimeInfo(SwStage stage) : sw_stage{stage} {}
};

} // namespace Shader
