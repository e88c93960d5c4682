// Reference modules: the operation a probe table checks, written in GLSL and compiled by glslang,
// so that the driver runs a module our code did not produce. When the driver computes the
// reference wrongly too, the difference is the driver's and not our emitter's; what can still be
// judged then is whether our module asks for the right instruction.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/spirv.hpp11>

#include "common/types.h"
#include "op_probe.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::Backend::SPIRV::Test {

// An instruction our module must hold: a core opcode, or a GLSL.std.450 one under OpExtInst, with
// the type of its result and of its first value operand (Void: any type).
struct ExpectedInstruction {
    spv::Op op{spv::Op::OpNop};
    u32 extended{};
    IR::Type result{IR::Type::Void};
    IR::Type operand{IR::Type::Void};
    // For reports; the headers carry no names.
    std::string name;
};

// CORE_OP(OpFAdd, F64) and GLSL_OP(RoundEven, F64, ...): the names are the SPIR-V ones.
#define CORE_OP(op, ...) CoreInstruction(spv::Op::op, #op, __VA_ARGS__)
#define GLSL_OP(inst, ...) Glsl450Instruction(GLSLstd450##inst, "GLSL.std.450 " #inst, __VA_ARGS__)

inline ExpectedInstruction CoreInstruction(spv::Op op, const char* name, IR::Type result,
                                           IR::Type operand = IR::Type::Void) {
    return {op, 0, result, operand, name};
}

inline ExpectedInstruction Glsl450Instruction(GLSLstd450 inst, const char* name, IR::Type result,
                                              IR::Type operand = IR::Type::Void) {
    return {spv::Op::OpExtInst, static_cast<u32>(inst), result, operand, name};
}

// The same operation in GLSL. `expression` reads the arguments a0, a1, ... in the GLSL types of the
// probe's argument types and gives a value of the probe's result type; `functions` are GLSL
// definitions placed before main for what one expression cannot say.
struct DeviceReference {
    DeviceReference(std::string expression_, ExpectedInstruction instruction_,
                    std::string functions_ = {})
        : expression{std::move(expression_)}, instruction{std::move(instruction_)},
          functions{std::move(functions_)} {}

    std::string expression;
    ExpectedInstruction instruction;
    std::string functions;
};

// A float-control execution mode and the width it applies to.
struct FloatControl {
    spv::ExecutionMode mode;
    u32 width;
};

// The float controls a module declares, which a reference must share to be held to the same rules
// (without them a driver may drop the sign of a zero or flush a denormal, and be right to).
std::vector<FloatControl> FloatControlsOf(const std::vector<u32>& spirv);

// The compute shader of the op probe's layout around the reference's expression: argument a of
// case c from the 16 bytes at ((c * args) + a) * 16 of buffer 0, the result into the 16 bytes at
// c * 16 of buffer 1, one lane per case.
std::string ReferenceSource(const DeviceReference& reference, const std::vector<IR::Type>& args,
                            IR::Type result, u32 lanes,
                            const std::vector<FloatControl>& float_controls = {});

// glslang's module for a reference source; throws with its log when the source does not compile.
std::vector<u32> CompileReference(const std::string& source);

struct ReferenceRun {
    // Why the reference could not be judged by: it did not compile, the validator refused it, or
    // the validation layer spoke while it ran. Empty when the run is usable.
    std::vector<std::string> failures;
    OpProbeRun run;
};

// Runs the reference over the cases under the float controls of `ours`, the module it stands
// beside.
ReferenceRun RunReference(const DeviceReference& reference, const std::vector<IR::Type>& args,
                          IR::Type result, std::span<const std::vector<ProbeWords>> cases,
                          const std::vector<u32>& ours);

// Empty when `spirv` holds the instruction; otherwise what was looked for and not found.
std::string FindInstruction(const std::vector<u32>& spirv, const ExpectedInstruction& expected);

std::string Describe(const ExpectedInstruction& expected);

// The value in the words as the type reads it, with the raw words.
std::string ShowValue(const ProbeWords& words, IR::Type type);

} // namespace Shader::Backend::SPIRV::Test
