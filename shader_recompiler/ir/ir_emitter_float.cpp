/*
 * Builds the composite, select, packing and floating-point instructions of the shader IR. A method
 * looks at the type of its operands, or at a number format or flag given by the caller, picks the
 * matching Opcode and hands it to Inst with the operands; the arithmetic itself is not computed
 * here. Where operands must agree, CheckSameType runs first, because the opcode is then chosen
 * from one operand alone. Unsupported types, formats and sizes end in ThrowInvalidType or
 * UNREACHABLE_MSG. No return follows those calls, so the code relies on them not coming back.
 */
#include <array>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

namespace {
// F32 takes the 32-bit opcode, F64 the 64-bit one.
Opcode PickFloat(Type type, Opcode op32, Opcode op64, const char* function, int line) {
    // The function and line arguments serve only the error path: they let ThrowInvalidType report
    // the emitter method that was called with a bad type, not this helper.
    switch (type) {
    case Type::F32:
        return op32;
    case Type::F64:
        return op64;
    default:
        ThrowInvalidType(type, function, line);
    }
}
} // Anonymous namespace

// This has to be a macro because __func__ and __LINE__ must expand inside the calling method. It
// also adds the Opcode:: prefix, so callers write bare names: PICK_FLOAT(a, FPAdd32, FPAdd64)
// gives Opcode::FPAdd32 for an F32 operand and Opcode::FPAdd64 for an F64 one.
#define PICK_FLOAT(value, op32, op64)                                                              \
    PickFloat((value).Type(), Opcode::op32, Opcode::op64, __func__, __LINE__)
// Token pasting builds the opcode names, so a new comparison needs four opcodes that follow the
// pattern. With name Equal, ordered false and an F64 value, the choice is FPUnordEqual64. The flag
// is a C++ bool, so it is settled while the IR is built, not when the shader runs.
#define PICK_ORDERED(value, ordered, name)                                                         \
    ((ordered) ? PICK_FLOAT(value, FPOrd##name##32, FPOrd##name##64)                               \
               : PICK_FLOAT(value, FPUnord##name##32, FPUnord##name##64))

// Two scalars give a two-component vector, while two U32x2 or F32x2 values give the x2x2
// composite. This is the only overload that takes vectors as elements. The switch reads e1 alone,
// so the check before it is what lets that type stand for e2 as well.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    CheckSameType(e1, e2);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x2, e1, e2);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x2, e1, e2);
    case Type::U32x2:
        return Inst(Opcode::CompositeConstructU32x2x2, e1, e2);
    case Type::F32x2:
        return Inst(Opcode::CompositeConstructF32x2x2, e1, e2);
    default:
        ThrowInvalidType(e1.Type(), __func__, __LINE__);
    }
}

// Only U32 and F32 scalars can be joined in threes; a two-component vector that the pair overload
// accepts is an invalid type here.
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    CheckSameType(e1, e2, e3);
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x3, e1, e2, e3);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x3, e1, e2, e3);
    default:
        ThrowInvalidType(e1.Type(), __func__, __LINE__);
    }
}

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    // The four-operand form compares the types by hand, and its message lists all four. Comparing
    // each of the others with e1 is enough, since equality with e1 makes them equal to one
    // another.
    if (e1.Type() != e2.Type() || e1.Type() != e3.Type() || e1.Type() != e4.Type()) {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", e1.Type(), e2.Type(), e3.Type(),
                        e4.Type());
    }
    switch (e1.Type()) {
    case Type::U32:
        return Inst(Opcode::CompositeConstructU32x4, e1, e2, e3, e4);
    case Type::F32:
        return Inst(Opcode::CompositeConstructF32x4, e1, e2, e3, e4);
    default:
        ThrowInvalidType(e1.Type(), __func__, __LINE__);
    }
}

