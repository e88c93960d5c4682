/*
 * Emits SPIR-V that reinterprets values between types of equal size and that packs vectors into
 * 32-bit words or unpacks them. Formats covered by a GLSL extended instruction map straight to it,
 * while the integer, 10-10-10-2 and small float formats are assembled from bit field instructions
 * by ExtractBitFields and InsertBitFields. In the packed layouts the first component takes the
 * lowest bits. The normalised 10-10-10-2 functions do their scaling here and leave the bit
 * placement to the integer versions, handing integers over as float vectors with unchanged bits.
 */
#include <array>
#include <initializer_list>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

// One bit field of a packed word.
struct R {
    // Counted from the least significant bit; offset plus size must not exceed 32.
    u32 offset;
    u32 size;
};

// Returns one 32-bit integer per field, in argument order. Signed extraction copies the field's
// top bit upwards, unsigned extraction fills with zeros: a byte of 0xFF becomes 0xFFFFFFFF or 255.
template <bool is_signed, typename... Fields>
std::array<Id, sizeof...(Fields)> ExtractBitFields(EmitContext& ctx, Id value, Fields... fields) {
    const auto extract = [&](R field) {
        const Id offset = ctx.ConstU32(field.offset);
        const Id size = ctx.ConstU32(field.size);
        if constexpr (is_signed) {
            // The result type stays unsigned; the instruction, not the type, decides on sign
            // extension.
            return ctx.OpBitFieldSExtract(ctx.U32[1], value, offset, size);
        } else {
            return ctx.OpBitFieldUExtract(ctx.U32[1], value, offset, size);
        }
    };
    return {extract(fields)...};
}

// The first value is taken whole; its bits above the first field are overwritten by the others.
template <typename... Fields>
Id InsertBitFields(EmitContext& ctx, std::initializer_list<Id> values, Fields... fields) {
    // The first range is never read, so that field must start at bit 0 and the others must cover
    // all bits above it. There must be at least as many values as fields. With bytes x = 0x1FF and
    // y = 2, inserting y at bit 8 turns 0x1FF into 0x2FF, which removes the excess bit of x.
    const std::array<R, sizeof...(Fields)> ranges{fields...};
    auto value = values.begin();
    Id result = *value;
    for (size_t i = 1; i < ranges.size(); ++i) {
        ++value;
        result = ctx.OpBitFieldInsert(ctx.U32[1], result, *value, ctx.ConstU32(ranges[i].offset),
                                      ctx.ConstU32(ranges[i].size));
    }
    return result;
}

// Both layouts fill the word without gaps, as InsertBitFields needs to clear the upper bits of the
// first value.
constexpr R BYTE0{0, 8}, BYTE1{8, 8}, BYTE2{16, 8}, BYTE3{24, 8};
constexpr R X10{0, 10}, Y10{10, 10}, Z10{20, 10}, W2{30, 2};

// Lane 0 comes from the lowest byte. The word 0x80FF0201 unpacks to 1, 2, -1 and -128 when signed,
// and to 1, 2, 255 and 128 when unsigned.
template <bool is_signed>
Id UnpackInt4x8(EmitContext& ctx, Id value) {
    const auto bytes = ExtractBitFields<is_signed>(ctx, value, BYTE0, BYTE1, BYTE2, BYTE3);
    return ctx.OpBitcast(ctx.F32[4], ctx.OpCompositeConstruct(ctx.U32[4], bytes));
}

// Signed lanes range from -512 to 511 in the 10-bit fields and from -2 to 1 in the 2-bit field.
template <bool is_signed>
Id UnpackInt2_10_10_10(EmitContext& ctx, Id value) {
    const auto fields = ExtractBitFields<is_signed>(ctx, value, X10, Y10, Z10, W2);
    return ctx.OpBitcast(ctx.F32[4], ctx.OpCompositeConstruct(ctx.U32[4], fields));
}

