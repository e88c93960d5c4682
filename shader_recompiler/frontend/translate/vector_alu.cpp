/*
 * Translates vector ALU instructions by table lookup. The first call to EmitVectorAlu joins the
 * row lists of the instruction families into one array indexed by opcode, and later calls use that
 * same array; handlers receive the translator as an argument, so the array holds no translation
 * state. The helpers below convert between a 64-bit lane mask and the bit of the current lane, for
 * carries and conditional moves.
 */
#include <array>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/vector_alu.h"

namespace Shader::Gcn {

namespace {

// V_NOP needs its empty handler: an opcode without a row is reported as missing.
constexpr VectorAluRow kMoveRows[] = {
    {Opcode::V_MOV_B32, Member<&Translator::V_MOV>},
    {Opcode::V_NOP, [](Translator&, const GcnInst&) {}},
    {Opcode::V_CNDMASK_B32, Member<&Translator::V_CNDMASK_B32>},
};

using VectorAluTable = std::array<VectorAluHandler, OP_MAP_END>;

// Slots start out null, which marks an opcode as unhandled and lets the assert catch a second row
// for the same opcode.
VectorAluTable BuildVectorAluTable() {
    VectorAluTable table{};
    const std::span<const VectorAluRow> families[] = {
        kMoveRows,
        VectorAluCompareRows(),
        VectorAluIntegerRows(),
        VectorAluFloatRows(),
        VectorAluPackedRows(),
    };
    for (const auto rows : families) {
        for (const VectorAluRow& row : rows) {
            const auto index = static_cast<u32>(row.opcode);
            ASSERT_MSG(index < table.size() && table[index] == nullptr,
                       "Vector ALU opcode {} has more than one handler", index);
            table[index] = row.handler;
        }
    }
    return table;
}

} // Anonymous namespace

void Translator::EmitVectorAlu(const GcnInst& inst) {
    static const VectorAluTable table = BuildVectorAluTable();
    const auto index = static_cast<u32>(inst.opcode);
    if (index < table.size() && table[index] != nullptr) {
        table[index](*this, inst);
        return;
    }
    LogMissingOpcode(inst);
}

// Falls back to VCC when the encoding names no third source.
IR::U64 Translator::GetThirdSourceMask(const GcnInst& inst) {
    if (inst.src_count == 3 && inst.src[2].field != OperandField::Undefined) {
        return GetSrc64<IR::U64>(inst.src[2]);
    }
    return ir.PackUint2x32(ir.CompositeConstruct(ir.GetVccLo(), ir.GetVccHi()));
}

IR::U32 Translator::GetCarryIn(const GcnInst& inst) {
    // With mask 0b101, lane 2 gets 1 and lane 1 gets 0.
    const IR::U64 mask = GetThirdSourceMask(inst);
    return IR::U32{ir.Select(ir.InverseBallot(mask), ir.Imm32(1u), ir.Imm32(0u))};
}

void Translator::SetCarryOut(const GcnInst& inst, const IR::U1& carry) {
    const IR::U64 mask = ir.Ballot(carry);
    if (inst.dst_count == 2) {
        SetDst64(inst.dst[1], mask);
        return;
    }
    const IR::Value halves = ir.UnpackUint2x32(mask);
    ir.SetVccLo(IR::U32{ir.CompositeExtract(halves, 0)});
    ir.SetVccHi(IR::U32{ir.CompositeExtract(halves, 1)});
}

void Translator::V_MOV(const GcnInst& inst) {
    SetDst(inst.dst[0], GetSrc<IR::F32>(inst.src[0]));
}

void Translator::V_CNDMASK_B32(const GcnInst& inst) {
    const IR::U64 mask = GetThirdSourceMask(inst);
    const IR::F32 src0 = GetSrc<IR::F32>(inst.src[0]);
    const IR::F32 src1 = GetSrc<IR::F32>(inst.src[1]);
    // A set mask bit picks src1, a clear one src0.
    SetDst(inst.dst[0], IR::U32F32{ir.Select(ir.InverseBallot(mask), src1, src0)});
}

} // namespace Shader::Gcn
