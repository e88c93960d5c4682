#pragma once

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

enum class Attribute : u64 {
#define ATTRIBUTE(name, value) name = value,
#include "shader_recompiler/ir/attribute.inc"
#undef ATTRIBUTE
    Max = 101,
};

constexpr bool IsPosition(Attribute attribute) {
    return attribute >= Attribute::Position0 && attribute <= Attribute::Position3;
}

constexpr bool IsParam(Attribute attribute) {
    return attribute >= Attribute::Param0 && attribute <= Attribute::Param31;
}

// The six smooth and no-perspective forms; the pull model is not one of them.
constexpr bool IsBarycentricCoord(Attribute attribute) {
    return attribute >= Attribute::BaryCoordNoPersp && attribute <= Attribute::BaryCoordSmoothSample;
}

// Attribute arithmetic stays within render targets, positions and parameters.
Attribute operator+(Attribute attribute, s32 num);

// The enumerator's name, or "<reserved attribute N>" for a value without one.
std::string NameOf(Attribute attribute);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Attribute> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Attribute attribute, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{}", Shader::IR::NameOf(attribute));
    }
};
