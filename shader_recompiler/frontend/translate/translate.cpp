#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

Translator::Translator(IR::Block& block, Info& info_, u32 num_allocated_vgprs)
    : ir{block}, info{info_}, next_vgpr_num{num_allocated_vgprs} {}

void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    IR::U32F32 result = value;
    if (value.Type() == IR::Type::F32) {
        if (operand.output_modifier.multiplier != 0.0f) {
            result = ir.FPMul(IR::F32{result}, ir.Imm32(operand.output_modifier.multiplier));
        }
        if (operand.output_modifier.clamp) {
            result = ir.FPSaturate(IR::F32{result});
        }
    }
    switch (operand.field) {
    case OperandField::ScalarGPR:
        ir.SetScalarReg(static_cast<IR::ScalarReg>(operand.code), result);
        break;
    case OperandField::VectorGPR:
        ir.SetVectorReg(static_cast<IR::VectorReg>(operand.code), result);
        break;
    case OperandField::VccLo:
        ir.SetVccLo(result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{result})
                                                   : IR::U32{result});
        break;
    case OperandField::VccHi:
        ir.SetVccHi(result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{result})
                                                   : IR::U32{result});
        break;
    case OperandField::M0:
        ir.SetM0(result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{result})
                                                : IR::U32{result});
        break;
    default:
        UNREACHABLE_MSG("Unknown field {}", static_cast<u32>(operand.field));
    }
}

IR::VectorReg Translator::GetScratchVgpr(u32 offset) {
    const auto it = vgpr_map.find(offset);
    if (it != vgpr_map.end()) {
        return it->second;
    }
    ASSERT_MSG(next_vgpr_num <= 255, "Out of VGPRs");
    const auto reg = static_cast<IR::VectorReg>(next_vgpr_num++);
    vgpr_map.emplace(offset, reg);
    return reg;
}

} // namespace Shader::Gcn
