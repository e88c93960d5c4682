// Emitters that belong to the dispatch itself: phis, neutralised instructions, identities, and
// the wave-state accesses that SSA construction removes before emission.
#include <bit>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV {
namespace {

// Phis take the type their pass gave them: SSA construction uses the register types, and phi
// simplification retypes a phi to whatever value flows through it, doubles and halves included.
Id PhiType(EmitContext& ctx, IR::Type type) {
    // Stays null for a type outside the switch as well as for a float type the module never
    // declared, so the one check at the end catches both.
    Id result{};
    switch (type) {
    case IR::Type::U1:
        result = ctx.U1[1];
        break;
    case IR::Type::U8:
        result = ctx.U8;
        break;
    case IR::Type::U16:
        result = ctx.U16;
        break;
    case IR::Type::U32:
        result = ctx.U32[1];
        break;
    case IR::Type::U64:
        result = ctx.U64;
        break;
    case IR::Type::F16:
        result = ctx.F16[1];
        break;
    case IR::Type::F32:
        result = ctx.F32[1];
        break;
    case IR::Type::F64:
        result = ctx.F64[1];
        break;
    case IR::Type::U32x2:
    case IR::Type::U32x3:
    case IR::Type::U32x4:
        // The three vector types must be consecutive single bits: dividing by the x2 type gives 1,
        // 2 or 4, whose trailing zeros 0, 1 or 2 select the entry for 2, 3 or 4 components. The
        // other vector cases below rely on the same layout.
        result = ctx.U32[2 + std::countr_zero(static_cast<u32>(type) /
                                              static_cast<u32>(IR::Type::U32x2))];
        break;
    case IR::Type::F16x2:
    case IR::Type::F16x3:
    case IR::Type::F16x4:
        result = ctx.F16[2 + std::countr_zero(static_cast<u32>(type) /
                                              static_cast<u32>(IR::Type::F16x2))];
        break;
    case IR::Type::F32x2:
    case IR::Type::F32x3:
    case IR::Type::F32x4:
        result = ctx.F32[2 + std::countr_zero(static_cast<u32>(type) /
                                              static_cast<u32>(IR::Type::F32x2))];
        break;
    case IR::Type::F64x2:
    case IR::Type::F64x3:
    case IR::Type::F64x4:
        result = ctx.F64[2 + std::countr_zero(static_cast<u32>(type) /
                                              static_cast<u32>(IR::Type::F64x2))];
        break;
    default:
        break;
    }
    // Half and double types exist only in modules whose shader uses them.
    if (!result) {
        UNREACHABLE_MSG("Phi node type {}", type);
    }
    return result;
}

// Emits no instruction: the result is the id of the operand itself. An operand without an id, such
// as a void immediate, fails the assertion.
Id ForwardIdentity(EmitContext& ctx, const IR::Value& value) {
    const Id id{ctx.Def(value)};
    ASSERT_MSG(ValidId(id), "Forward identity declaration");
    return id;
}

} // Anonymous namespace

// Only the result type and the predecessor blocks are given here. The incoming values are left for
// later, since a value that arrives over a loop's back edge may not have been emitted yet.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    const size_t num_args{inst->NumArgs()};
    boost::container::small_vector<Id, 32> blocks;
    blocks.reserve(num_args);
    for (size_t index = 0; index < num_args; ++index) {
        // The label of each predecessor has to be stored as the block's definition before this
        // runs, even for blocks whose body comes later.
        blocks.push_back(Id{inst->PhiBlock(index)->Definition()});
    }
    return ctx.DeferredOpPhi(PhiType(ctx, inst->Type()), Sirit::IdList(blocks));
}

void EmitVoid(EmitContext&) {}

Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    return ForwardIdentity(ctx, value);
}

Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    return ForwardIdentity(ctx, value);
}

// Each expansion defines an emitter that fails when reached, so a wave-state access that survives
// to emission stops the build of the module instead of yielding a wrong value.
#define UNREACHABLE_WAVE_STATE(name)                                                               \
    void Emit##name(EmitContext&) {                                                                \
        UNREACHABLE_MSG("Unreachable instruction");                                                \
    }
UNREACHABLE_WAVE_STATE(GetScc)
UNREACHABLE_WAVE_STATE(GetExec)
UNREACHABLE_WAVE_STATE(GetVcc)
UNREACHABLE_WAVE_STATE(GetVccLo)
UNREACHABLE_WAVE_STATE(GetVccHi)
UNREACHABLE_WAVE_STATE(GetM0)
UNREACHABLE_WAVE_STATE(SetScc)
UNREACHABLE_WAVE_STATE(SetExec)
UNREACHABLE_WAVE_STATE(SetVcc)
UNREACHABLE_WAVE_STATE(SetVccLo)
UNREACHABLE_WAVE_STATE(SetVccHi)
UNREACHABLE_WAVE_STATE(SetM0)
#undef UNREACHABLE_WAVE_STATE

} // namespace Shader::Backend::SPIRV
