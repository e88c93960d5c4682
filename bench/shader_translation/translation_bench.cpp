// Translating a compute shader of more than 2000 GCN instructions, against glslangValidator
// compiling the same shader written in GLSL. The "ratio" counter is translation time over
// glslang time on this machine; it covers the road as far as it is built.
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/tools/glslang_run.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "tools/gcn/gcn_code.h"

namespace {

std::string EquivalentGlsl() {
    std::ostringstream glsl;
    glsl << "#version 450\nlayout(local_size_x = 64) in;\n"
            "layout(std140, binding = 0) uniform Constants { uint value; };\n"
            "void main() {\n  uint x = value;\n";
    for (int r = 1; r <= KEL_BENCH_ROUNDS; ++r) {
        glsl << "  x = (x * " << r * 2 + 3 << "u + " << r % 97 + 1 << "u) ^ (x >> " << r % 13 + 1
             << "u);\n";
    }
    glsl << "  for (uint i = 0u; i < (x & 7u) + 1u; ++i) {\n    barrier();\n  }\n}\n";
    return glsl.str();
}

// One compute shader translated on the same pools again and again, as a worker thread does.
class Translation {
public:
    Translation() : code{KelTest::Gcn::ReadCode(KEL_BENCH_CODE)} {
        runtime_info.props.num_user_data = 4;
        runtime_info.hw.cs.workgroup_size = {64, 1, 1};
    }

    size_t Run() {
        Shader::Info info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                          Shader::ShaderParams{.user_data = user_data, .code = code, .hash = 1}};
        Shader::RuntimeInfo run_info = runtime_info;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, run_info, profile);
        return program.ins_list.size();
    }

private:
    std::vector<u32> code;
    std::array<u32, 16> user_data{};
    Shader::Pools pools;
    Shader::RuntimeInfo runtime_info{Shader::HwStage::Compute, Shader::SwStage::Compute};
    Shader::Profile profile{};
};

void BM_Translate(benchmark::State& state) {
    Translation translation;
    size_t instructions = 0;
    for (auto _ : state) {
        instructions = translation.Run();
    }
    state.counters["gcn_instructions"] = static_cast<double>(instructions);
}
BENCHMARK(BM_Translate)->Unit(benchmark::kMicrosecond);

void BM_TranslateVersusGlslang(benchmark::State& state) {
    const KelBench::GlslangRun run{EquivalentGlsl(), "shader.comp"};
    Translation translation;
    KelBench::MeasureAgainstGlslang(state, run, 20, "translate",
                                    [&] { benchmark::DoNotOptimize(translation.Run()); });
}
BENCHMARK(BM_TranslateVersusGlslang)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
