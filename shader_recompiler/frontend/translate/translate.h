#pragma once

#include <array>
#include <bitset>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader {
struct Info;
struct Pools;
struct Profile;
struct RuntimeInfo;
namespace IR {
struct Program;
}
} // namespace Shader

namespace Shader::Gcn {

class CFG;

enum class NegateMode : u32 {
    None = 0,
    Src1 = 1,   // the second operand is inverted before the operation
    Result = 2, // the result is inverted
};

enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

// How the translation of an instruction uses SCC: not at all, by overwriting it without reading
// it first, or by possibly reading it (as an operand, implicitly, or for an instruction whose use
// is not known).
enum class SccAccess : u8 {
    None,
    Write,
    Read,
};
SccAccess GetSccAccess(const GcnInst& inst);

// Turns the decoded GCN instructions of one shader into IR, one GCN block into one IR block.
// One translator serves one translation on one thread. Handlers are named after the GCN opcode
// (or family) they translate and touch guest registers only through the operand accessors.
//
// Each instruction family lives in its own file: scalar_alu.cpp, scalar_memory.cpp,
// flow_control.cpp, export_depth.cpp and translate.cpp (core and operand access) here;
// vector_alu*.cpp for the vector ALU; vector_memory*.cpp, image*.cpp, data_share*.cpp,
// vector_interpolation.cpp and export.cpp for memory, data share, interpolation and exports.
class Translator {
public:
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    // Translates the instructions of one GCN block, which start at `pc`, into `block`; a
    // conditional block ends with a reference to its branch condition.
    void Translate(IR::Block* block, u32 pc, IR::Condition cond, std::span<const GcnInst> inst_list);
    // Dispatches one instruction to its category's emitter.
    void TranslateInstruction(const GcnInst& inst);
    // Gives the guest registers their initial values at the start of `first_block`.
    void EmitPrologue(IR::Block* first_block);
    // Expands the S_SWAPPC_B64 that calls the vertex fetch shader into attribute reads.
    void EmitFetch(const GcnInst& inst);

    // Category emitters. An opcode the emitter does not know goes to LogMissingOpcode.
    void EmitScalarAlu(const GcnInst& inst);
    void EmitSOPK(const GcnInst& inst);
    void EmitSOPC(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);

    // Emits SCC = compute() unless nothing can read that value.
    template <typename Compute>
    void WriteScc(Compute&& compute) {
        if (scc_live) {
            ir.SetScc(compute());
        }
    }

    // Logs an opcode no handler knows and marks the translation failed; translation goes on so
    // that every unknown opcode of the shader is reported.
    void LogMissingOpcode(const GcnInst& inst);

    // Scalar ALU.
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_ADD_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_ADDK_I32(const GcnInst& inst);
    void S_MULK_I32(const GcnInst& inst);
    void S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    // Also the handler of the vector V_FFBH_U32.
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_BITSET_B32(const GcnInst& inst, u32 bit_value);
    void S_BITSET_B64(const GcnInst& inst, u32 bit_value);
    void S_ABS_I32(const GcnInst& inst);
    void S_MOVK(const GcnInst& inst, bool is_conditional);
    void S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst);

    // Scalar memory.
    void S_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_MEMTIME(const GcnInst& inst);

    // Program flow and messages.
    void S_GETPC_B64(const GcnInst& inst);
    void S_BARRIER();
    void S_SENDMSG(const GcnInst& inst);

    // The MRTZ export: depth, stencil reference and sample mask.
    void ExportDepth(const GcnInst& inst);

