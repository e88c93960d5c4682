/*
 * Rewrites 16-bit and 64-bit shared-memory loads and writes as 32-bit ones in compute shaders. The
 * pass first checks that such accesses may exist, then decides once for the whole program whether
 * 64-bit accesses stay, and only then walks the blocks. Replacements are emitted at the place of
 * the old instruction, which keeps the order of memory accesses. Without 64-bit atomics,
 * SharedMemoryToStoragePass finds a single type if it runs afterwards.
 */
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_util.h"

namespace Shader::Optimization {
namespace {

using IR::Opcode;

bool IsSharedAtomic64(Opcode op) {
    // Odd distances from SharedAtomicIAdd32 count as 64-bit, so the answer depends on the order in
    // which the opcodes are declared.
    return InRange(op, Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64) &&
           (static_cast<u32>(op) - static_cast<u32>(Opcode::SharedAtomicIAdd32)) % 2 == 1;
}

constexpr IR::OpcodeSet SharedAtomics =
    IR::OpcodeSet::Range(Opcode::SharedAtomicIAdd32, Opcode::SharedAtomicCmpSwap64);

bool HasSharedAtomic64(const IR::Program& program) {
    for (const IR::Block* const block : program.blocks) {
        // The block's opcode set is tested first to spare a scan of instructions that cannot
        // match.
        if (!block->Opcodes().Intersects(SharedAtomics)) {
            continue;
        }
        for (const IR::Inst& inst : *block) {
            if (IsSharedAtomic64(inst.GetOpcode())) {
                return true;
            }
        }
    }
    return false;
}

} // Anonymous namespace

// Devices that cannot view workgroup memory with several types get 32-bit accesses only; a
// 64-bit atomic anywhere types the memory as 64-bit, so 64-bit accesses then stay.
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile) {
    if (program.info.hw_stage != HwStage::Compute ||
        profile.supports_workgroup_explicit_memory_layout) {
        return;
    }
    static constexpr IR::OpcodeSet NarrowedOpcodes{Opcode::LoadSharedU16, Opcode::WriteSharedU16,
                                                   Opcode::LoadSharedU64, Opcode::WriteSharedU64};
    if (!IR::MayHoldAny(program.blocks, NarrowedOpcodes)) {
        return;
    }
    // One 64-bit atomic in any block decides for the whole program, so this is settled before the
    // first rewrite.
    const bool keep_64 = HasSharedAtomic64(program);
    for (IR::Block* const block : program.blocks) {
        if (!block->Opcodes().Intersects(NarrowedOpcodes)) {
            continue;
        }
        for (IR::Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            // keep_64 spares only the 64-bit accesses; 16-bit ones are narrowed either way.
            if (op != Opcode::LoadSharedU16 && op != Opcode::WriteSharedU16 &&
                ((op != Opcode::LoadSharedU64 && op != Opcode::WriteSharedU64) || keep_64)) {
                continue;
            }
            IR::IREmitter ir{*block, IteratorOf(inst)};
            const IR::U32 address{inst.Arg(0)};
            switch (op) {
            case Opcode::LoadSharedU16: {
                const IR::U32 aligned = ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCU));
                const IR::U32 word{ir.LoadShared(32, false, aligned)};
                // Bit 1 of the address picks the half of the word: address 6 reads the word at 4
                // and extracts from bit (6 & 2) * 8 = 16, while address 4 extracts from bit 0.
                const IR::U32 bit = ir.IMul(ir.BitwiseAnd(address, ir.Imm32(2U)), ir.Imm32(8U));
                inst.ReplaceUsesWith(
                    ir.UConvert(16, ir.BitFieldExtract(word, bit, ir.Imm32(16U))));
                break;
            }
            case Opcode::WriteSharedU16: {
                const IR::U32 value{ir.UConvert(32, IR::U16{inst.Arg(1)})};
                const IR::U32 bit = ir.IMul(ir.BitwiseAnd(address, ir.Imm32(2U)), ir.Imm32(8U));
                const IR::U32 aligned = ir.BitwiseAnd(address, ir.Imm32(0xFFFFFFFCU));
                // The word is read first so that its other 16 bits are written back as they were
                // loaded.
                const IR::U32 word{ir.LoadShared(32, false, aligned)};
                ir.WriteShared(32, ir.BitFieldInsert(word, value, bit, ir.Imm32(16U)), aligned);
                inst.Invalidate();
                break;
            }
            case Opcode::LoadSharedU64: {
                const IR::U32 next = ir.IAdd(address, ir.Imm32(4U));
                const IR::Value low = ir.LoadShared(32, false, address);
                const IR::Value high = ir.LoadShared(32, false, next);
                // The low half comes from the lower address and is component 0, the same layout
                // that the 64-bit write below uses.
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(low, high)));
                break;
            }
            // Only WriteSharedU64 gets here: the filter above lets four opcodes through, and the
            // other three have their own cases.
            default: {
                const IR::Value halves = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
                ir.WriteShared(32, ir.CompositeExtract(halves, 0), address);
                ir.WriteShared(32, ir.CompositeExtract(halves, 1), ir.IAdd(address, ir.Imm32(4U)));
                inst.Invalidate();
                break;
            }
            }
        }
    }
}

} // namespace Shader::Optimization
