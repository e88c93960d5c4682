/*
 * Translates the IR's floating-point operations into SPIR-V, usually with one instruction per
 * emitter. Emitters that receive the IR instruction pass their result through Decorate, which
 * forbids contraction; the others return the bare operation. Where the device lacks three-operand
 * minimum, maximum and median, they are assembled from two-operand steps. Comparisons and the NaN
 * and infinity tests yield a boolean id.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

// Guest arithmetic rounds every operation on its own; a fused multiply-add formed by the driver
// would change results that the game compares bit for bit.
Id Decorate(EmitContext& ctx, IR::Inst*, Id op) {
    // The decoration attaches to a result id, which is why callers emit the operation first and
    // hand over its id. The same id is returned, so the call can wrap an operation in place.
    ctx.Decorate(op, spv::Decoration::NoContraction);
    return op;
}

Id F64Const(EmitContext& ctx, f64 value) {
    return ctx.Constant(ctx.F64[1], value);
}

} // Anonymous namespace

Id EmitFPAbs32(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F32[1], value);
}

Id EmitFPAbs64(EmitContext& ctx, Id value) {
    return ctx.OpFAbs(ctx.F64[1], value);
}

Id EmitFPAdd32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F32[1], a, b));
}

Id EmitFPAdd64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFAdd(ctx.F64[1], a, b));
}

Id EmitFPSub32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFSub(ctx.F32[1], a, b));
}

Id EmitFPFma32(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    // Multiply and add are already one operation in the IR; the decoration keeps that operation
    // from being merged with its neighbours.
    return Decorate(ctx, inst, ctx.OpFma(ctx.F32[1], a, b, c));
}

Id EmitFPFma64(EmitContext& ctx, IR::Inst* inst, Id a, Id b, Id c) {
    return Decorate(ctx, inst, ctx.OpFma(ctx.F64[1], a, b, c));
}

Id EmitFPMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F32[1], a, b);
}

Id EmitFPMax64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMax(ctx.F64[1], a, b);
}

Id EmitFPMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F32[1], a, b);
}

Id EmitFPMin64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpFMin(ctx.F64[1], a, b);
}

Id EmitFPMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    // The AMD trinary instructions need device support. The fallback nests two-operand minimums:
    // 4, 2 and 7 become min(4, min(2, 7)) = 2.
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMin3AMD(ctx.F32[1], a, b, c);
    }
    return ctx.OpFMin(ctx.F32[1], a, ctx.OpFMin(ctx.F32[1], b, c));
}

Id EmitFPMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMax3AMD(ctx.F32[1], a, b, c);
    }
    return ctx.OpFMax(ctx.F32[1], a, ctx.OpFMax(ctx.F32[1], b, c));
}

Id EmitFPMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    if (ctx.profile.supports_trinary_minmax) {
        return ctx.OpFMid3AMD(ctx.F32[1], a, b, c);
    }
    // The median is max(min(a, b), min(max(a, b), c)): c is capped by the larger of a and b, then
    // raised to at least the smaller. For 5, 1, 3 this gives hi 5, t 3, lo 1 and the result 3;
    // with c at 7, t is 5 and so is the result.
    const Id hi = ctx.OpFMax(ctx.F32[1], a, b);
    const Id t = ctx.OpFMin(ctx.F32[1], hi, c);
    const Id lo = ctx.OpFMin(ctx.F32[1], a, b);
    return ctx.OpFMax(ctx.F32[1], lo, t);
}

Id EmitFPMul32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F32[1], a, b));
}

Id EmitFPMul64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFMul(ctx.F64[1], a, b));
}

Id EmitFPDiv32(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F32[1], a, b));
}

Id EmitFPDiv64(EmitContext& ctx, IR::Inst* inst, Id a, Id b) {
    return Decorate(ctx, inst, ctx.OpFDiv(ctx.F64[1], a, b));
}

Id EmitFPNeg32(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F32[1], value);
}

Id EmitFPNeg64(EmitContext& ctx, Id value) {
    return ctx.OpFNegate(ctx.F64[1], value);
}

Id EmitFPRecip32(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F32[1], ctx.ConstF32(1.0f), value);
}

Id EmitFPRecip64(EmitContext& ctx, Id value) {
    return ctx.OpFDiv(ctx.F64[1], F64Const(ctx, 1.0), value);
}

Id EmitFPRecipSqrt32(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F32[1], value);
}

Id EmitFPRecipSqrt64(EmitContext& ctx, Id value) {
    return ctx.OpInverseSqrt(ctx.F64[1], value);
}

Id EmitFPSqrt(EmitContext& ctx, Id value) {
    return ctx.OpSqrt(ctx.F32[1], value);
}

// The guest's sine and cosine take their angle in turns.
Id EmitFPSin(EmitContext& ctx, Id value) {
    // Multiplying by pi_x2 converts turns to the radians that OpSin expects, so 0.25 is a quarter
    // circle and gives 1.
    return ctx.OpSin(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}

Id EmitFPCos(EmitContext& ctx, Id value) {
    return ctx.OpCos(ctx.F32[1], ctx.OpFMul(ctx.F32[1], ctx.pi_x2, value));
}

Id EmitFPExp2(EmitContext& ctx, Id value) {
    return ctx.OpExp2(ctx.F32[1], value);
}

Id EmitFPLog2(EmitContext& ctx, Id value) {
    return ctx.OpLog2(ctx.F32[1], value);
}

Id EmitFPPow(EmitContext& ctx, Id a, Id b) {
    return ctx.OpPow(ctx.F32[1], a, b);
}

Id EmitFPLdexp(EmitContext& ctx, Id significand, Id exponent) {
    // The result is the significand times two to the exponent, which undoes the frexp pair below:
    // 0.5 with exponent 4 gives 8.
    return ctx.OpLdexp(ctx.F32[1], significand, exponent);
}

Id EmitFPSaturate32(EmitContext& ctx, Id value) {
    // Limits the value to 0 through 1, so 1.5 gives 1 and -0.25 gives 0. What a NaN becomes is
    // left open by the clamp instruction.
    return ctx.OpFClamp(ctx.F32[1], value, ctx.f32_zero_value, ctx.ConstF32(1.0f));
}

Id EmitFPSaturate64(EmitContext& ctx, Id value) {
    return ctx.OpFClamp(ctx.F64[1], value, F64Const(ctx, 0.0), F64Const(ctx, 1.0));
}

// min_value must not exceed max_value, since the clamp is undefined for a reversed range.
Id EmitFPClamp32(EmitContext& ctx, Id value, Id min_value, Id max_value) {
    return ctx.OpFClamp(ctx.F32[1], value, min_value, max_value);
}

Id EmitFPClamp64(EmitContext& ctx, Id value, Id min_value, Id max_value) {
    return ctx.OpFClamp(ctx.F64[1], value, min_value, max_value);
}

Id EmitFPRoundEven32(EmitContext& ctx, Id value) {
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    return ctx.OpRoundEven(ctx.F32[1], value);
}

Id EmitFPRoundEven64(EmitContext& ctx, Id value) {
    return ctx.OpRoundEven(ctx.F64[1], value);
}

Id EmitFPFloor32(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.F32[1], value);
}

Id EmitFPFloor64(EmitContext& ctx, Id value) {
    return ctx.OpFloor(ctx.F64[1], value);
}

Id EmitFPCeil32(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.F32[1], value);
}

Id EmitFPCeil64(EmitContext& ctx, Id value) {
    return ctx.OpCeil(ctx.F64[1], value);
}

Id EmitFPTrunc32(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.F32[1], value);
}

Id EmitFPTrunc64(EmitContext& ctx, Id value) {
    return ctx.OpTrunc(ctx.F64[1], value);
}

Id EmitFPFract32(EmitContext& ctx, Id value) {
    // The result is the value minus its floor, so a negative input still gives a non-negative
    // fraction: -0.25 becomes 0.75.
    return ctx.OpFract(ctx.F32[1], value);
}

Id EmitFPFract64(EmitContext& ctx, Id value) {
    return ctx.OpFract(ctx.F64[1], value);
}

Id EmitFPFrexpSig32(EmitContext& ctx, Id value) {
    // Member 0 of the struct is the significand. For finite non-zero input its magnitude is at
    // least 0.5 and below 1: 8 splits into 0.5 and exponent 4.
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    return ctx.OpCompositeExtract(ctx.F32[1], frexp, 0);
}

Id EmitFPFrexpSig64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpCompositeExtract(ctx.F64[1], frexp, 0);
}

Id EmitFPFrexpExp32(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f32, value);
    // The exponent is extracted with the signed type the struct holds, then recast to the unsigned
    // type without changing bits. For 0.25 the exponent is -1, returned as 0xFFFFFFFF.
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, 1));
}

Id EmitFPFrexpExp64(EmitContext& ctx, Id value) {
    const Id frexp = ctx.OpFrexpStruct(ctx.frexp_result_f64, value);
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], frexp, 1));
}

// The operand width is carried by the operands, so both widths of a comparison are one emitter.
#define COMPARISON(name, op)                                                                       \
    Id Emit##name##32(EmitContext& ctx, Id a, Id b) {                                              \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }                                                                                              \
    Id Emit##name##64(EmitContext& ctx, Id a, Id b) {                                              \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }
// With a NaN operand the ordered forms are false and the unordered forms true; for other values
// the two agree. Swapping one for the other therefore changes only how NaN behaves.
COMPARISON(FPOrdEqual, OpFOrdEqual)
COMPARISON(FPUnordEqual, OpFUnordEqual)
COMPARISON(FPOrdNotEqual, OpFOrdNotEqual)
COMPARISON(FPUnordNotEqual, OpFUnordNotEqual)
COMPARISON(FPOrdLessThan, OpFOrdLessThan)
COMPARISON(FPUnordLessThan, OpFUnordLessThan)
COMPARISON(FPOrdGreaterThan, OpFOrdGreaterThan)
COMPARISON(FPUnordGreaterThan, OpFUnordGreaterThan)
COMPARISON(FPOrdLessThanEqual, OpFOrdLessThanEqual)
COMPARISON(FPUnordLessThanEqual, OpFUnordLessThanEqual)
COMPARISON(FPOrdGreaterThanEqual, OpFOrdGreaterThanEqual)
COMPARISON(FPUnordGreaterThanEqual, OpFUnordGreaterThanEqual)
#undef COMPARISON

Id EmitFPIsNan32(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}

Id EmitFPIsNan64(EmitContext& ctx, Id value) {
    return ctx.OpIsNan(ctx.U1[1], value);
}

Id EmitFPIsInf32(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

Id EmitFPIsInf64(EmitContext& ctx, Id value) {
    return ctx.OpIsInf(ctx.U1[1], value);
}

// Emits nothing for a class test; an IR program that still contains one at this point stops at the
// assertion.
Id EmitFPCmpClass32(EmitContext&, Id, Id) {
    UNREACHABLE();
}

} // namespace Shader::Backend::SPIRV
