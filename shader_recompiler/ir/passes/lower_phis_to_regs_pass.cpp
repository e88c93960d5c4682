/*
 * Takes phis out of the program by routing their values through registers. A phi tagged with a
 * guest register becomes a load of that register, while an untagged one gets a fresh virtual
 * register that its predecessors write and its block reads. The register writes behind a tagged
 * phi are not recreated, so they must still be in place when this runs.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;
using IR::RegType;

// The tag must name a register; None is handled by the caller and would be refused here.
IR::Value LoadForRegType(IR::IREmitter& ir, const IR::RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
        return ir.GetScalarReg(tag.sreg);
    case RegType::VectorReg:
        return ir.GetVectorReg(tag.vreg);
    case RegType::Scc:
        return ir.GetScc();
    case RegType::Exec:
        return ir.GetExec();
    case RegType::VccLo:
        return ir.GetVccLo();
    case RegType::VccHi:
        return ir.GetVccHi();
    case RegType::M0:
        return ir.GetM0();
    case RegType::VirtualReg:
        return ir.GetVirtualReg(tag.reg);
    default:
        UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
    }
}

} // Anonymous namespace

void LowerPhisToRegsPass(IR::Program& program) {
    const auto& post_order = program.post_order_blocks;
    for (auto it = post_order.rbegin(); it != post_order.rend(); ++it) {
        IR::Block& block = **it;
        for (auto inst = block.begin(); inst != block.end(); ++inst) {
            if (inst->GetOpcode() == Opcode::Void) {
                continue;
            }
            if (inst->GetOpcode() != Opcode::Phi) {
                // Phis stand at the head of a block, with at most Void instructions among them, so
                // the first other opcode ends the search.
                break;
            }
            IR::Inst& phi = *inst;
            IR::IREmitter ir{block, inst};
            const IR::RegTag tag = phi.GetRegTag();
            IR::Value replacement;
            if (tag.type == RegType::None) {
                // Every untagged phi takes a new index, so no two share a register.
                const IR::VirtualReg reg{program.next_reg_index++, phi.Type()};
                for (size_t i = 0; i < phi.NumArgs(); ++i) {
                    IR::Block* const pred = phi.PhiBlock(i);
                    // The write goes at the end of the predecessor, after the argument has been
                    // computed. Phis that exchange values around a loop stay correct, because each
                    // register is read into its own value at the block head before it is written
                    // again.
                    IR::IREmitter pred_ir{*pred, pred->end()};
                    pred_ir.SetVirtualReg(reg, phi.Arg(i));
                }
                replacement = ir.GetVirtualReg(reg);
            } else {
                replacement = LoadForRegType(ir, tag);
            }
            phi.ReplaceUsesWith(replacement);
        }
    }
}

} // namespace Shader::Optimization
