#pragma once

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

// Takes an instruction out of its block's list without destroying it; its pool owns it.
inline void Unlink(IR::Inst& inst) {
    IR::Block* const block = inst.GetParent();
    block->Instructions().erase(IR::Block::InstructionList::s_iterator_to(inst));
}

inline IR::Block::iterator IteratorOf(IR::Inst& inst) {
    return IR::Block::InstructionList::s_iterator_to(inst);
}

// The position just past a block's phis.
inline IR::Block::iterator FirstNonPhi(IR::Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == IR::Opcode::Phi) {
        ++it;
    }
    return it;
}

inline bool InRange(IR::Opcode op, IR::Opcode first, IR::Opcode last) {
    return op >= first && op <= last;
}

inline bool IsOpcode(const IR::Value& value, IR::Opcode op) {
    const IR::Inst* const inst = value.TryInst();
    return inst && inst->GetOpcode() == op;
}

// Walks a dominator chain upward; a block that is its own dominator ends the walk.
inline bool Dominates(const IR::Block* dominator, const IR::Block* block) {
    while (block) {
        if (block == dominator) {
            return true;
        }
        if (block->immediate_dominator == block) {
            return false;
        }
        block = block->immediate_dominator;
    }
    return false;
}

inline u32 NumInvocations(const HwComputeRuntimeInfo& cs) {
    return cs.workgroup_size[0] * cs.workgroup_size[1] * cs.workgroup_size[2];
}

} // namespace Shader::Optimization
