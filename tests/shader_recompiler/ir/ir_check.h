#pragma once

#include <span>
#include <string>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR::Test {

// Every problem found in the blocks' instructions, one per line; empty when the IR is sound:
// - each instruction-result argument has exactly one matching entry in the used result's list,
//   and every use entry points back at such an argument of a live user;
// - every argument whose table type is fixed (not Opaque) carries exactly that type, except the
//   image operands that builders leave empty on purpose;
// - every instruction's parent is the block that holds it.
std::string CheckIr(std::span<Block* const> blocks);

} // namespace Shader::IR::Test
