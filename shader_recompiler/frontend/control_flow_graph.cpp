/*
 * Cuts a decoded instruction list into basic blocks, links them into a graph and isolates vector
 * work that can be skipped when EXEC is empty. The constructor runs the passes in a fixed order:
 * collect labels and fill the pc table, cut blocks between neighbouring labels, set edges and
 * predecessor counts, split scopes, then drop blocks without predecessors. Instructions are
 * addressed by index and by byte pc, and index_to_pc translates between the two. Blocks come from
 * the caller's pool and sit in a set ordered by first pc, so the pool must outlive the graph.
 */
#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/control_flow_graph.h"

namespace Shader::Gcn {

namespace {

// Lets the block set be searched by a bare pc without building a Block as key. The order must
// match Block::operator<.
struct Compare {
    bool operator()(const Block& lhs, u32 rhs) const noexcept {
        return lhs.begin < rhs;
    }
    bool operator()(u32 lhs, const Block& rhs) const noexcept {
        return lhs < rhs.begin;
    }
};

// Gives the condition under which branch_true is taken. The result is provisional for a block that
// does not end in a branch: LinkBlocks resets it to True.
IR::Condition MakeCondition(const GcnInst& inst) {
    if (inst.IsCmpx()) {
        return IR::Condition::Execnz;
    }
    switch (inst.opcode) {
    case Opcode::S_CBRANCH_SCC0:
        return IR::Condition::Scc0;
    case Opcode::S_CBRANCH_SCC1:
        return IR::Condition::Scc1;
    case Opcode::S_CBRANCH_VCCZ:
        return IR::Condition::Vccz;
    case Opcode::S_CBRANCH_VCCNZ:
        return IR::Condition::Vccnz;
    case Opcode::S_CBRANCH_EXECZ:
        return IR::Condition::Execz;
    case Opcode::S_CBRANCH_EXECNZ:
        return IR::Condition::Execnz;
    default:
        return IR::Condition::True;
    }
}

bool WritesExecLo(const GcnInst& inst) {
    return inst.dst[0].field == OperandField::ExecLo;
}

// With EXEC as destination this usually switches to the lanes that failed a condition, so it ends
// one scope and begins the next.
bool IsAndn2Exec(const GcnInst& inst) {
    return inst.opcode == Opcode::S_ANDN2_B64 && WritesExecLo(inst);
}

// Instructions after which the execution mask is restored.
bool IsScopeCloser(const GcnInst& inst) {
    // S_CBRANCH_EXECZ and S_ENDPGM do not write EXEC, but vector work ahead of them has to be
    // wrapped before control leaves the block.
    return (inst.opcode == Opcode::S_MOV_B64 && WritesExecLo(inst)) ||
           inst.opcode == Opcode::S_CBRANCH_EXECZ || inst.opcode == Opcode::S_ENDPGM ||
           IsAndn2Exec(inst);
}

// Work that runs per lane and therefore only where the narrowed mask lets it.
bool IsVectorInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
    case InstCategory::ScalarMemory:
    case InstCategory::FlowControl:
        return false;
    default:
        break;
    }
    // These lane accesses still execute when EXEC is zero, so skipping them with the vector work
    // would lose their results.
    return inst.opcode != Opcode::V_READLANE_B32 && inst.opcode != Opcode::V_WRITELANE_B32 &&
           inst.opcode != Opcode::V_READFIRSTLANE_B32;
}

} // Anonymous namespace