    // Vector ALU handlers (vector_alu*.cpp), called by the dispatch rows of their family files
    // with the rows' leading arguments.
    IR::U32 GetCarryIn(const GcnInst& inst);
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);

    void V_MOV(const GcnInst& inst);
    void V_CNDMASK_B32(const GcnInst& inst);

    void V_CMP_CLASS_F32(const GcnInst& inst);

    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(const GcnInst& inst);
    void V_SUBREV_I32(const GcnInst& inst);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(bool is_rev, const GcnInst& inst);
    void V_MUL_I32_I24(bool is_signed, const GcnInst& inst);
    void V_MAD_I32_I24(bool is_signed, const GcnInst& inst);
    void V_MAD_U64_U32(const GcnInst& inst);
    void V_ADD3_U32(const GcnInst& inst);
    void V_SAD_U32(const GcnInst& inst);
    void V_AND_OR_B32(const GcnInst& inst);
    void V_OR3_B32(const GcnInst& inst);
    void V_LSHL_ADD_U32(const GcnInst& inst);
    void V_ADD_LSHL_U32(const GcnInst& inst);
    void V_LSHL_OR_B32(const GcnInst& inst);
    void V_BFE_U32(bool is_signed, const GcnInst& inst);
    void V_BFI_B32(const GcnInst& inst);
    void V_BFM_B32(const GcnInst& inst);
    void V_BCNT_U32_B32(const GcnInst& inst);
    void V_MBCNT_U32_B32(bool is_hi, const GcnInst& inst);
    void V_FFBH_I32(const GcnInst& inst);
    void V_ALIGNBIT_B32(const GcnInst& inst);
    void V_ALIGNBYTE_B32(const GcnInst& inst);
    void V_MOVRELS_B32(const GcnInst& inst);
    void V_MOVRELD_B32(const GcnInst& inst);
    void V_MOVRELSD_B32(const GcnInst& inst);
    IR::U32 VMovRelSHelper(u32 src_vgprno, const IR::U32& m0);
    void VMovRelDHelper(u32 dst_vgprno, const IR::U32& src_val, const IR::U32& m0);

    void V_SUBREV_F32(const GcnInst& inst);
    void V_MAC_F32(const GcnInst& inst);
    void V_MAD_F32(const GcnInst& inst);
    void V_MADMK_F32(const GcnInst& inst);
    void V_MUL_LEGACY_F32(const GcnInst& inst);
    void V_MAC_LEGACY_F32(const GcnInst& inst);
    void V_MAD_LEGACY_F32(const GcnInst& inst);
    void V_MIN_F32(bool is_legacy, const GcnInst& inst);
    void V_MAX_F32(bool is_legacy, const GcnInst& inst);
    void V_RCP_LEGACY_F32(const GcnInst& inst);
    void V_FREXP_EXP_I32_F32(const GcnInst& inst);
    void V_LDEXP_F32(const GcnInst& inst);
    void V_FMA_F64(const GcnInst& inst);
    void V_FREXP_EXP_I32_F64(const GcnInst& inst);
    void V_CVT_F32_I32(const GcnInst& inst);
    void V_CVT_F32_U32(const GcnInst& inst);
    void V_CVT_I32_F32(const GcnInst& inst);
    void V_CVT_U32_F32(const GcnInst& inst);
    void V_CVT_RPI_I32_F32(const GcnInst& inst);
    void V_CVT_FLR_I32_F32(const GcnInst& inst);
    void V_CVT_I32_F64(const GcnInst& inst);
    void V_CVT_F64_I32(const GcnInst& inst);
    void V_CVT_F64_U32(const GcnInst& inst);
    void V_CVT_F32_F64(const GcnInst& inst);
    void V_CVT_F64_F32(const GcnInst& inst);
    void V_CVT_F16_F32(const GcnInst& inst);
    void V_CVT_F32_F16(const GcnInst& inst);
    void V_CVT_F32_UBYTE(u32 index, const GcnInst& inst);
    void V_CVT_OFF_F32_I4(const GcnInst& inst);
    void V_CVT_PKRTZ_F16_F32(const GcnInst& inst);
    void V_CVT_PKNORM_U16_F32(const GcnInst& inst);
    void V_CVT_PKNORM_I16_F32(const GcnInst& inst);
    void V_CVT_PK_U16_U32(const GcnInst& inst);
    void V_CVT_PK_I16_I32(const GcnInst& inst);
    void V_CVT_PK_U8_F32(const GcnInst& inst);

    void V_MAD_MIX_F32(const GcnInst& inst);
    void V_MAD_MIXLO_F16(const GcnInst& inst);
    void V_MAD_MIXHI_F16(const GcnInst& inst);

private:
    IR::U64 GetThirdSourceMask(const GcnInst& inst);
    IR::U32 Mul24(bool is_signed, const GcnInst& inst);
    void AlignBit(const GcnInst& inst, const IR::U32& shift);
    IR::F32 LegacyMul(const IR::F32& src0, const IR::F32& src1);
    IR::F32 LegacyNanSelect(bool is_legacy, const IR::F32& src0, const IR::F32& src1,
                            const IR::F32& result);
    IR::U32 ConvertFToIntSaturated(const IR::F32F64& value, bool is_signed);
    void PackIntegerHalves(AmdGpu::NumberFormat format, const GcnInst& inst);
    void PackNormalized(AmdGpu::NumberFormat format, const GcnInst& inst);
    IR::F32 MadMix(const GcnInst& inst);
    void MadMixHalf(const GcnInst& inst, u32 offset);
