// The op probe: one IR operation inside a compute shader, emitted, checked by the SPIR-V
// validator, run on the software device with the validation layer, and its results read back.
//
// Each invocation (lane) runs one case. The shader loads the case's arguments from storage
// buffer 0, where argument a of case c occupies the 16 bytes at ((c * args) + a) * 16, applies
// the operation and stores the result into the 16 bytes at c * 16 of storage buffer 1. Values
// travel as raw words: a 64-bit value is two words, low first; a boolean is 0 or 1; 8- and
// 16-bit values sit in the low bits of one word.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV::Test {

using ProbeWords = std::array<u32, 4>;

struct OpProbeSpec {
    // Builds the operation from the loaded arguments; returns its result.
    using Builder = std::function<IR::Value(IR::IREmitter&, std::span<const IR::Value>)>;

    // The plain form: `op` with every argument loaded, types and result from the opcode table.
    static OpProbeSpec ForOpcode(IR::Opcode op);

    std::vector<IR::Type> arg_types;
    IR::Type result_type{};
    Builder build;
    // Adjusts the shader record and runtime state (usage flags, resources) before emission.
    std::function<void(Info&, RuntimeInfo&)> setup;
};

struct OpProbeRun {
    std::vector<ProbeWords> results;
    // The validator's report on the emitted module; empty when valid.
    std::string spirv_errors;
    // Every message of the validation layer while the module was compiled and run.
    std::vector<std::string> device_messages;
    std::vector<u32> spirv;
};

class OpProbe {
public:
    // Probes with the device's own profile unless one is given.
    explicit OpProbe(OpProbeSpec spec);
    OpProbe(OpProbeSpec spec, const Profile& profile);

    // Runs all cases in one dispatch, one lane per case; lanes beyond the cases run the first
    // case again, so a subgroup can be filled.
    OpProbeRun Run(std::span<const std::vector<ProbeWords>> cases, u32 lanes = 0);

    // Emits the module only, for checks that need no device.
    std::vector<u32> Emit(u32 num_cases);

private:
    OpProbeSpec spec;
    Profile profile;
};

// Runs a module of the probe's layout over the cases, whoever wrote it: it is validated first and
// not run when invalid. Lanes beyond the cases run the first case again.
OpProbeRun RunProbeModule(std::vector<u32> spirv, std::span<const std::vector<ProbeWords>> cases,
                          size_t num_args, u32 lanes = 0);

// What is wrong with a run: the validator's report with the disassembly, and each message of the
// validation layer. Empty for a clean run.
std::vector<std::string> CleanFailures(const OpProbeRun& run);

// Fails the current test, with the disassembly, unless the run was clean.
void ExpectClean(const OpProbeRun& run);

} // namespace Shader::Backend::SPIRV::Test
