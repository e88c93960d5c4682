/*
 * Defines how the shader IR names registers. ScalarReg and VectorReg number the guest registers,
 * VirtualReg adds typed ones without a fixed limit, and RegTag wraps any of them, or a special
 * register, in one tagged value. RegType is both the tag and the layout of a flat slot array, so
 * SSA code can index per-block state through RegTag::Slot and has to check HasSlot first. The plus
 * operators and formatters serve the guest registers only.
 */
#pragma once

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

// The enumerators must stay consecutive from 0, because slot numbers, register arithmetic and
// printed names all use the numeric value.
enum class ScalarReg : u32 {
    S0,
    S1,
    S2,
    S3,
    S4,
    S5,
    S6,
    S7,
    S8,
    S9,
    S10,
    S11,
    S12,
    S13,
    S14,
    S15,
    S16,
    S17,
    S18,
    S19,
    S20,
    S21,
    S22,
    S23,
    S24,
    S25,
    S26,
    S27,
    S28,
    S29,
    S30,
    S31,
    S32,
    S33,
    S34,
    S35,
    S36,
    S37,
    S38,
    S39,
    S40,
    S41,
    S42,
    S43,
    S44,
    S45,
    S46,
    S47,
    S48,
    S49,
    S50,
    S51,
    S52,
    S53,
    S54,
    S55,
    S56,
    S57,
    S58,
    S59,
    S60,
    S61,
    S62,
    S63,
    S64,
    S65,
    S66,
    S67,
    S68,
    S69,
    S70,
    S71,
    S72,
    S73,
    S74,
    S75,
    S76,
    S77,
    S78,
    S79,
    S80,
    S81,
    S82,
    S83,
    S84,
    S85,
    S86,
    S87,
    S88,
    S89,
    S90,
    S91,
    S92,
    S93,
    S94,
    S95,
    S96,
    S97,
    S98,
    S99,
    S100,
    S101,
    S102,
    S103,
    // Equals 104, the number of scalar registers, which is also where the vector registers start
    // in RegType.
    Max,
};

// Numbered like ScalarReg: the value is the register number, and Slot adds it to the base of the
// vector range.
enum class VectorReg : u32 {
    V0,
    V1,
    V2,
    V3,
    V4,
    V5,
    V6,
    V7,
    V8,
    V9,
    V10,
    V11,
    V12,
    V13,
    V14,
    V15,
    V16,
    V17,
    V18,
    V19,
    V20,
    V21,
    V22,
    V23,
    V24,
    V25,
    V26,
    V27,
    V28,
    V29,
    V30,
    V31,
    V32,
    V33,
    V34,
    V35,
    V36,
    V37,
    V38,
    V39,
    V40,
    V41,
    V42,
    V43,
    V44,
    V45,
    V46,
    V47,
    V48,
    V49,
    V50,
    V51,
    V52,
    V53,
    V54,
    V55,
    V56,
    V57,
    V58,
    V59,
    V60,
    V61,
    V62,
    V63,
    V64,
    V65,
    V66,
    V67,
    V68,
    V69,
    V70,
    V71,
    V72,
    V73,
    V74,
    V75,
    V76,
    V77,
    V78,
    V79,
    V80,
    V81,
    V82,
    V83,
    V84,
    V85,
    V86,
    V87,
    V88,
    V89,
    V90,
    V91,
    V92,
    V93,
    V94,
    V95,
    V96,
    V97,
    V98,
    V99,
    V100,
    V101,
    V102,
    V103,
    V104,
    V105,
    V106,
    V107,
    V108,
    V109,
    V110,
    V111,
    V112,
    V113,
    V114,
    V115,
    V116,
    V117,
    V118,
    V119,
    V120,
    V121,
    V122,
    V123,
    V124,
    V125,
    V126,
    V127,
    V128,
    V129,
    V130,
    V131,
    V132,
    V133,
    V134,
    V135,
    V136,
    V137,
    V138,
    V139,
    V140,
    V141,
    V142,
    V143,
    V144,
    V145,
    V146,
    V147,
    V148,
    V149,
    V150,
    V151,
    V152,
    V153,
    V154,
    V155,
    V156,
    V157,
    V158,
    V159,
    V160,
    V161,
    V162,
    V163,
    V164,
    V165,
    V166,
    V167,
    V168,
    V169,
    V170,
    V171,
    V172,
    V173,
    V174,
    V175,
    V176,
    V177,
    V178,
    V179,
    V180,
    V181,
    V182,
    V183,
    V184,
    V185,
    V186,
    V187,
    V188,
    V189,
    V190,
    V191,
    V192,
    V193,
    V194,
    V195,
    V196,
    V197,
    V198,
    V199,
    V200,
    V201,
    V202,
    V203,
    V204,
    V205,
    V206,
    V207,
    V208,
    V209,
    V210,
    V211,
    V212,
    V213,
    V214,
    V215,
    V216,
    V217,
    V218,
    V219,
    V220,
    V221,
    V222,
    V223,
    V224,
    V225,
    V226,
    V227,
    V228,
    V229,
    V230,
    V231,
    V232,
    V233,
    V234,
    V235,
    V236,
    V237,
    V238,
    V239,
    V240,
    V241,
    V242,
    V243,
    V244,
    V245,
    V246,
    V247,
    V248,
    V249,
    V250,
    V251,
    V252,
    V253,
    V254,
    V255,
    // Equals 256; added to the vector base of 104 this gives 360, the slot of Scc.
    Max,
};