// Looks at the instructions three and two places before the S_SETPC_B64; the one directly before
// it is not examined. The pc table only has to be filled up to index - 3, which lets EmitLabels
// call this while still filling it.
std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> inst_list, u32 index,
                                      std::span<const u32> index_to_pc) {
    if (index < 3 || index >= inst_list.size()) {
        return std::nullopt;
    }
    const GcnInst& getpc = inst_list[index - 3];
    const GcnInst& add = inst_list[index - 2];
    const GcnInst& setpc = inst_list[index];
    if (getpc.opcode != Opcode::S_GETPC_B64 || setpc.opcode != Opcode::S_SETPC_B64) {
        return std::nullopt;
    }
    if (add.opcode != Opcode::S_ADD_U32 && add.opcode != Opcode::S_SUB_U32) {
        return std::nullopt;
    }
    // All three instructions must work on the same register, otherwise the literal says nothing
    // about the jump.
    const u32 reg = setpc.src[0].code;
    if (getpc.dst[0].code != reg || add.dst[0].code != reg || add.src_count < 2 ||
        add.src[1].field != OperandField::LiteralConst) {
        return std::nullopt;
    }
    const s32 offset = add.opcode == Opcode::S_SUB_U32 ? -static_cast<s32>(add.src[1].code)
                                                       : static_cast<s32>(add.src[1].code);
    // S_GETPC_B64 yields the address of the instruction after it. At pc 0x100 with length 4 the
    // base is 0x104, so adding 0x20 gives 0x124 and subtracting it gives 0xE4.
    const u32 base = index_to_pc[index - 3] + getpc.length;
    const u32 target = base + static_cast<u32>(offset);
    LOG_DEBUG(Render_Recompiler, "SetPC target: {} + {} = {}", base, offset, target);
    return target & ~3u;
}

CFG::CFG(Common::ObjectPool<Block>& block_pool_, std::span<const GcnInst> inst_list_)
    : block_pool{block_pool_}, inst_list{inst_list_} {
    // The extra entry holds the pc just past the last instruction.
    index_to_pc.resize(inst_list.size() + 1);
    labels.reserve(32);
    EmitLabels();
    EmitBlocks();
    // All blocks must exist before linking because jumps may go forward, and the edges must exist
    // before splitting because the split hands them on to new blocks.
    LinkBlocks();
    SplitDivergenceScopes();
    RemoveUnreachableBlocks();
}

void CFG::AddLabel(Label address) {
    // Labels must stay unique: a duplicate would make EmitBlocks form an empty block whose end
    // index lies before its start.
    if (std::find(labels.begin(), labels.end(), address) == labels.end()) {
        labels.push_back(address);
    }
}

u32 CFG::GetIndex(Label label) const {
    if (label == 0) {
        return 0;
    }
    // Relies on the table being complete and ascending, so it is valid only after EmitLabels. The
    // end label yields inst_list.size().
    const auto it = std::lower_bound(index_to_pc.begin(), index_to_pc.end(), label);
    return static_cast<u32>(it - index_to_pc.begin());
}

void CFG::EmitLabels() {
    AddLabel(0);
    u32 pc = 0;
    for (u32 i = 0; i < inst_list.size(); ++i) {
        index_to_pc[i] = pc;
        const GcnInst& inst = inst_list[i];
        const u32 next = pc + inst.length;
        if (inst.opcode == Opcode::S_BRANCH) {
            AddLabel(inst.BranchTarget(pc));
            // The label after the jump makes the jump the last instruction of its block, even when
            // nothing else targets the code that follows.
            AddLabel(next);
        } else if (inst.opcode == Opcode::S_SETPC_B64) {
            const auto target = ResolveSetPcTarget(inst_list, i, index_to_pc);
            ASSERT_MSG(target.has_value(),
                       "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
                       "instructions not recognized or invalid pattern",
                       pc, i);
            AddLabel(*target);
            AddLabel(next);
        } else if (inst.IsConditionalBranch()) {
            const u32 target = inst.BranchTarget(pc);
            // A branch to the next instruction goes to the same place either way, so it cuts no
            // block.
            if (target != next) {
                AddLabel(target);
                AddLabel(next);
            }
        } else if (inst.opcode == Opcode::S_ENDPGM) {
            // For a final S_ENDPGM this is the label at the end of the code, which EmitBlocks
            // needs to close the last block.
            AddLabel(next);
        }
        pc = next;
    }
    index_to_pc.back() = pc;
    std::sort(labels.begin(), labels.end());
    // A jump outside the code would cut a block from instructions that are not there.
    ASSERT_MSG(labels.back() <= pc, "branch target {:#x} lies past the end of the code ({:#x})",
               labels.back(), pc);
}

