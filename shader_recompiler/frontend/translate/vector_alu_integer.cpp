/*
 * Turns vector ALU instructions on integers into IR: arithmetic with carries, shifts, bit fields,
 * bit counts and register moves indexed by M0. Table rows name either a template around one IR
 * operation or a Translator method, often with a flag that separates signed from unsigned or plain
 * from reversed opcodes. Shift counts are reduced below the operand width before an IR shift gets
 * them. Sources are IR values read up front, so a carry can still be computed from them after the
 * destination is written. Indexed moves become a chain of selects over the registers the shader
 * allocates.
 */
#include <algorithm>

#include "shader_recompiler/frontend/translate/vector_alu.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// A shift count the hardware reads modulo the width; an immediate stays an immediate.
IR::U32 ShiftCount(IR::IREmitter& ir, const IR::U32& count, u32 width) {
    // Folding the mask here keeps a constant recognisable to callers such as V_BFE_U32, which
    // tests for immediates. The width must be a power of two for width - 1 to act as a modulo: a
    // count of 35 at width 32 gives 3.
    if (count.IsImmediate()) {
        return ir.Imm32(count.U32() & (width - 1));
    }
    return IR::U32{ir.BitwiseAnd(count, ir.Imm32(width - 1))};
}

// Rows whose translation is one IR operation on 32-bit integer sources, with the row's flags
// (the signedness) after them.
template <auto op>
void Unary(Translator& t, const GcnInst& inst) {
    t.SetDst(inst.dst[0], IR::U32{(t.ir.*op)(t.GetSrc<IR::U32>(inst.src[0]))});
}

// The flags are spelled out in the row because no default argument applies through a pointer to
// member. Rows without flags suit operations whose result bits do not depend on signedness, such
// as the low 32 bits of a product.
template <auto op, auto... flags>
void Binary(Translator& t, const GcnInst& inst) {
    const IR::U32 src0 = t.GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = t.GetSrc<IR::U32>(inst.src[1]);
    t.SetDst(inst.dst[0], IR::U32{(t.ir.*op)(src0, src1, flags...)});
}

// The flag matters to the three-way minimum, maximum and median: 0xFFFFFFFF is -1, below
// everything but more negative numbers, or the largest value of all.
template <auto op, auto... flags>
void Ternary(Translator& t, const GcnInst& inst) {
    const IR::U32 src0 = t.GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = t.GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = t.GetSrc<IR::U32>(inst.src[2]);
    t.SetDst(inst.dst[0], IR::U32{(t.ir.*op)(src0, src1, src2, flags...)});
}

// Shifts of src0 by src1, or of src1 by src0 for the reversed forms.
template <auto op, bool reversed>
void Shift32(Translator& t, const GcnInst& inst) {
    const IR::U32 src0 = t.GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = t.GetSrc<IR::U32>(inst.src[1]);
    // Only the roles change, not the order of the reads. With src0 = 4 and src1 = 1 the plain left
    // shift gives 4 << 1 = 8, and the reversed one gives 1 << 4 = 16.
    const IR::U32& value = reversed ? src1 : src0;
    const IR::U32 count = ShiftCount(t.ir, reversed ? src0 : src1, 32);
    t.SetDst(inst.dst[0], IR::U32{(t.ir.*op)(value, count)});
}

// The 64-bit shifts count with the low six bits of the amount's first register, so the amount
// is read as one 32-bit operand: a pair read could run past the last register of its file.
template <auto op>
void Shift64(Translator& t, const GcnInst& inst) {
    const IR::U64 value = t.GetSrc64<IR::U64>(inst.src[0]);
    // The count stays a 32-bit value although the shifted value has 64 bits. An amount of 65
    // shifts by 1.
    const IR::U32 count = ShiftCount(t.ir, t.GetSrc<IR::U32>(inst.src[1]), 64);
    t.SetDst64(inst.dst[0], IR::U64{(t.ir.*op)(value, count)});
}

