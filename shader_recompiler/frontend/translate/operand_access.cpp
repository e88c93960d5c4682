/*
 * Reads instruction operands into IR values and writes results back, at 16, 32 and 64 bits and as
 * packed or mixed halves. The readers find a register or build an immediate from a constant, then
 * apply the operand's abs and neg modifiers; the writers apply the output multiplier and clamp,
 * then store. The constant helpers at the top are shared by the readers, so a change to them
 * affects several widths at once. EXEC is one boolean per lane in the IR and is turned into a
 * mask, or back from one, on access.
 */
#include <bit>
#include <optional>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The inline float constants other than 1/(2*pi); each is exact in every float width.
std::optional<f64> InlineFloat(OperandField field) {
    switch (field) {
    case OperandField::ConstFloatPos_0_5:
        return 0.5;
    case OperandField::ConstFloatNeg_0_5:
        return -0.5;
    case OperandField::ConstFloatPos_1_0:
        return 1.0;
    case OperandField::ConstFloatNeg_1_0:
        return -1.0;
    case OperandField::ConstFloatPos_2_0:
        return 2.0;
    case OperandField::ConstFloatNeg_2_0:
        return -2.0;
    case OperandField::ConstFloatPos_4_0:
        return 4.0;
    case OperandField::ConstFloatNeg_4_0:
        return -4.0;
    default:
        return std::nullopt;
    }
}

// The 32-bit pattern of an inline constant or the literal. Float constants are single-precision
// patterns even for 16-bit and packed operands; integers are never narrowed (-1 is 0xFFFFFFFF).
std::optional<u32> ConstantBits(const InstOperand& operand) {
    // The float constants are tried first. Narrowing them from double loses nothing, so 0.5
    // becomes exactly 0x3F000000.
    if (const auto value = InlineFloat(operand.field)) {
        return std::bit_cast<u32>(static_cast<f32>(*value));
    }
    const u32 code = operand.code;
    switch (operand.field) {
    case OperandField::ConstZero:
        return 0u;
    case OperandField::SignedConstIntPos:
        // Positive integers are encoded upwards from 128, so code 133 is the value 5.
        return code - 128;
    case OperandField::SignedConstIntNeg:
        // Negative integers are encoded downwards from 192: code 193 is -1 and code 208 is -16.
        // The subtraction is done on signed values, and the cast then yields the two's complement
        // pattern.
        return static_cast<u32>(192 - static_cast<s32>(code));
    case OperandField::Inv2Pi:
        return 0x3E22F983u;
    case OperandField::LiteralConst:
        // For a literal, code holds the 32-bit literal itself and not an encoding number.
        return code;
    default:
        return std::nullopt;
    }
}

// The 64-bit float of a constant or the literal; 1/(2*pi) has no double form.
std::optional<f64> ConstantF64(const InstOperand& operand) {
    if (const auto value = InlineFloat(operand.field)) {
        return value;
    }
    const u32 code = operand.code;
    switch (operand.field) {
    case OperandField::ConstZero:
        return 0.0;
    case OperandField::SignedConstIntPos:
        // An integer constant supplies the bits of the double and is not converted. The constant 1
        // therefore becomes the smallest denormal and not 1.0.
        return std::bit_cast<f64>(u64{code - 128});
    case OperandField::SignedConstIntNeg:
        return std::bit_cast<f64>(static_cast<u64>(static_cast<s64>(192 - static_cast<s64>(code))));
    case OperandField::LiteralConst:
        // The literal is the high word of the double and the low word is zero: 0x40080000 reads as
        // 3.0.
        return std::bit_cast<f64>(u64{code} << 32);
    default:
        return std::nullopt;
    }
}

// Builds an immediate from a bit pattern. For F32 the bits are reinterpreted, so 0x3F800000
// becomes 1.0.
template <typename T>
T MakeConstant(IR::IREmitter& ir, u32 bits) {
    if constexpr (std::is_same_v<T, IR::F32>) {
        return ir.Imm32(std::bit_cast<f32>(bits));
    } else {
        return ir.Imm32(bits);
    }
}

