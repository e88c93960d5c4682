/*
 * Defines the decoded form of one shader instruction and the enumerations that describe it. A
 * GcnInst joins the opcode and its classification with the operands and a 64-bit control word,
 * which InstControl lets each encoding read through its own bit-field view. The encoding decides
 * which view is meaningful. Several views place derived values over bits that held register
 * numbers or the opcode, so those bits must be read before the derived values are written.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// Each encoding's value is the fixed bit pattern that identifies it in the first word.
enum class InstEncoding : u32 {
    // Not a bit pattern like the others, just a value that none of them uses.
    ILLEGAL = 1,
    SOP1 = 0xBE800000,
    SOPP = 0xBF800000,
    SOPC = 0xBF000000,
    VOP1 = 0x7E000000,
    VOPC = 0x7C000000,
    VOP3 = 0xD0000000,
    EXP = 0xF8000000,
    VOP3P = 0xCC000000,
    VINTRP = 0xC8000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    SMRD = 0xC0000000,
    SOPK = 0xB0000000,
    // The short patterns contain the longer ones: SOP1's 0xBE800000 also starts with SOP2's top
    // bits, and VOP1 and VOPC share VOP2's clear top bit. A match must therefore try the longer
    // patterns first.
    SOP2 = 0x80000000,
    VOP2 = 0x00000000,
};

enum class InstClass : u32 {
    Undefined, ScalarArith, ScalarAbs, ScalarMov, ScalarMovRel, ScalarCmp, ScalarSelect,
    ScalarBitLogic, ScalarBitManip, ScalarBitField, ScalarConv, ScalarExecMask, ScalarQuadMask,
    VectorRegMov, VectorMovRel, VectorLane, VectorBitLogic, VectorBitField32, VectorThreadMask,
    VectorBitField64, VectorFpArith16, VectorFpArith32, VectorFpRound32, VectorFpField32,
    VectorFpTran16, VectorFpTran32, VectorFpCmp16, VectorFpCmp32, VectorFpArith64,
    VectorFpRound64, VectorFpField64, VectorFpTran64, VectorFpCmp64, VectorIntArith16,
    VectorIntArith32, VectorIntArith64, VectorIntCmp16, VectorIntCmp32, VectorIntCmp64,
    VectorConv, VectorFpGraph32, VectorIntGraph, VectorMisc, ScalarProgFlow, ScalarSync,
    ScalarWait, ScalarCache, ScalarPrior, ScalarRegAccess, ScalarMsg, ScalarMemRd, ScalarMemUt,
    VectorMemBufNoFmt, VectorMemBufFmt, VectorMemBufAtomic, VectorMemImgNoSmp, VectorMemImgSmp,
    VectorMemImgUt, VectorMemL1Cache, DsIdxRd, DsIdxWr, DsIdxWrXchg, DsIdxCondXchg, DsIdxWrap,
    DsAtomicArith32, DsAtomicArith64, DsAtomicMinMax32, DsAtomicMinMax64, DsAtomicCmpSt32,
    DsAtomicCmpSt64, DsAtomicLogic32, DsAtomicLogic64, DsAppendCon, DsDataShareUt,
    DsDataShareMisc, GdsSync, GdsOrdCnt, VectorInterpFpCache, Exp, DbgProf,
};

// The coarse grouping beside InstClass. A new value also needs a case in NameOf, which otherwise
// reports it as "Undefined".
enum class InstCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

// Undefined marks a format row as incomplete. Any counts as a known type, so a row that uses it is
// still complete.
enum class ScalarType : u32 {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
    Bool = 11,
};

// Codes that are not folded into a class keep their own number as the field.
enum class OperandField : u32 {
    ScalarGPR = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    // Inline integers count up from here: 129 is 1 and 192 is 64. From 193 they count down, so 193
    // is -1 and 208 is -16.
    SignedConstIntPos = 129,
    SignedConstIntNeg = 193,
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    Inv2Pi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    LiteralConst = 255,
    // Codes 256 to 511 select vector registers, so 258 is V2.
    VectorGPR = 256,
    Undefined = 0xFFFFFFFF,
};

enum class SdwaDstUnused : u32 { Pad = 0, Sext = 1, Preserve = 2, Invalid = 3 };
enum class SdwaSelector : u32 {
    Byte0 = 0, Byte1 = 1, Byte2 = 2, Byte3 = 3, Word0 = 4, Word1 = 5, Dword = 6, Invalid = 7,
};

// The row shifts and the rotation name the first code of a family, a distance of 1. A left shift
// by 4 is coded 0x104, which equals no enumerator, so the distance has to be separated before
// comparing.
enum class DppCtrl : u16 {
    DppQuadPerm = 0x000,
    DppRowShl = 0x101,
    DppRowShr = 0x111,
    DppRowRor = 0x121,
    DppRowMirror = 0x140,
    DppRowHalfMirror = 0x141,
};

struct DppOperation {
    DppCtrl op;
    u16 value;
    bool bc;
    u8 row_mask;
    u8 bank_mask;
};

struct InputModifiers {
    bool neg = false;
    bool neg_hi = false;
    bool abs = false;
    bool sext = false;
};

// Test the multiplier for 0.0 before using it. Multiplying by the default would turn every result
// into zero.
struct OutputModifiers {
    bool clamp = false;
    float multiplier = 0.0f; // 0.0 means none
};

struct OpSel {
    bool op_sel = false;
    bool op_sel_hi = false;
};

// The defaults describe an operand that has not been filled in: Undefined field and type, Invalid
// SDWA settings, no DPP operation and an all-ones code.
struct InstOperand {
    OperandField field = OperandField::Undefined;
    ScalarType type = ScalarType::Undefined;
    InputModifiers input_modifier{};
    OutputModifiers output_modifier{};
    OpSel op_sel{};
    SdwaDstUnused sdwa_dst = SdwaDstUnused::Invalid;
    SdwaSelector sdwa_sel = SdwaSelector::Invalid;
    std::optional<DppOperation> dpp{};
    u32 code = 0xFFFFFFFF;
};

enum class MimgModifier : u32 {
    Lod = 0,
    LodBias = 1,
    LodClamp = 2,
    Derivative = 3,
    CoarseDerivative = 4,
    Level0 = 5,
    Pcf = 6,
    Offset = 7,
};

// Control views: each overlays the raw instruction word(s), with some fields replaced by values
// the decoder derives from the opcode.
struct InstControlSOPK {
    // The signed bit-field sign-extends on reading, so the bits 0xFFFF give -1. BranchTarget
    // relies on this for backward branches.
    s64 simm : 16;
    u64 : 48;
};
struct InstControlSOPP {
    s64 simm : 16;
    u64 : 48;
};
struct InstControlSMRD {
    u64 offset : 8;
    u64 imm : 1;
    // Bits 9 to 13 overlap the base register field, which starts at bit 9 of the raw word. Once
    // the count is stored, the base can no longer be recovered from here.
    u64 count : 5;
    u64 : 50;
};
struct InstControlVOP3 {
    u64 : 8;
    // One bit per source, as with `neg`. For the opcodes IsVop3BEncoding accepts, bits 8 to 14
    // hold a scalar destination, so `abs`, `clmp` and most of `op_sel` are not modifiers there.
    u64 abs : 3;
    u64 clmp : 1;
    u64 op_sel : 4;
    u64 : 43;
    u64 omod : 2;
    u64 neg : 3;
};
struct InstControlVOP3P {
    u64 : 8;
    u64 neg_hi : 3;
    u64 op_sel : 3;
    // The third source's bit lies apart from the other two. The full mask is op_sel_hi_01 |
    // (op_sel_hi_2 << 2), so 3 and 1 combine to 7.
    u64 op_sel_hi_2 : 1;
    u64 clamp : 1;
    u64 : 43;
    u64 op_sel_hi_01 : 2;
    u64 neg : 3;
};
struct InstControlMUBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 lds : 1;
    u64 : 37;
    u64 slc : 1;
    u64 tfe : 1;
    // `count` and `size` fill bits 56 to 63, where the raw instruction keeps its scalar offset
    // register.
    u64 count : 3;
    u64 size : 5;
};
struct InstControlMTBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 : 3;
    // The formats sit at bits 19 to 22 and 23 to 25, the same positions the fetch shader parser
    // reads from the first word.
    u64 dfmt : 4;
    u64 nfmt : 3;
    u64 : 28;
    u64 slc : 1;
    u64 tfe : 1;
    u64 count : 3;
    u64 size : 5;
};
struct InstControlMIMG {
    u64 : 8;
    u64 dmask : 4;
    u64 unrm : 1;
    u64 glc : 1;
    u64 da : 1;
    u64 r128 : 1;
    u64 tfe : 1;
    u64 lwe : 1;
    u64 : 7;
    u64 slc : 1;
    // Starts at bit 26 and runs to bit 57, across the boundary between the two words and over the
    // register fields of the second.
    u64 mod : 32;
    u64 : 6;
};
struct InstControlDS {
    u64 offset0 : 8;
    u64 offset1 : 8;
    u64 : 1;
    u64 gds : 1;
    // From here through `size`, bits 18 to 25 replace the opcode field with properties derived
    // from the opcode.
    u64 dual : 1;
    u64 sign : 1;
    u64 relative : 1;
    u64 stride : 1;
    u64 size : 4;
    u64 : 38;
};
struct InstControlVINTRP {
    u64 : 8;
    u64 chan : 2;
    u64 attr : 6;
    u64 : 48;
};
struct InstControlEXP {
    u64 en : 4;
    u64 target : 6;
    u64 compr : 1;
    u64 done : 1;
    u64 vm : 1;
    u64 reserved : 51;
};

// All views start at bit 0 of the same 64 bits, so writing a field through one view changes what
// the others and `raw` show.
union InstControl {
    u64 raw;
    InstControlSOPK sopk;
    InstControlSOPP sopp;
    InstControlSMRD smrd;
    InstControlVOP3 vop3;
    InstControlVOP3P vop3p;
    InstControlMUBUF mubuf;
    InstControlMTBUF mtbuf;
    InstControlMIMG mimg;
    InstControlDS ds;
    InstControlVINTRP vintrp;
    InstControlEXP exp;
};
// A view whose fields add up to more than 64 bits would enlarge the union and fail here.
static_assert(sizeof(InstControl) == 8);

struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    InstClass inst_class{};
    InstCategory category{};
    InstControl control{};
    u32 length = 0;
    u32 src_count = 0;
    u32 dst_count = 0;
    // The arrays have fixed room for four sources and two destinations, whatever the counts say.
    // The second destination leaves space for opcodes that write a scalar register besides their
    // vector result.
    std::array<InstOperand, 4> src{};
    std::array<InstOperand, 2> dst{};

    bool IsUnconditionalBranch() const;
    bool IsConditionalBranch() const;
    bool IsFork() const;
    bool IsTerminateInstruction() const;
    bool IsCmpx() const;
    // `pc` is the address of this instruction itself, not of the next one.
    u32 BranchTarget(u32 pc) const;
};

// The enumerator name of a category, for messages.
std::string_view NameOf(InstCategory category);

// The opcodes whose 64-bit form carries a scalar destination in bits 8-14.
bool IsVop3BEncoding(Opcode opcode);

} // namespace Shader::Gcn
