/*
 * Builds the integer, bit, comparison and boolean instructions of the shader IR, plus the float to
 * signed integer conversion. The IR has no signed integer types, so where the sign changes the
 * result a bool chooses between an S and a U opcode, while operations such as addition need no
 * such choice. Width comes from the first operand through PICK_INTEGER, after CheckSameType has
 * compared the operands that must agree. Shifts are special in that they may return their input
 * without calling Inst.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

namespace {
// U32 takes the 32-bit opcode, U64 the 64-bit one.
Opcode PickInteger(Type type, Opcode op32, Opcode op64, const char* function, int line) {
    switch (type) {
    case Type::U32:
        return op32;
    case Type::U64:
        return op64;
    default:
        ThrowInvalidType(type, function, line);
    }
}

bool IsZeroImmediate(const Value& value) {
    // The order of the tests matters: the constant is read only once the value is known to be an
    // immediate of type U32. A shift amount computed by the shader gives false, even if it would
    // turn out to be zero.
    return value.IsImmediate() && value.Type() == Type::U32 && value.U32() == 0;
}
} // Anonymous namespace

#define PICK_INTEGER(value, op32, op64)                                                            \
    PickInteger((value).Type(), Opcode::op32, Opcode::op64, __func__, __LINE__)
// Joins the sign prefix, the name and the width: LessThan on U64 operands with is_signed set
// becomes SLessThan64.
#define PICK_SIGNED(value, is_signed, name)                                                        \
    ((is_signed) ? PICK_INTEGER(value, S##name##32, S##name##64)                                   \
                 : PICK_INTEGER(value, U##name##32, U##name##64))

// No sign flag is needed, since two's complement addition gives the same bits either way; the same
// holds for ISub and IMul.
U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(PICK_INTEGER(a, IAdd32, IAdd64), a, b);
}

U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(PICK_INTEGER(a, ISub32, ISub64), a, b);
}

U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(PICK_INTEGER(a, IMul32, IMul64), a, b);
}

U32U64 IREmitter::INeg(const U32U64& value) {
    return Inst<U32U64>(PICK_INTEGER(value, INeg32, INeg64), value);
}

// The upper half of the 64-bit product does depend on the sign, unlike the lower half from IMul.
// For 0xFFFFFFFF times itself, the unsigned result is 0xFFFFFFFE and the signed one, -1 times -1,
// is 0.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, a, b);
}

// Signedness changes the quotient: 0xFFFFFFFE divided by 2 is 0xFFFFFFFF, or -1, when signed and
// 0x7FFFFFFF when unsigned.
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, a, b);
}

U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, a, b);
}

U32 IREmitter::IAbs(const U32& value) {
    return Inst<U32>(Opcode::IAbs32, value);
}

// A shift by an immediate zero is the base itself and creates nothing.
U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    if (IsZeroImmediate(shift)) {
        return base;
    }
    // The amount stays U32 even for a U64 base, so the two are not compared with CheckSameType and
    // only the base selects the width.
    return Inst<U32U64>(PICK_INTEGER(base, ShiftLeftLogical32, ShiftLeftLogical64), base, shift);
}

U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    if (IsZeroImmediate(shift)) {
        return base;
    }
    return Inst<U32U64>(PICK_INTEGER(base, ShiftRightLogical32, ShiftRightLogical64), base,
                        shift);
}

// Fills the vacated bits with copies of the sign bit. Shifting 0x80000000 by 4 gives 0xF8000000
// here and 0x08000000 with ShiftRightLogical.
U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    if (IsZeroImmediate(shift)) {
        return base;
    }
    return Inst<U32U64>(PICK_INTEGER(base, ShiftRightArithmetic32, ShiftRightArithmetic64), base,
                        shift);
}

U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(PICK_INTEGER(a, BitwiseAnd32, BitwiseAnd64), a, b);
}

U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(PICK_INTEGER(a, BitwiseOr32, BitwiseOr64), a, b);
}

U32U64 IREmitter::BitwiseXor(const U32U64& a, const U32U64& b) {
    CheckSameType(a, b);
    return Inst<U32U64>(PICK_INTEGER(a, BitwiseXor32, BitwiseXor64), a, b);
}

U32U64 IREmitter::BitwiseNot(const U32U64& value) {
    return Inst<U32U64>(PICK_INTEGER(value, BitwiseNot32, BitwiseNot64), value);
}

// Base and insert must have the same width, which also becomes the width of the result, while
// offset and count are U32 in both cases.
U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert, const U32& offset,
                                 const U32& count) {
    CheckSameType(base, insert);
    return Inst<U32U64>(PICK_INTEGER(base, BitFieldInsert32, BitFieldInsert64), base, insert,
                        offset, count);
}

// The signed form extends the top bit of the extracted field. Taking 4 bits at offset 4 from 0xF0
// gives 0xF unsigned and 0xFFFFFFFF signed.
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    return Inst<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract, base,
                     offset, count);
}

U32 IREmitter::BitReverse(const U32& value) {
    return Inst<U32>(Opcode::BitReverse32, value);
}

// The count is a U32 for both widths, as even 64 set bits fit easily; FindUMsb and FindILsb return
// U32 for a U64 input in the same way.
U32 IREmitter::BitCount(const U32U64& value) {
    return Inst<U32>(PICK_INTEGER(value, BitCount32, BitCount64), value);
}

U32 IREmitter::MaskedBitCount(const U32& value, const U32& addend, bool hi) {
    // The flag is a C++ bool, so it has to be wrapped as an immediate before it can be an operand.
    return Inst<U32>(Opcode::MaskedBitCount32, value, addend, Imm1(hi));
}

U32 IREmitter::FindSMsb(const U32& value) {
    return Inst<U32>(Opcode::FindSMsb32, value);
}

U32 IREmitter::FindUMsb(const U32U64& value) {
    return Inst<U32>(PICK_INTEGER(value, FindUMsb32, FindUMsb64), value);
}

U32 IREmitter::FindILsb(const U32U64& value) {
    return Inst<U32>(PICK_INTEGER(value, FindILsb32, FindILsb64), value);
}

U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMin32, a, b);
}

U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMin32, a, b);
}

// Callers that know the sign only as a flag use this form, which adds nothing beyond the chosen
// call. IMax and the Tri variants work alike.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMin(a, b) : UMin(a, b);
}

U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::SMax32, a, b);
}

U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Inst<U32>(Opcode::UMax32, a, b);
}

U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMax(a, b) : UMax(a, b);
}

U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMinTri32, a, b, c);
}

U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMinTri32, a, b, c);
}

U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMinTri(a, b, c) : UMinTri(a, b, c);
}

U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMaxTri32, a, b, c);
}

U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMaxTri32, a, b, c);
}

U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMaxTri(a, b, c) : UMaxTri(a, b, c);
}

U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::SMedTri32, a, b, c);
}

U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Inst<U32>(Opcode::UMedTri32, a, b, c);
}

// The sign can change which operand is the middle one: for 0xFFFFFFFF, 1 and 2 the signed median
// is 1 and the unsigned median is 2.
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMedTri(a, b, c) : UMedTri(a, b, c);
}

U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Inst<U32>(Opcode::SClamp32, value, min, max);
}

U1 IREmitter::ILessThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_SIGNED(lhs, is_signed, LessThan), lhs, rhs);
}

U1 IREmitter::ILessThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_SIGNED(lhs, is_signed, LessThanEqual), lhs, rhs);
}

U1 IREmitter::IGreaterThan(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_SIGNED(lhs, is_signed, GreaterThan), lhs, rhs);
}

U1 IREmitter::IGreaterThanEqual(const U32U64& lhs, const U32U64& rhs, bool is_signed) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_SIGNED(lhs, is_signed, GreaterThanEqual), lhs, rhs);
}

// Equality compares bits, so unlike the ordering comparisons above it takes no sign flag.
U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_INTEGER(lhs, IEqual32, IEqual64), lhs, rhs);
}

U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_INTEGER(lhs, INotEqual32, INotEqual64), lhs, rhs);
}

// Both operands are values that have already been built, so there is no short circuit as with the
// || operator of C++.
U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalOr, a, b);
}

U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalAnd, a, b);
}

U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Inst<U1>(Opcode::LogicalXor, a, b);
}

U1 IREmitter::LogicalNot(const U1& value) {
    return Inst<U1>(Opcode::LogicalNot, value);
}

U32U64 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    // Accepts F64 as well as F32, whereas ConvertFToU takes F32 only. Both cases yield a U32 that
    // holds the signed result.
    switch (value.Type()) {
    case Type::F32:
        return Inst<U32>(Opcode::ConvertS32F32, value);
    case Type::F64:
        return Inst<U32>(Opcode::ConvertS32F64, value);
    default:
        ThrowInvalidType(value.Type(), __func__, __LINE__);
    }
}

} // namespace Shader::IR
