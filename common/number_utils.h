#pragma once

#include "common/types.h"

// Conversions of the GPU's packed number formats to 32-bit floats.
namespace NumberUtils {

float Uf11ToF32(u16 val);
float Uf10ToF32(u16 val);
float Uf16ToF32(u16 val);

// Each is a single multiplication by the float nearest 1 / (2^n - 1); nothing is clamped.
float U2ToUnorm(u8 val);
float U4ToUnorm(u8 val);
float U5ToUnorm(u8 val);
float U6ToUnorm(u8 val);
float U8ToUnorm(u8 val);
float U10ToUnorm(u16 val);
float U16ToUnorm(u16 val);

// Each is a single multiplication by the float nearest 1 / (2^(n-1) - 1); the most negative code
// maps slightly below -1.
float S2ToSnorm(s8 val);
float S4ToSnorm(s8 val);
float S5ToSnorm(s8 val);
float S6ToSnorm(s8 val);
float S8ToSnorm(s8 val);
float S10ToSnorm(s16 val);
float S16ToSnorm(s16 val);

} // namespace NumberUtils
