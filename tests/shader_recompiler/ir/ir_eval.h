#pragma once

#include <array>
#include <map>
#include <stdexcept>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR::Test {

// One lane's value: scalars in element 0, vectors element by element, 32-bit elements as their
// bit patterns (16-bit ones in the low bits, 64-bit ones whole).
struct LaneValue {
    Type type{};
    std::array<u64, 4> bits{};

    f32 AsF32(size_t element = 0) const;
    f64 AsF64(size_t element = 0) const;
    u32 AsU32(size_t element = 0) const {
        return static_cast<u32>(bits[element]);
    }
    u64 AsU64(size_t element = 0) const {
        return bits[element];
    }
    bool AsU1() const {
        return bits[0] != 0;
    }
};

// An operation whose result the host leaves undefined for these operands (a float outside the
// integer range of a conversion, a shift count past the width, a bit field past bit 31). A
// translation that reaches one has no portable meaning, so the evaluator refuses it. A NaN
// reaching a float minimum, maximum or clamp is not refused: it gives the other operand, as
// the IEEE minimum and maximum do.
struct UndefinedResult : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The guest registers one lane sees. Lane masks (VCC, the 64-bit masks in register pairs) hold
// this lane's bit at `lane`; `Ballot` sets only that bit and `InverseBallot` reads only it.
struct LaneRegisters {
    std::array<u32, static_cast<size_t>(ScalarReg::Max)> sgpr{};
    std::array<u32, 256> vgpr{};
    std::array<u32, 16> user_data{};
    u32 vcc_lo{};
    u32 vcc_hi{};
    u32 m0{};
    bool exec{true};
    bool scc{};
    u32 lane{};
};

// Runs a block's instructions for one lane, in order, against `regs`, and answers the value of
// any IR value. Register reads see the writes made before them. Operations a single lane cannot
// answer (memory, images, attributes, cross-lane reads) throw std::logic_error naming them.
class LaneEvaluator {
public:
    // Runs the instructions before `stop` (all of them without one).
    void Run(const Block& block, const Inst* stop = nullptr);
    LaneValue Evaluate(const Value& value) const;

    LaneRegisters regs;

private:
    LaneValue Execute(const Inst& inst);

    std::map<const Inst*, LaneValue> results;
};

// IEEE half-precision conversions, round to nearest even, NaN kept quiet.
u16 F32ToF16(f32 value);
f32 F16ToF32(u16 bits);

} // namespace Shader::IR::Test
