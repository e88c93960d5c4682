/*
 * Adds barriers around LDS accesses in compute shaders for profiles that ask for them.
 * SharedMemoryBarrierPass walks the structured syntax list and counts in depth how many divergent
 * ifs and loops enclose the current node. Only blocks at depth 0 are handed to EmitBarrierInBlock,
 * because a barrier must be reached by the whole workgroup. An outermost divergent region gets one
 * barrier at the start of its merge block instead.
 */
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/divergence.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using NodeType = IR::AbstractSyntaxNode::Type;

// Within a block run by the whole workgroup together, a read after a write and a write after a
// read of LDS are separated by a barrier, and one closes the block.
u32 EmitBarrierInBlock(IR::Block& block) {
    enum class State { None, AfterRead, AfterWrite };
    State state = State::None;
    u32 count = 0;
    for (IR::Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        // An atomic whose flag bit 0 is set counts as neither read nor write and leaves the state
        // alone.
        const bool is_write =
            IsSharedWrite(op) || (IsSharedAtomic(op) && (inst.Flags<u32>() & 1) == 0);
        if (IsSharedLoad(op)) {
            // Write, load, load, write gives three barriers: before the first load, before the
            // second write and at the end of the block.
            if (state == State::AfterWrite) {
                IR::IREmitter{block, IteratorOf(inst)}.Barrier();
                ++count;
            }
            state = State::AfterRead;
        } else if (is_write) {
            if (state == State::AfterRead) {
                IR::IREmitter{block, IteratorOf(inst)}.Barrier();
                ++count;
            }
            state = State::AfterWrite;
        }
    }
    // The state is not carried into the next block, so a block with accesses closes with a
    // barrier. A state other than None also proves that the block is not empty, which std::prev
    // needs.
    if (state != State::None) {
        IR::IREmitter{block, std::prev(block.end())}.Barrier();
        ++count;
    }
    return count;
}

} // Anonymous namespace

void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                             const Profile& profile) {
    const auto& cs = runtime_info.hw.cs;
    if (program.info.hw_stage != HwStage::Compute || cs.shared_memory_size == 0 ||
        !profile.needs_lds_barriers) {
        return;
    }
    const u32 invocations = NumInvocations(cs);
    // Exactly 64 invocations go on without this. With the profile option set, 128 invocations on
    // subgroups of 64 do too, but 128 on subgroups of 128 do not.
    const bool multi_wave = invocations > 64 && profile.lds_barriers_multi_wave &&
                            profile.subgroup_size < invocations;
    if (invocations != 64 && !multi_wave) {
        return;
    }
    const auto divergent = [multi_wave](const IR::U1& cond) {
        return multi_wave ? IsDivergentStrict(cond) : IsDivergent(cond);
    };
    const NodeSet divergent_loops = FindDivergentLoops(program.syntax_list, multi_wave);
    NodeSet divergent_ifs;
    u32 depth = 0;
    u32 count = 0;
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case NodeType::EndIf:
            if (divergent_ifs.contains(node.data.end_if.merge)) {
                --depth;
            }
            break;
        case NodeType::If:
            if (divergent(node.data.if_node.cond)) {
                if (depth == 0) {
                    // The merge block lies outside the if, back at depth 0, so its barrier can be
                    // placed before the nested nodes are visited. A divergent if inside another
                    // divergent region gets none.
                    EmitBarrierAtBlockStart(*node.data.if_node.merge);
                    ++count;
                }
                divergent_ifs.insert(node.data.if_node.merge);
                ++depth;
            }
            break;
        case NodeType::Loop:
            if (divergent_loops.contains(node.data.loop.merge)) {
                ++depth;
            }
            break;
        case NodeType::Repeat:
            if (divergent_loops.contains(node.data.repeat.merge)) {
                // depth is unsigned, so a Repeat without its Loop would wrap it around.
                ASSERT(depth > 0);
                if (--depth == 0) {
                    EmitBarrierAtBlockStart(*node.data.repeat.merge);
                    ++count;
                }
            }
            break;
        case NodeType::Block:
            if (depth == 0) {
                count += EmitBarrierInBlock(*node.data.block);
            }
            break;
        default:
            break;
        }
    }
    if (count > 0 && multi_wave) {
        LOG_INFO(Render_Recompiler,
                 "Compute shader {:#x}: {} LDS barriers for {} invocations ({} bytes of LDS) "
                 "sharing data within GCN waves",
                 program.info.pgm_hash, count, invocations, cs.shared_memory_size);
    }
}

} // namespace Shader::Optimization
