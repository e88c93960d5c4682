#pragma once

#include <string_view>

#include "common/types.h"

namespace Shader::Gcn {

// First system opcode of each encoding; an instruction's opcode is its encoding's base plus its
// local opcode field.
enum OpcodeMap : u32 {
    OP_MAP_SOP2 = 0,
    OP_MAP_SOPK = 45,
    OP_MAP_SOP1 = 67,
    OP_MAP_SOPC = 121,
    OP_MAP_SOPP = 138,
    OP_MAP_VOPC = 165,
    OP_MAP_VOP2 = 413,
    OP_MAP_VOP1 = 473,
    OP_MAP_VOP3 = 559,
    OP_MAP_VINTRP = 1583,
    OP_MAP_SMRD = 1586,
    OP_MAP_DS = 1618,
    OP_MAP_MUBUF = 1874,
    OP_MAP_MTBUF = 1988,
    OP_MAP_MIMG = 1996,
    OP_MAP_EXP = 2108,
    OP_MAP_VOP3P = 2109,
    OP_MAP_END = 2144,
};

enum class Opcode : u32 {
#define GCN_OP(enc, local, name, ...) name = OP_MAP_##enc + (local),
#define GCN_ALIAS(name, same) name = same,
#include "shader_recompiler/frontend/opcodes.inc"
};

// The first name of an opcode number, or an empty view for numbers without one.
std::string_view GetOpcodeName(Opcode op);

// VOP3 re-encodes the compares, VOP2 and VOP1 instructions under its own local numbers.
constexpr u32 Vop3LocalOf(u32 opcode) {
    if (opcode >= OP_MAP_VOPC && opcode < OP_MAP_VOP2) {
        return opcode - OP_MAP_VOPC;
    }
    if (opcode >= OP_MAP_VOP2 && opcode < OP_MAP_VOP1) {
        return opcode - OP_MAP_VOP2 + 256;
    }
    if (opcode >= OP_MAP_VOP1 && opcode < OP_MAP_VOP3) {
        return opcode - OP_MAP_VOP1 + 384;
    }
    return opcode - OP_MAP_VOP3;
}

constexpr u32 OpcodeOfVop3Local(u32 local) {
    if (local < 248) {
        return OP_MAP_VOPC + local;
    }
    if (local >= 256 && local < 316) {
        return OP_MAP_VOP2 + local - 256;
    }
    if (local >= 384 && local < 470) {
        return OP_MAP_VOP1 + local - 384;
    }
    return OP_MAP_VOP3 + local;
}

} // namespace Shader::Gcn
