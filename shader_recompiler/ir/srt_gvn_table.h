#pragma once

#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Optimization {

// The opcode, the low 32 bits of the flags, then the numbers of the arguments in order.
using InstVector = boost::container::small_vector<u32, 8>;

u32 HashInstVector(const InstVector& vector);

// Value numbers of the address computations of one flattening run: two instructions of the
// kinds that are numbered by their arguments share a number when their opcodes, low flag bits
// and argument numbers agree, so reads through separately computed but equal addresses and
// offsets are recognised as one. Numbers mean nothing outside the run that made them.
class SrtGvnTable {
public:
    u32 GetValueNumber(IR::Inst* inst);
    u32 GetValueNumber(const IR::Value& value);

    // Whether the instruction is numbered by its arguments rather than given a number of its own.
    static bool IsArgHashInst(const IR::Inst* inst);

private:
    struct InstVectorHash {
        size_t operator()(const InstVector& vector) const {
            return HashInstVector(vector);
        }
    };
    using ValueNumberTable = std::unordered_map<IR::Value, u32>;

    u32 ComputeInstValueNumber(IR::Inst* inst);
    u32 NextValueNumber(const IR::Value& value);
    InstVector MakeInstVector(IR::Inst* inst);

    ValueNumberTable value_numbers;
    u32 next_num{};
    std::unordered_map<InstVector, u32, InstVectorHash> iv_to_vn;
};

} // namespace Shader::Optimization
