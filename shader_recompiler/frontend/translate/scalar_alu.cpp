/*
 * Turns scalar ALU instructions into IR and tells how an instruction touches SCC. EmitScalarAlu
 * picks a handler by encoding and then by opcode; the handler reads its operands through GetSrc or
 * GetSrc64, builds the result and stores it with SetDst or SetDst64. Handlers read their sources
 * before they write the destination, so one register can serve as both. SCC is state shared
 * between instructions: most handlers that set it hand WriteScc a callable that builds the
 * condition, while the compares and bit tests check scc_live themselves and emit nothing when it
 * is false. GetSccAccess has to agree with what the handlers do, so the two change together.
 */
#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The integer compare a condition names; conditions outside EQ to LE have no scalar form.
IR::U1 IntegerCompare(IR::IREmitter& ir, ConditionOp cond, const IR::U32& lhs, const IR::U32& rhs,
                      bool is_signed) {
    // Signedness matters only to the four ordering compares; equality is the same for both. With
    // 0xFFFFFFFF and 1, GT holds unsigned but not signed, where the left side is -1.
    switch (cond) {
    case ConditionOp::EQ:
        return ir.IEqual(lhs, rhs);
    case ConditionOp::LG:
        return ir.INotEqual(lhs, rhs);
    case ConditionOp::GT:
        return ir.IGreaterThan(lhs, rhs, is_signed);
    case ConditionOp::GE:
        return ir.IGreaterThanEqual(lhs, rhs, is_signed);
    case ConditionOp::LT:
        return ir.ILessThan(lhs, rhs, is_signed);
    case ConditionOp::LE:
        return ir.ILessThanEqual(lhs, rhs, is_signed);
    // The callers in this file take their condition from six-entry tables that hold just the cases
    // above.
    default:
        UNREACHABLE();
    }
}

// The low bits of a shift amount or bit position; an immediate one is masked here, so that no
// instruction is made for it.
IR::U32 LowBits(IR::IREmitter& ir, const IR::U32& value, u32 mask) {
    if (value.IsImmediate()) {
        return ir.Imm32(value.U32() & mask);
    }
    // The mask must be a power of two minus one for this to act as a wrap: with 31, an amount of
    // 33 becomes 1.
    return IR::U32{ir.BitwiseAnd(value, ir.Imm32(mask))};
}

// The sign-extended 16-bit immediate of a SOPK instruction.
IR::U32 SignedImmediate(IR::IREmitter& ir, const GcnInst& inst) {
    return ir.Imm32(static_cast<s32>(inst.control.sopk.simm));
}

} // Anonymous namespace

