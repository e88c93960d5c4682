#pragma once

#include "common/types.h"

namespace Shader {

// What the host device supports and which workarounds it needs; filled once by the pipeline cache
// and only read by translation.
struct Profile {
    u32 supported_spirv{0x00010600};
    u32 subgroup_size{};
    u32 max_shared_memory_size{};
    bool support_float16{};
    bool support_float64{};
    bool supports_workgroup_explicit_memory_layout{};
    bool needs_lds_barriers{};
    bool lds_barriers_multi_wave{};
    bool wave_memory_barriers{};
    bool needs_clip_distance_emulation{};
    bool needs_buffer_offsets{};
    bool supports_trinary_minmax{};
    bool lower_left_origin_mode{};
    bool supports_image_load_store_lod{};
    bool supports_image_fp32_atomic_min_max{};
    bool supports_buffer_fp32_atomic_min_max{};
    bool supports_shader_subgroup_clock{};
    bool supports_amd_shader_explicit_vertex_parameter{};
    bool supports_fragment_shader_barycentric{};
    bool supports_shader_stencil_export{};
    bool supports_buffer_int64_atomics{};
    bool supports_shared_int64_atomics{};
    bool supports_denorm_behavior_independence{};
    bool supports_rounding_mode_independence{};
    bool support_fp16_denorm_preserve{};
    bool support_fp16_denorm_flush{};
    bool support_fp16_round_to_zero{};
    bool support_fp32_denorm_flush{};
    bool support_fp32_round_to_zero{};
    bool support_fp64_denorm_preserve{};
    bool support_fp64_denorm_flush{};
    bool support_fp64_round_to_zero{};
    bool support_fp16_signed_zero_inf_nan_preserve{};
    bool support_fp32_signed_zero_inf_nan_preserve{};
    bool support_fp64_signed_zero_inf_nan_preserve{};
};

} // namespace Shader
