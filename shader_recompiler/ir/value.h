/*
 * Holds the operand representation shared by the IR code: an untyped tagged union, and a typed
 * wrapper that checks the type once, on construction. A Value is either an immediate or a pointer
 * to the instruction that produces it, and the tag tells which union member may be read.
 * TypedValue adds no data, so it can be passed wherever a Value is expected and copied back to one
 * without loss. The hash specialisation at the end lets Value be the key of standard unordered
 * containers.
 */
#pragma once

#include <cstring>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/patch.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Block;
// Pointers need only this declaration. Value::Type() reads the instruction itself and so is
// defined where the full class is included.
class Inst;

// Every IR operand: a tag and one word. A value never owns what it points to.
class Value {
public:
    // The tag defaults to Void, which makes this the empty value.
    Value() noexcept : imm_u64{} {}
    explicit Value(IR::Inst* value) noexcept : type{Type::Opaque}, inst{value} {}
    // The whole word is cleared before the narrow member is written, so the bytes beyond that
    // member are zero instead of indeterminate. The constructors for the other narrow types do the
    // same.
    explicit Value(IR::ScalarReg reg) noexcept : type{Type::ScalarReg}, imm_u64{} {
        sreg = reg;
    }
    explicit Value(IR::VectorReg reg) noexcept : type{Type::VectorReg}, imm_u64{} {
        vreg = reg;
    }
    explicit Value(IR::VirtualReg value) noexcept : type{Type::VirtualReg}, reg{value} {}
    explicit Value(IR::Attribute value) noexcept : type{Type::Attribute}, attribute{value} {}
    explicit Value(IR::Patch value) noexcept : type{Type::Patch}, patch{value} {}
    explicit Value(bool value) noexcept : type{Type::U1}, imm_u64{} {
        imm_u1 = value;
    }
    explicit Value(u8 value) noexcept : type{Type::U8}, imm_u64{} {
        imm_u8 = value;
    }
    explicit Value(u16 value) noexcept : type{Type::U16}, imm_u64{} {
        imm_u16 = value;
    }
    explicit Value(u32 value) noexcept : type{Type::U32}, imm_u64{} {
        imm_u32 = value;
    }
    explicit Value(f32 value) noexcept : type{Type::F32}, imm_u64{} {
        imm_f32 = value;
    }
    explicit Value(u64 value) noexcept : type{Type::U64}, imm_u64{value} {}
    explicit Value(f64 value) noexcept : type{Type::F64}, imm_f64{value} {}
    // Keeps the pointer only, so the characters must outlive the value and its copies. Without
    // this overload a string would convert to bool and become a U1.
    explicit Value(const char* value) noexcept : type{Type::StringLiteral}, string_literal{value} {}

    [[nodiscard]] bool IsEmpty() const noexcept {
        return type == Type::Void;
    }
    // Register names, attributes, patches, strings and empty values count as immediates.
    [[nodiscard]] bool IsImmediate() const noexcept {
        return type != Type::Opaque;
    }
    // The stored tag, or the producing instruction's result type for an instruction result.
    [[nodiscard]] IR::Type Type() const noexcept;

    // Valid only for an instruction result; TryInst() is the form to use when the tag is not
    // known.
    [[nodiscard]] IR::Inst* Inst() const noexcept {
        return inst;
    }
    // Null for every immediate, the empty value included, so the result can serve as the test
    // itself.
    [[nodiscard]] IR::Inst* TryInst() const noexcept {
        return type == Type::Opaque ? inst : nullptr;
    }
    // This accessor and those below read their union member without looking at the tag. The caller
    // must have checked it: U32() on an instruction result would return part of a pointer, even
    // when that instruction produces a U32.
    [[nodiscard]] IR::ScalarReg ScalarReg() const noexcept {
        return sreg;
    }
    [[nodiscard]] IR::VectorReg VectorReg() const noexcept {
        return vreg;
    }
    [[nodiscard]] IR::VirtualReg VirtualReg() const noexcept {
        return reg;
    }
    [[nodiscard]] IR::Attribute Attribute() const noexcept {
        return attribute;
    }
    [[nodiscard]] IR::Patch Patch() const noexcept {
        return patch;
    }
    [[nodiscard]] bool U1() const noexcept {
        return imm_u1;
    }
    [[nodiscard]] u8 U8() const noexcept {
        return imm_u8;
    }
    [[nodiscard]] u16 U16() const noexcept {
        return imm_u16;
    }
    [[nodiscard]] u32 U32() const noexcept {
        return imm_u32;
    }
    [[nodiscard]] f32 F32() const noexcept {
        return imm_f32;
    }
    [[nodiscard]] u64 U64() const noexcept {
        return imm_u64;
    }
    [[nodiscard]] f64 F64() const noexcept {
        return imm_f64;
    }
    [[nodiscard]] const char* StringLiteral() const noexcept {
        return string_literal;
    }

    [[nodiscard]] bool operator==(const Value& other) const;
    [[nodiscard]] bool operator!=(const Value& other) const;
    // Equal values must hash alike, or lookups in unordered containers would miss them.
    [[nodiscard]] u64 Hash() const;

    // The raw tag, without following an instruction pointer.
    [[nodiscard]] IR::Type Tag() const noexcept {
        return type;
    }

private:
    // Says which member of the union is live. Opaque stands for inst, whatever type that
    // instruction yields.
    IR::Type type{};
    union {
        IR::Inst* inst;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg reg;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        f32 imm_f32;
        u64 imm_u64;
        f64 imm_f64;
        const char* string_literal;
    };
};
// Values stay within two 8-byte words: the tag with its padding, then the union.
static_assert(sizeof(Value) <= 16);

// A value whose type is checked against a mask when it is made from an untyped value.
template <IR::Type type_>
class TypedValue : public Value {
public:
    static constexpr IR::Type MASK = type_;

    // Yields an empty value without a check, although Void is in no mask. It has to be assigned
    // before it is used as an operand.
    TypedValue() = default;

    // Masks that share a type convert without a check.
    template <IR::Type other_type>
        requires((other_type & type_) != IR::Type::Void)
    TypedValue(const TypedValue<other_type>& value) : Value(value) {}

    // The check uses Type(), so an instruction is judged by its result: making a U32 from one that
    // yields F32 asserts. An empty value shares no bit with a mask and asserts as well. The
    // conversion is implicit, so passing a Value to a parameter of a typed kind runs the check
    // too.
    TypedValue(const Value& value) : Value(value) {
        const IR::Type value_type = value.Type();
        ASSERT_MSG((value_type & type_) != IR::Type::Void, "Incompatible types {} and {}", type_,
                   value_type);
    }

    // Goes through the checking constructor, so the instruction's result type is tested here too.
    explicit TypedValue(IR::Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;
using U8U16U32U64 = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;

} // namespace Shader::IR

template <>
struct std::hash<Shader::IR::Value> {
    std::size_t operator()(const Shader::IR::Value& value) const {
        return static_cast<std::size_t>(value.Hash());
    }
};
