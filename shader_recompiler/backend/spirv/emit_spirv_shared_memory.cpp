/*
 * Emits loads and stores of workgroup-shared memory at 16, 32 and 64 bits. Each emitter hands
 * Pointer its own shift, element pointer type and Workgroup variable, gets an access chain back
 * and loads or stores through it. The variables come from the context's DefineSharedMemory, which
 * declares a width only when info.shared_types lists it.
 */
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {
namespace {

// The byte offset becomes an element index; an unaligned offset addresses the element that holds
// its first byte.
Id Pointer(EmitContext& ctx, Id offset, u32 shift, Id element_pointer, Id variable) {
    // Byte offset 10 with shift 2 gives element 2, the dword that covers bytes 8 to 11; with shift
    // 1 it gives element 5.
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], offset, ctx.ConstU32(shift));
    return ctx.EmitSharedMemoryAccess(element_pointer, variable, index);
}

} // Anonymous namespace

Id EmitLoadSharedU16(EmitContext& ctx, Id offset) {
    const Id pointer = Pointer(ctx, offset, 1U, ctx.shared_u16, ctx.shared_memory_u16);
    return ctx.OpLoad(ctx.U16, pointer);
}

Id EmitLoadSharedU32(EmitContext& ctx, Id offset) {
    const Id pointer = Pointer(ctx, offset, 2U, ctx.shared_u32, ctx.shared_memory_u32);
    return ctx.OpLoad(ctx.U32[1], pointer);
}

Id EmitLoadSharedU64(EmitContext& ctx, Id offset) {
    const Id pointer = Pointer(ctx, offset, 3U, ctx.shared_u64, ctx.shared_memory_u64);
    return ctx.OpLoad(ctx.U64, pointer);
}

void EmitWriteSharedU16(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(Pointer(ctx, offset, 1U, ctx.shared_u16, ctx.shared_memory_u16), value);
}

void EmitWriteSharedU32(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(Pointer(ctx, offset, 2U, ctx.shared_u32, ctx.shared_memory_u32), value);
}

void EmitWriteSharedU64(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(Pointer(ctx, offset, 3U, ctx.shared_u64, ctx.shared_memory_u64), value);
}

} // namespace Shader::Backend::SPIRV
