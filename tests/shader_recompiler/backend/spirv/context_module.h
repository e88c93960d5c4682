// Hand-driven modules on an emit context: for helpers that emitters call (prologue, epilogue,
// conversion functions), tested before or apart from the emitters that call them.
#pragma once

#include <array>
#include <vector>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV::Test {

// Opens `main` with the capabilities module emission adds to every module.
inline Id BeginMain(EmitContext& ctx) {
    for (const auto capability : {spv::Capability::Int8, spv::Capability::Int16,
                                  spv::Capability::Int64, spv::Capability::StorageBuffer8BitAccess,
                                  spv::Capability::StorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    const Id main{ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                 ctx.TypeFunction(ctx.void_id))};
    ctx.AddLabel();
    return main;
}

// Closes `main`, declares the entry point and assembles the module.
inline std::vector<u32> FinishMain(EmitContext& ctx, Id main, spv::ExecutionModel model,
                                   std::array<u32, 3> local_size = {1, 1, 1}) {
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    if (model == spv::ExecutionModel::GLCompute) {
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, local_size[0], local_size[1],
                             local_size[2]);
    }
    ctx.AddEntryPoint(model, main, "main", ctx.interfaces);
    return ctx.Assemble();
}

} // namespace Shader::Backend::SPIRV::Test
