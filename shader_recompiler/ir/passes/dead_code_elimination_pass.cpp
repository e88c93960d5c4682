#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {

namespace {

// The live instructions carry the number of the run that marked them, so marking touches only
// the instruction and nothing is cleared between runs. Instructions start unmarked (0), and a
// thread's runs are numbered from 1; an instruction lives for one translation, far fewer runs
// than the numbers wrap after.
class LiveSet {
public:
    LiveSet() : run{NextRun()} {}

    // False when the instruction was already marked.
    bool Insert(IR::Inst* inst) const {
        if (inst->live_mark == run) {
            return false;
        }
        inst->live_mark = run;
        return true;
    }

    bool Contains(const IR::Inst* inst) const {
        return inst->live_mark == run;
    }

private:
    static u32 NextRun() {
        thread_local u32 last_run = 0;
        if (++last_run == 0) {
            last_run = 1;
        }
        return last_run;
    }

    u32 run;
};

} // Anonymous namespace

void DeadCodeEliminationPass(IR::Program& program) {
    const LiveSet live;
    // The order in which live instructions are visited does not change which ones are live.
    std::vector<IR::Inst*> pending;
    // A backward walk removes a producer as soon as its last user went.
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->end(); it != block->begin();) {
            --it;
            IR::Inst& inst = *it;
            if (inst.MayHaveSideEffects()) {
                if (live.Insert(&inst)) {
                    pending.push_back(&inst);
                }
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = block->Instructions().erase(it);
            }
        }
    }
    while (!pending.empty()) {
        IR::Inst* const inst = pending.back();
        pending.pop_back();
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            IR::Inst* const arg = inst->Arg(i).TryInst();
            if (arg && live.Insert(arg)) {
                pending.push_back(arg);
            }
        }
    }
    // Whatever no side effect reaches, cycles of phis included, goes.
    for (IR::Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            if (live.Contains(&*it)) {
                ++it;
                continue;
            }
            it->Invalidate();
            it = block->Instructions().erase(it);
        }
    }
}

} // namespace Shader::Optimization
