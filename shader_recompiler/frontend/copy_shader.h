#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

// Reads which ring offset a geometry shader's copy shader exports as which attribute component,
// by a symbolic walk over its code.
[[nodiscard]] CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader
