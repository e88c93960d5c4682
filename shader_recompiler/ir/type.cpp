/*
 * Turns a type mask into readable text by walking its bits against a table of names.
 */
#include <array>
#include <string_view>

#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

namespace {
// The position of a name is its bit number, so the order must follow the enumerators of Type.
constexpr std::array<std::string_view, 27> BIT_NAMES{
    "Opaque", "ScalarReg", "VectorReg", "VirtualReg", "Attribute", "Patch", "U1",
    "U8",     "U16",       "U32",       "U64",        "F16",       "F32",   "F64",
    "U32x2",  "U32x3",     "U32x4",     "F16x2",      "F16x3",     "F16x4", "F32x2",
    "F32x3",  "F32x4",     "F64x2",     "F64x3",      "F64x4",     "StringLiteral",
};
} // Anonymous namespace

std::string NameOf(Type type) {
    const u32 bits = static_cast<u32>(type);
    if (bits == 0) {
        return "Void";
    }
    std::string result;
    // U32 | U64 sets bits 9 and 10 and gives "U32|U64".
    for (u32 bit = 0; bit < BIT_NAMES.size(); ++bit) {
        if ((bits & (1U << bit)) == 0) {
            continue;
        }
        if (!result.empty()) {
            result += '|';
        }
        result += BIT_NAMES[bit];
    }
    return result;
}

} // namespace Shader::IR