void CFG::EmitBlocks() {
    // Each pair of neighbouring labels becomes one block: labels 0, 8 and 20 give [0, 8) and [8,
    // 20).
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        const Label start = labels[i];
        const Label stop = labels[i + 1];
        const u32 end_index = GetIndex(stop) - 1;
        Block* block = block_pool.Create();
        block->begin = start;
        block->end = stop;
        block->begin_index = GetIndex(start);
        block->end_index = end_index;
        block->end_inst = inst_list[end_index];
        block->cond = MakeCondition(block->end_inst);
        blocks.insert(*block);
    }
}

void CFG::LinkBlocks() {
    const auto get_block = [this](u32 address) -> Block* {
        // A target must be the exact start of a block. The end of the code passes the check in
        // EmitLabels but fails here, since no block starts there.
        const auto it = blocks.find(address, Compare{});
        ASSERT(it != blocks.end() && it->begin == address);
        return &*it;
    };
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        Block& block = *it;
        const GcnInst& end_inst = block.end_inst;
        const u32 branch_pc = index_to_pc[block.end_index];
        if (!end_inst.IsTerminateInstruction()) {
            // A fall-through has one successor and nothing to decide, even when the block ends
            // with a compare that narrows EXEC and no split follows it.
            block.branch_true = get_block(block.end);
            block.end_class = EndClass::Branch;
            block.cond = IR::Condition::True;
            ++block.branch_true->num_predecessors;
            continue;
        }
        switch (end_inst.opcode) {
        case Opcode::S_SETPC_B64: {
            const auto target = ResolveSetPcTarget(inst_list, block.end_index, index_to_pc);
            ASSERT_MSG(target.has_value(),
                       "S_SETPC_B64 without a resolvable offset at PC {:#x} (Index {}): Involved "
                       "instructions not recognized or invalid pattern",
                       branch_pc, block.end_index);
            block.branch_true = get_block(*target);
            block.end_class = EndClass::Branch;
            ++block.branch_true->num_predecessors;
            break;
        }
        case Opcode::S_BRANCH:
            block.branch_true = get_block(end_inst.BranchTarget(branch_pc));
            block.end_class = EndClass::Branch;
            ++block.branch_true->num_predecessors;
            break;
        case Opcode::S_CBRANCH_SCC0:
        case Opcode::S_CBRANCH_SCC1:
        case Opcode::S_CBRANCH_VCCZ:
        case Opcode::S_CBRANCH_VCCNZ:
        case Opcode::S_CBRANCH_EXECZ:
        case Opcode::S_CBRANCH_EXECNZ: {
            block.end_class = EndClass::Branch;
            const u32 target = end_inst.BranchTarget(branch_pc);
            // EmitLabels adds no label for such a branch, but another jump can still cut the code
            // here. The block then gets a single edge that is counted once.
            if (target == block.end) {
                block.branch_true = get_block(block.end);
                block.cond = IR::Condition::True;
                ++block.branch_true->num_predecessors;
                break;
            }
            block.branch_true = get_block(target);
            block.branch_false = get_block(block.end);
            ++block.branch_true->num_predecessors;
            ++block.branch_false->num_predecessors;
            break;
        }
        case Opcode::S_ENDPGM:
            block.end_class = EndClass::Exit;
            break;
        default:
            UNREACHABLE();
        }
    }
}

