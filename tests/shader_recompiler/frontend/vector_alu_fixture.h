// Runs single vector-ALU instructions, assembled by the build, through the translator and the
// single-lane IR evaluator, so that each family's tests can hold the translation against a C++
// model of the instruction.
//
// Register convention of the listings: destination v0 (v[0:1] for 64-bit results, whose old value
// a MAC-style instruction reads), sources v2, v4 and v6 (v[2:3], v[4:5], v[6:7] for 64-bit ones),
// lane masks written to s[10:11] or VCC and read from s[12:13] or VCC.
#pragma once

#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/object_pool.h"
#include "ir_eval.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "translate_fixture.h"

namespace KelTest::VectorAlu {

namespace IR = Shader::IR;
using Shader::Gcn::GcnInst;
using Shader::Gcn::Opcode;

// The lane whose bits the masks carry: one in the high half of a 64-bit mask, so that both halves
// of VCC and of a register pair are exercised.
inline constexpr u32 kLane = 37;

// The three sources of one run, as 64-bit patterns (32-bit instructions see the low halves).
struct Sources {
    u64 a{};
    u64 b{};
    u64 c{};
    bool carry{};
    u64 dst{0xDEADBEEF'DEADBEEF}; // the destination's old value
};

// The decoded instruction of a listing line, looked up by the assembler's canonical text.
inline GcnInst DecodeListed(const std::string& listing, const std::string& text) {
    static std::map<std::string, Gcn::Listing> listings;
    return listings.try_emplace(listing, listing).first->second.Decode(text);
}

class VectorAluTest : public ::testing::Test {
protected:
    // One instruction translated alone into a block of its own.
    IR::Block* Translate(const GcnInst& inst) {
        IR::Block* const block = block_pool.Create(inst_pool);
        Shader::Gcn::Translator translator{info, runtime_info, profile};
        translator.Translate(block, 0, IR::Condition::True, std::span<const GcnInst>{&inst, 1});
        return block;
    }

    // A lane whose registers hold the sources under the listings' convention.
    static IR::Test::LaneEvaluator Lane(const Sources& in) {
        IR::Test::LaneEvaluator lane;
        lane.regs.lane = kLane;
        const auto low = [](u64 v) { return static_cast<u32>(v); };
        const auto high = [](u64 v) { return static_cast<u32>(v >> 32); };
        auto& v = lane.regs.vgpr;
        v[0] = low(in.dst);
        v[1] = high(in.dst);
        v[2] = low(in.a);
        v[3] = high(in.a);
        v[4] = low(in.b);
        v[5] = high(in.b);
        v[6] = low(in.c);
        v[7] = high(in.c);
        SetMask(lane.regs.vcc_lo, lane.regs.vcc_hi, in.carry);
        SetMask(lane.regs.sgpr[12], lane.regs.sgpr[13], in.carry);
        return lane;
    }

    // Every combination of sources for an instruction with `num_sources` sources: a from
    // `first`, b and c from `rest` (only its first value for a source the instruction lacks),
    // each with every carry-in bit of `carries`.
    static std::vector<Sources> Combinations(std::span<const u64> first, std::span<const u64> rest,
                                             u32 num_sources,
                                             std::initializer_list<bool> carries = {false}) {
        std::vector<Sources> inputs;
        for (const u64 a : first) {
            for (const u64 b : rest.first(num_sources >= 2 ? rest.size() : 1)) {
                for (const u64 c : rest.first(num_sources >= 3 ? rest.size() : 1)) {
                    for (const bool carry : carries) {
                        inputs.push_back({a, b, c, carry});
                    }
                }
            }
        }
        return inputs;
    }

    // Runs the block on a fresh lane per input (adjusted by `prepare`) and reports every run
    // that `check` finds wrong, by the text it returns (empty when right), or that reaches an
    // operation the host leaves undefined; at most four per block, so one fault stays readable.
    template <typename Check>
    static void CheckRuns(const IR::Block& block, std::span<const Sources> inputs, Check check,
                          void (*prepare)(IR::Test::LaneEvaluator&) = nullptr) {
        int failures = 0;
        for (const Sources& in : inputs) {
            if (failures > 3) {
                return;
            }
            IR::Test::LaneEvaluator lane = Lane(in);
            if (prepare) {
                prepare(lane);
            }
            std::string error;
            try {
                lane.Run(block);
                error = check(in, lane.regs);
            } catch (const IR::Test::UndefinedResult& undefined) {
                error = undefined.what();
            }
            if (!error.empty()) {
                ++failures;
                ADD_FAILURE() << fmt::format("a={:#x} b={:#x} c={:#x} carry={}: {}", in.a, in.b,
                                             in.c, in.carry, error);
            }
        }
    }

    static void SetMask(u32& low, u32& high, bool bit) {
        const u64 mask = bit ? u64{1} << kLane : 0;
        low = static_cast<u32>(mask);
        high = static_cast<u32>(mask >> 32);
    }

    static bool MaskBit(u32 low, u32 high) {
        return (((u64{high} << 32 | low) >> kLane) & 1) != 0;
    }

    // This lane's bit of the mask an instruction writes to its second destination.
    static bool WrittenMask(const GcnInst& inst, const IR::Test::LaneRegisters& regs) {
        const auto& dst = inst.dst[1];
        if (dst.field == Shader::Gcn::OperandField::VccLo) {
            return MaskBit(regs.vcc_lo, regs.vcc_hi);
        }
        return MaskBit(regs.sgpr.at(dst.code), regs.sgpr.at(dst.code + 1));
    }

    Common::ObjectPool<IR::Inst> inst_pool{4096};
    Common::ObjectPool<IR::Block> block_pool{64};
    Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute, Shader::ShaderParams{}};
    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};
};

inline f32 F(u64 bits) {
    return std::bit_cast<f32>(static_cast<u32>(bits));
}
inline u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}
inline f64 D(u64 bits) {
    return std::bit_cast<f64>(bits);
}
inline u64 Bits(f64 value) {
    return std::bit_cast<u64>(value);
}

// Float results match bit for bit, except that any NaN matches any NaN.
inline bool SameFloat(u32 expected, u32 actual) {
    return expected == actual || (std::isnan(F(expected)) && std::isnan(F(actual)));
}

} // namespace KelTest::VectorAlu
