/*
 * Emulates 64-lane guest waves in compute shaders when the host subgroup has another size. Ballots
 * and lane reads are turned into an exchange through scratch shared memory placed after the
 * guest's own, with barriers between the steps, and masked bit counts are recomputed from the
 * local invocation index. Because the barriers must be reached by the whole workgroup, the pass
 * first works out which blocks run uniformly, then selects instructions, sizes the scratch area
 * and only then rewrites.
 */
#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;
using NodeType = IR::AbstractSyntaxNode::Type;

// One open if. The merge block pairs it with its EndIf, and the flag remembers whether it raised
// the divergence count, so that closing it takes back exactly what opening it added.
struct ConditionalScope {
    const IR::Block* merge;
    bool divergent;
};

// Searches backwards through the operands of a condition for a source that differs between
// invocations, namely the lane id or the local invocation id. A false result says only that
// neither was reached.
bool IsDivergentCondition(Inst* cond) {
    std::deque<Inst*> queue{cond};
    boost::container::small_vector<Inst*, 2> visited{cond};
    while (!queue.empty()) {
        Inst* const inst = queue.front();
        queue.pop_front();
        if (inst->GetOpcode() == Opcode::LaneId ||
            (inst->GetOpcode() == Opcode::GetAttributeU32 &&
             inst->Arg(0).Attribute() == IR::Attribute::LocalInvocationId)) {
            return true;
        }
        for (size_t i = inst->NumArgs(); i-- > 0;) {
            Inst* const arg = inst->Arg(i).TryInst();
            // The visited list ends the search when operands form a cycle, as they can through
            // phis, and keeps shared operands from being searched twice.
            if (arg && std::ranges::find(visited, arg) == visited.end()) {
                visited.push_back(arg);
                queue.push_back(arg);
            }
        }
    }
    return false;
}

// The blocks every invocation of the workgroup runs together, as far as the structure shows.
std::unordered_set<const IR::Block*> FindUniformBlocks(const IR::AbstractSyntaxList& list) {
    std::unordered_set<const IR::Block*> uniform;
    std::vector<ConditionalScope> scopes;
    std::vector<const IR::Block*> loops;
    u32 divergent_count = 0;
    for (const IR::AbstractSyntaxNode& node : list) {
        switch (node.type) {
        case NodeType::Block:
            // A block counts as uniform only outside every loop and every divergent if. Loops are
            // excluded whatever their condition, since invocations may run different numbers of
            // iterations.
            if (divergent_count == 0 && loops.empty()) {
                uniform.insert(node.data.block);
            }
            break;
        case NodeType::If: {
            Inst* const cond = node.data.if_node.cond.TryInst();
            // A condition without an instruction is an immediate, which is the same for all
            // invocations.
            const bool divergent = cond && IsDivergentCondition(cond);
            scopes.push_back({node.data.if_node.merge, divergent});
            divergent_count += divergent ? 1 : 0;
            break;
        }
        case NodeType::EndIf:
            ASSERT(!scopes.empty() && scopes.back().merge == node.data.end_if.merge);
            divergent_count -= scopes.back().divergent ? 1 : 0;
            scopes.pop_back();
            break;
        case NodeType::Loop:
            loops.push_back(node.data.loop.merge);
            break;
        case NodeType::Repeat:
            if (loops.empty() || loops.back() != node.data.repeat.merge) {
                // When the nesting does not add up, the empty set is returned: no block is then
                // taken as uniform, and no barrier is placed on a wrong guess. The check after the
                // loop does the same for scopes left open.
                return {};
            }
            loops.pop_back();
            break;
        default:
            break;
        }
    }
    if (!scopes.empty() || !loops.empty()) {
        return {};
    }
    return uniform;
}

// Tells whether the ballot's 64-bit mask is split into two halves, which is the form this pass
// lowers.
bool HasUnpackUser(const Inst& ballot) {
    for (const IR::Use& use : ballot.Uses()) {
        if (use.user->GetOpcode() == Opcode::UnpackUint2x32) {
            return true;
        }
    }
    return false;
}