// A register of the register-lowered IR: numbered per program and typed with what it carries.
struct VirtualReg {
    u32 index{};
    Type type{};

    // Skips the type check of the other constructor and yields index 0 with the zero value of
    // Type.
    constexpr VirtualReg() = default;
    VirtualReg(u32 index_, Type type_) : index{index_}, type{type_} {
        ASSERT(type != Type::Opaque);
    }

    // Compares index and type, so two registers with the same index but different types are
    // different registers.
    constexpr bool operator==(const VirtualReg&) const = default;
};

// Slot numbering of the per-block SSA state; the values past IntrusiveEnd have no slot.
enum class RegType : u32 {
    // The bases leave room for each register file: slots 0 to 103 are scalar, 104 to 359 vector.
    // Changing the size of one file means moving all values after it.
    ScalarReg = 0,
    VectorReg = 104,
    Scc = 360,
    Exec = 361,
    VccLo = 362,
    VccHi = 363,
    M0 = 364,
    // Also the number of slots, 0 to 364, that a per-block state array has to provide.
    IntrusiveEnd = 365,
    GotoVariable = 366,
    VirtualReg = 367,
    None = 368,
};

// A tagged union: type tells which member is valid. Scalar, vector and virtual registers use their
// own member, while goto variables and special registers use index.
struct RegTag {
    RegType type{RegType::None};
    union {
        u32 index;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg reg;
    };

    // Gives the tag type None, which stands for no register at all; index is set so that the union
    // has an active member.
    constexpr RegTag() : index{} {}
    constexpr RegTag(IR::ScalarReg sreg_) : type{RegType::ScalarReg}, sreg{sreg_} {}
    constexpr RegTag(IR::VectorReg vreg_) : type{RegType::VectorReg}, vreg{vreg_} {}
    constexpr RegTag(IR::VirtualReg reg_) : type{RegType::VirtualReg}, reg{reg_} {}
    // For kinds without a register enum of their own: goto variables pass their number, special
    // registers pass 0.
    constexpr RegTag(RegType type_, u32 index_) : type{type_}, index{index_} {}

    // The slot of this register in a block's SSA state; only meaningful below IntrusiveEnd.
    constexpr u32 Slot() const {
        // V3 gives 104 + 3 = 107. A special register has a single slot, so its type value is the
        // slot itself, such as 362 for VccLo.
        switch (type) {
        case RegType::ScalarReg:
            return static_cast<u32>(RegType::ScalarReg) + static_cast<u32>(sreg);
        case RegType::VectorReg:
            return static_cast<u32>(RegType::VectorReg) + static_cast<u32>(vreg);
        default:
            return static_cast<u32>(type);
        }
    }

    constexpr bool HasSlot() const {
        return type < RegType::IntrusiveEnd;
    }
};

// Register arithmetic stays inside the ordinary range of the enumeration.
template <typename Enum, u32 Last>
inline Enum OffsetRegister(Enum reg, s32 num) {
    // Computed in 64 signed bits so that neither a negative offset nor a large sum can wrap before
    // the checks. With a last register of 103, S100 + 5 gives 105 and is rejected, as is S2 - 3
    // with -1.
    const s64 result = static_cast<s64>(static_cast<u32>(reg)) + num;
    if (result > static_cast<s64>(Last)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<Enum>(result);
}

inline ScalarReg operator+(ScalarReg reg, s32 num) {
    // The limit is the last real register, so Max can never be the result. It has to follow the
    // enumeration if that changes.
    return OffsetRegister<ScalarReg, 103>(reg, num);
}

inline VectorReg operator+(VectorReg reg, s32 num) {
    // Same bound for vector registers: V255 is the highest result allowed.
    return OffsetRegister<VectorReg, 255>(reg, num);
}

} // namespace Shader::IR

// Parsing of the format spec is inherited from the string formatter, while format writes the text
// itself; S5 prints as SGPR5.
template <>
struct fmt::formatter<Shader::IR::ScalarReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::ScalarReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "SGPR{}", static_cast<u32>(reg));
    }
};

// The vector counterpart, printing V5 as VGPR5, so the two register files stay distinguishable in
// IR dumps and logs.
template <>
struct fmt::formatter<Shader::IR::VectorReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::VectorReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "VGPR{}", static_cast<u32>(reg));
    }
};
