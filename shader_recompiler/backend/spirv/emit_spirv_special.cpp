/*
 * Emits the instructions that frame a shader body or steer its invocation: prologue and epilogue
 * work, discards, geometry emission, debug prints and the clock. The prologue has the context emit
 * loads that need a function body, and later emitters reuse their ids. The epilogue adjusts the
 * position of hardware vertex shaders according to the runtime info.
 */
#include <algorithm>
#include <array>
#include <span>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV {

void EmitPrologue(EmitContext& ctx) {
    if (ctx.hw_stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ctx.info.loads.GetAny(IR::Attribute::WorkgroupIndex)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

void EmitEpilogue(EmitContext& ctx) {
    if (ctx.hw_stage != HwStage::Vertex) {
        return;
    }
    if (ctx.runtime_info.hw.vs.emulate_depth_negative_one_to_one) {
        ConvertDepthMode(ctx);
    }
    if (ctx.runtime_info.hw.vs.clip_disable) {
        ConvertPositionToClipSpace(ctx);
    }
}

// Discarding demotes the invocation to a helper rather than ending it, so that derivatives in
// its quad stay defined.
void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocationEXT();
}

void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id demote_label = ctx.OpLabel();
    const Id merge_label = ctx.OpLabel();
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    // The demoted path also branches to the merge block, because the invocation carries on as a
    // helper.
    ctx.OpBranchConditional(condition, demote_label, merge_label);
    ctx.AddLabel(demote_label);
    ctx.OpDemoteToHelperInvocationEXT();
    ctx.OpBranch(merge_label);
    ctx.AddLabel(merge_label);
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3) {
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    // The instruction's flags hold the argument count; the clamp to 4 keeps the span inside
    // `args`.
    const u32 count = std::min(inst->Flags<u32>(), static_cast<u32>(args.size()));
    ctx.OpDebugPrintf(format, std::span<const Id>{args.data(), count});
}

Id EmitMemtime(EmitContext& ctx) {
    // Without the subgroup clock each read gives the constant 1, so the difference of two reads is
    // 0.
    if (ctx.profile.supports_shader_subgroup_clock) {
        return ctx.OpReadClockKHR(ctx.U64, ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup)));
    }
    return ctx.u64_one_value;
}

Id EmitWarpId(EmitContext&) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
