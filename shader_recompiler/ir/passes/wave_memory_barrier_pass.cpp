/*
 * Inserts workgroup barriers between buffer stores and later loads in compute shaders whose
 * workgroup does not fit into one host subgroup. MatchScopes pairs the openers and closers of the
 * syntax list, and a backward scan marks the positions after which nothing order-sensitive
 * follows. The main loop then walks the list with a stack of open scopes, and passes a block to
 * EmitWaveBarriers only if it lies in a uniform loop that loads from buffers and no enclosing
 * scope is divergent.
 */
#include <vector>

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

// The range test relies on the order in which the opcodes are declared; a load declared outside
// these bounds would go unnoticed.
bool IsBufferLoad(Opcode op) {
    return InRange(op, Opcode::LoadBufferU8, Opcode::LoadBufferFormatF32);
}

bool IsBufferStore(Opcode op) {
    return InRange(op, Opcode::StoreBufferU8, Opcode::StoreBufferFormatF32);
}

// Tells whether a block does anything whose order against other invocations can matter: barriers,
// image writes, append and consume, shared memory, buffer access and image atomics.
bool HasOrderedInst(const IR::Block& block) {
    for (const IR::Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        if (op == Opcode::Barrier || op == Opcode::WorkgroupMemoryBarrier ||
            op == Opcode::DeviceMemoryBarrier || op == Opcode::ImageWrite ||
            op == Opcode::DataAppend || op == Opcode::DataConsume ||
            InRange(op, Opcode::LoadSharedU16, Opcode::SharedAtomicCmpSwap64) ||
            InRange(op, Opcode::LoadBufferU8, Opcode::BufferAtomicFCmpSwap32) ||
            InRange(op, Opcode::ImageAtomicIAdd32, Opcode::ImageAtomicCmpSwap32)) {
            return true;
        }
    }
    return false;
}

struct Scope {
    // Index of the closing node; the scope still covers that node and is popped at the one after
    // it.
    size_t end;
    bool divergent;
    // Set for loops that are not divergent, never for an If.
    bool uniform_loop;
    // Whether a buffer load occurs anywhere between the loop's opener and closer, nested
    // constructs included.
    bool loop_loads;
};

// Matching If/EndIf and Loop/Repeat; empty when the list does not pair up.
std::vector<size_t> MatchScopes(const IR::AbstractSyntaxList& list) {
    const size_t n = list.size();
    // Nodes that open nothing keep n, which is no valid index.
    std::vector<size_t> end_of(n, n);
    std::vector<size_t> open;
    for (size_t i = 0; i < n; ++i) {
        const IR::AbstractSyntaxNode& node = list[i];
        if (node.type == NodeType::If || node.type == NodeType::Loop) {
            open.push_back(i);
        } else if (node.type == NodeType::EndIf || node.type == NodeType::Repeat) {
            if (open.empty()) {
                return {};
            }
            const IR::AbstractSyntaxNode& opener = list[open.back()];
            // Both the kind and the merge block must agree, so a closer belonging to another
            // construct counts as a mismatch.
            const bool matches =
                node.type == NodeType::EndIf
                    ? opener.type == NodeType::If &&
                          opener.data.if_node.merge == node.data.end_if.merge
                    : opener.type == NodeType::Loop &&
                          opener.data.loop.merge == node.data.repeat.merge;
            if (!matches) {
                return {};
            }
            end_of[open.back()] = i;
            open.pop_back();
        }
    }
    if (!open.empty()) {
        return {};
    }
    return end_of;
}

// Puts one barrier pair before the first load that follows a store, and one after the last store
// if no load comes behind it. For store, store, load, load, store this gives two: one before the
// first load and one at the end. Returns the number of pairs.
u32 EmitWaveBarriers(IR::Block& block) {
    u32 count = 0;
    bool pending = false;
    IR::Inst* last_store = nullptr;
    for (IR::Inst& inst : block) {
        const Opcode op = inst.GetOpcode();
        if (IsBufferLoad(op) && pending) {
            IR::IREmitter ir{block, IteratorOf(inst)};
            // The memory barrier orders the buffer accesses; the control barrier after it makes
            // the invocations wait for each other.
            ir.WorkgroupMemoryBarrier();
            ir.Barrier();
            ++count;
            pending = false;
        } else if (IsBufferStore(op)) {
            pending = true;
            last_store = &inst;
        }
    }
    // A load in another block or in the next iteration may read this store, so the pair follows
    // the last store directly.
    if (pending) {
        IR::IREmitter ir{block, std::next(IteratorOf(*last_store))};
        ir.WorkgroupMemoryBarrier();
        ir.Barrier();
        ++count;
    }
    return count;
}

} // Anonymous namespace

