#pragma once

#include "common/types.h"

namespace Shader::IR {

// Flags word of buffer instructions and ReadConstBuffer. Instructions are created with its low
// 32 bits only; pc and flatbuf_off_dw are filled in later by the passes.
union BufferInstInfo {
    u64 raw{};
    struct {
        u64 index_enable : 1;
        u64 voffset_enable : 1;
        u64 inst_offset : 12;
        u64 system_coherent : 1;
        u64 globally_coherent : 1;
        u64 typed : 1;
        u64 inst_data_fmt : 4;
        u64 inst_num_fmt : 3;
        u64 sharp_source : 1;
        u64 : 7;
        u64 pc : 16;
        u64 flatbuf_off_dw : 16;
    };
};
static_assert(sizeof(BufferInstInfo) == 8);

// Flags word of image instructions; it is 32 bits, so every field reaches the instruction.
union TextureInstInfo {
    u32 raw{};
    struct {
        u32 is_depth : 1;
        u32 has_bias : 1;
        u32 has_lod_clamp : 1;
        u32 force_level0 : 1;
        u32 has_lod : 1;
        u32 has_offset : 1;
        u32 gather_comp : 2;
        u32 has_derivatives : 1;
        u32 is_array : 1;
        u32 is_unnormalized : 1;
        u32 is_gather : 1;
        u32 is_r128 : 1;
        u32 : 3;
        u32 pc : 16;
    };
};
static_assert(sizeof(TextureInstInfo) == 4);

} // namespace Shader::IR
