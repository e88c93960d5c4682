/*
 * Turns vector ALU instructions on floats, and conversions between float and integer formats, into
 * IR. A table pairs opcodes with handlers: rows that are one IR operation use the width templates,
 * and the others go through Member to a Translator method. A handler reads its sources from the
 * instruction, emits IR and writes the destination last, so a destination that is also a source is
 * read with its old value. C++ branches choose which IR to emit during translation, while choices
 * that depend on run-time values become IR selects.
 */
#include <array>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/vector_alu.h"
#include "shader_recompiler/profile.h"

namespace Shader::Gcn {

namespace {

// Rows whose whole translation is one IR operation on the sources, read in the row's width:
// 32-bit floats, 64-bit floats or the 16-bit half each operand selects.
template <auto op>
void Unary32(Translator& t, const GcnInst& inst) {
    // No default argument applies through a pointer to member, so op must be callable with exactly
    // this one source. The same operations also serve the 64-bit templates, so the braces state
    // that this result is a 32-bit float.
    t.SetDst(inst.dst[0], IR::F32{(t.ir.*op)(t.GetSrc<IR::F32>(inst.src[0]))});
}

// Sources go to op in the order the instruction lists them, so FPSub gives src0 - src1 and a
// reversed opcode needs a method of its own. As op is an auto template argument, it must name a
// function without overloads.
template <auto op>
void Binary32(Translator& t, const GcnInst& inst) {
    // Named locals fix the order in which the reads are emitted; written as arguments of one call,
    // their order would be unspecified in C++.
    const IR::F32 src0 = t.GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = t.GetSrc<IR::F32>(inst.src[1]);
    t.SetDst(inst.dst[0], IR::F32{(t.ir.*op)(src0, src1)});
}

// FPFma rounds once, after the add, so V_FMA_F32 can be a plain row here, while the MAD opcodes
// round the product too and need V_MAD_F32.
template <auto op>
void Ternary32(Translator& t, const GcnInst& inst) {
    const IR::F32 src0 = t.GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = t.GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src2 = t.GetSrc<IR::F32>(inst.src[2]);
    t.SetDst(inst.dst[0], IR::F32{(t.ir.*op)(src0, src1, src2)});
}

// A 64-bit operand takes a pair of registers, hence the separate GetSrc64 and SetDst64 instead of
// a different type on the 32-bit calls.
template <auto op>
void Unary64(Translator& t, const GcnInst& inst) {
    t.SetDst64(inst.dst[0], IR::F64{(t.ir.*op)(t.GetSrc64<IR::F64>(inst.src[0]))});
}

template <auto op>
void Binary64(Translator& t, const GcnInst& inst) {
    const IR::F64 src0 = t.GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 src1 = t.GetSrc64<IR::F64>(inst.src[1]);
    t.SetDst64(inst.dst[0], IR::F64{(t.ir.*op)(src0, src1)});
}

// GetSrc16 hands over the selected half typed as IR::F32 and SetDst16 takes an IR::F32 back, so op
// is the same 32-bit operation that Binary32 would emit.
template <auto op>
void Binary16(Translator& t, const GcnInst& inst) {
    const IR::F32 src0 = t.GetSrc16<IR::F32, false>(inst.src[0]);
    const IR::F32 src1 = t.GetSrc16<IR::F32, false>(inst.src[1]);
    t.SetDst16<false>(inst.dst[0], IR::F32{(t.ir.*op)(src0, src1)});
}

// The rows using this take the minimum, maximum or median of three, which is one of the sources,
// so working on 32-bit values adds no rounding of its own.
template <auto op>
void Ternary16(Translator& t, const GcnInst& inst) {
    const IR::F32 src0 = t.GetSrc16<IR::F32, false>(inst.src[0]);
    const IR::F32 src1 = t.GetSrc16<IR::F32, false>(inst.src[1]);
    const IR::F32 src2 = t.GetSrc16<IR::F32, false>(inst.src[2]);
    t.SetDst16<false>(inst.dst[0], IR::F32{(t.ir.*op)(src0, src1, src2)});
}

using IR::IREmitter;

// Arguments that follow the method in Member are passed ahead of the instruction: the
// V_CVT_F32_UBYTE2 row calls V_CVT_F32_UBYTE(2, inst). Several opcodes can share a handler, as
// V_MADAK_F32 and V_MAD_F32 do, so an edit to one method can change more than the opcode it is
// named after.
constexpr VectorAluRow kRows[] = {
    {Opcode::V_ADD_F32, Binary32<&IREmitter::FPAdd>},
    {Opcode::V_SUB_F32, Binary32<&IREmitter::FPSub>},
    {Opcode::V_SUBREV_F32, Member<&Translator::V_SUBREV_F32>},
    {Opcode::V_MUL_F32, Binary32<&IREmitter::FPMul>},
    {Opcode::V_MAC_F32, Member<&Translator::V_MAC_F32>},
    {Opcode::V_MAD_F32, Member<&Translator::V_MAD_F32>},
    {Opcode::V_MADMK_F32, Member<&Translator::V_MADMK_F32>},
    {Opcode::V_MADAK_F32, Member<&Translator::V_MAD_F32>},
    {Opcode::V_FMA_F32, Ternary32<&IREmitter::FPFma>},
    {Opcode::V_MUL_LEGACY_F32, Member<&Translator::V_MUL_LEGACY_F32>},
    {Opcode::V_MAC_LEGACY_F32, Member<&Translator::V_MAC_LEGACY_F32>},
    {Opcode::V_MAD_LEGACY_F32, Member<&Translator::V_MAD_LEGACY_F32>},
    {Opcode::V_MIN_F32, Member<&Translator::V_MIN_F32, false>},
    {Opcode::V_MAX_F32, Member<&Translator::V_MAX_F32, false>},
    {Opcode::V_MIN_LEGACY_F32, Member<&Translator::V_MIN_F32, true>},
    {Opcode::V_MAX_LEGACY_F32, Member<&Translator::V_MAX_F32, true>},
    {Opcode::V_MIN3_F32, Ternary32<&IREmitter::FPMinTri>},
    {Opcode::V_MAX3_F32, Ternary32<&IREmitter::FPMaxTri>},
    {Opcode::V_MED3_F32, Ternary32<&IREmitter::FPMedTri>},
    {Opcode::V_FRACT_F32, Unary32<&IREmitter::FPFract>},
    {Opcode::V_FLOOR_F32, Unary32<&IREmitter::FPFloor>},
    {Opcode::V_CEIL_F32, Unary32<&IREmitter::FPCeil>},
    {Opcode::V_TRUNC_F32, Unary32<&IREmitter::FPTrunc>},
    {Opcode::V_RNDNE_F32, Unary32<&IREmitter::FPRoundEven>},
    {Opcode::V_EXP_F32, Unary32<&IREmitter::FPExp2>},
    {Opcode::V_LOG_F32, Unary32<&IREmitter::FPLog2>},
    {Opcode::V_LOG_CLAMP_F32, Unary32<&IREmitter::FPLog2>},
    {Opcode::V_RCP_F32, Unary32<&IREmitter::FPRecip>},
    {Opcode::V_RCP_CLAMP_F32, Unary32<&IREmitter::FPRecip>},
    {Opcode::V_RCP_IFLAG_F32, Unary32<&IREmitter::FPRecip>},
    {Opcode::V_RCP_LEGACY_F32, Member<&Translator::V_RCP_LEGACY_F32>},
    {Opcode::V_RSQ_F32, Unary32<&IREmitter::FPRecipSqrt>},
    {Opcode::V_RSQ_CLAMP_F32, Unary32<&IREmitter::FPRecipSqrt>},
    {Opcode::V_RSQ_LEGACY_F32, Unary32<&IREmitter::FPRecipSqrt>},
    {Opcode::V_SQRT_F32, Unary32<&IREmitter::FPSqrt>},
    {Opcode::V_SIN_F32, Unary32<&IREmitter::FPSin>},
    {Opcode::V_COS_F32, Unary32<&IREmitter::FPCos>},
    {Opcode::V_FREXP_MANT_F32, Unary32<&IREmitter::FPFrexpSig>},
    {Opcode::V_FREXP_EXP_I32_F32, Member<&Translator::V_FREXP_EXP_I32_F32>},
    {Opcode::V_LDEXP_F32, Member<&Translator::V_LDEXP_F32>},
    {Opcode::V_CUBEID_F32, Ternary32<&IREmitter::CubeFaceIndex>},
    {Opcode::V_CUBESC_F32, Ternary32<&IREmitter::CubeFaceCoordS>},
    {Opcode::V_CUBETC_F32, Ternary32<&IREmitter::CubeFaceCoordT>},
    {Opcode::V_CUBEMA_F32, Ternary32<&IREmitter::CubeFaceMajorAxis>},

    {Opcode::V_ADD_F64, Binary64<&IREmitter::FPAdd>},
    {Opcode::V_MUL_F64, Binary64<&IREmitter::FPMul>},
    {Opcode::V_MIN_F64, Binary64<&IREmitter::FPMin>},
    {Opcode::V_MAX_F64, Binary64<&IREmitter::FPMax>},
    {Opcode::V_FMA_F64, Member<&Translator::V_FMA_F64>},
    {Opcode::V_TRUNC_F64, Unary64<&IREmitter::FPTrunc>},
    {Opcode::V_FLOOR_F64, Unary64<&IREmitter::FPFloor>},
    {Opcode::V_RCP_F64, Unary64<&IREmitter::FPRecip>},
    {Opcode::V_FRACT_F64, Unary64<&IREmitter::FPFract>},
    {Opcode::V_FREXP_MANT_F64, Unary64<&IREmitter::FPFrexpSig>},
    {Opcode::V_FREXP_EXP_I32_F64, Member<&Translator::V_FREXP_EXP_I32_F64>},

    {Opcode::V_ADD_F16, Binary16<&IREmitter::FPAdd>},
    {Opcode::V_SUB_F16, Binary16<&IREmitter::FPSub>},
    {Opcode::V_MUL_F16, Binary16<&IREmitter::FPMul>},
    {Opcode::V_MAX_F16, Binary16<&IREmitter::FPMax>},
    {Opcode::V_MIN_F16, Binary16<&IREmitter::FPMin>},
    {Opcode::V_MIN3_F16, Ternary16<&IREmitter::FPMinTri>},
    {Opcode::V_MAX3_F16, Ternary16<&IREmitter::FPMaxTri>},
    {Opcode::V_MED3_F16, Ternary16<&IREmitter::FPMedTri>},

    {Opcode::V_CVT_F32_I32, Member<&Translator::V_CVT_F32_I32>},
    {Opcode::V_CVT_F32_U32, Member<&Translator::V_CVT_F32_U32>},
    {Opcode::V_CVT_I32_F32, Member<&Translator::V_CVT_I32_F32>},
    {Opcode::V_CVT_U32_F32, Member<&Translator::V_CVT_U32_F32>},
    {Opcode::V_CVT_RPI_I32_F32, Member<&Translator::V_CVT_RPI_I32_F32>},
    {Opcode::V_CVT_FLR_I32_F32, Member<&Translator::V_CVT_FLR_I32_F32>},
    {Opcode::V_CVT_I32_F64, Member<&Translator::V_CVT_I32_F64>},
    {Opcode::V_CVT_F64_I32, Member<&Translator::V_CVT_F64_I32>},
    {Opcode::V_CVT_F64_U32, Member<&Translator::V_CVT_F64_U32>},
    {Opcode::V_CVT_F32_F64, Member<&Translator::V_CVT_F32_F64>},
    {Opcode::V_CVT_F64_F32, Member<&Translator::V_CVT_F64_F32>},
    {Opcode::V_CVT_F16_F32, Member<&Translator::V_CVT_F16_F32>},
    {Opcode::V_CVT_F32_F16, Member<&Translator::V_CVT_F32_F16>},
    {Opcode::V_CVT_F32_UBYTE0, Member<&Translator::V_CVT_F32_UBYTE, 0u>},
    {Opcode::V_CVT_F32_UBYTE1, Member<&Translator::V_CVT_F32_UBYTE, 1u>},
    {Opcode::V_CVT_F32_UBYTE2, Member<&Translator::V_CVT_F32_UBYTE, 2u>},
    {Opcode::V_CVT_F32_UBYTE3, Member<&Translator::V_CVT_F32_UBYTE, 3u>},
    {Opcode::V_CVT_OFF_F32_I4, Member<&Translator::V_CVT_OFF_F32_I4>},
    {Opcode::V_CVT_PKRTZ_F16_F32, Member<&Translator::V_CVT_PKRTZ_F16_F32>},
    {Opcode::V_CVT_PKNORM_U16_F32, Member<&Translator::V_CVT_PKNORM_U16_F32>},
    {Opcode::V_CVT_PKNORM_I16_F32, Member<&Translator::V_CVT_PKNORM_I16_F32>},
    {Opcode::V_CVT_PK_U16_U32, Member<&Translator::V_CVT_PK_U16_U32>},
    {Opcode::V_CVT_PK_I16_I32, Member<&Translator::V_CVT_PK_I16_I32>},
    {Opcode::V_CVT_PK_U8_F32, Member<&Translator::V_CVT_PK_U8_F32>},
};

// The four low bits of V_CVT_OFF_F32_I4's source as a signed number, divided by 16.
constexpr std::array<f32, 16> IntToFloat{
    0.0f,  0.0625f,  0.125f,  0.1875f,  0.25f,  0.3125f,  0.375f,  0.4375f,
    -0.5f, -0.4375f, -0.375f, -0.3125f, -0.25f, -0.1875f, -0.125f, -0.0625f,
};

} // Anonymous namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run and
// the caller owns nothing.
std::span<const VectorAluRow> VectorAluFloatRows() {
    return kRows;
}

// The result is src1 - src0: sources 2 and 5 give 3. Binary32 with FPSub would give -3.
void Translator::V_SUBREV_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], IR::F32{ir.FPSub(src1, src0)});
}