// Classifies an instruction in three steps: operands that name SCC, then the category, then the
// opcode for scalar ALU. Write means the old value is replaced without being looked at; an
// instruction that does both counts as Read. Anything not recognised also comes back as Read, so a
// new handler that only writes SCC has to be added to the list below to be reported as Write.
SccAccess GetSccAccess(const GcnInst& inst) {
    const auto names_scc = [](const InstOperand& operand) {
        return operand.field == OperandField::Scc;
    };
    // This comes before the category test because an instruction of any category may name SCC as
    // an operand. An S_AND_B32 with SCC as a source is therefore Read, although its opcode is in
    // the Write list. A destination that names SCC counts as Read too.
    if (std::ranges::any_of(inst.src, names_scc) || std::ranges::any_of(inst.dst, names_scc)) {
        return SccAccess::Read;
    }
    switch (inst.category) {
    case InstCategory::ScalarALU:
        break;
    // Only the listed opcodes are known to leave SCC alone; the rest of the category is treated as
    // reading it.
    case InstCategory::FlowControl:
        switch (inst.opcode) {
        case Opcode::S_NOP:
        case Opcode::S_WAITCNT:
        case Opcode::S_BARRIER:
        case Opcode::S_SENDMSG:
        case Opcode::S_GETPC_B64:
        case Opcode::S_SETPRIO:
            return SccAccess::None;
        default:
            // The conditional branches, and whatever else steers the program.
            return SccAccess::Read;
        }
    // These return None without looking at the opcode, since an operand naming SCC has already
    // been caught above.
    case InstCategory::ScalarMemory:
    case InstCategory::VectorALU:
    case InstCategory::VectorMemory:
    case InstCategory::DataShare:
    case InstCategory::VectorInterpolation:
    case InstCategory::Export:
    case InstCategory::DebugProfile:
        return SccAccess::None;
    // A category not listed here gets the same cautious answer as an unknown opcode.
    default:
        return SccAccess::Read;
    }
    // Only scalar ALU instructions with no SCC operand get this far.
    switch (inst.opcode) {
    // Every translation below writes SCC and reads it only through its operands.
    case Opcode::S_ADD_U32:
    case Opcode::S_SUB_U32:
    case Opcode::S_ADD_I32:
    case Opcode::S_SUB_I32:
    case Opcode::S_ADDK_I32:
    case Opcode::S_MIN_I32:
    case Opcode::S_MIN_U32:
    case Opcode::S_MAX_I32:
    case Opcode::S_MAX_U32:
    case Opcode::S_ABSDIFF_I32:
    case Opcode::S_ABS_I32:
    case Opcode::S_AND_B32:
    case Opcode::S_ANDN2_B32:
    case Opcode::S_NAND_B32:
    case Opcode::S_OR_B32:
    case Opcode::S_XOR_B32:
    case Opcode::S_NOT_B32:
    case Opcode::S_LSHL_B32:
    case Opcode::S_LSHR_B32:
    case Opcode::S_ASHR_I32:
    case Opcode::S_LSHL_B64:
    case Opcode::S_ASHR_I64:
    case Opcode::S_AND_B64:
    case Opcode::S_ANDN2_B64:
    case Opcode::S_NAND_B64:
    case Opcode::S_OR_B64:
    case Opcode::S_ORN2_B64:
    case Opcode::S_NOR_B64:
    case Opcode::S_XOR_B64:
    case Opcode::S_XNOR_B64:
    case Opcode::S_NOT_B64:
    case Opcode::S_AND_SAVEEXEC_B64:
    case Opcode::S_OR_SAVEEXEC_B64:
    case Opcode::S_ORN2_SAVEEXEC_B64:
    case Opcode::S_BFE_U32:
    case Opcode::S_BFE_I32:
    case Opcode::S_BCNT1_I32_B32:
    case Opcode::S_BCNT1_I32_B64:
    case Opcode::S_CMP_EQ_I32:
    case Opcode::S_CMP_LG_I32:
    case Opcode::S_CMP_GT_I32:
    case Opcode::S_CMP_GE_I32:
    case Opcode::S_CMP_LT_I32:
    case Opcode::S_CMP_LE_I32:
    case Opcode::S_CMP_EQ_U32:
    case Opcode::S_CMP_LG_U32:
    case Opcode::S_CMP_GT_U32:
    case Opcode::S_CMP_GE_U32:
    case Opcode::S_CMP_LT_U32:
    case Opcode::S_CMP_LE_U32:
    case Opcode::S_CMPK_EQ_I32:
    case Opcode::S_CMPK_LG_I32:
    case Opcode::S_CMPK_GT_I32:
    case Opcode::S_CMPK_GE_I32:
    case Opcode::S_CMPK_LT_I32:
    case Opcode::S_CMPK_LE_I32:
    case Opcode::S_CMPK_EQ_U32:
    case Opcode::S_CMPK_LG_U32:
    case Opcode::S_CMPK_GT_U32:
    case Opcode::S_CMPK_GE_U32:
    case Opcode::S_CMPK_LT_U32:
    case Opcode::S_CMPK_LE_U32:
    case Opcode::S_BITCMP0_B32:
    case Opcode::S_BITCMP1_B32:
    case Opcode::S_BITCMP0_B64:
    case Opcode::S_BITCMP1_B64:
        return SccAccess::Write;
    // These neither read nor write it.
    case Opcode::S_MOV_B32:
    case Opcode::S_MOV_B64:
    case Opcode::S_MOVK_I32:
    case Opcode::S_MUL_I32:
    case Opcode::S_MULK_I32:
    case Opcode::S_BFM_B32:
    case Opcode::S_BREV_B32:
    case Opcode::S_FF1_I32_B32:
    case Opcode::S_FF1_I32_B64:
    case Opcode::S_FLBIT_I32_B32:
    case Opcode::S_FLBIT_I32_B64:
    case Opcode::S_BITSET0_B32:
    case Opcode::S_BITSET1_B32:
    case Opcode::S_BITSET0_B64:
    case Opcode::S_BITSET1_B64:
    case Opcode::S_WQM_B64:
        return SccAccess::None;
    default:
        // The selects, conditional moves, adds and subtracts with carry, and anything not known
        // here.
        return SccAccess::Read;
    }
}

