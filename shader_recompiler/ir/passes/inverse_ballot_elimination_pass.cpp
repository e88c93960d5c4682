/*
 * Replaces tests of the current lane's bit in a 64-bit wave mask with the boolean the mask was
 * made from. The pass first merges and folds instructions block by block while queuing the
 * InverseBallot instructions it meets, then the Eliminator drains that queue. A step moves a test
 * from a mask to the operands of the instruction that built it and queues the new tests, until a
 * Ballot, an undefined value or a constant of all zeros or all ones ends the chain. Tests on other
 * producers stay as they are.
 */
#include <unordered_map>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

// Works from a queue instead of recursing, so a mask that depends on itself through a loop phi
// still terminates: the phi's replacement is in the cache before the test on its back edge is
// looked at.
class Eliminator {
public:
    void Push(Inst* inst) {
        worklist.push_back(inst);
    }

    void Run() {
        while (!worklist.empty()) {
            Inst* const inst = worklist.back();
            worklist.pop_back();
            TrySimplify(*inst);
        }
    }

private:
    // Queues the test it emits, since that test's mask may come apart as well. Build can use the
    // result at once, because simplifying the test later redirects its uses.
    IR::U1 NewInverseBallot(IR::IREmitter& ir, const Value& mask) {
        const IR::U1 result = ir.InverseBallot(IR::U64{mask});
        worklist.push_back(result.Inst());
        return result;
    }

    void TrySimplify(Inst& inst) {
        // An instruction can turn Void while its pointer is still queued, so this check has to
        // come before the mask is read.
        if (inst.GetOpcode() == Opcode::Void) {
            return;
        }
        const Value mask = inst.Arg(0);
        if (mask.IsImmediate()) {
            if (mask.U64() == 0) {
                inst.ReplaceUsesWith(Value{false});
            } else if (mask.U64() == ~u64{0}) {
                inst.ReplaceUsesWith(Value{true});
            } else {
                // A mixed constant differs by lane: 0x5 is true for lanes 0 and 2 only. Such a
                // test is left in place.
                LOG_WARNING(Render_Recompiler, "Unhandled immediate argument {:#x} for InverseBallot",
                            mask.U64());
            }
            return;
        }
        Inst* const producer = mask.Inst();
        IR::Block* const block = producer->GetParent();
        switch (producer->GetOpcode()) {
        case Opcode::Ballot:
            inst.ReplaceUsesWith(producer->Arg(0));
            return;
        case Opcode::UndefU64:
            inst.ReplaceUsesWith(
                Value{&*block->PrependNewInst(IteratorOf(*producer), Opcode::UndefU1)});
            return;
        case Opcode::Phi:
        case Opcode::SelectU64:
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64:
        case Opcode::BitwiseNot64:
            break;
        default:
            return;
        }
        // Each producer is built at most once. Build only adds to the worklist and never touches
        // the cache, so the iterator stays valid across the call.
        auto [it, inserted] = cache.try_emplace(producer);
        if (inserted) {
            it->second = Build(*producer);
        }
        const Value replacement = it->second;
        // Iterates over a copy, because replacing users may change the producer's own use list.
        const std::vector<IR::Use> uses(producer->Uses().begin(), producer->Uses().end());
        for (const IR::Use& use : uses) {
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                use.user->ReplaceUsesWith(replacement);
            }
        }
    }

    Value Build(Inst& producer) {
        IR::Block* const block = producer.GetParent();
        // New code goes just before the producer, where its operands are already defined and from
        // where the result reaches the old tests.
        IR::IREmitter ir{*block, IteratorOf(producer)};
        switch (producer.GetOpcode()) {
        case Opcode::Phi: {
            Inst* const phi = &*block->PrependNewInst(IteratorOf(producer), Opcode::Phi);
            phi->SetFlags(IR::Type::U1);
            for (size_t i = 0; i < producer.NumArgs(); ++i) {
                IR::Block* const pred = producer.PhiBlock(i);
                // A phi operand has to be available on leaving its predecessor, so its test goes
                // at the end of that block and not beside the phi.
                IR::IREmitter pred_ir{*pred, pred->end()};
                phi->AddPhiOperand(pred, NewInverseBallot(pred_ir, producer.Arg(i)));
            }
            return Value{phi};
        }
        case Opcode::SelectU64: {
            const IR::U1 a = NewInverseBallot(ir, producer.Arg(1));
            const IR::U1 b = NewInverseBallot(ir, producer.Arg(2));
            return ir.Select(IR::U1{producer.Arg(0)}, a, b);
        }
        // Bitwise operations act on each lane's bit separately, so they become logical ones.
        // Ballot(x) & ~Ballot(y) turns into x && !y after the queued tests are resolved.
        case Opcode::BitwiseAnd64:
        case Opcode::BitwiseOr64:
        case Opcode::BitwiseXor64: {
            const IR::U1 a = NewInverseBallot(ir, producer.Arg(0));
            const IR::U1 b = NewInverseBallot(ir, producer.Arg(1));
            switch (producer.GetOpcode()) {
            case Opcode::BitwiseAnd64:
                return ir.LogicalAnd(a, b);
            case Opcode::BitwiseOr64:
                return ir.LogicalOr(a, b);
            default:
                return ir.LogicalXor(a, b);
            }
        }
        default:
            return ir.LogicalNot(NewInverseBallot(ir, producer.Arg(0)));
        }
    }

    std::vector<Inst*> worklist;
    std::unordered_map<Inst*, Value> cache;
};

} // Anonymous namespace

void InverseBallotEliminationPass(IR::Program& program) {
    // What the local CSE merges, what is folded below, and the masks themselves.
    static constexpr IR::OpcodeSet WorkedOpcodes{
        Opcode::BitCastU32F32,           Opcode::BitCastF32U32,
        Opcode::UnpackUint2x32,          Opcode::Ballot,
        Opcode::CompositeConstructU32x2, Opcode::CompositeConstructU32x3,
        Opcode::CompositeConstructU32x4, Opcode::PackUint2x32,
        Opcode::InverseBallot,
    };
    Eliminator eliminator;
    for (IR::Block* const block : program.blocks) {
        if (!block->Opcodes().Intersects(WorkedOpcodes)) {
            continue;
        }
        RunLocalCSE(*block);
        for (Inst& inst : *block) {
            switch (inst.GetOpcode()) {
            case Opcode::CompositeConstructU32x2:
            case Opcode::CompositeConstructU32x3:
            case Opcode::CompositeConstructU32x4:
            case Opcode::PackUint2x32:
                // Exactly the constant-propagation rules for these opcodes.
                ConstantPropagation(*block, inst);
                break;
            case Opcode::InverseBallot:
                eliminator.Push(&inst);
                break;
            default:
                break;
            }
        }
    }
    // Runs after the walk, since Build inserts into the producer's block and its predecessors,
    // which may be blocks other than the test's own.
    eliminator.Run();
}

} // namespace Shader::Optimization
