/*
 * Replaces double precision in a program with single precision. Instructions listed in the table
 * keep their place and operands and only change opcode, conversions between the two widths
 * collapse to their argument, and packing or unpacking a double is rebuilt from integer operations
 * on its two 32-bit halves. A value packed from two halves therefore travels as an F32 and is
 * widened again only where it is unpacked. The pass has to run while the program has no phis,
 * since meeting one stops the lowering.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using IR::Value;

// Double opcode first, its single counterpart second. Lower swaps the opcode and leaves the
// operands where they are, so both members of a pair must take the same operands in the same
// order. A new pair reaches NarrowOpcodes and LoweredOpcodes without further edits, as both are
// built from this table.
constexpr std::pair<Opcode, Opcode> Replacements[]{
    {Opcode::FPAbs64, Opcode::FPAbs32},
    {Opcode::FPAdd64, Opcode::FPAdd32},
    {Opcode::FPFma64, Opcode::FPFma32},
    {Opcode::FPMax64, Opcode::FPMax32},
    {Opcode::FPMin64, Opcode::FPMin32},
    {Opcode::FPMul64, Opcode::FPMul32},
    {Opcode::FPDiv64, Opcode::FPDiv32},
    {Opcode::FPNeg64, Opcode::FPNeg32},
    {Opcode::FPRecip64, Opcode::FPRecip32},
    {Opcode::FPRecipSqrt64, Opcode::FPRecipSqrt32},
    {Opcode::FPSaturate64, Opcode::FPSaturate32},
    {Opcode::FPClamp64, Opcode::FPClamp32},
    {Opcode::FPRoundEven64, Opcode::FPRoundEven32},
    {Opcode::FPFloor64, Opcode::FPFloor32},
    {Opcode::FPCeil64, Opcode::FPCeil32},
    {Opcode::FPTrunc64, Opcode::FPTrunc32},
    {Opcode::FPFract64, Opcode::FPFract32},
    {Opcode::FPFrexpSig64, Opcode::FPFrexpSig32},
    {Opcode::FPFrexpExp64, Opcode::FPFrexpExp32},
    {Opcode::FPOrdEqual64, Opcode::FPOrdEqual32},
    {Opcode::FPUnordEqual64, Opcode::FPUnordEqual32},
    {Opcode::FPOrdNotEqual64, Opcode::FPOrdNotEqual32},
    {Opcode::FPUnordNotEqual64, Opcode::FPUnordNotEqual32},
    {Opcode::FPOrdLessThan64, Opcode::FPOrdLessThan32},
    {Opcode::FPUnordLessThan64, Opcode::FPUnordLessThan32},
    {Opcode::FPOrdGreaterThan64, Opcode::FPOrdGreaterThan32},
    {Opcode::FPUnordGreaterThan64, Opcode::FPUnordGreaterThan32},
    {Opcode::FPOrdLessThanEqual64, Opcode::FPOrdLessThanEqual32},
    {Opcode::FPUnordLessThanEqual64, Opcode::FPUnordLessThanEqual32},
    {Opcode::FPOrdGreaterThanEqual64, Opcode::FPOrdGreaterThanEqual32},
    {Opcode::FPUnordGreaterThanEqual64, Opcode::FPUnordGreaterThanEqual32},
    {Opcode::FPIsNan64, Opcode::FPIsNan32},
    {Opcode::FPIsInf64, Opcode::FPIsInf32},
    {Opcode::ConvertS32F64, Opcode::ConvertS32F32},
    {Opcode::ConvertF64S32, Opcode::ConvertF32S32},
    {Opcode::ConvertF64U32, Opcode::ConvertF32U32},
};

// The single opcode of each double opcode in the table above, indexed by opcode; an opcode
// without one maps to itself. Every instruction of the program is looked up here.
constexpr auto NarrowOpcodes = [] {
    std::array<Opcode, IR::Detail::NUM_OPCODES> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        // The identity fill comes first; the pairs then overwrite their own entries, so an
        // unchanged entry is how Lower recognises an opcode it must leave alone.
        table[i] = static_cast<Opcode>(i);
    }
    for (const auto& [wide, narrow] : Replacements) {
        table[static_cast<size_t>(wide)] = narrow;
    }
    return table;
}();

IR::U32 Extract(IR::IREmitter& ir, const IR::U32& value, u32 offset, u32 count) {
    return ir.BitFieldExtract(value, ir.Imm32(offset), ir.Imm32(count));
}

// The single for a double given as its two halves; the mantissa is truncated. Exponents outside
// the single range saturate to infinity or flush to zero, keeping the sign.
IR::F32 PackedF64ToF32(IR::IREmitter& ir, const Value& packed) {
    const IR::U32 lo{ir.CompositeExtract(packed, 0)};
    const IR::U32 hi{ir.CompositeExtract(packed, 1)};
    const IR::U32 sign = Extract(ir, hi, 31, 1);
    const IR::U32 exp = Extract(ir, hi, 20, 11);
    const IR::U32 mantissa_hi = Extract(ir, hi, 0, 20);
    // A single has 23 mantissa bits: 20 come from the high half and the remaining 3 are the top
    // bits of the low half. The lower 29 bits are dropped.
    const IR::U32 mantissa_lo = Extract(ir, lo, 29, 3);
    IR::U32 mantissa =
        ir.BitwiseOr(ir.ShiftLeftLogical(mantissa_hi, ir.Imm32(3U)), mantissa_lo);
    // 896 is the difference of the exponent biases, 1023 - 127. For 1.0 the high half is
    // 0x3FF00000, so exp is 1023 and e becomes 127. Below 896 the subtraction wraps, which does no
    // harm because the select for small exponents replaces the result.
    IR::U32 e = ir.ISub(exp, ir.Imm32(896U));
    const IR::U1 is_zero_or_small = ir.ILessThanEqual(exp, ir.Imm32(896U), false);
    // Exponent 2047 marks infinity and NaN. It also counts as large, so e becomes 255, but the
    // mantissa is kept, because clearing it would turn a NaN into an infinity.
    const IR::U1 is_special = ir.IEqual(exp, ir.Imm32(2047U));
    const IR::U1 is_large = ir.IGreaterThanEqual(exp, ir.Imm32(896U + 255U), false);
    e = IR::U32{ir.Select(is_zero_or_small, ir.Imm32(0U), e)};
    e = IR::U32{ir.Select(is_large, ir.Imm32(255U), e)};
    // Too small flushes to a signed zero; too large becomes a signed infinity.
    mantissa = IR::U32{ir.Select(is_zero_or_small, ir.Imm32(0U), mantissa)};
    mantissa = IR::U32{ir.Select(ir.LogicalAnd(is_large, ir.LogicalNot(is_special)), ir.Imm32(0U),
                                 mantissa)};
    const IR::U32 bits = ir.BitwiseOr(ir.BitwiseOr(ir.ShiftLeftLogical(e, ir.Imm32(23U)), mantissa),
                                      ir.ShiftLeftLogical(sign, ir.Imm32(31U)));
    return ir.BitCast<IR::F32>(bits);
}

Value F32ToPackedF64(IR::IREmitter& ir, const IR::F32& value) {
    // The reverse of PackedF64ToF32: 1.5f is 0x3FC00000, with exponent 127 and mantissa 0x400000,
    // and gives the high half 0x3FF80000 and the low half 0.
    const IR::U32 raw = ir.BitCast<IR::U32>(value);
    const IR::U32 sign = Extract(ir, raw, 31, 1);
    const IR::U32 exp = Extract(ir, raw, 23, 8);
    const IR::U32 mantissa = Extract(ir, raw, 0, 23);
    const IR::U32 mantissa_hi = Extract(ir, mantissa, 3, 20);
    const IR::U32 mantissa_lo = Extract(ir, mantissa, 0, 3);
    IR::U32 e = ir.IAdd(exp, ir.Imm32(896U));
    // Exponents 0 and 255 are codes, not magnitudes, and must not be rebiased. Adding 896 would
    // turn 0.0 into 2^-127 and infinity into the finite 2^128, so they map to 0 and 2047.
    e = IR::U32{ir.Select(ir.IEqual(exp, ir.Imm32(0U)), ir.Imm32(0U), e)};
    e = IR::U32{ir.Select(ir.IEqual(exp, ir.Imm32(255U)), ir.Imm32(2047U), e)};
    const IR::U32 lo = ir.ShiftLeftLogical(mantissa_lo, ir.Imm32(29U));
    const IR::U32 hi = ir.BitwiseOr(ir.BitwiseOr(mantissa_hi, ir.ShiftLeftLogical(e, ir.Imm32(20U))),
                                    ir.ShiftLeftLogical(sign, ir.Imm32(31U)));
    return ir.CompositeConstruct(lo, hi);
}

// Every opcode the lowering acts on; a phi is refused before the registers become SSA values.
constexpr IR::OpcodeSet LoweredOpcodes = [] {
    IR::OpcodeSet set{Opcode::PackDouble2x32, Opcode::UnpackDouble2x32, Opcode::ConvertF32F64,
                      Opcode::ConvertF64F32, Opcode::Phi};
    for (const auto& [wide, narrow] : Replacements) {
        set.Insert(wide);
    }
    return set;
}();

// Rewrites one instruction. New code is emitted in front of it, so the caller's forward walk does
// not visit what was just inserted.
void Lower(IR::Block& block, IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::PackDouble2x32: {
        IR::IREmitter ir{block, IteratorOf(inst)};
        inst.ReplaceUsesWith(PackedF64ToF32(ir, inst.Arg(0)));
        return;
    }
    case Opcode::UnpackDouble2x32: {
        IR::IREmitter ir{block, IteratorOf(inst)};
        inst.ReplaceUsesWith(F32ToPackedF64(ir, IR::F32{inst.Arg(0)}));
        return;
    }
    case Opcode::ConvertF32F64:
    // Both sides of the conversion are singles after this pass, so users can read the argument
    // directly.
    case Opcode::ConvertF64F32:
        inst.ReplaceUsesWith(inst.Arg(0));
        return;
    case Opcode::Phi:
        UNREACHABLE_MSG("Cannot transition into Phi");
    default:
        break;
    }
    const Opcode narrow = NarrowOpcodes[static_cast<size_t>(op)];
    if (narrow == op) {
        return;
    }
    // Changing the opcode in place keeps the uses valid. Operands that are results of other
    // instructions become singles when their own producers are lowered; immediates have no
    // producer, so they are converted here.
    inst.ReplaceOpcode(narrow);
    // A double immediate under a single opcode becomes the single of the same value.
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        const Value arg = inst.Arg(i);
        if (arg.Tag() == IR::Type::F64) {
            inst.SetArg(i, Value{static_cast<f32>(arg.F64())});
        }
    }
}

} // Anonymous namespace

void LowerFp64ToFp32(IR::Program& program) {
    // The opcode set of a block is tested first, so blocks without a relevant opcode are skipped
    // without looking at their instructions.
    for (IR::Block* const block : program.blocks) {
        if (!block->Opcodes().Intersects(LoweredOpcodes)) {
            continue;
        }
        for (IR::Inst& inst : *block) {
            Lower(*block, inst);
        }
    }
}

} // namespace Shader::Optimization