// Buffer data exchanged within a guest wave inside a loop every invocation runs alike needs a
// workgroup barrier once the wave is split over several host subgroups.
void WaveMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile) {
    const u32 invocations = NumInvocations(runtime_info.hw.cs);
    // If the host subgroup holds the whole workgroup, a guest wave cannot be spread over several
    // subgroups and nothing has to be inserted.
    if (!profile.wave_memory_barriers || program.info.hw_stage != HwStage::Compute ||
        profile.subgroup_size >= invocations) {
        return;
    }
    const IR::AbstractSyntaxList& list = program.syntax_list;
    const size_t n = list.size();
    const std::vector<size_t> end_of = MatchScopes(list);
    // Without a full pairing of scopes the nesting is unknown, so the program is left as it is.
    if (end_of.size() != n || n == 0) {
        return;
    }
    // Entry i is true if the nodes from i to the end are only ends of Ifs, returns, unreachable
    // nodes and blocks without ordered instructions. The extra entry n stands for the empty rest
    // and is true.
    std::vector<bool> inert_suffix(n + 1, false);
    inert_suffix[n] = true;
    // Runs backwards because each entry depends on the one after it. The condition tests i before
    // decrementing, so the unsigned index ends at 0 without wrapping.
    for (size_t i = n; i-- > 0;) {
        switch (list[i].type) {
        case NodeType::Block:
            inert_suffix[i] = inert_suffix[i + 1] && !HasOrderedInst(*list[i].data.block);
            break;
        case NodeType::EndIf:
        case NodeType::Return:
        case NodeType::Unreachable:
            inert_suffix[i] = inert_suffix[i + 1];
            break;
        default:
            inert_suffix[i] = false;
            break;
        }
    }
    const NodeSet divergent_loops = FindDivergentLoops(list, true);
    std::vector<Scope> scopes;
    u32 count = 0;
    for (size_t j = 0; j < n; ++j) {
        // Scopes nest, so the innermost one ends first and popping from the back is enough.
        while (!scopes.empty() && scopes.back().end < j) {
            scopes.pop_back();
        }
        const IR::AbstractSyntaxNode& node = list[j];
        switch (node.type) {
        case NodeType::If: {
            const size_t end = end_of[j];
            // An If with an inert remainder counts as not divergent, whatever its condition.
            // Testing end against n first keeps end + 1 within the n + 1 entries.
            const bool divergent = end < n && inert_suffix[end + 1]
                                       ? false
                                       : IsDivergentStrict(node.data.if_node.cond);
            scopes.push_back({end, divergent, false, false});
            break;
        }
        case NodeType::Loop: {
            const bool divergent = divergent_loops.contains(node.data.loop.merge);
            bool loads = false;
            // The scan for loads is skipped for divergent loops, as blocks inside them get no
            // barriers anyway.
            if (!divergent) {
                for (size_t k = j; k <= end_of[j] && k < n; ++k) {
                    if (list[k].type != NodeType::Block) {
                        continue;
                    }
                    for (const IR::Inst& inst : *list[k].data.block) {
                        loads = loads || IsBufferLoad(inst.GetOpcode());
                    }
                }
            }
            scopes.push_back({end_of[j], divergent, !divergent, loads});
            break;
        }
        case NodeType::Block: {
            bool divergent = false;
            const Scope* loop = nullptr;
            // The scopes run from outermost to innermost, so the last uniform loop seen is the
            // innermost one, while a single divergent scope at any depth rules the block out.
            for (const Scope& scope : scopes) {
                divergent = divergent || scope.divergent;
                if (scope.uniform_loop) {
                    loop = &scope;
                }
            }
            if (loop && !divergent && loop->loop_loads) {
                count += EmitWaveBarriers(*node.data.block);
            }
            break;
        }
        default:
            break;
        }
    }
    if (count > 0) {
        LOG_INFO(Render_Recompiler,
                 "Compute shader {:#x}: {} buffer memory barriers for {} invocations exchanging "
                 "data within GCN waves",
                 program.info.pgm_hash, count, invocations);
    }
}

} // namespace Shader::Optimization
