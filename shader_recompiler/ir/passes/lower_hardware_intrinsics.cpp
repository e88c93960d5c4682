/*
 * Rewrites three guest-specific operations into ones with a direct host equivalent: floating-point
 * class tests, bit counts limited to the lanes below the current one, and reads of the packed
 * ancillary input of pixel shaders. A single forward walk over the blocks dispatches on the
 * opcode. The class test and the bit count are handled on their own, while the ancillary read is
 * handled through its users, which may sit in other blocks.
 */
#include <vector>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Attribute;
using IR::Opcode;
using IR::Value;

// Picks a test by the groups of bits set in the mask, which must be a constant. Bits 0 and 1
// select the NaN test, bits 2 and 9 the infinity test, and bits 3 to 8 the finite test, expressed
// as neither NaN nor infinite. A mask that contains none of these groups whole is refused.
void LowerCmpClass(IR::Block& block, IR::Inst& inst) {
    const Value mask = inst.Arg(1);
    ASSERT_MSG(mask.IsImmediate(), "Unable to resolve compare operation");
    const u32 bits = mask.U32();
    // The one-argument tests keep the value; the mask argument goes with its use.
    const auto become = [&inst](Opcode op) {
        // The value is read before ClearArgs, which drops both operands so that the one-operand
        // opcode starts with an empty list.
        const Value x = inst.Arg(0);
        inst.ClearArgs();
        inst.ReplaceOpcode(op);
        inst.SetArg(0, x);
    };
    if ((bits & 3) == 3) {
        become(Opcode::FPIsNan32);
        return;
    }
    if ((bits & 0x204) == 0x204) {
        become(Opcode::FPIsInf32);
        return;
    }
    if ((bits & 0x1F8) == 0x1F8) {
        IR::IREmitter ir{block, IteratorOf(inst)};
        const IR::F32 x{inst.Arg(0)};
        const IR::U1 is_nan = ir.FPIsNan(x);
        const IR::U1 is_inf = ir.FPIsInf(x);
        inst.ReplaceUsesWith(ir.LogicalNot(ir.LogicalOr(is_nan, is_inf)));
        return;
    }
    UNREACHABLE();
}

void LowerMaskedBitCount(IR::Block& block, IR::Inst& inst) {
    IR::IREmitter ir{block, IteratorOf(inst)};
    // Argument 2 tells which 32-bit half of the lane mask is counted. For lane 35 the low word of
    // SubgroupLtMask is all ones and the high word is 0b111. Argument 1 is added on top, so a low
    // count can be chained into a high one.
    const bool high = inst.Arg(2).U1();
    const IR::U32 lanes_below = ir.GetAttributeU32(Attribute::SubgroupLtMask, high ? 1 : 0);
    inst.ReplaceUsesWith(ir.IAdd(ir.BitCount(ir.BitwiseAnd(IR::U32{inst.Arg(0)}, lanes_below)),
                                 IR::U32{inst.Arg(1)}));
}

// The ancillary input of pixel shaders packs the sample index (bits 8-11) and the render-target
// index (bits 16-26); extracts of those fields read the matching inputs.
void LowerPackedAncillary(IR::Inst& ancillary) {
    // The extracts are gathered before any is replaced, so the use list is not walked while it may
    // be changing.
    std::vector<IR::Inst*> extracts;
    for (const IR::Use& use : ancillary.Uses()) {
        IR::Inst* const user = use.user;
        if (user->GetOpcode() == Opcode::BitFieldUExtract && use.operand == 0 &&
            user->Arg(1).IsImmediate() && user->Arg(2).IsImmediate()) {
            extracts.push_back(user);
        }
    }
    for (IR::Inst* const extract : extracts) {
        IR::IREmitter ir{*extract->GetParent(), IteratorOf(*extract)};
        const u32 offset = extract->Arg(1).U32();
        const u32 count = extract->Arg(2).U32();
        const auto unhandled = [&] {
            UNREACHABLE_MSG("Unhandled bitfield extract from ancillary VGPR offset={}, bits={}",
                            offset, count);
        };
        if (offset <= 7) {
            unhandled();
        }
        Attribute attribute;
        u32 base;
        u32 width;
        // Ranges ending by bit 12 belong to the sample index, the others must lie within bits 16
        // to 26. Offset 18 with count 2 thus reads bits 2 and 3 of the render-target index, and a
        // range crossing from one field into the other is refused.
        if (offset + count <= 12) {
            attribute = Attribute::SampleIndex;
            base = 8;
            width = 4;
        } else {
            if (offset < 16 || offset + count > 27) {
                unhandled();
            }
            attribute = Attribute::RenderTargetIndex;
            base = 16;
            width = 11;
        }
        const IR::U32 field = ir.GetAttributeU32(attribute);
        if (offset == base && count == width) {
            extract->ReplaceUsesWith(field);
        } else {
            extract->ReplaceUsesWith(
                ir.BitFieldExtract(field, ir.Imm32(offset - base), ir.Imm32(count)));
        }
    }
    // Uses other than the extracts handled above read zero from here on.
    ancillary.ReplaceUsesWith(Value{0U});
}

} // Anonymous namespace

void LowerHardwareIntrinsics(IR::Program& program) {
    static constexpr IR::OpcodeSet LoweredOpcodes{Opcode::GetAttributeU32, Opcode::FPCmpClass32,
                                                  Opcode::MaskedBitCount32};
    for (IR::Block* const block : program.blocks) {
        if (!block->Opcodes().Intersects(LoweredOpcodes)) {
            continue;
        }
        for (auto it = block->begin(); it != block->end();) {
            IR::Inst& inst = *it;
            // The iterator moves on before the instruction is rewritten. Attribute reads inserted
            // for an ancillary extract may still be met later in the walk, but they name other
            // attributes and are passed over.
            ++it;
            switch (inst.GetOpcode()) {
            case Opcode::GetAttributeU32:
                if (inst.Arg(0).Attribute() == Attribute::PackedAncillary) {
                    LowerPackedAncillary(inst);
                }
                break;
            case Opcode::FPCmpClass32:
                LowerCmpClass(*block, inst);
                break;
            case Opcode::MaskedBitCount32:
                LowerMaskedBitCount(*block, inst);
                break;
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