Id Float4(EmitContext& ctx, f32 x, f32 y, f32 z, f32 w) {
    return ctx.ConstantComposite(ctx.F32[4], ctx.ConstF32(x), ctx.ConstF32(y), ctx.ConstF32(z),
                                 ctx.ConstF32(w));
}

} // Anonymous namespace

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U16, value);
}

Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[1], value);
}

Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F16[1], value);
}

Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F32[1], value);
}

// A bitcast from a vector puts component 0 in the low-order bits, so (1, 2) becomes
// 0x0000000200000001.
Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U64, value);
}

Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

// Component 0 is the low word and component 1 the high word: 1.0 is made from (0, 0x3FF00000).
Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F64[1], value);
}

Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm2x16(ctx.U32[1], value);
}

Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm2x16(ctx.F32[2], value);
}

Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm2x16(ctx.U32[1], value);
}

Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm2x16(ctx.F32[2], value);
}

// The integer lanes of these operations travel in float vectors: reinterpreted, never converted.
Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    const Id ints = ctx.OpBitcast(ctx.U32[2], value);
    const Id x = ctx.OpCompositeExtract(ctx.U32[1], ints, 0U);
    const Id y = ctx.OpCompositeExtract(ctx.U32[1], ints, 1U);
    // Bits 16 and up of x are replaced and only the low 16 bits of y are used. With x = 0x12345
    // and y = 6 the result is 0x00062345.
    return ctx.OpBitFieldInsert(ctx.U32[1], x, y, ctx.ConstU32(16U), ctx.ConstU32(16U));
}

Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    const auto halves = ExtractBitFields<false>(ctx, value, R{0, 16}, R{16, 16});
    return ctx.OpBitcast(ctx.F32[2], ctx.OpCompositeConstruct(ctx.U32[2], halves));
}

// Packing needs no signed variant, because dropping the upper bits of a two's complement number
// keeps its low bits: -1 becomes 0xFFFF. Values are truncated, not saturated. Only unpacking has
// to know the sign.
Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    return EmitPackUint2x16(ctx, value);
}

Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    const auto halves = ExtractBitFields<true>(ctx, value, R{0, 16}, R{16, 16});
    return ctx.OpBitcast(ctx.F32[2], ctx.OpCompositeConstruct(ctx.U32[2], halves));
}

Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpPackHalf2x16(ctx.U32[1], value);
}

Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.OpUnpackHalf2x16(ctx.F32[2], value);
}

Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackUnorm4x8(ctx.U32[1], value);
}

Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackUnorm4x8(ctx.F32[4], value);
}

Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpPackSnorm4x8(ctx.U32[1], value);
}

Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.OpUnpackSnorm4x8(ctx.F32[4], value);
}

// Takes integer bits in a float vector and keeps the low eight of each lane, so 300 is stored as
// 44.
Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    const Id ints = ctx.OpBitcast(ctx.U32[4], value);
    const auto component = [&](u32 index) {
        return ctx.OpCompositeExtract(ctx.U32[1], ints, index);
    };
    const Id x = component(0);
    const Id y = component(1);
    const Id z = component(2);
    const Id w = component(3);
    return InsertBitFields(ctx, {x, y, z, w}, BYTE0, BYTE1, BYTE2, BYTE3);
}

Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    return UnpackInt4x8<false>(ctx, value);
}

Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return EmitPackUint4x8(ctx, value);
}

Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    return UnpackInt4x8<true>(ctx, value);
}

