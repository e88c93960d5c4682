/*
 * Checks IR built by tests and returns the problems as text, so one run shows every finding
 * instead of stopping at the first. One checker looks at local consistency: parents, argument
 * types and the agreement between arguments and use lists in both directions. The other looks at
 * SSA form: it numbers the instructions of each block, computes dominator sets over the control
 * flow graph and tests every argument against them. Neither changes the program. The SSA checker
 * takes the first block as the entry.
 */
#include <algorithm>
#include <map>
#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "ir_check.h"

namespace Shader::IR::Test {

namespace {

// Operands that a builder leaves empty on purpose: the high descriptor half of an image with a
// four-register descriptor, and the level and sample index of an image read or write that names
// none, which the resource passes fill in.
bool MayBeEmpty(Opcode op, size_t index) {
    switch (op) {
    case Opcode::ImageHandle:
        return index == 1;
    case Opcode::ImageRead:
    case Opcode::ImageWrite:
        return index == 2 || index == 3;
    default:
        return false;
    }
}

} // Anonymous namespace

std::string CheckIr(std::span<Block* const> blocks) {
    std::string problems;
    const auto report = [&problems](const Inst& inst, const std::string& what) {
        problems += fmt::format("{} @{}: {}\n", inst.GetOpcode(), fmt::ptr(&inst), what);
    };
    for (Block* const block : blocks) {
        for (const Inst& inst : *block) {
            if (inst.GetParent() != block) {
                report(inst, "parent is not the block that holds it");
            }
            const bool is_phi = inst.GetOpcode() == Opcode::Phi;
            for (size_t index = 0; index < inst.NumArgs(); ++index) {
                const Value arg = inst.Arg(index);
                if (const Inst* const used = arg.TryInst()) {
                    // A use is identified by user and operand index, so an instruction that reads
                    // the same value twice must have one entry for each index. Zero matches mean a
                    // missing entry, two or more a duplicate. The const_cast is there only because
                    // Use holds a non-const pointer; nothing is written through it.
                    const auto matches = std::ranges::count(
                        used->Uses(), Use{const_cast<Inst*>(&inst), static_cast<u32>(index)});
                    if (matches != 1) {
                        report(inst, fmt::format("argument {} has {} use entries", index, matches));
                    }
                }
                // Phi operands have no fixed entry in the type table, so only their use entries
                // are checked here.
                if (is_phi) {
                    continue;
                }
                const Type expected = ArgTypeOf(inst.GetOpcode(), index);
                // Only an empty argument is excused; a filled one in the same position still has
                // to match the table.
                if (arg.IsEmpty() && MayBeEmpty(inst.GetOpcode(), index)) {
                    continue;
                }
                if (expected != Type::Opaque && arg.Type() != expected) {
                    report(inst, fmt::format("argument {} is {}, the table says {}", index,
                                             arg.Type(), expected));
                }
            }
            for (const Use& use : inst.Uses()) {
                // The index is compared with the argument count first, so that Arg is not called
                // out of range when the user has lost arguments since the use was recorded, for
                // instance by becoming Void.
                if (use.operand >= use.user->NumArgs() ||
                    use.user->Arg(use.operand).TryInst() != &inst) {
                    report(inst, fmt::format("stale use by {} at {}", use.user->GetOpcode(),
                                             use.operand));
                }
            }
        }
    }
    return problems;
}

namespace {

bool IsRegisterRead(Opcode op) {
    switch (op) {
    case Opcode::GetScalarRegister:
    case Opcode::GetVectorRegister:
    case Opcode::GetVirtualRegister:
    case Opcode::GetGotoVariable:
    case Opcode::GetScc:
    case Opcode::GetExec:
    case Opcode::GetVccLo:
    case Opcode::GetVccHi:
    case Opcode::GetM0:
        return true;
    default:
        return false;
    }
}

bool IsCarriedType(Type type) {
    switch (type) {
    case Type::U1:
    case Type::U32:
    case Type::U64:
    case Type::F32:
    case Type::U32x2:
    case Type::U32x3:
    case Type::U32x4:
        return true;
    default:
        return false;
    }
}

// Dominator sets by plain iteration: tests build small programs, so clarity wins over speed, and
// nothing of the program (its immediate dominators included) is touched.
std::map<const Block*, std::set<const Block*>> Dominators(std::span<Block* const> blocks) {
    std::map<const Block*, std::set<const Block*>> dom;
    std::set<const Block*> reachable;
    // Depth-first walk from the entry. A block may be pushed several times, but its successors are
    // followed only on the first visit, so loops end.
    std::vector<const Block*> stack{blocks.front()};
    while (!stack.empty()) {
        const Block* const block = stack.back();
        stack.pop_back();
        if (reachable.insert(block).second) {
            for (const Block* const succ : block->ImmSuccessors()) {
                stack.push_back(succ);
            }
        }
    }
    // Every block starts with the largest possible set and the iteration only removes members.
    // Starting from small sets would lose dominators in loops, because a back edge would bring in
    // a set that is not yet complete. As the sets only shrink, the loop terminates.
    for (const Block* const block : reachable) {
        dom[block] = reachable;
    }
    dom[blocks.front()] = {blocks.front()};
    bool changed = true;
    while (changed) {
        changed = false;
        for (const Block* const block : reachable) {
            if (block == blocks.front()) {
                continue;
            }
            // The full set is the neutral start for an intersection. With a diamond A to B and C,
            // both to D, the sets {A, B} and {A, C} meet in {A}, and adding D itself gives {A, D}.
            std::set<const Block*> next = reachable;
            for (const Block* const pred : block->ImmPredecessors()) {
                // An unreachable predecessor has no entry in the map; indexing with it would
                // create an empty set and wipe out the intersection.
                if (!reachable.contains(pred)) {
                    continue;
                }
                std::set<const Block*> meet;
                std::ranges::set_intersection(next, dom[pred], std::inserter(meet, meet.end()));
                next = std::move(meet);
            }
            next.insert(block);
            if (next != dom[block]) {
                dom[block] = std::move(next);
                changed = true;
            }
        }
    }
    return dom;
}

} // Anonymous namespace

std::string CheckSsa(std::span<Block* const> blocks, SsaForm form) {
    std::string problems;
    // The dominator computation reads the front block, so an empty span has to leave here.
    if (blocks.empty()) {
        return problems;
    }
    const auto report = [&problems](const Inst& inst, const std::string& what) {
        problems += fmt::format("{} @{}: {}\n", inst.GetOpcode(), fmt::ptr(&inst), what);
    };
    // Serves two purposes: a result without an entry is not linked in any of the given blocks, and
    // the stored index decides the order of two instructions in the same block.
    std::map<const Inst*, std::pair<const Block*, size_t>> position;
    for (Block* const block : blocks) {
        size_t index = 0;
        for (const Inst& inst : *block) {
            position[&inst] = {block, index++};
        }
    }
    const auto dom = Dominators(blocks);
    // A use in an unreachable block has no dominator set and counts as dominated, since no path
    // from the entry leads to it. A definition in an unreachable block does not dominate a
    // reachable use.
    const auto dominates = [&dom](const Block* a, const Block* b) {
        const auto it = dom.find(b);
        return it == dom.end() || it->second.contains(a);
    };
    for (Block* const block : blocks) {
        bool past_phis = false;
        size_t index = 0;
        for (const Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            if (form == SsaForm::Strict && IsRegisterRead(op)) {
                report(inst, "register read left in SSA form");
            }
            if (op == Opcode::UndefU8 || op == Opcode::UndefU16) {
                report(inst, "undefined value of a type without an undefined constant");
            }
            if (op != Opcode::Phi) {
                // Void instructions do not end the phi section, so a removed instruction between
                // two phis is accepted.
                past_phis = past_phis || op != Opcode::Void;
            } else {
                if (past_phis) {
                    report(inst, "phi after other instructions");
                }
                if (!IsCarriedType(inst.Type())) {
                    report(inst, fmt::format("phi of type {}", inst.Type()));
                }
                const auto preds = block->ImmPredecessors();
                if (inst.NumArgs() != preds.size()) {
                    report(inst, fmt::format("{} operands for {} predecessors", inst.NumArgs(),
                                             preds.size()));
                }
            }
            for (size_t arg = 0; arg < inst.NumArgs(); ++arg) {
                const Inst* const def = inst.Arg(arg).TryInst();
                const Block* use_block = block;
                size_t use_index = index;
                // A phi reads its operand at the end of the predecessor, not at its own position.
                // Using the block size as the index puts every instruction of that block before
                // the use, so a loop phi may name a value defined later in its own block, or even
                // itself.
                if (op == Opcode::Phi) {
                    use_block = inst.PhiBlock(arg);
                    use_index = use_block->size();
                    if (std::ranges::find(block->ImmPredecessors(), use_block) ==
                        block->ImmPredecessors().end()) {
                        report(inst, fmt::format("operand {} from a block that is not a "
                                                 "predecessor", arg));
                    }
                }
                if (!def) {
                    continue;
                }
                const auto found = position.find(def);
                if (found == position.end()) {
                    report(inst, fmt::format("argument {} is an unlinked {}", arg,
                                             def->GetOpcode()));
                    continue;
                }
                if (def->GetOpcode() == Opcode::Void) {
                    report(inst, fmt::format("argument {} is a removed instruction", arg));
                }
                const auto [def_block, def_index] = found->second;
                // Within one block the definition must come strictly earlier, which also rejects
                // an ordinary instruction that reads its own result. Across blocks the dominator
                // sets decide.
                const bool ok = def_block == use_block ? def_index < use_index
                                                       : dominates(def_block, use_block);
                if (!ok) {
                    report(inst, fmt::format("argument {} ({}) does not dominate its use", arg,
                                             def->GetOpcode()));
                }
            }
            ++index;
        }
    }
    return problems;
}

} // namespace Shader::IR::Test