template <typename T>
T Zero(IR::IREmitter& ir) {
    return MakeConstant<T>(ir, 0);
}

// abs, then neg: float operations on floats; on integers they clear or flip bit 31 only.
template <typename T>
T ApplyInputModifiers(IR::IREmitter& ir, const InstOperand& operand, T value) {
    if constexpr (std::is_same_v<T, IR::F32>) {
        if (operand.input_modifier.abs) {
            value = IR::F32{ir.FPAbs(value)};
        }
        // Negation must follow abs, so that both together give -|x|; in the other order abs would
        // undo the negation.
        if (operand.input_modifier.neg) {
            value = IR::F32{ir.FPNeg(value)};
        }
    } else {
        if (operand.input_modifier.abs) {
            value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.input_modifier.neg) {
            value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
        }
    }
    return value;
}

} // Anonymous namespace

// Reads the 32-bit register an operand names, or nothing for other fields.
static std::optional<IR::U32> ReadRegister32(IR::IREmitter& ir, const InstOperand& operand) {
    switch (operand.field) {
    case OperandField::ScalarGPR:
        return ir.GetScalarReg(static_cast<IR::ScalarReg>(operand.code));
    case OperandField::VectorGPR:
        return ir.GetVectorReg(static_cast<IR::VectorReg>(operand.code));
    case OperandField::VccLo:
        return ir.GetVccLo();
    default:
        return std::nullopt;
    }
}

// Half h of a 32-bit value: an integer half (zero- or sign-extended) or a converted half float.
template <typename T, bool is_signed>
static T Half(IR::IREmitter& ir, const IR::U32& value, bool high) {
    const size_t h = high ? 1 : 0;
    if constexpr (std::is_same_v<T, IR::F32>) {
        return IR::F32{ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Float, value), h)};
    } else {
        // Unpack2x16 returns integer halves in F32-typed components, so the bits are cast back to
        // U32 first. The extract then widens them: 0xFFFF becomes 65535 when unsigned and -1 when
        // signed.
        const IR::F32 carrier{
            ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Uint, value), h)};
        return ir.BitFieldExtract(ir.BitCast<IR::U32>(carrier), ir.Imm32(0u), ir.Imm32(16u),
                                  is_signed);
    }
}

// Reads a 32-bit operand as T. A register read as F32 is reinterpreted bit for bit and not
// converted from an integer. The modifiers are applied after the switch, so registers and
// constants are treated alike.
template <typename T>
T Translator::GetSrc(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    const auto as_t = [this](const IR::U32& bits) -> T {
        if constexpr (is_float) {
            return ir.BitCast<IR::F32>(bits);
        } else {
            return bits;
        }
    };
    // The ballot gathers the per-lane EXEC booleans into a 64-bit mask. Half 0 covers lanes 0 to
    // 31 and half 1 lanes 32 to 63.
    const auto exec_half = [this](size_t half) {
        return IR::U32{ir.CompositeExtract(ir.UnpackUint2x32(ir.Ballot(ir.GetExec())), half)};
    };
    T result;
    switch (operand.field) {
    case OperandField::ScalarGPR:
        result = as_t(ReadSgpr(static_cast<IR::ScalarReg>(operand.code)));
        break;
    case OperandField::VectorGPR:
        result = ir.GetVectorReg<T>(static_cast<IR::VectorReg>(operand.code));
        break;
    case OperandField::VccLo:
        result = as_t(ir.GetVccLo());
        break;
    case OperandField::VccHi:
        result = as_t(ir.GetVccHi());
        break;
    case OperandField::M0:
        result = as_t(ir.GetM0());
        break;
    case OperandField::ExecLo:
        result = as_t(exec_half(0));
        break;
    case OperandField::ExecHi:
        result = as_t(exec_half(1));
        break;
    case OperandField::Scc:
        // SCC is a boolean in the IR and reads as the integer 1 or 0; a float read of it is not
        // supported and stops.
        if constexpr (is_float) {
            UNREACHABLE();
        } else {
            result = IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
        }
        break;
    case OperandField::Sdwa:
        UNREACHABLE_MSG("unhandled SDWA");
    case OperandField::Dpp:
        UNREACHABLE_MSG("unhandled DPP");
    default:
        if (const auto bits = ConstantBits(operand)) {
            result = MakeConstant<T>(ir, *bits);
            break;
        }
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
    }
    return ApplyInputModifiers(ir, operand, result);
}

