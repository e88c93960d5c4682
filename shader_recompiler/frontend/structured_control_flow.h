#pragma once

#include "common/object_pool.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

class CFG;

// Rebuilds the graph's control flow as a structured syntax list over the IR blocks of its
// blocks, creating the merge, continue and return blocks it needs from the given pools and
// linking every IR block. The merge placeholders it adds to the graph come from the graph's own
// block pool, so they live as long as the graph's blocks.
[[nodiscard]] IR::AbstractSyntaxList BuildASL(Common::ObjectPool<IR::Inst>& inst_pool,
                                              Common::ObjectPool<IR::Block>& block_pool,
                                              CFG& cfg, const Info& info);

} // namespace Shader::Gcn

namespace Shader {

// The blocks of a syntax list's Block nodes, in list order.
[[nodiscard]] IR::BlockList GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

} // namespace Shader