// The 16-bit forms shift the half of src1 by the half of src0, modulo 16.
template <auto op, bool is_signed>
void Shift16(Translator& t, const GcnInst& inst) {
    // Sign extension does no harm to the count, as the mask with 15 removes the extended bits. The
    // value does need it for the arithmetic shift, which copies bit 31 downward, while a logical
    // right shift needs zeros above the half.
    const IR::U32 count = t.GetSrc16<IR::U32, is_signed>(inst.src[0]);
    const IR::U32 value = t.GetSrc16<IR::U32, is_signed>(inst.src[1]);
    t.SetDst16<is_signed>(inst.dst[0], IR::U32{(t.ir.*op)(value, ShiftCount(t.ir, count, 16))});
}

using IR::IREmitter;

// Both V_MUL_LO opcodes share a row form because the low half of a product is the same for signed
// and unsigned factors. V_FFBH_U32 reuses the scalar method S_FLBIT_I32_B32, so a change to that
// method reaches this vector opcode as well.
constexpr VectorAluRow kRows[] = {
    {Opcode::V_ADD_I32, Member<&Translator::V_ADD_I32>},
    {Opcode::V_SUB_I32, Member<&Translator::V_SUB_I32>},
    {Opcode::V_SUBREV_I32, Member<&Translator::V_SUBREV_I32>},
    {Opcode::V_ADDC_U32, Member<&Translator::V_ADDC_U32>},
    {Opcode::V_SUBB_U32, Member<&Translator::V_SUBB_U32, false>},
    {Opcode::V_SUBBREV_U32, Member<&Translator::V_SUBB_U32, true>},
    {Opcode::V_MUL_LO_U32, Binary<&IREmitter::IMul>},
    {Opcode::V_MUL_LO_I32, Binary<&IREmitter::IMul>},
    {Opcode::V_MUL_HI_U32, Binary<&IREmitter::IMulHi, false>},
    {Opcode::V_MUL_HI_I32, Binary<&IREmitter::IMulHi, true>},
    {Opcode::V_MUL_I32_I24, Member<&Translator::V_MUL_I32_I24, true>},
    {Opcode::V_MUL_U32_U24, Member<&Translator::V_MUL_I32_I24, false>},
    {Opcode::V_MAD_I32_I24, Member<&Translator::V_MAD_I32_I24, true>},
    {Opcode::V_MAD_U32_U24, Member<&Translator::V_MAD_I32_I24, false>},
    {Opcode::V_MAD_U64_U32, Member<&Translator::V_MAD_U64_U32>},
    {Opcode::V_ADD3_U32, Member<&Translator::V_ADD3_U32>},
    {Opcode::V_SAD_U32, Member<&Translator::V_SAD_U32>},
    {Opcode::V_MIN_I32, Binary<&IREmitter::IMin, true>},
    {Opcode::V_MIN_U32, Binary<&IREmitter::IMin, false>},
    {Opcode::V_MAX_I32, Binary<&IREmitter::IMax, true>},
    {Opcode::V_MAX_U32, Binary<&IREmitter::IMax, false>},
    {Opcode::V_MIN3_I32, Ternary<&IREmitter::IMinTri, true>},
    {Opcode::V_MIN3_U32, Ternary<&IREmitter::IMinTri, false>},
    {Opcode::V_MAX3_I32, Ternary<&IREmitter::IMaxTri, true>},
    {Opcode::V_MAX3_U32, Ternary<&IREmitter::IMaxTri, false>},
    {Opcode::V_MED3_I32, Ternary<&IREmitter::IMedTri, true>},
    {Opcode::V_MED3_U32, Ternary<&IREmitter::IMedTri, false>},
    {Opcode::V_AND_B32, Binary<&IREmitter::BitwiseAnd>},
    {Opcode::V_OR_B32, Binary<&IREmitter::BitwiseOr>},
    {Opcode::V_XOR_B32, Binary<&IREmitter::BitwiseXor>},
    {Opcode::V_NOT_B32, Unary<&IREmitter::BitwiseNot>},
    {Opcode::V_AND_OR_B32, Member<&Translator::V_AND_OR_B32>},
    {Opcode::V_OR3_B32, Member<&Translator::V_OR3_B32>},
    {Opcode::V_LSHLREV_B32, Shift32<&IREmitter::ShiftLeftLogical, true>},
    {Opcode::V_LSHRREV_B32, Shift32<&IREmitter::ShiftRightLogical, true>},
    {Opcode::V_ASHRREV_I32, Shift32<&IREmitter::ShiftRightArithmetic, true>},
    {Opcode::V_LSHL_B32, Shift32<&IREmitter::ShiftLeftLogical, false>},
    {Opcode::V_LSHR_B32, Shift32<&IREmitter::ShiftRightLogical, false>},
    {Opcode::V_ASHR_I32, Shift32<&IREmitter::ShiftRightArithmetic, false>},
    {Opcode::V_LSHL_ADD_U32, Member<&Translator::V_LSHL_ADD_U32>},
    {Opcode::V_ADD_LSHL_U32, Member<&Translator::V_ADD_LSHL_U32>},
    {Opcode::V_LSHL_OR_B32, Member<&Translator::V_LSHL_OR_B32>},
    {Opcode::V_LSHL_B64, Shift64<&IREmitter::ShiftLeftLogical>},
    {Opcode::V_LSHR_B64, Shift64<&IREmitter::ShiftRightLogical>},
    {Opcode::V_ASHR_I64, Shift64<&IREmitter::ShiftRightArithmetic>},
    {Opcode::V_LSHLREV_B16, Shift16<&IREmitter::ShiftLeftLogical, false>},
    {Opcode::V_LSHRREV_B16, Shift16<&IREmitter::ShiftRightLogical, false>},
    {Opcode::V_ASHRREV_I16, Shift16<&IREmitter::ShiftRightArithmetic, true>},
    {Opcode::V_BFE_U32, Member<&Translator::V_BFE_U32, false>},
    {Opcode::V_BFE_I32, Member<&Translator::V_BFE_U32, true>},
    {Opcode::V_BFI_B32, Member<&Translator::V_BFI_B32>},
    {Opcode::V_BFM_B32, Member<&Translator::V_BFM_B32>},
    {Opcode::V_BFREV_B32, Unary<&IREmitter::BitReverse>},
    {Opcode::V_BCNT_U32_B32, Member<&Translator::V_BCNT_U32_B32>},
    {Opcode::V_MBCNT_LO_U32_B32, Member<&Translator::V_MBCNT_U32_B32, false>},
    {Opcode::V_MBCNT_HI_U32_B32, Member<&Translator::V_MBCNT_U32_B32, true>},
    {Opcode::V_FFBL_B32, Unary<&IREmitter::FindILsb>},
    {Opcode::V_FFBH_U32, Member<&Translator::S_FLBIT_I32_B32>},
    {Opcode::V_FFBH_I32, Member<&Translator::V_FFBH_I32>},
    {Opcode::V_ALIGNBIT_B32, Member<&Translator::V_ALIGNBIT_B32>},
    {Opcode::V_ALIGNBYTE_B32, Member<&Translator::V_ALIGNBYTE_B32>},
    {Opcode::V_MOVRELS_B32, Member<&Translator::V_MOVRELS_B32>},
    {Opcode::V_MOVRELD_B32, Member<&Translator::V_MOVRELD_B32>},
    {Opcode::V_MOVRELSD_B32, Member<&Translator::V_MOVRELSD_B32>},
};

} // Anonymous namespace

