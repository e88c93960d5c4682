#pragma once

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Blocks reachable from the first one, each after the blocks it leads to; sets po_index.
BlockList PostOrder(Block* first);

} // namespace Shader::IR
