// A compute shader of more than 2000 GCN instructions taken the whole road a pipeline needs
// (decode, translation into IR, the passes, SPIR-V emission), against glslang compiling the same
// shader written in GLSL in this process. The translation without emission is printed beside it.
// The sides run in alternating blocks and each keeps its fastest block.

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "alternate.h"
#include "glslang_compile.h"
#include "gpu/overrides/recompiler.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "tools/gcn/gcn_code.h"
#include "report.h"
#include "bench_data.h"

namespace {

constexpr u32 Blocks = 30;
// Runs of our side per block, so that a block of each side takes about as long.
constexpr u32 RunsPerBlock = 10;
// s_mov_b32 vcc_hi, literal: the console's compiler opens every shader with it.
constexpr u32 GuestFirstWord = 0xBEEB03FF;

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
class Road {
public:
    explicit Road(std::vector<u32> code_) : code{std::move(code_)} {
        runtime_info.props.num_user_data = 4;
        runtime_info.hw.cs.workgroup_size = {64, 1, 1};
    }

    // Decode, translation and passes; the number of IR blocks.
    size_t Translate() {
        Shader::Info info = MakeInfo();
        Shader::RuntimeInfo run_info = runtime_info;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, run_info, profile);
        return program.blocks.size();
    }

    // The whole road: the SPIR-V module.
    std::vector<u32> Build() {
        Shader::Info info = MakeInfo();
        Shader::RuntimeInfo run_info = runtime_info;
        const Shader::IR::Program program =
            Shader::TranslateProgram(code, pools, info, run_info, profile);
        Shader::Backend::Bindings bindings{};
        return Shader::Backend::SPIRV::EmitSPIRV(profile, run_info, program, bindings);
    }

    size_t Words() const {
        return code.size();
    }

private:
    Shader::Info MakeInfo() const {
        return Shader::Info{Shader::HwStage::Compute, Shader::SwStage::Compute,
                            Shader::ShaderParams{.user_data = user_data, .code = code, .hash = 1}};
    }

    std::vector<u32> code;
    std::array<u32, 16> user_data{};
    Shader::Pools pools;
    Shader::RuntimeInfo runtime_info{Shader::HwStage::Compute, Shader::SwStage::Compute};
    Shader::Profile profile{};
};

} // namespace

int main() {
    std::vector<u32> code = KelTest::Gcn::ReadCode(KelBench::BesideExecutable(KEL_BENCH_CODE));
    if (code.empty() || code.front() != GuestFirstWord) {
        std::fprintf(stderr, "the benchmark shader does not open as a guest shader does\n");
        return 1;
    }
    Road road{std::move(code)};
    const std::string glsl = EquivalentGlsl();
    const std::vector<u32> ours = road.Build();
    const std::vector<u32> theirs = KelBench::CompileGlsl(glsl, KelBench::GlslStage::Compute);

    size_t sink = 0;
    const std::vector<double> best = KelBench::BestOfAlternatingBlocks(
        Blocks, [&] { sink += KelBench::CompileGlsl(glsl, KelBench::GlslStage::Compute).size(); },
        [&] {
            for (u32 i = 0; i < RunsPerBlock; ++i) {
                sink += road.Build().size();
            }
        },
        [&] {
            for (u32 i = 0; i < RunsPerBlock; ++i) {
                sink += road.Translate();
            }
        });
    const double glslang_ms = best[0] * 1e3;
    const double road_ms = best[1] * 1e3 / RunsPerBlock;
    const double translate_ms = best[2] * 1e3 / RunsPerBlock;
    std::printf("shader of %zu GCN words: glslang in-process compile %.3f ms (%zu SPIR-V "
                "instructions) | whole road %.3f ms (%zu SPIR-V instructions), ratio %.3f (target "
                "<= 0.1) | translation without emission %.3f ms, ratio %.3f (checksum %zu)\n",
                road.Words(), glslang_ms, KelBench::CountSpirvInstructions(theirs), road_ms,
                KelBench::CountSpirvInstructions(ours), road_ms / glslang_ms, translate_ms,
                translate_ms / glslang_ms, sink);
    KelBench::ReportRow("whole shader road / glslang compile", road_ms, glslang_ms, "ms",
                        KelBench::Target::AtMost(0.1));
    KelBench::ReportRow("translation without emission / glslang compile", translate_ms,
                        glslang_ms, "ms");
    return 0;
}
