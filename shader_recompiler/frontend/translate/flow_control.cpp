/*
 * Translates the control instructions that remain once the program has been split into blocks:
 * reading the program counter, barriers and geometry shader messages. EmitFlowControl dispatches
 * by opcode, and many opcodes deliberately emit nothing.
 */
#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    // Branches and the end of the program are already the graph's blocks and edges.
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    // S_WAITCNT, like S_NOP, changes no register or memory, so it leaves no trace in the IR.
    case Opcode::S_WAITCNT:
        return;
    case Opcode::S_BARRIER:
        return S_BARRIER();
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    case Opcode::S_SETPRIO:
        LOG_WARNING(Render_Vulkan, "S_SETPRIO instruction!");
        return;
    case Opcode::S_TRAP:
        LOG_WARNING(Render_Vulkan, "S_TRAP instruction!");
        return;
    case Opcode::S_TTRACEDATA:
        LOG_WARNING(Render_Vulkan, "S_TTRACEDATA instruction!");
        return;
    default:
        UNREACHABLE();
    }
}

// Fills the register pair from dst on. The low word comes from the translator's current pc and the
// high word is zero.
void Translator::S_GETPC_B64(const GcnInst& inst) {
    const auto dst = static_cast<IR::ScalarReg>(inst.dst[0].code);
    WriteSgpr(dst, ir.GetPcLo(ir.Imm32(pc)));
    WriteSgpr(dst + 1, ir.Imm32(0u));
}

void Translator::S_BARRIER() {
    ir.Barrier();
}

void Translator::S_SENDMSG(const GcnInst& inst) {
    // The message is in bits 0 to 3 and the operation in bits 4 and 5: 0x22 is message 2 with
    // operation 2, which emits a vertex, and 0x12 ends the primitive.
    const u32 simm = static_cast<u32>(inst.control.sopp.simm);
    const u32 message = simm & 0xF;
    const u32 operation = (simm >> 4) & 0x3;
    constexpr u32 MessageGs = 2;
    constexpr u32 MessageGsDone = 3;
    switch (message) {
    case MessageGs:
        switch (operation) {
        case 0: // nop
            return;
        case 1: // cut
            return ir.EmitPrimitive();
        case 2: // emit
            return ir.EmitVertex();
        default: // emit and cut
            UNREACHABLE();
        }
    case MessageGsDone:
        return;
    default:
        UNREACHABLE();
    }
}

} // namespace Shader::Gcn
