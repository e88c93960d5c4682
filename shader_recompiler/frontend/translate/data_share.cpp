/*
 * Translates data share instructions, and the instructions that read or write a single lane of a
 * register, into IR. EmitDataShare picks a handler by opcode and passes width, pair form, stride
 * or return flag as plain arguments, so one handler serves a family of opcodes. The load, store
 * and atomic handlers add the instruction's offset to an address register and let the gds bit
 * choose the memory. In fragment shaders, loads and stores use scratch VGPRs instead. Swizzles and
 * the lane instructions touch no memory; a swizzle works out a source lane for each lane and emits
 * a shuffle.
 */
#include "common/assert.h"
#include "shader_recompiler/frontend/translate/resource_access.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

namespace {

// The 16-bit offset of the single-address forms.
u32 DsOffset(const GcnInst& inst) {
    // offset1 is the high byte and offset0 the low one: offset1 = 0x01 and offset0 = 0x10 give
    // 0x0110, which is 272 bytes. The pair forms must not use this value, because there the two
    // bytes are separate offsets.
    return static_cast<u32>(inst.control.ds.offset1 << 8 | inst.control.ds.offset0);
}

} // Anonymous namespace

// Adding a variant of an existing family takes only a case with the right flags. For DS_WRITE and
// DS_READ these are, in order, the width in bits, signedness, pair form and 64-element stride. An
// opcode without a case ends in LogMissingOpcode.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32:
        // The last argument says whether the atomic's result goes to the destination register. The
        // RTN opcodes pass true; the others pass false and leave inst.dst[0] alone.
        return DS_OP<IR::U32>(inst, AtomicOp::Add, false);
    case Opcode::DS_SUB_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Sub, false);
    case Opcode::DS_INC_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Inc, false);
    case Opcode::DS_DEC_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Dec, false);
    // Signedness is carried by the operation, not by the type: I32 forms map to Smin and Smax, U32
    // forms to Umin and Umax, and all of them work on IR::U32 values.
    case Opcode::DS_MIN_I32:
        return DS_OP<IR::U32>(inst, AtomicOp::Smin, false);
    case Opcode::DS_MAX_I32:
        return DS_OP<IR::U32>(inst, AtomicOp::Smax, false);
    case Opcode::DS_MIN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Umin, false);
    case Opcode::DS_MAX_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Umax, false);
    case Opcode::DS_AND_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::And, false);
    case Opcode::DS_OR_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::Or, false);
    case Opcode::DS_XOR_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::Xor, false);
    case Opcode::DS_ADD_RTN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Add, true);
    case Opcode::DS_SUB_RTN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Sub, true);
    case Opcode::DS_MIN_RTN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Umin, true);
    case Opcode::DS_MAX_RTN_U32:
        return DS_OP<IR::U32>(inst, AtomicOp::Umax, true);
    case Opcode::DS_AND_RTN_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::And, true);
    case Opcode::DS_OR_RTN_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::Or, true);
    case Opcode::DS_XOR_RTN_B32:
        return DS_OP<IR::U32>(inst, AtomicOp::Xor, true);
    case Opcode::DS_ADD_U64:
        return DS_OP<IR::U64>(inst, AtomicOp::Add, false);
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, false, true, false, inst);
    // The ST64 forms differ from the plain pair forms in the last flag alone, which makes each
    // offset byte count 64 elements instead of one.
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, false, true, true, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, false, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, false, true, true, inst);
    case Opcode::DS_CMPST_B32:
        return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_RTN_B32:
        return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_B64:
        return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B64:
        return DS_CMPST(64, true, inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_CONSUME:
        return DS_CONSUME(inst);
    case Opcode::DS_APPEND:
        return DS_APPEND(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

// DS_WRITE and DS_READ ask this before they look at the address; true means the value lives in a
// scratch VGPR and no memory access may be emitted. The assertion is reached in the fragment stage
// only, so other stages are free to use pairs, other widths and any offset. With offset0 required
// to be zero, offset1 = 2 is the slot at byte 512.
bool Translator::KeepsSharedMemoryInRegisters(int bit_size, bool is_pair, const GcnInst& inst) {
    if (info.hw_stage != Shader::HwStage::Fragment) {
        return false;
    }
    // A fragment shader has no workgroup to share with: its LDS dwords live in scratch VGPRs,
    // one per 256-byte-aligned offset.
    ASSERT_MSG(bit_size == 32 && !is_pair && inst.control.ds.offset0 == 0,
               "Unexpected shared memory offset alignment: {}", DsOffset(inst));
    return true;
}

// Gathers the value to be stored at the width the store expects. A 64-bit value takes its low word
// from reg and its high word from reg + 1; a 16-bit value keeps only the low half of reg.
IR::Value Translator::ReadSharedData(int bit_size, IR::VectorReg reg) {
    switch (bit_size) {
    case 64: {
        const IR::U32 low = ir.GetVectorReg(reg);
        const IR::U32 high = ir.GetVectorReg(reg + 1);
        return ir.PackUint2x32(ir.CompositeConstruct(low, high));
    }
    case 32:
        return ir.GetVectorReg(reg);
    case 16:
        return ir.UConvert(16, ir.GetVectorReg(reg));
    default:
        UNREACHABLE();
    }
}

// The counterpart of ReadSharedData for loaded values. The value must already have the IR type
// that belongs to bit_size, since each case wraps it as U64, U32 or U16 without converting.
void Translator::WriteSharedResult(int bit_size, IR::VectorReg reg, const IR::Value& value) {
    switch (bit_size) {
    case 64: {
        const IR::Value halves = ir.UnpackUint2x32(IR::U64{value});
        ir.SetVectorReg(reg, IR::U32{ir.CompositeExtract(halves, 0)});
        ir.SetVectorReg(reg + 1, IR::U32{ir.CompositeExtract(halves, 1)});
        return;
    }
    case 32:
        ir.SetVectorReg(reg, IR::U32{value});
        return;
    case 16:
        // A VGPR is 32 bits wide, so the loaded half is zero-extended: 0xFFFF arrives as
        // 0x0000FFFF and the old upper bits of the register are lost.
        ir.SetVectorReg(reg, IR::U32{ir.UConvert(32, IR::U16{value})});
        return;
    default:
        UNREACHABLE();
    }
}

// inst.src[0] is the byte address, inst.src[1] the first value and inst.src[2] the second, which
// only the pair forms read. A pair becomes two separate stores with the offset0 one first, so when
// both offsets are equal the second value is the one that remains.
void Translator::DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64,
                          const GcnInst& inst) {
    // Storing bits is the same for signed and unsigned values; the cast only keeps the unused
    // parameter from raising a warning.
    static_cast<void>(is_signed);
    const IR::VectorReg data0 = VectorOperand(inst.src[1]);
    if (KeepsSharedMemoryInRegisters(bit_size, is_pair, inst)) {
        // The address register plays no part here. The instruction's offset alone names the
        // scratch VGPR, and DS_READ finds the value again because it derives the register from the
        // offset in the same way.
        ir.SetVectorReg(GetScratchVgpr(DsOffset(inst)), ir.GetVectorReg(data0));
        return;
    }
    const IR::U32 addr = ir.GetVectorReg(VectorOperand(inst.src[0]));
    const bool is_gds = inst.control.ds.gds;
    if (!is_pair) {
        const IR::U32 address = IR::U32{ir.IAdd(addr, ir.Imm32(DsOffset(inst)))};
        ir.WriteShared(bit_size, ReadSharedData(bit_size, data0), address, is_gds);
        return;
    }
    // Pair offsets count elements, so they are scaled to bytes here. For 32-bit values with
    // stride64 the unit is 4 * 64 = 256, and offset0 = 3 adds 768 to the address. Every width
    // other than 32 is taken as 8 bytes, so a pair has to be 32 or 64 bits wide.
    const u32 unit = (bit_size == 32 ? 4u : 8u) * (stride64 ? 64u : 1u);
    const IR::U32 address0 = IR::U32{ir.IAdd(addr, ir.Imm32(unit * inst.control.ds.offset0))};
    ir.WriteShared(bit_size, ReadSharedData(bit_size, data0), address0, is_gds);
    const IR::U32 address1 = IR::U32{ir.IAdd(addr, ir.Imm32(unit * inst.control.ds.offset1))};
    ir.WriteShared(bit_size, ReadSharedData(bit_size, VectorOperand(inst.src[2])), address1,
                   is_gds);
}

// Mirrors DS_WRITE: the same scratch register path, the same address arithmetic, and results
// placed in consecutive VGPRs from dest on.
void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64,
                         const GcnInst& inst) {
    const IR::VectorReg dest = VectorOperand(inst.dst[0]);
    if (KeepsSharedMemoryInRegisters(bit_size, is_pair, inst)) {
        ir.SetVectorReg(dest, ir.GetVectorReg(GetScratchVgpr(DsOffset(inst))));
        return;
    }
    // The address is taken as an IR value before any result is written. A pair whose destination
    // overlaps the address register therefore still computes its second address from the original
    // value.
    const IR::U32 addr = ir.GetVectorReg(VectorOperand(inst.src[0]));
    const bool is_gds = inst.control.ds.gds;
    if (!is_pair) {
        const IR::U32 address = IR::U32{ir.IAdd(addr, ir.Imm32(DsOffset(inst)))};
        WriteSharedResult(bit_size, dest, ir.LoadShared(bit_size, is_signed, address, is_gds));
        return;
    }
    const u32 unit = (bit_size == 32 ? 4u : 8u) * (stride64 ? 64u : 1u);
    // A 64-bit value fills two VGPRs, so the second value of a pair starts at dest + 2; for 32-bit
    // pairs it goes to dest + 1.
    const s32 regs_per_value = bit_size == 64 ? 2 : 1;
    const IR::U32 address0 = IR::U32{ir.IAdd(addr, ir.Imm32(unit * inst.control.ds.offset0))};
    WriteSharedResult(bit_size, dest, ir.LoadShared(bit_size, is_signed, address0, is_gds));
    const IR::U32 address1 = IR::U32{ir.IAdd(addr, ir.Imm32(unit * inst.control.ds.offset1))};
    WriteSharedResult(bit_size, dest + regs_per_value,
                      ir.LoadShared(bit_size, is_signed, address1, is_gds));
}

