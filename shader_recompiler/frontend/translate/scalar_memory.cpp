/*
 * Turns scalar memory instructions into IR: constant loads through a two-register address, buffer
 * loads through a four-register descriptor, and the time counter. EmitScalarMemory picks the
 * handler by opcode and passes the number of dwords. Both load handlers build their base and dword
 * offset, then emit one read per dword and hand the result to WriteSgpr. An opcode outside the
 * switch goes to LogMissingOpcode, which marks the translation as failed.
 */
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/inst_info.h"

namespace Shader::Gcn {

namespace {

// The dword offset of a scalar load: the immediate, the literal, or an SGPR holding bytes.
IR::U32 LoadOffset(IR::IREmitter& ir, const GcnInst& inst) {
    const auto& smrd = inst.control.smrd;
    if (smrd.imm) {
        return ir.Imm32(static_cast<u32>(smrd.offset));
    }
    // This test must follow the immediate one: with the immediate bit set, the same number is a
    // plain offset.
    if (smrd.offset == static_cast<u32>(OperandField::LiteralConst)) {
        return ir.Imm32(inst.src[1].code);
    }
    const IR::U32 bytes = ir.GetScalarReg(static_cast<IR::ScalarReg>(smrd.offset));
    // A register holding 20 bytes gives dword 5; the two low bits are dropped.
    return IR::U32{ir.ShiftRightLogical(bytes, ir.Imm32(2u))};
}

// The first SGPR of the base: the encoding counts register pairs.
IR::ScalarReg LoadBase(const GcnInst& inst) {
    // An encoded 3 means the base starts at s6.
    return static_cast<IR::ScalarReg>(inst.src[0].code * 2);
}

} // Anonymous namespace

void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME:
        return S_MEMTIME(inst);
    default:
        return LogMissingOpcode(inst);
    }
}

void Translator::S_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const IR::ScalarReg base_reg = LoadBase(inst);
    const IR::Value base =
        ir.CompositeConstruct(ir.GetScalarReg(base_reg), ir.GetScalarReg(base_reg + 1));
    // Base and offset are read before the loop, so a destination overlapping them cannot change
    // the address of the later dwords.
    const IR::U32 offset = LoadOffset(ir, inst);
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))};
        WriteSgpr(dst + i, ir.ReadConst(base, index));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    const IR::ScalarReg base_reg = LoadBase(inst);
    const IR::Value descriptor =
        ir.CompositeConstruct(ir.GetScalarReg(base_reg), ir.GetScalarReg(base_reg + 1),
                              ir.GetScalarReg(base_reg + 2), ir.GetScalarReg(base_reg + 3));
    const IR::U32 offset = LoadOffset(ir, inst);
    IR::BufferInstInfo buffer_info{};
    // Translate has already added this instruction's length, so these are the low 16 bits of the
    // position after it.
    buffer_info.pc = pc & 0xFFFF;
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))};
        WriteSgpr(dst + i, ir.ReadConstBuffer(descriptor, index, buffer_info));
    }
}

void Translator::S_MEMTIME(const GcnInst& inst) {
    SetDst64(inst.dst[0], ir.Memtime());
}

} // namespace Shader::Gcn