// Other source files rely on these instantiations, because the template body is visible only here.
template IR::U32 Translator::GetSrc<IR::U32>(const InstOperand&);
template IR::F32 Translator::GetSrc<IR::F32>(const InstOperand&);

// Reads a 64-bit integer operand: two consecutive registers with the low word first, the EXEC
// mask, or a constant widened to 64 bits. Each kind of constant widens in its own way.
template <>
IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand& operand) {
    const auto pair = [this](const IR::U32& lo, const IR::U32& hi) {
        return ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
    };
    IR::U64 result;
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        const IR::U32 lo = ReadSgpr(reg);
        const IR::U32 hi = ReadSgpr(reg + 1);
        result = pair(lo, hi);
        break;
    }
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        const IR::U32 lo = ir.GetVectorReg(reg);
        const IR::U32 hi = ir.GetVectorReg(reg + 1);
        result = pair(lo, hi);
        break;
    }
    case OperandField::VccLo: {
        const IR::U32 lo = ir.GetVccLo();
        const IR::U32 hi = ir.GetVccHi();
        result = pair(lo, hi);
        break;
    }
    case OperandField::ExecLo:
        result = ir.Ballot(ir.GetExec());
        break;
    case OperandField::LiteralConst:
        // A literal is zero-extended, unlike the inline integers below: 0xFFFFFFFF stays
        // 0x00000000FFFFFFFF.
        result = ir.Imm64(u64{operand.code});
        break;
    default:
        // Float constants yield their double pattern, 0x3FF0000000000000 for 1.0. They must be
        // tested before ConstantBits, which would return the single-precision pattern instead.
        if (const auto value = InlineFloat(operand.field)) {
            result = ir.Imm64(std::bit_cast<u64>(*value));
            break;
        }
        // Inv2Pi is kept out because ConstantBits knows only its single-precision pattern, which
        // would be widened as if it were an integer.
        if (operand.field != OperandField::Inv2Pi) {
            if (const auto bits = ConstantBits(operand)) {
                // Integer constants are sign-extended: -1 is all ones.
                result = ir.Imm64(static_cast<u64>(static_cast<s64>(static_cast<s32>(*bits))));
                break;
            }
        }
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
    }
    // The sign of a 64-bit value is bit 31 of its high word, so only that word is edited and the
    // low word is put back unchanged.
    if (operand.input_modifier.abs || operand.input_modifier.neg) {
        const IR::Value halves = ir.UnpackUint2x32(result);
        IR::U32 hi{ir.CompositeExtract(halves, 1)};
        if (operand.input_modifier.abs) {
            hi = IR::U32{ir.BitwiseAnd(hi, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.input_modifier.neg) {
            hi = IR::U32{ir.BitwiseXor(hi, ir.Imm32(0x80000000u))};
        }
        result = pair(IR::U32{ir.CompositeExtract(halves, 0)}, hi);
    }
    return result;
}

// Stores a 32-bit result. The output modifiers act on F32 values only; a U32 value passes through
// untouched, and SetDstPk depends on that.
void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32F32 result = value;
    if (value.Type() == IR::Type::F32) {
        // A multiplier of 0 means that none is set. Scaling has to come before the clamp: 0.75
        // with a multiplier of 2 becomes 1.5 and then 1.0, while the other order would leave 1.5.
        if (operand.output_modifier.multiplier != 0.0f) {
            result = ir.FPMul(IR::F32{result}, ir.Imm32(operand.output_modifier.multiplier));
        }
        if (operand.output_modifier.clamp) {
            result = ir.FPSaturate(IR::F32{result});
        }
    }
    // VCC and M0 are set as integers, so a float result is bit-cast for them. The general
    // registers take the value in either type.
    const auto as_u32 = [&] {
        return result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{result})
                                              : IR::U32{result};
    };
    switch (operand.field) {
    case OperandField::ScalarGPR:
        WriteSgpr(static_cast<IR::ScalarReg>(operand.code), result);
        break;
    case OperandField::VectorGPR:
        ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code), result);
        break;
    case OperandField::VccLo:
        ir.SetVccLo(as_u32());
        break;
    case OperandField::VccHi:
        ir.SetVccHi(as_u32());
        break;
    case OperandField::M0:
        ir.SetM0(as_u32());
        break;
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
}