// The Ballot a masked bit count reads through the unpacking of its mask, if any.
const Inst* FindBallotForMaskedBitCount(const Inst& count) {
    // Follows the chain count, extract, unpack, ballot backwards and gives null as soon as a link
    // has another opcode.
    const Inst* const extract = count.Arg(0).TryInst();
    if (!extract || extract->GetOpcode() != Opcode::CompositeExtractU32x2) {
        return nullptr;
    }
    const Inst* const unpack = extract->Arg(0).TryInst();
    if (!unpack || unpack->GetOpcode() != Opcode::UnpackUint2x32) {
        return nullptr;
    }
    const Inst* const ballot = unpack->Arg(0).TryInst();
    return ballot && ballot->GetOpcode() == Opcode::Ballot ? ballot : nullptr;
}

constexpr u32 AlignUp(u32 value, u32 alignment) {
    // A multiple stays as it is, and anything else moves up: 100 aligned to 64 gives 128. The
    // alignment must not be zero.
    return (value + alignment - 1) / alignment * alignment;
}

// The emulated 64-lane wave of an invocation is its local index / 64. Each wave owns an 8-byte
// slot pair in shared memory; the pair is built with atomics, so the result does not depend on
// how the host groups invocations into subgroups, whatever their size.
class Lowering {
public:
    Lowering(u32 base_) : base{base_} {}

    void Lower(Inst& inst) {
        IR::IREmitter ir{*inst.GetParent(), IteratorOf(inst)};
        const IR::U32 li = ir.GetAttributeU32(IR::Attribute::LocalInvocationIndex);
        switch (inst.GetOpcode()) {
        case Opcode::Ballot: {
            // Each slot holds 32 lanes in 4 bytes. Invocation 100 uses slot offset 12 (100 >> 5 =
            // 3) and bit 4, and its pair starts at offset 8, the second wave. Masking with ~7
            // finds the start of the pair only because base is a multiple of 8.
            const IR::U32 slot = ir.IAdd(ir.Imm32(base),
                                         ir.ShiftLeftLogical(ir.ShiftRightLogical(li, ir.Imm32(5U)),
                                                             ir.Imm32(2U)));
            const IR::U32 bit = ir.ShiftLeftLogical(ir.Imm32(1U), ir.BitwiseAnd(li, ir.Imm32(31U)));
            const IR::U32 pair = ir.BitwiseAnd(slot, ir.Imm32(~7U));
            // Both halves are cleared: a wave cut short by the workgroup size has no invocation
            // for its upper slot, whose bits must read as inactive lanes.
            (void)ir.SharedAtomicAnd(pair, ir.Imm32(0U), false);
            (void)ir.SharedAtomicAnd(ir.IAdd(pair, ir.Imm32(4U)), ir.Imm32(0U), false);
            // The clear must be complete before the first bit is set, or a late clear would erase
            // lanes that have already voted.
            ir.Barrier();
            (void)ir.SharedAtomicOr(slot, IR::U32{ir.Select(IR::U1{inst.Arg(0)}, bit, ir.Imm32(0U))},
                                    false);
            // All lanes must have set their bits before the mask is loaded.
            ir.Barrier();
            const Value mask = ir.LoadShared(64, false, pair);
            // All lowered instructions reuse the same slots, so every lane has to finish loading
            // before the next one clears them.
            ir.Barrier();
            inst.ReplaceUsesWith(mask);
            break;
        }
        case Opcode::ReadLane: {
            // Only the invocation whose lane number matches contributes its value; the others
            // combine zero into the cleared slot, so the slot ends up holding that value. With
            // lane 6, invocation 70 is the source for the second wave (70 & 63 = 6) and uses
            // offset 8. If a short last wave lacks the lane, the result is zero.
            const IR::U32 lane = IR::U32{inst.Arg(1)};
            const IR::U32 slot = ir.IAdd(ir.Imm32(base),
                                         ir.ShiftLeftLogical(ir.ShiftRightLogical(li, ir.Imm32(6U)),
                                                             ir.Imm32(3U)));
            const IR::U1 is_source =
                ir.IEqual(ir.BitwiseAnd(li, ir.Imm32(63U)), ir.BitwiseAnd(lane, ir.Imm32(63U)));
            (void)ir.SharedAtomicAnd(slot, ir.Imm32(0U), false);
            ir.Barrier();
            (void)ir.SharedAtomicOr(
                slot, IR::U32{ir.Select(is_source, IR::U32{inst.Arg(0)}, ir.Imm32(0U))}, false);
            ir.Barrier();
            const Value value = ir.LoadShared(32, false, slot);
            ir.Barrier();
            inst.ReplaceUsesWith(value);
            break;
        }
        default: {
            // A masked bit count, the one remaining opcode the caller selects. The mask has a bit
            // for every lane below this one: for lane 35 the low half is all ones and the high
            // half 0b111, and for lane 0 both are zero. It needs neither shared memory nor a
            // barrier, so it may also stand in non-uniform blocks.
            const bool high = inst.Arg(2).U1();
            const IR::U64 mask =
                ir.ISub(ir.ShiftLeftLogical(ir.Imm64(u64{1}), ir.BitwiseAnd(li, ir.Imm32(63U))),
                        ir.Imm64(u64{1}));
            const IR::U32 half{ir.CompositeExtract(ir.UnpackUint2x32(mask), high ? 1 : 0)};
            inst.ReplaceUsesWith(ir.IAdd(ir.BitCount(ir.BitwiseAnd(IR::U32{inst.Arg(0)}, half)),
                                         IR::U32{inst.Arg(1)}));
            break;
        }
        }
    }

private:
    // Byte offset of the first slot pair in shared memory, a multiple of 8.
    u32 base;
};

} // Anonymous namespace