// Turns a length known only at run time into a call to the fixed overload of that size, which then
// does the type checks. An empty span or a single element is rejected, so a caller holding one
// scalar must use it directly and not wrap it.
Value IREmitter::CompositeConstruct(std::span<const Value> elements) {
    switch (elements.size()) {
    case 2:
        return CompositeConstruct(elements[0], elements[1]);
    case 3:
        return CompositeConstruct(elements[0], elements[1], elements[2]);
    case 4:
        return CompositeConstruct(elements[0], elements[1], elements[2], elements[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        elements.size());
    }
}

Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    // The opcode and the component count are set together in each case, so that the bounds test
    // below can be shared by all vector types. A new vector type must set both: a count left at
    // zero would make every element out of bounds.
    Opcode op{};
    size_t count{};
    switch (vector.Type()) {
    case Type::U32x2:
        op = Opcode::CompositeExtractU32x2, count = 2;
        break;
    case Type::U32x3:
        op = Opcode::CompositeExtractU32x3, count = 3;
        break;
    case Type::U32x4:
        op = Opcode::CompositeExtractU32x4, count = 4;
        break;
    case Type::F32x2:
        op = Opcode::CompositeExtractF32x2, count = 2;
        break;
    case Type::F32x3:
        op = Opcode::CompositeExtractF32x3, count = 3;
        break;
    case Type::F32x4:
        op = Opcode::CompositeExtractF32x4, count = 4;
        break;
    default:
        ThrowInvalidType(vector.Type(), __func__, __LINE__);
    }
    // Valid elements run from 0 to count - 1. For an F32x3 vector count is 3, so element 2 passes
    // and element 3 is refused. A negative index converted to size_t becomes huge and is caught by
    // the same test.
    if (element >= count) {
        UNREACHABLE_MSG("Out of bounds element {}", element);
    }
    // The element number travels as a U32 immediate operand, so it is fixed when the instruction
    // is built and cannot be a value computed by the shader.
    return Inst(op, vector, Imm32(static_cast<u32>(element)));
}

Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t comp0,
                                  size_t comp1, size_t comp2, size_t comp3) {
    CheckSameType(vector1, vector2);
    // Two vectors of four components offer eight to choose from, hence the upper limit of 7. The
    // same index may be given more than once, as nothing here asks for them to be distinct.
    if (comp0 > 7 || comp1 > 7 || comp2 > 7 || comp3 > 7) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", comp0, comp1, comp2,
                        comp3);
    }
    // Wraps each C++ index as an immediate, because Inst takes IR values as operands. The
    // narrowing to u32 loses nothing after the range test above.
    const auto index = [this](size_t comp) { return Imm32(static_cast<u32>(comp)); };
    switch (vector1.Type()) {
    case Type::U32x4:
        return Inst(Opcode::CompositeShuffleU32x4, vector1, vector2, index(comp0), index(comp1),
                    index(comp2), index(comp3));
    case Type::F32x4:
        return Inst(Opcode::CompositeShuffleF32x4, vector1, vector2, index(comp0), index(comp1),
                    index(comp2), index(comp3));
    default:
        ThrowInvalidType(vector1.Type(), __func__, __LINE__);
    }
}

// Both candidate values are operands of the instruction, so both are already built whichever one
// the condition picks. The result type follows true_value, which is why the two must match. U1,
// U32, F32 and U64 are handled; an F64 pair ends in the default case.
Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    CheckSameType(true_value, false_value);
    switch (true_value.Type()) {
    case Type::U1:
        return Inst(Opcode::SelectU1, condition, true_value, false_value);
    case Type::U32:
        return Inst(Opcode::SelectU32, condition, true_value, false_value);
    case Type::F32:
        return Inst(Opcode::SelectF32, condition, true_value, false_value);
    case Type::U64:
        return Inst(Opcode::SelectU64, condition, true_value, false_value);
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

// The opcode is fixed and the type of the vector is not examined, so it is up to the caller to
// pass the pair of 32-bit parts. PackDouble2x32 differs in yielding an F64 instead of a U64.
U64 IREmitter::PackUint2x32(const Value& vector) {
    return Inst<U64>(Opcode::PackUint2x32, vector);
}

Value IREmitter::UnpackUint2x32(const U64& value) {
    return Inst(Opcode::UnpackUint2x32, value);
}

F64 IREmitter::PackDouble2x32(const Value& vector) {
    return Inst<F64>(Opcode::PackDouble2x32, vector);
}

Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Inst(Opcode::UnpackDouble2x32, value);
}

// The number format decides how each component is encoded before the two halves share one U32.
// Float selects the half-precision opcode, as 16 bits are left for each component. Unpack2x16
// accepts the same five formats, so whatever is packed here has a matching way back; keep the two
// switches in step.
U32 IREmitter::Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm2x16, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm2x16, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint2x16, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint2x16, vector);
    case AmdGpu::NumberFormat::Float:
        return Inst<U32>(Opcode::PackHalf2x16, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

Value IREmitter::Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm2x16, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm2x16, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint2x16, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint2x16, value);
    case AmdGpu::NumberFormat::Float:
        return Inst(Opcode::UnpackHalf2x16, value);
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", number_format);
    }
}

