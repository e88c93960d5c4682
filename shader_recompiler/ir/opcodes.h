/*
 * Builds the opcode enum and its compile-time tables by including one opcode list several times
 * with different OPCODE macros. Because each expansion keeps the order of the list, an
 * enumerator's value is also its row in META_TABLE and NUM_ARGS, and the lookup functions simply
 * index with it. OpcodeSet uses the same value as a bit position.
 */
#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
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
    // Six is the most arguments a row can have. Entries a row leaves out are value-initialized, so
    // the argument count relies on Void being the zero value of Type.
    std::array<Type, 6> arg_types;
};

// Each row of the list expands to one increment, so the count follows the list by itself.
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
        // The position of the first Void is the count: U32, U32, Void gives 2. A row with all six
        // entries in use has no Void, and find returns the end, giving 6.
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
// Adding or removing a row in the list stops the build until this number is updated too.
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

// A set of opcodes, one bit each, for telling cheaply whether a pass has anything to act on.
class OpcodeSet {
public:
    constexpr OpcodeSet() = default;
    constexpr OpcodeSet(std::initializer_list<Opcode> ops) {
        for (const Opcode op : ops) {
            Insert(op);
        }
    }

    // Every opcode from first to last, both included, in the order the opcode list gives them.
    [[nodiscard]] static constexpr OpcodeSet Range(Opcode first, Opcode last) {
        // If first comes after last, the loop does not run and the set stays empty.
        OpcodeSet set;
        for (u32 op = static_cast<u32>(first); op <= static_cast<u32>(last); ++op) {
            set.Insert(static_cast<Opcode>(op));
        }
        return set;
    }

    constexpr void Insert(Opcode op) noexcept {
        const u32 index = static_cast<u32>(op);
        // Opcode 130 lands in word 2, bit 2. The one must be a u64, since bit positions reach 63.
        words[index / 64] |= u64{1} << (index % 64);
    }

    [[nodiscard]] constexpr bool Contains(Opcode op) const noexcept {
        const u32 index = static_cast<u32>(op);
        return ((words[index / 64] >> (index % 64)) & 1) != 0;
    }

    [[nodiscard]] constexpr bool Intersects(const OpcodeSet& other) const noexcept {
        u64 common = 0;
        for (size_t i = 0; i < NumWords; ++i) {
            common |= words[i] & other.words[i];
        }
        return common != 0;
    }

    constexpr OpcodeSet& operator|=(const OpcodeSet& other) noexcept {
        for (size_t i = 0; i < NumWords; ++i) {
            words[i] |= other.words[i];
        }
        return *this;
    }
    [[nodiscard]] friend constexpr OpcodeSet operator|(OpcodeSet lhs, const OpcodeSet& rhs) {
        lhs |= rhs;
        return lhs;
    }

    [[nodiscard]] constexpr bool operator==(const OpcodeSet&) const = default;

private:
    // Rounds up to whole words: (417 + 63) / 64 is 7, which gives room for 448 bits.
    static constexpr size_t NumWords = (Detail::NUM_OPCODES + 63) / 64;

    std::array<u64, NumWords> words{};
};

} // namespace Shader::IR

// Formats an opcode by its name and inherits the string_view parser, so width and alignment
// options work as for strings.
template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
