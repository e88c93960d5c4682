/*
 * Emits SPIR-V for atomic operations on shared memory, buffers and images. An operation first
 * turns its byte offset, element address or texel coordinates into a pointer through
 * SharedPointer, BufferPointer or ImagePointer, then issues an atomic instruction on it and
 * returns the value memory held before. Macros generate the plain integer operations, passing the
 * builder method as a member pointer to a common helper. Float minimum and maximum use the native
 * instruction if the profile has it, and otherwise go through FloatMinMaxAsInteger, which splits
 * control flow and leaves the module in a new block. The context supplies the types, constants and
 * resource tables throughout.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

// The builder's atomic instructions with a value operand, and those without one.
using AtomicOp = Id (Sirit::Module::*)(Id, Id, Id, Id, Id);
using AtomicStepOp = Id (Sirit::Module::*)(Id, Id, Id, Id);

// Every atomic is device scoped and relaxed, shared memory included.
Id Scope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}

// Takes a byte offset and returns a pointer to the 32-bit or 64-bit element that contains it. The
// shift drops the low bits, so an unaligned offset is rounded down: byte 14 gives index 3 of the
// 32-bit view, and byte 24 gives index 3 of the 64-bit view.
Id SharedPointer(EmitContext& ctx, Id offset, bool is_64) {
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], offset, ctx.ConstU32(is_64 ? 3U : 2U));
    return is_64 ? ctx.EmitSharedMemoryAccess(ctx.shared_u64, ctx.shared_memory_u64, index)
                 : ctx.EmitSharedMemoryAccess(ctx.shared_u32, ctx.shared_memory_u32, index);
}

Id SharedAtomicU32(EmitContext& ctx, Id offset, Id value, AtomicOp op) {
    const Id pointer = SharedPointer(ctx, offset, false);
    // The zero after the scope is the memory semantics operand, which means relaxed: the atomic
    // orders no other memory access, so a shader that needs ordering must issue a barrier as well.
    return (ctx.*op)(ctx.U32[1], pointer, Scope(ctx), ctx.u32_zero_value, value);
}

Id SharedAtomicU64(EmitContext& ctx, Id offset, Id value, AtomicOp op) {
    // The pointer's width must agree with the U64 result type below, because SPIR-V requires an
    // atomic's result type to be the type pointed to.
    const Id pointer = SharedPointer(ctx, offset, true);
    return (ctx.*op)(ctx.U64, pointer, Scope(ctx), ctx.u32_zero_value, value);
}

// A pointer to one element of a buffer alias, after the buffer's offset of that element size.
Id BufferPointer(EmitContext& ctx, u32 handle, Id address, EmitContext::PointerType alias,
                 EmitContext::PointerSize size) {
    // The whole handle is the index here, whereas ImagePointer keeps only its low 16 bits.
    const auto& buffer = ctx.buffers[handle];
    // The offset is counted in elements of the requested size, not in bytes, so alias and size
    // have to be chosen together. With address 5 and a 32-bit offset of 4 the access reaches
    // element 9. A buffer without an offset Id for this size uses the address as it is, and no
    // addition is emitted.
    if (const Id offset = buffer.offsets[static_cast<size_t>(size)]; Sirit::ValidId(offset)) {
        address = ctx.OpIAdd(ctx.U32[1], address, offset);
    }
    const auto& spv = buffer.aliases[static_cast<size_t>(alias)];
    // The first index, zero, selects the first member of the buffer's block, and the second
    // selects the element inside it.
    return ctx.OpAccessChain(spv.pointer_type, spv.id, ctx.u32_zero_value, address);
}

template <bool is_float>
Id BufferAtomicU32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value, AtomicOp op) {
    using PointerType = EmitContext::PointerType;
    // The flag picks the alias here and the result type below, so the two cannot disagree. The
    // caller must pass an op of the same kind: a float atomic with true, an integer atomic with
    // false.
    const Id pointer = BufferPointer(ctx, handle, address, is_float ? PointerType::F32 : PointerType::U32,
                                     EmitContext::PointerSize::B32);
    const Id type = is_float ? ctx.F32[1] : ctx.U32[1];
    return (ctx.*op)(type, pointer, Scope(ctx), ctx.u32_zero_value, value);
}

// The 64-bit counterpart has no float form: it uses the U64 alias together with the 64-bit element
// offset.
Id BufferAtomicU64(EmitContext& ctx, u32 handle, Id address, Id value, AtomicOp op) {
    const Id pointer = BufferPointer(ctx, handle, address, EmitContext::PointerType::U64,
                                     EmitContext::PointerSize::B64);
    return (ctx.*op)(ctx.U64, pointer, Scope(ctx), ctx.u32_zero_value, value);
}

// One-dimensional images are declared two-dimensional: their coordinates gain a zero y.
Id FixImageAtomicCoords(EmitContext& ctx, Id coords, AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
        // A one-dimensional coordinate is a scalar.
        return ctx.OpCompositeConstruct(ctx.U32[2], coords, ctx.u32_zero_value);
    // The layer arrives as the second component and has to move to the third, behind the inserted
    // y. Column 5 of layer 2 comes in as (5, 2) and leaves as (5, 0, 2); without the move the
    // layer would be taken for a row.
    case AmdGpu::ImageType::Color1DArray:
        return ctx.OpCompositeConstruct(ctx.U32[3], ctx.OpCompositeExtract(ctx.U32[1], coords, 0U),
                                        ctx.u32_zero_value,
                                        ctx.OpCompositeExtract(ctx.U32[1], coords, 1U));
    // Coordinates of the remaining types pass through unchanged.
    default:
        return coords;
    }
}

Id ImagePointer(EmitContext& ctx, u32 handle, Id coords, bool is_float) {
    // Only the low 16 bits of the handle select the image; the bits above them must be masked off
    // before indexing.
    const auto& texture = ctx.images[handle & 0xFFFFU];
    const Id fixed = FixImageAtomicCoords(ctx, coords, texture.view_type);
    // The result is a pointer to a single texel, typed float or unsigned to suit the atomic that
    // follows. The last operand is the sample index, which SPIR-V requires to be zero for an image
    // that is not multisampled.
    return ctx.OpImageTexelPointer(is_float ? ctx.image_f32 : ctx.image_u32, texture.id, fixed,
                                   ctx.u32_zero_value);
}

// Integer atomics and the integer fallback for float minimum and maximum both end here, so value
// must already be a 32-bit pattern.
Id ImageAtomicU32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value, AtomicOp op) {
    const Id pointer = ImagePointer(ctx, handle, coords, false);
    return (ctx.*op)(ctx.U32[1], pointer, Scope(ctx), ctx.u32_zero_value, value);
}

// Used for the native float path only; the pointer is a float texel pointer to match the F32
// result.
Id ImageAtomicF32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value, AtomicOp op) {
    const Id pointer = ImagePointer(ctx, handle, coords, true);
    return (ctx.*op)(ctx.F32[1], pointer, Scope(ctx), ctx.u32_zero_value, value);
}

// Float minimum and maximum on the bit pattern, for devices without float atomics: non-negative
// floats order like their signed patterns, negative ones inversely to their unsigned patterns, and
// every negative float lies below every non-negative one. Only the atomic that the sign selects
// runs, each in its own branch.
template <typename Atomic>
Id FloatMinMaxAsInteger(EmitContext& ctx, Id value, bool is_max, Atomic&& atomic) {
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    // Testing the sign bit instead of comparing with zero sends -0.0 to the negative side, where
    // its pattern 0x80000000 belongs.
    const Id sign = ctx.OpBitFieldUExtract(ctx.U32[1], bits, ctx.ConstU32(31U), ctx.ConstU32(1U));
    const Id negative = ctx.OpINotEqual(ctx.U1[1], sign, ctx.u32_zero_value);

    // The labels are reserved first because the branch names blocks that are placed further down.
    const Id positive_label = ctx.OpLabel();
    const Id negative_label = ctx.OpLabel();
    const Id merge_label = ctx.OpLabel();
    // SPIR-V demands that the merge instruction come directly before the conditional branch, so
    // nothing may be emitted between the two.
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);

    ctx.AddLabel(positive_label);
    // A signed comparison suffices when the operand is non-negative, since negative floats in
    // memory are negative integers too. For a maximum of 2.0 (0x40000000) with -1.0 (0xBF800000)
    // in memory, the signed maximum stores 2.0.
    const Id positive_old =
        atomic(is_max ? &Sirit::Module::OpAtomicSMax : &Sirit::Module::OpAtomicSMin, bits);
    // The phi below has to name the block that really branches to the merge. It is therefore read
    // after the atomic, which stays right even if the callback opens blocks of its own.
    const Id positive_end = ctx.last_label;
    ctx.OpBranch(merge_label);

    ctx.AddLabel(negative_label);
    // The operation is reversed when the operand is negative. For a maximum of -1.0 (0xBF800000)
    // with -2.0 (0xC0000000) in memory, the unsigned minimum picks -1.0; with 1.0 (0x3F800000) in
    // memory it keeps 1.0, because patterns without the sign bit are smaller.
    const Id negative_old =
        atomic(is_max ? &Sirit::Module::OpAtomicUMin : &Sirit::Module::OpAtomicUMax, bits);
    const Id negative_end = ctx.last_label;
    ctx.OpBranch(merge_label);

    ctx.AddLabel(merge_label);
    // Exactly one branch ran, so the phi yields the old pattern from that one, which is then
    // reinterpreted as the float the caller expects.
    const Id old = ctx.OpPhi(ctx.U32[1], positive_old, positive_end, negative_old, negative_end);
    return ctx.OpBitcast(ctx.F32[1], old);
}

Id BufferAtomicFMinMax(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value,
                       bool is_max) {
    // The native instruction works on the F32 alias of the buffer, the fallback on its U32 alias.
    if (ctx.profile.supports_buffer_fp32_atomic_min_max) {
        return BufferAtomicU32<true>(ctx, inst, handle, address, value,
                                     is_max ? &Sirit::Module::OpAtomicFMax
                                            : &Sirit::Module::OpAtomicFMin);
    }
    // The callback runs twice, once per branch, so each branch builds its own pointer.
    // FloatMinMaxAsInteger thus needs no knowledge of whether a buffer or an image is the target.
    return FloatMinMaxAsInteger(ctx, value, is_max, [&](AtomicOp op, Id bits) {
        return BufferAtomicU32<false>(ctx, inst, handle, address, bits, op);
    });
}

Id ImageAtomicFMinMax(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id value,
                      bool is_max) {
    // Image support is a separate capability from buffer support, so a device may take the native
    // path for one and the fallback for the other.
    if (ctx.profile.supports_image_fp32_atomic_min_max) {
        return ImageAtomicF32(ctx, inst, handle, coords, value,
                              is_max ? &Sirit::Module::OpAtomicFMax : &Sirit::Module::OpAtomicFMin);
    }
    return FloatMinMaxAsInteger(ctx, value, is_max, [&](AtomicOp op, Id bits) {
        return ImageAtomicU32(ctx, inst, handle, coords, bits, op);
    });
}

} // Anonymous namespace

// One use defines a 32-bit and a 64-bit function. The first argument is pasted into their names,
// the second is the builder method they pass on.
#define SHARED_ATOMIC(name, op)                                                                    \
    Id EmitSharedAtomic##name##32(EmitContext& ctx, Id offset, Id value) {                         \
        return SharedAtomicU32(ctx, offset, value, &Sirit::Module::op);                            \
    }                                                                                              \
    Id EmitSharedAtomic##name##64(EmitContext& ctx, Id offset, Id value) {                         \
        return SharedAtomicU64(ctx, offset, value, &Sirit::Module::op);                            \
    }
SHARED_ATOMIC(IAdd, OpAtomicIAdd)
SHARED_ATOMIC(ISub, OpAtomicISub)
SHARED_ATOMIC(SMin, OpAtomicSMin)
SHARED_ATOMIC(UMin, OpAtomicUMin)
SHARED_ATOMIC(SMax, OpAtomicSMax)
SHARED_ATOMIC(UMax, OpAtomicUMax)
SHARED_ATOMIC(And, OpAtomicAnd)
SHARED_ATOMIC(Or, OpAtomicOr)
SHARED_ATOMIC(Xor, OpAtomicXor)
#undef SHARED_ATOMIC

Id EmitSharedAtomicInc32(EmitContext& ctx, Id offset) {
    // Increment takes no operand and adds one with wraparound, so 0xFFFFFFFF becomes 0.
    return ctx.OpAtomicIIncrement(ctx.U32[1], SharedPointer(ctx, offset, false), Scope(ctx),
                                  ctx.u32_zero_value);
}

Id EmitSharedAtomicInc64(EmitContext& ctx, Id offset) {
    return ctx.OpAtomicIIncrement(ctx.U64, SharedPointer(ctx, offset, true), Scope(ctx),
                                  ctx.u32_zero_value);
}

Id EmitSharedAtomicDec32(EmitContext& ctx, Id offset) {
    // Decrement wraps the other way: a stored 0 becomes 0xFFFFFFFF, while the returned old value
    // is 0.
    return ctx.OpAtomicIDecrement(ctx.U32[1], SharedPointer(ctx, offset, false), Scope(ctx),
                                  ctx.u32_zero_value);
}

Id EmitSharedAtomicDec64(EmitContext& ctx, Id offset) {
    return ctx.OpAtomicIDecrement(ctx.U64, SharedPointer(ctx, offset, true), Scope(ctx),
                                  ctx.u32_zero_value);
}

Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id offset, Id value, Id cmp_value) {
    // The two zeros are the relaxed semantics for a match and for a mismatch. SPIR-V expects the
    // new value before the comparand, and swapping them would still validate, as both have the
    // same type. The old value is returned either way, so the exchange took place exactly when it
    // equals cmp_value.
    return ctx.OpAtomicCompareExchange(ctx.U32[1], SharedPointer(ctx, offset, false), Scope(ctx),
                                       ctx.u32_zero_value, ctx.u32_zero_value, value, cmp_value);
}

Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id offset, Id value, Id cmp_value) {
    return ctx.OpAtomicCompareExchange(ctx.U64, SharedPointer(ctx, offset, true), Scope(ctx),
                                       ctx.u32_zero_value, ctx.u32_zero_value, value, cmp_value);
}

// Buffer operations have one macro per width, since not every operation is defined in both.
#define BUFFER_ATOMIC_32(name, op)                                                                 \
    Id EmitBufferAtomic##name##32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address,        \
                                  Id value) {                                                      \
        return BufferAtomicU32<false>(ctx, inst, handle, address, value, &Sirit::Module::op);      \
    }
#define BUFFER_ATOMIC_64(name, op)                                                                 \
    Id EmitBufferAtomic##name##64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) { \
        return BufferAtomicU64(ctx, handle, address, value, &Sirit::Module::op);                   \
    }
// Addition and the four integer minimum and maximum operations exist in both widths; subtraction,
// the bitwise operations and the swap are 32-bit only.
BUFFER_ATOMIC_32(IAdd, OpAtomicIAdd)
BUFFER_ATOMIC_64(IAdd, OpAtomicIAdd)
BUFFER_ATOMIC_32(ISub, OpAtomicISub)
BUFFER_ATOMIC_32(SMin, OpAtomicSMin)
BUFFER_ATOMIC_64(SMin, OpAtomicSMin)
BUFFER_ATOMIC_32(UMin, OpAtomicUMin)
BUFFER_ATOMIC_64(UMin, OpAtomicUMin)
BUFFER_ATOMIC_32(SMax, OpAtomicSMax)
BUFFER_ATOMIC_64(SMax, OpAtomicSMax)
BUFFER_ATOMIC_32(UMax, OpAtomicUMax)
BUFFER_ATOMIC_64(UMax, OpAtomicUMax)
BUFFER_ATOMIC_32(And, OpAtomicAnd)
BUFFER_ATOMIC_32(Or, OpAtomicOr)
BUFFER_ATOMIC_32(Xor, OpAtomicXor)
BUFFER_ATOMIC_32(Swap, OpAtomicExchange)
#undef BUFFER_ATOMIC_32
#undef BUFFER_ATOMIC_64

Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    return BufferAtomicFMinMax(ctx, inst, handle, address, value, false);
}

Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value) {
    return BufferAtomicFMinMax(ctx, inst, handle, address, value, true);
}

Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    const Id pointer = BufferPointer(ctx, handle, address, EmitContext::PointerType::U32,
                                     EmitContext::PointerSize::B32);
    return ctx.OpAtomicIIncrement(ctx.U32[1], pointer, Scope(ctx), ctx.u32_zero_value);
}

Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    const Id pointer = BufferPointer(ctx, handle, address, EmitContext::PointerType::U32,
                                     EmitContext::PointerSize::B32);
    return ctx.OpAtomicIDecrement(ctx.U32[1], pointer, Scope(ctx), ctx.u32_zero_value);
}

Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value,
                             Id cmp_value) {
    const Id pointer = BufferPointer(ctx, handle, address, EmitContext::PointerType::U32,
                                     EmitContext::PointerSize::B32);
    return ctx.OpAtomicCompareExchange(ctx.U32[1], pointer, Scope(ctx), ctx.u32_zero_value,
                                       ctx.u32_zero_value, value, cmp_value);
}

// Floats are swapped by their bit patterns, so that a comparand of -0.0 does not match 0.0.
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id address, Id value,
                              Id cmp_value) {
    // Matching by pattern also means that a NaN comparand matches a stored NaN with identical
    // bits, which a float comparison would never do.
    const Id old = EmitBufferAtomicCmpSwap32(ctx, inst, handle, address,
                                             ctx.OpBitcast(ctx.U32[1], value),
                                             ctx.OpBitcast(ctx.U32[1], cmp_value));
    return ctx.OpBitcast(ctx.F32[1], old);
}

// Images have 32-bit operations only. The pointer is always of the unsigned kind, and signedness
// comes from the instruction alone, as with OpAtomicSMin and OpAtomicUMin.
#define IMAGE_ATOMIC(name, op)                                                                     \
    Id EmitImageAtomic##name##32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords,          \
                                 Id value) {                                                       \
        return ImageAtomicU32(ctx, inst, handle, coords, value, &Sirit::Module::op);               \
    }
IMAGE_ATOMIC(IAdd, OpAtomicIAdd)
IMAGE_ATOMIC(SMin, OpAtomicSMin)
IMAGE_ATOMIC(UMin, OpAtomicUMin)
IMAGE_ATOMIC(SMax, OpAtomicSMax)
IMAGE_ATOMIC(UMax, OpAtomicUMax)
IMAGE_ATOMIC(And, OpAtomicAnd)
IMAGE_ATOMIC(Or, OpAtomicOr)
IMAGE_ATOMIC(Xor, OpAtomicXor)
IMAGE_ATOMIC(Exchange, OpAtomicExchange)
#undef IMAGE_ATOMIC

Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id value) {
    return ImageAtomicFMinMax(ctx, inst, handle, coords, value, false);
}

Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id value) {
    return ImageAtomicFMinMax(ctx, inst, handle, coords, value, true);
}

Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value,
                            Id cmp_value) {
    // The unsigned texel pointer makes this an integer comparison; value and cmp_value must be
    // 32-bit integers.
    const Id pointer = ImagePointer(ctx, handle, coords, false);
    return ctx.OpAtomicCompareExchange(ctx.U32[1], pointer, Scope(ctx), ctx.u32_zero_value,
                                       ctx.u32_zero_value, value, cmp_value);
}

Id EmitImageAtomicInc32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitImageAtomicDec32(EmitContext&, IR::Inst*, u32, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitDataAppend(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

Id EmitDataConsume(EmitContext&, Id, Id) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

} // namespace Shader::Backend::SPIRV
