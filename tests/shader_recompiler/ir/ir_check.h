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

// Whether register accesses may remain (a program between phi lowering and SSA construction).
enum class SsaForm {
    Strict,
    RegistersAllowed,
};

// Every SSA problem of the blocks (the first block is the entry), one per line; empty when sound:
// - every used result is an instruction still linked in one of the blocks and not Void;
// - phis stand first in their block, with one operand per predecessor, each from a predecessor;
// - every definition dominates its uses (a phi operand: the end of its predecessor);
// - phis and undefined values only have types the back end gives them;
// - in strict form, no register, goto-variable or virtual-register read is left (writes stay
//   until dead-code elimination).
std::string CheckSsa(std::span<Block* const> blocks, SsaForm form = SsaForm::Strict);

} // namespace Shader::IR::Test