std::span<const VectorAluRow> VectorAluIntegerRows() {
    return kRows;
}

void Translator::V_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    // An unsigned sum has wrapped exactly when it is smaller than an operand: 0xFFFFFFFF + 2 gives
    // 1. src0 was read before the write, so the test holds even when the destination is the same
    // register.
    SetCarryOut(inst, ir.ILessThan(result, src0, false));
}

void Translator::V_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(src0, src1)});
    // A borrow is needed when the amount taken away is larger, compared as unsigned: 3 - 5 gives
    // 0xFFFFFFFE with the borrow set.
    SetCarryOut(inst, ir.IGreaterThan(src1, src0, false));
}

// The operands trade places in the difference and in the borrow test alike; the two must stay in
// step.
void Translator::V_SUBREV_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(src1, src0)});
    SetCarryOut(inst, ir.IGreaterThan(src0, src1, false));
}

void Translator::V_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 carry = GetCarryIn(inst);
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    // Either addition can wrap, but not both in one instruction: a wrapped first sum is at most
    // 0xFFFFFFFE and has room for the carry. For 0xFFFFFFFF + 0 with a carry in of 1, only the
    // second test fires.
    SetCarryOut(inst,
                ir.LogicalOr(ir.ILessThan(sum, src0, false), ir.ILessThan(result, sum, false)));
}