// Stores a 64-bit result as two 32-bit words, the low word in the named register and the high word
// in the next. As in SetDst, only floats are scaled and clamped.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value) {
    IR::U64F64 result = value;
    const bool is_float = value.Type() == IR::Type::F64;
    if (is_float) {
        if (operand.output_modifier.multiplier != 0.0f) {
            result = ir.FPMul(IR::F64{result},
                              ir.Imm64(static_cast<f64>(operand.output_modifier.multiplier)));
        }
        if (operand.output_modifier.clamp) {
            result = ir.FPSaturate(IR::F64{result});
        }
    }
    // EXEC is handled before the split into words, as InverseBallot needs the whole 64-bit mask.
    if (operand.field == OperandField::ExecLo) {
        // This lane's bit of the mask becomes its EXEC bit.
        ASSERT_MSG(!is_float, "A float written to EXEC");
        ir.SetExec(ir.InverseBallot(IR::U64{result}));
        return;
    }
    // The unpack operation depends on the type, but both yield the same layout, with the low word
    // as component 0.
    const IR::Value halves =
        is_float ? ir.UnpackDouble2x32(IR::F64{result}) : ir.UnpackUint2x32(IR::U64{result});
    const IR::U32 lo{ir.CompositeExtract(halves, 0)};
    const IR::U32 hi{ir.CompositeExtract(halves, 1)};
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        WriteSgpr(reg + 1, hi);
        WriteSgpr(reg, lo);
        break;
    }
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        ir.SetVectorReg(reg + 1, hi);
        ir.SetVectorReg(reg, lo);
        break;
    }
    case OperandField::VccLo:
        ir.SetVccLo(lo);
        ir.SetVccHi(hi);
        break;
    default:
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
    }
}

// Reads a 16-bit operand widened to 32 bits. For a register op_sel picks the high or the low half;
// a constant is used whole and op_sel has no influence on it.
template <typename T, bool is_signed>
T Translator::GetSrc16(const InstOperand& operand) {
    T result;
    if (const auto reg = ReadRegister32(ir, operand)) {
        result = Half<T, is_signed>(ir, *reg, operand.op_sel.op_sel);
    } else if (const auto bits = ConstantBits(operand)) {
        result = MakeConstant<T>(ir, *bits);
    } else if (operand.field == OperandField::Sdwa || operand.field == OperandField::Dpp) {
        if (operand.field == OperandField::Sdwa) {
            LOG_ERROR(Render_Recompiler, "unhandled SDWA");
        } else {
            LOG_ERROR(Render_Recompiler, "unhandled DPP");
        }
        result = Zero<T>(ir);
    } else {
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
    }
    return ApplyInputModifiers(ir, operand, result);
}