// The encoding is tested first, so SOPK and SOPC instructions go to their own dispatchers and do
// not reach the opcode switch; a case for one of them added below would have no effect. Related
// opcodes share a handler, told apart by a signedness flag, a NegateMode or an is_xor or is_or
// flag.
void Translator::EmitScalarAlu(const GcnInst& inst) {
    switch (inst.encoding) {
    case InstEncoding::SOPK:
        return EmitSOPK(inst);
    case InstEncoding::SOPC:
        return EmitSOPC(inst);
    default:
        break;
    }
    switch (inst.opcode) {
    case Opcode::S_ADD_U32:
        return S_ADD_U32(inst);
    case Opcode::S_SUB_U32:
        return S_SUB_U32(inst);
    case Opcode::S_ADD_I32:
        return S_ADD_I32(inst);
    case Opcode::S_SUB_I32:
        return S_SUB_I32(inst);
    case Opcode::S_ADDC_U32:
        return S_ADDC_U32(inst);
    case Opcode::S_SUBB_U32:
        return S_SUBB_U32(inst);
    // The handler is named for the unsigned form but serves both; the flag selects the signed
    // minimum and the signed SCC compare.
    case Opcode::S_MIN_I32:
        return S_MIN_U32(true, inst);
    case Opcode::S_MIN_U32:
        return S_MIN_U32(false, inst);
    case Opcode::S_MAX_I32:
        return S_MAX_U32(true, inst);
    case Opcode::S_MAX_U32:
        return S_MAX_U32(false, inst);
    case Opcode::S_CSELECT_B32:
        return S_CSELECT_B32(inst);
    case Opcode::S_CSELECT_B64:
        return S_CSELECT_B64(inst);
    case Opcode::S_AND_B32:
        return S_AND_B32(NegateMode::None, inst);
    case Opcode::S_AND_B64:
        return S_AND_B64(NegateMode::None, inst);
    case Opcode::S_OR_B32:
        return S_OR_B32(inst);
    case Opcode::S_OR_B64:
        return S_OR_B64(NegateMode::None, false, inst);
    case Opcode::S_XOR_B32:
        return S_XOR_B32(inst);
    // The 64-bit XOR and XNOR go through the OR handler with is_xor set, whereas the 32-bit XOR
    // has a handler of its own.
    case Opcode::S_XOR_B64:
        return S_OR_B64(NegateMode::None, true, inst);
    // ANDN2 inverts the second source before the AND; NAND inverts the result after it. Both are
    // the AND handler with a different NegateMode.
    case Opcode::S_ANDN2_B32:
        return S_AND_B32(NegateMode::Src1, inst);
    case Opcode::S_ANDN2_B64:
        return S_AND_B64(NegateMode::Src1, inst);
    case Opcode::S_ORN2_B64:
        return S_OR_B64(NegateMode::Src1, false, inst);
    case Opcode::S_NAND_B32:
        return S_AND_B32(NegateMode::Result, inst);
    case Opcode::S_NAND_B64:
        return S_AND_B64(NegateMode::Result, inst);
    case Opcode::S_NOR_B64:
        return S_OR_B64(NegateMode::Result, false, inst);
    case Opcode::S_XNOR_B64:
        return S_OR_B64(NegateMode::Result, true, inst);
    case Opcode::S_LSHL_B32:
        return S_LSHL_B32(inst);
    case Opcode::S_LSHL_B64:
        return S_LSHL_B64(inst);
    case Opcode::S_LSHR_B32:
        return S_LSHR_B32(inst);
    case Opcode::S_ASHR_I32:
        return S_ASHR_I32(inst);
    case Opcode::S_ASHR_I64:
        return S_ASHR_I64(inst);
    case Opcode::S_BFM_B32:
        return S_BFM_B32(inst);
    case Opcode::S_MUL_I32:
        return S_MUL_I32(inst);
    case Opcode::S_BFE_U32:
        return S_BFE(inst, false);
    case Opcode::S_BFE_I32:
        return S_BFE(inst, true);
    case Opcode::S_ABSDIFF_I32:
        return S_ABSDIFF_I32(inst);
    case Opcode::S_MOV_B32:
        return S_MOV(inst);
    case Opcode::S_MOV_B64:
        return S_MOV_B64(inst);
    case Opcode::S_NOT_B32:
        return S_NOT_B32(inst);
    case Opcode::S_NOT_B64:
        return S_NOT_B64(inst);
    case Opcode::S_WQM_B64:
        return;
    case Opcode::S_BREV_B32:
        return S_BREV_B32(inst);
    case Opcode::S_BCNT1_I32_B32:
        return S_BCNT1_I32_B32(inst);
    case Opcode::S_BCNT1_I32_B64:
        return S_BCNT1_I32_B64(inst);
    case Opcode::S_FF1_I32_B32:
        return S_FF1_I32_B32(inst);
    case Opcode::S_FF1_I32_B64:
        return S_FF1_I32_B64(inst);
    case Opcode::S_FLBIT_I32_B32:
        return S_FLBIT_I32_B32(inst);
    case Opcode::S_FLBIT_I32_B64:
        return S_FLBIT_I32_B64(inst);
    case Opcode::S_BITSET0_B32:
        return S_BITSET_B32(inst, 0);
    case Opcode::S_BITSET1_B32:
        return S_BITSET_B32(inst, 1);
    case Opcode::S_BITSET0_B64:
        return S_BITSET_B64(inst, 0);
    case Opcode::S_BITSET1_B64:
        return S_BITSET_B64(inst, 1);
    case Opcode::S_AND_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::None, false, inst);
    // Compilers open the else side of a divergent branch with it.
    case Opcode::S_OR_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::None, true, inst);
    // Src1 here inverts the old EXEC, not the instruction's source operand.
    case Opcode::S_ORN2_SAVEEXEC_B64:
        return S_SAVEEXEC_B64(NegateMode::Src1, true, inst);
    case Opcode::S_ABS_I32:
        return S_ABS_I32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Handles the forms that carry a 16-bit immediate. The compares are recognised by opcode range
