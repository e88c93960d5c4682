// Pieces of SPIR-V that belong to no single IR operation: the vertex-position conversions of
// the epilogue, the workgroup index of the prologue and the small-float conversion functions.
#include "common/assert.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

// Only Uint and Sint select integer types; the remaining formats, normalized ones included, are
// handled as F32. The returned reference points into ctx and lives as long as ctx does.
const VectorIds& GetAttributeType(EmitContext& ctx, AmdGpu::NumberFormat fmt) {
    switch (fmt) {
    case AmdGpu::NumberFormat::Uint:
        return ctx.U32;
    case AmdGpu::NumberFormat::Sint:
        return ctx.S32;
    default:
        return ctx.F32;
    }
}

// Remaps depth from -w..w to 0..w in place. It reads back the position already stored, so the
// shader's own position write has to come first. With w = 2, z = -2 becomes 0 and z = 2 stays 2.
void ConvertDepthMode(EmitContext& ctx) {
    const Id type{ctx.F32[1]};
    const Id position{ctx.OpLoad(ctx.F32[4], ctx.output_position)};
    const Id z{ctx.OpCompositeExtract(type, position, 2U)};
    const Id w{ctx.OpCompositeExtract(type, position, 3U)};
    // This runs before the perspective division, so w stands in for 1: (z + w) * 0.5 divided by w
    // equals (z / w) * 0.5 + 0.5.
    const Id screen_depth{ctx.OpFMul(type, ctx.OpFAdd(type, z, w), ctx.ConstF32(0.5f))};
    const Id vector{ctx.OpCompositeInsert(ctx.F32[4], screen_depth, position, 2U)};
    ctx.OpStore(ctx.output_position, vector);
}

// Applies the viewport transform in the shader: x and y become window coordinates through the
// pushed scale and offset, then are mapped back to a viewport of twice the half extents. z and w
// pass through unchanged. Only one scale and offset pair is read, hence the assertion.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    ASSERT_MSG(!ctx.info.stores.GetAny(IR::Attribute::ViewportIndex),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id type{ctx.F32[1]};
    const Id position{ctx.OpLoad(ctx.F32[4], ctx.output_position)};
    const Id x{ctx.OpCompositeExtract(type, position, 0U)};
    const Id y{ctx.OpCompositeExtract(type, position, 1U)};
    const Id z{ctx.OpCompositeExtract(type, position, 2U)};
    const Id w{ctx.OpCompositeExtract(type, position, 3U)};
    const Id push_f32{ctx.TypePointer(spv::StorageClass::PushConstant, type)};
    // Members 0 to 3 of the push block must be x offset, y offset, x scale and y scale, in that
    // order; the code that fills the block has to agree.
    const auto load_push = [&](u32 member) {
        return ctx.OpLoad(type, ctx.OpAccessChain(push_f32, ctx.push_data_block,
                                                  ctx.ConstU32(member)));
    };
    const Id xoffset{load_push(0)};
    const Id yoffset{load_push(1)};
    const Id xscale{load_push(2)};
    const Id yscale{load_push(3)};
    // Devices whose viewport limit is above what the guest can address keep the guest's range.
    const auto half_extent = [](u32 max_extent) {
        // A limit of 16384 gives 8192, and so does 16385 because the integer division drops the
        // remainder, so the result does not jump at the threshold.
        return max_extent > 16385 ? 8192.0f : static_cast<f32>(max_extent / 2);
    };
    const Id half_width{ctx.ConstF32(half_extent(ctx.profile.max_viewport_width))};
    const Id half_height{ctx.ConstF32(half_extent(ctx.profile.max_viewport_height))};
    const Id one{ctx.ConstF32(1.0f)};
    // Window coordinate 0 maps to -1 and 2 * half maps to 1. With scale 960, offset 960 and half
    // 8192, a value of 0.5 lands at 1440, and 1440 / 8192 - 1 is about -0.824.
    const auto to_clip = [&](Id value, Id scale, Id offset, Id half) {
        const Id scaled{ctx.OpFMul(type, value, scale)};
        const Id window{ctx.OpFAdd(type, scaled, offset)};
        return ctx.OpFSub(type, ctx.OpFDiv(type, window, half), one);
    };
    const Id clip_x{to_clip(x, xscale, xoffset, half_width)};
    const Id clip_y{to_clip(y, yscale, yoffset, half_height)};
    ctx.OpStore(ctx.output_position, ctx.OpCompositeConstruct(ctx.F32[4], clip_x, clip_y, z, w));
}

