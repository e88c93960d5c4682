#include "shader_recompiler/ir/dominance.h"

namespace Shader::IR {

namespace {
Block* Intersect(Block* a, Block* b) {
    while (a != b) {
        while (b->po_index < a->po_index) {
            b = b->immediate_dominator;
        }
        while (a->po_index < b->po_index) {
            a = a->immediate_dominator;
        }
    }
    return a;
}
} // Anonymous namespace

void ComputeDominators(const BlockList& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    entry->immediate_dominator = entry;

    bool changed = true;
    while (changed) {
        changed = false;
        for (auto it = post_order.rbegin() + 1; it != post_order.rend(); ++it) {
            Block* const block = *it;
            Block* new_idom = nullptr;
            for (Block* const pred : block->ImmPredecessors()) {
                // Not processed yet, or not reachable from the entry.
                if (!pred->immediate_dominator) {
                    continue;
                }
                new_idom = new_idom ? Intersect(pred, new_idom) : pred;
            }
            if (new_idom != block->immediate_dominator) {
                block->immediate_dominator = new_idom;
                changed = true;
            }
        }
    }
}

void ComputeDominanceFrontiers(const BlockList& post_order) {
    for (Block* const block : post_order) {
        if (block->ImmPredecessors().size() < 2) {
            continue;
        }
        for (Block* const pred : block->ImmPredecessors()) {
            // A predecessor that the entry cannot reach has no immediate dominator: it lies
            // outside the dominator tree and has no frontier to extend.
            Block* runner = pred;
            while (runner != block->immediate_dominator && runner->immediate_dominator) {
                runner->dominance_frontiers.push_back(block);
                runner = runner->immediate_dominator;
            }
        }
    }
}

} // namespace Shader::IR
