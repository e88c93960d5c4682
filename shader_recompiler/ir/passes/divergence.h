#pragma once

#include <unordered_set>

#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::Optimization {

using NodeSet = std::unordered_set<const IR::Block*>;

// Whether invocations of one workgroup can disagree on a condition: through the local invocation
// id only, or (strict) through any per-invocation source.
bool IsDivergent(const IR::U1& cond);
bool IsDivergentStrict(const IR::U1& cond);
bool IsVaryingSource(const IR::Inst& inst);

// The merges of loops whose exit or break conditions are divergent.
NodeSet FindDivergentLoops(const IR::AbstractSyntaxList& syntax_list, bool strict);

void EmitBarrierAtBlockStart(IR::Block& block);

bool IsSharedLoad(IR::Opcode op);
bool IsSharedWrite(IR::Opcode op);
bool IsSharedAtomic(IR::Opcode op);

} // namespace Shader::Optimization
