/*
 * Replaces reads of a fixed lane with the value last written to that lane. ReadLaneEliminationPass
 * walks back from each read through the chain of lane writes. If the chain ends at a phi,
 * IsPossibleToEliminate must approve it before GetRealValue builds phis that carry the value of
 * that one lane. The new phis, and those whose operands changed, are gathered on the way, and the
 * trivial ones among them are removed at the end.
 */
#include <deque>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

using PhiMap = std::unordered_map<Inst*, Value>;

// The value most recently written into the lane along a chain of writes, or nothing.
std::optional<Value> SearchChain(Inst* inst, u32 lane, Inst*& end) {
    // For lane 3, WriteLane(WriteLane(p, x, 3), y, 5) skips the outer write and gives x. For lane
    // 7 it gives nothing and end is p. A write to a lane that is not immediate might hit the lane
    // sought, so the search gives up with end null.
    while (inst->GetOpcode() == Opcode::WriteLane) {
        const Value written_lane = inst->Arg(2);
        if (!written_lane.IsImmediate()) {
            end = nullptr;
            return std::nullopt;
        }
        if (written_lane.U32() == lane) {
            return inst->Arg(1);
        }
        inst = inst->Arg(0).TryInst();
        if (!inst) {
            end = nullptr;
            return std::nullopt;
        }
    }
    end = inst;
    return std::nullopt;
}

// Every path back from a phi must end at a write of the lane, an undefined value or a lane read
// (a value that is the same in every lane).
bool IsPossibleToEliminate(Inst* phi, u32 lane) {
    std::deque<Inst*> queue{phi};
    boost::container::small_vector<Inst*, 16> visited{phi};
    while (!queue.empty()) {
        Inst* end = nullptr;
        if (SearchChain(queue.front(), lane, end)) {
            queue.pop_front();
            continue;
        }
        queue.pop_front();
        if (!end) {
            return false;
        }
        const Opcode op = end->GetOpcode();
        if (op != Opcode::Phi && op != Opcode::UndefU32 && op != Opcode::ReadLane) {
            return false;
        }
        if (op == Opcode::ReadLane) {
            continue;
        }
        for (size_t i = end->NumArgs(); i-- > 0;) {
            Inst* const arg = end->Arg(i).TryInst();
            // Without the visited check, phis that feed each other round a loop would be queued
            // forever.
            if (arg && std::ranges::find(visited, arg) == visited.end()) {
                visited.push_back(arg);
                queue.push_back(arg);
            }
        }
    }
    return true;
}

// Call only after IsPossibleToEliminate has succeeded for the same lane, as the unchecked U32()
// and Inst() calls rely on it. For lane 3, p = (undef, WriteLane(p, x, 3)) gives a new phi (undef,
// x).
Value GetRealValue(PhiMap& map, Inst* inst, u32 lane) {
    while (inst->GetOpcode() == Opcode::WriteLane) {
        if (inst->Arg(2).U32() == lane) {
            return inst->Arg(1);
        }
        inst = inst->Arg(0).Inst();
    }
    // A value read from one lane is the same in every lane.
    if (inst->GetOpcode() == Opcode::UndefU32 || inst->GetOpcode() == Opcode::ReadLane) {
        return Value{inst};
    }
    ASSERT(inst->GetOpcode() == Opcode::Phi);
    if (const auto it = map.find(inst); it != map.end()) {
        return it->second;
    }
    IR::Block* const block = inst->GetParent();
    Inst* const phi = &*block->PrependNewInst(IteratorOf(*inst), Opcode::Phi);
    phi->SetFlags(IR::Type::U32);
    // Entered before the operands are visited, so a loop back to this phi finds the new one
    // instead of recursing without end.
    map.emplace(inst, Value{phi});
    std::vector<Value> operands;
    for (size_t i = 0; i < inst->NumArgs(); ++i) {
        const Value arg = inst->Arg(i);
        operands.push_back(arg.IsImmediate() ? arg : GetRealValue(map, arg.Inst(), lane));
    }
    for (size_t i = 0; i < operands.size(); ++i) {
        phi->AddPhiOperand(inst->PhiBlock(i), operands[i]);
    }
    return Value{phi};
}

void RemoveTrivialPhis(std::vector<Inst*>& candidates) {
    while (!candidates.empty()) {
        Inst* const phi = candidates.back();
        candidates.pop_back();
        // A phi can be listed more than once and be gone when its next entry comes up.
        if (phi->GetOpcode() == Opcode::Void) {
            continue;
        }
        const std::optional<Value> trivial = TrivialPhiValue(*phi);
        if (!trivial) {
            continue;
        }
        const Value same = *trivial;
        ASSERT(phi->GetParent() && !same.IsEmpty());
        // Phis that read this one may become trivial in turn. They are collected before
        // ReplaceUsesWith moves the uses away.
        for (const IR::Use& use : phi->Uses()) {
            if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                candidates.push_back(use.user);
            }
        }
        phi->ReplaceUsesWith(same);
        Unlink(*phi);
    }
}

} // Anonymous namespace

void ReadLaneEliminationPass(IR::Program& program) {
    PhiMap map;
    std::vector<Inst*> candidates;
    for (IR::Block* const block : program.blocks) {
        if (!block->Opcodes().Contains(Opcode::ReadLane)) {
            continue;
        }
        for (Inst& inst : *block) {
            if (inst.GetOpcode() != Opcode::ReadLane || !inst.Arg(1).IsImmediate()) {
                continue;
            }
            Inst* const source = inst.Arg(0).TryInst();
            if (!source) {
                continue;
            }
            const u32 lane = inst.Arg(1).U32();
            Inst* end = nullptr;
            std::optional<Value> result = SearchChain(source, lane, end);
            if (!result) {
                if (!end || end->GetOpcode() != Opcode::Phi || !IsPossibleToEliminate(end, lane)) {
                    continue;
                }
                result = GetRealValue(map, end, lane);
                for (const auto& [old_phi, created] : map) {
                    candidates.push_back(created.Inst());
                }
                // The entries hold for one lane only, and the next read may ask for another.
                map.clear();
            }
            for (const IR::Use& use : inst.Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi) {
                    candidates.push_back(use.user);
                }
            }
            inst.ReplaceUsesWith(*result);
        }
    }
    // Left to the end so that no phi is unlinked while blocks are still being walked.
    RemoveTrivialPhis(candidates);
}

} // namespace Shader::Optimization
