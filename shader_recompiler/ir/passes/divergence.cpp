/*
 * Decides whether a branch condition can differ between invocations by searching the values it is
 * computed from, and uses the answer to find loops that invocations may leave at different times.
 * FindDivergentLoops runs one of two tests on each exit condition; both share the search in
 * ReachesSource and differ only in which instructions they accept as a source. The remaining
 * functions classify shared-memory opcodes and insert a barrier. Nothing is kept between calls.
 */
#include <deque>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Attribute;
using IR::Opcode;

bool IsAttributeRead(const IR::Inst& inst, std::initializer_list<Attribute> attributes) {
    if (inst.GetOpcode() != Opcode::GetAttributeU32) {
        return false;
    }
    // Argument 0 is read as an attribute only once the opcode is known, so the opcode test has to
    // come first.
    const Attribute attribute = inst.Arg(0).Attribute();
    return std::ranges::find(attributes, attribute) != attributes.end();
}

// Breadth-first over instruction operands (phi operands included), each instruction once.
template <typename Pred>
bool ReachesSource(const IR::U1& cond, Pred&& is_source) {
    IR::Inst* const start = cond.TryInst();
    // An immediate condition has no producing instruction, so it is the same for every invocation.
    if (!start) {
        return false;
    }
    std::deque<IR::Inst*> queue{start};
    std::unordered_set<IR::Inst*> visited{start};
    while (!queue.empty()) {
        IR::Inst* const inst = queue.front();
        queue.pop_front();
        if (is_source(*inst)) {
            return true;
        }
        for (size_t i = inst->NumArgs(); i-- > 0;) {
            // A loop phi can reach itself through its operands; the visited set is what makes the
            // search end.
            IR::Inst* const arg = inst->Arg(i).TryInst();
            if (arg && visited.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    return false;
}

} // Anonymous namespace

bool IsSharedLoad(Opcode op) {
    return op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
           op == Opcode::LoadSharedU64;
}

bool IsSharedWrite(Opcode op) {
    return op == Opcode::WriteSharedU16 || op == Opcode::WriteSharedU32 ||
           op == Opcode::WriteSharedU64;
}

bool IsSharedAtomic(Opcode op) {
    // A range test, so it depends on the shared atomics staying contiguous in the opcode
    // enumeration.
    return InRange(op, Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64);
}

bool IsVaryingSource(const IR::Inst& inst) {
    const Opcode op = inst.GetOpcode();
    if (IsSharedAtomic(op) || InRange(op, Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicFCmpSwap32) ||
        InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32)) {
        return true;
    }
    switch (op) {
    case Opcode::MaskedBitCount32:
    case Opcode::LaneId:
    case Opcode::QuadBroadcast:
    case Opcode::ReadFirstLane:
    case Opcode::ReadLane:
    case Opcode::WriteLane:
    case Opcode::Ballot:
    case Opcode::BallotFindLsb:
    case Opcode::DataAppend:
    case Opcode::DataConsume:
        return true;
    default:
        return IsAttributeRead(inst, {Attribute::GlobalInvocationId, Attribute::LocalInvocationId,
                                      Attribute::LocalInvocationIndex, Attribute::SubgroupLtMask});
    }
}

bool IsDivergent(const IR::U1& cond) {
    return ReachesSource(cond, [](const IR::Inst& inst) {
        return IsAttributeRead(inst, {Attribute::LocalInvocationId});
    });
}

bool IsDivergentStrict(const IR::U1& cond) {
    return ReachesSource(cond, [](const IR::Inst& inst) { return IsVaryingSource(inst); });
}

NodeSet FindDivergentLoops(const IR::AbstractSyntaxList& syntax_list, bool strict) {
    NodeSet merges;
    const auto divergent = [strict](const IR::U1& cond) {
        return strict ? IsDivergentStrict(cond) : IsDivergent(cond);
    };
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Repeat && divergent(node.data.repeat.cond)) {
            // Loops are keyed by merge block, which both node types carry, so a loop with several
            // divergent exits is entered once.
            merges.insert(node.data.repeat.merge);
        } else if (node.type == IR::AbstractSyntaxNode::Type::Break &&
                   divergent(node.data.break_node.cond)) {
            merges.insert(node.data.break_node.merge);
        }
    }
    return merges;
}

void EmitBarrierAtBlockStart(IR::Block& block) {
    // Phis have to stay at the head of their block, so the barrier goes in after the last of them.
    IR::IREmitter ir{block, FirstNonPhi(block)};
    ir.Barrier();
}

} // namespace Shader::Optimization
