#include <deque>
#include <unordered_set>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {

void DeadCodeEliminationPass(IR::Program& program) {
    std::unordered_set<IR::Inst*> live;
    std::deque<IR::Inst*> queue;
    // A backward walk removes a producer as soon as its last user went.
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->end(); it != block->begin();) {
            --it;
            IR::Inst& inst = *it;
            if (inst.MayHaveSideEffects()) {
                if (live.insert(&inst).second) {
                    queue.push_back(&inst);
                }
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = block->Instructions().erase(it);
            }
        }
    }
    while (!queue.empty()) {
        IR::Inst* const inst = queue.front();
        queue.pop_front();
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            IR::Inst* const arg = inst->Arg(i).TryInst();
            if (arg && live.insert(arg).second) {
                queue.push_back(arg);
            }
        }
    }
    // Whatever no side effect reaches, cycles of phis included, goes.
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            if (live.contains(&*it)) {
                ++it;
                continue;
            }
            it->Invalidate();
            it = block->Instructions().erase(it);
        }
    }
}

} // namespace Shader::Optimization
