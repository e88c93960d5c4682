#pragma once

#include <array>
#include <span>

#include "common/types.h"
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