// Reads two 16-bit values from one operand. Each result chooses its half independently, op_sel for
// the low one and op_sel_hi for the high one, so op_sel = 1 with op_sel_hi = 0 swaps the halves of
// a register.
template <typename T, bool is_signed>
std::pair<T, T> Translator::GetSrcPk(const InstOperand& operand) {
    T low;
    T high;
    if (const auto reg = ReadRegister32(ir, operand)) {
        low = Half<T, is_signed>(ir, *reg, operand.op_sel.op_sel);
        high = Half<T, is_signed>(ir, *reg, operand.op_sel.op_sel_hi);
    } else if (const auto bits = ConstantBits(operand)) {
        const T value = MakeConstant<T>(ir, *bits);
        // A constant counts as the low half with zero above it. The integer 5 with op_sel = 0 and
        // op_sel_hi = 1 gives the pair 5 and 0.
        low = operand.op_sel.op_sel ? Zero<T>(ir) : value;
        high = operand.op_sel.op_sel_hi ? Zero<T>(ir) : value;
    } else {
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
    }
    // Integers are negated arithmetically, so 5 becomes -5. The two flags are independent: neg
    // acts on the low result and neg_hi on the high one.
    const auto negate = [this](const T& value) -> T {
        if constexpr (std::is_same_v<T, IR::F32>) {
            return IR::F32{ir.FPNeg(value)};
        } else {
            return IR::U32{ir.INeg(value)};
        }
    };
    if (operand.input_modifier.neg) {
        low = negate(low);
    }
    if (operand.input_modifier.neg_hi) {
        high = negate(high);
    }
    return {low, high};
}

// Reads an operand that may be a half or a full float and returns F32 in both cases. op_sel_hi
// states the format here: when set, op_sel picks the half to convert; when clear, the whole
// register is taken as a 32-bit float and op_sel is ignored. Constants are single precision either
// way.
IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    IR::F32 result;
    const bool is_half = operand.op_sel.op_sel_hi;
    if (const auto reg = ReadRegister32(ir, operand)) {
        result = is_half ? Half<IR::F32, false>(ir, *reg, operand.op_sel.op_sel)
                         : ir.BitCast<IR::F32>(*reg);
    } else if (const auto bits = ConstantBits(operand)) {
        result = MakeConstant<IR::F32>(ir, *bits);
    } else {
        switch (operand.field) {
        case OperandField::VccHi:
        case OperandField::M0:
        case OperandField::Scc:
            UNREACHABLE();
        default:
            UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
        }
    }
    // In the mixed-precision encoding the high negate bit selects the absolute value.
    if (operand.input_modifier.neg_hi) {
        result = IR::F32{ir.FPAbs(result)};
    }
    if (operand.input_modifier.neg) {
        result = IR::F32{ir.FPNeg(result)};
    }
    return result;
}

// Reads a double from a register pair or through ConstantF64. EXEC and Inv2Pi have no float form
// at this width and stop. The modifiers are float operations, where the U64 version edits the sign
// bit in the high word.
template <>
IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand& operand) {
    IR::F64 result;
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        const IR::U32 lo = ReadSgpr(reg);
        const IR::U32 hi = ReadSgpr(reg + 1);
        result = ir.PackDouble2x32(ir.CompositeConstruct(lo, hi));
        break;
    }
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        const IR::U32 lo = ir.GetVectorReg(reg);
        const IR::U32 hi = ir.GetVectorReg(reg + 1);
        result = ir.PackDouble2x32(ir.CompositeConstruct(lo, hi));
        break;
    }
    case OperandField::VccLo: {
        const IR::U32 lo = ir.GetVccLo();
        const IR::U32 hi = ir.GetVccHi();
        result = ir.PackDouble2x32(ir.CompositeConstruct(lo, hi));
        break;
    }
    case OperandField::ExecLo:
        UNREACHABLE();
    default:
        if (const auto value = ConstantF64(operand)) {
            result = ir.Imm64(*value);
            break;
        }
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
    }
    if (operand.input_modifier.abs) {
        result = IR::F64{ir.FPAbs(result)};
    }
    if (operand.input_modifier.neg) {
        result = IR::F64{ir.FPNeg(result)};
    }
    return result;
}