void Translator::V_SUBB_U32(bool is_rev, const GcnInst& inst) {
    IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    // This swaps the C++ handles of two values already read, so the reversed opcode costs no extra
    // IR.
    if (is_rev) {
        std::swap(src0, src1);
    }
    const IR::U32 borrow = GetCarryIn(inst);
    const IR::U32 difference{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(difference, borrow)});
    // The second test catches a borrow caused only by the borrow coming in: 5 - 5 leaves 0, and
    // taking 1 more gives 0xFFFFFFFF with the borrow set.
    SetCarryOut(inst, ir.LogicalOr(ir.IGreaterThan(src1, src0, false),
                                   ir.IGreaterThan(borrow, difference, false)));
}

// The top eight bits of each source are ignored: 0x01000003 counts as 3. When signed, bit 23 is
// the sign, so 0x00FFFFFF counts as -1. The low 32 bits of the product are returned.
IR::U32 Translator::Mul24(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 a = ir.BitFieldExtract(src0, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    const IR::U32 b = ir.BitFieldExtract(src1, ir.Imm32(0u), ir.Imm32(24u), is_signed);
    return IR::U32{ir.IMul(a, b)};
}

void Translator::V_MUL_I32_I24(bool is_signed, const GcnInst& inst) {
    SetDst(inst.dst[0], Mul24(is_signed, inst));
}

// Only the factors are cut to 24 bits; the addend takes part with all 32, and the sum wraps.
void Translator::V_MAD_I32_I24(bool is_signed, const GcnInst& inst) {
    const IR::U32 product = Mul24(is_signed, inst);
    SetDst(inst.dst[0], IR::U32{ir.IAdd(product, GetSrc<IR::U32>(inst.src[2]))});
}

void Translator::V_MAD_U64_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U64 addend = GetSrc64<IR::U64>(inst.src[2]);
    // The factors are widened first so that the upper half of the product is kept. The largest
    // product is 0xFFFFFFFE00000001, so the multiplication cannot overflow and only the add below
    // can carry.
    const IR::U64 product{ir.IMul(ir.UConvert(64, src0), ir.UConvert(64, src1))};
    const IR::U64 result{ir.IAdd(product, addend)};
    SetDst64(inst.dst[0], result);
    // The carry mask goes to the scalar destination the instruction names, VCC or another pair;
    // the decoder counts one destination but fills the second.
    const IR::U1 carry =
        ir.LogicalOr(ir.ILessThan(result, product, false), ir.ILessThan(result, addend, false));
    // The carry is one bit per invocation, while the scalar destination holds a mask for the whole
    // group; the ballot gathers the bits into that mask.
    SetDst64(inst.dst[1], ir.Ballot(carry));
}

void Translator::V_ADD3_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = GetSrc<IR::U32>(inst.src[2]);
    SetDst(inst.dst[0], IR::U32{ir.IAdd(src0, ir.IAdd(src1, src2))});
}

void Translator::V_SAD_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = GetSrc<IR::U32>(inst.src[2]);
    // True only for a zero known during translation. A source that turns out to be zero at run
    // time takes the general path and gets the same answer.
    const auto is_zero = [](const IR::U32& value) {
        return value.IsImmediate() && value.U32() == 0;
    };
    IR::U32 difference;
    if (is_zero(src0)) {
        difference = src1;
    } else if (is_zero(src1)) {
        difference = src0;
    } else {
        // Larger minus smaller never wraps, which makes this the absolute difference of unsigned
        // values: 3 and 10 give 7 in either order.
        difference = IR::U32{ir.ISub(ir.IMax(src0, src1, false), ir.IMin(src0, src1, false))};
    }
    SetDst(inst.dst[0], IR::U32{ir.IAdd(difference, src2)});
}

void Translator::V_AND_OR_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = GetSrc<IR::U32>(inst.src[2]);
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.BitwiseAnd(src0, src1), src2)});
}

void Translator::V_OR3_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = GetSrc<IR::U32>(inst.src[2]);
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.BitwiseOr(src0, src1), src2)});
}

void Translator::V_LSHL_ADD_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = GetSrc<IR::U32>(inst.src[2]);
    // The shift comes first and its count is masked to five bits: 3, 4 and 5 give (3 << 4) + 5 =
    // 53.
    SetDst(inst.dst[0],
           IR::U32{ir.IAdd(ir.ShiftLeftLogical(src0, ShiftCount(ir, src1, 32)), src2)});
}

