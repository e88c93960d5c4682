// Instruction families whose handlers are not written yet: each hands its instructions to
// LogMissingOpcode, so a shader that uses them fails its translation cleanly. A family's entry
// goes away when its own file takes over.

#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitVectorAlu(const GcnInst& inst) {
    LogMissingOpcode(inst);
}

} // namespace Shader::Gcn
