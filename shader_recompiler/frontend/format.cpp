/*
 * Builds one format table per instruction encoding at compile time and answers lookups by encoding
 * and local opcode. The opcode list is expanded once into a flat array of rows, and MakeTable then
 * sorts those rows into fixed-size arrays that start out empty. At run time TableOf picks the
 * array and InstructionFormat checks the index, so an opcode without a row comes back as an
 * incomplete format instead of an error.
 */
#include <array>
#include <span>

#include "common/assert.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {

namespace {

// A row before it is sorted: `map` names the table it belongs to and `local` its index there.
struct FormatRow {
    OpcodeMap map;
    u32 local;
    InstFormat format;
};

// The destination count is not listed in the opcode rows but derived: 1 when both types are known,
// otherwise 0. It therefore agrees with InstFormat::IsComplete, and a row that merely lacks a
// destination type also reports no destination.
constexpr InstFormat MakeFormat(InstClass cls, InstCategory cat, u32 srcs, ScalarType src,
                                ScalarType dst) {
    const bool complete = src != ScalarType::Undefined && dst != ScalarType::Undefined;
    return InstFormat{cls, cat, srcs, complete ? 1u : 0u, src, dst};
}

// The included list is expanded through both macros. GCN_OP files an opcode under its own
// encoding, while GCN_VOP3_FORM adds a row to the VOP3 table for an opcode's 64-bit form, at the
// index Vop3LocalOf computes.
constexpr FormatRow kRows[] = {
#define GCN_OP(enc, local, name, cls, cat, srcs, src, dst)                                         \
    FormatRow{OP_MAP_##enc, local,                                                                 \
              MakeFormat(InstClass::cls, InstCategory::cat, srcs, ScalarType::src,                 \
                         ScalarType::dst)},
#define GCN_VOP3_FORM(name, cls, cat, srcs, src, dst)                                              \
    FormatRow{OP_MAP_VOP3, Vop3LocalOf(static_cast<u32>(Opcode::name)),                            \
              MakeFormat(InstClass::cls, InstCategory::cat, srcs, ScalarType::src,                 \
                         ScalarType::dst)},
#include "shader_recompiler/frontend/opcodes.inc"
};

// Slots that no row names keep the default InstFormat and so count as incomplete. If two rows
// share a map and a local index, the later one in the list wins.
template <OpcodeMap map, std::size_t N>
constexpr std::array<InstFormat, N> MakeTable() {
    std::array<InstFormat, N> table{};
    for (const FormatRow& row : kRows) {
        // A name may lie past its table (VOP2's V_LDEXP_F16 only exists in VOP3 form).
        if (row.map == map && row.local < N) {
            table[row.local] = row.format;
        }
    }
    return table;
}

// The second argument is the number of slots, not of named opcodes: 45 means locals 0 to 44, gaps
// included. A row at or past that number is dropped silently, so a new opcode at the end of an
// encoding needs a larger size.
constexpr auto InstructionFormatSOP2 = MakeTable<OP_MAP_SOP2, 45>();
constexpr auto InstructionFormatSOPK = MakeTable<OP_MAP_SOPK, 22>();
constexpr auto InstructionFormatSOP1 = MakeTable<OP_MAP_SOP1, 54>();
constexpr auto InstructionFormatSOPC = MakeTable<OP_MAP_SOPC, 17>();
constexpr auto InstructionFormatSOPP = MakeTable<OP_MAP_SOPP, 27>();
constexpr auto InstructionFormatVOPC = MakeTable<OP_MAP_VOPC, 248>();
constexpr auto InstructionFormatVOP2 = MakeTable<OP_MAP_VOP2, 59>();
constexpr auto InstructionFormatVOP1 = MakeTable<OP_MAP_VOP1, 86>();
// This table holds the opcodes native to VOP3 as well as the 64-bit forms of opcodes from other
// encodings.
constexpr auto InstructionFormatVOP3 = MakeTable<OP_MAP_VOP3, 883>();
constexpr auto InstructionFormatVINTRP = MakeTable<OP_MAP_VINTRP, 3>();
constexpr auto InstructionFormatSMRD = MakeTable<OP_MAP_SMRD, 32>();
constexpr auto InstructionFormatDS = MakeTable<OP_MAP_DS, 256>();
constexpr auto InstructionFormatMUBUF = MakeTable<OP_MAP_MUBUF, 114>();
constexpr auto InstructionFormatMTBUF = MakeTable<OP_MAP_MTBUF, 8>();
constexpr auto InstructionFormatMIMG = MakeTable<OP_MAP_MIMG, 112>();
constexpr auto InstructionFormatEXP = MakeTable<OP_MAP_EXP, 1>();
constexpr auto InstructionFormatVOP3P = MakeTable<OP_MAP_VOP3P, 35>();

// Every table but VOP3's fills the gap to the next encoding's base exactly.
static_assert(OP_MAP_SOP2 + InstructionFormatSOP2.size() == OP_MAP_SOPK);
// A base and a table size that drift apart stop the build here. Changing one of these sizes means
// moving the bases that follow it as well.
static_assert(OP_MAP_SOPK + InstructionFormatSOPK.size() == OP_MAP_SOP1);
static_assert(OP_MAP_SOP1 + InstructionFormatSOP1.size() == OP_MAP_SOPC);
static_assert(OP_MAP_SOPC + InstructionFormatSOPC.size() == OP_MAP_SOPP);
static_assert(OP_MAP_SOPP + InstructionFormatSOPP.size() == OP_MAP_VOPC);
static_assert(OP_MAP_VOPC + InstructionFormatVOPC.size() == OP_MAP_VOP2);
static_assert(OP_MAP_VINTRP + InstructionFormatVINTRP.size() == OP_MAP_SMRD);
static_assert(OP_MAP_SMRD + InstructionFormatSMRD.size() == OP_MAP_DS);
static_assert(OP_MAP_DS + InstructionFormatDS.size() == OP_MAP_MUBUF);
static_assert(OP_MAP_MUBUF + InstructionFormatMUBUF.size() == OP_MAP_MTBUF);
static_assert(OP_MAP_MTBUF + InstructionFormatMTBUF.size() == OP_MAP_MIMG);
static_assert(OP_MAP_MIMG + InstructionFormatMIMG.size() == OP_MAP_EXP);
static_assert(OP_MAP_EXP + InstructionFormatEXP.size() == OP_MAP_VOP3P);
// The last table ends at OP_MAP_END, which is also the length of the opcode name table in
// instruction.cpp.
static_assert(OP_MAP_VOP3P + InstructionFormatVOP3P.size() == OP_MAP_END);

// The span points into a table with static storage, so it stays valid for the whole run.
std::span<const InstFormat> TableOf(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::SOP2:
        return InstructionFormatSOP2;
    case InstEncoding::SOPK:
        return InstructionFormatSOPK;
    case InstEncoding::SOP1:
        return InstructionFormatSOP1;
    case InstEncoding::SOPC:
        return InstructionFormatSOPC;
    case InstEncoding::SOPP:
        return InstructionFormatSOPP;
    case InstEncoding::VOPC:
        return InstructionFormatVOPC;
    case InstEncoding::VOP2:
        return InstructionFormatVOP2;
    case InstEncoding::VOP1:
        return InstructionFormatVOP1;
    case InstEncoding::VOP3:
        return InstructionFormatVOP3;
    case InstEncoding::VINTRP:
        return InstructionFormatVINTRP;
    case InstEncoding::SMRD:
        return InstructionFormatSMRD;
    case InstEncoding::DS:
        return InstructionFormatDS;
    case InstEncoding::MUBUF:
        return InstructionFormatMUBUF;
    case InstEncoding::MTBUF:
        return InstructionFormatMTBUF;
    case InstEncoding::MIMG:
        return InstructionFormatMIMG;
    case InstEncoding::EXP:
        return InstructionFormatEXP;
    case InstEncoding::VOP3P:
        return InstructionFormatVOP3P;
    // ILLEGAL has no table and ends up here, so callers must sort out unrecognised words before
    // asking for a format.
    default:
        UNREACHABLE();
    }
}

} // Anonymous namespace

InstFormat InstructionFormat(InstEncoding encoding, u32 local_opcode) {
    const auto table = TableOf(encoding);
    // An opcode field can hold more values than its table has rows: MUBUF's 7 bits reach 127, but
    // its table stops at local 113. Local 114 therefore gives the empty row.
    if (local_opcode >= table.size()) {
        return InstFormat{};
    }
    return table[local_opcode];
}

// Counts slots, including those without a known format. The encoding must be one that TableOf
// accepts.
u32 InstructionFormatRows(InstEncoding encoding) {
    return static_cast<u32>(TableOf(encoding).size());
}

} // namespace Shader::Gcn
