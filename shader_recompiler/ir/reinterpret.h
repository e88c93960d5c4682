#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::IR {

// Number-format conversions the shader performs itself, built as IR around a load or before a
// store. Nothing is folded: a constant operand still gets its instructions.

// The swizzled F32x4; Zero and One select the constants 0.0 and 1.0.
Value ApplySwizzle(IREmitter& ir, const Value& vector, const AmdGpu::CompMapping& swizzle);

// A loaded value (integer bits carried in an F32 for the integer forms) to the float it means.
F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value, AmdGpu::NumberConversion conversion);

Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                    AmdGpu::NumberConversion conversion);

// A computed float to the bits to store, carried in an F32.
F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               AmdGpu::NumberConversion conversion);

// sRGB to linear.
F32 ApplyGammaToLinear(IREmitter& ir, const F32& c);

} // namespace Shader::IR