void Translator::V_MAC_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // The destination is also the third source, so it has to be read before SetDst replaces it.
    const IR::F32 accumulator = GetSrc<IR::F32>(inst.dst[0]);
    // Multiplication and addition stay two operations, each with its own rounding. An FPFma here
    // would keep the extra bits of the product and could change the last bit of the result.
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(src0, src1), accumulator)});
}

// The MAD forms round the product before the add; V_MADAK_F32 (src2 its constant) is one of them.
void Translator::V_MAD_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(src0, src1), src2)});
}

// The constant is a factor here and not the addend, although it arrives in src[2]. With src0 = 2,
// src1 = 3 and a constant of 10 the result is 2 * 10 + 3 = 23; V_MAD_F32 would make 16 of the same
// operands.
void Translator::V_MADMK_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 constant = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(ir.FPMul(src0, constant), src1)});
}

// A product in which a zero factor wins over everything, infinities and NaN included.
IR::F32 Translator::LegacyMul(const IR::F32& src0, const IR::F32& src1) {
    // Comparing with 0.0 also matches -0.0, so one test per factor covers both signs. The answer
    // is then +0.0 whatever the sign of the other factor.
    const IR::F32 zero = ir.Imm32(0.0f);
    const IR::U1 has_zero = ir.LogicalOr(ir.FPEqual(src0, zero), ir.FPEqual(src1, zero));
    // The multiplication is emitted in either case, and the select drops the NaN it makes of
    // infinity times zero.
    return IR::F32{ir.Select(has_zero, zero, ir.FPMul(src0, src1))};
}

