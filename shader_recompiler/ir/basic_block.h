#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
struct Block;
}

namespace Shader::IR {

// Current definition of every register slot, numbered as RegType numbers them.
struct SsaState {
    static constexpr size_t NumValues = static_cast<size_t>(RegType::IntrusiveEnd);

    void Reset() {
        values.fill(Value{});
    }

    std::array<Value, NumValues> values{};
};

// A basic block. Instructions live in the translation's instruction pool; the block only links
// them, and leaves them untouched when it dies.
class Block {
public:
    using InstructionList =
        boost::intrusive::list<Inst, boost::intrusive::constant_time_size<true>>;
    using size_type = InstructionList::size_type;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    explicit Block(Common::ObjectPool<Inst>& inst_pool_);
    ~Block();

    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block(Block&&) = delete;
    Block& operator=(Block&&) = delete;

    // Creates an instruction immediately before the position; the position itself does not move.
    iterator PrependNewInst(iterator insertion_point, Opcode op,
                            std::initializer_list<Value> args = {}, u32 flags = 0);
    iterator PrependNewInst(iterator insertion_point, Opcode op, std::span<const Value> args,
                            u32 flags = 0);

    void AddBranch(Block* block);

    [[nodiscard]] InstructionList& Instructions() noexcept {
        return instructions;
    }
    [[nodiscard]] const InstructionList& Instructions() const noexcept {
        return instructions;
    }
    [[nodiscard]] std::span<Block* const> ImmPredecessors() const noexcept {
        return imm_predecessors;
    }
    [[nodiscard]] std::span<Block* const> ImmSuccessors() const noexcept {
        return imm_successors;
    }

    [[nodiscard]] u32 Definition() const noexcept {
        return definition;
    }
    void SetDefinition(u32 def) noexcept {
        definition = def;
    }

    // Every opcode an instruction of this block was created with or changed to: a superset of
    // the opcodes it holds, which lets a pass pass over a block that has nothing for it.
    [[nodiscard]] const OpcodeSet& Opcodes() const noexcept {
        return opcodes;
    }
    void NoteOpcode(Opcode op) noexcept {
        opcodes.Insert(op);
    }

    [[nodiscard]] bool empty() const {
        return instructions.empty();
    }
    [[nodiscard]] size_type size() const {
        return instructions.size();
    }
    [[nodiscard]] Inst& front() {
        return instructions.front();
    }
    [[nodiscard]] const Inst& front() const {
        return instructions.front();
    }
    [[nodiscard]] Inst& back() {
        return instructions.back();
    }
    [[nodiscard]] const Inst& back() const {
        return instructions.back();
    }
    [[nodiscard]] iterator begin() {
        return instructions.begin();
    }
    [[nodiscard]] const_iterator begin() const {
        return instructions.begin();
    }
    [[nodiscard]] iterator end() {
        return instructions.end();
    }
    [[nodiscard]] const_iterator end() const {
        return instructions.end();
    }
    [[nodiscard]] reverse_iterator rbegin() {
        return instructions.rbegin();
    }
    [[nodiscard]] const_reverse_iterator rbegin() const {
        return instructions.rbegin();
    }
    [[nodiscard]] reverse_iterator rend() {
        return instructions.rend();
    }
    [[nodiscard]] const_reverse_iterator rend() const {
        return instructions.rend();
    }
    [[nodiscard]] const_iterator cbegin() const {
        return instructions.cbegin();
    }
    [[nodiscard]] const_iterator cend() const {
        return instructions.cend();
    }

    SsaState ssa_state;
    const Gcn::Block* cfg_block{};
    U1 branch_cond;
    Common::ObjectPool<Inst>* inst_pool;
    InstructionList instructions;
    Block* immediate_dominator{};
    std::vector<Block*> dominance_frontiers;
    u32 po_index{};
    std::vector<Block*> imm_predecessors;
    std::vector<Block*> imm_successors;

private:
    u32 definition{};
    OpcodeSet opcodes;
};

using BlockList = std::vector<Block*>;

// False when no block of the list can hold an instruction with one of the opcodes.
[[nodiscard]] inline bool MayHoldAny(const BlockList& blocks, const OpcodeSet& ops) noexcept {
    return std::ranges::any_of(blocks,
                               [&ops](const Block* block) { return block->Opcodes().Intersects(ops); });
}

} // namespace Shader::IR