// Emits one atomic read-modify-write on shared memory, with T giving the width of operand and
// result. The operation is always emitted; rtn decides only whether its result is copied to
// inst.dst[0].
template <typename T>
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool rtn) {
    const IR::U32 address =
        IR::U32{ir.IAdd(GetSrc<IR::U32>(inst.src[0]), ir.Imm32(DsOffset(inst)))};
    const bool is_gds = inst.control.ds.gds;
    // The operand is read at the point of use. The choice between one register and a register pair
    // has to be made at compile time, because the two branches return different IR types.
    const auto data = [&]() -> T {
        if constexpr (std::is_same_v<T, IR::U64>) {
            return GetSrc64<IR::U64>(inst.src[1]);
        } else {
            return GetSrc<IR::U32>(inst.src[1]);
        }
    };
    T result;
    switch (op) {
    case AtomicOp::Add:
        result = T{ir.SharedAtomicIAdd(address, data(), is_gds)};
        break;
    case AtomicOp::Sub:
        result = T{ir.SharedAtomicISub(address, data(), is_gds)};
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // One IR call covers both signs. The flag is true for Smin, where 0xFFFFFFFF counts as -1
        // and wins against 0; for Umin it is the largest value and loses.
        result = T{ir.SharedAtomicIMin(address, data(), op == AtomicOp::Smin, is_gds)};
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        result = T{ir.SharedAtomicIMax(address, data(), op == AtomicOp::Smax, is_gds)};
        break;
    case AtomicOp::And:
        result = T{ir.SharedAtomicAnd(address, data(), is_gds)};
        break;
    case AtomicOp::Or:
        result = T{ir.SharedAtomicOr(address, data(), is_gds)};
        break;
    case AtomicOp::Xor:
        result = T{ir.SharedAtomicXor(address, data(), is_gds)};
        break;
    case AtomicOp::Inc:
    case AtomicOp::Dec:
        // The wrapping increment and decrement exist for 32-bit values only.
        if constexpr (std::is_same_v<T, IR::U32>) {
            result = op == AtomicOp::Inc ? ir.SharedAtomicInc<T>(address, is_gds)
                                         : ir.SharedAtomicDec<T>(address, is_gds);
            break;
        }
        UNREACHABLE();
    default:
        UNREACHABLE();
    }
    if (rtn) {
        // SetDst takes 32-bit values and SetDst64 takes 64-bit ones, so the branch that does not
        // fit T must be dropped at compile time.
        if constexpr (std::is_same_v<T, IR::U64>) {
            SetDst64(inst.dst[0], result);
        } else {
            SetDst(inst.dst[0], result);
        }
    }
}