void Translator::V_MUL_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    SetDst(inst.dst[0], LegacyMul(src0, src1));
}

void Translator::V_MAC_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // The zero rule covers the product alone. The add is an ordinary one: zero times infinity plus
    // an accumulator of 5 gives 5, and a NaN accumulator still gives NaN.
    const IR::F32 accumulator = GetSrc<IR::F32>(inst.dst[0]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(LegacyMul(src0, src1), accumulator)});
}

// Unlike V_MAC_LEGACY_F32, the addend comes from src[2] and the old destination is not read.
void Translator::V_MAD_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 src2 = GetSrc<IR::F32>(inst.src[2]);
    SetDst(inst.dst[0], IR::F32{ir.FPAdd(LegacyMul(src0, src1), src2)});
}

// The legacy forms answer src1 when either operand is NaN.
IR::F32 Translator::LegacyNanSelect(bool is_legacy, const IR::F32& src0, const IR::F32& src1,
                                    const IR::F32& result) {
    // The flag comes from the table row and is known during translation, so the plain opcodes emit
    // no NaN test.
    if (!is_legacy) {
        return result;
    }
    // This matches the choice "src0 if it compares below src1, else src1" (above, for the
    // maximum), since an ordered comparison with NaN is false. A NaN in src1 is therefore returned
    // as it is.
    const IR::U1 has_nan = ir.LogicalOr(ir.FPIsNan(src0), ir.FPIsNan(src1));
    return IR::F32{ir.Select(has_nan, src1, result)};
}