public:

    // Vector memory and image handlers (vector_memory*.cpp, image*.cpp).
    void BUFFER_LOAD(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed, const GcnInst& inst,
                     u32 scalar_width = 32, bool is_signed = false);
    void BUFFER_STORE(u32 num_dwords, bool is_inst_typed, bool is_buffer_typed,
                      const GcnInst& inst, u32 scalar_width = 32);
    // Instantiated for U32, F32 and U64 values.
    template <typename T = IR::U32>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);

    // Data share, interpolation and export handlers (data_share*.cpp,
    // vector_interpolation.cpp, export.cpp).
    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    // Instantiated for U32 and U64 values.
    template <typename T = IR::U32>
    void DS_OP(const GcnInst& inst, AtomicOp op, bool rtn);
    void DS_CMPST(int bit_size, bool rtn, const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    // The lane reads and writes live beside the data share; the vector ALU dispatches them.
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);
    void ExportRenderTarget(const GcnInst& inst);

private:
    // The descriptor, the (index, vector offset, scalar offset) address and the flags of a
    // buffer instruction.
    struct BufferAccess {
        IR::Value handle;
        IR::Value address;
        IR::BufferInstInfo info;
    };
    BufferAccess ReadBufferAccess(const GcnInst& inst, bool is_inst_typed, bool is_buffer_typed);
    // True when the data-share access is kept in scratch VGPRs (fragment shaders).
    bool KeepsSharedMemoryInRegisters(int bit_size, bool is_pair, const GcnInst& inst);
    IR::Value ReadSharedData(int bit_size, IR::VectorReg reg);
    void WriteSharedResult(int bit_size, IR::VectorReg reg, const IR::Value& value);
    IR::U32 GdsCounterIndex(const GcnInst& inst);

public:

    // Operand access. Sources apply their input modifiers (abs first, then neg); destinations
    // apply the output multiplier and then the clamp to float values.

    // A 32-bit source as U32 or F32.
    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    // 16-bit half `op_sel` of a 32-bit operand (VOP3-encoded 16-bit instructions).
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    // Halves `op_sel` (low) and `op_sel_hi` (high) of a packed operand (VOP3P).
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    // A mixed-precision source: a whole 32-bit float, or a half when `op_sel_hi` is set.
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);
    // A 64-bit source (U64: a register pair, the VCC pair, EXEC as a lane mask or a constant;
    // F64: a register pair, the VCC pair or a constant).
    template <typename T = IR::F64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);

    // Writes 32 bits (after the output multiplier and clamp of F32 values).
    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    // Writes 64 bits to a register pair or VCC; a lane mask written to EXEC sets this lane's
    // EXEC bit.
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);
    // Writes the 16-bit result into half `op_sel` of the destination register.
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    // Packs a pair of 16-bit results into one 32-bit destination.
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);

    // A VGPR above the shader's own allocation, the same one for the same offset.
    [[nodiscard]] IR::VectorReg GetScratchVgpr(u32 offset);

    // The guest SGPRs of the block being translated; every write goes through WriteSgpr. A read
    // of a register the block already wrote or read gives that value without a new instruction,
    // the value the SSA rewrite would give it.
    // While a run of scalar ALU instructions is translated, their writes are held back and
    // only the last value of each register is written when the run ends: they read SGPRs only
    // through ReadSgpr, and the SSA rewrite needs only the last write of a block.
    [[nodiscard]] IR::U32 ReadSgpr(IR::ScalarReg reg);
    void WriteSgpr(IR::ScalarReg reg, const IR::U32F32& value);
    // Writes the held-back SGPR values.
    void FlushSgprWrites();

    IR::IREmitter ir;
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 next_vgpr_num;
    std::unordered_map<u32, IR::VectorReg> vgpr_map;
    // For a fragment shader: the barycentric each of the first input VGPRs carries.
    std::array<IR::Attribute, 16> vgpr_to_interp{};
    FetchShaderData fetch_data{};
    // The address just past the instruction being translated.
    u32 pc{};
    // False when the block overwrites SCC after the instruction being translated before anything
    // can read it, so that the instruction need not compute it.
    bool scc_live = true;
    // The same for each instruction of the block being translated.
    std::vector<bool> scc_live_after;
    // What each SGPR holds in the block being translated, where the block wrote or read it.
    std::array<IR::U32, static_cast<size_t>(IR::ScalarReg::Max)> sgpr_values{};
    // Whether writes are held back now, and the registers whose write is held back.
    bool hold_sgpr_writes = false;
    std::bitset<static_cast<size_t>(IR::ScalarReg::Max)> held_sgprs;
};

// Builds an image sample, or with `gather` a four-texel gather, from the descriptor registers at
// `tsharp` and `sampler` and the packed address registers from `address`; returns the F32x4
// result, or the single F32 of a depth compare that is not a gather.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp,
                          IR::ScalarReg sampler, IR::VectorReg address, bool gather, u32 pc);

} // namespace Shader::Gcn

namespace Shader {

// Creates one IR block per block of the graph, translates it, emits the stage prologue and links
// the IR blocks like the graph's; fills the program's blocks and post order.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          RuntimeInfo& runtime_info, const Profile& profile);

} // namespace Shader
