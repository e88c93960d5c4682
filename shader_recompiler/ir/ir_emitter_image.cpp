/*
 * Builds the numeric conversion, image, cube map, geometry output and timer instructions of the
 * shader IR. The conversions match a requested bit size and the operand's type or stated size
 * against a fixed list of pairs, and a pair outside the list ends in UNREACHABLE_MSG or
 * ThrowInvalidType. The image methods do no checks of their own: they forward their operands to
 * Inst in a set order and attach the TextureInstInfo as flags. That operand order is what a reader
 * of the instruction depends on, so it must not be changed on one side alone.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader::IR {

// Although the return type allows U64, only F32 to U32 is built. The size and the source type are
// tested apart, so each failure is reported with the value that caused it.
U32U64 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    if (value.Type() != Type::F32) {
        ThrowInvalidType(value.Type(), __func__, __LINE__);
    }
    return Inst<U32>(Opcode::ConvertU32F32, value);
}

// The source size is taken on the caller's word and not compared with the type of value.
// Signedness is not part of the IR type either: a U32 holding 0xFFFFFFFF becomes -1.0 through this
// method, but about 4294967296.0 through ConvertUToF.
F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32S32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64S32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// A 16-bit source can be turned only into F32; for F64 it first has to be widened to 32 bits with
// UConvert.
F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return Inst<F32>(Opcode::ConvertF32U16, value);
    }
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Inst<F32>(Opcode::ConvertF32U32, value);
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Inst<F64>(Opcode::ConvertF64U32, value);
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}

// One side of each supported pair is U32, so it acts as the hub: going from U8 to U64 takes two
// calls, U8 to U32 and then U32 to U64. Asking for the size the value already has is refused too,
// so callers must skip the call in that case.
U8U16U32U64 IREmitter::UConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const Type type = value.Type();
    if (result_bitsize == 8 && type == Type::U32) {
        return Inst<U8>(Opcode::ConvertU8U32, value);
    }
    if (result_bitsize == 16 && type == Type::U32) {
        return Inst<U16>(Opcode::ConvertU16U32, value);
    }
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U32>(Opcode::ConvertU32U8, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U32>(Opcode::ConvertU32U16, value);
    }
    if (result_bitsize == 64 && type == Type::U32) {
        return Inst<U64>(Opcode::ConvertU64U32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Only widening to 32 bits is offered, since that is where the sign matters. A U8 holding 0xFF
// becomes 0xFFFFFFFF here and 0x000000FF through UConvert.
U8U16U32U64 IREmitter::SConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const Type type = value.Type();
    if (result_bitsize == 32 && type == Type::U8) {
        return Inst<U32>(Opcode::ConvertS32S8, value);
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Inst<U32>(Opcode::ConvertS32S16, value);
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

// F32 is the middle step between F16 and F64, which have no direct pair. As in UConvert,
// converting to the same size is not accepted.
F16F32F64 IREmitter::FPConvert(size_t result_bitsize, const F16F32F64& value) {
    const Type type = value.Type();
    if (result_bitsize == 16 && type == Type::F32) {
        return Inst<F16>(Opcode::ConvertF16F32, value);
    }
    if (result_bitsize == 32 && type == Type::F16) {
        return Inst<F32>(Opcode::ConvertF32F16, value);
    }
    if (result_bitsize == 32 && type == Type::F64) {
        return Inst<F32>(Opcode::ConvertF32F64, value);
    }
    if (result_bitsize == 64 && type == Type::F32) {
        return Inst<F64>(Opcode::ConvertF64F32, value);
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

Value IREmitter::ImageHandle(const Value& tsharp_low, const Value& tsharp_high) {
    return Inst(Opcode::ImageHandle, tsharp_low, tsharp_high);
}

// Takes image and sampler as separate handles and the address as four loose values, unlike the
// sampling methods below, which have one handle and ready-made coordinates.
Value IREmitter::ImageSampleRaw(const Value& image_handle, const Value& sampler_handle,
                                const Value& address1, const Value& address2,
                                const Value& address3, const Value& address4,
                                TextureInstInfo info) {
    // Wrapping info in Flags stores it with the instruction instead of among its operands, so the
    // operand positions count from image_handle.
    return Inst(Opcode::ImageSampleRaw, Flags{info}, image_handle, sampler_handle, address1,
                address2, address3, address4);
}

Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleImplicitLod, Flags{info}, handle, coords, bias, offset);
}

// Has the same parameter types as the implicit form, with an absolute level in the place of the
// bias. The compiler therefore cannot notice if the two are mixed up.
Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return Inst(Opcode::ImageSampleExplicitLod, Flags{info}, handle, coords, lod, offset);
}

Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& bias,
                                            const Value& offset, TextureInstInfo info) {
    // The depth reference comes before the bias, and both are F32, so swapping them would still
    // compile.
    return Inst(Opcode::ImageSampleDrefImplicitLod, Flags{info}, handle, coords, dref, bias,
                offset);
}

Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& lod, const Value& offset,
                                            TextureInstInfo info) {
    return Inst(Opcode::ImageSampleDrefExplicitLod, Flags{info}, handle, coords, dref, lod,
                offset);
}

Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             TextureInstInfo info) {
    return Inst(Opcode::ImageGather, Flags{info}, handle, coords, offset);
}

Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, TextureInstInfo info) {
    // Here the reference follows the offset, while the Dref sampling methods put it ahead of their
    // offset.
    return Inst(Opcode::ImageGatherDref, Flags{info}, handle, coords, offset, dref);
}

Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& skip_mips,
                                     TextureInstInfo info) {
    return Inst(Opcode::ImageQueryDimensions, Flags{info}, handle, lod, skip_mips);
}

Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return Inst(Opcode::ImageQueryLod, Flags{info}, handle, coords);
}

Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, TextureInstInfo info) {
    return Inst(Opcode::ImageGradient, Flags{info}, handle, coords, derivatives_dx,
                derivatives_dy, offset, lod_clamp);
}

// The level and the multisampling operand are both U32 and told apart by position alone;
// ImageWrite keeps the same order and adds the color last.
Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, TextureInstInfo info) {
    return Inst(Opcode::ImageRead, Flags{info}, handle, coords, lod, multisampling);
}

void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, const Value& color, TextureInstInfo info) {
    Inst<void>(Opcode::ImageWrite, Flags{info}, handle, coords, lod, multisampling, color);
}

// Generates one method per image atomic, all with the same parameters and operand order. An
// operation with a further operand does not fit and is written out by hand, as ImageAtomicCmpSwap
// is.
#define IMAGE_ATOMIC(method, opcode)                                                               \
    Value IREmitter::method(const Value& handle, const Value& coords, const Value& value,          \
                            TextureInstInfo info) {                                                \
        return Inst(Opcode::opcode, Flags{info}, handle, coords, value);                          \
    }

IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
IMAGE_ATOMIC(ImageAtomicSMin, ImageAtomicSMin32)
IMAGE_ATOMIC(ImageAtomicUMin, ImageAtomicUMin32)
IMAGE_ATOMIC(ImageAtomicSMax, ImageAtomicSMax32)
IMAGE_ATOMIC(ImageAtomicUMax, ImageAtomicUMax32)
IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)
#undef IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    // The choice is made while the IR is built. For 0xFFFFFFFF and 1, the signed minimum is
    // 0xFFFFFFFF, read as -1, while the unsigned minimum is 1.
    return is_signed ? ImageAtomicSMin(handle, coords, value, info)
                     : ImageAtomicUMin(handle, coords, value, info);
}

Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info)
                     : ImageAtomicUMax(handle, coords, value, info);
}

Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp_value, TextureInstInfo info) {
    // The new value goes before the one to compare with; both are plain Values, so a swapped pair
    // would not be caught by type.
    return Inst(Opcode::ImageAtomicCmpSwap32, Flags{info}, handle, coords, value, cmp_value);
}

// The four cube methods take the same direction and yield one F32 each, so a full lookup needs
// several instructions with the same x, y and z. Even the face index is a float, and needs a
// conversion before integer use.
F32 IREmitter::CubeFaceIndex(const Value& x, const Value& y, const Value& z) {
    return Inst<F32>(Opcode::CubeFaceIndex, x, y, z);
}

F32 IREmitter::CubeFaceCoordS(const Value& x, const Value& y, const Value& z) {
    return Inst<F32>(Opcode::CubeFaceCoordS, x, y, z);
}

F32 IREmitter::CubeFaceCoordT(const Value& x, const Value& y, const Value& z) {
    return Inst<F32>(Opcode::CubeFaceCoordT, x, y, z);
}

F32 IREmitter::CubeFaceMajorAxis(const Value& x, const Value& y, const Value& z) {
    return Inst<F32>(Opcode::CubeFaceMajorAxis, x, y, z);
}

// Has neither operands nor a result; only its place among the other instructions carries meaning,
// as with EmitPrimitive.
void IREmitter::EmitVertex() {
    Inst<void>(Opcode::EmitVertex);
}

void IREmitter::EmitPrimitive() {
    Inst<void>(Opcode::EmitPrimitive);
}

U64 IREmitter::Memtime() {
    return Inst<U64>(Opcode::Memtime);
}

} // namespace Shader::IR