// FPMin runs first and its answer is corrected afterwards, so the legacy form does not depend on
// what FPMin makes of a NaN. With src0 NaN and src1 = 4 the legacy result is 4; the other way
// round it is NaN.
void Translator::V_MIN_F32(bool is_legacy, const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 result{ir.FPMin(src0, src1)};
    SetDst(inst.dst[0], LegacyNanSelect(is_legacy, src0, src1, result));
}

// The NaN correction is the same as for the minimum, because LegacyNanSelect looks at the sources
// and takes the computed result as given.
void Translator::V_MAX_F32(bool is_legacy, const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::F32 result{ir.FPMax(src0, src1)};
    SetDst(inst.dst[0], LegacyNanSelect(is_legacy, src0, src1, result));
}

void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 reciprocal{ir.FPRecip(GetSrc<IR::F32>(inst.src[0]))};
    const IR::U32 bits = ir.BitCast<IR::U32>(reciprocal);
    // Shifting right by 31 leaves the sign bit alone: minus infinity, 0xFF800000, gives 1, and
    // plus infinity, 0x7F800000, gives 0.
    const IR::U1 negative =
        ir.INotEqual(IR::U32{ir.ShiftRightLogical(bits, ir.Imm32(31u))}, ir.Imm32(0u));
    const IR::F32 zero{ir.Select(negative, ir.Imm32(-0.0f), ir.Imm32(0.0f))};
    SetDst(inst.dst[0], IR::F32{ir.Select(ir.FPIsInf(reciprocal), zero, reciprocal)});
}

