#pragma once

#include <optional>
#include <span>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/object_pool.h"
#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/condition.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

using Hook =
    boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>;

enum class EndClass {
    Branch, ///< Block ends with a (un)conditional branch or falls through.
    Exit,   ///< Block ends with an exit instruction.
};

/// A basic block of guest code, ordered by its first pc.
struct Block : Hook {
    [[nodiscard]] bool Contains(u32 pc) const noexcept {
        return pc >= begin && pc < end;
    }

    bool operator<(const Block& rhs) const noexcept {
        return begin < rhs.begin;
    }

    u32 begin{};
    // One past the last instruction for blocks cut at labels; the last instruction's pc for the
    // blocks the divergence split creates.
    u32 end{};
    u32 begin_index{};
    u32 end_index{};
    u32 num_predecessors{};
    IR::Condition cond{};
    GcnInst end_inst{};
    EndClass end_class{};
    Block* branch_true{};
    Block* branch_false{};
    IR::Block* ir_block{};
    bool is_dummy{};
};

class CFG {
    using Label = u32;

public:
    explicit CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> inst_list);

    auto begin() {
        return blocks.begin();
    }
    auto end() {
        return blocks.end();
    }
    auto begin() const {
        return blocks.begin();
    }
    auto end() const {
        return blocks.end();
    }

    void AddLabel(Label address);
    u32 GetIndex(Label label) const;

    // Whole code size in bytes, then one pc per instruction.
    std::span<const u32> IndexToPc() const {
        return index_to_pc;
    }

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    void RemoveUnreachableBlocks();

    // Splits off the vector instructions of [first_index, last_index] when there are any; true
    // when block was split.
    bool SplitScope(Block* block, u32 first_index, u32 last_index);

public:
    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    std::vector<u32> index_to_pc;
    boost::container::small_vector<Label, 16> labels;
    boost::intrusive::set<Block> blocks;
};

/// Target of S_SETPC_B64 at `index` when it completes the S_GETPC_B64, S_ADD_U32 or S_SUB_U32
/// with a literal, S_SETPC_B64 pattern; nothing otherwise.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> inst_list, u32 index,
                                      std::span<const u32> index_to_pc);

} // namespace Shader::Gcn