void Translator::V_ADD_LSHL_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = GetSrc<IR::U32>(inst.src[2]);
    // Here the sum is formed first and then shifted: 3, 4 and 2 give (3 + 4) << 2 = 28. A carry
    // out of the sum is lost before the shift.
    SetDst(inst.dst[0],
           IR::U32{ir.ShiftLeftLogical(ir.IAdd(src0, src1), ShiftCount(ir, src2, 32))});
}

void Translator::V_LSHL_OR_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = GetSrc<IR::U32>(inst.src[2]);
    // OR merges overlapping bits where V_LSHL_ADD_U32 would carry: 1, 0 and 1 give 1 here and 2
    // there.
    SetDst(inst.dst[0],
           IR::U32{ir.BitwiseOr(ir.ShiftLeftLogical(src0, ShiftCount(ir, src1, 32)), src2)});
}

// The hardware reads offset and width from the low five bits of their operands and takes the
// field from the offset up to bit 31 at most; the IR field must lie inside the word.
void Translator::V_BFE_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 base = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 offset = ShiftCount(ir, GetSrc<IR::U32>(inst.src[1]), 32);
    const IR::U32 width = ShiftCount(ir, GetSrc<IR::U32>(inst.src[2]), 32);
    IR::U32 count;
    if (offset.IsImmediate() && width.IsImmediate()) {
        // The offset is at most 31, so at least one bit remains above it. Offset 28 with width 8
        // is cut to the 4 bits that exist. Doing this in C++ keeps the count an immediate; the
        // other branch emits the same minimum as IR.
        count = ir.Imm32(std::min(width.U32(), 32 - offset.U32()));
    } else {
        count = ir.UMin(width, IR::U32{ir.ISub(ir.Imm32(32u), offset)});
    }
    // For the signed form the top bit of the field is extended; where the count was cut, that is
    // bit 31 of the source.
    SetDst(inst.dst[0], ir.BitFieldExtract(base, offset, count, is_signed));
}

// Each mask bit chooses between insert and base at the same position, and nothing is shifted. Mask
// 0x0000FF00, insert 0x12345678 and base 0xFFFFFFFF give 0xFFFF56FF.
void Translator::V_BFI_B32(const GcnInst& inst) {
    const IR::U32 mask = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 insert = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 base = GetSrc<IR::U32>(inst.src[2]);
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.BitwiseAnd(mask, insert),
                                             ir.BitwiseAnd(ir.BitwiseNot(mask), base))});
}

void Translator::V_BFM_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 width = ir.BitFieldExtract(src0, ir.Imm32(0u), ir.Imm32(5u));
    const IR::U32 offset = ir.BitFieldExtract(src1, ir.Imm32(0u), ir.Imm32(5u));
    // A width of 4 gives 0xF, which an offset of 8 moves to 0xF00; a width of 0 gives an empty
    // mask. Five-bit fields keep both shifts below 32, and ones moved past bit 31 are lost.
    const IR::U32 ones{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), width), ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(ones, offset)});
}

// src1 is added to the count, so counts can be chained over several words: 0xF0 with src1 = 3
// gives 7.
void Translator::V_BCNT_U32_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.IAdd(ir.BitCount(src0), src1)});
}

void Translator::V_MBCNT_U32_B32(bool is_hi, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    SetDst(inst.dst[0], ir.MaskedBitCount(src0, src1, is_hi));
}

void Translator::V_FFBH_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 msb = ir.FindSMsb(src0);
    // In 0 and in all ones each bit equals the sign bit, so there is no position to report and the
    // select answers 0xFFFFFFFF.
    const IR::U1 has_bit =
        ir.LogicalAnd(ir.INotEqual(src0, ir.Imm32(0u)), ir.INotEqual(src0, ir.Imm32(0xFFFFFFFFu)));
    // FindSMsb numbers bits from the bottom, while the result counts from the top. 0x0000FFFF and
    // 0xFFFF0000 both have bit 15 as the highest that differs from the sign, so both give 16.
    SetDst(inst.dst[0],
           IR::U32{ir.Select(has_bit, ir.ISub(ir.Imm32(31u), msb), ir.Imm32(0xFFFFFFFFu))});
}

