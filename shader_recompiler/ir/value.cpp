/*
 * Defines how operands are compared and hashed, which is what lets them serve as keys in hash
 * tables. Both operations switch on the raw tag and read the union member that belongs to it, so
 * they must agree on that member for each type.
 */
#include <cstring>

#include "common/assert.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

IR::Type Value::Type() const noexcept {
    if (type == IR::Type::Opaque) {
        return inst->Type();
    }
    return type;
}

// Floats compare by their bits: 0.0 and -0.0 differ, and a NaN equals one with the same bits.
// Instruction results are equal only when they come from the same instruction, and an immediate
// never equals an instruction result.
bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    switch (type) {
    case IR::Type::Void:
        return true;
    case IR::Type::Opaque:
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        return imm_u64 == other.imm_u64;
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        return imm_u32 == other.imm_u32;
    case IR::Type::U16:
    case IR::Type::F16:
        return imm_u16 == other.imm_u16;
    case IR::Type::U1:
    case IR::Type::U8:
        return imm_u8 == other.imm_u8;
    case IR::Type::StringLiteral:
        return std::strcmp(string_literal, other.string_literal) == 0;
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

bool Value::operator!=(const Value& other) const {
    return !operator==(other);
}

// VirtualReg, Patch and StringLiteral values have no case here, so they cannot be used as hash
// keys.
u64 Value::Hash() const {
    const auto mix = [](u64 value, u64 seed) {
        return value ^ ((value << 12) + (value >> 4) + 0x9E3779B9ULL + seed);
    };
    const u64 tag = static_cast<u64>(type);
    // Mixing in the tag first makes immediates with equal bits but different types, such as U32 0
    // and F32 0.0, start from different seeds.
    const u64 seed = mix(tag, 0);
    switch (type) {
    case IR::Type::Void:
        return seed;
    case IR::Type::Opaque:
        return reinterpret_cast<u64>(inst);
    case IR::Type::ScalarReg:
    case IR::Type::VectorReg:
    case IR::Type::U32:
    case IR::Type::F32:
        return mix(imm_u32, seed);
    case IR::Type::Attribute:
    case IR::Type::U64:
    case IR::Type::F64:
        return mix(imm_u64, seed);
    case IR::Type::U16:
    case IR::Type::F16:
        return mix(imm_u16, seed);
    case IR::Type::U1:
    case IR::Type::U8:
        return mix(imm_u8, seed);
    default:
        UNREACHABLE_MSG("Invalid type {}", type);
    }
}

} // namespace Shader::IR
