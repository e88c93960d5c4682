// The vector-ALU dispatch table, shared by the files of the instruction families: each family
// lists the opcodes it translates with their handlers, and EmitVectorAlu joins the lists.
#pragma once

#include <span>

#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

using VectorAluHandler = void (*)(Translator&, const GcnInst&);

struct VectorAluRow {
    Opcode opcode;
    VectorAluHandler handler;
};

// A row's handler that calls a Translator member with the row's leading arguments.
template <auto member, auto... args>
void Member(Translator& translator, const GcnInst& inst) {
    (translator.*member)(args..., inst);
}

std::span<const VectorAluRow> VectorAluCompareRows();
std::span<const VectorAluRow> VectorAluIntegerRows();
std::span<const VectorAluRow> VectorAluFloatRows();
std::span<const VectorAluRow> VectorAluPackedRows();

} // namespace Shader::Gcn