// A funnel shift: the high word is shifted left in two steps so that no shift count reaches 32.
void Translator::AlignBit(const GcnInst& inst, const IR::U32& shift) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    // The caller must pass a shift of 0 to 31. For 0, src0 moves by 1 and then 31 and vanishes,
    // leaving src1 unchanged; for 8 it moves by 24 in total and fills the eight bits that src1
    // vacates.
    const IR::U32 high{ir.ShiftLeftLogical(ir.ShiftLeftLogical(src0, ir.Imm32(1u)),
                                           IR::U32{ir.ISub(ir.Imm32(31u), shift)})};
    SetDst(inst.dst[0], IR::U32{ir.BitwiseOr(ir.ShiftRightLogical(src1, shift), high)});
}

void Translator::V_ALIGNBIT_B32(const GcnInst& inst) {
    AlignBit(inst, ShiftCount(ir, GetSrc<IR::U32>(inst.src[2]), 32));
}

void Translator::V_ALIGNBYTE_B32(const GcnInst& inst) {
    // Two bits of the operand count bytes, so the shift is 0, 8, 16 or 24 and stays in the range
    // AlignBit needs. An operand of 5 acts as 1.
    const IR::U32 bytes{ir.BitwiseAnd(GetSrc<IR::U32>(inst.src[2]), ir.Imm32(3u))};
    AlignBit(inst, IR::U32{ir.ShiftLeftLogical(bytes, ir.Imm32(3u))});
}

// The registers a relative move can reach: from its base to the last one the shader allocates.
static u32 RelativeEnd(const RuntimeInfo& runtime_info) {
    // The cap of 256 keeps the later casts to VectorReg within the vector register file. The bound
    // also sets how much IR a relative move emits, as the helpers visit each register up to it.
    return std::min(runtime_info.props.num_allocated_vgprs, 256u);
}

IR::U32 Translator::VMovRelSHelper(u32 src_vgprno, const IR::U32& m0) {
    // V0 is the answer when M0 matches no register in reach, and also when the base lies at or
    // past the end and the loop emits nothing.
    IR::U32 result = ir.GetVectorReg(IR::VectorReg::V0);
    for (u32 i = src_vgprno; i < RelativeEnd(runtime_info); ++i) {
        // M0 is compared with the distance from the base, so at most one register matches: with
        // base 4 and M0 = 2 it is register 6.
        const IR::U1 selected = ir.IEqual(m0, ir.Imm32(i - src_vgprno));
        result =
            IR::U32{ir.Select(selected, ir.GetVectorReg(static_cast<IR::VectorReg>(i)), result)};
    }
    return result;
}

void Translator::VMovRelDHelper(u32 dst_vgprno, const IR::U32& src_val, const IR::U32& m0) {
    for (u32 i = dst_vgprno; i < RelativeEnd(runtime_info); ++i) {
        const auto reg = static_cast<IR::VectorReg>(i);
        const IR::U1 selected = ir.IEqual(m0, ir.Imm32(i - dst_vgprno));
        // Each register in reach is written, with its own old value unless it is the selected one.
        // An M0 that matches none therefore changes nothing.
        ir.SetVectorReg(reg, IR::U32{ir.Select(selected, src_val, ir.GetVectorReg(reg))});
    }
}

void Translator::V_MOVRELS_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    // The operand only names the base, so its code is used as a register number and its value is
    // not read with GetSrc. That requires a vector register operand whose code counts from zero.
    SetDst(inst.dst[0], VMovRelSHelper(inst.src[0].code, m0));
}

void Translator::V_MOVRELD_B32(const GcnInst& inst) {
    // The value is read before the helper starts writing, because the source register may itself
    // lie in the range being rewritten.
    const IR::U32 value = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 m0 = ir.GetM0();
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

void Translator::V_MOVRELSD_B32(const GcnInst& inst) {
    const IR::U32 m0 = ir.GetM0();
    // One M0 indexes both sides, and the source is picked before the first write, so overlapping
    // ranges copy the old value: source base 2, destination base 3 and M0 = 1 copy register 3 to
    // register 4.
    const IR::U32 value = VMovRelSHelper(inst.src[0].code, m0);
    VMovRelDHelper(inst.dst[0].code, value, m0);
}

} // namespace Shader::Gcn
