#pragma once

#include "common/types.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// Cursor over a shader's code words. Reads never pass m_end: guest code that ends in the middle of
// an instruction is rejected instead of read beyond its span.
class GcnCodeSlice {
public:
    GcnCodeSlice(const u32* ptr, const u32* end) : m_ptr{ptr}, m_end{end} {}

    bool atEnd() const {
        return m_ptr >= m_end;
    }
    std::size_t remaining() const {
        return atEnd() ? 0 : static_cast<std::size_t>(m_end - m_ptr);
    }
    u32 peekU32() const;
    u32 readU32();
    u64 readU64();

    const u32* m_ptr;
    const u32* m_end;
};

InstEncoding GetInstructionEncoding(u32 token);
u32 getEncodingLength(InstEncoding encoding);
u32 getOpMapOffset(InstEncoding encoding);
// Local index of a system opcode in its encoding's format table.
u32 mapEncodingOp(InstEncoding encoding, Opcode opcode);
// Instructions that carry a 32-bit literal no operand field names.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);

class GcnDecodeContext {
public:
    // Decodes the instruction at the cursor and moves the cursor past it.
    GcnInst decodeInstruction(GcnCodeSlice& code);

    static OperandField getOperandField(u32 code);
    static u32 getMimgModifier(Opcode opcode);

private:
    void decodeInstruction32(InstEncoding encoding, GcnCodeSlice& code);
    void decodeInstruction64(InstEncoding encoding, GcnCodeSlice& code);
    void updateInstructionMeta(InstEncoding encoding);
    void decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code);
    void decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& code);
    void decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& code);
    void repairOperandType();

    void decodeInstructionSOP1(u32 word);
    void decodeInstructionSOP2(u32 word);
    void decodeInstructionSOPC(u32 word);
    void decodeInstructionSOPK(u32 word);
    void decodeInstructionSOPP(u32 word);
    void decodeInstructionVOP1(u32 word);
    void decodeInstructionVOP2(u32 word);
    void decodeInstructionVOPC(u32 word);
    void decodeInstructionVINTRP(u32 word);
    void decodeInstructionSMRD(u32 word);
    void decodeInstructionVOP3(u64 word);
    void decodeInstructionVOP3P(u64 word);
    void decodeInstructionDS(u64 word);
    void decodeInstructionMUBUF(u64 word);
    void decodeInstructionMTBUF(u64 word);
    void decodeInstructionMIMG(u64 word);
    void decodeInstructionEXP(u64 word);

    // The instruction being decoded.
    GcnInst* m_instruction = nullptr;
};

} // namespace Shader::Gcn
