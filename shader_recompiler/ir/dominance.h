#pragma once

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Sets immediate_dominator of every block of the post order; the entry dominates itself.
void ComputeDominators(const BlockList& post_order);

// Fills dominance_frontiers; a block may appear more than once in a frontier.
void ComputeDominanceFrontiers(const BlockList& post_order);

} // namespace Shader::IR
