#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "ir_eval.h"
#include "shader_recompiler/ir/inst.h"

namespace Shader::IR::Test {

namespace {
LaneValue Scalar(Type type, u64 bits) {
    return LaneValue{type, {bits, 0, 0, 0}};
}
LaneValue FromF32(f32 value) {
    return Scalar(Type::F32, std::bit_cast<u32>(value));
}
LaneValue FromU32(u32 value) {
    return Scalar(Type::U32, value);
}
LaneValue FromU1(bool value) {
    return Scalar(Type::U1, value ? 1 : 0);
}

u32 ToU32Checked(f32 value) {
    if (!(value >= 0.0f && value < 4294967296.0f)) {
        throw UndefinedResult{fmt::format("ConvertU32F32 of {}", value)};
    }
    return static_cast<u32>(value);
}

s32 ToS32Checked(f32 value) {
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) {
        throw UndefinedResult{fmt::format("ConvertS32F32 of {}", value)};
    }
    return static_cast<s32>(value);
}
} // Anonymous namespace

f32 LaneValue::AsF32(size_t element) const {
    return std::bit_cast<f32>(static_cast<u32>(bits[element]));
}

void LaneEvaluator::Run(const Block& block) {
    for (const Inst& inst : block) {
        if (inst.Type() != Type::Void) {
            results[&inst] = Execute(inst);
        }
    }
}

LaneValue LaneEvaluator::Evaluate(const Value& value) const {
    if (const Inst* const inst = value.TryInst()) {
        const auto it = results.find(inst);
        if (it == results.end()) {
            throw std::logic_error{"value used before it was computed"};
        }
        return it->second;
    }
    switch (value.Tag()) {
    case Type::U1:
        return FromU1(value.U1());
    case Type::U32:
        return FromU32(value.U32());
    case Type::F32:
        return FromF32(value.F32());
    case Type::U64:
        return Scalar(Type::U64, value.U64());
    default:
        throw std::logic_error{fmt::format("no lane value for an immediate of {}", value.Tag())};
    }
}

LaneValue LaneEvaluator::Execute(const Inst& inst) const {
    const auto arg = [&](size_t index) { return Evaluate(inst.Arg(index)); };
    const auto f = [&](size_t index) { return arg(index).AsF32(); };
    const auto u = [&](size_t index) { return arg(index).AsU32(); };
    const auto s = [&](size_t index) { return static_cast<s32>(arg(index).AsU32()); };
    switch (inst.GetOpcode()) {
    case Opcode::BitCastU32F32:
        return FromU32(u(0));
    case Opcode::BitCastF32U32:
        return FromF32(std::bit_cast<f32>(u(0)));
    case Opcode::ConvertF32U32:
        return FromF32(static_cast<f32>(u(0)));
    case Opcode::ConvertF32S32:
        return FromF32(static_cast<f32>(s(0)));
    case Opcode::ConvertU32F32:
        return FromU32(ToU32Checked(f(0)));
    case Opcode::ConvertS32F32:
        return FromU32(static_cast<u32>(ToS32Checked(f(0))));
    case Opcode::FPAdd32:
        return FromF32(f(0) + f(1));
    case Opcode::FPSub32:
        return FromF32(f(0) - f(1));
    case Opcode::FPMul32:
        return FromF32(f(0) * f(1));
    case Opcode::FPDiv32:
        return FromF32(f(0) / f(1));
    case Opcode::FPPow:
        return FromF32(std::pow(f(0), f(1)));
    case Opcode::FPMin32:
        return FromF32(std::fmin(f(0), f(1)));
    case Opcode::FPMax32:
        return FromF32(std::fmax(f(0), f(1)));
    case Opcode::FPClamp32:
        return FromF32(std::fmin(std::fmax(f(0), f(1)), f(2)));
    case Opcode::FPOrdGreaterThan32:
        return FromU1(f(0) > f(1));
    case Opcode::FPOrdGreaterThanEqual32:
        return FromU1(f(0) >= f(1));
    case Opcode::FPOrdLessThan32:
        return FromU1(f(0) < f(1));
    case Opcode::IAdd32:
        return FromU32(u(0) + u(1));
    case Opcode::ISub32:
        return FromU32(u(0) - u(1));
    case Opcode::IMul32:
        return FromU32(u(0) * u(1));
    case Opcode::LogicalNot:
        return FromU1(arg(0).bits[0] == 0);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
    case Opcode::SelectU64:
        return arg(0).bits[0] != 0 ? arg(1) : arg(2);
    case Opcode::CompositeConstructF32x4:
    case Opcode::CompositeConstructU32x4: {
        LaneValue result{inst.Type(), {}};
        for (size_t i = 0; i < 4; ++i) {
            result.bits[i] = arg(i).bits[0];
        }
        return result;
    }
    case Opcode::CompositeExtractF32x4:
        return FromF32(arg(0).AsF32(u(1)));
    case Opcode::CompositeExtractU32x4:
        return FromU32(arg(0).AsU32(u(1)));
    case Opcode::CompositeShuffleF32x4:
    case Opcode::CompositeShuffleU32x4: {
        const LaneValue first = arg(0);
        const LaneValue second = arg(1);
        LaneValue result{inst.Type(), {}};
        for (size_t i = 0; i < 4; ++i) {
            const u32 index = u(2 + i);
            result.bits[i] = index < 4 ? first.bits[index] : second.bits[index - 4];
        }
        return result;
    }
    default:
        throw std::logic_error{fmt::format("the lane evaluator does not know {}", inst.GetOpcode())};
    }
}

} // namespace Shader::IR::Test
