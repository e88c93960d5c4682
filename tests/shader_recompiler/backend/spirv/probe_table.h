// Tables of probe cases for the emitter families: operands and the C++ reference, run through the
// op probe in one dispatch per operation and compared case by case.
#pragma once

#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "op_probe.h"

namespace Shader::Backend::SPIRV::Test {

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
using Reference = std::function<ProbeWords(const Args&)>;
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

// Runs every case of `op` in one dispatch and compares each with the reference.
inline void ExpectTable(const std::string& name, OpProbeSpec spec, const std::vector<Args>& cases,
                        const Reference& reference, const Matcher& matcher = {},
                        const std::optional<Profile>& profile = std::nullopt) {
    SCOPED_TRACE(name);
    OpProbe probe = profile ? OpProbe{std::move(spec), *profile} : OpProbe{std::move(spec)};
    const OpProbeRun run = probe.Run(cases);
    ExpectClean(run);
    if (!run.spirv_errors.empty()) {
        return;
    }
    ASSERT_EQ(run.results.size(), cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
        const ProbeWords want = reference(cases[c]);
        const bool ok = matcher ? matcher(run.results[c], want) : run.results[c] == want;
        std::string args;
        for (const ProbeWords& arg : cases[c]) {
            args += "[" + Hex(arg) + "] ";
        }
        EXPECT_TRUE(ok) << name << " case " << c << " args " << args << "\n  got  "
                        << Hex(run.results[c]) << "\n  want " << Hex(want);
    }
}

inline void ExpectOpcode(IR::Opcode op, const std::vector<Args>& cases, const Reference& reference,
                         const Matcher& matcher = {},
                         const std::optional<Profile>& profile = std::nullopt) {
    ExpectTable(std::string{IR::NameOf(op)}, OpProbeSpec::ForOpcode(op), cases, reference, matcher,
                profile);
}

} // namespace Shader::Backend::SPIRV::Test
