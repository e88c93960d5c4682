#pragma once

#include <array>
#include <map>
#include <stdexcept>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR::Test {

// One lane's value: scalars in element 0, vectors element by element, 32-bit elements as their
// bit patterns.
struct LaneValue {
    Type type{};
    std::array<u64, 4> bits{};

    f32 AsF32(size_t element = 0) const;
    u32 AsU32(size_t element = 0) const {
        return static_cast<u32>(bits[element]);
    }
};

// A conversion whose result the target leaves undefined (a float outside the integer range).
struct UndefinedResult : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs a block's instructions for one lane, in order, and answers the value of any IR value.
// Only the operations that the conversion and arithmetic tests build are known; any other
// opcode throws std::logic_error naming it.
class LaneEvaluator {
public:
    void Run(const Block& block);
    LaneValue Evaluate(const Value& value) const;

private:
    LaneValue Execute(const Inst& inst) const;

    std::map<const Inst*, LaneValue> results;
};

} // namespace Shader::IR::Test