// instead of by case, which relies on each group of six having consecutive Opcode values in the
// order of the table.
void Translator::EmitSOPK(const GcnInst& inst) {
    // The compares come in EQ, LG, GT, GE, LT, LE order, signed then unsigned.
    constexpr ConditionOp conditions[]{ConditionOp::EQ, ConditionOp::LG, ConditionOp::GT,
                                       ConditionOp::GE, ConditionOp::LT, ConditionOp::LE};
    const u32 op = static_cast<u32>(inst.opcode);
    const u32 signed_first = static_cast<u32>(Opcode::S_CMPK_EQ_I32);
    const u32 unsigned_first = static_cast<u32>(Opcode::S_CMPK_EQ_U32);
    // For S_CMPK_GT_I32 the offset from the first signed compare is 2, and conditions[2] is GT.
    if (op >= signed_first && op < signed_first + 6) {
        return S_CMPK(conditions[op - signed_first], true, inst);
    }
    if (op >= unsigned_first && op < unsigned_first + 6) {
        return S_CMPK(conditions[op - unsigned_first], false, inst);
    }
    // The remaining opcodes use dst[0] as an input as well as the output, apart from the plain
    // S_MOVK_I32.
    switch (inst.opcode) {
    case Opcode::S_MOVK_I32:
        return S_MOVK(inst, false);
    case Opcode::S_CMOVK_I32:
        return S_MOVK(inst, true);
    case Opcode::S_ADDK_I32:
        return S_ADDK_I32(inst);
    case Opcode::S_MULK_I32:
        return S_MULK_I32(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Works as EmitSOPK does for compares of two source operands, and depends in the same way on the
// Opcode values: reordering either group of six, or inserting an opcode into it, would pair
// instructions with the wrong conditions.
void Translator::EmitSOPC(const GcnInst& inst) {
    constexpr ConditionOp conditions[]{ConditionOp::EQ, ConditionOp::LG, ConditionOp::GT,
                                       ConditionOp::GE, ConditionOp::LT, ConditionOp::LE};
    const u32 op = static_cast<u32>(inst.opcode);
    const u32 signed_first = static_cast<u32>(Opcode::S_CMP_EQ_I32);
    const u32 unsigned_first = static_cast<u32>(Opcode::S_CMP_EQ_U32);
    if (op >= signed_first && op < signed_first + 6) {
        return S_CMP(conditions[op - signed_first], true, inst);
    }
    if (op >= unsigned_first && op < unsigned_first + 6) {
        return S_CMP(conditions[op - unsigned_first], false, inst);
    }
    // The digit in the opcode name is the bit value that sets SCC, passed on as compare_mode; the
    // second argument is the width of the tested operand.
    switch (inst.opcode) {
    case Opcode::S_BITCMP0_B32:
        return S_BITCMP(false, 32, inst);
    case Opcode::S_BITCMP1_B32:
        return S_BITCMP(true, 32, inst);
    case Opcode::S_BITCMP0_B64:
        return S_BITCMP(false, 64, inst);
    case Opcode::S_BITCMP1_B64:
        return S_BITCMP(true, 64, inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// Moves and selects.

void Translator::S_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc(inst.src[0]));
}

void Translator::S_MOV_B64(const GcnInst& inst) {
    SetDst64(inst.dst[0], GetSrc64<IR::U64>(inst.src[0]));
}

// S_CMOVK_I32 becomes a select rather than a branch: the destination is always written, with its
// own old value when SCC is clear. That is why the old value has to be read first.
void Translator::S_MOVK(const GcnInst& inst, bool is_conditional) {
    const IR::U32 value = SignedImmediate(ir, inst);
    if (is_conditional) {
        const IR::U32 old = GetSrc(inst.dst[0]);
        SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), value, old)});
    } else {
        SetDst(inst.dst[0], value);
    }
}

// A set SCC picks the first source and a clear one the second. Both are read either way, and SCC
// itself is left unchanged.
void Translator::S_CSELECT_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.GetScc(), src0, src1)});
}

