#pragma once

#include <unordered_map>
#include <utility>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

// Turns decoded GCN instructions into IR. Handlers read and write guest registers only through
// the operand accessors below.
//
// Only the operand accessors exist so far; the block translation and the instruction handlers
// are still to come, and with them the runtime information and device profile the translator
// will take. Until then the caller passes the shader's allocated VGPR count directly.
class Translator {
public:
    Translator(IR::Block& block, Info& info, u32 num_allocated_vgprs);

    // 16-bit half `op_sel` of a 32-bit operand (VOP3-encoded 16-bit instructions).
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    // Halves `op_sel` (low) and `op_sel_hi` (high) of a packed operand (VOP3P).
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    // A mixed-precision source: a whole 32-bit float, or a half when `op_sel_hi` is set.
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);
    // A 64-bit float from a register pair, the VCC pair, a constant or the literal.
    template <typename T = IR::F64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);

    // Writes 32 bits (after the output multiplier and clamp of F32 values).
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    // Writes the 16-bit result into half `op_sel` of the destination register.
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    // Packs a pair of 16-bit results into one 32-bit destination.
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);

    // A VGPR above the shader's own allocation, the same one for the same offset.
    [[nodiscard]] IR::VectorReg GetScratchVgpr(u32 offset);

    IR::IREmitter ir;
    Info& info;
    u32 next_vgpr_num;
    std::unordered_map<u32, IR::VectorReg> vgpr_map;
    u32 pc{};
};

} // namespace Shader::Gcn