// The exponent is an integer and is written as one. It belongs with the significand from the
// V_FREXP_MANT_F32 row: 8.0 is 0.5 * 2^4, so the exponent is 4.
void Translator::V_FREXP_EXP_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc<IR::F32>(inst.src[0])));
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    // The exponent operand holds an integer, so it is read as U32 and not as a float: src0 = 1.5
    // with src1 = 3 gives 12.
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    SetDst(inst.dst[0], ir.FPLdexp(src0, src1));
}

// The only 64-bit row with three sources, so it has a method where the 32-bit form uses a
// template.
void Translator::V_FMA_F64(const GcnInst& inst) {
    const IR::F64 src0 = GetSrc64<IR::F64>(inst.src[0]);
    const IR::F64 src1 = GetSrc64<IR::F64>(inst.src[1]);
    const IR::F64 src2 = GetSrc64<IR::F64>(inst.src[2]);
    SetDst64(inst.dst[0], IR::F64{ir.FPFma(src0, src1, src2)});
}

// The source is a register pair, but the exponent is 32 bits wide and goes out through the plain
// SetDst.
void Translator::V_FREXP_EXP_I32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.FPFrexpExp(GetSrc64<IR::F64>(inst.src[0])));
}

// Float to 32-bit integer as the hardware converts: truncated, saturated to the integer range,
// NaN to 0. The host conversion is defined only inside the range, so it converts the value
// clamped to the floats inside the range, and the integer result is then replaced for sources
// at or past the top bound and for NaN (selected on the integer side: there is no 64-bit float
// select).
IR::U32 Translator::ConvertFToIntSaturated(const IR::F32F64& value, bool is_signed) {
    // The type of the value picks the precision, so callers pass only the signedness. The bounds
    // must have that same type to be clamped and compared with it, which is what imm provides.
    const bool is_f64 = value.Type() == IR::Type::F64;
    const auto imm = [&](f64 number) -> IR::F32F64 {
        return is_f64 ? IR::F32F64{ir.Imm64(number)}
                      : IR::F32F64{ir.Imm32(static_cast<f32>(number))};
    };
    // Both tops are powers of two, so they are exact in either precision; 2147483647 is not a
    // 32-bit float and would round up to the top itself. Just below 2^31 such floats lie 128 apart
    // and just below 2^32 they lie 256 apart, hence the steps used for the high bound. For doubles
    // top - 1 is enough, as a fraction above it is truncated away.
    const f64 low = is_signed ? -2147483648.0 : 0.0;
    const f64 top = is_signed ? 2147483648.0 : 4294967296.0;
    // The largest value below the top bound in the source's precision.
    const f64 high = is_f64 ? top - 1.0 : top - (is_signed ? 128.0 : 256.0);
    // The low bounds are exact integers, so clamping alone settles that end and no select is
    // needed for it: -5.0 becomes 0 when unsigned, and -3e9 becomes -2147483648 when signed.
    const IR::F32F64 clamped = ir.FPClamp(value, imm(low), imm(high));
    const IR::U32 converted{is_signed ? ir.ConvertFToS(32, clamped) : ir.ConvertFToU(32, clamped)};
    const IR::U32 max_value = ir.Imm32(is_signed ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    // The test uses the original value, since the clamped one never reaches the top. A signed
    // 32-bit float of 3e9 is clamped to 2147483520, converts to that number, and is replaced here
    // by 0x7FFFFFFF.
    const IR::U32 saturated{
        ir.Select(ir.FPGreaterThanEqual(value, imm(top)), max_value, converted)};
    // This select comes last so that it overrides whatever the clamp and the conversion made of a
    // NaN.
    return IR::U32{ir.Select(ir.FPIsNan(value), ir.Imm32(0u), saturated)};
}

// The first width is the result's and the second the source's. A float has 24 significant bits, so
// larger integers can be rounded: 16777217 has no exact float.
void Translator::V_CVT_F32_I32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.ConvertSToF(32, 32, GetSrc<IR::U32>(inst.src[0]))});
}