// One SCC bit selects the whole 64-bit value; the halves are not chosen separately.
void Translator::S_CSELECT_B64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64<IR::U64>(inst.src[0]);
    const IR::U64 src1 = GetSrc64<IR::U64>(inst.src[1]);
    SetDst64(inst.dst[0], IR::U64{ir.Select(ir.GetScc(), src0, src1)});
}

// Arithmetic.

void Translator::S_ADD_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    // SCC is the unsigned carry out. A wrapped sum is smaller than either operand: 0xFFFFFFFF + 2
    // gives 1, which is below 0xFFFFFFFF, so SCC is set.
    WriteScc([&] { return ir.ILessThan(result, src0, false); });
}

void Translator::S_SUB_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.ISub(src0, src1)});
    // SCC is the unsigned borrow, found from the operands alone. 3 - 5 sets it; equal operands
    // leave it clear.
    WriteScc([&] { return ir.IGreaterThan(src1, src0, false); });
}

// Adds the two sources and the carry left in SCC by an earlier instruction, so that S_ADD_U32
// followed by this makes a wider addition. SCC is both input and output.
void Translator::S_ADDC_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The incoming carry must be taken from SCC before WriteScc replaces it below.
    const IR::U32 carry{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 sum{ir.IAdd(src0, src1)};
    const IR::U32 result{ir.IAdd(sum, carry)};
    SetDst(inst.dst[0], result);
    WriteScc([&] {
        // Each of the two additions can wrap, so each is checked. With 5, 0xFFFFFFFF and a carry
        // of 1, the sum is 4 and the result 5; comparing only the result with src0 would miss the
        // carry, but 4 < 5 finds it. With 0xFFFFFFFF, 0 and a carry of 1, it is the second test
        // that succeeds.
        return ir.LogicalOr(ir.ILessThan(sum, src0, false), ir.ILessThan(result, sum, false));
    });
}

// The counterpart of S_ADDC_U32 for subtraction: SCC holds the borrow from the lower word on entry
// and the borrow out on exit.
void Translator::S_SUBB_U32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 borrow{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
    const IR::U32 difference{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], IR::U32{ir.ISub(difference, borrow)});
    WriteScc([&] {
        // The second test catches a borrow that appears only when the incoming one is taken off.
        // For 5 - 5 with a borrow of 1, the operands alone give none, but 1 > 0 does, and the
        // result is 0xFFFFFFFF.
        return ir.LogicalOr(ir.IGreaterThan(src1, src0, false),
                            ir.IGreaterThan(borrow, difference, false));
    });
}

// Signed overflow of a + b = r (is_sub: a - b = r) from the three sign bits.
static IR::U1 SignedOverflow(IR::IREmitter& ir, const IR::U32& a, const IR::U32& b,
                             const IR::U32& r, bool is_sub) {
    // The logical shift leaves just the sign, as 0 or 1, so the signs can be compared as plain
    // integers.
    const IR::U32 sign_a{ir.ShiftRightLogical(a, ir.Imm32(31u))};
    const IR::U32 sign_b{ir.ShiftRightLogical(b, ir.Imm32(31u))};
    const IR::U32 sign_r{ir.ShiftRightLogical(r, ir.Imm32(31u))};
    // An addition can overflow only when the operands have the same sign, a subtraction only when
    // they differ.
    const IR::U1 operands = is_sub ? ir.INotEqual(sign_a, sign_b) : ir.IEqual(sign_b, sign_a);
    // It did overflow if the result's sign is not that of a. 0x7FFFFFFF + 1 gives 0x80000000: the
    // operand signs are both 0 and the result's is 1. 0x80000000 - 1 gives 0x7FFFFFFF: the operand
    // signs are 1 and 0, and the result's 0 differs from a's 1.
    return ir.LogicalAnd(operands, ir.INotEqual(sign_a, sign_r));
}

// The sum has the same bits as in S_ADD_U32; only SCC differs, being signed overflow instead of
// carry. S_SUB_I32 relates to S_SUB_U32 in the same way.
void Translator::S_ADD_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.IAdd(src0, src1)};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return SignedOverflow(ir, src0, src1, result, false); });
}

void Translator::S_SUB_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.ISub(src0, src1)};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return SignedOverflow(ir, src0, src1, result, true); });
}

// The destination register is also the first addend. Its old value is kept in `old` because the
// overflow test needs it after the register has been overwritten.
void Translator::S_ADDK_I32(const GcnInst& inst) {
    const IR::U32 old = GetSrc(inst.dst[0]);
    const IR::U32 immediate = SignedImmediate(ir, inst);
    const IR::U32 result{ir.IAdd(old, immediate)};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return SignedOverflow(ir, old, immediate, result, false); });
}

// Keeps the low 32 bits of the product, which are the same for signed and unsigned operands. SCC
// is not touched, so GetSccAccess lists both multiplies under None.
void Translator::S_MUL_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], IR::U32{ir.IMul(src0, src1)});
}

