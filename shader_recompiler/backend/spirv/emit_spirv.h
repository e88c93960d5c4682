#pragma once

#include <array>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
struct Program;
}

namespace Shader::Backend::SPIRV {

// Emits one finished program as a SPIR-V module and advances the pipeline's binding counters
// past the module's bindings.
[[nodiscard]] std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                                         const IR::Program& program, Bindings& binding);

enum class AuxShaderType : u32 {
    RectListTCS = 0,
    QuadListTCS = 1,
    PassthroughTES = 2,
};

// The tessellation stages that turn rect and quad lists into patches, built without guest code.
[[nodiscard]] std::vector<u32> EmitAuxilaryTessShader(AuxShaderType type,
                                                      const HwFragmentRuntimeInfo& fs_info);

// A fragment shader that demotes every fragment whose interpolated clip distance is negative.
[[nodiscard]] std::vector<u32> EmitDiscardFragmentShader(
    const std::array<OutputMap, 3>& vs_outputs);

} // namespace Shader::Backend::SPIRV
