#pragma once

#include "common/types.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

// The fetch shader's code, whose address a vertex shader keeps in user-data registers
// `sgpr_base` (low dword) and `sgpr_base` + 1 (high dword).
const u32* GetFetchShaderCode(const Info& info, u32 sgpr_base);

} // namespace Shader::Gcn