void Translator::S_MULK_I32(const GcnInst& inst) {
    const IR::U32 old = GetSrc(inst.dst[0]);
    SetDst(inst.dst[0], IR::U32{ir.IMul(old, SignedImmediate(ir, inst))});
}

// SCC tells whether the first operand was chosen; on equal operands the hardware chooses the
// second, so SCC is clear then.
void Translator::S_MIN_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.IMin(src0, src1, is_signed));
    WriteScc([&] { return ir.ILessThan(src0, src1, is_signed); });
}

void Translator::S_MAX_U32(bool is_signed, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.IMax(src0, src1, is_signed));
    // The compare is strict, as in S_MIN_U32: for 5 and 5 the result is 5 and SCC is clear.
    WriteScc([&] { return ir.IGreaterThan(src0, src1, is_signed); });
}

void Translator::S_ABSDIFF_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result = ir.IAbs(IR::U32{ir.ISub(src0, src1)});
    SetDst(inst.dst[0], result);
    // SCC ends up set exactly when the operands differ, since the difference is zero only for
    // equal ones. For 3 and 5 the difference is -2, the result 2 and SCC 1.
    WriteScc([&] { return ir.INotEqual(result, ir.Imm32(0u)); });
}

void Translator::S_ABS_I32(const GcnInst& inst) {
    const IR::U32 result = ir.IAbs(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], result);
    WriteScc([&] { return ir.INotEqual(result, ir.Imm32(0u)); });
}

// 32-bit logic and shifts: SCC tells whether the result is not zero.

static IR::U1 NotZero(IR::IREmitter& ir, const IR::U32& value) {
    return ir.INotEqual(value, ir.Imm32(0u));
}

// Covers AND, ANDN2 and NAND. SCC is taken from the final value, after any inversion: NAND of two
// all-ones operands gives 0 and clears SCC.
void Translator::S_AND_B32(NegateMode negate, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    IR::U32 src1 = GetSrc(inst.src[1]);
    if (negate == NegateMode::Src1) {
        src1 = IR::U32{ir.BitwiseNot(src1)};
    }
    IR::U32 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U32{ir.BitwiseNot(result)};
    }
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

void Translator::S_OR_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.BitwiseOr(src0, src1)};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

void Translator::S_XOR_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.BitwiseXor(src0, src1)};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

void Translator::S_NOT_B32(const GcnInst& inst) {
    const IR::U32 result{ir.BitwiseNot(GetSrc(inst.src[0]))};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

void Translator::S_LSHL_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // Only the low five bits of the amount count, so a shift by 32 leaves the value unchanged
    // instead of clearing it. The two right shifts below follow the same rule.
    const IR::U32 result{ir.ShiftLeftLogical(src0, LowBits(ir, src1, 31u))};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

void Translator::S_LSHR_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 result{ir.ShiftRightLogical(src0, LowBits(ir, src1, 31u))};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

void Translator::S_ASHR_I32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    // The sign bit fills the vacated places: 0x80000000 shifted by 4 gives 0xF8000000.
    const IR::U32 result{ir.ShiftRightArithmetic(src0, LowBits(ir, src1, 31u))};
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

// 64-bit shifts. Only the low six bits of the amount count, so it is read as one 32-bit
// register: a pair would reach past S103 for an amount held there.

void Translator::S_LSHL_B64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64<IR::U64>(inst.src[0]);
    const IR::U32 amount = LowBits(ir, GetSrc(inst.src[1]), 63u);
    const IR::U64 result{ir.ShiftLeftLogical(src0, amount)};
    SetDst64(inst.dst[0], result);
    // SCC looks at the entire 64-bit result here, unlike the 64-bit logic handlers below, which
    // take a single lane's bit.
    WriteScc([&] { return ir.INotEqual(result, ir.Imm64(u64{0})); });
}

void Translator::S_ASHR_I64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64<IR::U64>(inst.src[0]);
    const IR::U32 amount = LowBits(ir, GetSrc(inst.src[1]), 63u);
    const IR::U64 result{ir.ShiftRightArithmetic(src0, amount)};
    SetDst64(inst.dst[0], result);
    WriteScc([&] { return ir.INotEqual(result, ir.Imm64(u64{0})); });
}

// 64-bit lane-mask logic: SCC is this lane's bit of the result.

