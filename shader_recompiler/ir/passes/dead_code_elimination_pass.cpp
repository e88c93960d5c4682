#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {

namespace {

// The live instructions: an open-addressed table of addresses sized for the whole program once,
// so that marking an instruction allocates nothing (a node-based set allocated once per
// instruction, which cost more than the rest of the pass).
class LiveSet {
public:
    explicit LiveSet(size_t instructions) {
        Resize(std::bit_ceil(std::max<size_t>(instructions * 2, 16)));
    }

    // False when the instruction was already marked.
    bool Insert(const IR::Inst* inst) {
        for (size_t slot = Slot(inst);; slot = (slot + 1) & mask) {
            if (slots[slot] == inst) {
                return false;
            }
            if (slots[slot] == nullptr) {
                slots[slot] = inst;
                // Arguments may lie in blocks the size was not counted from: kept at most
                // half full.
                if (++count * 2 > slots.size()) {
                    Resize(slots.size() * 2);
                }
                return true;
            }
        }
    }

    bool Contains(const IR::Inst* inst) const {
        for (size_t slot = Slot(inst);; slot = (slot + 1) & mask) {
            if (slots[slot] == inst) {
                return true;
            }
            if (slots[slot] == nullptr) {
                return false;
            }
        }
    }

private:
    void Resize(size_t capacity) {
        std::vector<const IR::Inst*> old = std::move(slots);
        slots.assign(capacity, nullptr);
        mask = capacity - 1;
        shift = 64 - static_cast<u32>(std::countr_zero(capacity));
        for (const IR::Inst* const inst : old) {
            if (inst != nullptr) {
                size_t slot = Slot(inst);
                while (slots[slot] != nullptr) {
                    slot = (slot + 1) & mask;
                }
                slots[slot] = inst;
            }
        }
    }

    size_t Slot(const IR::Inst* inst) const {
        const u64 bits = static_cast<u64>(reinterpret_cast<std::uintptr_t>(inst));
        return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift) & mask;
    }

    std::vector<const IR::Inst*> slots;
    size_t mask{};
    size_t count{};
    u32 shift{};
};

} // Anonymous namespace

void DeadCodeEliminationPass(IR::Program& program) {
    size_t instructions = 0;
    for (IR::Block* const block : program.post_order_blocks) {
        instructions += block->Instructions().size();
    }
    LiveSet live{instructions};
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
