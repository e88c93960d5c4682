// Emitting an IR compute program of about 4000 operations as a SPIR-V module, against
// glslangValidator compiling the same shader written in GLSL. The "ratio" counter is emission
// time over glslang time on this machine.
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/object_pool.h"
#include "glslang_run.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader;
using IR::Opcode;
using KelBench::CountInstructions;
using KelBench::GlslangRun;

constexpr int Rounds = 1000; // four IR operations per round
constexpr u32 LocalSize = 64;

/// x = (x * a + b) ^ (x >> c), with per-round constants so nothing folds away.
struct RoundConstants {
    u32 mul, add, shift;
};

RoundConstants ConstantsOf(int round) {
    return {static_cast<u32>(round * 2 + 3), static_cast<u32>(round % 97 + 1),
            static_cast<u32>(round % 13 + 1)};
}

/// The program as the translation would hand it over: one block, a resource list and the
/// usage flags the passes record.
class BenchProgram {
public:
    BenchProgram()
        : info{std::make_unique<Info>(HwStage::Compute, SwStage::Compute, ShaderParams{})},
          program{std::make_unique<IR::Program>(*info)},
          runtime_info{HwStage::Compute, SwStage::Compute} {
        runtime_info.hw.cs.workgroup_size = {LocalSize, 1, 1};
        info->buffers.count = 1;
        info->buffers[0] = BufferResource{};
        info->buffers[0].used_types = IR::Type::U32;
        info->buffers[0].is_written = true;
        info->loads.Set(IR::Attribute::LocalInvocationId, 0);

        IR::Block* const block = block_pool.Create(inst_pool);
        program->blocks.push_back(block);
        IR::AbstractSyntaxNode node{};
        node.type = IR::AbstractSyntaxNode::Type::Block;
        node.data.block = block;
        program->syntax_list.push_back(node);
        IR::AbstractSyntaxNode ret{};
        ret.type = IR::AbstractSyntaxNode::Type::Return;
        program->syntax_list.push_back(ret);

        const auto append = [&](Opcode op, std::initializer_list<IR::Value> args) {
            return IR::Value{&*block->PrependNewInst(block->end(), op, args)};
        };
        const IR::Value handle{0U};
        const IR::Value lane{append(Opcode::GetAttributeU32,
                                    {IR::Value{IR::Attribute::LocalInvocationId}, IR::Value{0U}})};
        IR::Value x{append(Opcode::LoadBufferU32, {handle, lane})};
        for (int round = 0; round < Rounds; ++round) {
            const RoundConstants c = ConstantsOf(round);
            const IR::Value product{append(Opcode::IMul32, {x, IR::Value{c.mul}})};
            const IR::Value mixed{append(Opcode::IAdd32, {product, IR::Value{c.add}})};
            const IR::Value shifted{append(Opcode::ShiftRightLogical32, {x, IR::Value{c.shift}})};
            x = append(Opcode::BitwiseXor32, {mixed, shifted});
        }
        append(Opcode::StoreBufferU32, {handle, lane, x});
    }

    std::vector<u32> Emit() const {
        Backend::Bindings bindings{};
        return Backend::SPIRV::EmitSPIRV(profile, runtime_info, *program, bindings);
    }

private:
    Common::ObjectPool<IR::Inst> inst_pool{8192};
    Common::ObjectPool<IR::Block> block_pool{4};
    std::unique_ptr<Info> info;
    std::unique_ptr<IR::Program> program;
    RuntimeInfo runtime_info;
    Profile profile{};
};

std::string EquivalentGlsl() {
    std::ostringstream glsl;
    glsl << "#version 450\nlayout(local_size_x = " << LocalSize << ") in;\n"
            "layout(std430, binding = 0) buffer Data { uint data[]; };\n"
            "void main() {\n  uint i = gl_LocalInvocationID.x;\n  uint x = data[i];\n";
    for (int round = 0; round < Rounds; ++round) {
        const RoundConstants c = ConstantsOf(round);
        glsl << "  x = (x * " << c.mul << "u + " << c.add << "u) ^ (x >> " << c.shift << "u);\n";
    }
    glsl << "  data[i] = x;\n}\n";
    return glsl.str();
}

/// Emission reports its failure instead of a time, e.g. while an emitter is still missing.
bool CanEmit(const BenchProgram& program, benchmark::State& state) {
    try {
        (void)program.Emit();
        return true;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return false;
    }
}

void BM_EmitModule(benchmark::State& state) {
    const BenchProgram program;
    if (!CanEmit(program, state)) {
        return;
    }
    std::size_t instructions = 0;
    for (auto _ : state) {
        const auto words = program.Emit();
        instructions = CountInstructions(words);
        benchmark::DoNotOptimize(words.data());
    }
    state.counters["instructions"] = static_cast<double>(instructions);
}
BENCHMARK(BM_EmitModule)->Unit(benchmark::kMicrosecond);

/// Both in one loop so the ratio compares the two on the same machine state.
void BM_EmissionVersusGlslang(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const BenchProgram program;
    if (!CanEmit(program, state)) {
        return;
    }
    const GlslangRun run{EquivalentGlsl()};
    constexpr int emissions_per_compile = 20;
    double glslang_seconds = 0;
    double emission_seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        run.Compile();
        const auto compiled = Clock::now();
        for (int i = 0; i < emissions_per_compile; ++i) {
            benchmark::DoNotOptimize(program.Emit().data());
        }
        const auto emitted = Clock::now();
        glslang_seconds += std::chrono::duration<double>(compiled - start).count();
        emission_seconds +=
            std::chrono::duration<double>(emitted - compiled).count() / emissions_per_compile;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["glslang_ms"] = glslang_seconds / iterations * 1e3;
    state.counters["emission_ms"] = emission_seconds / iterations * 1e3;
    state.counters["ratio"] = emission_seconds / glslang_seconds;
    state.counters["glslang_instructions"] = static_cast<double>(run.OutputInstructions());
}
BENCHMARK(BM_EmissionVersusGlslang)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
