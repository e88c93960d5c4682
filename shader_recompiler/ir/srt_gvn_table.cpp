/*
 * Gives equal numbers to instructions that compute the same thing. A lookup that misses sends an
 * instruction to be described as a vector of words, which first numbers its arguments through the
 * same lookup, and then searches for an equal vector seen earlier. Immediates and instructions
 * draw from one counter, so a number stands for one thing whichever kind it came from.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/srt_gvn_table.h"

// GCC cannot see that an inline vector of eight words never copies more than it holds.
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace Shader::Optimization {

// Depends on the order of the words. A collision costs only time, because the map still compares
// whole vectors.
u32 HashInstVector(const InstVector& vector) {
    u32 seed = 0;
    for (const u32 v : vector) {
        seed = v ^ (seed + 0x9E3779B9U + (v << 6) + (v >> 2));
    }
    return seed;
}

// Phis must stay out of this list: numbering one by its arguments could recurse around a loop
// without end.
bool SrtGvnTable::IsArgHashInst(const IR::Inst* inst) {
    switch (inst->GetOpcode()) {
    case IR::Opcode::ReadConst:
    case IR::Opcode::ReadConstBuffer:
    case IR::Opcode::GetUserData:
    case IR::Opcode::CompositeConstructU32x2:
    case IR::Opcode::IAdd32:
    case IR::Opcode::ISub32:
    case IR::Opcode::IMul32:
    case IR::Opcode::ShiftLeftLogical32:
    case IR::Opcode::ShiftRightLogical32:
    case IR::Opcode::BitwiseAnd32:
    case IR::Opcode::BitwiseOr32:
    case IR::Opcode::BitwiseXor32:
    case IR::Opcode::BitFieldUExtract:
    case IR::Opcode::BitwiseNot32:
    case IR::Opcode::UMin32:
    case IR::Opcode::UMax32:
        ASSERT(!inst->MayHaveSideEffects());
        return true;
    default:
        return false;
    }
}

u32 SrtGvnTable::GetValueNumber(IR::Inst* inst) {
    return GetValueNumber(IR::Value{inst});
}

u32 SrtGvnTable::GetValueNumber(const IR::Value& value) {
    if (const auto it = value_numbers.find(value); it != value_numbers.end()) {
        return it->second;
    }
    if (IR::Inst* const inst = value.TryInst()) {
        return ComputeInstValueNumber(inst);
    }
    return NextValueNumber(value);
}

u32 SrtGvnTable::NextValueNumber(const IR::Value& value) {
    const u32 number = next_num++;
    value_numbers.emplace(value, number);
    return number;
}

InstVector SrtGvnTable::MakeInstVector(IR::Inst* inst) {
    InstVector vector;
    vector.reserve(inst->NumArgs() + 2);
    vector.push_back(static_cast<u32>(inst->GetOpcode()));
    vector.push_back(inst->Flags<u32>());
    for (size_t i = 0; i < inst->NumArgs(); ++i) {
        // Argument order counts, so an addition with its operands swapped gets another number.
        vector.push_back(GetValueNumber(inst->Arg(i)));
    }
    return vector;
}

u32 SrtGvnTable::ComputeInstValueNumber(IR::Inst* inst) {
    ASSERT(!value_numbers.contains(IR::Value{inst}));
    if (!IsArgHashInst(inst)) {
        // Phis, lane reads and every other operation keep a number of their own.
        return NextValueNumber(IR::Value{inst});
    }
    // The arguments are numbered before the search, since that recursion can itself add entries to
    // iv_to_vn.
    InstVector vector = MakeInstVector(inst);
    if (const auto it = iv_to_vn.find(vector); it != iv_to_vn.end()) {
        // Recording the shared number under this instruction too lets the next lookup of it end at
        // once.
        value_numbers.emplace(IR::Value{inst}, it->second);
        return it->second;
    }
    const u32 number = NextValueNumber(IR::Value{inst});
    iv_to_vn.emplace(std::move(vector), number);
    return number;
}

} // namespace Shader::Optimization
