/*
 * Expands packed small floats and normalised integers into 32-bit floats. The 10- and 11-bit
 * floats share one arithmetic helper, while the signed 16-bit one mostly assembles the result's
 * bits directly. The integer conversions only scale, so callers must pass fields already isolated
 * and, when signed, sign-extended.
 */
#include <bit>
#include <cmath>

#include "common/number_utils.h"

namespace NumberUtils {
namespace {

// Unsigned float with a 5-bit exponent (bias 15) over a mantissa of mantissa_bits.
float UnsignedSmallFloat(u32 val, u32 mantissa_bits) {
    const u32 mantissa = val & ((1u << mantissa_bits) - 1);
    const u32 exponent = (val >> mantissa_bits) & 0x1F;
    // A zero mantissa gives infinity; any other stays non-zero in the low bits, giving a NaN.
    if (exponent == 31) {
        return std::bit_cast<float>(0x7F800000u | mantissa);
    }
    const float fraction = static_cast<float>(mantissa) / static_cast<float>(1u << mantissa_bits);
    // Subnormals have no implied leading 1 and use the scale of exponent 1: 11-bit code 1 is 1/64
    // * 2^-14 = 2^-20.
    if (exponent == 0) {
        return std::ldexp(fraction, -14);
    }
    return std::ldexp(1.0f + fraction, static_cast<int>(exponent) - 15);
}

} // namespace

// Code 0x3C0 splits into exponent 15 and mantissa 0, giving 1.0.
float Uf11ToF32(u16 val) {
    return UnsignedSmallFloat(val, 6);
}

float Uf10ToF32(u16 val) {
    return UnsignedSmallFloat(val, 5);
}

float Uf16ToF32(u16 val) {
    const u32 sign = static_cast<u32>(val >> 15) << 31;
    const u32 exponent = (val >> 10) & 0x1F;
    const u32 mantissa = val & 0x3FF;
    if (exponent == 0x1F) {
        return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
    }
    // Subnormals count in steps of 2^-24; negating the float keeps the sign of a zero.
    if (exponent == 0) {
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -magnitude : magnitude;
    }
    // Adding 112 moves the bias from 15 to 127, and the shift by 13 widens the mantissa from 10 to
    // 23 bits: 0x3C00 becomes 0x3F800000, or 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

float U2ToUnorm(u8 val) {
    return static_cast<float>(val) * (1.0f / 3.0f);
}
float U4ToUnorm(u8 val) {
    return static_cast<float>(val) * (1.0f / 15.0f);
}
float U5ToUnorm(u8 val) {
    return static_cast<float>(val) * (1.0f / 31.0f);
}
float U6ToUnorm(u8 val) {
    return static_cast<float>(val) * (1.0f / 63.0f);
}
float U8ToUnorm(u8 val) {
    return static_cast<float>(val) * (1.0f / 255.0f);
}
float U10ToUnorm(u16 val) {
    return static_cast<float>(val) * (1.0f / 1023.0f);
}
float U16ToUnorm(u16 val) {
    return static_cast<float>(val) * (1.0f / 65535.0f);
}

// Two-bit code 3 must arrive as -1 to give -1.0; passed as 3 it gives 3.0.
float S2ToSnorm(s8 val) {
    return static_cast<float>(val) * 1.0f;
}
float S4ToSnorm(s8 val) {
    return static_cast<float>(val) * (1.0f / 7.0f);
}
float S5ToSnorm(s8 val) {
    return static_cast<float>(val) * (1.0f / 15.0f);
}
float S6ToSnorm(s8 val) {
    return static_cast<float>(val) * (1.0f / 31.0f);
}
float S8ToSnorm(s8 val) {
    return static_cast<float>(val) * (1.0f / 127.0f);
}
float S10ToSnorm(s16 val) {
    return static_cast<float>(val) * (1.0f / 511.0f);
}
float S16ToSnorm(s16 val) {
    return static_cast<float>(val) * (1.0f / 32767.0f);
}

} // namespace NumberUtils
