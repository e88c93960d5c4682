// Tables of probe cases for the emitter families: operands and the C++ reference, run through the
// op probe in one dispatch per operation and compared case by case.
#pragma once

#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "op_probe.h"
#include "reference_module.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::Backend::SPIRV::Test {

// Hand-built IR: an instruction at the end of a block or at an emitter's insertion point, and
// immediates.
inline IR::Value Op(IR::Block& block, IR::Opcode op, std::initializer_list<IR::Value> args,
                    u32 flags = 0) {
    IR::Inst* const inst = &*block.PrependNewInst(block.end(), op, args);
    inst->SetFlags(flags);
    return IR::Value{inst};
}

inline IR::Value Op(IR::IREmitter& ir, IR::Opcode op, std::initializer_list<IR::Value> args) {
    return IR::Value{&*ir.block->PrependNewInst(ir.insertion_point, op, args)};
}

inline IR::Value Imm(u32 value) {
    return IR::Value{value};
}

inline IR::Value Imm(f32 value) {
    return IR::Value{value};
}

// A plain integer literal is a 32-bit immediate.
inline IR::Value Imm(int value) {
    return IR::Value{static_cast<u32>(value)};
}

inline ProbeWords U(u32 value) {
    return {value};
}
inline ProbeWords S(s32 value) {
    return {static_cast<u32>(value)};
}
inline ProbeWords F(f32 value) {
    return {std::bit_cast<u32>(value)};
}
inline ProbeWords Q(u64 value) {
    return {static_cast<u32>(value), static_cast<u32>(value >> 32)};
}
inline ProbeWords D(f64 value) {
    return Q(std::bit_cast<u64>(value));
}
inline ProbeWords B(bool value) {
    return {value ? 1U : 0U};
}
inline ProbeWords Words(u32 x, u32 y, u32 z = 0, u32 w = 0) {
    return {x, y, z, w};
}
inline ProbeWords Floats(f32 x, f32 y, f32 z = 0.0f, f32 w = 0.0f) {
    return {std::bit_cast<u32>(x), std::bit_cast<u32>(y), std::bit_cast<u32>(z),
            std::bit_cast<u32>(w)};
}

inline f32 AsF32(const ProbeWords& words, size_t i = 0) {
    return std::bit_cast<f32>(words[i]);
}
inline u64 AsU64(const ProbeWords& words) {
    return u64{words[0]} | (u64{words[1]} << 32);
}
inline f64 AsF64(const ProbeWords& words) {
    return std::bit_cast<f64>(AsU64(words));
}

using Args = std::vector<ProbeWords>;
using HostReference = std::function<ProbeWords(const Args&)>;

// What each case should give: the host's arithmetic and, where a driver may compute the operation
// wrongly itself, the same operation in GLSL run on the device beside ours.
struct Reference {
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, Reference> &&
                 std::is_invocable_r_v<ProbeWords, const F&, const Args&>)
    Reference(F host_) : host{std::move(host_)} {}

    Reference(HostReference host_, DeviceReference device_)
        : host{std::move(host_)}, device{std::move(device_)} {}

    ProbeWords operator()(const Args& args) const {
        return host(args);
    }

    HostReference host;
    std::optional<DeviceReference> device;
};

// Whether a result is acceptable for the reference value; exact word equality by default.
using Matcher = std::function<bool(const ProbeWords& got, const ProbeWords& want)>;

// Float results within `ulps` units in the last place, in the first `count` words.
inline Matcher WithinUlps(u32 ulps, size_t count = 1) {
    return [=](const ProbeWords& got, const ProbeWords& want) {
        for (size_t i = 0; i < count; ++i) {
            const f32 a = AsF32(got, i);
            const f32 b = AsF32(want, i);
            if (std::isnan(a) || std::isnan(b)) {
                if (std::isnan(a) != std::isnan(b)) {
                    return false;
                }
                continue;
            }
            const auto ordered = [](f32 v) {
                const s32 bits = std::bit_cast<s32>(v);
                return bits < 0 ? static_cast<s64>(0x80000000LL) - bits : s64{bits};
            };
            if (std::llabs(ordered(a) - ordered(b)) > ulps) {
                return false;
            }
        }
        return true;
    };
}

inline Matcher WithinAbsolute(f32 error) {
    return [=](const ProbeWords& got, const ProbeWords& want) {
        return std::fabs(AsF32(got) - AsF32(want)) <= error;
    };
}

inline std::string Hex(const ProbeWords& words) {
    return fmt::format("{:#x} {:#x} {:#x} {:#x}", words[0], words[1], words[2], words[3]);
}

// A row the driver got wrong in the reference module too, so that its result says nothing about
// our module; `reason` names the driver, the row and the values.
struct SetAsideRow {
    size_t row{};
    ProbeWords reference{};
    std::string reason;
};

struct TableVerdict {
    std::vector<std::string> failures;
    std::vector<SetAsideRow> set_aside;
    // Whether our module was searched for the reference's instruction, which happens when a row
    // is set aside; a missing instruction is among the failures.
    bool instruction_checked{};
};

// Runs every case of the table in one dispatch and judges each against the reference. With a
// device reference, the GLSL module runs first on the same cases; a row where it disagrees with the
// host is set aside and our module's instruction is checked instead. Every other row is compared
// as without one.
TableVerdict JudgeTable(const std::string& name, OpProbeSpec spec, const std::vector<Args>& cases,
                        const Reference& reference, const Matcher& matcher = {},
                        const std::optional<Profile>& profile = std::nullopt);

// Fails the current test with each failure; prints each set-aside row and records it as a
// property of the test.
void ReportVerdict(const std::string& name, const TableVerdict& verdict);

inline void ExpectTable(const std::string& name, OpProbeSpec spec, const std::vector<Args>& cases,
                        const Reference& reference, const Matcher& matcher = {},
                        const std::optional<Profile>& profile = std::nullopt) {
    SCOPED_TRACE(name);
    ReportVerdict(name, JudgeTable(name, std::move(spec), cases, reference, matcher, profile));
}

inline void ExpectOpcode(IR::Opcode op, const std::vector<Args>& cases, const Reference& reference,
                         const Matcher& matcher = {},
                         const std::optional<Profile>& profile = std::nullopt) {
    ExpectTable(std::string{IR::NameOf(op)}, OpProbeSpec::ForOpcode(op), cases, reference, matcher,
                profile);
}

} // namespace Shader::Backend::SPIRV::Test