// The same bits mean different numbers in the two conversions: 0xFFFFFFFF is -1.0 in V_CVT_F32_I32
// and about 4.29e9 here.
void Translator::V_CVT_F32_U32(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, GetSrc<IR::U32>(inst.src[0]))});
}

void Translator::V_CVT_I32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ConvertFToIntSaturated(GetSrc<IR::F32>(inst.src[0]), true));
}

// With the unsigned bounds -1.0 gives 0 and 5e9 gives 0xFFFFFFFF.
void Translator::V_CVT_U32_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], ConvertFToIntSaturated(GetSrc<IR::F32>(inst.src[0]), false));
}

void Translator::V_CVT_RPI_I32_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    // Adding a half and taking the floor sends ties upward: 2.5 gives 3 and -2.5 gives -2. The
    // value is whole after that, so the truncation in ConvertFToIntSaturated changes nothing more.
    const IR::F32 rounded{ir.FPFloor(ir.FPAdd(src0, ir.Imm32(0.5f)))};
    SetDst(inst.dst[0], ConvertFToIntSaturated(rounded, true));
}

void Translator::V_CVT_FLR_I32_F32(const GcnInst& inst) {
    // The floor has to come before the conversion, which truncates: -1.5 must give -2, and
    // truncation alone would give -1.
    const IR::F32 floor{ir.FPFloor(GetSrc<IR::F32>(inst.src[0]))};
    SetDst(inst.dst[0], ConvertFToIntSaturated(floor, true));
}

void Translator::V_CVT_I32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], ConvertFToIntSaturated(GetSrc64<IR::F64>(inst.src[0]), true));
}

// The 53 significant bits of a double hold any 32-bit integer, so this conversion and the unsigned
// one below are exact.
void Translator::V_CVT_F64_I32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.ConvertSToF(64, 32, GetSrc<IR::U32>(inst.src[0]))});
}