void Translator::S_AND_B64(NegateMode negate, const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64<IR::U64>(inst.src[0]);
    IR::U64 src1 = GetSrc64<IR::U64>(inst.src[1]);
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{ir.BitwiseAnd(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    SetDst64(inst.dst[0], result);
    // A result of 0b0100 sets SCC in lane 2 and clears it in lane 0, so lanes may disagree on SCC.
    // Any inversion must come before this point for the bit to match the stored mask.
    WriteScc([&] { return ir.InverseBallot(result); });
}

// Serves six kinds of operation through two independent choices, OR or XOR and where to invert;
// the dispatcher uses OR, XOR, ORN2, NOR and XNOR.
void Translator::S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64<IR::U64>(inst.src[0]);
    IR::U64 src1 = GetSrc64<IR::U64>(inst.src[1]);
    if (negate == NegateMode::Src1) {
        src1 = IR::U64{ir.BitwiseNot(src1)};
    }
    IR::U64 result{is_xor ? ir.BitwiseXor(src0, src1) : ir.BitwiseOr(src0, src1)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    SetDst64(inst.dst[0], result);
    WriteScc([&] { return ir.InverseBallot(result); });
}

void Translator::S_NOT_B64(const GcnInst& inst) {
    const IR::U64 result{ir.BitwiseNot(GetSrc64<IR::U64>(inst.src[0]))};
    SetDst64(inst.dst[0], result);
    WriteScc([&] { return ir.InverseBallot(result); });
}

// Saves EXEC to the destination and then narrows or widens it with the source. With EXEC 0b1111
// and source 0b0101, the AND form stores 0b1111 and leaves 0b0101 in EXEC, so lane 1 becomes
// inactive and lane 0 stays active.
void Translator::S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst) {
    // EXEC is held as one boolean per lane; the ballot gathers these into the 64-bit mask that the
    // register pair stores.
    const IR::U64 exec = ir.Ballot(ir.GetExec());
    // The source is read before the old EXEC is saved, which may overwrite it.
    const IR::U64 src0 = GetSrc64<IR::U64>(inst.src[0]);
    SetDst64(inst.dst[0], exec);
    // The combination uses the mask captured at the top, not the destination register, so writing
    // the destination first does not affect it.
    const IR::U64 operand = negate == NegateMode::Src1 ? IR::U64{ir.BitwiseNot(exec)} : exec;
    IR::U64 result{is_or ? ir.BitwiseOr(operand, src0) : ir.BitwiseAnd(operand, src0)};
    if (negate == NegateMode::Result) {
        result = IR::U64{ir.BitwiseNot(result)};
    }
    // Turns the mask back into this lane's boolean, which becomes both the new EXEC and SCC.
    const IR::U1 bit = ir.InverseBallot(result);
    ir.SetExec(bit);
    WriteScc([&] { return bit; });
}

// Bit fields.

void Translator::S_BFM_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 mask{ir.ISub(ir.ShiftLeftLogical(ir.Imm32(1u), LowBits(ir, src0, 31u)),
                               ir.Imm32(1u))};
    SetDst(inst.dst[0], IR::U32{ir.ShiftLeftLogical(mask, LowBits(ir, src1, 31u))});
}

// src1 packs the field: the offset in bits 0 to 4 and the width in bits 16 to 22. For src1 =
// 0x00080004 and src0 = 0x1234, the unsigned form takes 8 bits from bit 4 and gives 0x23.
void Translator::S_BFE(const GcnInst& inst, bool is_signed) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    const IR::U32 offset = LowBits(ir, src1, 31u);
    const IR::U32 width = ir.BitFieldExtract(src1, ir.Imm32(16u), ir.Imm32(7u));
    // The width field reaches 127; a field running past bit 31 takes the bits up to bit 31,
    // which is what the hardware's shift and mask give.
    const IR::U32 count = ir.UMin(width, IR::U32{ir.ISub(ir.Imm32(32u), offset)});
    const IR::U32 result = ir.BitFieldExtract(src0, offset, count, is_signed);
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

// Replaces one bit of the destination and keeps the others, which is why the old value is read
// first. Only the low five bits of the source give the position, so 37 addresses bit 5.
void Translator::S_BITSET_B32(const GcnInst& inst, u32 bit_value) {
    const IR::U32 old = GetSrc(inst.dst[0]);
    const IR::U32 position = ir.BitFieldExtract(GetSrc(inst.src[0]), ir.Imm32(0u), ir.Imm32(5u));
    SetDst(inst.dst[0],
           IR::U32{ir.BitFieldInsert(old, ir.Imm32(bit_value), position, ir.Imm32(1u))});
}

void Translator::S_BITSET_B64(const GcnInst& inst, u32 bit_value) {
    const IR::U64 old = GetSrc64<IR::U64>(inst.dst[0]);
    // The position is a single 32-bit operand even though the destination is a pair; its low six
    // bits reach all 64 places.
    const IR::U32 position = LowBits(ir, GetSrc(inst.src[0]), 63u);
    SetDst64(inst.dst[0], IR::U64{ir.BitFieldInsert(old, ir.Imm64(u64{bit_value}), position,
                                                    ir.Imm32(1u))});
}

