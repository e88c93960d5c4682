#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/stage.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"

namespace Shader {

// The meaning of one vertex-output slot of the extra position exports.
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

// How one colour target takes a fragment shader's export. Part of the stored pipeline keys and
// runtime infos: the formats fill bytes 0-2, the swizzle bytes 3-6, byte 7 stays zero.
struct PsColorBuffer {
    AmdGpu::DataFormat data_format : 6;
    AmdGpu::NumberFormat num_format : 4;
    AmdGpu::NumberConversion num_conversion : 3;
    AmdGpu::ShaderExportFormat export_format : 4;
    u32 blend_self_scale : 1;
    u32 : 6;
    AmdGpu::CompMapping swizzle;
};
static_assert(sizeof(PsColorBuffer) == 8);
static_assert(offsetof(PsColorBuffer, swizzle) == 3);

struct PropsRuntimeInfo {
    AmdGpu::FpDenormMode fp_denorm_mode32;
    AmdGpu::FpDenormMode fp_denorm_mode16_64;
    AmdGpu::FpRoundMode fp_round_mode32;
    AmdGpu::FpRoundMode fp_round_mode16_64;
    u32 num_user_data;
    u32 num_input_vgprs;
    u32 num_allocated_vgprs;
};

struct SwVertexRuntimeInfo {
    u32 step_rate_0;
    u32 step_rate_1;
    // Shader register offsets an indirect draw writes its base vertex and instance to; 0: none.
    u16 vertex_sgpr_offset;
    u16 instance_sgpr_offset;
    bool tess_emulated_primitive;
};

struct SwTessControlRuntimeInfo {
    u32 num_input_control_points;
    u32 num_threads;
    u32 hs_output_cp_stride;
    u32 ls_stride;
    u32 hs_output_base;
    AmdGpu::TessellationType tess_type;
    bool offchip_lds_enable;

    bool IsPassthrough() const {
        return hs_output_base == 0 && ls_stride == hs_output_cp_stride && num_threads == 1;
    }
    u32 NumOutputControlPoints() const {
        return IsPassthrough() ? num_input_control_points : num_threads;
    }
};

struct SwTessEvalRuntimeInfo {
    AmdGpu::TessellationType tess_type;
    AmdGpu::TessellationTopology tess_topology;
    AmdGpu::TessellationPartitioning tess_partitioning;
    u32 hs_output_cp_stride;
};

struct HwLocalRuntimeInfo {
    u32 ls_stride;
};

struct HwExportRuntimeInfo {
    u32 vertex_data_size;
};

struct HwVertexRuntimeInfo {
    u32 num_outputs;
    std::array<OutputMap, 3> outputs;
    u32 user_clip_plane_mask;
    bool emulate_depth_negative_one_to_one;
    bool clip_disable;
};

// Guest code the record refers to; a plain pointer and length so that the record stays trivial.
struct GuestCode {
    const u32* data;
    u64 size;

    operator std::span<const u32>() const {
        return {data, static_cast<size_t>(size)};
    }
};

struct HwGeometryRuntimeInfo {
    u32 num_outputs;
    std::array<OutputMap, 3> outputs;
    u32 output_vertices;
    u32 num_invocations;
    u32 in_vertex_data_size;
    u32 out_vertex_data_size;
    AmdGpu::PrimitiveType in_primitive;
    std::array<AmdGpu::GsOutputPrimitiveType, 4> out_primitive;
    u32 mode;
    GuestCode vs_copy;
    u64 vs_copy_hash;
};

struct HwFragmentRuntimeInfo {
    struct PsInput {
        u8 param_index;
        bool is_default;
        bool is_flat;
        u8 default_value;

        // A constant input that needs no interpolated variable.
        bool IsDefault() const {
            return is_default && !is_flat;
        }
    };

    u32 num_inputs;
    std::array<PsInput, 32> inputs;
    std::array<PsColorBuffer, 8> color_buffers;
    AmdGpu::PsInput en_flags;
    AmdGpu::PsInput addr_flags;
    u32 num_samples;
    AmdGpu::ShaderExportFormat z_export_format;
    u8 mrtz_mask;
    bool front_face_all_bits;
    bool dual_source_blending;
    bool clip_distance_emulation;
};

struct HwComputeRuntimeInfo {
    u32 shared_memory_size;
    std::array<u32, 3> workgroup_size;
    std::array<bool, 3> tgid_enable;
};

// The register state a translation depends on beyond the shader's code. Callers zero it before
// filling it, so that its bytes (unused union members included) identify it.
struct RuntimeInfo {
    RuntimeInfo() noexcept {
        std::memset(static_cast<void*>(this), 0, sizeof(RuntimeInfo));
    }
    RuntimeInfo(HwStage hw_stage_, SwStage sw_stage_) noexcept : RuntimeInfo() {
        hw_stage = hw_stage_;
        sw_stage = sw_stage_;
    }

    void InitFromTessConstants(const TessellationDataConstantBuffer& constants) {
        if (sw_stage == SwStage::TessellationControl) {
            sw.tcs.hs_output_cp_stride = constants.hs_cp_stride;
            sw.tcs.ls_stride = constants.ls_stride;
            sw.tcs.hs_output_base = constants.hs_output_base;
        } else if (sw_stage == SwStage::TessellationEval) {
            sw.tes.hs_output_cp_stride = constants.hs_cp_stride;
        }
    }

    HwStage hw_stage;
    SwStage sw_stage;
    PropsRuntimeInfo props;
    union {
        SwVertexRuntimeInfo vs;
        SwTessControlRuntimeInfo tcs;
        SwTessEvalRuntimeInfo tes;
    } sw;
    union {
        HwLocalRuntimeInfo ls;
        HwExportRuntimeInfo es;
        HwVertexRuntimeInfo vs;
        HwGeometryRuntimeInfo gs;
        HwFragmentRuntimeInfo fs;
        HwComputeRuntimeInfo cs;
    } hw;
};
static_assert(std::is_trivially_copyable_v<RuntimeInfo>);

} // namespace Shader
