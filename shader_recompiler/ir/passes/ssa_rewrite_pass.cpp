/*
 * Turns register reads and writes into direct SSA values. SsaRewritePass walks the blocks in
 * reverse post order; VisitInst records each write in the DefTable and replaces the uses of each
 * read with the value ReadVariable finds. Where paths join, ReadVariable leaves a phi without
 * operands in pending_phis. Once all writes are recorded, EvaluatePendingPhis fills the operands,
 * and ResolveTrivialPhis then removes phis that merge only one value. These three stages must run
 * in this order.
 */
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::RegTag;
using IR::RegType;
using IR::Type;
using IR::Value;

using ValueMap = std::unordered_map<Block*, Value>;

// Current definitions of the registers that have no slot in a block's SSA state.
struct DefTable {
    // Returns a reference that serves both reads and writes. Looking up a register without a slot
    // creates an empty Value for the block, so an empty Value has to mean that no definition is
    // known.
    Value& Def(Block* block, const RegTag& tag) {
        if (tag.HasSlot()) {
            return block->ssa_state.values[tag.Slot()];
        }
        switch (tag.type) {
        case RegType::GotoVariable:
            return goto_vars[tag.index][block];
        case RegType::VirtualReg:
            return reg_vars[Key(tag.reg)][block];
        default:
            UNREACHABLE();
        }
    }

    void SetDef(Block* block, const RegTag& tag, const Value& value) {
        Def(block, tag) = value;
    }

    // Packs the type into the upper and the index into the lower 32 bits, so equal indices of
    // different types stay separate. A type numbered 2 with index 5 gives 0x200000005.
    static u64 Key(const IR::VirtualReg& reg) {
        return (u64{static_cast<u32>(reg.type)} << 32) | reg.index;
    }

    std::unordered_map<u32, ValueMap> goto_vars;
    std::unordered_map<u64, ValueMap> reg_vars;
};

// The type a phi for this register is flagged with; it has to agree with the type of the opcode
// UndefOpcode picks for the same tag.
Type TypeOf(const RegTag& tag) {
    switch (tag.type) {
    case RegType::Scc:
    case RegType::Exec:
    case RegType::GotoVariable:
        return Type::U1;
    case RegType::VirtualReg:
        return tag.reg.type;
    default:
        return Type::U32;
    }
}

Opcode UndefOpcode(const RegTag& tag) {
    if (tag.type == RegType::VirtualReg) {
        switch (tag.reg.type) {
        case Type::U1:
            return Opcode::UndefU1;
        case Type::U32:
            return Opcode::UndefU32;
        case Type::U64:
            return Opcode::UndefU64;
        case Type::F32:
            return Opcode::UndefF32;
        case Type::U32x2:
            return Opcode::UndefU32x2;
        case Type::U32x3:
            return Opcode::UndefU32x3;
        case Type::U32x4:
            return Opcode::UndefU32x4;
        default:
            UNREACHABLE_MSG("Unknown virtual reg type {}", tag.reg.type);
        }
    }
    // The comparison with Scc covers scalar and vector registers, the two kinds numbered below it.
    if (tag.type < RegType::Scc || tag.type == RegType::VccLo || tag.type == RegType::VccHi ||
        tag.type == RegType::M0) {
        return Opcode::UndefU32;
    }
    if (tag.type == RegType::Scc || tag.type == RegType::Exec ||
        tag.type == RegType::GotoVariable) {
        return Opcode::UndefU1;
    }
    UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
}

class Pass {
public:
    void WriteVariable(const RegTag& tag, Block* block, const Value& value) {
        current_def.SetDef(block, tag, value);
    }