void Translator::V_CVT_F64_U32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.ConvertUToF(64, 32, GetSrc<IR::U32>(inst.src[0]))});
}

void Translator::V_CVT_F32_F64(const GcnInst& inst) {
    SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, GetSrc64<IR::F64>(inst.src[0]))});
}

void Translator::V_CVT_F64_F32(const GcnInst& inst) {
    SetDst64(inst.dst[0], IR::F64{ir.FPConvert(64, GetSrc<IR::F32>(inst.src[0]))});
}

void Translator::V_CVT_F16_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    // The profile is consulted during translation, so only one of the two forms ends up in the
    // shader. Both leave the half in the low 16 bits with zeros above it.
    if (profile.support_float16) {
        const IR::F16 half{ir.FPConvert(16, src0)};
        SetDst(inst.dst[0], IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))});
        return;
    }
    // Without 16-bit floats the packing operation does the conversion. It needs two components, so
    // 0.0 fills the upper one, and the extract keeps just the lower half.
    const IR::U32 packed =
        ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(src0, ir.Imm32(0.0f)));
    SetDst(inst.dst[0], ir.BitFieldExtract(packed, ir.Imm32(0u), ir.Imm32(16u)));
}

void Translator::V_CVT_F32_F16(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    // Both paths ignore the upper 16 bits of the register: narrowing to 16 bits drops them, and
    // the fallback unpacks both halves but uses only component 0.
    if (profile.support_float16) {
        const IR::U16 bits{ir.UConvert(16, src0)};
        SetDst(inst.dst[0], IR::F32{ir.FPConvert(32, ir.BitCast<IR::F16>(bits))});
        return;
    }
    const IR::Value halves = ir.Unpack2x16(AmdGpu::NumberFormat::Float, src0);
    SetDst(inst.dst[0], IR::F32{ir.CompositeExtract(halves, 0)});
}

void Translator::V_CVT_F32_UBYTE(u32 index, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    // The index runs from 0 to 3, bound in the table rows. Index 2 reads from bit 16, so
    // 0x00FF0000 gives 255.0; the byte is not scaled to the range 0 to 1.
    const IR::U32 byte = ir.BitFieldExtract(src0, ir.Imm32(8 * index), ir.Imm32(8u));
    SetDst(inst.dst[0], IR::F32{ir.ConvertUToF(32, 32, byte)});
}

void Translator::V_CVT_OFF_F32_I4(const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    // A source already known now needs no run-time work and becomes a constant. The mask keeps the
    // table index within 0 to 15: 0x1F picks entry 15, -0.0625.
    if (src0.IsImmediate()) {
        SetDst(inst.dst[0], ir.Imm32(IntToFloat[src0.U32() & 0xF]));
        return;
    }
    // A value known only when the shader runs: the same table, computed.
    const IR::U32 nibble = ir.BitFieldExtract(src0, ir.Imm32(0u), ir.Imm32(4u), true);
    // The signed extract has turned a nibble of 9 into -7, and -7 * 0.0625 is -0.4375, entry 9 of
    // the table. The factor is a power of two, so the product is exact and both paths agree.
    const IR::F32 number{ir.ConvertSToF(32, 32, nibble)};
    SetDst(inst.dst[0], IR::F32{ir.FPMul(number, ir.Imm32(0.0625f))});
}

// Each half rounds toward zero. Packing rounds to nearest, and where that went away from zero
// the half it made is larger in magnitude than its source; the next bit pattern down is then the
// half toward zero (for an infinity from a finite source, the largest finite half).
void Translator::V_CVT_PKRTZ_F16_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    const IR::U32 nearest =
        ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(src0, src1));
    // Unpacking shows, in 32-bit precision, which value each half really holds, so it can be
    // compared with its source.
    const IR::Value back = ir.Unpack2x16(AmdGpu::NumberFormat::Float, nearest);
    const auto step = [&](const IR::F32& source, size_t half) {
        const IR::F32 rounded{ir.CompositeExtract(back, half)};
        // Magnitudes are compared because the sign is a separate bit: one pattern down moves
        // toward zero for negative halves too. A source of 1.0007 packs to 0x3C01, about 1.00098,
        // which is larger, so the step leads to 0x3C00, exactly 1.0.
        const IR::U1 away = ir.FPGreaterThan(ir.FPAbs(rounded), ir.FPAbs(source));
        return IR::U32{ir.Select(away, ir.Imm32(1u << (16 * half)), ir.Imm32(0u))};
    };
    // The steps are 1 for the low half and 0x10000 for the high one, so they share no bit and can
    // be merged with an OR.
    const IR::U32 steps{ir.BitwiseOr(step(src0, 0), step(src1, 1))};
    // One subtraction serves both halves without a borrow between them: a half is stepped only
    // when its magnitude exceeds that of its source, so its low bits are not zero.
    SetDst(inst.dst[0], IR::U32{ir.ISub(nearest, steps)});
}