// The template body is in this source file, so other source files can link only against the widths
// instantiated here.
template void Translator::DS_OP<IR::U32>(const GcnInst&, AtomicOp, bool);
template void Translator::DS_OP<IR::U64>(const GcnInst&, AtomicOp, bool);

// Emits a compare-and-swap at either width. The swap happens whether or not rtn is set; the flag
// only controls whether the previous memory value is written to the destination.
void Translator::DS_CMPST(int bit_size, bool rtn, const GcnInst& inst) {
    const IR::U32 address =
        IR::U32{ir.IAdd(GetSrc<IR::U32>(inst.src[0]), ir.Imm32(DsOffset(inst)))};
    const bool is_gds = inst.control.ds.gds;
    // The first data operand is the value compared with, the second the value stored.
    if (bit_size == 64) {
        const IR::U64 compare = GetSrc64<IR::U64>(inst.src[1]);
        const IR::U64 value = GetSrc64<IR::U64>(inst.src[2]);
        // The IR call takes the new value before the compare value, the reverse of the
        // instruction's operand order. Both have the same type, so the compiler would not notice
        // if they were exchanged.
        const IR::U32U64 previous = ir.SharedAtomicCmpSwap(address, value, compare, is_gds);
        if (rtn) {
            SetDst64(inst.dst[0], IR::U64{previous});
        }
        return;
    }
    const IR::U32 compare = GetSrc<IR::U32>(inst.src[1]);
    const IR::U32 value = GetSrc<IR::U32>(inst.src[2]);
    const IR::U32U64 previous = ir.SharedAtomicCmpSwap(address, value, compare, is_gds);
    if (rtn) {
        SetDst(inst.dst[0], IR::U32{previous});
    }
}

