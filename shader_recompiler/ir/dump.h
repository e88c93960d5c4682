#pragma once

#include <span>
#include <string>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

struct Program;

// Readable text of IR, stable across runs: blocks are named by their position in the list given,
// instruction results %0, %1, ... in the order they are printed; no addresses appear.
std::string DumpBlocks(std::span<Block* const> blocks);

// The program's blocks followed by its structured syntax list.
std::string DumpProgram(const Program& program);

} // namespace Shader::IR
