// Decoded instructions of the test programs the build assembles or compiles into raw code.
#pragma once

#include <string>
#include <vector>

#include "shader_recompiler/frontend/decode.h"
#include "tools/gcn/gcn_code.h"

namespace KelTest::Gcn {

// Every instruction of the code, decoded back to back from its first word to its last.
inline std::vector<Shader::Gcn::GcnInst> DecodeWords(const std::vector<std::uint32_t>& code) {
    std::vector<Shader::Gcn::GcnInst> insts;
    Shader::Gcn::GcnCodeSlice slice{code.data(), code.data() + code.size()};
    Shader::Gcn::GcnDecodeContext decoder;
    while (!slice.atEnd()) {
        insts.push_back(decoder.decodeInstruction(slice));
    }
    return insts;
}

// Every instruction of "<name>.bin".
inline std::vector<Shader::Gcn::GcnInst> DecodeProgram(const std::string& name) {
    return DecodeWords(ReadCode(std::string{KEL_GCN_DIR} + "/" + name + ".bin"));
}

} // namespace KelTest::Gcn