// Writes a 16-bit result into one half of a register and preserves the other half. The value
// arrives as a 32-bit float or integer and is narrowed here.
template <bool is_signed>
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32 bits;
    if (value.Type() == IR::Type::F32) {
        IR::F32 result{value};
        if (operand.output_modifier.multiplier != 0.0f) {
            result = IR::F32{ir.FPMul(result, ir.Imm32(operand.output_modifier.multiplier))};
        }
        if (operand.output_modifier.clamp) {
            result = IR::F32{ir.FPSaturate(result)};
        }
        // Scaling and clamping are done in 32 bits, so the value is rounded to half precision only
        // once. The half's bits are then widened to U32 for the insert below.
        const IR::F16 half{ir.FPConvert(16, result)};
        bits = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))};
    } else if (value.Type() == IR::Type::U32) {
        bits = IR::U32{value};
        // An integer may exceed 16 bits at this point. With clamp, 40000 becomes 32767 when signed
        // and 70000 becomes 65535 when unsigned; without it the insert keeps the low 16 bits, so
        // 70000 ends up as 4464.
        if (operand.output_modifier.clamp) {
            bits = is_signed ? ir.SClamp(bits, ir.Imm32(-32768), ir.Imm32(32767))
                             : ir.UMin(bits, ir.Imm32(0xFFFFu));
        }
    } else {
        UNREACHABLE();
    }
    // On a destination op_sel names the half to write. The register is read before it is written,
    // because the 16 bits outside this half must survive.
    const IR::U32 offset = ir.Imm32(operand.op_sel.op_sel ? 16u : 0u);
    switch (operand.field) {
    case OperandField::ScalarGPR: {
        const auto reg = static_cast<IR::ScalarReg>(operand.code);
        const IR::U32 old = ReadSgpr(reg);
        WriteSgpr(reg, IR::U32{ir.BitFieldInsert(old, bits, offset, ir.Imm32(16u))});
        break;
    }
    case OperandField::VectorGPR: {
        const auto reg = static_cast<IR::VectorReg>(operand.code);
        const IR::U32 old = ir.GetVectorReg(reg);
        ir.SetVectorReg(reg, IR::U32{ir.BitFieldInsert(old, bits, offset, ir.Imm32(16u))});
        break;
    }
    default:
        UNREACHABLE_MSG("Unexpected operand: {}", static_cast<u32>(operand.field));
    }
}

// Writes two 16-bit results to one register, low in bits 0 to 15 and high in bits 16 to 31. Each
// half is clamped separately before packing, as the limits would mean nothing for the combined
// word.
template <typename T, bool is_signed>
void Translator::SetDstPk(const InstOperand& operand, const std::pair<T, T>& value) {
    auto [low, high] = value;
    if (operand.output_modifier.clamp) {
        const auto clamp = [this](const T& half) -> T {
            if constexpr (std::is_same_v<T, IR::F32>) {
                return IR::F32{ir.FPSaturate(half)};
            } else if constexpr (is_signed) {
                return ir.SClamp(half, ir.Imm32(-32768), ir.Imm32(32767));
            } else {
                return ir.UMin(half, ir.Imm32(0xFFFFu));
            }
        };
        low = clamp(low);
        high = clamp(high);
    }
    IR::U32 packed;
    if constexpr (std::is_same_v<T, IR::F32>) {
        packed = ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(low, high));
    } else {
        // Pack2x16 takes F32-typed components for integers too, so their bits are carried in
        // bit-cast floats, the reverse of what Half does.
        packed = ir.Pack2x16(AmdGpu::NumberFormat::Uint,
                             ir.CompositeConstruct(ir.BitCast<IR::F32>(low), ir.BitCast<IR::F32>(high)));
    }
    // The packed word is a U32, so SetDst applies no float modifier to it and the clamp is not
    // repeated.
    SetDst(operand, packed);
}

// These are the combinations that other source files can link against; a new one used elsewhere
// needs its own line here.
template IR::U32 Translator::GetSrc16<IR::U32, false>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, true>(const InstOperand&);
template IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const InstOperand&);
template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand&);
template void Translator::SetDst16<false>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDst16<true>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDstPk<IR::U32, false>(const InstOperand&,
                                                   const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::U32, true>(const InstOperand&,
                                                  const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::F32, false>(const InstOperand&,
                                                   const std::pair<IR::F32, IR::F32>&);

} // namespace Shader::Gcn