    // Finds the value a register holds in a block by climbing through single predecessors until it
    // meets a definition, a join or a block without predecessors. It loops instead of recursing,
    // so long chains of blocks cost no call stack.
    Value ReadVariable(const RegTag& tag, Block* block) {
        boost::container::small_vector<Block*, 8> visited;
        Value result;
        while (true) {
            if (const Value& def = current_def.Def(block, tag); !def.IsEmpty()) {
                result = def;
                break;
            }
            const auto preds = block->ImmPredecessors();
            // With one way in, the value is whatever the predecessor ends with, so no phi is
            // needed and the search moves up.
            if (preds.size() == 1) {
                visited.push_back(block);
                block = preds.front();
                continue;
            }
            if (preds.empty()) {
                // Nothing can have written the register before a block without predecessors, so
                // the read yields an undefined value.
                Inst* const undef = &*block->PrependNewInst(block->begin(), UndefOpcode(tag));
                result = Value{undef};
            } else {
                Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi);
                phi->SetFlags(TypeOf(tag));
                // The operands are looked up later, when only the phi is at hand, so it has to
                // carry its register with it.
                phi->SetRegTag(tag);
                pending_phis.push_back(phi);
                result = Value{phi};
            }
            // Recorded before the phi has operands: a lookup that comes back around a loop then
            // finds this phi and stops instead of creating another.
            current_def.SetDef(block, tag, result);
            break;
        }
        // Stores the result in the blocks passed on the way. If C leads up to B and B to A, where
        // the definition is, B and C now answer the next read at once.
        for (auto it = visited.rbegin(); it != visited.rend(); ++it) {
            current_def.SetDef(*it, tag, result);
        }
        return result;
    }

    // Runs after the whole walk because a predecessor along a loop's back edge is visited after
    // the loop header, and its writes are unknown until then.
    void EvaluatePendingPhis() {
        // Looking up operands can append new phis to this vector, so the loop goes by index and
        // checks the size again each time; iterators could be invalidated.
        for (size_t i = 0; i < pending_phis.size(); ++i) {
            Inst* const phi = pending_phis[i];
            Block* const block = phi->GetParent();
            for (Block* const pred : block->ImmPredecessors()) {
                const Value value = ReadVariable(phi->GetRegTag(), pred);
                phi->AddPhiOperand(pred, value);
            }
        }
    }

    // A phi is trivial if its operands, apart from itself, are one single value: phi(a, self, a)
    // becomes a, while phi(a, b) stays. Removing one can make the phis that used it trivial in
    // turn, hence the worklist.
    void ResolveTrivialPhis() {
        std::vector<Inst*> worklist = std::move(pending_phis);
        pending_phis.clear();
        while (!worklist.empty()) {
            Inst* const phi = worklist.back();
            worklist.pop_back();
            // The same phi can be queued several times, so an entry may already have been removed
            // when its turn comes.
            if (phi->GetOpcode() == Opcode::Void) {
                continue;
            }
            Value same;
            bool trivial = true;
            const Value self{phi};
            for (size_t i = 0; i < phi->NumArgs(); ++i) {
                const Value operand = phi->Arg(i);
                if (operand == same || operand == self) {
                    continue;
                }
                if (!same.IsEmpty()) {
                    trivial = false;
                    break;
                }
                same = operand;
            }
            if (!trivial) {
                continue;
            }
            Block* const block = phi->GetParent();
            // The phi had no operand other than itself, so no definition reaches it. The undefined
            // value goes behind the block's phis to keep them together at its head.
            if (same.IsEmpty()) {
                same = Value{&*block->PrependNewInst(FirstNonPhi(*block),
                                                     UndefOpcode(phi->GetRegTag()))};
            }
            // Users are queued before the replacement, since afterwards the phi has no uses left
            // from which to find them.
            for (const IR::Use& use : phi->Uses()) {
                if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                    worklist.push_back(use.user);
                }
            }
            phi->ReplaceUsesWith(same);
            Unlink(*phi);
        }
    }

    DefTable current_def;
    std::vector<Inst*> pending_phis;
};

// The default tag, of type None, tells VisitInst that the instruction is not a register read.
RegTag TagOfRead(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
        return RegTag{inst.Arg(0).ScalarReg()};
    case Opcode::GetVectorRegister:
        return RegTag{inst.Arg(0).VectorReg()};
    case Opcode::GetVirtualRegister:
        return RegTag{inst.Arg(0).VirtualReg()};
    case Opcode::GetGotoVariable:
        return RegTag{RegType::GotoVariable, inst.Arg(0).U32()};
    case Opcode::GetScc:
        return RegTag{RegType::Scc, 0};
    case Opcode::GetExec:
        return RegTag{RegType::Exec, 0};
    case Opcode::GetVccLo:
        return RegTag{RegType::VccLo, 0};
    case Opcode::GetVccHi:
        return RegTag{RegType::VccHi, 0};
    case Opcode::GetM0:
        return RegTag{RegType::M0, 0};
    default:
        return RegTag{};
    }
}

// A write stores its operand as the block's current definition, and a later write in the block
// overrides it. Since instructions are visited in order, a read sees just the writes before it.
// The write instructions themselves stay in the block.
void VisitInst(Pass& pass, Block* block, Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::SetScalarRegister:
        pass.WriteVariable(RegTag{inst.Arg(0).ScalarReg()}, block, inst.Arg(1));
        return;
    case Opcode::SetVectorRegister:
        pass.WriteVariable(RegTag{inst.Arg(0).VectorReg()}, block, inst.Arg(1));
        return;
    case Opcode::SetVirtualRegister:
        pass.WriteVariable(RegTag{inst.Arg(0).VirtualReg()}, block, inst.Arg(1));
        return;
    case Opcode::SetGotoVariable:
        pass.WriteVariable(RegTag{RegType::GotoVariable, inst.Arg(0).U32()}, block, inst.Arg(1));
        return;
    case Opcode::SetScc:
        pass.WriteVariable(RegTag{RegType::Scc, 0}, block, inst.Arg(0));
        return;
    case Opcode::SetExec:
        pass.WriteVariable(RegTag{RegType::Exec, 0}, block, inst.Arg(0));
        return;
    case Opcode::SetVccLo:
        pass.WriteVariable(RegTag{RegType::VccLo, 0}, block, inst.Arg(0));
        return;
    case Opcode::SetVccHi:
        pass.WriteVariable(RegTag{RegType::VccHi, 0}, block, inst.Arg(0));
        return;
    case Opcode::SetM0:
        pass.WriteVariable(RegTag{RegType::M0, 0}, block, inst.Arg(0));
        return;
    default:
        break;
    }
    const RegTag tag = TagOfRead(inst);
    if (tag.type == RegType::None) {
        return;
    }
    // The read stays too, but its users now refer to the found value directly.
    inst.ReplaceUsesWith(pass.ReadVariable(tag, block));
}

} // Anonymous namespace

void SsaRewritePass(IR::Program& program) {
    Pass pass;
    const auto& post_order = program.post_order_blocks;
    // In reverse post order a block comes after its predecessors, except those that reach it over
    // a back edge, so most reads find finished definitions above them.
    for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
        Block* const block = *it;
        // Phis and undefined values are inserted at the head of a block, behind the iterator, so
        // they do not disturb this walk.
        for (Inst& inst : *block) {
            VisitInst(pass, block, inst);
        }
    }
    pass.EvaluatePendingPhis();
    pass.ResolveTrivialPhis();
}

} // namespace Shader::Optimization