// Produces the dword index that DataAppend and DataConsume take. A base of 0x100 in M0 and an
// offset of 8 give byte address 0x108 and index 0x42; the lowest two address bits are dropped by
// the shift.
IR::U32 Translator::GdsCounterIndex(const GcnInst& inst) {
    // Bits 16 to 31 of M0 hold the byte address of the counter block.
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    const IR::U32 address = IR::U32{ir.IAdd(base, ir.Imm32(DsOffset(inst)))};
    return IR::U32{ir.ShiftRightLogical(address, ir.Imm32(2u))};
}

// Append and consume have no address or data operand: the counter comes from M0 and the offset,
// and the IR operation's result is all that reaches a register.
void Translator::DS_APPEND(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataAppend(GdsCounterIndex(inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataConsume(GdsCounterIndex(inst)));
}

// Gives each lane the source value of another lane. Bit 15 of the offset selects the mode, quad
// permute when set and bit masks when clear. Both modes first look for a pattern that has its own
// IR operation and otherwise compute the source lane at run time for a general Shuffle.
void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const u32 offset = DsOffset(inst);
    const IR::U32 src = GetSrc<IR::U32>(inst.src[0]);
    if (offset & 0x8000) {
        // Quad permute: four 2-bit lane selects, lane 0's in the lowest bits.
        const u32 selects = inst.control.ds.offset0;
        // These four bytes repeat one select for all four lanes, which makes the permute a
        // broadcast. 0xAA is 10 10 10 10 in binary, so every lane reads lane 2 of its quad, and
        // the low two bits are enough to name it.
        if (selects == 0x00 || selects == 0x55 || selects == 0xAA || selects == 0xFF) {
            SetDst(inst.dst[0], ir.QuadBroadcast(src, ir.Imm32(selects & 3)));
            return;
        }
        // Lane n of a quad finds its 2-bit select at bit 2 * n. With selects = 0x1B, lane 5 is
        // number 1 in its quad, shifts by 2 and gets select 2; joined with the quad's first lane,
        // 4, it reads lane 6.
        const IR::U32 lane = ir.LaneId();
        const IR::U32 shift = IR::U32{
            ir.ShiftLeftLogical(IR::U32{ir.BitwiseAnd(lane, ir.Imm32(3u))}, ir.Imm32(1u))};
        const IR::U32 select = ir.BitFieldExtract(ir.Imm32(selects), shift, ir.Imm32(2u));
        const IR::U32 quad = IR::U32{ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFFCu))};
        SetDst(inst.dst[0], ir.Shuffle(src, IR::U32{ir.BitwiseOr(quad, select)}));
        return;
    }
    // Bit masks applied to the lane number within each group of 32 lanes.
    const u32 and_mask = offset & 0x1F;
    // Each mask is 5 bits wide, enough to number 32 lanes: the and mask sits at bit 0 of the
    // offset, the or mask at bit 5 and the xor mask at bit 10.
    const u32 or_mask = (offset >> 5) & 0x1F;
    const u32 xor_mask = (offset >> 10) & 0x1F;
    // A full and mask with no or bits leaves only the xor. An xor_mask of 1, for example, makes
    // lanes 0 and 1 trade values, and likewise 2 and 3.
    if (or_mask == 0 && and_mask == 0x1F) {
        SetDst(inst.dst[0], ir.ShuffleXor(src, ir.Imm32(xor_mask)));
        return;
    }
    // The masks must be applied in the order and, or, xor, since they may cover the same bits.
    // With and_mask = 0x1E, or_mask = 1 and xor_mask = 0, lane 38 is number 6 in its group,
    // becomes 7, and reads lane 32 + 7 = 39.
    const IR::U32 lane = ir.LaneId();
    const IR::U32 in_group = IR::U32{ir.BitwiseAnd(lane, ir.Imm32(0x1Fu))};
    const IR::U32 masked = IR::U32{ir.BitwiseAnd(in_group, ir.Imm32(and_mask | 0xE0u))};
    const IR::U32 ored = IR::U32{ir.BitwiseOr(masked, ir.Imm32(or_mask))};
    const IR::U32 index = IR::U32{ir.BitwiseXor(ored, ir.Imm32(xor_mask))};
    // The group bits stay out of the masking and are joined again at the end, so a lane always
    // reads from its own group of 32.
    const IR::U32 group = IR::U32{ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFE0u))};
    SetDst(inst.dst[0], ir.Shuffle(src, IR::U32{ir.BitwiseOr(index, group)}));
}

void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.ReadFirstLane(GetSrc<IR::U32>(inst.src[0])));
}

void Translator::V_READLANE_B32(const GcnInst& inst) {
    // A lane can only be picked out of a vector register, the kind that holds a separate value for
    // each lane.
    ASSERT(inst.src[0].field == OperandField::VectorGPR);
    const IR::U32 value = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 lane = GetSrc<IR::U32>(inst.src[1]);
    SetDst(inst.dst[0], ir.ReadLane(value, lane));
}

// The destination is also an input: WriteLane replaces one lane, and the others have to keep what
// the register held before.
void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    const IR::U32 old_value = GetSrc<IR::U32>(inst.dst[0]);
    const IR::U32 value = GetSrc<IR::U32>(inst.src[0]);
    const IR::U32 lane = GetSrc<IR::U32>(inst.src[1]);
    ir.SetVectorReg(VectorOperand(inst.dst[0]), ir.WriteLane(old_value, value, lane));
}

} // namespace Shader::Gcn
