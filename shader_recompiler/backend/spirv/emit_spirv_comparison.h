// The comparison emitters of the float and integer families. The operand width is carried by the
// operands, so the 32- and 64-bit forms of one comparison emit the same instruction.
#pragma once

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

#define SPIRV_COMPARISON(name, op)                                                                 \
    Id Emit##name##32(EmitContext& ctx, Id a, Id b) {                                              \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }                                                                                              \
    Id Emit##name##64(EmitContext& ctx, Id a, Id b) {                                              \
        return ctx.op(ctx.U1[1], a, b);                                                            \
    }
