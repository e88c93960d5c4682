#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

Id SubgroupScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
}

// A 64-bit lane mask widened to the four words of a SPIR-V ballot.
Id BallotMask(EmitContext& ctx, Id mask) {
    const Id words = ctx.OpBitcast(ctx.U32[2], mask);
    return ctx.OpCompositeConstruct(ctx.U32[4], words, ctx.u32_zero_value, ctx.u32_zero_value);
}

// The lane index; the input is declared here when no lane-id read asked for it earlier, so that a
// lane write can pick its lane whatever else the shader does.
Id LaneIndex(EmitContext& ctx) {
    if (!Sirit::ValidId(ctx.subgroup_local_invocation_id)) {
        ctx.AddCapability(spv::Capability::GroupNonUniform);
        const Id id = ctx.DefineInput(ctx.U32[1], std::nullopt,
                                      spv::BuiltIn::SubgroupLocalInvocationId);
        if (ctx.sw_stage != SwStage::Vertex) {
            ctx.Decorate(id, spv::Decoration::Flat);
        }
        ctx.Name(id, "subgroup_local_invocation_id");
        ctx.subgroup_local_invocation_id = id;
    }
    return ctx.OpLoad(ctx.U32[1], ctx.subgroup_local_invocation_id);
}

} // Anonymous namespace

Id EmitLaneId(EmitContext& ctx) {
    return LaneIndex(ctx);
}

Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitReadFirstLane(EmitContext& ctx, Id value) {
    return ctx.OpGroupNonUniformBroadcastFirst(ctx.U32[1], SubgroupScope(ctx), value);
}

Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

Id EmitShuffle(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.U32[1], SubgroupScope(ctx), value, mask);
}

// The lane of the register named by `lane` takes the new value; every other lane keeps its own.
// The lane comes from a scalar operand, which may be a register as well as a constant.
Id EmitWriteLane(EmitContext& ctx, Id value, Id write_value, Id lane) {
    const Id is_lane = ctx.OpIEqual(ctx.U1[1], LaneIndex(ctx), lane);
    return ctx.OpSelect(ctx.U32[1], is_lane, write_value, value);
}

Id EmitBallot(EmitContext& ctx, Id bit) {
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), bit);
    return ctx.OpBitcast(ctx.U64, ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, 0U, 1U));
}

Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], SubgroupScope(ctx), BallotMask(ctx, mask));
}

Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformInverseBallot(ctx.U1[1], SubgroupScope(ctx), BallotMask(ctx, mask));
}

// No usage flag asks for the vote capability, so the one instruction that needs it declares it.
Id EmitGroupAny(EmitContext& ctx, Id bit) {
    ctx.AddCapability(spv::Capability::GroupNonUniformVote);
    return ctx.OpGroupNonUniformAny(ctx.U1[1], SubgroupScope(ctx), bit);
}

} // namespace Shader::Backend::SPIRV