// Trims the range to its first and last vector instruction and moves that part into a block
// entered only when EXEC is nonzero. For S_AND_SAVEEXEC_B64 at 10, scalar code at 11, vector code
// at 12 and 13 and a restore at 14, the range 11 to 13 leaves block ending at 11, a vector block
// of 12 to 13 and a tail from 14.
bool CFG::SplitScope(Block* block, u32 first_index, u32 last_index) {
    u32 first = first_index;
    while (first <= last_index && !IsVectorInstruction(inst_list[first])) {
        ++first;
    }
    if (first > last_index) {
        return false;
    }
    u32 last = last_index;
    // This stops at first at the latest, which is known to be a vector instruction.
    while (!IsVectorInstruction(inst_list[last])) {
        --last;
    }

    Block* vector_block = block_pool.Create();
    vector_block->begin_index = first;
    vector_block->end_index = last;
    vector_block->begin = index_to_pc[first];
    vector_block->end = index_to_pc[last];
    vector_block->end_inst = inst_list[last];
    vector_block->num_predecessors = 1;
    vector_block->cond = IR::Condition::True;

    // The block ends in vector code, so it falls through and no tail is needed. Its successor is
    // now reached from both block and vector_block, hence the added predecessor.
    if (last == block->end_index) {
        ASSERT(block->cond == IR::Condition::True && block->branch_true != nullptr);
        vector_block->branch_true = block->branch_true;
        block->branch_false = block->branch_true;
        ++block->branch_false->num_predecessors;
    } else {
        // The tail takes over the block's outgoing edges, so the successors' counts stay right.
        // Its own two predecessors are block, when EXEC is zero, and vector_block.
        Block* tail = block_pool.Create();
        tail->begin_index = last + 1;
        tail->begin = index_to_pc[last + 1];
        tail->end_index = block->end_index;
        tail->end = block->end;
        tail->end_inst = block->end_inst;
        tail->cond = block->cond;
        tail->end_class = block->end_class;
        tail->branch_true = block->branch_true;
        tail->branch_false = block->branch_false;
        tail->num_predecessors = 2;
        blocks.insert(*tail);
        vector_block->branch_true = tail;
        block->branch_false = tail;
    }
    blocks.insert(*vector_block);

    // Block is shortened last, because the code above copies its old end and edges. first - 1 is
    // still inside it, as the range starts after the opening instruction.
    block->end_index = first - 1;
    block->end = index_to_pc[first - 1];
    block->end_inst = inst_list[first - 1];
    block->end_class = EndClass::Branch;
    block->cond = IR::Condition::Execnz;
    block->branch_true = vector_block;
    return true;
}

void CFG::SplitDivergenceScopes() {
    constexpr u32 kNoScope = 0xFFFFFFFF;
    const auto opens_after_check = [](const GcnInst& inst) {
        return inst.opcode == Opcode::S_AND_SAVEEXEC_B64 || IsAndn2Exec(inst);
    };
    // Blocks made by a split sort after the current one, so this loop reaches them next and scans
    // them from a fresh state. An open scope is not carried into the following block.
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        Block* const block = &*it;
        // Index of the instruction that opened the current scope.
        u32 open = kNoScope;
        const auto after_check = [&](u32 i) {
            const GcnInst& inst = inst_list[i];
            if (opens_after_check(inst) || inst.IsCmpx()) {
                open = i;
            } else {
                open = kNoScope;
            }
        };
        for (u32 i = block->begin_index; i <= block->end_index; ++i) {
            const GcnInst& inst = inst_list[i];
            if (IsScopeCloser(inst)) {
                if (open == kNoScope) {
                    // With no scope open there is nothing to close, but this instruction can still
                    // start one.
                    if (IsAndn2Exec(inst)) {
                        open = i;
                    }
                    continue;
                }
                if (open + 1 == i) {
                    open = kNoScope;
                    continue;
                }
                // After a split the rest of the range belongs to the new blocks, so the scan of
                // this one stops.
                if (SplitScope(block, open + 1, i - 1)) {
                    break;
                }
                after_check(i);
                continue;
            }
            // The end of the block also bounds an open scope, and here instruction i itself is
            // part of the range.
            if (i == block->end_index) {
                if (open != kNoScope && SplitScope(block, open + 1, i)) {
                    break;
                }
                after_check(i);
                continue;
            }
            // A further narrowing inside an open scope moves its start, so a split range begins
            // after the latest one.
            if (inst.opcode == Opcode::S_AND_SAVEEXEC_B64 || inst.IsCmpx()) {
                open = i;
            }
        }
    }
}

void CFG::RemoveUnreachableBlocks() {
    if (blocks.empty()) {
        return;
    }
    // The first block is the entry and needs no predecessor, so the scan starts at the second.
    for (auto it = std::next(blocks.begin()); it != blocks.end();) {
        Block& block = *it;
        // Edges from the block to itself do not make it reachable.
        const u32 self_edges = (block.branch_true == &block) + (block.branch_false == &block);
        if (block.num_predecessors - self_edges != 0) {
            ++it;
            continue;
        }
        LOG_WARNING(Render_Recompiler, "Removing unreachable block begin={:#x}", block.begin);
        // Erasing only unlinks the block from the set; its storage stays with the pool. The
        // returned iterator keeps the loop valid.
        it = blocks.erase(it);
    }
}

} // namespace Shader::Gcn