// Normalised packing of two floats; NaN packs as 0, which the host's clamp leaves undefined.
void Translator::PackNormalized(AmdGpu::NumberFormat format, const GcnInst& inst) {
    const auto source = [&](const InstOperand& operand) {
        const IR::F32 value = GetSrc<IR::F32>(operand);
        return IR::F32{ir.Select(ir.FPIsNan(value), ir.Imm32(0.0f), value)};
    };
    const IR::F32 src0 = source(inst.src[0]);
    const IR::F32 src1 = source(inst.src[1]);
    // src0 lands in the low half and src1 in the high one: 1.0 and 0.0 in Unorm format give
    // 0x0000FFFF.
    SetDst(inst.dst[0], ir.Pack2x16(format, ir.CompositeConstruct(src0, src1)));
}

void Translator::V_CVT_PKNORM_U16_F32(const GcnInst& inst) {
    PackNormalized(AmdGpu::NumberFormat::Unorm, inst);
}

// Snorm maps -1 to 1 onto -32767 to 32767, where the Unorm form maps 0 to 1 onto 0 to 65535.
void Translator::V_CVT_PKNORM_I16_F32(const GcnInst& inst) {
    PackNormalized(AmdGpu::NumberFormat::Snorm, inst);
}

// Integer halves travel as the bit patterns of F32 carriers; each keeps its low 16 bits.
void Translator::PackIntegerHalves(AmdGpu::NumberFormat format, const GcnInst& inst) {
    const IR::U32 src0 = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    // The bit cast keeps all 32 bits as they are; a numeric conversion would replace the integer 5
    // with the pattern of 5.0.
    const IR::Value carriers =
        ir.CompositeConstruct(ir.BitCast<IR::F32>(src0), ir.BitCast<IR::F32>(src1));
    SetDst(inst.dst[0], ir.Pack2x16(format, carriers));
}

void Translator::V_CVT_PK_U16_U32(const GcnInst& inst) {
    PackIntegerHalves(AmdGpu::NumberFormat::Uint, inst);
}

void Translator::V_CVT_PK_I16_I32(const GcnInst& inst) {
    PackIntegerHalves(AmdGpu::NumberFormat::Sint, inst);
}

// Replaces one byte of src2 and keeps the other three: src0 = 7.6, src1 = 1 and src2 = 0xAABBCCDD
// give 0xAABB08DD.
void Translator::V_CVT_PK_U8_F32(const GcnInst& inst) {
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::U32 src1 = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 src2 = GetSrc<IR::U32>(inst.src[2]);
    const IR::F32 clamped{ir.FPClamp(ir.FPRoundEven(src0), ir.Imm32(0.0f), ir.Imm32(255.0f))};
    // NaN is replaced before the conversion to an integer, which has no defined result for it.
    const IR::F32 value{ir.Select(ir.FPIsNan(src0), ir.Imm32(0.0f), clamped)};
    const IR::U32 byte{ir.ConvertFToU(32, value)};
    // The low two bits of src1 number the byte, and times eight they give an offset of 0, 8, 16 or
    // 24, so the eight inserted bits always fit in the word.
    const IR::U32 offset{ir.ShiftLeftLogical(ir.BitwiseAnd(src1, ir.Imm32(3u)), ir.Imm32(3u))};
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(src2, byte, offset, ir.Imm32(8u))});
}

} // namespace Shader::Gcn
