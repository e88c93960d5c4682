/*
 * Steps from one attribute to another within bounds, and names attributes for printing from the
 * same list that defines the enumerators.
 */
#include "common/assert.h"
#include "shader_recompiler/ir/attribute.h"

namespace Shader::IR {

Attribute operator+(Attribute attribute, s32 num) {
    // Signed 64-bit arithmetic lets a step below zero show as negative instead of wrapping: value
    // 2 plus -3 gives -1 and is reported.
    const s64 result = static_cast<s64>(attribute) + num;
    if (result > static_cast<s64>(Attribute::Param31)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<Attribute>(result);
}

std::string NameOf(Attribute attribute) {
    switch (attribute) {
#define ATTRIBUTE(name, value)                                                                     \
    case Attribute::name:                                                                          \
        return #name;
#include "shader_recompiler/ir/attribute.inc"
#undef ATTRIBUTE
    default:
        return fmt::format("<reserved attribute {}>", static_cast<u64>(attribute));
    }
}

} // namespace Shader::IR