// The conversion to the small float formats is done by functions of the module itself, called
// through Ids held in the context. Each returns its bits in the low end of a word; red and green
// take 11 bits each, blue the top 10.
Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    const Id x = ctx.OpCompositeExtract(ctx.F32[1], value, 0U);
    const Id y = ctx.OpCompositeExtract(ctx.F32[1], value, 1U);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], value, 2U);
    const Id r = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, x);
    const Id g = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, y);
    const Id b = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, z);
    const Id rg = ctx.OpBitFieldInsert(ctx.U32[1], r, g, ctx.ConstU32(11U), ctx.ConstU32(11U));
    return ctx.OpBitFieldInsert(ctx.U32[1], rg, b, ctx.ConstU32(22U), ctx.ConstU32(10U));
}

Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    // The ranges mirror the inserts in EmitPackUfloat10_11_11, and the two must change together.
    const auto [r, g, b] = ExtractBitFields<false>(ctx, value, R{0, 11}, R{11, 11}, R{22, 10});
    const Id x = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, r);
    const Id y = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, g);
    const Id z = ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, b);
    return ctx.OpCompositeConstruct(ctx.F32[3], x, y, z);
}

Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    const Id ints = ctx.OpBitcast(ctx.U32[4], value);
    const auto component = [&](u32 index) {
        return ctx.OpCompositeExtract(ctx.U32[1], ints, index);
    };
    const Id x = component(0);
    const Id y = component(1);
    const Id z = component(2);
    const Id w = component(3);
    // Only the low two bits of w survive, so a w of 5 is stored as 1.
    return InsertBitFields(ctx, {x, y, z, w}, X10, Y10, Z10, W2);
}

Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackInt2_10_10_10<false>(ctx, value);
}

Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return EmitPackUint2_10_10_10(ctx, value);
}

Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    return UnpackInt2_10_10_10<true>(ctx, value);
}

Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // The clamp has to come before the conversion, as OpConvertFToU is undefined for values that
    // the integer type cannot hold, and a scaled value above 1023 would lose its upper bits when
    // packed.
    const Id clamped = ctx.OpFClamp(ctx.F32[4], value, Float4(ctx, 0.0f, 0.0f, 0.0f, 0.0f),
                                    Float4(ctx, 1.0f, 1.0f, 1.0f, 1.0f));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, Float4(ctx, 1023.0f, 1023.0f, 1023.0f, 3.0f));
    // Ties go to the even integer: 0.5 scales to 511.5 and is stored as 512, and in w it scales to
    // 1.5 and is stored as 2.
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], scaled);
    const Id ints = ctx.OpConvertFToU(ctx.U32[4], rounded);
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], ints));
}

Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id ints = ctx.OpBitcast(ctx.U32[4], EmitUnpackUint2_10_10_10(ctx, value));
    const Id floats = ctx.OpConvertUToF(ctx.F32[4], ints);
    // Dividing by the largest field value maps 1023, or 3 in w, to exactly 1.0.
    return ctx.OpFDiv(ctx.F32[4], floats, Float4(ctx, 1023.0f, 1023.0f, 1023.0f, 3.0f));
}

Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    const Id clamped = ctx.OpFClamp(ctx.F32[4], value, Float4(ctx, -1.0f, -1.0f, -1.0f, -1.0f),
                                    Float4(ctx, 1.0f, 1.0f, 1.0f, 1.0f));
    // The scale is the largest positive value of each signed field, which leaves w only -1, 0 and
    // 1.
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, Float4(ctx, 511.0f, 511.0f, 511.0f, 1.0f));
    const Id rounded = ctx.OpRoundEven(ctx.F32[4], scaled);
    // The integers are two's complement in unsigned lanes, so the unsigned packing can take them:
    // -1.0 becomes -511, whose low ten bits are 0x201.
    const Id ints = ctx.OpConvertFToS(ctx.U32[4], rounded);
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], ints));
}

Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    // The signed unpacking is essential: it turns the field 0x201 back into -511, which divides to
    // -1.0, where zero extension would give 513.
    const Id ints = ctx.OpBitcast(ctx.U32[4], EmitUnpackSint2_10_10_10(ctx, value));
    const Id floats = ctx.OpConvertSToF(ctx.F32[4], ints);
    return ctx.OpFDiv(ctx.F32[4], floats, Float4(ctx, 511.0f, 511.0f, 511.0f, 1.0f));
}

} // namespace Shader::Backend::SPIRV