// Tests one bit of src0 at the position given by src1. SCC is the only output, so nothing needs to
// be emitted when it is not live. `bits` is the width of src0 and must be 32 or 64; bits - 1 is
// then also the mask for the position.
void Translator::S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst) {
    if (!scc_live) {
        return;
    }
    const IR::U32 position = LowBits(ir, GetSrc(inst.src[1]), bits - 1);
    IR::U32 bit;
    switch (bits) {
    case 32:
        // Shifting the wanted bit down to place 0 leaves 0 or 1 after the mask, ready for the
        // compare at the end.
        bit = IR::U32{ir.BitwiseAnd(ir.ShiftRightLogical(GetSrc(inst.src[0]), position),
                                    ir.Imm32(1u))};
        break;
    case 64:
        // The masked bit is all of the low word; the IR has no 64 to 32-bit narrowing.
        bit = IR::U32{ir.CompositeExtract(
            ir.UnpackUint2x32(IR::U64{ir.BitwiseAnd(
                ir.ShiftRightLogical(GetSrc64<IR::U64>(inst.src[0]), position),
                ir.Imm64(u64{1}))}),
            0)};
        break;
    default:
        UNREACHABLE();
    }
    // For src0 = 0b1000 and position 3 the bit is 1: S_BITCMP1_B32 sets SCC and S_BITCMP0_B32
    // clears it.
    ir.SetScc(ir.IEqual(bit, ir.Imm32(compare_mode ? 1u : 0u)));
}

// Bit operations.

void Translator::S_BREV_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BitReverse(GetSrc(inst.src[0])));
}

void Translator::S_BCNT1_I32_B32(const GcnInst& inst) {
    const IR::U32 result = ir.BitCount(GetSrc(inst.src[0]));
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

void Translator::S_BCNT1_I32_B64(const GcnInst& inst) {
    // The count of a 64-bit source is at most 64, so the destination is a single 32-bit register,
    // not a pair.
    const IR::U32 result = ir.BitCount(GetSrc64<IR::U64>(inst.src[0]));
    SetDst(inst.dst[0], result);
    WriteScc([&] { return NotZero(ir, result); });
}

void Translator::S_FF1_I32_B32(const GcnInst& inst) {
    // The position counts up from bit 0: a source of 0b1000 gives 3.
    SetDst(inst.dst[0], ir.FindILsb(GetSrc(inst.src[0])));
}

void Translator::S_FF1_I32_B64(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.BallotFindLsb(GetSrc64<IR::U64>(inst.src[0])));
}

// Counts the zeros above the highest set bit. FindUMsb numbers bits from the low end, so the index
// is taken from 31: for 0x00010000 it is 16 and the result is 15.
void Translator::S_FLBIT_I32_B32(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 leading{ir.ISub(ir.Imm32(31u), ir.FindUMsb(src0))};
    // A zero source has no set bit to measure from, so the select replaces the computed count with
    // -1, a value that no real position from 0 to 31 can produce.
    SetDst(inst.dst[0], IR::U32{ir.Select(NotZero(ir, src0), leading, ir.Imm32(~0u))});
}

void Translator::S_FLBIT_I32_B64(const GcnInst& inst) {
    const IR::U64 src0 = GetSrc64<IR::U64>(inst.src[0]);
    // The same conversion over 64 bits: a highest set bit of 40 gives 23. The result still fits
    // one 32-bit register.
    const IR::U32 leading{ir.ISub(ir.Imm32(63u), ir.FindUMsb(src0))};
    SetDst(inst.dst[0], IR::U32{ir.Select(ir.INotEqual(src0, ir.Imm64(u64{0})), leading,
                                          ir.Imm32(~0u))});
}

// Compares.

// A compare whose SCC nothing reads has no effect at all.

void Translator::S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    // Returning before the operands are read keeps their reads out of the IR as well.
    if (!scc_live) {
        return;
    }
    const IR::U32 src0 = GetSrc(inst.src[0]);
    const IR::U32 src1 = GetSrc(inst.src[1]);
    ir.SetScc(IntegerCompare(ir, cond, src0, src1, is_signed));
}

// The register to compare sits in dst[0], which this form only reads; SCC is the sole output.
void Translator::S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst) {
    if (!scc_live) {
        return;
    }
    // The immediate is sign-extended for the unsigned compares too.
    const IR::U32 old = GetSrc(inst.dst[0]);
    // An immediate of 0xFFFF is compared as 0xFFFFFFFF even when is_signed is false, so the
    // unsigned forms can name the very top and the very bottom of the range but not the values
    // between.
    ir.SetScc(IntegerCompare(ir, cond, old, SignedImmediate(ir, inst), is_signed));
}

} // namespace Shader::Gcn
