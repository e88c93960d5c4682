#pragma once

#include "common/types.h"

namespace Shader::IR {

// Branch condition of a block.
enum class Condition : u32 {
    False,
    True,
    Scc0,
    Scc1,
    Vccz,
    Vccnz,
    Execz,
    Execnz,
};

} // namespace Shader::IR
