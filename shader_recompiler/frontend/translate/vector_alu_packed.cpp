/*
 * Translates packed 16-bit vector instructions and the mixed-precision multiply-adds into IR. A
 * constant table pairs opcodes with handlers, and VectorAluPackedRows hands that table out as a
 * span. The packed handlers funnel into one template that reads the sources as pairs, runs a
 * single operation per half and writes the pair back. The mix handlers share MadMix, and the two
 * half-precision forms then merge its result into the destination register.
 */
#include "shader_recompiler/frontend/translate/vector_alu.h"

namespace Shader::Gcn {

namespace {

using IR::IREmitter;

// Packed instructions compute the low and the high half independently with the same operation,
// on halves widened to 32 bits: integers zero- or sign-extended, half floats converted to F32.
template <typename T, bool is_signed, typename Op>
void Packed(Translator& t, const GcnInst& inst, size_t num_sources, Op op) {
    // A two-source instruction leaves src[2] default-constructed. It is still passed to op, so a
    // two-operand lambda must ignore its third parameter.
    std::pair<T, T> src[3];
    for (size_t i = 0; i < num_sources; ++i) {
        src[i] = t.GetSrcPk<T, is_signed>(inst.src[i]);
    }
    // The pointer to member selects first or second, so both halves run through the same op call
    // and cannot drift apart.
    const auto half = [&](auto member) {
        return op(t.ir, src[0].*member, src[1].*member, src[2].*member);
    };
    // All sources have been read by now, so the destination may also be one of them. Results
    // arrive here still 32 bits wide: 0xFFFF + 1 is 0x10000 at this point, and narrowing is left
    // to SetDstPk.
    t.SetDstPk<T, is_signed>(inst.dst[0],
                             {half(&std::pair<T, T>::first), half(&std::pair<T, T>::second)});
}

// op is a pointer to an IREmitter member, fixed at compile time, so each table row gets its own
// plain function.
template <bool is_signed, auto op>
void PackedInt(Translator& t, const GcnInst& inst) {
    Packed<IR::U32, is_signed>(t, inst, 2,
                               [](IREmitter& ir, const IR::U32& a, const IR::U32& b,
                                  const IR::U32&) { return IR::U32{(ir.*op)(a, b)}; });
}

template <auto op>
void PackedFloat(Translator& t, const GcnInst& inst) {
    Packed<IR::F32, false>(t, inst, 2,
                           [](IREmitter& ir, const IR::F32& a, const IR::F32& b, const IR::F32&) {
                               return IR::F32{(ir.*op)(a, b)};
                           });
}

// The hardware shifts each half by the low four bits of the matching half of src0.
template <auto op>
void PackedShift(Translator& t, const GcnInst& inst) {
    Packed<IR::U32, false>(
        t, inst, 2, [](IREmitter& ir, const IR::U32& count, const IR::U32& value, const IR::U32&) {
            // Masking keeps the count in 0 to 15, so a count of 17 shifts by 1. The count is the
            // first source and the value the second, hence the swapped arguments.
            return IR::U32{(ir.*op)(value, IR::U32{ir.BitwiseAnd(count, ir.Imm32(15u))})};
        });
}

void PackedMaxU16(Translator& t, const GcnInst& inst) {
    // Zero extension makes the 32-bit unsigned comparison agree with the 16-bit one: 0xFFFF stays
    // 65535 and beats 1.
    Packed<IR::U32, false>(t, inst, 2,
                           [](IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32&) {
                               return ir.UMax(a, b);
                           });
}

void PackedMinU16(Translator& t, const GcnInst& inst) {
    Packed<IR::U32, false>(t, inst, 2,
                           [](IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32&) {
                               return ir.UMin(a, b);
                           });
}

void PackedMadU16(Translator& t, const GcnInst& inst) {
    Packed<IR::U32, false>(t, inst, 3,
                           [](IREmitter& ir, const IR::U32& a, const IR::U32& b, const IR::U32& c) {
                               // The sum cannot overflow 32 bits: 65535 * 65535 + 65535 is
                               // 0xFFFF0000.
                               return IR::U32{ir.IAdd(ir.IMul(a, b), c)};
                           });
}

void PackedFmaF16(Translator& t, const GcnInst& inst) {
    Packed<IR::F32, false>(t, inst, 3,
                           [](IREmitter& ir, const IR::F32& a, const IR::F32& b, const IR::F32& c) {
                               // Fused, so the product is not rounded before the addition, unlike
                               // in MadMix.
                               return IR::F32{ir.FPFma(a, b, c)};
                           });
}

constexpr VectorAluRow kRows[] = {
    {Opcode::V_PK_ADD_U16, PackedInt<false, &IREmitter::IAdd>},
    {Opcode::V_PK_SUB_U16, PackedInt<false, &IREmitter::ISub>},
    {Opcode::V_PK_MUL_LO_U16, PackedInt<false, &IREmitter::IMul>},
    {Opcode::V_PK_MAD_U16, PackedMadU16},
    {Opcode::V_PK_MAX_U16, PackedMaxU16},
    {Opcode::V_PK_MIN_U16, PackedMinU16},
    {Opcode::V_PK_ADD_I16, PackedInt<true, &IREmitter::IAdd>},
    {Opcode::V_PK_SUB_I16, PackedInt<true, &IREmitter::ISub>},
    {Opcode::V_PK_LSHLREV_B16, PackedShift<&IREmitter::ShiftLeftLogical>},
    {Opcode::V_PK_LSHRREV_B16, PackedShift<&IREmitter::ShiftRightLogical>},
    {Opcode::V_PK_ADD_F16, PackedFloat<&IREmitter::FPAdd>},
    {Opcode::V_PK_MUL_F16, PackedFloat<&IREmitter::FPMul>},
    {Opcode::V_PK_MIN_F16, PackedFloat<&IREmitter::FPMin>},
    {Opcode::V_PK_MAX_F16, PackedFloat<&IREmitter::FPMax>},
    {Opcode::V_PK_FMA_F16, PackedFmaF16},
    {Opcode::V_MAD_MIX_F32, Member<&Translator::V_MAD_MIX_F32>},
    {Opcode::V_MAD_MIXLO_F16, Member<&Translator::V_MAD_MIXLO_F16>},
    {Opcode::V_MAD_MIXHI_F16, Member<&Translator::V_MAD_MIXHI_F16>},
};

} // Anonymous namespace

std::span<const VectorAluRow> VectorAluPackedRows() {
    // The array has static storage, so the span stays valid for the life of the program.
    return kRows;
}

// A multiply followed by a separate add, every source a 32-bit float or a converted half.
IR::F32 Translator::MadMix(const GcnInst& inst) {
    const IR::F32 src0 = GetSrcMix(inst.src[0]);
    const IR::F32 src1 = GetSrcMix(inst.src[1]);
    const IR::F32 src2 = GetSrcMix(inst.src[2]);
    return IR::F32{ir.FPAdd(ir.FPMul(src0, src1), src2)};
}

void Translator::V_MAD_MIX_F32(const GcnInst& inst) {
    SetDst(inst.dst[0], MadMix(inst));
}

// The half-precision result replaces one half of the destination; the other half is kept, and
// the result reaches the register as an integer, untouched by output modifiers.
void Translator::MadMixHalf(const GcnInst& inst, u32 offset) {
    const IR::F16 half{ir.FPConvert(16, MadMix(inst))};
    // The bit cast keeps the encoding, so a half of 1.0 becomes 0x3C00; a numeric conversion would
    // give 1 instead.
    const IR::U32 bits{ir.UConvert(32, ir.BitCast<IR::U16>(half))};
    const IR::U32 old = GetSrc<IR::U32>(inst.dst[0]);
    // With old at 0x11112222 and bits at 0x3C00, offset 0 gives 0x11113C00 and offset 16 gives
    // 0x3C002222.
    SetDst(inst.dst[0], IR::U32{ir.BitFieldInsert(old, bits, ir.Imm32(offset), ir.Imm32(16u))});
}

void Translator::V_MAD_MIXLO_F16(const GcnInst& inst) {
    MadMixHalf(inst, 0);
}

void Translator::V_MAD_MIXHI_F16(const GcnInst& inst) {
    MadMixHalf(inst, 16);
}

} // namespace Shader::Gcn
