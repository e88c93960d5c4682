#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

namespace Detail {

struct OpcodeMeta {
    std::string_view name;
    Type type;
    std::array<Type, 6> arg_types;
};

constexpr size_t NUM_OPCODES = [] {
    size_t count = 0;
#define OPCODE(...) ++count;
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    return count;
}();

constexpr std::array<OpcodeMeta, NUM_OPCODES> META_TABLE = [] {
    using enum Type;
    return std::array<OpcodeMeta, NUM_OPCODES>{{
#define OPCODE(name, result, ...) OpcodeMeta{#name, result, {__VA_ARGS__}},
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }};
}();

// Arguments are the leading non-Void entries of a row.
constexpr std::array<u8, NUM_OPCODES> NUM_ARGS = [] {
    std::array<u8, NUM_OPCODES> counts{};
    for (size_t op = 0; op < NUM_OPCODES; ++op) {
        const auto& types = META_TABLE[op].arg_types;
        counts[op] = static_cast<u8>(
            std::find(types.begin(), types.end(), Type::Void) - types.begin());
    }
    return counts;
}();

// A Void entry never precedes an argument.
constexpr bool ArgumentsAreLeading() {
    for (const OpcodeMeta& meta : META_TABLE) {
        bool seen_void = false;
        for (const Type type : meta.arg_types) {
            if (type == Type::Void) {
                seen_void = true;
            } else if (seen_void) {
                return false;
            }
        }
    }
    return true;
}
static_assert(ArgumentsAreLeading());
static_assert(NUM_OPCODES == 417);

} // namespace Detail

constexpr std::string_view NameOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].name;
}

constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].type;
}

constexpr size_t NumArgsOf(Opcode op) {
    return Detail::NUM_ARGS[static_cast<size_t>(op)];
}

// The index is not checked: callers stay below NumArgsOf.
constexpr Type ArgTypeOf(Opcode op, size_t arg_index) {
    return Detail::META_TABLE[static_cast<size_t>(op)].arg_types[arg_index];
}

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