// Follows the 2x16 pattern but without a Float case, so a Float request for 8-bit components ends
// in the default branch. Unpack4x8 has the same four formats.
U32 IREmitter::Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm4x8, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm4x8, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint4x8, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint4x8, vector);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

Value IREmitter::Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm4x8, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm4x8, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint4x8, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint4x8, value);
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", number_format);
    }
}

// Float is the sole format for this layout, so a plain test replaces the switch. The opcode is the
// unsigned float variant, which has no room for a sign.
U32 IREmitter::Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector) {
    if (number_format != AmdGpu::NumberFormat::Float) {
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
    return Inst<U32>(Opcode::PackUfloat10_11_11, vector);
}

Value IREmitter::Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value) {
    if (number_format != AmdGpu::NumberFormat::Float) {
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", number_format);
    }
    return Inst(Opcode::UnpackUfloat10_11_11, value);
}

// Supports the same four formats as Pack4x8, but the fields differ in width: three of 10 bits and
// one of 2 add up to the 32 bits of the result.
U32 IREmitter::Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst<U32>(Opcode::PackUnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Snorm:
        return Inst<U32>(Opcode::PackSnorm2_10_10_10, vector);
    case AmdGpu::NumberFormat::Uint:
        return Inst<U32>(Opcode::PackUint2_10_10_10, vector);
    case AmdGpu::NumberFormat::Sint:
        return Inst<U32>(Opcode::PackSint2_10_10_10, vector);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", number_format);
    }
}

Value IREmitter::Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (number_format) {
    case AmdGpu::NumberFormat::Unorm:
        return Inst(Opcode::UnpackUnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Snorm:
        return Inst(Opcode::UnpackSnorm2_10_10_10, value);
    case AmdGpu::NumberFormat::Uint:
        return Inst(Opcode::UnpackUint2_10_10_10, value);
    case AmdGpu::NumberFormat::Sint:
        return Inst(Opcode::UnpackSint2_10_10_10, value);
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}", number_format);
    }
}

// PICK_FLOAT looks only at a, so without the type check an F32 and an F64 could be joined under
// the opcode of the first one. The other two- and three-operand methods that use PICK_FLOAT rely
// on the same order.
F32F64 IREmitter::FPAdd(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Inst<F32F64>(PICK_FLOAT(a, FPAdd32, FPAdd64), a, b);
}

F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    // Subtraction has just the 32-bit opcode here, so F64 operands are refused instead of being
    // given an opcode of the wrong width.
    if (a.Type() != Type::F32) {
        ThrowInvalidType(a.Type(), __func__, __LINE__);
    }
    return Inst<F32F64>(Opcode::FPSub32, a, b);
}

F32F64 IREmitter::FPMul(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Inst<F32F64>(PICK_FLOAT(a, FPMul32, FPMul64), a, b);
}

F32F64 IREmitter::FPDiv(const F32F64& a, const F32F64& b) {
    CheckSameType(a, b);
    return Inst<F32F64>(PICK_FLOAT(a, FPDiv32, FPDiv64), a, b);
}

F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSameType(a, b, c);
    return Inst<F32F64>(PICK_FLOAT(a, FPFma32, FPFma64), a, b, c);
}

F32F64 IREmitter::FPAbs(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPAbs32, FPAbs64), value);
}

F32F64 IREmitter::FPNeg(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPNeg32, FPNeg64), value);
}

F32F64 IREmitter::FPRecip(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPRecip32, FPRecip64), value);
}

F32F64 IREmitter::FPRecipSqrt(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPRecipSqrt32, FPRecipSqrt64), value);
}

F32F64 IREmitter::FPSaturate(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPSaturate32, FPSaturate64), value);
}

// The value and both bounds must share one type. The bounds are ordinary IR values, not C++
// constants, so their order is not compared at this point.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    CheckSameType(value, min_value, max_value);
    return Inst<F32F64>(PICK_FLOAT(value, FPClamp32, FPClamp64), value, min_value, max_value);
}

F32F64 IREmitter::FPRoundEven(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPRoundEven32, FPRoundEven64), value);
}

F32F64 IREmitter::FPFloor(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPFloor32, FPFloor64), value);
}