void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    const auto& cs = runtime_info.hw.cs;
    const u32 invocations = NumInvocations(cs);
    const u32 subgroup = profile.subgroup_size;
    // A workgroup that one host subgroup holds entirely, and that is no wider than one guest
    // wave, needs nothing; any narrower subgroup splits a guest wave.
    if (program.info.hw_stage != HwStage::Compute || subgroup == 64 ||
        invocations <= std::min(subgroup, 64U)) {
        return;
    }
    static constexpr IR::OpcodeSet LoweredOpcodes{Opcode::ReadLane, Opcode::Ballot,
                                                  Opcode::MaskedBitCount32};
    if (!IR::MayHoldAny(program.blocks, LoweredOpcodes)) {
        return;
    }
    const auto uniform = FindUniformBlocks(program.syntax_list);
    // Instructions are collected first and rewritten afterwards, so the walk does not run over
    // blocks that are being changed.
    std::vector<Inst*> selected;
    for (IR::Block* const block : program.blocks) {
        const bool is_uniform = uniform.contains(block);
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            // Lane reads qualify only with a constant lane.
            if ((op == Opcode::ReadLane && inst.Arg(1).IsImmediate()) ||
                (op == Opcode::Ballot && HasUnpackUser(inst))) {
                if (is_uniform) {
                    selected.push_back(&inst);
                } else {
                    // Left as it is: a barrier that only some invocations reach could hang the
                    // workgroup.
                    LOG_WARNING(Render_Recompiler, "{} instruction in non uniform control flow", op);
                }
            } else if (op == Opcode::MaskedBitCount32) {
                const Inst* const ballot = FindBallotForMaskedBitCount(inst);
                // The count must agree with its ballot. If that ballot stays unlowered, its mask
                // follows the host's lanes, and counting by 64-lane position would not match it.
                if (!ballot || uniform.contains(ballot->GetParent())) {
                    selected.push_back(&inst);
                }
            }
        }
    }
    if (selected.empty()) {
        return;
    }
    // The scratch area starts at the next 8-byte boundary and has 8 bytes per wave. With 20 bytes
    // of guest memory and 100 invocations, base is 24 and the scratch size is 4 bytes of padding
    // plus 16 bytes for two waves.
    const u32 base = AlignUp(cs.shared_memory_size, 8);
    program.info.shared_memory_scratch_size =
        (base - cs.shared_memory_size) + AlignUp(invocations, 64) / 32 * 4;
    Lowering lowering{base};
    for (Inst* const inst : selected) {
        LOG_INFO(Render_Recompiler, "Lowering {} instruction for wave64", inst->GetOpcode());
        lowering.Lower(*inst);
    }
}

} // namespace Shader::Optimization
