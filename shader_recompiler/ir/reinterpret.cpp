/*
 * Builds the instructions that reorder the components of a vector and turn number formats into one
 * another, returning the IR value that will hold the result. The read functions go from loaded
 * bits to a float and the write function goes back, case by case in the same order, so a change to
 * one formula needs the matching change in the other. The four-component read form splits its
 * vector, sends each component through the scalar form and joins the results. Integers travel as
 * raw bits inside an F32, which is why bit casts surround the numeric conversions.
 */
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::IR {

using AmdGpu::NumberConversion;

Value ApplySwizzle(IREmitter& ir, const Value& vector, const AmdGpu::CompMapping& swizzle) {
    // Selects come from guest descriptors; the fields are three bits wide, so nothing past 7
    // reaches here from the guest.
    for (const AmdGpu::CompSwizzle select : swizzle.array) {
        const u32 code = static_cast<u32>(select);
        // The two operands of the shuffle have eight components between them, so 7 is the last
        // index that names one.
        if (code > 7) {
            UNREACHABLE_MSG("Unknown swizzle select {}", code);
        }
    }
    // Shuffle indices 0-3 pick from the constants, 4-7 from the vector, which is exactly how the
    // swizzle codes are numbered: Zero (0) and One (1), the two between them that read 0 and 1
    // as well (2 and 3), and Red..Alpha (4..7).
    const Value constants =
        ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(1.0f));
    // The constants must stay the first operand, or codes 0-3 would pick from the vector. For
    // example (4, 5, 6, 1) gives the vector's first three components followed by 1.0.
    return ir.CompositeShuffle(constants, vector, static_cast<size_t>(swizzle.r),
                               static_cast<size_t>(swizzle.g), static_cast<size_t>(swizzle.b),
                               static_cast<size_t>(swizzle.a));
}

F32 ApplyGammaToLinear(IREmitter& ir, const F32& c) {
    const F32 a = ir.FPAdd(c, ir.Imm32(std::bit_cast<f32>(0x3d6147aeU)));  // 0.055
    const F32 b = ir.FPMul(a, ir.Imm32(std::bit_cast<f32>(0x3f72a76fU)));  // 1 / 1.055
    const F32 p = ir.FPPow(b, ir.Imm32(std::bit_cast<f32>(0x4019999aU)));  // 2.4
    const F32 l = ir.FPMul(c, ir.Imm32(std::bit_cast<f32>(0x3d9e8391U)));  // 1 / 12.92
    const U1 g = ir.FPGreaterThan(c, ir.Imm32(std::bit_cast<f32>(0x3d25aee6U)), true); // 0.04045
    return F32{ir.Select(g, p, l)};
}

F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, NumberConversion conversion) {
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        // The bit cast comes first because the F32 holds an integer's bits: bits 5 must become
        // 5.0, not the tiny float those bits spell.
        return F32{ir.ConvertUToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::SintToSscaled:
        return F32{ir.ConvertSToF(32, 32, ir.BitCast<U32>(value))};
    case NumberConversion::UnormToUbnorm:
        // Stretches 0..1 to -1..1, so 0.25 becomes -0.5.
        return F32{ir.FPSub(ir.FPMul(value, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case NumberConversion::Sint8ToSnormNz:
    case NumberConversion::Sint16ToSnormNz: {
        const f32 divisor = conversion == NumberConversion::Sint8ToSnormNz ? 255.0f : 65535.0f;
        const U32 bits = ir.BitCast<U32>(value);
        // Doubling and adding one makes the numerator odd, so no input reads as zero. With the
        // 8-bit divisor, 127 gives 255 / 255 = 1.0, -128 gives -255 / 255 = -1.0 and 0 gives 1 /
        // 255.
        const U32 odd = U32{ir.IAdd(ir.IMul(bits, ir.Imm32(2U)), ir.Imm32(1U))};
        return F32{ir.FPDiv(ir.ConvertSToF(32, 32, odd), ir.Imm32(divisor))};
    }
    case NumberConversion::Uint32ToUnorm: {
        const U32 bits = ir.BitCast<U32>(value);
        return F32{ir.FPDiv(ir.ConvertUToF(32, 32, bits), ir.Imm32(4294967296.0f))};
    }
    case NumberConversion::SrgbToNorm:
        return ApplyGammaToLinear(ir, value);
    default:
        UNREACHABLE();
    }
}

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    NumberConversion conversion) {
    // Returning early hands back the same value with no extracts or construct emitted around it.
    if (conversion == NumberConversion::None) {
        return value;
    }
    std::array<Value, 4> components;
    for (size_t i = 0; i < components.size(); ++i) {
        const F32 element{ir.CompositeExtract(value, i)};
        components[i] = ApplyReadNumberConversion(ir, element, conversion);
    }
    return ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
}

// SrgbToNorm has a case for reads only, so callers must not pass it here.
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value, NumberConversion conversion) {
    switch (conversion) {
    case NumberConversion::None:
        return value;
    case NumberConversion::UintToUscaled:
        return ir.BitCast<F32>(U32{ir.ConvertFToU(32, value)});
    case NumberConversion::SintToSscaled:
        return ir.BitCast<F32>(U32{ir.ConvertFToS(32, value)});
    case NumberConversion::UnormToUbnorm:
        // Undoes the read formula: -0.5 becomes 0.25. The input is not clamped here.
        return F32{ir.FPDiv(ir.FPAdd(value, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
    case NumberConversion::Sint8ToSnormNz:
    case NumberConversion::Sint16ToSnormNz: {
        const f32 scale = conversion == NumberConversion::Sint8ToSnormNz ? 255.0f : 65535.0f;
        const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, ir.Imm32(scale))};
        // Solves the read formula for the integer. With the 8-bit scale, 1.0 gives (255 - 1) / 2 =
        // 127 and -1.0 gives (-255 - 1) / 2 = -128, so the clamp above keeps the result in range.
        const F32 halved{ir.FPDiv(ir.FPSub(scaled, ir.Imm32(1.0f)), ir.Imm32(2.0f))};
        return ir.BitCast<F32>(U32{ir.ConvertFToS(32, halved)});
    }
    case NumberConversion::Uint32ToUnorm: {
        // 1.0 scales to 2^32, which no u32 holds: the conversion is kept below it and 1.0 stores
        // all ones, the value that reads back as 1.0.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, ir.Imm32(4294967296.0f))};
        // The limit is 2^32 - 256, the largest f32 below 2^32. A value of 0.5 passes unchanged as
        // 2147483648.
        const F32 in_range{ir.FPMin(scaled, ir.Imm32(4294967040.0f))};
        const U32 converted{ir.ConvertFToU(32, in_range)};
        const U1 is_one = ir.FPGreaterThanEqual(clamped, ir.Imm32(1.0f), true);
        return ir.BitCast<F32>(U32{ir.Select(is_one, ir.Imm32(0xFFFFFFFFU), converted)});
    }
    default:
        UNREACHABLE();
    }
}

} // namespace Shader::IR
