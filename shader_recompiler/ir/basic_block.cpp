/*
 * Creates instructions inside a block and joins blocks into a control-flow graph. A new
 * instruction is taken from the pool, tied to its block and linked in before its operands are set.
 * Each edge is stored at both ends.
 */
#include <algorithm>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

Block::Block(Common::ObjectPool<Inst>& inst_pool_) : inst_pool{&inst_pool_} {}

// The list's plain links are not cleared: its instructions are left to their pool, which the
// whole program goes with.
Block::~Block() = default;

Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    return PrependNewInst(insertion_point, op, std::span<const Value>{args.begin(), args.size()},
                          flags);
}

Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op,
                                      std::span<const Value> args, u32 flags) {
    Inst* const inst = inst_pool->Create(op, flags);
    inst->SetParent(this);
    opcodes.Insert(op);
    const auto result = instructions.insert(insertion_point, *inst);
    // A phi has no operands at creation, so its list must be empty here; its pairs come later
    // through AddPhiOperand.
    if (inst->NumArgs() != args.size()) {
        UNREACHABLE_MSG("Invalid number of arguments {} in {}", args.size(), op);
    }
    for (size_t index = 0; index < args.size(); ++index) {
        // SetArg also enters the use in the operand's use list.
        inst->SetArg(index, args[index]);
    }
    return result;
}

// An edge may be added only once, even when both outcomes of a branch lead to the same block.
void Block::AddBranch(Block* block) {
    if (std::ranges::find(imm_successors, block) != imm_successors.end()) {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::ranges::find(block->imm_predecessors, this) != block->imm_predecessors.end()) {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    imm_successors.push_back(block);
    block->imm_predecessors.push_back(this);
}

} // namespace Shader::IR