F32F64 IREmitter::FPCeil(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPCeil32, FPCeil64), value);
}

F32F64 IREmitter::FPTrunc(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPTrunc32, FPTrunc64), value);
}

F32F64 IREmitter::FPFract(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPFract32, FPFract64), value);
}

F32F64 IREmitter::FPFrexpSig(const F32F64& value) {
    return Inst<F32F64>(PICK_FLOAT(value, FPFrexpSig32, FPFrexpSig64), value);
}

// The exponent comes back as a U32 for either input width, whereas FPFrexpSig keeps the type of
// its input. Callers that need both halves emit two instructions from the same value.
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    return Inst<U32>(PICK_FLOAT(value, FPFrexpExp32, FPFrexpExp64), value);
}

F32F64 IREmitter::FPMax(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<F32F64>(PICK_FLOAT(lhs, FPMax32, FPMax64), lhs, rhs);
}

F32F64 IREmitter::FPMin(const F32F64& lhs, const F32F64& rhs) {
    CheckSameType(lhs, rhs);
    return Inst<F32F64>(PICK_FLOAT(lhs, FPMin32, FPMin64), lhs, rhs);
}

// There are only 32-bit forms of the three-operand operations.
F32F64 IREmitter::FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32F64>(Opcode::FPMinTri32, a, b, c);
}

// Takes its opcode without looking at the operand types, as do FPMinTri and FPMedTri, so callers
// must pass F32 values.
F32F64 IREmitter::FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32F64>(Opcode::FPMaxTri32, a, b, c);
}

F32F64 IREmitter::FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Inst<F32F64>(Opcode::FPMedTri32, a, b, c);
}

// From here to FPPow the parameters are declared as F32, so there is no width to choose and the
// opcode can be named directly.
F32 IREmitter::FPSin(const F32& value) {
    return Inst<F32>(Opcode::FPSin, value);
}

F32 IREmitter::FPCos(const F32& value) {
    return Inst<F32>(Opcode::FPCos, value);
}

F32 IREmitter::FPExp2(const F32& value) {
    return Inst<F32>(Opcode::FPExp2, value);
}

F32 IREmitter::FPLog2(const F32& value) {
    return Inst<F32>(Opcode::FPLog2, value);
}

F32 IREmitter::FPSqrt(const F32& value) {
    return Inst<F32>(Opcode::FPSqrt, value);
}

F32 IREmitter::FPLdexp(const F32& value, const U32& exp) {
    return Inst<F32>(Opcode::FPLdexp, value, exp);
}

F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Inst<F32>(Opcode::FPPow, x, y);
}

// Ordered and unordered differ only when an operand is NaN: by the usual meaning of the terms, an
// ordered comparison is then false and an unordered one true. Comparing 1.0 with NaN thus gives
// false with ordered set and true without it.
U1 IREmitter::FPEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_ORDERED(lhs, ordered, Equal), lhs, rhs);
}

// The flag matters most here. For NaN against NaN the ordered form yields false, and the unordered
// form yields true, which is what the != operator of C++ gives.
U1 IREmitter::FPNotEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_ORDERED(lhs, ordered, NotEqual), lhs, rhs);
}

U1 IREmitter::FPLessThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_ORDERED(lhs, ordered, LessThan), lhs, rhs);
}

U1 IREmitter::FPGreaterThan(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_ORDERED(lhs, ordered, GreaterThan), lhs, rhs);
}

U1 IREmitter::FPLessThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_ORDERED(lhs, ordered, LessThanEqual), lhs, rhs);
}

U1 IREmitter::FPGreaterThanEqual(const F32F64& lhs, const F32F64& rhs, bool ordered) {
    CheckSameType(lhs, rhs);
    return Inst<U1>(PICK_ORDERED(lhs, ordered, GreaterThanEqual), lhs, rhs);
}

U1 IREmitter::FPIsNan(const F32F64& value) {
    return Inst<U1>(PICK_FLOAT(value, FPIsNan32, FPIsNan64), value);
}

U1 IREmitter::FPIsInf(const F32F64& value) {
    return Inst<U1>(PICK_FLOAT(value, FPIsInf32, FPIsInf64), value);
}

// The class selector op is an IR value passed on as an operand, so its bits are not interpreted
// here. The value is F32 by declaration, hence no PICK_FLOAT.
U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Inst<U1>(Opcode::FPCmpClass32, value, op);
}

} // namespace Shader::IR
