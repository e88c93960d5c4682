#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

// AcquireRelease | UniformMemory | WorkgroupMemory | AtomicCounterMemory | ImageMemory.
constexpr u32 ALL_MEMORY_SEMANTICS = 0xD48U;
// AcquireRelease | WorkgroupMemory.
constexpr u32 WORKGROUP_SEMANTICS = 0x108U;

void MemoryBarrier(EmitContext& ctx, spv::Scope scope) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(scope)), ctx.ConstU32(ALL_MEMORY_SEMANTICS));
}

} // Anonymous namespace

// A hull shader's invocations share no workgroup memory, so its barrier only synchronises
// execution.
void EmitBarrier(EmitContext& ctx) {
    const bool is_hull = ctx.hw_stage == HwStage::Hull;
    const spv::Scope memory_scope = is_hull ? spv::Scope::Invocation : spv::Scope::Workgroup;
    const u32 semantics = is_hull ? 0U : WORKGROUP_SEMANTICS;
    ctx.OpControlBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup)),
                         ctx.ConstU32(static_cast<u32>(memory_scope)), ctx.ConstU32(semantics));
}

void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Workgroup);
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    MemoryBarrier(ctx, spv::Scope::Device);
}

} // namespace Shader::Backend::SPIRV