// Flattens the workgroup id with x varying fastest. In a 4 by 3 by 2 dispatch, workgroup (1, 2, 1)
// gets 1 + 2 * 4 + 1 * 12 = 21.
void EmitContext::DefineWorkgroupIndex() {
    const Id workgroup_id_val{OpLoad(U32[3], workgroup_id)};
    const Id x{OpCompositeExtract(U32[1], workgroup_id_val, 0U)};
    const Id y{OpCompositeExtract(U32[1], workgroup_id_val, 1U)};
    const Id z{OpCompositeExtract(U32[1], workgroup_id_val, 2U)};
    const Id num_workgroups{OpLoad(U32[3], num_workgroups_id)};
    const Id num_x{OpCompositeExtract(U32[1], num_workgroups, 0U)};
    const Id num_y{OpCompositeExtract(U32[1], num_workgroups, 1U)};
    const Id slice{OpIMul(U32[1], num_x, num_y)};
    const Id z_part{OpIMul(U32[1], z, slice)};
    const Id y_part{OpIMul(U32[1], y, num_x)};
    const Id xy{OpIAdd(U32[1], x, y_part)};
    workgroup_index_id = OpIAdd(U32[1], xy, z_part);
    Name(workgroup_index_id, "workgroup_index");
}

// An unsigned small float has M mantissa bits under a 5-bit exponent of bias 15 and no sign.
Id EmitContext::DefineFloat32ToUfloatM5(u32 mantissa_bits, std::string_view name) {
    // The width is baked into constants while the function is built, so each width needs its own
    // function. Six mantissa bits give an 11-bit result, five give a 10-bit one.
    const u32 m_bits = mantissa_bits;
    const Id func_type{TypeFunction(U32[1], F32[1])};
    const Id func{OpFunction(U32[1], spv::FunctionControlMask::MaskNone, func_type)};
    const Id value{OpFunctionParameter(F32[1])};
    Name(func, name);
    AddLabel();

    const Id bits{OpBitcast(U32[1], value)};
    const Id raw_exponent{OpBitFieldUExtract(U32[1], bits, ConstU32(23U), ConstU32(8U))};
    // The bias is removed in signed arithmetic because values below 1.0 have negative exponents:
    // 0.5 has raw exponent 126 and yields -1.
    const Id exponent{OpISub(S32[1], OpBitcast(S32[1], raw_exponent), ConstS32(127))};

    const Id sign{OpBitFieldUExtract(U32[1], bits, ConstU32(31U), ConstU32(1U))};
    const Id is_negative{OpIEqual(U1[1], sign, u32_one_value)};
    const Id is_zero{OpIEqual(U1[1], bits, u32_zero_value)};
    // Negative values have no encoding and become zero. Testing the sign bit also catches -0.0,
    // whose bits are not zero.
    const Id drop{OpLogicalOr(U1[1], is_zero, is_negative)};
    const Id is_nan{OpIsNan(U1[1], value)};
    const Id is_inf{OpIsInf(U1[1], value)};
    // Exponent field 1 stands for 2^-14, the smallest normal, so -15 and below take the denormal
    // path.
    const Id is_denormal{OpSLessThanEqual(U1[1], exponent, ConstS32(-15))};

    // Denormal: the value in units of the smallest denormal, rounding up into the smallest normal
    // when it reaches it.
    const Id denormal_scale{ConstF32(static_cast<f32>(1U << (m_bits + 14)))};
    // With six mantissa bits the scale is 2^20, so an input of 2^-16 becomes 16.
    const Id denormal_mantissa{
        OpConvertFToU(U32[1], OpRoundEven(F32[1], OpFMul(F32[1], value, denormal_scale)))};
    const Id rounds_to_normal{OpINotEqual(
        U1[1], OpShiftRightLogical(U32[1], denormal_mantissa, ConstU32(m_bits)), u32_zero_value)};
    const Id denormal_result{
        OpSelect(U32[1], rounds_to_normal, ConstU32(1U << m_bits), denormal_mantissa)};

    // Normal: the rounded mantissa with the implicit one, which may carry into the exponent.
    const Id scaled{OpLdexp(F32[1], value, OpISub(S32[1], ConstS32(static_cast<s32>(m_bits)),
                                                   exponent))};
    // The scaling puts the leading one at bit m_bits: with six bits, 1.5 becomes 96, which is 64
    // plus a mantissa of 32.
    const Id rounded{OpConvertFToU(U32[1], OpRoundEven(F32[1], scaled))};
    // Rounding can reach the next power of two. With six bits, 1.999 scales to about 127.94 and
    // rounds to 128; halving gives mantissa 0 and the exponent rises by one, so the result is 2.0.
    const Id carry{OpUGreaterThanEqual(U1[1], rounded, ConstU32(2U << m_bits))};
    const Id mantissa{OpBitwiseAnd(
        U32[1], OpSelect(U32[1], carry, OpShiftRightLogical(U32[1], rounded, u32_one_value),
                         rounded),
        ConstU32((1U << m_bits) - 1))};
    const Id biased_exponent{OpIAdd(
        S32[1], OpSelect(S32[1], carry, OpIAdd(S32[1], exponent, ConstS32(1)), exponent),
        ConstS32(15))};
    const Id normal_result{OpBitFieldInsert(U32[1], mantissa, OpBitcast(U32[1], biased_exponent),
                                            ConstU32(m_bits), ConstU32(5U))};
    // An exponent that does not fit the five bits is out of range: it saturates to infinity,
    // which is also what a value rounding up past the largest finite one becomes.
    const Id overflow{OpSGreaterThanEqual(U1[1], biased_exponent, ConstS32(31))};

    const Id infinity{ConstU32(31U << m_bits)};
    // Every candidate is computed and the selects choose among them, so results of paths that do
    // not apply are discarded. Later selects override earlier ones: drop comes last so that
    // negative infinity ends as zero, not infinity.
    Id result{OpSelect(U32[1], is_denormal, denormal_result, normal_result)};
    result = OpSelect(U32[1], overflow, infinity, result);
    result = OpSelect(U32[1], is_inf, infinity, result);
    result = OpSelect(U32[1], is_nan, ConstU32((31U << m_bits) | 1U), result);
    result = OpSelect(U32[1], drop, u32_zero_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

Id EmitContext::DefineUfloatM5ToFloat32(u32 mantissa_bits, std::string_view name) {
    const u32 m_bits = mantissa_bits;
    const Id func_type{TypeFunction(F32[1], U32[1])};
    const Id func{OpFunction(F32[1], spv::FunctionControlMask::MaskNone, func_type)};
    const Id value{OpFunctionParameter(U32[1])};
    Name(func, name);
    AddLabel();

    // Bits above the exponent field are ignored, so a packed value can be passed without masking.
    const Id exponent{OpBitFieldUExtract(U32[1], value, ConstU32(m_bits), ConstU32(5U))};
    const Id mantissa{OpBitFieldUExtract(U32[1], value, u32_zero_value, ConstU32(m_bits))};
    const Id mantissa_f{OpConvertUToF(F32[1], mantissa)};

    // Denormals have no implicit one. With six bits, mantissa 16 gives 16 / 2^20 = 2^-16.
    const Id denormal_value{OpSelect(
        F32[1], OpINotEqual(U1[1], mantissa, u32_zero_value),
        OpFMul(F32[1], mantissa_f, ConstF32(1.0f / static_cast<f32>(1U << (m_bits + 14)))),
        f32_zero_value)};
    // With all exponent bits set, a zero mantissa reads as infinity and a nonzero one as NaN.
    const Id inf_nan_value{
        OpBitcast(F32[1], OpBitwiseOr(U32[1], mantissa, ConstU32(0x7F800000U)))};

    // The subtraction wraps for exponents below 15, and the signed reading recovers the negative
    // value: 13 gives -2 and a scale of 1/4.
    const Id unbiased{OpISub(U32[1], exponent, ConstU32(15U))};
    const Id is_negative{OpSLessThan(U1[1], OpBitcast(S32[1], unbiased), ConstS32(0))};
    // A shift count must not be negative, so negative powers are built as a reciprocal. The
    // variant that does not match the sign has an out-of-range shift, and the select below
    // discards it.
    const Id down_scale{
        OpFDiv(F32[1], ConstF32(1.0f),
               OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value,
                                                        OpSNegate(U32[1], unbiased))))};
    const Id up_scale{
        OpConvertUToF(F32[1], OpShiftLeftLogical(U32[1], u32_one_value, unbiased))};
    const Id scale{OpSelect(F32[1], is_negative, down_scale, up_scale)};
    const Id fraction{OpFAdd(
        F32[1], ConstF32(1.0f),
        OpFDiv(F32[1], mantissa_f, ConstF32(static_cast<f32>(1U << m_bits))))};
    const Id normal_value{OpFMul(F32[1], scale, fraction)};

    const Id is_max_exponent{OpIEqual(U1[1], exponent, ConstU32(31U))};
    const Id is_zero_exponent{OpIEqual(U1[1], exponent, u32_zero_value)};
    // The normal formula is wrong for exponent fields 31 and 0, so both are overridden here.
    Id result{OpSelect(F32[1], is_max_exponent, inf_nan_value, normal_value)};
    result = OpSelect(F32[1], is_zero_exponent, denormal_value, result);
    OpReturnValue(result);
    OpFunctionEnd();
    return func;
}

} // namespace Shader::Backend::SPIRV
