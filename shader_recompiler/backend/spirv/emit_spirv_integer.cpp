/*
 * Translates integer IR operations into SPIR-V by appending instructions through the shared
 * EmitContext and returning the Id of the result. Most emitters map to a single opcode with a
 * 32-bit or 64-bit unsigned result type, so signedness comes from the opcode chosen and not from
 * the type. Operations with no direct 64-bit form are assembled from 32-bit halves or from shifts
 * and masks. Two profile flags switch between native instructions and longer equivalents: one for
 * three-operand minimum, maximum and median, the other for clamp. Operands have to be Ids already
 * defined in the same module.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

// The SPIR-V find-bit instructions return -1, all ones, when there is no bit to find. The 64-bit
// searches compare against this before adding 32, since adding to it would wrap around to 31 and
// look like a real position.
constexpr u32 NOT_FOUND = 0xFFFFFFFFU;

// The low and high words of a 64-bit value, in the order asked for.
std::pair<Id, Id> Halves(EmitContext& ctx, Id value, bool high_first) {
    // The bitcast places the low-order 32 bits in component 0, so 0x0000000500000007 becomes the
    // words 7 and 5.
    const Id words = ctx.OpBitcast(ctx.U32[2], value);
    if (high_first) {
        // The flag changes only which extract is written into the module first. The returned pair
        // is low then high on both paths, so callers can unpack it the same way whichever value
        // they pass.
        const Id high = ctx.OpCompositeExtract(ctx.U32[1], words, 1U);
        const Id low = ctx.OpCompositeExtract(ctx.U32[1], words, 0U);
        return {low, high};
    }
    const Id low = ctx.OpCompositeExtract(ctx.U32[1], words, 0U);
    const Id high = ctx.OpCompositeExtract(ctx.U32[1], words, 1U);
    return {low, high};
}

using TrinaryOp = Id (Sirit::Module::*)(Id, Id, Id, Id);
using BinaryOp = Id (Sirit::Module::*)(Id, Id, Id);

// The AMD three-operand form when the device has it, else op(a, op(b, c)).
Id Trinary(EmitContext& ctx, TrinaryOp amd, BinaryOp op, Id a, Id b, Id c) {
    // The caller must pass two operations of the same kind and signedness, since nothing here
    // checks that they agree. Both forms give the same answer because minimum and maximum are
    // associative: for 7, 3 and 5 the nested minimum is min(7, min(3, 5)) = 3.
    if (ctx.profile.supports_trinary_minmax) {
        return (ctx.*amd)(ctx.U32[1], a, b, c);
    }
    return (ctx.*op)(ctx.U32[1], a, (ctx.*op)(ctx.U32[1], b, c));
}

// The median of three from two minimums and two maximums: max(min(a, b), min(max(a, b), c)).
Id Median(EmitContext& ctx, TrinaryOp amd, BinaryOp min_op, BinaryOp max_op, Id a, Id b, Id c) {
    // As in Trinary, the member pointers must all be signed or all be unsigned, otherwise the two
    // paths would order large values differently.
    if (ctx.profile.supports_trinary_minmax) {
        return (ctx.*amd)(ctx.U32[1], a, b, c);
    }
    // With a = 5, b = 1, c = 3: hi is 5, t is min(5, 3) = 3, lo is 1, and the result is max(1, 3)
    // = 3. With c = 9 instead, t is capped at 5 and the result is 5.
    const Id hi = (ctx.*max_op)(ctx.U32[1], a, b);
    const Id t = (ctx.*min_op)(ctx.U32[1], hi, c);
    const Id lo = (ctx.*min_op)(ctx.U32[1], a, b);
    return (ctx.*max_op)(ctx.U32[1], lo, t);
}

} // Anonymous namespace

// Wraps modulo 2^32, so one emitter serves signed and unsigned addition alike.
Id EmitIAdd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpIAdd(ctx.U32[1], a, b);
}

Id EmitIAdd64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIAdd(ctx.U64, a, b);
}

Id EmitISub32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U32[1], a, b);
}

Id EmitISub64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpISub(ctx.U64, a, b);
}

Id EmitIMul32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U32[1], a, b);
}

// Keeps the low 64 bits of the product, which are the same for signed and unsigned operands.
Id EmitIMul64(EmitContext& ctx, Id a, Id b) {
    return ctx.OpIMul(ctx.U64, a, b);
}

Id EmitSMulHi(EmitContext& ctx, Id a, Id b) {
    // The extended multiply returns a struct whose members have the operand type, so the operands
    // are cast to signed to match full_result_i32x2.
    const Id signed_a = ctx.OpBitcast(ctx.S32[1], a);
    const Id signed_b = ctx.OpBitcast(ctx.S32[1], b);
    const Id full = ctx.OpSMulExtended(ctx.full_result_i32x2, signed_a, signed_b);
    // Member 1 is the high word and member 0 the low one. For 0xFFFFFFFF times 2, read as -1 times
    // 2, the high word is 0xFFFFFFFF, where EmitUMulHi would give 1.
    return ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.S32[1], full, 1U));
}

Id EmitUMulHi(EmitContext& ctx, Id a, Id b) {
    const Id full = ctx.OpUMulExtended(ctx.full_result_u32x2, a, b);
    return ctx.OpCompositeExtract(ctx.U32[1], full, 1U);
}

// Signedness matters here: 0xFFFFFFFE divided by 2 is 0xFFFFFFFF in this emitter and 0x7FFFFFFF in
// EmitUDiv32. SPIR-V leaves division by zero undefined, and no guard is emitted for it.
Id EmitSDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSDiv(ctx.U32[1], a, b);
}

Id EmitUDiv32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUDiv(ctx.U32[1], a, b);
}

// OpSMod gives a nonzero result the sign of the divisor, so -7 mod 3 is 2. OpSRem would give -1,
// so the two are not interchangeable.
Id EmitSMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMod(ctx.U32[1], a, b);
}

Id EmitUMod32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMod(ctx.U32[1], a, b);
}

// Two's complement negation, so 0x80000000 maps to itself.
Id EmitINeg32(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U32[1], value);
}

Id EmitINeg64(EmitContext& ctx, Id value) {
    return ctx.OpSNegate(ctx.U64, value);
}

Id EmitIAbs32(EmitContext& ctx, Id value) {
    return ctx.OpSAbs(ctx.U32[1], value);
}

// SPIR-V leaves a shift by the operand width or more undefined. No mask is applied to the amount
// in these shift emitters, so it has to be in range already, below 32 here and below 64 in the
// 64-bit forms.
Id EmitShiftLeftLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U32[1], base, shift);
}

Id EmitShiftLeftLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftLeftLogical(ctx.U64, base, shift);
}

Id EmitShiftRightLogical32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U32[1], base, shift);
}

Id EmitShiftRightLogical64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightLogical(ctx.U64, base, shift);
}

// Copies of the sign bit fill the top although the result type is unsigned: 0x80000000 shifted by
// 4 gives 0xF8000000, where the logical shift gives 0x08000000.
Id EmitShiftRightArithmetic32(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U32[1], base, shift);
}

Id EmitShiftRightArithmetic64(EmitContext& ctx, Id base, Id shift) {
    return ctx.OpShiftRightArithmetic(ctx.U64, base, shift);
}

Id EmitBitwiseAnd32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U32[1], a, b);
}

Id EmitBitwiseAnd64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseAnd(ctx.U64, a, b);
}

Id EmitBitwiseOr32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U32[1], a, b);
}

Id EmitBitwiseOr64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseOr(ctx.U64, a, b);
}

Id EmitBitwiseXor32(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U32[1], a, b);
}

Id EmitBitwiseXor64(EmitContext& ctx, IR::Inst*, Id a, Id b) {
    return ctx.OpBitwiseXor(ctx.U64, a, b);
}

// The field has to fit, with offset plus count at most 32, or the result is undefined. A count of
// zero returns the base unchanged.
Id EmitBitFieldInsert32(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    return ctx.OpBitFieldInsert(ctx.U32[1], base, insert, offset, count);
}

// Vulkan allows bit-field instructions on 32-bit values only, so the 64-bit insert is made of
// shifts and masks: the field is (1 << count) - 1 moved to the offset, all ones for 64 bits.
Id EmitBitFieldInsert64(EmitContext& ctx, Id base, Id insert, Id offset, Id count) {
    const Id ones = ctx.Constant(ctx.U64, ~u64{0});
    // For a count of 64 this shift is out of range and its value undefined, which is why the
    // select below replaces it with all ones.
    const Id low_bits =
        ctx.OpISub(ctx.U64, ctx.OpShiftLeftLogical(ctx.U64, ctx.u64_one_value, count),
                   ctx.u64_one_value);
    const Id is_whole = ctx.OpUGreaterThanEqual(ctx.U1[1], count, ctx.ConstU32(64U));
    const Id field = ctx.OpSelect(ctx.U64, is_whole, ones, low_bits);
    // With base 0xFFFF, insert 0xAB, offset 4 and count 8, the field is 0xFF and the mask 0xFF0.
    // That keeps 0xF00F, inserts 0xAB0 and yields 0xFABF.
    const Id mask = ctx.OpShiftLeftLogical(ctx.U64, field, offset);
    const Id kept = ctx.OpBitwiseAnd(ctx.U64, base, ctx.OpNot(ctx.U64, mask));
    // Masking after the shift drops any bits of insert above the field, so they cannot leak into
    // the kept part of the base.
    const Id inserted =
        ctx.OpBitwiseAnd(ctx.U64, ctx.OpShiftLeftLogical(ctx.U64, insert, offset), mask);
    return ctx.OpBitwiseOr(ctx.U64, kept, inserted);
}

// The top bit of the field is copied upwards: base 0xF0 with offset 4 and count 4 gives
// 0xFFFFFFFF, while EmitBitFieldUExtract gives 0xF.
Id EmitBitFieldSExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldSExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitFieldUExtract(EmitContext& ctx, IR::Inst*, Id base, Id offset, Id count) {
    return ctx.OpBitFieldUExtract(ctx.U32[1], base, offset, count);
}

Id EmitBitReverse32(EmitContext& ctx, Id value) {
    return ctx.OpBitReverse(ctx.U32[1], value);
}

Id EmitBitCount32(EmitContext& ctx, Id value) {
    return ctx.OpBitCount(ctx.U32[1], value);
}

// Counts each half separately, as Vulkan's base rules restrict OpBitCount to 32-bit operands. The
// result is a 32-bit value from 0 to 64.
Id EmitBitCount64(EmitContext& ctx, Id value) {
    const auto [low, high] = Halves(ctx, value, false);
    const Id low_count = ctx.OpBitCount(ctx.U32[1], low);
    const Id high_count = ctx.OpBitCount(ctx.U32[1], high);
    return ctx.OpIAdd(ctx.U32[1], low_count, high_count);
}

Id EmitBitwiseNot32(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U32[1], value);
}

Id EmitBitwiseNot64(EmitContext& ctx, Id value) {
    return ctx.OpNot(ctx.U64, value);
}

// Reaching this emitter is treated as an error, and no SPIR-V is produced for the operation.
Id EmitMaskedBitCount32(EmitContext&, Id, Id, bool) {
    UNREACHABLE_MSG("Unreachable instruction");
}

// For a negative value this finds the highest zero bit, so both 0 and 0xFFFFFFFF give NOT_FOUND.
// EmitFindUMsb32 gives 31 for 0xFFFFFFFF.
Id EmitFindSMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindSMsb(ctx.U32[1], value);
}

Id EmitFindUMsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindUMsb(ctx.U32[1], value);
}

Id EmitFindUMsb64(EmitContext& ctx, Id value) {
    const auto [low, high] = Halves(ctx, value, true);
    const Id h = ctx.OpFindUMsb(ctx.U32[1], high);
    const Id l = ctx.OpFindUMsb(ctx.U32[1], low);
    // The high word decides whenever it has a set bit. For 1 << 40 the high word is 0x100, h is 8
    // and the result 40. If it is zero the low result is used as it is, so a zero input yields
    // NOT_FOUND.
    const Id high_found = ctx.OpINotEqual(ctx.U1[1], h, ctx.ConstU32(NOT_FOUND));
    const Id h_plus_32 = ctx.OpIAdd(ctx.U32[1], h, ctx.ConstU32(32U));
    return ctx.OpSelect(ctx.U32[1], high_found, h_plus_32, l);
}

Id EmitFindILsb32(EmitContext& ctx, Id value) {
    return ctx.OpFindILsb(ctx.U32[1], value);
}

Id EmitFindILsb64(EmitContext& ctx, Id value) {
    const auto [low, high] = Halves(ctx, value, false);
    const Id l = ctx.OpFindILsb(ctx.U32[1], low);
    const Id h = ctx.OpFindILsb(ctx.U32[1], high);
    const Id not_found = ctx.ConstU32(NOT_FOUND);
    const Id low_found = ctx.OpINotEqual(ctx.U1[1], l, not_found);
    const Id high_found = ctx.OpINotEqual(ctx.U1[1], h, not_found);
    const Id h_plus_32 = ctx.OpIAdd(ctx.U32[1], h, ctx.ConstU32(32U));
    // Passing h through when nothing was found keeps a zero input at NOT_FOUND instead of 31. For
    // 1 << 40 the low word has no bit, h is 8 and this gives 40.
    const Id from_high = ctx.OpSelect(ctx.U32[1], high_found, h_plus_32, h);
    // The low word takes priority because its bits are below all those of the high word:
    // 0x100000004 gives 2, not 32.
    return ctx.OpSelect(ctx.U32[1], low_found, l, from_high);
}

Id EmitSMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMin(ctx.U32[1], a, b);
}

Id EmitUMin32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMin(ctx.U32[1], a, b);
}

Id EmitSMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpSMax(ctx.U32[1], a, b);
}

Id EmitUMax32(EmitContext& ctx, Id a, Id b) {
    return ctx.OpUMax(ctx.U32[1], a, b);
}

Id EmitSMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Trinary(ctx, &Sirit::Module::OpSMin3AMD, &Sirit::Module::OpSMin, a, b, c);
}

Id EmitUMinTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Trinary(ctx, &Sirit::Module::OpUMin3AMD, &Sirit::Module::OpUMin, a, b, c);
}

Id EmitSMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Trinary(ctx, &Sirit::Module::OpSMax3AMD, &Sirit::Module::OpSMax, a, b, c);
}

Id EmitUMaxTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Trinary(ctx, &Sirit::Module::OpUMax3AMD, &Sirit::Module::OpUMax, a, b, c);
}

Id EmitSMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Median(ctx, &Sirit::Module::OpSMid3AMD, &Sirit::Module::OpSMin,
                  &Sirit::Module::OpSMax, a, b, c);
}

Id EmitUMedTri32(EmitContext& ctx, Id a, Id b, Id c) {
    return Median(ctx, &Sirit::Module::OpUMid3AMD, &Sirit::Module::OpUMin,
                  &Sirit::Module::OpUMax, a, b, c);
}

// Drivers whose clamp misbehaves get min then max, so that with crossed bounds the minimum wins.
Id EmitSClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    // The native clamp is undefined when min is greater than max, so only the fallback has a fixed
    // answer for crossed bounds.
    if (!ctx.profile.has_broken_spirv_clamp) {
        return ctx.OpSClamp(ctx.U32[1], value, min, max);
    }
    const Id signed_value = ctx.OpBitcast(ctx.S32[1], value);
    const Id signed_min = ctx.OpBitcast(ctx.S32[1], min);
    const Id signed_max = ctx.OpBitcast(ctx.S32[1], max);
    // The order of the two steps decides crossed bounds. With value 5, min 10 and max 3, upper is
    // 3 and the result is 10; taking the maximum first would give 3.
    const Id upper = ctx.OpSMin(ctx.S32[1], signed_value, signed_max);
    const Id result = ctx.OpSMax(ctx.S32[1], upper, signed_min);
    return ctx.OpBitcast(ctx.U32[1], result);
}

Id EmitUClamp32(EmitContext& ctx, IR::Inst*, Id value, Id min, Id max) {
    if (!ctx.profile.has_broken_spirv_clamp) {
        return ctx.OpUClamp(ctx.U32[1], value, min, max);
    }
    // Needs no casts, since operands and result are unsigned already. The order matches the signed
    // fallback, so crossed bounds again yield min.
    const Id upper = ctx.OpUMin(ctx.U32[1], value, max);
    return ctx.OpUMax(ctx.U32[1], upper, min);
}

// The operand width is carried by the operands, so both widths of a comparison are one emitter.
#define COMPARISON(name, op)                                                                       \
    Id Emit##name##32(EmitContext& ctx, Id a, Id b) {                                              \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }                                                                                              \
    Id Emit##name##64(EmitContext& ctx, Id a, Id b) {                                              \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }
// Each use defines a 32-bit and a 64-bit function returning a boolean Id. The opcode sets the
// signedness: 0xFFFFFFFF is less than 1 under OpSLessThan but not under OpULessThan.
COMPARISON(SLessThan, OpSLessThan)
COMPARISON(ULessThan, OpULessThan)
COMPARISON(IEqual, OpIEqual)
COMPARISON(SLessThanEqual, OpSLessThanEqual)
COMPARISON(ULessThanEqual, OpULessThanEqual)
COMPARISON(SGreaterThan, OpSGreaterThan)
COMPARISON(UGreaterThan, OpUGreaterThan)
COMPARISON(INotEqual, OpINotEqual)
COMPARISON(SGreaterThanEqual, OpSGreaterThanEqual)
COMPARISON(UGreaterThanEqual, OpUGreaterThanEqual)
#undef COMPARISON

} // namespace Shader::Backend::SPIRV
