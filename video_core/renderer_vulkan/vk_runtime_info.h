#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <emmintrin.h>

#include "common/types.h"
#include "common/zero_fill.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/registers.h"

namespace Vulkan {

// The user-data offsets through which an indirect draw passes its vertex and instance offsets to
// the shaders; 0 for direct draws.
struct DrawIndirectParams {
    u16 vertex_sgpr_offset;
    u32 instance_sgpr_offset;
};

// What the runtime-info builder reads of the host beyond the registers.
struct RuntimeInfoHost {
    const Shader::Profile& profile;
    bool depth_clip_control; // the device can take clip-space depth in [-1, 1]
};

// Runtime infos are cleared, copied and compared for every stage of every draw. At their size the
// compiler makes string instructions of memset and memcpy, whose start-up costs more than the
// move itself, so these move them with plain vector instructions.
namespace RuntimeInfoChunks {
constexpr size_t Size = sizeof(Shader::RuntimeInfo);
static_assert(Size % 16 == 8);

template <typename Chunk>
[[gnu::always_inline]] inline void ForEachChunk(Chunk&& chunk) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (chunk(I * 16), ...);
    }(std::make_index_sequence<Size / 16>{});
}
} // namespace RuntimeInfoChunks

// Sets `out` to Shader::RuntimeInfo(hw_stage, sw_stage).
inline void ClearRuntimeInfo(Shader::RuntimeInfo& out, Shader::HwStage hw_stage,
                             Shader::SwStage sw_stage) {
    Common::ZeroFill(out);
    out.hw_stage = hw_stage;
    out.sw_stage = sw_stage;
}

// Copies the bytes of a runtime info from `src` (a runtime info or a record of its bytes).
inline void CopyRuntimeInfo(Shader::RuntimeInfo& to, const u8* src) {
    u8* const dst = reinterpret_cast<u8*>(&to);
    RuntimeInfoChunks::ForEachChunk([&](size_t at) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at)));
    });
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + RuntimeInfoChunks::Size - 8),
                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + RuntimeInfoChunks::Size - 8)));
}

inline void CopyRuntimeInfo(Shader::RuntimeInfo& to, const Shader::RuntimeInfo& from) {
    CopyRuntimeInfo(to, reinterpret_cast<const u8*>(&from));
}

// Whether the two are equal byte for byte.
inline bool SameRuntimeInfo(const Shader::RuntimeInfo& a, const Shader::RuntimeInfo& b) {
    const u8* const x = reinterpret_cast<const u8*>(&a);
    const u8* const y = reinterpret_cast<const u8*>(&b);
    __m128i difference = _mm_xor_si128(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + RuntimeInfoChunks::Size - 8)),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + RuntimeInfoChunks::Size - 8)));
    RuntimeInfoChunks::ForEachChunk([&](size_t at) {
        difference = _mm_or_si128(
            difference, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + at)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + at))));
    });
    return _mm_movemask_epi8(_mm_cmpeq_epi8(difference, _mm_setzero_si128())) == 0xFFFF;
}

// Output slots of a vertex or geometry stage from the vertex-output control register; returns the
// number of groups written. Groups past it are left as they are.
u32 MapOutputs(std::span<Shader::OutputMap, 3> outputs, const AmdGpu::VsOutputControl& control);

// Runtime info of a fragment, vertex, export or geometry stage from a register file. False for the
// hull, local and compute stages and for a geometry stage under an unusable tessellation topology;
// `out` then holds only the stage fields and what was set before.
bool BuildRuntimeInfoFrom(Shader::RuntimeInfo& out, const AmdGpu::Regs& regs,
                          Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                          const std::array<Shader::PsColorBuffer, 8>& color_buffers,
                          const DrawIndirectParams& indirect, const RuntimeInfoHost& host);

// Runtime info of a compute shader from its program registers.
Shader::RuntimeInfo BuildComputeRuntimeInfoFrom(const AmdGpu::ComputeProgram& program);

// Program properties and logical-stage fields for the hull and local stages, which the builder
// above leaves to its caller. `ls_stride` is the local stage's stride from the tessellation
// constants.
void BuildHullOrLocalRuntimeInfo(Shader::RuntimeInfo& out, const AmdGpu::Regs& regs,
                                 Shader::HwStage hw_stage, Shader::SwStage sw_stage,
                                 const DrawIndirectParams& indirect, u32 ls_stride);

} // namespace Vulkan
