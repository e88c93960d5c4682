/*
 * Translates the vector compares and the float class test, whose results are lane masks. Each row
 * of the table instantiates Compare for one operand type, condition, flag and EXEC behaviour.
 * Compare reads both sources, has CompareFloat or CompareInteger build the boolean of the current
 * lane, narrows EXEC for the CMPX forms, and gathers the booleans of the lanes into the mask
 * destination. VectorAluCompareRows hands the table to the dispatcher, which calls the handlers
 * with the translator they act on.
 */
#include <type_traits>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/vector_alu.h"

namespace Shader::Gcn {

namespace {

using enum ConditionOp;

// The lane's result of a float compare of either width.
IR::U1 CompareFloat(IR::IREmitter& ir, ConditionOp op, const IR::F32F64& a, const IR::F32F64& b,
                    bool ordered) {
    // The ordered flag decides what a NaN operand gives: false when ordered, true when unordered.
    // F, TRU and U ignore it, since the first two are constants and U is itself the NaN test.
    switch (op) {
    case F:
        return ir.Imm1(false);
    case EQ:
        return ir.FPEqual(a, b, ordered);
    case LG:
        return ir.FPNotEqual(a, b, ordered);
    case GT:
        return ir.FPGreaterThan(a, b, ordered);
    case GE:
        return ir.FPGreaterThanEqual(a, b, ordered);
    case LT:
        return ir.FPLessThan(a, b, ordered);
    case LE:
        return ir.FPLessThanEqual(a, b, ordered);
    case U:
        return ir.LogicalOr(ir.FPIsNan(a), ir.FPIsNan(b));
    case TRU:
        return ir.Imm1(true);
    }
    // Each ConditionOp value returns above, so this is reached only by a value outside the enum.
    UNREACHABLE();
}

// The lane's result of an integer compare of either width.
IR::U1 CompareInteger(IR::IREmitter& ir, ConditionOp op, const IR::U32U64& a, const IR::U32U64& b,
                      bool is_signed) {
    // The signedness matters only to the four relational conditions. For example, 0xFFFFFFFF is
    // less than 1 when signed, as -1, but greater than 1 when unsigned.
    switch (op) {
    case F:
        return ir.Imm1(false);
    case EQ:
        return ir.IEqual(a, b);
    case LG:
        return ir.INotEqual(a, b);
    case GT:
        return ir.IGreaterThan(a, b, is_signed);
    case GE:
        return ir.IGreaterThanEqual(a, b, is_signed);
    case LT:
        return ir.ILessThan(a, b, is_signed);
    case LE:
        return ir.ILessThanEqual(a, b, is_signed);
    case TRU:
        return ir.Imm1(true);
    default:
        // U lands here because integers have no NaN. A table row pairing U with an integer type
        // would still compile and would fail only when such an instruction is translated.
        UNREACHABLE();
    }
}

// A compare of two sources of type T; `flag` is the ordered choice of a float compare and the
// signedness of an integer one. The lane's result goes to the mask destination (VCC, or the pair
// a 64-bit encoding names); a CMPX form also makes it this lane's EXEC bit.
template <typename T, ConditionOp op, bool flag, bool set_exec>
void Compare(Translator& t, const GcnInst& inst) {
    constexpr bool is_wide = std::is_same_v<T, IR::F64> || std::is_same_v<T, IR::U64>;
    // The width of T picks the accessor, because a 64-bit source spans a register pair and GetSrc
    // reads just 32 bits.
    const auto read = [&](const InstOperand& operand) -> T {
        if constexpr (is_wide) {
            return t.GetSrc64<T>(operand);
        } else {
            return t.GetSrc<T>(operand);
        }
    };
    const T src0 = read(inst.src[0]);
    const T src1 = read(inst.src[1]);
    IR::U1 result;
    if constexpr (std::is_same_v<T, IR::F32> || std::is_same_v<T, IR::F64>) {
        result = CompareFloat(t.ir, op, src0, src1, flag);
    } else {
        result = CompareInteger(t.ir, op, src0, src1, flag);
    }
    // The AND keeps a lane that is already off from being switched back on by a true compare. The
    // narrowed result is used for both EXEC and the mask below, so the two agree: a lane with EXEC
    // false gets false in both, whatever its operands hold.
    if constexpr (set_exec) {
        result = t.ir.LogicalAnd(t.ir.GetExec(), result);
        t.ir.SetExec(result);
    }
    // Compares name their mask as the second destination, dst[1]. Ballot turns the boolean of each
    // lane into one bit of the 64-bit mask, the form that GetCarryIn and V_CNDMASK_B32 later read
    // back.
    t.SetDst64(inst.dst[1], t.ir.Ballot(result));
}

// Float compares. A negated compare (NGE, NLG, NGT, NLE, NEQ, NLT) is the opposite condition
// taken unordered: !(a >= b) is also true when either operand is NaN.
template <ConditionOp op, bool set_exec>
constexpr VectorAluHandler kOrdered = Compare<IR::F32, op, true, set_exec>;
template <ConditionOp op, bool set_exec>
constexpr VectorAluHandler kUnordered = Compare<IR::F32, op, false, set_exec>;
// The F64 handlers fix set_exec to false, so they leave EXEC alone. A CMPX row for doubles would
// need that parameter added here.
template <ConditionOp op>
constexpr VectorAluHandler kOrdered64 = Compare<IR::F64, op, true, false>;
template <ConditionOp op>
constexpr VectorAluHandler kUnordered64 = Compare<IR::F64, op, false, false>;
// For the integer handlers the flag means signedness, not ordering, so the I32 and I64 rows pass
// true and the U32 and U64 rows pass false.
template <ConditionOp op, bool is_signed, bool set_exec>
constexpr VectorAluHandler kInt32 = Compare<IR::U32, op, is_signed, set_exec>;
template <ConditionOp op, bool is_signed, bool set_exec>
constexpr VectorAluHandler kInt64 = Compare<IR::U64, op, is_signed, set_exec>;

// The condition in a negated row is the opposite of the one in its opcode name. V_CMP_NGE_F32 uses
// unordered LT: for 2 and 1 it gives false, as 2 >= 1 holds, and for 1 and NaN it gives true.
// V_CMP_LG_F32 and V_CMP_NEQ_F32 both test LG and differ only for NaN, where the first gives false
// and the second true. Integer NE rows use LG as plain inequality. An opcode may appear in one row
// only, across all families.
constexpr VectorAluRow kRows[] = {
    {Opcode::V_CMP_F_F32, kOrdered<F, false>},
    {Opcode::V_CMP_LT_F32, kOrdered<LT, false>},
    {Opcode::V_CMP_EQ_F32, kOrdered<EQ, false>},
    {Opcode::V_CMP_LE_F32, kOrdered<LE, false>},
    {Opcode::V_CMP_GT_F32, kOrdered<GT, false>},
    {Opcode::V_CMP_LG_F32, kOrdered<LG, false>},
    {Opcode::V_CMP_GE_F32, kOrdered<GE, false>},
    {Opcode::V_CMP_U_F32, kOrdered<U, false>},
    {Opcode::V_CMP_NGE_F32, kUnordered<LT, false>},
    {Opcode::V_CMP_NGT_F32, kUnordered<LE, false>},
    {Opcode::V_CMP_NLE_F32, kUnordered<GT, false>},
    {Opcode::V_CMP_NEQ_F32, kUnordered<LG, false>},
    {Opcode::V_CMP_NLT_F32, kUnordered<GE, false>},
    {Opcode::V_CMPX_F_F32, kOrdered<F, true>},
    {Opcode::V_CMPX_LT_F32, kOrdered<LT, true>},
    {Opcode::V_CMPX_EQ_F32, kOrdered<EQ, true>},
    {Opcode::V_CMPX_LE_F32, kOrdered<LE, true>},
    {Opcode::V_CMPX_GT_F32, kOrdered<GT, true>},
    {Opcode::V_CMPX_LG_F32, kOrdered<LG, true>},
    {Opcode::V_CMPX_GE_F32, kOrdered<GE, true>},
    {Opcode::V_CMPX_NGE_F32, kUnordered<LT, true>},
    {Opcode::V_CMPX_NLG_F32, kUnordered<EQ, true>},
    {Opcode::V_CMPX_NGT_F32, kUnordered<LE, true>},
    {Opcode::V_CMPX_NLE_F32, kUnordered<GT, true>},
    {Opcode::V_CMPX_NEQ_F32, kUnordered<LG, true>},
    {Opcode::V_CMPX_NLT_F32, kUnordered<GE, true>},
    {Opcode::V_CMPX_TRU_F32, kOrdered<TRU, true>},

    {Opcode::V_CMP_F_F64, kOrdered64<F>},
    {Opcode::V_CMP_LT_F64, kOrdered64<LT>},
    {Opcode::V_CMP_EQ_F64, kOrdered64<EQ>},
    {Opcode::V_CMP_LE_F64, kOrdered64<LE>},
    {Opcode::V_CMP_GT_F64, kOrdered64<GT>},
    {Opcode::V_CMP_LG_F64, kOrdered64<LG>},
    {Opcode::V_CMP_GE_F64, kOrdered64<GE>},
    {Opcode::V_CMP_U_F64, kOrdered64<U>},
    {Opcode::V_CMP_NGE_F64, kUnordered64<LT>},
    {Opcode::V_CMP_NGT_F64, kUnordered64<LE>},
    {Opcode::V_CMP_NLE_F64, kUnordered64<GT>},
    {Opcode::V_CMP_NEQ_F64, kUnordered64<LG>},
    {Opcode::V_CMP_NLT_F64, kUnordered64<GE>},

    {Opcode::V_CMP_LT_I32, kInt32<LT, true, false>},
    {Opcode::V_CMP_EQ_I32, kInt32<EQ, true, false>},
    {Opcode::V_CMP_LE_I32, kInt32<LE, true, false>},
    {Opcode::V_CMP_GT_I32, kInt32<GT, true, false>},
    {Opcode::V_CMP_NE_I32, kInt32<LG, true, false>},
    {Opcode::V_CMP_GE_I32, kInt32<GE, true, false>},
    {Opcode::V_CMPX_LT_I32, kInt32<LT, true, true>},
    {Opcode::V_CMPX_EQ_I32, kInt32<EQ, true, true>},
    {Opcode::V_CMPX_LE_I32, kInt32<LE, true, true>},
    {Opcode::V_CMPX_GT_I32, kInt32<GT, true, true>},
    {Opcode::V_CMPX_NE_I32, kInt32<LG, true, true>},
    {Opcode::V_CMPX_GE_I32, kInt32<GE, true, true>},
    {Opcode::V_CMP_F_U32, kInt32<F, false, false>},
    {Opcode::V_CMP_LT_U32, kInt32<LT, false, false>},
    {Opcode::V_CMP_EQ_U32, kInt32<EQ, false, false>},
    {Opcode::V_CMP_LE_U32, kInt32<LE, false, false>},
    {Opcode::V_CMP_GT_U32, kInt32<GT, false, false>},
    {Opcode::V_CMP_NE_U32, kInt32<LG, false, false>},
    {Opcode::V_CMP_GE_U32, kInt32<GE, false, false>},
    {Opcode::V_CMP_TRU_U32, kInt32<TRU, false, false>},
    {Opcode::V_CMPX_F_U32, kInt32<F, false, true>},
    {Opcode::V_CMPX_LT_U32, kInt32<LT, false, true>},
    {Opcode::V_CMPX_EQ_U32, kInt32<EQ, false, true>},
    {Opcode::V_CMPX_LE_U32, kInt32<LE, false, true>},
    {Opcode::V_CMPX_GT_U32, kInt32<GT, false, true>},
    {Opcode::V_CMPX_NE_U32, kInt32<LG, false, true>},
    {Opcode::V_CMPX_GE_U32, kInt32<GE, false, true>},
    {Opcode::V_CMPX_TRU_U32, kInt32<TRU, false, true>},

    {Opcode::V_CMP_F_I64, kInt64<F, true, false>},
    {Opcode::V_CMP_LT_I64, kInt64<LT, true, false>},
    {Opcode::V_CMP_EQ_I64, kInt64<EQ, true, false>},
    {Opcode::V_CMP_LE_I64, kInt64<LE, true, false>},
    {Opcode::V_CMP_GT_I64, kInt64<GT, true, false>},
    {Opcode::V_CMP_LG_I64, kInt64<LG, true, false>},
    {Opcode::V_CMP_GE_I64, kInt64<GE, true, false>},
    {Opcode::V_CMP_TRU_I64, kInt64<TRU, true, false>},
    {Opcode::V_CMPX_EQ_I64, kInt64<EQ, true, true>},
    {Opcode::V_CMP_LT_U64, kInt64<LT, false, false>},
    {Opcode::V_CMP_EQ_U64, kInt64<EQ, false, false>},
    {Opcode::V_CMP_GT_U64, kInt64<GT, false, false>},
    {Opcode::V_CMP_LG_U64, kInt64<LG, false, false>},
    {Opcode::V_CMPX_EQ_U64, kInt64<EQ, false, true>},
    {Opcode::V_CMPX_LG_U64, kInt64<LG, false, true>},

    {Opcode::V_CMP_CLASS_F32, Member<&Translator::V_CMP_CLASS_F32>},
};

} // Anonymous namespace

std::span<const VectorAluRow> VectorAluCompareRows() {
    return kRows;
}

// The second source is a bit mask of float classes. A mask known only at run time needs the
// general class test, while a constant one is matched against a few bit patterns that have a
// simpler IR test. A pattern counts only when all its bits are set: 0x204 needs bits 2 and 9, so a
// constant mask of 0x4 matches none of them and ends in UNREACHABLE_MSG.
void Translator::V_CMP_CLASS_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 mask = GetSrc<IR::U32>(inst.src[1]);
    IR::U1 result;
    if (!mask.IsImmediate()) {
        result = ir.FPCmpClass32(src0, mask);
    } else if (const u32 m = mask.U32(); (m & 0x3) == 0x3) {
        result = ir.FPIsNan(src0);
    } else if ((m & 0x204) == 0x204) {
        result = ir.FPIsInf(src0);
    } else if ((m & 0x3C) == 0x3C) {
        result = ir.FPLessThanEqual(src0, ir.Imm32(-0.0f));
    } else {
        UNREACHABLE_MSG("Unsupported float class mask: {:#x}", m);
    }
    SetDst64(inst.dst[1], ir.Ballot(result));
}

} // namespace Shader::Gcn
